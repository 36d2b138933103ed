import { useLayoutEffect, useRef, type ClipboardEvent, type KeyboardEvent, type ReactNode, type RefObject } from 'react';
import { ArrowUp, Loader2, Mic, Paperclip } from 'lucide-react';
import { ACCEPT } from './files';
import { DictationButton, type ComposerDictation } from './voice/hooks';

// The pieces every conversation is made of: a message bubble and the composer.

export function MessageBubble({ mine, avatar, name, children, footer, wide }: { mine?: boolean; avatar?: ReactNode; name?: string; children: ReactNode; footer?: ReactNode; wide?: boolean }) {
  return (
    <div className={`flex gap-2 ${mine ? 'justify-end' : 'justify-start'}`} data-mine={mine ? 'true' : undefined}>
      {!mine && avatar && <div className="shrink-0 pt-5">{avatar}</div>}
      <div className={`flex min-w-0 flex-col ${mine ? 'items-end' : 'items-start'} ${wide ? 'max-w-[85%]' : 'max-w-[70%]'}`}>
        {!mine && name && <div className="mb-0.5 text-xs text-[var(--card-muted)]">{name}</div>}
        {/* Capped at its column, so a long code line or a wide table scrolls
            inside its own block instead of widening the whole conversation. */}
        <div
          className={`max-w-full rounded-2xl px-3 py-2 text-sm [overflow-wrap:anywhere] ${mine ? 'bg-[var(--card-text)] text-[var(--card-surface)]' : 'border border-[var(--card-border)] bg-[var(--card-surface)]'}`}
        >
          {children}
        </div>
        {footer && <div className="mt-1">{footer}</div>}
      </div>
    </div>
  );
}

// appendDictation joins a transcribed piece to the text with one space
// where neither side brings one.
export function appendDictation(current: string, piece: string): string {
  if (current !== '' && !/\s$/.test(current) && !/^\s/.test(piece)) return `${current} ${piece}`;
  return current + piece;
}

export type VoiceState = 'idle' | 'connecting' | 'listening' | 'speaking' | 'error' | undefined;

export function Composer({
  value, onChange, onSubmit, placeholder, disabled, sending, textareaRef, onKeyDown, overlay, controls, leadingControl, bottomDecoration,
  footnote, hasAttachments, onPaste, onAttach, dictation = true, dictating = false, onDictate, voiceState, dictationSession,
}: {
  value: string;
  onChange: (v: string) => void;
  onSubmit: () => void;
  placeholder?: string;
  disabled?: boolean;
  sending?: boolean;
  textareaRef?: RefObject<HTMLTextAreaElement | null>;
  onKeyDown?: (e: KeyboardEvent<HTMLTextAreaElement>) => void;
  overlay?: ReactNode;
  controls?: ReactNode;
  leadingControl?: ReactNode;
  bottomDecoration?: ReactNode;
  footnote?: ReactNode;
  hasAttachments?: boolean;
  onPaste?: (e: ClipboardEvent<HTMLTextAreaElement>) => void;
  onAttach?: (files: File[]) => void;
  dictation?: boolean;
  dictating?: boolean;
  onDictate?: () => void;
  voiceState?: VoiceState;
  // The host's dictation session (useComposerDictation); with it the
  // composer shows the dictation button, its glow and its connecting bar.
  dictationSession?: ComposerDictation;
}) {
  const own = useRef<HTMLTextAreaElement>(null);
  const ref = textareaRef ?? own;
  const file = useRef<HTMLInputElement>(null);
  const something = value.trim() !== '' || !!hasAttachments;
  const voiceActive = voiceState !== undefined && voiceState !== 'idle' && voiceState !== 'error';
  const session = dictation ? dictationSession : undefined;
  const dictatingNow = session ? session.active : dictating;
  const connecting = voiceState === 'connecting' || session?.state === 'connecting';
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    el.style.height = 'auto';
    el.style.height = `${Math.min(140, el.scrollHeight)}px`;
  }, [value, ref]);
  const submit = () => {
    if (!something || sending || disabled) return;
    if (session?.active) session.stop();
    else if (dictating) onDictate?.();
    onSubmit();
  };
  return (
    <div className="relative">
      {overlay && <div className="absolute inset-x-0 bottom-full mb-2">{overlay}</div>}
      <div className="rounded-2xl border border-[var(--card-border)] bg-[var(--card-surface)] p-2">
        <textarea
          ref={ref}
          rows={1}
          value={value}
          placeholder={placeholder}
          disabled={disabled}
          onPaste={onPaste}
          onChange={(e) => onChange(e.target.value)}
          onKeyDown={(e) => {
            onKeyDown?.(e);
            if (e.defaultPrevented) return;
            if (e.key === 'Enter' && !e.shiftKey) {
              e.preventDefault();
              submit();
            }
          }}
          className="block max-h-[140px] w-full resize-none bg-transparent px-2 py-1 text-sm outline-none"
        />
        <div className="mt-1 flex items-center gap-1">
          {controls}
          {onAttach && (
            <>
              <button type="button" aria-label="Attach files" title="Attach images, PDFs or documents" disabled={sending} onClick={() => file.current?.click()} className="rounded-md p-1.5 hover:bg-[var(--card-subtle)] disabled:opacity-50">
                <Paperclip size={15} aria-hidden />
              </button>
              <input
                ref={file}
                type="file"
                multiple
                accept={ACCEPT}
                hidden
                onChange={(e) => {
                  onAttach([...(e.target.files ?? [])]);
                  e.target.value = '';
                }}
              />
            </>
          )}
          <span className="flex-1" />
          {session && !voiceActive && <DictationButton dictation={session} disabled={disabled} />}
          {!session && dictation && !voiceActive && onDictate && (
            <button type="button" aria-label={dictating ? 'Stop dictation' : 'Dictate'} aria-pressed={dictating} onClick={onDictate} className="rounded-md p-1.5 hover:bg-[var(--card-subtle)]">
              <Mic size={15} aria-hidden />
            </button>
          )}
          {!dictatingNow && leadingControl}
          {(something || (sending && !voiceActive)) && (
            <button type="button" aria-label="Send" disabled={!something || !!disabled || !!sending} onClick={submit} className="rounded-full bg-[var(--color-accent)] p-1.5 text-white disabled:opacity-50">
              {sending ? <Loader2 size={15} className="animate-spin" aria-hidden /> : <ArrowUp size={15} aria-hidden />}
            </button>
          )}
        </div>
        {bottomDecoration}
        {session?.state === 'listening' && (
          <div data-testid="dictation-glow" className="mt-1 h-0.5 rounded-full bg-sky-400" style={{ opacity: 0.35 + Math.min(1, session.level * 8) * 0.65 }} />
        )}
        {connecting && (
          <div role="progressbar" aria-label="Connecting" className="mt-1 h-0.5 overflow-hidden rounded-full bg-[var(--card-subtle)]">
            <div className="h-full w-1/3 animate-pulse rounded-full bg-[var(--color-accent)]" />
          </div>
        )}
      </div>
      {footnote && <p className="mt-1 text-center text-[11px] text-[var(--card-muted)]">{footnote}</p>}
    </div>
  );
}
