#!/usr/bin/env node
// The web interface in a real browser, beside browser.mjs: the project's forms at another
// address of the appliance, and another site's page aimed at it. Debian's headless chromium,
// driven by playwright-core, run in a sandbox's peer namespace (see origins_test.cpp).
//
//   node origins.mjs --modules DIR forms --base URL SCREENSHOTS
//   node origins.mjs --modules DIR forged [--base URL --login NAME:PASSWORD] --page URL ...
//                    SCREENSHOTS
//
// DIR is the node_modules folder holding playwright-core (./dev installs it into
// build/browser/node_modules); one PNG per page of the appliance visited goes to SCREENSHOTS.
//   forms   (login on) at --base: the login and its cookie (Secure over HTTPS), the description
//           form, a CA upload and the logout. Every page and resource must answer below 400 (a
//           redirect on the way is fine), with no console error and no page error.
//   forged  each --page (forged.html with its target and attack, served by another site or
//           opened as a file) in turn; the request it makes must be refused with 403. The
//           browser reports a picture's answer only as blocked; a picture of a file over plain
//           HTTP, which carries no sign of its page, may be sent the way to the login when
//           --login opened a session of that account at --base first. Each page and what its
//           request got is listed.
// Exit code 0 when all holds, 1 with the reasons otherwise, 2 for a wrong command line.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { createRequire } from 'node:module';
import { join, resolve } from 'node:path';
import { parseArgs } from 'node:util';

const usage = 'usage: node origins.mjs --modules NODE_MODULES forms|forged [--base URL] ' +
  '[--login NAME:PASSWORD] [--page URL ...] SCREENSHOTS';
let args;
try {
  args = parseArgs({
    options: {
      modules: { type: 'string' },
      base: { type: 'string', default: 'http://192.0.2.10' },
      login: { type: 'string' },
      page: { type: 'string', multiple: true, default: [] },
    },
    allowPositionals: true,
  });
} catch (e) {
  console.error(`${e.message}\n${usage}`);
  process.exit(2);
}
const [flow, shots] = args.positionals;
const account = args.values.login;
if (!args.values.modules || args.positionals.length !== 2 || !['forms', 'forged'].includes(flow) ||
    (flow === 'forged' && !args.values.page.length) || (account !== undefined && !account.includes(':'))) {
  console.error(usage);
  process.exit(2);
}
const base = args.values.base.replace(/\/$/, '');
const { chromium } = createRequire(join(resolve(args.values.modules), 'origins-test.js'))('playwright-core');

const ADMIN = { name: 'Admin', pwd: 'adminpass1' };

const failures = [];
const fail = (what) => {
  failures.push(what);
  console.log(`FAIL ${what}`);
};
const expect = (ok, what) => ok || fail(what);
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

// Every answer, console error and page error of the appliance's own pages; while another
// site's pages run, their refusals are what the flow wants, and it checks them itself.
let forging = false;
page.on('response', (response) => {
  if (!forging && response.status() >= 400) fail(`${response.url()}: status ${response.status()}`);
});
page.on('console', (message) => {
  if (!forging && message.type() === 'error') fail(`${page.url()}: console error: ${message.text()}`);
});
page.on('pageerror', (error) => forging || fail(`${page.url()}: page error: ${error.message}`));

rmSync(shots, { recursive: true, force: true });
mkdirSync(shots, { recursive: true });
let shotCount = 0;

async function visited(wanted) {
  await page.waitForLoadState('load');
  const reached = path(page.url());
  const name = `${String(++shotCount).padStart(2, '0')}${reached.replace(/[^A-Za-z0-9._]+/g, '-')}`;
  await page.screenshot({ path: join(shots, `${name}.png`), fullPage: true });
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
  await page.fill('#name', who.name);
  await page.fill('#pwd', who.pwd);
  await Promise.all([page.waitForNavigation(), page.click('form#login button[type=submit]')]);
  await visited(wanted);
  const reason = page.locator('#ErrMsg');
  if (await reason.count()) fail(`login as ${who.name}: ${await reason.innerText()}`);
}

// The login, the description form, a CA upload through its form and the logout.
async function forms() {
  await open('/index.html');
  await login(ADMIN, '/start_en.html');
  const keys = (await context.cookies(base)).filter((c) => c.name === 'SessKey');
  expect(keys.length === 1 && keys[0].httpOnly && keys[0].sameSite === 'Strict' &&
    keys[0].secure === base.startsWith('https:'), `SessKey cookies ${JSON.stringify(keys)}`);

  await open('/device/description.html');
  await page.fill('#sys_name', 'desk8');
  await Promise.all([page.waitForNavigation(), page.click('form#settings button[type=submit]')]);
  await visited('/device/description.html');
  expect((await page.locator('p.headinfo').innerText()).includes('Parameters have been changed.'),
    'description: no notice');
  expect((await page.inputValue('#sys_name')) === 'desk8', 'description: the new value is not shown');

  const work = mkdtempSync(join(tmpdir(), 'pmx-origins-'));
  const caFile = join(work, 'ca.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', join(work, 'ca.key'),
    '-out', caFile, '-days', '30', '-subj', '/CN=Origins Test CA'], { stdio: 'ignore' });
  await open('/security/ca.html');
  await page.setInputFiles('#file', caFile);
  await Promise.all([page.waitForNavigation(), page.click('form#ca button[type=submit]')]);
  await visited('/security/certcastore.cgi');
  expect((await page.locator('#certca_cn').innerText()) === 'Origins Test CA',
    `CA upload shows ${JSON.stringify(await page.locator('body').innerText())}`);
  rmSync(work, { recursive: true, force: true });

  await open('/exit.html');
  expect((await page.locator('form#login').count()) === 1, '/exit.html shows no login form');
  await open('/start.html', '/index_en.html');
}

// The attacks of forged.html, and the request each makes: a GET with a query (the picture) or
// a POST of a form.
const ATTACKS = {
  picture: { path: '/device/description.html?', method: 'GET' },
  name: { path: '/device/description.html', method: 'POST' },
  community: { path: '/network/snmp.html', method: 'POST' },
  lockout: { path: '/security/http.html', method: 'POST' },
};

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

async function forged() {
  if (account) {
    // The owner's session is open in this browser while the other site's page runs.
    const colon = account.indexOf(':');
    await open('/index.html');
    await login({ name: account.slice(0, colon), pwd: account.slice(colon + 1) }, '/start_en.html');
  }
  forging = true;
  for (const other of args.values.page) {
    const asked = new URL(other).searchParams;
    const target = asked.get('target');
    const attack = ATTACKS[asked.get('attack')];
    if (!target || !attack) {
      fail(`${other}: no target or no attack of forged.html`);
      continue;
    }
    const url = target + attack.path;
    const sent = requestTo(attack.method, (u) => (attack.method === 'GET' ? u.startsWith(url) : u === url));
    await page.goto(other, { waitUntil: 'commit' });
    const request = await sent;
    const response = request && (await request.response());
    // The browser hands a picture's HTML answer to no page: it may tell only that it blocked
    // it. Whether anything changed the test reads from the appliance afterwards.
    const status = response ? response.status()
      : request ? `blocked (${request.failure()?.errorText})` : 'not sent';
    const location = (response && response.headers().location) || '';
    // The form's answer replaces the page before the next one opens.
    if (attack.method === 'POST' && response) {
      await page.waitForURL((u) => u.href !== new URL(other).href, { waitUntil: 'load' });
    }
    const what = `${other}: ${status}${location ? ` ${location}` : ''}`;
    console.log(`forged ${what}`);
    // A picture of a file carries no Origin and no Referer, and over plain HTTP no
    // Sec-Fetch-Site: nothing tells it from an address typed in. With login on it finds no
    // session, as the browser sends the cookie with no request of another site's page.
    const unmarked = attack === ATTACKS.picture && other.startsWith('file:') && target.startsWith('http:');
    const toLogin = account && unmarked && status === 302 && /^\/index(_[a-z]{2})?\.html$/.test(location);
    const blocked = attack === ATTACKS.picture && !response && request;
    expect(status === 403 || toLogin || blocked, `${what}, not refused`);
  }
  forging = false;
}

let status = 0;
try {
  await (flow === 'forms' ? forms() : forged());
} catch (e) {
  fail(`stopped at ${page.url()}: ${e.message}`);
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
