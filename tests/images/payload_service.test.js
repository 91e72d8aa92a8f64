// The stand-in helper service: health without a key, status and scan only with the bearer key.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const test = require('node:test');

const payload = path.join(__dirname, '..', '..', 'payload');
const { createServer } = require(path.join(payload, 'src', 'server.js'));
const { loadConfig } = require(path.join(payload, 'src', 'config.js'));

async function withHelper(env, fn) {
  const config = loadConfig(env);
  const { server, scan } = createServer(config);
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  try {
    await fn(base, scan, config);
  } finally {
    await new Promise((resolve) => server.close(resolve));
  }
}

test('reads the QV_ variables with their defaults', () => {
  const c = loadConfig({ QV_TOKEN: 'k', QV_SERIES_ROOTS: '["Serien","Kinder/Serien"]',
                         QV_CATALOG_ENABLED: 'true', QV_CATALOG_START_DELAY_SECONDS: '60' });
  assert.equal(c.port, 9487);
  assert.equal(c.mediaRoot, '/media');
  assert.equal(c.dataRoot, '/data');
  assert.deepEqual(c.seriesRoots, ['Serien', 'Kinder/Serien']);
  assert.equal(c.catalogEnabled, true);
  assert.equal(c.catalogStartDelaySeconds, 60);
  assert.equal(c.hwaccel, 'none');
  assert.deepEqual(loadConfig({ QV_SERIES_ROOTS: 'not json' }).seriesRoots, []);
  assert.equal(loadConfig({ QV_CATALOG_ENABLED: 'TRUE' }).catalogEnabled, false);
});

test('health answers without a key and names service, status and version', async () => {
  await withHelper({ QV_TOKEN: 'secret-key' }, async (base) => {
    const r = await fetch(base + '/health');
    assert.equal(r.status, 200);
    const { version } = JSON.parse(fs.readFileSync(path.join(payload, 'package.json'), 'utf8'));
    assert.match(version, /^\d+\.\d+\.\d+$/);
    assert.deepEqual(await r.json(), { service: 'Quorvia NAS Helper', status: 'ready', version });
  });
});

test('status needs exactly the bearer key', async () => {
  await withHelper({ QV_TOKEN: 'secret-key' }, async (base) => {
    for (const [header, status] of [[undefined, 401], ['Bearer wrong', 401], ['secret-key', 401],
                                    ['Bearer secret-key', 200]]) {
      const r = await fetch(base + '/v1/status', { headers: header ? { Authorization: header } : {} });
      assert.equal(r.status, status, String(header));
      const body = await r.text();
      assert.ok(!body.includes('secret-key'), 'the key is never echoed');
    }
  });
  await withHelper({}, async (base) => {
    const r = await fetch(base + '/v1/status', { headers: { Authorization: 'Bearer ' } });
    assert.equal(r.status, 401, 'without a configured key nothing is authorised');
  });
});

test('the scan lists subtitles below the series roots only', async () => {
  const media = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-media-'));
  const data = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-data-'));
  try {
    fs.mkdirSync(path.join(media, 'Serien', 'Show', 'S01'), { recursive: true });
    fs.writeFileSync(path.join(media, 'Serien', 'Show', 'S01', 'e1.de.srt'), '1');
    fs.writeFileSync(path.join(media, 'Serien', 'Show', 'S01', 'e1.mkv'), '');
    fs.mkdirSync(path.join(media, 'Filme'));
    fs.writeFileSync(path.join(media, 'Filme', 'film.srt'), '1');
    const env = { QV_TOKEN: 'k', QV_MEDIA_ROOT: media, QV_DATA_ROOT: data,
                  QV_SERIES_ROOTS: JSON.stringify(['Serien', '../..']) };
    await withHelper(env, async (base, scan) => {
      const denied = await fetch(base + '/v1/subtitles/scan', { method: 'POST' });
      assert.equal(denied.status, 401);
      const r = await fetch(base + '/v1/subtitles/scan', { method: 'POST', headers: { Authorization: 'Bearer k' } });
      assert.equal(r.status, 202);
      await scan.start();
      const result = JSON.parse(fs.readFileSync(path.join(data, 'subtitle-scan.json'), 'utf8'));
      assert.deepEqual(result.files, [path.join(media, 'Serien', 'Show', 'S01', 'e1.de.srt')]);
    });
  } finally {
    fs.rmSync(media, { recursive: true, force: true });
    fs.rmSync(data, { recursive: true, force: true });
  }
});
