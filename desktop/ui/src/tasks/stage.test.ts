import { describe, expect, it } from 'vitest';
import { allowanceNote, pauseSentence, producedFileName, raiseRecommended, runApproval, runProgress, stageOf, stepCapRecommended, stepProgress } from './stage';

describe('task stage card', () => {
  it.each([
    [{ task: { Status: 'planning' }, plan: null, runs: [] }, undefined, 'planning'],
    [{ task: { Status: 'queued' }, plan: { Status: 'proposed' }, runs: [] }, undefined, 'plan'],
    [{ task: { Status: 'in_progress' }, plan: { Status: 'approved' }, runs: [{ ID: 'r1' }] }, undefined, 'run'],
    [{ task: { Status: 'in_progress' }, plan: { Status: 'approved' }, runs: [] }, undefined, 'planning'],
    [{ task: { Status: 'review' }, runs: [{ ID: 'r1' }] }, undefined, 'result'],
    [{ task: { Status: 'in_progress' }, runs: [{ ID: 'r2' }, { ID: 'r1', Status: 'failed' }] }, 'r1', 'result'],
    // A start the cloud worker refused: the task stays queued, its plan approved and its run failed.
    [{ task: { Status: 'queued' }, plan: { Status: 'approved' }, runs: [{ ID: 'r1', Status: 'failed', Placement: 'cloud' }] }, undefined, 'result'],
    // A new version planned after a failed run is a plan to approve again.
    [{ task: { Status: 'queued' }, plan: { Status: 'proposed' }, runs: [{ ID: 'r1', Status: 'failed' }] }, undefined, 'plan'],
  ])('stage of %j', (d, runId, want) => expect(stageOf(d, runId).stage).toBe(want));
  it('a refused cloud start reads failed', () => {
    expect(stageOf({ task: { Status: 'queued' }, plan: { Status: 'approved' }, runs: [{ ID: 'r1', Status: 'failed' }] })).toMatchObject({ displayStatus: 'failed', latest: true });
  });
  it('an older failed run reads failed and not latest', () => {
    expect(stageOf({ task: { Status: 'in_progress' }, runs: [{ ID: 'r2' }, { ID: 'r1', Status: 'failed' }] }, 'r1')).toMatchObject({ displayStatus: 'failed', latest: false });
  });
  it('a result claims only the approval of the plan its run carried out', () => {
    const approve = (id: string, plan: string, version: number, Status = 'succeeded') =>
      ({ ID: id, CardID: 'c', Kind: 'approve_plan', Status, ActorName: 'Ada', Input: { plan_id: plan, plan_version: version } });
    const actions = [approve('a1', 'p1', 1), approve('a2', 'p2', 2, 'failed')];
    expect(runApproval(actions, { PlanID: 'p1' })).toEqual({ version: '1', actor: 'Ada' });
    // The follow-up's plan was approved in the thread, not on this card.
    expect(runApproval(actions, { PlanID: 'p3' })).toBeNull();
    expect(runApproval(actions, { PlanID: 'p2' })).toBeNull();
    expect(runApproval([...actions, approve('a3', 'p2', 2)], undefined)).toEqual({ version: '2', actor: 'Ada' });
  });
  it.each([
    [{ URI: 'drive://x/reports/Q1%20summary.md' }, 'Q1 summary.md'],
    [{ URI: 'C:\\out\\notes.txt' }, 'notes.txt'],
    [{ URI: 'files/100%.md', Kind: 'report' }, '100%.md'],
    [{ URI: 'files/%E0%A4%A.md' }, '%E0%A4%A.md'],
    [{ URI: 'x/0123456789abcdef0123456789abcdef', Kind: 'report' }, 'report file'],
    [{ URI: 'x/1234' }, 'Produced file'],
  ])('produced file name of %j', (a, want) => expect(producedFileName(a)).toBe(want));
  it('caps and notes', () => {
    expect(raiseRecommended({ Ceiling: 500000, Spent: 1200000 })).toBe(1200001);
    expect(raiseRecommended({ Ceiling: 500000, Spent: 500000 })).toBe(1000000);
    expect([stepCapRecommended([{ StepCap: 10 }, { StepCap: 50 }]), stepCapRecommended([{ StepCap: 10 }])]).toEqual([50, 30]);
    expect(allowanceNote({ Status: 'paused', PauseReason: 'ceiling', Ceiling: 500000 })).toBe('This run reached its cap of 500k tokens and is waiting. Raise the cap to continue.');
    expect(allowanceNote({ Status: 'paused', PauseReason: 'cloud_token' })).toBeNull();
    expect(pauseSentence('cloud_token')).toMatch(/^Paused because the cloud connection/);
    expect(pauseSentence('whatever')).toBe('Paused. Resume when you are ready.');
  });
  it('progress counts distinct finished steps and the running checklist', () => {
    const run = { step_runs: [{ StepID: 'a', Status: 'completed' }, { StepID: 'b', Status: 'running', todos: [{ Status: 'done' }, { Status: 'x' }] }] };
    const p = runProgress({ steps: [{}, {}, {}] }, run);
    expect([p.done, p.total, p.todosDone, p.todosTotal]).toEqual([1, 3, 1, 2]);
    expect(stepProgress(1, 3, 1, 2)).toEqual({ percent: 50, left: 'Step 2 of 3 · checklist 1 of 2', right: '50%' });
    expect(stepProgress(0, 0, 0, 0)).toEqual({ percent: 0, left: 'Step 1 of 1', right: '0%' });
  });
});

describe('staffing', () => {
  it('de-duplicates by id or role, spots the manager, draws avatar seeds', async () => {
    const { staffList, isManagerAgent, newAvatarSeed } = await import('./StaffingEditor');
    const list = staffList([
      { name: 'A', role: 'writer' },
      { name: 'B', id: 'x1', role: 'editor' },
      { name: 'C', role: 'writer' },
      { name: 'D', id: 'x1', role: 'editor' },
    ]);
    expect(list.map((a) => a.name)).toEqual(['C', 'D']);
    expect([isManagerAgent({ name: 'M', role: 'manager' }), isManagerAgent({ name: 'M', description: 'The central AI operator for the workspace.' }), isManagerAgent({ name: 'W', role: 'writer' })]).toEqual([true, true, false]);
    expect(newAvatarSeed('Wren', () => 0.5)).toBe('Wren-iiiiii');
    expect(newAvatarSeed('Wren')).toMatch(/^Wren-[0-9a-z]{6}$/);
  });
});
