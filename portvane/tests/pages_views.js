// The runs, check, key and More views walked in headless Chromium as a person walks them, with
// controls found by role and label; what lies outside the page is read there: the exclusion list,
// the job's definition, its failures and the handlers' refusals through curl with the page's
// session, what reached the simulator, the files on disk. Typed paths that would lead a request
// elsewhere, a form's values that cannot be kept and a bad offline-job application are refused
// before anything is sent; deleting from the backup asks first; Back and Forward move between
// views; a second machine of the same account is refused the key's export until it imports it.
// Run by browser_views_test.cpp:
//
//   node pages_views.js SETTINGS.json
//
// SETTINGS: {"url", "second": the second machine's agent, "service": {"host", "port"}, "user",
// "password", "pictures", "c": the host path of drive C:}. Writes "step NAME" as it goes,
// "picture FILE" for each screen, "error TEXT" for each error of the pages, and ends with "done"
// or "failed TEXT" (exit status 0 or 1).
'use strict';

const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');
const { say, launchBrowser, run } = require('./page_kit.js');

const settings = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const host = (windowsPath) => path.join(settings.c, windowsPath.slice(3));
const check = (condition, what) => { if (!condition) throw new Error(what); };

async function walk(browser, page, context) {
  const picture = async (name) => {
    await page.waitForTimeout(150);
    await page.screenshot({ path: path.join(settings.pictures, `pages-views-${name}.png`) });
  };
  const button = (name, where = page) => where.getByRole('button', { name, exact: true });
  const tab = (name) => page.getByRole('tab', { name }).click();
  const status = (text, where = page) => where.getByRole('status').filter({ hasText: text }).waitFor({ timeout: 15000 });
  // The agent's answer with the session of the browser context that shows it (the agent at
  // base), read by curl: [status, parsed body].
  const agent = async (method, uri, body, base = settings.url, shows = context) => {
    const cookie = (await shows.cookies(base)).map((c) => `${c.name}=${c.value}`).join('; ');
    const args = ['-s', '-w', '\n%{http_code}', '-X', method, '-H', `Cookie: ${cookie}`];
    if (body !== undefined) args.push('-H', 'Content-Type: application/json', '--data-binary', JSON.stringify(body));
    const out = execFileSync('curl', [...args, new URL(uri, base).href], { encoding: 'utf8' });
    const cut = out.lastIndexOf('\n');
    try {
      return [Number(out.slice(cut + 1)), JSON.parse(out.slice(0, cut))];
    } catch (e) {
      return [Number(out.slice(cut + 1)), out.slice(0, cut)];
    }
  };
  // What reached the simulator: its requests of kind.
  const sim = async (what) => (await (await fetch(`http://${settings.service.host}:${settings.service.port}/_sim/${what}`)).json());
  const reached = async (kind) => (await sim(`requests?kind=${kind}`)).requests;
  const fault = (body) => fetch(`http://${settings.service.host}:${settings.service.port}/_sim/faults`, { method: 'POST', body: JSON.stringify(body) });
  // Opens folder after folder: in the folder browser a drive's button bears its name alone.
  const chooseIn = async (where, parts) => {
    for (const part of parts) await button(part === 'C:' && where !== page ? 'C:' : `Open ${part}`, where).click();
  };

  say('step login');
  await page.goto(settings.url);
  await page.getByLabel('Host').fill(settings.service.host);
  await page.getByLabel('Port').fill(String(settings.service.port));
  await button('Bind this server').click();
  await page.getByLabel('User name').fill(settings.user);
  await page.getByLabel('Password').fill(settings.password);
  await button('Log in').click();
  await page.getByText('No jobs yet.').waitFor();
  const [, made] = await agent('POST', '/jobs', { type: 'backup', name: 'Documents', source: ['C:/data'], schedule: { type: 'manual' }, compression: true, retention: 0 });
  await button('Start Documents').click();
  await page.getByRole('row', { name: /^Documents/ }).getByText(/^Completed/).waitFor();

  say('step typed paths stay in their request');
  // The job's start typed as a path to leave the update's request or the folder browser's,
  // as it stands and percent-encoded: refused in words, and the job does not run.
  const [[{ lastRunTime: ran }], starts] = [(await agent('GET', '/jobsview'))[1], (await reached('start_job')).length];
  const ways = [`../jobs/${made.id}/start`, `%2e%2E/jobs/${made.id}/start`, `C:/%252e%252e/jobs/${made.id}/start`];
  const dots = 'A path may not have “.” or “..” as one of its parts';
  await tab('More');
  for (const typed of ways) {
    await page.getByLabel('The downloaded installer').fill(typed);
    await button('Start the downloaded update installer').click();
    await status(dots);
    check(await page.getByLabel('The downloaded installer').getAttribute('aria-invalid') === 'true', 'the field is marked');
    if (typed === ways[0]) await picture('update-refused');
  }
  await button('Add a path to exclude…').click();
  let chooser = page.getByRole('dialog', { name: 'Choose a path to exclude' });
  await chooser.getByRole('listbox').getByRole('button', { name: 'C:' }).waitFor();
  for (const typed of ways) {
    await chooser.getByLabel('Folder', { exact: true }).fill(typed);
    await chooser.getByLabel('Folder', { exact: true }).press('Enter');
    await chooser.getByRole('alert').filter({ hasText: dots }).waitFor();
    if (typed === ways[0]) await picture('browser-refused');
    await chooser.getByLabel('Folder', { exact: true }).fill('');
  }
  await button('Cancel', chooser).click();
  // The one module that talks to the agent refuses such an address whatever built it.
  for (const uri of [`/update/../jobs/${made.id}/start`, `/update/%2E%2e/jobs/${made.id}/start`, `/update/C:\\..\\jobs/${made.id}/start`]) {
    const told = await page.evaluate((u) => import('/ui/agent.js').then((m) => m.call('GET', u)).then(() => 'sent', (e) => e.message), uri);
    check(told !== 'sent' && told.length > 20, `${uri} is refused unsent: ${told}`);
  }
  const [{ state: after, lastRunTime: ranAfter }] = (await agent('GET', '/jobsview'))[1];
  check(after === 'idle' && ranAfter.time === ran.time && (await reached('start_job')).length === starts,
    `the job did not run: ${after} ${JSON.stringify(ranAfter)}, ${(await reached('start_job')).length} starts`);

  say('step edit');
  await tab('Jobs');
  await button('Edit Documents').click();
  let form = page.getByRole('dialog', { name: 'Edit “Documents”' });
  await form.getByLabel('How often').selectOption('weekly');
  await form.getByLabel('Start time').fill('06:15');
  await form.getByLabel('Day of the week').selectOption({ label: 'Tuesday' });
  await button('Add a folder…', form).click();
  await chooseIn(page.getByRole('dialog', { name: 'Add a folder…' }), ['keys']);
  await button('Choose this folder').click();
  await form.getByText('5 files in 5 folders, 40 B').waitFor();
  await picture('job-edit');
  await button('Save the job', form).click();
  await form.waitFor({ state: 'detached' });
  const [, definition] = await agent('GET', `/jobs/${made.id}`);
  check(JSON.stringify([definition.schedule, definition.source]) ===
    '[{"day":2,"startTime":"06:15","type":"weekly"},["C:/data","C:/keys"]]', `the edit is the definition's: ${JSON.stringify(definition)}`);
  // An emptied start time, a day of the month of 40 and -3 backups kept are refused, each in
  // words, and nothing is sent.
  const updates = (await reached('update_job_definition')).length;
  await button('Edit Documents').click();
  form = page.getByRole('dialog', { name: 'Edit “Documents”' });
  await form.getByLabel('How often').selectOption('monthly');
  await form.getByLabel('Start time').fill('');
  await form.getByLabel('Day of the month').fill('40');
  await form.getByLabel('Backups kept (0: all)').fill('-3');
  await button('Save the job', form).click();
  const refusals = form.getByRole('alert');
  for (const words of ['Give the start time.', 'The day of the month is a whole number from 1 to 31.', '“Backups kept” is a whole number, 0 or more']) {
    await refusals.filter({ hasText: words }).waitFor();
  }
  for (const label of ['Start time', 'Day of the month', 'Backups kept (0: all)']) {
    check(await form.getByLabel(label).getAttribute('aria-invalid') === 'true', `${label} is marked`);
  }
  await picture('job-refusals');
  await button('Cancel', form).click();
  check(JSON.stringify((await agent('GET', `/jobs/${made.id}`))[1]) === JSON.stringify(definition) &&
    (await reached('update_job_definition')).length === updates, 'the refused form sent nothing');

  say('step exclusion');
  await tab('More');
  await page.getByText('Backups do not read this list: they still take these paths.').waitFor();
  await button('Add a path to exclude…').click();
  chooser = page.getByRole('dialog', { name: 'Choose a path to exclude' });
  await chooseIn(chooser, ['C:', 'data', 'other']);
  await button('Choose c.txt', chooser).click();
  await picture('exclusion-chooser');
  await button('Choose this path', chooser).click();
  await page.getByRole('listitem').filter({ hasText: 'C:/data/other/c.txt' }).waitFor();
  await picture('more');
  check(JSON.stringify((await agent('GET', '/exclusion'))[1]) === '["C:/data/other/c.txt"]', 'the chosen file is excluded');
  await button('Stop excluding C:/data/other/c.txt').click();
  await page.getByText('Nothing is excluded.').waitFor();
  check(!((await agent('GET', '/exclusion'))[1] || []).length, 'the removed path left the list');

  say('step offline application');
  // An application that is no JSON object of details is refused in words, unsent; one that is
  // reaches the service, which gives it its id.
  const applications = (await reached('offline_job_apply')).length;
  const application = page.getByLabel('Application (JSON)');
  for (const [text, words] of [['{}', 'The application names no details'], ['drive E:', 'The application is not written in JSON'],
    ['[1, 2]', 'not a single value or a list'], ['{"id": "x"}', 'An application carries no “id”']]) {
    await application.fill(text);
    await button('Apply for an offline job').click();
    await status(words);
    if (text === '{}') await picture('offline-refused');
  }
  check((await reached('offline_job_apply')).length === applications, 'no refused application was sent');
  await application.fill('{"drive": "E:", "size": 3}');
  await button('Apply for an offline job').click();
  await status(/^The offline job is applied for: its id is [0-9a-f]{32}\.$/);
  const offlineId = /its id is ([0-9a-f]+)/.exec(await page.getByRole('status').filter({ hasText: 'applied for' }).textContent())[1];
  await picture('offline-applied');
  const kept = (await sim('offlinejobs')).offlinejobs.find((job) => job.id === offlineId);
  check(kept && kept.drive === 'E:' && kept.size === 3 && kept.state === 'applied', `the service holds ${JSON.stringify(kept)}`);
  await page.getByLabel('Offline job id').fill(offlineId);
  await button('Withdraw it').click();
  await status(`The offline job ${offlineId} is withdrawn.`);
  check((await sim('offlinejobs')).offlinejobs.find((job) => job.id === offlineId).state === 'cancelled', 'the job is withdrawn');

  say('step back and forward');
  await page.getByRole('heading', { name: 'More' }).waitFor();
  await page.goBack();
  await page.getByRole('tab', { name: 'Jobs', selected: true }).waitFor();
  await page.getByRole('heading', { name: 'Backup jobs' }).waitFor();
  await page.goForward();
  await page.getByRole('tab', { name: 'More', selected: true }).waitFor();
  await page.getByRole('heading', { name: 'More' }).waitFor();
  await page.goBack();
  await page.getByRole('heading', { name: 'Backup jobs' }).waitFor();

  say('step check');
  fs.writeFileSync(host('C:/data/other/c.txt'), 'changed after the backup\n');
  const later = new Date(Date.now() + 3600 * 1000);
  fs.utimesSync(host('C:/data/other/c.txt'), later, later);
  fs.unlinkSync(host('C:/data/docs/a.txt'));
  fs.unlinkSync(host('C:/data/docs/sub/b.txt'));
  await tab('Consistent check');
  await page.getByLabel('Job', { exact: true }).selectOption({ label: 'Documents' });
  await button('Run the check').click();
  const actions = page.getByRole('group', { name: 'What to do with the chosen differences' });
  for (const label of ['Delete from the backup the files gone from the disk', 'Back up the changed and new files now, as a one-time job']) {
    await button(label, actions).waitFor();
  }
  await chooseIn(page, ['C:', 'data', 'other']);
  await page.getByRole('option', { name: /c\.txt/ }).getByText('modified').waitFor();
  await page.getByRole('checkbox', { name: 'Select c.txt' }).check();
  await button('Ignore in later checks', actions).click();
  await status('Ignore in later checks: done.');
  await page.getByRole('option', { name: /c\.txt/ }).waitFor({ state: 'detached' });
  await status('0 chosen');
  await button('data').click();
  await button('Open docs').click();
  // The two files gone restored by a one-time job, a folder in a.txt's place: b.txt comes back,
  // a.txt shows as failed with the reason that the agent keeps.
  const gone = page.getByRole('option', { name: /a\.txt/ });
  fs.mkdirSync(host('C:/data/docs/a.txt/in the way'), { recursive: true });
  await page.getByRole('checkbox', { name: 'Select a.txt' }).check();
  await page.getByRole('checkbox', { name: 'Select sub' }).check();
  await button('Restore the files gone from the disk from the last backup, as a one-time job', actions).click();
  await gone.getByText('failed', { exact: true }).waitFor();
  const [oneTime] = (await agent('GET', '/jobsview'))[1].filter((job) => job.name === 'OneTimeRestore');
  const [, failed] = await agent('GET', `/jobs/${oneTime.id}/errors`);
  check(failed.length === 1 && failed[0].path === 'C:/data/docs/a.txt' && failed[0].reason, `the agent's failures: ${JSON.stringify(failed)}`);
  await gone.getByText(failed[0].reason, { exact: true }).waitFor();
  await status(/^Restore the files gone .*: the job “Restore of files gone from the disk from the check of Documents, today, \d\d:\d\d” ended \(completed, 1 of \d+ items failed\)\.$/);
  check(!(await page.getByRole('checkbox', { checked: true }).count()), 'the boxes are cleared after an action');
  await picture('check-actions');
  await button('Open sub').click();
  await page.getByRole('option', { name: /b\.txt/ }).getByText('restored', { exact: true }).waitFor();
  check(fs.readFileSync(host('C:/data/docs/sub/b.txt'), 'utf8') === 'beta beta\n', 'b.txt is back');
  // Deleting from the backup asks first, says how many files go and that they are gone for
  // good: dismissed, nothing reaches the service; accepted, the file goes.
  fs.rmSync(host('C:/data/docs/a.txt'), { recursive: true });
  await button('docs').click();
  await page.getByRole('checkbox', { name: 'Select a.txt' }).check();
  const asked = [];
  page.once('dialog', (dialog) => { asked.push(dialog.message()); dialog.dismiss(); });
  await button('Delete from the backup the files gone from the disk', actions).click();
  await status('Delete from the backup the files gone from the disk: nothing was deleted.');
  check(asked[0] === 'Delete 1 file gone from the disk from the backup? It can no longer be restored.', `asked ${asked}`);
  check(!(await reached('delete_files')).length, 'a dismissed deletion sent nothing');
  page.once('dialog', (dialog) => dialog.accept());
  await button('Delete from the backup the files gone from the disk', actions).click();
  await status('Delete from the backup the files gone from the disk: done.');
  await gone.waitFor({ state: 'detached' });
  const deletions = await reached('delete_files');
  check(deletions.length === 1 && JSON.stringify(deletions[0].paths) === '["C:/data/docs/a.txt"]', `deleted ${JSON.stringify(deletions)}`);
  // A folder ignored whole takes every file below it; a check with nothing to show has no list.
  await button('Run the check').click();
  await button('Open C:').click();
  await page.getByRole('checkbox', { name: 'Select keys' }).check();
  await button('Ignore in later checks', actions).click();
  await status('Ignore in later checks: done.');
  check(JSON.stringify((await agent('GET', '/exclusion'))[1].sort()) ===
    '["C:/data/other/c.txt","C:/keys/empty.key","C:/keys/garbage.key"]', 'the files below the folder are excluded');
  await button('Run the check').click();
  await status('No differences.');
  check(await actions.isHidden(), 'no empty result');

  say('step restore failures');
  await tab('Runs');
  await page.getByLabel('Job', { exact: true }).selectOption({ label: 'Documents' });
  await button(/^Browse /).click();
  await chooseIn(page, ['C:', 'data']);
  await page.getByRole('checkbox', { name: 'Select other' }).check();
  await page.getByRole('radio', { name: 'Another folder' }).check();
  await page.getByLabel('Target folder').fill('C:/blocked');
  await button('Restore the chosen items').click();
  await status(/^Restore (failed: |ended: \d+ of \d+ items? failed)/);
  await button('Show the failures').click();
  // Each failed item names the place it was to go, which a file in the way blocked.
  const table = page.getByRole('table', { name: /^Failures of other of Documents, run of \d{4}-\d\d-\d\d \d\d:\d\d, to C:\/blocked, asked for \d{4}-\d\d-\d\d \d\d:\d\d$/ });
  await table.getByRole('row', { name: 'C:/data/other/c.txt C:/blocked/other/c.txt The file exists.' }).waitFor();
  await picture('restore-failures');
  // A failure told in a notice of this view goes when another view shows.
  await fault({ kind: 'get_instance_history', action: 'status', status: 500, times: 1 });
  await button(/^History /).click();
  const notice = page.getByRole('alert').filter({ hasText: 'The agent failed to do this' });
  await notice.waitFor();

  say('step offline');
  await tab('Jobs');
  await notice.waitFor({ state: 'detached' });
  // The restore jobs are told apart by what they restore, from where and when.
  const restoreNames = await page.getByRole('table', { name: 'Restore jobs' }).locator('tbody th').allTextContents();
  check(restoreNames.length === 2 && restoreNames.some((name) => /^other of Documents, run of .*, to C:\/blocked, asked for /.test(name)) &&
    restoreNames.some((name) => /^Restore of files gone from the disk from the check of Documents, today, \d\d:\d\d$/.test(name)), `restore rows ${restoreNames}`);
  await button('New backup job').click();
  form = page.getByRole('dialog', { name: 'New backup job' });
  await form.getByLabel('Job name').fill('Offline docs');
  await button('Add a folder…', form).click();
  await chooseIn(page.getByRole('dialog', { name: 'Add a folder…' }), ['C:', 'data', 'docs']);
  await button('Choose this folder').click();
  // A location inside the job's folder, where each run would back up the runs before it: the
  // agent's refusal is the form's.
  const inside = { type: 'backup', name: 'Offline docs', source: ['C:/data/docs'], offline: 'C:/data/docs/runs',
    schedule: { type: 'manual' }, compression: true, retention: 0 };
  const [insideCode, insideReply] = await agent('POST', '/jobs', inside);
  check(insideCode === 400 && insideReply.reason, `a location inside the folder: ${insideCode} ${JSON.stringify(insideReply)}`);
  await form.getByLabel('Offline location (empty: the backup service)').fill('C:/data/docs/runs');
  await button('Save the job', form).click();
  await form.getByRole('alert').filter({ hasText: insideReply.reason }).waitFor();
  await picture('job-offline-refused');
  await form.getByLabel('Offline location (empty: the backup service)').fill('C:/offline');
  await button('Save the job', form).click();
  await button('Start Offline docs').click();
  await page.getByRole('row', { name: /^Offline docs/ }).getByText(/^Completed/).waitFor();
  await button('Runs Offline docs').click();
  await page.getByText('This job backs up to the offline location C:/offline: its runs lie in that folder').waitFor();
  // A run is shown by its date, its folder's name on hover.
  const offlineRuns = page.getByRole('list', { name: 'Runs found in C:/offline' }).getByRole('listitem');
  check(/^Run of today, \d\d:\d\d$/.test(await offlineRuns.textContent()), `the run reads ${await offlineRuns.textContent()}`);
  const run = /^Its folder: ([0-9a-f-]{36})$/.exec(await offlineRuns.getAttribute('title'))[1];
  check(fs.statSync(host(`C:/offline/${run}`)).isDirectory() && fs.existsSync(host(`C:/offline/${run}.cat`)), 'the run shown lies there');
  await picture('runs-offline');
  // A job deleted while its runs show takes them with it.
  const [offlineJob] = (await agent('GET', '/jobsview'))[1].filter((job) => job.name === 'Offline docs');
  check((await agent('DELETE', `/jobs/${offlineJob.id}`))[0] === 200, 'the job is deleted');
  await page.getByRole('list', { name: 'Runs found in C:/offline' }).waitFor({ state: 'detached' });
  check(await page.getByLabel('Job', { exact: true }).inputValue() === '' &&
    !(await page.getByLabel('Job', { exact: true }).getByRole('option', { name: 'Offline docs' }).count()), 'the deleted job is no choice');

  say('step key');
  await tab('Key');
  let existsReason = '';
  for (const [word, file] of [['import', 'C:/keys/garbage.key'], ['import', 'C:/keys/empty.key'], ['import', 'C:/keys/missing.key'], ['export', 'C:/nowhere/a.key'],
    ['export', 'C:/keys/garbage.key']]) {
    const field = page.getByLabel(word === 'import' ? 'Import from (a file path on this computer)' : 'Export to (a file path on this computer)');
    await field.fill(file);
    await button(word === 'import' ? 'Import the key' : 'Export the key').click();
    const [code, reply] = await agent('POST', `/key/${word}`, { path: file });
    say(`key ${word} ${file}: ${code} ${JSON.stringify(reply)}`);
    check(code >= 400 && code < 500 && reply.reason, `${file} is refused with a reason`);
    await status(reply.reason);
    check(await field.inputValue() === file, 'the form keeps the path');
    if (word === 'import' && file.endsWith('garbage.key')) await picture('key-refusal');
    if (code === 409) {
      await picture('key-file-exists');
      existsReason = reply.reason;
    }
  }

  say('step a second machine');
  // The same account on a second machine, which has not imported the key: its export is
  // refused with the reason for that, not the one for a file that exists. (Its own browser: a
  // session cookie of 127.0.0.1 is sent to every port.)
  const secondBrowser = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const second = await secondBrowser.newPage();
  await second.goto(settings.second);
  await second.getByLabel('Host').fill(settings.service.host);
  await second.getByLabel('Port').fill(String(settings.service.port));
  await button('Bind this server', second).click();
  await second.getByLabel('User name').fill(settings.user);
  await second.getByLabel('Password').fill(settings.password);
  await button('Log in', second).click();
  await second.getByRole('tab', { name: 'Key' }).click();
  await second.getByText('The server knows a key that this computer lacks: import it.').waitFor();
  await second.getByLabel('Export to (a file path on this computer)').fill('C:/second.key');
  await button('Export the key', second).click();
  const [code, reply] = await agent('POST', '/key/export', { path: 'C:/second.key' }, settings.second, secondBrowser);
  say(`key export on the second machine: ${code} ${JSON.stringify(reply)}`);
  check(code === 409 && /import/.test(reply.reason) && reply.reason !== existsReason, 'the second machine is told to import first');
  await status(reply.reason, second);
  await second.screenshot({ path: path.join(settings.pictures, 'pages-views-key-import-first.png') });
  await secondBrowser.close();

  say('step logged out');
  // A notice goes with the session; logged out, the server settings ask to log in first.
  await fault({ kind: 'list_job_instances', action: 'status', status: 500, times: 1 });
  await tab('Runs');
  await page.getByLabel('Job', { exact: true }).selectOption({ label: 'Documents' });
  const failedNotice = page.getByRole('alert').filter({ hasText: 'The agent failed to do this' });
  await failedNotice.waitFor();
  await button('Log out').click();
  await page.getByRole('heading', { name: 'Log in' }).waitFor();
  check(!(await failedNotice.count()), 'no notice outlives the session');
  await page.goto(new URL('serverSettings.html', settings.url).href);
  await page.getByText('Only a logged-in user may bind another: log in first.').waitFor();
  await status('The backup service answers.');
  check(!(await button('Bind this server').count()), 'no form that the agent would refuse');
  await picture('settings-logged-out');
}

async function main() {
  const browser = await launchBrowser();
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  page.setDefaultTimeout(30000);
  const errors = [];
  // A refusal the page shows is also a failed load in the console: not an error of the pages.
  page.on('console', (m) => { if (m.type() === 'error' && !/Failed to load resource/.test(m.text())) errors.push(m.text()); });
  page.on('pageerror', (e) => errors.push(e.message));
  fs.mkdirSync(settings.pictures, { recursive: true });
  try {
    await walk(browser, page, context);
    check(!errors.length, `errors of the pages: ${errors.join(' | ')}`);
    say('done');
  } catch (e) {
    await page.screenshot({ path: path.join(settings.pictures, 'pages-views-failed.png') }).catch(() => {});
    throw e;
  } finally {
    for (const error of errors) say(`error ${error}`);
    await browser.close();
  }
}

run(main);
