// The app a drive folder holds: its preview server or container run, the
// Run button, the preview pane with its bar and frame, and the run's output.
// Everything goes through desktop commands and the two run events, so none
// of it happens outside the desktop web view.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { Check, Copy, ExternalLink, File, Loader2, Play, RotateCw, Settings2, Square, TerminalSquare } from 'lucide-react';
import { toneSoft } from '../components/blocks/taskStatus';
import { bridge } from '../lib/bridge';
import { errorText } from '../lib/errors';
import { isDesktopWebView } from '../lib/runMode';
import { desktopCommand } from './drives';
import {
  appendLine, barTitle, isActive, mergeStatus, previewAddress, runAction, runButtonLabel, runButtonTooltip, runEvent, shownPort,
  type AppView, type RunInfo, type RunPlan,
} from './run';

export type PaneView = 'file' | 'preview';

export interface DriveApp extends AppView {
  lines: string[];
  busy: boolean;
  active: boolean;
  port: number | null;
  settingsCount: number;
  act: () => Promise<void>;
  changed: () => void;
}

// useDriveApp follows one folder once the desktop knows it as a drive
// (registered); every load is dropped when the folder changes, and a late
// answer for an earlier folder is ignored.
export function useDriveApp(folder: string, registered: boolean, stamp: number, setView: (v: PaneView) => void, setBanner: (t: string | null) => void): DriveApp {
  const [previewPort, setPreviewPort] = useState<number | null>(null);
  const [plan, setPlan] = useState<RunPlan | null>(null);
  const [run, setRun] = useState<RunInfo | null>(null);
  const [lines, setLines] = useState<string[]>([]);
  const [busy, setBusy] = useState(false);
  const [settingsCount, setSettingsCount] = useState(0);
  const current = useRef(folder);
  current.current = folder;
  const desktop = isDesktopWebView();

  useEffect(() => {
    setPreviewPort(null);
    if (!desktop || !folder || !registered) return;
    let live = true;
    desktopCommand<number | null>('drive_server_port', { path: folder }).then(
      (p) => live && setPreviewPort(typeof p === 'number' ? p : null),
      () => {},
    );
    return () => void (live = false);
  }, [desktop, folder, registered]);

  useEffect(() => {
    setPlan(null);
    if (!desktop || !folder || !registered) return;
    let live = true;
    desktopCommand<RunPlan | null>('detect_drive', { path: folder }).then((p) => live && setPlan(p ?? null), () => {});
    return () => void (live = false);
  }, [desktop, folder, registered, stamp, settingsCount]);

  useEffect(() => {
    setRun(null);
    setLines([]);
    if (!desktop || !folder || !registered) return;
    let live = true;
    desktopCommand<RunInfo | null>('drive_run', { path: folder }).then(
      (r) => {
        if (!live || !r) return;
        setRun(r);
        setLines(r.logs ?? []);
      },
      () => {},
    );
    const b = bridge();
    const stops: Promise<() => void>[] = [];
    if (b?.listen) {
      const follow = (name: string) =>
        b.listen!(name, (e) => {
          const got = live ? runEvent(folder, name, e.payload) : null;
          if (got && 'status' in got) setRun((prev) => mergeStatus(prev, got.status));
          else if (got) setLines((l) => appendLine(l, got.line));
        });
      stops.push(follow('drive-run-status'), follow('drive-run-log'));
    }
    return () => {
      live = false;
      for (const s of stops) void s.then((off) => off(), () => undefined);
    };
  }, [desktop, folder, registered]);

  const view: AppView = { previewPort, plan, run };
  const viewRef = useRef(view);
  viewRef.current = view;

  const act = useCallback(async () => {
    const path = folder;
    const still = () => current.current === path;
    setBusy(true);
    setBanner(null);
    try {
      const a = runAction(viewRef.current);
      if (a.op === 'stop_run') {
        await desktopCommand('stop_drive_run', { path });
        if (still()) (setRun(null), setLines([]), setView('file'));
      } else if (a.op === 'stop_serving') {
        await desktopCommand('stop_serving_drive', { path });
        if (still()) (setPreviewPort(null), setView('file'));
      } else if (a.op === 'run') {
        const r = await desktopCommand<RunInfo>('run_drive', { path });
        if (still()) (setRun(r), setLines(r?.logs ?? []), setView('preview'));
      } else {
        const p = await desktopCommand<number>('serve_drive', { path, root: a.root });
        if (still()) (setPreviewPort(p), setView('preview'));
      }
    } catch (err) {
      setBanner(errorText(err, 'Something went wrong. Try again.'));
    } finally {
      setBusy(false);
    }
  }, [folder, setBanner, setView]);

  // After a change in the Run settings: detection reruns, and a run that
  // clearing the dependencies stopped goes away.
  const changed = useCallback(() => {
    const path = folder;
    setSettingsCount((n) => n + 1);
    desktopCommand<RunInfo | null>('drive_run', { path }).then(
      (r) => {
        if (!r && current.current === path) (setRun(null), setLines([]));
      },
      () => {},
    );
  }, [folder]);

  return { ...view, lines, busy, active: isActive(view), port: shownPort(view), settingsCount, act, changed };
}

const button = 'inline-flex items-center gap-1 rounded-md border border-[var(--card-border)] px-2 py-1 text-xs disabled:opacity-50';

export function RunButton({ app }: { app: DriveApp }) {
  return (
    <button
      type="button"
      title={runButtonTooltip(app)}
      disabled={app.busy}
      aria-busy={app.busy || undefined}
      onClick={() => void app.act()}
      className={`${button} ${app.active ? 'border-transparent' : ''}`}
      style={app.active ? toneSoft('danger') : undefined}
    >
      {app.busy ? <Loader2 size={12} className="animate-spin" aria-hidden /> : app.active ? <Square size={12} aria-hidden /> : <Play size={12} aria-hidden />}
      {runButtonLabel(app)}
    </button>
  );
}

export function RunSettingsButton({ onOpen }: { onOpen: () => void }) {
  return (
    <button type="button" title="Run settings" onClick={onOpen} className="rounded-md border border-[var(--card-border)] p-1.5">
      <Settings2 size={13} aria-hidden />
      <span className="sr-only">Run settings</span>
    </button>
  );
}

// RunLogView sticks to the end while the person has not scrolled away from it.
export function RunLogView({ lines, strip }: { lines: string[]; strip: boolean }) {
  const box = useRef<HTMLPreElement>(null);
  const stuck = useRef(true);
  useLayoutEffect(() => {
    const el = box.current;
    if (el && stuck.current) el.scrollTop = el.scrollHeight;
  }, [lines]);
  return (
    <pre
      ref={box}
      data-testid="run-log"
      onScroll={(e) => {
        const el = e.currentTarget;
        stuck.current = el.scrollHeight - el.scrollTop - el.clientHeight < 24;
      }}
      className={`overflow-auto whitespace-pre-wrap break-words bg-[var(--card-subtle)] p-3 font-mono text-xs ${strip ? 'h-48 shrink-0 border-t border-[var(--card-border)]' : 'min-h-0 flex-1'}`}
    >
      {lines.length ? lines.join('\n') : 'Waiting for output…'}
    </pre>
  );
}

export function PreviewPane({ app, hasFile, onFile, setBanner }: { app: DriveApp; hasFile: boolean; onFile: () => void; setBanner: (t: string | null) => void }) {
  const [logsShown, setLogsShown] = useState(false);
  const [reloads, setReloads] = useState(0);
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(false), 1500);
    return () => clearTimeout(t);
  }, [copied]);
  const port = app.port;
  const run = app.run;
  const copy = async () => {
    if (port == null) return;
    try {
      await navigator.clipboard.writeText(previewAddress(port));
      setCopied(true);
    } catch {
      setBanner("Couldn't copy the address.");
    }
  };
  const open = async () => {
    if (port == null) return;
    try {
      await desktopCommand('open_preview', { port });
    } catch (err) {
      setBanner(err instanceof Error ? err.message : String(err));
    }
  };
  return (
    <div className="flex h-full flex-col" data-testid="preview-pane">
      <div className="flex flex-wrap items-center gap-2 border-b border-[var(--card-border)] px-3 py-2 text-xs">
        <span className="min-w-0 truncate font-mono" data-testid="preview-title">{barTitle(app)}</span>
        {run?.status === 'starting' && <span className="rounded-full px-2 py-0.5" style={toneSoft('info')}>Installing &amp; starting</span>}
        <span className="ml-auto" />
        {hasFile && (
          <button type="button" title="Back to the file" className={button} onClick={onFile}>
            <File size={12} aria-hidden />
            File
          </button>
        )}
        {run?.status === 'ready' && (
          <button type="button" title="Show what the app printed" className={button} onClick={() => setLogsShown((s) => !s)}>
            <TerminalSquare size={12} aria-hidden />
            {logsShown ? 'Hide logs' : 'Logs'}
          </button>
        )}
        {port != null && (
          <>
            <button type="button" title="Reload the preview" className={button} onClick={() => setReloads((n) => n + 1)}>
              <RotateCw size={12} aria-hidden />
              Reload
            </button>
            <button type="button" title="Copy the preview address" className={button} onClick={() => void copy()}>
              {copied ? <Check size={12} aria-hidden /> : <Copy size={12} aria-hidden />}
              {copied ? 'Copied' : 'Copy URL'}
            </button>
            <button type="button" title="Open in your default browser" className={button} onClick={() => void open()}>
              <ExternalLink size={12} aria-hidden />
              Open in browser
            </button>
          </>
        )}
      </div>
      {run?.error && (
        <div role="alert" className="px-3 py-2 text-sm" style={toneSoft('danger')}>
          {run.error}
        </div>
      )}
      {port != null && (
        <iframe
          key={`${port}:${reloads}`}
          title="Drive preview"
          src={previewAddress(port)}
          sandbox="allow-scripts allow-same-origin allow-forms"
          className="min-h-0 w-full flex-1 border-0 bg-white"
        />
      )}
      {run && (port == null || logsShown) && <RunLogView lines={app.lines} strip={port != null} />}
    </div>
  );
}
