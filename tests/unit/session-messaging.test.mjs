// Sending and receiving messages against a fake connection: what leaves,
// what stays in the input, the rate check, and the message counter.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { makeSession, deferred, settle } from './session-fakes.mjs';

async function inRoomWithKey() {
  const s = await makeSession().start();
  await s.enterRoom({ is_first_user: true });
  s.socket.sent.length = 0;
  return s;
}

// The message input as the user sees it.
const input = (s) => ({
  get value() {
    return s.ui.fields.messageInput;
  },
  set value(text) {
    s.ui.fields.messageInput = text;
  },
});
const sends = (s) => s.socket.sentEvents('send_message').map((e) => e.payload);

describe('sendMessage', () => {
  test('sends the trimmed text encrypted, then empties the input', async () => {
    const s = await inRoomWithKey();
    input(s).value = '  hello  ';
    await s.app.sendMessage();
    assert.deepEqual(sends(s), [{ encrypted_content: 'cipher(hello)', iv: `iv${s.clock.now}` }]);
    assert.equal(input(s).value, '');
    assert.equal(s.ui.displayed.length, 0, 'shown only when the relay echoes it');
  });

  test('nothing leaves for empty text or without a key, and the text stays', async () => {
    const blank = await inRoomWithKey();
    input(blank).value = ' \n\t \n';
    await blank.app.sendMessage();
    assert.deepEqual(sends(blank), []);
    assert.equal(input(blank).value, ' \n\t \n');

    const keyless = await makeSession().start();
    await keyless.enterRoom();
    input(keyless).value = 'hello';
    await keyless.app.sendMessage();
    assert.deepEqual(keyless.socket.sentEvents('send_message'), []);
    assert.equal(input(keyless).value, 'hello');
    assert.ok(!keyless.ui.statuses.some((st) => st.text.includes('wait')), 'no text on screen');
  });

  test('a text over 4000 code units is cut to 4000 and sent', async () => {
    const s = await inRoomWithKey();
    input(s).value = 'x'.repeat(4100);
    await s.app.sendMessage();
    assert.deepEqual(sends(s), [{ encrypted_content: `cipher(${'x'.repeat(4000)})`, iv: `iv${s.clock.now}` }]);
  });

  test('rate check: refused within 1000 ms of the last passing send, text kept; passes at 1000 ms', async () => {
    const s = await inRoomWithKey();
    input(s).value = 'one';
    await s.app.sendMessage();
    await s.clock.advance(999);
    input(s).value = 'two';
    await s.app.sendMessage();
    assert.deepEqual(s.ui.lastStatus(), { text: 'Please wait before sending another message', isError: true });
    assert.equal(input(s).value, 'two');
    await s.clock.advance(1);
    await s.app.sendMessage();
    assert.deepEqual(
      sends(s).map((p) => p.encrypted_content),
      ['cipher(one)', 'cipher(two)'],
    );
  });

  test('a passed rate check counts even when encryption then fails', async () => {
    const s = await inRoomWithKey();
    s.keys.encryptMessage = async () => {
      throw new Error('Message encryption failed');
    };
    input(s).value = 'hello';
    await s.app.sendMessage();
    assert.deepEqual(s.ui.lastStatus(), { text: 'Error: Failed to send message', isError: true });
    assert.equal(input(s).value, 'hello');
    assert.ok(s.log.has('Failed to send message:', 'error'));
    await s.clock.advance(500);
    await s.app.sendMessage();
    assert.equal(s.ui.lastStatus().text, 'Please wait before sending another message');
  });

  test('text typed while the message is being encrypted is kept', async () => {
    const s = await inRoomWithKey();
    const encrypting = deferred();
    s.keys.encryptGate = () => encrypting.promise;
    input(s).value = 'first';
    const sending = s.app.sendMessage();
    await settle();
    input(s).value = 'first and more';
    encrypting.resolve();
    await sending;
    assert.deepEqual(
      sends(s).map((p) => p.encrypted_content),
      ['cipher(first)'],
    );
    assert.equal(input(s).value, 'first and more');
  });

  test('a second trigger during the first send is refused by the rate check', async () => {
    const s = await inRoomWithKey();
    const encrypting = deferred();
    s.keys.encryptGate = () => encrypting.promise;
    input(s).value = 'once';
    const first = s.app.sendMessage();
    await s.app.sendMessage();
    encrypting.resolve();
    await first;
    assert.equal(sends(s).length, 1);
    assert.equal(s.ui.lastStatus().text, 'Please wait before sending another message');
  });
});

describe('messages a lost link took with it', () => {
  // Sends `texts` one second apart; answers their payloads.
  async function sendAll(s, texts) {
    const payloads = [];
    for (const text of texts) {
      await s.clock.advance(1000);
      input(s).value = text;
      await s.app.sendMessage();
      payloads.push(sends(s).at(-1));
    }
    return payloads;
  }
  const echo = (payload, id) => ({ ...payload, sender_id: 'me', id });
  const loseAndRejoin = async (s, history) => {
    await s.socket.deliver('disconnect', 'transport close');
    await s.socket.deliver('connect');
    await s.enterRoom({ user_id: 'me-again', messages: history });
  };

  test('go again after the re-join when the history lacks them, once, unchanged', async () => {
    const s = await inRoomWithKey();
    const [echoed, stored, lost] = await sendAll(s, ['echoed', 'stored unechoed', 'lost']);
    await s.socket.deliver('new_message', echo(echoed, 1));
    await loseAndRejoin(s, [echo(echoed, 1), echo(stored, 2)]);
    assert.deepEqual(sends(s).slice(3), [lost]);

    // Sent on the new link before its echo: the relay has it queued behind
    // the join, so the next re-join answer does not send it again.
    const [fresh] = await sendAll(s, ['fresh']);
    await s.enterRoom({ user_id: 'me-again', messages: [echo(echoed, 1), echo(stored, 2)] });
    assert.deepEqual(sends(s).slice(3), [lost, fresh]);

    // Both echoed now; a later loss sends nothing again.
    await s.socket.deliver('new_message', { ...echo(lost, 3), sender_id: 'me-again' });
    await s.socket.deliver('new_message', { ...echo(fresh, 4), sender_id: 'me-again' });
    await loseAndRejoin(s, []);
    assert.equal(sends(s).length, 5);
  });

  test('a relay error while one waits for its echo: refused, its text given back, never sent again', async () => {
    const s = await inRoomWithKey();
    const [refused] = await sendAll(s, ['refused']);
    await s.socket.deliver('error', { error: 'not stored' });
    assert.equal(input(s).value, 'refused');
    assert.deepEqual(
      s.ui.statuses.slice(-2).map((st) => st.text),
      ['Connection error occurred', 'Error: Failed to send message'],
    );
    await loseAndRejoin(s, []);
    assert.deepEqual(sends(s), [refused]);

    // Nothing waiting: the error is only reported. Text typed since stays.
    const [echoed] = await sendAll(s, ['echoed', 'waiting']);
    await s.socket.deliver('new_message', { ...echoed, sender_id: 'me-again', id: 2 });
    input(s).value = 'typed since';
    await s.socket.deliver('error', { error: 'not stored' });
    await s.socket.deliver('error', { error: 'slow down' });
    assert.equal(input(s).value, 'typed since');
    assert.equal(s.ui.statuses.filter((st) => st.text === 'Error: Failed to send message').length, 2);
  });

  test("another user's message with the same IV confirms nothing; a join to another room drops them", async () => {
    const s = await inRoomWithKey();
    const [mine] = await sendAll(s, ['mine']);
    await s.socket.deliver('new_message', { ...mine, sender_id: 'mallory', id: 1 });
    await loseAndRejoin(s, []);
    assert.deepEqual(sends(s), [mine, mine]);

    await s.socket.deliver('disconnect', 'transport close');
    await s.socket.deliver('connect');
    await s.enterRoom({ room_id: 'elsewhere', user_id: 'me-again' });
    await s.socket.deliver('disconnect', 'transport close');
    await s.socket.deliver('connect');
    await s.enterRoom({ room_id: 'lobby', user_id: 'me-again' });
    assert.equal(sends(s).length, 2);
  });
});

describe('new_message', () => {
  test('while disconnected nothing is handed to the connection; the text stays and the failure shows', async () => {
    const down = await inRoomWithKey();
    await down.socket.deliver('disconnect', 'transport close');
    input(down).value = 'while down';
    await down.app.sendMessage();
    assert.deepEqual(sends(down), []);
    assert.equal(input(down).value, 'while down');
    assert.deepEqual(down.ui.lastStatus(), { text: 'Error: Failed to send message', isError: true });
    // The refusal used no rate slot: back online, the same text goes at once.
    await down.socket.deliver('connect');
    await down.app.sendMessage();
    assert.deepEqual(
      sends(down).map((p) => p.encrypted_content),
      ['cipher(while down)'],
    );

    // Lost while the text was being encrypted.
    const dropping = await inRoomWithKey();
    const encrypting = deferred();
    dropping.keys.encryptGate = () => encrypting.promise;
    input(dropping).value = 'in flight';
    const sending = dropping.app.sendMessage();
    await settle();
    await dropping.socket.deliver('disconnect', 'transport close');
    encrypting.resolve();
    await sending;
    assert.deepEqual(sends(dropping), []);
    assert.equal(input(dropping).value, 'in flight');
    assert.equal(dropping.ui.lastStatus().text, 'Error: Failed to send message');
  });
  const counter = (s) => s.ui.messageCount;

  test('each record is displayed; the counter follows a non-zero message_count only', async () => {
    const s = await inRoomWithKey();
    const start = counter(s);
    const cases = [
      [{ sender_id: 'a', id: 1 }, start],
      [{ sender_id: 'a', id: 2, message_count: 0 }, start],
      [{ sender_id: 'a', id: 3, message_count: 17 }, 17],
      [{ sender_id: 'a', id: 4, message_count: 'many' }, 17],
    ];
    for (const [message, expected] of cases) {
      await s.socket.deliver('new_message', message);
      assert.equal(counter(s), expected, JSON.stringify(message));
    }
    assert.deepEqual(
      s.ui.displayed.map((d) => d.messageId),
      ['1', '2', '3', '4'],
    );
  });

  test('a payload that is not a record is ignored', async () => {
    const s = await inRoomWithKey();
    for (const payload of [undefined, null, 'text', 5]) await s.socket.deliver('new_message', payload);
    assert.equal(s.ui.displayed.length, 0);
  });
});

describe('what the interface is handed to draw', () => {
  test('plaintext entries: own under any earlier ID, sealed without a key or ciphertext', async () => {
    const s = await makeSession().start();
    await s.socket.deliver('user_connected', { user_id: 'me-old' });
    await s.enterRoom({ user_id: 'me-new' });
    const sealed = { iv: 'IV', encrypted_content: 'CT' };
    await s.socket.deliver('new_message', { ...sealed, sender_id: 'someone-far-away', id: 1 });
    s.state.sessionKey = { id: 'k1' };
    const cases = [
      [
        { ...sealed, sender_id: 'me-old', id: 2, timestamp: 1700000000 },
        { own: true, name: 'User-me-old', text: 'plain(CT with k1)', timestamp: 1700000000, messageId: '2' },
      ],
      [
        { ...sealed, sender_id: 'me-new', display_name: 'Wren', id: 3 },
        { own: true, name: 'Wren', text: 'plain(CT with k1)', timestamp: 0, messageId: '3' },
      ],
      [
        { sender_id: 'bob', encrypted_content: 'CT', id: 4, timestamp: 'soon' },
        { own: false, name: 'User-bob', text: '[Encrypted message]', timestamp: 0, messageId: '4' },
      ],
      [{ ...sealed }, { own: false, name: 'User-Unknown', text: 'plain(CT with k1)', timestamp: 0, messageId: '' }],
    ];
    for (const [message] of cases) await s.socket.deliver('new_message', message);
    assert.deepEqual(s.ui.displayed[0], {
      own: false,
      name: 'User-someone-',
      text: '[Encrypted message]',
      timestamp: 0,
      messageId: '1',
    });
    assert.deepEqual(
      s.ui.displayed.slice(1),
      cases.map(([, entry]) => entry),
    );
  });

  test('a message opens with the key held when it arrived, and draws in arrival order', async () => {
    const s = await inRoomWithKey();
    const gates = new Map();
    s.keys.decryptMessageGate = (encrypted) => {
      const gate = deferred();
      gates.set(encrypted, gate);
      return gate.promise;
    };
    s.socket.deliver('new_message', { iv: 'a', encrypted_content: 'first', id: 'a' });
    s.socket.deliver('new_message', { iv: 'b', encrypted_content: 'second', id: 'b' });
    await settle();
    s.state.sessionKey = { id: 'later' };
    gates.get('second').resolve();
    await settle();
    assert.deepEqual(s.ui.displayed, [], 'the second waits for the first');
    gates.get('first').resolve();
    await settle();
    assert.deepEqual(
      s.ui.displayed.map((d) => d.text),
      ['plain(first with generated-lobby)', 'plain(second with generated-lobby)'],
    );
  });

  test('one entry per relay message; a record that could not be drawn may come again', async () => {
    const s = await inRoomWithKey();
    const message = { iv: 'IV', encrypted_content: 'CT', sender_id: 'bob', id: 9 };
    s.ui.drawFault = new Error('message list is missing');
    await s.socket.deliver('new_message', message);
    assert.ok(s.log.has('Error displaying message:', 'error'));
    s.ui.drawFault = null;
    await s.socket.deliver('new_message', message);
    await s.socket.deliver('new_message', message);
    await s.socket.deliver('new_message', { ...message, iv: 'IV2' }); // a fresh store numbers from 1 again
    await s.socket.deliver('new_message', { ...message, display_name: 42, id: 10 });
    assert.deepEqual(
      s.ui.displayed.map((d) => d.messageId),
      ['9', '9'],
    );
    assert.equal(s.log.lines.filter((l) => l.text.startsWith('Error displaying message:')).length, 2);
  });
});
