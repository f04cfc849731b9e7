// Shared fixtures for the key and cryptography unit tests: a console recorder,
// an in-test stand-in for the host bridge's key-value store, and a status line.
import { format } from 'node:util';

// Records every console line (level + the text console would print) until
// restored. Lines are not printed, so test output stays readable.
export function captureConsole() {
  const saved = { log: console.log, warn: console.warn, error: console.error };
  const lines = [];
  for (const level of Object.keys(saved)) {
    console[level] = (...args) => lines.push({ level, text: format(...args), args });
  }
  return {
    lines,
    texts: (level) => lines.filter((l) => !level || l.level === level).map((l) => l.text),
    clear: () => lines.splice(0),
    restore: () => Object.assign(console, saved),
  };
}

// Runs fn with the console captured; returns [result or thrown error, lines].
export async function withConsole(fn) {
  const cap = captureConsole();
  try {
    return { value: await fn(), lines: cap.lines };
  } catch (error) {
    return { error, lines: cap.lines };
  } finally {
    cap.restore();
  }
}

// The host store as the page sees it: one content per file name shared by all
// handles, values crossing the boundary as JSON. `faults` makes single
// operations reject (or, for dropSets, silently not store) until changed;
// `faults.heldForKeyring` lists records save() reports as not in the file
// yet, as the host does while its keyring cannot seal them.
export function createFakeHost() {
  const files = new Map();
  const noFaults = () => ({
    load: null,
    get: null,
    set: null,
    delete: null,
    dropSets: false,
    heldForKeyring: [],
    writeFails: null,
  });
  const faults = noFaults();
  const calls = [];
  const contentOf = (name) => {
    if (!files.has(name)) files.set(name, new Map());
    return files.get(name);
  };
  const gate = async (op) => {
    calls.push(op);
    if (faults[op]) throw faults[op];
  };
  const roundTrip = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

  const host = {
    store: {
      async load(name) {
        await gate('load');
        const content = contentOf(name);
        return {
          async get(key) {
            await gate('get');
            return roundTrip(content.get(key));
          },
          async set(key, value) {
            await gate('set');
            if (!faults.dropSets) content.set(key, roundTrip(value));
          },
          async delete(key) {
            await gate('delete');
            return content.delete(key);
          },
          async save() {
            // As the host words it: the file, the step that failed, the system's reason.
            if (faults.writeFails)
              throw new Error(`cannot write /data/${name}: creating a file in /data: ${faults.writeFails}`);
            if (faults.heldForKeyring.length > 0)
              throw new Error(`not written yet, waiting for the keyring: ${faults.heldForKeyring.join(' ')}`);
          },
        };
      },
    },
  };
  return {
    host,
    faults,
    calls,
    file: (name = 'kelvarin-keys.json') => contentOf(name),
    resetFaults: () => Object.assign(faults, noFaults()),
  };
}

// A page with just the status line. Records each status written to it as
// { text, error }, where error says whether it was styled as an error; the
// notices put on the page are in its `notices`.
export function installStatusLine() {
  const history = [];
  const record = (text, className = '') => history.push({ text, error: /error/.test(className) });
  const element = {
    id: 'statusText',
    style: {},
    className: '',
    classList: { add() {}, remove() {}, toggle() {}, contains: () => false },
    setAttribute() {},
    removeAttribute() {},
    replaceChildren(...nodes) {
      record(
        nodes.map((n) => (typeof n === 'string' ? n : n.textContent)).join(''),
        nodes.map((n) => n.className ?? '').join(' '),
      );
    },
    get textContent() {
      return history.at(-1)?.text ?? '';
    },
    set textContent(text) {
      record(text, this.className);
    },
  };
  const notices = [];
  history.notices = notices;
  globalThis.document = {
    getElementById: (id) => (id === 'statusText' ? element : (notices.find((n) => n.id === id) ?? null)),
    querySelector: () => null,
    body: { prepend: (node) => notices.push(node) },
    createElement: () => ({
      className: '',
      textContent: '',
      style: {},
      setAttribute() {},
      remove() {
        notices.splice(notices.indexOf(this), 1);
      },
    }),
  };
  return history;
}

export function bytesOfBase64(text) {
  return Uint8Array.from(Buffer.from(text, 'base64'));
}

export function base64OfBytes(bytes) {
  return Buffer.from(bytes).toString('base64');
}
