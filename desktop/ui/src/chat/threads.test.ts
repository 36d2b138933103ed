import { describe, expect, it } from 'vitest';
import { capFields } from '../components/blocks/caps';
import { approvalBody, buildTimeline, classifyPost, progressTitle, threadAttemptWord, threadRunWord, type TimelineItem } from './threads';
import type { PlatformMessage } from './vaskLink';

const T0 = Date.parse('2026-03-01T09:00:00Z');
const at = (s: number) => new Date(T0 + s * 1000).toISOString();
const agentPost = (id: string, s: number, content: string, name = 'Vera'): PlatformMessage => ({
  id, channelId: 'c1', content, createdAt: at(s), sender: { isAgent: true, displayName: name },
});
const steps = [
  { ID: 's1', Role: 'researcher', Instruction: 'Find three laptops' },
  { ID: 's2', Role: 'writer', Instruction: 'Compare them' },
  { ID: 's3', Role: 'writer', Instruction: 'Write it up' },
];
const run = (over: Record<string, unknown> = {}) => ({ ID: 'r1', Status: 'running', CreatedAt: at(0), steps, step_runs: [] as Record<string, unknown>[], ...over });
const texts = (items: TimelineItem[]) => items.map((i) => (i.kind === 'message' ? i.display ?? i.message.content : i.kind));

describe('post classification', () => {
  it.each([
    ['**Started: Laptop research**', 'run_started'],
    ['**Research started**\nLooking now', 'step_started'],
    ['**Started**', 'step_started'],
    ['**Récherche & tri started**', 'step_started'],
    ['**Task finished**', 'task_summary'],
    ['**Task stopped**', 'task_summary'],
    ['**Writing finished**', 'step_finished'],
    ['**Research · 2/3**', 'progress'],
    ['Started working on the research step.', 'step_started'],
    ['Research started', 'none'],
    ['**Research: started**', 'none'],
  ])('%j is %s', (content, kind) => expect(classifyPost(content)).toBe(kind));
});

describe('timeline', () => {
  it('a step post four seconds after a run reads "Started step 1 of 3" and keeps its instruction', () => {
    const r = run({ step_runs: [{ ID: 'a1', StepID: 's1', Status: 'running', CreatedAt: at(2), StartedAt: at(3), agent_name: 'Vera' }] });
    const items = buildTimeline([agentPost('m1', 4, '**Research started**')], { runs: [r] });
    expect(texts(items)).toEqual(['run_start', 'run_progress', 'Started step 1 of 3']);
    const m = items[2];
    expect(m.kind === 'message' && m.step?.instruction).toBe('Find three laptops');
  });

  it('an attempt three minutes away matches nothing; the opener and summaries leave no bubble', () => {
    const r = run({ step_runs: [{ ID: 'a1', StepID: 's1', Status: 'running', StartedAt: at(1) }] });
    const items = buildTimeline(
      [agentPost('o', 0, '**Started: Laptops**'), agentPost('m1', 181, '**Research started**'), agentPost('p', 190, '**Research · 1/3**'), { id: 'u', content: 'thanks', createdAt: at(200), sender: { isAgent: false } }],
      { runs: [r] },
    );
    expect(texts(items)).toEqual(['run_start', 'run_progress', 'Started working on this step.', 'thanks']);
    expect(items[0].kind === 'run_start' && items[0].opener?.id).toBe('o');
  });

  it('recorded posts use their attempt; the sender\'s own attempt wins over a nearer one', () => {
    const r = run({
      step_runs: [
        { ID: 'a1', StepID: 's1', Status: 'completed', StartedAt: at(10), EndedAt: at(60), agent_name: 'Vera', summary: 'Found them' },
        { ID: 'a2', StepID: 's2', Status: 'completed', StartedAt: at(61), EndedAt: at(70), agent_name: 'Otto' },
      ],
    });
    const items = buildTimeline(
      [agentPost('m1', 71, '**Research finished**', 'Vera'), agentPost('m2', 72, 'anything', 'Otto')],
      { runs: [r], chat_posts: [{ RunID: 'r1', StepRunID: 'a2', Kind: 'step_finished', VaskMessageID: 'm2' }] },
    );
    const msgs = items.filter((i) => i.kind === 'message');
    expect(msgs.map((i) => i.kind === 'message' && [i.display, i.step?.report])).toEqual([['Finished step 1 of 3', 'Found them'], ['Finished step 2 of 3', '']]);
  });

  it('a post from before a later run belongs to the earlier one; a finished run gets its result card after the progress', () => {
    const first = run({ ID: 'r1', Status: 'completed', UpdatedAt: at(50), step_runs: [{ ID: 'a1', StepID: 's1', Status: 'completed', StartedAt: at(5), EndedAt: at(40) }] });
    const second = run({ ID: 'r2', CreatedAt: at(100), step_runs: [] });
    const items = buildTimeline([agentPost('m1', 41, '**Research finished**')], { runs: [second, first] });
    expect(items.map((i) => i.key)).toEqual(['start:r1', 'progress:r1', 'result:r1', 'm:m1', 'start:r2']);
    const m = items[3];
    expect(m.kind === 'message' && m.display).toBe('Finished step 1 of 3');
  });
});

describe('progress card title', () => {
  const attempts = (...st: string[]) => st.map((s, i) => ({ ID: `a${i}`, StepID: `s${i + 1}`, Status: s, CreatedAt: at(i) }));
  const five = [1, 2, 3, 4, 5].map((i) => ({ ID: `s${i}`, Role: 'writer', Instruction: `Step ${i}` }));
  it.each([
    ['cancelled', attempts('completed', 'completed', 'cancelled'), 'Stopped with 2 of 5 steps done'],
    ['completed', attempts('completed', 'completed', 'completed', 'completed', 'completed'), 'All 5 steps finished'],
    ['failed', attempts('completed', 'failed'), 'Stopped at step 2 of 5'],
    ['paused', attempts('completed'), 'Paused at step 2 of 5'],
    ['running', attempts('completed', 'running'), 'Working on step 2 of 5'],
  ])('%s reads %j', (status, stepRuns, want) => {
    expect(progressTitle({ Status: status, steps: five, step_runs: stepRuns }).title).toBe(want);
  });
  it('counts a step tried twice once', () => {
    const r = { Status: 'running', steps: five.slice(0, 2), step_runs: [{ ID: 'x', StepID: 's1', Status: 'failed', CreatedAt: at(1) }, { ID: 'y', StepID: 's1', Status: 'completed', CreatedAt: at(2) }] };
    expect(progressTitle(r)).toMatchObject({ done: 1, total: 2, title: 'Working on step 2 of 2' });
  });
});

describe('run and attempt words', () => {
  it.each([
    ['pending', 'Starting', 'Waiting'],
    ['running', 'In progress', 'Working'],
    ['completed', 'Complete', 'Done'],
    ['cancelled', 'Stopped', 'Stopped'],
    ['odd', 'odd', 'odd'],
    ['', 'Unknown', 'Unknown'],
  ])('%j reads %s for a run and %s for an attempt', (status, run, attempt) => {
    expect([threadRunWord(status)[0], threadAttemptWord(status)[0]]).toEqual([run, attempt]);
  });
  it('an attempt ended by Murvo closing reads as interrupted, another failure as failed', () => {
    expect(threadAttemptWord('failed', 'interrupted: the server stopped while this step was running')).toEqual(['Interrupted', 'neutral']);
    expect(threadAttemptWord('failed', 'Runner exited with error: signal: killed')).toEqual(['Failed', 'danger']);
  });
});

describe('plan approval', () => {
  const staff = [{ role: 'researcher' }, { role: 'writer' }, { role: 'writer' }];
  it('untouched sends the plan ceiling, "local" and no agents', () => {
    expect(approvalBody(capFields(null, null, 600000), 'local', staff, {})).toEqual({ ceiling: 600000, placement: 'local' });
  });
  it('a renamed role goes once, with the caps the person chose', () => {
    expect(approvalBody(capFields({ unlimited: true }, { ceiling: 40 }, 600000), 'cloud', staff, { writer: { name: 'Quill' } })).toEqual({
      unlimited: true, step_cap: 40, placement: 'cloud', agents: [{ role: 'writer', name: 'Quill' }],
    });
  });
});
