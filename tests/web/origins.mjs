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
import { ADMIN, commandLine, logout, openBrowser, refuse, sendDescription, uploadCa } from './chromium.mjs';

const usage = 'usage: node origins.mjs --modules NODE_MODULES forms|forged [--base URL] ' +
  '[--login NAME:PASSWORD] [--page URL ...] SCREENSHOTS';
const args = commandLine(usage, {
  modules: { type: 'string' },
  base: { type: 'string', default: 'http://192.0.2.10' },
  login: { type: 'string' },
  page: { type: 'string', multiple: true, default: [] },
});
const [flow, shots] = args.positionals;
const account = args.values.login;
if (!args.values.modules || args.positionals.length !== 2 || !['forms', 'forged'].includes(flow) ||
    (flow === 'forged' && !args.values.page.length) || (account !== undefined && !account.includes(':'))) {
  refuse(usage);
}
const base = args.values.base.replace(/\/$/, '');

// The appliance's own pages' answers and errors count; while another site's pages run, their
// refusals are what the flow wants, and it checks them itself.
let forging = false;
const h = await openBrowser({
  modules: args.values.modules, base, shots,
  // The appliance's certificate is its own, signed by nobody the browser knows.
  contextOptions: { ignoreHTTPSErrors: true },
  quiet: () => forging,
});
const { page, context, open, login, expect, fail } = h;

// The login, the description form, a CA upload through its form and the logout.
async function forms() {
  await open('/index.html');
  await login(ADMIN, '/start_en.html');
  const keys = (await context.cookies(base)).filter((c) => c.name === 'SessKey');
  expect(keys.length === 1 && keys[0].httpOnly && keys[0].sameSite === 'Strict' &&
    keys[0].secure === base.startsWith('https:'), `SessKey cookies ${JSON.stringify(keys)}`);
  await sendDescription(h, 'desk8');
  await uploadCa(h, 'Origins Test CA');
  await logout(h);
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

await h.finish(flow === 'forms' ? forms : forged);
