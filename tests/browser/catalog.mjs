// Finds the German texts of the page markup, the page logic and the C++ sources, so the catalog
// check can hold them against en.json. Small tokenizers, no dependencies.
import { readFileSync, readdirSync, statSync } from 'node:fs';
import path from 'node:path';

export const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

export function placeholders(text) {
  return [...text.matchAll(PLACEHOLDER)].map((m) => m[1]).sort();
}

const ENTITIES = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: '\u00a0' };
function decodeEntities(text) {
  return text.replace(/&(#x[0-9a-f]+|#[0-9]+|[a-z]+);/gi, (whole, name) => {
    if (name[0] === '#') return String.fromCodePoint(name[1] === 'x' || name[1] === 'X' ? parseInt(name.slice(2), 16) : parseInt(name.slice(1), 10));
    return ENTITIES[name] ?? whole;
  });
}

// data-i18n, data-i18n-placeholder and data-i18n-aria-label keys of the markup, with the text
// the key stands for: the element's own text where the attribute is data-i18n and the element
// holds plain text, else the attribute it translates.
export function markupKeys(html) {
  const keys = [];
  const tag = /<([a-z0-9]+)\b([^>]*)>/gi;
  for (const match of html.matchAll(tag)) {
    const [, name, attributes] = match;
    for (const attr of attributes.matchAll(/\b(data-i18n(?:-placeholder|-aria-label)?)="([^"]*)"/g)) {
      const key = decodeEntities(attr[2]);
      let content = null;
      if (attr[1] !== 'data-i18n') {
        const translated = attr[1].slice('data-i18n-'.length);
        const value = new RegExp(`(?:^|\\s)${translated}="([^"]*)"`).exec(attributes);
        content = value ? decodeEntities(value[1]) : '';
      } else {
        const rest = html.slice(match.index + match[0].length);
        const close = rest.indexOf(`</${name}>`);
        const inner = close >= 0 ? rest.slice(0, close) : '';
        if (!inner.includes('<')) content = decodeEntities(inner);
      }
      keys.push({ attribute: attr[1], key, content, line: html.slice(0, match.index).split('\n').length });
    }
  }
  return keys;
}

export function titleOf(html) {
  const match = /<title>([^<]*)<\/title>/.exec(html);
  return match ? decodeEntities(match[1]) : null;
}

// String literals of a JavaScript file (single, double and back quotes without substitutions),
// skipping comments and regular-expression literals.
export function jsLiterals(source) {
  const out = [];
  let i = 0;
  let line = 1;
  let last = '';
  const n = source.length;
  while (i < n) {
    const c = source[i];
    if (c === '\n') line += 1;
    if (c === '/' && source[i + 1] === '/') {
      while (i < n && source[i] !== '\n') i += 1;
      continue;
    }
    if (c === '/' && source[i + 1] === '*') {
      const end = source.indexOf('*/', i + 2);
      const stop = end < 0 ? n : end + 2;
      line += source.slice(i, stop).split('\n').length - 1;
      i = stop;
      continue;
    }
    if (c === '/' && (last === '' || '(,=:[!&|?{};'.includes(last))) {
      // A regular expression literal.
      let inClass = false;
      i += 1;
      while (i < n) {
        const d = source[i];
        if (d === '\\') i += 2;
        else if (d === '[') (inClass = true), (i += 1);
        else if (d === ']') (inClass = false), (i += 1);
        else if (d === '/' && !inClass) break;
        else i += 1;
      }
      i += 1;
      while (i < n && /[a-z]/i.test(source[i])) i += 1;
      last = 'x';
      continue;
    }
    if (c === "'" || c === '"' || c === '`') {
      const start = line;
      let value = '';
      let plain = true;
      i += 1;
      while (i < n && source[i] !== c) {
        if (source[i] === '\\') {
          const e = source[i + 1];
          value += { n: '\n', t: '\t', r: '\r', 0: '\0' }[e] ?? e;
          i += 2;
          continue;
        }
        if (c === '`' && source[i] === '$' && source[i + 1] === '{') plain = false;
        if (source[i] === '\n') line += 1;
        value += source[i];
        i += 1;
      }
      i += 1;
      if (plain) out.push({ value, line: start });
      last = 'x';
      continue;
    }
    if (!/\s/.test(c)) last = c;
    i += 1;
  }
  return out;
}

// String literals of a C++ file; adjacent literals are joined as the compiler joins them. Raw
// strings (shell scripts) and character literals are skipped.
export function cppLiterals(source) {
  const out = [];
  let i = 0;
  let line = 1;
  const n = source.length;
  let pending = null;
  const flush = () => {
    if (pending) out.push(pending);
    pending = null;
  };
  while (i < n) {
    const c = source[i];
    if (c === '\n') {
      line += 1;
      i += 1;
      continue;
    }
    if (/\s/.test(c)) {
      i += 1;
      continue;
    }
    if (c === '/' && source[i + 1] === '/') {
      while (i < n && source[i] !== '\n') i += 1;
      continue;
    }
    if (c === '/' && source[i + 1] === '*') {
      const end = source.indexOf('*/', i + 2);
      const stop = end < 0 ? n : end + 2;
      line += source.slice(i, stop).split('\n').length - 1;
      i = stop;
      continue;
    }
    const raw = /^(?:u8|u|U|L)?R"([^(\s]{0,16})\(/.exec(source.slice(i, i + 24));
    if (raw && (i === 0 || !/[A-Za-z0-9_]/.test(source[i - 1]))) {
      const end = source.indexOf(`)${raw[1]}"`, i + raw[0].length);
      const stop = end < 0 ? n : end + raw[1].length + 2;
      line += source.slice(i, stop).split('\n').length - 1;
      i = stop;
      flush();
      continue;
    }
    const prefix = /^(?:u8|u|U|L)?"/.exec(source.slice(i, i + 3));
    if (prefix && (i === 0 || !/[A-Za-z0-9_]/.test(source[i - 1]))) {
      i += prefix[0].length;
      let value = '';
      while (i < n && source[i] !== '"') {
        if (source[i] === '\\') {
          const e = source[i + 1];
          value += { n: '\n', t: '\t', r: '\r', 0: '\0', '"': '"', '\\': '\\', "'": "'" }[e] ?? `\\${e}`;
          i += 2;
          continue;
        }
        value += source[i];
        i += 1;
      }
      i += 1;
      if (pending) pending.value += value;
      else pending = { value, line };
      continue;
    }
    if (c === "'" && !/[0-9A-Fa-f]/.test(source[i - 1] ?? '')) {
      // Character literal (a digit separator such as 1'000 is not one).
      i += 1;
      while (i < n && source[i] !== "'") i += source[i] === '\\' ? 2 : 1;
      i += 1;
      flush();
      continue;
    }
    flush();
    i += 1;
  }
  flush();
  return out;
}

// A literal that reads as a German sentence or label meant for the user: it has an umlaut or ß,
// or it starts with a capital letter, has a blank and ends like a sentence.
export function looksGerman(text) {
  if (/[äöüÄÖÜß]/.test(text)) return true;
  return /^[A-ZÄÖÜ]/.test(text) && text.includes(' ') && /[.…!?]$/.test(text);
}

// Format directives (printf's %d, std::format's {}) stand for placeholders of the catalog.
const DIRECTIVE = /%%|%[-+ #0]*\d*(?:\.\d+)?(?:hh|h|ll|l|z|j|t)?[diouxXsfgc]|\{[0-9]*(?::[^}]*)?\}/g;
export function hasDirectives(text) {
  return /%[-+ #0]*\d*(?:\.\d+)?(?:hh|h|ll|l|z|j|t)?[diouxXsfgc]|\{[0-9]*(?::[^}]*)?\}/.test(text);
}
export function normaliseDirectives(text) {
  return text.replace(DIRECTIVE, (d) => (d === '%%' ? '%' : '\u0000'));
}
export function normalisePlaceholders(key) {
  return key.replace(PLACEHOLDER, '\u0000');
}

export function sourceFiles(dir, extensions) {
  const found = [];
  for (const name of readdirSync(dir).sort()) {
    const full = path.join(dir, name);
    if (statSync(full).isDirectory()) found.push(...sourceFiles(full, extensions));
    else if (extensions.includes(path.extname(name))) found.push(full);
  }
  return found;
}

export const read = (file) => readFileSync(file, 'utf8');
