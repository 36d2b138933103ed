// The drives page: the organisation's drives, the selected drive's files
// as a tree, the open file, the drive's desktop actions and the conflicts
// between a cloud run's files and the person's own.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useParams, useSearchParams } from 'react-router';
import {
  Archive, ChevronDown, ChevronRight, File, FileCode, FileSpreadsheet, FileText, Folder, FolderOpen, Image, Music, Terminal, Trash2, Video,
} from 'lucide-react';
import { useEventSubscription } from '../app/events';
import { useInvalidate, useServerRead } from '../app/serverData';
import { useServerClient } from '../app/server';
import { ActionsMenu } from '../components/blocks/ActionsMenu';
import { toneSoft, toneText } from '../components/blocks/taskStatus';
import { confirm } from '../components/ConfirmDialog';
import { SelectMenu } from '../components/SelectMenu';
import { Markdown } from '../chat/Markdown';
import { errorText } from '../lib/errors';
import { revealLabel } from '../lib/platformWords';
import { isDesktopWebView } from '../lib/runMode';
import type { ServerClient } from '../lib/server';
import type { DriveConflict } from '../lib/answers';
import { PageShell } from '../pages/PageShell';
import {
  IMAGE_EXTS, MARKDOWN_EXTS, NO_TERMINAL_HELP, codeFence, conflictHeadline, conflictPaths, deleteQuestion, desktopCommand, driveOptionLabel, fileExtension,
  fileGroup, foldersAbove, fullPath, languageOf, sortEntries, terminalFailureText, visibleRows, type Drive, type Entry,
} from './drives';
import { PreviewPane, RunButton, RunSettingsButton, useDriveApp, type PaneView } from './DriveApp';
import { RunSettingsDrawer } from './RunSettingsDrawer';
import { showsRunButton } from './run';

const ICONS = { code: FileCode, documents: FileText, images: Image, video: Video, audio: Music, spreadsheets: FileSpreadsheet, archives: Archive, file: File };

function DriveFileTree({ client, driveId, selected, stamp, filter, onOpen }: { client: ServerClient; driveId: string; selected: string | null; stamp: number; filter: string; onOpen: (p: string) => void }) {
  const [children, setChildren] = useState<Map<string, Entry[]>>(new Map());
  const [expanded, setExpanded] = useState<Set<string>>(new Set(['']));
  const live = useRef(driveId);
  live.current = driveId;
  const load = useCallback(
    async (folder: string) => {
      try {
        const r = await client.listDriveFiles(driveId, folder);
        if (live.current !== driveId) return;
        setChildren((m) => new Map(m).set(folder, sortEntries(r.entries ?? [])));
      } catch {
        // left unloaded
      }
    },
    [client, driveId],
  );
  useEffect(() => {
    setChildren(new Map());
    setExpanded(new Set(['']));
  }, [driveId]);
  useEffect(() => void load(''), [load, stamp]);
  useEffect(() => {
    if (!selected) return;
    const above = foldersAbove(selected);
    setExpanded((s) => new Set([...s, ...above]));
    for (const f of above) if (!children.has(f)) void load(f);
  }, [selected]); // eslint-disable-line react-hooks/exhaustive-deps
  const rows = visibleRows(children, expanded, filter);
  const toggle = (e: Entry) => {
    setExpanded((s) => {
      const n = new Set(s);
      if (n.has(e.path)) n.delete(e.path);
      else n.add(e.path);
      return n;
    });
    if (!expanded.has(e.path) && !children.has(e.path)) void load(e.path);
  };
  let message: string | null = null;
  if (!children.has('')) message = 'Loading files…';
  else if ((children.get('') ?? []).length === 0) message = 'No files yet. Files created by your murvo will appear here.';
  else if (rows.length === 0) message = 'No matching files.';
  return (
    <nav aria-label="Files and folders" className="h-full overflow-y-auto py-1 text-sm">
      {message ? (
        <p className="px-3 py-2 text-[var(--card-muted)]">{message}</p>
      ) : (
        rows.map(({ entry: e, depth, expanded: open }) => {
          const Icon = e.dir ? (open ? FolderOpen : Folder) : ICONS[fileGroup(e.path) as keyof typeof ICONS];
          return (
            <button
              key={e.path}
              type="button"
              aria-expanded={e.dir ? open : undefined}
              aria-pressed={e.dir ? undefined : selected === e.path}
              onClick={() => (e.dir ? toggle(e) : onOpen(e.path))}
              onContextMenu={(ev) => (ev.preventDefault(), !e.dir && onOpen(e.path))}
              className={`flex w-full items-center gap-1.5 py-1 pr-2 text-left hover:bg-[var(--card-subtle)] ${selected === e.path ? 'bg-[var(--tone-info-soft)]' : ''}`}
              style={{ paddingLeft: 10 + 16 * depth }}
            >
              {e.dir ? open ? <ChevronDown size={12} aria-hidden /> : <ChevronRight size={12} aria-hidden /> : <span className="w-3" />}
              <Icon size={14} aria-hidden />
              <span className="truncate">{e.name}</span>
            </button>
          );
        })
      )}
    </nav>
  );
}

function FileTextView({ path, text }: { path: string; text: string }) {
  const ext = fileExtension(path);
  if (MARKDOWN_EXTS.has(ext)) return <Markdown content={text} size="document" />;
  return <Markdown content={codeFence(text, languageOf(ext))} />;
}

const CONFLICTS_EVERY_MS = 15000;

function DriveConflictsBanner({ client }: { client: ServerClient }) {
  // Loaded when first shown and every 15 s while shown, as one shared read;
  // a failed load reads as no conflicts.
  const read = useServerRead('GET /cloud/drive-conflicts', client, (c) => c.driveConflicts(), { everyMs: CONFLICTS_EVERY_MS, dropWhenUnused: true });
  const failed = read.isError && read.errorUpdatedAt >= read.dataUpdatedAt;
  const conflicts: DriveConflict[] = failed ? [] : (read.data?.conflicts ?? []);
  const invalidate = useInvalidate();
  const load = useCallback(() => invalidate('GET /cloud/drive-conflicts'), [invalidate]);
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  if (conflicts.length === 0) return null;
  const choose = async (runId: string, keep: 'cloud' | 'local') => {
    setBusy(runId);
    setError(null);
    try {
      await client.resolveDriveConflict(runId, keep);
    } catch {
      setError("Couldn't apply that choice. Try again.");
    } finally {
      setBusy(null);
      await load();
    }
  };
  return (
    <div className="space-y-2">
      {conflicts.map((c) => {
        const runId = String(c.run_id ?? '');
        const paths = (c.conflicts ?? []).map((p) => (typeof p === 'string' ? p : p && typeof p === 'object' && 'path' in p ? String(p.path ?? '') : ''));
        const { shown, more } = conflictPaths(paths);
        return (
          <div key={runId} className="rounded-xl border p-3 text-sm" style={{ borderColor: 'var(--tone-attention)' }}>
            <p className="font-medium">{conflictHeadline(paths.length)}</p>
            <p className="text-[var(--card-muted)]">Nothing has been replaced yet. Choose which copy to keep.</p>
            <ul className="mt-1 font-mono text-xs">
              {shown.map((p) => <li key={p}>{p}</li>)}
              {more && <li>{more}</li>}
            </ul>
            <div className="mt-2 flex gap-2">
              <button type="button" disabled={busy === runId} onClick={() => void choose(runId, 'cloud')} className="rounded-md border border-[var(--card-border)] px-2 py-1 text-xs"> Keep the cloud's</button>
              <button type="button" disabled={busy === runId} onClick={() => void choose(runId, 'local')} className="rounded-md border border-[var(--card-border)] px-2 py-1 text-xs"> Keep mine</button>
            </div>
          </div>
        );
      })}
      {error && <p role="alert" style={toneText('danger')} className="text-sm">{error}</p>}
    </div>
  );
}

export function DrivesPage() {
  const { client } = useServerClient();
  const { driveId } = useParams();
  const [params] = useSearchParams();
  const [banner, setBanner] = useState<string | null>(null);
  const [selected, setSelected] = useState<string | null>(driveId ?? null);
  const [filter, setFilter] = useState('');
  const [open, setOpen] = useState<{ path: string; text: string | null; image: string | null } | null>(null);
  const [stamp, setStamp] = useState(0);
  const [view, setView] = useState<PaneView>('file');
  const [settingsOpen, setSettingsOpen] = useState(false);
  const lastKey = useRef('');
  const reads = useRef(0);

  // The drives are the shared read of "GET /drives" (the dashboard shows
  // them too). A load of the page's own (first display, "drive.synced", "Try
  // again", after a change) clears the banner when it answers and shows the
  // failure when it does not; a failed load keeps the list.
  const drivesRead = useServerRead('GET /drives', client, (c) => c.listDrives());
  const drives: Drive[] = useMemo(() => drivesRead.data?.drives ?? [], [drivesRead.data]);
  const loaded = drivesRead.data !== undefined || drivesRead.isError;
  const refetchDrives = drivesRead.refetch;
  const loadDrives = useCallback(async () => {
    const r = await refetchDrives({ cancelRefetch: false });
    setBanner(r.isError ? errorText(r.error, "Couldn't load your drives. Try again.") : null);
  }, [refetchDrives]);
  const firstError = drivesRead.isError && drivesRead.data === undefined ? drivesRead.error : null;
  useEffect(() => {
    if (firstError) setBanner(errorText(firstError, "Couldn't load your drives. Try again."));
  }, [firstError]);
  useEventSubscription(['drive.synced'], () => (setStamp(Date.now()), void loadDrives()));
  useEffect(() => {
    if (driveId) setSelected(driveId);
  }, [driveId]);
  // The desktop accepts only the folders of registered drives.
  const paths = drives.map((d) => d.host_path ?? '').filter((p) => p !== '');
  const pathsKey = JSON.stringify(paths);
  // The desktop runs commands side by side, so a folder's loads wait until a
  // registration that holds the folder has finished; otherwise detection
  // can arrive first and be refused.
  const [registered, setRegistered] = useState<string[]>([]);
  useEffect(() => {
    if (!isDesktopWebView()) return;
    let live = true;
    desktopCommand('register_drive_paths', { paths })
      .catch(() => {})
      .finally(() => live && setRegistered(paths));
    return () => void (live = false);
  }, [pathsKey]); // eslint-disable-line react-hooks/exhaustive-deps

  const image = open?.image ?? null;
  useEffect(() => () => void (image && URL.revokeObjectURL(image)), [image]);

  const drive = drives.find((d) => d.ID === selected) ?? null;
  const folder = drive?.host_path ?? '';
  const app = useDriveApp(folder, registered.includes(folder), stamp, setView, setBanner);

  const openFile = useCallback(
    async (path: string) => {
      if (!client || !selected) return;
      const mine = ++reads.current;
      setOpen({ path, text: null, image: null });
      setView('file');
      if (IMAGE_EXTS.has(fileExtension(path))) {
        try {
          const blob = await client.readDriveFileBlob(selected, path);
          if (mine === reads.current) setOpen({ path, text: null, image: URL.createObjectURL(blob) });
        } catch (err) {
          if (mine === reads.current) setOpen({ path, text: errorText(err, "Couldn't open this image."), image: null });
        }
        return;
      }
      try {
        const text = await client.readDriveFile(selected, path);
        if (mine === reads.current) setOpen({ path, text, image: null });
      } catch (err) {
        if (mine === reads.current) setOpen({ path, text: errorText(err, "Couldn't open this file."), image: null });
      }
    },
    [client, selected],
  );
  const askedPath = params.get('path');
  useEffect(() => {
    if (!askedPath || !selected || !client) return;
    const key = `${selected}:${askedPath}`;
    if (key === lastKey.current) return;
    lastKey.current = key;
    void openFile(askedPath);
  }, [askedPath, selected, client, openFile]);

  const choose = (id: string | null) => {
    setSelected(id);
    setOpen(null);
    setFilter('');
  };
  const run = async (what: () => Promise<unknown>, fallback?: string) => {
    try {
      await what();
    } catch (err) {
      setBanner(fallback ? errorText(err, fallback) : err instanceof Error ? err.message : String(err));
    }
  };
  const remove = async () => {
    if (!client || !drive) return;
    const q = deleteQuestion(drive);
    if (!(await confirm({ ...q, danger: true }))) return;
    let failed: string | null = null;
    try {
      await client.deleteDrive(drive.ID);
      choose(null);
    } catch (err) {
      failed = errorText(err, "Couldn't delete this drive. Try again.");
    }
    // A good reload clears the banner, so the failure is put up after it.
    await loadDrives();
    if (failed) setBanner(failed);
  };

  return (
    <div className="flex h-full flex-col overflow-hidden p-6">
      <PageShell title="Drives" intro="The folders your agents share.">
        <div className="flex flex-wrap items-center gap-2">
          <SelectMenu
            label="Drive"
            width="compact"
            triggerClassName="max-w-full"
            value={selected}
            onChange={(v) => choose(v)}
            placeholder={!loaded ? 'Loading drives…' : drives.length ? 'Select a drive…' : 'No drives'}
            searchable={drives.length > 6}
            searchPlaceholder="Search drives…"
            options={drives.map((d) => ({ value: d.ID, label: driveOptionLabel(d) }))}
          />
          {drive && (
            <>
              {drive.locked && <span className="rounded-full px-2 py-0.5 text-xs" style={toneSoft('info')}>In use</span>}
              {drive.share_kind === 'git' && drive.work_branch && <span className="rounded-full px-2 py-0.5 text-xs" style={toneSoft('neutral')}>{`Branch ${drive.work_branch}`}</span>}
              {drive.share_kind === 'shadow' && <span className="rounded-full px-2 py-0.5 text-xs" style={toneSoft('neutral')}>Originals backed up</span>}
              <input aria-label="Search files" placeholder="Find a file…" value={filter} onChange={(e) => setFilter(e.target.value)} className="w-44 rounded-md border border-[var(--card-border)] bg-transparent px-2 py-1 text-sm" />
              {folder && (
                <>
                  {drive.share_kind === 'shadow' && !drive.locked && (
                    <button type="button" title="Restore original files" className="rounded-md border border-[var(--card-border)] px-2 py-1 text-xs" onClick={() => void run(async () => (await client?.restoreDriveOriginal(drive.ID), await loadDrives()), "Couldn't restore the original files.")}>
                      Restore originals
                    </button>
                  )}
                  <button type="button" className="rounded-md border border-[var(--card-border)] px-2 py-1 text-xs" onClick={() => void run(() => desktopCommand('reveal_in_finder', { path: fullPath(folder, open?.path ?? null) }))}>
                    {revealLabel()}
                  </button>
                  <button
                    type="button"
                    title="Open in Terminal"
                    className="inline-flex items-center gap-1 rounded-md border border-[var(--card-border)] px-2 py-1 text-xs"
                    onClick={() =>
                      void desktopCommand('open_in_terminal', { path: folder }).catch((err: unknown) => setBanner(terminalFailureText(err instanceof Error ? err.message : String(err))))
                    }
                  >
                    <Terminal size={12} aria-hidden />
                    Terminal
                  </button>
                  {showsRunButton(app.plan) && <RunButton app={app} />}
                  {isDesktopWebView() && <RunSettingsButton onOpen={() => setSettingsOpen(true)} />}
                </>
              )}
              <ActionsMenu label="Drive actions" items={[{ label: 'Delete Drive', icon: Trash2, danger: true, onSelect: () => void remove() }]} />
            </>
          )}
        </div>
        {banner && (
          <div role="alert" data-testid="drives-banner" className="mt-3 flex items-center gap-3 rounded-lg px-3 py-2 text-sm" style={toneSoft('danger')}>
            <span>{banner}</span>
            {/* Reloading the drives cannot bring a terminal program. */}
            {banner !== NO_TERMINAL_HELP && <button type="button" className="ml-auto underline" onClick={() => void loadDrives()}>Try again</button>}
            <button type="button" className={`underline ${banner === NO_TERMINAL_HELP ? 'ml-auto' : ''}`} onClick={() => setBanner(null)}>Dismiss</button>
          </div>
        )}
        {client && <div className="mt-3"><DriveConflictsBanner client={client} /></div>}
      </PageShell>
      <div className="mx-auto mt-4 min-h-0 w-full max-w-5xl flex-1">
        {!loaded ? (
          <p className="text-sm text-[var(--card-muted)]">Loading drives…</p>
        ) : drives.length === 0 ? (
          <div className="text-sm">
            <p className="font-medium">No drives yet</p>
            <p className="text-[var(--card-muted)]">A drive is made for your murvo’s work when a task starts.</p>
          </div>
        ) : !drive || !client ? (
          <div className="text-sm">
            <p className="font-medium">Pick a drive to browse its files.</p>
            <p className="text-[var(--card-muted)]">Files stay on the drive; the computer does not need to be running.</p>
          </div>
        ) : (
          <div className="flex h-full flex-col overflow-hidden rounded-xl border border-[var(--card-border)] @xl:flex-row">
            <div className="h-[40%] shrink-0 border-b border-[var(--card-border)] @xl:h-full @xl:w-[260px] @xl:border-b-0 @xl:border-r">
              <DriveFileTree client={client} driveId={drive.ID} selected={open?.path ?? null} stamp={stamp} filter={filter} onOpen={(p) => void openFile(p)} />
            </div>
            {view === 'preview' && app.active ? (
              <div className="min-w-0 flex-1 overflow-hidden">
                <PreviewPane app={app} hasFile={!!open && (open.text !== null || !!open.image)} onFile={() => setView('file')} setBanner={setBanner} />
              </div>
            ) : (
            <div className="min-w-0 flex-1 overflow-auto" data-testid="file-pane">
              {open && (open.text !== null || open.image) ? (
                <>
                  <div className="flex items-center gap-2 border-b border-[var(--card-border)] px-3 py-2 text-xs text-[var(--card-muted)]">
                    <File size={12} aria-hidden />
                    {open.path}
                    {app.active && (
                      <button type="button" title="Back to the preview" className="ml-auto rounded-md border border-[var(--card-border)] px-2 py-0.5 text-[var(--card-text)]" onClick={() => setView('preview')}>
                        Preview
                      </button>
                    )}
                  </div>
                  <div className="p-3">
                    {open.image ? (
                      <div className="flex justify-center" style={{ backgroundImage: 'linear-gradient(45deg, rgb(0 0 0 / .05) 25%, transparent 25%, transparent 75%, rgb(0 0 0 / .05) 75%), linear-gradient(45deg, rgb(0 0 0 / .05) 25%, transparent 25%, transparent 75%, rgb(0 0 0 / .05) 75%)', backgroundSize: '16px 16px', backgroundPosition: '0 0, 8px 8px' }}>
                        <img src={open.image} alt={open.path} className="max-w-full" />
                      </div>
                    ) : (
                      <FileTextView path={open.path} text={open.text ?? ''} />
                    )}
                  </div>
                </>
              ) : (
                <p className="p-4 text-sm text-[var(--card-muted)]">Open a file to preview it here.</p>
              )}
            </div>
            )}
          </div>
        )}
      </div>
      {isDesktopWebView() && (
        <RunSettingsDrawer open={settingsOpen && !!folder} folder={folder} running={app.active} onChanged={app.changed} onClose={() => setSettingsOpen(false)} />
      )}
    </div>
  );
}
