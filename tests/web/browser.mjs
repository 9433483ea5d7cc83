#!/usr/bin/env node
// The web interface in a real browser: Debian's headless chromium driven by playwright-core,
// run in a sandbox's peer namespace against the appliance (see browser_test.cpp).
//
//   node browser.mjs --modules DIR [--flow full|forms|forged] [--base URL ...]
//                    [--forged URL ...] [--login NAME:PASSWORD] SCREENSHOTS
//
// DIR is the node_modules folder holding playwright-core (./dev installs it into
// build/browser/node_modules); one PNG per page visited goes to SCREENSHOTS. The flows:
//   full    (the default; login on) every page, the site map's links, the forms, the logout and
//           a user's refused page, at the first --base (default http://192.0.2.10)
//   forms   (login on) at each --base: the login with its cookie, the description form, a CA
//           upload and the logout
//   forged  each --forged page (forged.html with its target and attack, served by another site
//           or opened as a file); the request each makes must be refused with 403. A picture's
//           answer the browser may only report as blocked; one of a file over plain HTTP, which
//           carries no sign of its page, may be the way to the login with --login (a session of
//           that account open in the browser first, at --base).
// Every page and resource of the appliance's own must answer below 400 (a redirect on the way is
// fine), with no console error, no page error and no template text left in the page: "{" before
// a name, "ERROR BUFFER OVERRUN", ML(" in the served HTML or in the visible text. Exit code 0
// when all holds, 1 with the reasons otherwise, 2 for a wrong command line.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { createRequire } from 'node:module';
import { join, resolve } from 'node:path';
import { parseArgs } from 'node:util';

const usage = 'usage: node browser.mjs --modules NODE_MODULES [--flow full|forms|forged] ' +
  '[--base URL ...] [--forged URL ...] [--login NAME:PASSWORD] SCREENSHOTS';
let args;
try {
  args = parseArgs({
    options: {
      modules: { type: 'string' },
      flow: { type: 'string', default: 'full' },
      base: { type: 'string', multiple: true, default: ['http://192.0.2.10'] },
      forged: { type: 'string', multiple: true, default: [] },
      login: { type: 'string' },
    },
    allowPositionals: true,
  });
} catch (e) {
  console.error(`${e.message}\n${usage}`);
  process.exit(2);
}
const flow = args.values.flow;
if (!args.values.modules || args.positionals.length !== 1 ||
    !['full', 'forms', 'forged'].includes(flow) ||
    (flow === 'forged' && !args.values.forged.length) ||
    (args.values.login !== undefined && !args.values.login.includes(':'))) {
  console.error(usage);
  process.exit(2);
}
const bases = args.values.base.map((b) => b.replace(/\/$/, ''));
let base = bases[0];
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
// The appliance's certificate is its own, signed by nobody the browser knows.
const context = await browser.newContext({ viewport: { width: 1280, height: 900 },
  ignoreHTTPSErrors: true });
const page = await context.newPage();
page.setDefaultTimeout(15000);

// Every answer, every console error and page error, on any page, while the flows run; while
// forged pages run, their refusals are what the flow wants and it checks them itself.
let forging = false;
const bodies = [];
page.on('response', (response) => {
  const url = response.url();
  if (forging) return;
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
  if (message.type() === 'error' && !forging) {
    const at = message.location().url || page.url();
    fail(`${at}: console error: ${message.text()}`);
  }
});
page.on('pageerror', (error) => forging || fail(`${page.url()}: page error: ${error.message}`));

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

// The administrator logs in and gets a session key, Secure when it came over HTTPS.
async function adminLogin() {
  await open('/index.html');
  await login(ADMIN, '/start_en.html');
  expect((await sessionUser()) === ADMIN.name, `/start_en.html shows ${await sessionUser()}`);
  const keys = (await context.cookies(base)).filter((c) => c.name === 'SessKey');
  expect(keys.length === 1, `${keys.length} SessKey cookies`);
  if (keys.length === 1) {
    const key = keys[0];
    expect(/^[0-9A-Za-z]{16}$/.test(key.value), `SessKey value ${JSON.stringify(key.value)}`);
    expect(key.httpOnly && key.sameSite === 'Strict' && key.path === '/' &&
      key.secure === base.startsWith('https:'), `SessKey cookie attributes ${JSON.stringify(key)}`);
  }
}

// A CA certificate installed through its form, the browser sending the file; the list shows it
// and its own page opens from there.
async function caUpload() {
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
}

// The description form, sent by the browser: the notice and the new value come back.
async function descriptionForm(name) {
  await open('/device/description.html');
  await page.fill('#sys_name', name);
  await Promise.all([page.waitForNavigation(), page.click('form#settings button[type=submit]')]);
  await visited('/device/description.html');
  expect((await page.locator('p.headinfo').innerText()).includes('Parameters have been changed.'),
    'description: no notice');
  expect((await page.inputValue('#sys_name')) === name, 'description: the new value is not shown');
}

// The logout shows the login form; the key no longer opens a user's page.
async function logout() {
  await open('/exit.html');
  expect((await page.locator('form#login').count()) === 1, '/exit.html shows no login form');
  await open('/start.html', '/index_en.html');
}

async function fullFlow() {
  await adminLogin();

  // The administrator's pages, a page open to all and a help page.
  for (const url of ['/sitemap.html', '/contact.html', '/security/http.html', '/help/helpen.html']) {
    await open(url);
    expect((await page.locator('nav#menu a#logout[href="/exit.html"]').count()) === 1,
      `${url}: no logout link in nav#menu`);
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

  await caUpload();

  // Every link of the site map but the logout, followed as a visitor would.
  await open('/sitemap.html');
  const links = await page.$$eval('ul.sitemap a[href]', (as) => as.map((a) => a.getAttribute('href')));
  expect(links.length > 20, `the site map has ${links.length} links`);
  for (const href of [...new Set(links)].filter((h) => h !== '/exit.html')) {
    console.log(`follow ${href}`);
    await page.goto(new URL(href, base).href);
    await visited(path(page.url()));
  }

  // The configuration pages of this model.
  for (const url of ['/network/ipv4.html', '/network/ipv6.html', '/network/ip4vlan.html',
    '/network/dns.html', '/network/snmp.html', '/network/bonjour.html', '/network/email.html',
    '/network/wlan.html', '/device/description.html', '/device/port.html', '/device/usb.html',
    '/device/time.html', '/device/notify.html', '/security/encrypt.html',
    '/maintenance/restart.html', '/maintenance/reset.html', '/maintenance/backup.html',
    '/maintenance/showparams.html', '/maintenance/sdcard.html']) {
    await open(url);
  }

  await descriptionForm('desk7');
  await logout();

  // A user: logged in, but the administrator's site map is refused.
  await login(USER, '/start_en.html');
  expect((await sessionUser()) === USER.name, `/start_en.html shows ${await sessionUser()}`);
  await open('/sitemap.html', '/index_en.html');
}

// The project's own forms at each address: login, a settings form, an upload, the logout.
async function formsFlow() {
  for (const [i, at] of bases.entries()) {
    base = at;
    console.log(`forms at ${base}`);
    await adminLogin();
    await descriptionForm(`desk${i}`);
    await caUpload();
    await logout();
    await context.clearCookies();
  }
}

// The attacks of forged.html, and the request each makes: a GET with a query (the picture) or
// a POST of a form.
const ATTACKS = [
  { name: 'picture', path: '/device/description.html?', method: 'GET' },
  { name: 'name', path: '/device/description.html', method: 'POST' },
  { name: 'community', path: '/network/snmp.html', method: 'POST' },
  { name: 'lockout', path: '/security/http.html', method: 'POST' },
];

// The request of the method to a URL that url accepts, once it has finished or failed; null
// when none came within 10 seconds.
function requestTo(method, url) {
  return new Promise((resolve) => {
    const timer = setTimeout(() => end(null), 10000);
    const seen = (request) => {
      if (request.method() === method && url(request.url())) end(request);
    };
    function end(request) {
      clearTimeout(timer);
      page.off('requestfinished', seen);
      page.off('requestfailed', seen);
      resolve(request);
    }
    page.on('requestfinished', seen);
    page.on('requestfailed', seen);
  });
}

async function forgedFlow() {
  const account = args.values.login;
  if (account) {
    // The owner's session is open in this browser while the other site's page runs.
    const [name, pwd] = [account.slice(0, account.indexOf(':')), account.slice(account.indexOf(':') + 1)];
    await open('/index.html');
    await login({ name, pwd }, '/start_en.html');
  }
  forging = true;
  for (const forged of args.values.forged) {
    const asked = new URL(forged).searchParams;
    const target = asked.get('target');
    const attack = ATTACKS.find((a) => a.name === asked.get('attack'));
    if (!target || !attack) {
      fail(`${forged}: no target or no attack of forged.html`);
      continue;
    }
    const url = target + attack.path;
    const sent = requestTo(attack.method, (u) => (attack.method === 'GET' ? u.startsWith(url) : u === url));
    await page.goto(forged, { waitUntil: 'commit' });
    const request = await sent;
    const response = request && (await request.response());
    // The browser hands a picture's HTML answer to no page: it may tell only that it blocked
    // it. Whether anything changed is read from the appliance afterwards.
    const status = response ? response.status()
      : request ? `blocked (${request.failure()?.errorText})` : 'not sent';
    const location = (response && response.headers().location) || '';
    // The form's answer replaces the page before the next one opens.
    if (attack.method === 'POST' && response) {
      await page.waitForURL((u) => u.href !== new URL(forged).href, { waitUntil: 'load' });
    }
    const what = `${forged}: ${status}${location ? ` ${location}` : ''}`;
    console.log(`forged ${what}`);
    // A picture of a file carries no Origin and no Referer, and over plain HTTP no
    // Sec-Fetch-Site: nothing tells it from an address typed in. With login on it finds no
    // session, as the browser sends the cookie with no request of another site's page.
    const unmarked = attack.name === 'picture' && forged.startsWith('file:') && target.startsWith('http:');
    const toLogin = account && unmarked && status === 302 &&
      /^\/index(_[a-z]{2})?\.html$/.test(location);
    const blocked = attack.name === 'picture' && !response && request;
    expect(status === 403 || toLogin || blocked, `${what}, not refused`);
  }
  forging = false;
  // Let nothing the last page started run on into the appliance's own pages.
  await page.goto('about:blank');
}

let status = 0;
try {
  if (flow === 'full') await fullFlow();
  else if (flow === 'forms') await formsFlow();
  else await forgedFlow();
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
