// Two people on one machine: two real desktop hosts, each with its own data
// directory, chat through a local relay, which restarts under them.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { startTestRelay, newDataDir, skipReason } from './harness.mjs';
import { HostChatUser } from '../support/host-chat.mjs';

const skip = skipReason || (!process.env.HOST_BIN && 'the host is not built');

test(
  "two desktop hosts in one room see each other's messages, once each and their own as own after a relay restart",
  { skip, timeout: 180000 },
  async () => {
    const dataDir = newDataDir();
    let relay = await startTestRelay({ dataDir });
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

    // The relay restarts on its stored rooms and history; both hosts come back
    // on their own, re-join under new user IDs and get the history again.
    await relay.stop();
    await Promise.all(
      [alice, bob].map((u) => u.poll(() => document.getElementById('encryptionBadge').textContent === 'Disconnected')),
    );
    relay = await startTestRelay({ dataDir });
    await Promise.all(
      [alice, bob].map((u) =>
        u.poll(() => document.getElementById('encryptionBadge').textContent === 'E2E Encrypted', null, 30000),
      ),
    );
    await Promise.all([alice, bob].map((u) => u.waitCanSend(30000)));
    const conversation = async (user) => (await user.entries()).filter(([kind]) => kind !== 'system');
    const settled = async (user, expected) => {
      // The re-join's answer finds the room key in the key file, then shows the history.
      await user.waitStatus('Session key available. You can chat.', 30000);
      await new Promise((r) => setTimeout(r, 500));
      assert.deepEqual(await conversation(user), expected, user.name);
    };
    await settled(alice, [
      ['sent', hello],
      ['received', reply],
    ]);
    await settled(bob, [
      ['received', hello],
      ['sent', reply],
    ]);
    const again = 'Still there, Bob?';
    const aliceSeesAgain = await alice.watchFor(again);
    const bobSeesAgain = await bob.watchFor(again);
    await alice.send(again);
    assert.equal((await aliceSeesAgain()).own, true, 'own under the new user ID');
    assert.equal((await bobSeesAgain()).own, false);
    assert.equal(
      await alice.host.evaluate(() => document.getElementById('messageCounter').textContent),
      'Messages: 3/256',
    );
  },
);
