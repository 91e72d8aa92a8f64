// Page logic of the setup assistant: sign-in with host-key confirmation, folder choice,
// installation with live progress and the result, all through the assistant's local API.
'use strict';

const SESSION_KEY = 'qv-installer-session';
const POLL_INTERVAL_MS = 1500;
const NO_ANSWER_TEXT = 'Der Vorgang konnte nicht abgeschlossen werden.';
const ENDED_TEXT = 'Der Assistent wurde beendet. Das Passwort wurde nicht gesendet. Bitte den Assistenten neu starten.';
// A tab without the token of the running assistant: one from the history, or from an earlier run.
const OLD_TAB_TEXT = 'Dieser Tab gehört nicht zum laufenden Assistenten: Bitte den Tab verwenden, den der Assistent beim Start geöffnet hat, oder den Assistenten neu starten; eine begonnene Einrichtung wird dann fortgesetzt.';
// Nothing answers on the assistant's address any more.
const GONE_TEXT = 'Der Assistent läuft nicht mehr. Bitte ihn neu starten; eine begonnene Einrichtung wird beim nächsten Start fortgesetzt.';
// The choices of this tab (never the password) survive a reload of the tab.
const CHOICES_KEY = 'qv-installer-choices';
// A transfer whose figures stand still this long is told as a silent NAS.
const STALL_SECONDS = 15;
const STATUS_TIMEOUT_MS = 10000;
const FOLDERS_SILENT_TEXT = 'Das NAS antwortet seit 15 Sekunden nicht. Bitte WLAN oder Netzwerkkabel prüfen oder neu verbinden.';
const BEARER_LABEL = 'quorvia-bearer';

// The token comes once in the URL fragment; keep it for reloads of this tab only and take it
// out of the address bar and the history.
let session = '';
(function takeSessionToken() {
  const fragment = location.hash.replace(/^#/, '');
  if (/^[0-9a-f]{64}$/.test(fragment)) {
    session = fragment;
    try {
      sessionStorage.setItem(SESSION_KEY, fragment);
    } catch {
      // Without session storage the token lives in this page's memory only.
    }
    history.replaceState(null, '', location.pathname + location.search);
    return;
  }
  try {
    session = sessionStorage.getItem(SESSION_KEY) || '';
  } catch {
    session = '';
  }
})();

// HMAC-SHA256 of the message keyed with the text, as lowercase hex.
async function hmacHex(keyText, message) {
  const encoder = new TextEncoder();
  const key = await crypto.subtle.importKey('raw', encoder.encode(keyText), { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
  const mac = new Uint8Array(await crypto.subtle.sign('HMAC', key, encoder.encode(message)));
  return Array.from(mac, (byte) => byte.toString(16).padStart(2, '0')).join('');
}

// The token itself never leaves the page: requests carry a value derived from it, so whatever
// sees a request (a process that took the port after the assistant ended) still cannot answer
// the challenge below.
let bearer = null;
function bearerValue() {
  if (session === '') return Promise.resolve('');
  if (!bearer) bearer = hmacHex(session, BEARER_LABEL);
  return bearer;
}

let prebuilt = false;
let downloadImage = false;
let platform = 'ugreen';
let fingerprint = '';
let pendingFingerprint = '';
let movies = [];
let series = [];
let connection = null;
let currentBrowse = '';
let pickTarget = '';
let working = false;
let ended = false;
let progressStep = '';
let progressObservedAt = 0;
let lastStatusAt = 0;
let progressTimer = null;
let browseRequest = 0;
let searchRound = 0;
let foundUnits = [];

const { put } = i18n;

const MAKE_NAMES = { ugreen: 'UGREEN', synology: 'Synology', qnap: 'QNAP' };
const GUIDES = {
  ugreen: [
    'In UGOS Pro: Systemsteuerung → Terminal → SSH aktivieren. Verwende einen NAS-Administrator.',
    'Docker im App Center installieren und öffnen.',
  ],
  synology: [
    'In DSM: Systemsteuerung → Terminal & SNMP → Terminal → SSH-Dienst aktivieren. Verwende ein Konto aus der Administratorengruppe.',
    'Container Manager im Paket-Zentrum installieren und öffnen.',
  ],
  qnap: [
    'In QTS / QuTS hero: Systemsteuerung → Netzwerk- und Dateidienste → Telnet / SSH → SSH-Verbindung erlauben. Gib deinem Administrator dort den SSH-Zugriff.',
    'Container Station im App Center installieren und öffnen.',
  ],
};
const READY_HINT_TEXT =
  'In Quorvia deinen NAS-Zugang unter „Medienquelle“ einrichten. Dann unter Einstellungen → Wiedergabe & NAS → NAS Helper den Port {port} und den Zugriffsschlüssel von oben übernehmen und „Testen“ drücken. Die NAS-Adresse verwendet Quorvia aus deiner Medienquelle.';
const DOWNLOAD_EXPLANATION =
  'Wir laden das fertige Helper-Image von {{QV_SITE_NAME}}, prüfen es und übertragen es direkt auf dein NAS. Bitte Computer und Assistent bis „Bereit“ geöffnet lassen. Danach kannst du SSH wieder ausschalten.';
const BUNDLED_EXPLANATION =
  'Das fertige Helper-Image ist in diesem Installer enthalten. Wir übertragen es direkt auf dein NAS und importieren es. Bitte Computer und Assistent bis „Bereit“ geöffnet lassen. Danach kannst du SSH wieder ausschalten.';
// The stages of an installation in their order, keyed by the step id of the status record;
// `shown` decides whether a stage is part of this run's list (given the current step).
const STAGES = [
  { step: 'check', phase: 'Prüfen' },
  { step: 'download', phase: 'Herunterladen', shown: () => downloadImage },
  { step: 'transfer', phase: 'Übertragen' },
  { step: 'install', phase: 'Installieren' },
  { step: 'start', phase: 'Starten' },
  { step: 'verify', phase: 'Verbindung prüfen' },
  { step: 'analysis', phase: 'Analyse vorbereiten', shown: (current) => $('automatic').checked || current === 'analysis' },
];
const INTERRUPTED = 'Verbindung zum lokalen Assistenten unterbrochen. Bitte den Containerstatus auf dem NAS prüfen. {detail}';

const $ = (id) => document.getElementById(id);

// Keyboard focus that sits on nothing (a removed, hidden or disabled control) goes to `target`.
function focusIfLost(target) {
  const focused = document.activeElement;
  if (!focused || focused === document.body || focused.disabled) {
    target.focus();
    return;
  }
  // Hidden and emptied elements have no box.
  const box = focused.getBoundingClientRect();
  if (box.width === 0 || box.height === 0) target.focus();
}

async function api(route, value) {
  const init = { headers: { Authorization: `Bearer ${await bearerValue()}` }, cache: 'no-store' };
  if (value !== undefined) {
    init.method = 'POST';
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(value);
  }
  let response;
  // A status request that hangs must not freeze the progress: it ends after a while.
  const abort = route === 'status' ? new AbortController() : null;
  const timer = abort ? setTimeout(() => abort.abort(), STATUS_TIMEOUT_MS) : null;
  if (abort) init.signal = abort.signal;
  try {
    response = await fetch(`/api/${route}`, init);
  } catch (failure) {
    // Nothing answered: the assistant has ended (or hangs). The browser's own text is English
    // and says nothing a user can act on.
    const gone = new Error(GONE_TEXT);
    gone.unanswered = true;
    gone.timedOut = abort !== null && abort.signal.aborted;
    gone.cause = failure;
    throw gone;
  } finally {
    if (timer !== null) clearTimeout(timer);
  }
  const type = response.headers.get('Content-Type') || '';
  let body;
  if (type.includes('json')) {
    body = await response.json();
  } else {
    // Plain-text refusals end with a line feed; the catalog keys do not.
    body = { error: (await response.text()).trim() };
  }
  if (!response.ok) {
    let text = body && typeof body.error === 'string' && body.error !== '' ? body.error : NO_ANSWER_TEXT;
    // Refused for want of the session token: this tab is not the running assistant's.
    if (response.status === 401) text = OLD_TAB_TEXT;
    const failure = new Error(text);
    failure.body = body;
    failure.kind = body && typeof body.kind === 'string' ? body.kind : '';
    // A message with figures or a folder in it: its catalog template and values.
    if (body && typeof body.template === 'string') {
      failure.template = body.template;
      failure.values = body.values;
    }
    failure.status = response.status;
    throw failure;
  }
  return body;
}

// A server sentence as source and values for put(): its catalog template and values where the
// assistant sent them, else the sentence itself.
function said(text, template, values) {
  if (typeof template === 'string' && template !== '' && values && typeof values === 'object') return [template, values];
  return [typeof text === 'string' ? text : '', undefined];
}
const failureSaid = (failure) => said(failure.message, failure.template, failure.values);
const detailSaid = (record) => said(record.detail, record.detailTemplate, record.detailValues);

// The message goes where the eyes are: just above the buttons of the step on view (or before
// the given element), scrolled into sight. Any guide that belonged to an earlier message goes.
function error(text, values, near) {
  const box = $('error');
  const guide = $('error-guide');
  guide.hidden = true;
  put(box, text || '', values);
  if (!text) return;
  const anchor = near || document.querySelector('.page:not([hidden]) .actions');
  if (anchor && anchor.parentNode) {
    anchor.before(box);
    box.after(guide);
  }
  box.scrollIntoView({ block: 'nearest' });
}

// A guide beside the message on view: the make's own steps, and its web interface when the
// address is one.
function errorGuide(text) {
  const guide = $('error-guide');
  put('error-guide-text', text);
  linkToNas($('error-guide-link'));
  guide.hidden = false;
  guide.scrollIntoView({ block: 'nearest' });
}

// The tab's choices, kept for a reload: make, address, user, SSH port, folders, helper port.
function saveChoices() {
  try {
    sessionStorage.setItem(CHOICES_KEY, JSON.stringify({
      platform,
      host: $('host').value.trim(),
      user: $('user').value.trim(),
      sshPort: $('ssh-port').value,
      movies,
      series,
      helperPort: $('helper-port').value,
      automatic: $('automatic').checked,
    }));
  } catch {
    // Without session storage the choices live as long as the page.
  }
}

function restoreChoices() {
  let saved = null;
  try {
    saved = JSON.parse(sessionStorage.getItem(CHOICES_KEY) || 'null');
  } catch {
    saved = null;
  }
  if (!saved || typeof saved !== 'object') return;
  const paths = (list) => (Array.isArray(list) ? list.filter((p) => typeof p === 'string') : []);
  if (typeof saved.platform === 'string') choosePlatform(saved.platform);
  if (typeof saved.host === 'string') $('host').value = saved.host;
  if (typeof saved.user === 'string') $('user').value = saved.user;
  if (typeof saved.sshPort === 'string' && saved.sshPort !== '') $('ssh-port').value = saved.sshPort;
  if (typeof saved.helperPort === 'string' && saved.helperPort !== '') $('helper-port').value = saved.helperPort;
  if (typeof saved.automatic === 'boolean') $('automatic').checked = saved.automatic;
  movies = paths(saved.movies);
  series = paths(saved.series);
  choicesHost = typeof saved.host === 'string' ? saved.host : '';
  renderSelection();
  settingsLink();
}

function page(n) {
  for (const section of document.querySelectorAll('.page')) {
    section.hidden = Number(section.dataset.step) !== n;
  }
  document.querySelectorAll('.steps li').forEach((item, index) => {
    item.classList.toggle('active', index === n);
    item.classList.toggle('done', index < n);
    if (index === n) item.setAttribute('aria-current', 'step');
    else item.removeAttribute('aria-current');
  });
  error('');
  // The control that led here has gone with its page; a keyboard or screen reader user goes on
  // from the new page's heading.
  const heading = document.querySelector(`.page[data-step="${n}"] h2`);
  if (heading) heading.focus();
}

function hideTrust() {
  fingerprint = '';
  $('trust').hidden = true;
  $('forget-confirm').hidden = true;
  $('connect').hidden = false;
}

// After a failure on a later step the sign-in leads straight back to it, choices kept.
let returnAfterSignIn = false;

function choosePlatform(p) {
  if (!Object.hasOwn(GUIDES, p)) return;
  platform = p;
  hideTrust();
  for (const button of document.querySelectorAll('[data-platform]')) {
    const chosen = button.dataset.platform === p;
    button.setAttribute('aria-pressed', chosen ? 'true' : 'false');
    const tick = button.querySelector('.tick');
    if (tick) tick.hidden = !chosen;
  }
  put('ssh-guide', GUIDES[p][0]);
  put('docker-guide', GUIDES[p][1]);
}

// Points the link at the NAS's own web interface, shown only for a usable address.
function linkToNas(link) {
  const host = $('host').value.trim();
  const usable = /^[A-Za-z0-9][A-Za-z0-9.-]*$/.test(host) && !host.includes('..');
  if (usable) link.href = `http://${host}`;
  else link.removeAttribute('href');
  link.hidden = !usable;
}

function settingsLink() {
  linkToNas($('nas-settings'));
}

function onMac() {
  const reported = (navigator.userAgentData && navigator.userAgentData.platform) || navigator.platform || '';
  return /mac/i.test(reported);
}

function busyLogin(b) {
  working = b;
  const focused = document.activeElement;
  $('login-activity').hidden = !b;
  $('login').setAttribute('aria-busy', b ? 'true' : 'false');
  $('connect').disabled = b || ended;
  $('confirm-nas').disabled = b || ended;
  for (const button of document.querySelectorAll('[data-platform]')) button.disabled = b || ended;
  if (!b) put('login-status', '');
  else if (onMac()) {
    put('login-status', 'Verbindung wird geprüft. Falls macOS nach dem lokalen Netzwerk fragt, erlaube den Zugriff. Wir prüfen die Verbindung danach automatisch weiter.');
  } else {
    put('login-status', 'Verbindung und Berechtigungen werden geprüft …');
  }
  // A button disabled under the keyboard focus drops it; the status line holds it meanwhile.
  if (b && focused && focused.disabled) $('login-status').focus();
}

function formValid() {
  const form = $('login');
  if (form.checkValidity()) return true;
  // A closed section cannot show the browser's hint on its field.
  for (const field of form.querySelectorAll(':invalid')) {
    const section = field.closest('details');
    if (section) section.open = true;
  }
  form.reportValidity();
  return false;
}

// Whether what answers on the assistant's address is the assistant that opened this page. After
// it has ended, another program may have taken its port; only the real one can sign a fresh nonce
// with the session token. When nothing answers at all, the failure is passed on as `api` gives it.
async function ownAssistant() {
  const bytes = crypto.getRandomValues(new Uint8Array(32));
  const nonce = Array.from(bytes, (byte) => byte.toString(16).padStart(2, '0')).join('');
  let answer;
  try {
    answer = await api('challenge', { nonce });
  } catch (failure) {
    if (failure.unanswered) throw failure;
    return false;
  }
  return answer !== null && typeof answer === 'object' && answer.proof === (await hmacHex(session, nonce));
}

// The assistant has ended: nothing more is sent from the sign-in, which stays locked.
function lockLogin() {
  ended = true;
  $('password').value = '';
  for (const field of $('login').elements) field.disabled = true;
  for (const button of document.querySelectorAll('[data-platform]')) button.disabled = true;
  hideTrust();
  error(ENDED_TEXT);
}

async function connect(event) {
  if (event) event.preventDefault();
  if (working || ended || !formValid()) return;
  error('');
  busyLogin(true);
  const host = $('host').value.trim();
  const portText = $('ssh-port').value.trim();
  try {
    // A tab without the token (opened by hand) can sign in nowhere; nothing is sent.
    if (session === '') throw new Error(OLD_TAB_TEXT);
    if (!(await ownAssistant())) {
      lockLogin();
      return;
    }
    const connected = await api('connect', {
      platform,
      host,
      port: portText === '' ? 0 : Number(portText),
      user: $('user').value.trim(),
      password: $('password').value,
      fingerprint,
    });
    $('password').value = '';
    // The assistant says whether it fetches the image in the background after this sign-in.
    imageFetched = connected !== null && typeof connected === 'object' && connected.imageFetch === true;
    hideTrust();
    // The folders chosen for this NAS stay when the sign-in was only renewed.
    const kept = sameNasAsBefore(host);
    if (!kept) {
      movies = [];
      series = [];
    }
    renderSelection();
    saveChoices();
    if (returnAfterSignIn && kept && (movies.length > 0 || series.length > 0)) {
      returnAfterSignIn = false;
      page(1);
      review();
    } else {
      returnAfterSignIn = false;
      page(1);
    }
    watchImageFetch();
  } catch (failure) {
    const body = failure.body;
    if (body && typeof body.fingerprint === 'string' && body.fingerprint !== '') {
      showTrust(body, host);
    } else {
      // Nothing of an earlier question stays beside the new message.
      hideTrust();
      error(...failureSaid(failure));
      if (failure.kind === 'ssh-off') errorGuide(GUIDES[platform][0]);
    }
  } finally {
    busyLogin(false);
    if (!$('login').closest('.page').hidden) focusIfLost($('connect'));
  }
}

// While the folders are chosen, one line tells how far the helper image fetched in the
// background has come; it goes with the folder and review steps.
// Only while the assistant fetches it, and never beside the installation's own status polls.
let watchingImageFetch = false;
let imageFetched = false;
async function watchImageFetch() {
  if (watchingImageFetch || !imageFetched) return;
  watchingImageFetch = true;
  const shown = () =>
    $('installation-progress').hidden &&
    [1, 2].some((n) => !document.querySelector(`.page[data-step="${n}"]`).hidden);
  try {
    while (!ended && shown()) {
      let line = ['', undefined];
      try {
        const record = await api('status');
        line = said(record.imageDownload, record.imageDownloadTemplate, record.imageDownloadValues);
      } catch {
        line = ['', undefined];
      }
      $('image-fetch').hidden = line[0] === '' || !shown();
      if (line[0] !== '') put('image-fetch', ...line);
      await new Promise((resolve) => setTimeout(resolve, POLL_INTERVAL_MS));
    }
    if (!shown()) $('image-fetch').hidden = true;
  } finally {
    watchingImageFetch = false;
  }
}

// Whether the folders chosen so far belong to the NAS now signed in to (the same address).
let choicesHost = '';
function sameNasAsBefore(host) {
  const same = choicesHost !== '' && choicesHost === host;
  choicesHost = host;
  return same;
}

// The host key question: first contact asks to confirm; a changed key shows the key on record
// beside the new one and offers to forget the old one, after which the new one is asked for
// as on first contact.
function showTrust(body, host) {
  $('trust').hidden = false;
  $('forget-confirm').hidden = true;
  const changed = body.changed === true;
  const recorded = Array.isArray(body.known) ? body.known.filter((fp) => typeof fp === 'string') : [];
  $('fingerprint').hidden = changed;
  $('fingerprint').textContent = body.fingerprint;
  $('key-compare').hidden = !changed;
  $('fingerprint-old').textContent = recorded.join('\n');
  $('fingerprint-new').textContent = body.fingerprint;
  $('forget-key').hidden = !changed;
  $('trust-hint').hidden = changed;
  // One primary button at a time: the question's own.
  $('connect').hidden = !changed;
  if (changed) {
    fingerprint = '';
    pendingFingerprint = '';
    put('trust-text', 'Dieses NAS meldet einen anderen Schlüssel als den gespeicherten; das ist nur zu erwarten, wenn das NAS neu eingerichtet oder ausgetauscht wurde.');
    $('confirm-nas').hidden = true;
  } else {
    pendingFingerprint = body.fingerprint;
    put('trust-text', 'Erste Verbindung zu {host}. Bestätige, dass du diesem NAS vertrauen möchtest.', { host });
    $('confirm-nas').hidden = false;
  }
  $('trust-compare').hidden = changed;
  $('trust').scrollIntoView({ block: 'nearest' });
  // The question comes first: its text is read out and the confirmation is one Tab away.
  $('trust').focus();
}

function askForget() {
  put('forget-question', 'Den gespeicherten Schlüssel für {host} wirklich vergessen? Danach fragt der Assistent wie beim ersten Kontakt, ob du dem neuen Schlüssel vertraust.', { host: $('host').value.trim() });
  $('forget-confirm').hidden = false;
  $('forget-confirm').scrollIntoView({ block: 'nearest' });
  $('forget-yes').focus();
}

async function forgetKey() {
  if (working) return;
  const portText = $('ssh-port').value.trim();
  try {
    await api('forget-host', { host: $('host').value.trim(), port: portText === '' ? 0 : Number(portText) });
  } catch (failure) {
    error(...failureSaid(failure), $('trust'));
    return;
  }
  hideTrust();
  // The new key is trusted only through the first-contact question, which this connect brings.
  await connect();
}

function renderFolderSelection(list, areaId, hint) {
  const area = $(areaId);
  area.replaceChildren();
  if (list.length === 0) {
    const empty = document.createElement('span');
    empty.className = 'path-empty';
    put(empty, hint);
    area.append(empty);
    return;
  }
  for (const path of list) {
    const row = document.createElement('div');
    row.className = 'folder-row';
    const text = document.createElement('span');
    text.className = 'folder-path';
    text.textContent = path;
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.className = 'quiet';
    put(remove, 'Entfernen');
    remove.addEventListener('click', () => {
      const index = list.indexOf(path);
      if (index >= 0) list.splice(index, 1);
      renderSelection();
    });
    row.append(text, remove);
    area.append(row);
  }
}

function renderSelection() {
  renderFolderSelection(movies, 'movies-path', 'Kein Filmordner ausgewählt');
  renderFolderSelection(series, 'series-path', 'Kein Serienordner ausgewählt');
  saveChoices();
}

function addFolder(list, path) {
  if (list.some((folder) => path === folder || path.startsWith(`${folder}/`))) return list;
  for (let i = list.length - 1; i >= 0; i -= 1) {
    if (list[i].startsWith(`${path}/`)) list.splice(i, 1);
  }
  list.push(path);
  return list;
}

// What the folder dialog last said went wrong, as its German source.
let folderFailure = [];

async function browse(p) {
  const request = ++browseRequest;
  // The folder button that was pressed is about to go; the dialog's heading keeps the focus
  // until the new list is there.
  const list = $('folder-list');
  const follow = list.contains(document.activeElement);
  if (follow) $('folder-dialog-title').focus();
  put('folder-error', '');
  $('folder-reconnect').hidden = true;
  list.replaceChildren();
  $('choose-folder').disabled = true;
  // Work under way is seen at once, also while the NAS keeps the answer back.
  const loading = document.createElement('li');
  loading.className = 'hint folder-loading';
  loading.setAttribute('role', 'status');
  put(loading, 'Ordner werden gelesen …');
  list.append(loading);
  $('folder-list').setAttribute('aria-busy', 'true');
  // A NAS that keeps silent is told as such after a while, with the new sign-in beside it.
  const silent = setTimeout(() => {
    if (request !== browseRequest) return;
    put(loading, FOLDERS_SILENT_TEXT);
    folderFailure = [FOLDERS_SILENT_TEXT];
    $('folder-reconnect').hidden = false;
  }, STALL_SECONDS * 1000);
  let answer;
  try {
    answer = await api('folders', { path: p });
  } catch (failure) {
    if (request === browseRequest) {
      $('folder-list').setAttribute('aria-busy', 'false');
      list.replaceChildren();
      folderFailure = failureSaid(failure);
      put('folder-error', ...folderFailure);
      $('folder-error').scrollIntoView({ block: 'nearest' });
      // The dialog stands over the page, so the new sign-in is offered inside it: for a lost
      // connection, and for a NAS that kept silent until the request's time ran out.
      $('folder-reconnect').hidden = failure.kind !== 'connection' && failure.kind !== 'time-limit';
    }
    return;
  } finally {
    clearTimeout(silent);
  }
  // A later click has already asked for another folder.
  if (request !== browseRequest) return;
  $('folder-reconnect').hidden = true;
  $('folder-list').setAttribute('aria-busy', 'false');
  list.replaceChildren();
  currentBrowse = p;
  const where = $('browse-path');
  const label = document.createElement('span');
  if (p === '') put(label, 'NAS-Freigaben');
  else label.textContent = p;
  where.replaceChildren(label);
  $('browse-up').disabled = p === '';
  // Inside a share the button goes up one level, from a share to the list of shares.
  put('browse-up', p.split('/').length > 3 ? '↑ Eine Ebene höher' : '↑ Zurück zu den Freigaben');
  $('choose-folder').disabled = p === '';
  const folders = Array.isArray(answer.folders) ? answer.folders : [];
  for (const folder of folders) {
    const item = document.createElement('li');
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'folder-item';
    const name = document.createElement('span');
    name.className = 'folder-name';
    name.textContent = `▸ ${folder.name}`;
    const open = document.createElement('span');
    open.className = 'muted';
    put(open, 'Öffnen →');
    button.append(name, open);
    button.addEventListener('click', () => browse(folder.path));
    item.append(button);
    list.append(item);
  }
  if (folders.length === 0) {
    const item = document.createElement('li');
    item.className = 'hint';
    put(item, p === '' ? 'Keine lesbaren Medienfreigaben gefunden. Bitte die NAS-Freigaben prüfen.' : 'Keine weiteren Unterordner. Du kannst diesen Ordner auswählen.');
    list.append(item);
  }
  const next = list.querySelector('button') || (p === '' ? $('folder-dialog-title') : $('choose-folder'));
  if (follow && document.activeElement === $('folder-dialog-title')) next.focus();
  else if ($('folder-dialog').open) focusIfLost(next);
}

function pick(target) {
  pickTarget = target;
  const dialog = $('folder-dialog');
  if (!dialog.open) dialog.showModal();
  // Opened by keyboard, the dialog starts at its heading rather than at "Abbrechen", its first
  // enabled button; closing it gives the focus back to the button that opened it.
  $('folder-dialog-title').focus();
  browse('');
}

function browseUp() {
  const parts = currentBrowse.split('/');
  browse(parts.length > 3 ? parts.slice(0, -1).join('/') : '');
}

function chooseFolder() {
  if (currentBrowse === '') return;
  addFolder(pickTarget === 'series' ? series : movies, currentBrowse);
  renderSelection();
  $('folder-dialog').close();
}

function summaryRow(label, value, translate) {
  const term = document.createElement('dt');
  put(term, label);
  const data = document.createElement('dd');
  if (translate) put(data, value);
  else data.textContent = value;
  $('summary').append(term, data);
}

function review() {
  if (movies.length === 0 && series.length === 0) {
    error('Bitte mindestens einen Medienordner auswählen.');
    return;
  }
  const port = Number($('helper-port').value);
  if (!Number.isInteger(port) || port < 1024 || port > 65535 || port === 9488) {
    error('Bitte einen Port von 1024 bis 65535 wählen; 9488 ist reserviert.');
    return;
  }
  $('summary').replaceChildren();
  summaryRow('NAS', `${MAKE_NAMES[platform]} · ${$('host').value.trim()}`, false);
  if (movies.length) summaryRow('Filme', movies.join('\n'), false);
  else summaryRow('Filme', 'Keine', true);
  if (series.length) summaryRow('Serien', series.join('\n'), false);
  else summaryRow('Serien', 'Keine', true);
  summaryRow('Analyse', $('automatic').checked ? 'Startet automatisch' : 'Später im Helper starten', true);
  summaryRow('Port', String(port), false);
  saveChoices();
  page(2);
}

function stopProgressTimer() {
  if (progressTimer !== null) clearInterval(progressTimer);
  progressTimer = null;
}

function lockInstall(locked) {
  $('install').disabled = locked;
  $('back-folders').disabled = locked;
}

async function install() {
  if (working) return;
  working = true;
  error('');
  $('installation-progress').hidden = false;
  // The install button is disabled under the focus; the progress it starts takes it over.
  $('installation-progress').focus();
  lockInstall(true);
  renderInstallProgress({ phase: STAGES[0].phase, step: STAGES[0].step, detail: 'Die Installation beginnt.', running: true, ready: false, failed: false });
  try {
    await api('install', {
      movieFolders: movies,
      seriesFolders: series,
      port: Number($('helper-port').value),
      automatic: $('automatic').checked,
    });
  } catch (failure) {
    working = false;
    stopProgressTimer();
    $('install-activity').hidden = true;
    error(...failureSaid(failure));
    lockInstall(false);
    return;
  }
  poll();
}

async function poll() {
  let record;
  try {
    record = await api('status');
  } catch (failure) {
    // A status request that only hung is tried again; the line under the bar says meanwhile
    // that no answer came.
    if (failure.timedOut) {
      setTimeout(poll, POLL_INTERVAL_MS);
      return;
    }
    assistantGone(failure);
    return;
  }
  renderInstallProgress(record);
  if (record.ready) {
    connection = record.connection || null;
    ready();
    working = false;
    return;
  }
  if (record.failed) {
    working = false;
    stopped(record);
    return;
  }
  setTimeout(poll, POLL_INTERVAL_MS);
}

// The assistant no longer answers: said in German with what to do, the progress no longer
// claims to be followed.
function assistantGone(failure) {
  working = false;
  stopProgressTimer();
  $('install-activity').hidden = true;
  $('install-wait').hidden = true;
  $('install-remaining').hidden = true;
  put('install-connection', 'Der Assistent antwortet nicht mehr.');
  put('install-title', 'Einrichtung unterbrochen');
  // Nothing answered, or the answer says this tab is not the running assistant's: the sentence
  // says what to do. Any other refusal keeps the container hint.
  if (failure.unanswered || failure.status === 401) error(failure.message);
  else {
    const [source, values] = failureSaid(failure);
    error(INTERRUPTED, { detail: values === undefined ? source : { source, values } });
  }
}

// A run that stopped after it made the install root left its own unfinished work there; a new
// attempt goes on with it, after a new sign-in: the run has closed the connection.
let resumable = false;

// The way forward from a failed run, by its kind: a refused port or folder goes back to the
// folder step, signed in as before; anything else to a new sign-in with every choice kept.
function stopped(record) {
  resumable = record.resumable === true;
  const kind = typeof record.kind === 'string' ? record.kind : '';
  if (kind === 'port' || kind === 'folder') {
    backToChoice(kind, detailSaid(record));
    return;
  }
  $('resume-hint').hidden = !resumable;
  $('restart').hidden = false;
  error(...detailSaid(record), $('restart'));
  $('restart').focus();
}

function backToChoice(kind, [detail, values]) {
  $('installation-progress').hidden = true;
  lockInstall(false);
  page(1);
  if (kind === 'port') {
    const field = $('helper-port');
    field.closest('details').open = true;
    error(detail, values);
    field.focus();
    field.select();
  } else {
    error(detail, values, $('automatic').closest('label'));
  }
}

// Back to the sign-in with the address, user and folders as they were; the password is asked
// again, and a successful sign-in leads straight back to the installation step.
function signInAgain(message) {
  resumable = false;
  returnAfterSignIn = true;
  $('resume-hint').hidden = true;
  $('restart').hidden = true;
  $('installation-progress').hidden = true;
  $('password').value = '';
  hideTrust();
  lockInstall(false);
  put('install-title', 'Bereit zur Einrichtung.');
  page(0);
  if (message && message[0]) error(...message);
  $('password').focus();
}

function stages(current) {
  return STAGES.filter((stage) => !stage.shown || stage.shown(current));
}

// The transfer as it advances: its figures, when they last changed, and the first figures seen,
// from which the rate and the time remaining follow.
let transfer = null;

function trackTransfer(values, now) {
  const figures = values && typeof values === 'object' ? [values.sent, values.total, values.percent] : [];
  if (figures.length === 0 || !figures.every(Number.isFinite)) {
    transfer = null;
    return null;
  }
  const [sent, total, percent] = figures;
  if (!transfer || sent < transfer.sent) {
    transfer = { firstSent: sent, firstAt: now, sent, total, percent, changedAt: now };
  } else if (sent !== transfer.sent) {
    Object.assign(transfer, { sent, total, percent, changedAt: now });
  }
  return transfer;
}

// Seconds left at the rate seen so far, once it is known (a few seconds and a megabyte in).
function secondsRemaining(now) {
  if (!transfer) return null;
  const seconds = (transfer.changedAt - transfer.firstAt) / 1000;
  const moved = transfer.sent - transfer.firstSent;
  if (seconds < 3 || moved < 1) return null;
  return Math.max(0, Math.round((transfer.total - transfer.sent) / (moved / seconds) - (now - transfer.changedAt) / 1000));
}

function headingFor(record) {
  if (record.failed) return 'Einrichtung angehalten';
  if (record.running) return 'Einrichtung läuft …';
  return 'Bereit zur Einrichtung.';
}

function renderInstallProgress(record) {
  const phase = typeof record.phase === 'string' ? record.phase : '';
  const step = typeof record.step === 'string' ? record.step : '';
  put('phase', phase);
  put('detail', ...detailSaid(record));
  put('install-title', headingFor(record));

  const now = Date.now();
  lastStatusAt = now;
  if (progressObservedAt === 0 || step !== progressStep) {
    progressStep = step;
    progressObservedAt = now;
  }
  const moving = record.running === true ? trackTransfer(record.detailValues, now) : null;
  // The bar fills with the known share; without one it only shows that work goes on.
  const bar = $('install-activity');
  bar.classList.toggle('determinate', moving !== null);
  if (moving) {
    bar.style.setProperty('--done', `${Math.min(100, moving.percent)}%`);
    bar.setAttribute('aria-valuemin', '0');
    bar.setAttribute('aria-valuemax', '100');
    bar.setAttribute('aria-valuenow', String(Math.min(100, moving.percent)));
  } else {
    bar.style.removeProperty('--done');
    for (const name of ['aria-valuemin', 'aria-valuemax', 'aria-valuenow']) bar.removeAttribute(name);
  }

  const running = record.running === true;
  $('install-elapsed').hidden = !running;
  $('install-connection').hidden = !running;
  if (running) {
    updateInstallWait();
    if (progressTimer === null) progressTimer = setInterval(updateInstallWait, 1000);
  } else {
    stopProgressTimer();
    $('install-wait').hidden = true;
    $('install-remaining').hidden = true;
  }

  const list = stages(step);
  // The image on its way is the transfer, whatever step reports it.
  const shownStep = moving && moving.percent < 100 ? 'transfer' : step;
  const current = list.findIndex((stage) => stage.step === shownStep);
  if (record.failed) put('install-step', 'Einrichtung angehalten');
  else if (current >= 0) put('install-step', 'Schritt {current} von {total}', { current: current + 1, total: list.length });
  else put('install-step', 'Installation läuft …');

  $('install-activity').hidden = !running;

  const items = list.map((stage, index) => {
    const item = document.createElement('li');
    put(item, stage.phase);
    if (current >= 0 && index < current) item.classList.add('done');
    if (index === current) {
      item.classList.add('active');
      item.setAttribute('aria-current', 'step');
    }
    return item;
  });
  $('install-stages').replaceChildren(...items);
}

function updateInstallWait() {
  const now = Date.now();
  const inPhase = Math.max(0, Math.floor((now - progressObservedAt) / 1000));
  put('install-elapsed', 'Wartezeit für diesen Schritt: {minutes} Min. {seconds} Sek.', {
    minutes: Math.floor(inPhase / 60),
    seconds: inPhase % 60,
  });
  const stalled = transfer && transfer.percent < 100 ? Math.floor((now - transfer.changedAt) / 1000) : 0;
  if ((now - lastStatusAt) / 1000 >= 10) put('install-connection', 'Noch keine neue Statusantwort · wir warten auf den Assistenten.');
  else if (stalled >= STALL_SECONDS) {
    put('install-connection', 'Das NAS antwortet seit {seconds} Sekunden nicht mehr. Bitte WLAN oder Netzwerkkabel prüfen; die Übertragung geht weiter, sobald das NAS wieder antwortet.', { seconds: stalled });
  } else put('install-connection', 'Assistent erreichbar · Status wird regelmäßig geprüft.');
  const remaining = $('install-remaining');
  const left = stalled >= STALL_SECONDS ? null : secondsRemaining(now);
  if (left === null) remaining.hidden = true;
  else {
    put(remaining, 'Noch etwa {minutes} Min. {seconds} Sek.', { minutes: Math.floor(left / 60), seconds: left % 60 });
    remaining.hidden = false;
  }
  const wait = $('install-wait');
  // A stalled link is told above; "this can take minutes" would say the opposite.
  if (inPhase < 45 || stalled >= STALL_SECONDS) {
    wait.hidden = true;
    return;
  }
  if (progressStep === 'install' && prebuilt) {
    put(wait, 'Das fertige Image wird übertragen oder importiert. Das kann je nach Netzwerk und NAS einige Minuten dauern. Bitte Computer und Assistent geöffnet lassen.');
  } else if (progressStep === 'install') {
    put(wait, 'Beim ersten Aufbau lädt dein NAS Komponenten und richtet den Helper ein. Das kann mehrere Minuten dauern. Bitte Computer und Assistent geöffnet lassen.');
  } else {
    put(wait, 'Dieser Schritt dauert länger. Der Assistent wartet auf die Rückmeldung des NAS. Bitte das Fenster geöffnet lassen.');
  }
  wait.hidden = false;
}

function ready() {
  stopProgressTimer();
  page(3);
  const record = connection || {};
  const url = `http://${record.host ?? ''}:${record.port ?? ''}`;
  $('helper-url').textContent = url;
  $('token').value = record.token ?? '';
  // The port by its number: in the address above it is easy to miss.
  if (Number.isSafeInteger(record.port)) put('ready-hint', READY_HINT_TEXT, { port: String(record.port) });
}

function toggleToken() {
  const field = $('token');
  const hidden = field.type === 'password';
  field.type = hidden ? 'text' : 'password';
  put('show-token', hidden ? 'Verbergen' : 'Anzeigen');
}

async function copyToken() {
  try {
    await navigator.clipboard.writeText($('token').value);
    put('copy-token', 'Kopiert');
  } catch {
    error('Bitte den Zugriffsschlüssel anzeigen und kopieren.');
  }
}

function save() {
  if (!connection) return;
  const file = new Blob([`${JSON.stringify(connection, null, 2)}\n`], { type: 'application/json' });
  const address = URL.createObjectURL(file);
  const link = document.createElement('a');
  link.href = address;
  link.download = 'Quorvia-Verbindung.json';
  link.hidden = true;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(address), 1000);
}

async function quit() {
  if (working) {
    error('Die Installation läuft. Bitte den Assistenten geöffnet lassen.');
    return;
  }
  try {
    await api('quit', {});
  } catch (failure) {
    error(failure.message);
    return;
  }
  stopProgressTimer();
  const dialog = $('folder-dialog');
  if (dialog.open) dialog.close();
  const closing = document.createElement('p');
  closing.className = 'closed';
  put(closing, 'Der Assistent ist beendet. Du kannst dieses Fenster schließen.');
  closing.tabIndex = -1;
  document.querySelector('.card').replaceChildren(closing);
  $('quit').disabled = true;
  closing.focus();
  try {
    sessionStorage.removeItem(SESSION_KEY);
  } catch {
    // Nothing stored, nothing to remove.
  }
  session = '';
  bearer = null;
}

// The NAS units on the network: the list fills in while the user reads the step; a choice fills
// the make and the address. Nothing here blocks the sign-in.
const SEARCH_TEXT = 'Suche nach NAS im Netzwerk …';
const NOTHING_FOUND_TEXT = 'Kein NAS gefunden. Eine Firewall, ein VPN oder ein anderes Netzwerk kann das NAS verbergen; die Adresse kannst du auch selbst eingeben.';
const IPV6_ONLY_TEXT = 'Nur über IPv6 erreichbar. Die Anmeldung braucht eine IPv4-Adresse des NAS.';
const KNOWN_TEXT = 'Schon einmal verbunden';
const MORE_FOUND_TEXT = 'Die Liste zeigt {shown} von {found} gefundenen Geräten. Fehlt dein NAS, gib seine Adresse selbst ein.';
const SSH_TEXTS = {
  true: 'SSH ist aktiv',
  false: 'SSH ist aus',
  null: 'SSH antwortet nicht',
};
const IPV4_PATTERN = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/;

// The address a sign-in can dial and the NAS link may open: the first IPv4 address the unit
// announced that is private or link-local, else none. A unit reachable only by IPv6 offers no
// choice: its .local name leads to a link-local address the sign-in cannot use.
function unitAddress(unit) {
  for (const address of unit.addresses) {
    const parts = IPV4_PATTERN.exec(address);
    if (!parts) continue;
    const [a, b] = [Number(parts[1]), Number(parts[2])];
    if (parts.slice(1).some((part) => Number(part) > 255)) continue;
    if (a === 10 || (a === 172 && b >= 16 && b <= 31) || (a === 192 && b === 168) || (a === 169 && b === 254)) return address;
  }
  return '';
}

function chooseUnit(index) {
  const unit = foundUnits[index];
  if (!unit) return;
  const address = unitAddress(unit);
  if (address === '') return;
  if (Object.hasOwn(MAKE_NAMES, unit.platform)) choosePlatform(unit.platform);
  $('host').value = address;
  hideTrust();
  settingsLink();
  // The filled address is shown where it went; the user's name comes next.
  $('host').scrollIntoView({ block: 'center' });
  $('user').focus({ preventScroll: true });
  for (const button of document.querySelectorAll('#discovery-list .unit')) {
    button.setAttribute('aria-pressed', button.dataset.index === String(index) ? 'true' : 'false');
  }
}

// Make, model and address each in an element of its own, isolated from one another: no
// character of a model can reorder the address shown after it.
function unitDetails(unit) {
  const details = document.createElement('span');
  details.className = 'unit-details';
  const make = document.createElement('span');
  make.className = 'unit-make';
  // Registered, so that a change of language reaches it too.
  if (Object.hasOwn(MAKE_NAMES, unit.platform)) make.textContent = MAKE_NAMES[unit.platform];
  else put(make, 'Hersteller unbekannt');
  const parts = [make];
  if (unit.model) {
    const model = document.createElement('bdi');
    model.className = 'unit-model';
    model.textContent = unit.model;
    parts.push(model);
  }
  const shown = unitAddress(unit) || unit.addresses[0] || '';
  if (shown) {
    const address = document.createElement('bdi');
    address.className = 'unit-address';
    address.dir = 'ltr';
    address.textContent = shown;
    parts.push(address);
  }
  parts.forEach((part, i) => {
    if (i > 0) details.append(' · ');
    details.append(part);
  });
  return details;
}

// Units of the same name (two „DiskStation“) are told apart by the address beside the name.
function unitEntry(unit, index, units) {
  const item = document.createElement('li');
  const address = unitAddress(unit);
  // Only a unit the sign-in can reach is a choice.
  const entry = document.createElement(address === '' ? 'div' : 'button');
  entry.className = address === '' ? 'unit unit-unreachable' : 'unit';
  entry.dataset.index = String(index);
  if (address !== '') {
    entry.type = 'button';
    entry.setAttribute('aria-pressed', 'false');
    entry.addEventListener('click', () => chooseUnit(index));
  }
  const name = document.createElement('strong');
  name.textContent = unit.name;
  const shown = address || unit.addresses[0] || '';
  if (shown !== '' && units.some((other, i) => i !== index && other.name === unit.name)) {
    const beside = document.createElement('bdi');
    beside.className = 'unit-name-address';
    beside.dir = 'ltr';
    beside.textContent = shown;
    name.append(' (', beside, ')');
  }
  entry.append(name, unitDetails(unit));
  if (unit.known === true) {
    const known = document.createElement('span');
    known.className = 'unit-known';
    put(known, KNOWN_TEXT);
    entry.append(known);
  }
  if (address === '') {
    const only = document.createElement('span');
    only.className = 'unit-ipv6-only';
    put(only, IPV6_ONLY_TEXT);
    entry.append(only);
  } else {
    const ssh = document.createElement('span');
    ssh.className = `unit-ssh ssh-${String(unit.ssh)}`;
    put(ssh, SSH_TEXTS[String(unit.ssh)] || SSH_TEXTS.null);
    entry.append(ssh);
  }
  item.append(entry);
  // SSH switched off or silent: the make's guide to switching it on.
  if (unit.ssh !== true && address !== '') {
    const help = document.createElement('div');
    help.className = 'unit-help';
    if (Object.hasOwn(GUIDES, unit.platform)) {
      const guide = document.createElement('p');
      put(guide, GUIDES[unit.platform][0]);
      help.append(guide);
    }
    const link = document.createElement('a');
    link.href = `http://${address}`;
    link.target = '_blank';
    link.rel = 'noopener noreferrer';
    put(link, 'NAS im Browser öffnen ↗');
    help.append(link);
    item.append(help);
  }
  return item;
}

function validUnit(unit) {
  return unit && typeof unit.name === 'string' && typeof unit.platform === 'string' &&
    typeof unit.model === 'string' && Array.isArray(unit.addresses) &&
    unit.addresses.every((address) => typeof address === 'string');
}

async function searchForUnits() {
  const round = ++searchRound;
  const list = $('discovery-list');
  $('discovery').setAttribute('aria-busy', 'true');
  put('discovery-status', SEARCH_TEXT);
  // The units found before stay until the new answer replaces them.
  try {
    const body = await api('discover');
    if (round !== searchRound) return;
    foundUnits = Array.isArray(body.units) ? body.units.filter(validUnit) : [];
    list.replaceChildren(...foundUnits.map(unitEntry));
    if (Number.isSafeInteger(body.found) && body.found > foundUnits.length) {
      put('discovery-status', MORE_FOUND_TEXT, { shown: foundUnits.length, found: body.found });
    } else {
      put('discovery-status', foundUnits.length === 0 ? NOTHING_FOUND_TEXT : '');
    }
  } catch (failure) {
    if (round !== searchRound) return;
    put('discovery-status', failure && failure.message ? failure.message : NO_ANSWER_TEXT);
  } finally {
    if (round === searchRound) $('discovery').setAttribute('aria-busy', 'false');
  }
}

function clearTrustOnInput() {
  hideTrust();
}

function wire() {
  $('login').addEventListener('submit', connect);
  $('confirm-nas').addEventListener('click', () => {
    fingerprint = pendingFingerprint;
    connect();
  });
  for (const button of document.querySelectorAll('[data-platform]')) {
    button.addEventListener('click', () => choosePlatform(button.dataset.platform));
  }
  $('host').addEventListener('input', () => {
    clearTrustOnInput();
    settingsLink();
  });
  $('user').addEventListener('input', clearTrustOnInput);
  $('discover-again').addEventListener('click', () => {
    searchForUnits();
  });
  $('ssh-port').addEventListener('input', clearTrustOnInput);
  $('pick-movies').addEventListener('click', () => pick('movies'));
  $('pick-series').addEventListener('click', () => pick('series'));
  $('clear-movies').addEventListener('click', () => {
    movies.length = 0;
    renderSelection();
  });
  $('clear-series').addEventListener('click', () => {
    series.length = 0;
    renderSelection();
  });
  $('browse-up').addEventListener('click', browseUp);
  $('choose-folder').addEventListener('click', chooseFolder);
  $('cancel-folder').addEventListener('click', () => $('folder-dialog').close());
  $('back-login').addEventListener('click', () => page(0));
  $('review').addEventListener('click', review);
  $('back-folders').addEventListener('click', () => {
    page(1);
    watchImageFetch();
  });
  $('install').addEventListener('click', install);
  $('restart').addEventListener('click', () => signInAgain());
  $('folder-reconnect').addEventListener('click', () => {
    $('folder-dialog').close();
    signInAgain(folderFailure);
  });
  $('forget-key').addEventListener('click', askForget);
  $('forget-yes').addEventListener('click', forgetKey);
  $('forget-no').addEventListener('click', () => {
    $('forget-confirm').hidden = true;
    $('forget-key').focus();
  });
  $('show-token').addEventListener('click', toggleToken);
  $('copy-token').addEventListener('click', copyToken);
  $('save-connection').addEventListener('click', save);
  $('finish').addEventListener('click', quit);
  $('quit').addEventListener('click', quit);
}

async function start() {
  wire();
  choosePlatform('ugreen');
  settingsLink();
  const meta = await api('meta');
  prebuilt = meta.prebuilt === true;
  downloadImage = meta.downloadImage === true;
  if (prebuilt) put('install-explanation', downloadImage ? DOWNLOAD_EXPLANATION : BUNDLED_EXPLANATION);
  choosePlatform(meta.platform);
  searchForUnits();
  $('version').textContent = typeof meta.version === 'string' ? meta.version : '';

  restoreChoices();
  const status = await api('status');
  if (status.ready) {
    connection = status.connection || null;
    ready();
  } else if (status.running || status.failed) {
    page(2);
    $('installation-progress').hidden = false;
    lockInstall(true);
    renderInstallProgress(status);
    if (status.running) {
      working = true;
      setTimeout(poll, POLL_INTERVAL_MS);
    } else {
      stopped(status);
    }
  }
}

// Until the page logic runs, a submitted form must not go anywhere.
$('login').addEventListener('submit', (event) => event.preventDefault());
i18n.ready.then(start).catch((failure) => error(failure && failure.message ? failure.message : String(failure)));
