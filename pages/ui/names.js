// What the pages call a job: its own name, but for the one-time jobs that the consistent check
// makes, whose name on the agent is "OneTimeBackup" or "OneTimeRestore" whatever they were made
// for: they are told as what they are, from the check that made them and when, as this browser
// remembers it (else as a one-time job of a check). The agent's names stay as they are.
import { dateText, minuteText } from './dom.js';
import { t } from './texts.js';

const KEY = 'tovel-one-time';
const KINDS = { OneTimeBackup: 'backup', OneTimeRestore: 'restore' };
// The one-time jobs remembered at most; the oldest are forgotten first.
const KEPT = 200;

function remembered() {
  try {
    const all = JSON.parse(localStorage.getItem(KEY) || '{}');
    return all && typeof all === 'object' ? all : {};
  } catch (e) {
    return {};
  }
}

// Remembers that job id was made now by the check of the job named job.
export function rememberOneTime(id, job) {
  const all = remembered();
  all[id] = { job, when: minuteText() };
  const ids = Object.keys(all);
  for (const old of ids.slice(0, Math.max(0, ids.length - KEPT))) delete all[old];
  try {
    localStorage.setItem(KEY, JSON.stringify(all));
  } catch (e) {
    // a browser that keeps nothing tells the job as a check's one-time job
  }
}

// The name of job ({id, name}) as the pages show it.
export function jobName(job) {
  if (!job) return '';
  const kind = KINDS[job.name];
  if (!kind) return job.name || job.id;
  const made = remembered()[job.id];
  return made ? t(`oneTime.${kind}`, { job: made.job, date: dateText(made.when) }) : t(`oneTime.${kind}.unknown`);
}
