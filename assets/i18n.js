// Language of the page: German texts are the keys, en.json holds their English versions.
// Every text written through put() is remembered so a language switch can render it again.
'use strict';

const i18n = (() => {
  const LANGUAGE_KEY = 'qv-helper-language';
  const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;
  const LOAD_FAILED = 'Language files could not be loaded / Sprachdateien konnten nicht geladen werden.';

  let catalog = Object.create(null);
  const registry = new Map();
  let language = chooseLanguage();

  function browserPrefers(pattern) {
    const list = navigator.languages && navigator.languages.length ? navigator.languages : [navigator.language || ''];
    for (const entry of list) {
      const match = pattern.exec(String(entry));
      if (match) return match[1].toLowerCase();
    }
    return '';
  }

  function chooseLanguage() {
    let saved;
    try {
      saved = localStorage.getItem(LANGUAGE_KEY);
    } catch {
      return /^de(-|$)/i.test(navigator.language || '') ? 'de' : 'en';
    }
    if (saved === 'de' || saved === 'en') return saved;
    return browserPrefers(/^(de|en)(-|$)/i) || 'en';
  }

  function t(source, values) {
    const text = source === undefined || source === null ? '' : String(source);
    let result = text;
    if (language === 'en') {
      const english = catalog[text];
      if (typeof english === 'string' && english !== '') result = english;
    }
    return result.replace(PLACEHOLDER, (whole, name) => {
      if (!values || typeof values !== 'object' || !Object.prototype.hasOwnProperty.call(values, name)) return whole;
      const value = values[name];
      // An inserted server message is translated in its turn, given as a text or as its
      // template with values ({source, values}).
      if (name !== 'detail') return String(value);
      return value && typeof value === 'object' ? t(value.source, value.values) : t(value);
    });
  }

  function put(target, source, values) {
    const element = typeof target === 'string' ? document.getElementById(target) : target;
    if (!element) return;
    // From now on the registry owns this element's text, not its static markup key.
    element.removeAttribute('data-i18n');
    registry.set(element, { source, values });
    // Live regions read out every rewrite, so an unchanged text is left alone.
    const text = t(source, values);
    if (element.textContent !== text) element.textContent = text;
  }

  function apply() {
    document.documentElement.lang = language;
    document.title = t('Quorvia Helper einrichten');
    const selector = document.getElementById('language');
    if (selector) selector.value = language;
    for (const element of document.querySelectorAll('[data-i18n]')) {
      element.textContent = t(element.getAttribute('data-i18n'));
    }
    for (const element of document.querySelectorAll('[data-i18n-placeholder]')) {
      element.placeholder = t(element.getAttribute('data-i18n-placeholder'));
    }
    // Names for assistive technology that no visible label gives at every width.
    for (const element of document.querySelectorAll('[data-i18n-aria-label]')) {
      element.setAttribute('aria-label', t(element.getAttribute('data-i18n-aria-label')));
    }
    for (const [element, entry] of registry) {
      if (element.isConnected) element.textContent = t(entry.source, entry.values);
      else registry.delete(element);
    }
  }

  async function start() {
    let response;
    try {
      response = await fetch('en.json', { cache: 'no-store' });
    } catch {
      throw new Error(LOAD_FAILED);
    }
    if (!response.ok) throw new Error(LOAD_FAILED);
    const parsed = await response.json();
    catalog = Object.assign(Object.create(null), parsed);
    apply();
    const selector = document.getElementById('language');
    if (selector) {
      selector.addEventListener('change', () => {
        language = selector.value === 'de' ? 'de' : 'en';
        try {
          localStorage.setItem(LANGUAGE_KEY, language);
        } catch {
          // The choice then holds for this page only.
        }
        apply();
      });
    }
  }

  return Object.freeze({ t, put, ready: start() });
})();
