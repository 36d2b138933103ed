import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { NO_SPEECH_ALLOW, VoiceConversation, type VoiceCallbacks } from './conversation';
import type { LiveCallbacks, LiveMessage } from './realtime';

// A conversation over a scripted service: each connect is a session whose
// callbacks the test drives; sends are recorded.
function rig(over: Partial<VoiceCallbacks> = {}, micStarts: () => Promise<void> = async () => undefined) {
  const sessions: { cb: LiveCallbacks; sent: unknown[]; closed: boolean; token: string }[] = [];
  const tokens: unknown[] = [];
  const calls = { askManager: [] as string[], answerPermission: [] as string[], speech: [] as string[], replies: [] as string[] };
  let slowAsk: Promise<string> | null = null;
  const cbs: VoiceCallbacks = {
    askManager: async (r) => (calls.askManager.push(r), slowAsk ?? 'The manager says hello.'),
    answerPermission: async (a) => (calls.answerPermission.push(a), `Answered ${a}.`),
    onUserSpeech: (t) => calls.speech.push(t),
    onVoiceReply: (t) => calls.replies.push(t),
    ...over,
  };
  const v = new VoiceConversation({
    requestToken: async (body) => (tokens.push(body), { token: `t${tokens.length}`, model: 'models/live' }),
    connect: async ({ token, callbacks }) => {
      const s = { cb: callbacks, sent: [] as unknown[], closed: false, token };
      sessions.push(s);
      queueMicrotask(() => callbacks.onmessage({ setupComplete: {} }));
      return { sendRealtimeInput: (i) => s.sent.push(i), sendToolResponse: (r) => s.sent.push(r), close: () => void (s.closed = true) };
    },
    makePlayer: () => ({ resume: async () => undefined, play: () => undefined, flush: () => undefined, close: () => undefined, level: 0, playing: false }),
    makeCapture: () => ({ resume: async () => undefined, start: () => micStarts(), stop: () => undefined }),
    callbacks: () => cbs,
    onChange: () => undefined,
  });
  const last = () => sessions[sessions.length - 1];
  const say = async (m: LiveMessage) => {
    last().cb.onmessage(m);
    await vi.advanceTimersByTimeAsync(0);
  };
  return { v, sessions, tokens, calls, last, say, slow: (p: Promise<string> | null) => (slowAsk = p) };
}

const started = async (r: ReturnType<typeof rig>) => {
  const p = r.v.start();
  await vi.advanceTimersByTimeAsync(0);
  await p;
  expect(r.v.state).toBe('listening');
};
const toolResponse = (sent: unknown[]) => (sent.filter((s) => (s as { functionResponses?: unknown }).functionResponses) as { functionResponses: { response: { output: string } }[] }[]).map((s) => s.functionResponses[0].response.output);

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('voice conversation', () => {
  it('a token prepared on hover is used within 40 s, and a fresh one is asked for after', async () => {
    const r = rig();
    r.v.prepare();
    r.v.prepare();
    expect(r.tokens).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(39000);
    await started(r);
    expect(r.tokens).toHaveLength(1);
    r.v.stop();
    r.v.prepare();
    await vi.advanceTimersByTimeAsync(41000);
    await started(r);
    expect(r.tokens).toHaveLength(3);
  });

  it('goAway resumes without counting; two losses in a turn are resumed, the third ends in error', async () => {
    const r = rig();
    await started(r);
    await r.say({ sessionResumptionUpdate: { resumable: true, newHandle: 'h1' } });
    for (let i = 0; i < 3; i++) await r.say({ goAway: {} });
    expect(r.sessions).toHaveLength(4);
    expect(r.tokens.slice(1)).toEqual([{ handle: 'h1' }, { handle: 'h1' }, { handle: 'h1' }]);
    r.last().cb.onerror(new Error('lost'));
    await vi.advanceTimersByTimeAsync(0);
    r.last().cb.onclose('network');
    await vi.advanceTimersByTimeAsync(0);
    expect(r.v.state).toBe('listening');
    expect(r.sessions).toHaveLength(6);
    r.last().cb.onclose('network');
    await vi.advanceTimersByTimeAsync(0);
    expect(r.v.state).toBe('error');
    expect(r.v.error).toBe('Voice session ended: network');
  });

  it('without a resumption handle the first loss ends in error', async () => {
    const r = rig();
    await started(r);
    r.last().cb.onerror(new Error('x'));
    await vi.advanceTimersByTimeAsync(0);
    expect([r.v.state, r.v.error]).toEqual(['error', "Voice couldn't connect. Try again."]);
  });

  it('120 s of silence stops quietly; a tool call that runs longer keeps it going', async () => {
    const r = rig();
    await started(r);
    await vi.advanceTimersByTimeAsync(125000);
    expect([r.v.state, r.v.error]).toEqual(['idle', null]);

    const s = rig();
    await started(s);
    let finish!: (v: string) => void;
    s.slow(new Promise((res) => (finish = res)));
    await s.say({ serverContent: { inputTranscription: { text: 'Plan the launch' } } });
    await s.say({ toolCall: { functionCalls: [{ id: 'c1', name: 'ask_manager', args: { request: 'Plan the launch' } }] } });
    await vi.advanceTimersByTimeAsync(200000);
    expect(s.v.state).toBe('thinking');
    finish('Planned.');
    await vi.advanceTimersByTimeAsync(0);
    expect(toolResponse(s.last().sent)).toEqual(['Planned.']);
    expect(s.v.state).toBe('listening');
  });

  it('ask_manager: the person\'s words and the reply are shown once each, not the spoken copy', async () => {
    const r = rig();
    await started(r);
    await r.say({ serverContent: { inputTranscription: { text: 'What is ' } } });
    await r.say({ serverContent: { inputTranscription: { text: 'on my board?' } } });
    await r.say({ toolCall: { functionCalls: [{ id: 'c1', name: 'ask_manager', args: { request: 'What is on my board?' } }] } });
    await r.say({ serverContent: { outputTranscription: { text: 'The manager says hello.' } } });
    await r.say({ serverContent: { turnComplete: true } });
    expect(r.calls.speech).toEqual(['What is on my board?']);
    expect(r.calls.askManager).toEqual(['What is on my board?']);
    expect(r.calls.replies).toEqual([]);
    await r.say({ serverContent: { inputTranscription: { text: 'Thanks' } } });
    await r.say({ serverContent: { outputTranscription: { text: 'You are welcome.' } } });
    await r.say({ serverContent: { turnComplete: true } });
    expect(r.calls.replies).toEqual(['You are welcome.']);
  });

  it('"allow" without the person\'s words in the turn is refused; with them it goes through; deny always does', async () => {
    const r = rig();
    await started(r);
    await r.say({ toolCall: { functionCalls: [{ id: 'p1', name: 'answer_permission', args: { answer: 'allow' } }] } });
    await r.say({ toolCall: { functionCalls: [{ id: 'p2', name: 'answer_permission', args: { answer: 'deny' } }] } });
    await r.say({ serverContent: { inputTranscription: { text: 'Yes, allow it.' } } });
    await r.say({ toolCall: { functionCalls: [{ id: 'p3', name: 'answer_permission', args: { answer: 'allow' } }] } });
    await r.say({ serverContent: { turnComplete: true } });
    await r.say({ toolCall: { functionCalls: [{ id: 'p4', name: 'answer_permission', args: { answer: 'allow' } }, { id: 'x', name: 'open_door', args: {} }] } });
    expect(r.calls.answerPermission).toEqual(['deny', 'allow']);
    expect(toolResponse(r.last().sent)).toEqual([NO_SPEECH_ALLOW, 'Answered deny.', 'Answered allow.', NO_SPEECH_ALLOW, 'There is no tool called open_door.']);
  });

  it('a tool call that arrives after the set-up and before the microphone runs is answered', async () => {
    let micOn!: () => void;
    const r = rig({}, () => new Promise<void>((res) => (micOn = res)));
    const p = r.v.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(r.v.state).toBe('connecting');
    // The service is ready and the model calls a tool while the person is
    // still granting the microphone.
    await r.say({ toolCall: { functionCalls: [{ id: 'early', name: 'ask_manager', args: { request: 'What is on my board?' } }] } });
    expect(r.calls.askManager).toEqual(['What is on my board?']);
    expect(toolResponse(r.last().sent)).toEqual(['The manager says hello.']);
    micOn();
    await p;
    expect(r.v.state).toBe('listening');
  });
});
