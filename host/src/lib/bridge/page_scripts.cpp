/*
 * Holds two JavaScript programs as string literals that together carry calls from the page to the
 * native host and bring the answers back. The page script numbers each call, keeps its promise in
 * a map and dispatches an event; the relay posts the command to the native handler and dispatches
 * a reply under the same number. Either script may run first: the relay announces ready when it
 * starts and again on hello, and the page queues its calls until it hears ready. Event names and
 * JSON fields must therefore stay the same in both literals.
 */
#include "bridge/page_scripts.hpp"

namespace kelvarin::bridge {

// invoke stores resolve and reject under a fresh id before it sends, and the reply listener
// removes the entry before settling it, so a second reply with the same id finds nothing. Calls
// made before ready wait as finished JSON text, and the first ready sends them in order; a later
// ready returns at once. For example, the first call gets id 1, and a reply with id 1, ok false
// and error "x" rejects that promise with Error("x").
std::string_view page_bridge_script() {
    // JSON cannot carry undefined, so set sends null for it, and a reply marks it as value null
    // with its undefined flag true. Object.freeze is shallow, which is why the namespaces are
    // frozen one by one before host itself. The hello event must stay last: dispatch is
    // synchronous, so a relay already listening answers ready within that very call, when the
    // ready listener has to be in place.
    return R"JS((() => {
  'use strict';
  if (window !== window.top || location.protocol !== 'kelvarin:' || location.host !== 'app') return;
  if (Object.prototype.hasOwnProperty.call(window, '__KELVARIN_HOST__')) return;

  const pending = new Map();
  const queue = [];
  let ready = false;
  let nextId = 1;

  const send = (detail) => window.dispatchEvent(new CustomEvent('kelvarin-bridge:call', { detail }));
  window.addEventListener('kelvarin-bridge:ready', () => {
    if (ready) return;
    ready = true;
    for (const detail of queue.splice(0)) send(detail);
  });
  window.addEventListener('kelvarin-bridge:reply', (event) => {
    if (typeof event.detail !== 'string') return;
    let reply;
    try { reply = JSON.parse(event.detail); } catch { return; }
    const call = pending.get(reply.id);
    if (!call) return;
    pending.delete(reply.id);
    if (reply.ok) call.resolve(reply.value === null && reply.undefined ? undefined : reply.value);
    else call.reject(new Error(reply.error));
  });

  function invoke(cmd, args = {}) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      const detail = JSON.stringify({ id, cmd, args });
      if (ready) send(detail); else queue.push(detail);
    });
  }

  class StoreHandle {
    constructor(name) { this.name = name; Object.freeze(this); }
    get(key) { return invoke('store.get', { name: this.name, key }); }
    set(key, value) { return invoke('store.set', { name: this.name, key, value: value === undefined ? null : value }); }
    has(key) { return invoke('store.has', { name: this.name, key }); }
    delete(key) { return invoke('store.delete', { name: this.name, key }); }
    clear() { return invoke('store.clear', { name: this.name }); }
    reset() { return invoke('store.reset', { name: this.name }); }
    keys() { return invoke('store.keys', { name: this.name }); }
    values() { return invoke('store.values', { name: this.name }); }
    entries() { return invoke('store.entries', { name: this.name }); }
    length() { return invoke('store.length', { name: this.name }); }
    reload() { return invoke('store.reload', { name: this.name }); }
    save() { return invoke('store.save', { name: this.name }); }
  }

  const query = (cmd) => () => invoke(cmd);
  const host = {
    store: {
      async load(name) { await invoke('store.load', { name }); return new StoreHandle(name); },
      async get(name) { return (await invoke('store.get_store', { name })) ? new StoreHandle(name) : null; },
    },
    opener: {
      openUrl: (url) => invoke('opener.open_url', { url: String(url) }),
      openPath: (path) => invoke('opener.open_path', { path: String(path) }),
      revealItemInDir: (path) => invoke('opener.reveal_item_in_dir', { path: String(path) }),
    },
    app: {
      getName: query('app.name'),
      getVersion: query('app.version'),
      getIdentifier: query('app.identifier'),
      getBundleType: query('app.bundle_type'),
      getHostVersion: query('app.host_version'),
    },
    window: {
      label: 'main',
      title: query('window.title'),
      innerSize: query('window.inner_size'),
      outerSize: query('window.outer_size'),
      innerPosition: query('window.inner_position'),
      outerPosition: query('window.outer_position'),
      scaleFactor: query('window.scale_factor'),
      isFullscreen: query('window.is_fullscreen'),
      isMinimized: query('window.is_minimized'),
      isMaximized: query('window.is_maximized'),
      isFocused: query('window.is_focused'),
      isDecorated: query('window.is_decorated'),
      isResizable: query('window.is_resizable'),
      isVisible: query('window.is_visible'),
      toggleMaximize: query('window.toggle_maximize'),
      // Present so the page gets a clear refusal rather than a TypeError.
      setTitle: (title) => invoke('window.set_title', { title: String(title) }),
      setSize: (size) => invoke('window.set_size', { size }),
      close: query('window.close'),
      hide: query('window.hide'),
      minimize: query('window.minimize'),
      maximize: query('window.maximize'),
    },
    invoke,
  };
  for (const ns of Object.values(host)) if (ns && typeof ns === 'object') Object.freeze(ns);
  Object.defineProperty(window, '__KELVARIN_HOST__', { value: Object.freeze(host), enumerable: false, configurable: false, writable: false });
  window.dispatchEvent(new CustomEvent('kelvarin-bridge:hello'));
})();
)JS";
}

// Each call event awaits its own native answer, so replies may come back out of order and only the
// id pairs them with their calls. An empty or undefined answer reaches the page as undefined,
// while the text "null" is parsed and arrives as null. A rejected post and an answer that is not
// valid JSON both end in the catch, which turns them into a reply with ok false.
std::string_view isolated_relay_script() {
    // The click listener sits on the window in the bubbling phase, so handlers on the elements run
    // first and their preventDefault is respected. A plain click on an https link without a target
    // is left to the web view; with target _blank, or with Ctrl or Shift held, it is cancelled and
    // posted as opener.open_url. Links to the frame's own scheme and host are left alone.
    return R"JS((() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const native = handlers && handlers.kelvarinHost;
  if (!native) return;
  const post = (cmd, args) => native.postMessage(JSON.stringify({ cmd, args }));
  const ownOrigin = (url) => url.protocol === 'kelvarin:' && url.host === 'app';

  if (window === window.top && ownOrigin(location)) {
    const reply = (message) =>
      window.dispatchEvent(new CustomEvent('kelvarin-bridge:reply', { detail: JSON.stringify(message) }));
    window.addEventListener('kelvarin-bridge:call', async (event) => {
      if (typeof event.detail !== 'string' || !ownOrigin(location)) return;
      let call;
      try { call = JSON.parse(event.detail); } catch { return; }
      if (!call || typeof call.cmd !== 'string') return;
      try {
        const text = await post(call.cmd, call.args ?? {});
        const undef = text === undefined || text === '';
        reply({ id: call.id, ok: true, value: undef ? null : JSON.parse(text), undefined: undef });
      } catch (error) {
        reply({ id: call.id, ok: false, error: String(error && error.message !== undefined ? error.message : error) });
      }
    });
    const announce = () => window.dispatchEvent(new CustomEvent('kelvarin-bridge:ready'));
    window.addEventListener('kelvarin-bridge:hello', announce);
    announce();
  }

  // External links go to the system's default handler.
  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const anchor = event.composedPath().find((node) => node && node.localName === 'a' && node.href !== undefined);
    if (!anchor || !anchor.getAttribute('href')) return;
    const target = anchor.target;
    if (target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try { url = new URL(anchor.href, document.baseURI); } catch { return; }
    const samePage = url.protocol === location.protocol && url.host === location.host;
    if (samePage || !['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) return;
    event.preventDefault();
    post('opener.open_url', { url: url.href }).catch(() => {});
  });
})();
)JS";
}

}  // namespace kelvarin::bridge
