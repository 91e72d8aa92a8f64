// The subtitle scan: walks the series folders below the media root and records which subtitle
// files it finds, so the app can offer them for analysis.
'use strict';

const fs = require('node:fs/promises');
const path = require('node:path');

const SUBTITLE_EXTENSIONS = new Set(['.srt', '.ass', '.ssa', '.vtt', '.sub']);

// A root must stay below the media root: names that climb out are ignored.
function resolveRoot(mediaRoot, name) {
  const full = path.resolve(mediaRoot, name);
  const base = path.resolve(mediaRoot);
  return full === base || full.startsWith(base + path.sep) ? full : null;
}

async function walk(dir, found) {
  let entries;
  try {
    entries = await fs.readdir(dir, { withFileTypes: true });
  } catch {
    return;
  }
  for (const entry of entries) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) await walk(full, found);
    else if (entry.isFile() && SUBTITLE_EXTENSIONS.has(path.extname(entry.name).toLowerCase())) {
      found.push(full);
    }
  }
}

class SubtitleScan {
  constructor(config) {
    this.config = config;
    this.state = 'idle';
    this.lastResult = null;
    this.running = null;
  }

  status() {
    return { state: this.state, files: this.lastResult ? this.lastResult.files.length : 0 };
  }

  // Starts a scan unless one is running; resolves when it ends.
  start() {
    if (this.running) return this.running;
    this.state = 'running';
    this.running = this.run().finally(() => {
      this.running = null;
    });
    return this.running;
  }

  async run() {
    const files = [];
    for (const name of this.config.seriesRoots) {
      const root = resolveRoot(this.config.mediaRoot, name);
      if (root) await walk(root, files);
    }
    files.sort();
    this.lastResult = { finishedAt: new Date().toISOString(), files };
    try {
      await fs.mkdir(this.config.dataRoot, { recursive: true });
      await fs.writeFile(path.join(this.config.dataRoot, 'subtitle-scan.json'),
                         JSON.stringify(this.lastResult, null, 2) + '\n');
      this.state = 'done';
    } catch {
      this.state = 'failed';
    }
  }
}

module.exports = { SubtitleScan, resolveRoot };
