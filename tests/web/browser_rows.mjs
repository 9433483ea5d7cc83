// Flows of the browser test beside its main one, chosen with browser.mjs --flow NAME. Each
// runs against an appliance its case of browser_test.cpp set up for it (product, parameters,
// peers) and gets browser.mjs's harness: the page, its checks and screenshots. Flows that
// drive the appliance's events use its control channel, the socket sim/usb.sock under the
// appliance root that PMX_ROOT names.
import { readFileSync } from 'node:fs';
import { connect } from 'node:net';
import { join } from 'node:path';

// One command line to the control channel: its reply.
function control(line) {
  const root = process.env.PMX_ROOT;
  if (!root) throw new Error('PMX_ROOT is not set: this flow needs the control channel');
  return new Promise((resolve, reject) => {
    let reply = '';
    const socket = connect(join(root, 'sim', 'usb.sock'), () => socket.end(`${line}\n`));
    socket.setEncoding('utf8');
    socket.on('data', (chunk) => { reply += chunk; });
    socket.on('end', () => (reply.startsWith('error:') ? reject(new Error(`${line}: ${reply}`)) : resolve(reply)));
    socket.on('error', reject);
  });
}

async function param(name) {
  return (await control(`param ${name}`)).trim().replace(/^\S+ = /, '');
}

// Polls until check() holds (its value), at most ms milliseconds.
async function waitFor(what, check, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`not within ${ms} ms: ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

async function text(h, selector) {
  const found = h.page.locator(selector);
  return (await found.count()) === 1 ? (await found.innerText()).trim() : `(no ${selector})`;
}

// The lease dnsmasq gives (browser_test.cpp starts it): the address, the server that gave it,
// the router and one hour.
const LEASE = { address: '192.0.2.60', server: '192.0.2.1', router: '192.0.2.1', time: '0/01/00' };

async function lease(h) {
  await h.open('/network/ipv4.html');
  const { page, expect } = h;
  expect((await page.inputValue('#ip_addr')) === LEASE.address,
    `ipv4: address ${await page.inputValue('#ip_addr')}`);
  expect((await page.inputValue('#ip_gate')) === LEASE.router, `ipv4: gateway ${await page.inputValue('#ip_gate')}`);
  expect(await page.isChecked('#ip_dhcp'), 'ipv4: DHCP not checked');
  expect((await text(h, '#DhcpServer')) === LEASE.server, `ipv4: server ${await text(h, '#DhcpServer')}`);
  expect((await text(h, '#DhcpLease')) === LEASE.time, `ipv4: lease time ${await text(h, '#DhcpLease')}`);
  // Received moments ago: no day or hour has passed.
  expect(/^0\/00\/\d\d$/.test(await text(h, '#DhcpGotLease')),
    `ipv4: received ${await text(h, '#DhcpGotLease')}`);

  // The information page's parameter lists: the address and router, and the leased address
  // the next start asks for again.
  const listed = async (link, lines) => {
    await h.open('/info/index.html');
    await Promise.all([page.waitForNavigation(), page.click(`a[href="${link}"]`)]);
    await h.visited(link);
    const list = await page.innerText('body');
    for (const [name, value] of lines) {
      expect(new RegExp(`^ *${name} += ${value.replace(/[.]/g, '\\.')}$`, 'm').test(list),
        `${link}: no ${name} = ${value}`);
    }
  };
  await listed('/txt/parameters.txt', [['ip_addr', LEASE.address], ['ip_gate', LEASE.router], ['ip_dhcp', 'on']]);
  await listed('/txt/hidden.txt', [['ip_bootp_addr', LEASE.address]]);
}

// The relay's output line in the GPIO journal (line 29 is on while the relay is open): the
// switches so far, 'closed' or 'open' each.
const RELAY_LINE = 0x20000000;
function relaySwitches() {
  const journal = readFileSync(join(process.env.PMX_ROOT, 'sim', 'gpio.log'), 'utf8');
  const out = [];
  for (const m of journal.matchAll(/ out (on|off) 0x([0-9a-f]{8})$/gm)) {
    if (parseInt(m[2], 16) & RELAY_LINE) out.push(m[1] === 'off' ? 'closed' : 'open');
  }
  return out;
}

async function relayRows(h) {
  return h.page.$$eval('#relay_events tr', (rows) => rows.map((r) => r.innerText.trim().split(/\s*\t\s*|\n/)));
}

// Product 365, relay_ctrl "eve" with the restart and a USB device's disconnection selected
// (browser_test.cpp): the events close the relay, the page lists them oldest first, and its
// clear button opens it and empties the list.
async function relay(h) {
  const { page, expect } = h;
  const disconnected = 'USB device disconnected (port 1)';
  await h.open('/device/relay.html');
  expect((await text(h, '#RelayState')) === 'Closed', `relay: state ${await text(h, '#RelayState')}`);
  let rows = await relayRows(h);
  expect(rows.length === 1 && rows[0][0] === 'Restart', `relay after the start: ${JSON.stringify(rows)}`);
  // The simulated driver's lines start off, i.e. with the relay closed: closing it at the
  // start switches nothing, opening it would.
  expect(relaySwitches().at(-1) !== 'open', `relay line after the start: ${relaySwitches()}`);

  await control('unplug printer');
  await waitFor('the disconnection recorded', async () => (Number(await param('relay_eves')) & 0x2000) !== 0);
  await h.open('/device/relay.html');
  rows = await relayRows(h);
  expect(rows.length === 2 && rows[0][0] === 'Restart' && rows[1][0] === disconnected,
    `relay after the unplug: ${JSON.stringify(rows)}`);
  expect(rows.every((r) => /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/.test(r[1] || '')), `relay times: ${JSON.stringify(rows)}`);

  // The clear button: the list empties and the relay opens.
  const switches = relaySwitches().length;
  await Promise.all([page.waitForNavigation(), page.click('form#clear button[type=submit]')]);
  await h.visited('/device/relay.html');
  expect((await relayRows(h)).length === 0, `relay after the clear: ${JSON.stringify(await relayRows(h))}`);
  expect((await text(h, '#RelayState')) === 'open', `relay state after the clear: ${await text(h, '#RelayState')}`);
  expect(relaySwitches().length > switches && relaySwitches().at(-1) === 'open',
    `relay line after the clear: ${relaySwitches()}`);
  expect(Number(await param('relay_eves')) === 0, `relay_eves after the clear: ${await param('relay_eves')}`);

  // Plugged in again (not selected) and out again: the relay closes once more. The record of
  // the printer that went stays in the table, gone (state 1), for a grace period, and takes the
  // device back only after it: the printer is back once a record of it is available again.
  await control('plug printer');
  await waitFor('the printer back in the port table',
    async () => /^\d+: state [23] .*product "Inkline 200"/m.test(await control('table')));
  await control('unplug printer');
  await waitFor('the disconnection recorded again', async () => (Number(await param('relay_eves')) & 0x2000) !== 0);
  await waitFor('the relay closed again', () => relaySwitches().at(-1) === 'closed');
  await h.open('/device/relay.html');
  rows = await relayRows(h);
  expect(rows.length === 1 && rows[0][0] === disconnected, `relay after the next unplug: ${JSON.stringify(rows)}`);
  expect((await text(h, '#RelayState')) === 'Closed', `relay state at the end: ${await text(h, '#RelayState')}`);
}

// The access protection form, sent as an administrator who leaves his own address out: only
// 192.0.2.2 may use TCP after the restart the form starts, as a test run (browser_test.cpp
// checks the rules, who is served, and the start after it).

async function protection(h) {
  const { page, expect } = h;
  await h.open('/security/port_access.html');
  await page.check('#protection');
  await page.selectOption('#protection_level', 'protec_tcp');
  expect(await page.isChecked('#protection_test'), 'the test run is not preset');
  await page.check('#ip_filter_on_1');
  await page.fill('#ip_filter_1', '192.0.2.2');
  await Promise.all([page.waitForNavigation(), page.click('form#settings button[type=submit]')]);
  await h.visited('/security/port_access.html');
  expect((await page.innerText('body')).includes('The device is restarting.'),
    `the form's answer: ${await page.innerText('body')}`);
}

// The menu line's sections, as browser_test.cpp's appliance with login on shows them.
const SECTIONS = ['network', 'device', 'security', 'maintenance', 'info'];

async function sectionsShown(h) {
  const shown = [];
  for (const id of SECTIONS) if ((await h.page.locator(`nav#menu li#menu_${id}`).count()) === 1) shown.push(id);
  return shown;
}

async function logoutShown(h) {
  return (await h.page.locator('nav#menu a#logout[href="/exit.html"]').count()) === 1;
}

// The links the page marks as itself, and the sections marked as the current one.
async function marked(h) {
  return h.page.$$eval('nav#menu a[aria-current="page"], nav#menu li.current',
    (found) => found.map((e) => (e.tagName === 'A' ? e.getAttribute('href') : e.id)));
}

// Opens a section by its name and takes a screenshot: the links it shows.
async function openSection(h, id, label) {
  const summary = h.page.locator(`nav#menu li#menu_${id} summary`);
  h.expect((await summary.innerText()).trim() === label,
    `section ${id} is called ${JSON.stringify(await summary.innerText())}, not ${label}`);
  await summary.click();
  const links = h.page.locator(`nav#menu li#menu_${id} details[open] a`);
  await links.first().waitFor({ state: 'visible' });
  await h.shot(`menu-${id}`);
  return links;
}

// Every box of the links inside the window, the menu no wider than the window.
async function fitsTheWindow(h, links, what) {
  const width = h.page.viewportSize().width;
  for (let i = 0; i < (await links.count()); i++) {
    const box = await links.nth(i).boundingBox();
    h.expect(box && box.x >= 0 && box.x + box.width <= width,
      `${what}: link ${i} at ${JSON.stringify(box)} outside ${width} px`);
  }
  const scroll = await h.page.evaluate(() => document.querySelector('nav#menu').scrollWidth);
  h.expect(scroll <= width, `${what}: the menu is ${scroll} px wide in a ${width} px window`);
}

async function menu(h) {
  const { page, expect, ADMIN, USER } = h;
  // Nobody has logged in yet: the login page offers no logout and no settings.
  await h.open('/index.html');
  expect(!(await logoutShown(h)), '/index.html offers a logout before the login');
  expect((await sectionsShown(h)).length === 0, `/index.html shows ${await sectionsShown(h)}`);

  // The administrator: every section, the logout, the current page marked.
  await h.login(ADMIN, '/start_en.html');
  expect(JSON.stringify(await sectionsShown(h)) === JSON.stringify(SECTIONS), `start: ${await sectionsShown(h)}`);
  expect(await logoutShown(h), 'start: no logout for the administrator');
  expect(JSON.stringify(await marked(h)) === '["/start.html"]', `start marks ${await marked(h)}`);
  await h.open('/network/ipv4.html');
  expect(JSON.stringify(await marked(h)) === '["menu_network","/network/ipv4.html"]',
    `ipv4 marks ${await marked(h)}`);
  const network = await openSection(h, 'network', 'Network');
  expect((await network.count()) >= 5, `network shows ${await network.count()} links`);
  await Promise.all([page.waitForNavigation(), network.filter({ hasText: 'DNS' }).click()]);
  await h.visited('/network/dns.html');
  expect(JSON.stringify(await marked(h)) === '["menu_network","/network/dns.html"]', `dns marks ${await marked(h)}`);
  // One section open at a time.
  await openSection(h, 'security', 'Security');
  await openSection(h, 'maintenance', 'Maintenance');
  expect((await page.locator('nav#menu details[open]').count()) === 1, 'two sections open at once');
  await page.keyboard.press('Escape');
  expect((await page.locator('nav#menu details[open]').count()) === 0, 'Escape leaves a section open');
  await h.open('/info/index.html');
  expect(JSON.stringify(await marked(h)) === '["menu_info","/info/index.html"]', `info marks ${await marked(h)}`);

  // German: the same sections with their German names.
  await h.open('/device/usb_de.html', '/device/usb_de.html');
  expect(JSON.stringify(await marked(h)) === '["menu_device","/device/usb.html"]', `usb marks ${await marked(h)}`);
  await openSection(h, 'device', 'Gerät');
  for (const [id, label] of [['network', 'Netzwerk'], ['security', 'Sicherheit'], ['maintenance', 'Wartung']]) {
    const shown = (await page.locator(`nav#menu li#menu_${id} summary`).innerText()).trim();
    expect(shown === label, `German section ${id}: ${shown}`);
  }

  // A narrow window: the menu wraps, an open section's links stay inside the window.
  await page.setViewportSize({ width: 380, height: 760 });
  await h.open('/security/certificate_de.html', '/security/certificate_de.html');
  await fitsTheWindow(h, page.locator('nav#menu > ul > li > a, nav#menu summary'), 'narrow menu');
  await fitsTheWindow(h, await openSection(h, 'security', 'Sicherheit'), 'narrow security section');
  await h.open('/start_en.html', '/start_en.html');
  await fitsTheWindow(h, await openSection(h, 'maintenance', 'Maintenance'), 'narrow maintenance section');
  await page.setViewportSize({ width: 1280, height: 900 });

  // Logged out: the login form without a logout; a user sees no settings.
  await Promise.all([page.waitForNavigation(), page.click('nav#menu a#logout')]);
  await h.visited('/exit.html');
  expect((await page.locator('form#login').count()) === 1, 'the logout shows no login form');
  expect(!(await logoutShown(h)), 'a logout after the logout');
  await h.login(USER, '/start_en.html');
  expect((await sectionsShown(h)).length === 0, `the user sees ${await sectionsShown(h)}`);
  expect(await logoutShown(h), 'no logout for the user');
}

export const rows = { lease, menu, relay, protection };
