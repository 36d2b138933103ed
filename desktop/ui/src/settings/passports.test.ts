import { describe, expect, it } from 'vitest';
import { anyExpired, counts, decide, historyCount, historyIntact, leftMs, permissionLabel, servicesOf, sinceClosed, timeLeft, toView, usageLine } from './passports';

const base = { id: 'p1', agent_id: 'a1', agent_name: 'Ada', task: 'Fix it', status: 'ask', minutes: 10, caps: { steps: 5, tokens: 1000, spend: 0 }, used: { steps: 1, spend: 0 }, created_at: '2026-01-01T00:00:00Z' };

describe('passports', () => {
  it.each([
    ['github.pr.create', 'Open pull requests'], ['drive.read:/reports', 'Read drive · /reports'], ['google.gmail.draft:me@x.test', 'Write Gmail drafts to · me@x.test'], ['weird.scope', 'weird.scope'],
  ])('%s reads %s', (s, label) => expect(permissionLabel(s)).toBe(label));
  it('services come from the first part of a scope, in order, once each', () => {
    expect(servicesOf(['google.drive.read', 'drive.read:/reports', 'github.repo.read', 'google:x'])).toEqual(['google', 'github']);
    expect(servicesOf(['drive.read:/reports'])).toEqual([]);
  });
  it('a choice for every scope decides: some approved go alone, none approved rejects', () => {
    const scopes = ['github.repo.read', 'github.pr.create', 'github.contents.write'];
    expect(decide(scopes, { 'github.repo.read': 'approve' })).toBeNull();
    expect(decide(scopes, { 'github.repo.read': 'reject', 'github.pr.create': 'approve', 'github.contents.write': 'reject' })).toEqual({ call: 'approve', scopes: ['github.pr.create'] });
    expect(decide(scopes, { 'github.repo.read': 'reject', 'github.pr.create': 'reject', 'github.contents.write': 'reject' })).toEqual({ call: 'reject' });
  });
  it('time left never goes below 0:00, and a passed expiry asks for a reload', () => {
    const p = toView({ ...base, status: 'active', scopes: ['github.repo.read'], allowed: ['github.repo.read'], issued_at: '2026-01-01T00:00:00Z', expires_at: '2026-01-01T00:10:00Z' });
    const t = Date.parse('2026-01-01T00:08:55.5Z');
    expect(timeLeft(leftMs(p, t))).toBe('1:04');
    expect(timeLeft(leftMs(p, t + 3600_000))).toBe('0:00');
    expect(anyExpired([p], t)).toBe(false);
    expect(anyExpired([p], Date.parse('2026-01-01T00:10:00Z'))).toBe(true);
  });
  it('money shows only with a spend cap; closing time reads in minutes; counts follow granted scopes once issued', () => {
    expect(usageLine(toView(base))).toBe('1/5 steps');
    expect(usageLine(toView({ ...base, caps: { steps: 5, spend: 20 }, used: { steps: 2, spend: 1.5 } }), 'en-US')).toBe('2/5 steps · $1.5 of $20');
    expect(sinceClosed(0, 59_000)).toBe('just now');
    expect(sinceClosed(0, 185_000)).toBe('3 min ago');
    const asking = toView({ ...base, scopes: ['github.repo.read', 'google.drive.read'] });
    const issued = toView({ ...base, id: 'p2', status: 'active', scopes: ['github.repo.read', 'google.drive.read'], allowed: ['google.drive.read'], issued_at: '2026-01-01T00:00:00Z' });
    expect(counts([asking, issued], 'github')).toEqual({ active: 0, asking: 1 });
    expect(counts([asking, issued], 'google')).toEqual({ active: 1, asking: 1 });
  });
  it.each([
    [0, '0 entries', 'All 0 signatures and links check out.'],
    [1, '1 entry', "The one entry's signature and link check out."],
    [2, '2 entries', 'All 2 signatures and links check out.'],
  ])('a history of %i reads "%s" and, checked, "%s"', (n, overview, intact) => {
    expect(historyCount(n)).toBe(overview);
    expect(historyIntact(n)).toBe(intact);
  });
});
