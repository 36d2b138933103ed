import { useEffect, useState } from 'react';
import { Link } from 'react-router';
import { Code2, Download, FileSpreadsheet, FileText, Image as ImageIcon, Loader2, Presentation, X } from 'lucide-react';
import { errorText } from '../lib/errors';
import type { ServerClient } from '../lib/server';
import { HtmlPreview, Markdown } from './Markdown';
import { attachmentIcon, fileRowKind, lastSegment, openMode, previewKind, sizeText, type FileIcon } from './files';

export interface SentAttachment {
  id: string;
  message_id?: string;
  name: string;
  mime_type?: string;
  kind?: string;
  bytes: number;
}

export interface SavedFile {
  drive_id: string;
  path: string;
  bytes: number;
  updated?: boolean;
}

const ICONS: Record<FileIcon, typeof FileText> = { picture: ImageIcon, sheet: FileSpreadsheet, presentation: Presentation, code: Code2, document: FileText };

export function FileIconFor({ name, type, size = 14 }: { name: string; type?: string; size?: number }) {
  const Icon = ICONS[attachmentIcon(name, type)];
  return <Icon size={size} aria-hidden />;
}

export function saveBlob(blob: Blob, name: string) {
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  a.rel = 'noopener';
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}

// openLoaded shows pictures and PDFs in a new window and saves the rest
// (SVG included) under their name.
export function openLoaded(blob: Blob, name: string, type?: string) {
  if (openMode(name, type ?? blob.type) === 'download') return saveBlob(blob, name);
  const url = URL.createObjectURL(blob);
  window.open(url, '_blank', 'noopener');
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}

type Owner = { agentId: string } | { channelId: string };

function load(client: ServerClient, owner: Owner, id: string): Promise<Blob> {
  return 'agentId' in owner ? client.agentFile(owner.agentId, id) : client.channelFile(owner.channelId, id);
}

function Thumbnail({ client, owner, file }: { client: ServerClient; owner: Owner; file: SentAttachment }) {
  const [blob, setBlob] = useState<Blob | null>(null);
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    let made: string | null = null;
    load(client, owner, file.id)
      .then((b) => {
        if (!live) return;
        made = URL.createObjectURL(b);
        setBlob(b);
        setUrl(made);
      })
      .catch(() => undefined);
    return () => {
      live = false;
      if (made) URL.revokeObjectURL(made);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [client, file.id]);
  return (
    <button type="button" title={`Open ${file.name}`} onClick={() => blob && openLoaded(blob, file.name, file.mime_type)} className="overflow-hidden rounded-lg">
      {url ? (
        <img src={url} alt={file.name} className="max-h-48 max-w-[240px] object-cover" />
      ) : (
        <span className="flex h-24 w-32 items-center justify-center bg-[var(--card-border)]">
          <ImageIcon size={18} aria-hidden />
        </span>
      )}
    </button>
  );
}

export function SentAttachments({ client, owner, files }: { client: ServerClient; owner: Owner; files: SentAttachment[] }) {
  if (files.length === 0) return null;
  return (
    <div className="flex flex-wrap justify-end gap-2">
      {files.map((f) =>
        f.kind === 'image' ? (
          <Thumbnail key={f.id} client={client} owner={owner} file={f} />
        ) : (
          <button
            key={f.id}
            type="button"
            title={`Open ${f.name}`}
            onClick={() => void load(client, owner, f.id).then((b) => openLoaded(b, f.name, f.mime_type)).catch(() => undefined)}
            className="flex items-center gap-2 rounded-lg border border-[var(--card-border)] px-2 py-1 text-xs"
          >
            <FileIconFor name={f.name} type={f.mime_type} />
            <span className="max-w-40 truncate">{f.name}</span>
            <span className="text-[var(--card-muted)]">{sizeText(f.bytes)}</span>
          </button>
        ),
      )}
    </div>
  );
}

export function SavedFiles({ files }: { files: SavedFile[] }) {
  if (files.length === 0) return null;
  return (
    <div className="flex flex-wrap gap-2">
      {files.map((f) => {
        const name = lastSegment(f.path);
        return (
          <Link
            key={`${f.drive_id}:${f.path}`}
            to={`/drives/${encodeURIComponent(f.drive_id)}?path=${encodeURIComponent(f.path)}`}
            title={`Open ${f.path} on the drive`}
            className="flex items-center gap-2 rounded-lg border border-[var(--card-border)] px-2 py-1 text-xs"
          >
            <FileIconFor name={name} />
            <span className="max-w-40 truncate">{name}</span>
            <span className="text-[var(--card-muted)]">
              {f.updated ? 'Updated' : 'Saved'} · {sizeText(f.bytes)}
            </span>
          </Link>
        );
      })}
    </div>
  );
}

export function FileTray({ files, onRemove, disabled }: { files: File[]; onRemove: (i: number) => void; disabled?: boolean }) {
  if (files.length === 0) return null;
  return (
    <div role="list" aria-label="Files to send" className="flex flex-wrap gap-2">
      {files.map((f, i) => (
        <div role="listitem" key={`${f.name}-${i}`} className="flex items-center gap-2 rounded-lg border border-[var(--card-border)] px-2 py-1 text-xs">
          <FileIconFor name={f.name} type={f.type} />
          <span className="max-w-40 truncate">{f.name}</span>
          <span className="text-[var(--card-muted)]">{sizeText(f.size)}</span>
          <button type="button" aria-label={`Remove ${f.name}`} disabled={disabled} onClick={() => onRemove(i)}>
            <X size={12} aria-hidden />
          </button>
        </div>
      ))}
    </div>
  );
}

function useArtifactText(client: ServerClient | null, id: string, enabled: boolean) {
  const [state, setState] = useState<{ blob?: Blob; text?: string; error?: string; loading: boolean }>({ loading: false });
  useEffect(() => {
    if (!enabled || !client) return;
    let live = true;
    setState({ loading: true });
    client
      .downloadArtifact(id)
      .then(async (blob) => live && setState({ blob, text: await blob.text(), loading: false }))
      .catch((err) => live && setState({ error: errorText(err, "Couldn't open this file."), loading: false }));
    return () => {
      live = false;
    };
  }, [client, id, enabled]);
  return state;
}

const Loading = () => (
  <span className="inline-flex items-center gap-1 text-xs text-[var(--card-muted)]">
    <Loader2 size={12} className="animate-spin" aria-hidden /> Loading…
  </span>
);

export function ArtifactPreview({ client, id, name, mimeType, onLoaded }: { client: ServerClient | null; id: string; name: string; mimeType?: string; onLoaded?: (size: number) => void }) {
  const s = useArtifactText(client, id, true);
  const [url, setUrl] = useState<string | null>(null);
  const kind = previewKind(name, mimeType);
  useEffect(() => {
    if (s.blob) onLoaded?.(s.blob.size);
    if (!s.blob || kind !== 'image') return;
    const u = URL.createObjectURL(s.blob);
    setUrl(u);
    return () => URL.revokeObjectURL(u);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [s.blob, kind]);
  if (s.loading) return <Loading />;
  if (s.error) return <p role="alert" className="text-sm">{s.error}</p>;
  if (s.text === undefined) return null;
  if (kind === 'image') return url ? <img src={url} alt={name} className="m-auto max-h-full max-w-full object-contain" /> : null;
  if (kind === 'html') return <HtmlPreview title={name} content={s.text} className="h-full min-h-[24rem]" />;
  if (kind === 'markdown') return <Markdown content={s.text} size="document" />;
  return <pre className="whitespace-pre-wrap font-mono text-xs">{s.text}</pre>;
}

export function ArtifactFileRow({ client, id, name, bytes, defaultOpen = false }: { client: ServerClient | null; id: string; name: string; bytes?: number; defaultOpen?: boolean }) {
  const kind = fileRowKind(name);
  const [open, setOpen] = useState(defaultOpen && kind !== 'binary');
  const [asked, setAsked] = useState(open);
  const s = useArtifactText(client, id, asked);
  return (
    <div className="rounded-lg border border-[var(--card-border)]">
      <div className="flex items-center gap-2 px-3 py-1.5 text-xs">
        <FileText size={14} aria-hidden />
        <span className="min-w-0 flex-1 truncate font-mono">{name}</span>
        {bytes !== undefined && <span className="text-[var(--card-muted)]">{sizeText(bytes, true)}</span>}
        {kind !== 'binary' && (
          <button
            type="button"
            onClick={() => {
              setOpen((o) => !o);
              setAsked(true);
            }}
          >
            {open ? ' Hide' : ' Preview'}
          </button>
        )}
        <button type="button" aria-label={`Download ${name}`} onClick={() => client && void client.downloadArtifact(id).then((b) => saveBlob(b, name)).catch(() => undefined)}>
          <Download size={13} aria-hidden />
        </button>
      </div>
      {open && (
        <div className="border-t border-[var(--card-border)] p-3">
          {s.loading ? (
            <Loading />
          ) : s.error ? (
            <p role="alert" className="text-xs">{s.error}</p>
          ) : s.text === undefined ? null : kind === 'html' ? (
            <HtmlPreview title={name} content={s.text} className="h-[24rem]" />
          ) : kind === 'markdown' ? (
            <Markdown content={s.text} />
          ) : (
            <pre className="max-h-[24rem] overflow-auto font-mono text-xs">{s.text}</pre>
          )}
        </div>
      )}
    </div>
  );
}

// SendingFiles: the files of a message on its way, dimmed on the person's side.
export function SendingFiles({ files }: { files: File[] }) {
  const [urls, setUrls] = useState<Record<number, string>>({});
  useEffect(() => {
    const made: Record<number, string> = {};
    files.forEach((f, i) => {
      if (f.type.startsWith('image/') && !f.type.includes('svg')) made[i] = URL.createObjectURL(f);
    });
    setUrls(made);
    return () => Object.values(made).forEach((u) => URL.revokeObjectURL(u));
  }, [files]);
  if (files.length === 0) return null;
  return (
    <div role="group" aria-label="Sending" className="flex flex-wrap justify-end gap-2 opacity-80">
      {files.map((f, i) =>
        urls[i] ? (
          <img key={i} src={urls[i]} alt={f.name} className="max-h-48 max-w-[240px] rounded-lg object-cover" />
        ) : (
          <span key={i} className="flex items-center gap-2 rounded-lg border border-[var(--card-border)] px-2 py-1 text-xs">
            <FileIconFor name={f.name} type={f.type} />
            <span className="max-w-40 truncate">{f.name}</span>
            <span className="text-[var(--card-muted)]">{sizeText(f.size)}</span>
          </span>
        ),
      )}
    </div>
  );
}
