import { describe, expect, it } from 'vitest';
import { allowanceReason, attemptBadge, checklistPercent, drawerFlags, lastCost, raiseFields, rerunMessage, runWord } from './detail';

describe('task drawer', () => {
  it('a run paused for a model error can resume and stop, and is not out of allowance', () => {
    const f = drawerFlags({ Status: 'paused' }, [{ Status: 'paused', PauseReason: 'llm_error' }]);
    expect(f).toMatchObject({ canResume: true, canStop: true, outOfAllowance: false, canRestart: false, live: true });
    expect(drawerFlags({}, [{ Status: 'completed' }]).canSaveSkill).toBe(true);
    expect(drawerFlags({}, [{ Status: 'cancelled' }])).toMatchObject({ canSaveSkill: false, canRestart: true });
    expect(drawerFlags({ Status: 'queued' }, [])).toMatchObject({ canRestart: false, live: false });
    expect(drawerFlags({}, [{ Status: 'paused', PauseReason: 'ceiling' }])).toMatchObject({ outOfAllowance: true, canResume: false });
  });
  it.each([
    [{ PauseReason: 'ceiling', Ceiling: 500000, Spent: 510000 }, null, null, { ceiling: 1020000 }],
    [{ PauseReason: 'step_budget', Ceiling: 500000, Spent: 100 }, null, null, { ceiling: 1000000, step_budget: 400000 }],
    [{ PauseReason: 'step_budget', Ceiling: 500000, Spent: 100 }, { ceiling: 2000000 }, null, { ceiling: 2000000, step_budget: 1000000 }],
    [{ PauseReason: 'step_budget', Ceiling: 500000, Spent: 100 }, { unlimited: true }, { ceiling: 90 }, { unlimited: true, step_cap: 90 }],
    [{ PauseReason: 'step_cap', Ceiling: 100, Spent: 10 }, null, { unlimited: true }, { ceiling: 200, unlimited_steps: true }],
  ])('raise fields for %j', (run, t, s, want) => expect(raiseFields(run, t, s)).toEqual(want));
  it('names the allowance and the last cost', () => {
    expect(allowanceReason({ PauseReason: 'ceiling', Spent: 510000, Ceiling: 500000 })).toMatch(/^This run has spent 510k of its 500k token cap\. Nothing failed/);
    expect(lastCost([{ step_runs: [{ TokensIn: 0, TokensOut: 0 }] }], { EstimatedSpend: 250000 })).toEqual({ source: 'The plan estimated', tokens: 250000 });
    expect(rerunMessage(lastCost([], null))[1]).toBe('There is no record of what it cost last time.');
    expect(rerunMessage({ source: 'It cost', tokens: 12345 })[1]).toBe('It cost about 12k tokens last time; expect something similar.');
    expect([runWord('failed'), runWord('odd')]).toEqual(['Didn’t finish', 'odd']);
    expect([checklistPercent([]), checklistPercent([{ Status: 'done' }, { Status: 'x' }, { Status: 'x' }])]).toEqual([0, 33]);
  });
});

describe('step attempt badge', () => {
  // Murvo's own stop ends an attempt "failed" with the engine's fixed text;
  // the run goes on, so it is no failure. Other failures stay failures.
  it.each([
    [{ Status: 'failed', Error: 'interrupted: the server stopped while this step was running' }, ['Interrupted', 'neutral']],
    [{ Status: 'failed', Error: 'Runner exited with error: exit status 1' }, ['Failed', 'danger']],
    [{ Status: 'failed' }, ['Failed', 'danger']],
    [{ Status: 'running', Error: 'interrupted: the server stopped while this step was running' }, ['In progress', 'info']],
    [{ Status: 'blocked', Error: 'llm error' }, ['Blocked', 'attention']],
    [{ Status: 'odd' }, ['odd', 'neutral']],
  ])('%j', (attempt, want) => expect(attemptBadge(attempt)).toEqual(want));
});

describe('screenshot stack', () => {
  it('fits the last card exactly in a narrow strip and uses 0.35 in a wide one', async () => {
    const { fanLayout } = await import('./ScreenshotStack');
    const W = 1280 / 9;
    // At 300 px the fitting factor would be 0.364, above the 0.35 limit; 250 px fits exactly.
    expect(fanLayout(5, 300).f).toBe(0.35);
    const narrow = fanLayout(5, 250);
    const last = narrow.cards[4];
    expect(last.left + W * last.scale).toBeCloseTo(250, 6);
    expect(fanLayout(5, 2000).f).toBe(0.35);
    expect(fanLayout(1, 300)).toMatchObject({ f: 0.35, cards: [{ left: 0, scale: 1, z: 1, wash: 0 }] });
    expect(fanLayout(3, null).f).toBe(0.35);
    expect(narrow.cards.map((c) => c.z)).toEqual([5, 4, 3, 2, 1]);
    expect(narrow.cards[2].wash).toBeCloseTo(0.32);
  });
});
