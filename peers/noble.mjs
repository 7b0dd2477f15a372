// Independent check of zarnet's signing keys: @noble/curves verifies the Ed25519 and
// ECDSA P-256 signatures that zarnet made for random keys and messages, and must produce
// the very same bytes (both schemes are deterministic; P-256 in low-S form).
//
// usage: node noble.mjs <path to zarnet-proto-sign-tool>
// ZARNET_PEER_SEED=<hex> repeats a run.

import { spawnSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { ed25519 } from '@noble/curves/ed25519';
import { p256 } from '@noble/curves/nist';

const tool = process.argv[2];
if (!tool) {
  console.error('usage: node noble.mjs <sign tool>');
  process.exit(2);
}

const seed = process.env.ZARNET_PEER_SEED ?? randomBytes(16).toString('hex');
const sha256 = (bytes) => new Uint8Array(createHash('sha256').update(bytes).digest());
const hex = (bytes) => Buffer.from(bytes).toString('hex');
const unhex = (text) => new Uint8Array(Buffer.from(text, 'hex'));

// Reproducible randomness: SHA-256 of the seed and a counter.
let counter = 0;
function random(length) {
  const out = new Uint8Array(length);
  for (let at = 0; at < length; at += 32) {
    out.set(sha256(Buffer.from(`${seed}:${counter++}`)).subarray(0, length - at), at);
  }
  return out;
}
const randomInt = (below) => Buffer.from(random(4)).readUInt32BE(0) % below;

const n = p256.CURVE.n;
const toBigInt = (bytes) => BigInt('0x' + (hex(bytes) || '0'));

// A message whose SHA-256 is not below n: its RFC 6979 nonce is seeded with the hash
// reduced modulo n, which a signer that skips the reduction gets wrong.
const highHashMessage = new TextEncoder().encode('high hash c00001560491340');
if (toBigInt(sha256(highHashMessage)) < n) throw new Error('the high-hash message no longer hashes above n');

const cases = [];
const add = (algorithm, secret, message, why) => cases.push({ algorithm, secret, message, why });

add('ed25519', unhex('9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60'), new Uint8Array(), 'RFC 8032 test 1');
add('p256', unhex('c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721'), new TextEncoder().encode('sample'), 'RFC 6979 sample');
add('p256', unhex('c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721'), new TextEncoder().encode('test'), 'RFC 6979 test');
add('ed25519', new Uint8Array(32), random(40), 'zero seed');
add('ed25519', new Uint8Array(32).fill(0xff), random(40), 'all-ones seed');
add('p256', unhex('0000000000000000000000000000000000000000000000000000000000000001'), random(40), 'secret 1');
add('p256', unhex((n - 1n).toString(16)), random(40), 'secret n-1');
for (const algorithm of ['ed25519', 'p256']) {
  for (let i = 0; i < 4; ++i) add(algorithm, random(32), highHashMessage, 'high-hash message');
  for (let i = 0; i < 60; ++i) add(algorithm, random(32), random(randomInt(300)), 'random');
}

// Secrets outside 1..n-1 must be refused by both sides.
const refused = [
  { algorithm: 'p256', secret: new Uint8Array(32), why: 'secret 0' },
  { algorithm: 'p256', secret: unhex(n.toString(16)), why: 'secret n' },
  { algorithm: 'p256', secret: new Uint8Array(32).fill(0xff), why: 'secret 2^256-1' },
  { algorithm: 'ed25519', secret: new Uint8Array(31), why: '31-byte seed' },
];

const requests = [...cases, ...refused].map(
  (c) => `sign ${c.algorithm} ${hex(c.secret)} ${hex(c.message ?? new Uint8Array())}`,
);
const run = spawnSync(tool, [], { input: requests.join('\n') + '\n', encoding: 'utf8' });
if (run.status !== 0) {
  console.error(`sign tool failed (status ${run.status}): ${run.stderr}`);
  process.exit(1);
}
const answers = run.stdout.trimEnd().split('\n');
if (answers.length !== requests.length) {
  console.error(`sign tool gave ${answers.length} answers to ${requests.length} requests`);
  process.exit(1);
}

const failures = [];
const check = (ok, what, c) => {
  if (!ok) failures.push(`${what} [${c.why}; ${c.algorithm} secret ${hex(c.secret)} message ${hex(c.message ?? [])}]`);
};

cases.forEach((c, i) => {
  const [status, publicHex, signatureHex] = answers[i].split(' ');
  if (status !== 'ok') return check(false, `refused: ${answers[i]}`, c);
  const publicKey = unhex(publicHex);
  const signature = unhex(signatureHex);
  check(signature.length === 64, `signature has ${signature.length} bytes`, c);
  if (c.algorithm === 'ed25519') {
    check(publicHex === hex(ed25519.getPublicKey(c.secret)), 'public key differs', c);
    check(ed25519.verify(signature, c.message, publicKey), 'signature does not verify', c);
    check(signatureHex === hex(ed25519.sign(c.message, c.secret)), 'signature bytes differ', c);
  } else {
    const digest = sha256(c.message);
    const opts = { prehash: false, lowS: true };
    check(publicHex === hex(p256.getPublicKey(c.secret, true)), 'public key differs', c);
    check(p256.verify(signature, digest, publicKey, opts), 'signature does not verify', c);
    check(signatureHex === hex(p256.sign(digest, c.secret, opts).toCompactRawBytes()), 'signature bytes differ', c);
    check(toBigInt(signature.subarray(32)) <= n >> 1n, 's is in the upper half', c);
  }
  // The verifier must also be able to say no.
  const tampered = signature.slice();
  tampered[randomInt(64)] ^= 1 << randomInt(8);
  const verifies =
    c.algorithm === 'ed25519'
      ? ed25519.verify(tampered, c.message, publicKey)
      : p256.verify(tampered, sha256(c.message), publicKey, { prehash: false, lowS: true });
  check(!verifies, 'a tampered signature verifies', c);
});

refused.forEach((c, i) => {
  const answer = answers[cases.length + i];
  check(answer === 'error key bytes are invalid for this algorithm', `accepted: ${answer}`, c);
  if (c.algorithm === 'p256') check(!p256.utils.isValidPrivateKey(c.secret), 'noble accepts it', c);
});

if (failures.length > 0) {
  console.error(`${failures.length} failures (ZARNET_PEER_SEED=${seed}):`);
  for (const f of failures) console.error(`  ${f}`);
  process.exit(1);
}
console.log(`noble agrees on ${cases.length} signatures and ${refused.length} refused secrets (seed ${seed})`);
