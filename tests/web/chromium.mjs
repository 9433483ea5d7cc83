// The browser tests' common part (browser.mjs, origins.mjs): Debian's headless chromium driven
// by playwright-core, the page's answers and errors counted as failures, one screenshot per page
// of the appliance reached, the accounts of the tests' login settings, and the forms both tests
// send. A script opens the browser with openBrowser, runs its flows with the returned harness
// and ends with finish, whose exit code is 0 when all held and 1 with the reasons otherwise.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { createRequire } from 'node:module';
import { join, resolve } from 'node:path';
import { parseArgs } from 'node:util';

export const ADMIN = { name: 'Admin', pwd: 'adminpass1' };
export const USER = { name: 'User', pwd: 'userpass12' };

// The command line by parseArgs' options, positionals allowed; a wrong one exits with 2.
export function commandLine(usage, options) {
  try {
    return parseArgs({ options, allowPositionals: true });
  } catch (e) {
    console.error(`${e.message}\n${usage}`);
    process.exit(2);
  }
}

export function refuse(usage) {
  console.error(usage);
  process.exit(2);
}

export const path = (url) => new URL(url).pathname;

// Chromium with one page at base, its screenshots in shots (emptied first). While quiet() holds,
// the page's answers of 400 and more, console errors and page errors are not failures; a
// visible text, when given, checks the text of every page reached.
export async function openBrowser({ modules, base, shots, contextOptions = {}, quiet = () => false,
  visibleText = null }) {
  const { chromium } = createRequire(join(resolve(modules), 'chromium-harness.js'))('playwright-core');
  const browser = await chromium.launch({
    // The headless shell: the full browser in its headless mode costs a case some 8 s more CPU.
    executablePath: '/usr/bin/chromium-headless-shell',
    headless: true,
    // Root in a network namespace: chromium's own sandbox cannot start there.
    args: ['--no-sandbox'],
  });
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, ...contextOptions });
  const page = await context.newPage();
  page.setDefaultTimeout(15000);

  const failures = [];
  const fail = (what) => {
    failures.push(what);
    console.log(`FAIL ${what}`);
  };
  const expect = (ok, what) => ok || fail(what);

  page.on('response', (response) => {
    if (!quiet() && response.status() >= 400) fail(`${response.url()}: status ${response.status()}`);
  });
  page.on('console', (message) => {
    if (!quiet() && message.type() === 'error') {
      const at = message.location().url || page.url();
      fail(`${at}: console error: ${message.text()}`);
    }
  });
  page.on('pageerror', (error) => quiet() || fail(`${page.url()}: page error: ${error.message}`));

  rmSync(shots, { recursive: true, force: true });
  mkdirSync(shots, { recursive: true });
  let shotCount = 0;

  // A full-page screenshot. Chromium under load may answer a capture with "Unable to capture
  // screenshot" (no frame from its compositor yet): the page is there, the capture is asked again.
  async function capture(file) {
    for (let attempt = 1; ; attempt++) {
      try {
        return await page.screenshot({ path: file, fullPage: true });
      } catch (error) {
        if (attempt === 3 || !String(error.message).includes('Unable to capture screenshot')) throw error;
      }
    }
  }

  // After each page: its screenshot taken, named after the order and the page that was
  // reached, and its visible text checked.
  async function visited(wanted) {
    await page.waitForLoadState('load');
    const reached = path(page.url());
    const name = `${String(++shotCount).padStart(2, '0')}${reached.replace(/[^A-Za-z0-9._]+/g, '-')}`;
    await capture(join(shots, `${name}.png`));
    if (visibleText) visibleText(await page.innerText('body'), `${page.url()} (visible text)`);
    expect(reached === wanted, `landed on ${reached}, not ${wanted}`);
    console.log(`page ${reached} -> ${name}.png`);
  }

  // A screenshot of the page as it is now (a menu opened, say), named after the order and label.
  async function shot(label) {
    const name = `${String(++shotCount).padStart(2, '0')}-${label.replace(/[^A-Za-z0-9._]+/g, '-')}`;
    await capture(join(shots, `${name}.png`));
    console.log(`shot ${label} -> ${name}.png`);
  }

  async function open(url, wanted = url) {
    console.log(`open ${url}`);
    await page.goto(base + url);
    await visited(wanted);
  }

  // The login form of the page shown, filled and sent; the page it leads to.
  async function login(who, wanted) {
    console.log(`login as ${who.name} on ${path(page.url())}`);
    if ((await page.locator('form#login').count()) !== 1) {
      throw new Error(`${page.url()}: no login form (form#login)`);
    }
    await page.fill('#name', who.name);
    await page.fill('#pwd', who.pwd);
    await Promise.all([page.waitForNavigation(), page.click('form#login button[type=submit]')]);
    await visited(wanted);
    const reason = page.locator('#ErrMsg');
    if (await reason.count()) fail(`login as ${who.name}: ${await reason.innerText()}`);
  }

  // Runs the flows; a flow that throws is a failure where it stopped. What the script left in
  // pending is awaited before the browser closes. The exit code ends the process.
  async function finish(flows, pending = []) {
    try {
      await flows();
    } catch (e) {
      fail(`stopped at ${page.url()}: ${e.message}`);
    }
    try {
      await Promise.all(pending);
    } finally {
      await browser.close();
    }
    if (failures.length) {
      console.log(`${failures.length} failure(s):\n  ${failures.join('\n  ')}`);
      process.exit(1);
    }
    console.log(`passed: ${shotCount} pages, screenshots in ${shots}`);
    process.exit(0);
  }

  return { browser, context, page, base, fail, expect, visited, shot, open, login, finish };
}

// The description form with a new name, sent by the browser: the notice and the new value come
// back.
export async function sendDescription(h, name) {
  const { page, expect } = h;
  await h.open('/device/description.html');
  await page.fill('#sys_name', name);
  await Promise.all([page.waitForNavigation(), page.click('form#settings button[type=submit]')]);
  await h.visited('/device/description.html');
  expect((await page.locator('p.headinfo').innerText()).includes('Parameters have been changed.'),
    'description: no notice');
  expect((await page.inputValue('#sys_name')) === name, 'description: the new value is not shown');
}

// A CA certificate of the common name, made by openssl, installed through its form, the browser
// sending the file; the page after it shows the name.
export async function uploadCa(h, commonName) {
  const { page, expect } = h;
  const work = mkdtempSync(join(tmpdir(), 'pmx-ca-'));
  try {
    const caFile = join(work, 'ca.pem');
    execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout',
      join(work, 'ca.key'), '-out', caFile, '-days', '30', '-subj', `/CN=${commonName}`], { stdio: 'ignore' });
    await h.open('/security/ca.html');
    await page.setInputFiles('#file', caFile);
    await Promise.all([page.waitForNavigation(), page.click('form#ca button[type=submit]')]);
    await h.visited('/security/certcastore.cgi');
    expect((await page.locator('#certca_cn').innerText()) === commonName,
      `CA upload shows ${JSON.stringify(await page.locator('body').innerText())}`);
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
}

// The logout shows the login form; the key no longer opens a user's page.
export async function logout(h) {
  await h.open('/exit.html');
  h.expect((await h.page.locator('form#login').count()) === 1, '/exit.html shows no login form');
  await h.open('/start.html', '/index_en.html');
}
