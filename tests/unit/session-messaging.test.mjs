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
    assert.deepEqual(sends(s).map((p) => p.encrypted_content), ['cipher(one)', 'cipher(two)']);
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
    assert.deepEqual(sends(s).map((p) => p.encrypted_content), ['cipher(first)']);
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

describe('new_message', () => {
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
    assert.deepEqual(s.ui.displayed.map((d) => d.messageId), ['1', '2', '3', '4']);
  });

  test('a payload that is not a record is ignored', async () => {
    const s = await inRoomWithKey();
    for (const payload of [undefined, null, 'text', 5]) await s.socket.deliver('new_message', payload);
    assert.equal(s.ui.displayed.length, 0);
  });
});
