#!/usr/bin/env node
// The web interface in a real browser: Debian's headless chromium driven by playwright-core,
// run in a sandbox's peer namespace against the appliance (login on, see browser_test.cpp).
//
//   node browser.mjs --modules DIR [--base URL] [--flow NAME] SCREENSHOTS
//
// DIR is the node_modules folder holding playwright-core (./dev installs it into
// build/browser/node_modules); one PNG per page visited goes to SCREENSHOTS. Without --flow the
// main flow below runs; NAME picks one of its parts (pages, info, security, sitemap, sitemap2,
// config, config2, forms) or one of the flows of browser_rows.mjs instead. Every page and
// resource must answer below 400 (a redirect on the way is fine), with no console error, no
// page error and no template text left in the page: "{" before a name, "ERROR BUFFER OVERRUN",
// ML(" in the served HTML or in the visible text. Exit code 0 when all holds, 1 with the
// reasons otherwise, 2 for a wrong command line.
import { ADMIN, USER, commandLine, logout, openBrowser, path, refuse, sendDescription, uploadCa }
  from './chromium.mjs';
import { rows } from './browser_rows.mjs';

// The main flow in six parts, each of which can run alone in a browser of its own (--flow).
const parts = {
  pages: null, info: null, security: null, sitemap: null, sitemap2: null, config: null, config2: null, forms: null,
};

const usage = 'usage: node browser.mjs --modules NODE_MODULES [--base URL] [--flow NAME] SCREENSHOTS';
const args = commandLine(usage, {
  modules: { type: 'string' },
  base: { type: 'string', default: 'http://192.0.2.10' },
  flow: { type: 'string' },
});
const flow = args.values.flow;
if (!args.values.modules || args.positionals.length !== 1 || (flow && !rows[flow] && !(flow in parts))) {
  refuse(usage);
}
const base = args.values.base.replace(/\/$/, '');
const shots = args.positionals[0];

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

const h = await openBrowser({ modules: args.values.modules, base, shots, visibleText: leftovers });
const { page, context, open, visited, login, expect, fail } = h;

// Every HTML page served, on any page, while the flows run: its template text.
const bodies = [];
page.on('response', (response) => {
  const url = response.url();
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

  // A CA certificate installed through its form; the list shows it and its own page opens
  // from there.
  await uploadCa(h, 'Browser Test CA');
  await open('/security/certificate.html');
  const caLink = page.locator('#CAcerts a', { hasText: 'Browser Test CA' });
  expect((await caLink.count()) === 1, 'the uploaded CA is not listed');
  if ((await caLink.count()) === 1) {
    await Promise.all([page.waitForNavigation(), caLink.click()]);
    await visited('/security/showca.html');
  }
};

parts.info = async () => {
  await asAdmin();
  // The information and update pages, and the generated diagnostic pages they link.
  for (const url of ['/info/index.html', '/maintenance/update.html', '/maintenance/updater.html',
    '/info/threads', '/info/filter', '/info/usb', '/info/dir', '/info/net', '/info/dev']) {
    await open(url);
  }

  // The load picture drawn for /info/dev is open to anyone: fetched without the session.
  const bmp = await fetch(`${base}/bin/cpu.bmp`);
  const head = Buffer.from(await bmp.arrayBuffer()).subarray(0, 2).toString('latin1');
  expect(bmp.status === 200 && head === 'BM', `/bin/cpu.bmp without login: ${bmp.status} ${JSON.stringify(head)}`);
};

parts.security = async () => {
  await asAdmin();
  for (const url of ['/security/ssl.html', '/security/details.html', '/security/certificate.html',
    '/security/ca.html', '/security/pkcs12.html', '/security/mime.html', '/security/sscert.html',
    '/security/rqcert.html', '/security/request.html', '/security/devacc.html',
    '/security/port_access.html', '/security/authentication.html']) {
    await open(url);
  }
};

// Every link of the site map but the logout, followed as a visitor would: the first half of
// them (half 0) or the rest (half 1).
async function siteMapLinks(half) {
  await asAdmin();
  await open('/sitemap.html');
  const links = await page.$$eval('ul.sitemap a[href]', (as) => as.map((a) => a.getAttribute('href')));
  expect(links.length > 20, `the site map has ${links.length} links`);
  const followed = [...new Set(links)].filter((h) => h !== '/exit.html');
  const middle = Math.ceil(followed.length / 2);
  for (const href of half === 0 ? followed.slice(0, middle) : followed.slice(middle)) {
    console.log(`follow ${href}`);
    await page.goto(new URL(href, base).href);
    await visited(path(page.url()));
  }
}

parts.sitemap = () => siteMapLinks(0);
parts.sitemap2 = () => siteMapLinks(1);

// The configuration pages of this model: the network's (half 0) or the rest (half 1).
async function configurationPages(half) {
  await asAdmin();
  const network = ['/network/ipv4.html', '/network/ipv6.html', '/network/ip4vlan.html',
    '/network/dns.html', '/network/snmp.html', '/network/bonjour.html', '/network/email.html',
    '/network/wlan.html'];
  const others = ['/device/description.html', '/device/port.html', '/device/usb.html',
    '/device/time.html', '/device/notify.html', '/security/encrypt.html',
    '/maintenance/restart.html', '/maintenance/reset.html', '/maintenance/backup.html',
    '/maintenance/showparams.html', '/maintenance/sdcard.html'];
  for (const url of half === 0 ? network : others) await open(url);
}

parts.config = () => configurationPages(0);
parts.config2 = () => configurationPages(1);

parts.forms = async () => {
  await asAdmin();
  await sendDescription(h, 'desk7');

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

  await logout(h);

  // A user: logged in, but the administrator's site map is refused.
  await login(USER, '/start_en.html');
  expect((await sessionUser()) === USER.name, `/start_en.html shows ${await sessionUser()}`);
  await open('/sitemap.html', '/index_en.html');
};

async function flows() {
  for (const part of Object.values(parts)) await part();
}

await h.finish(() => (parts[flow] ? parts[flow]() : flow ? rows[flow]({ ...h, ADMIN, USER }) : flows()), bodies);
