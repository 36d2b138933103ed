// Settings → Voice: the Manager's voice and voice model, with a spoken
// preview of a voice through the realtime voice service.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { Loader2, Play, Square } from 'lucide-react';
import { useServerClient } from '../app/server';
import { toneSoft, type Tone } from '../components/blocks/taskStatus';
import { SelectMenu } from '../components/SelectMenu';
import { PcmPlayer } from '../chat/voice/audio';
import { connectLive, type LiveConnect, type LiveSession } from '../chat/voice/realtime';
import { errorText } from '../lib/errors';
import type { VoiceSettings } from '../lib/server';

export const PREVIEW_PHRASES = [
  'Hi, I am your murvo manager. I can help you with tasks, answer questions, and assist with your work.',
  'Hello there! I am ready to help you plan, build, and review your projects.',
  'Greetings! I am here to assist you. Let me know what you need help with.',
  'Hi! I am your murvo manager. I can browse the web, write code, and use tools to help you.',
];

export function previewPrompt(pick: number = Math.floor(Math.random() * PREVIEW_PHRASES.length)): string {
  return `Please say the following text exactly: "${PREVIEW_PHRASES[pick % PREVIEW_PHRASES.length]}"`;
}

// "models/gemini-live-2.5-flash" reads "Gemini Live 2.5 Flash".
export function readableModel(id: string): string {
  return id
    .replace(/^models\//, '')
    .split('-')
    .map((p) => (p ? p[0].toUpperCase() + p.slice(1) : p))
    .join(' ');
}

const names = (list: unknown[]): string[] =>
  list.map((v) => (typeof v === 'string' ? v : typeof v === 'object' && v && 'id' in v ? String((v as { id: unknown }).id) : String(v)));

type PreviewState = 'idle' | 'loading' | 'playing';

function Section({ title, status, busy, children }: { title: string; status: [string, Tone] | null; busy: boolean; children: ReactNode }) {
  return (
    <section aria-label={title} data-kind="Voice" className="rounded-xl border border-[var(--card-border)] bg-[var(--card-surface)] p-4">
      <div className="flex items-center gap-2">
        <span className="text-xs uppercase tracking-wide text-[var(--card-muted)]">Voice</span>
        {busy && <Loader2 size={12} className="animate-spin" aria-hidden />}
        {status && (
          <span data-testid="Voice-status" className="rounded-full px-2 py-0.5 text-xs font-medium" style={toneSoft(status[1])}>
            {status[0]}
          </span>
        )}
      </div>
      <h2 className="mt-1 font-medium">{title}</h2>
      <div className="mt-3 space-y-2 text-sm">{children}</div>
    </section>
  );
}

export function VoiceCard({ connect = connectLive() }: { connect?: LiveConnect }) {
  const { client } = useServerClient();
  const [view, setView] = useState<VoiceSettings | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [preview, setPreview] = useState<PreviewState>('idle');
  const [previewError, setPreviewError] = useState<string | null>(null);
  const gen = useRef(0);
  const live = useRef<{ session?: LiveSession; player?: PcmPlayer; timer?: ReturnType<typeof setTimeout> }>({});

  useEffect(() => {
    if (!client) return;
    let on = true;
    client
      .getVoiceSettings()
      .then((v) => on && setView(v))
      .catch((err) => on && setLoadError(errorText(err, "Couldn't load voice settings. Try again.")));
    return () => {
      on = false;
    };
  }, [client]);

  // Ends the preview's resources; later callbacks of it do nothing.
  const teardown = useCallback(() => {
    gen.current++;
    const l = live.current;
    if (l.timer) clearTimeout(l.timer);
    l.session?.close();
    l.player?.close();
    live.current = {};
  }, []);
  const stop = useCallback(() => {
    teardown();
    setPreview('idle');
  }, [teardown]);
  useEffect(() => stop, [client, stop]);

  const start = async (voice: string) => {
    if (!client) return;
    teardown();
    const mine = gen.current;
    const fail = (text: string) => {
      if (gen.current !== mine) return;
      teardown();
      setPreview('idle');
      setPreviewError(text);
    };
    setPreviewError(null);
    setPreview('loading');
    let audio = false;
    let complete = false;
    const player = new PcmPlayer(() => {
      if (gen.current === mine && complete) stop();
    });
    live.current.player = player;
    live.current.timer = setTimeout(() => fail('The voice preview timed out. Please try again.'), 30000);
    try {
      await player.resume();
      const token = await client.createVoicePreview(voice);
      if (gen.current !== mine) return;
      const session = await connect({
        token: token.token,
        model: token.model,
        callbacks: {
          onmessage: (m) => {
            if (gen.current !== mine) return;
            for (const part of m.serverContent?.modelTurn?.parts ?? []) {
              const d = part.inlineData;
              if (d?.data && d.mimeType?.startsWith('audio/')) {
                try {
                  player.play(d.data, d.mimeType);
                } catch {
                  return fail('Could not play the voice preview. Please try again.');
                }
                audio = true;
                setPreview('playing');
              }
            }
            if (m.serverContent?.turnComplete) {
              complete = true;
              if (!audio) fail('No audio was returned. Please try again.');
              else if (!player.playing) stop();
            }
          },
          onerror: () => fail('Could not connect to the voice preview. Please try again.'),
          onclose: () => {
            if (!complete) fail('The voice preview disconnected. Please try again.');
          },
        },
      });
      if (gen.current !== mine) return session.close();
      live.current.session = session;
      session.sendText?.(previewPrompt());
    } catch (err) {
      fail(errorText(err, "Couldn't preview this voice."));
    }
  };

  const choose = async (key: 'voice' | 'model', value: string) => {
    if (!client || !view || saving || view[key] === value) return;
    stop();
    const before = view;
    setView({ ...view, [key]: value });
    setSaving(true);
    setSaveError(null);
    try {
      setView(key === 'voice' ? await client.setVoice(value) : await client.setVoiceModel(value));
    } catch (err) {
      setView(before);
      setSaveError(errorText(err, key === 'voice' ? "Couldn't save the voice. Try again." : "Couldn't save the voice model. Try again."));
    } finally {
      setSaving(false);
    }
  };

  const status: [string, Tone] | null = view ? (view.available ? ['Available', 'success'] : ['Off', 'neutral']) : loadError ? null : ['Loading', 'info'];
  const voices = view ? names(view.voices) : [];
  const models = view ? names(view.models) : [];
  const off = !view?.available || saving;
  const btn = 'rounded-md border border-[var(--card-border)] px-2 py-1 disabled:opacity-50';
  return (
    <Section title="A voice that feels right" status={status} busy={saving}>
      {view && (
        <>
          <p className="text-[var(--card-muted)]">The voice the Manager uses when you talk to it in chat.</p>
          <div className="flex items-center gap-2">
            <div className="min-w-0 flex-1">
              <SelectMenu
                label="Manager voice"
                value={view.voice}
                options={voices.map((v) => ({ value: v, label: v }))}
                onChange={(v) => void choose('voice', v)}
                searchable
                searchPlaceholder="Search voices…"
                disabled={saving}
              />
            </div>
            {preview === 'loading' ? (
              <button type="button" className={btn} aria-label="Cancel voice preview" title="Cancel preview" disabled={off} onClick={stop}>
                <Loader2 size={14} className="animate-spin" aria-hidden />
              </button>
            ) : preview === 'playing' ? (
              <button type="button" className={btn} aria-label="Stop voice preview" title="Stop preview" disabled={off} onClick={stop}>
                <Square size={14} aria-hidden />
              </button>
            ) : (
              <button type="button" className={btn} aria-label={`Preview ${view.voice} voice`} title={`Preview ${view.voice} voice`} disabled={off} onClick={() => void start(view.voice)}>
                <Play size={14} aria-hidden />
              </button>
            )}
          </div>
          {models.length > 0 && (
            <>
              <p className="text-[var(--card-muted)]">The model that listens and speaks.</p>
              <SelectMenu
                label="Voice model"
                value={view.model}
                options={models.map((m) => ({ value: m, label: readableModel(m) }))}
                onChange={(m) => void choose('model', m)}
                disabled={saving}
              />
              <dl className="grid grid-cols-[auto_1fr] gap-x-3 text-xs">
                <dt>Text</dt>
                <dd>In $0.75 · Out $4.50</dd>
                <dt>Audio</dt>
                <dd>In $3.00 · Out $12.00</dd>
                <dt>Image/video</dt>
                <dd>In $1.00</dd>
              </dl>
              <p className="text-xs text-[var(--card-muted)]">Per 1M tokens · same price for both models · Knowledge cutoff Jan 2025 · Released Sep 15, 2026</p>
            </>
          )}
        </>
      )}
      {previewError && <p role="alert" className="text-[var(--tone-danger)]">{previewError}</p>}
      {saveError && <p role="alert" className="text-[var(--tone-danger)]">{saveError}</p>}
      {view && !view.available && <p className="text-[var(--card-muted)]">Voice is off: add GEMINI_API_KEY to murvo-server's environment and restart the app.</p>}
      {loadError && <p role="alert" className="text-[var(--tone-danger)]">{loadError}</p>}
    </Section>
  );
}
