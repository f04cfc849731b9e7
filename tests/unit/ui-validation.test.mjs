// Validation rules shared by the client and its error type.
import { describe, test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { SecurityUtils, forgivingBase64Decode, base64Encode } from '../../src/keys/security-utils.js';
import { RozidaRuroError, ERROR_MESSAGES } from '../../src/keys/errors.js';

const WHITE_SPACE = [
  '\u0009',
  '\u000a',
  '\u000b',
  '\u000c',
  '\u000d',
  '\u0020',
  '\u00a0',
  '\u1680',
  '\u2000',
  '\u2001',
  '\u2002',
  '\u2003',
  '\u2004',
  '\u2005',
  '\u2006',
  '\u2007',
  '\u2008',
  '\u2009',
  '\u200a',
  '\u2028',
  '\u2029',
  '\u202f',
  '\u205f',
  '\u3000',
  '\ufeff',
];
const hex = (s) => Array.from(s, (c) => c.charCodeAt(0).toString(16)).join(' ');

describe('sanitizeInput', () => {
  test('anything but a text gives the empty text', () => {
    for (const value of [undefined, null, 0, 42, true, {}, ['a'], new String('a'), Symbol('s')]) {
      assert.equal(SecurityUtils.sanitizeInput(value), '', String(typeof value));
    }
  });

  test('every white-space character of the set is trimmed at both ends, inner ones stay', () => {
    for (const ws of WHITE_SPACE) {
      assert.equal(SecurityUtils.sanitizeInput(`${ws}${ws}a${ws}b${ws}`), `a${ws}b`, `U+${hex(ws)}`);
    }
    assert.equal(SecurityUtils.sanitizeInput('\t\n hello \t world \r\n'), 'hello \t world');
    assert.equal(SecurityUtils.sanitizeInput(WHITE_SPACE.join('')), '');
  });

  test('look-alikes outside the set are kept', () => {
    // zero-width space, Mongolian vowel separator, next line, word joiner
    for (const ch of ['\u200b', '\u180e', '\u0085', '\u2060']) {
      assert.equal(SecurityUtils.sanitizeInput(`${ch}a${ch}`), `${ch}a${ch}`, `U+${hex(ch)}`);
    }
  });

  test('the cut keeps the first 4000 code units, after trimming', () => {
    const cases = [
      ['4001 letters', 'a'.repeat(4001), 'a'.repeat(4000)],
      ['exactly 4000', 'b'.repeat(4000), 'b'.repeat(4000)],
      ['leading blanks do not count', ' '.repeat(10) + 'c'.repeat(4000), 'c'.repeat(4000)],
      ['a cut result may end in white space', 'd'.repeat(3999) + ' e', 'd'.repeat(3999) + ' '],
    ];
    for (const [name, input, expected] of cases) {
      assert.equal(SecurityUtils.sanitizeInput(input), expected, name);
    }
  });

  test('a cut through a surrogate pair leaves the lone high half', () => {
    const out = SecurityUtils.sanitizeInput('x'.repeat(3999) + '😀 tail');
    assert.equal(out.length, 4000);
    assert.equal(out.charCodeAt(3999), 0xd83d);
    // a pair that ends exactly at the limit stays whole
    assert.equal(SecurityUtils.sanitizeInput('x'.repeat(3998) + '😀!'), 'x'.repeat(3998) + '😀');
  });
});

describe('isValidRoomId', () => {
  const cases = [
    ['abc-1_X', true],
    ['A'.repeat(32), true],
    ['A'.repeat(33), false],
    ['-', true],
    ['_', true],
    ['0', true],
    ['3F9A0C', true],
    ['', false],
    ['room one', false],
    [' room', false],
    ['room\n', false],
    ['café', false],
    ['Ｒoom', false], // full-width letter
    ['room.1', false],
    ['room/..', false],
    [undefined, false],
    [null, false],
    [123456, false],
    [['abc'], false],
  ];
  test('accepts 1 to 32 ASCII letters, digits, "-" and "_" only', () => {
    for (const [id, expected] of cases) {
      assert.equal(SecurityUtils.isValidRoomId(id), expected, JSON.stringify(id));
    }
  });
});

describe('canSendMessage', () => {
  const T = 1_766_000_000_000;
  let now;
  let sender;
  beforeEach((t) => {
    sender = { lastMessageTime: 0 };
    now = T;
    t.mock.method(Date, 'now', () => now);
  });

  const run = (steps) => {
    for (const [at, expected, last] of steps) {
      now = at;
      assert.equal(SecurityUtils.canSendMessage(sender), expected, `at T+${at - T}`);
      assert.equal(sender.lastMessageTime, last, `window start after T+${at - T}`);
    }
  };

  test('one send per 1000 ms; a refused call does not move the window', () => {
    run([
      [T, true, T],
      [T + 999, false, T],
      [T + 1000, true, T + 1000],
      [T + 1500, false, T + 1000],
      [T + 1999, false, T + 1000],
      [T + 2000, true, T + 2000],
    ]);
  });

  test('a clock set backwards does not lock sending', () => {
    run([
      [T, true, T],
      [T - 3_600_000, true, T - 3_600_000],
      [T - 3_600_000 + 999, false, T - 3_600_000],
    ]);
  });
});

describe('generateSecureId', () => {
  test('length defaults to 8 and is honoured, upper-case hexadecimal only', () => {
    for (const [arg, length] of [
      [undefined, 8],
      [6, 6],
      [0, 0],
      [1, 1],
      [33, 33],
    ]) {
      for (let i = 0; i < 50; i++) {
        const id = arg === undefined ? SecurityUtils.generateSecureId() : SecurityUtils.generateSecureId(arg);
        assert.match(id, /^[0-9A-F]*$/);
        assert.equal(id.length, length);
      }
    }
  });

  test('each byte becomes two digits, high digit first, zero-padded', (t) => {
    t.mock.method(crypto, 'getRandomValues', (array) => {
      array.set([0x0a, 0xbc, 0x01, 0xff, 0x00, 0x7e].slice(0, array.length));
      return array;
    });
    assert.equal(SecurityUtils.generateSecureId(6), '0ABC01');
    assert.equal(SecurityUtils.generateSecureId(), '0ABC01FF');
    assert.equal(SecurityUtils.generateSecureId(3), '0AB');
  });

  test('draws from the random source: ids differ and cover all sixteen digits', () => {
    const ids = new Set(Array.from({ length: 200 }, () => SecurityUtils.generateSecureId(6)));
    assert.ok(ids.size > 190, `only ${ids.size} distinct ids`);
    assert.equal(new Set([...ids].join('')).size, 16);
  });
});

describe('Base64', () => {
  test('isValidBase64 accepts exactly canonical Base64', () => {
    const cases = [
      ['', true],
      ['AQ==', true],
      ['AQI=', true],
      ['AQID', true],
      ['+/+/', true],
      ['AQ', false], // padding left out
      ['AQ=', false],
      ['AQI', false],
      ['AQ==\n', false],
      ['AQ\n==', false],
      ['AQ I=', false],
      [' AQID', false],
      ['A=Q=', false],
      ['AQ==AQ==', false],
      ['A===', false],
      ['====', false],
      ['A', false],
      ['-_8=', false], // URL-safe alphabet
      ['AR==', false], // leftover bits 0001
      ['AQJ=', false], // leftover bits 01
      ['AQ\u00a0=', false],
      [null, false],
      [undefined, false],
      [1234, false],
      [new String('AQ=='), false],
    ];
    for (const [text, expected] of cases) {
      assert.equal(SecurityUtils.isValidBase64(text), expected, JSON.stringify(text));
    }
  });

  test('round trip against the platform encoder for every tail length', () => {
    for (let length = 0; length <= 40; length++) {
      const bytes = crypto.getRandomValues(new Uint8Array(length));
      const reference = Buffer.from(bytes).toString('base64');
      assert.equal(base64Encode(bytes), reference, `length ${length}`);
      assert.deepEqual(forgivingBase64Decode(reference), bytes);
      assert.ok(SecurityUtils.isValidBase64(reference));
      if (reference.endsWith('=')) assert.ok(!SecurityUtils.isValidBase64(reference.replace(/=+$/, '')));
    }
    // a public-key sized text (294 bytes -> 392 characters)
    const spki = Buffer.from(crypto.getRandomValues(new Uint8Array(294))).toString('base64');
    assert.equal(spki.length, 392);
    assert.ok(SecurityUtils.isValidBase64(spki));
  });

  test('the forgiving decoder skips ASCII white space, takes optional padding, drops leftover bits', () => {
    const cases = [
      ['AQ', [1]],
      ['AQ==', [1]],
      [' A Q\t=\r\n= ', [1]],
      ['AR', [1]],
      ['AQID', [1, 2, 3]],
      ['', []],
      ['A', null],
      ['AQ=', null],
      ['AQ===', null],
      ['A=Q=', null],
      ['AQ\u000b==', null], // vertical tab is not ASCII white space here
      ['AQ-_', null],
      [42, null],
    ];
    for (const [text, expected] of cases) {
      const bytes = forgivingBase64Decode(text);
      assert.deepEqual(bytes && Array.from(bytes), expected, JSON.stringify(text));
    }
  });
});

describe('RozidaRuroError', () => {
  test('without a code it is UNKNOWN; name and message are set; it is an Error', () => {
    const err = new RozidaRuroError('something broke');
    assert.ok(err instanceof Error);
    assert.equal(err.name, 'RozidaRuroError');
    assert.equal(err.message, 'something broke');
    assert.equal(err.code, 'UNKNOWN');
    assert.match(String(err), /^RozidaRuroError: something broke/);
    assert.equal(new RozidaRuroError('x', null).code, 'UNKNOWN');
    assert.equal(new RozidaRuroError('x', 'NO_SESSION_KEY').code, 'NO_SESSION_KEY');
  });

  test('every fixed code carries its message', () => {
    const table = {
      KEY_GEN_ERROR: 'Key generation failed completely',
      SESSION_KEY_ERROR: 'Session key generation failed',
      KEY_EXPORT_ERROR: 'Public key export failed',
      KEY_IMPORT_ERROR: 'Public key import failed',
      SESSION_KEY_ENCRYPT_ERROR: 'Session key encryption failed',
      AES_UNWRAP_ERROR: 'Failed to unwrap AES session key',
      SESSION_KEY_DECRYPT_ERROR: 'Session key decryption failed',
      NO_SESSION_KEY: 'No session key available',
      MESSAGE_ENCRYPT_ERROR: 'Message encryption failed',
      INVALID_ROOM_DATA: 'Invalid room data received',
    };
    assert.deepEqual({ ...ERROR_MESSAGES }, table);
    for (const [code, message] of Object.entries(table)) {
      const err = RozidaRuroError.fromCode(code);
      assert.deepEqual([err.name, err.code, err.message], ['RozidaRuroError', code, message]);
    }
    assert.throws(() => RozidaRuroError.fromCode('UNKNOWN'), TypeError);
  });
});
