import { errorText } from '../../lib/errors';
import type { LiveConnect, LiveMessage, LiveSession } from './realtime';

// A voice conversation with the manager or one agent: the microphone to the
// realtime service, its audio to the speakers, and its tool calls answered
// through the ordinary chat. Framework-free, so the hook is a thin shell.

export type VoiceState = 'idle' | 'connecting' | 'listening' | 'thinking' | 'speaking' | 'error';
export const isActive = (s: VoiceState) => s !== 'idle' && s !== 'error';

export const PREPARED_FOR_MS = 40000;
export const TIME_LIMIT_MS = 20000;
export const IDLE_STOP_MS = 120000;
export const IDLE_CHECK_MS = 5000;
export const SPEECH_LEVEL = 0.03;
export const MAX_RESUMES = 2;
export const AUDIO_MIME = 'audio/pcm;rate=16000';

export interface VoiceToken {
  token: string;
  model: string;
}

export interface Player {
  resume(): Promise<void>;
  play(base64: string, mime: string): void;
  flush(): void;
  close(): void;
  readonly level: number;
  readonly playing: boolean;
}

export interface Capture {
  resume(): Promise<void>;
  start(onChunk: (base64: string) => void, onLevel: (level: number) => void): Promise<void>;
  stop(): void;
}

export interface VoiceCallbacks {
  askManager: (request: string) => Promise<string>;
  answerPermission: (answer: 'allow' | 'deny') => Promise<string>;
  onUserSpeech?: (text: string) => void;
  onVoiceReply?: (text: string) => void;
}

export interface VoiceDeps {
  requestToken: (body: { handle?: string; agent_id?: string }) => Promise<VoiceToken>;
  connect: LiveConnect;
  makePlayer: (onIdle: () => void) => Player;
  makeCapture: () => Capture;
  callbacks: () => VoiceCallbacks;
  onChange: () => void;
  agentId?: string;
  now?: () => number;
}

export const NO_SPEECH_ALLOW =
  'Not done: an approval has to come from the person in their own words. Ask them to say "allow" (or "deny") themselves.';

class Superseded extends Error {}

function within<T>(p: Promise<T>, ms: number, text: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const t = setTimeout(() => reject(new Error(text)), ms);
    p.then(
      (v) => (clearTimeout(t), resolve(v)),
      (e) => (clearTimeout(t), reject(e)),
    );
  });
}

export class VoiceConversation {
  state: VoiceState = 'idle';
  error: string | null = null;
  level = 0;

  private gen = 0;
  private session: LiveSession | null = null;
  private live = false;
  private connecting = new Set<LiveSession>();
  private player: Player | null = null;
  private capture: Capture | null = null;
  private handle: string | null = null;
  private resuming = false;
  private reconnects = 0;
  private calls = 0;
  private activity = 0;
  private turn = { user: '', userDone: false, reply: '', usedChat: false, spoke: false };
  private prepared: { at: number; token: Promise<VoiceToken> } | null = null;
  private idleTimer: ReturnType<typeof setInterval> | null = null;

  constructor(private deps: VoiceDeps) {}

  private now() {
    return (this.deps.now ?? Date.now)();
  }

  get outputLevel(): number {
    return this.player?.playing ? this.player.level : 0;
  }

  private set(state: VoiceState, error: string | null = this.error) {
    this.state = state;
    this.error = error;
    this.deps.onChange();
  }

  private fresh(extra: { handle?: string } = {}): Promise<VoiceToken> {
    return this.deps.requestToken({ ...extra, ...(this.deps.agentId ? { agent_id: this.deps.agentId } : {}) });
  }

  prepare(): void {
    if (isActive(this.state)) return;
    if (this.prepared && this.now() - this.prepared.at < PREPARED_FOR_MS) return;
    const token = this.fresh();
    const entry = { at: this.now(), token };
    this.prepared = entry;
    token.catch(() => {
      if (this.prepared === entry) this.prepared = null;
    });
  }

  // forget drops a prepared token (the client or the agent changed).
  forget(): void {
    this.prepared = null;
  }

  private takeToken(handle: string | null): Promise<VoiceToken> {
    if (handle) return this.fresh({ handle });
    const p = this.prepared;
    this.prepared = null;
    if (p && this.now() - p.at < PREPARED_FOR_MS) return p.token.catch(() => this.fresh());
    return this.fresh();
  }

  async start(): Promise<void> {
    if (isActive(this.state)) return;
    this.teardown();
    const gen = this.gen;
    this.set('connecting', null);
    this.player = this.deps.makePlayer(() => {
      if (gen === this.gen && this.state === 'speaking') this.set('listening');
    });
    this.capture = this.deps.makeCapture();
    const player = this.player;
    const capture = this.capture;
    try {
      await Promise.all([player.resume(), capture.resume()]);
      // The session takes messages as soon as the service is ready: the model
      // may call a tool while the microphone is still being granted, and a
      // call that found no session would never be answered. Audio waits for
      // both (live).
      const [session] = await Promise.all([
        this.open(gen, null).then((s) => {
          if (gen === this.gen) this.session = s;
          return s;
        }),
        capture.start(
          (data) => {
            if (gen === this.gen && this.live) this.session?.sendRealtimeInput({ audio: { data, mimeType: AUDIO_MIME } });
          },
          (level) => {
            if (gen !== this.gen) return;
            this.level = level;
            if (level > SPEECH_LEVEL) this.activity = this.now();
            this.deps.onChange();
          },
        ),
      ]);
      if (gen !== this.gen) throw new Superseded();
      this.session = session;
      this.live = true;
      this.activity = this.now();
      this.set('listening');
      this.idleTimer = setInterval(() => this.idleCheck(gen), IDLE_CHECK_MS);
    } catch (err) {
      if (err instanceof Superseded || gen !== this.gen) return;
      this.fail(err instanceof Error && err.message ? err.message : 'Could not start voice.');
    }
  }

  stop(): void {
    this.teardown();
    this.set('idle', null);
  }

  private fail(text: string) {
    this.teardown();
    this.set('error', text);
  }

  // open connects one live session for the generation; it resolves once the
  // service has confirmed the set-up.
  private async open(gen: number, handle: string | null): Promise<LiveSession> {
    const slow = "Voice took too long to connect. Try again.";
    const token = await within(this.takeToken(handle), TIME_LIMIT_MS, slow);
    if (gen !== this.gen) throw new Superseded();
    let ready = false;
    let settle: { ok: () => void; no: (e: Error) => void } | null = null;
    const readyP = new Promise<void>((ok, no) => (settle = { ok, no }));
    let me: LiveSession | null = null;
    const session = await this.deps.connect({
      token: token.token,
      model: token.model,
      callbacks: {
        onmessage: (m) => {
          if (!ready && m.setupComplete !== undefined) {
            ready = true;
            settle!.ok();
            return;
          }
          if (ready && gen === this.gen && me === this.session) this.handleMessage(gen, m);
        },
        onerror: () => {
          if (!ready) settle!.no(new Error("Voice couldn't connect. Try again."));
          else this.lost(gen, me, "Voice couldn't connect. Try again.");
        },
        onclose: (reason) => {
          const text = reason ? `Voice session ended: ${reason}` : 'The voice session ended.';
          if (!ready) settle!.no(new Error(text));
          else this.lost(gen, me, text);
        },
      },
    });
    me = session;
    this.connecting.add(session);
    try {
      await within(readyP, TIME_LIMIT_MS, slow);
    } catch (err) {
      session.close();
      throw err;
    } finally {
      this.connecting.delete(session);
    }
    if (gen !== this.gen) {
      session.close();
      throw new Superseded();
    }
    return session;
  }

  private lost(gen: number, session: LiveSession | null, text: string) {
    if (gen !== this.gen || session !== this.session) return;
    this.live = false;
    if (this.handle && this.reconnects < MAX_RESUMES) {
      this.reconnects++;
      void this.resume(gen, text);
    } else {
      this.fail(text);
    }
  }

  private async resume(gen: number, text?: string) {
    if (this.resuming) return;
    this.resuming = true;
    try {
      const next = await this.open(gen, this.handle);
      const old = this.session;
      this.session = next;
      this.live = true;
      old?.close();
    } catch (err) {
      if (err instanceof Superseded || gen !== this.gen) return;
      this.fail(text ?? (err instanceof Error && err.message ? err.message : "Voice couldn't connect. Try again."));
    } finally {
      if (gen === this.gen) this.resuming = false;
    }
  }

  private flushUser() {
    const t = this.turn.user.trim();
    if (t && !this.turn.userDone) this.deps.callbacks().onUserSpeech?.(t);
    this.turn.userDone = true;
  }

  private finishTurn() {
    this.flushUser();
    const reply = this.turn.reply.trim();
    if (reply && !this.turn.usedChat) this.deps.callbacks().onVoiceReply?.(reply);
    this.turn.reply = '';
    this.turn.spoke = false;
  }

  private handleMessage(gen: number, m: LiveMessage) {
    this.activity = this.now();
    const r = m.sessionResumptionUpdate;
    if (r?.resumable && r.newHandle) this.handle = r.newHandle;
    const c = m.serverContent;
    if (c?.inputTranscription?.text) {
      if (this.turn.userDone) this.turn = { user: '', userDone: false, reply: '', usedChat: false, spoke: false };
      this.turn.user += c.inputTranscription.text;
      this.turn.spoke = true;
    }
    for (const part of c?.modelTurn?.parts ?? []) {
      const d = part.inlineData;
      if (!d?.data || !d.mimeType?.startsWith('audio/')) continue;
      this.flushUser();
      this.player?.play(d.data, d.mimeType);
      if (this.calls === 0 && this.state !== 'speaking') this.set('speaking');
    }
    if (c?.outputTranscription?.text) {
      this.flushUser();
      this.turn.reply += c.outputTranscription.text;
    }
    if (c?.interrupted) {
      this.player?.flush();
      this.finishTurn();
      if (this.calls === 0) this.set('listening');
    }
    if (c?.turnComplete) {
      this.reconnects = 0;
      this.finishTurn();
      if (this.calls === 0 && !this.player?.playing) this.set('listening');
    }
    if (m.toolCall) {
      this.flushUser();
      for (const call of m.toolCall.functionCalls ?? []) {
        if (call.name === 'ask_manager' || call.name === 'ask_agent') this.turn.usedChat = true;
        void this.answer(gen, String(call.id ?? ''), String(call.name ?? ''), call.args ?? {});
      }
    }
    if (m.goAway !== undefined) void this.resume(gen);
  }

  private async answer(gen: number, id: string, name: string, args: Record<string, unknown>) {
    this.calls++;
    this.set('thinking');
    // Only words the person said in this turn can approve: the voice model
    // also hears the manager's replies, which may carry outside text.
    const spoke = this.turn.spoke && this.turn.user.trim() !== '';
    let output: string;
    try {
      const cb = this.deps.callbacks();
      if (name === 'ask_manager' || name === 'ask_agent') output = await cb.askManager(typeof args.request === 'string' ? args.request : '');
      else if (name === 'answer_permission') {
        const allow = args.answer === 'allow';
        output = allow && !spoke ? NO_SPEECH_ALLOW : await cb.answerPermission(allow ? 'allow' : 'deny');
      } else output = `There is no tool called ${name}.`;
    } catch (err) {
      output = `That didn't work. ${errorText(err, 'Try again.')}`;
    }
    this.calls--;
    if (gen !== this.gen) return;
    this.activity = this.now();
    this.session?.sendToolResponse({ functionResponses: [{ id, name, response: { output } }] });
    if (this.calls === 0 && this.state === 'thinking') this.set(this.player?.playing ? 'speaking' : 'listening');
  }

  private idleCheck(gen: number) {
    if (gen !== this.gen) return;
    if (!['listening', 'thinking', 'speaking'].includes(this.state)) return;
    if (this.calls === 0 && this.now() - this.activity > IDLE_STOP_MS) this.stop();
  }

  teardown(): void {
    this.gen++;
    this.live = false;
    this.session?.close();
    this.session = null;
    for (const s of this.connecting) s.close();
    this.connecting.clear();
    this.capture?.stop();
    this.capture = null;
    this.player?.close();
    this.player = null;
    if (this.idleTimer) clearInterval(this.idleTimer);
    this.idleTimer = null;
    this.calls = 0;
    this.turn = { user: '', userDone: false, reply: '', usedChat: false, spoke: false };
    this.handle = null;
    this.resuming = false;
    this.reconnects = 0;
    this.level = 0;
  }
}
