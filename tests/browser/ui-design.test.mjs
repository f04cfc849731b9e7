// The page's element tree, start state and visual design in real Chromium.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startHarness, enableInput, contentDir, artifactsDir } from './ui-harness.mjs';

const skip = !contentDir && 'run through ctest (needs KELVARIN_CONTENT_DIR)';
const WIDTHS = [480, 600, 700, 800, 1000];
const close = (actual, expected, what, eps = 0.05) =>
  assert.ok(Math.abs(actual - expected) <= eps, `${what}: ${actual} is not ${expected}`);

// Computed style once the element's running transitions have reached their end.
const settledStyle = (page, sel, props) =>
  page.$eval(
    sel,
    (el, props) => {
      for (const animation of el.getAnimations()) animation.finish();
      const cs = getComputedStyle(el);
      return props.map((p) => cs[p]);
    },
    props,
  );

let harness;
before(async () => {
  if (!skip) harness = await startHarness();
});
after(async () => harness?.close());

// A chat screen with one entry of each kind and some of them long.
async function chatFixture(page, longText) {
  await page.evaluate((text) => {
    const ui = window.__ui;
    ui.showChat('3F9A0C');
    document.getElementById('messageCounter').textContent = 'Messages: 3/256';
    document.getElementById('userCounter').textContent = 'Users: 2';
    ui.addEntry({ kind: 'system', text: 'You joined the room', time: '09:41' });
    ui.addEntry({
      kind: 'received',
      name: 'bob',
      initials: 'BO',
      time: '09:42',
      text: text ?? 'Hi! Did the new key arrive?',
      id: 'm1',
    });
    ui.addEntry({
      kind: 'sent',
      name: 'alice',
      initials: 'AL',
      time: '09:43',
      text: text ?? 'Yes, all good here 🔐',
      id: 'm2',
    });
    ui.addEntry({ kind: 'system', text: text ?? 'bob left the room', time: '09:44' });
  }, longText);
}

describe('page document', { skip }, () => {
  test('head: language, title, declarations and load order', async () => {
    const { page, close: done } = await harness.open();
    const head = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      charset: document.characterSet,
      title: document.title,
      viewport: document.querySelector('meta[name=viewport]')?.content,
      equiv: Object.fromEntries(
        [...document.querySelectorAll('meta[http-equiv]')].map((m) => [m.httpEquiv, m.content]),
      ),
      order: [...document.head.querySelectorAll('link, script')].map(
        (el) => `${el.tagName.toLowerCase()}:${el.getAttribute('href') ?? el.getAttribute('src')}`,
      ),
      icon: document.querySelector('link[rel=icon]')?.getAttribute('href'),
      bodyScripts: document.body.querySelectorAll('script').length,
    }));
    assert.deepEqual(head, {
      lang: 'en',
      charset: 'UTF-8',
      title: 'Kelvarin',
      viewport: 'width=device-width, initial-scale=1.0',
      equiv: { 'X-Content-Type-Options': 'nosniff', 'X-Frame-Options': 'DENY' },
      order: [
        'link:./stylesheet.css',
        'link:./assets/favicon.ico',
        'script:./socket.io.min.js',
        'script:./main.js',
        'script:./frontend.js',
      ],
      icon: './assets/favicon.ico',
      bodyScripts: 0,
    });
    // The shipped client library really is there, before the client logic.
    assert.equal(await page.evaluate(() => typeof window.io), 'function');
    await done();
  });

  test('the scripts run before the body is built and wire up once it is, client logic first', async () => {
    const probe = (name) => `
      (window.__order = window.__order || []).push(['${name} runs', document.readyState, document.getElementById('welcomeScreen') !== null, typeof io]);
      document.addEventListener('DOMContentLoaded', () => window.__order.push(['${name} wires', document.getElementById('sendButton') !== null]));`;
    const { page, close: done } = await harness.open({ scripts: { main: probe('main'), frontend: probe('frontend') } });
    await page.waitForFunction(() => window.__order?.length === 4);
    assert.deepEqual(await page.evaluate(() => window.__order), [
      ['main runs', 'loading', false, 'function'],
      ['frontend runs', 'loading', false, 'function'],
      ['main wires', true],
      ['frontend wires', true],
    ]);
    await done();
  });

  test('every control carries its id, classes, text, limits and accessible names', async () => {
    const { page, close: done } = await harness.open();
    const attrs = (sel, names) =>
      page.$eval(sel, (el, names) => Object.fromEntries(names.map((n) => [n, el.getAttribute(n)])), names);
    const rows = [
      ['.chat-container > .chat-header > .header-content > a.logo', ['href', 'class'], { href: '/', class: 'logo' }],
      ['.header-content > #encryptionBadge', ['class'], { class: 'encryption-badge' }],
      ['.chat-container > #welcomeScreen', ['class'], { class: 'welcome-screen' }],
      ['#welcomeScreen > h1', ['class'], { class: 'welcome-title' }],
      [
        '#welcomeScreen > .room-section > .room-input-container > #roomInput',
        ['type', 'class', 'placeholder', 'maxlength', 'title'],
        {
          type: 'text',
          class: 'room-input',
          placeholder: 'Enter room ID',
          maxlength: '32',
          title: 'Only letters, numbers, hyphens and underscores allowed',
        },
      ],
      [
        '.room-input-container > #roomPasswordInput',
        ['type', 'class', 'placeholder', 'maxlength', 'autocomplete'],
        {
          type: 'password',
          class: 'room-input',
          placeholder: 'Optional: Channel Password',
          maxlength: '128',
          autocomplete: 'new-password',
        },
      ],
      [
        '.room-input-container #joinRoomBtn',
        ['class', 'aria-label'],
        { class: 'btn', 'aria-label': 'Join existing room' },
      ],
      [
        '.room-input-container #createRoomBtn',
        ['class', 'aria-label'],
        { class: 'btn btn-secondary', 'aria-label': 'Create new room' },
      ],
      ['.room-section > #statusText', ['class'], { class: 'status-text' }],
      ['#statusText > .loading-message > .loading-spinner + [aria-live]', ['aria-live'], { 'aria-live': 'polite' }],
      ['.chat-container > #chatScreen', ['class'], { class: 'chat-screen' }],
      ['#chatScreen > #roomInfo', ['class'], { class: 'room-info' }],
      ['#roomInfo > .room-details:first-child #currentRoomId', ['id'], { id: 'currentRoomId' }],
      ['#roomInfo > .room-details:first-child > #messageCounter', ['id'], { id: 'messageCounter' }],
      ['#roomInfo > .room-details:last-child > #userCounter', ['id'], { id: 'userCounter' }],
      ['#roomInfo > .room-details:last-child > #encryptionStatus', ['id'], { id: 'encryptionStatus' }],
      ['#chatScreen > #messagesWrapper', ['class'], { class: 'messages-wrapper' }],
      [
        '#messagesWrapper > #messagesContainer',
        ['class', 'role', 'aria-live', 'aria-label'],
        { class: 'messages-container', role: 'log', 'aria-live': 'polite', 'aria-label': 'Chat messages' },
      ],
      ['.chat-container > #inputSection', ['class'], { class: 'input-section' }],
      ['#inputSection > .input-container > label.visually-hidden', ['for'], { for: 'messageInput' }],
      [
        '.input-container > textarea#messageInput',
        ['class', 'rows', 'placeholder', 'maxlength', 'aria-label', 'autocomplete', 'autocapitalize', 'spellcheck'],
        {
          class: 'message-input',
          rows: '1',
          placeholder: 'Send a Message…',
          maxlength: '4000',
          'aria-label': 'Type your message',
          autocomplete: 'off',
          autocapitalize: 'sentences',
          spellcheck: 'true',
        },
      ],
      [
        '.input-container > #sendButton',
        ['class', 'aria-label'],
        { class: 'send-button', 'aria-label': 'Send message' },
      ],
      [
        '#sendButton > svg',
        ['width', 'height', 'viewBox', 'fill', 'stroke', 'stroke-width', 'aria-hidden'],
        {
          width: '18',
          height: '18',
          viewBox: '0 0 24 24',
          fill: 'none',
          stroke: 'currentColor',
          'stroke-width': '2',
          'aria-hidden': 'true',
        },
      ],
    ];
    for (const [sel, names, expected] of rows) {
      assert.deepEqual(await attrs(sel, names), expected, sel);
    }
    const texts = await page.evaluate(() => ({
      logo: document.querySelector('.logo').textContent,
      title: document.querySelector('.welcome-title').textContent,
      join: document.getElementById('joinRoomBtn').textContent,
      create: document.getElementById('createRoomBtn').textContent,
      label: document.querySelector('.visually-hidden').textContent,
      room: document.querySelector('#currentRoomId').parentElement.textContent,
      info: ['messageCounter', 'userCounter', 'encryptionStatus'].map((id) => document.getElementById(id).textContent),
      list: document.getElementById('messagesContainer').children.length,
      plane: [...document.querySelector('#sendButton svg').children].map(
        (c) => `${c.tagName}:${c.getAttribute('points')}`,
      ),
    }));
    assert.deepEqual(texts, {
      logo: 'Kelvarin',
      title: 'Kelvarin',
      join: 'Join Room',
      create: 'Create New Room',
      label: 'Type your message',
      room: 'Room: ',
      info: ['Messages: 0/256', 'Users: 0', '🔐 Encrypted'],
      list: 0,
      plane: ['polygon:22 2 15 22 11 13 2 9 22 2'],
    });
    // The room ID pattern is the room-ID rule.
    const pattern = await page.$eval('#roomInput', (el) => {
      const check = (v) => {
        el.value = v;
        return el.validity.patternMismatch;
      };
      return { ok: check('abc-1_X'), space: check('a b'), dot: check('a.b'), umlaut: check('ä') };
    });
    assert.deepEqual(pattern, { ok: false, space: true, dot: true, umlaut: true });
    await done();
  });

  test('the icon Chromium decodes is the generated bird', async () => {
    const { page, close: done } = await harness.open();
    const pixels = await page.evaluate(async () => {
      const img = new Image();
      // A query keeps this load apart from the browser's own favicon request,
      // which request interception would otherwise fail.
      img.src = `${document.querySelector('link[rel=icon]').href}?decode`;
      await img.decode();
      const canvas = document.createElement('canvas');
      canvas.width = canvas.height = 96;
      const ctx = canvas.getContext('2d');
      ctx.drawImage(img, 0, 0);
      return { w: img.naturalWidth, h: img.naturalHeight, data: Array.from(ctx.getImageData(0, 0, 96, 96).data) };
    });
    assert.deepEqual([pixels.w, pixels.h], [96, 96]);
    const rgba = readFileSync(join(import.meta.dirname, '..', '..', 'host', 'icons', 'icon-96.rgba'));
    let worst = 0;
    for (let i = 0; i < rgba.length; i += 4) {
      worst = Math.max(worst, Math.abs(pixels.data[i + 3] - rgba[i + 3]));
      // canvas colours are premultiplied and rounded, so only well covered pixels are compared
      if (rgba[i + 3] > 128)
        for (let c = 0; c < 3; c++) worst = Math.max(worst, Math.abs(pixels.data[i + c] - rgba[i + c]));
    }
    assert.ok(worst <= 2, `decoded icon differs by up to ${worst}`);
    await done();
  });
});

describe('start state', { skip }, () => {
  test('welcome screen with the spinner row; chat screen, room info and input bar hidden; input disabled', async () => {
    const { page, close: done, errors } = await harness.open();
    const start = await page.evaluate(() => {
      const shown = (id) => {
        const el = document.getElementById(id);
        return getComputedStyle(el).display !== 'none' && el.getClientRects().length > 0;
      };
      const status = document.getElementById('statusText');
      const spinner = status.querySelector('.loading-spinner');
      const cs = getComputedStyle(spinner);
      return {
        shown: ['welcomeScreen', 'chatScreen', 'roomInfo', 'inputSection'].map(shown),
        status: status.textContent.trim(),
        statusRows: status.children.length,
        spinner: [
          cs.animationName,
          cs.animationDuration,
          cs.animationTimingFunction,
          cs.animationIterationCount,
          cs.borderTopColor,
          cs.borderRightColor,
          cs.width,
          cs.height,
          cs.borderRadius,
        ],
        inputDisabled: document.getElementById('messageInput').disabled,
        buttonDisabled: document.getElementById('sendButton').disabled,
        placeholder: document.getElementById('messageInput').placeholder,
        badge: document.getElementById('encryptionBadge').textContent,
      };
    });
    assert.deepEqual(start, {
      shown: [true, false, false, false],
      status: 'Initializing encryption keys...',
      statusRows: 1,
      spinner: ['spin', '1s', 'linear', 'infinite', 'rgb(0, 255, 136)', 'rgb(51, 51, 51)', '16px', '16px', '50%'],
      inputDisabled: true,
      buttonDisabled: true,
      placeholder: 'Send a Message…',
      badge: 'E2E Encrypted',
    });
    assert.deepEqual(errors, []);
    await page.screenshot({ path: join(artifactsDir, 'ui-welcome-600x700.png') });
    await done();
  });
});

describe('responsive design', { skip }, () => {
  // [element, property, min px, share of the window width, max px]
  const scaling = [
    ['.logo', 'fontSize', 20, 0.04, 24],
    ['.encryption-badge', 'fontSize', 12, 0.03, 13.6],
    ['.welcome-title', 'fontSize', 28, 0.08, 48],
    ['#roomInput', 'fontSize', 14.4, 0.04, 16],
    ['#joinRoomBtn', 'fontSize', 13.6, 0.035, 16],
    ['#statusText', 'fontSize', 12.8, 0.03, 14.4],
    ['.room-detail', 'fontSize', 12, 0.03, 13.6],
  ];

  test('scaling type follows min / percentage / max at every width', async () => {
    for (const width of [320, 400, 450, ...WIDTHS]) {
      const { page, close: done } = await harness.open({ width });
      for (const [sel, prop, min, share, max] of scaling) {
        const px = await page.$eval(sel, (el, prop) => parseFloat(getComputedStyle(el)[prop]), prop);
        close(px, Math.min(max, Math.max(min, share * width)), `${sel} at ${width}`);
      }
      const fixed = await page.evaluate(() =>
        ['messageInput', 'messagesContainer'].map((id) => getComputedStyle(document.getElementById(id)).fontSize),
      );
      assert.deepEqual(fixed, ['16px', '16px'], `fixed 16 px text at ${width}`);
      await done();
    }
  });

  test('the logo is 20 px up to 500 px and 24 px from 600 px; the title 28 px up to 350 px and 48 px from 600 px', async () => {
    const cases = [
      [350, 20, 28],
      [500, 20, 40],
      [600, 24, 48],
      [1000, 24, 48],
    ];
    for (const [width, logo, title] of cases) {
      const { page, close: done } = await harness.open({ width });
      const sizes = await page.evaluate(() =>
        ['.logo', '.welcome-title'].map((s) => parseFloat(getComputedStyle(document.querySelector(s)).fontSize)),
      );
      assert.deepEqual(sizes, [logo, title], `at ${width}`);
      await done();
    }
  });

  test('room details stand side by side above 768 px and stack, full width, at 768 px or less', async () => {
    for (const width of [...WIDTHS, 768, 769]) {
      const { page, close: done } = await harness.open({ width });
      await chatFixture(page);
      const box = await page.evaluate(() => {
        const bar = document.getElementById('roomInfo');
        const inner = bar.clientWidth - 24; // padding 12 px on each side
        const [a, b] = [...bar.querySelectorAll('.room-details')].map((el) => el.getBoundingClientRect());
        return {
          inner,
          a: { top: a.top, bottom: a.bottom, left: a.left, width: a.width },
          b: { top: b.top, left: b.left, width: b.width },
          lines: [...bar.querySelectorAll('.room-detail')].map((el) => getComputedStyle(el).textAlign),
        };
      });
      assert.deepEqual(box.lines, ['left', 'left', 'left', 'left']);
      if (width > 768) {
        close(box.b.top, box.a.top, `same row at ${width}`, 0.5);
        close(box.a.width, box.b.width, `equal shares at ${width}`, 1);
        close(box.b.left - (box.a.left + box.a.width), 8, `8 px apart at ${width}`, 0.5);
      } else {
        close(box.b.top, box.a.bottom + 8, `stacked 8 px apart at ${width}`, 0.5);
        close(box.a.width, box.inner, `first full width at ${width}`, 0.5);
        close(box.b.width, box.inner, `second full width at ${width}`, 0.5);
        close(box.b.left, box.a.left, `left-aligned at ${width}`, 0.5);
      }
      await done();
    }
  });

  test('a display name too long for its row is cut with an ellipsis; the time stays in view', async () => {
    const names = ['Quintessential Wandering Albatross of the Northern Seas '.repeat(3), 'Albatross'.repeat(12)];
    for (const [width, name] of [320, 600].flatMap((w) => names.map((n) => [w, n]))) {
      const { page, close: done } = await harness.open({ width });
      const headers = await page.evaluate((long) => {
        const ui = window.__ui;
        ui.showChat('3F9A0C');
        const entries = ['received', 'sent'].map((kind) =>
          ui.addEntry({ kind, name: long, initials: 'QU', time: '09:42', text: 'hello' }),
        );
        const list = document.getElementById('messagesContainer').getBoundingClientRect();
        return entries.map((group) => {
          const time = group.querySelector('.message-time').getBoundingClientRect();
          const user = group.querySelector('.user-name');
          return {
            timeInView: time.left >= list.left - 0.5 && time.right <= list.right + 0.5 && time.width > 0,
            oneLine: user.getBoundingClientRect().height < 2 * parseFloat(getComputedStyle(user).fontSize),
            cut: user.scrollWidth > user.clientWidth && getComputedStyle(user).textOverflow === 'ellipsis',
          };
        });
      }, name);
      const wrapper = await page.$eval('#messagesWrapper', (el) => el.scrollWidth <= el.clientWidth);
      for (const header of headers) {
        assert.deepEqual(header, { timeInView: true, oneLine: true, cut: true }, `${name.slice(0, 20)} at ${width} px`);
      }
      assert.ok(wrapper, `nothing overflows the list sideways at ${width} px`);
      await done();
    }
  });

  test('the layout follows the window live as it is resized', async () => {
    const { page, close: done } = await harness.open({ width: 1000 });
    await chatFixture(page, 'lorem ipsum dolor sit amet '.repeat(30));
    const look = () =>
      page.evaluate(() => {
        const [a, b] = [...document.querySelectorAll('.room-details')].map((el) => el.getBoundingClientRect().top);
        const list = document.getElementById('messagesContainer');
        const bubble =
          document.querySelector('.received .message-content').getBoundingClientRect().width / list.clientWidth;
        return {
          sideBySide: a === b,
          bubble: Math.round(bubble * 100),
          logo: getComputedStyle(document.querySelector('.logo')).fontSize,
        };
      });
    const seen = [];
    for (const width of [1000, 700, 450, 1000]) {
      await page.setViewportSize({ width, height: 700 });
      seen.push(await look());
    }
    assert.deepEqual(seen, [
      { sideBySide: true, bubble: 75, logo: '24px' },
      { sideBySide: false, bubble: 85, logo: '24px' },
      { sideBySide: false, bubble: 90, logo: '20px' },
      { sideBySide: true, bubble: 75, logo: '24px' },
    ]);
    await done();
  });

  test('the window content scrolls vertically only when it does not fit, never horizontally', async () => {
    for (const [width, height, scrolls] of [
      [600, 700, false],
      [600, 320, true],
      [320, 300, true],
      [1000, 700, false],
    ]) {
      const { page, close: done } = await harness.open({ width, height });
      const box = await page.evaluate(() => {
        const root = document.querySelector('.chat-container');
        root.scrollTop = root.scrollHeight;
        const status = document.getElementById('statusText').getBoundingClientRect();
        return {
          vertical: root.scrollHeight > root.clientHeight,
          horizontal: root.scrollWidth > root.clientWidth || document.documentElement.scrollWidth > window.innerWidth,
          statusReachable: status.bottom <= window.innerHeight && status.top >= 0,
          titleReachable:
            ((root.scrollTop = 0), document.querySelector('.welcome-title').getBoundingClientRect().top >= 0),
        };
      });
      assert.deepEqual(
        box,
        { vertical: scrolls, horizontal: false, statusReachable: true, titleReachable: true },
        `${width}x${height}`,
      );
      await done();
    }
  });

  test('an over-long room info line stays on one line, cut with an ellipsis', async () => {
    for (const width of [600, 1000]) {
      const { page, close: done } = await harness.open({ width });
      await chatFixture(page);
      const line = await page.evaluate(() => {
        const el = document.getElementById('messageCounter');
        el.textContent = `Messages: ${'9'.repeat(300)}/256`;
        const bar = document.getElementById('roomInfo');
        const cs = getComputedStyle(el);
        return {
          overflowing: el.scrollWidth > el.clientWidth,
          withinBar: el.getBoundingClientRect().right <= bar.getBoundingClientRect().right,
          noPageScroll: document.querySelector('.chat-container').scrollWidth <= window.innerWidth,
          oneLine: el.getBoundingClientRect().height < parseFloat(cs.fontSize) * 2,
          ellipsis: cs.textOverflow,
        };
      });
      assert.deepEqual(
        line,
        { overflowing: true, withinBar: true, noPageScroll: true, oneLine: true, ellipsis: 'ellipsis' },
        `at ${width}`,
      );
      await done();
    }
  });

  test('bubble maximum widths: 75 / 85 / 90 % for messages by width, 90 % for system entries', async () => {
    const long = 'lorem ipsum dolor sit amet '.repeat(30);
    const cases = [
      [480, 0.9],
      [481, 0.85],
      [600, 0.85],
      [700, 0.85],
      [768, 0.85],
      [769, 0.75],
      [800, 0.75],
      [1000, 0.75],
    ];
    for (const [width, share] of cases) {
      const { page, close: done } = await harness.open({ width });
      await chatFixture(page, long);
      const ratios = await page.evaluate(() => {
        const list = document.getElementById('messagesContainer');
        const w = (sel) =>
          document.querySelector(`${sel} .message-content`).getBoundingClientRect().width / list.clientWidth;
        return { received: w('.received'), sent: w('.sent'), system: w('.system:last-child') };
      });
      close(ratios.received, share, `received at ${width}`, 0.002);
      close(ratios.sent, share, `sent at ${width}`, 0.002);
      close(ratios.system, 0.9, `system at ${width}`, 0.002);
      await done();
    }
  });

  test('entries: alignment, own header order, colours, text kept plain with white space collapsed', async () => {
    const { page, close: done } = await harness.open({ width: 1000 });
    await chatFixture(page);
    await page.evaluate(() => {
      window.__ui.addEntry({
        kind: 'received',
        name: 'eve',
        initials: 'EV',
        time: '09:45',
        text: '<b>bold?</b>\n\n  two   lines',
        id: 'x"><i>',
      });
      window.__ui.addEntry({
        kind: 'received',
        name: 'eve',
        initials: 'EV',
        time: '09:46',
        text: 'W'.repeat(400),
        id: 'm4',
      });
    });
    const look = await page.evaluate(() => {
      const list = document.getElementById('messagesContainer').getBoundingClientRect();
      const rect = (el) => el.getBoundingClientRect();
      const [sys1, received, sent, , markup, longWord] = document.querySelectorAll('.message-group');
      const header = (g) => [...g.querySelector('.message-header').children].map((el) => Math.round(rect(el).left));
      const cs = (el) => getComputedStyle(el);
      const bubble = (g) => {
        const c = cs(g.querySelector('.message-content'));
        return [
          c.backgroundColor,
          c.borderTopColor,
          c.borderTopWidth,
          c.borderRadius,
          c.paddingTop,
          c.paddingLeft,
          c.color,
          c.fontSize,
          c.fontStyle,
        ];
      };
      return {
        receivedLeft: Math.round(rect(received.querySelector('.message-content')).left - list.left),
        sentRight: Math.round(list.right - rect(sent.querySelector('.message-content')).right),
        systemCentred: Math.round(
          (rect(sys1.querySelector('.message-content')).left + rect(sys1.querySelector('.message-content')).right) / 2 -
            (list.left + list.right) / 2,
        ),
        sentHeader: header(sent), // avatar, name, time
        receivedHeader: header(received),
        bubbles: [bubble(received), bubble(sent), bubble(sys1)],
        avatars: [received, sent, sys1].map((g) => {
          const a = cs(g.querySelector('.user-avatar'));
          return [a.backgroundImage, a.color, a.width, a.height, a.fontSize, a.fontWeight];
        }),
        headerText: [
          cs(received.querySelector('.message-header')).fontSize,
          cs(received.querySelector('.message-header')).color,
          cs(received.querySelector('.user-name')).fontWeight,
          cs(received.querySelector('.message-time')).fontSize,
          cs(received.querySelector('.message-time')).opacity,
        ],
        fade: [cs(received).animationName, cs(received).animationDuration, cs(received).animationTimingFunction],
        systemGap: Math.round(rect(received).top - rect(sys1).bottom),
        markupText: markup.querySelector('.message-content').innerText,
        markupChildren: markup.querySelector('.message-content').children.length,
        markupId: markup.querySelector('.message-content').getAttribute('data-message-id'),
        longWordFits:
          rect(longWord.querySelector('.message-content')).right <= list.right + 0.5 &&
          document.getElementById('messagesWrapper').scrollWidth <=
            document.getElementById('messagesWrapper').clientWidth,
      };
    });
    assert.equal(look.receivedLeft, 0);
    assert.equal(look.sentRight, 0);
    assert.ok(Math.abs(look.systemCentred) <= 1, `system entry centred (${look.systemCentred})`);
    const [sAvatar, sName, sTime] = look.sentHeader;
    assert.ok(sAvatar > sName && sName > sTime, `own header runs right to left: ${look.sentHeader}`);
    const [rAvatar, rName, rTime] = look.receivedHeader;
    assert.ok(rAvatar < rName && rName < rTime, `received header runs left to right: ${look.receivedHeader}`);
    assert.deepEqual(look.bubbles, [
      ['rgb(45, 45, 45)', 'rgb(64, 64, 64)', '1px', '12px', '8px', '12px', 'rgb(255, 255, 255)', '16px', 'normal'],
      ['rgb(26, 77, 58)', 'rgb(0, 255, 136)', '1px', '12px', '8px', '12px', 'rgb(255, 255, 255)', '16px', 'normal'],
      [
        'rgba(255, 255, 255, 0.08)',
        'rgb(68, 68, 68)',
        '1px',
        '12px',
        '5.6px',
        '12px',
        'rgb(204, 204, 204)',
        '13.6px',
        'italic',
      ],
    ]);
    assert.deepEqual(look.avatars, [
      ['linear-gradient(45deg, rgb(0, 255, 136), rgb(0, 204, 106))', 'rgb(0, 0, 0)', '24px', '24px', '11.2px', '700'],
      [
        'linear-gradient(45deg, rgb(0, 136, 255), rgb(0, 102, 204))',
        'rgb(255, 255, 255)',
        '24px',
        '24px',
        '11.2px',
        '700',
      ],
      ['linear-gradient(45deg, rgb(0, 255, 136), rgb(0, 204, 106))', 'rgb(0, 0, 0)', '24px', '24px', '11.2px', '700'],
    ]);
    assert.deepEqual(look.headerText, ['12.8px', 'rgb(136, 136, 136)', '600', '12px', '0.7']);
    assert.deepEqual(look.fade, ['fadeIn', '0.3s', 'ease-out']);
    assert.equal(look.systemGap, 8, 'system entry keeps 8 px below it');
    assert.equal(look.markupText, '<b>bold?</b> two lines');
    assert.equal(look.markupChildren, 0);
    assert.equal(look.markupId, 'x"><i>');
    assert.ok(look.longWordFits, 'an over-long word is broken inside the bubble');
    await done();
  });

  test('two system entries stand 8 px apart', async () => {
    const { page, close: done } = await harness.open();
    await page.evaluate(() => {
      window.__ui.showChat('r');
      window.__ui.addEntry({ kind: 'system', text: 'one', time: '10:00' });
      window.__ui.addEntry({ kind: 'system', text: 'two', time: '10:00' });
    });
    const gap = await page.$$eval(
      '.message-group',
      ([a, b]) => b.getBoundingClientRect().top - a.getBoundingClientRect().bottom,
    );
    close(gap, 8, 'gap between system entries', 0.5);
    await done();
  });
});

describe('boxes and control states', { skip }, () => {
  test('design values of the header, fields, buttons, list and input bar', async () => {
    const { page, close: done } = await harness.open();
    await chatFixture(page);
    // [selector, { property: computed value }]
    const rows = [
      [
        'body',
        {
          fontFamily: '-apple-system, BlinkMacSystemFont, "Segoe UI", system-ui, sans-serif',
          color: 'rgb(255, 255, 255)',
          backgroundImage: 'linear-gradient(135deg, rgb(10, 10, 10) 0%, rgb(26, 26, 26) 100%)',
        },
      ],
      ['.chat-container', { overflowX: 'hidden', overflowY: 'auto', height: '700px' }],
      [
        '.chat-header',
        {
          paddingTop: '12px',
          paddingLeft: '16px',
          borderBottom: '1px solid rgb(51, 51, 51)',
          backgroundColor: 'rgba(20, 20, 20, 0.95)',
          backdropFilter: 'blur(10px)',
        },
      ],
      [
        '.header-content',
        { display: 'flex', justifyContent: 'space-between', alignItems: 'center', flexWrap: 'wrap', columnGap: '8px' },
      ],
      ['.logo', { color: 'rgb(0, 255, 136)', fontWeight: '700', textDecorationLine: 'none' }],
      [
        '.encryption-badge',
        {
          paddingTop: '6.4px',
          paddingLeft: '12.8px',
          borderRadius: '20px',
          color: 'rgb(0, 0, 0)',
          fontWeight: '600',
          backgroundImage: 'linear-gradient(45deg, rgb(0, 255, 136), rgb(0, 204, 106))',
        },
      ],
      [
        '.welcome-title',
        {
          fontWeight: '700',
          marginBottom: '12px',
          backgroundImage: 'linear-gradient(45deg, rgb(0, 255, 136), rgb(255, 255, 255))',
          webkitTextFillColor: 'rgba(0, 0, 0, 0)',
          backgroundClip: 'text',
        },
      ],
      ['.room-section', { maxWidth: '500px', marginBottom: '48px' }],
      ['.room-input-container', { rowGap: '12px', marginBottom: '16px' }],
      [
        '#roomInput',
        {
          paddingTop: '12px',
          paddingLeft: '16px',
          borderRadius: '8px',
          border: '2px solid rgb(51, 51, 51)',
          backgroundColor: 'rgb(26, 26, 26)',
          color: 'rgb(255, 255, 255)',
        },
      ],
      ['#roomPasswordInput', { textOverflow: 'ellipsis', border: '2px solid rgb(51, 51, 51)' }],
      [
        '#joinRoomBtn',
        {
          paddingTop: '9.6px',
          paddingLeft: '16px',
          borderRadius: '8px',
          borderTopStyle: 'none',
          cursor: 'pointer',
          color: 'rgb(0, 0, 0)',
          fontWeight: '600',
          minWidth: '120px',
          transitionDuration: '0.2s',
          transitionTimingFunction: 'ease',
        },
      ],
      [
        '#createRoomBtn',
        { color: 'rgb(255, 255, 255)', backgroundImage: 'linear-gradient(45deg, rgb(51, 51, 51), rgb(85, 85, 85))' },
      ],
      ['#statusText', { marginTop: '16px', minHeight: '24px', color: 'rgb(170, 170, 170)' }],
      [
        '#roomInfo',
        {
          paddingTop: '9.6px',
          paddingLeft: '12px',
          borderBottom: '1px solid rgb(51, 51, 51)',
          backgroundColor: 'rgba(20, 20, 20, 0.95)',
          color: 'rgb(170, 170, 170)',
        },
      ],
      ['#currentRoomId', { fontWeight: '700', color: 'rgb(0, 255, 136)' }],
      [
        '#messagesWrapper',
        { paddingTop: '12px', paddingLeft: '12px', paddingBottom: '80px', overflowY: 'auto', scrollBehavior: 'smooth' },
      ],
      [
        '#inputSection',
        {
          position: 'fixed',
          bottom: '0px',
          left: '0px',
          right: '0px',
          zIndex: '1000',
          paddingTop: '9.6px',
          paddingLeft: '12px',
          borderTop: '1px solid rgb(51, 51, 51)',
          backgroundColor: 'rgba(20, 20, 20, 0.98)',
          boxShadow: 'rgba(0, 0, 0, 0.3) 0px -2px 10px 0px',
          backdropFilter: 'blur(10px)',
        },
      ],
      ['.input-container', { display: 'flex', alignItems: 'flex-end', columnGap: '6.4px' }],
      [
        '.visually-hidden',
        {
          position: 'absolute',
          width: '1px',
          height: '1px',
          overflow: 'hidden',
          paddingTop: '0px',
          borderTopWidth: '0px',
        },
      ],
      [
        '#messageInput',
        {
          paddingTop: '9.6px',
          paddingLeft: '12.8px',
          borderRadius: '10px',
          border: '2px solid rgb(51, 51, 51)',
          backgroundColor: 'rgb(26, 26, 26)',
          resize: 'none',
          appearance: 'none',
          minHeight: '44px',
          maxHeight: '120px',
          height: '44px',
          opacity: '0.5',
          cursor: 'not-allowed',
        },
      ],
      [
        '#sendButton',
        {
          width: '40px',
          height: '40px',
          borderRadius: '50%',
          flexShrink: '0',
          cursor: 'not-allowed',
          opacity: '0.3',
          color: 'rgb(0, 0, 0)',
          transitionDuration: '0.2s',
        },
      ],
      ['#sendButton svg', { width: '18px', height: '18px' }],
    ];
    for (const [sel, expected] of rows) {
      const actual = await page.$eval(
        sel,
        (el, props) => Object.fromEntries(props.map((p) => [p, getComputedStyle(el)[p]])),
        Object.keys(expected),
      );
      assert.deepEqual(actual, expected, sel);
    }
    await done();
  });

  test('the welcome stack keeps its spacing: 12 px between fields, one 16 px gap above the status line', async () => {
    const { page, close: done } = await harness.open();
    const gaps = await page.evaluate(() => {
      const r = (sel) => document.querySelector(sel).getBoundingClientRect();
      return {
        title: r('#roomInput').top - r('.welcome-title').bottom,
        fields: r('#roomPasswordInput').top - r('#roomInput').bottom,
        buttons: r('.room-buttons').top - r('#roomPasswordInput').bottom,
        status: r('#statusText').top - r('.room-input-container').bottom,
        statusHeight: r('#statusText').height,
      };
    });
    close(gaps.title, 12, 'below the title', 0.5);
    close(gaps.fields, 12, 'between the fields', 0.5);
    close(gaps.buttons, 12, 'above the buttons', 0.5);
    close(gaps.status, 16, 'above the status line (overlapping margins)', 0.5);
    assert.ok(gaps.statusHeight >= 24, `status line at least 24 px high (${gaps.statusHeight})`);
    await done();
  });

  test('the send button grows and glows on hover only while enabled', async () => {
    const { page, close: done } = await harness.open();
    await chatFixture(page);
    const hoverLook = async () => {
      const box = await page.locator('#sendButton').boundingBox();
      await page.mouse.move(0, 0);
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      const hovered = await page.$eval('#sendButton', (el) => el.matches(':hover'));
      return [...(await settledStyle(page, '#sendButton', ['transform', 'boxShadow'])), hovered];
    };
    assert.deepEqual(await hoverLook(), ['none', 'none', true], 'disabled: no scaling, no shadow');
    await enableInput(page);
    const [transform, shadow, hovered] = await hoverLook();
    assert.ok(hovered);
    assert.equal(transform, 'matrix(1.1, 0, 0, 1.1, 0, 0)');
    assert.equal(shadow, 'rgba(0, 255, 136, 0.3) 0px 4px 15px 0px');
    assert.deepEqual(
      await page.$eval('#sendButton', (el) => [getComputedStyle(el).opacity, getComputedStyle(el).cursor]),
      ['1', 'pointer'],
    );
    await done();
  });

  test('welcome buttons lift on hover; keyboard focus draws the green outline and ring', async () => {
    const { page, close: done } = await harness.open();
    const box = await page.locator('#joinRoomBtn').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    assert.deepEqual(await settledStyle(page, '#joinRoomBtn', ['transform', 'boxShadow']), [
      'matrix(1, 0, 0, 1, 0, -2)',
      'rgba(0, 255, 136, 0.3) 0px 8px 25px 0px',
    ]);
    await page.mouse.move(0, 0);
    await page.keyboard.press('Tab'); // logo
    await page.keyboard.press('Tab'); // room ID field
    const outline = ['outlineStyle', 'outlineWidth', 'outlineColor', 'outlineOffset'];
    const focused = (sel) => page.$eval(sel, (el) => document.activeElement === el);
    assert.ok(await focused('#roomInput'));
    assert.deepEqual(await settledStyle(page, '#roomInput', [...outline, 'borderTopColor', 'boxShadow']), [
      'solid',
      '2px',
      'rgb(0, 255, 136)',
      '2px',
      'rgb(0, 255, 136)',
      'rgba(0, 255, 136, 0.1) 0px 0px 0px 3px',
    ]);
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab'); // join button
    assert.ok(await focused('#joinRoomBtn'));
    assert.deepEqual(await settledStyle(page, '#joinRoomBtn', outline), ['solid', '2px', 'rgb(0, 255, 136)', '2px']);
    await done();
  });

  test('the buttons share the row and wrap only below 252 px', async () => {
    for (const [width, wrapped] of [
      [290, false],
      [284, false],
      [270, true],
    ]) {
      // welcome screen padding 16 px each side: the row is width - 32 px wide
      const { page, close: done } = await harness.open({ width });
      const [a, b] = await page.$$eval('.room-buttons .btn', (els) =>
        els.map((el) => el.getBoundingClientRect().toJSON()),
      );
      assert.equal(b.top > a.top, wrapped, `wrapped at row ${width - 32}`);
      if (!wrapped) close(a.width, b.width, 'equal widths', 0.5);
      await done();
    }
  });
});

describe('screenshots', { skip }, () => {
  test('chat screen with own, received and system entries', async () => {
    const { page, close: done } = await harness.open({ width: 600, height: 700 });
    await chatFixture(page);
    await enableInput(page);
    await page.fill('#messageInput', 'Typing a reply');
    await page.waitForTimeout(400); // let the entries finish fading in
    await page.screenshot({ path: join(artifactsDir, 'ui-chat-600x700.png') });
    const wide = await harness.open({ width: 1000, height: 700 });
    await chatFixture(
      wide.page,
      'A longer message that shows how a bubble wraps its text once it reaches its widest allowed size on a wide window. '.repeat(
        2,
      ),
    );
    await wide.page.waitForTimeout(400);
    await wide.page.screenshot({ path: join(artifactsDir, 'ui-chat-1000x700.png') });
    await wide.close();
    await done();
  });
});
