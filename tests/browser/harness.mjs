// Shared pieces of the browser tests: headless chromium, pages that record every console error
// and content-security-policy violation, screenshots at desktop and phone width.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import { bearerFor, sampleTree, startFakeAssistant } from './fake-assistant.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const SOURCE_DIR = path.resolve(here, '..', '..');
export const ASSETS_DIR = path.join(SOURCE_DIR, 'assets');
export const ARTIFACTS_DIR = process.env.QV_BROWSER_ARTIFACTS || path.join(here, 'artifacts');

const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];

// Playwright starts chromium with a fresh temporary user-data-dir and removes it on close.
export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.QV_CHROMIUM || '/usr/bin/chromium',
    args: CHROMIUM_ARGS,
    headless: true,
  });
}

// Network log lines for API answers the page asked for and handles itself (refusals by design).
const EXPECTED_API_STATUS = /^Failed to load resource: the server responded with a status of (400|401|403|409)\b/;

export async function openPage(browser, options = {}) {
  const context = await browser.newContext({
    viewport: { width: 1280, height: 900 },
    locale: options.locale ?? 'de-DE',
    reducedMotion: options.reducedMotion ?? 'no-preference',
    acceptDownloads: true,
  });
  if (options.languages) {
    const languages = options.languages;
    await context.addInitScript((list) => {
      Object.defineProperty(Navigator.prototype, 'languages', { get: () => list.slice(), configurable: true });
      Object.defineProperty(Navigator.prototype, 'language', { get: () => list[0], configurable: true });
    }, languages);
  }
  if (options.savedLanguage) {
    await context.addInitScript((value) => {
      if (!sessionStorage.getItem('qv-test-seeded')) {
        localStorage.setItem('qv-helper-language', value);
        sessionStorage.setItem('qv-test-seeded', '1');
      }
    }, options.savedLanguage);
  }
  // Policy violations are also counted from the page's own event, not only from the console.
  await context.addInitScript(() => {
    window.__cspViolations = [];
    document.addEventListener('securitypolicyviolation', (event) => {
      window.__cspViolations.push(`${event.violatedDirective} ${event.blockedURI}`);
    });
  });
  const page = await context.newPage();
  const problems = [];
  const allowed = options.allowConsole ?? [];
  page.on('console', (message) => {
    if (message.type() !== 'error') return;
    const text = message.text();
    const where = message.location()?.url ?? '';
    if (EXPECTED_API_STATUS.test(text) && where.includes('/api/')) return;
    if (allowed.some((pattern) => pattern.test(text))) return;
    problems.push(`console: ${text} (${where})`);
  });
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  return {
    context,
    page,
    problems,
    async close() {
      const violations = await page.evaluate(() => window.__cspViolations ?? []).catch(() => []);
      for (const v of violations) problems.push(`csp: ${v}`);
      await context.close();
      assert.deepEqual(problems, [], 'no console error, page error or policy violation');
    },
  };
}

// One scripted stand-in server and one page for a test, both closed when the test ends (or
// earlier through `finish`). `options.script` adjusts the script; unless `options.goto` is
// false the page is opened at `options.url` or the server's own address (`response`).
export async function fakeSession(browser, t, options = {}) {
  const fake = await startFakeAssistant({ assetsDir: ASSETS_DIR });
  fake.script.folders = sampleTree();
  options.script?.(fake.script);
  const opened = await openPage(browser, options);
  let closed = false;
  const finish = async () => {
    if (closed) return;
    closed = true;
    try {
      await opened.close();
    } finally {
      await fake.close();
    }
  };
  t.after(() => finish().catch(() => {}));
  const response = options.goto === false ? null : await opened.page.goto(options.url ?? fake.url);
  return { fake, page: opened.page, problems: opened.problems, finish, response };
}

export async function shoot(page, name) {
  mkdirSync(ARTIFACTS_DIR, { recursive: true });
  const original = page.viewportSize();
  for (const [width, height] of [
    [1280, 900],
    [390, 844],
  ]) {
    await page.setViewportSize({ width, height });
    await page.screenshot({ path: path.join(ARTIFACTS_DIR, `${name}-${width}.png`), fullPage: true, animations: 'disabled' });
  }
  await page.setViewportSize(original);
}

// Waits until the page logic has started (the footer shows the version from /api/meta).
export async function whenStarted(page) {
  await page.waitForFunction(() => document.getElementById('version').textContent.trim() !== '–');
}

export const visibleText = (page, selector) => page.locator(selector).innerText();

// The real assistant executable, started as a user would start it but with a stand-in for the
// desktop's URL opener. The opener is given the launch page's file address (launchUrl); the
// stand-in reads the page address (and with it the session token) from that file.
// HOME and the configuration folder are fresh, so the known-hosts file starts empty.
export async function startAssistant({ home, env = {}, timeoutMs = 30000 } = {}) {
  const executable = process.env.QV_ASSISTANT;
  if (!executable) throw new Error('QV_ASSISTANT names the assistant executable');
  const dir = mkdtempSync(path.join(tmpdir(), 'qv-assistant-'));
  const bin = path.join(dir, 'bin');
  mkdirSync(bin);
  const urlFile = path.join(dir, 'url');
  for (const opener of ['xdg-open', 'open']) {
    writeFileSync(
      path.join(bin, opener),
      '#!/bin/sh\n' +
        `printf '%s\\n' "$1" > '${urlFile}.launch'\n` +
        `grep -o 'http://127\\.0\\.0\\.1:[0-9]*/#[0-9a-f]*' "\${1#file://}" | head -n 1 > '${urlFile}.tmp' && mv '${urlFile}.tmp' '${urlFile}'\n`,
      { mode: 0o755 },
    );
  }
  const userHome = home ?? path.join(dir, 'home');
  mkdirSync(userHome, { recursive: true });
  const child = spawn(executable, ['-listen', '127.0.0.1:0'], {
    env: { ...process.env, QV_NETWORK_SEARCH: 'off', PATH: `${bin}:${process.env.PATH}`, HOME: userHome, XDG_CONFIG_HOME: path.join(userHome, '.config'), ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  let ended = null;
  exited.then((e) => (ended = e));

  const deadline = Date.now() + timeoutMs;
  let url = '';
  while (!url) {
    if (ended) throw new Error(`the assistant ended before opening its page (${JSON.stringify(ended)}): ${output}`);
    if (Date.now() > deadline) {
      child.kill('SIGKILL');
      throw new Error('the assistant did not open its page in time');
    }
    if (existsSync(urlFile)) url = readFileSync(urlFile, 'utf8').trim();
    else await sleep(50);
  }
  const match = /^http:\/\/(127\.0\.0\.1:\d+)\/#([0-9a-f]{64})$/.exec(url);
  if (!match) throw new Error('the assistant opened an unexpected address');
  return {
    url,
    launchUrl: readFileSync(`${urlFile}.launch`, 'utf8').trim(),
    // The launch page the opener was given last (a later start asks for a new one).
    lastLaunch: () => readFileSync(`${urlFile}.launch`, 'utf8').trim(),
    env: { ...process.env, QV_NETWORK_SEARCH: 'off', HOME: userHome, XDG_CONFIG_HOME: path.join(userHome, '.config'), ...env },
    origin: `http://${match[1]}`,
    token: match[2],
    // What the page sends as its bearer token (never the token itself).
    bearer: bearerFor(match[2]),
    home: userHome,
    exited,
    output: () => output,
    running: () => ended === null,
    async stop() {
      if (ended === null) {
        child.kill('SIGTERM');
        await exited;
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Opens a URL that carries the session token without letting a failure message show it.
export async function gotoSecret(page, url) {
  try {
    return await page.goto(url);
  } catch (err) {
    throw new Error(String(err.message).replaceAll(/[0-9a-f]{64}/g, '<token>'));
  }
}
