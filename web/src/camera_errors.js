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
