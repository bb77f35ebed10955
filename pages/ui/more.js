// The rest of what the agent offers: the account, the machines with backups, offline jobs,
// the exclusion list, the update launch and the links to the server settings and the service.
import { call } from './agent.js';
import { h, fill, field, shownPath } from './dom.js';
import { chooseFile } from './folders.js';
import { pathForUri, pathRefusal, typedPath } from './paths.js';
import { label, pairs } from './records.js';
import { t, withLocale } from './texts.js';

// The application for an offline job, read from its text: [the object to send, ''], or
// [null, why it cannot be sent]. The service takes a JSON object of the job's details (such as
// {"drive": "E:", "size": 3}) and gives the job its id: an object with an "id" asks about a
// job that exists.
export function readApplication(text) {
  if (!text.trim()) return [null, t('offline.empty')];
  let value;
  try {
    value = JSON.parse(text);
  } catch (e) {
    return [null, t('offline.notJson')];
  }
  if (!value || typeof value !== 'object' || Array.isArray(value)) return [null, t('offline.notObject')];
  if (!Object.keys(value).length) return [null, t('offline.noDetails')];
  if ('id' in value) return [null, t('offline.hasId')];
  return [value, ''];
}

// The offline job that a field names: its id as it stands, or {"id": ...} in JSON. [the body
// to send, ''] or [null, why not].
export function readOfflineId(text) {
  const typed = text.trim();
  if (!typed) return [null, t('offline.needId')];
  if (!typed.startsWith('{')) return [{ id: typed }, ''];
  try {
    const value = JSON.parse(typed);
    if (value && typeof value.id === 'string' && value.id && Object.keys(value).length === 1) return [value, ''];
  } catch (e) {
    // told below
  }
  return [null, t('offline.badId')];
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
    const application = h('textarea', { rows: '3', spellcheck: 'false', placeholder: '{"drive": "E:", "size": 3}' });
    const offlineId = h('input', { type: 'text', spellcheck: 'false', autocomplete: 'off' });
    const installer = h('input', { type: 'text', spellcheck: 'false', value: 'C:/ProgramData/morvask/Tovel/updates/Tovel.exe' });
    const run = (fn) => async () => {
      fill(this.note);
      this.note.className = 'status';
      try {
        await fn();
      } catch (e) {
        this.refuse(e.message);
      }
    };
    // A field's refusal, before anything is sent: said, the field marked and given the focus.
    const refuse = (input, why) => {
      input.setAttribute('aria-invalid', 'true');
      input.focus();
      this.refuse(why);
    };
    const accept = (input) => input.removeAttribute('aria-invalid');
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
            const [body, why] = readApplication(application.value);
            if (!body) return refuse(application, why);
            accept(application);
            const reply = await call('POST', '/offlinejobs', { json: body, retry: false });
            this.done(reply && reply.id ? t('more.applied', { id: reply.id }) : t('more.appliedNoId'));
            await this.loadOffline();
          }) })),
          field(t('more.offlineId'), offlineId)[0],
          h('div', { class: 'row' },
            h('button', { type: 'button', text: t('more.info'), onclick: run(async () => {
              const [body, why] = readOfflineId(offlineId.value);
              if (!body) return refuse(offlineId, why);
              accept(offlineId);
              fill(this.note, t('more.offlineInfo', { id: body.id }), pairs(await call('POST', '/offlinejobs/info', { json: body, retry: false })));
            }) }),
            h('button', { type: 'button', text: t('more.cancelOffline'), onclick: run(async () => {
              const [body, why] = readOfflineId(offlineId.value);
              if (!body) return refuse(offlineId, why);
              accept(offlineId);
              await call('POST', '/offlinejobs/delete', { json: body, retry: false });
              this.done(t('more.withdrawn', { id: body.id }));
              await this.loadOffline();
            }) }))),
        card(t('more.update'),
          h('p', { class: 'hint', text: t('more.updateIntro') }),
          field(t('more.updateInstaller'), installer)[0],
          h('div', { class: 'row' }, h('button', { type: 'button', text: t('more.startDownloaded'), onclick: run(async () => {
            const path = typedPath(installer.value);
            const why = path ? pathRefusal(path) : t('more.needInstaller');
            if (why) return refuse(installer, why);
            accept(installer);
            await call('GET', `/update/${pathForUri(path)}`, { retry: false });
            this.done(t('more.started', { path }));
          }) })))));
  }

  // The note says what was done, or (refuse) why not.
  done(text) {
    this.note.textContent = text;
    this.note.className = 'status completed';
  }

  refuse(text) {
    this.note.textContent = text;
    this.note.className = 'status error';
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
