import { describe, expect, it } from 'vitest';
import { AGENTS, SKILLS, featured, installsCount, matchAgent, matchSkill, publishers, toggle, topAgents, topSkills } from './marketplace';

describe('marketplace', () => {
  it('featured interleaves the three most used agents with the three most installed skills', () => {
    const f = featured();
    expect(f.map((x) => x.kind)).toEqual(['agent', 'skill', 'agent', 'skill', 'agent', 'skill']);
    expect(f.filter((x) => x.kind === 'agent').map((x) => x.item.id)).toEqual(topAgents(3).map((a) => a.id));
    expect(topSkills(1)[0].id).toBe('s-tests');
    expect(installsCount('18.2k installs')).toBe(18200);
    expect(installsCount('—')).toBe(0);
  });
  it('searches ignore case and surrounding blanks; categories narrow', () => {
    expect(AGENTS.filter((a) => matchAgent(a, '  SENTINEL ')).map((a) => a.id)).toEqual(['a-sec']);
    expect(AGENTS.filter((a) => matchAgent(a, '', 'testing')).map((a) => a.id)).toEqual(['a-reviewer', 'a-flaky']);
    expect(AGENTS.filter((a) => matchAgent(a, 'git')).length).toBeGreaterThan(0);
    expect(SKILLS.filter((s) => matchSkill(s, 'community')).length).toBe(SKILLS.filter((s) => !s.provider).length);
    expect(SKILLS.filter((s) => matchSkill(s, 'tests', 'writing'))).toEqual([]);
  });
  it('publishers by listings; a mark toggles back', () => {
    expect(publishers()[0]).toEqual({ name: 'Northwind Labs', count: 2, verified: true });
    expect([...toggle(toggle(new Set(), 'a'), 'a')]).toEqual([]);
  });
});
