// Keeps the newest message entries in view.
//
// The list follows every inserted entry down to its end unless the user has
// scrolled up to read; while an on-screen keyboard opens or closes it gets more
// room below and is scrolled again. Layout and keyboards settle late (iOS
// latest of all), so every follow-up is a short series of one-shot steps at
// growing delays. Series are never cancelled or merged: each step simply lands
// at the end of the list again, and only the keyboard-closed steps look at
// userScrolled a second time.

const MOBILE_AGENT = /android|webos|iphone|ipad|ipod|blackberry|iemobile|opera mini/i;
const IOS_AGENT = /iPad|iPhone|iPod/;
const MOBILE_MAX_WIDTH = 768;
// A visible height this much below the height at load means a keyboard is up.
const KEYBOARD_DROP = 150;
const PADDING_NORMAL = '80px';
const PADDING_KEYBOARD = '140px';

// Where the platform offers no user-agent text, both platform tests are false
// and only the width rule can turn mobile mode on.
const userAgent =
  typeof navigator !== 'undefined' && typeof navigator.userAgent === 'string' ? navigator.userAgent : '';

// Fixed for the page's life.
const initialViewportHeight = window.innerHeight;
const isMobile = MOBILE_AGENT.test(userAgent) || window.innerWidth <= MOBILE_MAX_WIDTH;
const isIOS = IOS_AGENT.test(userAgent);

let keyboardOpen = false;
let userScrolled = false;
let lastScrollTop = 0;
let scrollTimeout = null;
let touchStartY = 0;
let isScrolling = false;

const NEAR_END = isMobile ? 150 : 100;
const SETTLE_DELAY = isMobile ? 150 : 50;
const UP_THRESHOLD = isMobile ? 30 : 50;
const PASSIVE = { passive: true };

const listViewport = () => document.getElementById('messagesWrapper');
const messageList = () => document.getElementById('messagesContainer');

// One step: aim past the end so the end is reached even while content or
// padding is still growing; the view stops at its furthest position.
function scrollStep(surplus) {
  const viewport = listViewport();
  if (viewport) viewport.scrollTop = viewport.scrollHeight + surplus;
}

const step = (surplus) => () => scrollStep(surplus);
// A step whose surplus depends on the keyboard as it is when the step runs.
const keyboardStep = (ifOpen, ifClosed) => () => scrollStep(keyboardOpen ? ifOpen : ifClosed);

// Runs [delay, action] pairs: delay 0 at once, the others as one-shot timers.
function series(steps) {
  for (const [delay, action] of steps) {
    if (delay === 0) action();
    else setTimeout(action, delay);
  }
}

export function isNearBottom() {
  const viewport = listViewport();
  if (!viewport) return true;
  const distance = viewport.scrollHeight - viewport.scrollTop - viewport.clientHeight;
  return distance < NEAR_END;
}

function followUnlessScrolled() {
  if (!userScrolled) scrollStep(100);
}

export function adjustForKeyboard() {
  const visible = window.visualViewport;
  const currentHeight = visible ? visible.height : window.innerHeight;
  const drop = initialViewportHeight - currentHeight;
  const viewport = listViewport();
  if (drop > KEYBOARD_DROP) {
    keyboardOpen = true;
    if (!viewport) return;
    viewport.style.paddingBottom = PADDING_KEYBOARD;
    userScrolled = false;
    series([
      [100, step(150)],
      [250, step(150)],
      [400, step(150)],
      ...(isIOS
        ? [
            [600, step(200)],
            [800, step(200)],
            [1000, step(200)],
          ]
        : []),
    ]);
  } else {
    keyboardOpen = false;
    if (!viewport) return;
    viewport.style.paddingBottom = PADDING_NORMAL;
    series([
      [200, followUnlessScrolled],
      [400, followUnlessScrolled],
    ]);
  }
}

export function scrollToBottom(smooth = true) {
  if (isMobile) {
    const openAtStart = keyboardOpen;
    const surplus = openAtStart ? 200 : 100;
    let iosSteps = [];
    if (isIOS) iosSteps = openAtStart ? [[500, step(250)]] : [[1000, step(200)]];
    series([
      [0, step(surplus)],
      [50, step(surplus)],
      [150, step(surplus)],
      [300, step(surplus)],
      ...(openAtStart
        ? []
        : [
            [500, step(150)],
            [750, step(150)],
          ]),
      ...iosSteps,
    ]);
    return;
  }
  const viewport = listViewport();
  if (!viewport) return;
  if (smooth) {
    viewport.scrollTo({ top: viewport.scrollHeight, behavior: 'smooth' });
    return;
  }
  try {
    viewport.scrollTo({ top: viewport.scrollHeight, behavior: 'instant' });
  } catch {
    // Engines that predate the 'instant' behaviour reject it.
    viewport.scrollTop = viewport.scrollHeight;
  }
}

export function forceScrollToBottom() {
  userScrolled = false;
  series([
    [0, step(150)],
    [100, step(150)],
    [300, step(200)],
    ...(isIOS
      ? [
          [500, step(250)],
          [700, step(250)],
        ]
      : []),
  ]);
}

export function addMessageWithAutoScroll(messageElement) {
  const list = messageList();
  if (list && messageElement) list.appendChild(messageElement);
  if (userScrolled) return;
  const openAtStart = keyboardOpen;
  let iosSteps = [];
  if (isIOS) iosSteps = openAtStart ? [[600, step(250)]] : [[1200, step(300)]];
  series([
    [0, step(100)],
    [100, keyboardStep(200, 150)],
    [250, keyboardStep(200, 150)],
    ...(!openAtStart && isMobile
      ? [
          [400, step(200)],
          [600, step(250)],
          [1000, step(300)],
        ]
      : []),
    ...iosSteps,
  ]);
}

function followInsertedEntry() {
  const openAtStart = keyboardOpen;
  series([
    [0, step(100)],
    [100, keyboardStep(200, 150)],
    [300, keyboardStep(250, 200)],
    ...(!openAtStart && isMobile
      ? [
          [500, step(250)],
          [800, step(300)],
          [1200, step(350)],
        ]
      : []),
  ]);
}

function insertsEntry(record) {
  for (const node of record.addedNodes) {
    if (node.nodeType !== Node.ELEMENT_NODE) continue;
    if (node.classList.contains('message-group') || node.querySelector('.message-group')) return true;
  }
  return false;
}

// Each reported change counts on its own: a history of 50 entries starts 50
// series, which all land at the end.
function onListChanged(records) {
  for (const record of records) {
    if (insertsEntry(record) && !userScrolled) followInsertedEntry();
  }
}

function onInputFocus() {
  userScrolled = false;
  series([
    [200, adjustForKeyboard],
    [400, adjustForKeyboard],
    ...(isMobile
      ? [
          [600, adjustForKeyboard],
          [800, step(200)],
          [1200, step(250)],
        ]
      : []),
  ]);
}

function onInputBlur() {
  series([
    [200, adjustForKeyboard],
    [400, adjustForKeyboard],
  ]);
}

function onInputChanged() {
  if (isMobile && !userScrolled) setTimeout(() => scrollToBottom(false), 100);
}

function onTouchStart(event) {
  const touch = event.touches[0];
  touchStartY = touch ? touch.clientY : 0;
  isScrolling = false;
  clearTimeout(scrollTimeout);
  scrollTimeout = null;
}

// Only the first move of a gesture is examined: a finger moving down by more
// than 10 px pulls earlier entries into view.
function onTouchMove(event) {
  if (isScrolling) return;
  isScrolling = true;
  const touch = event.touches[0];
  if (!touch) return;
  const delta = touchStartY - touch.clientY;
  if (delta < -10 && !isNearBottom()) userScrolled = true;
}

function onTouchEnd() {
  setTimeout(() => {
    if (isNearBottom()) userScrolled = false;
    isScrolling = false;
  }, 300);
}

function checkSettledScroll() {
  scrollTimeout = null;
  const viewport = listViewport();
  if (!viewport) return;
  const position = viewport.scrollTop;
  const furthest = viewport.scrollHeight - viewport.clientHeight;
  if (position < lastScrollTop && position < furthest - UP_THRESHOLD) userScrolled = true;
  if (isNearBottom()) userScrolled = false;
  lastScrollTop = position;
}

// Every scroll, the program's own included, restarts the check.
function onListScrolled() {
  clearTimeout(scrollTimeout);
  scrollTimeout = setTimeout(checkSettledScroll, SETTLE_DELAY);
}

// Publishes the scroll operations for other page code; whatever the namespace
// object already holds stays there.
export function publishScrollApi(target = window) {
  const existing = target.Kelvarin;
  if (existing === null || (typeof existing !== 'object' && typeof existing !== 'function')) {
    target.Kelvarin = {};
  }
  Object.assign(target.Kelvarin, { scrollToBottom, forceScrollToBottom, addMessageWithAutoScroll });
}

// Changes of the visible height drive the keyboard handling. Registered at load.
export function watchViewport() {
  if (window.visualViewport) window.visualViewport.addEventListener('resize', adjustForKeyboard, PASSIVE);
  else window.addEventListener('resize', adjustForKeyboard, PASSIVE);
}

// Installed once the document is built, in this order: the message input, the
// list viewport's touch and scroll handlers, the observer of the message list.
export function wireDocument() {
  const input = document.getElementById('messageInput');
  if (input) {
    input.addEventListener('focus', onInputFocus, PASSIVE);
    input.addEventListener('blur', onInputBlur, PASSIVE);
    input.addEventListener('input', onInputChanged, PASSIVE);
  }
  const viewport = listViewport();
  if (viewport) {
    viewport.addEventListener('touchstart', onTouchStart, PASSIVE);
    viewport.addEventListener('touchmove', onTouchMove, PASSIVE);
    viewport.addEventListener('touchend', onTouchEnd, PASSIVE);
    viewport.addEventListener('scroll', onListScrolled, PASSIVE);
  }
  const list = messageList();
  if (list) new MutationObserver(onListChanged).observe(list, { childList: true, subtree: true });
}
