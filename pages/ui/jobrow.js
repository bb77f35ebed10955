// One job's row of a job table, made once and then updated in place from the job model: its
// texts, its progress bar's value and which of its buttons are enabled change, its elements
// stay, so that a click that spans an update lands on the button it was aimed at. Start, Pause,
// Resume and Stop are never taken out of the keyboard's reach while they wait (aria-disabled,
// not disabled): the focus stays in the row and goes to the command that applies next.
import { h, setSize, setDate, duration, shownPath } from './dom.js';
import { t } from './texts.js';
import { ACTIVE } from './jobmodel.js';
import { outcomeOf, outcomeText } from './outcome.js';
import { jobName } from './names.js';

const RUNNING = new Set(['starting', 'running', 'completing']);
// The words of a command in flight.
const SENDING = { start: 'jobs.starting', pause: 'jobs.pausing', resume: 'jobs.resuming', stop: 'jobs.stopping' };

// How a job's last run ended, as a person reads it: [look, text, reason]; null before its
// first run.
export function lastRunOf(job) {
  const last = job.lastRunTime;
  if (!last || !last.state) return null;
  const outcome = outcomeOf(last);
  let reason = outcome.reason;
  if (!reason && last.state === 'error' && job.event && job.event.reason) reason = job.event.reason;
  return [outcome.look, outcomeText(outcome, last.state), reason];
}

export class JobRow {
  // job: the model's job; restore: a row of the restore table (no type, runs, edit or next
  // run); act: {command(id, word), runs(id), edit(id), remove(id), failures(id)}.
  constructor(job, restore, act) {
    this.id = job.id;
    const id = job.id;
    const cell = (label, ...content) => h('td', { 'data-label': t(label) }, ...content);
    const button = (key, action, primary) => {
      const node = h('button', { type: 'button', class: primary ? 'primary small' : 'small', text: t(key),
        onclick: () => { if (node.getAttribute('aria-disabled') !== 'true') action(); } });
      node.dataset.key = key;
      return node;
    };
    this.name = h('th', { scope: 'row' });
    this.state = h('span', { class: 'state' });
    this.note = h('span', { class: 'muted state-note' });
    this.bar = h('progress', { max: '100', value: '0' });
    this.percent = h('span');
    this.speed = h('span', { class: 'size' });
    this.speedLine = h('span', { class: 'muted' }, this.speed, '/s');
    this.left = h('span', { class: 'muted' });
    this.file = h('span', { class: 'muted file' });
    this.progress = h('div', { class: 'progress', hidden: true }, this.bar, this.percent, this.speedLine, this.left, this.file);
    this.badge = h('span', { class: 'badge' });
    this.lastTime = h('time', { class: 'muted' });
    this.reason = h('span', { class: 'reason' });
    this.failuresButton = button('jobs.failures', () => act.failures(id));
    this.last = h('div', { class: 'job-last' }, this.badge, this.lastTime, this.reason, this.failuresButton);
    this.next = h('time');
    this.buttons = {
      start: button('jobs.start', () => act.command(id, 'start'), true),
      pause: button('jobs.pause', () => act.command(id, 'pause')),
      resume: button('jobs.resume', () => act.command(id, 'resume')),
      stop: button('jobs.stop', () => act.command(id, 'stop')),
      runs: restore ? null : button('jobs.runs', () => act.runs(id)),
      edit: restore ? null : button('jobs.edit', () => act.edit(id)),
      delete: button('jobs.delete', () => act.remove(id)),
    };
    this.type = h('td', { 'data-label': t('jobs.type') });
    this.node = h('tr', { 'data-job': id },
      this.name,
      restore ? null : this.type,
      cell('jobs.state', this.state, this.note),
      cell('jobs.progress', this.progress),
      cell('jobs.lastRun', this.last),
      restore ? null : cell('jobs.nextRun', this.next),
      cell('jobs.actions', h('div', { class: 'row tight' }, Object.values(this.buttons))));
    this.update(job);
  }

  update(job) {
    const name = jobName(job);
    const state = job.state || 'none';
    const active = ACTIVE.has(state);
    const pending = job.pending;
    this.name.textContent = name;
    this.type.textContent = t(`type.${job.type || 'backup'}`);
    // The state column tells what the job does now; how its last run ended is told beside.
    this.state.textContent = t(`state.${active ? state : 'idle'}`);
    this.state.className = `state ${active ? state : 'idle'}`;
    this.note.textContent = pending ? t(SENDING[pending]) : '';

    this.progress.hidden = !active;
    if (active) {
      const percent = Math.max(0, Math.min(100, Number(job.progress) || 0));
      this.bar.value = percent;
      this.bar.setAttribute('aria-label', t('jobs.progressOf', { name }));
      this.percent.textContent = `${percent} %`;
      // Speed and time left only while the run moves.
      const moving = state === 'running';
      this.speedLine.hidden = !(moving && job.speed > 0);
      if (!this.speedLine.hidden) setSize(this.speed, job.speed);
      this.left.hidden = !(moving && job.remainTime > 0);
      this.left.textContent = this.left.hidden ? '' : t('jobs.left', { time: duration(job.remainTime) });
      const file = shownPath(job.file);
      this.file.hidden = !file;
      this.file.textContent = file;
      this.file.title = file;
    }

    const last = lastRunOf(job);
    this.last.hidden = !last;
    if (last) {
      const [look, text, reason] = last;
      this.badge.className = `badge ${look}`;
      this.badge.textContent = text;
      setDate(this.lastTime, job.lastRunTime.time);
      this.reason.textContent = reason;
      this.reason.hidden = !reason;
      this.failuresButton.hidden = !(Number(job.lastRunTime.failed) > 0);
      this.failuresButton.setAttribute('aria-label', t('jobs.failuresOf', { name }));
    }
    setDate(this.next, job.nextRunTime ? job.nextRunTime.time : '');

    // Enabled per the newest state; only the command in flight waits for its answer.
    const { start, pause, resume, stop, runs, edit } = this.buttons;
    const focused = document.activeElement;
    const label = (node) => node.setAttribute('aria-label', `${t(node.dataset.key)} ${name}`);
    const enable = (node, on) => {
      node.disabled = !on;
      label(node);
    };
    // A command's button waits without leaving the keyboard's reach.
    const offer = (node, on) => {
      node.setAttribute('aria-disabled', on ? 'false' : 'true');
      label(node);
    };
    // Pause and Resume share a place.
    pause.hidden = state === 'paused';
    resume.hidden = !pause.hidden;
    offer(start, !active && pending !== 'start');
    offer(pause, RUNNING.has(state) && pending !== 'pause');
    offer(resume, state === 'paused' && pending !== 'resume');
    offer(stop, active && state !== 'canceling' && pending !== 'stop');
    if (runs) enable(runs, true);
    if (edit) enable(edit, !active);
    enable(this.buttons.delete, !active);
    // The focus on a command that no longer applies (not the one in flight) goes to the one
    // that does: Pause once a run is under way, Resume once it is paused, Start once it ended.
    const commands = [start, pause, resume, stop];
    if (commands.includes(focused) && (focused.hidden || (focused.getAttribute('aria-disabled') === 'true' &&
        pending !== Object.keys(this.buttons).find((key) => this.buttons[key] === focused)))) {
      const next = !active ? start : state === 'paused' ? resume : state === 'canceling' ? stop : pause;
      if (next !== focused) next.focus();
    }
  }
}
