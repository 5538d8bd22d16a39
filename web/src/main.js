import './styles/main.css';

import { install_listeners } from './main/dispatch.js';
import { write_main_markup } from './main/markup.js';
import { configure_pdf_worker } from './main/presentation.js';
import { enable_webcam_layer_drag } from './main/webcam.js';
import { start_main_window } from './main/startup.js';
import { install_error_sink, show_interface_error } from './main/status.js';
import './main/state.js';

configure_pdf_worker();
write_main_markup();
install_error_sink();
install_listeners();
enable_webcam_layer_drag();
start_main_window().catch(show_interface_error);
