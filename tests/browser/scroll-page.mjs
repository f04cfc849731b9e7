// Harness for the scrolling module: the built page in Chromium with the client
// logic replaced by an empty script, a fake clock that only moves when a test
// says so, and a recorder of every scroll position the page assigns to the
// message list viewport.
import { after, before } from 'node:test';

import { launchChromium } from '../support/chromium.mjs';
import { startStaticServer } from '../support/static-server.mjs';

const START = Date.UTC(2026, 0, 5, 9, 0, 0);

export const DESKTOP_UA =
  'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15';
export const ANDROID_UA =
  'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 Mobile Safari/537.36';
export const IPHONE_UA =
  'Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 Mobile/15E148 Safari/604.1';

// Runs in the page before any of its scripts.
function installRecorder() {
  const log = [];
  const listeners = [];
  let unrecorded = false;
  window.__scroll = { log, listeners, seenTop: 0 };

  const record = (el, entry) => {
    if (unrecorded || !(el instanceof Element) || el.id !== 'messagesWrapper') return;
    log.push({ at: Date.now(), scrollHeight: el.scrollHeight, ...entry });
  };
  const scrollTop = Object.getOwnPropertyDescriptor(Element.prototype, 'scrollTop');
  Object.defineProperty(Element.prototype, 'scrollTop', {
    configurable: true,
    enumerable: scrollTop.enumerable,
    get: scrollTop.get,
    set(value) {
      record(this, { op: 'scrollTop', top: value });
      scrollTop.set.call(this, value);
    },
  });
  for (const name of ['scrollTo', 'scroll', 'scrollBy']) {
    const original = Element.prototype[name];
    Element.prototype[name] = function (...args) {
      const options = typeof args[0] === 'object' && args[0] !== null ? args[0] : { top: args[1] };
      record(this, { op: name, top: options.top, behavior: options.behavior ?? 'auto' });
      return original.apply(this, args);
    };
  }

  // The test's own scrolling stands in for the user's and is not recorded.
  window.__scroll.userScrollTop = (top) => {
    unrecorded = true;
    try {
      document.getElementById('messagesWrapper').scrollTop = top;
    } finally {
      unrecorded = false;
    }
  };

  const add = EventTarget.prototype.addEventListener;
  // Scroll events arrive with the next rendered frame, on real time, however
  // far the fake clock has moved; this notes the position each one reported.
  add.call(
    window,
    'scroll',
    (event) => {
      if (event.target instanceof Element && event.target.id === 'messagesWrapper')
        window.__scroll.seenTop = event.target.scrollTop;
    },
    { capture: true, passive: true },
  );
  EventTarget.prototype.addEventListener = function (type, handler, options) {
    let target = this.id || this.nodeName || 'object';
    if (this === window) target = 'window';
    else if (this === window.visualViewport) target = 'visualViewport';
    const passive = typeof options === 'object' && options !== null && options.passive === true;
    listeners.push({ target, type, passive, readyState: document.readyState });
    return add.call(this, type, handler, options);
  };
}

// What the client logic does on entering a room: the chat screen replaces the
// welcome screen.
function showChatScreen() {
  const show = (id, display) => {
    const el = document.getElementById(id);
    if (el) {
      el.hidden = false;
      el.style.display = display;
    }
  };
  document.getElementById('welcomeScreen').style.display = 'none';
  show('chatScreen', 'flex');
  show('roomInfo', 'flex');
  show('inputSection', 'block');
}

// The series an inserted entry starts in a desktop window, keyboard closed.
export const ENTRY_SERIES = [
  [0, 100],
  [100, 150],
  [300, 200],
];

// Schedules combined, in time order.
export const merged = (...series) => series.flat().sort((a, b) => a[0] - b[0] || a[1] - b[1]);

export async function startScrollSuite() {
  const server = await startStaticServer();
  const browser = await launchChromium();
  return {
    server,
    browser,
    open: (options) => ScrollPage.open(browser, server, options),
    async close() {
      await browser.close();
      await server.close();
    },
  };
}

// A browser and server for the tests of the block that calls this, each of
// which opens pages of its own with open().
export function sharedScrollSuite() {
  let suite;
  before(async () => {
    suite = await startScrollSuite();
  });
  after(() => suite?.close());
  return { open: (options) => suite.open(options) };
}

// One page in a browser and server of its own, for the tests of a block that
// share it; closing the page closes them too.
export async function openScrollPage(options) {
  const suite = await startScrollSuite();
  try {
    const page = await suite.open(options);
    page.suite = suite;
    return page;
  } catch (error) {
    await suite.close();
    throw error;
  }
}

export class ScrollPage {
  static async open(
    browser,
    server,
    {
      width = 1000,
      height = 800,
      userAgent = DESKTOP_UA,
      hasTouch = false,
      before,
      mainScript = '',
      entries = 40,
      inputEnabled = false,
    } = {},
  ) {
    const context = await browser.newContext({ viewport: { width, height }, userAgent, hasTouch });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (err) => errors.push(err));
    await page.route('**/main.js', (route) => route.fulfill({ contentType: 'text/javascript', body: mainScript }));
    await page.addInitScript(installRecorder);
    if (before) await page.addInitScript(before);
    await page.clock.install({ time: START });
    await page.goto(server.url);
    await page.clock.pauseAt(START + 60_000);
    // Program scrolls animate in the real stylesheet; the position must be
    // exact the moment a step has run, so the animation is switched off here.
    await page.addStyleTag({ content: '#messagesWrapper { scroll-behavior: auto !important; }' });
    const scrollPage = new ScrollPage(page, context, errors);
    if (entries > 0) {
      await page.evaluate(showChatScreen);
      await scrollPage.insert({ count: entries });
      await scrollPage.settle();
    }
    if (inputEnabled)
      await page.evaluate(() => {
        document.getElementById('messageInput').disabled = false;
      });
    return scrollPage;
  }

  constructor(page, context, errors) {
    this.page = page;
    this.context = context;
    this.errors = errors;
    this.suite = null; // the browser and server, when the page has them to itself
  }

  // Fails when the page threw anywhere along the way.
  async close() {
    try {
      await this.context.close();
    } finally {
      await this.suite?.close();
    }
    if (this.errors.length) throw this.errors[0];
  }

  now() {
    return this.page.evaluate(() => Date.now());
  }

  run(ms) {
    return this.page.clock.runFor(ms);
  }

  // Waits (in real time) until the page has delivered the scroll event for
  // the list's current position, so its handlers have seen every move.
  async flush() {
    const deadline = Date.now() + 5000;
    for (;;) {
      const pending = await this.page.evaluate(() => {
        const w = document.getElementById('messagesWrapper');
        return w ? Math.abs(w.scrollTop - window.__scroll.seenTop) >= 1 : false;
      });
      if (!pending) return;
      if (Date.now() > deadline) throw new Error('the page never reported the last scroll');
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
  }

  // Lets every pending series and check run out, then forgets what they did.
  async settle() {
    await this.run(3000);
    await this.flush();
    await this.run(1000);
    await this.page.evaluate(() => {
      window.__scroll.log.length = 0;
    });
  }

  // Appends entries shaped like the message list's own, each as its own
  // change (or wrapped in a plain element when nested). A hidden entry takes
  // no room, so it probes whether the list follows without moving its end.
  // Resolves with the clock time once the list's observer has had its turn.
  insert({ count = 1, nested = false, viaApi = false, hidden = false } = {}) {
    return this.page.evaluate(
      async ({ count, nested, viaApi, hidden }) => {
        const list = document.getElementById('messagesContainer');
        for (let i = 0; i < count; i++) {
          const group = document.createElement('div');
          group.className = 'message-group received';
          const header = document.createElement('div');
          header.className = 'message-header';
          for (const [cls, text] of [
            ['user-avatar', 'AL'],
            ['user-name', 'alice'],
            ['message-time', '09:00'],
          ]) {
            const span = document.createElement('span');
            span.className = cls;
            span.textContent = text;
            header.append(span);
          }
          const content = document.createElement('div');
          content.className = 'message-content';
          content.dataset.messageId = `m${list.children.length}`;
          content.textContent = `message ${list.children.length}`;
          group.append(header, content);
          if (hidden) group.style.display = 'none';
          let node = group;
          if (nested) {
            node = document.createElement('div');
            node.append(group);
          }
          if (viaApi) window.Kelvarin.addMessageWithAutoScroll(node);
          else list.append(node);
        }
        await new Promise((resolve) => queueMicrotask(resolve));
        return Date.now();
      },
      { count, nested, viaApi, hidden },
    );
  }

  // The recorded scroll assignments since `since`, as offsets from it and the
  // surplus over the content height at the time of the step.
  async takeSteps(since) {
    const log = await this.page.evaluate(() => window.__scroll.log.splice(0));
    return log.map((e) => ({ at: e.at - since, surplus: e.top - e.scrollHeight, op: e.op, behavior: e.behavior }));
  }

  // [at, surplus] pairs in time order, for comparing whole schedules.
  async schedule(since) {
    const steps = await this.takeSteps(since);
    return steps.map((s) => [s.at, s.surplus]).sort((a, b) => a[0] - b[0] || a[1] - b[1]);
  }

  distanceFromEnd() {
    return this.page.evaluate(() => {
      const w = document.getElementById('messagesWrapper');
      return w.scrollHeight - w.scrollTop - w.clientHeight;
    });
  }

  // Moves the list to `distance` px above its furthest position the way the
  // user would, and resolves once the page has seen the scroll.
  async userScrollTo(distance) {
    await this.flush();
    await this.page.evaluate((distance) => {
      const w = document.getElementById('messagesWrapper');
      window.__scroll.userScrollTop(Math.max(0, w.scrollHeight - w.clientHeight - distance));
    }, distance);
    await this.flush();
  }

  // Resizes the window and resolves, with the clock time, once the page has
  // handled the change of its visible height.
  async resize(width, height) {
    await this.page.evaluate(() => {
      window.__scroll.resized = new Promise((resolve) =>
        window.visualViewport.addEventListener('resize', () => resolve(Date.now()), { once: true }),
      );
    });
    await this.page.setViewportSize({ width, height });
    const at = await this.page.evaluate(() => window.__scroll.resized);
    await this.flush();
    return at;
  }

  bottomPadding() {
    return this.page.evaluate(() => getComputedStyle(document.getElementById('messagesWrapper')).paddingBottom);
  }

  // Dispatches a touch gesture on the list viewport: a start at startY and a
  // move to each of moves (client y positions), then an end.
  touch(startY, moves) {
    return this.page.evaluate(
      ({ startY, moves }) => {
        const w = document.getElementById('messagesWrapper');
        const at = (y) => new Touch({ identifier: 1, target: w, clientX: 200, clientY: y });
        const fire = (type, y) => {
          const touches = type === 'touchend' ? [] : [at(y)];
          w.dispatchEvent(
            new TouchEvent(type, {
              touches,
              targetTouches: touches,
              changedTouches: [at(y)],
              bubbles: true,
              cancelable: true,
            }),
          );
        };
        fire('touchstart', startY);
        for (const y of moves) fire('touchmove', y);
        fire('touchend', moves.at(-1) ?? startY);
        return Date.now();
      },
      { startY, moves },
    );
  }

  // Back to the end with following on, nothing pending, nothing recorded.
  async backToEnd() {
    await this.callApi('forceScrollToBottom');
    await this.settle();
  }

  // Whether an entry inserted now is followed (its series starts at once).
  async follows() {
    const t0 = await this.insert({ hidden: true });
    const steps = await this.takeSteps(t0);
    return steps.some((s) => s.at === 0 && s.surplus === 100);
  }

  callApi(name, ...args) {
    return this.page.evaluate(
      ({ name, args }) => {
        window.Kelvarin[name](...args);
        return Date.now();
      },
      { name, args },
    );
  }
}
