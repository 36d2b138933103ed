import { describe, expect, it } from 'vitest';
import { closedLine, grantedScopes, keptRuleMessage, noteKeptRule, parseBreakdown, passportAnswer, scopeCaption, scopeLabel, scopeRow, targetDescription, withKeptRuleAsk } from './asks';

describe('asks', () => {
  it('reads a breakdown question', () => {
    expect(parseBreakdown('Split the report\nWrite intro\n\nWrite body\nWrite end\n\nThen it is  done.\n')).toEqual({
      title: 'Split the report',
      steps: ['Write intro'],
      closing: 'Write body Write end  Then it is  done.',
    });
    expect(parseBreakdown('T\na\nb\nc\n\nClosing line')).toEqual({ title: 'T', steps: ['a', 'b', 'c'], closing: 'Closing line' });
    expect(parseBreakdown('T\na\nb')).toEqual({ title: 'T', steps: ['a', 'b'], closing: '' });
  });
  it.each([
    ['github.contents.write:acme/site@feature-*', 'acme / site · feature-…', 'acme / site', 'Commit changes to a branch · feature-…'],
    ['github.issue.comment:acme/site#12', 'acme / site #12', 'acme / site', 'Comment on an issue or pull request · #12'],
    ['google.drive.read:root', 'My Drive', 'My Drive', 'Read the selected Drive file'],
    ['google.drive.write:Reports/Q1,Q2', 'Reports · Q1, Q2', 'Reports', 'Edit the Drive file · Q1, Q2'],
    ['github.repo.read:*', '', '', 'Read repository contents'],
    ['custom.thing:x', 'x', 'x', 'custom.thing:x'],
  ])('%s', (scope, desc, caption, row) => {
    expect(targetDescription(scope)).toBe(desc);
    expect(scopeCaption([scope])).toBe(caption);
    expect(scopeRow(scope, caption)).toBe(row);
  });
  it('names from the request win; unknown scopes show whole', () => {
    expect(targetDescription('google.drive.read:abc123', { abc123: 'Budget.xlsx' })).toBe('Budget.xlsx');
    expect(scopeLabel('x.y.z')).toBe('x.y.z');
  });
  it('sends one of two scopes through the passport, both as allow, none as deny', () => {
    const scopes = ['github.repo.read:a/b', 'github.pr.create:a/b'];
    expect(passportAnswer(scopes, new Set([scopes[1]]))).toEqual({ scopes: [scopes[1]] });
    expect(passportAnswer(scopes, new Set(scopes))).toEqual({ answer: 'allow' });
    expect(passportAnswer(scopes, new Set())).toEqual({ answer: 'deny' });
    expect(grantedScopes({ id: 'p', service: 'github', scopes, status: 'ask' }, 'allow')).toEqual(scopes);
    expect(grantedScopes({ id: 'p', service: 'github', scopes, allowed: [scopes[0]], status: 'active' }, 'allow')).toEqual([scopes[0]]);
    expect([closedLine('answered', 'next week'), closedLine('expired', 'x'), closedLine('answered', 'allow_always')]).toEqual([
      'Answered: next week', 'Nobody answered in time, so it was refused.', 'Allowed, and it will not ask again.',
    ]);
  });

  it('an always-allow that kept a Settings rule shows the server sentence, and its ask stays listed', () => {
    const said = 'Allowed this once. Your Settings rule "always ask before mcp.notes.a" stays, so you will be asked again; to change it, open Settings, MCP servers, and set the tool\'s permission.';
    expect([keptRuleMessage({ ask_id: 'a', answer: 'allow_always' }), keptRuleMessage({ settings_rule_kept: { message: ' ' } }), keptRuleMessage(null)]).toEqual([undefined, undefined, undefined]);
    expect(keptRuleMessage({ ask_id: 'a', settings_rule_kept: { name: 'n', effect: 'ask', message: said } })).toBe(said);
    expect(closedLine('answered', 'allow_always', said)).toBe(said);
    expect(closedLine('answered', 'allow', said)).toBe('Allowed.');
    const open = [{ ID: 'k2', task_id: 't1', Status: 'open' }];
    expect(withKeptRuleAsk(open, 't1')).toBe(open);
    noteKeptRule({ ID: 'k1', task_id: 't1', Status: 'open', Question: 'Allow mcp.notes.a?' }, said);
    expect(withKeptRuleAsk(open, 't1').map((a) => [a.ID, a.Status])).toEqual([['k1', 'answered'], ['k2', 'open']]);
    expect(withKeptRuleAsk([{ ID: 'k1', task_id: 't1', Status: 'open' }], 't1')).toHaveLength(1);
    expect(withKeptRuleAsk(open, 't2')).toBe(open);
  });
});
