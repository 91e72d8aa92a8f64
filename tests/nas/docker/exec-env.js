// Runs Node.js with the arguments given after the env-file, in an environment made of PATH and
// the env-file's variables only, as a process inside the container would see it.
'use strict';

const fs = require('node:fs');
const { spawnSync } = require('node:child_process');

const env = { PATH: process.env.PATH };
for (const line of fs.readFileSync(process.argv[2], 'utf8').split('\n')) {
  if (line === '' || line.startsWith('#')) continue;
  const eq = line.indexOf('=');
  if (eq > 0) env[line.slice(0, eq)] = line.slice(eq + 1);
}
const r = spawnSync(process.execPath, process.argv.slice(3), { env, stdio: 'inherit' });
process.exit(r.status === null ? 128 : r.status);
