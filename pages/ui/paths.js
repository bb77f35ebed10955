// Paths of this computer ("C:/Data/a.txt") as the pages send them: a typed path is read with
// "/" between its parts, refused in words when a part of it is "." or ".." (percent-encoded
// too), and put into a request's address part by part.
import { t } from './texts.js';

// Whether a part of a path or of an address is "." or "..", as it stands or once its
// percent-encoding is undone (as often as it decodes): a browser resolves such a part before
// the request leaves, and the request then reaches another address than the one built.
export function dotSegment(part) {
  let text = String(part);
  for (let i = 0; i < 4 && text.includes('%'); i += 1) {
    try {
      const decoded = decodeURIComponent(text);
      if (decoded === text) break;
      text = decoded;
    } catch (e) {
      break;
    }
  }
  return text === '.' || text === '..';
}

// A typed path with "/" between its parts and without the spaces around it.
export function typedPath(text) {
  return String(text || '').trim().replace(/\\/g, '/');
}

// Why path cannot be sent, in words; '' when it can.
export function pathRefusal(path) {
  if (String(path).split('/').some(dotSegment)) return t('path.dots');
  if (/[\u0000-\u001f\u007f]/.test(path)) return t('path.control');
  return '';
}

// A path for a request's address, part by part ("C:/a b/c" -> "C:/a%20b/c").
export function pathForUri(path) {
  return String(path).split('/').map(encodeURIComponent).join('/').replace(/%3A/gi, ':');
}
