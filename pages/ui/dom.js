// Small helpers to build the pages' elements without markup strings.
import { t } from './texts.js';

// An element: h('button', {class: 'x', onclick: fn, 'aria-label': 'Start'}, 'Start', child...).
// Keys that begin with "on" add listeners, "text" sets the text, "class" the class list, and
// every other key is set as an attribute (false and null leave it out, true sets it empty).
export function h(tag, props, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (value === false || value === null || value === undefined) continue;
    if (key.startsWith('on') && typeof value === 'function') {
      node.addEventListener(key.slice(2), value);
    } else if (key === 'text') {
      node.textContent = value;
    } else if (key === 'class') {
      node.className = value;
    } else if (key === 'value' || key === 'checked' || key === 'disabled' || key === 'hidden') {
      node[key] = value;
    } else {
      node.setAttribute(key, value === true ? '' : String(value));
    }
  }
  append(node, children);
  return node;
}

function append(node, children) {
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    if (Array.isArray(child)) append(node, child);
    else node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

// Replaces every child of node.
export function fill(node, ...children) {
  node.replaceChildren();
  append(node, children);
  return node;
}

let counter = 0;
// A fresh id for label and control pairs.
export function uid(prefix) {
  counter += 1;
  return `${prefix}-${counter}`;
}

// A labelled control: returns [wrapper, control].
export function field(label, control, hint) {
  if (!control.id) control.id = uid('f');
  const wrap = h('div', { class: 'field' }, h('label', { for: control.id, text: label }), control);
  if (hint) {
    const note = h('p', { class: 'hint', id: uid('hint'), text: hint });
    control.setAttribute('aria-describedby', note.id);
    wrap.append(note);
  }
  return [wrap, control];
}

// Sizes and times as a person reads them.
export function bytes(count) {
  if (count === undefined || count === null || Number.isNaN(Number(count))) return '';
  let n = Number(count);
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) {
    n /= 1024;
    i += 1;
  }
  return (i === 0 ? String(n) : n.toFixed(n < 10 ? 1 : 0)) + ' ' + units[i];
}

// A size as a person reads it, with the exact byte count on hover.
export function size(count) {
  return h('span', { class: 'size', title: `${Number(count).toLocaleString('en-US')} bytes`, text: bytes(count) });
}

// Sets node (a span of size()) to count bytes.
export function setSize(node, count) {
  node.textContent = bytes(count);
  node.title = `${Number(count).toLocaleString('en-US')} bytes`;
}

// The agent's time text ("2026-12-13 09:05:00", the agent's local time) as a person reads it:
// "today, 09:05", "yesterday, …", "tomorrow, …", else "Dec 13, 2026, 09:05". Texts that are no
// such time come back as they are.
export function dateText(text) {
  const m = /^(\d{4})-(\d\d)-(\d\d)[ T](\d\d):(\d\d)(?::(\d\d))?$/.exec(String(text || ''));
  if (!m) return String(text || '');
  const when = new Date(+m[1], m[2] - 1, +m[3], +m[4], +m[5], +(m[6] || 0));
  const lang = document.documentElement.lang || 'en-US';
  const time = when.toLocaleTimeString(lang, { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' });
  const day = new Date(when.getFullYear(), when.getMonth(), when.getDate());
  const now = new Date();
  const today = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  const days = Math.round((day - today) / 86400000);
  if (days >= -1 && days <= 1) return t(['date.yesterday', 'date.today', 'date.tomorrow'][days + 1], { time });
  return when.toLocaleString(lang, { year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit', hourCycle: 'h23' });
}

// A time of this computer in the form of the agent's time texts, to the minute
// ("2026-12-13 09:05").
export function minuteText(when = new Date()) {
  const two = (n) => String(n).padStart(2, '0');
  return `${when.getFullYear()}-${two(when.getMonth() + 1)}-${two(when.getDate())} ${two(when.getHours())}:${two(when.getMinutes())}`;
}

// A <time> of the agent's time text, shown as dateText() tells it, the text itself on hover.
export function setDate(node, text) {
  node.textContent = dateText(text);
  node.title = text || '';
  if (text) node.setAttribute('datetime', String(text).replace(' ', 'T'));
  else node.removeAttribute('datetime');
}

// A path as the pages show it: "/" between its parts, whatever the agent sent.
export function shownPath(path) {
  return String(path || '').replace(/\\/g, '/');
}

export function duration(seconds) {
  const s = Math.max(0, Math.round(Number(seconds) || 0));
  const hours = Math.floor(s / 3600);
  const minutes = Math.floor((s % 3600) / 60);
  const rest = s % 60;
  if (hours) return `${hours} h ${minutes} min`;
  if (minutes) return `${minutes} min ${rest} s`;
  return `${rest} s`;
}

// Fills nav with the way to path ("C:/a/b/"): a button for the top and one for each folder on
// the way; go(path) opens the one chosen.
export function crumbs(nav, path, topLabel, go) {
  const parts = path ? path.replace(/\/$/, '').split('/') : [];
  fill(nav, h('button', { type: 'button', class: 'link', text: topLabel, onclick: () => go('') }),
    parts.map((part, i) => [' / ', h('button', { type: 'button', class: 'link', text: part,
      onclick: () => go(`${parts.slice(0, i + 1).join('/')}/`) })]));
}
