import { describe, expect, it } from 'vitest';
import { readAlbum, rosterSections, taskCount, type RosterCard } from './album';

const card = (p: Partial<RosterCard>): RosterCard => ({ ID: p.Name ?? 'c', AgentID: '', Name: 'x', Role: 'developer', ...p });

describe('rosterSections', () => {
  it('no manager agent and no manager card: no manager section', () => {
    const s = rosterSections(readAlbum({ collectibles: [card({ Name: 'Ada', AgentID: 'a1' })] }), [{ ID: 'a1', Name: 'Ada', Role: 'developer' }]);
    expect(s.manager).toEqual([]);
    expect(s.live.map((c) => c.Name)).toEqual(['Ada']);
  });
  it.each([
    ['a number', { manager_tokens: 1234, manager_tasks: 3 }, 1234],
    ['none', { manager_tokens: 'lots' }, null],
  ])('a manager agent without a card takes the album tokens (%s)', (_, raw, tokens) => {
    const s = rosterSections(readAlbum({ collectibles: [], ...raw }), [{ ID: 'm1', Name: 'Sage', Role: 'manager', Model: 'auto', ComputerClass: 'desktop' }]);
    expect(s.manager).toHaveLength(1);
    expect(s.manager[0]).toMatchObject({ AgentID: 'm1', Name: 'Sage', PortraitSeed: 'Sage', Tokens: tokens, Generation: 1 });
  });
  it('a manager card stands for its agent by id or by name and role; memorials retire', () => {
    const agents = [
      { ID: 'm1', Name: 'Sage', Role: 'manager' },
      { ID: 'm2', Name: 'Hal', Role: 'operator', Description: "The central AI operator for a user's workspace." },
    ];
    const s = rosterSections(
      readAlbum({ collectibles: [card({ Name: 'Sage', Role: 'manager', AgentID: 'other' }), card({ Name: 'Hal', Role: 'operator', AgentID: 'm2' }), card({ Name: 'Old', Memorial: true })] }),
      agents,
    );
    expect(s.manager.map((c) => c.Name)).toEqual(['Sage', 'Hal']);
    expect(s.live).toEqual([]);
    expect(s.retired.map((c) => c.Name)).toEqual(['Old']);
  });
});

it('a card counts one task in the singular', () => {
  expect([0, 1, 2].map(taskCount)).toEqual(['0 tasks', '1 task', '2 tasks']);
});
