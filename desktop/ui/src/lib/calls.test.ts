import { describe, expect, it } from 'vitest';
import { MurvoApiError } from './errors';
import { portraitSeedsVersion, portraitSeedFor } from './portraitSeeds';
import { ServerClient } from './server';
import { TokenStore } from './tokens';
import { jwt } from './jwt.testing';

// What each call puts on the wire: method, path, query, body and type. The
// reply is scripted per call, so the same table checks the result handling.
interface Sent {
  method: string;
  url: string;
  type: string | null;
  auth: string | null;
  body: string | null;
  form?: [string, string][];
}

function client(reply: (n: number) => Response = () => new Response('{}', { status: 200 }), refreshed: string | null = null) {
  const sent: Sent[] = [];
  let refreshes = 0;
  const store = new TokenStore(async () => {
    refreshes++;
    return refreshed;
  });
  store.setAccessToken(jwt({ exp: Math.floor(Date.now() / 1000) + 3600 }));
  const fetcher = async (input: RequestInfo | URL, init?: RequestInit) => {
    const h = new Headers(init?.headers);
    const body = init?.body;
    sent.push({
      method: init?.method ?? 'GET',
      url: String(input).replace('http://127.0.0.1:7001/api/v1', ''),
      type: h.get('Content-Type'),
      auth: h.get('Authorization'),
      body: typeof body === 'string' ? body : body == null ? null : '<form>',
      form: body instanceof FormData ? [...body.entries()].map(([k, v]) => [k, typeof v === 'string' ? v : `file:${v.name}`]) : undefined,
    });
    return reply(sent.length);
  };
  return { c: new ServerClient(7001, store, fetcher as typeof fetch), sent, refreshes: () => refreshes };
}

describe('server calls on the wire', () => {
  const file = new File(['x'], 'notes.txt');
  const rows: [string, (c: ServerClient) => Promise<unknown>, Partial<Sent>][] = [
    ['bare voice session has no body', (c) => c.createVoiceSession(), { method: 'POST', url: '/voice/session', body: null }],
    ['voice session sends only given keys', (c) => c.createVoiceSession(undefined, { mode: 'dictation' }), { body: '{"mode":"dictation"}' }],
    ['delete without force', (c) => c.deleteTask('t 1'), { method: 'DELETE', url: '/tasks/t%201' }],
    ['delete with force', (c) => c.deleteTask('t1', true), { url: '/tasks/t1?force=true' }],
    ['asks default to open', (c) => c.listAsks(), { url: '/asks?status=open' }],
    ['agents for a task', (c) => c.listAgents('a/b'), { url: '/agents?task_id=a%2Fb' }],
    ['agents without a task', (c) => c.listAgents(), { url: '/agents' }],
    ['create leaves out absent options', (c) => c.createTask(undefined, 'T', 'B', undefined, { driveId: 'd1' }), { body: '{"title":"T","brief":"B","drive_id":"d1"}' }],
    ['directive keys', (c) => c.sendDirective('t1', 'go', false), { url: '/tasks/t1/directives', body: '{"body":"go","stop":false}' }],
    ['restart sends fresh', (c) => c.restartTask('t1'), { body: '{"fresh":false}' }],
    ['pause has no body', (c) => c.pauseTask('t1'), { method: 'POST', body: null, type: 'application/json' }],
    ['drive file path in the query', (c) => c.listDriveFiles('d1'), { url: '/drives/d1/files?path=' }],
    ['command without files is JSON', (c) => c.postCommand({ text: '/new x' }), { body: '{"text":"/new x"}' }],
    ['card patch', (c) => c.patchChatCard('c1', { a: 1 }, 4), { method: 'PATCH', body: '{"content":{"a":1},"expected_version":4}' }],
    ['takeover agent in the query', (c) => c.takeOverDesktop('r1', 'ag'), { url: '/runs/r1/desktop/takeover?agent_id=ag' }],
    ['google e-mail encoded', (c) => c.disconnectGoogle('a+b@x.test'), { method: 'DELETE', url: '/integrations/google/a%2Bb%40x.test' }],
  ];
  it.each(rows)('%s', async (_name, call, want) => {
    const { c, sent } = client();
    await call(c);
    expect(sent).toHaveLength(1);
    expect(sent[0]).toMatchObject(want);
  });

  it('attachments go as a form: text, context, one files part each', async () => {
    const { c, sent } = client();
    await c.postCommand({ text: 'look' }, [file, new File(['y'], 'b.png')]);
    await c.sendAgentMessage('a1', 'hi', [file]);
    expect(sent[0].type).toBeNull();
    expect(sent[0].form).toEqual([['text', 'look'], ['context', '{}'], ['files', 'file:notes.txt'], ['files', 'file:b.png']]);
    expect(sent[1].form).toEqual([['text', 'hi'], ['files', 'file:notes.txt']]);
  });

  it('a 204 ends a removal without a result', async () => {
    const { c } = client(() => new Response(null, { status: 204 }));
    expect(await c.disconnectGitHub(42)).toBeUndefined();
  });

  it('card calls resolve a 409 to the conflict record; plain calls fail on a 404', async () => {
    const { c } = client(() => new Response('{"error":"The card changed.","card":{"version":2}}', { status: 409 }));
    expect(await c.claimChatAction('c1', { kind: 'create_task', expected_version: 1, idempotency_key: 'k' })).toEqual({
      conflict: true,
      status: 409,
      message: 'The card changed.',
      card: { version: 2 },
    });
    const gone = client(() => new Response('', { status: 404 }));
    await expect(gone.c.listChatCards()).rejects.toBeInstanceOf(MurvoApiError);
  });

  it('file reads send no type and do not repeat after a 401', async () => {
    for (const read of [
      (c: ServerClient) => c.readDriveFile('d1', 'a b.md'),
      (c: ServerClient) => c.readDriveFileBlob('d1', 'x'),
      (c: ServerClient) => c.downloadArtifact('art1'),
    ]) {
      const { c, sent, refreshes } = client(() => new Response('', { status: 401 }), 'fresh');
      const err = await read(c).catch((e) => e);
      expect([err.status, sent.length, refreshes(), sent[0].type]).toEqual([401, 1, 0, null]);
      expect(sent[0].auth).toMatch(/^Bearer /);
    }
    const { c, sent } = client(() => new Response('# hi', { status: 200 }));
    expect(await c.readDriveFile('d1', 'a b.md')).toBe('# hi');
    expect(sent[0].url).toBe('/drives/d1/file?path=a%20b.md');
  });

  it('agent lists feed the portrait seeds; lists without seeds leave the version alone', async () => {
    const agents = [{ ID: 'a1', Name: ' Wren ', PortraitSeed: 'nova' }, { ID: 'a2', Name: 'Kit' }];
    const { c } = client(() => new Response(JSON.stringify({ agents }), { status: 200 }));
    const before = portraitSeedsVersion();
    expect((await c.listAgents()).agents).toEqual(agents);
    expect(portraitSeedsVersion()).toBe(before + 1);
    expect(portraitSeedFor('wren')).toBe('nova');
    await c.listAgents();
    const bare = client(() => new Response(JSON.stringify({ agents: [{ ID: 'a3', Name: 'Moss' }] }), { status: 200 }));
    await bare.c.listAgents();
    expect(portraitSeedsVersion()).toBe(before + 1);
  });
});
