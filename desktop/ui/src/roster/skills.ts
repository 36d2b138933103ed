import { MurvoApiError } from '../lib/errors';

// Skill words shared by the skills page: file kinds, new file paths, sizes,
// the scan badge and the trust label.

export type FileKind = 'script' | 'asset' | 'reference';

const SCRIPT_EXT = /\.(sh|bash|py|js|mjs|ts|rb|pl)$/i;

export function fileKind(path: string): FileKind {
  if (path.startsWith('scripts/')) return 'script';
  if (path.startsWith('assets/')) return 'asset';
  return SCRIPT_EXT.test(path) ? 'script' : 'reference';
}

export const KIND_LABEL: Record<FileKind, string> = { script: 'Script', asset: 'Asset', reference: 'Reference' };

// nextFilePath: stem + ext, else the first free stem-2, stem-3 … + ext.
export function nextFilePath(taken: string[], stem: string, ext: string): string {
  const used = new Set(taken.map((p) => p.trim()));
  if (!used.has(stem + ext)) return stem + ext;
  for (let n = 2; ; n++) if (!used.has(`${stem}-${n}${ext}`)) return `${stem}-${n}${ext}`;
}

export function utf8Length(text: string): number {
  return new TextEncoder().encode(text).length;
}

export function fileSizeLabel(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

export function trustLabel(trust: unknown): string {
  return trust === 'builtin' ? 'Built in' : trust === 'imported' ? 'Imported' : 'Workspace';
}

export function fileCountLabel(n: unknown): string {
  const c = typeof n === 'number' && n > 0 ? n : 1;
  return c === 1 ? '1 file' : `${c} files`;
}

export type BadgeTone = 'green' | 'amber' | 'red' | 'grey';
export function scanBadge(scan: { recommendation?: unknown; score?: unknown } | undefined | null): { label: string; tone: BadgeTone } {
  switch (scan?.recommendation) {
    case 'SAFE':
      return { label: 'Scanned', tone: 'green' };
    case 'CAUTION':
      return { label: `Risk ${scan.score ?? ''}`.trim(), tone: 'amber' };
    case 'DO_NOT_INSTALL':
      return { label: 'Do not install', tone: 'red' };
    default:
      return { label: 'Not scanned', tone: 'grey' };
  }
}

export interface SkillFile {
  path: string;
  role?: string;
  bytes?: number;
  content?: string;
  binary?: boolean;
}

// saveFiles: what the server keeps as stored and what it is given anew.
export function saveFiles(files: SkillFile[]): ({ path: string; keep: true } | { path: string; content: string })[] {
  return files.map((f) => (f.binary ? { path: f.path, keep: true as const } : { path: f.path.trim(), content: f.content ?? '' }));
}

export function severityTone(severity: unknown): BadgeTone {
  return severity === 'error' ? 'red' : severity === 'warning' ? 'amber' : 'grey';
}

// Only a refused switch-on that the scan gate can be talked past opens the
// override box; every other failure is just its error.
export function needsOverride(err: unknown, turningOn: boolean): boolean {
  return turningOn && err instanceof MurvoApiError && err.status === 409 && (err.body as Record<string, unknown> | undefined)?.needs_override === true;
}


// previewSize: a whole skill's size in the import drawer, coarser than a
// file's: bytes, whole KB, then tenths of MB and GB.
export function previewSize(bytes: number): string {
  const KiB = 1024, MiB = KiB * 1024, GiB = MiB * 1024;
  if (bytes >= GiB) return `${(bytes / GiB).toFixed(1)} GB`;
  if (bytes >= MiB) return `${(bytes / MiB).toFixed(1)} MB`;
  if (bytes >= KiB) return `${Math.round(bytes / KiB)} KB`;
  return `${bytes} bytes`;
}

export interface DiffLine {
  kind: string;
  text: string;
}

// diffRow: the mark and tone of one line of an adaptation's difference; an
// empty line still takes one blank so the row keeps its height.
export function diffRow(l: DiffLine): { text: string; tone: 'added' | 'removed' | 'same' } {
  const text = l.text === '' ? ' ' : l.text;
  if (l.kind === 'added') return { text: `+ ${text}`, tone: 'added' };
  if (l.kind === 'removed') return { text: `− ${text}`, tone: 'removed' };
  return { text: `  ${text}`, tone: 'same' };
}

export function changedLines(diff: DiffLine[]): number {
  return diff.filter((l) => l.kind !== 'same').length;
}

// updateLine: the blue box after "Check source" found newer commits.
export function updateLine(u: { current?: unknown; latest?: unknown; changed?: unknown }): { head: string; files: string[] } {
  const files = Array.isArray(u.changed) ? u.changed.map(String) : [];
  let head = `The source has moved on since this was imported (${String(u.current ?? '').slice(0, 8)} → ${String(u.latest ?? '').slice(0, 8)}).`;
  if (files.length > 0) head += files.length === 1 ? ' 1 file differ.' : ` ${files.length} files differ.`;
  return { head, files };
}

// fromTaskTitle: the task a drafted skill was written from, as the prefill
// gives it (its title, or the task itself); null when it names none.
export function fromTaskTitle(task: unknown): string | null {
  if (!task) return null;
  if (typeof task !== 'object') return String(task);
  const t = task as { title?: unknown; Title?: unknown };
  return String(t.title ?? t.Title ?? '');
}
