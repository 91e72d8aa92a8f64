// The README's demo walked as a newcomer would: `tools/run --demo` brings up the simulated NAS
// and the assistant (its image in the folder beside the executable, no download), and chromium
// goes through the whole wizard with what the demo printed, from sign-in to "Bereit" and quit.
// Needs root (network namespace); the demo takes the simulated NAS through its lease.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { SOURCE_DIR, gotoSecret, launchBrowser, openPage, shoot, whenStarted } from './harness.mjs';

const STAGES = ['Prüfen', 'Übertragen', 'Installieren', 'Starten', 'Verbindung prüfen', 'Analyse vorbereiten'];
const HIDE_TOKEN = (text) => String(text).replaceAll(/[0-9a-f]{64}/g, '<token>');
const onNas = (command) =>
  execFileSync(path.join(SOURCE_DIR, 'tests', 'nas', 'simnas'), ['exec', '--', 'sh', '-c', command], { encoding: 'utf8' });

// Starts the demo and waits until it has printed the sign-in data and the page address.
async function startDemo() {
  const child = spawn(path.join(SOURCE_DIR, 'tools', 'run'), ['--demo'], {
    env: { ...process.env, QV_DEMO_HEADLESS: '1' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  let ended = null;
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve((ended = { code, signal }))));
  const deadline = Date.now() + 15 * 60 * 1000; // the first run builds the demo's assistant
  for (;;) {
    const url = /^Seite des Assistenten \(im Browser öffnen\): (\S+)$/m.exec(output);
    if (url) {
      const field = (name) => new RegExp(`^  ${name}:\\s+(.*?)(?:  \\(.*)?$`, 'm').exec(output)?.[1];
      return { url: url[1], host: field('Adresse'), user: field('Benutzer'), password: field('Passwort'), child, exited, output: () => HIDE_TOKEN(output) };
    }
    if (ended || Date.now() > deadline) {
      child.kill('SIGTERM');
      throw new Error(`the demo did not show its page address (${JSON.stringify(ended)}):\n${HIDE_TOKEN(output)}`);
    }
    await sleep(100);
  }
}

// Every distinct state of the progress display, kept across reloads of the tab.
async function recordProgress(page) {
  const trail = [];
  await page.exposeFunction('qvProgress', (state) => {
    const last = trail.at(-1);
    if (!last || JSON.stringify(last) !== JSON.stringify(state)) trail.push(state);
  });
  await page.addInitScript(() => {
    document.addEventListener('DOMContentLoaded', () => {
      const box = document.getElementById('installation-progress');
      const report = () => {
        const items = [...document.querySelectorAll('#install-stages li')];
        const named = (cls) => items.filter((li) => li.classList.contains(cls)).map((li) => li.textContent);
        window.qvProgress({
          phase: document.getElementById('phase').textContent,
          percent: document.getElementById('install-activity').getAttribute('aria-valuenow'),
          step: document.getElementById('install-step').textContent,
          stages: items.map((li) => li.textContent),
          done: named('done'),
          active: named('active'),
        });
      };
      new MutationObserver(report).observe(box, { subtree: true, childList: true, characterData: true });
    });
  });
  return trail;
}

describe('the demo from the README', { concurrency: false }, () => {
  let browser;
  let demo;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    if (demo && demo.child.exitCode === null && demo.child.signalCode === null) {
      demo.child.kill('SIGTERM');
      await demo.exited;
    }
  });

  it('walks from sign-in to "Bereit", saves the pairing file and quits', async () => {
    demo = await startDemo();
    assert.deepEqual([demo.host, demo.user, demo.password], ['10.77.0.2', 'qvadmin', "Pa'ss w$rd"], demo.output());
    // The page asks for the status every 1.5 seconds; the import, starting the container and the
    // helper's readiness take a few seconds here so that the page can show those steps as well.
    onNas('cd /var/lib/qvnas/docker/knobs && echo 3 >delay-load && echo 4 >delay-run && echo 5 >helper-not-ready-seconds');
    const opened = await openPage(browser);
    const { page } = opened;
    const trail = await recordProgress(page);
    const text = (selector) => page.locator(selector).evaluate((el) => el.textContent);
    await gotoSecret(page, demo.url);
    await whenStarted(page);

    await page.fill('#host', demo.host);
    await page.fill('#user', demo.user);
    await page.fill('#password', demo.password);
    await page.click('#connect');
    await page.locator('#confirm-nas').waitFor({ timeout: 90000 });
    await page.click('#confirm-nas');
    await page.locator('.page[data-step="1"]').waitFor({ timeout: 90000 });

    const choose = async (button, share, wanted) => {
      await page.click(button);
      await page.locator('#folder-list button').filter({ has: page.locator('.folder-name', { hasText: new RegExp(`^▸ ${share}$`) }) }).click();
      await page.waitForFunction((p) => document.getElementById('browse-path').textContent === p, wanted);
      await page.click('#choose-folder');
    };
    await choose('#pick-movies', 'Filme', '/volume1/Filme');
    await choose('#pick-series', 'Serien', '/volume2/Serien');
    assert.equal(await page.isChecked('#automatic'), true);
    await page.click('#review');
    await page.locator('.page[data-step="2"]').waitFor();
    assert.equal(
      await text('#install-explanation'),
      'Das fertige Helper-Image ist in diesem Installer enthalten. Wir übertragen es direkt auf dein NAS und importieren es. Bitte Computer und Assistent bis „Bereit“ geöffnet lassen. Danach kannst du SSH wieder ausschalten.',
    );
    await page.click('#install');

    // The demo's image (about 100 MiB over a home network's rate) takes some seconds: the
    // transfer is seen with its percentage part way. Reloading the tab while the installation
    // runs comes back to the progress and keeps polling.
    await page.waitForFunction(() => {
      const percent = Number(document.getElementById('install-activity').getAttribute('aria-valuenow'));
      const active = document.querySelector('#install-stages li.active');
      return active?.textContent === 'Übertragen' && percent > 0 && percent < 100;
    }, null, { timeout: 120000 });
    await shoot(page, 'demo-06-progress');
    await page.reload();
    await page.locator('.page[data-step="2"]').waitFor();
    await page.waitForFunction(() => document.getElementById('phase').textContent !== '', null, { timeout: 30000 });
    assert.ok(await page.isDisabled('#install'));

    await page.locator('.page[data-step="3"]').waitFor({ timeout: 300000 });
    await shoot(page, 'demo-07-ready');

    // The progress went through the stages in order: five without the download, the analysis
    // sixth because it is switched on; the counter and the marks follow the phase.
    // The stage marked active is what really happens: the transfer reports under the phase
    // "Installieren", and its stage is "Übertragen" until the image is across.
    const running = trail.filter((s) => s.stages.length > 0 && s.active.length === 1 && STAGES.includes(s.active[0]));
    const seen = new Set(running.map((s) => s.active[0]));
    for (const stage of ['Prüfen', 'Übertragen', 'Installieren', 'Starten', 'Verbindung prüfen']) assert.ok(seen.has(stage), `${stage}: ${JSON.stringify(trail)}`);
    const percents = new Set(running.filter((s) => s.active[0] === 'Übertragen' && s.percent !== null).map((s) => s.percent));
    assert.ok(percents.size >= 3, `the transfer's bar moved: ${[...percents]}`);
    let previous = -1;
    for (const state of running) {
      const index = STAGES.indexOf(state.active[0]);
      assert.ok(index >= previous, `stages out of order: ${JSON.stringify(trail)}`);
      previous = index;
      assert.deepEqual(state.stages, STAGES);
      assert.equal(state.step, `Schritt ${index + 1} von ${STAGES.length}`);
      assert.deepEqual(state.done, STAGES.slice(0, index));
      assert.ok([state.phase, 'Übertragen'].includes(state.active[0]), `active stage beside its phase: ${JSON.stringify(state)}`);
    }
    const last = trail.at(-1);
    assert.deepEqual([last.phase, last.step, last.done, last.active], ['Bereit', 'Installation läuft …', [], []]);

    const status = await page.evaluate(async () => {
      // The bearer value as the page derives it from the session token.
      const encoder = new TextEncoder();
      const key = await crypto.subtle.importKey('raw', encoder.encode(sessionStorage.getItem('qv-installer-session')), { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
      const mac = new Uint8Array(await crypto.subtle.sign('HMAC', key, encoder.encode('quorvia-bearer')));
      const bearer = Array.from(mac, (byte) => byte.toString(16).padStart(2, '0')).join('');
      const answer = await fetch('/api/status', { headers: { Authorization: `Bearer ${bearer}` } });
      return answer.json();
    });
    assert.equal(status.ready, true);
    const pairing = status.connection;
    assert.equal(await text('#helper-url'), `http://${pairing.host}:${pairing.port}`);
    assert.equal(await text('#helper-url'), 'http://10.77.0.2:9487');
    assert.equal(await page.inputValue('#token'), pairing.token);
    assert.deepEqual(JSON.parse(onNas('cat /volume1/docker/quorvia-helper/Quorvia-Verbindung.json')), pairing);

    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#save-connection')]);
    assert.equal(download.suggestedFilename(), 'Quorvia-Verbindung.json');
    assert.equal(readFileSync(await download.path(), 'utf8'), `${JSON.stringify(pairing, null, 2)}\n`);

    // After success a reload shows the result again with the same access key.
    await page.reload();
    await page.locator('.page[data-step="3"]').waitFor();
    assert.equal(await page.inputValue('#token'), pairing.token);

    await page.click('#finish');
    await page.waitForFunction(() => document.getElementById('quit').disabled);
    assert.deepEqual(await demo.exited, { code: 0, signal: null }, demo.output());
    await opened.close();
  });
});
