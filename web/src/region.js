import './styles/window.css';
import './bridge/window.js';

import { isTrelvanix } from './bridge/event.js';

document.body.dataset.backend = isTrelvanix() ? 'desktop' : 'browser';
