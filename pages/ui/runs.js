// The runs view: a job's runs with their state, history and errors (or, for a job that backs
// up to an offline location, where its runs lie); a run's tree browsed folder by folder, items
// chosen and restored to their place or into another folder, with the rule for files that
// exist, and the restore followed to its end with its failures.
import { call, onJobEvent, pathForUri } from './agent.js';
import { h, fill, field, crumbs, size, shownPath } from './dom.js';
import { chooseFolder } from './folders.js';
import { WindowedList } from './list.js';
import { failureTable } from './failures.js';
import { t, tn } from './texts.js';

const ENDED = new Set(['completed', 'cancelled', 'error']);
// Members that hold a number of bytes.
const SIZES = new Set(['totalsize', 'size']);

// The label of a member: its own text where the pages have one, else the key as it stands.
function label(key) {
  const text = t(`field.${key}`);
  return text === `field.${key}` ? key : text;
}

function shown(key, value) {
  if (SIZES.has(key) && value !== '' && !Number.isNaN(Number(value))) return size(value);
  if (key === 'state' && typeof value === 'string') return t(`state.${value}`);
  if (value && typeof value === 'object') return JSON.stringify(value);
  return value === null || value === undefined || value === '' ? '—' : shownPath(value);
}

// The members a run's record shows first, in this order; the rest follow as they came.
const ORDER = ['starttime', 'endtime', 'state', 'totalfiles', 'totaldirectories', 'totalsize', 'id'];
// The totals that a run that ended early only set out to back up.
const PLANNED = new Set(['totalfiles', 'totaldirectories', 'totalsize']);

// A record as labelled rows; the totals of a run that ended early are labelled as what it set
// out to do.
function record(value) {
  const early = value.state === 'cancelled' || value.state === 'error';
  const rank = (key) => (ORDER.includes(key) ? ORDER.indexOf(key) : ORDER.length);
  const keys = Object.keys(value).sort((a, b) => rank(a) - rank(b));
  return h('dl', { class: 'pairs' }, keys.map((k) => [
    h('dt', { text: early && PLANNED.has(k) ? t('runs.plannedField', { field: label(k) }) : label(k) }),
    h('dd', {}, shown(k, value[k]))]));
}

export class RunsView {
  constructor(app) {
    this.app = app;
    this.jobId = '';
    this.run = null;
    this.path = '';
    this.chosen = new Set();
    this.restores = new Map();
    this.seen = new Map();
    this.names = new Map();
    this.lastRuns = new Map();
    this.offlineBox = h('div', { class: 'details' });
    this.jobSelect = h('select', { onchange: () => this.pick(this.jobSelect.value) });
    this.runsBody = h('tbody');
    this.runsTable = h('table', { class: 'runs' },
      h('thead', {}, h('tr', {}, ['runs.started', 'runs.ended', 'runs.state', 'runs.files', 'runs.size', 'jobs.actions']
        .map((key) => h('th', { scope: 'col', text: t(key) })))), this.runsBody);
    this.runsNote = h('p', { class: 'muted' });
    this.details = h('div', { class: 'details' });
    this.browse = h('section', { class: 'card', hidden: true, 'aria-labelledby': 'browse-title' });
    this.node = h('section', { class: 'view', 'aria-labelledby': 'runs-title' },
      h('div', { class: 'view-head' }, h('h2', { id: 'runs-title', text: t('runs.title') }),
        h('div', { class: 'row' }, field(t('runs.job'), this.jobSelect)[0])),
      this.runsNote, this.offlineBox, this.runsTable, this.details, this.browse);
    this.runsTable.hidden = true;
    onJobEvent((event) => this.event(event));
  }

  setJobs(jobs) {
    const backups = jobs.filter((job) => job.type !== 'restore');
    for (const job of backups) {
      this.names.set(job.id, job.name);
      this.lastRuns.set(job.id, job.lastRunTime || {});
    }
    fill(this.jobSelect, h('option', { value: '', text: t('runs.pick') }),
      backups.map((job) => h('option', { value: job.id, text: job.name, selected: job.id === this.jobId ? 'selected' : false })));
  }

  async pick(jobId) {
    this.jobId = jobId;
    this.jobSelect.value = jobId;
    this.browse.hidden = true;
    fill(this.details);
    fill(this.offlineBox);
    fill(this.runsBody);
    this.runsTable.hidden = true;
    this.runsNote.textContent = '';
    if (!jobId) return;
    const id = encodeURIComponent(jobId);
    try {
      const [definition, runs] = await Promise.all([
        call('GET', `/jobs/${id}`).catch(() => null),
        call('GET', `/jobs/${id}/instanceids`).then((list) => list || []),
      ]);
      if (this.jobId !== jobId) return;
      if (definition && definition.name) this.names.set(jobId, definition.name);
      fill(this.runsBody, runs.slice().reverse().map((run) => this.runRow(run)));
      this.runsTable.hidden = !runs.length;
      if (definition && definition.offline) await this.showOffline(jobId, definition.offline);
      else this.runsNote.textContent = runs.length ? '' : t('runs.none');
    } catch (e) {
      this.app.notify(e.message, true);
    }
  }

  // Where the runs of job jobId, which has an offline location, lie, and the runs found in that
  // folder; nothing when another job was picked meanwhile.
  async showOffline(jobId, folder) {
    const where = shownPath(folder);
    let runs = [];
    try {
      const listing = (await call('GET', `/filesystem/${pathForUri(where)}`, { retry: false })) || [];
      runs = listing.filter((e) => typeof e.file === 'string' && e.file.endsWith('.cat'))
        .sort((a, b) => String(b.mtime).localeCompare(String(a.mtime)));
    } catch (e) {
      runs = [];
    }
    if (this.jobId !== jobId) return;
    this.runsNote.textContent = t('runs.offlineWhere', { path: where });
    fill(this.offlineBox, h('h3', { text: t('runs.offlineFound', { path: where }) }),
      runs.length
        ? [h('ul', { class: 'plain', 'aria-label': t('runs.offlineFound', { path: where }) }, runs.map((e) => h('li', {},
          h('span', { class: 'path', text: t('runs.offlineRun', { id: e.file.slice(0, -4) }) }),
          h('span', { class: 'muted', text: t('runs.offlineWritten', { time: e.mtime }) })))),
        h('p', { class: 'hint', text: t('runs.offlineOthers') })]
        : h('p', { class: 'muted', text: t('runs.offlineNone') }));
  }

  // A run's totals, which the service keeps as the run set out: for a run that ended early,
  // said as such, and for the job's last run, when it was stopped, with what the agent counted
  // it stored.
  totals(run) {
    const last = this.lastRuns.get(this.jobId) || {};
    const own = Boolean(last.instance) && String(last.instance).toLowerCase() === String(run.id).toLowerCase();
    if (run.state === 'cancelled' && own && last.stored) {
      const hint = t('runs.storedHint');
      return [h('td', { title: hint, text: t('runs.storedFiles', {
        files: tn('count.files', Number(last.stored.files) || 0), total: Number(run.totalfiles) || 0 }) }),
      h('td', { title: hint }, size(Number(last.stored.size) || 0), ` ${t('runs.storedOf')} `,
        size(Number(run.totalsize) || 0))];
    }
    const early = run.state === 'cancelled' || run.state === 'error';
    const what = run.totalfiles !== undefined ? tn('count.files', Number(run.totalfiles)) : '';
    const hint = early ? t('runs.plannedHint') : false;
    return [h('td', { text: early && what ? t('runs.planned', { what }) : what, title: hint }),
      h('td', { title: hint }, run.totalsize !== undefined ? size(run.totalsize) : '')];
  }

  runRow(run) {
    const label = run.starttime || run.id;
    const action = (key, fn) => h('button', { type: 'button', class: 'small', 'aria-label': `${t(key)} ${label}`, text: t(key), onclick: fn });
    const ended = ENDED.has(run.state) || run.state === 'deleted';
    return h('tr', {},
      h('th', { scope: 'row', text: run.starttime || '' }),
      h('td', { class: run.endtime ? '' : 'muted', text: run.endtime || t(ended ? 'runs.noEnd' : 'runs.notEnded') }),
      h('td', {}, h('span', { class: `badge ${run.state}`, text: t(`state.${run.state}`) })),
      this.totals(run),
      h('td', {}, h('div', { class: 'row tight' },
        action('runs.browse', () => this.open(run)),
        action('runs.history', () => this.show(run, 'history')),
        action('runs.errors', () => this.show(run, 'errors')),
        action('runs.delete', () => this.remove(run)))));
  }

  async show(run, kind) {
    try {
      const value = await call('GET', `/jobinstances/${encodeURIComponent(run.id)}/${kind}`);
      const title = `${t(`runs.${kind}`)} — ${run.starttime || run.id}`;
      let content;
      if (kind === 'errors') content = failureTable(value, { caption: title });
      else if (Array.isArray(value) && value.length) content = value.map((item) => (item && typeof item === 'object' ? record(item) : h('p', { text: String(item) })));
      else if (value && typeof value === 'object' && Object.keys(value).length) content = record(value);
      else content = h('p', { class: 'muted', text: t('runs.noDetails') });
      fill(this.details, h('h3', { text: title }), content);
    } catch (e) {
      this.app.notify(e.message, true);
    }
  }

  async remove(run) {
    if (!window.confirm(t('runs.deleteConfirm'))) return;
    try {
      await call('DELETE', `/jobinstances/${encodeURIComponent(run.id)}`);
      await this.pick(this.jobId);
    } catch (e) {
      this.app.notify(e.message, true);
    }
  }

  // The run's tree, from its top.
  open(run) {
    this.run = run;
    this.chosen.clear();
    this.crumbs = h('nav', { class: 'crumbs', 'aria-label': t('runs.path') });
    this.count = h('p', { class: 'muted', role: 'status' });
    this.list = new WindowedList({
      label: t('runs.path'),
      render: (entry) => this.entryRow(entry),
      onActivate: (entry) => { if (entry.folder) this.go(entry.path); },
    });
    this.restoreNote = h('p', { role: 'status', class: 'status' });
    this.restoreMore = h('div', { class: 'restore-more' });
    this.target = h('input', { type: 'text', spellcheck: 'false' });
    this.where = 'original';
    const radio = (value, label) => {
      const input = h('input', { type: 'radio', name: 'where', value, checked: value === 'original',
        onchange: () => { this.where = value; targetRow.hidden = value !== 'other'; } });
      return h('label', { class: 'check' }, input, label);
    };
    const targetRow = h('div', { class: 'row end', hidden: true },
      field(t('runs.target'), this.target)[0],
      h('button', { type: 'button', text: t('runs.chooseTarget'), onclick: async () => {
        const chosen = await chooseFolder(t('runs.chooseTarget'), this.target.value);
        if (chosen) this.target.value = chosen;
      } }));
    this.existing = h('select', {}, ['skip', 'overwrite', 'rename'].map((k) => h('option', { value: k, text: t(`existing.${k}`) })));
    fill(this.browse,
      h('h3', { id: 'browse-title', text: t('runs.browseTitle', { time: run.starttime || run.id }) }),
      this.crumbs, this.list.node, this.count,
      h('fieldset', { class: 'restore' }, h('legend', { text: t('runs.restoreTitle') }),
        h('div', { role: 'radiogroup', 'aria-label': t('runs.where'), class: 'row' }, radio('original', t('runs.original')), radio('other', t('runs.other'))),
        targetRow,
        field(t('runs.existing'), this.existing)[0],
        h('div', { class: 'actions' }, h('button', { type: 'button', class: 'primary', text: t('runs.restore'), onclick: () => this.restore() })),
        this.restoreNote, this.restoreMore));
    this.browse.hidden = false;
    this.go('');
  }

  entryRow(entry) {
    const box = h('input', { type: 'checkbox', 'aria-label': t('runs.select', { name: entry.name }), checked: this.chosen.has(entry.path),
      onchange: () => {
        if (box.checked) this.chosen.add(entry.path);
        else this.chosen.delete(entry.path);
        this.count.textContent = t('runs.selected', { count: this.chosen.size });
      } });
    return [box,
      entry.folder
        ? h('button', { type: 'button', class: 'link', 'aria-label': t('runs.open', { name: entry.name }), onclick: () => this.go(entry.path) },
          h('span', { class: 'icon folder', 'aria-hidden': 'true' }), entry.name)
        : h('span', {}, h('span', { class: 'icon file', 'aria-hidden': 'true' }), entry.name),
      entry.size !== undefined ? h('span', { class: 'muted right' }, size(entry.size)) : null,
      entry.mtime ? h('span', { class: 'muted', text: entry.mtime }) : null];
  }

  async go(path) {
    this.path = path;
    crumbs(this.crumbs, path, t('runs.top'), (to) => this.go(to));
    try {
      const nodes = (await call('GET', `/jobinstances/${encodeURIComponent(this.run.id)}/source/${pathForUri(path)}`)) || [];
      const entries = nodes.map((node) => {
        if (node.vol !== undefined) {
          const name = node.vol.replace(/\/$/, '');
          return { name, path: `${name}/`, folder: true };
        }
        if (node.dir !== undefined) return { name: node.dir, path: `${path}${node.dir}/`, folder: true };
        return { name: node.file, path: `${path}${node.file}`, folder: false, size: node.size, mtime: node.mtime };
      });
      this.list.set(entries);
      this.count.textContent = t('runs.selected', { count: this.chosen.size });
    } catch (e) {
      this.app.notify(e.message, true);
    }
  }

  // One restore at a time from this form: a click while one is being made does nothing.
  async restore() {
    if (this.making) return;
    this.making = true;
    try {
      await this.makeRestore();
    } finally {
      this.making = false;
    }
  }

  async makeRestore() {
    const source = [...this.chosen];
    if (!source.length) {
      this.restoreNote.textContent = t('runs.needSelection');
      return;
    }
    // Named after what it restores: the job, the run's time and the target.
    const names = { job: this.names.get(this.jobId) || this.jobId, time: (this.run.starttime || this.run.id).slice(0, 16) };
    const body = { type: 'restore', name: t('runs.restoreNameOriginal', names), instanceId: this.run.id,
      source, existing: this.existing.value };
    fill(this.restoreMore);
    this.restoreNote.className = 'status';
    if (this.where === 'other') {
      const target = this.target.value.trim().replace(/\\/g, '/');
      if (!target) {
        this.restoreNote.textContent = t('runs.needTarget');
        return;
      }
      body.location = target;
      body.name = t('runs.restoreName', { ...names, target });
    }
    try {
      const made = await call('POST', '/jobs', { json: body, retry: false });
      this.restores.set(made.id, { note: this.restoreNote, more: this.restoreMore, name: body.name });
      this.restoreNote.textContent = t('runs.restoring', { state: t(`state.${this.seen.get(made.id) || 'starting'}`) });
      if (ENDED.has(this.seen.get(made.id))) this.ended(made.id, this.seen.get(made.id));
      else if (this.seen.get(made.id) === 'idle') this.lastRun(made.id);
    } catch (e) {
      this.restoreNote.textContent = e.message;
    }
  }

  event(event) {
    if (!event.id || !event.state) return;
    this.seen.set(event.id, event.state);
    if (this.seen.size > 500) this.seen.delete(this.seen.keys().next().value);
    const restore = this.restores.get(event.id);
    if (!restore) return;
    if (ENDED.has(event.state)) this.ended(event.id, event.state, event.reason);
    else if (event.state === 'idle') this.lastRun(event.id);
    else restore.note.textContent = t('runs.restoring', { state: t(`state.${event.state}`) });
  }

  // A restore that went back to idle before its end was seen: its last run tells how it ended.
  async lastRun(id) {
    try {
      const last = await call('GET', `/jobs/${encodeURIComponent(id)}/lastruntime`);
      if (last && last.state) this.ended(id, last.state);
    } catch (e) {
      // the job may be gone already
    }
  }

  // Tells how a restore ended, from its last run: completed, completed with failed items, or
  // failed; where items failed, a button shows which and why.
  async ended(id, state, reason) {
    const restore = this.restores.get(id);
    if (!restore) return;
    this.restores.delete(id);
    let last = null;
    try {
      last = await call('GET', `/jobs/${encodeURIComponent(id)}/lastruntime`, { retry: false });
    } catch (e) {
      last = null;
    }
    const end = (last && ENDED.has(last.state) && last.state) || state;
    const failed = Number(last && last.failed) || 0;
    const items = Number(last && last.items) || 0;
    let text;
    if (end === 'error') text = t('runs.restoreFailed', { reason: (last && last.reason) || reason || t('state.error') });
    else if (failed > 0) text = t('runs.restoreFailedItems', { failed, items: tn('count.items', items || failed) });
    else text = t('runs.restored', { state: t(`state.${end}`).toLowerCase() }) + (reason ? ` ${reason}` : '');
    restore.note.textContent = text;
    restore.note.className = `status ${failed > 0 ? 'error' : end}`;
    if (end === 'error' || failed > 0) {
      const show = h('button', { type: 'button', text: t('runs.showFailures'), onclick: async () => {
        try {
          const list = await call('GET', `/jobs/${encodeURIComponent(id)}/errors`);
          fill(restore.more, failureTable(list, { caption: t('runs.failuresOf', { name: restore.name }) }));
        } catch (e) {
          fill(restore.more, h('p', { class: 'error', text: e.message }));
        }
      } });
      fill(restore.more, show);
    }
  }
}
