import { describe, expect, it } from 'vitest';
import { activitySentence, activityTime, activityTone, agentGrid, boardColumns, boardWaiting, cleanText, computerLine, computerState, dashboardTasks, driveSize, successText, syncRelative } from './board';

const t = (ID: string, Status: string, waiting?: { kind: string }) => ({ ID, Title: ID, Status, waiting });

describe('task board and dashboard', () => {
  it('a waiting task is only under Needs you; unknown statuses are left out', () => {
    const cols = boardColumns([t('a', 'paused', { kind: 'budget' }), t('b', 'paused'), t('c', 'failed'), t('d', 'review'), t('e', 'cancelled'), t('f', 'queued'), t('g', 'done'), t('h', 'planning')]);
    expect(Object.fromEntries(Object.entries(cols).map(([k, v]) => [k, v.map((x) => x.ID)]))).toEqual({
      queued: ['f'], progress: ['b', 'c', 'h'], waiting: ['a'], review: ['d'], done: ['g'],
    });
    expect([boardWaiting('budget').label, boardWaiting('breakdown'), boardWaiting('x')]).toEqual(['Raise cap', { label: 'Approve breakdown', tone: 'teal' }, { label: 'Needs you', tone: null }]);
  });
  it('ranks the dashboard tasks, keeping server order within a rank', () => {
    const list = [t('1', 'done'), t('2', 'review'), t('3', 'in_progress'), t('4', 'queued', { kind: 'plan' }), t('5', 'paused'), t('6', 'done'), t('7', 'done'), t('8', 'queued')];
    expect(dashboardTasks(list).map((x) => x.ID)).toEqual(['4', '3', '5', '2', '1', '6']);
  });
  it.each([
    [10, { cols: 3, rows: 4, cell: 34 }],
    [1, { cols: 1, rows: 1, cell: 72 }],
    [4, { cols: 2, rows: 2, cell: 55 }],
    [0, { cols: 1, rows: 1, cell: 72 }],
  ])('agent grid of %i', (n, want) => expect(agentGrid(n)).toEqual(want));
  it('success and sizes', () => {
    expect(successText(3, 0.87654)).toBe('3 completed · 87.65% success');
    expect(successText(undefined, undefined)).toBe('0 completed · 100% success');
    expect(successText(2, 0.5)).toBe('2 completed · 50% success');
    expect([driveSize(0), driveSize(500), driveSize(1536), driveSize(5 * 1_048_576), driveSize(2 * 1_073_741_824)]).toEqual(['Empty', '500 B', '1.5 KB', '5.0 MB', '2.0 GB']);
    expect([computerLine({}), computerLine({ kind: 'cloud' }), computerLine({ agent_name: 'Wren', size: 'L' })]).toEqual(['This computer', 'Cloud', 'Wren · L']);
    expect([computerState('provisioning').label, computerState('weird').label]).toEqual(['Starting', 'weird']);
  });
});

describe('live activity', () => {
  it('cleans text', () => {
    expect(cleanText('# Title\n> *quoted* `code`\n```\nx\n```\nend', 80)).toBe('Title quoted code end');
    const long = 'word '.repeat(30);
    const cut = cleanText(long, 20);
    expect(cut).toBe('word word word word…');
  });
  it.each([
    ['run.status', { status: 'completed', task_title: 'Two notes' }, 'Finished “Two notes” — ready for review'],
    ['run.status', { status: 'failed' }, 'A task didn’t finish'],
    ['run.status', { status: 'weird_one', task_title: 'X' }, '“X” is weird one'],
    ['task.status', { status: 'review', task_title: 'X' }, '“X” is ready for review'],
    ['task.status', { status: 'done' }, 'A task is done'],
    ['task.created', { title: 'X' }, 'Task “X” created'],
    ['step.started', { role: 'writer', agent_name: 'Wren', title: 'Write a.md', task_title: 'Notes' }, 'writer Wren started “Write a.md” on “Notes”'],
    // Roles come as keys and read as their labels; a role outside the catalogue stays as sent.
    ['step.completed', { role: 'technical_writer', agent_name: 'Marco', title: 'Write notes', task_title: 'Notes' }, 'Technical writer Marco finished “Write notes” on “Notes”'],
    ['step.started', { role: 'manager', agent_name: 'Ada', title: 'Look', task_title: 'Desk' }, 'Fenwy Manager Ada started “Look” on “Desk”'],
    ['step.failed', {}, 'failed a step'],
    ['computer.status', { status: 'in_use', agent_name: 'Wren' }, 'Wren’s computer is in use'],
    ['computer.status', {}, 'A computer is updated'],
    ['ask.open', { prompt: 'Which **colour**?', task_title: 'Logo' }, 'Ask on “Logo”: Which colour?'],
    ['todo.updated', { done: 2, total: 5 }, 'Checklist 2/5'],
    ['todo.updated', { total: 0, task_title: 'N' }, 'Checklist cleared on “N”'],
    ['split.proposed', { count: 3 }, 'Proposed breaking a step into 3'],
    ['split.resolved', { status: 'approved', count: 2 }, 'Breakdown approved: 2 sub-steps added'],
    ['split.resolved', {}, 'Breakdown closed'],
    ['task.summary', { outcome: 'failed', task_title: 'N' }, '“N” stopped — summary written'],
    ['step.progress', { tokens_in: 1000, tokens_out: 500, task_title: 'N' }, 'Still working on “N” · 1.5k tokens used so far'],
    ['drive.synced', { files: 1 }, 'Drive synced · 1 file updated'],
    ['drive.synced', {}, 'Drive synced · nothing changed'],
    ['drive.conflict', { conflicts: 2 }, 'Drive sync needs you · 2 files changed on both sides'],
    ['mystery.thing', { task_title: 'N' }, 'Mystery update on “N”'],
    ['', {}, 'Activity update'],
  ])('%s %j', (type, p, want) => expect(activitySentence(type, p)).toBe(want));
  it('tones and times', () => {
    expect([activityTone('run.status', { status: 'completed' }), activityTone('task.status', { status: 'paused' }), activityTone('ask.open', {}), activityTone('x', {})]).toEqual(['success', 'attention', 'attention', 'neutral']);
    const now = Date.parse('2026-01-01T12:00:00Z');
    expect(['2026-01-01T11:59:55Z', '2026-01-01T11:59:30Z', '2026-01-01T11:50:00Z', '2026-01-01T09:00:00Z', 'nope'].map((ts) => activityTime(ts, now))).toEqual(['just now', '30s ago', '10m ago', '3h ago', '']);
    expect(syncRelative('2026-01-01T11:59:30Z', now)).toBe('just now');
    expect(syncRelative('2025-12-30T12:00:00Z', now)).toBe('2d ago');
  });
});
