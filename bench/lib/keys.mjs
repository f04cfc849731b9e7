// Real RSA-OAEP public keys (SPKI, Base64) for the load generator's joins,
// one per line in `dir`/public-keys.txt; returns the file's path.
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';

export async function makeKeys(dir, count = 4) {
  const keys = [];
  for (let i = 0; i < count; i++) {
    const pair = await crypto.subtle.generateKey(
      { name: 'RSA-OAEP', modulusLength: 2048, publicExponent: new Uint8Array([1, 0, 1]), hash: 'SHA-256' },
      true,
      ['encrypt', 'decrypt'],
    );
    keys.push(Buffer.from(await crypto.subtle.exportKey('spki', pair.publicKey)).toString('base64'));
  }
  const file = join(dir, 'public-keys.txt');
  writeFileSync(file, `${keys.join('\n')}\n`);
  return file;
}
