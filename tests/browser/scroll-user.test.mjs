// How the module decides that the user has scrolled away: the settled-scroll
// check, touch gestures on the list, and focusing the message input.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openScrollPage, sharedScrollSuite } from './scroll-page.mjs';

const skip = !process.env.KELVARIN_CONTENT_DIR && 'run through ctest';

const MODES = [
  { name: '1000 px window', width: 1000, settle: 50, near: 100 },
  { name: '700 px window (mobile mode)', width: 700, settle: 150, near: 150 },
];

for (const mode of MODES) {
  describe(`scrolling away and back in a ${mode.name}`, { skip }, () => {
    let page;
    before(async () => {
      page = await openScrollPage({ width: mode.width, height: 800 });
    });
    after(() => page?.close());

    test(`a scroll-up of 300 px stops the following once it has settled for ${mode.settle} ms`, async () => {
      await page.userScrollTo(300);
      await page.run(mode.settle - 1);
      assert.equal(await page.follows(), true, 'the check has not run yet');
      await page.settle();

      await page.userScrollTo(300);
      await page.run(mode.settle);
      const t0 = await page.insert();
      await page.run(3000);
      assert.deepEqual(await page.schedule(t0), [], 'new entries leave the list where the user put it');
      assert.ok((await page.distanceFromEnd()) >= 300);
    });

    test(`coming back to less than ${mode.near} px from the end resumes following after the settle`, async () => {
      // Still scrolled away from the test before.
      assert.equal(await page.follows(), false);
      await page.userScrollTo(mode.near - 20);
      await page.run(mode.settle - 1);
      assert.equal(await page.follows(), false, 'not before the settle');
      await page.run(1);
      assert.equal(await page.follows(), true);
      await page.settle();
      assert.equal(await page.distanceFromEnd(), 0);
    });

    // Distance from the end after a scroll-up → still followed?
    const distances = [
      [80, true],
      [120, mode.near > 120],
      [130, mode.near > 130],
      [170, false],
    ];
    test(`near the end means less than ${mode.near} px from it`, async () => {
      for (const [distance, followed] of distances) {
        await page.userScrollTo(distance);
        await page.run(mode.settle);
        assert.equal(await page.follows(), followed, `${distance} px from the end`);
        await page.backToEnd();
      }
    });

    test('scrolling further down but not near the end keeps following stopped', async () => {
      await page.userScrollTo(400);
      await page.run(mode.settle);
      await page.userScrollTo(250);
      await page.run(mode.settle);
      assert.equal(await page.follows(), false);
      await page.backToEnd();
    });
  });
}

describe('focusing the message input', { skip }, () => {
  let page;
  before(async () => {
    page = await openScrollPage({ width: 1000, height: 800, inputEnabled: true });
  });
  after(() => page?.close());

  test('clears the scroll-away, so the next entry is followed', async () => {
    await page.userScrollTo(300);
    await page.run(50);
    assert.equal(await page.follows(), false);
    await page.page.focus('#messageInput');
    const t0 = await page.insert();
    assert.deepEqual(await page.schedule(t0), [[0, 100]], 'followed at once, before any focus step');
    await page.settle();
    assert.equal(await page.distanceFromEnd(), 0);
  });

  test('losing focus re-checks the keyboard but does not pull a scrolled-away list back', async () => {
    await page.userScrollTo(300);
    await page.run(50);
    const t0 = await page.page.evaluate(() => {
      document.getElementById('messageInput').blur();
      return Date.now();
    });
    await page.run(3000);
    assert.deepEqual(await page.schedule(t0), []);
    assert.ok((await page.distanceFromEnd()) >= 300);
    assert.equal(await page.follows(), false);
    await page.backToEnd();
  });
});

describe('touch gestures on the list', { skip }, () => {
  let page;
  before(async () => {
    page = await openScrollPage({ width: 1000, height: 800, hasTouch: true });
  });
  after(() => page?.close());

  // Each gesture starts right after the list was moved `distance` px up, so
  // the touch start also cancels that move's pending settled-scroll check:
  // only the gesture decides. Moves are finger positions after a start at 300.
  const gestures = [
    { name: 'a first move 30 px down, list far from the end', distance: 300, moves: [330], followed: false },
    { name: 'a first move 11 px down', distance: 300, moves: [311], followed: false },
    { name: 'a first move of exactly 10 px down', distance: 300, moves: [310], followed: true },
    {
      name: 'a small first move, then a long one (only the first counts)',
      distance: 300,
      moves: [305, 400, 500],
      followed: true,
    },
    { name: 'a first move upwards', distance: 300, moves: [270], followed: true },
    { name: 'a first move 30 px down, list near the end', distance: 40, moves: [330], followed: true },
  ];
  for (const { name, distance, moves, followed } of gestures) {
    test(`${name}: ${followed ? 'still followed' : 'following stops'}`, async () => {
      await page.userScrollTo(distance);
      await page.touch(300, moves);
      await page.run(400);
      assert.equal(await page.follows(), followed);
      await page.backToEnd();
    });
  }

  test('lifting the finger near the end resumes following 300 ms later', async () => {
    await page.userScrollTo(300);
    await page.touch(300, [340]);
    await page.run(400);
    assert.equal(await page.follows(), false);
    // Back near the end; the gesture cancels the scroll's own check, so only
    // the touch end can resume following.
    await page.userScrollTo(40);
    await page.touch(300, [290]);
    await page.run(299);
    assert.equal(await page.follows(), false);
    await page.run(1);
    assert.equal(await page.follows(), true);
    await page.backToEnd();
  });

  test('a real swipe pulling earlier entries into view scrolls the list and stops the following', async () => {
    assert.equal(await page.distanceFromEnd(), 0);
    const cdp = await page.context.newCDPSession(page.page);
    const at = (y) => [{ x: 500, y, id: 1 }];
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: at(250) });
    for (let y = 260; y <= 550; y += 10)
      await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: at(y) });
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
    // The platform scrolls on its own clock; give it real time to finish.
    await page.page.waitForFunction(
      () => {
        const w = document.getElementById('messagesWrapper');
        return w.scrollHeight - w.scrollTop - w.clientHeight > 200;
      },
      null,
      { polling: 50, timeout: 5000 },
    );
    await page.flush();
    await page.run(400);
    assert.equal(await page.follows(), false);
    await page.backToEnd();
  });
});

describe('wiring', { skip }, () => {
  const suite = sharedScrollSuite();

  test('every handler is passive, and the page handlers come after the client logic start-up', async () => {
    // Stands in for the client logic: its start-up runs when the document is
    // built and notes which scrolling handlers exist by then.
    const mainScript = `document.addEventListener('DOMContentLoaded', () => {
      window.__handlersAtStartup = window.__scroll.listeners.length;
    });`;
    const page = await suite.open({ mainScript });
    try {
      const { listeners, atStartup } = await page.page.evaluate(() => ({
        listeners: window.__scroll.listeners,
        atStartup: window.__handlersAtStartup,
      }));
      const own = listeners.filter((l) => ['visualViewport', 'messageInput', 'messagesWrapper'].includes(l.target));
      // The harness's own one-shot listeners come later and are not the module's.
      const module = own.slice(0, 8);
      assert.deepEqual(
        module.map((l) => `${l.target}:${l.type}`),
        [
          'visualViewport:resize',
          'messageInput:focus',
          'messageInput:blur',
          'messageInput:input',
          'messagesWrapper:touchstart',
          'messagesWrapper:touchmove',
          'messagesWrapper:touchend',
          'messagesWrapper:scroll',
        ],
      );
      assert.ok(
        module.every((l) => l.passive),
        'all passive',
      );
      assert.equal(module[0].readyState, 'loading', 'the viewport watch starts as the script loads');
      const firstPageHandler = listeners.indexOf(module[1]);
      assert.ok(atStartup <= firstPageHandler, 'the client logic start-up ran before the page handlers were added');
    } finally {
      await page.close();
    }
  });
});
