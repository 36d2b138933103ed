import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DesktopConnection, type ClientHooks } from './connection';
import { agentNames, bytes, desktopAddress, groupByRun, holdOf, readView, screenState, sections, statusWord, uptime, wallGroups, withToken, type Computer } from './fleet';

const comp = (over: Partial<Computer>): Computer => ({ ID: over.ID ?? 'c', Status: 'active', Class: 'desktop', ...over });

describe('desktop address', () => {
  it.each([
    ['wss endpoint used unchanged', ['http://127.0.0.1:8110/api/v1', 'r-1', 'ag 1', 'wss://x/vnc'], 'wss://x/vnc'],
    ['api base in ws form with the agent', ['http://127.0.0.1:8110/api/v1', 'r-1', 'ag 1', ''], 'ws://127.0.0.1:8110/api/v1/runs/r-1/desktop/vnc?agent_id=ag%201'],
    ['https becomes wss, no agent', ['https://mac.local:8110/api/v1', 'r/2', undefined, 'vnc://10.0.0.9:5900'], 'wss://mac.local:8110/api/v1/runs/r%2F2/desktop/vnc'],
  ] as const)('%s', (_n, args, want) => {
    expect(desktopAddress(...(args as unknown as [string, string, string | undefined, string]))).toBe(want);
  });
  it('replaces an existing token', () => {
    expect(withToken('ws://h/x?agent_id=a&token=old', 'new')).toBe('ws://h/x?agent_id=a&token=new');
    expect(withToken('ws://h/x', null)).toBe('ws://h/x');
  });
});

describe('words and figures', () => {
  it.each([
    [undefined, '—'], [0, '—'], [-5, '—'], [59, '<1m'], [60, '1m'], [3599, '59m'], [3725, '1h 2m'], [90000, '1d 1h'],
  ])('uptime %s reads %s', (s, want) => expect(uptime(s)).toBe(want));
  it.each([
    [0, '0 B'], [999, '1 KB'], [1_500_000, '2 MB'], [1_000_000_000, '1.00 GB'], [12_345_678_901, '12.35 GB'],
  ])('%s bytes read %s', (n, want) => expect(bytes(n)).toBe(want));
  it('status words, screen states and the stored view', () => {
    expect(['active', 'provisioning', 'suspended', 'stopped', 'failed', 'odd'].map((s) => statusWord(s).label)).toEqual(['Running', 'Starting', 'Paused', 'Stopped', 'Failed', 'Unknown']);
    expect(['active', 'provisioning', 'suspended', 'stopped', 'failed'].map(screenState)).toEqual(['live', 'provisioning', 'hibernated', 'terminated', 'terminated']);
    expect([readView('cards'), readView('table'), readView('grid'), readView(null)]).toEqual(['cards', 'table', 'table', 'table']);
  });
});

describe('sections and groups', () => {
  it('one failed, two active and one stopped computer', () => {
    const s = sections([
      comp({ ID: 'f', Status: 'failed' }),
      comp({ ID: 'a1', run_id: 'r1', task_title: 'Report', agents: ['Ada'] }),
      comp({ ID: 'a2', run_id: 'r1', agents: ['Ada', 'Bo'] }),
      comp({ ID: 's', Status: 'stopped' }),
    ]);
    expect(s.map((x) => [x.title, x.computers.length])).toEqual([['Needs attention', 1], ['Active', 2], ['Stopped', 1]]);
    expect(s[1].groups).toHaveLength(1);
    expect(s[1].groups[0]).toMatchObject({ title: 'Report', agents: ['Ada', 'Bo'] });
  });
  it('groups holding an active computer come first; untitled groups are named by what they have', () => {
    const g = groupByRun([
      comp({ ID: 'x', Status: 'provisioning' }),
      comp({ ID: 'y', Status: 'suspended', run_id: 'r2' }),
      comp({ ID: 'z', Status: 'active', run_id: 'r3', task_title: 'f3a9c2d1e0b4a5c6' }),
    ]);
    expect(g.map((x) => x.title)).toEqual(['Unavailable task', 'Not attached to a run', 'Task run']);
  });
  it('the wall keeps live desktops of the run, sorted by name', () => {
    const cs = [comp({ ID: '1', run_id: 'r', agent_name: 'Zed' }), comp({ ID: '2', run_id: 'r', agent_name: 'Amy' }), comp({ ID: '3', run_id: 'q', Class: 'base' }), comp({ ID: '4', run_id: 'q', Status: 'stopped' })];
    const w = wallGroups(cs, null, (c) => String(c.agent_name));
    expect(w.map((g) => [g.title, g.desktops.map((d) => d.ID)])).toEqual([['Untitled run', ['2', '1']]]);
    expect(wallGroups(cs, 'q', () => '')).toEqual([]);
  });
  it("a step named by the server's manager label reads by the window's name", () => {
    expect(agentNames(comp({ agents: ['Murvo Manager', 'Vera'], agent_name: 'Vera' }))).toEqual(['Fenwy Manager', 'Vera']);
  });
  it('control of a computer is its hold', () => {
    const holds = [{ computer_id: 'c1', run_id: 'r', agent_id: '', user_id: 'u2', since: '', mine: false }];
    expect(holdOf(holds, 'c1')?.mine).toBe(false);
    expect(holdOf(holds, 'c2')).toBeNull();
  });
});

describe('desktop connection', () => {
  let now = 0;
  let clients: { hooks: ClientHooks; url: string; viewOnly: boolean; closed: boolean }[];
  let waits: number[];
  const flush = () => new Promise<void>((r) => queueMicrotask(r)).then(() => new Promise<void>((r) => queueMicrotask(r)));
  const make = () =>
    new DesktopConnection('ws://h/api/v1/runs/r/desktop/vnc', true, {
      token: async () => 'tok',
      now: () => now,
      onWait: (ms) => waits.push(ms),
      create: (url, viewOnly, hooks) => {
        const c = { hooks, url, viewOnly, closed: false };
        clients.push(c);
        return { client: { get viewOnly() { return c.viewOnly; }, set viewOnly(v) { c.viewOnly = v; }, disconnect: () => (c.closed = true) }, remove: () => {} };
      },
    });
  beforeEach(() => {
    vi.useFakeTimers();
    now = 0;
    clients = [];
    waits = [];
  });
  afterEach(() => vi.useRealTimers());
  const advance = async (ms: number) => {
    now += ms;
    await vi.advanceTimersByTimeAsync(ms);
    await flush();
  };

  it('waits 500, 1000, 2000, 4000, 8000 ms, then 10000 ms; a steady connection resets', async () => {
    const c = make();
    await c.connect();
    expect(clients[0].url).toBe('ws://h/api/v1/runs/r/desktop/vnc?token=tok');
    for (let i = 0; i < 7; i++) {
      clients[clients.length - 1].hooks.onDisconnect(false);
      await advance(waits[waits.length - 1]);
    }
    expect(waits).toEqual([500, 1000, 2000, 4000, 8000, 10000, 10000]);
    // An event of an earlier attempt changes nothing.
    clients[0].hooks.onDisconnect(false);
    expect(waits).toHaveLength(7);
    // Up for 6 s, then dropped: the next wait is 500 ms again.
    clients[clients.length - 1].hooks.onConnect();
    await advance(6000);
    clients[clients.length - 1].hooks.onDisconnect(true);
    expect(waits[waits.length - 1]).toBe(500);
    c.close();
  });

  it('a connect that never completes retries after 20 s; a wake-up connects at once; view-only follows without a new client', async () => {
    const c = make();
    await c.connect();
    await advance(20000);
    expect(waits).toEqual([500]);
    c.wake();
    await flush();
    expect(clients).toHaveLength(2);
    clients[1].hooks.onConnect();
    c.setViewOnly(false);
    expect(clients[1].viewOnly).toBe(false);
    c.wake(); // connected: nothing happens
    await flush();
    expect(clients).toHaveLength(2);
    c.close();
    expect(clients[1].closed).toBe(true);
    await advance(30000);
    expect(clients).toHaveLength(2);
  });
});
