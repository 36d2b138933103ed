import { describe, expect, it } from 'vitest';
import { SLASH_COMMANDS, confirmTitle, greeting, interceptCommand, pageName, slashSuggestions, spokenSummary, toolLabel } from './manager';

const cmds = (t: string) => slashSuggestions(t).map((c) => c.command);

describe('manager chat', () => {
  it('offers 18 commands in table order', () => {
    expect(SLASH_COMMANDS).toHaveLength(18);
    expect(SLASH_COMMANDS.map((c) => c.command).slice(0, 3)).toEqual(['/status', '/tasks', '/task']);
    expect(SLASH_COMMANDS.find((c) => c.command === '/status')!.insert).toBe('/status');
    expect(SLASH_COMMANDS.find((c) => c.command === '/new')!.insert).toBe('/new ');
  });
  it.each([
    ['/', SLASH_COMMANDS.map((c) => c.command)],
    ['/ta', ['/status', '/tasks', '/task', '/restart']],
    ['/PA', ['/pause']],
    ['/st', ['/status', '/stop', '/restart', '/suggest']],
    ['/new write a report', []],
    ['/new ', ['/new']],
    ['/tasks x', []],
    ['hello', []],
    ['/he\nlp', []],
    ['/zzz', []],
  ])('suggestions for %j', (t, want) => expect(cmds(t)).toEqual(want));
  it('/agent and /suggest open dialogs unless files go along', () => {
    expect(interceptCommand('  /agent handles invoices ', false)).toEqual({ kind: 'agent', rest: 'handles invoices' });
    expect(interceptCommand('/SUGGEST', false)).toEqual({ kind: 'suggest', rest: '' });
    expect(interceptCommand('/agent handles invoices', true)).toBeNull();
    expect(interceptCommand('/agents', false)).toBeNull();
  });
  it.each([['/', 'dashboard'], ['', 'dashboard'], ['/tasks', 'tasks'], ['/tasks/x1', 'task'], ['/fleet', 'fleet'], ['/fleet/c1', 'computer'], ['/chat', 'chat'], ['/settings/x', 'settings'], ['/drives', 'other']])(
    'page of %j',
    (p, want) => expect(pageName(p)).toBe(want),
  );
  it('names tools and confirmations', () => {
    expect(toolLabel('quibra_list_issues')).toBe('Pravik: list issues');
    expect(toolLabel('read_file')).toBe('read file');
    expect(confirmTitle('/cap t1 900000')).toBe('Change a task’s spending cap');
    expect(confirmTitle('/tovra list_issues {}')).toBe('Pravik: list issues');
    expect(confirmTitle('/whoami')).toBe('Run /whoami');
  });
  it('greets by the hour', () => {
    expect(greeting('Ada Lovelace', 'Sage', 9)).toMatch(/^Good morning, Ada! I'm Sage, your Fenwy Manager\./);
    expect(greeting('', 'Fenwy Manager', 13)).toMatch(/^Good afternoon, there!/);
    expect(greeting('x', 'M', 18)).toMatch(/^Good evening/);
  });
  it('speaks a summary', () => {
    expect(spokenSummary({ type: 'reply', text: '  ' })).toBe('(The Manager replied without text.)');
    expect(spokenSummary({ type: 'error', text: 'No such task.' })).toBe('The Manager reported an error: No such task.');
    expect(spokenSummary({ text: 'Ask', permission: { status: 'open', title: 'Read mail', detail: 'inbox' } })).toBe('Ask\n\nPERMISSION NEEDED — Read mail: inbox. A card is shown in the chat; the person can say allow or deny.');
    expect(spokenSummary({ text: 'Here', form: 'task' })).toContain('A task draft card is shown in the chat');
    expect(spokenSummary({ text: 'Ran amber-fox-river, Amber-Fox-River and ab-cd-ef.' })).toBe('Ran amber fox river, Amber-Fox-River and ab-cd-ef.');
    const long = spokenSummary({ text: 'x'.repeat(7000) });
    expect(long).toBe(`${'x'.repeat(6000)}\n\n(Cut short; the full reply is in the chat.)`);
  });
});
