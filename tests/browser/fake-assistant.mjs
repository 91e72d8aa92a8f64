// A stand-in for the assistant's HTTP side: serves the real page files with the same guard and
// headers and answers the API from a script the test controls (NAS answers, progress records).
import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { createHmac, randomBytes } from 'node:crypto';
import path from 'node:path';

export const CSP =
  "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";
export const SITE_NAME = 'quorvia.example';
// The assistant's version as package.json states it (a test of its own keeps that equal to the
// build's).
export const VERSION = JSON.parse(readFileSync(new URL('../../package.json', import.meta.url), 'utf8')).version;

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.json': 'application/json',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
};

export const EMPTY_STATUS = Object.freeze({ phase: '', detail: '', running: false, ready: false, failed: false });

// The steps as the assistant's status record names them: id and German phase.
export const STEPS = Object.freeze({
  check: 'Prüfen',
  download: 'Herunterladen',
  transfer: 'Übertragen',
  install: 'Installieren',
  start: 'Starten',
  verify: 'Verbindung prüfen',
  analysis: 'Analyse vorbereiten',
  ready: 'Bereit',
  stopped: 'Einrichtung angehalten',
});

// The assistant's sentences with values, by their catalog keys.
export const TEMPLATES = Object.freeze({
  transfer: 'Helper-Image wird übertragen: {sent} von {total} MB ({percent} %).',
  download: 'Helper-Image wird geladen: {received} von {total} MB ({percent} %).',
  space: 'Auf dem NAS ist nicht genug Speicherplatz frei: Die Einrichtung braucht etwa {needed} MB, frei sind {free} MB. Bitte Platz schaffen und die Einrichtung erneut starten.',
  folder: 'Der Helper kann den Ordner „{folder}“ nicht lesen; bitte in den Berechtigungen der Freigabe allen Benutzern Lesezugriff erlauben und danach erneut installieren.',
  port: 'Auf dem NAS belegt bereits ein anderes Programm den Port {port}; bitte einen anderen Port für Quorvia wählen.',
});

// A sentence with values as the assistant sends it: the template filled, beside the template.
export function sentence(template, values) {
  const text = template.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name) => (Object.hasOwn(values, name) ? String(values[name]) : whole));
  return Object.freeze({ text, template, values });
}
export const transferDetail = (sent, total) => sentence(TEMPLATES.transfer, { sent, total, percent: Math.floor((sent * 100) / total) });
export const downloadDetail = (received, total) => sentence(TEMPLATES.download, { received, total, percent: Math.floor((received * 100) / total) });

// The members of a status record's detail: a text alone, or a sentence with its values.
function detailMembers(detail) {
  if (typeof detail === 'string') return { detail };
  return { detail: detail.text, detailTemplate: detail.template, detailValues: detail.values };
}
// Status records as the assistant writes them.
export const running = (step, detail) => ({ phase: STEPS[step], detail: '', running: true, ready: false, failed: false, step, ...detailMembers(detail) });
export const stopped = (detail, extra = {}) => ({ phase: STEPS.stopped, detail: '', running: false, ready: false, failed: true, step: 'stopped', ...detailMembers(detail), ...extra });
// An error answer's body: the sentence, its kind, and for a sentence with values its template.
export function problemBody(message, kind = 'failure') {
  if (typeof message === 'string') return { error: message, kind };
  return { error: message.text, kind, template: message.template, values: message.values };
}

function plain(res, status, text) {
  res.statusCode = status;
  res.setHeader('Content-Type', 'text/plain; charset=utf-8');
  res.end(`${text}\n`);
}

function json(res, status, value) {
  res.statusCode = status;
  res.setHeader('Content-Type', 'application/json; charset=utf-8');
  res.end(`${JSON.stringify(value)}\n`);
}

function problem(res, message, kind = 'failure') {
  json(res, 400, problemBody(message, kind));
}

async function readBody(req) {
  const chunks = [];
  for await (const chunk of req) chunks.push(chunk);
  const text = Buffer.concat(chunks).toString('utf8');
  return JSON.parse(text);
}

// The bearer value the page sends for a session token: the token itself never leaves the page.
export function bearerFor(token) {
  return createHmac('sha256', token).update('quorvia-bearer').digest('hex');
}

// options.assetsDir: the page files; everything else has defaults a test may change at any time
// through the returned `script` object.
export async function startFakeAssistant(options) {
  const token = randomBytes(32).toString('hex');
  const bearer = bearerFor(token);
  const assets = new Map();
  for (const name of ['index.html', 'app.js', 'i18n.js', 'en.json', 'style.css', 'icon.png']) {
    let data = await readFile(path.join(options.assetsDir, name));
    if (name !== 'icon.png') data = Buffer.from(data.toString('utf8').replaceAll('{{QV_SITE_NAME}}', SITE_NAME));
    assets.set(`/${name}`, data);
  }

  const script = {
    meta: { version: VERSION, platform: 'ugreen', prebuilt: true, downloadImage: true },
    // Each status request takes the first record; the last one stays.
    statuses: [{ ...EMPTY_STATUS }],
    // Called with the connect body; returns (a promise of) [status, body]. Default: signed in.
    connect: () => [200, { connected: true, folders: script.folders[''] ?? [] }],
    // Folder listings by path ('' = shares); a missing path is a listing failure.
    folders: { '': [] },
    install: () => [202, { started: true }],
    quit: () => [200, { closed: true }],
    // Called with the forget-host body; returns [status, body].
    forgetHost: () => [200, { forgotten: 1 }],
    // While set, status requests wait until it resolves.
    holdStatus: null,
    // While set, folder listings wait until it resolves.
    holdFolders: null,
    // The catalog file is not there.
    catalogMissing: false,
    // [status, text]: status requests are refused with this plain-text answer.
    statusRefusal: null,
    // The network search: returns (a promise of) [status, body]. Default: nothing found.
    discover: () => [200, { units: [] }],
  };
  const requests = [];
  let host = '';

  const server = createServer(async (req, res) => {
    res.setHeader('Cache-Control', 'no-store');
    res.setHeader('X-Content-Type-Options', 'nosniff');
    res.setHeader('Referrer-Policy', 'no-referrer');
    res.setHeader('Content-Security-Policy', CSP);
    if (req.headers.host !== host) return plain(res, 403, 'Ungültige lokale Adresse');
    const origin = req.headers.origin;
    if (origin && origin !== `http://${host}`) return plain(res, 403, 'Fremde Herkunft');
    const url = new URL(req.url, `http://${host}`);
    const route = url.pathname;

    if (!route.startsWith('/api/')) {
      if (req.method !== 'GET' && req.method !== 'HEAD') return plain(res, 405, 'Nicht erlaubt');
      if (route === '/index.html') {
        res.statusCode = 301;
        res.setHeader('Location', './');
        return res.end();
      }
      if (route === '/en.json' && script.catalogMissing) return plain(res, 404, '404 page not found');
      const file = assets.get(route === '/' ? '/index.html' : route);
      if (!file) return plain(res, 404, '404 page not found');
      res.setHeader('Content-Type', TYPES[path.extname(route === '/' ? 'index.html' : route)]);
      res.statusCode = 200;
      return res.end(req.method === 'HEAD' ? undefined : file);
    }

    const entry = { method: req.method, route, authorization: req.headers.authorization ?? '', at: Date.now() };
    requests.push(entry);
    if (req.headers.authorization !== `Bearer ${bearer}`) return plain(res, 401, 'Lokale Sitzung fehlt. Bitte den Assistenten neu öffnen.');
    if (req.method === 'POST' && origin !== `http://${host}`) return plain(res, 403, 'Lokale Herkunft fehlt');

    const getOnly = route === '/api/meta' || route === '/api/status' || route === '/api/discover';
    if (getOnly && req.method !== 'GET') return plain(res, 405, 'Nicht erlaubt');
    if (!getOnly && ['/api/challenge', '/api/connect', '/api/folders', '/api/install', '/api/forget-host', '/api/quit'].includes(route)) {
      if (req.method !== 'POST') return problem(res, 'Bitte die Aktion über den Assistenten ausführen.');
      try {
        entry.body = await readBody(req);
      } catch {
        return problem(res, 'unreadable request body');
      }
    }

    switch (route) {
      case '/api/meta':
        return json(res, 200, script.meta);
      case '/api/status': {
        if (script.holdStatus) await script.holdStatus;
        if (script.statusRefusal) return plain(res, script.statusRefusal[0], script.statusRefusal[1]);
        const record = script.statuses.length > 1 ? script.statuses.shift() : script.statuses[0];
        entry.answeredAt = Date.now();
        return json(res, 200, record);
      }
      case '/api/discover': {
        const [status, body] = await script.discover();
        return json(res, status, body);
      }
      case '/api/challenge': {
        const nonce = entry.body.nonce;
        if (typeof nonce !== 'string' || !/^[0-9a-f]{64}$/.test(nonce)) return problem(res, 'Die Anfrage enthält einen Wert vom falschen Typ.');
        return json(res, 200, { proof: createHmac('sha256', token).update(nonce).digest('hex') });
      }
      case '/api/connect': {
        const [status, body] = await script.connect(entry.body);
        return json(res, status, body);
      }
      case '/api/folders': {
        if (script.holdFolders) await script.holdFolders;
        const list = script.folders[entry.body.path ?? ''];
        if (!list) return problem(res, 'Medienordner konnten nicht gelesen werden.');
        if (typeof list === 'string') return problem(res, list);  // a failure with its own text
        if (list.error) return problem(res, list.error, list.kind);  // … and its kind
        const sorted = [...list].sort((a, b) => (a.name.toLowerCase() < b.name.toLowerCase() ? -1 : 1));
        return json(res, 200, { folders: sorted });
      }
      case '/api/install': {
        const [status, body] = script.install(entry.body);
        return json(res, status, body);
      }
      case '/api/forget-host': {
        const [status, body] = script.forgetHost(entry.body);
        return json(res, status, body);
      }
      case '/api/quit': {
        const [status, body] = script.quit(entry.body);
        json(res, status, body);
        if (status === 200) setTimeout(() => server.close(), 50);
        return undefined;
      }
      default:
        return plain(res, 404, '404 page not found');
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  host = `127.0.0.1:${server.address().port}`;

  return {
    token,
    bearer,
    origin: `http://${host}`,
    url: `http://${host}/#${token}`,
    script,
    requests,
    apiRequests: (route) => requests.filter((r) => r.route === `/api/${route}`),
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections?.();
        server.close(() => resolve());
      }),
  };
}

// Shares and sub-folders of a small NAS, listed the way the assistant lists them.
export function sampleTree() {
  const folder = (p) => ({ path: p, name: p.split('/').pop() });
  return {
    '': [folder('/volume1/Filme'), folder('/volume1/Serien'), folder('/volume1/Filme2')],
    '/volume1/Filme': [folder('/volume1/Filme/Action'), folder('/volume1/Filme/Drama')],
    '/volume1/Filme/Action': [],
    '/volume1/Filme/Drama': [folder('/volume1/Filme/Drama/Klassiker')],
    '/volume1/Filme/Drama/Klassiker': [],
    '/volume1/Serien': [],
    '/volume1/Filme2': [],
  };
}
