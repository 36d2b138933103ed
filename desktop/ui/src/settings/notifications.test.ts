import { describe, expect, it } from 'vitest';
import { formatDollars } from '../app/Balance';
import { appPath, askItem, base64UrlBytes, deviceName, newArrivals, relativeTime, shownItem, soundOf, type Notice } from './notifications';

const n = (over: Partial<Notice>): Notice => ({ id: 'n', title: 't', isRead: false, ...over });

describe('shown items', () => {
  it.each([
    [{ type: 'run', data: { kind: 'completed' } }, 'done', 'done'],
    [{ type: 'run', data: { kind: 'failed' } }, 'failed', 'failed'],
    [{ type: 'run', data: { kind: 'started' } }, 'run', 'run'],
    [{ type: 'ask', data: { kind: 'policy' } }, 'permission', 'ask'],
    [{ type: 'ask', data: null }, 'question', 'question'],
  ] as const)('%o has tone %s and sound %s', (over, tone, sound) => {
    expect(shownItem(n(over as Partial<Notice>)).tone).toBe(tone);
    expect(soundOf(n(over as Partial<Notice>))).toBe(sound);
  });
  it.each([
    ['/tasks?task=1', '/tasks?task=1'],
    ['https://evil.example/x', null],
    ['//evil.example/x', null],
    ['/\\evil.example', null],
    ['tasks', null],
    [undefined, null],
  ])('an action address %s opens %s', (url, want) => expect(appPath(url)).toBe(want));
  it.each([
    [5, 'just now'], [42, '42s ago'], [89, '1m ago'], [150, '3m ago'], [3569, '59m ago'], [3599, '1h ago'], [5400, '2h ago'],
  ])('%s s ago reads %s', (s, want) => expect(relativeTime(new Date(1_000_000_000 - s * 1000).toISOString(), 1_000_000_000)).toBe(want));
  it('an unreadable time is empty; asks stand in without a service', () => {
    expect(relativeTime('soon')).toBe('');
    const item = askItem({ ID: 'a1', Kind: 'policy', Question: 'May I push?', task_title: 'Ship it', task_id: 't 1' }, new Set());
    expect(item).toMatchObject({ title: 'Permission needed', detail: 'Ship it — May I push?', href: '/tasks?task=t%201', unread: true, when: '' });
    expect(askItem({ ID: 'a2', Kind: 'question', Question: 'Which?' }, new Set(['a2']))).toMatchObject({ title: 'An agent asked a question', detail: 'Which?', href: null, unread: false });
  });
});

describe('new arrivals', () => {
  it('the first load raises nothing; a later one chimes for the policy item first', () => {
    const first = [n({ id: 'a' }), n({ id: 'b', isRead: true })];
    expect(newArrivals(null, first)).toEqual({ fresh: [], chime: null });
    const later = [n({ id: 'c', type: 'ask' }), n({ id: 'd', data: { kind: 'policy' } }), n({ id: 'e', isRead: true }), ...first];
    const r = newArrivals(new Set(['a', 'b']), later);
    expect(r.fresh.map((x) => x.id)).toEqual(['c', 'd']);
    expect(r.chime?.id).toBe('d');
  });
});

describe('web push and balances', () => {
  it.each([
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605 Version/17 Safari/605', 'Safari on macOS'],
    ['Mozilla/5.0 (Windows NT 10.0) Chrome/126 Safari/537 Edg/126', 'Edge on Windows'],
    ['Mozilla/5.0 (X11; Linux x86_64) Chrome/126 Safari/537', 'Chrome on Linux'],
    ['Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) Safari/604', 'Safari on iOS'],
    ['curl/8', 'Browser'],
  ])('%s is %s', (ua, want) => expect(deviceName(ua)).toBe(want));
  it('decodes a base64url key', () => {
    expect([...base64UrlBytes('-_8')]).toEqual([251, 255]);
    expect(base64UrlBytes('BAYTQ8rUu_S4pRrKS2eSLoOESB4F7B4AwQBEW6NhxN5uHbChbvaFcOULqLH7zuy3OtaA94LGMNhUGzbpvAzbmTA')).toHaveLength(65);
  });
  it.each([
    ['1999999999', 2, '$1.99'], [1_000_000_000_000, 2, '$1,000.00'], ['-2500000000', 2, '-$2.50'], [5, 2, '$0.01'], [0, 2, '$0.00'],
    ['1234560000000', 2, '$1,234.56'], ['abc', 2, '$0.00'], ['1500000', 4, '$0.0015'], ['1', 9, '$0.000000001'], ['2500000000', 12, '$2.50'],
  ])('%s billionths at %s digits read %s', (amount, d, want) => expect(formatDollars(amount, d)).toBe(want));
});
