// A run's failed items as a table: each item's path (with "/") and why it failed, its code on
// hover. The jobs view and the runs view show the agent's and the service's lists with it.
import { h, shownPath } from './dom.js';
import { t } from './texts.js';

// list: [{path, reason, "error-code" (or code)}]; name: {caption} or {labelledBy: an element id}.
// A note instead of a table when the list is empty.
export function failureTable(list, name) {
  if (!Array.isArray(list) || !list.length) return h('p', { class: 'muted', text: t('failures.none') });
  const codeOf = (item) => (item['error-code'] !== undefined ? item['error-code'] : item.code);
  return h('table', { class: 'failed-items', 'aria-labelledby': name.labelledBy || false },
    name.caption ? h('caption', { text: name.caption }) : null,
    h('thead', {}, h('tr', {},
      h('th', { scope: 'col', text: t('failures.path') }),
      h('th', { scope: 'col', text: t('failures.reason') }))),
    h('tbody', {}, list.map((item) => {
      const code = codeOf(item);
      const coded = code !== undefined ? t('failures.code', { code }) : '';
      return h('tr', {},
        h('td', { class: 'path', text: shownPath(item.path) }),
        h('td', { text: item.reason || coded, title: coded || false }));
    })));
}
