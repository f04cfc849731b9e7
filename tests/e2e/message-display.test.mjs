// How one message record becomes an entry, in Chromium with the real page.
// No relay is needed: records a relay would never send (odd names, IDs and
// fields) are handed to the page's own connection handlers directly.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openStage, skipReason } from './harness.mjs';

// Plays a relay event into the page's installed handlers.
const playIn = (client, event, payload) =>
  client.page.evaluate(
    ([e, p]) => {
      for (const listener of window.__wire.socket.listeners(e)) listener(p);
    },
    [event, payload],
  );

// The page with no relay behind it, on its chat screen after the room_joined
// `joined` was played in, and `sealed`: a ciphertext of "sealed text" under
// the page's room key, which the page encrypts itself (no relay takes it).
async function openViewer(name, joined) {
  const stage = await openStage({ relay: false });
  try {
    const client = await stage.client(name, { withoutRelay: true });
    // The page sends only while it takes its connection to be up; the
    // connection holds what it is handed.
    await playIn(client, 'connect');
    await playIn(client, 'room_joined', joined);
    await client.waitChatScreen();
    await client.page.evaluate(() => {
      document.getElementById('messageInput').value = 'sealed text';
      return window.RozidaRuro.sendMessage();
    });
    const [{ payload: sealed }] = await client.sentEvents('send_message');
    return { client, sealed, close: () => stage.close() };
  } catch (error) {
    await stage.close();
    throw error;
  }
}

describe('message entries', { skip: skipReason }, () => {
  let viewer;
  let client;
  let sealed;
  const deliver = (event, payload) => playIn(client, event, payload);

  before(async () => {
    viewer = await openViewer('viewer', {
      room_id: 'lobby',
      user_id: 'me-123',
      users: ['me-123'],
      is_first_user: true,
    });
    ({ client, sealed } = viewer);
  });
  after(() => viewer?.close());

  test('names, initials, own marking, IDs and fallback texts', async () => {
    const cases = [
      [
        { ...sealed, sender_id: 'me-123', display_name: 'Me Myself', id: 7 },
        { kind: 'sent', ownAvatar: true, name: 'Me Myself', avatar: 'ME', text: 'sealed text', id: '7' },
      ],
      [
        { ...sealed, sender_id: 'a1b2c3d4e5f6', id: 'x' },
        { kind: 'received', ownAvatar: false, name: 'User-a1b2c3d4', avatar: 'US', text: 'sealed text', id: 'x' },
      ],
      [{ ...sealed }, { kind: 'received', name: 'User-Unknown', avatar: 'US', id: '' }],
      [
        { ...sealed, sender_id: 'z', display_name: 'bob', id: '"><b>x</b>' },
        { name: 'bob', avatar: 'BO', id: '"><b>x</b>' },
      ],
      [{ sender_id: 'z', encrypted_content: sealed.encrypted_content, id: 'no-iv' }, { text: '[Encrypted message]' }],
      [{ sender_id: 'z', iv: sealed.iv, id: 'no-content' }, { text: '[Encrypted message]' }],
      [{ ...sealed, iv: 'AAAAAAAAAAAAAAAA', sender_id: 'z', id: 'tampered' }, { text: '[Failed to decrypt message]' }],
      [
        { ...sealed, display_name: '<i>name</i>', sender_id: 'z', id: 'markup-name' },
        { name: '<i>name</i>', avatar: '<I' },
      ],
    ];
    for (const [record] of cases) await deliver('new_message', record);
    await client.waitEntryCount(cases.length);
    const entries = (await client.entries()).filter((e) => e.kind !== 'system');
    assert.equal(entries.length, cases.length);
    cases.forEach(([record, expected], i) => {
      const shown = entries[i];
      for (const [field, value] of Object.entries(expected))
        assert.equal(shown[field], value, `${JSON.stringify(record.id)} ${field}`);
    });
    assert.equal(await client.page.locator('#messagesContainer b, #messagesContainer i').count(), 0);
  });

  test('the time of day is the message time in the locale, or now when missing or 0', async () => {
    const at = Date.UTC(2024, 0, 2, 9, 5) / 1000;
    await deliver('new_message', { ...sealed, sender_id: 'z', id: 't1', timestamp: at });
    await deliver('new_message', { ...sealed, sender_id: 'z', id: 't0', timestamp: 0 });
    const [expectedThen, expectedNow] = await client.page.evaluate((seconds) => {
      const f = (d) => d.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
      return [f(new Date(seconds * 1000)), f(new Date())];
    }, at);
    const t1 = await client.waitEntry((e) => e.id === 't1', 't1');
    const t0 = await client.waitEntry((e) => e.id === 't0', 't0');
    assert.equal(t1.time, expectedThen);
    assert.match(t1.time, /\d\d\D\d\d/);
    assert.equal(t0.time, expectedNow);
  });

  test('a record that cannot be shown is dropped with a log line; the list goes on', async () => {
    const before = (await client.entries()).length;
    await deliver('new_message', { ...sealed, display_name: 42, id: 'bad-name' });
    await deliver('new_message', { ...sealed, sender_id: 17, id: 'bad-sender' });
    await deliver('new_message', { ...sealed, sender_id: 'z', id: 'after' });
    await client.waitEntry((e) => e.id === 'after', 'entry after the bad ones');
    assert.equal((await client.entries()).length, before + 1);
    assert.equal(client.logged('Error displaying message:').length, 2);
  });

  test('entries keep the order their messages came in, whatever the decryption time', async () => {
    // A message whose decryption is slow, then one that needs none.
    await client.page.evaluate((s) => {
      const subtle = globalThis.crypto.subtle;
      const decrypt = subtle.decrypt.bind(subtle);
      subtle.decrypt = (...args) => new Promise((r) => setTimeout(r, 100)).then(() => decrypt(...args));
      const [listener] = window.__wire.socket.listeners('new_message');
      listener({ ...s, sender_id: 'z', id: 'first' });
      listener({ sender_id: 'z', id: 'second' });
    }, sealed);
    await client.waitEntry((e) => e.id === 'second', 'second');
    const ids = (await client.entries()).map((e) => e.id);
    assert.deepEqual(ids.slice(-2), ['first', 'second']);
  });

  test('system entries and the users counter', async () => {
    await deliver('user_joined', { user_id: 'u2', public_key: 'not a key at all', display_name: 'Zoë' });
    await deliver('user_left', { user_id: 'nobody' });
    // The page has no relay, so its refused reconnects add entries of their
    // own at any moment; only the two played in are looked at.
    const system = (await client.entries()).filter(
      (e) => e.kind === 'system' && e.text !== 'Connection error. Please check your internet connection.',
    );
    assert.deepEqual(
      system.slice(-2).map((e) => [e.avatar, e.ownAvatar, e.name, e.text, e.id]),
      [
        ['ℹ️', false, 'System', 'Zoë joined the room', null],
        ['ℹ️', false, 'System', 'User left the room', null],
      ],
    );
    assert.equal(await client.text('userCounter'), 'Users: 1');
  });
});

// The relay hands a room's whole history over on every join, the re-join
// after a renewed connection included, under a new user ID each time.
describe('history handed over again', { skip: skipReason }, () => {
  let viewer;
  let client;
  let sealed;

  const deliver = (event, payload) => playIn(client, event, payload);
  const messages = async () =>
    (await client.entries()).filter((e) => e.kind !== 'system').map((e) => [e.id, e.kind, e.text]);

  const joinedPayload = (userId, history, extra = {}) => ({
    room_id: 'lobby',
    user_id: userId,
    users: [userId],
    messages: history,
    ...extra,
  });
  const joined = (userId, history, extra) => deliver('room_joined', joinedPayload(userId, history, extra));

  before(async () => {
    viewer = await openViewer('rejoiner', joinedPayload('me-1', [], { is_first_user: true }));
    ({ client, sealed } = viewer);
  });
  after(() => viewer?.close());

  test('a re-join adds only what is missing, in order, and every earlier own ID stays own', async () => {
    const mine = { ...sealed, sender_id: 'me-1', display_name: 'Quiet Wren' };
    const theirs = { ...sealed, sender_id: 'them', display_name: 'bob' };
    await deliver('new_message', { ...mine, id: 1, message_count: 1 });
    await deliver('new_message', { ...theirs, id: 2, message_count: 2 });
    await client.waitEntryCount(2);
    // Renewed connection: a new ID, the same history and what came meanwhile.
    await deliver('user_connected', { user_id: 'me-2' });
    await joined(
      'me-3',
      [
        { ...mine, id: 1 },
        { ...theirs, id: 2 },
        { ...theirs, id: 3 },
        { ...mine, id: 4 },
      ],
      { message_count: 4 },
    );
    await client.waitEntry((e) => e.id === '4', 'the message sent meanwhile');
    // Live, after the re-join: an echo under the newest ID and one under an
    // ID of an earlier connection, then a copy of a shown one.
    await deliver('new_message', { ...mine, sender_id: 'me-3', id: 5, message_count: 5 });
    await deliver('new_message', { ...mine, sender_id: 'me-2', id: 6, message_count: 6 });
    await deliver('new_message', { ...theirs, id: 3, message_count: 6 });
    await client.waitEntry((e) => e.id === '6', 'message 6');
    assert.deepEqual(await messages(), [
      ['1', 'sent', 'sealed text'],
      ['2', 'received', 'sealed text'],
      ['3', 'received', 'sealed text'],
      ['4', 'sent', 'sealed text'],
      ['5', 'sent', 'sealed text'],
      ['6', 'sent', 'sealed text'],
    ]);
    assert.equal(await client.text('messageCounter'), 'Messages: 6/256');
  });

  test('IDs count within a room and with their IV; messages without an ID and entries that were dropped are shown again', async () => {
    const before = (await messages()).length;
    await deliver('new_message', { ...sealed, sender_id: 'them', display_name: 42, id: 'late' }); // dropped
    await joined('me-4', [
      { ...sealed, sender_id: 'them', id: 'late' },
      { ...sealed, sender_id: 'them' },
    ]);
    await joined('me-4', [
      { ...sealed, sender_id: 'them', id: 'late' },
      { ...sealed, sender_id: 'them' },
    ]);
    // A relay whose store started afresh numbers the room's messages from 1 again.
    await deliver('new_message', { ...sealed, iv: 'AAAAAAAAAAAAAAAA', sender_id: 'them', id: 1 });
    await deliver('room_joined', {
      room_id: 'other',
      user_id: 'me-5',
      users: ['me-5'],
      messages: [{ ...sealed, sender_id: 'me-4', id: 1 }],
    });
    await client.waitEntryCount(before + 5);
    assert.deepEqual((await messages()).slice(before), [
      ['late', 'received', 'sealed text'],
      ['', 'received', 'sealed text'],
      ['', 'received', 'sealed text'],
      ['1', 'received', '[Failed to decrypt message]'],
      ['1', 'sent', '[Encrypted message]'], // another room's message 1; that room's key is not held
    ]);
  });
});
