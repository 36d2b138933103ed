import { describe, expect, it } from 'vitest';
import { createdTaskId, draftMatch, draftPill, recordLine } from './cards';
import type { ChatAction, ChatCard } from '../lib/server';

const card = (Status: string, actions: Partial<ChatAction>[] = [], refs = {}): ChatCard => ({ ID: 'c', Type: 'task_draft', Status, ContentVersion: 1, Content: {}, EntityRefs: refs, Actions: actions as ChatAction[] });
const submitting = [{ Kind: 'create_task', Status: 'submitting' }];

describe('task draft card', () => {
  it.each([
    [card('created', [], { started: true }), {}, 'Task created · started', 'success'],
    [card('created'), {}, 'Task created', 'success'],
    [card('cancelled'), {}, 'Cancelled', 'neutral'],
    [card('draft'), { creating: true }, 'Creating', 'info'],
    [card('draft', submitting), { checked: false }, 'Checking', 'neutral'],
    [card('draft', submitting), { checked: true }, 'Confirming', 'attention'],
    [card('draft', submitting), { checked: true, match: { Status: 'planning' } }, 'Planning', 'info'],
    [card('draft', submitting), { checked: true, match: { Status: 'queued' } }, 'Task created', 'success'],
    [card('draft', [{ Kind: 'create_task', Status: 'failed' }]), {}, 'Draft', 'neutral'],
  ])('pill %#', (c, s, text, tone) => expect(draftPill(c, { creating: false, checked: false, ...s })).toEqual({ text, tone }));
  it('finds the created task and the confirming match', () => {
    expect([createdTaskId({ task_id: 't1' }), createdTaskId({ ID: 't2' }), createdTaskId({ task: { id: 't3' } }), createdTaskId({})]).toEqual(['t1', 't2', 't3', null]);
    const tasks = [{ ID: 'a', Title: 'T', Brief: 'B' }, { ID: 'b', Title: 'T', Brief: 'X' }, { ID: 'c', Title: 'T', Brief: 'B' }];
    expect(draftMatch(tasks, 'T', 'B')?.ID).toBe('c');
    expect(draftMatch(tasks, 'T', 'none')).toBeNull();
  });
  it('records each action in a line', () => {
    const a = (o: Partial<ChatAction>) => ({ ID: 'a', CardID: 'c', Kind: 'create_task', Status: 'succeeded', ActorName: ' Ada ', ...o }) as ChatAction;
    expect(recordLine(a({}), '10:00', 'Notes').text).toBe('Created by Ada · 10:00 · Notes');
    expect(recordLine(a({ Status: 'submitting', ActorName: '' }), '10:00').text).toBe('Submitted by you · 10:00 · confirming the outcome');
    expect(recordLine(a({ Status: 'failed', SafeError: 'A task with that title exists.' }), '10:00')).toEqual({ tone: 'danger', text: 'A task with that title exists.' });
    expect(recordLine(a({ Status: 'failed' }), '').text).toBe('That did not go through. Your input is kept — try again.');
    expect(recordLine(a({ Kind: 'cancel_draft' }), '9:00').text).toBe('Cancelled by Ada · 9:00');
    expect(recordLine(a({ Kind: 'odd_kind' }), '9:00').text).toBe('odd kind by Ada · 9:00');
  });
});
