// The runs view: a job's runs with their state, history and errors (or, for a job that backs
// up to an offline location, where its runs lie); a run's tree browsed folder by folder, items
// chosen and restored to their place or into another folder, with the rule for files that
// exist, and the restore followed to its end with its failures.
import { call, onJobEvent } from './agent.js';
import { h, fill, field, crumbs, size, shownPath, dateText, minuteText } from './dom.js';
import { chooseFolder } from './folders.js';
import { WindowedList } from './list.js';
import { failureTable } from './failures.js';
import { jobName } from './names.js';
import { ENDED, lastOutcome, failuresOf } from './outcome.js';
import { pathForUri, pathRefusal, typedPath } from './paths.js';
import { record } from './records.js';
import { t, tn } from './texts.js';

// The members a run's record shows first, in this order; the rest follow as they came.
const ORDER = ['starttime', 'endtime', 'state', 'totalfiles', 'totaldirectories', 'totalsize', 'id'];
// The totals that a run that ended early only set out to back up.
const PLANNED = new Set(['totalfiles', 'totaldirectories', 'totalsize']);

// A run's record as labelled rows; the totals of a run that ended early are labelled as what
// it set out to do.
function runRecord(value) {
  const early = value.state === 'cancelled' || value.state === 'error';
  return record(value, ORDER, (key, text) => (early && PLANNED.has(key) ? t('runs.plannedField', { field: text }) : text));
}

// What a restore of the chosen paths restores, in a few words: "docs", "docs and a.txt",
// "docs and 2 more".
function restoredWhat(paths) {
  const names = paths.map((p) => p.replace(/\/$/, '').split('/').pop() || p);
  if (names.length <= 2) return names.join(t('runs.and'));
  return t('runs.andMore', { first: names[0], count: names.length - 1 });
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
    // A job that goes takes its runs with it from the view.
    if (app.model) {
      app.model.onChange((id) => {
        if (!id && app.model.loaded && this.node.isConnected) this.setJobs(app.model.list());
      });
    }
  }

  // The backup jobs to choose from; the runs of a job no longer among them leave.
  setJobs(jobs) {
    const backups = jobs.filter((job) => job && job.type !== 'restore');
    for (const job of backups) {
      this.names.set(job.id, jobName(job));
      this.lastRuns.set(job.id, job.lastRunTime || {});
    }
    const gone = this.jobId && !backups.some((job) => job.id === this.jobId);
    fill(this.jobSelect, h('option', { value: '', text: t('runs.pick') }),
      backups.map((job) => h('option', { value: job.id, text: jobName(job), selected: job.id === this.jobId ? 'selected' : false })));
    if (gone) this.pick('');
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
      if (definition && definition.name) this.names.set(jobId, jobName({ id: jobId, name: definition.name }));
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
      if (pathRefusal(where)) throw new Error(pathRefusal(where));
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
        ? [h('ul', { class: 'plain', 'aria-label': t('runs.offlineFound', { path: where }) }, runs.map((e) => h('li', { title: t('runs.offlineFolder', { id: e.file.slice(0, -4) }) },
          h('span', { text: t('runs.offlineRun', { time: dateText(e.mtime) }) })))),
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
      else if (Array.isArray(value) && value.length) content = value.map((item) => (item && typeof item === 'object' ? runRecord(item) : h('p', { text: String(item) })));
      else if (value && typeof value === 'object' && Object.keys(value).length) content = runRecord(value);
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
    // Named after what it restores, from which run, where to and when it was asked for, so
    // that restores of one run can be told apart.
    const names = { what: restoredWhat(source), job: this.names.get(this.jobId) || this.jobId,
      time: (this.run.starttime || this.run.id).slice(0, 16), asked: minuteText() };
    const body = { type: 'restore', name: t('runs.restoreNameOriginal', names), instanceId: this.run.id,
      source, existing: this.existing.value };
    fill(this.restoreMore);
    this.restoreNote.className = 'status';
    if (this.where === 'other') {
      const target = typedPath(this.target.value);
      const refused = target ? pathRefusal(target) : t('runs.needTarget');
      if (refused) {
        this.restoreNote.textContent = refused;
        this.restoreNote.className = 'status error';
        this.target.focus();
        return;
      }
      body.location = target;
      body.name = t('runs.restoreName', { ...names, target });
    }
    try {
      const made = await call('POST', '/jobs', { json: body, retry: false });
      this.restores.set(made.id, { note: this.restoreNote, more: this.restoreMore, name: body.name });
      const seen = this.seen.get(made.id);
      this.restoreNote.textContent = t('runs.restoring', { state: t(`state.${seen || 'starting'}`) });
      if (ENDED.has(seen) || seen === 'idle') this.ended(made.id);
    } catch (e) {
      this.restoreNote.textContent = e.message;
      this.restoreNote.className = 'status error';
    }
  }

  event(event) {
    if (!event.id || !event.state) return;
    this.seen.set(event.id, event.state);
    if (this.seen.size > 500) this.seen.delete(this.seen.keys().next().value);
    const restore = this.restores.get(event.id);
    if (!restore) return;
    // Back at idle before its end was seen, a restore's last run tells how it ended too.
    if (ENDED.has(event.state) || event.state === 'idle') this.ended(event.id, event.reason);
    else restore.note.textContent = t('runs.restoring', { state: t(`state.${event.state}`) });
  }

  // Tells how a restore ended, from its last run as the agent keeps it: completed, completed
  // with failed items, failed or stopped, or that it is not known; where items failed, a
  // button shows which, why, and where each was to go.
  async ended(id, reason) {
    const restore = this.restores.get(id);
    if (!restore) return;
    const outcome = await lastOutcome(id);
    // Told already, or idle before it ran (as a new job is): the events go on.
    if (this.restores.get(id) !== restore || outcome.none) return;
    this.restores.delete(id);
    let text;
    if (!outcome.known) text = t('runs.restoreUnknown');
    else if (outcome.state === 'error') text = t('runs.restoreFailed', { reason: outcome.reason || reason || t('state.error') });
    else if (outcome.failed > 0) text = t('runs.restoreFailedItems', { failed: outcome.failed, items: tn('count.items', outcome.items) });
    else text = t('runs.restored', { state: t(`state.${outcome.state}`).toLowerCase() });
    restore.note.textContent = text;
    restore.note.className = `status ${outcome.failed > 0 || !outcome.known ? 'error' : outcome.state}`;
    if (outcome.state !== 'error' && !outcome.failed) return;
    const show = h('button', { type: 'button', text: t('runs.showFailures'), onclick: async () => {
      const list = await failuresOf(id);
      fill(restore.more, list
        ? failureTable(list, { caption: t('runs.failuresOf', { name: restore.name }) }, true)
        : h('p', { class: 'error', text: t('failures.unknown') }));
    } });
    fill(restore.more, show);
  }
}
