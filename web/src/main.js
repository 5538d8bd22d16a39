import './styles/main.css';

import { isTrelvanix } from './bridge/event.js';

document.body.dataset.backend = isTrelvanix() ? 'desktop' : 'browser';
