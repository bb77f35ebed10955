// A table of jobs, a page of 50 at a time, whose rows are kept by job: a job's row is made when
// it first shows and updated in place after, and rows are moved only when the order changes.
import { h, fill } from './dom.js';
import { t } from './texts.js';
import { JobRow } from './jobrow.js';

const PAGE = 50;

export class JobTable {
  // label: the table's accessible name; restore: a table of restore jobs; act: the rows'
  // actions (see JobRow).
  constructor(label, restore, act) {
    this.restore = restore;
    this.act = act;
    this.rows = new Map();
    this.ids = [];
    this.page = 0;
    this.body = h('tbody');
    const columns = restore
      ? ['jobs.name', 'jobs.state', 'jobs.progress', 'jobs.lastRun', 'jobs.actions']
      : ['jobs.name', 'jobs.type', 'jobs.state', 'jobs.progress', 'jobs.lastRun', 'jobs.nextRun', 'jobs.actions'];
    this.table = h('table', { class: 'jobs', 'aria-label': label },
      h('thead', {}, h('tr', {}, columns.map((key) => h('th', { scope: 'col', text: t(key) })))),
      this.body);
    this.pager = h('div', { class: 'pager' });
    this.node = h('div', { class: 'job-table' }, this.table, this.pager);
  }

  // Shows the jobs ids (in order) of the model's jobs.
  set(ids, jobs) {
    this.ids = ids;
    this.jobs = jobs;
    const pages = Math.max(1, Math.ceil(ids.length / PAGE));
    this.page = Math.min(this.page, pages - 1);
    const shown = ids.slice(this.page * PAGE, (this.page + 1) * PAGE);
    const keep = new Set(shown);
    for (const [id, row] of this.rows) {
      if (!keep.has(id)) {
        row.node.remove();
        this.rows.delete(id);
      }
    }
    shown.forEach((id, i) => {
      let row = this.rows.get(id);
      if (row) row.update(jobs.get(id));
      else {
        row = new JobRow(jobs.get(id), this.restore, this.act);
        this.rows.set(id, row);
      }
      if (this.body.children[i] !== row.node) this.body.insertBefore(row.node, this.body.children[i] || null);
    });
    this.table.hidden = ids.length === 0;
    if (ids.length > PAGE) {
      const turn = (step) => () => {
        this.page += step;
        this.set(this.ids, this.jobs);
      };
      fill(this.pager,
        h('button', { type: 'button', text: t('jobs.previous'), disabled: this.page === 0, onclick: turn(-1) }),
        h('span', { text: t('jobs.page', { from: this.page * PAGE + 1, to: this.page * PAGE + shown.length, count: ids.length }) }),
        h('button', { type: 'button', text: t('jobs.next'), disabled: this.page >= pages - 1, onclick: turn(1) }));
    } else {
      fill(this.pager);
    }
  }

  // Updates job id's row when it is on the page shown; false when it is not.
  update(id, job) {
    const row = this.rows.get(id);
    if (!row) return false;
    row.update(job);
    return true;
  }
}
