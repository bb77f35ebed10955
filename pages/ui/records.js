// A record of the agent or of the service (a run, the account, an offline job) as labelled
// rows: each member under its own label where the pages have one, sizes, states and paths as a
// person reads them. The runs view and the More view show theirs with it.
import { h, size, shownPath } from './dom.js';
import { t } from './texts.js';

// Members that hold a number of bytes.
const SIZES = new Set(['quota', 'used', 'free', 'totalsize', 'size']);

// The label of a member: its own text where the pages have one, else the key as it stands.
export function label(key) {
  const text = t(`field.${key}`);
  return text === `field.${key}` ? key : text;
}

// A member's value as a person reads it.
export function shown(key, value) {
  if (SIZES.has(key) && value !== '' && value !== null && !Number.isNaN(Number(value))) return size(value);
  if (key === 'state' && typeof value === 'string') {
    const words = t(`state.${value}`);
    return words === `state.${value}` ? value : words;
  }
  if (value && typeof value === 'object') return JSON.stringify(value);
  return value === null || value === undefined || value === '' ? '—' : shownPath(value);
}

// The members of value as a list of labels and values; keys first in the order of first, the
// rest as they came; relabel(key, label) may change a label.
export function record(value, first = [], relabel = (key, text) => text) {
  const rank = (key) => (first.includes(key) ? first.indexOf(key) : first.length);
  const keys = Object.keys(value).sort((a, b) => rank(a) - rank(b));
  return h('dl', { class: 'pairs' }, keys.map((k) => [
    h('dt', { text: relabel(k, label(k)) }),
    h('dd', {}, shown(k, value[k]))]));
}

// A reply as labelled rows: an object's members, a list of them, or the text none when empty.
export function pairs(value, none = '') {
  const empty = value === null || value === undefined || value === '' ||
    (typeof value === 'object' && !Object.keys(value).length);
  if (empty) return h('p', { class: 'muted', text: none || t('runs.noDetails') });
  if (Array.isArray(value)) {
    return h('ul', { class: 'plain' }, value.map((item) => h('li', {}, item && typeof item === 'object' ? pairs(item) : String(item))));
  }
  if (typeof value === 'object') return record(value);
  return h('p', { text: String(value) });
}
