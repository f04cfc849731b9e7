// Two people on one machine: two real desktop hosts, each with its own data
// directory, chat through a local relay.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { startTestRelay, skipReason } from './harness.mjs';
import { HostChatUser } from '../support/host-chat.mjs';

const skip = skipReason || (!process.env.HOST_BIN && 'the host is not built');

test('two desktop hosts in one room see each other\'s messages', { skip, timeout: 180000 }, async () => {
  const relay = await startTestRelay();
  const users = [];
  after(async () => {
    try {
      await Promise.all(users.map((u) => u.stop()));
    } finally {
      await relay.stop();
    }
  });

  const [alice, bob] = await Promise.all([HostChatUser.start('alice'), HostChatUser.start('bob')]);
  users.push(alice, bob);

  const roomId = await alice.join('');
  assert.match(roomId, /^[A-Za-z0-9_-]{1,32}$/);
  await alice.waitCanSend();
  assert.equal(await bob.join(roomId), roomId);
  await bob.waitCanSend(); // bob received the room key from alice

  const hello = 'Hello from Alice 👋';
  const bobSeesHello = await bob.watchFor(hello);
  const aliceSeesHello = await alice.watchFor(hello);
  await alice.send(hello);
  assert.equal((await bobSeesHello()).own, false);
  assert.equal((await aliceSeesHello()).own, true, 'the sender sees its own message once the relay echoes it');

  const reply = 'Hi Alice, Bob here';
  const aliceSeesReply = await alice.watchFor(reply);
  await bob.send(reply);
  assert.equal((await aliceSeesReply()).own, false);
});
