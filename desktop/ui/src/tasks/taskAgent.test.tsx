import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import { AgentHoverCard } from '../chat/mentionChip';
import { TaskAgentCard, taskAgentFacts } from './TaskAgentCard';

describe('agents on a task', () => {
  it.each([
    [{ name: 'Nia', role: 'jester', role_label: 'Court jester', portrait_seed: 's1', model: 'gpt-x', computer_class: 'desktop' }, { role: 'Court jester', seed: 's1', model: 'gpt-x', modelTitle: 'Model: gpt-x' }],
    [{ name: 'Nia', role: 'developer', model: 'auto' }, { role: 'Developer', seed: 'Nia', model: 'Auto', modelTitle: 'Model: auto' }],
    [{ name: 'Nia', role: 'made_up_role' }, { role: 'made_up_role', seed: 'Nia', model: 'Auto' }],
  ])('%o', (agent, want) => expect(taskAgentFacts(agent)).toMatchObject(want));

  it('marks a reused agent and shows its model tooltip', () => {
    const out = renderToStaticMarkup(createElement(TaskAgentCard, { agent: { name: 'Nia', role: 'developer', reused: true, model: '' } }));
    expect(out).toContain('Reused');
    expect(out).toContain('title="Model: auto"');
    expect(renderToStaticMarkup(createElement(TaskAgentCard, { agent: { name: 'Nia' } }))).not.toContain('Reused');
  });

  it('hover card shows the role label, facts and the description as text', () => {
    const out = renderToStaticMarkup(createElement(AgentHoverCard, { agent: { ID: 'a', Name: 'Nia', Role: 'developer', Model: 'auto', ComputerClass: 'desktop', Description: '<img src=x onerror=1>' } }));
    expect(out).toContain('Developer');
    expect(out).toContain('Model Auto');
    expect(out).toContain('&lt;img');
    expect(out).toContain('width:200px');
  });
});
