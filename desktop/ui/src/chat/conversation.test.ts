import { describe, expect, it } from 'vitest';
import { commandFailureText, historyMessage, resultMessage, voicePermissionText } from './conversation';
import { MurvoApiError } from '../lib/errors';
import { cardTree } from './ManagerPanel';
import type { ChatCard } from '../lib/server';

describe('manager conversation', () => {
  it('maps stored history with its stored result', () => {
    expect(historyMessage({ ID: 'm1', Role: 'user', Text: 'hi' })).toMatchObject({ id: 'm1', role: 'user', text: 'hi' });
    const m = historyMessage({ ID: 'm2', Role: 'assistant', Text: 'Draft', ResultJSON: JSON.stringify({ form: 'task', fields: { title: 'T' }, card_id: 'c1', steps: ['read'], command: '/pause t' }) });
    expect(m).toMatchObject({ role: 'assistant', form: 'task', fields: { title: 'T' }, cardId: 'c1', steps: ['read'], command: '/pause t' });
    expect(historyMessage({ ID: 'm3', Role: 'bot', ResultJSON: '{broken' })).toMatchObject({ role: 'assistant', text: '' });
  });
  it('a result appends one assistant message; cleared appends none; drafts carry no confirm', () => {
    expect(resultMessage({ type: 'cleared', text: '' }, 5)).toBeNull();
    expect(resultMessage({ type: 'draft', text: 'Here', command: '/new x', form: 'task', card_id: 'c1' }, 5)).toMatchObject({ id: 'a-5', command: undefined, cardId: 'c1' });
    expect(resultMessage({ type: 'confirm', text: 'Sure?', command: '/stop t1', card_ids: 'nope' }, 6)).toMatchObject({ command: '/stop t1', cardIds: undefined });
    expect(resultMessage({ type: 'error', text: 'No.' }, 7)).toMatchObject({ error: true, text: 'No.' });
  });
  it('card trees visit children breadth first and hide channel shortcuts of staged tasks', () => {
    const c = (ID: string, o: Partial<ChatCard> = {}): ChatCard => ({ ID, Type: 'task_draft', Status: 'draft', ContentVersion: 1, Content: {}, ...o });
    const cards = Object.fromEntries(
      [
        c('root'),
        c('s', { Type: 'task_stage', ParentCardID: 'root', CreatedAt: '2026-01-01T00:00:02Z', EntityRefs: { task_id: 't1' } }),
        c('sc', { Type: 'shortcut', ParentCardID: 'root', CreatedAt: '2026-01-01T00:00:01Z', Content: { view: 'channel' }, EntityRefs: { task_id: 't1' } }),
        c('g', { ParentCardID: 'sc', CreatedAt: '2026-01-01T00:00:03Z' }),
      ].map((x) => [x.ID, x]),
    );
    expect(cardTree(cards, 'root').map((x) => x.ID)).toEqual(['root', 's', 'g']);
    expect(cardTree(cards, 'missing')).toEqual([]);
  });
  it('a spoken permission answer reports what happened, never a grant that was not sent', () => {
    expect(
      [
        voicePermissionText({ kind: 'busy' }),
        voicePermissionText({ kind: 'none' }),
        voicePermissionText({ kind: 'failed' }),
        voicePermissionText({ kind: 'replied', reply: { type: 'reply', text: 'The file is saved.' } }),
      ],
    ).toEqual([
      'The Manager is busy. Ask the person to answer again in a moment.',
      'Nothing is waiting for permission.',
      'Answering the permission failed; the error is shown in the chat.',
      'The file is saved.',
    ]);
  });
  it.each([
    [new TypeError('Failed to fetch'), false, "Fenwy's background service isn't running. Restart Fenwy to use commands."],
    [new TypeError('Failed to fetch'), true, "Can't reach Fenwy on your Mac. Open Fenwy there and keep this phone on the same Wi-Fi."],
    [new MurvoApiError('The manager is not set up.', 400, 'bad_request'), false, 'The manager is not set up.'],
    [null, false, "That command didn't run. Try again."],
  ])('a failed command reads %s (phone %s)', (err, phone, want) => expect(commandFailureText(err, phone)).toBe(want));
});
