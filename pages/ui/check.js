// The consistent check: compares a job's last backup with the disk, shows the differences
// folder by folder, and acts on the chosen ones: ignores them in later checks (the exclusion
// list, which backups do not read), deletes the files gone from the disk from the backup, or
// starts a one-time job that restores those files or backs up the changed and new ones. What an
// action did shows in the result at once: ignored and deleted rows leave, the rows of a one-time
// job say that it runs and then how each of them came out (failed with its reason, or not known
// when the agent cannot say). Deleting from the backup asks first.
import { call, onJobEvent } from './agent.js';
import { h, fill, field, crumbs } from './dom.js';
import { WindowedList } from './list.js';
import { jobName, rememberOneTime } from './names.js';
import { ENDED, lastOutcome, failuresOf, outcomeText } from './outcome.js';
import { t, tn } from './texts.js';

// Each action: the handler's command, its label, the states of the rows it acts on, and whether
// those rows leave the result (else a one-time job runs for them).
const ACTIONS = [
  { word: 'exclude', key: 'check.ignore', states: ['added', 'modified', 'deleted'], leaves: true },
  { word: 'deletefiles', key: 'check.deleteFromBackup', states: ['deleted'], leaves: true, asks: 'check.deleteConfirm' },
  { word: 'restore', key: 'check.restoreMissing', states: ['deleted'], running: 'check.restoring', done: 'check.restored', job: 'OneTimeRestore' },
  { word: 'backup', key: 'check.backupNow', states: ['modified', 'added'], running: 'check.backingUp', done: 'check.backedUp', job: 'OneTimeBackup' },
];

// Whether the acted-on paths cover a row: its own path, or a folder above it.
function covers(paths, path) {
  return paths.some((p) => p === path || (p.endsWith('/') && path.startsWith(p)));
}

// A path as failed items and rows are matched: "/" between its parts, letters in any case.
const pathKey = (path) => String(path).replace(/\\/g, '/').toLowerCase();

// How a row covered by a one-time job came out: [look, text, reason].
function rowOutcome(done, entry) {
  if (done.phase !== 'done') return ['running', t(done.action.running), ''];
  const { outcome, failures } = done;
  if (!outcome.known) return ['unknown', t('check.unknown'), ''];
  const reason = failures && failures.get(pathKey(entry.path));
  if (reason !== undefined) return ['error', t('check.failed'), reason];
  // Failed items beyond those the agent lists (or a list it did not give) leave a row unsure.
  if (outcome.failed > 0 && (!failures || failures.size < outcome.failed)) return ['unknown', t('check.unknown'), ''];
  if (outcome.state === 'error') return ['error', t('check.notDone'), outcome.reason];
  if (outcome.state === 'cancelled') return ['cancelled', t('state.cancelled'), ''];
  return ['completed', t(done.action.done), ''];
}

export class CheckView {
  constructor(app) {
    this.app = app;
    this.checkId = '';
    this.chosen = new Map();
    this.rows = [];
    // What was done in this result: {action, paths, job, name, phase ('gone', 'running',
    // 'ending', 'done')}, and once a one-time job is done its outcome and failures (a map of
    // its failed paths to their reasons; null when the agent did not say).
    this.acted = [];
    // The last state of each job seen in the event stream, for a job that ends before its
    // start is answered.
    this.seen = new Map();
    this.jobSelect = h('select', {});
    this.status = h('p', { class: 'status', role: 'status' });
    this.count = h('p', { class: 'muted', role: 'status' });
    this.crumbs = h('nav', { class: 'crumbs', 'aria-label': t('check.path') });
    this.list = new WindowedList({
      label: t('check.path'),
      render: (entry) => this.entryRow(entry),
      onActivate: (entry) => { if (entry.folder) this.go(entry.path); },
    });
    const act = (action) => h('button', { type: 'button', text: t(action.key), onclick: () => this.act(action) });
    this.result = h('div', { class: 'card', hidden: true },
      this.crumbs, this.list.node, this.count,
      h('div', { class: 'check-actions', role: 'group', 'aria-label': t('check.actions') },
        ACTIONS.map(act),
        h('button', { type: 'button', text: t('check.discard'), onclick: () => this.discard() })),
      h('p', { class: 'hint', text: t('check.ignoreHint') }));
    this.node = h('section', { class: 'view', 'aria-labelledby': 'check-title' },
      h('div', { class: 'view-head' }, h('h2', { id: 'check-title', text: t('check.title') })),
      h('p', { class: 'muted', text: t('check.intro') }),
      h('form', { class: 'row end', onsubmit: (e) => { e.preventDefault(); this.submit(); } },
        field(t('runs.job'), this.jobSelect)[0],
        h('button', { type: 'submit', class: 'primary', text: t('check.run') })),
      this.status, this.result);
    onJobEvent((event) => this.event(event));
  }

  setJobs(jobs) {
    const chosen = this.jobSelect.value;
    fill(this.jobSelect, h('option', { value: '', text: t('runs.pick') }),
      jobs.filter((job) => job && job.type !== 'restore').map((job) => h('option', { value: job.id, text: jobName(job), selected: job.id === chosen ? 'selected' : false })));
  }

  async submit() {
    const jobId = this.jobSelect.value;
    if (!jobId) return;
    const checked = this.jobSelect.selectedOptions[0] ? this.jobSelect.selectedOptions[0].textContent : jobId;
    this.status.textContent = t('check.running');
    this.status.className = 'status';
    this.result.hidden = true;
    try {
      const runs = (await call('GET', `/jobs/${encodeURIComponent(jobId)}/instanceids`)) || [];
      const done = runs.filter((run) => run.state === 'completed');
      const last = (done.length ? done : runs)[(done.length ? done : runs).length - 1];
      if (!last) {
        this.status.textContent = t('check.needRun');
        return;
      }
      const made = await call('POST', '/consistentcheck/submit', { json: { jobInstanceId: last.id }, retry: false });
      this.checkId = made.id;
      this.checkedName = checked;
      this.chosen.clear();
      this.acted = [];
      this.status.textContent = '';
      await this.go('');
    } catch (e) {
      this.status.textContent = e.message;
    }
  }

  async go(path) {
    this.path = path;
    crumbs(this.crumbs, path, t('runs.top'), (to) => this.go(to));
    try {
      const rows = (await call('POST', '/consistentcheck/query', { json: { consistentcheck_id: this.checkId, path }, retry: true })) || [];
      this.rows = rows.map((row) => {
        const folder = row.path.endsWith('/');
        return { name: row.path.replace(/\/$/, ''), path: path + row.path, folder, state: row.state };
      });
      this.show();
    } catch (e) {
      this.status.textContent = e.message;
    }
  }

  // The rows of the folder shown, less those that an action took away; a result with nothing
  // left at its top shows no list and no buttons.
  show() {
    const entries = this.rows.filter((entry) => !this.acted.some((done) => done.action.leaves && this.affects(done, entry)));
    this.result.hidden = !entries.length && !this.path;
    if (this.result.hidden) {
      this.status.textContent = this.acted.length ? `${this.status.textContent} ${t('check.none')}` : t('check.none');
      this.status.className = 'status completed';
    }
    this.list.set(entries);
    this.count.textContent = t('check.chosen', { count: this.chosen.size });
  }

  affects(done, entry) {
    if (entry.folder) return done.action.word === 'exclude' && done.paths.includes(entry.path);
    return done.action.states.includes(entry.state) && covers(done.paths, entry.path);
  }

  entryRow(entry) {
    const box = h('input', { type: 'checkbox', 'aria-label': t('runs.select', { name: entry.name }), checked: this.chosen.has(entry.path),
      onchange: () => {
        if (box.checked) this.chosen.set(entry.path, entry);
        else this.chosen.delete(entry.path);
        this.count.textContent = t('check.chosen', { count: this.chosen.size });
      } });
    const job = this.acted.find((done) => !done.action.leaves && this.affects(done, entry));
    let badge = null;
    let why = null;
    if (job) {
      const [look, text, reason] = rowOutcome(job, entry);
      badge = h('span', { class: `badge ${look}`, text });
      if (reason) why = h('span', { class: 'reason', text: reason, title: reason });
    } else if (entry.state) {
      badge = h('span', { class: `badge ${entry.state}`, text: t(`check.${entry.state}`) });
    }
    return [box,
      entry.folder
        ? h('button', { type: 'button', class: 'link', 'aria-label': t('runs.open', { name: entry.name }), onclick: () => this.go(entry.path) },
          h('span', { class: 'icon folder', 'aria-hidden': 'true' }), entry.name)
        : h('span', {}, h('span', { class: 'icon file', 'aria-hidden': 'true' }), entry.name),
      badge, why];
  }

  // The files below folder in the result whose state passes test(state), into out.
  async filesBelow(folder, test, out) {
    const rows = (await call('POST', '/consistentcheck/query', { json: { consistentcheck_id: this.checkId, path: folder }, retry: true })) || [];
    for (const row of rows) {
      if (row.path.endsWith('/')) await this.filesBelow(folder + row.path, test, out);
      else if (test(row.state)) out.push(folder + row.path);
    }
  }

  // The files whose state passes test(state) among the entries chosen and below the folders
  // chosen.
  async chosenFiles(chosen, test) {
    const files = chosen.filter((entry) => !entry.folder && test(entry.state)).map((entry) => entry.path);
    for (const entry of chosen) if (entry.folder) await this.filesBelow(entry.path, test, files);
    return files;
  }

  // One action at a time: a click while one is under way (a double click) does nothing.
  async act(action) {
    if (this.acting) return;
    this.acting = true;
    try {
      await this.actNow(action);
    } finally {
      this.acting = false;
    }
  }

  async actNow(action) {
    const label = t(action.key);
    const chosen = [...this.chosen.values()];
    this.status.className = 'status';
    if (!chosen.length) {
      this.status.textContent = t('check.needSelection');
      return;
    }
    if (!chosen.some((entry) => entry.folder || action.states.includes(entry.state))) {
      this.status.textContent = t('check.nothingFor', { action: label });
      return;
    }
    const source = chosen.map((entry) => entry.path);
    try {
      if (action.asks) {
        // The files that go, those gone from the disk, counted in the question.
        const files = await this.chosenFiles(chosen, (state) => action.states.includes(state));
        if (!files.length) {
          this.status.textContent = t('check.nothingFor', { action: label });
          return;
        }
        if (!window.confirm(tn(action.asks, files.length))) {
          this.status.textContent = t('check.notAsked', { action: label });
          return;
        }
      }
      const reply = await call('POST', `/consistentcheck/${action.word}`, { json: { consistentcheck_id: this.checkId, source }, retry: false });
      if (action.word === 'exclude') {
        // The exclusion of the files gone is the handler's own; those still there are added.
        const files = await this.chosenFiles(chosen, (state) => state !== 'deleted');
        if (files.length) await call('POST', '/exclusion/add', { json: files, retry: false });
      }
      const done = { action, paths: source, phase: action.leaves ? 'gone' : 'running', job: reply && reply.id, name: '' };
      this.acted.push(done);
      if (done.job) {
        rememberOneTime(done.job, this.checkedName);
        done.name = jobName({ id: done.job, name: action.job });
        this.status.textContent = t('check.jobRunning', { action: label, name: done.name });
      } else {
        this.status.textContent = t('check.done', { action: label });
      }
      this.chosen.clear();
      this.show();
      if (done.job && this.seen.has(done.job)) this.event({ id: done.job, state: this.seen.get(done.job) });
    } catch (e) {
      this.status.textContent = e.message;
      this.status.className = 'status error';
    }
  }

  // A one-time job of an action ended: its rows say how, from its last run and its failed
  // items as the agent keeps them.
  async event(event) {
    if (!event.id || !event.state) return;
    this.seen.set(event.id, event.state);
    if (this.seen.size > 500) this.seen.delete(this.seen.keys().next().value);
    const done = this.acted.find((item) => item.job === event.id && item.phase === 'running');
    // Back at idle before its end was seen, its last run tells how it ended too.
    if (!done || !(ENDED.has(event.state) || event.state === 'idle')) return;
    const outcome = await lastOutcome(event.id);
    // Told already, or idle before it ran (as a new job is): the events go on.
    if (done.phase !== 'running' || outcome.none) return;
    done.phase = 'ending';
    let failures = new Map();
    if (outcome.known && (outcome.failed > 0 || outcome.state === 'error')) {
      const list = await failuresOf(event.id);
      failures = list && new Map(list.map((item) => [pathKey(item.path),
        item.reason || t('failures.code', { code: item['error-code'] })]));
    }
    Object.assign(done, { phase: 'done', outcome, failures });
    this.status.textContent = t('check.jobEnded', { action: t(done.action.key), name: done.name,
      state: outcomeText(outcome, event.state).toLowerCase() });
    this.status.className = `status ${outcome.known && !outcome.failed ? outcome.state : 'error'}`;
    this.list.draw();
  }

  async discard() {
    try {
      await call('POST', '/consistentcheck/deleteresult', { json: { consistentcheck_id: this.checkId }, retry: false });
      this.result.hidden = true;
      this.status.textContent = '';
      this.acted = [];
      this.chosen.clear();
    } catch (e) {
      this.status.textContent = e.message;
    }
  }
}
