// The jobs view in headless Chromium as a person uses it, compared with the agent's answers
// asked outside the page with the browser's cookies: node pages_jobs.js SETTINGS.json PART
// (browser_jobs_test.cpp). live: a refused login; a run and a restore that end while another
// view shows; Start, Pause, Resume and Stop by keyboard alone, the focus going to the command
// that applies next; then clicked twenty times each, the last stopped run's stored files told
// as the service holds them. failures: restores with one and with every item failing, their
// failures shown with the places they were to go to; the ended restore jobs removed.
// Writes "step", "picture", "error TEXT" lines and ends with "done" or "failed TEXT".
'use strict';

const fs = require('fs');
const path = require('path');
const { say, launchBrowser, run } = require('./page_kit.js');

const settings = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const part = process.argv[3];
const ACTIVE = ['starting', 'running', 'completing', 'pausing', 'paused', 'canceling'];
const expect = (ok, what) => { if (!ok) throw new Error(what); };

async function main() {
  const browser = await launchBrowser();
  try {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    page.setDefaultTimeout(30000);
    let refusing = false; // the browser's own line for the refused login is no error of the page
    page.on('console', (m) => {
      if (m.type() === 'error' && !(refusing && /^Failed to load resource/.test(m.text()))) say('error ' + m.text());
    });
    page.on('pageerror', (e) => say('error ' + e.message));
    page.on('dialog', (dialog) => dialog.accept());
    fs.mkdirSync(settings.pictures, { recursive: true });
    const picture = async (name) => {
      await page.waitForTimeout(150);
      await page.screenshot({ path: path.join(settings.pictures, `pages-${name}.png`) });
      say(`picture pages-${name}.png`);
    };
    const button = (name, where = page) => where.getByRole('button', { name, exact: true });
    const tab = (name) => page.getByRole('tab', { name }).click();
    // The agent's answer with the page's session: [status, parsed body].
    const agent = async (method, uri, data, form) => {
      const reply = await context.request.fetch(settings.url + uri, { method, data, form, failOnStatusCode: false });
      const text = await reply.text();
      try {
        return [reply.status(), JSON.parse(text)];
      } catch (e) {
        return [reply.status(), text];
      }
    };
    const jobs = async (test) => (await agent('GET', 'jobsview'))[1].filter(test);
    const until = async (what, test) => {
      for (let i = 0; i < 600 && !(await test()); i += 1) await page.waitForTimeout(100);
      expect(await test(), `the agent never said ${what}`);
    };
    const ended = (test) => until('a run ended', async () =>
      (await jobs(test)).some((job) => !ACTIVE.includes(job.state) && job.lastRunTime));
    const sim = `http://127.0.0.1:${settings.service.port}/_sim/`;
    const fault = (body) => fetch(`${sim}faults${body ? '' : '/clear'}`,
      { method: 'POST', body: JSON.stringify(body || {}) });
    const restores = page.getByRole('table', { name: 'Restore jobs' });
    const rowOf = (name) => page.getByRole('table', { name: 'Backup jobs' }).getByRole('row', { name: new RegExp(`^${name} `) });
    const restore = async (target) => {
      await button('Runs Docs').click();
      await button(/^Browse /).first().click();
      await button('Open C:').click();
      await button('Open data').click();
      await page.getByRole('checkbox', { name: 'Select docs' }).check();
      await page.getByRole('radio', { name: 'Another folder' }).check();
      await page.getByLabel('Target folder').fill(target);
      await page.getByLabel('When a file exists').selectOption('overwrite');
      await button('Restore the chosen items').click();
    };

    await page.goto(settings.url + 'tovel.html');
    await page.getByLabel('User name').fill(settings.user);
    if (part === 'live') {
      say('step refused login');
      const [status, told] = await agent('POST', 'login', undefined, { username: settings.user, userpassword: 'wrong' });
      expect(status === 401 && told.error, `a wrong password refused with ${status} ${JSON.stringify(told)}`);
      await page.getByLabel('Password').fill('wrong');
      refusing = true;
      await button('Log in').click();
      const alert = page.getByRole('alert').filter({ hasText: new RegExp(`^Login failed: ${told.error}\\.?$`, 'i') });
      await alert.waitFor();
      await picture('login-refused');
      refusing = false;
    }
    await page.getByLabel('Password').fill(settings.password);
    await button('Log in').click();
    await button('Log out').waitFor(); // the session is the browser's from here on
    const define = async (name, folder) => {
      const [status] = await agent('POST', 'jobs', { type: 'backup', name, source: [folder], schedule: { type: 'manual' }, compression: true, retention: 0 });
      expect(status === 200, `defining ${name}: ${status}`);
      await rowOf(name).waitFor();
    };
    await define('Docs', 'C:/data/docs');

    say('step a run ends while another view shows');
    await fault({ kind: 'upload_data', action: 'delay', seconds: 0.4 });
    await button('Start Docs').click();
    await rowOf('Docs').getByText('Running', { exact: true }).waitFor();
    await tab('Key');
    await fault(null);
    await ended((job) => job.name === 'Docs');
    await tab('Jobs');
    await rowOf('Docs').getByText('Completed', { exact: true }).waitFor({ timeout: 5000 });
    await rowOf('Docs').getByText('Idle', { exact: true }).waitFor({ timeout: 5000 });
    await picture('jobs-ended');

    if (part === 'live') {
      say('step a restore from Runs ends while Runs shows');
      await restore('C:/back');
      await ended((job) => job.type === 'restore');
      await tab('Jobs');
      await restores.getByRole('row').filter({ hasText: 'Completed' }).waitFor({ timeout: 5000 });

      await define('Clicks', 'C:/clicks');
      await fault({ kind: 'upload_data', action: 'delay', seconds: 0.3 });
      const clicks = rowOf('Clicks');
      const stateOf = async () => (await jobs((job) => job.name === 'Clicks'))[0].state;

      say('step by keyboard alone');
      // Each key acts on the focused command, and the focus then stays on the row's command that
      // applies: Pause after Start, Resume after Pause, Pause after Resume, Start after Stop.
      const focused = () => page.evaluate(() => document.activeElement.getAttribute('aria-label'));
      const focusOn = (name) => page.waitForFunction((label) => document.activeElement.getAttribute('aria-label') === label, name);
      await button('Start Clicks').focus();
      await page.keyboard.press('Enter');
      await until('Clicks running', async () => (await stateOf()) === 'running');
      await focusOn('Pause Clicks');
      await picture('jobs-keyboard');
      await page.keyboard.press('Space');
      await until('Clicks paused', async () => (await stateOf()) === 'paused');
      await focusOn('Resume Clicks');
      await page.keyboard.press('Enter');
      await until('Clicks running again', async () => (await stateOf()) === 'running');
      await focusOn('Pause Clicks');
      await page.keyboard.press('Tab');
      expect(await focused() === 'Stop Clicks', `Tab from Pause goes to ${await focused()}`);
      await page.keyboard.press('Enter');
      await until('Clicks stopped', async () => ['idle', 'cancelled'].includes(await stateOf()));
      await focusOn('Start Clicks');
      await clicks.getByText(/^Stopped, \d+ files? stored$/).waitFor();

      say('step twenty clicks each');
      const click = async (word, shown, states) => {
        await button(`${word} Clicks`).click();
        await clicks.getByText(shown, { exact: true }).waitFor({ timeout: 15000 });
        await until(`Clicks ${states}`, async () => (await jobs((job) => job.name === 'Clicks' && states.includes(job.state))).length);
      };
      // The row and its buttons stay the same elements from the first click to the last.
      await clicks.evaluate((tr) => { for (const node of [tr, ...tr.querySelectorAll('button')]) node.kept = true; });
      for (let i = 0; i < 20; i += 1) {
        const later = new Date(Date.now() + (i + 1) * 60000); // a new run has every file to back up
        for (const file of fs.readdirSync(settings.clicks)) fs.utimesSync(path.join(settings.clicks, file), later, later);
        await click('Start', 'Running', ['running']);
        if (i === 0) await picture('jobs-running');
        if (i % 5 === 0) await page.waitForTimeout(1200); // a state poll or two updates the row
        await click('Pause', 'Paused', ['paused']);
        if (i === 0) {
          // The file in progress with "/", and neither speed nor time left while paused.
          await clicks.getByText(/^C:\/clicks\/\d+\.bin$/).waitFor();
          expect(!/\/s\b|left/.test(await clicks.innerText()), `a paused row: ${await clicks.innerText()}`);
          await picture('jobs-paused');
        }
        await click('Resume', 'Running', ['running']);
        if (i === 19) {
          // The last stop comes while a block waits unread: the service holds no block that the
          // agent did not hear it took.
          await fault(null);
          await fault({ kind: 'upload_data', action: 'stall', at: 'request' });
          await until('a block stalled', async () => (await (await fetch(`${sim}requests?kind=upload_data`)).json()).requests.slice(-1)[0].fault === 'stall');
        }
        await click('Stop', 'Idle', ['idle', 'cancelled']);
        await clicks.getByText(/^Stopped, \d+ files? stored$/).waitFor();
      }
      await fault(null);
      expect(await clicks.evaluate((tr) => [tr, ...tr.querySelectorAll('button')].every((node) => node.kept)), 'the row was replaced');

      say('step the last stopped run tells what it stored');
      const [{ lastRunTime: last }] = await jobs((job) => job.name === 'Clicks');
      const { files } = await (await fetch(`${sim}instance?id=${encodeURIComponent(last.instance)}`)).json();
      const received = files.filter((file) => file.type === 'file' && file.complete).length;
      const stored = last.stored ? last.stored.files : -1;
      expect(last.state === 'cancelled' && stored < fs.readdirSync(settings.clicks).length && stored === received,
        `stored ${JSON.stringify(last)}, the service holds ${received} files`);
      await button('Runs Clicks').click();
      await page.getByRole('table').getByRole('row')
        .filter({ hasText: `${stored} ${stored === 1 ? 'file' : 'files'} stored of the 40 it set out to back up` }).waitFor();
      await picture('runs-stopped');
    } else {
      // Each failure that the agent keeps for the row's job shows with its path and reason.
      const showFailures = async (row) => {
        const label = await row.getByRole('button', { name: /^Show the failures of / }).getAttribute('aria-label');
        const [job] = await jobs((j) => `Show the failures of ${j.name}` === label);
        const [, errors] = await agent('GET', `jobs/${encodeURIComponent(job.id)}/errors`);
        await button(label).click();
        const region = page.getByRole('region', { name: /^Failed items of the last run of / });
        const places = [];
        for (const item of errors) {
          const row = region.getByRole('row').filter({ has: page.getByRole('cell', { name: item.path.replace(/\\/g, '/'), exact: true }) });
          await row.getByRole('cell', { name: item.reason, exact: true }).waitFor();
          places.push((await row.getByRole('cell').nth(1).textContent()));
        }
        return [job, errors, places];
      };
      say('step a restore with one failing item');
      await restore('C:/r1');
      await tab('Jobs');
      const one = restores.getByRole('row').filter({ hasText: /Completed, 1 of 4 items failed/ });
      await one.waitFor({ timeout: 60000 });
      const [, oneErrors, onePlaces] = await showFailures(one);
      expect(oneErrors.length === 1 && /\/docs\/a\.txt$/.test(oneErrors[0].path), `one failure: ${JSON.stringify(oneErrors)}`);
      // The place named is the one that holds a folder instead of the file.
      expect(onePlaces[0] === 'C:/r1/docs/a.txt', `the failed item was to go to ${onePlaces[0]}`);
      await picture('jobs-failures');

      say('step a restore in which every item fails');
      await restore('C:/r2');
      await tab('Jobs');
      const all = restores.getByRole('row').filter({ hasText: /Error, 4 of 4 items failed/ });
      await all.waitFor({ timeout: 60000 });
      const [job, allErrors, allPlaces] = await showFailures(all);
      expect(allErrors.length === 4 && job.lastRunTime.reason, `all failed: ${JSON.stringify(job)}`);
      expect(allPlaces.every((place) => place.startsWith('C:/r2/docs')), `all were to go below the file C:/r2: ${allPlaces}`);
      await all.getByText(job.lastRunTime.reason, { exact: true }).waitFor();
      await picture('jobs-all-failed');

      say('step the ended restore jobs removed together');
      await button('Remove the 2 ended restore jobs').click();
      await restores.waitFor({ state: 'hidden' });
      await until('no restore jobs', async () => !(await jobs((j) => j.type === 'restore')).length);
    }
    say('done');
  } finally {
    await browser.close();
  }
}

run(main);
