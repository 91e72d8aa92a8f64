// The Quorvia NAS Helper service: health for the installer, status and the subtitle scan for
// the app, all on one port. Requests other than /health need the access key as bearer token.
'use strict';

const crypto = require('node:crypto');
const http = require('node:http');
const { loadConfig } = require('./config');
const { SubtitleScan } = require('./scan');
const { version } = require('../package.json');

const SERVICE = 'Quorvia NAS Helper';

// Compares digests so the time taken does not depend on where the key first differs.
function authorized(req, token) {
  if (!token) return false;
  const header = req.headers.authorization ?? '';
  if (!header.startsWith('Bearer ')) return false;
  const given = crypto.createHash('sha256').update(header.slice(7)).digest();
  const wanted = crypto.createHash('sha256').update(token).digest();
  return crypto.timingSafeEqual(given, wanted);
}

function send(res, status, body) {
  const text = JSON.stringify(body);
  res.writeHead(status, {
    'Content-Type': 'application/json; charset=utf-8',
    'Content-Length': Buffer.byteLength(text),
    'Cache-Control': 'no-store',
  });
  res.end(text);
}

function createServer(config) {
  const scan = new SubtitleScan(config);
  const startedAt = new Date().toISOString();
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://helper');
    if (url.pathname === '/health') {
      if (req.method !== 'GET') return send(res, 405, { error: 'method not allowed' });
      return send(res, 200, { service: SERVICE, status: 'ready', version });
    }
    if (!authorized(req, config.token)) return send(res, 401, { error: 'unauthorized' });
    if (url.pathname === '/v1/status' && req.method === 'GET') {
      return send(res, 200, {
        service: SERVICE,
        version,
        startedAt,
        mediaRoot: config.mediaRoot,
        seriesRoots: config.seriesRoots,
        catalogEnabled: config.catalogEnabled,
        hwaccel: config.hwaccel,
        scan: scan.status(),
      });
    }
    if (url.pathname === '/v1/subtitles/scan' && req.method === 'POST') {
      scan.start();
      return send(res, 202, { started: true, scan: scan.status() });
    }
    return send(res, 404, { error: 'not found' });
  });
  return { server, scan };
}

function main() {
  const config = loadConfig();
  const { server, scan } = createServer(config);
  let catalogTimer = null;
  server.listen(config.port, () => {
    if (config.catalogEnabled) {
      catalogTimer = setTimeout(() => scan.start(), config.catalogStartDelaySeconds * 1000);
    }
  });
  const stop = () => {
    if (catalogTimer) clearTimeout(catalogTimer);
    server.close(() => process.exit(0));
    setTimeout(() => process.exit(0), 5000).unref();
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

if (require.main === module) main();

module.exports = { createServer, authorized };
