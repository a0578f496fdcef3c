// Veridy theme: light/dark mode and the colour palette, both remembered in local storage; and
// the few behaviours the pages wire up by markup (confirmations, copy buttons, form panels).
// Runs in <head> so the stored mode is on the root element before the first paint; the toggle
// button is added once the body exists.
(function () {
  'use strict';

  var MODE_KEY = 'veridy-theme-mode';
  var COLOR_KEY = 'veridy-theme-color';
  var DEFAULT_COLOR = 'blue';
  var SHADES = ['50', '100', '200', '300', '400', '500', '600', '700', '800', '900', '950'];

  // Tailwind CSS v3 default palette, shades 50 to 950 as "r g b" triples.
  var PALETTES = {
    blue: ['239 246 255', '219 234 254', '191 219 254', '147 197 253', '96 165 250', '59 130 246', '37 99 235', '29 78 216', '30 64 175', '30 58 138', '23 37 84'],
    purple: ['250 245 255', '243 232 255', '233 213 255', '216 180 254', '192 132 252', '168 85 247', '147 51 234', '126 34 206', '107 33 168', '88 28 135', '59 7 100'],
    green: ['240 253 244', '220 252 231', '187 247 208', '134 239 172', '74 222 128', '34 197 94', '22 163 74', '21 128 61', '22 101 52', '20 83 45', '5 46 22'],
    orange: ['255 247 237', '255 237 213', '254 215 170', '253 186 116', '251 146 60', '249 115 22', '234 88 12', '194 65 12', '154 52 18', '124 45 18', '67 20 7'],
    red: ['254 242 242', '254 226 226', '254 202 202', '252 165 165', '248 113 113', '239 68 68', '220 38 38', '185 28 28', '153 27 27', '127 29 29', '69 10 10'],
    teal: ['240 253 250', '204 251 241', '153 246 228', '94 234 212', '45 212 191', '20 184 166', '13 148 136', '15 118 110', '17 94 89', '19 78 74', '4 47 46']
  };

  var root = document.documentElement;

  // Storage can be missing or refuse access (private windows, strict settings); the theme
  // then simply lasts for this page.
  function load(key) {
    try {
      return window.localStorage.getItem(key);
    } catch (e) {
      return null;
    }
  }

  function save(key, value) {
    try {
      window.localStorage.setItem(key, value);
    } catch (e) {
      /* not remembered */
    }
  }

  function prefersDark() {
    return !!(window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches);
  }

  function getCurrentMode() {
    return root.getAttribute('data-theme-mode') || 'light';
  }

  function getCurrentColor() {
    var stored = load(COLOR_KEY);
    return stored && Object.prototype.hasOwnProperty.call(PALETTES, stored) ? stored : DEFAULT_COLOR;
  }

  function applyColor(name) {
    if (!Object.prototype.hasOwnProperty.call(PALETTES, name)) return false;
    var values = PALETTES[name];
    for (var i = 0; i < SHADES.length; i++) {
      root.style.setProperty('--theme-' + SHADES[i], values[i]);
    }
    save(COLOR_KEY, name);
    return true;
  }

  function applyStoredMode() {
    var mode = load(MODE_KEY);
    if (mode === 'light' || mode === 'dark') {
      root.setAttribute('data-theme-mode', mode);
    } else if (prefersDark()) {
      // Following the browser is not a choice of the user's, so nothing is stored.
      root.setAttribute('data-theme-mode', 'dark');
    }
  }

  // ---- Page behaviours. The pages carry no inline code (their Content-Security-Policy
  // admits only this file), so what a page needs from a script is wired here by markup.

  // Forms with data-confirm ask before they submit (archive, purge, delete); so does a form's
  // button with its own data-confirm, for forms whose buttons do different things.
  function wireConfirmations() {
    document.addEventListener('submit', function (event) {
      var form = event.target;
      var button = event.submitter;
      var question = button && button.getAttribute ? button.getAttribute('data-confirm') : null;
      if (!question) question = form && form.getAttribute ? form.getAttribute('data-confirm') : null;
      if (question && question.indexOf('{n}') !== -1) {
        // A bulk action names how many it acts on: the count of the selection it belongs to.
        var box = form.closest ? form.closest('[data-selection]') : null;
        if (!box && form.id) box = document.querySelector('[data-selection="' + form.id + '"]');
        var n = box ? selectionCount(box) : 0;
        if (n === 0) {
          window.alert('Nothing is selected.');
          event.preventDefault();
          return;
        }
        question = question.split('{n}').join(String(n));
      }
      if (question && !window.confirm(question)) event.preventDefault();
    }, true);
  }

  // A selection of rows ([data-selection]: its boxes carry data-select-item) keeps a live
  // count ([data-selected-count], starting from its data-base: selected rows not on the page)
  // and has buttons to tick or clear every shown row. A box carrying data-select-matching
  // (its value the number of matching rows) stands for all of them, shown or not.
  function selectionCount(box) {
    var matching = box.querySelector('input[data-select-matching]');
    if (matching && matching.checked) return parseInt(matching.getAttribute('data-select-matching'), 10) || 0;
    var counter = box.querySelector('[data-selected-count]');
    var n = counter ? parseInt(counter.getAttribute('data-base') || '0', 10) || 0 : 0;
    Array.prototype.forEach.call(box.querySelectorAll('input[data-select-item]'), function (item) {
      if (item.checked) n++;
    });
    return n;
  }

  // The admin header's menu button (narrow screens) shows and hides the menu.
  function wireNavToggle() {
    var button = document.querySelector('[data-nav-toggle]');
    if (!button) return;
    var header = button.closest('.nav');
    button.addEventListener('click', function () {
      var open = !header.classList.contains('nav-open');
      header.classList.toggle('nav-open', open);
      button.setAttribute('aria-expanded', open ? 'true' : 'false');
    });
  }

  function wireSelections() {
    Array.prototype.forEach.call(document.querySelectorAll('[data-selection]'), function (box) {
      var counter = box.querySelector('[data-selected-count]');
      var matching = box.querySelector('input[data-select-matching]');
      function update() {
        if (counter) counter.textContent = selectionCount(box).toLocaleString('en-US');
      }
      function tickAll(on) {
        Array.prototype.forEach.call(box.querySelectorAll('input[data-select-item]'), function (item) {
          item.checked = on;
        });
        if (!on && matching) matching.checked = false;
        update();
      }
      box.addEventListener('change', function (event) {
        // Unticking one row ends "all matching"; the rest stay as they are.
        if (matching && event.target !== matching && event.target.hasAttribute &&
            event.target.hasAttribute('data-select-item') && !event.target.checked) {
          matching.checked = false;
        }
        update();
      });
      Array.prototype.forEach.call(box.querySelectorAll('[data-select-all]'), function (button) {
        button.addEventListener('click', function () { tickAll(true); });
      });
      Array.prototype.forEach.call(box.querySelectorAll('[data-select-none]'), function (button) {
        button.addEventListener('click', function () { tickAll(false); });
      });
      update();
    });
  }

  // Buttons with data-copy put that text on the clipboard and say so for a moment.
  function wireCopyButtons() {
    var buttons = document.querySelectorAll('[data-copy]');
    Array.prototype.forEach.call(buttons, function (button) {
      var label = button.textContent;
      button.addEventListener('click', function () {
        var done = function (text) {
          button.textContent = text;
          window.setTimeout(function () { button.textContent = label; }, 2000);
        };
        if (!navigator.clipboard) return done('Copy failed');
        navigator.clipboard.writeText(button.getAttribute('data-copy')).then(
          function () { done('Copied'); },
          function () { done('Copy failed'); });
      });
    });
  }

  // The new-document form shows the block of the chosen type; the server renders the same
  // choice, so the form also works without this.
  function wireDocumentType() {
    var radios = document.querySelectorAll('input[name="type"]');
    var linkBlock = document.getElementById('link-block');
    var uploadBlock = document.getElementById('upload-block');
    var linkInput = document.getElementById('link_target');
    var fileInput = document.getElementById('upload');
    if (!radios.length || !linkBlock || !uploadBlock || !linkInput || !fileInput) return;
    function sync() {
      var chosen = document.querySelector('input[name="type"]:checked');
      var upload = chosen !== null && chosen.value === 'upload';
      linkBlock.classList.toggle('hidden', upload);
      uploadBlock.classList.toggle('hidden', !upload);
      linkInput.disabled = upload;
      linkInput.required = !upload;
      fileInput.disabled = !upload;
      fileInput.required = upload;
    }
    Array.prototype.forEach.call(radios, function (r) { r.addEventListener('change', sync); });
    sync();
  }

  // The settings page shows the panel of the chosen e-mail provider.
  function wireProviderPanels() {
    var radios = document.querySelectorAll('input[name="email_provider"]');
    if (!radios.length) return;
    function sync() {
      var checked = document.querySelector('input[name="email_provider"]:checked');
      var value = checked !== null ? checked.value : 'relaybox';
      Array.prototype.forEach.call(document.querySelectorAll('.provider-panel'), function (panel) {
        panel.classList.toggle('provider-panel-active', panel.id === 'provider-' + value);
      });
      Array.prototype.forEach.call(radios, function (radio) {
        var option = radio.closest('.provider-option');
        if (option !== null) option.classList.toggle('provider-active', radio.checked);
      });
    }
    Array.prototype.forEach.call(radios, function (r) { r.addEventListener('change', sync); });
  }

  // A table wider or longer than its box scrolls inside it; keyboard users reach such a box
  // with Tab so the arrow keys can scroll it.
  function wireScrollableTables() {
    var boxes = document.querySelectorAll('.table-container');
    if (!boxes.length) return;
    function sync() {
      Array.prototype.forEach.call(boxes, function (box) {
        var scrolls = box.scrollWidth > box.clientWidth + 1 || box.scrollHeight > box.clientHeight + 1;
        if (scrolls && !box.hasAttribute('tabindex')) {
          box.setAttribute('tabindex', '0');
          box.setAttribute('role', 'region');
          box.setAttribute('aria-label', 'Scrollable table');
        } else if (!scrolls && box.getAttribute('role') === 'region') {
          box.removeAttribute('tabindex');
          box.removeAttribute('role');
          box.removeAttribute('aria-label');
        }
      });
    }
    sync();
    window.addEventListener('resize', sync);
  }

  function wirePages() {
    wireScrollableTables();
    wireConfirmations();
    wireNavToggle();
    wireSelections();
    wireCopyButtons();
    wireDocumentType();
    wireProviderPanels();
  }

  var SUN =
    '<svg viewBox="0 0 24 24" width="22" height="22" fill="none" stroke="currentColor" stroke-width="2" ' +
    'stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><circle cx="12" cy="12" r="4"/>' +
    '<path d="M12 2v2M12 20v2M4.93 4.93l1.41 1.41M17.66 17.66l1.41 1.41M2 12h2M20 12h2' +
    'M4.93 19.07l1.41-1.41M17.66 6.34l1.41-1.41"/></svg>';
  var MOON =
    '<svg viewBox="0 0 24 24" width="22" height="22" fill="none" stroke="currentColor" stroke-width="2" ' +
    'stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">' +
    '<path d="M21 12.79A9 9 0 1 1 11.21 3 7 7 0 0 0 21 12.79z"/></svg>';

  function showIcon(button) {
    // The icon shows what a click leads to: the sun while dark, the moon otherwise.
    var dark = getCurrentMode() === 'dark';
    button.innerHTML = dark ? SUN : MOON;
    button.setAttribute('data-icon', dark ? 'sun' : 'moon');
  }

  function addToggle() {
    if (document.querySelector('.theme-toggle')) return;
    // A layout that keeps a place for the toggle in its header gets it there, early in the tab
    // order and clear of the content; elsewhere it floats at the bottom right.
    var slot = document.querySelector('.theme-toggle-slot');
    var button = document.createElement('button');
    button.type = 'button';
    button.className = slot ? 'theme-toggle theme-toggle-inline' : 'theme-toggle';
    button.setAttribute('aria-label', 'Toggle dark mode');
    button.title = 'Toggle dark mode';
    showIcon(button);
    button.addEventListener('click', function () {
      var next = getCurrentMode() === 'dark' ? 'light' : 'dark';
      root.setAttribute('data-theme-mode', next);
      save(MODE_KEY, next);
      showIcon(button);
    });
    (slot || document.body).appendChild(button);
  }

  function onReady(fn) {
    if (document.readyState === 'loading') {
      document.addEventListener('DOMContentLoaded', fn);
    } else {
      fn();
    }
  }

  // The stylesheet folds the admin menu behind its button only where this script runs to open it.
  root.classList.add('js');
  applyStoredMode();
  // An unknown stored name changes nothing, leaving the stylesheet's default blue shades.
  applyColor(load(COLOR_KEY) || DEFAULT_COLOR);
  onReady(function () {
    applyStoredMode();
    addToggle();
    wirePages();
  });

  window.VeridyTheme = {
    setColor: function (name) {
      return applyColor(name);
    },
    getAvailableThemes: function () {
      return Object.keys(PALETTES);
    },
    getCurrentColor: getCurrentColor,
    getCurrentMode: getCurrentMode
  };
})();
