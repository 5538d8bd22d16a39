// The main window's whole interface, written into #app once per page load.
// Behaviour modules find elements by id, class and data attribute; none of the
// markup reads data, so nothing untrusted ever passes through here.
import { icon } from './icons.js';

const meterLeds = Array.from({ length: 14 }, (_, i) => `<i data-led="${i}"></i>`).join('');

const modeButton = (source, iconName, label, hint, active) => `
        <button type="button" class="mode-button${active ? ' active' : ''}" data-source="${source}">
          <span class="mode-icon">${icon(iconName)}</span>
          <span class="mode-copy"><strong>${label}</strong><small>${hint}</small></span>
        </button>`;

const floatingControl = (action, content, title, tooltip, extra = '') => `
          <button type="button"${extra} data-presentation-action="${action}" title="${title}" aria-label="${title}" data-tooltip="${tooltip}">${content}</button>`;

const settingHeading = (iconName, title, line) => `
        <div class="setting-heading">
          <div class="setting-heading-icon">${icon(iconName)}</div>
          <div><strong>${title}</strong><small>${line}</small></div>
        </div>`;

export const kMainMarkup = `
<div class="app-shell">
  <!-- CABEÇALHO -->
  <header class="topbar">
    <div class="brand">
      <span class="brand-logo">T</span>
      <div>
        <strong>Trel<span>vanix</span></strong>
        <small>Gravador de Tela</small>
      </div>
    </div>
    <div class="topbar-center">
      <span class="app-status-dot"></span>
      <span id="top-status-text">Pronto</span>
    </div>
    <div class="topbar-actions">
      <button type="button" id="webcam-quick-toggle" class="top-icon-button webcam-quick-button" aria-pressed="false" title="Ativar webcam">${icon('camera')}<span>Webcam</span></button>
      <button type="button" id="settings-button" class="top-icon-button" aria-expanded="false" title="Configurações">${icon('settings')}<span>Ajustes</span></button>
      <button type="button" id="theme-button" class="theme-button" title="Alternar tema"><span id="theme-icon">\u2600</span></button>
    </div>
  </header>

  <!-- CORPO -->
  <main class="main-layout">
    <!-- FONTES -->
    <aside class="mode-sidebar">
      <div class="mode-title"><span>CAPTURA</span><strong>O que gravar?</strong></div>
      <div class="mode-list">${modeButton('Tela', 'screen', 'Tela', 'Monitor inteiro', true)}${modeButton('Janela', 'window', 'Janela', 'Um aplicativo', false)}${modeButton('Região', 'region', 'Área', 'Região escolhida', false)}${modeButton('Apresentação', 'presentation', 'Apresentação', 'PDF \u00b7 PPTX \u00b7 vídeo', false)}
      </div>
      <div class="source-status">
        <span class="source-status-dot"></span>
        <div>
          <small>FONTE ATUAL</small>
          <strong id="source-status-title">Monitor principal</strong>
          <span id="source-status-detail">Tela inteira</span>
        </div>
      </div>
    </aside>

    <!-- WORKSPACE -->
    <section class="workspace">
      <div class="workspace-header">
        <div>
          <span id="mode-kicker" class="mode-kicker">TELA INTEIRA</span>
          <h1 id="mode-heading">Grave todo o monitor</h1>
          <p id="mode-subheading">Escolha o monitor e comece a gravar.</p>
        </div>
        <div class="workspace-actions">
          <button type="button" id="change-source-button" class="small-action-button">Alterar fonte</button>
        </div>
      </div>
      <div class="mode-content">
        <!-- TELA / JANELA -->
        <section id="standard-mode-panel" class="standard-mode-panel">
          <div class="source-selection-card">
            <div id="large-mode-icon" class="large-mode-icon">${icon('screen')}</div>
            <div class="source-selection-copy">
              <small id="source-selection-label">MONITOR</small>
              <strong id="source-selection-title">Escolha o monitor para gravar</strong>
              <p id="source-selection-description">Todo o conteúdo exibido no monitor selecionado será incluído na gravação.</p>
              <div class="source-field">
                <select id="source-select"></select>
                <button type="button" id="refresh-sources" class="secondary-button">Atualizar</button>
              </div>
            </div>
          </div>
          <div class="quick-settings">
            <button type="button" id="quick-webcam" class="quick-setting" title="Ativar ou desativar webcam">
              <span class="quick-setting-icon">${icon('camera')}</span>
              <span><small>WEBCAM</small><strong id="quick-webcam-label">Desligada</strong></span>
              <i id="quick-webcam-dot"></i>
            </button>
            <button type="button" id="quick-audio" class="quick-setting">
              <span class="quick-setting-icon">${icon('mic')}</span>
              <span><small>ÁUDIO</small><strong id="quick-audio-label">Sistema + microfone</strong></span>
            </button>
            <button type="button" id="quick-quality" class="quick-setting">
              <span class="quick-setting-icon">${icon('settings')}</span>
              <span><small>QUALIDADE</small><strong id="quick-quality-label">720p \u00b7 30 FPS</strong></span>
            </button>
          </div>
        </section>

        <!-- REGIÃO -->
        <section id="region-mode-panel" class="region-mode-panel" hidden>
          <div class="region-layout">
            <div class="region-main-card">
              <div class="large-mode-icon">${icon('region')}</div>
              <div>
                <span class="mode-kicker">ÁREA PERSONALIZADA</span>
                <h2>Marque diretamente na tela</h2>
                <p>Selecione o monitor e desenhe o retângulo exato que será incluído no vídeo.</p>
              </div>
              <label for="region-monitor-select">Monitor</label>
              <select id="region-monitor-select"></select>
              <button type="button" id="select-region-button" class="primary-selection-button">${icon('region')}<span>Selecionar área na tela</span></button>
              <button type="button" id="clear-region-button" class="secondary-selection-button" hidden>Desmarcar área</button>
              <div id="region-selection-status" class="region-selection-status">
                <span>\uff0b</span>
                <div><strong>Nenhuma área selecionada</strong><small>Clique no botão acima para começar.</small></div>
              </div>
            </div>
          </div>
        </section>

        <!-- APRESENTAÇÃO -->
        <section id="presentation-mode-panel" class="presentation-mode-panel" hidden>
          <input id="presentation-file" type="file" accept=".pdf,.pptx,video/mp4,video/webm,video/ogg,video/quicktime" hidden>
          <div id="presentation-stage" class="presentation-stage" data-content-align="center">
            <canvas id="pdf-canvas" class="presentation-media" hidden></canvas>
            <div id="pptx-host" class="presentation-media pptx-host" hidden></div>
            <video id="presentation-video" class="presentation-media" playsinline hidden></video>
            <div id="presentation-webcam-layer" class="presentation-webcam-layer" hidden>
              <video id="presentation-webcam-video" autoplay muted playsinline></video>
              <span class="presentation-webcam-handle" title="Arrastar webcam">\u2022\u2022\u2022</span>
            </div>
            <div id="presentation-empty" class="presentation-empty">
              <div class="presentation-empty-icon">${icon('presentation')}</div>
              <strong>Abra uma apresentação</strong>
              <p>PDF, PowerPoint ou vídeo.</p>
              <label id="open-presentation-label" class="presentation-open-button" for="presentation-file" role="button" tabindex="0">${icon('folder')}Escolher arquivo</label>
            </div>
            <div id="presentation-floating-controls" class="presentation-floating-controls" hidden>${floatingControl('previous', '\u2039', 'Voltar slide ou página', 'Voltar slide')}${floatingControl('play', '\u25b6', 'Reproduzir ou pausar apresentação', 'Reproduzir / pausar')}${floatingControl('next', '\u203a', 'Avançar slide ou página', 'Avançar slide')}
              <span class="presentation-control-divider" aria-hidden="true"></span>${floatingControl('replace', icon('folder'), 'Carregar outro documento', 'Trocar documento')}${floatingControl('align-left', icon('alignLeft'), 'Alinhar apresentação à esquerda', 'Alinhar à esquerda', ' class="presentation-align-button"')}${floatingControl('align-center', icon('alignCenter'), 'Centralizar apresentação', 'Centralizar', ' class="presentation-align-button active"')}${floatingControl('align-right', icon('alignRight'), 'Alinhar apresentação à direita', 'Alinhar à direita', ' class="presentation-align-button"')}
              <span id="presentation-counter">\u2014</span>
              <span class="presentation-control-divider" aria-hidden="true"></span>${floatingControl('record', icon('record'), 'Iniciar gravação', 'Iniciar gravação', ' class="presentation-record-button"')}${floatingControl('stop-recording', icon('stop'), 'Parar e finalizar gravação', 'Parar gravação', ' class="presentation-stop-button" disabled')}${floatingControl('fullscreen', icon('fullscreen'), 'Entrar ou sair da tela cheia', 'Tela cheia')}
            </div>
          </div>
        </section>
      </div>
    </section>
  </main>

  <!-- AJUSTES -->
  <aside id="settings-drawer" class="settings-drawer" aria-hidden="true">
    <div class="settings-header">
      <div><small>TRELVANIX</small><strong>Ajustes rápidos</strong></div>
      <button type="button" id="close-settings" class="drawer-close-button">${icon('close')}</button>
    </div>
    <div class="settings-tabs">
      <button type="button" class="settings-tab active" data-settings-tab="webcam">Webcam</button>
      <button type="button" class="settings-tab" data-settings-tab="audio">Áudio</button>
      <button type="button" class="settings-tab" data-settings-tab="quality">Qualidade</button>
      <button type="button" class="settings-tab" data-settings-tab="storage">Salvamento</button>
    </div>

    <!-- WEBCAM -->
    <section class="settings-panel active" data-settings-panel="webcam">${settingHeading('camera', 'Webcam', 'Sempre livre e sobre as outras janelas.')}
      <div class="setting-switch-row">
        <span>Ativar webcam</span>
        <button type="button" id="webcam-toggle" class="switch" role="switch" aria-checked="false"><span></span></button>
      </div>
      <label class="drawer-label" for="camera-select">Câmera</label>
      <select id="camera-select"><option value="">Câmera padrão do sistema</option></select>
      <label class="drawer-check"><input id="mirror-webcam" type="checkbox" checked><span>Espelhar imagem da webcam</span></label>
      <div id="webcam-status-box" class="webcam-status-box"><i></i><span>Webcam desligada</span></div>
      <div class="permission-control">
        <div><strong>Permissão da câmera</strong><small id="camera-permission-status">Ainda não verificada</small></div>
        <button type="button" id="camera-permission-settings">Configurar no sistema</button>
      </div>
    </section>

    <!-- ÁUDIO -->
    <section class="settings-panel" data-settings-panel="audio">${settingHeading('mic', 'Áudio', 'Escolha o que será incluído no vídeo.')}
      <label class="drawer-label" for="audio-select">Origem do áudio</label>
      <select id="audio-select">
        <option selected>Sistema + microfone</option>
        <option>Somente sistema</option>
        <option>Somente microfone</option>
        <option>Sem áudio</option>
      </select>
      <div class="microphone-volume-control">
        <div class="microphone-volume-heading">
          <label for="microphone-system-volume">Volume do microfone no sistema</label>
          <output id="microphone-system-volume-value" for="microphone-system-volume">\u2014%</output>
        </div>
        <input id="microphone-system-volume" type="range" min="0" max="100" step="1" value="100" aria-describedby="microphone-system-volume-help microphone-system-volume-status" disabled>
        <div class="microphone-volume-footer">
          <small id="microphone-system-volume-help">Altera o nível do microfone padrão diretamente no sistema.</small>
          <small id="microphone-system-volume-status">Carregando\u2026</small>
        </div>
      </div>
      <button type="button" id="microphone-test" class="drawer-secondary-button">Testar microfone</button>
      <div class="permission-control">
        <div><strong>Permissão do microfone</strong><small id="microphone-permission-status">Ainda não verificada</small></div>
        <button type="button" id="microphone-permission-settings">Configurar no sistema</button>
      </div>
      <div class="microphone-line">
        <div id="microphone-meter" class="microphone-meter">${meterLeds}</div>
        <strong id="microphone-db">\u2014 dB</strong>
      </div>
    </section>

    <!-- QUALIDADE -->
    <section class="settings-panel" data-settings-panel="quality">${settingHeading('settings', 'Qualidade', 'Escolha o perfil de gravação.')}
      <label class="drawer-label" for="quality-select">Perfil</label>
      <select id="quality-select">
        <option value="1080-30">Aula \u00b7 1080p \u00b7 30 FPS</option>
        <option value="720-30" selected>Recomendado \u00b7 720p \u00b7 30 FPS</option>
        <option value="1080-60">Movimento \u00b7 1080p \u00b7 60 FPS</option>
      </select>
      <div class="quality-info">
        <strong>Recomendado</strong>
        <p>Para maior estabilidade durante aulas e apresentações, use 720p a 30 FPS.</p>
      </div>
      <label class="drawer-label" for="text-size-select">Tamanho dos textos</label>
      <select id="text-size-select">
        <option value="1">Normal \u00b7 100%</option>
        <option value="1.1" selected>Confortável \u00b7 110%</option>
        <option value="1.2">Grande \u00b7 120%</option>
        <option value="1.3">Maior \u00b7 130%</option>
        <option value="1.4">Extra grande \u00b7 140%</option>
      </select>
      <div class="text-size-preview" aria-live="polite">
        <strong>Visualização do texto</strong>
        <small>Escolha o tamanho mais confortável para leitura.</small>
      </div>
    </section>

    <!-- SALVAMENTO -->
    <section class="settings-panel" data-settings-panel="storage">${settingHeading('folder', 'Local dos vídeos', 'Defina a pasta inicial usada ao salvar uma gravação.')}
      <label class="drawer-label">Pasta padrão</label>
      <div id="default-video-folder" class="storage-path">Carregando\u2026</div>
      <button type="button" id="choose-video-folder" class="drawer-secondary-button">Escolher pasta padrão</button>
      <button type="button" id="open-video-folder" class="drawer-secondary-button">Abrir pasta no gerenciador de arquivos</button>
      <div class="quality-info">
        <strong>Depois de cada gravação</strong>
        <p>Você poderá escolher o nome e o local do arquivo ou excluir o vídeo sem salvá-lo.</p>
      </div>
    </section>
  </aside>
  <button type="button" id="drawer-backdrop" class="drawer-backdrop" aria-label="Fechar ajustes"></button>

  <!-- DECISÃO DE SALVAMENTO -->
  <div id="recording-save-modal" class="recording-save-modal" role="dialog" aria-modal="true" aria-labelledby="recording-save-title" aria-hidden="true">
    <div class="recording-save-card">
      <div class="recording-save-icon">${icon('folder')}</div>
      <small class="recording-save-heading">GRAVAÇÃO FINALIZADA</small>
      <h2 id="recording-save-title">O que deseja fazer com o vídeo?</h2>
      <p class="recording-save-failure" hidden></p>
      <p>Escolha onde salvar o arquivo MP4. Se cancelar a janela de salvamento, o vídeo continuará aguardando sua decisão.</p>
      <div id="recording-save-file" class="recording-save-file"></div>
      <div class="recording-save-actions">
        <button type="button" id="discard-recording-button" class="danger-outline-button">Cancelar e excluir</button>
        <button type="button" id="save-recording-button" class="primary-action-button">Salvar vídeo\u2026</button>
      </div>
    </div>
  </div>

  <!-- CONTROLE DE GRAVAÇÃO -->
  <section class="recording-dock">
    <div class="dock-status">
      <span id="record-indicator" class="dock-record-dot"></span>
      <div>
        <strong id="record-title">Pronto para gravar</strong>
        <small id="record-subtitle">Confira as opções antes de começar.</small>
      </div>
    </div>
    <time id="timer">00:00:00</time>
    <div class="dock-actions">
      <button type="button" id="pause-button" class="pause-button" disabled>\u2161 Pausar</button>
      <button type="button" id="record-button" class="record-button"><span></span>Gravar</button>
      <button type="button" id="stop-button" class="stop-button" disabled>\u25a0 Parar</button>
    </div>
  </section>
</div>`;

// Writes the interface into #app in one step; without #app the page stops.
export function write_main_markup() {
  const app = document.getElementById('app');
  if (!app) throw new Error('Trelvanix: elemento #app não encontrado.');
  app.innerHTML = kMainMarkup;
  return app;
}
