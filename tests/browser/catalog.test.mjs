// The English catalog against the German texts that can reach the page: the markup's keys, the
// page logic's texts and every German message literal of the C++ sources.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  cppLiterals,
  hasDirectives,
  jsLiterals,
  looksGerman,
  markupKeys,
  normaliseDirectives,
  normalisePlaceholders,
  placeholders,
  read,
  sourceFiles,
  titleOf,
} from './catalog.mjs';

const SOURCE_DIR = process.env.QV_SOURCE_DIR || path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const catalogText = read(path.join(SOURCE_DIR, 'assets', 'en.json'));
const catalog = JSON.parse(catalogText);
const keys = Object.keys(catalog);

// German literals of the C++ sources that never reach the page, each with the reason.
const CPP_IGNORED = new Map([
  ['Assistent ohne Browserstart ausführen', 'command-line usage text'],
  ['Quorvia Helper Setup: Die Startseite für den Browser lässt sich in keinem Ordner anlegen (Home-Ordner, $XDG_RUNTIME_DIR, Konfigurationsordner); der Assistent wird beendet.\n', 'printed on standard error when no page can be opened at all'],
  ['Lokale Testadresse (nur Loopback)', 'command-line usage text'],
]);
// Literals of the page logic that start with a capital letter but are not language.
const JS_IGNORED = new Set(['UGREEN', 'Synology', 'QNAP', 'POST', 'Content-Type', 'Quorvia-Verbindung.json', 'HMAC', 'SHA-256']);

function covered(text) {
  if (Object.hasOwn(catalog, text)) return true;
  if (hasDirectives(text)) {
    const wanted = normaliseDirectives(text);
    if (keys.some((key) => normalisePlaceholders(key) === wanted)) return true;
  }
  // A piece joined with a runtime value (such as the site name) at its blank edge.
  if (/^\s|\s$/.test(text) && text.trim() !== '') return keys.some((key) => key.includes(text));
  return false;
}

describe('catalog', () => {
  it('is one JSON object, two-space indented, one entry per line, without duplicate keys', () => {
    assert.equal(typeof catalog, 'object');
    assert.ok(!Array.isArray(catalog));
    assert.equal(catalogText, `${JSON.stringify(catalog, null, 2)}\n`);
    assert.equal(catalogText.split('\n').filter((line) => line.startsWith('  "')).length, keys.length);
  });

  it('has a non-empty English value with the same placeholders for every entry', () => {
    const wrong = [];
    for (const [key, value] of Object.entries(catalog)) {
      if (typeof value !== 'string' || value === '') wrong.push(`empty value: ${key}`);
      else if (placeholders(key).join() !== placeholders(value).join()) wrong.push(`placeholders differ: ${key} -> ${value}`);
      if (key !== key.trim()) wrong.push(`key with surrounding blanks: ${JSON.stringify(key)}`);
    }
    assert.deepEqual(wrong, []);
  });

  it('covers every key of the markup, and each keyed element holds its key as text', () => {
    const html = read(path.join(SOURCE_DIR, 'assets', 'index.html'));
    const found = markupKeys(html);
    assert.ok(found.length > 60, 'the markup has its keys');
    const missing = found.filter((k) => !Object.hasOwn(catalog, k.key)).map((k) => `index.html:${k.line} ${k.key}`);
    assert.deepEqual(missing, []);
    const mismatched = found
      .filter((k) => k.content !== null && k.content !== k.key)
      .map((k) => `index.html:${k.line} ${k.key} / ${k.content}`);
    assert.deepEqual(mismatched, []);
    assert.ok(Object.hasOwn(catalog, titleOf(html)), 'page title');
  });

  it('covers every text of the page logic', () => {
    const literals = jsLiterals(read(path.join(SOURCE_DIR, 'assets', 'app.js')));
    const texts = literals.filter((l) => /^[A-ZÄÖÜ]/.test(l.value) || /[^\x00-\x7f]/.test(l.value) || looksGerman(l.value));
    assert.ok(texts.length > 50, 'the page logic has its texts');
    const missing = texts.filter((l) => !JS_IGNORED.has(l.value) && !covered(l.value)).map((l) => `app.js:${l.line} ${l.value}`);
    assert.deepEqual(missing, []);
  });

  it('covers every German message of the C++ sources', () => {
    const files = sourceFiles(path.join(SOURCE_DIR, 'src'), ['.cpp', '.hpp', '.h', '.in']);
    assert.ok(files.length > 0);
    const missing = [];
    for (const file of files) {
      for (const literal of cppLiterals(read(file))) {
        if (!looksGerman(literal.value) || CPP_IGNORED.has(literal.value) || covered(literal.value)) continue;
        missing.push(`${path.relative(SOURCE_DIR, file)}:${literal.line} ${literal.value}`);
      }
    }
    assert.deepEqual(missing, []);
  });

  it('holds, as they are, the templates the server sends with their values', () => {
    // The server sends each sentence with figures or a folder as its catalog key and the values;
    // the page translates the key and puts the values in. So the C++ template is the key itself.
    const cppTexts = sourceFiles(path.join(SOURCE_DIR, 'src'), ['.cpp', '.hpp'])
      .flatMap((file) => cppLiterals(read(file)))
      .map((l) => l.value);
    const templates = cppTexts.filter((text) => looksGerman(text) && placeholders(text).length > 0);
    // Transfer, download, free space, unreadable folder, port taken.
    assert.ok(templates.length >= 5, templates.join('\n'));
    for (const template of templates) {
      assert.ok(Object.hasOwn(catalog, template), template);
      assert.deepEqual(placeholders(catalog[template]), placeholders(template), template);
    }
    // No German text with printf directives is left for the page to take apart.
    assert.deepEqual(cppTexts.filter((text) => looksGerman(text) && hasDirectives(text)), []);
  });

  // The finder itself, on the cases that matter: joined literals, comments, raw strings.
  it('finds German literals the way the compiler sees them', () => {
    const source = [
      '// "Nur ein Kommentar über etwas."',
      'constexpr auto a = "Die Container-App fehlt oder ist nicht verfügbar. Bitte "',
      '    /* gap */ "erneut prüfen.";',
      'auto b = R"(printf "Größe: %s.")";',
      "char q = '\"'; auto c = u8\"Ein Satz mit Leerzeichen.\";",
      "int n = 1'000; auto d = \"x\";",
    ].join('\n');
    assert.deepEqual(
      cppLiterals(source).map((l) => [l.value, l.line]),
      [
        ['Die Container-App fehlt oder ist nicht verfügbar. Bitte erneut prüfen.', 2],
        ['Ein Satz mit Leerzeichen.', 5],
        ['x', 6],
      ],
    );
    assert.deepEqual(
      [
        'Ungültiger Medienordner.',
        'Ein Satz mit Leerzeichen.',
        'docker info',
        'Bearer ',
        'Prüfen',
        '/volume1/docker',
      ].map(looksGerman),
      [true, true, false, false, true, false],
    );
    assert.deepEqual(
      jsLiterals("const r = /^Größe: (\\d+)$/; put('x', 'Schritt {a}'); // 'Kommentar'\nconst s = `a ${b}`;").map((l) => l.value),
      ['x', 'Schritt {a}'],
    );
    assert.equal(normaliseDirectives('Helper-Image wird übertragen: %d von %d MB (%d %%).'), normalisePlaceholders('Helper-Image wird übertragen: {sent} von {total} MB ({percent} %).'));
  });
});
