'use strict';
// Independent ML-DSA (FIPS 204) and Ed25519ph (RFC 8032) for the simulated HSM and the
// tests, which OpenSSL 3.0 lacks. One JSON request a line on standard input, one JSON
// answer a line on standard output, in order; byte strings travel as hex.
//
//   {"op":"mldsa_keygen","set":65}                          -> {"public":..,"secret":..}
//   {"op":"mldsa_sign","set":65,"secret":..,"data":..,"mu":false}   -> {"signature":..}
//   {"op":"mldsa_verify","set":65,"public":..,"data":..,"signature":..,"mu":false} -> {"valid":true}
//   {"op":"ed25519ph_sign","secret":..,"hash":..}           -> {"signature":..}
//   {"op":"ed25519ph_verify","public":..,"hash":..,"signature":..}  -> {"valid":false}
// ("mu": the data is the message representative itself; "hash": the SHA-512 of the message.)
// A request that cannot be served answers {"error":"..."}.

// Node 18 (Debian 12) has Web Crypto only as a module; the packages draw random bytes from
// the global one, so it must exist before they load.
if (!globalThis.crypto) globalThis.crypto = require('crypto').webcrypto;

const readline = require('readline');
const { ml_dsa44, ml_dsa65, ml_dsa87 } = require('@noble/post-quantum/ml-dsa');
const { ed25519ph } = require('@noble/curves/ed25519');
const { twistedEdwards } = require('@noble/curves/abstract/edwards');

const sets = { 44: ml_dsa44, 65: ml_dsa65, 87: ml_dsa87 };
// Ed25519ph over a hash the caller made: the prehash step is the identity, dom2 keeps flag 1.
const ed25519phOfHash = twistedEdwards({ ...ed25519ph.CURVE, prehash: (hash) => hash });

const bytes = (hex, name) => {
  if (typeof hex !== 'string' || hex.length % 2 !== 0 || !/^[0-9a-fA-F]*$/.test(hex)) {
    throw new Error(`${name} is not hex`);
  }
  return Uint8Array.from(Buffer.from(hex, 'hex'));
};
const hex = (b) => Buffer.from(b).toString('hex');
const mldsa = (set) => {
  const scheme = sets[set];
  if (!scheme) throw new Error(`no ML-DSA parameter set ${set}`);
  return scheme;
};
const hash64 = (r) => {
  const h = bytes(r.hash, 'hash');
  if (h.length !== 64) throw new Error('an Ed25519ph hash is 64 bytes');
  return h;
};

function serve(r) {
  switch (r.op) {
    case 'mldsa_keygen': {
      const pair = mldsa(r.set).keygen(r.seed === undefined ? undefined : bytes(r.seed, 'seed'));
      return { public: hex(pair.publicKey), secret: hex(pair.secretKey) };
    }
    case 'mldsa_sign': {
      const s = mldsa(r.set);
      const secret = bytes(r.secret, 'secret');
      const data = bytes(r.data, 'data');
      return { signature: hex(r.mu ? s.internal.sign(secret, data, undefined, true) : s.sign(secret, data)) };
    }
    case 'mldsa_verify': {
      const s = mldsa(r.set);
      const pub = bytes(r.public, 'public');
      const data = bytes(r.data, 'data');
      const sig = bytes(r.signature, 'signature');
      return { valid: r.mu ? s.internal.verify(pub, data, sig, true) : s.verify(pub, data, sig) };
    }
    case 'ed25519ph_sign':
      return { signature: hex(ed25519phOfHash.sign(hash64(r), bytes(r.secret, 'secret'))) };
    case 'ed25519ph_verify':
      return { valid: ed25519phOfHash.verify(bytes(r.signature, 'signature'), hash64(r), bytes(r.public, 'public')) };
    default:
      throw new Error(`unknown op ${r.op}`);
  }
}

const lines = readline.createInterface({ input: process.stdin, terminal: false });
lines.on('line', (line) => {
  let answer;
  try {
    answer = serve(JSON.parse(line));
  } catch (e) {
    answer = { error: String(e && e.message ? e.message : e) };
  }
  process.stdout.write(JSON.stringify(answer) + '\n');
});
