// Accessibility of the page against the scripted stand-in server: an axe-core scan of every
// screen of the wizard at desktop and phone width in both languages, and the whole wizard walked
// with the keyboard alone.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { ARTIFACTS_DIR, fakeSession, launchBrowser, whenStarted } from './harness.mjs';
import { CSP, EMPTY_STATUS, running, stopped, transferDetail } from './fake-assistant.mjs';

const require = createRequire(import.meta.url);
const AXE_SOURCE = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

const HOST = '192.168.178.110';
const FINGERPRINT = 'SHA256:4KxvQ3m1pTbq9n0Jc5y2ZsD8wLr6uVhA7eGfN1oBiXk';
const CONNECTION = {
  schema: 1,
  platform: 'ugreen',
  host: HOST,
  port: 9487,
  token: 'b'.repeat(32) + '0123456789abcdef0123456789abcdef',
  project: '/volume1/docker/quorvia-helper',
  movies: '/volume1/Filme',
  series: '',
  movieFolders: ['/volume1/Filme'],
};
const FAILURE =
  'Der Container konnte nicht starten. Bitte prüfen, ob der Verbindungsport bereits belegt ist. Vorhandene Container und Dateien wurden nicht gelöscht.';
const READY = { phase: 'Bereit', detail: 'Helper installiert, gestartet und mit Zugriffsschlüssel geprüft.', running: false, ready: true, failed: false, connection: CONNECTION };

const WIDTHS = [
  [1280, 900],
  [390, 844],
];
const LANGUAGES = [
  ['de', { locale: 'de-DE', languages: ['de-DE'] }],
  ['en', { locale: 'en-US', languages: ['en-US'] }],
];

// The first connect is asked to confirm the host key; the confirmed one signs in.
function trustOnFirstContact(script) {
  script.connect = (body) =>
    body.fingerprint === FINGERPRINT
      ? [200, { connected: true, folders: script.folders[''] }]
      : [409, { fingerprint: FINGERPRINT, changed: false, error: 'NAS-Identität muss bestätigt werden' }];
}

const folderButton = (page, name) => page.locator('#folder-list button').filter({ has: page.locator('.folder-name', { hasText: new RegExp(`^▸ ${name}$`) }) });
const showing = (page, step) => page.locator(`.page[data-step="${step}"]`).waitFor();

async function signIn(page) {
  await page.fill('#host', HOST);
  await page.fill('#user', 'qvadmin');
  await page.fill('#password', 'secret');
  await page.click('#connect');
  await showing(page, 1);
}

async function openFolder(page, names) {
  await page.click('#pick-movies');
  await folderButton(page, 'Filme').waitFor();
  for (const name of names) await folderButton(page, name).click();
  if (names.length) await page.waitForFunction((want) => document.getElementById('browse-path').textContent === want, `/volume1/${names.join('/')}`);
}

async function chooseMovies(page) {
  await openFolder(page, ['Filme']);
  await page.click('#choose-folder');
  await page.locator('#folder-dialog').waitFor({ state: 'hidden' });
}

async function toInstall(page) {
  await signIn(page);
  await chooseMovies(page);
  await page.click('#review');
  await showing(page, 2);
  await page.click('#install');
}

// Every screen a user meets, each reached on a fresh page: the one list the scan walks.
// NAS units as the network search reports them: SSH on, off (with its help) and silent.
const UNITS = [
  { name: 'Buero-NAS', platform: 'qnap', model: 'TS-464C', addresses: ['192.168.178.12'], host: 'qnap-buero.local', ssh: false },
  { name: 'DiskStation', platform: 'synology', model: 'DS920+', addresses: ['192.168.178.11'], host: 'diskstation.local', ssh: true },
  { name: 'UGREEN-Wohnzimmer', platform: 'ugreen', model: 'DXP4800', addresses: ['192.168.178.13'], host: 'dxp4800.local', ssh: null },
];

const SCREENS = [
  { name: 'sign-in', reach: async () => {} },
  {
    name: 'sign-in with NAS units found',
    script: (script) => {
      script.discover = () => [200, { units: UNITS }];
    },
    reach: async (page) => {
      await page.locator('#discovery-list .unit-help a').first().waitFor();
    },
  },
  {
    name: 'sign-in refused',
    script: (script) => {
      script.connect = () => [400, { error: 'Bitte NAS-Adresse, Benutzer und Passwort prüfen.' }];
    },
    reach: async (page) => {
      await page.fill('#host', HOST);
      await page.fill('#user', 'qvadmin');
      await page.fill('#password', 'wrong');
      await page.click('#connect');
      await page.waitForFunction(() => document.getElementById('error').textContent !== '');
    },
  },
  {
    name: 'trust question',
    script: trustOnFirstContact,
    reach: async (page) => {
      await page.fill('#host', HOST);
      await page.fill('#user', 'qvadmin');
      await page.fill('#password', 'secret');
      await page.click('#connect');
      await page.locator('#confirm-nas').waitFor();
    },
  },
  {
    name: 'changed host key',
    script: (script) => {
      script.connect = () => [409, { fingerprint: FINGERPRINT, changed: true, error: 'NAS-Identität muss bestätigt werden' }];
    },
    reach: async (page) => {
      await page.fill('#host', HOST);
      await page.fill('#user', 'qvadmin');
      await page.fill('#password', 'secret');
      await page.click('#connect');
      await page.locator('#trust').waitFor();
    },
  },
  {
    name: 'media folders',
    reach: async (page) => {
      await signIn(page);
      await chooseMovies(page);
      await page.click('.page[data-step="1"] summary');
    },
  },
  {
    name: 'share dialog',
    reach: async (page) => {
      await signIn(page);
      await openFolder(page, []);
    },
  },
  {
    name: 'folder dialog',
    reach: async (page) => {
      await signIn(page);
      await openFolder(page, ['Filme', 'Drama']);
    },
  },
  {
    name: 'folder dialog refusal',
    script: (script) => {
      delete script.folders['/volume1/Serien'];
    },
    reach: async (page) => {
      await signIn(page);
      await page.click('#pick-series');
      await folderButton(page, 'Serien').click();
      await page.waitForFunction(() => document.getElementById('folder-error').textContent !== '');
    },
  },
  {
    name: 'review',
    reach: async (page) => {
      await signIn(page);
      await chooseMovies(page);
      await page.click('#review');
      await showing(page, 2);
    },
  },
  {
    name: 'progress',
    script: (script) => {
      script.statuses = [{ ...EMPTY_STATUS }, running('transfer', transferDetail(100, 459))];
    },
    reach: async (page) => {
      await toInstall(page);
      await page.waitForFunction(() => document.getElementById('detail').textContent.includes('459'));
    },
  },
  {
    name: 'failure',
    script: (script) => {
      script.statuses = [{ ...EMPTY_STATUS }, stopped(FAILURE)];
    },
    reach: async (page) => {
      await toInstall(page);
      await page.locator('#restart').waitFor();
    },
  },
  {
    name: 'result',
    script: (script) => {
      script.statuses = [{ ...EMPTY_STATUS }, READY];
    },
    reach: async (page) => {
      await toInstall(page);
      await showing(page, 3);
    },
  },
  {
    name: 'closed',
    reach: async (page) => {
      await page.click('#quit');
      await page.waitForFunction(() => document.getElementById('quit').disabled);
    },
  },
];

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function session(t, options = {}) {
  const s = await fakeSession(browser, t, options);
  // The scan runs under the page's own policy, exactly as served.
  assert.equal(s.response.headers()['content-security-policy'], CSP);
  await whenStarted(s.page);
  return s;
}

// axe-core goes in through the DevTools protocol (page.evaluate), not as a script element, so
// the page's content security policy stays as it is; the harness fails on any violation of it.
async function scan(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(AXE_SOURCE);
  return page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    const ids = (list) => list.map((rule) => rule.id);
    return {
      version: window.axe.version,
      // A rule with passing and doubtful nodes is listed twice.
      rules: [...new Set([...ids(result.passes), ...ids(result.violations), ...ids(result.incomplete), ...ids(result.inapplicable)])],
      violations: result.violations.map((rule) => ({
        id: rule.id,
        impact: rule.impact,
        help: rule.help,
        nodes: rule.nodes.map((node) => node.target.join(' ')),
      })),
      incomplete: ids(result.incomplete),
    };
  });
}

describe('axe-core scan', () => {
  const report = { axe: '', scans: [], screens: new Set(), rules: new Set(), violations: 0 };
  after(() => {
    if (report.scans.length === 0) return;
    mkdirSync(ARTIFACTS_DIR, { recursive: true });
    const summary = {
      axe: report.axe,
      screens: report.screens.size,
      scans: report.scans.length,
      rulesRun: report.rules.size,
      violations: report.violations,
      perScan: report.scans,
    };
    writeFileSync(path.join(ARTIFACTS_DIR, 'accessibility.json'), `${JSON.stringify(summary, null, 2)}\n`);
  });

  for (const [language, options] of LANGUAGES) {
    for (const screen of SCREENS) {
      it(`finds nothing on "${screen.name}" in ${language} at ${WIDTHS.map(([w]) => w).join(' and ')} px`, async (t) => {
        const s = await session(t, { ...options, script: screen.script });
        await screen.reach(s.page);
        assert.equal(await s.page.evaluate(() => document.documentElement.lang), language);
        const found = [];
        for (const [width, height] of WIDTHS) {
          await s.page.setViewportSize({ width, height });
          const result = await scan(s.page);
          report.axe = result.version;
          report.screens.add(screen.name);
          for (const rule of result.rules) report.rules.add(rule);
          report.violations += result.violations.length;
          report.scans.push({ screen: screen.name, language, width, rules: result.rules.length, violations: result.violations.map((v) => v.id), incomplete: result.incomplete });
          // A scan that ran no rules would pass anything.
          assert.ok(result.rules.includes('color-contrast') && result.rules.includes('select-name'), 'the WCAG rules ran');
          for (const v of result.violations) found.push(`${width} px: ${v.id} (${v.impact}) ${v.help}: ${v.nodes.join(', ')}`);
        }
        assert.deepEqual(found, []);
        await s.finish();
      });
    }
  }
});

// Where the keyboard focus is and whether a sighted keyboard user can see it.
function focusNow(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body || el === document.documentElement) return { where: 'nowhere', visible: false };
    const where = el.id ? `#${el.id}` : `${el.tagName.toLowerCase()} "${el.textContent.trim().slice(0, 40)}"`;
    const style = getComputedStyle(el);
    const rect = el.getBoundingClientRect();
    const outline = style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 2;
    const shown = el.checkVisibility() && rect.width > 0 && rect.height > 0 && rect.bottom > 0 && rect.top < innerHeight;
    return { where, visible: shown && !el.disabled && el.matches(':focus-visible') && outline };
  });
}

async function press(page, key) {
  await page.keyboard.press(key);
  const focus = await focusNow(page);
  assert.ok(focus.visible, `focus visible after ${key} (focus: ${focus.where})`);
  return focus;
}

// Tab (or Shift+Tab) until the focus is on `selector`; every stop on the way must show it.
async function tabTo(page, selector, key = 'Tab') {
  for (let i = 0; i < 40; i += 1) {
    await press(page, key);
    if (await page.evaluate((s) => document.activeElement?.matches(s) ?? false, selector)) return;
  }
  assert.fail(`${selector} cannot be reached with ${key}`);
}

async function expectFocus(page, selector, what) {
  await page.waitForFunction((s) => document.activeElement?.matches(s) ?? false, selector, { timeout: 5000 }).catch(() => {});
  const focus = await focusNow(page);
  assert.ok(await page.evaluate((s) => document.activeElement?.matches(s) ?? false, selector), `${what} (focus: ${focus.where})`);
  assert.ok(focus.visible, `focus visible: ${what} (focus: ${focus.where})`);
}

// What assistive technology reads out: every change of a visible live region's text.
function recordAnnouncements(page) {
  return page.evaluate(() => {
    window.__announced = [];
    const live = '[aria-live]:not([aria-live="off"]), [role="status"], [role="alert"], [role="log"]';
    new MutationObserver((changes) => {
      const regions = new Set();
      for (const change of changes) {
        const node = change.target.nodeType === Node.ELEMENT_NODE ? change.target : change.target.parentElement;
        const region = node?.closest(live);
        if (region) regions.add(region);
      }
      for (const region of regions) {
        if (region.checkVisibility()) window.__announced.push({ region: region.id, text: region.textContent });
      }
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
}

describe('keyboard only', () => {
  // The phases that follow the first one, which the progress box shows when it takes the focus.
  const PHASE_CHANGES = ['Übertragen', 'Installieren', 'Starten', 'Verbindung prüfen'];
  for (const [language, options, [width, height]] of [
    ['de', LANGUAGES[0][1], WIDTHS[0]],
    ['en', LANGUAGES[1][1], WIDTHS[1]],
  ]) {
    it(`walks from sign-in to the result in ${language} at ${width} px with Tab, Shift+Tab, Enter, Space and Escape`, async (t) => {
      const s = await session(t, {
        ...options,
        script: (script) => {
          trustOnFirstContact(script);
          script.discover = () => [200, { units: UNITS }];
          script.statuses = [
            { ...EMPTY_STATUS },
            running('check', 'Medienordner und vorhandene Installationen werden geprüft.'),
            running('transfer', transferDetail(100, 459)),
            running('transfer', transferDetail(300, 459)),
            running('install', 'Das übertragene Image wird geprüft und in Docker importiert. Bitte den Assistenten geöffnet lassen.'),
            running('start', 'Der Helper wird gestartet und für den automatischen Neustart eingerichtet.'),
            running('verify', 'Helper installiert, gestartet und mit Zugriffsschlüssel geprüft.'),
            READY,
          ];
        },
      });
      const { page } = s;
      await page.setViewportSize({ width, height });

      // Sign-in: a NAS found on the network chosen with Enter fills make and address; the
      // search again and the help of a unit whose SSH is off are reachable too.
      await page.locator('#discovery-list .unit').first().waitFor();
      await tabTo(page, '#discover-again');
      await tabTo(page, '#discovery-list li:nth-child(1) .unit-help a');
      await tabTo(page, '#discovery-list li:nth-child(2) .unit');
      await press(page, 'Enter');
      assert.equal(await page.getAttribute('[data-platform="synology"]', 'aria-pressed'), 'true');
      assert.equal(await page.inputValue('#host'), '192.168.178.11');
      await tabTo(page, '[data-platform="ugreen"]', 'Shift+Tab');
      await tabTo(page, '[data-platform="synology"]');
      await press(page, 'Space');
      assert.equal(await page.getAttribute('[data-platform="synology"]', 'aria-pressed'), 'true');
      await tabTo(page, '#host');
      await page.keyboard.press('Control+A');
      await page.keyboard.type(HOST);
      await tabTo(page, '#user');
      await page.keyboard.type('qvadmin');
      await tabTo(page, '#password');
      await page.keyboard.type('secret');
      await tabTo(page, '#connect');
      await press(page, 'Enter');

      // The trust question takes the focus; its answer, the one primary button on view, is the
      // next Tab.
      await page.locator('#confirm-nas').waitFor();
      await expectFocus(page, '#trust', 'the trust question has the focus');
      assert.equal(await page.locator('#connect').isVisible(), false, 'no second primary button beside the answer');
      await tabTo(page, '#confirm-nas');
      await press(page, 'Enter');
      await showing(page, 1);
      await expectFocus(page, '.page[data-step="1"] h2', 'the folder page starts at its heading');
      assert.equal(s.fake.apiRequests('connect').at(-1).body.fingerprint, FINGERPRINT);

      // The folder dialog takes the focus, Escape gives it back to the button that opened it.
      await tabTo(page, '#pick-movies');
      await press(page, 'Enter');
      await folderButton(page, 'Filme').waitFor();
      assert.ok(await page.evaluate(() => document.getElementById('folder-dialog').matches(':modal')));
      await expectFocus(page, '#folder-dialog *', 'the dialog has the focus');
      await press(page, 'Escape');
      await page.locator('#folder-dialog').waitFor({ state: 'hidden' });
      await expectFocus(page, '#pick-movies', 'focus back on the opener after Escape');

      await press(page, 'Enter');
      await folderButton(page, 'Filme').waitFor();
      await expectFocus(page, '#folder-dialog *', 'the dialog has the focus again');
      await tabTo(page, '#folder-list .folder-item');
      assert.equal(await page.evaluate(() => document.activeElement.querySelector('.folder-name').textContent), '▸ Filme');
      await press(page, 'Enter');
      await page.waitForFunction(() => document.getElementById('browse-path').textContent === '/volume1/Filme');
      await expectFocus(page, '#folder-dialog *', 'the focus stays in the dialog when a folder opens');
      await tabTo(page, '#choose-folder');
      await press(page, 'Enter');
      await page.locator('#folder-dialog').waitFor({ state: 'hidden' });
      await expectFocus(page, '#pick-movies', 'focus back on the opener after the choice');
      assert.deepEqual(await page.locator('#movies-path .folder-path').allTextContents(), ['/volume1/Filme']);

      // Review and installation.
      await tabTo(page, '#review');
      await press(page, 'Enter');
      await showing(page, 2);
      await expectFocus(page, '.page[data-step="2"] h2', 'the installation page starts at its heading');
      await recordAnnouncements(page);
      await tabTo(page, '#install');
      await press(page, 'Enter');
      await expectFocus(page, '#installation-progress', 'the progress takes the focus from the disabled button');
      const first = await page.evaluate(() => i18n.t('Prüfen'));
      assert.ok((await page.locator('#installation-progress').innerText()).includes(first), 'the progress box shows the first phase');
      await showing(page, 3);
      await expectFocus(page, '.page[data-step="3"] h2', 'the result page starts at its heading');
      assert.equal(await page.inputValue('#token'), CONNECTION.token);

      // Every phase change was read out as the phase's name, each text once: the second transfer
      // report is news, the once-a-second refresh of an unchanged line is not.
      const announced = await page.evaluate(() => window.__announced);
      for (const phase of PHASE_CHANGES) {
        const spoken = await page.evaluate((p) => i18n.t(p), phase);
        assert.ok(
          announced.some((a) => a.text.trim() === spoken),
          `phase ${spoken} announced (${JSON.stringify(announced.map((a) => `${a.region}: ${a.text}`))})`,
        );
      }
      const repeated = announced.filter((a, i) => announced.slice(0, i).some((b) => b.region === a.region) && announced.findLast((b, j) => j < i && b.region === a.region).text === a.text);
      assert.deepEqual(repeated, [], 'no live region read out the same text twice in a row');
      await s.finish();
    });
  }
});
