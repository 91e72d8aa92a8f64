// Shared pieces of the browser tests: headless chromium, pages that record every console error
// and content-security-policy violation, screenshots at desktop and phone width.
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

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
