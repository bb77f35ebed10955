// The page's one model of the user's jobs: each job's summary from "/jobsview", kept true by the
// job event stream and, while a run is under way, by the job's state request once a second,
// whether or not a view shows the jobs. Views read it when they are shown and are told of each
// change. The commands on a job go through it, so that a command in flight shows on the job.
import { call, onJobEvent } from './agent.js';

// The states of a run under way.
export const ACTIVE = new Set(['starting', 'running', 'completing', 'pausing', 'paused', 'canceling']);
// The members that tell a run's progress: gone once the run is not under way.
const LIVE = ['progress', 'file', 'fileProgress', 'remainTime', 'speed', 'currentFileState', 'paused-manually'];
// Events that tell of the definition, not of a run.
const DEFINITION = new Set(['created', 'updated', 'unloaded']);

export class JobModel {
  constructor() {
    this.jobs = new Map();
    this.order = [];
    this.listeners = new Set();
    this.polls = new Map();
    // Events are counted; an answer asked for before a job's last event does not undo its state.
    this.tick = 0;
    this.lastEvent = new Map();
    this.seen = new Map();
    this.answered = new Map();
    this.loading = null;
    this.loadAgain = false;
    // Whether the list was read since the last clear (before, an empty list tells nothing).
    this.loaded = false;
  }

  // Follows the job event stream (from the first call on).
  listen() {
    if (!this.unlisten) this.unlisten = onJobEvent((event) => this.event(event));
  }

  // fn(id, event) after job id changed (event: the stream's event that changed it, if any);
  // fn(null) after the list itself changed.
  onChange(fn) {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  changed(id, event) {
    for (const fn of this.listeners) fn(id, event);
  }

  list() {
    return this.order.map((id) => this.jobs.get(id));
  }

  // Forgets every job and stops every poll (after a logout).
  clear() {
    for (const timer of this.polls.values()) clearTimeout(timer);
    this.polls.clear();
    this.jobs.clear();
    this.order = [];
    this.loaded = false;
    this.changed(null);
  }

  // The user's job list anew; a load asked for while one runs is made once after it.
  // Rejects with the agent's refusal.
  load() {
    if (this.loading) {
      this.loadAgain = true;
      return this.loading;
    }
    this.loading = (async () => {
      try {
        do {
          this.loadAgain = false;
          await this.loadOnce();
        } while (this.loadAgain);
      } finally {
        this.loading = null;
      }
    })();
    return this.loading;
  }

  async loadOnce() {
    const since = this.tick;
    const gone = (id) => this.seen.get(id) === 'deleted' && (this.lastEvent.get(id) || 0) > since;
    const list = ((await call('GET', '/jobsview')) || []).filter((job) => !gone(job.id));
    const listed = new Set(list.map((job) => job.id));
    for (const id of this.order) {
      if (!listed.has(id) && !((this.lastEvent.get(id) || 0) > since)) this.jobs.delete(id);
    }
    for (const summary of list) this.take(summary.id, summary, since, true);
    this.order = [...listed, ...this.order.filter((id) => !listed.has(id) && this.jobs.has(id))];
    this.loaded = true;
    this.changed(null);
    for (const id of this.order) if (ACTIVE.has(this.jobs.get(id).state)) this.follow(id);
  }

  // Takes an answer about job id asked for at tick since: whole (a summary) replaces what the
  // job held; the state stays when an event came after the question. False when a newer
  // answer was taken already.
  take(id, answer, since, whole) {
    if ((this.answered.get(id) || 0) > since) return false;
    this.answered.set(id, since);
    let job = this.jobs.get(id);
    if (!job) {
      job = { id };
      this.jobs.set(id, job);
    }
    const newer = (this.lastEvent.get(id) || 0) > since;
    const state = newer ? job.state || this.seen.get(id) : undefined;
    if (whole) {
      for (const key of Object.keys(job)) {
        if (!(key in answer) && key !== 'pending' && key !== 'event') delete job[key];
      }
    }
    Object.assign(job, answer);
    if (state) job.state = state;
    if (!ACTIVE.has(job.state)) for (const key of LIVE) delete job[key];
    return true;
  }

  event(event) {
    if (event.reconnected) {
      this.load().catch(() => {});
      return;
    }
    const { id, state } = event;
    if (!id || !state) return;
    this.tick += 1;
    this.lastEvent.set(id, this.tick);
    if (!DEFINITION.has(state)) this.seen.set(id, state);
    if (this.seen.size > 1000) this.seen.delete(this.seen.keys().next().value);
    if (this.lastEvent.size > 1000) this.lastEvent.delete(this.lastEvent.keys().next().value);
    const job = this.jobs.get(id);
    if (!job) {
      if (state !== 'deleted') this.load().catch(() => {});
      return;
    }
    if (state === 'deleted') {
      this.forget(id);
      return;
    }
    if (DEFINITION.has(state)) {
      this.fetch(id);
      return;
    }
    if (state === 'starting') {
      for (const key of LIVE) delete job[key];
      delete job.event;
    }
    job.state = state;
    if (state === 'error') job.event = { reason: event.reason, code: event['error-code'] };
    if (!ACTIVE.has(state)) for (const key of LIVE) delete job[key];
    this.changed(id, event);
    if (ACTIVE.has(state)) this.follow(id);
    else this.fetch(id);
  }

  forget(id) {
    this.answered.delete(id);
    if (!this.jobs.delete(id)) return;
    this.order = this.order.filter((other) => other !== id);
    clearTimeout(this.polls.get(id));
    this.polls.delete(id);
    this.changed(null);
  }

  // The job's summary again (its last run after a run ended, its name after an edit).
  async fetch(id) {
    const since = this.tick;
    try {
      const summary = await call('GET', `/jobsview/${encodeURIComponent(id)}`, { retry: false });
      if (!summary || !this.jobs.has(id)) return;
      if (this.take(id, summary, since, true)) this.changed(id);
      if (ACTIVE.has(this.jobs.get(id).state)) this.follow(id);
    } catch (e) {
      if (e.status === 404) this.forget(id);
    }
  }

  // The job's live state now; when it shows the run ended, its summary too.
  async poll(id) {
    const since = this.tick;
    const before = this.jobs.get(id);
    const wasActive = before && ACTIVE.has(before.state);
    const live = await call('GET', `/jobs/${encodeURIComponent(id)}/state`, { retry: false });
    const job = this.jobs.get(id);
    if (!job || !live || !live.state) return;
    if (this.take(id, live, since, false)) this.changed(id);
    if (wasActive && !ACTIVE.has(job.state)) this.fetch(id);
  }

  // While a run is under way its progress, speed and time left come from its state request:
  // the event stream carries its state changes only.
  follow(id) {
    if (this.polls.has(id)) return;
    const tick = async () => {
      const job = this.jobs.get(id);
      if (!job || !ACTIVE.has(job.state)) {
        this.polls.delete(id);
        return;
      }
      try {
        await this.poll(id);
      } catch (e) {
        // the next tick tries again; a lost agent shows its own notice
      }
      if (this.polls.has(id)) this.polls.set(id, setTimeout(tick, 1000));
    };
    this.polls.set(id, setTimeout(tick, 0));
  }

  // Sends the command word ("start", "pause", "resume", "stop") for job id. The job holds it
  // as "pending" while it is in flight and until its state is asked for once it is taken.
  // Rejects with the agent's refusal.
  async command(id, word) {
    const job = this.jobs.get(id);
    if (!job) return;
    job.pending = word;
    this.changed(id);
    try {
      await call('GET', `/jobs/${encodeURIComponent(id)}/${word}`, { retry: false });
      // The command stays pending until the state it brought is known: till then the row
      // shows the state before it, and its button would send the command again.
      try {
        await this.poll(id);
      } catch (e) {
        // the events and the next poll tell
      }
    } finally {
      if (job.pending === word) delete job.pending;
      this.changed(id);
    }
    if (ACTIVE.has(job.state)) this.follow(id);
  }

  // Deletes job id. Rejects with the agent's refusal.
  async remove(id) {
    await call('DELETE', `/jobs/${encodeURIComponent(id)}`, { retry: false });
    this.forget(id);
  }
}
