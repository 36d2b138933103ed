import { describe, expect, it } from 'vitest';
import { countKey, failedTries, idempotencyKey, submitAction, type SubmitDeps } from './cardActions';
import type { ChatCard, ServerClient } from '../lib/server';

const card = (over: Partial<ChatCard> = {}): ChatCard => ({ ID: 'c1', Type: 'task_draft', Status: 'draft', ContentVersion: 3, Content: {}, Actions: [], ...over });

// A client whose three card calls are scripted; every call is recorded.
// claims answers the claims one after another (the last one repeats).
function fake(script: { claim?: unknown; claims?: unknown[]; complete?: unknown[] }) {
  const calls: [string, unknown][] = [];
  const completes = [...(script.complete ?? [])];
  const claims = [...(script.claims ?? [])];
  const client = {
    async claimChatAction(id: string, body: unknown) {
      calls.push(['claim', body]);
      if (script.claim instanceof Error) throw script.claim;
      return claims.length > 1 ? claims.shift() : (claims[0] ?? script.claim);
    },
    async completeChatAction(id: string, body: unknown) {
      calls.push(['complete', body]);
      const next = completes.shift();
      if (next instanceof Error) throw next;
      return next;
    },
  } as unknown as ServerClient;
  const seen: ChatCard[] = [];
  const deps: SubmitDeps = { client, actorName: 'Ada', onCardChange: (c) => seen.push(c), busy: new Map() };
  return { deps, calls, seen };
}

const claimed = (claimedFlag = true) => ({ action: { ID: 'a1' }, claimed: claimedFlag, card: card({ Status: 'draft' }) });

describe('card actions', () => {
  it('keys name the card, kind, version and the extra key', () => {
    expect(idempotencyKey(card(), 'create_task')).toBe('c1:create_task:3');
    expect(idempotencyKey(card(), 'approve_plan', 'v2')).toBe('c1:approve_plan:3:v2');
    expect(countKey(card({ Actions: [{ ID: 'x', CardID: 'c1', Kind: 'pause_run', Status: 'succeeded' }] }), 'pause_run', 'r1')).toBe('r1:2');
  });

  it('claims, performs and completes once: succeeded', async () => {
    const done = card({ Status: 'created' });
    const linked = card({ ID: 'c2', Type: 'task_stage' });
    const { deps, calls, seen } = fake({ claim: claimed(), complete: [{ action: { ID: 'a1' }, card: done, linked_card: linked }] });
    let performed = 0;
    const out = await submitAction(deps, card(), 'create_task', async () => {
      performed++;
      return { entityRefs: { task_id: 't1' }, cardStatus: 'created', appendCard: { type: 'task_stage', content: { title: 'T' }, entityRefs: { task_id: 't1' } } };
    }, { title: 'T' });
    expect(out.kind).toBe('succeeded');
    expect(performed).toBe(1);
    expect(calls[0][1]).toMatchObject({ kind: 'create_task', expected_version: 3, idempotency_key: 'c1:create_task:3', actor_name: 'Ada', input: { title: 'T' } });
    expect(calls[1][1]).toMatchObject({ status: 'succeeded', result_refs: { task_id: 't1' }, card_status: 'created', append_card: { type: 'task_stage', entity_refs: { task_id: 't1' } } });
    expect(seen.map((c) => c.ID)).toEqual(['c1', 'c1', 'c2']);
  });

  it('a second claim of the same revision performs nothing: already', async () => {
    const { deps, calls } = fake({ claim: claimed(false) });
    let performed = 0;
    const out = await submitAction(deps, card(), 'create_task', async () => void performed++);
    expect([out.kind, performed, calls.length]).toEqual(['already', 0, 1]);
  });

  it('a double click gets the in-progress sentence and sends no second claim', async () => {
    const { deps, calls } = fake({ claim: claimed(), complete: [{ action: {}, card: card() }] });
    let release!: () => void;
    const first = submitAction(deps, card(), 'create_task', () => new Promise<void>((r) => (release = r)));
    const second = await submitAction(deps, card(), 'create_task', async () => undefined);
    expect(second).toEqual({ kind: 'failed', message: 'This card already has an action in progress.' });
    release();
    expect((await first).kind).toBe('succeeded');
    expect(calls.filter((c) => c[0] === 'claim')).toHaveLength(1);
  });

  it('an outdated card is stale with the server sentence and its current version', async () => {
    const current = card({ ContentVersion: 4 });
    const { deps, seen } = fake({ claim: { conflict: true, status: 409, message: 'This card changed since you opened it. Review it again before continuing.', card: current } });
    const out = await submitAction(deps, card(), 'create_task', async () => undefined);
    expect(out).toMatchObject({ kind: 'stale', message: 'This card changed since you opened it. Review it again before continuing.' });
    expect(seen).toEqual([current]);
  });

  it('a refused step is recorded as failed with its safe sentence', async () => {
    const { deps, calls } = fake({ claim: claimed(), complete: [{ action: {}, card: card() }] });
    const refused = Object.assign(new Error('A task needs a title.'), {});
    const out = await submitAction(deps, card(), 'create_task', async () => {
      throw refused;
    });
    expect(out).toMatchObject({ kind: 'failed', message: 'A task needs a title.' });
    expect(calls[1][1]).toEqual({ status: 'failed', safe_error: 'A task needs a title.' });
  });

  it('a dropped connection leaves the action unconfirmed and records nothing', async () => {
    const { deps, calls } = fake({ claim: claimed() });
    const out = await submitAction(deps, card(), 'create_task', async () => {
      throw new TypeError('Failed to fetch');
    });
    expect(out).toMatchObject({ kind: 'unconfirmed', message: 'The connection dropped before this was confirmed. Reopen the conversation to check.' });
    expect(calls).toHaveLength(1);
  });

  it('a lost completion is unconfirmed; without a client nothing is sent', async () => {
    const { deps } = fake({ claim: claimed(), complete: [new TypeError('Failed to fetch')] });
    expect((await submitAction(deps, card(), 'cancel_draft', async () => ({ cardStatus: 'cancelled' }))).kind).toBe('unconfirmed');
    const none = await submitAction({ ...deps, client: null }, card(), 'cancel_draft', async () => undefined);
    expect(none).toEqual({ kind: 'failed', message: "Can't reach Fenwy. Make sure the app is running, then try again." });
    expect(deps.busy.size).toBe(0);
  });

  // A failed action is final: the same press again is claimed under the next
  // retry key, counted from the card's failed tries of that action only.
  const failed = (key: string, kind = 'approve_plan') => ({ ID: `f-${key}`, CardID: 'c1', Kind: kind, Status: 'failed', IdempotencyKey: key });
  it.each([
    ['no earlier tries', [], 0, 'c1:approve_plan:3:v1'],
    ['one failed try', [failed('c1:approve_plan:3:v1')], 1, 'c1:approve_plan:3:v1:retry1'],
    ['two failed tries', [failed('c1:approve_plan:3:v1'), failed('c1:approve_plan:3:v1:retry1')], 2, 'c1:approve_plan:3:v1:retry2'],
    [
      'failures of other versions, kinds and look-alike keys do not count',
      [failed('c1:approve_plan:3:v10'), failed('c1:approve_plan:2:v1'), failed('c1:request_plan_changes:3:v1', 'request_plan_changes'), failed('c1:approve_plan:3:v1:retry1x'), { ...failed('c1:approve_plan:3:v1'), Status: 'succeeded' }],
      0,
      'c1:approve_plan:3:v1',
    ],
  ])('retry keys: %s', (_label, actions, n, key) => {
    const c = card({ Actions: actions as ChatCard['Actions'] });
    expect(failedTries(c, 'approve_plan', 'v1')).toBe(n);
    expect(idempotencyKey(c, 'approve_plan', 'v1', failedTries(c, 'approve_plan', 'v1'))).toBe(key);
  });

  it('a press after a failure this view had not seen claims the next key and performs once', async () => {
    const seenFailure = card({ Actions: [failed('c1:create_task:3', 'create_task')] });
    const { deps, calls } = fake({
      claims: [
        { action: failed('c1:create_task:3', 'create_task'), claimed: false, card: seenFailure },
        { action: { ID: 'a2', Status: 'submitting' }, claimed: true, card: seenFailure },
      ],
      complete: [{ action: { ID: 'a2' }, card: card({ Status: 'created' }) }],
    });
    let performed = 0;
    const out = await submitAction(deps, card(), 'create_task', async () => void performed++);
    expect([out.kind, performed]).toEqual(['succeeded', 1]);
    expect(calls.filter((c) => c[0] === 'claim').map((c) => (c[1] as { idempotency_key: string }).idempotency_key)).toEqual(['c1:create_task:3', 'c1:create_task:3:retry1']);
  });

  it.each([
    ['succeeded', 'the retry that went through'],
    ['submitting', 'a retry another window is performing'],
  ])('a retry key already %s is the answer: %s, nothing performed again', async (status) => {
    const held = card({ Actions: [failed('c1:create_task:3', 'create_task')] });
    const { deps, calls } = fake({ claim: { action: { ID: 'a2', Status: status, IdempotencyKey: 'c1:create_task:3:retry1' }, claimed: false, card: held } });
    let performed = 0;
    const out = await submitAction(deps, held, 'create_task', async () => void performed++);
    expect([out.kind, performed, calls.length]).toEqual(['already', 0, 1]);
    expect((calls[0][1] as { idempotency_key: string }).idempotency_key).toBe('c1:create_task:3:retry1');
  });

  it('a server that keeps answering with failed actions ends the press after a few claims', async () => {
    const { deps, calls } = fake({ claim: { action: { ID: 'f', Status: 'failed' }, claimed: false, card: card() } });
    const out = await submitAction(deps, card(), 'create_task', async () => undefined);
    expect(out.kind).toBe('already');
    expect(calls.length).toBe(4);
  });
});
