import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { MemoryRouter } from 'react-router';
import { describe, expect, it } from 'vitest';
import { compactCount } from '../components/format';
import type { ChatCard } from '../lib/server';
import { cardStatusLabel, cardStatusTone, cardTime, compactNumbers, legacyDraft } from './cards';
import { DisplayCard, LegacyDraftCard, PermissionCard } from './ChatCards';

const card = (Type: string, Content: unknown, EntityRefs: Record<string, unknown> = {}): ChatCard =>
  ({ ID: 'c1', Type, Status: '', ContentVersion: 1, Content, EntityRefs, Actions: [] }) as unknown as ChatCard;
const html = (c: ChatCard, routed = false) => {
  const el = createElement(DisplayCard, { card: c });
  return renderToStaticMarkup(routed ? createElement(MemoryRouter, null, el) : el).replace(/<!-- -->/g, '');
};

describe('card texts', () => {
  it.each([
    ['1,234,567 tokens', '1.2M tokens'],
    ['12345 of 600000 tokens', '12k of 600k tokens'],
    ['Attempt 2 · 999 of 1,000', 'Attempt 2 · 999 of 1k'],
    ['1.23456 and abc12345 and 12,34', '1.23456 and abc12345 and 12,34'],
  ])('compact numbers in %s', (input, want) => expect(compactNumbers(input, compactCount)).toBe(want));

  it.each([
    ['review', 'Ready for review', 'attention'],
    ['done', 'Completed', 'success'],
    ['failed', 'Failed', 'danger'],
    ['planning', 'Planning', 'info'],
    ['waiting_on_you', 'Waiting_on_you', 'neutral'],
  ])('status %s reads %s', (s, label, tone) => {
    expect(cardStatusLabel(s)).toBe(label);
    expect(cardStatusTone(s)).toBe(tone);
  });

  it('card time falls back to Just now and shows the day for older dates', () => {
    const now = new Date(2026, 11, 16, 9, 30);
    expect(cardTime(undefined, now)).toBe('Just now');
    expect(cardTime('not a date', now)).toBe('Just now');
    expect(cardTime(new Date(2026, 11, 16, 8, 5).toISOString(), now)).toMatch(/08:05|8:05/);
    expect(cardTime(new Date(2026, 10, 3).toISOString(), now)).toMatch(/Nov/);
  });

  it.each([
    ['task', { title: 'T', brief: 'B' }, { kind: 'Task', title: 'T', body: 'B' }],
    ['agent', { name: 'Nia', mission: 'Cheer' }, { kind: 'Agent', title: 'Nia', body: 'Cheer' }],
    ['task', { title: 7 }, { kind: 'Task', title: 'Untitled draft', body: '' }],
    ['skill', { title: 'x' }, null],
  ])('legacy draft of form %s', (form, fields, want) => expect(legacyDraft(form, fields)).toEqual(want));
});

describe('display cards', () => {
  it.each<[string, unknown, Record<string, unknown>, string[], string[]]>([
    ['task_detail', { title: 'Ship', status: 'review', brief: 'Do it', spent_label: '1,234,567 of 600,000 tokens' }, { task_id: 't1' },
      ['Ready for review', '1.2M of 600k tokens', 'Staffed when the plan is approved', 'Open task'], ['1,234,567']],
    ['task_search', { query: 'note', results: [], more: false }, {}, ['“note”', '0 tasks', 'No tasks match this search.'], ['More tasks match']],
    ['task_search', { query: 'n', results: [{ task_id: 't', title: 'Road', status: 'done' }], more: true }, {},
      ['1 task', 'Road', 'Completed', 'More tasks match. Narrow the search to see them.'], []],
    ['usage', { period: 'All runs', unit: 'tokens', total: 1234567, rows: [{ label: 'Road', amount: '12,000 tokens' }], freshness: 'As of 09:30' }, {},
      ['Spending', '1.2M', 'Road', '12k tokens', 'As of 09:30'], []],
    ['files', { task_title: 'Road', files: [] }, { task_id: 't' }, ['0 files', 'This task has not produced any files yet.'], []],
    ['files', { task_title: 'Road', files: [{ name: 'a.txt', size: '3 B', artifact_id: 'x', bytes: 3 }, { name: 'b.txt', size: '1 B' }] }, { task_id: 't' },
      ['2 files', 'aria-label="Preview a.txt"', '3 B'], ['Preview b.txt']],
    ['agent', { name: 'Nia', role: 'Jester', status: 'error' }, {}, ['Needs attention', 'No instructions written for this agent yet.', 'Tasks', '>0<'], []],
    ['agent', { name: 'Nia', role: 'Jester', status: 'sleeping', tasks: 3, description: 'Jokes' }, {}, ['Jokes', '>3<'], ['card-status']],
    ['settings', { title: 'Fenwy settings', servers: [] }, {}, ['Not set — drives use the app’s own folder', 'None', 'Open settings'], ['Leaves the conversation']],
    ['shortcut', { view: 'channel', task_title: 'Road' }, { task_id: 't' }, ['Task channel', 'Road', 'Open channel'], []],
    ['shortcut', { view: 'desktop', title: 'Nia’s desktop', run_label: 'Attempt 1 · Running', handle: 'blue-fox' }, { run_id: 'r' },
      ['Desktop shortcut', 'Opens full screen · view only', 'View desktop', 'title="Unavailable here"', 'blue-fox'], []],
    ['weather_report', { name: 'Rain', text: 'Wet' }, {}, ['weather report', 'Not supported here', 'Rain', 'Wet', 'needs a newer version'], []],
  ])('%s', (type, content, refs, has, hasNot) => {
    const out = html(card(type, content, refs));
    for (const s of has) expect(out).toContain(s);
    for (const s of hasNot) expect(out).not.toContain(s);
  });

  it('reads content that is not text or not a list as empty', () => {
    for (const type of ['task_detail', 'task_search', 'usage', 'files', 'agent', 'settings', 'shortcut', 'odd']) {
      expect(() => html(card(type, { title: 5, query: {}, results: 'x', rows: 3, files: {}, servers: null, name: [] }))).not.toThrow();
      expect(() => html(card(type, null))).not.toThrow();
    }
    expect(html(card('task_search', { query: 'q', results: 'x' }))).toContain('0 tasks');
  });

  it('buttons that move between pages work only inside the application', () => {
    const outside = html(card('settings', { title: 'S' }));
    expect(outside).toMatch(/<button[^>]*disabled=""[^>]*>Open settings/);
    const inside = html(card('settings', { title: 'S' }), true);
    expect(inside).toContain('Leaves the conversation open in the sidebar');
    expect(inside).not.toMatch(/<button[^>]*disabled=""[^>]*>Open settings/);
  });

  it('agent-written card text runs nothing', () => {
    const out = html(card('task_detail', { title: '<script>x()</script>', brief: '<img src=x onerror="window.p=1">', summary: '[go](javascript:alert(1))' }));
    expect(out).not.toMatch(/<script|<img|href="javascript/);
    expect(out).toContain('&lt;img src=x onerror=');
  });
});

describe('permission and legacy cards', () => {
  const perm = (status: string, can_always = false) => renderToStaticMarkup(createElement(PermissionCard, { permission: { id: 'p', title: 'Send mail', detail: 'To ada', status, can_always }, onAnswer: () => {} }));
  it('offers Always allow only when the request allows it', () => {
    expect(perm('open')).toContain('Deny');
    expect(perm('open')).toContain('Allow once');
    expect(perm('open')).not.toContain('Always allow');
    expect(perm('open', true)).toContain('Always allow');
    expect(perm('open')).toContain('This decision applies to this request.');
  });
  it.each([
    ['allowed', 'Allowed once'],
    ['always', 'Always allowed'],
    ['denied', 'Denied'],
    ['expired', 'Expired — ask again'],
  ])('status %s shows %s instead of the buttons', (status, want) => {
    const out = perm(status, true);
    expect(out).toContain(want);
    expect(out).not.toContain('Allow once');
    expect(out).not.toContain('This decision applies');
  });
  it('legacy draft says it cannot tell what happened', () => {
    const out = renderToStaticMarkup(createElement(LegacyDraftCard, { kind: 'Agent', title: 'Nia', body: 'Cheer **up**' }));
    expect(out).toContain('Needs review');
    expect(out).toContain('<strong>up</strong>');
    expect(out).toContain('predates durable conversation records');
  });
});
