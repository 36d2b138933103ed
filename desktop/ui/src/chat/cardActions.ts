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

export function idempotencyKey(card: ChatCard, kind: string, extra?: string): string {
  return `${card.ID}:${kind}:${card.ContentVersion}${extra ? `:${extra}` : ''}`;
}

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
    try {
      claim = await client.claimChatAction(card.ID, {
        kind,
        expected_version: card.ContentVersion,
        input,
        idempotency_key: idempotencyKey(card, kind, extraKey),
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
    if (!claim.claimed) return { kind: 'already', card: claim.card, action: claim.action };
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
