import { useCallback, useRef, useState } from 'react';
import { errorText, isNetworkError, UNREACHABLE } from '../lib/errors';
import type { CardConflict, ChatAction, ChatCard, ServerClient } from '../lib/server';

// Every card action is claimed on the server under an idempotency key, then
// performed here, then completed with its outcome: a double click, a second
// window or a lost reply never performs it twice.

export interface Performed {
  entityRefs?: Record<string, unknown>;
  cardStatus?: string;
  appendCard?: { type: string; status?: string; content: Record<string, unknown>; entityRefs?: Record<string, unknown> };
}

export type Outcome =
  | { kind: 'succeeded'; card: ChatCard; action: ChatAction; linkedCard?: ChatCard; outcome?: Performed }
  | { kind: 'already'; card: ChatCard; action: ChatAction }
  | { kind: 'stale'; message: string; card?: ChatCard }
  | { kind: 'failed'; message: string; card?: ChatCard }
  | { kind: 'unconfirmed'; message: string; action?: ChatAction };

export const outcomeSentence = (o: Outcome) => (o.kind === 'succeeded' || o.kind === 'already' ? null : o.message);

// The key of an action: "<card>:<kind>:<content version>[:<extra>]", and
// for a try after earlier ones under it failed, ":retry<n>" after it, n the
// number of failed tries. A failed action is final on the server, so without
// it a failed create or approval could never be tried again from its card.
// Every window counts the same failures, so two windows trying again at once
// still claim one key, and a key that succeeded (or is still confirming) is
// never left for a new one.
export function idempotencyKey(card: ChatCard, kind: string, extra?: string, failedTries = 0): string {
  const base = `${card.ID}:${kind}:${card.ContentVersion}${extra ? `:${extra}` : ''}`;
  return failedTries > 0 ? `${base}:retry${failedTries}` : base;
}

// failedTries: the card's failed actions under this action's key or one of
// its retry keys.
export function failedTries(card: ChatCard, kind: string, extra?: string): number {
  const base = idempotencyKey(card, kind, extra);
  const retry = `${base}:retry`;
  return (card.Actions ?? []).filter((a) => {
    if (a.Status !== 'failed' || typeof a.IdempotencyKey !== 'string') return false;
    const k = a.IdempotencyKey;
    return k === base || (k.startsWith(retry) && /^[1-9][0-9]*$/.test(k.slice(retry.length)));
  }).length;
}

// How many keys a press walks through when the card it holds is older than
// the server's: each claim answers with the current card, so one more is enough.
const CLAIM_TRIES = 4;

// countKey: "<run>:<n>", n one more than the earlier actions of that kind.
export function countKey(card: ChatCard, kind: string, prefix: string): string {
  const n = (card.Actions ?? []).filter((a) => a.Kind === kind).length + 1;
  return `${prefix}:${n}`;
}

const isConflict = (r: unknown): r is CardConflict => !!r && typeof r === 'object' && (r as CardConflict).conflict === true;

export interface SubmitDeps {
  client: ServerClient | null;
  actorName: string;
  onCardChange: (card: ChatCard) => void;
  busy: Map<string, string>;
}

export async function submitAction(
  d: SubmitDeps,
  card: ChatCard,
  kind: string,
  perform: () => Promise<Performed | void>,
  input?: Record<string, unknown>,
  extraKey?: string,
): Promise<Outcome> {
  if (!d.client) return { kind: 'failed', message: UNREACHABLE };
  if (d.busy.has(card.ID)) return { kind: 'failed', message: 'This card already has an action in progress.' };
  d.busy.set(card.ID, kind);
  const client = d.client;
  try {
    let claim;
    let tries = failedTries(card, kind, extraKey);
    for (let n = 1; ; n++) {
      try {
        claim = await client.claimChatAction(card.ID, {
          kind,
          expected_version: card.ContentVersion,
          input,
          idempotency_key: idempotencyKey(card, kind, extraKey, tries),
          actor_name: d.actorName,
        });
      } catch (err) {
        return { kind: 'failed', message: errorText(err, "That didn't go through. Try again.") };
      }
      if (isConflict(claim)) {
        if (claim.card) d.onCardChange(claim.card as ChatCard);
        return { kind: 'stale', message: claim.message, card: claim.card as ChatCard | undefined };
      }
      d.onCardChange(claim.card);
      if (claim.claimed) break;
      // This key was claimed before. Succeeded or still confirming, it is
      // the answer; failed (this view had not seen it yet), the next key is
      // tried, counted on the card the server just gave.
      if (claim.action.Status !== 'failed' || n >= CLAIM_TRIES) return { kind: 'already', card: claim.card, action: claim.action };
      tries = Math.max(tries + 1, failedTries(claim.card, kind, extraKey));
    }
    let done: Performed | void;
    try {
      done = await perform();
    } catch (err) {
      const message = errorText(err, "That didn't go through. Try again.");
      if (isNetworkError(err)) return { kind: 'unconfirmed', message: 'The connection dropped before this was confirmed. Reopen the conversation to check.', action: claim.action };
      try {
        const rec = await client.completeChatAction(claim.action.ID, { status: 'failed', safe_error: message });
        if (!isConflict(rec)) {
          d.onCardChange(rec.card);
          return { kind: 'failed', message, card: rec.card };
        }
      } catch {
        // the failure stays unrecorded; the sentence still shows
      }
      return { kind: 'failed', message };
    }
    const p = done ?? {};
    let fin;
    try {
      fin = await client.completeChatAction(claim.action.ID, {
        status: 'succeeded',
        result_refs: p.entityRefs,
        entity_refs: p.entityRefs,
        card_status: p.cardStatus,
        append_card: p.appendCard
          ? { type: p.appendCard.type, status: p.appendCard.status, content: p.appendCard.content, entity_refs: p.appendCard.entityRefs }
          : undefined,
      });
    } catch {
      return { kind: 'unconfirmed', message: 'This went through, but the conversation could not record it. Reopen the conversation to see the result.', action: claim.action };
    }
    if (isConflict(fin)) return { kind: 'stale', message: fin.message, card: fin.card as ChatCard | undefined };
    d.onCardChange(fin.card);
    if (fin.linked_card) d.onCardChange(fin.linked_card);
    return { kind: 'succeeded', card: fin.card, action: fin.action, linkedCard: fin.linked_card, outcome: p };
  } finally {
    d.busy.delete(card.ID);
  }
}

export function useCardActions(client: ServerClient | null, actorName: string, onCardChange: (card: ChatCard) => void) {
  const busy = useRef(new Map<string, string>()).current;
  const [, bump] = useState(0);
  const change = useRef(onCardChange);
  change.current = onCardChange;
  const submit = useCallback(
    async (card: ChatCard, kind: string, perform: () => Promise<Performed | void>, input?: Record<string, unknown>, extraKey?: string) => {
      const p = submitAction({ client, actorName, onCardChange: (c) => change.current(c), busy }, card, kind, perform, input, extraKey);
      bump((n) => n + 1);
      const out = await p;
      bump((n) => n + 1);
      return out;
    },
    [client, actorName, busy],
  );
  const saveRevision = useCallback(
    async (card: ChatCard, content: Record<string, unknown>): Promise<Outcome> => {
      if (!client) return { kind: 'failed', message: UNREACHABLE };
      try {
        const r = await client.patchChatCard(card.ID, content, card.ContentVersion);
        if (isConflict(r)) {
          if (r.card) change.current(r.card as ChatCard);
          return { kind: 'stale', message: r.message, card: r.card as ChatCard | undefined };
        }
        change.current(r.card);
        return { kind: 'succeeded', card: r.card, action: {} as ChatAction };
      } catch (err) {
        return { kind: 'failed', message: errorText(err, "That didn't go through. Try again.") };
      }
    },
    [client],
  );
  return { submit, saveRevision, busyKind: (cardId: string) => busy.get(cardId) };
}
