// Status line, input state, badge, the growing message input and every key,
// button and field binding, driven by real key presses, clicks and a paste.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startHarness, enableInput, calls, contentDir } from './ui-harness.mjs';

const skip = !contentDir && 'run through ctest (needs KELVARIN_CONTENT_DIR)';

let harness;
before(async () => {
  if (!skip) harness = await startHarness();
});
after(async () => harness?.close());

const value = (page, sel = '#messageInput') => page.$eval(sel, (el) => el.value);
const statusLine = (page) =>
  page.$eval('#statusText', (el) => ({
    html: el.innerHTML,
    text: el.textContent,
    classes: [...el.children].map((c) => c.className),
  }));
const lastKey = (page, type, key) =>
  page.evaluate(
    ([type, key]) => window.__ui.keyEvents.filter((e) => e.type === type && e.key === key).at(-1),
    [type, key],
  );

// A chat page with the message input enabled and focused.
async function chatPage(options) {
  const opened = await harness.open(options);
  await opened.page.evaluate(() => window.__ui.showChat('room-1'));
  await enableInput(opened.page);
  await opened.page.focus('#messageInput');
  return opened;
}

describe('status line', { skip }, () => {
  test('each update replaces the content with one line of plain text in its style', async () => {
    const { page, close } = await harness.open();
    const cases = [
      ['Ready to join a room', undefined, 'success-message', 'rgb(0, 255, 136)'],
      ['Error: Encryption keys not ready', true, 'error-message', 'rgb(255, 68, 68)'],
      ['Connecting...', false, 'success-message', 'rgb(0, 255, 136)'],
      ['<img src=x onerror="window.__pwned=1"><b>not bold</b>', true, 'error-message', 'rgb(255, 68, 68)'],
    ];
    for (const [text, isError, cls, color] of cases) {
      await page.evaluate(
        ([t, e]) => (e === null ? window.__ui.status.updateStatus(t) : window.__ui.status.updateStatus(t, e)),
        [text, isError ?? null],
      );
      const line = await page.$eval('#statusText', (el) => ({
        count: el.children.length,
        cls: el.firstElementChild.className,
        text: el.firstElementChild.textContent,
        markup: el.firstElementChild.children.length,
        color: getComputedStyle(el.firstElementChild).color,
        weight: getComputedStyle(el.firstElementChild).fontWeight,
        spinner: el.querySelector('.loading-spinner') !== null,
      }));
      assert.deepEqual(line, { count: 1, cls, text, markup: 0, color, weight: '600', spinner: false }, text);
    }
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await close();
  });

  test('a line written while the chat screen is shown is not visible', async () => {
    const { page, close } = await harness.open();
    await page.evaluate(() => {
      window.__ui.showChat('r');
      window.__ui.status.updateStatus('Message truncated to 4000 characters', true);
    });
    assert.equal(await page.isVisible('#statusText'), false);
    await close();
  });

  test('on the chat screen an error line also goes into the message list, once for the same text in a row', async () => {
    const { page, close } = await harness.open();
    const entries = await page.evaluate(() => {
      const { status, showChat, addEntry } = window.__ui;
      status.updateStatus('Failed to initialize application', true); // welcome screen: the line is seen there
      showChat('r');
      status.updateStatus('Joining room...');
      status.updateStatus('Connection lost. Attempting to reconnect...', true);
      for (let i = 0; i < 3; i++) status.updateStatus('Connection error. Please check your internet connection.', true);
      addEntry({ kind: 'received', name: 'bob', initials: 'BO', time: '10:00', text: 'still here?', id: '1' });
      status.updateStatus('Connection error. Please check your internet connection.', true);
      status.updateStatus('Session key available. You can chat.');
      status.updateStatus('Connection lost. Attempting to reconnect...', true);
      status.updateStatus('<b>Wrong password</b>', true);
      return [...document.querySelectorAll('#messagesContainer > .message-group')].map((group) => {
        const content = group.querySelector('.message-content');
        const look = getComputedStyle(content);
        return {
          classes: group.className,
          head: [group.querySelector('.user-avatar').textContent, group.querySelector('.user-name').textContent],
          text: content.textContent,
          markup: content.children.length,
          id: content.getAttribute('data-message-id'),
          look: [look.color, look.fontWeight, look.borderTopColor],
        };
      });
    });
    const failure = (text) => ({
      classes: 'message-group system error',
      head: ['ℹ️', 'System'],
      text,
      markup: 0,
      id: null,
      look: ['rgb(255, 68, 68)', '600', 'rgb(255, 68, 68)'],
    });
    assert.deepEqual(
      entries.map((e) => (e.classes === 'message-group received' ? e.text : e)),
      [
        failure('Connection lost. Attempting to reconnect...'),
        failure('Connection error. Please check your internet connection.'),
        'still here?',
        failure('Connection error. Please check your internet connection.'),
        failure('Connection lost. Attempting to reconnect...'),
        failure('<b>Wrong password</b>'),
      ],
    );
    await close();
  });

  test('interface operations never throw and log their fixed error lines', async () => {
    const { page, close, errors, consoleErrors } = await harness.open();
    const results = await page.evaluate(() => {
      const { status } = window.__ui;
      const input = document.getElementById('messageInput');
      const outcomes = [];
      const attempt = (name, fn) => {
        try {
          outcomes.push([name, fn() ?? null]);
        } catch (error) {
          outcomes.push([name, `threw ${error}`]);
        }
      };
      attempt('autoResize without a control', () => status.autoResize(undefined));
      attempt('autoResize of a non-element', () => status.autoResize({ style: {} }));
      document.getElementById('statusText').remove();
      attempt('updateStatus without a status line', () => status.updateStatus('x', true));
      input.remove();
      attempt('updateInputState without the input', () => status.updateInputState());
      document.getElementById('encryptionBadge').remove();
      attempt('updateConnectionStatus without the badge', () => status.updateConnectionStatus(false));
      return outcomes;
    });
    for (const [name, outcome] of results) assert.equal(outcome, null, name);
    assert.deepEqual(errors, []);
    const logged = consoleErrors.filter((line) => !line.startsWith('X-Frame-Options') && !line.startsWith('[DOM]'));
    assert.equal(logged.length, 2, logged.join('\n'));
    assert.match(logged[0], /^Error in autoResize: TypeError/);
    assert.match(logged[1], /^Error updating status: Error: status line #statusText not found/);
    await close();
  });
});

describe('input state and badge', { skip }, () => {
  test('input and send button follow session key and connection; typed text stays', async () => {
    const { page, close } = await harness.open();
    await page.$eval('#messageInput', (el) => (el.value = 'draft'));
    const cases = [
      [{}, true, false, 'Message Kelvarin…'],
      [null, true, true, 'Waiting for encryption key...'],
      [{}, false, true, 'Disconnected...'],
      [null, false, true, 'Disconnected...'],
      [{}, true, false, 'Message Kelvarin…'],
    ];
    for (const [sessionKey, isConnected, disabled, placeholder] of cases) {
      const got = await page.evaluate(
        ([sessionKey, isConnected]) => {
          Object.assign(window.__ui.state, { sessionKey, isConnected });
          window.__ui.status.updateInputState();
          const input = document.getElementById('messageInput');
          return [input.disabled, document.getElementById('sendButton').disabled, input.placeholder, input.value];
        },
        [sessionKey, isConnected],
      );
      assert.deepEqual(got, [disabled, disabled, placeholder, 'draft'], JSON.stringify({ sessionKey, isConnected }));
    }
    await close();
  });

  test('the badge reads E2E Encrypted while connected and Disconnected otherwise', async () => {
    const { page, close } = await harness.open();
    const seen = await page.evaluate(() =>
      [false, true, false, true].map((connected) => {
        window.__ui.status.updateConnectionStatus(connected);
        return document.getElementById('encryptionBadge').textContent;
      }),
    );
    assert.deepEqual(seen, ['Disconnected', 'E2E Encrypted', 'Disconnected', 'E2E Encrypted']);
    await close();
  });
});

describe('message input', { skip }, () => {
  test('Enter sends without typing a line break; Shift+Enter types one and sends nothing', async () => {
    const { page, close } = await chatPage();
    await page.keyboard.type('hello');
    await page.keyboard.press('Enter');
    assert.deepEqual(await page.evaluate(() => window.__ui.calls), [{ name: 'sendMessage', text: 'hello' }]);
    assert.equal(await value(page), 'hello');
    assert.equal((await lastKey(page, 'keydown', 'Enter')).prevented, true);
    await page.keyboard.press('Shift+Enter');
    await page.keyboard.type('world');
    assert.equal(await value(page), 'hello\nworld');
    assert.deepEqual(await calls(page), ['sendMessage']);
    await close();
  });

  test('Enter or Escape that belongs to an open input-method composition is no command', async () => {
    const { page, close, context } = await chatPage();
    const cdp = await context.newCDPSession(page);
    await cdp.send('Input.imeSetComposition', { text: 'かな', selectionStart: 2, selectionEnd: 2 });
    await page.keyboard.press('Enter');
    await page.keyboard.press('Control+Enter');
    await page.keyboard.press('Escape');
    assert.deepEqual(await calls(page), []);
    assert.match(await value(page), /^かな/);
    await close();
  });

  test('grows line by line from 44 px to 120 px, then scrolls inside; Escape empties it back to 44 px', async () => {
    const { page, close } = await chatPage();
    const measure = () =>
      page.$eval('#messageInput', (el) => ({ h: el.offsetHeight, scrolls: el.scrollHeight > el.clientHeight }));
    const seen = [];
    await page.keyboard.type('line 1');
    seen.push(await measure());
    for (let n = 2; n <= 8; n++) {
      await page.keyboard.press('Shift+Enter');
      await page.keyboard.type(`line ${n}`);
      seen.push(await measure());
    }
    for (let i = 0; i < seen.length; i++) {
      const lines = i + 1;
      const wanted = Math.min(120, Math.max(44, 20.8 * lines + 23.2));
      assert.ok(Math.abs(seen[i].h - wanted) <= 1, `${lines} lines: ${seen[i].h} px, wanted ${wanted}`);
      assert.equal(seen[i].scrolls, wanted === 120, `${lines} lines scroll only at the cap`);
    }
    // The bar grows upwards with the input and stays on the bottom edge.
    const bar = await page.$eval('#inputSection', (el) => el.getBoundingClientRect().bottom);
    assert.equal(bar, 700);
    await page.keyboard.press('Escape');
    assert.deepEqual([await value(page), (await measure()).h], ['', 44]);
    assert.deepEqual(await calls(page), []);
    await close();
  });

  test('text beyond 4000 that slips past the field limit is cut with an error line', async () => {
    const { page, close } = await chatPage();
    await page.$eval('#messageInput', (el) => el.removeAttribute('maxlength'));
    await page.keyboard.insertText('y'.repeat(4001));
    assert.equal((await value(page)).length, 4000);
    assert.deepEqual(await statusLine(page).then((s) => [s.text, s.classes]), [
      'Message truncated to 4000 characters',
      ['error-message'],
    ]);
    await close();
  });

  test('a real paste: the field limit keeps 4000 silently; past it the text is cut with the paste line; the input resizes', async () => {
    const permissions = ['clipboard-read', 'clipboard-write'];
    const { page, close } = await chatPage({ permissions });
    const paste = async (text) => {
      await page.evaluate((t) => navigator.clipboard.writeText(t), text);
      await page.focus('#messageInput');
      await page.keyboard.press('Control+V');
      // A timer queued now runs after the paste's deferred check.
      await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
    };
    await paste('p'.repeat(5000));
    assert.equal(await value(page), 'p'.repeat(4000));
    assert.equal((await statusLine(page)).classes[0], 'loading-message', 'no truncation line within the field limit');
    assert.equal(await page.$eval('#messageInput', (el) => el.offsetHeight), 120, 'resized to the pasted text');

    await page.keyboard.press('Escape');
    await page.$eval('#messageInput', (el) => el.removeAttribute('maxlength'));
    await paste('q'.repeat(4500));
    assert.equal(await value(page), 'q'.repeat(4000));
    assert.deepEqual(await statusLine(page).then((s) => [s.text, s.classes]), [
      'Pasted content truncated to 4000 characters',
      ['error-message'],
    ]);

    await page.keyboard.press('Escape');
    await paste('one\ntwo\nthree');
    assert.equal(await value(page), 'one\ntwo\nthree');
    const h = await page.$eval('#messageInput', (el) => el.offsetHeight);
    assert.ok(Math.abs(h - (20.8 * 3 + 23.2)) <= 1, `three pasted lines: ${h} px`);
    await close();
  });
});

describe('page-wide shortcuts', { skip }, () => {
  test('Ctrl+Enter and Cmd+Enter in the input send once: the input sends, the page leaves the handled key alone', async () => {
    for (const combo of ['Control+Enter', 'Meta+Enter', 'Control+Shift+Enter']) {
      const { page, close } = await chatPage();
      await page.keyboard.type('hi');
      await page.keyboard.press(combo);
      assert.deepEqual(await calls(page), ['sendMessage'], combo);
      assert.equal(await value(page), 'hi', `${combo} types no line break`);
      await close();
    }
  });

  test('Ctrl+Enter outside the input sends once while enabled and not at all while disabled', async () => {
    const { page, close } = await chatPage();
    await page.keyboard.type('from afar');
    await page.focus('#sendButton');
    await page.keyboard.press('Control+Enter'); // suppressed, so the button is not also activated
    assert.deepEqual(await calls(page), ['sendMessage']);
    await page.mouse.click(300, 300); // the message list, which takes the focus
    assert.equal(await page.evaluate(() => document.activeElement.id), 'messagesWrapper');
    await page.keyboard.press('Meta+Enter');
    assert.deepEqual(await calls(page), ['sendMessage', 'sendMessage']);
    assert.equal((await lastKey(page, 'keydown', 'Enter')).prevented, true, 'the shortcut suppresses the key');
    await page.evaluate(() => document.activeElement.blur());
    assert.equal(await page.evaluate(() => document.activeElement === document.body), true, 'focus nowhere');
    await page.keyboard.press('Control+Enter');
    assert.deepEqual(await calls(page), ['sendMessage', 'sendMessage', 'sendMessage']);
    await page.evaluate(() => {
      window.__ui.state.isConnected = false;
      window.__ui.status.updateInputState();
    });
    await page.keyboard.press('Control+Enter');
    assert.deepEqual(await calls(page), ['sendMessage', 'sendMessage', 'sendMessage']);
    await close();
  });

  test('Escape empties the input without sending, wherever the focus is and while it is disabled', async () => {
    const { page, close } = await harness.open();
    // Welcome screen: the input is hidden and disabled.
    await page.$eval('#messageInput', (el) => (el.value = 'left over'));
    await page.focus('#roomInput');
    await page.keyboard.type('room-7');
    await page.keyboard.press('Escape');
    assert.deepEqual([await value(page), await value(page, '#roomInput')], ['', 'room-7']);
    // Chat screen: a typed message, focus on the send button.
    await page.evaluate(() => window.__ui.showChat('room-7'));
    await enableInput(page);
    await page.focus('#messageInput');
    await page.keyboard.type('never mind');
    await page.focus('#sendButton');
    await page.keyboard.press('Escape');
    assert.equal(await value(page), '');
    assert.deepEqual(await calls(page), []);
    await close();
  });
});

describe('welcome screen controls', { skip }, () => {
  test('Enter in the room ID or password field joins; the buttons join and create', async () => {
    const { page, close } = await harness.open();
    await page.focus('#roomInput');
    await page.keyboard.type('abc');
    await page.keyboard.press('Enter');
    assert.equal((await lastKey(page, 'keypress', 'Enter')).prevented, true);
    await page.focus('#roomPasswordInput');
    await page.keyboard.type('secret');
    await page.keyboard.press('Enter');
    assert.equal((await lastKey(page, 'keypress', 'Enter')).target, 'roomPasswordInput');
    assert.equal((await lastKey(page, 'keypress', 'Enter')).prevented, true);
    await page.click('#joinRoomBtn');
    await page.click('#createRoomBtn');
    assert.deepEqual(await calls(page), ['joinRoom', 'joinRoom', 'joinRoom', 'createRoom']);
    await close();
  });

  test('the room ID field is marked invalid exactly when a non-empty text breaks the room-ID rule', async () => {
    const { page, close } = await harness.open();
    await page.focus('#roomInput');
    const validity = () => page.$eval('#roomInput', (el) => [el.validity.customError, el.validationMessage]);
    const hint = 'Only letters, numbers, hyphens and underscores allowed';
    const steps = [
      [async () => page.keyboard.type('abc-1_X'), [false, '']],
      [async () => page.keyboard.type(' y'), [true, hint]],
      [async () => page.keyboard.press('Backspace'), [true, hint]],
      [async () => page.keyboard.press('Backspace'), [false, '']],
      [async () => page.keyboard.press('Control+A').then(() => page.keyboard.press('Backspace')), [false, '']],
      [async () => page.keyboard.type(' abc'), [true, hint]],
      [async () => page.keyboard.press('Home').then(() => page.keyboard.press('Delete')), [false, '']],
      [async () => page.keyboard.type('ü'), [true, hint]],
    ];
    for (const [act, expected] of steps) {
      await act();
      assert.deepEqual(await validity(), expected, JSON.stringify(await value(page, '#roomInput')));
    }
    assert.deepEqual(await calls(page), []);
    await close();
  });

  test('the send button sends when clicked while enabled', async () => {
    const { page, close } = await chatPage();
    await page.click('#sendButton');
    assert.deepEqual(await calls(page), ['sendMessage']);
    await close();
  });
});

describe('wiring failure', { skip }, () => {
  test('a missing control stops the wiring with an error; earlier bindings stay, later ones are absent', async () => {
    const { page, close, errors } = await harness.open({
      html: (html) => html.replace('id="sendButton"', 'id="sendButtonGone"'),
    });
    assert.match(await page.evaluate(() => window.__ui.wiringError), /sendButton/);
    assert.deepEqual(errors, []);
    await page.click('#joinRoomBtn');
    await page.click('#createRoomBtn');
    assert.deepEqual(await calls(page), ['joinRoom', 'createRoom']);
    await page.$eval('#messageInput', (el) => (el.value = 'kept'));
    await page.keyboard.press('Escape');
    assert.equal(await value(page), 'kept', 'page-wide shortcuts come after the failure and are not bound');
    await close();
  });
});
