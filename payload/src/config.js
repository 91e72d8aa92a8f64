// Reads the helper's settings from the QV_ environment variables the installer writes.
'use strict';

function parseSeriesRoots(text) {
  if (!text) return [];
  try {
    const value = JSON.parse(text);
    if (Array.isArray(value)) return value.filter((v) => typeof v === 'string' && v !== '');
  } catch {
    // An unreadable list means no series folders rather than a helper that does not start.
  }
  return [];
}

function parsePort(text) {
  const port = Number.parseInt(text ?? '', 10);
  return Number.isInteger(port) && port > 0 && port < 65536 ? port : 9487;
}

function parseDelay(text) {
  const delay = Number.parseInt(text ?? '', 10);
  return Number.isInteger(delay) && delay >= 0 ? delay : 60;
}

function loadConfig(env = process.env) {
  return {
    token: env.QV_TOKEN ?? '',
    port: parsePort(env.QV_PORT),
    mediaRoot: env.QV_MEDIA_ROOT || '/media',
    dataRoot: env.QV_DATA_ROOT || '/data',
    seriesRoots: parseSeriesRoots(env.QV_SERIES_ROOTS),
    catalogEnabled: env.QV_CATALOG_ENABLED === 'true',
    catalogStartDelaySeconds: parseDelay(env.QV_CATALOG_START_DELAY_SECONDS),
    hwaccel: env.QV_HWACCEL || 'none',
  };
}

module.exports = { loadConfig, parseSeriesRoots };
