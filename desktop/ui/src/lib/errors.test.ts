import { describe, expect, it } from 'vitest';
import { MurvoApiError, UNREACHABLE, apiErrorFrom, errorText } from './errors';

describe('apiErrorFrom', () => {
  const long = 'x'.repeat(300);
  it.each([
    [404, '{"error":"no such skill"}', 'no such skill', 'not_found'],
    [404, '{"error":"not_found","message":"Task not found"}', 'Task not found', 'not_found'],
    [409, '{"error":"drive is in use by a run","code":"conflict"}', 'drive is in use by a run', 'conflict'],
    [401, '{"code":"unauthorized","error":"Invalid or expired token."}', 'Invalid or expired token.', 'unauthorized'],
    [401, '', 'Your session expired. Sign in again.', 'unauthorized'],
    [502, '  gateway went away  ', 'gateway went away', 'upstream_failed'],
    [502, '<html><body>Bad gateway</body></html>', "A service Fenwy depends on didn't respond. Try again shortly.", 'upstream_failed'],
    [500, '', 'Something went wrong on our side. Try again.', 'internal'],
    [503, '', 'This is unavailable right now. Try again shortly.', 'unavailable'],
    [418, '', 'The request failed (418). Try again.', 'request_failed'],
    [400, long, "That request wasn't valid. Check what you entered and try again.", 'bad_request'],
    [400, 'first line\nsecond line', "That request wasn't valid. Check what you entered and try again.", 'bad_request'],
  ])('%i %j', (status, body, message, code) => {
    const e = apiErrorFrom(status, body);
    expect(e).toBeInstanceOf(MurvoApiError);
    expect(e.name).toBe('MurvoApiError');
    expect([e.status, e.message, e.code]).toEqual([status, message, code]);
  });

  it('keeps a JSON body and leaves a plain one out', () => {
    expect(apiErrorFrom(409, '{"error":"x y","card":{"v":2}}').body).toEqual({ error: 'x y', card: { v: 2 } });
    expect(apiErrorFrom(502, 'plain').body).toBeUndefined();
  });
});

describe('errorText', () => {
  it.each([
    [apiErrorFrom(404, '{"error":"no such skill"}'), 'no such skill'],
    [new TypeError('Failed to fetch'), UNREACHABLE],
    [new Error('connect ECONNREFUSED 127.0.0.1:1'), UNREACHABLE],
    [new Error('something odd'), 'something odd'],
    [new Error(''), 'fallback'],
    ['a thrown text', 'a thrown text'],
    [42, 'fallback'],
  ])('%s', (err, want) => {
    expect(errorText(err, 'fallback')).toBe(want);
  });
});
