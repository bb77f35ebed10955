// The jobs view: the user's backup jobs and, apart, the restore jobs, with their live state,
// progress and last run (its failed items on request), the commands on each, the removal of
// the ended restore jobs together, and the form that defines or edits a backup job. It draws
// from the page's job model whenever it is shown, and follows it while it is.
import { call } from './agent.js';
import { h, fill, uid } from './dom.js';
import { t, tn } from './texts.js';
import { editJob } from './jobform.js';
import { JobModel, ACTIVE } from './jobmodel.js';
import { JobTable } from './jobtable.js';
import { failureTable } from './failures.js';
import { jobName } from './names.js';

export class JobsView {
  // app: the page's shared services (notify, showRuns, and model: the page's JobModel; a view
  // made without one keeps a model of its own).
  constructor(app) {
    this.app = app;
    this.model = app.model || new JobModel();
    const act = {
      command: (id, word) => this.command(id, word),
      runs: (id) => this.app.showRuns(id),
      edit: (id) => this.edit(id),
      remove: (id) => this.remove(id),
      failures: (id) => this.showFailures(id),
    };
    this.backups = new JobTable(t('jobs.title'), false, act);
    this.restores = new JobTable(t('jobs.restores'), true, act);
    this.empty = h('p', { class: 'muted', text: t('jobs.none'), hidden: true });
    this.removeEnded = h('button', { type: 'button', onclick: () => this.removeEndedRestores() });
    const restoresTitle = uid('restores');
    this.restoreSection = h('section', { class: 'restores', 'aria-labelledby': restoresTitle, hidden: true },
      h('div', { class: 'view-head' }, h('h2', { id: restoresTitle, text: t('jobs.restores') }), this.removeEnded),
      this.restores.node);
    this.failures = h('section', { class: 'card job-failures', hidden: true, tabindex: '-1' });
    this.node = h('section', { class: 'view', 'aria-labelledby': 'jobs-title' },
      h('div', { class: 'view-head' },
        h('h2', { id: 'jobs-title', text: t('jobs.title') }),
        h('div', { class: 'row' },
          h('button', { type: 'button', text: t('jobs.refresh'), onclick: () => this.load() }),
          h('button', { type: 'button', class: 'primary', text: t('jobs.new'), onclick: () => this.edit(null) }))),
      this.empty, this.backups.node, this.failures, this.restoreSection);
    this.model.onChange((id, event) => this.changed(id, event));
  }

  // The model's jobs and order (the job list of the page).
  get jobs() {
    return this.model.jobs;
  }

  get order() {
    return this.model.order;
  }

  async load() {
    try {
      await this.model.load();
    } catch (e) {
      this.app.notify(e.message, true);
    }
  }

  // Draws the view from the model (when it is shown).
  show() {
    this.draw();
  }

  changed(id, event) {
    if (event && event.state === 'error' && event.reason) {
      const job = this.model.jobs.get(id);
      this.app.notify(`${jobName(job) || id}: ${event.reason}`, true);
    }
    // A new run of the job whose failures show replaces them: the list is of its last run.
    if (id && id === this.failuresOf && ACTIVE.has((this.model.jobs.get(id) || {}).state)) {
      this.failuresOf = null;
      this.failures.hidden = true;
    }
    if (!this.node.isConnected) return;
    const job = id && this.model.jobs.get(id);
    const table = job && (job.type === 'restore' ? this.restores : this.backups);
    if (!table || !table.ids.includes(id)) this.draw();
    else {
      table.update(id, job);
      if (job.type === 'restore') this.drawRemoveEnded();
    }
  }

  draw() {
    const jobs = this.model.jobs;
    const ids = this.model.order.filter((id) => jobs.has(id));
    const restoreIds = ids.filter((id) => jobs.get(id).type === 'restore');
    this.backups.set(ids.filter((id) => jobs.get(id).type !== 'restore'), jobs);
    this.restores.set(restoreIds, jobs);
    this.empty.hidden = !this.model.loaded || ids.length - restoreIds.length > 0;
    if (this.failuresOf && !jobs.has(this.failuresOf)) this.failures.hidden = true;
    this.restoreSection.hidden = restoreIds.length === 0;
    this.drawRemoveEnded();
  }

  endedRestores() {
    return this.model.list().filter((job) => job && job.type === 'restore' && !ACTIVE.has(job.state) && !job.pending);
  }

  drawRemoveEnded() {
    const count = this.endedRestores().length;
    this.removeEnded.hidden = count === 0;
    this.removeEnded.textContent = tn('jobs.removeEnded', count);
  }

  async command(id, word) {
    try {
      await this.model.command(id, word);
    } catch (e) {
      const job = this.model.jobs.get(id);
      this.app.notify(`${t(`jobs.${word}`)} ${jobName(job) || id}: ${e.message}`, true);
    }
  }

  async edit(id) {
    const saved = await editJob(id);
    if (saved) {
      this.app.notify(t('form.saved', { name: saved.name }));
      await this.load();
    }
  }

  async remove(id) {
    const job = this.model.jobs.get(id);
    if (!window.confirm(t('jobs.deleteConfirm', { name: jobName(job) || id }))) return;
    try {
      await this.model.remove(id);
    } catch (e) {
      this.app.notify(e.message, true);
    }
  }

  // Deletes every restore job that is not running, one by one; a refusal is told and the rest go on.
  async removeEndedRestores() {
    const ended = this.endedRestores();
    if (!ended.length || !window.confirm(tn('jobs.removeEndedConfirm', ended.length))) return;
    for (const job of ended) {
      try {
        await this.model.remove(job.id);
      } catch (e) {
        this.app.notify(`${jobName(job)}: ${e.message}`, true);
      }
    }
  }

  // Shows which items of job id's last run failed and why (and, for a restore, where each was
  // to go).
  async showFailures(id) {
    const job = this.model.jobs.get(id);
    if (!job) return;
    const name = jobName(job);
    // Only the answer to the last click is shown.
    const ticket = (this.failuresTicket || 0) + 1;
    this.failuresTicket = ticket;
    let list;
    try {
      list = await call('GET', `/jobs/${encodeURIComponent(id)}/errors`);
    } catch (e) {
      this.app.notify(e.message, true);
      return;
    }
    if (ticket !== this.failuresTicket) return;
    list = list || [];
    const last = job.lastRunTime || {};
    const failed = Number(last.failed) || list.length;
    const title = uid('failures');
    fill(this.failures,
      h('div', { class: 'view-head' },
        h('h3', { id: title, text: t('jobs.failuresTitle', { name }) }),
        h('button', { type: 'button', class: 'small', text: t('jobs.close'), 'aria-label': t('jobs.closeFailures', { name }),
          onclick: () => { this.failures.hidden = true; } })),
      list.length && list.length < failed ? h('p', { class: 'muted', text: t('jobs.failuresFirst', { count: list.length, failed }) }) : null,
      failureTable(list, { labelledBy: title }, job.type === 'restore'));
    this.failuresOf = id;
    this.failures.setAttribute('aria-labelledby', title);
    this.failures.hidden = false;
    this.failures.focus();
  }

  // Every job of the list, for the other views' choices.
  list() {
    return this.model.list();
  }
}
