// How a job's last run ended, worked out here alone for every view (the jobs list, a restore
// followed in the runs view, the consistent check's one-time jobs): from the last run as the
// agent keeps it, the "lastRunTime" of a job's summary or "/jobs/<id>/lastruntime". Without
// that record the outcome is not known, whatever state an event told.
import { call } from './agent.js';
import { t, tn } from './texts.js';

// The states a run ends in.
export const ENDED = new Set(['completed', 'cancelled', 'error']);

// The outcome of last ({time, state, failed, items, reason, stored}, {} for a job that never
// ran, or nothing when the agent did not say): {known, none, state, failed, items, reason,
// stored, look}, where none tells that the job never ran and look is the state, "partial"
// for a run that ended with failed items, or "unknown".
export function outcomeOf(last) {
  if (!last || !ENDED.has(last.state)) {
    const none = Boolean(last) && typeof last === 'object' && !last.time && !last.state;
    return { known: false, none, state: '', failed: 0, items: 0, reason: '', stored: null, look: 'unknown' };
  }
  const failed = Number(last.failed) || 0;
  return {
    known: true,
    none: false,
    state: last.state,
    failed,
    items: Number(last.items) || failed,
    reason: last.reason || '',
    stored: last.stored || null,
    look: failed > 0 && last.state !== 'error' ? 'partial' : last.state,
  };
}

// The outcome in words: "Completed", "Completed, 1 of 4 items failed", "Error, 4 of 4 items
// failed", "Stopped, 3 files stored", or that it is not known (with the state told, if any).
export function outcomeText(outcome, told) {
  if (!outcome.known) return told ? t('outcome.unknownTold', { state: t(`state.${told}`) }) : t('outcome.unknown');
  const state = t(`state.${outcome.state}`);
  if (outcome.failed > 0 && outcome.state !== 'error') return tn('jobs.failedItems', outcome.items, { state, failed: outcome.failed });
  if (outcome.failed > 0) return `${state}, ${tn('jobs.failedItems.short', outcome.items, { failed: outcome.failed })}`;
  if (outcome.state === 'cancelled' && outcome.stored) return tn('jobs.stored', Number(outcome.stored.files) || 0, { state });
  return state;
}

// The outcome of job id's last run, asked of the agent; not known when the agent cannot say
// (and none when it says the job never ran). Never rejects.
export async function lastOutcome(id) {
  try {
    return outcomeOf(await call('GET', `/jobs/${encodeURIComponent(id)}/lastruntime`, { retry: false }));
  } catch (e) {
    return outcomeOf(null);
  }
}

// The failed items of job id's last run, [{path, reason, "error-code"}]; null when the agent
// cannot say. Never rejects.
export async function failuresOf(id) {
  try {
    const list = await call('GET', `/jobs/${encodeURIComponent(id)}/errors`, { retry: false });
    return Array.isArray(list) ? list : [];
  } catch (e) {
    return null;
  }
}
