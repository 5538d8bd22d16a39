// The page's own words for the web engine's camera failures, by the
// failure's name; the engine's own texts ("Invalid constraint") never reach
// the person.
const kTexts = {
  NotAllowedError:
    'O sistema bloqueou o acesso à câmera. Verifique as permissões de câmera para aplicativos.',
  NotFoundError: 'Nenhuma câmera foi encontrada.',
  NotReadableError:
    'A câmera está sendo utilizada por outro programa ou o sistema ainda não liberou o dispositivo.',
  OverconstrainedError: 'A câmera não aceitou a configuração solicitada.',
};

export const kOpenFailureTitle = 'Não foi possível abrir a webcam';
export const kLostTitle = 'Webcam interrompida';
export const kLostText = 'O dispositivo deixou de fornecer imagem.';
// What the webcam window tells the main window of its camera:
// {state: "shown" | "failed" | "lost", title, text}.
export const kCameraReportEvent = 'trelvanix-page-webcam-camera';

// The pt-BR text for a camera failure, or null when its name is none of the
// engine's camera failures.
export function camera_failure_text(failure) {
  if (!failure || typeof failure !== 'object') return null;
  const name = typeof failure.name === 'string' ? failure.name : '';
  if (Object.prototype.hasOwnProperty.call(kTexts, name)) return kTexts[name];
  // An unmet constraint names the constraint it could not meet.
  if (typeof failure.constraint === 'string' && failure.constraint) {
    return kTexts.OverconstrainedError;
  }
  return null;
}

// With no camera at all the engine can fail a request as an unmet
// constraint; the failure then says that there is none. Answers a
// NotFoundError in that case, else null.
export async function no_camera_failure(failure) {
  if (failure?.name === 'NotFoundError') return null;
  const media = globalThis.navigator?.mediaDevices;
  if (!media || typeof media.enumerateDevices !== 'function') return null;
  try {
    const devices = await media.enumerateDevices();
    if (devices.some((device) => device.kind === 'videoinput')) return null;
  } catch {
    return null;
  }
  const missing = new Error(kTexts.NotFoundError);
  missing.name = 'NotFoundError';
  return missing;
}
