// Messages handed to the connection whose echo has not come back yet. The
// relay's echo is the only sign a message was stored. A link that drops takes
// with it whatever it had not delivered: once the room is re-joined, its
// history tells which of those the relay has, and the others go again,
// unchanged, so each arrives once. A message the relay refuses is answered
// with an error instead, and is given back to the user.
import { isOwnUserId } from './session-state.js';

// More would only be refused by the relay's event rate when sent again at once.
export const MAX_UNCONFIRMED = 20;

// `text`: what the user wrote, to give back if the relay refuses it.
export function recordSent(state, payload, text) {
  const outbox = state.unconfirmedSends;
  outbox.push({ room: state.currentRoom, payload, text, lost: false });
  if (outbox.length > MAX_UNCONFIRMED) outbox.shift();
}

// The relay's copy of one of this user's messages: it is stored.
export function confirmStored(state, message) {
  if (!message || !isOwnUserId(state, message.sender_id)) return;
  const at = state.unconfirmedSends.findIndex((sent) => sent.payload.iv === message.iv);
  if (at !== -1) state.unconfirmedSends.splice(at, 1);
}

// The relay answers a message it will not take (its store failed, the event
// rate) with an error instead of the echo, and takes a connection's events
// in order: the refused one is the oldest still waiting on this link.
export function takeRefused(state) {
  const at = state.unconfirmedSends.findIndex((sent) => !sent.lost);
  return at === -1 ? null : state.unconfirmedSends.splice(at, 1)[0];
}

// The link dropped: nothing sent so far will be echoed on it.
export function markLost(state) {
  for (const sent of state.unconfirmedSends) sent.lost = true;
}

// After the re-join of `room` with its `history`: what the relay has is
// confirmed; what a lost link took with it is handed to the connection
// again. Messages sent on the new link wait for their echo as before (the
// relay takes them after the join, so the history cannot hold them yet);
// messages meant for another room are dropped.
export function sendAgainMissing(state, room, history, log) {
  const storedIvs = new Set((Array.isArray(history) ? history : []).map((message) => message?.iv).filter(Boolean));
  const waiting = state.unconfirmedSends.filter((sent) => sent.room === room && !storedIvs.has(sent.payload.iv));
  const again = waiting.filter((sent) => sent.lost);
  for (const sent of again) {
    state.socket.emit('send_message', sent.payload);
    sent.lost = false;
  }
  state.unconfirmedSends = waiting;
  if (again.length > 0) log.log(`🔄 Sent again after the re-join: ${again.length} message(s) the relay did not have`);
}
