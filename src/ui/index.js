// The interface as the session sees it: every drawing and field operation in
// one object, its failures logged through the one logger.
import { createMessageList, displayMessage } from './messages.js';
import { createStatusLine } from './status.js';
import { showChatScreen, showRoomInfo, updateMessageCount } from './screens.js';
import {
  readRoomForm,
  readPassword,
  readMessageText,
  clearSentMessage,
  restoreUnsentMessage,
  eraseMessageDraft,
  erasePassword,
} from './fields.js';
import {
  hideKeysUnsavedNotice,
  hideKeysUnwritableNotice,
  showKeysLockedNotice,
  showKeysUnopenableNotice,
  showKeysUnsavedNotice,
  showKeysUnwritableNotice,
} from './notice.js';

export function createInterface({ log }) {
  const messageList = createMessageList({ log });
  const status = createStatusLine({ log, messageList });
  return {
    ...status,
    displayMessage,
    addSystemMessage: messageList.addSystemMessage,
    replaceMessageText: messageList.replaceMessageText,
    updateUsersCount: messageList.updateUsersCount,
    showChatScreen,
    showRoomInfo,
    updateMessageCount,
    readRoomForm,
    readPassword,
    readMessageText,
    clearSentMessage: (sentText) => clearSentMessage(sentText, status.autoResize),
    restoreUnsentMessage: (text) => restoreUnsentMessage(text, status.autoResize),
    eraseMessageDraft,
    erasePassword,
    showKeysLockedNotice: () => showKeysLockedNotice(log),
    showKeysUnopenableNotice: () => showKeysUnopenableNotice(log),
    showKeysUnsavedNotice: () => showKeysUnsavedNotice(log),
    hideKeysUnsavedNotice: () => hideKeysUnsavedNotice(log),
    showKeysUnwritableNotice: (reason) => showKeysUnwritableNotice(log, reason),
    hideKeysUnwritableNotice: () => hideKeysUnwritableNotice(log),
  };
}
