// Writes vectors.json: keys and tokens made with the independent `jose`
// library, which the C++ tests of pkg/jwt check against.
// Run from the repository root: node pkg/jwt/testdata/make_vectors.mjs
import { createRequire } from 'node:module';
import { writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../../../standins/package.json'));
const jose = await import(require.resolve('jose'));

const ec = await jose.generateKeyPair('ES256', { extractable: true });
const rsa = await jose.generateKeyPair('RS256', { extractable: true, modulusLength: 2048 });
const ecJwk = { ...(await jose.exportJWK(ec.publicKey)), kid: 'ec-1', use: 'sig', alg: 'ES256' };
const rsaJwk = { ...(await jose.exportJWK(rsa.publicKey)), kid: 'rsa-1', use: 'sig', alg: 'RS256' };
const rsaPem = await jose.exportPKCS8(rsa.privateKey);

const claims = {
  sub: 'user-1', email: 'ada@example.test', roles: ['admin', 7, 'viewer'],
  org_id: 'org-1', iss: 'https://auth.test', iat: 1700000000, nbf: 1700000000, exp: 2000000000,
};
const sign = (key, alg, kid) =>
  new jose.CompactSign(new TextEncoder().encode(JSON.stringify(claims)))
    .setProtectedHeader(kid ? { alg, kid, typ: 'JWT' } : { alg, typ: 'JWT' })
    .sign(key);

const hsSecret = 'step-secret-0123456789';
const out = {
  claims_json: JSON.stringify(claims),
  jwks: { keys: [ecJwk, rsaJwk] },
  rsa_private_pem: rsaPem,
  es256: await sign(ec.privateKey, 'ES256', 'ec-1'),
  rs256: await sign(rsa.privateKey, 'RS256', 'rsa-1'),
  hs_secret: hsSecret,
  hs256: await sign(new TextEncoder().encode(hsSecret), 'HS256'),
  hs384: await sign(new TextEncoder().encode(hsSecret), 'HS384'),
  hs512: await sign(new TextEncoder().encode(hsSecret), 'HS512'),
};
writeFileSync(path.join(here, 'vectors.json'), JSON.stringify(out, null, 2) + '\n');
