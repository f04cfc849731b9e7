// On-screen keyboard handling, mobile and iOS mode, and the scroll schedules
// that depend on them. A keyboard opening shows as a drop of the visible
// height below the height at load; here the window is simply made lower.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  ENTRY_SERIES as ENTRY,
  merged,
  openScrollPage,
  sharedScrollSuite,
  DESKTOP_UA,
  ANDROID_UA,
  IPHONE_UA,
} from './scroll-page.mjs';

const skip = !process.env.KELVARIN_CONTENT_DIR && 'run through ctest';

const later = (offset, series) => series.map(([at, surplus]) => [at + offset, surplus]);

const KEYBOARD_OPEN = [
  [100, 150],
  [250, 150],
  [400, 150],
];
const KEYBOARD_OPEN_IOS = [...KEYBOARD_OPEN, [600, 200], [800, 200], [1000, 200]];
const KEYBOARD_CLOSED = [
  [200, 100],
  [400, 100],
];
const ENTRY_MOBILE = [...ENTRY, [500, 250], [800, 300], [1200, 350]];
const ENTRY_KEYBOARD = [
  [0, 100],
  [100, 200],
  [300, 250],
];

describe('keyboard detection in a 1000 × 900 window', { skip }, () => {
  let page;
  before(async () => {
    page = await openScrollPage({ width: 1000, height: 900, inputEnabled: true });
  });
  after(() => page?.close());

  for (const [drop, open] of [
    [150, false],
    [151, true],
    [300, true],
  ]) {
    test(`a window ${drop} px lower ${open ? 'counts' : 'does not count'} as a keyboard opening`, async () => {
      const t0 = await page.resize(1000, 900 - drop);
      assert.equal(await page.bottomPadding(), open ? '140px' : '80px');
      await page.run(3000);
      assert.deepEqual(await page.schedule(t0), open ? KEYBOARD_OPEN : KEYBOARD_CLOSED);

      const t1 = await page.resize(1000, 900);
      assert.equal(await page.bottomPadding(), '80px', 'its height back: keyboard closed');
      await page.run(3000);
      assert.deepEqual(await page.schedule(t1), KEYBOARD_CLOSED);
      await page.settle();
    });
  }

  test('a keyboard opening clears the scroll-away at once', async () => {
    await page.userScrollTo(300);
    await page.run(50);
    assert.equal(await page.follows(), false);
    await page.resize(1000, 700);
    assert.equal(await page.follows(), true);
    await page.resize(1000, 900);
    await page.backToEnd();
  });

  test('the keyboard-closed steps are left out while the user is scrolled away', async () => {
    await page.resize(1000, 700);
    await page.settle();
    const t0 = await page.resize(1000, 900);
    await page.userScrollTo(300);
    await page.run(3000);
    assert.deepEqual(await page.schedule(t0), []);
    assert.ok((await page.distanceFromEnd()) >= 300);
    await page.backToEnd();
  });

  test('an entry series reads the keyboard when each step runs', async () => {
    const t0 = await page.insert();
    await page.run(20);
    await page.resize(1000, 700);
    await page.run(3000);
    assert.deepEqual(
      await page.schedule(t0),
      merged(
        [
          [0, 100],
          [100, 200],
          [300, 250],
        ],
        later(20, KEYBOARD_OPEN),
      ),
    );
    await page.resize(1000, 900);
    await page.settle();
  });

  test('focus and blur each check the keyboard at 200 and 400 ms', async () => {
    for (const change of ['focus', 'blur']) {
      const t0 = await page.page.evaluate((change) => {
        document.getElementById('messageInput')[change]();
        return Date.now();
      }, change);
      await page.run(3000);
      // Each check finds the keyboard closed and starts its two steps.
      assert.deepEqual(
        await page.schedule(t0),
        merged(later(200, KEYBOARD_CLOSED), later(400, KEYBOARD_CLOSED)),
        change,
      );
    }
  });

  test('typing does not scroll outside mobile mode', async () => {
    const t0 = await page.page.evaluate(() => {
      const input = document.getElementById('messageInput');
      input.value = 'hello';
      input.dispatchEvent(new Event('input', { bubbles: true }));
      return Date.now();
    });
    await page.run(3000);
    assert.deepEqual(await page.schedule(t0), []);
  });
});

describe('a 700 px window at load', { skip }, () => {
  let page;
  before(async () => {
    page = await openScrollPage({ width: 700, height: 900, inputEnabled: true });
  });
  after(() => page?.close());

  test('follows an entry with the longer mobile series', async () => {
    const t0 = await page.insert();
    await page.run(3000);
    assert.deepEqual(await page.schedule(t0), ENTRY_MOBILE);
  });

  // Keyboard opened 20 ms into each series: values read at the start keep
  // the closed-keyboard form, values read by a step take the open one.
  const entryMidSeries = [
    [0, 100],
    [100, 200],
    [300, 250],
    [500, 250],
    [800, 300],
    [1200, 350],
  ];
  const midSeries = [
    { op: 'an inserted entry', start: () => page.insert(), expected: entryMidSeries },
    {
      op: 'scrollToBottom',
      start: () => page.callApi('scrollToBottom'),
      expected: [
        [0, 100],
        [50, 100],
        [150, 100],
        [300, 100],
        [500, 150],
        [750, 150],
      ],
    },
    {
      op: 'addMessageWithAutoScroll',
      start: () => page.insert({ viaApi: true }),
      // Its own series plus the one the list's observer starts for the entry.
      expected: merged(
        [
          [0, 100],
          [100, 200],
          [250, 200],
          [400, 200],
          [600, 250],
          [1000, 300],
        ],
        entryMidSeries,
      ),
    },
  ];
  for (const { op, start, expected } of midSeries) {
    test(`${op}: a keyboard opening mid-series changes only the steps that read it`, async () => {
      const t0 = await start();
      await page.run(20);
      await page.resize(700, 700);
      await page.run(3000);
      assert.deepEqual(await page.schedule(t0), merged(expected, later(20, KEYBOARD_OPEN)));
      await page.resize(700, 900);
      await page.settle();
    });
  }

  test('focus checks the keyboard three times and scrolls at 800 and 1200 ms', async () => {
    const t0 = await page.page.evaluate(() => {
      document.getElementById('messageInput').focus();
      return Date.now();
    });
    await page.run(3000);
    assert.deepEqual(
      await page.schedule(t0),
      merged(later(200, KEYBOARD_CLOSED), later(400, KEYBOARD_CLOSED), later(600, KEYBOARD_CLOSED), [
        [800, 200],
        [1200, 250],
      ]),
    );
  });

  const typing = [
    {
      name: 'while following',
      scrolledAway: false,
      expected: [
        [100, 100],
        [150, 100],
        [250, 100],
        [400, 100],
        [600, 150],
        [850, 150],
      ],
    },
    { name: 'while scrolled away', scrolledAway: true, expected: [] },
  ];
  for (const { name, scrolledAway, expected } of typing) {
    test(`typing ${name}`, async () => {
      if (scrolledAway) {
        await page.userScrollTo(300);
        await page.run(150);
      }
      const t0 = await page.page.evaluate(() => {
        const input = document.getElementById('messageInput');
        input.value += 'a';
        input.dispatchEvent(new Event('input', { bubbles: true }));
        return Date.now();
      });
      await page.run(3000);
      assert.deepEqual(await page.schedule(t0), expected);
      await page.backToEnd();
    });
  }

  test('stays in mobile mode when widened to 1000 px', async () => {
    await page.resize(1000, 900);
    await page.settle();
    const t0 = await page.insert();
    await page.run(3000);
    assert.deepEqual(await page.schedule(t0), ENTRY_MOBILE);

    // Mobile near-the-end (150 px) and settle (150 ms) still hold.
    for (const [distance, wait, followed] of [
      [300, 149, true],
      [120, 150, true],
      [300, 150, false],
    ]) {
      await page.userScrollTo(distance);
      await page.run(wait);
      assert.equal(await page.follows(), followed, `${distance} px up, ${wait} ms later`);
      await page.backToEnd();
    }
  });
});

// The schedules of every operation in mobile mode, keyboard closed or open,
// with and without iOS mode.
const PLATFORMS = [
  { name: 'mobile mode (700 px)', width: 700, userAgent: DESKTOP_UA, ios: false },
  { name: 'iOS mode (iPhone, 1000 px)', width: 1000, userAgent: IPHONE_UA, ios: true },
];
for (const platform of PLATFORMS) {
  for (const keyboard of [false, true]) {
    const expect = {
      scrollToBottom: keyboard
        ? [[0, 200], [50, 200], [150, 200], [300, 200], ...(platform.ios ? [[500, 250]] : [])]
        : [[0, 100], [50, 100], [150, 100], [300, 100], [500, 150], [750, 150], ...(platform.ios ? [[1000, 200]] : [])],
      forceScrollToBottom: [
        [0, 150],
        [100, 150],
        [300, 200],
        ...(platform.ios
          ? [
              [500, 250],
              [700, 250],
            ]
          : []),
      ],
      entry: keyboard ? ENTRY_KEYBOARD : ENTRY_MOBILE,
      addMessageWithAutoScroll: merged(
        keyboard
          ? [[0, 100], [100, 200], [250, 200], ...(platform.ios ? [[600, 250]] : [])]
          : [
              [0, 100],
              [100, 150],
              [250, 150],
              [400, 200],
              [600, 250],
              [1000, 300],
              ...(platform.ios ? [[1200, 300]] : []),
            ],
        keyboard ? ENTRY_KEYBOARD : ENTRY_MOBILE,
      ),
    };
    describe(`schedules in ${platform.name}, keyboard ${keyboard ? 'open' : 'closed'}`, { skip }, () => {
      let page;
      before(async () => {
        page = await openScrollPage({ width: platform.width, height: 900, userAgent: platform.userAgent });
        if (keyboard) {
          const t0 = await page.resize(platform.width, 700);
          await page.run(3000);
          assert.deepEqual(await page.schedule(t0), platform.ios ? KEYBOARD_OPEN_IOS : KEYBOARD_OPEN);
          await page.settle();
        }
      });
      after(() => page?.close());

      const ops = {
        scrollToBottom: () => page.callApi('scrollToBottom'),
        forceScrollToBottom: () => page.callApi('forceScrollToBottom'),
        entry: () => page.insert(),
        addMessageWithAutoScroll: () => page.insert({ viaApi: true }),
      };
      for (const [op, start] of Object.entries(ops)) {
        test(op === 'entry' ? 'an inserted entry' : op, async () => {
          const t0 = await start();
          await page.run(3000);
          assert.deepEqual(await page.schedule(t0), expect[op]);
          await page.settle();
        });
      }
    });
  }
}

describe('mobile and iOS mode from the user agent and the width at load', { skip }, () => {
  const suite = sharedScrollSuite();

  const cases = [
    { name: 'desktop agent, 769 px', userAgent: DESKTOP_UA, width: 769, mobile: false, ios: false },
    { name: 'desktop agent, 768 px', userAgent: DESKTOP_UA, width: 768, mobile: true, ios: false },
    { name: 'Android agent, 1200 px', userAgent: ANDROID_UA, width: 1200, mobile: true, ios: false },
    {
      name: 'Opera Mini agent',
      userAgent: 'Opera/9.80 (J2ME/MIDP; Opera Mini/9.80; U; en) Presto/2.12',
      width: 1200,
      mobile: true,
      ios: false,
    },
    {
      name: 'lower-case "iphone" (mobile, not iOS)',
      userAgent: 'Mozilla/5.0 (iphone-emulator) Safari/605',
      width: 1200,
      mobile: true,
      ios: false,
    },
    {
      name: 'iPad agent',
      userAgent: 'Mozilla/5.0 (iPad; CPU OS 17_4 like Mac OS X) AppleWebKit/605.1.15 Mobile/15E148',
      width: 1200,
      mobile: true,
      ios: true,
    },
  ];
  for (const { name, userAgent, width, mobile, ios } of cases) {
    test(`${name}: ${mobile ? 'mobile' : 'not mobile'}, ${ios ? 'iOS' : 'not iOS'}`, async () => {
      const page = await suite.open({ width, height: 800, userAgent });
      try {
        const t0 = await page.insert();
        await page.run(3000);
        assert.deepEqual(await page.schedule(t0), mobile ? ENTRY_MOBILE : ENTRY);
        const t1 = await page.callApi('forceScrollToBottom');
        await page.run(3000);
        assert.equal((await page.schedule(t1)).length, ios ? 5 : 3);
      } finally {
        await page.close();
      }
    });
  }
});
