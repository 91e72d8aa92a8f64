// The page in chromium against the scripted stand-in server: token pickup, languages, sign-in
// with host-key confirmation, folder dialog, review, installation progress, result and quit.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { setTimeout as sleep } from 'node:timers/promises';
import { fakeSession, launchBrowser, shoot, whenStarted, ASSETS_DIR } from './harness.mjs';
import { startFakeAssistant, EMPTY_STATUS, VERSION, STEPS, TEMPLATES, running, stopped, sentence, transferDetail, downloadDetail, problemBody } from './fake-assistant.mjs';

const HOST = '192.168.178.110';
const FINGERPRINT = 'SHA256:4KxvQ3m1pTbq9n0Jc5y2ZsD8wLr6uVhA7eGfN1oBiXk';
const CONNECTION = {
  schema: 1,
  platform: 'ugreen',
  host: HOST,
  port: 9487,
  token: 'a'.repeat(32) + '0123456789abcdef0123456789abcdef',
  project: '/volume1/docker/quorvia-helper',
  movies: '/volume1/Filme',
  series: '',
  movieFolders: ['/volume1/Filme'],
};
// What a tab without the running assistant's token says.
const OLD_TAB = 'Dieser Tab gehört nicht zum laufenden Assistenten: Bitte den Tab verwenden, den der Assistent beim Start geöffnet hat, oder den Assistenten neu starten; eine begonnene Einrichtung wird dann fortgesetzt.';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// One stand-in server and one page per test; `finish` checks that nothing reached the console.
const session = (t, options = {}) => fakeSession(browser, t, options);

async function until(condition, timeout = 10000) {
  const end = Date.now() + timeout;
  while (!condition()) {
    if (Date.now() > end) throw new Error('condition not reached in time');
    await sleep(20);
  }
}

const text = (page, selector) => page.locator(selector).evaluate((el) => el.textContent);
const isVisible = (page, selector) => page.locator(selector).isVisible();

// Fills the sign-in and sends it.
async function submitSignIn(page, password = "Pa'ss w$rd") {
  await page.fill('#host', HOST);
  await page.fill('#user', 'qvadmin');
  await page.fill('#password', password);
  await page.click('#connect');
}

async function signIn(page) {
  await submitSignIn(page);
  await page.locator('.page[data-step="1"]').waitFor();
}

const folderButton = (page, name) => page.locator('#folder-list button').filter({ has: page.locator('.folder-name', { hasText: new RegExp(`^▸ ${name}$`) }) });

async function addMovieFolder(page, names) {
  await page.click('#pick-movies');
  for (const name of names) await folderButton(page, name).click();
  await page.waitForFunction((want) => document.querySelector('#browse-path').textContent.endsWith(want), names.at(-1));
  await page.click('#choose-folder');
  await page.locator('#folder-dialog').waitFor({ state: 'hidden' });
}

async function throughToInstall(page, { automatic = true } = {}) {
  await signIn(page);
  await addMovieFolder(page, ['Filme']);
  if (!automatic) await page.uncheck('#automatic');
  await page.click('#review');
  await page.locator('.page[data-step="2"]').waitFor();
  await page.click('#install');
  await page.locator('#installation-progress').waitFor();
}

describe('session token', () => {
  it('takes exactly 64 lowercase hex characters from the fragment and removes the fragment', async (t) => {
    const s = await session(t);
    await whenStarted(s.page);
    const stored = await s.page.evaluate(() => sessionStorage.getItem('qv-installer-session'));
    assert.ok(stored === s.fake.token, 'the session token is in session storage');
    assert.equal(new URL(s.page.url()).hash, '');
    assert.ok(!s.page.url().includes('#'));
    assert.ok(s.fake.apiRequests('meta')[0].authorization === `Bearer ${s.fake.bearer}`, 'API requests carry the value derived from the token');
    assert.ok(s.fake.requests.every((r) => !r.authorization.includes(s.fake.token)), 'the token itself never leaves the page');
    assert.equal(await text(s.page, '#version'), VERSION);
    await shoot(s.page, '01-sign-in');

    // A reload without fragment keeps working from session storage.
    await s.page.reload();
    await whenStarted(s.page);
    assert.ok(s.fake.apiRequests('meta').at(-1).authorization === `Bearer ${s.fake.bearer}`, 'the token survives a reload');
    await s.finish();
  });

  const refused = [
    ['upper-case', (token) => token.toUpperCase()],
    ['63 characters', (token) => token.slice(1)],
    ['65 characters', (token) => `${token}0`],
  ];
  for (const [name, mangle] of refused) {
    it(`ignores a ${name} fragment`, async (t) => {
      const s = await session(t, { goto: false });
      const fragment = mangle(s.fake.token);
      await s.page.goto(`${s.fake.origin}/#${fragment}`);
      await s.page.waitForFunction(() => document.getElementById('error').textContent !== '');
      assert.equal(await s.page.evaluate(() => sessionStorage.getItem('qv-installer-session')), null);
      assert.ok(new URL(s.page.url()).hash === `#${fragment}`, 'the ignored fragment stays');
      assert.equal(s.fake.apiRequests('meta')[0].authorization.trim(), 'Bearer');
      // Refused for want of the token: the page says how to get back to the running assistant.
      assert.equal(await text(s.page, '#error'), OLD_TAB);
      await s.finish();
    });
  }

  // A tab opened by hand, or reloaded after its session storage went: the sign-in says the local
  // session is missing and offers the access help, sends nothing, and stays open.
  it('signs in from a tab without the token to nowhere and says the local session is missing', async (t) => {
    const s = await session(t, { goto: false });
    await s.page.goto(`${s.fake.origin}/`);
    await s.page.waitForFunction(() => document.getElementById('error').textContent !== '');
    await s.page.evaluate(() => {
      document.getElementById('error').textContent = '';
    });
    await s.page.fill('#host', HOST);
    await s.page.fill('#user', 'qvadmin');
    await s.page.fill('#password', "Pa'ss w$rd");
    await s.page.click('#connect');
    await s.page.waitForFunction(() => document.getElementById('error').textContent !== '');
    assert.equal(await text(s.page, '#error'), OLD_TAB);
    assert.equal(await s.page.evaluate(() => document.getElementById('access-help').open), false, 'no help that does not fit opens');
    assert.deepEqual(s.fake.apiRequests('challenge').concat(s.fake.apiRequests('connect')), [], 'nothing is sent');
    for (const selector of ['#connect', '#password', '#host', '#user', '[data-platform="synology"]']) {
      assert.ok(!(await s.page.isDisabled(selector)), `${selector} stays open`);
    }
    await s.finish();
  });

  // Nothing answers on the assistant's address any more (it has ended and its port is free): said
  // in German, with what to do; the form stays open.
  it('shows a sign-in that reaches nothing as the assistant gone, not the browser’s text', async (t) => {
    const s = await session(t, { allowConsole: [/ERR_CONNECTION_REFUSED/] });
    await whenStarted(s.page);
    await s.fake.close();
    await s.page.fill('#host', HOST);
    await s.page.fill('#user', 'qvadmin');
    await s.page.fill('#password', "Pa'ss w$rd");
    await s.page.click('#connect');
    await s.page.waitForFunction(() => document.getElementById('error').textContent !== '');
    const shown = await text(s.page, '#error');
    assert.equal(shown, 'Der Assistent läuft nicht mehr. Bitte ihn neu starten; eine begonnene Einrichtung wird beim nächsten Start fortgesetzt.');
    assert.ok(!(await s.page.isDisabled('#connect')), 'the form stays open');
    await s.finish();
  });

  it('translates the plain-text refusal on an English page', async (t) => {
    const s = await session(t, { locale: 'fr-FR', goto: false });
    await s.page.goto(`${s.fake.origin}/`);
    await s.page.waitForFunction(() => document.getElementById('error').textContent !== '');
    assert.equal(await text(s.page, '#error'), 'This tab does not belong to the running assistant: please use the tab the assistant opened when it started, or start the assistant again; a setup already begun then continues.');
    await s.finish();
  });
});

describe('language', () => {
  it('does not start the page logic without the catalog and says so in both languages', async (t) => {
    const s = await session(t, {
      allowConsole: [/status of 404/],
      script: (script) => {
        script.catalogMissing = true;
      },
    });
    await s.page.waitForFunction(() => document.getElementById('error').textContent !== '');
    assert.equal(await text(s.page, '#error'), 'Language files could not be loaded / Sprachdateien konnten nicht geladen werden.');
    assert.equal(await text(s.page, '#version'), '–');
    assert.equal(s.fake.requests.length, 0, 'no API request');
    // The form still goes nowhere.
    await s.page.fill('#host', HOST);
    await s.page.fill('#user', 'qvadmin');
    await s.page.fill('#password', 'secret');
    await s.page.click('#connect');
    assert.ok(!s.page.url().includes('secret'));
    assert.equal(s.fake.requests.length, 0);
    await s.finish();
  });

  const cases = [
    { name: 'German browser', options: { locale: 'de-DE' }, want: 'de' },
    { name: 'fr-FR then de-AT', options: { languages: ['fr-FR', 'de-AT'] }, want: 'de' },
    { name: 'fr-FR only', options: { languages: ['fr-FR'] }, want: 'en' },
    { name: 'en-GB', options: { languages: ['en-GB', 'de-DE'] }, want: 'en' },
    { name: 'saved en over a German browser', options: { locale: 'de-DE', savedLanguage: 'en' }, want: 'en' },
    { name: 'saved de over an English browser', options: { languages: ['en-US'], savedLanguage: 'de' }, want: 'de' },
  ];
  for (const c of cases) {
    it(`chooses ${c.want} for ${c.name}`, async (t) => {
      const s = await session(t, c.options);
      await whenStarted(s.page);
      const heading = c.want === 'de' ? 'Welches NAS nutzt du?' : 'Which NAS do you use?';
      assert.equal(await text(s.page, '.page[data-step="0"] h2'), heading);
      assert.equal(await s.page.evaluate(() => document.documentElement.lang), c.want);
      assert.equal(await s.page.title(), c.want === 'de' ? 'Quorvia Helper einrichten' : 'Quorvia Helper Setup');
      assert.equal(await s.page.inputValue('#language'), c.want);
      await s.finish();
    });
  }

  it('re-renders static, placeholder and registered texts on a switch and remembers it', async (t) => {
    const s = await session(t);
    await whenStarted(s.page);
    assert.equal(await text(s.page, '#ssh-guide'), 'In UGOS Pro: Systemsteuerung → Terminal → SSH aktivieren. Verwende einen NAS-Administrator.');
    await s.page.selectOption('#language', 'en');
    assert.equal(await text(s.page, '#connect'), 'Connect & check →');
    assert.equal(await s.page.getAttribute('#host', 'placeholder'), 'e.g. 192.168.178.110');
    assert.equal(await text(s.page, '#ssh-guide'), 'In UGOS Pro: Control Panel → Terminal → enable SSH. Use a NAS administrator.');
    assert.equal(await text(s.page, '#install-explanation'), 'We download the ready-built helper image from quorvia.example, verify it and transfer it directly to your NAS. Keep your computer and assistant open until Ready. You can then disable SSH.');
    assert.equal(await s.page.evaluate(() => localStorage.getItem('qv-helper-language')), 'en');
    await shoot(s.page, '02-sign-in-english');
    await s.page.reload();
    await whenStarted(s.page);
    assert.equal(await text(s.page, '#connect'), 'Connect & check →');
    await s.page.selectOption('#language', 'de');
    assert.equal(await text(s.page, '#connect'), 'Verbinden & prüfen →');
    assert.equal(await text(s.page, '#ssh-guide'), 'In UGOS Pro: Systemsteuerung → Terminal → SSH aktivieren. Verwende einen NAS-Administrator.');
    await s.finish();
  });

  it('translates templates, placeholders and nested server messages', async (t) => {
    const s = await session(t);
    await whenStarted(s.page);
    const render = (lang) =>
      s.page.evaluate(async (language) => {
        const selector = document.getElementById('language');
        selector.value = language;
        selector.dispatchEvent(new Event('change'));
        const { t } = i18n;
        return [
          t('Schritt {current} von {total}', { current: 2, total: 6 }),
          t('Erste Verbindung zu {host}. Bestätige, dass du diesem NAS vertrauen möchtest.', {}),
          t('Helper-Image wird geladen: {received} von {total} MB ({percent} %).', { received: 12, total: 459, percent: 2 }),
          t('Verbindung zum lokalen Assistenten unterbrochen. Bitte den Containerstatus auf dem NAS prüfen. {detail}', { detail: 'Ein Vorgang läuft bereits.' }),
          t('Ein unbekannter Text {x}.', { x: '{detail}' }),
        ];
      }, lang);
    assert.deepEqual(await render('en'), [
      'Step 2 of 6',
      'First connection to {host}. Confirm that you trust this NAS.',
      'Downloading helper image: 12 of 459 MB (2%).',
      'Connection to the local assistant was interrupted. Please check the container status on your NAS. An operation is already running.',
      'Ein unbekannter Text {detail}.',
    ]);
    assert.deepEqual(await render('de'), [
      'Schritt 2 von 6',
      'Erste Verbindung zu {host}. Bestätige, dass du diesem NAS vertrauen möchtest.',
      'Helper-Image wird geladen: 12 von 459 MB (2 %).',
      'Verbindung zum lokalen Assistenten unterbrochen. Bitte den Containerstatus auf dem NAS prüfen. Ein Vorgang läuft bereits.',
      'Ein unbekannter Text {detail}.',
    ]);
    await s.finish();
  });

  it('re-renders phase, detail, step counter and stages of a running installation', async (t) => {
    const s = await session(t, {
      script: (script) => {
        script.statuses = [running('transfer', transferDetail(12, 459))];
      },
    });
    await s.page.locator('#installation-progress').waitFor();
    assert.equal(await text(s.page, '#phase'), 'Übertragen');
    assert.equal(await text(s.page, '#detail'), transferDetail(12, 459).text);
    assert.equal(await text(s.page, '#install-step'), 'Schritt 3 von 7');
    await s.page.selectOption('#language', 'en');
    assert.equal(await text(s.page, '#phase'), 'Transferring');
    assert.equal(await text(s.page, '#detail'), 'Transferring helper image: 12 of 459 MB (2%).');
    assert.equal(await text(s.page, '#install-step'), 'Step 3 of 7');
    assert.deepEqual(await s.page.locator('#install-stages li').allTextContents(), [
      'Checking',
      'Downloading',
      'Transferring',
      'Installing',
      'Starting',
      'Checking connection',
      'Preparing analysis',
    ]);
    assert.match(await text(s.page, '#install-elapsed'), /^Waiting for this step: 0 min \d+ sec$/);
    await shoot(s.page, '05-progress-english');

    // The next poll brings the download; its detail comes as its catalog template with values.
    s.fake.script.statuses = [running('download', downloadDetail(100, 459))];
    await s.page.waitForFunction(() => document.getElementById('phase').textContent === 'Downloading');
    assert.equal(await text(s.page, '#detail'), 'Downloading helper image: 100 of 459 MB (21%).');
    assert.equal(await text(s.page, '#install-step'), 'Step 2 of 7');
    await s.page.selectOption('#language', 'de');
    assert.equal(await text(s.page, '#detail'), downloadDetail(100, 459).text);
    assert.equal(await text(s.page, '#install-step'), 'Schritt 2 von 7');
    await s.finish();
  });
});

describe('sign-in', () => {
  it('shows the fingerprint on a 409, connects with the confirmed key and drops it on input', async (t) => {
    const bodies = [];
    const s = await session(t, {
      script: (script) => {
        script.connect = (body) => {
          bodies.push(body);
          if (body.fingerprint === FINGERPRINT) return [200, { connected: true, folders: script.folders[''] }];
          return [409, { fingerprint: FINGERPRINT, changed: false, error: 'NAS-Identität muss bestätigt werden' }];
        };
      },
    });
    await whenStarted(s.page);
    await s.page.click('[data-platform="synology"]');
    await s.page.fill('#host', `  ${HOST} `);
    await s.page.fill('#user', ' qvadmin ');
    await s.page.fill('#password', " Pa'ss w$rd ");
    await s.page.click('#connect');
    await s.page.locator('#trust').waitFor();
    assert.deepEqual(bodies[0], { platform: 'synology', host: HOST, port: 22, user: 'qvadmin', password: " Pa'ss w$rd ", fingerprint: '' });
    assert.equal(await text(s.page, '#fingerprint'), FINGERPRINT);
    assert.equal(await text(s.page, '#trust-text'), `Erste Verbindung zu ${HOST}. Bestätige, dass du diesem NAS vertrauen möchtest.`);
    assert.ok(await isVisible(s.page, '#confirm-nas'));
    // Where the fingerprint can be compared stands beside it.
    assert.ok(await isVisible(s.page, '#trust-compare'));
    assert.equal(await text(s.page, '#trust-compare'),
      'Zum Vergleich: Dein NAS zeigt denselben Fingerabdruck, wenn du dich mit einem anderen SSH-Programm (etwa Terminal oder PuTTY) bei ihm anmeldest; weicht er ab, bitte nicht vertrauen.');
    assert.equal(await text(s.page, '#error'), '');
    await shoot(s.page, '03-trust');

    // Typing in the user field withdraws the offer; the next connect carries no fingerprint.
    await s.page.fill('#user', 'qvadmin');
    assert.equal(await isVisible(s.page, '#trust'), false);
    await s.page.click('#connect');
    await s.page.locator('#trust').waitFor();
    assert.equal(bodies[1].fingerprint, '');

    await s.page.click('#confirm-nas');
    await s.page.locator('.page[data-step="1"]').waitFor();
    assert.equal(bodies[2].fingerprint, FINGERPRINT);
    assert.equal(await s.page.inputValue('#password'), '');
    assert.equal(await isVisible(s.page, '#trust'), false);
    assert.deepEqual(
      await s.page.locator('.steps li').evaluateAll((items) => items.map((li) => li.className)),
      ['done', 'active', '', ''],
    );
    await shoot(s.page, '04-folders');
    await s.finish();
  });

  it('blocks a changed key: no confirmation and no fingerprint on the next connect', async (t) => {
    const bodies = [];
    const s = await session(t, {
      script: (script) => {
        script.connect = (body) => {
          bodies.push(body);
          return [409, { fingerprint: FINGERPRINT, changed: bodies.length > 1, error: 'NAS-Identität muss bestätigt werden' }];
        };
      },
    });
    await whenStarted(s.page);
    await s.page.fill('#host', HOST);
    await s.page.fill('#user', 'qvadmin');
    await s.page.fill('#password', 'secret');
    await s.page.click('#connect');
    await s.page.locator('#confirm-nas').waitFor();
    await s.page.click('#confirm-nas');
    await s.page.waitForFunction(() => document.getElementById('confirm-nas').hidden);
    assert.equal(bodies[1].fingerprint, FINGERPRINT);
    assert.ok(await isVisible(s.page, '#trust'));
    assert.equal(await text(s.page, '#fingerprint-new'), FINGERPRINT);
    assert.equal(
      await text(s.page, '#trust-text'),
      'Dieses NAS meldet einen anderen Schlüssel als den gespeicherten; das ist nur zu erwarten, wenn das NAS neu eingerichtet oder ausgetauscht wurde.',
    );
    await shoot(s.page, '03-trust-changed');
    await s.page.click('#connect');
    await until(() => bodies.length === 3);
    assert.equal(bodies[2].fingerprint, '');
    await s.finish();
  });

  it('is busy while connecting and shows a refusal beside the button', async (t) => {
    let release;
    const s = await session(t, {
      script: (script) => {
        script.connect = () =>
          new Promise((resolve) => {
            release = () => resolve([400, { error: 'Bitte NAS-Adresse, Benutzer und Passwort prüfen.' }]);
          });
      },
    });
    await whenStarted(s.page);
    // Required fields: nothing is sent while they are empty.
    await s.page.click('#connect');
    assert.equal(s.fake.apiRequests('connect').length, 0);

    await s.page.fill('#host', HOST);
    await s.page.fill('#user', 'qvadmin');
    await s.page.fill('#password', 'wrong');
    await s.page.click('#connect');
    await s.page.locator('#login-activity').waitFor();
    assert.equal(await s.page.getAttribute('#login', 'aria-busy'), 'true');
    assert.ok(await s.page.isDisabled('#connect'));
    assert.ok(await s.page.isDisabled('[data-platform="qnap"]'));
    assert.equal(await text(s.page, '#login-status'), 'Verbindung und Berechtigungen werden geprüft …');
    await shoot(s.page, '01-sign-in-busy');
    // Quit is refused by the page while the connect runs.
    await s.page.click('#quit');
    assert.equal(await text(s.page, '#error'), 'Die Installation läuft. Bitte den Assistenten geöffnet lassen.');
    assert.equal(s.fake.apiRequests('quit').length, 0);

    release();
    await s.page.waitForFunction(() => document.getElementById('error').textContent.startsWith('Bitte NAS'));
    assert.equal(await s.page.getAttribute('#login', 'aria-busy'), 'false');
    assert.equal(await isVisible(s.page, '#login-activity'), false);
    assert.equal(await text(s.page, '#login-status'), '');
    assert.ok(await s.page.locator('#login .actions').evaluate((row) => {
      let before = row.previousElementSibling;
      while (before && before.hidden) before = before.previousElementSibling;
      return before?.id === 'error';
    }), 'the message stands right above the button');
    await shoot(s.page, '01-sign-in-refused');
    await s.finish();
  });

  it('shows the link to the NAS web interface only for a usable address', async (t) => {
    const s = await session(t);
    await whenStarted(s.page);
    const cases = [
      ['', null],
      ['192.168.178.110', 'http://192.168.178.110'],
      [' nas.local ', 'http://nas.local'],
      ['nas..local', null],
      ['-nas', null],
      ['nas/admin', null],
      ['nas:5000', null],
    ];
    for (const [typed, want] of cases) {
      await s.page.fill('#host', typed);
      const link = await s.page.locator('#nas-settings').evaluate((a) => (a.hidden ? null : a.getAttribute('href')));
      assert.equal(link, want, `address ${JSON.stringify(typed)}`);
    }
    await s.finish();
  });

  it('switches the make: pressed state, tick and guides', async (t) => {
    const s = await session(t);
    await whenStarted(s.page);
    await s.page.click('[data-platform="qnap"]');
    const state = await s.page.locator('[data-platform]').evaluateAll((buttons) =>
      buttons.map((b) => [b.dataset.platform, b.getAttribute('aria-pressed'), !b.querySelector('.tick').hidden]),
    );
    assert.deepEqual(state, [
      ['ugreen', 'false', false],
      ['synology', 'false', false],
      ['qnap', 'true', true],
    ]);
    assert.equal(await text(s.page, '#docker-guide'), 'Container Station im App Center installieren und öffnen.');
    await s.finish();
  });
});

describe('folders', () => {
  it('keeps the nesting rule of addFolder', async (t) => {
    const s = await session(t);
    await whenStarted(s.page);
    const cases = [
      [['/volume1/Filme/Action', '/volume1/Filme'], ['/volume1/Filme']],
      [['/volume1/Filme', '/volume1/Filme/Action'], ['/volume1/Filme']],
      [['/volume1/Filme', '/volume1/Filme2'], ['/volume1/Filme', '/volume1/Filme2']],
      [['/volume1/Filme', '/volume1/Filme'], ['/volume1/Filme']],
      [['/volume1/A/x', '/volume1/B', '/volume1/A/y', '/volume1/A'], ['/volume1/B', '/volume1/A']],
    ];
    for (const [adds, want] of cases) {
      const got = await s.page.evaluate((paths) => {
        const list = [];
        for (const p of paths) addFolder(list, p);
        return list;
      }, adds);
      assert.deepEqual(got, want, adds.join(' then '));
    }
    await s.finish();
  });

  it('browses the NAS in a modal dialog and applies the nesting rule to the chosen folders', async (t) => {
    const s = await session(t);
    await whenStarted(s.page);
    await signIn(s.page);
    await s.page.click('#pick-movies');
    await s.page.locator('#folder-list button').first().waitFor();
    assert.ok(await s.page.evaluate(() => document.getElementById('folder-dialog').matches(':modal')));
    assert.equal(await text(s.page, '#browse-path'), 'NAS-Freigaben');
    assert.deepEqual(await s.page.locator('#folder-list .folder-name').allTextContents(), ['▸ Filme', '▸ Filme2', '▸ Serien']);
    assert.ok(await s.page.isDisabled('#choose-folder'));
    assert.ok(await s.page.isDisabled('#browse-up'));
    await shoot(s.page, '04-folder-dialog-shares');

    await folderButton(s.page, 'Filme').click();
    await s.page.waitForFunction(() => document.getElementById('browse-path').textContent === '/volume1/Filme');
    assert.deepEqual(await s.page.locator('#folder-list .folder-name').allTextContents(), ['▸ Action', '▸ Drama']);
    assert.ok(await s.page.isEnabled('#choose-folder'));
    await folderButton(s.page, 'Drama').click();
    await folderButton(s.page, 'Klassiker').click();
    await s.page.waitForFunction(() => document.getElementById('browse-path').textContent.endsWith('/Klassiker'));
    assert.equal(await text(s.page, '#folder-list'), 'Keine weiteren Unterordner. Du kannst diesen Ordner auswählen.');
    await shoot(s.page, '04-folder-dialog-empty');
    // Up: parent folders, then from a share straight to the share list.
    for (const want of ['/volume1/Filme/Drama', '/volume1/Filme', 'NAS-Freigaben']) {
      await s.page.click('#browse-up');
      await s.page.waitForFunction((w) => document.getElementById('browse-path').textContent === w, want);
    }
    await s.page.click('#cancel-folder');
    await s.page.locator('#folder-dialog').waitFor({ state: 'hidden' });
    assert.equal(await text(s.page, '#movies-path'), 'Kein Filmordner ausgewählt');

    await addMovieFolder(s.page, ['Filme', 'Action']);
    await addMovieFolder(s.page, ['Filme']);
    assert.deepEqual(await s.page.locator('#movies-path .folder-path').allTextContents(), ['/volume1/Filme']);
    await addMovieFolder(s.page, ['Filme', 'Action']);
    assert.deepEqual(await s.page.locator('#movies-path .folder-path').allTextContents(), ['/volume1/Filme']);
    await addMovieFolder(s.page, ['Filme2']);
    assert.deepEqual(await s.page.locator('#movies-path .folder-path').allTextContents(), ['/volume1/Filme', '/volume1/Filme2']);
    await shoot(s.page, '04-folders-chosen');

    await s.page.locator('#movies-path .folder-row', { hasText: '/volume1/Filme2' }).getByRole('button').click();
    assert.deepEqual(await s.page.locator('#movies-path .folder-path').allTextContents(), ['/volume1/Filme']);
    await s.page.click('#clear-movies');
    assert.equal(await text(s.page, '#movies-path'), 'Kein Filmordner ausgewählt');
    await s.finish();
  });

  // A listing that failed because the connection is gone can only succeed on a new one: the
  // dialog, which stands over the page, offers it; a listing that failed otherwise does not.
  it('offers a new sign-in in the dialog when a listing failed on a lost connection', async (t) => {
    const lost = 'Medienordner konnten nicht gelesen werden: Die Verbindung zum NAS ist unterbrochen. Bitte neu verbinden.';
    const s = await session(t);
    await whenStarted(s.page);
    await signIn(s.page);
    s.fake.script.folders['/volume1/Serien'] = { error: lost, kind: 'connection' };
    await s.page.click('#pick-series');
    await folderButton(s.page, 'Serien').click();
    await s.page.waitForFunction(() => document.getElementById('folder-error').textContent !== '');
    assert.equal(await text(s.page, '#folder-error'), lost);
    assert.ok(await s.page.isVisible('#folder-reconnect'), 'a new sign-in is offered');
    await s.page.click('#cancel-folder');

    // Listed again, the offer goes; a failure of another kind brings none.
    delete s.fake.script.folders['/volume1/Serien'];
    await s.page.click('#pick-series');
    await folderButton(s.page, 'Serien').waitFor();
    assert.ok(await s.page.isHidden('#folder-reconnect'));
    await folderButton(s.page, 'Serien').click();
    await s.page.waitForFunction(() => document.getElementById('folder-error').textContent !== '');
    assert.equal(await text(s.page, '#folder-error'), 'Medienordner konnten nicht gelesen werden.');
    assert.ok(await s.page.isHidden('#folder-reconnect'));
    await s.page.click('#cancel-folder');

    s.fake.script.folders['/volume1/Serien'] = { error: lost, kind: 'connection' };
    await s.page.click('#pick-series');
    await folderButton(s.page, 'Serien').click();
    await s.page.locator('#folder-reconnect').waitFor();
    await s.page.click('#folder-reconnect');
    await s.page.locator('.page[data-step="0"]').waitFor();
    assert.equal(await s.page.inputValue('#password'), '');
    await s.finish();
  });

  it('shows listing failures in the dialog and the hint for a NAS without shares', async (t) => {
    const s = await session(t);
    await whenStarted(s.page);
    await signIn(s.page);
    delete s.fake.script.folders['/volume1/Serien'];
    await s.page.click('#pick-series');
    await folderButton(s.page, 'Serien').click();
    await s.page.waitForFunction(() => document.getElementById('folder-error').textContent !== '');
    assert.equal(await text(s.page, '#folder-error'), 'Medienordner konnten nicht gelesen werden.');
    assert.equal(await text(s.page, '#browse-path'), 'NAS-Freigaben');
    assert.ok(await s.page.isDisabled('#choose-folder'));
    await s.page.click('#cancel-folder');

    s.fake.script.folders[''] = [];
    await s.page.selectOption('#language', 'en');
    await s.page.click('#pick-series');
    await s.page.waitForFunction(() => document.getElementById('folder-list').textContent !== '' && !document.querySelector('#folder-list .folder-loading'));
    assert.equal(await text(s.page, '#folder-list'), 'No readable media shares found. Please check the NAS shares.');
    assert.equal(await text(s.page, '#folder-error'), '');
    await s.finish();
  });
});

describe('image fetched in the background', () => {
  it('tells it on the folder step while the assistant fetches it, and no more once the installation runs', async (t) => {
    const line = 'Das Helper-Image wird im Hintergrund geladen, während du die Ordner wählst.';
    const s = await session(t, {
      script: (script) => {
        script.connect = () => [200, { connected: true, folders: script.folders[''] ?? [], imageFetch: true }];
        script.statuses = [{ ...EMPTY_STATUS }, { ...EMPTY_STATUS, imageDownload: line }];
      },
    });
    await whenStarted(s.page);
    await signIn(s.page);
    await s.page.waitForFunction(() => !document.getElementById('image-fetch').hidden);
    assert.equal(await text(s.page, '#image-fetch'), line);
    await s.page.selectOption('#language', 'en');
    assert.equal(
      await text(s.page, '#image-fetch'),
      'The helper image is being downloaded in the background while you choose the folders.',
    );
    await addMovieFolder(s.page, ['Filme']);
    await s.page.click('#review');
    await s.page.locator('.page[data-step="2"]').waitFor();
    await s.page.click('#install');
    await s.page.locator('#installation-progress').waitFor();
    const started = s.fake.apiRequests('install')[0].at;
    await sleep(3500);
    // Only the installation's own polls, one at a time, follow the install request.
    const polls = s.fake.apiRequests('status').filter((r) => r.at > started);
    for (let i = 1; i < polls.length; i += 1) assert.ok(polls[i].at >= polls[i - 1].answeredAt + 1400);
    assert.equal(await isVisible(s.page, '#image-fetch'), false);
    await s.finish();
  });

  it('asks nothing for it where the assistant fetches nothing', async (t) => {
    const s = await session(t, {});
    await whenStarted(s.page);
    await signIn(s.page);
    await sleep(3500);
    assert.equal(s.fake.apiRequests('status').length, 1);
    assert.equal(await isVisible(s.page, '#image-fetch'), false);
    await s.finish();
  });
});

describe('review', () => {
  it('refuses a missing folder and bad ports without a request, then builds the summary', async (t) => {
    const s = await session(t);
    await whenStarted(s.page);
    await signIn(s.page);
    const before = s.fake.requests.length;
    await s.page.click('#review');
    assert.equal(await text(s.page, '#error'), 'Bitte mindestens einen Medienordner auswählen.');
    assert.ok(await isVisible(s.page, '.page[data-step="1"]'));

    await addMovieFolder(s.page, ['Filme']);
    const afterFolder = s.fake.requests.length;
    await s.page.click('.page[data-step="1"] summary');
    for (const port of ['9488', '1023', '65536', '9487.5', '']) {
      await s.page.fill('#helper-port', port);
      await s.page.evaluate(() => error(''));
      await s.page.click('#review');
      assert.equal(await text(s.page, '#error'), 'Bitte einen Port von 1024 bis 65535 wählen; 9488 ist reserviert.', `port ${port}`);
      assert.ok(await isVisible(s.page, '.page[data-step="1"]'));
    }
    assert.equal(s.fake.requests.length, afterFolder);
    assert.ok(afterFolder > before);
    await shoot(s.page, '04-folders-refused');

    await s.page.fill('#helper-port', '9500');
    await s.page.uncheck('#automatic');
    await s.page.click('#review');
    await s.page.locator('.page[data-step="2"]').waitFor();
    assert.equal(await text(s.page, '#error'), '');
    const rows = await s.page.locator('#summary').evaluate((dl) => [...dl.children].map((el) => el.textContent));
    assert.deepEqual(rows, ['NAS', `UGREEN · ${HOST}`, 'Filme', '/volume1/Filme', 'Serien', 'Keine', 'Analyse', 'Später im Helper starten', 'Port', '9500']);
    await s.page.selectOption('#language', 'en');
    const english = await s.page.locator('#summary').evaluate((dl) => [...dl.children].map((el) => el.textContent));
    assert.deepEqual(english, ['NAS', `UGREEN · ${HOST}`, 'Movies', '/volume1/Filme', 'Series', 'None', 'Analysis', 'Start later in the helper', 'Port', '9500']);
    await shoot(s.page, '05-review-english');
    await s.page.click('#back-folders');
    assert.ok(await isVisible(s.page, '.page[data-step="1"]'));
    await s.finish();
  });
});

describe('installation', () => {
  const stageCases = [
    { downloadImage: false, automatic: false, step: 'check', count: 5 },
    { downloadImage: false, automatic: true, step: 'check', count: 6 },
    { downloadImage: true, automatic: false, step: 'check', count: 6 },
    { downloadImage: true, automatic: true, step: 'check', count: 7 },
    { downloadImage: false, automatic: false, step: 'analysis', count: 6 },
  ];
  for (const c of stageCases) {
    it(`lists ${c.count} stages (download ${c.downloadImage}, analysis ${c.automatic}, step ${c.step})`, async (t) => {
      const s = await session(t, {
        script: (script) => {
          script.meta.downloadImage = c.downloadImage;
          script.statuses = [{ ...EMPTY_STATUS }, running(c.step, 'Medienordner und vorhandene Installationen werden geprüft.')];
        },
      });
      await whenStarted(s.page);
      await throughToInstall(s.page, { automatic: c.automatic });
      await s.page.waitForFunction(() => document.getElementById('detail').textContent.startsWith('Medienordner'));
      const stages = await s.page.locator('#install-stages li').allTextContents();
      assert.equal(stages.length, c.count);
      assert.equal(stages.includes('Herunterladen'), c.downloadImage);
      const active = await s.page.locator('#install-stages li.active').allTextContents();
      assert.deepEqual(active, [STEPS[c.step]]);
      const position = stages.indexOf(STEPS[c.step]) + 1;
      assert.equal(await text(s.page, '#install-step'), `Schritt ${position} von ${c.count}`);
      assert.equal(await s.page.locator('#install-stages li.done').count(), position - 1);
      await s.finish();
    });
  }

  it('sends the selection, polls 1.5 s after each answer and shows the result', async (t) => {
    const ready = { phase: 'Bereit', detail: 'Helper installiert, gestartet und mit Zugriffsschlüssel geprüft.', running: false, ready: true, failed: false, connection: CONNECTION };
    const s = await session(t, {
      script: (script) => {
        script.statuses = [
          { ...EMPTY_STATUS },
          running('check', 'Medienordner und vorhandene Installationen werden geprüft.'),
          running('transfer', transferDetail(100, 459)),
          running('start', 'Der Helper wird gestartet und für den automatischen Neustart eingerichtet.'),
          ready,
        ];
      },
    });
    await s.page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: s.fake.origin });
    await whenStarted(s.page);
    await throughToInstall(s.page);
    assert.deepEqual(s.fake.apiRequests('install')[0].body, {
      movieFolders: ['/volume1/Filme'],
      seriesFolders: [],
      port: 9487,
      automatic: true,
    });
    assert.ok(await s.page.isDisabled('#install'));
    assert.ok(await s.page.isDisabled('#back-folders'));
    await s.page.waitForFunction(() => document.getElementById('phase').textContent === 'Übertragen');
    await shoot(s.page, '05-progress');
    await s.page.locator('.page[data-step="3"]').waitFor({ timeout: 15000 });
    // The port to enter in Quorvia is named, not only shown inside the address.
    assert.equal(await text(s.page, '#ready-hint'),
      'In Quorvia deinen NAS-Zugang unter „Medienquelle“ einrichten. Dann unter Einstellungen → Wiedergabe & NAS → NAS Helper den Port 9487 und den Zugriffsschlüssel von oben übernehmen und „Testen“ drücken. Die NAS-Adresse verwendet Quorvia aus deiner Medienquelle.');

    const polls = s.fake.apiRequests('status').filter((r) => r.at > s.fake.apiRequests('install')[0].at);
    assert.equal(polls.length, 4);
    for (let i = 1; i < polls.length; i += 1) {
      assert.ok(polls[i].at >= polls[i - 1].answeredAt + 1400, `poll ${i} waited for the previous answer plus 1.5 s`);
    }
    assert.equal(await text(s.page, '#helper-url'), `http://${HOST}:9487`);
    // The helper's own status screen needs its key, which a plain link cannot carry: not offered.
    assert.equal(await s.page.locator('#open-helper').count(), 0);
    assert.equal(await s.page.inputValue('#token'), CONNECTION.token);
    assert.equal(await s.page.getAttribute('#token', 'type'), 'password');
    assert.deepEqual(
      await s.page.locator('.steps li').evaluateAll((items) => items.map((li) => li.className)),
      ['done', 'done', 'done', 'active'],
    );
    await shoot(s.page, '06-ready');

    await s.page.click('#show-token');
    assert.equal(await s.page.getAttribute('#token', 'type'), 'text');
    assert.equal(await text(s.page, '#show-token'), 'Verbergen');
    await s.page.selectOption('#language', 'en');
    assert.equal(await text(s.page, '#show-token'), 'Hide');
    await s.page.click('#show-token');
    assert.equal(await text(s.page, '#show-token'), 'Show');

    await s.page.click('#copy-token');
    await s.page.waitForFunction(() => document.getElementById('copy-token').textContent === 'Copied');
    assert.equal(await s.page.evaluate(() => navigator.clipboard.readText()), CONNECTION.token);

    const [download] = await Promise.all([s.page.waitForEvent('download'), s.page.click('#save-connection')]);
    assert.equal(download.suggestedFilename(), 'Quorvia-Verbindung.json');
    const saved = await readFile(await download.path(), 'utf8');
    assert.equal(saved, `${JSON.stringify(CONNECTION, null, 2)}\n`);

    // A reload shows the same result again.
    await s.page.reload();
    await s.page.locator('.page[data-step="3"]').waitFor();
    assert.equal(await s.page.inputValue('#token'), CONNECTION.token);
    await s.finish();
  });

  it('shows a refused installation and lets the user try again', async (t) => {
    const s = await session(t, {
      script: (script) => {
        script.install = () => [400, { error: 'Bitte zuerst verbinden. Ein laufender Vorgang muss beendet sein.' }];
      },
    });
    await whenStarted(s.page);
    await throughToInstall(s.page);
    await s.page.waitForFunction(() => document.getElementById('error').textContent !== '');
    assert.equal(await text(s.page, '#error'), 'Bitte zuerst verbinden. Ein laufender Vorgang muss beendet sein.');
    assert.ok(await s.page.isEnabled('#install'));
    assert.ok(await s.page.isEnabled('#back-folders'));
    assert.equal(await isVisible(s.page, '#install-activity'), false);
    assert.equal(s.fake.apiRequests('status').length, 1);
    await s.finish();
  });

  it('shows a failed installation, shows it again after a reload and leads to a new sign-in', async (t) => {
    const failure = 'Der Container konnte nicht starten. Bitte prüfen, ob der Verbindungsport bereits belegt ist. Vorhandene Container und Dateien wurden nicht gelöscht.';
    const s = await session(t, {
      script: (script) => {
        script.statuses = [
          { ...EMPTY_STATUS },
          running('start', 'Der Helper wird gestartet und für den automatischen Neustart eingerichtet.'),
          stopped(failure),
        ];
      },
    });
    await whenStarted(s.page);
    await throughToInstall(s.page);
    await s.page.locator('#restart').waitFor();
    assert.equal(await text(s.page, '#error'), failure);
    assert.equal(await text(s.page, '#install-step'), 'Einrichtung angehalten');
    assert.equal(await s.page.locator('#install-stages li.active').count(), 0);
    assert.ok(await s.page.isDisabled('#install'));
    assert.ok(await s.page.isDisabled('#back-folders'));
    assert.equal(await isVisible(s.page, '#install-activity'), false);
    assert.equal(await isVisible(s.page, '#install-elapsed'), false);
    await shoot(s.page, '05-failed');
    await s.page.selectOption('#language', 'en');
    assert.equal(await text(s.page, '#error'), 'The container could not start. Check whether the connection port is already in use. Existing containers and files have not been deleted.');
    assert.equal(await text(s.page, '#install-step'), 'Setup stopped');

    await s.page.reload();
    await s.page.locator('#restart').waitFor();
    assert.ok(await isVisible(s.page, '.page[data-step="2"]'));
    assert.equal(await text(s.page, '#error'), 'The container could not start. Check whether the connection port is already in use. Existing containers and files have not been deleted.');
    // "Neu verbinden" leads to the sign-in, the address and user kept through the reload.
    await s.page.click('#restart');
    await s.page.locator('.page[data-step="0"]').waitFor();
    assert.equal(await s.page.inputValue('#host'), HOST);
    assert.equal(await s.page.inputValue('#user'), 'qvadmin');
    await s.finish();
  });

  it('says that a new attempt continues a stopped installation and signs in again with address and user kept', async (t) => {
    const failure = 'Das Helper-Image konnte nicht vollständig übertragen werden. Bitte SSH und freien NAS-Speicher prüfen; die Dateien bleiben erhalten.';
    const hint = 'Ein neuer Versuch setzt die Einrichtung dort fort, wo sie angehalten hat, und behält, was schon auf dem NAS angekommen ist.';
    const s = await session(t, {
      script: (script) => {
        script.statuses = [
          { ...EMPTY_STATUS },
          running('install', 'Das fertige Helper-Image wird auf dein NAS übertragen und importiert. Ein Build und Paketdownloads auf dem NAS entfallen.'),
          stopped(failure, { resumable: true }),
        ];
      },
    });
    await whenStarted(s.page);
    await throughToInstall(s.page);
    await s.page.locator('#restart').waitFor();
    assert.equal(await text(s.page, '#error'), failure);
    assert.ok(await isVisible(s.page, '#resume-hint'));
    assert.equal(await text(s.page, '#resume-hint'), hint);
    await s.page.selectOption('#language', 'en');
    assert.equal(await text(s.page, '#resume-hint'), 'A new attempt continues the setup where it stopped and keeps what has already arrived on the NAS.');
    await s.page.selectOption('#language', 'de');

    // No reload: the sign-in with the address and user as they were, the password asked again.
    const loads = [];
    s.page.on('load', () => loads.push(1));
    await s.page.click('#restart');
    await s.page.locator('.page[data-step="0"]').waitFor();
    assert.equal(loads.length, 0);
    assert.equal(await s.page.inputValue('#host'), HOST);
    assert.equal(await s.page.inputValue('#user'), 'qvadmin');
    assert.equal(await s.page.inputValue('#password'), '');
    assert.equal(await isVisible(s.page, '#resume-hint'), false);
    assert.equal(await isVisible(s.page, '#restart'), false);
    assert.equal(s.fake.apiRequests('connect').length, 1, 'nothing is sent before the user signs in again');
    await s.finish();
  });

  it('shows the new start and space failures in both languages, the figures kept', async (t) => {
    const space = sentence(TEMPLATES.space, { needed: 530, free: 212 });
    const start = 'Der Container konnte nicht starten. Die Meldung von Docker steht in container-start.log im Helper-Installationsordner. Vorhandene Container und Dateien wurden nicht gelöscht.';
    for (const [failure, english] of [
      [space, 'There is not enough free space on the NAS: the setup needs about 530 MB, 212 MB are free. Please free up space and start the setup again.'],
      [start, "The container could not start. Docker's message is in container-start.log in the helper installation folder. Existing containers and files were not deleted."],
      [
        sentence(TEMPLATES.folder, { folder: '/volume1/Filme „Klassiker“ 100% {port}' }),
        "The helper cannot read the folder “/volume1/Filme „Klassiker“ 100% {port}”; please allow read access for all users in the share's permissions and then install again.",
      ],
      [
        sentence(TEMPLATES.port, { port: 10123 }),
        'Another program on the NAS already uses port 10123; please choose a different port for Quorvia.',
      ],
    ]) {
      const s = await session(t, {
        script: (script) => {
          script.statuses = [{ ...EMPTY_STATUS }, stopped(failure)];
        },
      });
      await whenStarted(s.page);
      await throughToInstall(s.page);
      const german = typeof failure === 'string' ? failure : failure.text;
      await s.page.locator('#restart').waitFor();
      assert.equal(await text(s.page, '#error'), german);
      await s.page.selectOption('#language', 'en');
      assert.equal(await text(s.page, '#error'), english);
      assert.equal(await text(s.page, '#detail'), english);
      await s.page.selectOption('#language', 'de');
      assert.equal(await text(s.page, '#error'), german);
      await s.finish();
    }
  });

  it('resumes polling after a reload during the installation and refuses quit without a request', async (t) => {
    const s = await session(t, {
      script: (script) => {
        script.statuses = [running('install', 'Das übertragene Image wird geprüft und in Docker importiert. Bitte den Assistenten geöffnet lassen.')];
      },
    });
    await s.page.locator('#installation-progress').waitFor();
    assert.ok(await isVisible(s.page, '.page[data-step="2"]'));
    assert.ok(await s.page.isDisabled('#install'));
    const polled = s.fake.apiRequests('status').length;
    await s.page.waitForTimeout(1700);
    assert.ok(s.fake.apiRequests('status').length > polled, 'polling goes on');
    await s.page.click('#quit');
    assert.equal(await text(s.page, '#error'), 'Die Installation läuft. Bitte den Assistenten geöffnet lassen.');
    assert.equal(s.fake.apiRequests('quit').length, 0);
    await s.finish();
  });

  it('reports a lost assistant while polling, with the server text translated inside', async (t) => {
    const s = await session(t, {
      languages: ['en-US'],
      script: (script) => {
        script.statuses = [running('start', 'Der Helper wird gestartet und für den automatischen Neustart eingerichtet.')];
      },
    });
    await s.page.locator('#installation-progress').waitFor();
    s.fake.script.statusRefusal = [401, 'Lokale Sitzung fehlt. Bitte den Assistenten neu öffnen.'];
    await s.page.waitForFunction(() => document.getElementById('error').textContent !== '');
    assert.equal(
      await text(s.page, '#error'),
      'This tab does not belong to the running assistant: please use the tab the assistant opened when it started, or start the assistant again; a setup already begun then continues.',
    );
    assert.equal(await isVisible(s.page, '#install-activity'), false);
    const polls = s.fake.apiRequests('status').length;
    await s.page.waitForTimeout(2000);
    assert.equal(s.fake.apiRequests('status').length, polls, 'polling is not resumed');
    // Quit is allowed again once the page stopped following the installation.
    await s.page.click('#quit');
    await s.page.waitForFunction(() => document.querySelector('.card').textContent.startsWith('The assistant'));
    await s.finish();
  });

  it('brings up the waiting hint after 45 s in a phase and notices a silent assistant after 10 s', async (t) => {
    let release;
    const s = await session(t, {
      goto: false,
      script: (script) => {
        script.statuses = [running('install', 'Das übertragene Image wird geprüft und in Docker importiert. Bitte den Assistenten geöffnet lassen.')];
      },
    });
    await s.page.clock.install();
    await s.page.goto(s.fake.url);
    await s.page.locator('#installation-progress').waitFor();
    assert.equal(await text(s.page, '#install-connection'), 'Assistent erreichbar · Status wird regelmäßig geprüft.');
    assert.equal(await isVisible(s.page, '#install-wait'), false);
    // From now on the assistant does not answer status requests.
    s.fake.script.holdStatus = new Promise((resolve) => {
      release = resolve;
    });
    await s.page.clock.fastForward('00:12');
    await s.page.waitForFunction(() => document.getElementById('install-connection').textContent.startsWith('Noch keine'));
    assert.match(await text(s.page, '#install-elapsed'), /^Wartezeit für diesen Schritt: 0 Min\. 1\d Sek\.$/);
    assert.equal(await isVisible(s.page, '#install-wait'), false);
    await s.page.clock.fastForward('00:35');
    await s.page.locator('#install-wait').waitFor();
    assert.equal(
      await text(s.page, '#install-wait'),
      'Das fertige Image wird übertragen oder importiert. Das kann je nach Netzwerk und NAS einige Minuten dauern. Bitte Computer und Assistent geöffnet lassen.',
    );
    assert.match(await text(s.page, '#install-elapsed'), /^Wartezeit für diesen Schritt: 0 Min\. 4\d Sek\.$/);
    await shoot(s.page, '05-progress-waiting');
    release();
    await s.finish();
  });
});

describe('NAS im Netzwerk', () => {
  const UNITS = [
    { name: 'Ablage', platform: '', model: '', addresses: ['192.168.178.40'], host: 'ablage.local', ssh: false },
    { name: 'Buero-NAS', platform: 'qnap', model: 'TS-464C', addresses: ['192.168.178.12'], host: 'qnap-buero.local', ssh: false },
    { name: 'DiskStation', platform: 'synology', model: 'DS920+', addresses: ['192.168.178.11', 'fe80::211:32ff:feaa:bbcc'], host: 'diskstation.local', ssh: true, known: true },
    { name: 'Nur-IPv6', platform: 'synology', model: 'DS224+', addresses: ['fe80::2'], host: 'nur-ipv6.local', ssh: null },
    { name: 'UGREEN-Wohnzimmer', platform: 'ugreen', model: 'DXP4800', addresses: ['192.168.178.13'], host: 'dxp4800.local', ssh: null },
  ];
  const entry = (page, name) => page.locator('#discovery-list .unit').filter({ has: page.locator('strong', { hasText: new RegExp(`^${name}$`) }) });

  it('fills in while the step is usable; a choice fills make and address', async (t) => {
    let release;
    const held = new Promise((resolve) => {
      release = resolve;
    });
    const s = await session(t, {
      script: (script) => {
        script.discover = async () => {
          await held;
          return [200, { units: UNITS }];
        };
      },
    });
    await whenStarted(s.page);
    assert.equal(await text(s.page, '#discovery-status'), 'Suche nach NAS im Netzwerk …');
    // The search blocks nothing: the address can be typed meanwhile.
    await s.page.fill('#host', '10.0.0.9');
    release();
    await s.page.locator('#discovery-list .unit').first().waitFor();
    assert.equal(await s.page.locator('#discovery-list .unit').count(), 5);
    assert.equal(await text(s.page, '#discovery-status'), '');
    assert.equal(await text(s.page, '#discovery-list li:nth-child(3) .unit-details'), 'Synology · DS920+ · 192.168.178.11');
    assert.equal(await text(s.page, '#discovery-list li:nth-child(1) .unit-details'), 'Hersteller unbekannt · 192.168.178.40');
    assert.equal(await text(s.page, '#discovery-list li:nth-child(3) .unit-ssh'), 'SSH ist aktiv');
    assert.equal(await text(s.page, '#discovery-list li:nth-child(5) .unit-ssh'), 'SSH antwortet nicht');
    // Only the unit whose address has a host key on record carries the mark.
    assert.equal(await text(s.page, '#discovery-list li:nth-child(3) .unit-known'), 'Schon einmal verbunden');
    assert.equal(await s.page.locator('#discovery-list .unit-known').count(), 1);
    await shoot(s.page, '01-sign-in-units');

    await entry(s.page, 'DiskStation').click();
    assert.equal(await s.page.inputValue('#host'), '192.168.178.11');
    assert.equal(await s.page.getAttribute('[data-platform="synology"]', 'aria-pressed'), 'true');
    assert.equal(await entry(s.page, 'DiskStation').getAttribute('aria-pressed'), 'true');
    assert.equal(await s.page.getAttribute('#nas-settings', 'href'), 'http://192.168.178.11');
    // An IPv6-only unit is no choice (its name leads to a link-local address the sign-in cannot
    // dial): it says so, and a click changes nothing.
    const ipv6 = entry(s.page, 'Nur-IPv6');
    assert.equal(await ipv6.evaluate((e) => e.tagName), 'DIV');
    assert.equal(await ipv6.locator('.unit-ipv6-only').textContent(),
      'Nur über IPv6 erreichbar. Die Anmeldung braucht eine IPv4-Adresse des NAS.');
    assert.equal(await ipv6.locator('.unit-ssh').count(), 0);
    await ipv6.click();
    assert.equal(await s.page.inputValue('#host'), '192.168.178.11');
    assert.equal(await s.page.getAttribute('#nas-settings', 'href'), 'http://192.168.178.11');
    // A unit without a known make leaves the make as it was.
    await entry(s.page, 'Ablage').click();
    assert.equal(await s.page.inputValue('#host'), '192.168.178.40');
    assert.equal(await s.page.getAttribute('[data-platform="synology"]', 'aria-pressed'), 'true');
    await entry(s.page, 'UGREEN-Wohnzimmer').click();
    assert.equal(await s.page.getAttribute('[data-platform="ugreen"]', 'aria-pressed'), 'true');
    await s.finish();
    assert.deepEqual(s.problems, []);
  });

  it('shows the make’s SSH guide and the NAS link for a unit whose SSH is off', async (t) => {
    const s = await session(t, { script: (script) => (script.discover = () => [200, { units: UNITS }]) });
    await whenStarted(s.page);
    await s.page.locator('#discovery-list .unit').first().waitFor();
    const qnap = s.page.locator('#discovery-list li:nth-child(2)');
    assert.equal(await text(s.page, '#discovery-list li:nth-child(2) .unit-ssh'), 'SSH ist aus');
    assert.match(await qnap.locator('.unit-help p').textContent(), /^In QTS/);
    assert.equal(await qnap.locator('.unit-help a').getAttribute('href'), 'http://192.168.178.12');
    assert.equal(await qnap.locator('.unit-help a').textContent(), 'NAS im Browser öffnen ↗');
    // A unit whose SSH answers gets no such help; one whose SSH is silent gets its make's.
    assert.equal(await s.page.locator('#discovery-list li:nth-child(3) .unit-help').count(), 0);
    assert.match(await s.page.locator('#discovery-list li:nth-child(5) .unit-help p').textContent(), /^In UGOS Pro/);
    await s.finish();
    assert.deepEqual(s.problems, []);
  });

  it('keeps the address apart from a model that changes direction, and links only a home address', async (t) => {
    const units = [
      { name: 'Keller', platform: 'synology', model: 'DS920+\u202E', addresses: ['192.168.178.14'], host: 'keller.local', ssh: false },
      { name: 'Fremd', platform: 'qnap', model: '', addresses: ['203.0.113.9', 'fe80::9'], host: 'fremd.local', ssh: false },
    ];
    const s = await session(t, { locale: 'en-US', script: (script) => (script.discover = () => [200, { units }]) });
    await whenStarted(s.page);
    await s.page.locator('#discovery-list .unit').first().waitFor();
    const keller = s.page.locator('#discovery-list li:nth-child(1)');
    assert.equal(await keller.locator('.unit-address').textContent(), '192.168.178.14');
    // The address reads left to right: its first digit stands left of its last.
    const inOrder = await keller.locator('.unit-address').evaluate((e) => {
      const r = document.createRange();
      const at = (i) => {
        r.setStart(e.firstChild, i);
        r.setEnd(e.firstChild, i + 1);
        return r.getBoundingClientRect().left;
      };
      return at(0) < at(e.textContent.length - 1);
    });
    assert.equal(inOrder, true);
    assert.equal(await keller.locator('.unit-help a').getAttribute('href'), 'http://192.168.178.14');
    // An address outside the home network is neither a choice nor linked (the assistant never
    // sends one; the page does not rely on that).
    const fremd = s.page.locator('#discovery-list li:nth-child(2)');
    assert.equal(await fremd.locator('.unit').evaluate((e) => e.tagName), 'DIV');
    assert.equal(await fremd.locator('.unit-help').count(), 0);
    await s.finish();
  });

  it('tells units of the same name apart by their address', async (t) => {
    const units = [
      { name: 'DiskStation', platform: 'synology', model: 'DS920+', addresses: ['192.168.178.11'], host: 'diskstation.local', ssh: true },
      { name: 'DiskStation', platform: 'synology', model: 'DS220j', addresses: ['192.168.178.21'], host: 'diskstation-2.local', ssh: true },
      { name: 'Keller', platform: 'qnap', model: '', addresses: ['192.168.178.30'], host: 'keller.local', ssh: true },
    ];
    const s = await session(t, { locale: 'en-US', script: (script) => (script.discover = () => [200, { units }]) });
    await whenStarted(s.page);
    await s.page.locator('#discovery-list .unit').first().waitFor();
    const names = await s.page.locator('#discovery-list .unit strong').allTextContents();
    assert.deepEqual(names, ['DiskStation (192.168.178.11)', 'DiskStation (192.168.178.21)', 'Keller']);
    // The buttons' names differ too, so a screen reader tells them apart as well.
    await s.page.getByRole('button', { name: /^DiskStation \(192\.168\.178\.21\)/ }).click();
    assert.equal(await s.page.inputValue('#host'), '192.168.178.21');
    await s.finish();
    assert.deepEqual(s.problems, []);
  });

  it('says what can hide a NAS when nothing is found, and searches again on request', async (t) => {
    let round = 0;
    const s = await session(t, {
      script: (script) => {
        script.discover = () => (++round === 1 ? [200, { units: [] }] : [200, { units: UNITS.slice(2, 3) }]);
      },
    });
    await whenStarted(s.page);
    await s.page.waitForFunction(() => document.querySelector('#discovery-status').textContent.startsWith('Kein NAS'));
    assert.equal(await text(s.page, '#discovery-status'),
      'Kein NAS gefunden. Eine Firewall, ein VPN oder ein anderes Netzwerk kann das NAS verbergen; die Adresse kannst du auch selbst eingeben.');
    await shoot(s.page, '01-sign-in-no-units');
    await s.page.click('#discover-again');
    await s.page.locator('#discovery-list .unit').first().waitFor();
    assert.equal(await s.page.locator('#discovery-list .unit').count(), 1);
    assert.equal(s.fake.apiRequests('discover').length, 2);
    await s.finish();
    assert.deepEqual(s.problems, []);
  });

  it('says when the list shows fewer units than the search found, in either language', async (t) => {
    for (const [locale, want] of [
      ['de-DE', 'Die Liste zeigt 5 von 57 gefundenen Geräten. Fehlt dein NAS, gib seine Adresse selbst ein.'],
      ['en-US', 'The list shows 5 of 57 devices found. If your NAS is missing, type its address yourself.'],
    ]) {
      const s = await session(t, { locale, script: (script) => (script.discover = () => [200, { units: UNITS, found: 57 }]) });
      await whenStarted(s.page);
      await s.page.locator('#discovery-list .unit').first().waitFor();
      assert.equal(await s.page.locator('#discovery-list .unit').count(), 5);
      assert.equal(await text(s.page, '#discovery-status'), want);
      await s.finish();
      assert.deepEqual(s.problems, []);
    }
  });

  it('shows a failed search in the status line and in English on an English page', async (t) => {
    const s = await session(t, {
      locale: 'en-US',
      script: (script) => (script.discover = () => [400, { error: 'Die Suche im Netzwerk ist fehlgeschlagen.' }]),
    });
    await whenStarted(s.page);
    await s.page.waitForFunction(() => document.querySelector('#discovery-status').textContent !== '' &&
      !document.querySelector('#discovery-status').textContent.startsWith('Search'));
    assert.equal(await text(s.page, '#discovery-status'), 'The search on the network failed.');
    assert.equal(await text(s.page, '#discovery-title'), 'NAS on the network');
    await s.finish();
  });
});

describe('quit', () => {
  it('leaves only the closing text and no token', async (t) => {
    const s = await session(t);
    await whenStarted(s.page);
    await s.page.click('#quit');
    await s.page.waitForFunction(() => document.getElementById('quit').disabled);
    assert.deepEqual(s.fake.apiRequests('quit')[0].body, {});
    assert.equal(await s.page.locator('.card').innerText(), 'Der Assistent ist beendet. Du kannst dieses Fenster schließen.');
    assert.equal(await s.page.locator('.card > *').count(), 1);
    assert.equal(await s.page.evaluate(() => sessionStorage.getItem('qv-installer-session')), null);
    await shoot(s.page, '07-closed');
    await s.page.selectOption('#language', 'en');
    assert.equal(await s.page.locator('.card').innerText(), 'The assistant has ended. You can close this window.');
    await s.finish();
  });
});

describe('layout', () => {
  it('uses the palette, one column below 760 pixels, and still bars for reduced motion', async (t) => {
    const s = await session(t, { reducedMotion: 'reduce' });
    await whenStarted(s.page);
    const look = () =>
      s.page.evaluate(() => {
        const style = (selector, pseudo) => getComputedStyle(document.querySelector(selector), pseudo);
        return {
          columns: style('.layout').gridTemplateColumns.split(' ').length,
          lead: style('.sidebar .lead').display,
          note: style('.sidebar .note').display,
          badge: style('.badge').display,
          languageLabel: style('.language label').display,
          steps: style('.steps').display,
          background: style('body').backgroundColor,
          primary: style('#connect').backgroundColor,
          ink: style('#connect').color,
          bar: style('#login-activity', '::before').animationName,
        };
      });
    const wide = await look();
    assert.deepEqual(
      { columns: wide.columns, lead: wide.lead, badge: wide.badge, background: wide.background, primary: wide.primary, ink: wide.ink, bar: wide.bar },
      { columns: 2, lead: 'block', badge: 'block', background: 'rgb(12, 16, 23)', primary: 'rgb(104, 215, 192)', ink: 'rgb(7, 40, 32)', bar: 'none' },
    );
    await s.page.setViewportSize({ width: 759, height: 900 });
    const narrow = await look();
    assert.deepEqual(
      { columns: narrow.columns, lead: narrow.lead, note: narrow.note, badge: narrow.badge, languageLabel: narrow.languageLabel, steps: narrow.steps },
      { columns: 1, lead: 'none', note: 'none', badge: 'none', languageLabel: 'none', steps: 'flex' },
    );
    await s.page.setViewportSize({ width: 1280, height: 900 });
    await s.page.evaluate(() => busyLogin(true));
    await shoot(s.page, '01-sign-in-reduced-motion');
    await s.page.evaluate(() => busyLogin(false));
    await s.finish();

    const moving = await session(t, { reducedMotion: 'no-preference' });
    await whenStarted(moving.page);
    assert.equal(await moving.page.evaluate(() => getComputedStyle(document.getElementById('login-activity'), '::before').animationName), 'activity-slide');
    assert.equal(await moving.page.evaluate(() => getComputedStyle(document.getElementById('login-activity'), '::before').animationDuration), '1.8s');
    await moving.finish();
  });

  it('shows page 0 in German with UGREEN chosen when scripts are off', async () => {
    const context = await browser.newContext({ javaScriptEnabled: false, locale: 'en-US' });
    const fake = await startFakeAssistant({ assetsDir: ASSETS_DIR });
    try {
      const page = await context.newPage();
      await page.goto(fake.url);
      assert.deepEqual(
        await page.locator('.page').evaluateAll((pages) => pages.map((p) => !p.hidden)),
        [true, false, false, false],
      );
      assert.equal(await page.locator('.page[data-step="0"] h2').textContent(), 'Welches NAS nutzt du?');
      assert.equal(await page.getAttribute('[data-platform="ugreen"]', 'aria-pressed'), 'true');
      assert.equal(await page.locator('[data-platform="ugreen"] .tick').isVisible(), true);
      assert.equal(await page.locator('[data-platform="qnap"] .tick').isVisible(), false);
      assert.equal(await page.locator('#error').isVisible(), false);
    } finally {
      await context.close();
      await fake.close();
    }
  });
});

// Every failure a home user meets, walked to its way forward: the message is in view next to
// what it concerns, and one or two clicks lead on without a reload.
describe('ways forward', () => {
  const PORT_TAKEN = sentence(TEMPLATES.port, { port: 9487 });
  const FOLDER_REFUSED = sentence(TEMPLATES.folder, { folder: '/volume1/Filme' });
  const LINK_LOST = 'Die Verbindung zum NAS ist abgebrochen. Bitte das Netzwerk prüfen und neu verbinden; was auf dem NAS schon angelegt ist, bleibt erhalten.';
  const GONE = 'Der Assistent läuft nicht mehr. Bitte ihn neu starten; eine begonnene Einrichtung wird beim nächsten Start fortgesetzt.';
  const UNREACHABLE = 'NAS nicht erreichbar. Bitte die lokale NAS-Adresse, die Netzwerkfreigabe für diesen Installer auf dem Computer sowie SSH und den SSH-Port auf dem NAS prüfen.';
  const OLD_KEY = 'SHA256:oldOldOldOldOldOldOldOldOldOldOldOldOld00';
  const failed = (detail, kind) => stopped(detail, { kind });
  const transferring = (sent, total) => running('install', transferDetail(sent, total));

  // The whole box inside the window: nothing to scroll to before it can be read.
  const inView = (page, selector) =>
    page.locator(selector).evaluate((el) => {
      const box = el.getBoundingClientRect();
      return box.height > 0 && box.top >= -1 && box.bottom <= window.innerHeight + 1;
    });
  const loadsOf = (page) => {
    const loads = [];
    page.on('load', () => loads.push(Date.now()));
    return loads;
  };
  const focused = (page) => page.evaluate(() => document.activeElement?.id ?? '');

  for (const [width, height] of [[1280, 800], [420, 800]]) {
    it(`leads a taken port back to the folder step, signed in, choices kept (${width} px)`, async (t) => {
      const s = await session(t, {
        script: (script) => {
          script.statuses = [{ ...EMPTY_STATUS }, running('check', 'Medienordner und vorhandene Installationen werden geprüft.'), failed(PORT_TAKEN, 'port'), { ...EMPTY_STATUS }];
        },
      });
      await s.page.setViewportSize({ width, height });
      await whenStarted(s.page);
      const loads = loadsOf(s.page);
      await throughToInstall(s.page);
      await s.page.locator('.page[data-step="1"]').waitFor();
      assert.equal(await text(s.page, '#error'), PORT_TAKEN.text);
      assert.ok(await inView(s.page, '#error'), 'the message is in view');
      assert.equal(await focused(s.page), 'helper-port', 'the port field has the focus');
      assert.deepEqual(await s.page.locator('#movies-path .folder-path').allTextContents(), ['/volume1/Filme']);
      await shoot(s.page, `fail-port-${width}`);
      // Two clicks on: another port, "Weiter", "Installieren"; no new sign-in, no reload.
      await s.page.fill('#helper-port', '9500');
      await s.page.click('#review');
      assert.ok(await s.page.isEnabled('#install'));
      await s.page.click('#install');
      await until(() => s.fake.apiRequests('install').length === 2);
      assert.equal(s.fake.apiRequests('install')[1].body.port, 9500);
      assert.deepEqual(s.fake.apiRequests('install')[1].body.movieFolders, ['/volume1/Filme']);
      assert.equal(s.fake.apiRequests('connect').length, 1);
      assert.deepEqual(loads, []);
      await s.finish();
    });
  }

  it('leads a refused folder back to the folder step with the message beside the folders', async (t) => {
    const s = await session(t, {
      script: (script) => {
        script.statuses = [{ ...EMPTY_STATUS }, failed(FOLDER_REFUSED, 'folder')];
      },
    });
    await s.page.setViewportSize({ width: 1280, height: 800 });
    await whenStarted(s.page);
    await throughToInstall(s.page);
    await s.page.locator('.page[data-step="1"]').waitFor();
    assert.equal(await text(s.page, '#error'), FOLDER_REFUSED.text);
    assert.ok(await inView(s.page, '#error'));
    assert.ok(await s.page.locator('.page[data-step="1"] #error').count(), 'the message stands on the folder step');
    assert.ok(await isVisible(s.page, '#pick-movies'));
    await shoot(s.page, 'fail-folder');
    await s.finish();
  });

  it('tells a stalled transfer within 15 s, then leads the lost link to the sign-in with everything kept', async (t) => {
    const s = await session(t, {
      goto: false,
      script: (script) => {
        script.statuses = [{ ...EMPTY_STATUS }, transferring(100, 301), transferring(130, 301)];
      },
    });
    await s.page.setViewportSize({ width: 1280, height: 800 });
    await s.page.clock.install();
    await s.page.goto(s.fake.url);
    await whenStarted(s.page);
    const loads = loadsOf(s.page);
    await throughToInstall(s.page);
    await s.page.waitForFunction(() => document.getElementById('detail').textContent.includes('130 von 301'));
    // The image on its way is the transfer stage, with its share in the bar and a time left.
    assert.equal(await text(s.page, '#install-stages li.active'), 'Übertragen');
    assert.deepEqual(await s.page.locator('#install-stages li.done').allTextContents(), ['Prüfen', 'Herunterladen']);
    assert.equal(await s.page.getAttribute('#install-activity', 'aria-valuenow'), '43');
    assert.equal(await text(s.page, '#install-title'), 'Einrichtung läuft …');
    // The figures stand still from here on: within 15 s the page says the NAS does not answer.
    await s.page.clock.fastForward('00:16');
    await s.page.waitForFunction(() => document.getElementById('install-connection').textContent.startsWith('Das NAS antwortet seit'));
    assert.match(await text(s.page, '#install-connection'), /^Das NAS antwortet seit 1[5-6] Sekunden nicht mehr\./);
    assert.equal(await isVisible(s.page, '#install-wait'), false, 'no "this can take minutes" beside it');
    await shoot(s.page, 'fail-link-stalled');

    s.fake.script.statuses = [failed(LINK_LOST, 'connection')];
    await s.page.clock.fastForward('00:02');
    await s.page.locator('#restart').waitFor();
    assert.equal(await text(s.page, '#error'), LINK_LOST);
    assert.ok(await inView(s.page, '#error'));
    assert.ok(await inView(s.page, '#restart'), 'the way forward is beside the message');
    assert.equal(await text(s.page, '#install-title'), 'Einrichtung angehalten');
    await shoot(s.page, 'fail-link-lost');

    // "Neu verbinden", the password, "Verbinden", "Installieren": the folders stay.
    s.fake.script.statuses = [{ ...EMPTY_STATUS }];
    await s.page.click('#restart');
    await s.page.locator('.page[data-step="0"]').waitFor();
    assert.equal(await s.page.inputValue('#host'), HOST);
    assert.equal(await s.page.inputValue('#user'), 'qvadmin');
    assert.equal(await focused(s.page), 'password');
    await s.page.fill('#password', 'again');
    await s.page.click('#connect');
    await s.page.locator('.page[data-step="2"]').waitFor();
    assert.ok(await s.page.isEnabled('#install'));
    await s.page.click('#install');
    await until(() => s.fake.apiRequests('install').length === 2);
    assert.deepEqual(s.fake.apiRequests('install')[1].body.movieFolders, ['/volume1/Filme']);
    assert.deepEqual(loads, [], 'no reload on the way');
    await s.finish();
  });

  it('says in German that the assistant has gone and what follows, never the browser’s text', async (t) => {
    const s = await session(t, {
      allowConsole: [/ERR_CONNECTION_REFUSED/],
      script: (script) => {
        script.statuses = [running('install', 'Das übertragene Image wird geprüft und in Docker importiert. Bitte den Assistenten geöffnet lassen.')];
      },
    });
    await s.page.setViewportSize({ width: 420, height: 800 });
    await s.page.locator('#installation-progress').waitFor();
    await s.fake.close();
    await s.page.waitForFunction(() => document.getElementById('error').textContent !== '');
    assert.equal(await text(s.page, '#error'), GONE);
    assert.ok(await inView(s.page, '#error'));
    assert.equal(await text(s.page, '#install-connection'), 'Der Assistent antwortet nicht mehr.');
    assert.equal(await isVisible(s.page, '#install-activity'), false);
    assert.ok(!(await s.page.locator('body').innerText()).includes('Failed to fetch'));
    await shoot(s.page, 'fail-assistant-gone');
    await s.page.selectOption('#language', 'en');
    assert.equal(await text(s.page, '#error'), 'The assistant is no longer running. Please start it again; a setup already begun continues at the next start.');
    await s.finish();
  });

  it('shows a changed key beside the old one, forgets the old one after a confirmation and then asks as on first contact', async (t) => {
    let forgotten = false;
    const s = await session(t, {
      script: (script) => {
        script.connect = (body) => {
          if (!forgotten) return [409, { fingerprint: FINGERPRINT, changed: true, error: 'NAS-Identität muss bestätigt werden', known: [OLD_KEY] }];
          if (body.fingerprint === FINGERPRINT) return [200, { connected: true, folders: script.folders[''] }];
          return [409, { fingerprint: FINGERPRINT, changed: false, error: 'NAS-Identität muss bestätigt werden' }];
        };
        script.forgetHost = () => {
          forgotten = true;
          return [200, { forgotten: 1 }];
        };
      },
    });
    await s.page.setViewportSize({ width: 1280, height: 800 });
    await whenStarted(s.page);
    await submitSignIn(s.page, 'secret');
    await s.page.locator('#forget-key').waitFor();
    assert.equal(await text(s.page, '#fingerprint-old'), OLD_KEY);
    assert.equal(await text(s.page, '#fingerprint-new'), FINGERPRINT);
    assert.equal(await text(s.page, '#trust-text'), 'Dieses NAS meldet einen anderen Schlüssel als den gespeicherten; das ist nur zu erwarten, wenn das NAS neu eingerichtet oder ausgetauscht wurde.');
    assert.equal(await isVisible(s.page, '#confirm-nas'), false);
    assert.ok(await inView(s.page, '#trust'));
    await shoot(s.page, 'fail-key-changed');
    assert.equal(await isVisible(s.page, '#trust-compare'), false, 'a changed key is no first contact');
    // Forgetting takes a deliberate second click; "Abbrechen" leaves the file alone.
    await s.page.click('#forget-key');
    await s.page.locator('#forget-confirm').waitFor();
    await s.page.click('#forget-no');
    assert.equal(s.fake.apiRequests('forget-host').length, 0);
    await s.page.click('#forget-key');
    await s.page.click('#forget-yes');
    await s.page.locator('#confirm-nas').waitFor();
    assert.deepEqual(s.fake.apiRequests('forget-host')[0].body, { host: HOST, port: 22 });
    assert.equal(s.fake.apiRequests('connect').at(-1).body.fingerprint, '', 'the new key is not sent before it is confirmed');
    assert.equal(await text(s.page, '#trust-text'), `Erste Verbindung zu ${HOST}. Bestätige, dass du diesem NAS vertrauen möchtest.`);
    assert.equal(await isVisible(s.page, '#connect'), false, 'one primary button at a time');
    await s.page.click('#confirm-nas');
    await s.page.locator('.page[data-step="1"]').waitFor();
    await s.finish();
  });

  it('shows the make’s SSH guide beside a refused connection, and no stale box', async (t) => {
    const s = await session(t, {
      script: (script) => {
        script.connect = () => [400, { error: UNREACHABLE, kind: 'ssh-off' }];
      },
    });
    await s.page.setViewportSize({ width: 1280, height: 800 });
    await whenStarted(s.page);
    await s.page.click('[data-platform="synology"]');
    await submitSignIn(s.page, 'secret');
    await s.page.locator('#error-guide').waitFor();
    assert.equal(await text(s.page, '#error'), UNREACHABLE);
    assert.equal(await text(s.page, '#error-guide-text'), 'In DSM: Systemsteuerung → Terminal & SNMP → Terminal → SSH-Dienst aktivieren. Verwende ein Konto aus der Administratorengruppe.');
    assert.equal(await s.page.getAttribute('#error-guide-link', 'href'), `http://${HOST}`);
    assert.ok(await inView(s.page, '#error'));
    assert.ok(await inView(s.page, '#error-guide'));
    assert.equal(await s.page.evaluate(() => document.getElementById('access-help').open), false, 'the container help stays closed');
    await shoot(s.page, 'fail-ssh-off');
    // Another failure: the guide goes with the message it belonged to.
    s.fake.script.connect = () => [400, { error: 'Anmeldung fehlgeschlagen. Bitte einen NAS-Administrator mit SSH-Zugriff verwenden.', kind: 'failure' }];
    await s.page.click('#connect');
    await s.page.waitForFunction(() => document.getElementById('error').textContent.startsWith('Anmeldung'));
    assert.equal(await isVisible(s.page, '#error-guide'), false);
    await s.finish();
  });

  it('leads a connection lost in the folder dialog to the sign-in, without a reload', async (t) => {
    const lost = 'Medienordner konnten nicht gelesen werden: Die Verbindung zum NAS ist unterbrochen. Bitte neu verbinden.';
    const s = await session(t);
    await s.page.setViewportSize({ width: 1280, height: 800 });
    await whenStarted(s.page);
    const loads = loadsOf(s.page);
    await signIn(s.page);
    s.fake.script.folders['/volume1/Serien'] = { error: lost, kind: 'connection' };
    await s.page.click('#pick-series');
    await folderButton(s.page, 'Serien').click();
    await s.page.locator('#folder-reconnect').waitFor();
    assert.ok(await inView(s.page, '#folder-error'));
    await s.page.click('#folder-reconnect');
    await s.page.locator('.page[data-step="0"]').waitFor();
    assert.equal(await text(s.page, '#error'), lost);
    assert.ok(await inView(s.page, '#error'));
    assert.equal(await s.page.inputValue('#host'), HOST);
    assert.equal(await focused(s.page), 'password');
    assert.deepEqual(loads, []);
    await s.finish();
  });

  it('tells a NAS silent in the folder dialog within 15 s and offers the new sign-in there', async (t) => {
    let release;
    const s = await session(t, { goto: false });
    await s.page.setViewportSize({ width: 1280, height: 800 });
    await s.page.clock.install();
    await s.page.goto(s.fake.url);
    await whenStarted(s.page);
    await signIn(s.page);
    s.fake.script.holdFolders = new Promise((resolve) => {
      release = resolve;
    });
    await s.page.click('#pick-movies');
    assert.equal(await text(s.page, '#folder-list'), 'Ordner werden gelesen …', 'work under way is seen at once');
    assert.ok(await s.page.isHidden('#folder-reconnect'));
    await s.page.clock.fastForward('00:16');
    await s.page.locator('#folder-reconnect').waitFor();
    assert.equal(await text(s.page, '#folder-list'), 'Das NAS antwortet seit 15 Sekunden nicht. Bitte WLAN oder Netzwerkkabel prüfen oder neu verbinden.');
    assert.ok(await inView(s.page, '#folder-list'));
    await shoot(s.page, 'fail-folders-silent');
    await s.page.click('#folder-reconnect');
    await s.page.locator('.page[data-step="0"]').waitFor();
    assert.equal(await text(s.page, '#error'), 'Das NAS antwortet seit 15 Sekunden nicht. Bitte WLAN oder Netzwerkkabel prüfen oder neu verbinden.');
    assert.equal(await focused(s.page), 'password');
    release();
    await s.finish();
  });

  it('tells a tab from the history in one sentence how to get back', async (t) => {
    const s = await session(t, { goto: false });
    await s.page.setViewportSize({ width: 1280, height: 800 });
    await s.page.goto(`${s.fake.origin}/`);
    await s.page.waitForFunction(() => document.getElementById('error').textContent !== '');
    assert.equal(
      await text(s.page, '#error'),
      'Dieser Tab gehört nicht zum laufenden Assistenten: Bitte den Tab verwenden, den der Assistent beim Start geöffnet hat, oder den Assistenten neu starten; eine begonnene Einrichtung wird dann fortgesetzt.',
    );
    assert.ok(await inView(s.page, '#error'));
    await shoot(s.page, 'fail-old-tab');
    await s.finish();
  });
});
