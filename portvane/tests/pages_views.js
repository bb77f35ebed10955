// The runs, check, key and More views walked in headless Chromium as a person walks them, with
// controls found by role and label; what lies outside the page is read there: the exclusion list,
// the job's definition, its failures and the handlers' refusals through curl with the page's
// session, the files on disk. Run by browser_views_test.cpp:
//
//   node pages_views.js SETTINGS.json
//
// SETTINGS: {"url", "service": {"host", "port"}, "user", "password", "pictures", "c": the host
// path of drive C:}. Writes "step NAME" as it goes, "picture FILE" for each screen, "error TEXT"
// for each error of the pages, and ends with "done" or "failed TEXT" (exit status 0 or 1).
'use strict';

const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');
const { say, launchBrowser, run } = require('./page_kit.js');

const settings = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const host = (windowsPath) => path.join(settings.c, windowsPath.slice(3));
const check = (condition, what) => { if (!condition) throw new Error(what); };

async function walk(page, context) {
  const picture = async (name) => {
    await page.waitForTimeout(150);
    await page.screenshot({ path: path.join(settings.pictures, `pages-views-${name}.png`) });
  };
  const button = (name, where = page) => where.getByRole('button', { name, exact: true });
  const tab = (name) => page.getByRole('tab', { name }).click();
  const status = (text) => page.getByRole('status').filter({ hasText: text }).waitFor({ timeout: 15000 });
  // The agent's answer with the page's session, read by curl: [status, parsed body].
  const agent = async (method, uri, body) => {
    const cookie = (await context.cookies()).map((c) => `${c.name}=${c.value}`).join('; ');
    const args = ['-s', '-w', '\n%{http_code}', '-X', method, '-H', `Cookie: ${cookie}`];
    if (body !== undefined) args.push('-H', 'Content-Type: application/json', '--data-binary', JSON.stringify(body));
    const out = execFileSync('curl', [...args, new URL(uri, settings.url).href], { encoding: 'utf8' });
    const cut = out.lastIndexOf('\n');
    try {
      return [Number(out.slice(cut + 1)), JSON.parse(out.slice(0, cut))];
    } catch (e) {
      return [Number(out.slice(cut + 1)), out.slice(0, cut)];
    }
  };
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

  say('step edit');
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

  say('step exclusion');
  await tab('More');
  await page.getByText('Backups do not read this list: they still take these paths.').waitFor();
  await button('Add a path to exclude…').click();
  const chooser = page.getByRole('dialog', { name: 'Choose a path to exclude' });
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

  say('step check');
  fs.writeFileSync(host('C:/data/other/c.txt'), 'changed after the backup\n');
  const later = new Date(Date.now() + 3600 * 1000);
  fs.utimesSync(host('C:/data/other/c.txt'), later, later);
  fs.unlinkSync(host('C:/data/docs/a.txt'));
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
  const gone = page.getByRole('option', { name: /a\.txt/ });
  await page.getByRole('checkbox', { name: 'Select a.txt' }).check();
  await button('Restore the files gone from the disk from the last backup, as a one-time job', actions).click();
  await gone.getByText('restored', { exact: true }).waitFor();
  check(!(await page.getByRole('checkbox', { checked: true }).count()), 'the boxes are cleared after an action');
  await picture('check-actions');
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
  const table = page.getByRole('table', { name: /^Failures of Documents, run of \d{4}-\d\d-\d\d \d\d:\d\d, to C:\/blocked$/ });
  await table.getByRole('row').filter({ hasText: 'C:/data/other/c.txt' }).filter({ hasText: 'The file exists.' }).waitFor();
  await picture('restore-failures');

  say('step offline');
  await tab('Jobs');
  await button('New backup job').click();
  form = page.getByRole('dialog', { name: 'New backup job' });
  await form.getByLabel('Job name').fill('Offline docs');
  await button('Add a folder…', form).click();
  await chooseIn(page.getByRole('dialog', { name: 'Add a folder…' }), ['C:', 'data', 'docs']);
  await button('Choose this folder').click();
  await form.getByLabel('Offline location (empty: the backup service)').fill('C:/offline');
  await button('Save the job', form).click();
  await button('Start Offline docs').click();
  await page.getByRole('row', { name: /^Offline docs/ }).getByText(/^Completed/).waitFor();
  await button('Runs Offline docs').click();
  await page.getByText('This job backs up to the offline location C:/offline: its runs lie in that folder').waitFor();
  const run = /Run ([0-9a-f-]{36})/.exec(await page.getByRole('list', { name: 'Runs found in C:/offline' }).textContent())[1];
  check(fs.statSync(host(`C:/offline/${run}`)).isDirectory() && fs.existsSync(host(`C:/offline/${run}.cat`)), 'the run shown lies there');
  await picture('runs-offline');

  say('step key');
  await tab('Key');
  for (const [word, file] of [['import', 'C:/keys/garbage.key'], ['import', 'C:/keys/empty.key'], ['import', 'C:/keys/missing.key'], ['export', 'C:/nowhere/a.key']]) {
    const field = page.getByLabel(word === 'import' ? 'Import from (a file path on this computer)' : 'Export to (a file path on this computer)');
    await field.fill(file);
    await button(word === 'import' ? 'Import the key' : 'Export the key').click();
    const [code, reply] = await agent('POST', `/key/${word}`, { path: file });
    say(`key ${word} ${file}: ${code} ${JSON.stringify(reply)}`);
    check(code >= 400 && code < 500 && reply.reason, `${file} is refused with a reason`);
    await status(reply.reason);
    check(await field.inputValue() === file, 'the form keeps the path');
    if (file.endsWith('garbage.key')) await picture('key-refusal');
  }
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
    await walk(page, context);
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
