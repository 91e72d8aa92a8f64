// The helper container on the simulated NAS: runs the helper service of the image with the
// container's environment, its /data and /media volumes mapped to their NAS folders, listening
// on 9487 (what "docker exec" reaches) and on the published host port. Knob files in
// <state>/knobs change its behaviour for tests:
//   helper-not-ready-seconds  /health reports status "starting" for that many seconds
//   helper-version            /health reports this version instead of the service's own
//   helper-wrong-key          the service expects another access key than the one it was given
//   helper-scan-refused       POST /v1/subtitles/scan answers 503
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');

const dir = process.argv[2];
const state = path.resolve(dir, '..', '..');
const knob = (name) => {
  try {
    return fs.readFileSync(path.join(state, 'knobs', name), 'utf8').trim();
  } catch {
    return null;
  }
};

// Docker's env-file format: KEY=VALUE per line, no quoting, # comments and blank lines skipped.
for (const line of fs.readFileSync(path.join(dir, 'env'), 'utf8').split('\n')) {
  if (line === '' || line.startsWith('#')) continue;
  const eq = line.indexOf('=');
  if (eq > 0) process.env[line.slice(0, eq)] = line.slice(eq + 1);
}

const rootfs = path.join(dir, 'rootfs');
const app = path.join(rootfs, 'app');
const { loadConfig } = require(path.join(app, 'src', 'config.js'));
const { createServer } = require(path.join(app, 'src', 'server.js'));
const config = loadConfig(process.env);
// Container paths seen from the NAS.
config.mediaRoot = path.join(rootfs, config.mediaRoot);
const data = fs.readFileSync(path.join(dir, 'volumes'), 'utf8').split('\n')
  .map((v) => v.split(':')).find((v) => v[1] === config.dataRoot);
config.dataRoot = data ? data[0] : path.join(rootfs, config.dataRoot);
if (knob('helper-wrong-key') !== null) config.token = crypto.randomBytes(32).toString('hex');

const { server, scan } = createServer(config);
const service = server.listeners('request')[0];
server.removeAllListeners('request');
const started = Date.now();
const notReady = Number(knob('helper-not-ready-seconds') || 0);
const version = knob('helper-version');

server.on('request', (req, res) => {
  const url = new URL(req.url, 'http://helper');
  if (url.pathname === '/health' && req.method === 'GET' && (notReady || version)) {
    const ready = Date.now() - started >= notReady * 1000;
    const own = require(path.join(app, 'package.json')).version;
    const body = JSON.stringify({ service: 'Quorvia NAS Helper', status: ready ? 'ready' : 'starting',
                                  version: version || own });
    res.writeHead(200, { 'Content-Type': 'application/json' });
    return res.end(body);
  }
  if (url.pathname === '/v1/subtitles/scan' && knob('helper-scan-refused') !== null) {
    res.writeHead(503, { 'Content-Type': 'application/json' });
    return res.end('{"error":"scan unavailable"}');
  }
  return service(req, res);
});

const published = Number(fs.readFileSync(path.join(dir, 'publish'), 'utf8'));
server.listen(9487, '0.0.0.0');
let second = null;
if (published && published !== 9487) {
  second = require('node:http').createServer((req, res) => server.emit('request', req, res));
  second.listen(published, '0.0.0.0');
}
if (config.catalogEnabled) {
  setTimeout(() => scan.start(), config.catalogStartDelaySeconds * 1000).unref();
}
const stop = () => {
  server.close();
  if (second) second.close();
  process.exit(0);
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
