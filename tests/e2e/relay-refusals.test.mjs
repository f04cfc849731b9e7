// A relay that will not take a message answers with an error instead of the
// echo: the sender is told, and the text comes back into the input.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openStage, serverPort, skipReason, sleep } from './harness.mjs';
import { startRelay } from '../support/relay.mjs';

describe('a relay that refuses a message', { skip: skipReason }, () => {
  let stage;
  let relay;

  before(async () => {
    stage = await openStage({ relay: false });
    // One event a second, none saved up: a second event at once is refused.
    relay = await startRelay({ port: serverPort(), args: ['--event-rate', '1', '--event-burst', '1'] });
  });

  after(async () => {
    await stage?.close();
    await relay?.stop();
  });

  test('the refused text comes back with the failure listed; sent again, it arrives once', async () => {
    const member = await stage.client('member');
    await member.createRoom();
    await member.waitInputEnabled();
    await sleep(1100);
    // The page's keep-alive takes the second's allowance just before the message goes.
    await member.page.evaluate(async () => {
      window.__wire.socket.emit('ping');
      document.getElementById('messageInput').value = 'over the limit';
      await window.RozidaRuro.sendMessage();
    });
    await member.waitEntry((e) => e.kind === 'system' && e.text === 'Error: Failed to send message', 'the refusal');
    assert.equal((await member.inputState()).value, 'over the limit');

    await sleep(1100);
    await member.page.press('#messageInput', 'Enter');
    await member.waitEntry((e) => e.kind === 'sent' && e.text === 'over the limit', 'the message sent again');
    await sleep(500);
    const texts = (await member.entries()).map((e) => e.text);
    assert.equal(texts.filter((t) => t === 'over the limit').length, 1);
    assert.equal((await member.inputState()).value, '');
  });
});
