// A run's failed items as a table: each item's path (with "/") and why it failed, its code on
// hover, and for a restore the place it was to be restored to. The jobs view and the runs view
// show the agent's and the service's lists with it.
import { h, shownPath } from './dom.js';
import { t } from './texts.js';

// The folder that the restored paths share, as the agent takes it to place them below another
// folder: the first path's folder (the path itself when it ends with "/"), cut to the parts
// that every path shares, and above the shortest path's last part.
function commonFolder(paths) {
  const parts = (p) => p.split('/').filter(Boolean);
  const first = parts(paths[0]);
  if (!paths[0].endsWith('/') && first.length > 1) first.pop();
  let common = first.length;
  let shortest = first.length;
  for (const path of paths.slice(1)) {
    const other = parts(path);
    let n = 0;
    while (n < Math.min(common, other.length) && first[n] === other[n]) n += 1;
    common = n;
    shortest = Math.min(shortest, other.length);
  }
  if (common >= shortest && shortest >= 2) common = shortest - 1;
  return first.slice(0, common).join('/');
}

// Where the restore of definition (a restore job's definition as the agent gives it) puts the
// item backed up at a path: fn(path) -> the place, '' when it has none. Without a location an
// item goes back to its own path; with one, its part below the restored paths' common folder
// goes below the location ("C:/a/b.txt" without a common folder: "<location>/C/a/b.txt").
export function restorePlaces(definition) {
  const location = shownPath(definition.location || '').replace(/\/+$/, '');
  if (!location) return (path) => shownPath(path);
  const sources = (definition.source || []).map(shownPath);
  const base = sources.length ? commonFolder(sources) : '';
  return (path) => {
    const item = shownPath(path);
    if (!base) return `${location}/${item.replace(/^([A-Za-z]):/, '$1').replace(/^\//, '')}`;
    return item.startsWith(`${base}/`) && item.length > base.length + 1 ? `${location}/${item.slice(base.length + 1)}` : '';
  };
}

// list: [{path, reason, "error-code" (or code)}]; name: {caption} or {labelledBy: an element id};
// placeOf(path): the place each item was to be restored to (a restore's list), if given.
// A note instead of a table when the list is empty.
export function failureTable(list, name, placeOf) {
  if (!Array.isArray(list) || !list.length) return h('p', { class: 'muted', text: t('failures.none') });
  const codeOf = (item) => (item['error-code'] !== undefined ? item['error-code'] : item.code);
  return h('table', { class: 'failed-items', 'aria-labelledby': name.labelledBy || false },
    name.caption ? h('caption', { text: name.caption }) : null,
    h('thead', {}, h('tr', {},
      h('th', { scope: 'col', text: t('failures.path') }),
      placeOf ? h('th', { scope: 'col', text: t('failures.place') }) : null,
      h('th', { scope: 'col', text: t('failures.reason') }))),
    h('tbody', {}, list.map((item) => {
      const code = codeOf(item);
      const coded = code !== undefined ? t('failures.code', { code }) : '';
      return h('tr', {},
        h('td', { class: 'path', text: shownPath(item.path) }),
        placeOf ? h('td', { class: 'path', text: placeOf(item.path) || t('failures.noPlace') }) : null,
        h('td', { text: item.reason || coded, title: coded || false }));
    })));
}
