// Following new entries in a desktop-sized window (1000 px wide, so not in
// mobile mode), and the scroll operations published in window.Kelvarin.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { ENTRY_SERIES, merged, openScrollPage, sharedScrollSuite } from './scroll-page.mjs';

const skip = !process.env.KELVARIN_CONTENT_DIR && 'run through ctest';

describe('following inserted entries in a 1000 px window', { skip }, () => {
  let page;
  before(async () => {
    page = await openScrollPage({ width: 1000, height: 800 });
  });
  after(() => page?.close());

  test('an entry at the end gives +100 now, +150 at 100 ms, +200 at 300 ms and nothing more', async () => {
    assert.equal(await page.distanceFromEnd(), 0);
    const t0 = await page.insert();
    await page.run(5000);
    assert.deepEqual(await page.schedule(t0), ENTRY_SERIES);
    assert.equal(await page.distanceFromEnd(), 0, 'the list ends at its last entry');
  });

  const changes = [
    { name: 'an entry appended to the list', series: 1, change: () => page.insert() },
    { name: 'an entry wrapped in a plain element', series: 1, change: () => page.insert({ nested: true }) },
    { name: 'three entries in one go (each a change of its own)', series: 3, change: () => page.insert({ count: 3 }) },
    {
      name: 'an entry inserted deep inside an existing one',
      series: 1,
      change: () =>
        page.page.evaluate(async () => {
          const host = document.querySelector('#messagesContainer .message-group .message-content');
          const group = document.createElement('div');
          group.className = 'message-group system';
          host.append(group);
          await new Promise((resolve) => queueMicrotask(resolve));
          return Date.now();
        }),
    },
    {
      name: 'a plain element without an entry',
      series: 0,
      change: () =>
        page.page.evaluate(async () => {
          const div = document.createElement('div');
          div.className = 'typing-note';
          div.textContent = 'not an entry';
          document.getElementById('messagesContainer').append(div);
          await new Promise((resolve) => queueMicrotask(resolve));
          return Date.now();
        }),
    },
    {
      name: 'a text node',
      series: 0,
      change: () =>
        page.page.evaluate(async () => {
          document.getElementById('messagesContainer').append('loose text');
          await new Promise((resolve) => queueMicrotask(resolve));
          return Date.now();
        }),
    },
    {
      name: 'trimming the oldest entries',
      series: 0,
      change: () =>
        page.page.evaluate(async () => {
          const list = document.getElementById('messagesContainer');
          for (let i = 0; i < 5; i++) list.firstElementChild.remove();
          await new Promise((resolve) => queueMicrotask(resolve));
          return Date.now();
        }),
    },
  ];
  for (const { name, series, change } of changes) {
    test(`${name} starts ${series} series`, async () => {
      const t0 = await change();
      await page.run(3000);
      const expected = merged(...Array.from({ length: series }, () => ENTRY_SERIES));
      assert.deepEqual(await page.schedule(t0), expected);
    });
  }
});

describe('window.Kelvarin operations in a 1000 px window', { skip }, () => {
  let page;
  before(async () => {
    page = await openScrollPage({ width: 1000, height: 800 });
  });
  after(() => page?.close());

  test('addMessageWithAutoScroll appends the entry last and follows it', async () => {
    const t0 = await page.insert({ viaApi: true });
    await page.run(3000);
    // Its own series plus the one the list's observer starts for the entry.
    assert.deepEqual(
      await page.schedule(t0),
      merged(
        [
          [0, 100],
          [100, 150],
          [250, 150],
        ],
        ENTRY_SERIES,
      ),
    );
    const { count, lastText } = await page.page.evaluate(() => {
      const list = document.getElementById('messagesContainer');
      return {
        count: list.children.length,
        lastText: list.lastElementChild.querySelector('.message-content').textContent,
      };
    });
    assert.equal(lastText, `message ${count - 1}`);
  });

  test('after a scroll-up, addMessageWithAutoScroll appends without moving the list', async () => {
    await page.userScrollTo(300);
    await page.run(50);
    const before = await page.page.evaluate(() => document.getElementById('messagesContainer').children.length);
    const t0 = await page.insert({ viaApi: true });
    await page.run(3000);
    assert.deepEqual(await page.schedule(t0), []);
    assert.equal(
      await page.page.evaluate(() => document.getElementById('messagesContainer').children.length),
      before + 1,
    );
    assert.ok((await page.distanceFromEnd()) >= 300);
  });

  test('forceScrollToBottom scrolls back and resumes following after a scroll-up', async () => {
    // Still scrolled up from the test before.
    assert.ok((await page.distanceFromEnd()) >= 300);
    const t0 = await page.callApi('forceScrollToBottom');
    await page.run(3000);
    assert.deepEqual(await page.schedule(t0), [
      [0, 150],
      [100, 150],
      [300, 200],
    ]);
    assert.equal(await page.distanceFromEnd(), 0);
    const t1 = await page.insert();
    await page.run(3000);
    assert.deepEqual(await page.schedule(t1), ENTRY_SERIES);
  });

  test('scrollToBottom scrolls once to the content height, animated unless asked not to', async () => {
    for (const [args, behavior] of [
      [[], 'smooth'],
      [[true], 'smooth'],
      [[false], 'instant'],
    ]) {
      await page.userScrollTo(300);
      await page.run(50);
      const t0 = await page.callApi('scrollToBottom', ...args);
      await page.run(3000);
      const steps = await page.takeSteps(t0);
      assert.deepEqual(
        steps.map(({ at, surplus, op, behavior }) => ({ at, surplus, op, behavior })),
        [{ at: 0, surplus: 0, op: 'scrollTo', behavior }],
        `scrollToBottom(${args.join()})`,
      );
    }
  });
});

describe('the window.Kelvarin namespace', { skip }, () => {
  const suite = sharedScrollSuite();

  const cases = [
    { name: 'created when missing', before: undefined, kept: {} },
    {
      name: 'an existing object keeps its members',
      before: () => {
        window.Kelvarin = { version: '2.1', greet: () => 'hello', settings: { theme: 'dark' } };
      },
      kept: { version: '2.1', greet: 'hello', settings: { theme: 'dark' } },
    },
  ];
  for (const { name, before, kept } of cases) {
    test(name, async () => {
      const page = await suite.open({ before, entries: 0 });
      try {
        const seen = await page.page.evaluate(() => {
          const k = window.Kelvarin;
          const out = {};
          for (const [key, value] of Object.entries(k)) out[key] = typeof value === 'function' ? 'function' : value;
          if (typeof k.greet === 'function') out.greet = k.greet();
          return out;
        });
        const { scrollToBottom, forceScrollToBottom, addMessageWithAutoScroll, ...rest } = seen;
        assert.deepEqual(rest, kept);
        assert.deepEqual(
          [scrollToBottom, forceScrollToBottom, addMessageWithAutoScroll],
          ['function', 'function', 'function'],
        );
      } finally {
        await page.close();
      }
    });
  }
});
