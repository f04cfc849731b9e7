// Throwaway self-signed certificates for the suites that serve TLS.
import { spawnSync } from 'node:child_process';
import { X509Certificate } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

// Writes a fresh RSA key and a one-day certificate for 127.0.0.1 into `dir`
// under the given file names. Returns their paths, the certificate's PEM (to
// trust it as a CA) and its SHA-256 fingerprint.
export function makeCertificate(dir, { certFile = 'cert.pem', keyFile = 'key.pem', commonName = '127.0.0.1' } = {}) {
  const cert = join(dir, certFile);
  const key = join(dir, keyFile);
  const made = spawnSync(
    'openssl',
    [
      'req',
      '-x509',
      '-newkey',
      'rsa:2048',
      '-nodes',
      '-keyout',
      key,
      '-out',
      cert,
      '-days',
      '1',
      '-subj',
      `/CN=${commonName}`,
      '-addext',
      'subjectAltName=IP:127.0.0.1',
    ],
    { encoding: 'utf8' },
  );
  if (made.status !== 0) throw new Error(`openssl could not make a certificate: ${made.error ?? made.stderr}`);
  const pem = readFileSync(cert);
  return { cert, key, pem, fingerprint: new X509Certificate(pem).fingerprint256 };
}
