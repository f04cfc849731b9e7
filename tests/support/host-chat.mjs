// A chat user in a real desktop host: the steps a person takes in the window,
// done through the page the host shows (tests/support/host.mjs drives it).
import { startHost } from './host.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export class HostChatUser {
  constructor(host, name) {
    this.host = host;
    this.name = name;
  }

  static async start(name, options = {}) {
    const host = await startHost(options);
    const user = new HostChatUser(host, name);
    await user.waitStatus('Ready to join a room', 60000);
    return user;
  }

  // Polls fn(arg) in the page until it returns something truthy.
  async poll(fn, arg, timeoutMs = 20000) {
    const until = Date.now() + timeoutMs;
    for (;;) {
      const value = await this.host.evaluate(fn, arg);
      if (value) return value;
      if (Date.now() > until) throw new Error(`${this.name}: condition not met within ${timeoutMs} ms`);
      await sleep(20);
    }
  }

  status() {
    return this.host.evaluate(() => document.getElementById('statusText')?.textContent.trim() ?? '');
  }

  async waitStatus(text, timeoutMs = 20000) {
    await this.poll((t) => document.getElementById('statusText')?.textContent.trim() === t, text, timeoutMs).catch(
      async (err) => {
        throw new Error(`${this.name}: status never became "${text}" (it is "${await this.status()}"): ${err.message}`);
      },
    );
  }

  // Fills the welcome screen and presses the join button, as a user does.
  async join(roomId = '', password = '') {
    await this.host.evaluate(
      (id, pw) => {
        document.getElementById('roomInput').value = id;
        document.getElementById('roomPasswordInput').value = pw;
        document.getElementById('joinRoomBtn').click();
      },
      roomId,
      password,
    );
    await this.poll(
      () =>
        getComputedStyle(document.getElementById('chatScreen')).display !== 'none' &&
        document.getElementById('currentRoomId').textContent.trim() !== '',
    );
    return this.host.evaluate(() => document.getElementById('currentRoomId').textContent.trim());
  }

  async waitCanSend(timeoutMs = 20000) {
    await this.poll(() => document.getElementById('messageInput').disabled === false, null, timeoutMs);
  }

  // Types the text and presses Enter; resolves with the wall-clock time of the
  // key press in milliseconds.
  send(text) {
    return this.host.evaluate((t) => {
      const input = document.getElementById('messageInput');
      input.focus();
      input.value = t;
      input.dispatchEvent(new Event('input', { bubbles: true }));
      const at = performance.timeOrigin + performance.now();
      input.dispatchEvent(
        new KeyboardEvent('keydown', { key: 'Enter', code: 'Enter', bubbles: true, cancelable: true }),
      );
      return at;
    }, text);
  }

  // Starts watching for an entry with this exact text; the returned function
  // resolves with { at, own } once it is shown (at: wall-clock ms).
  async watchFor(text) {
    const token = await this.host.evaluate((t) => {
      const key = `w${Math.random().toString(36).slice(2)}`;
      window.__kelvarinWatches ??= {};
      const find = () =>
        [...document.querySelectorAll('#messagesContainer .message-group')].find(
          (g) => g.querySelector('.message-content')?.textContent === t,
        );
      const done = (group) => {
        window.__kelvarinWatches[key] = {
          at: performance.timeOrigin + performance.now(),
          own: group.querySelector('.message-content').classList.contains('own'),
        };
      };
      const existing = find();
      if (existing) {
        done(existing);
      } else {
        const observer = new MutationObserver(() => {
          const group = find();
          if (group) {
            observer.disconnect();
            done(group);
          }
        });
        observer.observe(document.getElementById('messagesContainer'), { childList: true, subtree: true });
      }
      return key;
    }, text);
    return async (timeoutMs = 20000) => {
      await this.poll((k) => Boolean(window.__kelvarinWatches?.[k]), token, timeoutMs).catch((err) => {
        throw new Error(`${this.name}: "${text}" was never shown: ${err.message}`);
      });
      return this.host.evaluate((k) => window.__kelvarinWatches[k], token);
    };
  }

  // The message list as [kind, text] pairs, kind one of sent, received, system.
  entries() {
    return this.host.evaluate(() =>
      [...document.querySelectorAll('#messagesContainer > .message-group')].map((g) => [
        ['sent', 'received', 'system'].find((k) => g.classList.contains(k)),
        g.querySelector('.message-content').textContent,
      ]),
    );
  }

  async stop() {
    await this.host.stop();
  }
}
