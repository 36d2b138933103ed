// The Run settings drawer: what detection found for the folder, and the
// person's overrides saved as the drive's .murvo/run.json. It talks to the
// bridge directly; the page opens it only inside the desktop web view.
import { useCallback, useEffect, useId, useRef, useState, type ReactNode } from 'react';
import { Check, ChevronDown, Loader2, RotateCcw, TerminalSquare, Trash2 } from 'lucide-react';
import { Drawer } from '../components/Drawer';
import { SelectMenu } from '../components/SelectMenu';
import { toneSoft, toneText } from '../components/blocks/taskStatus';
import { commandErrorText, invoke } from '../lib/bridge';
import {
  KIND_OPTIONS, checkForm, chooseKind, detectedDetails, digitsOnly, folderName, formToPlan, formsDiffer, kindLabel, planToForm, readyLine,
  type DriveRunConfig, type RunForm,
} from './run';

type Busy = 'save' | 'reset' | 'cache' | null;
type Message = { tone: 'ok' | 'error'; text: string } | null;

const field = 'w-full rounded-md border bg-transparent px-2 py-1.5 text-sm outline-none focus:border-[var(--color-accent)]';
const mono = `${field} font-mono`;

// A labelled field: the label names the control, the help or the error
// under it describes it.
function Field({ label, tag, help, error, children }: { label: string; tag?: string; help?: string; error?: string | null; children: (ids: { id: string; describedBy?: string }) => ReactNode }) {
  const id = useId();
  const note = error || help;
  return (
    <div className="flex flex-col gap-1">
      <label htmlFor={id} className="text-xs font-medium">
        {label}
        {tag && <span className="ml-1.5 rounded-full px-1.5 py-0.5 text-[10px]" style={toneSoft('neutral')}>{tag}</span>}
      </label>
      {children({ id, describedBy: note ? `${id}-note` : undefined })}
      {note && (
        <span id={`${id}-note`} className="text-xs" style={error ? toneText('danger') : { color: 'var(--card-muted)' }}>
          {note}
        </span>
      )}
    </div>
  );
}

export function RunSettingsDrawer({ open, folder, running, onChanged, onClose }: { open: boolean; folder: string; running: boolean; onChanged: () => void; onClose: () => void }) {
  const [config, setConfig] = useState<DriveRunConfig | null>(null);
  const [form, setForm] = useState<RunForm | null>(null);
  const [busy, setBusy] = useState<Busy>(null);
  const [message, setMessage] = useState<Message>(null);
  const [confirming, setConfirming] = useState(false);
  const [advanced, setAdvanced] = useState(false);
  const live = useRef(folder);
  live.current = folder;

  const load = useCallback(async (path: string) => {
    try {
      const c = await invoke<DriveRunConfig>('drive_run_config', { path });
      if (live.current !== path) return;
      setConfig(c);
      setForm(planToForm(c.plan));
    } catch (err) {
      if (live.current === path) setMessage({ tone: 'error', text: commandErrorText(err) });
    }
  }, []);

  useEffect(() => {
    if (!open) return;
    setConfig(null);
    setForm(null);
    setMessage(null);
    setConfirming(false);
    setAdvanced(false);
    void load(folder);
  }, [open, folder, load]);

  const saved = config ? planToForm(config.plan) : null;
  const dirty = !!form && !!saved && formsDiffer(form, saved);
  const check = form ? checkForm(form) : { app: false, portError: null, commandError: null };

  const edit = (change: Partial<RunForm>) => {
    setForm((f) => (f ? { ...f, ...change } : f));
    setMessage(null);
  };
  const perform = async (what: Exclude<Busy, null>, work: () => Promise<string>) => {
    setBusy(what);
    try {
      setMessage({ tone: 'ok', text: await work() });
    } catch (err) {
      setMessage({ tone: 'error', text: commandErrorText(err) });
    } finally {
      setBusy(null);
    }
  };
  const save = () =>
    perform('save', async () => {
      await invoke('save_run_config', { path: folder, plan: formToPlan(form!) });
      await load(folder);
      onChanged();
      return running ? 'Saved. Changes apply after stopping and running again.' : 'Settings saved.';
    });
  const reset = () =>
    perform('reset', async () => {
      await invoke('clear_run_config', { path: folder });
      await load(folder);
      onChanged();
      return 'Detected settings restored.';
    });
  const clearCache = () => {
    setConfirming(false);
    return perform('cache', async () => {
      await invoke('clear_run_cache', { path: folder });
      onChanged();
      return 'Dependencies cleared. The next run reinstalls packages.';
    });
  };

  const ready = !!(config && form && config.detected);
  // The footer spans the drawer less its 20 px sides, so a drawer of 420 px
  // or less leaves it under 381 px: the state text then gives way.
  const footer = config && form && (
    <div className="@container">
      <div className="flex items-center gap-2">
        <span className="text-xs text-[var(--card-muted)] @max-[381px]:hidden">{dirty ? 'Unsaved changes' : 'Up to date'}</span>
        <span className="ml-auto" />
        <button
          type="button"
          disabled={!dirty || busy !== null}
          onClick={() => (setForm(planToForm(config.plan)), setMessage(null))}
          className="rounded-md border border-[var(--card-border)] px-3 py-1.5 text-sm disabled:opacity-50"
        >
          Discard
        </button>
        <button
          type="button"
          disabled={!dirty || !!check.portError || !!check.commandError || busy !== null}
          onClick={() => void save()}
          className="inline-flex items-center gap-1.5 rounded-md bg-[var(--color-accent)] px-3 py-1.5 text-sm text-white disabled:opacity-50"
        >
          {busy === 'save' ? <Loader2 size={14} className="animate-spin" aria-hidden /> : <Check size={14} aria-hidden />}
          Save changes
        </button>
      </div>
    </div>
  );

  return (
    <Drawer isOpen={open} onClose={onClose} title="Run settings" closeDisabled={busy !== null} footer={footer || undefined}>
      {!ready || !config || !form ? (
        <p className="py-10 text-center text-sm text-[var(--card-muted)]">{message?.text ?? 'Reading the drive…'}</p>
      ) : (
        <div className="flex flex-col gap-5 text-sm">
          <div className="flex items-center gap-2">
            <span className="truncate font-medium" title={folder}>{folderName(folder)}</span>
            <span className="rounded-full px-2 py-0.5 text-xs" style={toneSoft(config.custom ? 'info' : 'neutral')}>{config.custom ? 'Custom' : 'Detected'}</span>
          </div>
          <div className="rounded-lg border border-[var(--card-border)] bg-[var(--card-subtle)] p-3">
            <p className="font-medium">{readyLine(config.detected.label)}</p>
            <p className="mt-0.5 text-xs text-[var(--card-muted)]">{detectedDetails(config.detected)}</p>
          </div>
          {running && <p className="text-xs" style={toneText('info')}>This app is running. Saved changes apply on the next run.</p>}

          <section className="flex flex-col gap-3">
            <h3 className="text-xs font-semibold uppercase tracking-wide text-[var(--card-muted)]">App</h3>
            <div className="flex flex-col gap-1">
              <span className="text-xs font-medium">Type</span>
              <SelectMenu label="Type" value={form.kind} options={KIND_OPTIONS} onChange={(k) => (setForm(chooseKind(form, k, config.detected)), setMessage(null))} />
            </div>
            <Field label="Display name">
              {(f) => (
                <input id={f.id} className={`${field} border-[var(--card-border)]`} value={form.label} placeholder={kindLabel(form.kind)} onChange={(e) => edit({ label: e.target.value })} />
              )}
            </Field>
            <Field label="Working folder" help="Path inside this drive. Leave empty for the drive root.">
              {(f) => (
                <input
                  id={f.id}
                  aria-describedby={f.describedBy}
                  className={`${mono} border-[var(--card-border)]`}
                  spellCheck={false}
                  value={form.root}
                  placeholder="Drive root"
                  onChange={(e) => edit({ root: e.target.value })}
                />
              )}
            </Field>
          </section>

          {check.app ? (
            <section className="flex flex-col gap-3">
              <h3 className="flex items-center gap-1.5 text-xs font-semibold uppercase tracking-wide text-[var(--card-muted)]">
                <TerminalSquare size={13} aria-hidden />
                Commands
              </h3>
              <Field label="Install dependencies " tag="Optional" help="Runs before startup. Installed packages are kept between runs.">
                {(f) => (
                  <input
                    id={f.id}
                    aria-describedby={f.describedBy}
                    className={`${mono} border-[var(--card-border)]`}
                    spellCheck={false}
                    value={form.install}
                    placeholder="No install command"
                    onChange={(e) => edit({ install: e.target.value })}
                  />
                )}
              </Field>
              <Field label="Start command" error={check.commandError} help="Listen on 0.0.0.0 so the preview can reach the app.">
                {(f) => (
                  <input
                    id={f.id}
                    aria-describedby={f.describedBy}
                    aria-invalid={!!check.commandError}
                    className={`${mono} ${check.commandError ? 'border-[var(--tone-danger)]' : 'border-[var(--card-border)]'}`}
                    spellCheck={false}
                    value={form.command}
                    onChange={(e) => edit({ command: e.target.value })}
                  />
                )}
              </Field>
              <Field label="Port" error={check.portError}>
                {(f) => (
                  <input
                    id={f.id}
                    aria-describedby={f.describedBy}
                    aria-invalid={!!check.portError}
                    className={`${field} ${check.portError ? 'border-[var(--tone-danger)]' : 'border-[var(--card-border)]'}`}
                    inputMode="numeric"
                    value={form.port}
                    onChange={(e) => edit({ port: digitsOnly(e.target.value) })}
                  />
                )}
              </Field>
            </section>
          ) : (
            <p className="text-xs text-[var(--card-muted)]">{form.kind === 'static' ? 'Serves files directly from the selected folder.' : 'Open files to view them. No startup command is needed.'}</p>
          )}

          <section className="rounded-lg border border-[var(--card-border)]">
            <button type="button" aria-expanded={advanced} onClick={() => setAdvanced((a) => !a)} className="flex w-full items-center justify-between px-3 py-2 text-left text-sm font-medium">
              Advanced settings
              <ChevronDown size={14} className={advanced ? 'rotate-180' : ''} aria-hidden />
            </button>
            {advanced && (
              <div className="flex flex-col gap-4 border-t border-[var(--card-border)] p-3">
                {check.app && (
                  <Field label="Environment variables" help="One KEY=value per line. Saved as plain text; don’t put secrets here.">
                    {(f) => (
                      <textarea
                        id={f.id}
                        aria-describedby={f.describedBy}
                        rows={3}
                        className={`${mono} resize-y border-[var(--card-border)]`}
                        spellCheck={false}
                        value={form.env}
                        placeholder="KEY=value"
                        onChange={(e) => edit({ env: e.target.value })}
                      />
                    )}
                  </Field>
                )}
                <div className="flex items-center gap-3">
                  <div className="flex-1">
                    <p className="font-medium">Use detected settings</p>
                    <p className="text-xs text-[var(--card-muted)]">Replace your overrides with the detected setup.</p>
                  </div>
                  <button
                    type="button"
                    aria-label="Use detected settings"
                    title="Delete .murvo/run.json and use detection"
                    disabled={!(config.custom || dirty) || busy !== null}
                    onClick={() => (config.custom ? void reset() : (setForm(planToForm(config.detected)), setMessage(null)))}
                    className="rounded-md border border-[var(--card-border)] p-1.5 disabled:opacity-50"
                  >
                    {busy === 'reset' ? <Loader2 size={14} className="animate-spin" aria-hidden /> : <RotateCcw size={14} aria-hidden />}
                  </button>
                </div>
                {check.app && (
                  <div className="flex items-center gap-3">
                    <div className="flex-1">
                      <p className="font-medium">Installed dependencies</p>
                      <p className="text-xs text-[var(--card-muted)]">Reinstall packages on the next run.</p>
                    </div>
                    <button
                      type="button"
                      aria-label="Clear installed dependencies"
                      disabled={busy !== null}
                      onClick={() => setConfirming(true)}
                      className="rounded-md border border-[var(--card-border)] p-1.5 disabled:opacity-50"
                    >
                      {busy === 'cache' ? <Loader2 size={14} className="animate-spin" aria-hidden /> : <Trash2 size={14} aria-hidden />}
                    </button>
                  </div>
                )}
                {check.app && confirming && (
                  <div className="rounded-lg p-3" style={toneSoft('danger')}>
                    <p className="font-medium">Clear installed dependencies?</p>
                    <p className="mt-0.5 text-xs">{`${running ? 'The app will stop and reinstall packages on the next run.' : 'The next run will reinstall packages.'} Your files stay unchanged.`}</p>
                    <div className="mt-2 flex gap-2">
                      <button type="button" onClick={() => setConfirming(false)} className="rounded-md border border-[var(--card-border)] bg-[var(--card-surface)] px-2 py-1 text-xs text-[var(--card-text)]">Cancel</button>
                      <button type="button" onClick={() => void clearCache()} className="rounded-md bg-[var(--tone-danger)] px-2 py-1 text-xs text-white">Clear dependencies</button>
                    </div>
                  </div>
                )}
              </div>
            )}
          </section>

          {message &&
            (message.tone === 'error' ? (
              <p role="alert" className="rounded-md px-3 py-2 text-sm" style={toneSoft('danger')}>{message.text}</p>
            ) : (
              <p role="status" className="text-sm text-[var(--card-muted)]">{message.text}</p>
            ))}
        </div>
      )}
    </Drawer>
  );
}
