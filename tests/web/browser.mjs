#!/usr/bin/env node
// The web interface in a real browser: Debian's headless chromium driven by playwright-core,
// run in a sandbox's peer namespace against the appliance (login on, see browser_test.cpp).
//
//   node browser.mjs --modules DIR [--base URL] [--flow NAME] SCREENSHOTS
//
// DIR is the node_modules folder holding playwright-core (./dev installs it into
// build/browser/node_modules); one PNG per page visited goes to SCREENSHOTS. Without --flow the
// main flow below runs; NAME picks one of its parts (pages, sitemap, forms) or one of the flows
// of browser_rows.mjs instead. Every page and
// resource must answer below 400 (a redirect on the way is fine), with no console error, no
// page error and no template text left in the page: "{" before a name, "ERROR BUFFER OVERRUN",
// ML(" in the served HTML or in the visible text. Exit code 0 when all holds, 1 with the
// reasons otherwise, 2 for a wrong command line.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { createRequire } from 'node:module';
import { join, resolve } from 'node:path';
import { parseArgs } from 'node:util';
import { rows } from './browser_rows.mjs';

const usage = 'usage: node browser.mjs --modules NODE_MODULES [--base URL] [--flow NAME] SCREENSHOTS';
let args;
try {
  args = parseArgs({
    options: {
      modules: { type: 'string' },
      base: { type: 'string', default: 'http://192.0.2.10' },
      flow: { type: 'string' },
    },
    allowPositionals: true,
  });
} catch (e) {
  console.error(`${e.message}\n${usage}`);
  process.exit(2);
}
const partNames = ['pages', 'sitemap', 'forms'];
if (!args.values.modules || args.positionals.length !== 1 ||
    (args.values.flow && !rows[args.values.flow] && !partNames.includes(args.values.flow))) {
  console.error(usage);
  process.exit(2);
}
const base = args.values.base.replace(/\/$/, '');
const shots = args.positionals[0];
const { chromium } = createRequire(join(resolve(args.values.modules), 'browser-test.js'))('playwright-core');

const ADMIN = { name: 'Admin', pwd: 'adminpass1' };
const USER = { name: 'User', pwd: 'userpass12' };

const failures = [];
const fail = (what) => {
  failures.push(what);
  console.log(`FAIL ${what}`);
};
const expect = (ok, what) => ok || fail(what);

// Template text that the template engine should have replaced: a construct's "{" before a
// name, the marker of a full page buffer, an untranslated text macro.
const LEFTOVER = [/\{[A-Za-z_]/, /ERROR BUFFER OVERRUN/, /ML\("/];
// Style and script content may hold braces before names legitimately; the pages carry none
// inline, but a "{" there is no template text.
const withoutCode = (html) =>
  html.replace(/<(script|style)\b[^>]*>[\s\S]*?<\/\1\s*>/gi, '');
function leftovers(text, where) {
  for (const pattern of LEFTOVER) {
    const m = pattern.exec(text);
    if (m) {
      const at = Math.max(0, m.index - 40);
      fail(`${where}: template text ${JSON.stringify(text.slice(at, m.index + 40))}`);
    }
  }
}

const path = (url) => new URL(url).pathname;

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  // Root in a network namespace: chromium's own sandbox cannot start there.
  args: ['--no-sandbox'],
});
const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
const page = await context.newPage();
page.setDefaultTimeout(15000);

// Every answer, every console error and page error, on any page, while the flows run.
const bodies = [];
page.on('response', (response) => {
  const url = response.url();
  if (response.status() >= 400) fail(`${url}: status ${response.status()}`);
  const type = response.headers()['content-type'] || '';
  if (response.status() === 200 && type.startsWith('text/html')) {
    bodies.push(
      response.text().then(
        (html) => leftovers(withoutCode(html), `${url} (served HTML)`),
        (e) => fail(`${url}: body not readable: ${e.message}`),
      ),
    );
  }
});
page.on('console', (message) => {
  if (message.type() === 'error') {
    const at = message.location().url || page.url();
    fail(`${at}: console error: ${message.text()}`);
  }
});
page.on('pageerror', (error) => fail(`${page.url()}: page error: ${error.message}`));

rmSync(shots, { recursive: true, force: true });
mkdirSync(shots, { recursive: true });
let shotCount = 0;

// After each page: its visible text checked and its screenshot taken, named after the order
// and the page that was reached.
async function visited(wanted) {
  await page.waitForLoadState('load');
  const reached = path(page.url());
  const name = `${String(++shotCount).padStart(2, '0')}${reached.replace(/[^A-Za-z0-9._]+/g, '-')}`;
  await page.screenshot({ path: join(shots, `${name}.png`), fullPage: true });
  leftovers(await page.innerText('body'), `${page.url()} (visible text)`);
  expect(reached === wanted, `landed on ${reached}, not ${wanted}`);
  console.log(`page ${reached} -> ${name}.png`);
}

// A screenshot of the page as it is now (a menu opened, say), named after the order and label.
async function shot(label) {
  const name = `${String(++shotCount).padStart(2, '0')}-${label.replace(/[^A-Za-z0-9._]+/g, '-')}`;
  await page.screenshot({ path: join(shots, `${name}.png`), fullPage: true });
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

async function sessionUser() {
  const shown = page.locator('#SessUsr');
  return (await shown.count()) ? (await shown.innerText()).trim() : '(no #SessUsr)';
}

// The administrator's session: logged in on the start page unless the page shown has it already.
async function asAdmin() {
  if ((await sessionUser()) === ADMIN.name) return;
  await open('/index.html');
  await login(ADMIN, '/start_en.html');
}

// The main flow in three parts, each of which can run alone in a browser of its own (--flow).
const parts = {};

parts.pages = async () => {
  // The administrator logs in and gets a session key.
  await open('/index.html');
  await login(ADMIN, '/start_en.html');
  expect((await sessionUser()) === ADMIN.name, `/start_en.html shows ${await sessionUser()}`);
  const keys = (await context.cookies(base)).filter((c) => c.name === 'SessKey');
  expect(keys.length === 1, `${keys.length} SessKey cookies`);
  if (keys.length === 1) {
    const key = keys[0];
    expect(/^[0-9A-Za-z]{16}$/.test(key.value), `SessKey value ${JSON.stringify(key.value)}`);
    expect(key.httpOnly && key.sameSite === 'Strict' && key.path === '/',
      `SessKey cookie attributes ${JSON.stringify(key)}`);
  }

  // The administrator's pages, a page open to all and a help page. A help page needs no
  // session and looks at none: it cannot tell a logged-in visitor and offers no logout.
  for (const url of ['/sitemap.html', '/contact.html', '/security/http.html', '/help/helpen.html']) {
    await open(url);
    const logouts = url.startsWith('/help/') ? 0 : 1;
    expect((await page.locator('nav#menu a#logout[href="/exit.html"]').count()) === logouts,
      `${url}: not ${logouts} logout links in nav#menu`);
  }

  // The information, update and security pages, and the generated diagnostic pages they link.
  for (const url of ['/info/index.html', '/maintenance/update.html', '/maintenance/updater.html',
    '/security/ssl.html', '/security/details.html', '/security/certificate.html',
    '/security/ca.html', '/security/pkcs12.html', '/security/mime.html', '/security/sscert.html',
    '/security/rqcert.html', '/security/request.html', '/security/devacc.html',
    '/security/port_access.html', '/security/authentication.html', '/info/threads',
    '/info/filter', '/info/usb', '/info/dir', '/info/net', '/info/dev']) {
    await open(url);
  }

  // The load picture drawn for /info/dev is open to anyone: fetched without the session.
  const bmp = await fetch(`${base}/bin/cpu.bmp`);
  const head = Buffer.from(await bmp.arrayBuffer()).subarray(0, 2).toString('latin1');
  expect(bmp.status === 200 && head === 'BM', `/bin/cpu.bmp without login: ${bmp.status} ${JSON.stringify(head)}`);

  // A CA certificate installed through its form, the browser sending the file; the list
  // shows it and its own page opens from there.
  const work = mkdtempSync(join(tmpdir(), 'pmx-browser-'));
  const caFile = join(work, 'ca.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', join(work, 'ca.key'),
    '-out', caFile, '-days', '30', '-subj', '/CN=Browser Test CA'], { stdio: 'ignore' });
  await open('/security/ca.html');
  await page.setInputFiles('#file', caFile);
  await Promise.all([page.waitForNavigation(), page.click('form#ca button[type=submit]')]);
  await visited('/security/certcastore.cgi');
  expect((await page.locator('#certca_cn').innerText()) === 'Browser Test CA',
    `CA upload shows ${JSON.stringify(await page.locator('body').innerText())}`);
  await open('/security/certificate.html');
  const caLink = page.locator('#CAcerts a', { hasText: 'Browser Test CA' });
  expect((await caLink.count()) === 1, 'the uploaded CA is not listed');
  if ((await caLink.count()) === 1) {
    await Promise.all([page.waitForNavigation(), caLink.click()]);
    await visited('/security/showca.html');
  }
  rmSync(work, { recursive: true, force: true });
};

parts.sitemap = async () => {
  await asAdmin();
  // Every link of the site map but the logout, followed as a visitor would.
  await open('/sitemap.html');
  const links = await page.$$eval('ul.sitemap a[href]', (as) => as.map((a) => a.getAttribute('href')));
  expect(links.length > 20, `the site map has ${links.length} links`);
  for (const href of [...new Set(links)].filter((h) => h !== '/exit.html')) {
    console.log(`follow ${href}`);
    await page.goto(new URL(href, base).href);
    await visited(path(page.url()));
  }
};

parts.forms = async () => {
  await asAdmin();
  // The configuration pages of this model.
  for (const url of ['/network/ipv4.html', '/network/ipv6.html', '/network/ip4vlan.html',
    '/network/dns.html', '/network/snmp.html', '/network/bonjour.html', '/network/email.html',
    '/network/wlan.html', '/device/description.html', '/device/port.html', '/device/usb.html',
    '/device/time.html', '/device/notify.html', '/security/encrypt.html',
    '/maintenance/restart.html', '/maintenance/reset.html', '/maintenance/backup.html',
    '/maintenance/showparams.html', '/maintenance/sdcard.html']) {
    await open(url);
  }

  // The description form, sent by the browser: the notice and the new value come back.
  await open('/device/description.html');
  await page.fill('#sys_name', 'desk7');
  await Promise.all([page.waitForNavigation(), page.click('form#settings button[type=submit]')]);
  await visited('/device/description.html');
  expect((await page.locator('p.headinfo').innerText()).includes('Parameters have been changed.'),
    'description: no notice');
  expect((await page.inputValue('#sys_name')) === 'desk7', 'description: the new value is not shown');

  // The login settings form with a password of 7 characters: the field's length holds it back
  // in the browser; sent all the same, the page names the reason and nothing is taken (the
  // logins below still use the old passwords).
  await open('/security/http.html');
  await page.fill('#admin_pwd', 'short7x');
  expect(await page.$eval('#admin_pwd', (input) => input.validity.tooShort),
    'login settings: 7 characters are not too short for the browser');
  await page.$eval('form#http', (form) => { form.noValidate = true; });
  await Promise.all([page.waitForNavigation(), page.click('form#http button[type=submit]')]);
  await visited('/security/http.html');
  const refusal = page.locator('#ErrMsg');
  const said = (await refusal.count()) ? await refusal.innerText() : '(no #ErrMsg)';
  expect(said === 'Administrator: the password must have 8 to 64 characters.',
    `login settings with a short password: ${JSON.stringify(said)}`);
  expect((await page.locator('p.headinfo').count()) === 0, 'login settings: a change announced');

  // The logout shows the login form; the key no longer opens a user's page.
  await open('/exit.html');
  expect((await page.locator('form#login').count()) === 1, '/exit.html shows no login form');
  await open('/start.html', '/index_en.html');

  // A user: logged in, but the administrator's site map is refused.
  await login(USER, '/start_en.html');
  expect((await sessionUser()) === USER.name, `/start_en.html shows ${await sessionUser()}`);
  await open('/sitemap.html', '/index_en.html');
};

async function flows() {
  for (const part of Object.values(parts)) await part();
}

let status = 0;
try {
  const flow = args.values.flow;
  await (parts[flow]
    ? parts[flow]()
    : flow
      ? rows[flow]({ page, context, base, open, visited, shot, login, expect, fail, ADMIN, USER })
      : flows());
} catch (e) {
  fail(`stopped at ${page.url()}: ${e.message}`);
}
try {
  await Promise.all(bodies);
} finally {
  await browser.close();
}
if (failures.length) {
  console.log(`${failures.length} failure(s):\n  ${failures.join('\n  ')}`);
  status = 1;
} else {
  console.log(`passed: ${shotCount} pages, screenshots in ${shots}`);
}
process.exit(status);
