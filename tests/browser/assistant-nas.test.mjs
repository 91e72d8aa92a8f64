// The real assistant signing in to the simulated NAS (tests/nas/simnas, needs root and the
// ctest fixture "simnas"): first-contact trust, the shares in the folder dialog, a changed key.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:net';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { SOURCE_DIR, gotoSecret, launchBrowser, openPage, shoot, startAssistant, whenStarted } from './harness.mjs';

const NAS = '10.77.0.2';
const USER = 'qvadmin';
const PASSWORD = "Pa'ss w$rd"; // fixture account of the simulated NAS, not a product secret
const simnas = (...args) => execFileSync(path.join(SOURCE_DIR, 'tests', 'nas', 'simnas'), args, { encoding: 'utf8' }).trim();
const simnasTool = (tool, ...args) => execFileSync(path.join(SOURCE_DIR, 'tests', 'nas', tool), args, { encoding: 'utf8' });

let browser;
let home;
before(async () => {
  simnas('up');
  simnas('shell', process.env.QV_SIMNAS_SHELL || 'bash');
  simnas('reset');
  simnasTool('simnas-layout', 'ugreen');
  simnasTool('simnas-docker', 'install');
  browser = await launchBrowser();
  // One computer: the known-hosts file carries over from one assistant run to the next.
  home = mkdtempSync(path.join(tmpdir(), 'qv-browser-home-'));
});
after(async () => {
  await browser?.close();
  if (home) rmSync(home, { recursive: true, force: true });
});

const text = (page, selector) => page.locator(selector).evaluate((el) => el.textContent);
const folderButton = (page, name) =>
  page.locator('#folder-list button').filter({ has: page.locator('.folder-name', { hasText: new RegExp(`^▸ ${name.replace(/[$.]/g, '\\$&')}$`) }) });

async function open(t, options = {}) {
  const assistant = await startAssistant({ home: options.home ?? home, env: options.env });
  t.after(() => assistant.stop());
  const opened = await openPage(browser, options);
  t.after(() => opened.context.close().catch(() => {}));
  await gotoSecret(opened.page, assistant.url);
  await whenStarted(opened.page);
  return { assistant, page: opened.page, finish: () => opened.close() };
}

async function fillSignIn(page) {
  await page.fill('#host', NAS);
  await page.fill('#user', USER);
  await page.fill('#password', PASSWORD);
}

describe('assistant with the simulated NAS', { concurrency: false }, () => {
  it('asks to trust the NAS on first contact, signs in and lists the shares', async (t) => {
    const s = await open(t);
    await fillSignIn(s.page);
    await s.page.click('#connect');
    await s.page.locator('#trust').waitFor({ timeout: 90000 });
    assert.equal(await text(s.page, '#fingerprint'), simnas('fingerprint'));
    assert.equal(await text(s.page, '#trust-text'), `Erste Verbindung zu ${NAS}. Bestätige, dass du diesem NAS vertrauen möchtest.`);
    await shoot(s.page, 'nas-03-trust');
    await s.page.click('#confirm-nas');
    await s.page.locator('.page[data-step="1"]').waitFor({ timeout: 90000 });
    assert.equal(await s.page.inputValue('#password'), '');

    await s.page.click('#pick-movies');
    await folderButton(s.page, 'Filme').waitFor();
    const shares = await s.page.locator('#folder-list .folder-name').allTextContents();
    assert.ok(shares.includes('▸ Filme') && shares.includes('▸ Serien'), shares.join(', '));
    assert.ok(!shares.some((name) => /homes|@|docker/i.test(name)), `system folders are no shares: ${shares.join(', ')}`);
    await shoot(s.page, 'nas-04-shares');
    await folderButton(s.page, 'Filme').click();
    await s.page.waitForFunction(() => document.getElementById('browse-path').textContent === '/volume1/Filme');
    const names = (await s.page.locator('#folder-list .folder-name').allTextContents()).map((n) => n.slice(2));
    const lowered = names.map((n) => n.toLowerCase());
    assert.deepEqual(lowered, [...lowered].sort(), 'sorted by lower-cased name');
    assert.ok(names.includes('Alpha') && names.includes('beta') && names.includes("It's $HOME"), names.join(', '));
    await folderButton(s.page, "It's $HOME").click();
    await s.page.waitForFunction(() => document.getElementById('browse-path').textContent === "/volume1/Filme/It's $HOME");
    await s.page.click('#choose-folder');
    await s.page.click('#pick-movies');
    await folderButton(s.page, 'Filme').click();
    await s.page.waitForFunction(() => document.getElementById('browse-path').textContent === '/volume1/Filme');
    await s.page.click('#choose-folder');
    assert.deepEqual(await s.page.locator('#movies-path .folder-path').allTextContents(), ['/volume1/Filme']);
    await shoot(s.page, 'nas-04-folders');
    await s.page.click('#review');
    await s.page.locator('.page[data-step="2"]').waitFor();
    await shoot(s.page, 'nas-05-review');
    await s.finish();
  });

  it('signs in without asking once the key is known', async (t) => {
    const s = await open(t);
    await fillSignIn(s.page);
    await s.page.click('#connect');
    await s.page.locator('.page[data-step="1"]').waitFor({ timeout: 90000 });
    assert.equal(await s.page.locator('#trust').isVisible(), false);
    await s.finish();
  });

  // The download goes to a proxy on this machine that holds the tunnel request and then refuses
  // it, so the installation runs into a real failure without any traffic leaving the machine.
  it('follows a real installation from the download to its failure', async (t) => {
    const requests = [];
    let refuse;
    const refused = new Promise((resolve) => {
      refuse = resolve;
    });
    const proxy = createServer((socket) => {
      socket.once('data', (head) => {
        requests.push(head.toString('latin1').split('\r\n')[0]);
        refused.then(() => socket.end('HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n'));
      });
      socket.on('error', () => {});
    });
    await new Promise((resolve) => proxy.listen(0, '127.0.0.1', resolve));
    t.after(() => proxy.close());
    const address = `http://127.0.0.1:${proxy.address().port}`;
    const ownHome = mkdtempSync(path.join(tmpdir(), 'qv-browser-home-'));
    t.after(() => rmSync(ownHome, { recursive: true, force: true }));
    const s = await open(t, {
      home: ownHome,
      env: { https_proxy: address, HTTPS_PROXY: address, no_proxy: '', NO_PROXY: '' },
    });

    await fillSignIn(s.page);
    await s.page.click('#connect');
    await s.page.locator('#confirm-nas').waitFor({ timeout: 90000 });
    await s.page.click('#confirm-nas');
    await s.page.locator('.page[data-step="1"]').waitFor({ timeout: 90000 });
    await s.page.click('#pick-movies');
    await folderButton(s.page, 'Filme').click();
    await s.page.waitForFunction(() => document.getElementById('browse-path').textContent === '/volume1/Filme');
    await s.page.click('#choose-folder');
    await s.page.click('#review');
    await s.page.click('#install');

    await s.page.waitForFunction(() => document.getElementById('phase').textContent === 'Herunterladen', null, { timeout: 60000 });
    assert.equal(await text(s.page, '#detail'), 'Das fertige Helper-Image wird von quorvia.example geladen und anschließend geprüft.');
    assert.equal(await text(s.page, '#install-step'), 'Schritt 2 von 7');
    assert.deepEqual(await s.page.locator('#install-stages li.done').allTextContents(), ['Prüfen']);
    assert.deepEqual(requests, ['CONNECT download.quorvia.example:443 HTTP/1.1']);
    await shoot(s.page, 'nas-05-downloading');
    // Reloading the tab while the installation runs comes back to the progress.
    await s.page.reload();
    await s.page.waitForFunction(() => document.getElementById('phase').textContent === 'Herunterladen');
    assert.ok(await s.page.isDisabled('#install'));
    await s.page.click('#quit');
    assert.equal(await text(s.page, '#error'), 'Die Installation läuft. Bitte den Assistenten geöffnet lassen.');

    refuse();
    await s.page.locator('#restart').waitFor({ timeout: 60000 });
    const failure = 'Das Helper-Image konnte nicht geladen werden. Bitte die Internetverbindung prüfen und erneut versuchen.';
    assert.equal(await text(s.page, '#error'), failure);
    assert.equal(await text(s.page, '#install-step'), 'Einrichtung angehalten');
    await shoot(s.page, 'nas-05-failed');
    await s.page.reload();
    await s.page.locator('#restart').waitFor();
    assert.equal(await text(s.page, '#error'), failure);
    // The failed installation is over: quitting is allowed and ends the assistant.
    await s.page.click('#quit');
    await s.page.waitForFunction(() => document.getElementById('quit').disabled);
    assert.deepEqual(await s.assistant.exited, { code: 0, signal: null });
    await s.finish();
  });

  it('blocks a NAS whose key has changed until its old key is forgotten, then asks as on first contact', async (t) => {
    simnas('swap-hostkey');
    const s = await open(t, { languages: ['en-US'] });
    await fillSignIn(s.page);
    await s.page.click('#connect');
    await s.page.locator('#trust').waitFor({ timeout: 90000 });
    assert.equal(await s.page.locator('#confirm-nas').isVisible(), false);
    assert.equal(await text(s.page, '#fingerprint-new'), simnas('fingerprint'));
    assert.match(await text(s.page, '#fingerprint-old'), /^SHA256:[A-Za-z0-9+/]{43}$/);
    assert.notEqual(await text(s.page, '#fingerprint-old'), simnas('fingerprint'));
    assert.equal(
      await text(s.page, '#trust-text'),
      'This NAS reports a different key from the saved one; that is only to be expected when the NAS has been set up anew or replaced.',
    );
    await shoot(s.page, 'nas-03-trust-changed');
    // Forgotten after the confirmation, the new key is asked for and then trusted.
    await s.page.click('#forget-key');
    await s.page.click('#forget-yes');
    await s.page.locator('#confirm-nas').waitFor({ timeout: 90000 });
    assert.equal(await text(s.page, '#fingerprint'), simnas('fingerprint'));
    await s.page.click('#confirm-nas');
    await s.page.locator('.page[data-step="1"]').waitFor({ timeout: 90000 });
    await s.finish();
  });
});
