// The switch from the welcome screen to the chat screen and the room details
// in its header. These throw when the page lacks an element; the caller
// reports that.
import { HISTORY_LIMIT } from '../constants.js';

const element = (id) => document.getElementById(id);

export function showChatScreen() {
  element('welcomeScreen').style.display = 'none';
  element('chatScreen').style.display = 'flex';
  element('roomInfo').style.display = 'flex';
  element('inputSection').style.display = 'block';
}

export function updateMessageCount(count) {
  element('messageCounter').textContent = `Messages: ${count}/${HISTORY_LIMIT}`;
}

export function showRoomInfo({ roomId, users, messageCount }) {
  element('currentRoomId').textContent = roomId;
  element('userCounter').textContent = `Users: ${users}`;
  updateMessageCount(messageCount);
}
