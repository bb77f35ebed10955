// What the walks of the pages (pages_*.js) share: their output lines, Debian's chromium started
// headless through playwright-core (TOVEL_CHROMIUM names another), and the end of a walk: exit
// status 0, or 1 with a line "failed TEXT".
'use strict';

const path = require('path');
const { chromium } = require(path.join(__dirname, '..', '..', 'tools', 'browser', 'node_modules', 'playwright-core'));

// One line of output, whatever line breaks the text holds.
function say(line) {
  process.stdout.write(String(line).replace(/[\r\n]+/g, ' ') + '\n');
}

function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.TOVEL_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-dev-shm-usage'],
  });
}

// Runs the walk main() and ends the process with its outcome.
function run(main) {
  main().then(() => process.exit(0), (e) => {
    say('failed ' + (e && e.message ? e.message.split('\n')[0] : String(e)));
    process.exit(1);
  });
}

module.exports = { say, launchBrowser, run };
