// The page served by the real assistant executable: token pickup, the assistant's own headers
// and version, refusals that arrive as plain text, a refused sign-in, quitting the process, and a
// process that took the port after the assistant ended.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHmac } from 'node:crypto';
import { existsSync, readFileSync, statSync } from 'node:fs';
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';
import { CSP } from './fake-assistant.mjs';

// The assistant's version as package.json states it (a test of its own keeps that equal to the
// build's).
const VERSION = JSON.parse(readFileSync(new URL('../../package.json', import.meta.url), 'utf8')).version;
import { gotoSecret, launchBrowser, openPage, shoot, startAssistant, whenStarted } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function withAssistant(t, options = {}) {
  const assistant = await startAssistant();
  t.after(() => assistant.stop());
  const opened = await openPage(browser, options);
  t.after(() => opened.context.close().catch(() => {}));
  return { assistant, page: opened.page, finish: () => opened.close() };
}

const text = (page, selector) => page.locator(selector).evaluate((el) => el.textContent);

describe('page from the assistant', () => {
  it('is served with the assistant headers, takes the token and shows the version', async (t) => {
    const s = await withAssistant(t);
    const response = await gotoSecret(s.page, s.assistant.url);
    assert.equal(response.status(), 200);
    assert.equal(response.headers()['content-security-policy'], CSP);
    assert.equal(response.headers()['x-content-type-options'], 'nosniff');
    await whenStarted(s.page);
    assert.equal(await text(s.page, '#version'), VERSION);
    assert.ok(!s.page.url().includes('#'), 'no fragment left');
    const stored = await s.page.evaluate(() => sessionStorage.getItem('qv-installer-session'));
    assert.ok(stored === s.assistant.token, 'the session token is in session storage');
    // Fresh assistant: the empty progress record keeps the page on the sign-in step.
    assert.ok(await s.page.locator('.page[data-step="0"]').isVisible());
    assert.ok(await s.page.locator('[data-platform="ugreen"][aria-pressed="true"]').isVisible());
    assert.equal(await text(s.page, '#install-explanation'), 'Wir laden das fertige Helper-Image von quorvia.example, prüfen es und übertragen es direkt auf dein NAS. Bitte Computer und Assistent bis „Bereit“ geöffnet lassen. Danach kannst du SSH wieder ausschalten.');
    await shoot(s.page, 'assistant-01-sign-in');
    await s.page.reload();
    await whenStarted(s.page);
    await s.finish();
  });

  // A second start while one runs: it asks the running one to open its page again and ends,
  // so no second assistant installs beside the first.
  it('hands a second start over to the running assistant, whose page opens again', async (t) => {
    const s = await withAssistant(t);
    const first = s.assistant.launchUrl;
    const second = spawn(process.env.QV_ASSISTANT, ['-listen', '127.0.0.1:0'], { env: { ...s.assistant.env, PATH: '/usr/bin:/bin' }, stdio: 'ignore' });
    const ended = await new Promise((resolve) => second.once('exit', (code, signal) => resolve({ code, signal })));
    assert.deepEqual(ended, { code: 0, signal: null }, 'the second start ends at once');
    const end = Date.now() + 10000;
    while (s.assistant.lastLaunch() === first && Date.now() < end) await sleep(50);
    const again = s.assistant.lastLaunch();
    assert.notEqual(again, first, 'the running assistant opened a new launch page');
    await s.page.goto(again);
    await whenStarted(s.page);
    assert.equal(await s.page.evaluate(() => sessionStorage.getItem('qv-installer-session')), s.assistant.token);
    assert.ok(s.assistant.running());
    await s.finish();
  });

  it('is reached through the launch page the opener was given, which then goes', async (t) => {
    const s = await withAssistant(t);
    const launch = s.assistant.launchUrl;
    assert.ok(launch.startsWith(`file://${s.assistant.home}/`), 'the launch page lies in the home folder');
    assert.ok(!launch.includes(s.assistant.token), 'the opener is given no token');
    const file = fileURLToPath(launch);
    assert.equal(statSync(file).mode & 0o777, 0o600);
    await s.page.goto(launch);
    await s.page.waitForURL((url) => url.origin === s.assistant.origin);
    await whenStarted(s.page);
    assert.equal(await text(s.page, '#version'), VERSION);
    const stored = await s.page.evaluate(() => sessionStorage.getItem('qv-installer-session'));
    assert.ok(stored === s.assistant.token, 'the session token arrived in session storage');
    assert.ok(!s.page.url().includes('#'), 'no fragment left');
    assert.ok(!existsSync(file), 'the first API request removed the launch page');
    await s.finish();
  });

  for (const [name, options, want] of [
    ['German', { locale: 'de-DE' }, 'Dieser Tab gehört nicht zum laufenden Assistenten: Bitte den Tab verwenden, den der Assistent beim Start geöffnet hat, oder den Assistenten neu starten; eine begonnene Einrichtung wird dann fortgesetzt.'],
    ['English', { languages: ['fr-FR'] }, 'This tab does not belong to the running assistant: please use the tab the assistant opened when it started, or start the assistant again; a setup already begun then continues.'],
  ]) {
    it(`shows the refusal of a tab without token in ${name}`, async (t) => {
      const s = await withAssistant(t, options);
      await s.page.goto(`${s.assistant.origin}/`);
      await s.page.waitForFunction(() => document.getElementById('error').textContent !== '');
      assert.equal(await text(s.page, '#error'), want);
      assert.equal(await text(s.page, '#version'), '–');
      await s.finish();
    });
  }

  it('shows a refused sign-in beside the button, with its kind', async (t) => {
    const s = await withAssistant(t, { languages: ['en-US'] });
    await gotoSecret(s.page, s.assistant.url);
    await whenStarted(s.page);
    // A loopback address is no NAS on the home network; nothing leaves this machine.
    await s.page.fill('#host', '127.0.0.1');
    await s.page.fill('#user', 'admin');
    await s.page.fill('#password', 'not-a-real-password');
    await s.page.click('#connect');
    await s.page.waitForFunction(() => document.getElementById('error').textContent !== '');
    assert.equal(await text(s.page, '#error'), 'Please use the local NAS address on your home network.');
    assert.ok(await s.page.locator('#login .actions').evaluate((row) => {
      let before = row.previousElementSibling;
      while (before && before.hidden) before = before.previousElementSibling;
      return before?.id === 'error';
    }));
    assert.equal(await s.page.evaluate(() => document.getElementById('access-help').open), false);
    assert.ok(await s.page.isEnabled('#connect'));
    assert.equal(await s.page.inputValue('#password'), 'not-a-real-password', 'the password stays for a retry');
    await s.page.selectOption('#language', 'de');
    assert.equal(await text(s.page, '#error'), 'Bitte die lokale NAS-Adresse im Heimnetz verwenden.');
    await shoot(s.page, 'assistant-01-sign-in-refused');
    await s.finish();
  });

  it('ends the assistant on quit and leaves only the closing text', async (t) => {
    const s = await withAssistant(t);
    await gotoSecret(s.page, s.assistant.url);
    await whenStarted(s.page);
    await s.page.click('#quit');
    await s.page.waitForFunction(() => document.getElementById('quit').disabled);
    assert.equal(await s.page.locator('.card').innerText(), 'Der Assistent ist beendet. Du kannst dieses Fenster schließen.');
    assert.equal(await s.page.evaluate(() => sessionStorage.getItem('qv-installer-session')), null);
    const ended = await Promise.race([s.assistant.exited, new Promise((resolve) => setTimeout(() => resolve('still running'), 10000))]);
    assert.deepEqual(ended, { code: 0, signal: null });
    await shoot(s.page, 'assistant-07-closed');
    await s.finish();
  });

  // After the assistant has ended, another program may take its port. It has seen the page's
  // requests (the bearer value), so it answers the challenge as best it can from them; the page
  // must still send it neither the password nor the sign-in.
  it('sends no password to a process that took the port after the assistant ended', async (t) => {
    const s = await withAssistant(t);
    await gotoSecret(s.page, s.assistant.url);
    await whenStarted(s.page);
    const port = Number(new URL(s.assistant.origin).port);
    await s.assistant.stop();

    const seen = [];
    const standIn = createServer((req, res) => {
      const chunks = [];
      req.on('data', (c) => chunks.push(c));
      req.on('end', () => {
        const body = Buffer.concat(chunks).toString('utf8');
        seen.push({ route: req.url, headers: JSON.stringify(req.headers), body });
        const bearer = (req.headers.authorization ?? '').replace(/^Bearer /, '');
        let nonce = '';
        try {
          nonce = String(JSON.parse(body).nonce ?? '');
        } catch {
          // not a challenge
        }
        res.setHeader('Content-Type', 'application/json; charset=utf-8');
        res.end(JSON.stringify({ proof: createHmac('sha256', bearer).update(nonce).digest('hex'), connected: true, folders: [] }));
      });
    });
    await new Promise((resolve, reject) => {
      standIn.once('error', reject);
      standIn.listen(port, '127.0.0.1', resolve);
    });
    t.after(() => new Promise((resolve) => {
      standIn.closeAllConnections();
      standIn.close(() => resolve());
    }));

    const password = 'Geheim-7f3Kq9-nicht-weitergeben';
    await s.page.fill('#host', '192.168.178.110');
    await s.page.fill('#user', 'admin');
    await s.page.fill('#password', password);
    await s.page.click('#connect');
    // Either the page refuses, or it believed the stand-in and went on to the folders.
    await s.page.waitForFunction(() => document.getElementById('error').textContent !== '' || !document.querySelector('[data-step="1"]').hidden);
    for (const r of seen) {
      assert.ok(!r.body.includes(password) && !r.headers.includes(password), `no password at the stand-in (${r.route})`);
      assert.ok(!r.body.includes(s.assistant.token) && !r.headers.includes(s.assistant.token), `no session token at the stand-in (${r.route})`);
    }
    assert.deepEqual(seen.map((r) => r.route), ['/api/challenge'], 'only the challenge reached the stand-in');
    assert.equal(await text(s.page, '#error'), 'Der Assistent wurde beendet. Das Passwort wurde nicht gesendet. Bitte den Assistenten neu starten.');
    // The sign-in stays locked: nothing more can be sent from it.
    for (const selector of ['#connect', '#password', '#host', '#user', '[data-platform="synology"]']) {
      assert.ok(await s.page.isDisabled(selector), `${selector} is locked`);
    }
    assert.equal(await s.page.inputValue('#password'), '');
    await s.page.locator('#login').evaluate((form) => form.requestSubmit());
    await new Promise((resolve) => setTimeout(resolve, 300));
    assert.equal(seen.length, 1, 'a locked form sends nothing');
    await shoot(s.page, 'assistant-08-ended');
    await s.finish();
  });
});
