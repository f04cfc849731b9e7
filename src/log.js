// The client's one logger: every module writes through the object made here
// and handed to it, never to the console directly.

const LEVELS = ['log', 'warn', 'error'];

// Forwards each call to the console's method as it is at the time of the
// call, so a console that is captured or silenced later is honoured.
export function createLog(target) {
  const log = {};
  for (const level of LEVELS) log[level] = (...args) => target[level](...args);
  return Object.freeze(log);
}

// Outside the desktop host the console only speaks on a loopback development
// address; anywhere else its three outputs are replaced with ones that
// discard everything, for the life of the page.
export function applyConsoleRule(target, { isDesktopHost, hostname }) {
  if (isDesktopHost || ['localhost', '127.0.0.1'].includes(hostname)) return false;
  const discard = () => {};
  for (const level of LEVELS) target[level] = discard;
  return true;
}
