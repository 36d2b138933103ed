import { useCallback, useEffect, useReducer, useRef, useState } from 'react';
import { Loader2, Mic, Square } from 'lucide-react';
import type { ServerClient } from '../../lib/server';
import { MicrophoneCapture, PcmPlayer } from './audio';
import { AUDIO_MIME, SPEECH_LEVEL, TIME_LIMIT_MS, VoiceConversation, isActive, type VoiceCallbacks, type VoiceState } from './conversation';
import { connectLive, type LiveSession } from './realtime';

export type { VoiceState } from './conversation';

const UNREACHABLE = "Can't reach Fenwy. Make sure the app is running, then try again.";

export function useVoiceConversation(client: ServerClient | null, callbacks: VoiceCallbacks, { agentId }: { agentId?: string } = {}) {
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const cbs = useRef(callbacks);
  cbs.current = callbacks;
  const clientRef = useRef(client);
  clientRef.current = client;
  const agentRef = useRef(agentId);
  agentRef.current = agentId;
  const [conv] = useState(
    () =>
      new VoiceConversation({
        requestToken: async (body) => {
          const c = clientRef.current;
          if (!c) throw new Error(UNREACHABLE);
          return c.createVoiceSession(body.handle, { agentId: agentRef.current });
        },
        connect: connectLive(),
        makePlayer: (onIdle) => new PcmPlayer(onIdle),
        makeCapture: () => new MicrophoneCapture(),
        callbacks: () => cbs.current,
        onChange: () => redraw(),
      }),
  );
  // A new client or agent forgets the prepared token and ends a conversation.
  useEffect(() => {
    conv.forget();
    return () => conv.stop();
  }, [conv, client, agentId]);
  const [outputLevel, setOutput] = useState(0);
  const active = isActive(conv.state);
  useEffect(() => {
    if (!active) return setOutput(0);
    const t = setInterval(() => setOutput(conv.outputLevel), 33);
    return () => clearInterval(t);
  }, [active, conv]);
  return {
    state: conv.state,
    error: conv.error,
    level: conv.level,
    outputLevel,
    active,
    start: useCallback(() => void conv.start(), [conv]),
    stop: useCallback(() => conv.stop(), [conv]),
    prepare: useCallback(() => conv.prepare(), [conv]),
  };
}

export type DictationState = 'idle' | 'connecting' | 'listening' | 'error';

export function useDictation(client: ServerClient | null, onText: (piece: string) => void) {
  const [state, setState] = useState<DictationState>('idle');
  const [error, setError] = useState<string | null>(null);
  const [level, setLevel] = useState(0);
  const gen = useRef(0);
  const parts = useRef<{ session: LiveSession | null; capture: MicrophoneCapture | null; timer: ReturnType<typeof setInterval> | null }>({ session: null, capture: null, timer: null });
  const activity = useRef(0);
  const text = useRef(onText);
  text.current = onText;
  const teardown = useCallback(() => {
    gen.current++;
    const p = parts.current;
    p.session?.close();
    p.capture?.stop();
    if (p.timer) clearInterval(p.timer);
    parts.current = { session: null, capture: null, timer: null };
    setLevel(0);
  }, []);
  const stop = useCallback(() => {
    teardown();
    setState('idle');
  }, [teardown]);
  const start = useCallback(async () => {
    teardown();
    const mine = gen.current;
    setError(null);
    setState('connecting');
    const capture = new MicrophoneCapture();
    parts.current.capture = capture;
    const live = () => mine === gen.current;
    try {
      await capture.resume();
      if (!client) throw new Error(UNREACHABLE);
      const token = await client.createVoiceSession(undefined, { mode: 'transcribe' });
      if (!live()) return;
      let ready!: () => void;
      let broke!: (e: Error) => void;
      const readyP = new Promise<void>((ok, no) => ((ready = ok), (broke = no)));
      const session = await connectLive()({
        token: token.token,
        model: token.model,
        callbacks: {
          onmessage: (m) => {
            if (m.setupComplete !== undefined) return ready();
            const piece = m.serverContent?.inputTranscription?.text;
            if (piece && live()) {
              activity.current = Date.now();
              text.current(piece);
            }
          },
          onerror: () => {
            broke(new Error("Dictation couldn't connect. Try again."));
            if (live()) (teardown(), setState('error'), setError("Dictation couldn't connect. Try again."));
          },
          onclose: () => {
            broke(new Error("Dictation couldn't connect. Try again."));
            if (live()) stop();
          },
        },
      });
      if (!live()) return session.close();
      parts.current.session = session;
      const t = setTimeout(() => broke(new Error('Dictation took too long to start. Try again.')), TIME_LIMIT_MS);
      await readyP.finally(() => clearTimeout(t));
      await capture.start(
        (data) => live() && session.sendRealtimeInput({ audio: { data, mimeType: AUDIO_MIME } }),
        (l) => {
          if (!live()) return;
          setLevel(l);
          if (l > SPEECH_LEVEL) activity.current = Date.now();
        },
      );
      if (!live()) return;
      activity.current = Date.now();
      parts.current.timer = setInterval(() => {
        if (live() && Date.now() - activity.current > 60000) stop();
      }, 5000);
      setState('listening');
    } catch (err) {
      if (!live()) return;
      teardown();
      setState('error');
      setError(err instanceof Error && err.message ? err.message : 'Could not start dictation.');
    }
  }, [client, stop, teardown]);
  useEffect(() => () => teardown(), [teardown]);
  return { state, error, level, start, stop, active: state === 'connecting' || state === 'listening' };
}

// One availability request per server client, shared by every composer.
const availability = new WeakMap<ServerClient, Promise<boolean>>();
export function useVoiceAvailable(client: ServerClient | null): boolean {
  const [ok, setOk] = useState(false);
  useEffect(() => {
    if (!client) return setOk(false);
    let p = availability.get(client);
    if (!p) {
      p = client.getVoiceSettings().then((s) => s.available === true, () => false);
      availability.set(client, p);
    }
    let live = true;
    void p.then((v) => live && setOk(v));
    return () => {
      live = false;
    };
  }, [client]);
  return ok;
}

export function useComposerDictation(client: ServerClient | null, onText: (piece: string) => void) {
  const d = useDictation(client, onText);
  return { ...d, available: useVoiceAvailable(client) };
}
export type ComposerDictation = ReturnType<typeof useComposerDictation>;

const clamp = (v: number) => Math.max(0, Math.min(1, v));
export function voiceEnergy(state: VoiceState, input: number, output: number): { energy: number; source: 'you' | 'assistant' } {
  if (!isActive(state)) return { energy: 0, source: 'you' };
  const you = clamp(input * 8);
  const them = clamp(output * 6);
  return them > you ? { energy: them, source: 'assistant' } : { energy: you, source: 'you' };
}

export function voiceButtonLabel(state: VoiceState): { name: string; title: string } {
  if (isActive(state)) return { name: 'End voice conversation', title: 'End voice conversation (Esc)' };
  if (state === 'error') return { name: 'Retry voice conversation', title: 'Retry voice conversation' };
  return { name: 'Start voice conversation', title: 'Start voice conversation' };
}

const BARS = [0.35, 1, 0.7, 0.45];

export function VoiceButton({ state, level, outputLevel, onStart, onStop, onPrepare }: { state: VoiceState; level: number; outputLevel: number; onStart: () => void; onStop: () => void; onPrepare: () => void }) {
  const active = isActive(state);
  const { energy, source } = voiceEnergy(state, level, outputLevel);
  const label = voiceButtonLabel(state);
  return (
    <button
      type="button"
      aria-label={label.name}
      title={label.title}
      aria-pressed={active}
      data-state={state}
      data-source={source}
      data-energy={energy.toFixed(2)}
      onClick={active ? onStop : onStart}
      onPointerEnter={() => !active && onPrepare()}
      onFocus={() => !active && onPrepare()}
      className={`flex h-7 items-center gap-0.5 rounded-full px-2 ${active ? 'bg-[var(--color-accent)] text-white' : 'hover:bg-[var(--card-subtle)]'} ${state === 'error' ? 'text-[var(--tone-danger)]' : ''}`}
    >
      {state === 'thinking' ? (
        <Loader2 size={13} className="animate-spin" aria-hidden />
      ) : state === 'speaking' ? (
        <span className="h-2 w-2 rounded-full bg-current" aria-hidden />
      ) : (
        BARS.map((f, i) => (
          <span key={i} aria-hidden className="w-[3px] rounded-full bg-current" style={{ height: 4 + f * 8, transform: active ? `scaleY(${0.5 + energy * (0.5 + f * 0.5)})` : undefined }} />
        ))
      )}
      {active && <Square size={10} className="ml-1" aria-hidden />}
    </button>
  );
}

export function VoiceGlow({ state, level, outputLevel }: { state: VoiceState; level: number; outputLevel: number }) {
  if (state === 'idle' || state === 'error' || state === 'connecting') return null;
  const { energy, source } = voiceEnergy(state, level, outputLevel);
  return (
    <div
      data-testid="voice-glow"
      data-state={state}
      data-source={source}
      className="mt-1 h-0.5 rounded-full transition-opacity"
      style={{ background: source === 'assistant' ? 'var(--color-accent)' : '#38bdf8', opacity: 0.35 + energy * 0.65 }}
    />
  );
}

export function dictationLabel(state: DictationState, error: string | null): string {
  if (state === 'connecting' || state === 'listening') return 'Stop dictating';
  if (state === 'error') return `Dictation stopped: ${error ?? ''} Tap to retry.`;
  return 'Dictate';
}

export function DictationButton({ dictation, disabled }: { dictation: ReturnType<typeof useComposerDictation>; disabled?: boolean }) {
  if (!dictation.available) return null;
  const d = dictation;
  const label = dictationLabel(d.state, d.error);
  const energy = d.state === 'listening' ? clamp(d.level * 8) : 0;
  return (
    <button
      type="button"
      aria-label={label}
      title={label}
      aria-pressed={d.active}
      disabled={disabled && !d.active}
      data-energy={energy.toFixed(2)}
      onClick={d.active ? d.stop : () => void d.start()}
      className={`flex items-center gap-0.5 rounded-md p-1.5 hover:bg-[var(--card-subtle)] disabled:opacity-50 ${d.state === 'error' ? 'text-[var(--tone-danger)]' : ''}`}
    >
      {d.state === 'connecting' ? (
        <Loader2 size={14} className="animate-spin" aria-hidden />
      ) : d.active ? (
        <>
          <Square size={10} aria-hidden />
          {BARS.map((f, i) => (
            <span key={i} aria-hidden className="w-[2px] rounded-full bg-current" style={{ height: 3 + f * 6, transform: `scaleY(${0.5 + energy * (0.5 + f * 0.5)})` }} />
          ))}
        </>
      ) : (
        <Mic size={15} aria-hidden />
      )}
    </button>
  );
}
