import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';

// The hand-off only needs the window's events; the stand-in is removed after,
// so files that run later in this worker see no window at all.
beforeAll(() => {
  vi.stubGlobal('window', new EventTarget());
});
afterAll(() => {
  vi.unstubAllGlobals();
});

describe('prefill hand-off', () => {
  it('a pending prefill is taken once by its own form; later ones arrive by event', async () => {
    const { publishPrefill, subscribePrefill, takePrefill } = await import('./prefill');
    publishPrefill({ form: 'task', fields: { title: 'A' } });
    expect(takePrefill('skill')).toBeNull();
    const got: unknown[] = [];
    const off = subscribePrefill('task', (f) => got.push(f));
    expect(got).toEqual([{ title: 'A' }]);
    expect(takePrefill('task')).toBeNull();
    publishPrefill({ form: 'skill', fields: { name: 'x' } });
    publishPrefill({ form: 'task', fields: { title: 'B' } });
    expect(got).toEqual([{ title: 'A' }, { title: 'B' }]);
    expect(takePrefill('task')).toBeNull(); // the subscriber cleared it
    off();
    publishPrefill({ form: 'task', fields: { title: 'C' } });
    expect(got).toHaveLength(2);
    expect(takePrefill('task')?.fields).toEqual({ title: 'C' });
  });
});
