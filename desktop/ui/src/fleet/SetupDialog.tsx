import { useCallback, useEffect, useRef, useState } from 'react';
import { AlertTriangle, Box, Check, Copy, Loader2, X } from 'lucide-react';
import { bridge, commandErrorText, invoke } from '../lib/bridge';
import { isDesktopApp } from '../lib/runMode';
import {
  BASE_IMAGE_REMOTE, applyEvent, blockedBy, doneByState, headline, idleRun, leftLine, manualWarning, shownStatus, visibleSteps, writeLastPull,
  type PlanStep, type RunState, type RuntimeState, type SetupEvent,
} from './setup';

const BTN = 'inline-flex items-center gap-1 rounded-lg border border-[var(--card-border)] px-3 py-1.5 text-sm font-medium disabled:opacity-50';
const PRIMARY = 'inline-flex items-center gap-1 rounded-lg bg-[var(--color-accent)] px-3 py-1.5 text-sm font-medium text-white disabled:opacity-50';

function CopyCommand({ text }: { text: string }) {
  const [copied, setCopied] = useState(false);
  const copy = () => {
    navigator.clipboard?.writeText(text).then(
      () => {
        setCopied(true);
        setTimeout(() => setCopied(false), 1500);
      },
      () => undefined,
    );
  };
  return (
    <div className="flex items-start gap-2 rounded-lg bg-[var(--card-border)]/30 p-2">
      <code className="min-w-0 flex-1 whitespace-pre-wrap break-all text-xs">{text}</code>
      <button type="button" title="Copy" aria-label={`Copy: ${text}`} onClick={copy} className="rounded p-1 hover:bg-[var(--card-border)]">
        {copied ? <Check size={14} aria-hidden /> : <Copy size={14} aria-hidden />}
      </button>
    </div>
  );
}

function Mark({ status }: { status: string }) {
  const base = 'inline-flex h-5 w-5 shrink-0 items-center justify-center rounded-full border';
  if (status === 'done') return <span className={`${base} border-emerald-500 bg-emerald-500 text-white`}><Check size={12} aria-hidden /></span>;
  if (status === 'failed') return <span className={`${base} border-red-500 bg-red-500 text-white`}><X size={12} aria-hidden /></span>;
  if (status === 'running') return <span className={`${base} border-[var(--color-accent)]`}><Loader2 size={12} className="animate-spin" aria-hidden /></span>;
  return <span className={`${base} border-[var(--card-border)]`} />;
}

export interface SetupViewProps {
  state: RuntimeState;
  plan: PlanStep[];
  run: RunState;
  loading: boolean;
  onDismiss: () => void;
  onCheck: () => void;
  onCancel: () => void;
  onSetup: () => void;
}

// The dialog itself, drawn from a state and a run (so it can be drawn from
// constructed ones).
export function SetupDialogView({ state, plan, run, loading, onDismiss, onCheck, onCancel, onSetup }: SetupViewProps) {
  const [showOutput, setShowOutput] = useState(false);
  const out = useRef<HTMLPreElement>(null);
  useEffect(() => {
    if (showOutput && out.current) out.current.scrollTop = out.current.scrollHeight;
  }, [run.lines, showOutput]);
  const blocked = blockedBy(state, plan);
  const planOf = (key: string) => plan.find((p) => p.key === key);
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center p-4">
      <div className="absolute inset-0 bg-black/40 backdrop-blur-sm" />
      <div role="dialog" aria-modal="true" aria-labelledby="podman-setup-title" className="relative flex max-h-[90vh] w-full max-w-xl flex-col gap-4 overflow-y-auto rounded-2xl border border-[var(--card-border)] bg-[var(--card-surface)] p-6 text-[var(--card-text)] shadow-xl">
        <div className="flex items-start gap-3">
          <span className="rounded-xl bg-[var(--color-accent)]/15 p-2 text-[var(--color-accent)]">
            <Box size={20} aria-hidden />
          </span>
          <div>
            <h2 id="podman-setup-title" className="text-lg font-semibold">
              {headline(state)}
            </h2>
            <p className="text-sm text-[var(--card-muted)]">{leftLine(state, run.running)}</p>
          </div>
        </div>
        <ol className="flex flex-col gap-3">
          {visibleSteps(state).map((step) => {
            const status = shownStatus(step, state, run.status);
            const p = planOf(step.key);
            const error = run.errors[step.key];
            return (
              <li key={step.key} data-step={step.key} data-status={status} className="flex gap-3">
                <Mark status={status} />
                <div className="flex min-w-0 flex-1 flex-col gap-1.5 text-sm">
                  <span className={status === 'done' ? 'line-through text-[var(--card-muted)]' : status === 'running' ? 'font-semibold text-[var(--color-accent)]' : 'font-medium'}>{step.title}</span>
                  {status !== 'done' && (
                    <>
                      <span className="text-xs text-[var(--card-muted)]">{step.detail}</span>
                      {error && <pre role="alert" className="whitespace-pre-wrap rounded-lg bg-red-500/10 p-2 font-mono text-xs text-red-600">{error}</pre>}
                      {p && !p.automatable && !doneByState(step, state) && (
                        <span className="flex items-start gap-1 text-xs text-amber-600">
                          <AlertTriangle size={12} className="mt-0.5 shrink-0" aria-hidden />
                          {manualWarning(step.key)}
                        </span>
                      )}
                      {p?.display && <CopyCommand text={p.display} />}
                    </>
                  )}
                </div>
              </li>
            );
          })}
        </ol>
        {run.error && <p role="alert" className="rounded-lg bg-red-500/10 p-2 text-sm text-red-600">{run.error}</p>}
        {run.lines.length > 0 && (
          <div className="flex flex-col gap-1 text-xs">
            <button type="button" className="self-start underline" onClick={() => setShowOutput(!showOutput)}>
              {showOutput ? 'Hide output' : 'Show output'}
            </button>
            {showOutput ? (
              <pre ref={out} aria-label="Output" className="max-h-[10rem] overflow-auto whitespace-pre-wrap rounded-lg bg-[var(--card-border)]/30 p-2 font-mono">
                {run.lines.join('\n')}
              </pre>
            ) : (
              <span className="truncate font-mono text-[var(--card-muted)]">{run.lines[run.lines.length - 1]}</span>
            )}
          </div>
        )}
        <div className="flex items-center gap-2">
          <button type="button" className={`${BTN} mr-auto border-transparent`} onClick={onDismiss}>
            Continue without it
          </button>
          {run.running ? (
            <button type="button" className={BTN} onClick={onCancel}>
              Cancel
            </button>
          ) : (
            <button type="button" className={BTN} disabled={loading} onClick={onCheck}>
              {loading && <Loader2 size={14} className="animate-spin" aria-hidden />}
              Check again
            </button>
          )}
          <button type="button" className={PRIMARY} disabled={run.running || blocked !== null} title={!run.running && blocked ? blocked : undefined} onClick={onSetup}>
            {run.running ? (
              <>
                <Loader2 size={14} className="animate-spin" aria-hidden /> Setting up
              </>
            ) : (
              'Install and set up'
            )}
          </button>
        </div>
      </div>
    </div>
  );
}

const SETUP_EVENTS = ['podman-setup:step', 'podman-setup:log', 'podman-setup:done'] as const;

// The check, the events and the dialog, for the desktop application only;
// mounted once by the signed-in layout.
export function SetupDialogHost() {
  const desktop = isDesktopApp();
  const [state, setState] = useState<RuntimeState | null>(null);
  const [plan, setPlan] = useState<PlanStep[]>([]);
  const [loading, setLoading] = useState(false);
  const [run, setRun] = useState<RunState>(idleRun);
  // Events fold into the latest run, whichever render they arrive after.
  const runRef = useRef<RunState>(idleRun);
  const update = useCallback((r: RunState) => {
    runRef.current = r;
    setRun(r);
  }, []);
  const [dismissed, setDismissed] = useState(false);
  const check = useCallback(async () => {
    if (!isDesktopApp()) return;
    setLoading(true);
    try {
      const [s, p] = await Promise.all([invoke<RuntimeState>('podman_state'), invoke<PlanStep[]>('podman_setup_plan', { imageRemote: BASE_IMAGE_REMOTE })]);
      setState(s);
      setPlan(Array.isArray(p) ? p : []);
    } catch {
      // A failed check keeps what was known: at first nothing, so no dialog.
    } finally {
      setLoading(false);
    }
  }, []);
  useEffect(() => {
    if (!desktop) return;
    void check();
    const b = bridge();
    if (!b?.listen) return;
    const stops: Promise<() => void>[] = SETUP_EVENTS.map((name) =>
      b.listen!(name, (e) => {
        const next = applyEvent(runRef.current, { event: name, payload: (e.payload ?? {}) as never } as SetupEvent);
        update(next.run);
        if (next.pulled) writeLastPull(Date.now());
        if (next.done) void check();
      }),
    );
    return () => stops.forEach((s) => void s.then((off) => off(), () => undefined));
  }, [desktop, check, update]);
  if (!desktop || !state || state.ready || dismissed) return null;
  const setup = async () => {
    update({ ...idleRun, running: true });
    try {
      await invoke('podman_setup', { imageRemote: BASE_IMAGE_REMOTE });
    } catch (err) {
      update({ ...runRef.current, running: false, error: commandErrorText(err) || 'Something went wrong. Try again.' });
    }
  };
  return (
    <SetupDialogView
      state={state}
      plan={plan}
      run={run}
      loading={loading}
      onDismiss={() => setDismissed(true)}
      onCheck={() => void check()}
      onCancel={() => void invoke('podman_setup_cancel').catch(() => undefined)}
      onSetup={() => void setup()}
    />
  );
}

