// A run's failed items as a table: each item's path (with "/") and why it failed, its code on
// hover, and for a restore the place it was to be restored to. The jobs view and the runs view
// show the agent's and the service's lists with it.
import { h, shownPath } from './dom.js';
import { t } from './texts.js';

// list: [{path, reason, "error-code" (or code), place}]; name: {caption} or {labelledBy: an
// element id}; restore: the list is a restore's, whose items name the place each was to be
// restored to ("place", as the agent places it). A note instead of a table when the list is empty.
export function failureTable(list, name, restore) {
  if (!Array.isArray(list) || !list.length) return h('p', { class: 'muted', text: t('failures.none') });
  const codeOf = (item) => (item['error-code'] !== undefined ? item['error-code'] : item.code);
  return h('table', { class: 'failed-items', 'aria-labelledby': name.labelledBy || false },
    name.caption ? h('caption', { text: name.caption }) : null,
    h('thead', {}, h('tr', {},
      h('th', { scope: 'col', text: t('failures.path') }),
      restore ? h('th', { scope: 'col', text: t('failures.place') }) : null,
      h('th', { scope: 'col', text: t('failures.reason') }))),
    h('tbody', {}, list.map((item) => {
      const code = codeOf(item);
      const coded = code !== undefined ? t('failures.code', { code }) : '';
      return h('tr', {},
        h('td', { class: 'path', text: shownPath(item.path) }),
        restore ? h('td', { class: 'path', text: item.place ? shownPath(item.place) : t('failures.noPlace') }) : null,
        h('td', { text: item.reason || coded, title: coded || false }));
    })));
}
