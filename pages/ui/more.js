// The rest of what the agent offers: the account, the machines with backups, offline jobs,
// the exclusion list, the update launch and the links to the server settings and the service.
import { call, pathForUri } from './agent.js';
import { h, fill, field, size, shownPath } from './dom.js';
import { chooseFile } from './folders.js';
import { t, withLocale } from './texts.js';

// Members that hold a number of bytes, shown as sizes.
const SIZES = new Set(['quota', 'used', 'free', 'totalsize', 'size']);

// The label of a member: its own text where the pages have one, else the key as it stands.
function label(key) {
  const text = t(`field.${key}`);
  return text === `field.${key}` ? key : text;
}

function shown(key, value) {
  if (SIZES.has(key) && value !== '' && !Number.isNaN(Number(value))) return size(value);
  if (value && typeof value === 'object') return JSON.stringify(value);
  return value === null || value === undefined ? '' : String(value);
}

// A reply of the service as labelled rows: an object's members, or a list of them; empty is
// the text none.
function pairs(value, none = '') {
  const empty = value === null || value === undefined || value === '' ||
    (typeof value === 'object' && !Object.keys(value).length);
  if (empty) return h('p', { class: 'muted', text: none || t('runs.noDetails') });
  if (value && typeof value === 'object' && !Array.isArray(value)) {
    return h('dl', { class: 'pairs' }, Object.entries(value).map(([k, v]) => [h('dt', { text: label(k) }), h('dd', {}, shown(k, v))]));
  }
  if (Array.isArray(value)) {
    return h('ul', { class: 'plain' }, value.map((item) => h('li', {}, item && typeof item === 'object' ? pairs(item) : String(item))));
  }
  return h('p', { text: value === null || value === undefined ? '' : String(value) });
}

// The account: its members, with the quota's use as a meter when both are known.
function account(info) {
  if (!info || typeof info !== 'object' || Array.isArray(info)) return pairs(info);
  const quota = Number(info.quota);
  const used = Number(info.used);
  const rows = [pairs(info)];
  if (quota > 0 && used >= 0) {
    rows.push(h('meter', { min: '0', max: String(quota), value: String(Math.min(used, quota)), class: 'quota',
      'aria-label': `${label('used')}: ${Math.round((used / quota) * 100)} %` }));
  }
  return rows;
}

export class MoreView {
  constructor(app) {
    this.app = app;
    const card = (title, ...content) => h('section', { class: 'card', 'aria-label': title }, h('h3', { text: title }), ...content);
    this.user = h('div', {});
    this.machines = h('div', {});
    this.offline = h('div', {});
    this.exclusions = h('div', {});
    this.note = h('p', { class: 'status', role: 'status' });
    const application = h('textarea', { rows: '3', spellcheck: 'false' });
    const offlineId = h('textarea', { rows: '2', spellcheck: 'false' });
    const installer = h('input', { type: 'text', spellcheck: 'false', value: 'C:/ProgramData/morvask/Tovel/updates/Tovel.exe' });
    const run = (fn) => async () => {
      fill(this.note);
      try {
        await fn();
      } catch (e) {
        this.note.textContent = e.message;
      }
    };
    const answered = (reply) => fill(this.note, t('more.offlineReply'), pairs(reply));
    this.node = h('section', { class: 'view', 'aria-labelledby': 'more-title' },
      h('div', { class: 'view-head' }, h('h2', { id: 'more-title', text: t('nav.more') }),
        h('div', { class: 'row' },
          h('a', { class: 'button', href: withLocale('serverSettings.html'), text: t('more.settings') }),
          h('a', { class: 'button', href: '/webui', target: '_blank', rel: 'noopener', text: t('more.webui') }))),
      this.note,
      h('div', { class: 'grid' },
        card(t('more.user'), this.user),
        card(t('more.machines'), this.machines),
        card(t('more.exclusions'), h('p', { class: 'hint', text: t('more.exclusionsIntro') }), this.exclusions,
          h('div', { class: 'row' }, h('button', { type: 'button', text: t('more.addExclusion'), onclick: run(() => this.addExclusion()) }))),
        card(t('more.offline'), this.offline,
          field(t('more.offlineApply'), application)[0],
          h('div', { class: 'row' }, h('button', { type: 'button', text: t('more.apply'), onclick: run(async () => {
            answered(await call('POST', '/offlinejobs', { text: application.value, retry: false }));
            await this.loadOffline();
          }) })),
          field(t('more.offlineId'), offlineId)[0],
          h('div', { class: 'row' },
            h('button', { type: 'button', text: t('more.info'), onclick: run(async () => {
              answered(await call('POST', '/offlinejobs/info', { text: offlineId.value, retry: false }));
            }) }),
            h('button', { type: 'button', text: t('more.cancelOffline'), onclick: run(async () => {
              await call('POST', '/offlinejobs/delete', { text: offlineId.value, retry: false });
              await this.loadOffline();
            }) }))),
        card(t('more.update'),
          h('p', { class: 'hint', text: t('more.updateIntro') }),
          field(t('more.updateInstaller'), installer)[0],
          h('div', { class: 'row' }, h('button', { type: 'button', text: t('more.startDownloaded'), onclick: run(async () => {
            const path = installer.value.trim().replace(/\\/g, '/');
            if (!path) {
              this.note.textContent = t('more.needInstaller');
              return;
            }
            await call('GET', `/update/${pathForUri(path)}`, { retry: false });
            this.note.textContent = t('more.started');
          }) })))));
  }

  async load() {
    const show = async (target, fn) => {
      try {
        fill(target, await fn());
      } catch (e) {
        fill(target, h('p', { class: 'error', text: e.message }));
      }
    };
    await Promise.all([
      show(this.user, async () => account(await call('GET', '/userinfo'))),
      show(this.machines, async () => {
        const local = await call('GET', '/machines/localmachine');
        const list = await call('GET', '/machines');
        return [h('p', { text: t('more.local', { name: local.localmachine }) }), pairs(list, t('more.noMachines'))];
      }),
      this.loadOffline(),
      this.loadExclusions(),
    ]);
  }

  async loadOffline() {
    try {
      fill(this.offline, pairs(await call('GET', '/offlinejobs'), t('more.noOffline')));
    } catch (e) {
      fill(this.offline, h('p', { class: 'error', text: e.message }));
    }
  }

  // A file chosen in the folder browser goes on the list.
  async addExclusion() {
    const chosen = await chooseFile(t('more.chooseExclusion'));
    if (!chosen) return;
    await call('POST', '/exclusion/add', { json: [chosen], retry: false });
    await this.loadExclusions();
    this.note.textContent = t('more.excluded', { path: shownPath(chosen) });
  }

  async loadExclusions() {
    try {
      const list = (await call('GET', '/exclusion')) || [];
      fill(this.exclusions, list.length
        ? h('ul', { class: 'plain' }, list.map((path) => h('li', {}, h('span', { class: 'path', text: shownPath(path) }),
          h('button', { type: 'button', class: 'small', 'aria-label': t('more.removeExclusion', { path: shownPath(path) }), text: '✕',
            onclick: async () => {
              try {
                await call('POST', '/exclusion/remove', { json: [path], retry: false });
                await this.loadExclusions();
              } catch (e) {
                this.note.textContent = e.message;
              }
            } }))))
        : h('p', { class: 'muted', text: t('more.noExclusions') }));
    } catch (e) {
      fill(this.exclusions, h('p', { class: 'error', text: e.message }));
    }
  }
}
