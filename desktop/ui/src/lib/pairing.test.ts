import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { checkComputerReachable, formEncode, pairingCode, readPairingCode } from './pairing';
import { readableModel, previewPrompt, PREVIEW_PHRASES } from '../settings/VoiceCard';

const FP = 'q1JmJ3E0m8o8T7nX9oS0z6r2fLw4yZQG6uVx7Yb5c0A=';

describe('the pairing code', () => {
  it('carries the https address, the name and the pin, form-encoded, and reads back to them', () => {
    const code = pairingCode({ ip: '192.168.1.20', port: 8110, name: 'Studio Mac', fp: FP });
    expect(code).toBe(`murvo-pair:v1?url=https%3A%2F%2F192.168.1.20%3A8110&name=Studio+Mac&fp=${formEncode(FP)}`);
    expect(formEncode(FP)).toBe('q1JmJ3E0m8o8T7nX9oS0z6r2fLw4yZQG6uVx7Yb5c0A%3D');
    expect(readPairingCode(code)).toEqual({ url: 'https://192.168.1.20:8110', name: 'Studio Mac', fp: FP });
    expect(formEncode('Ünïcode Mac')).toBe('%C3%9Cn%C3%AFcode+Mac');
  });

  const fp = encodeURIComponent(FP);
  it.each([
    // Another version is read when its url is valid.
    [`murvo-pair:v2?url=https%3A%2F%2F10.0.0.5%3A8110&name=Studio+Mac&fp=${fp}`, { url: 'https://10.0.0.5:8110', name: 'Studio Mac', fp: FP }],
    [`murvo-pair:v1?url=https%3A%2F%2F10.0.0.5%3A8110&fp=${fp}`, { url: 'https://10.0.0.5:8110', name: '', fp: FP }],
    // Plain http only for this device itself, and then without a pin.
    ['murvo-pair:v1?url=http%3A%2F%2F127.0.0.1%3A8110', { url: 'http://127.0.0.1:8110', name: '', fp: '' }],
    ['murvo-pair:v1?url=http%3A%2F%2F10.0.0.5%3A8110&name=Studio+Mac', null],
    [`murvo-pair:v1?url=http%3A%2F%2F10.0.0.5%3A8110&fp=${fp}`, null],
    // An https address without a pin, or with something else in its place.
    ['murvo-pair:v1?url=https%3A%2F%2F10.0.0.5%3A8110', null],
    ['murvo-pair:v1?url=https%3A%2F%2F10.0.0.5%3A8110&fp=abc', null],
    // A path or trailing "/", no prefix, no url.
    [`murvo-pair:v1?url=https%3A%2F%2F10.0.0.5%3A8110%2F&fp=${fp}`, null],
    [`murvo-pair:v1?url=https%3A%2F%2F10.0.0.5%3A8110%2Fx&fp=${fp}`, null],
    [`pair:v1?url=https%3A%2F%2F10.0.0.5%3A8110&fp=${fp}`, null],
    ['murvo-pair:v1?name=Studio+Mac', null],
  ])('%s', (text, want) => {
    expect(readPairingCode(text)).toEqual(want);
  });
});

describe('checkComputerReachable', () => {
  let server: Server;
  let status = 200;
  let delay = 0;
  let base = '';
  beforeAll(async () => {
    server = createServer((req, res) => {
      setTimeout(() => {
        res.writeHead(req.url === '/health' ? status : 404);
        res.end('{}');
      }, delay);
    });
    await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
    base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  });
  afterAll(() => new Promise<void>((r) => server.close(() => r())));

  it('takes a 2xx of "/health" within the time, and nothing else', async () => {
    status = 204;
    expect(await checkComputerReachable(base)).toBe(true);
    status = 503;
    expect(await checkComputerReachable(base)).toBe(false);
    status = 200;
    delay = 300;
    expect(await checkComputerReachable(base, 100)).toBe(false);
    delay = 0;
    expect(await checkComputerReachable('http://127.0.0.1:1')).toBe(false);
  });
});

describe('the voice settings', () => {
  it('reads model ids and words the preview', () => {
    expect(readableModel('models/gemini-live-2.5-flash-native-audio')).toBe('Gemini Live 2.5 Flash Native Audio');
    expect(previewPrompt(1)).toBe(`Please say the following text exactly: "${PREVIEW_PHRASES[1]}"`);
  });
});
