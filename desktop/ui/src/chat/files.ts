// What a conversation accepts to send, and how files are named and sized.

import { MurvoApiError } from '../lib/errors';

export const ACCEPT = [
  'image/png', 'image/jpeg', 'image/gif', 'image/webp',
  ...'pdf docx pptx xlsx txt md csv tsv json xml html yaml yml log sql go py js jsx ts tsx java kt swift rb rs c h cpp cs php sh css svg'
    .split(' ')
    .map((e) => `.${e}`),
].join(',');

export const MAX_FILES = 5;
export const MAX_FILE_BYTES = 10_485_760;
export const MAX_TOTAL_BYTES = 26_214_400;

const ACCEPTED = new Set(ACCEPT.split(','));
const PICTURE_EXTS = new Set(['.png', '.jpg', '.jpeg', '.gif', '.webp']);

// acceptedKind: whether a file is of a kind the picker offers. Drops and
// pastes take the same kinds, so that a file the conversation could never
// send does not reach the tray.
export function acceptedKind(f: { name: string; type?: string }): boolean {
  const dot = f.name.lastIndexOf('.');
  const ext = dot > 0 ? f.name.slice(dot).toLowerCase() : '';
  if (f.type && ACCEPTED.has(f.type.toLowerCase())) return true;
  if (ext && ACCEPTED.has(ext)) return true;
  return !f.type && PICTURE_EXTS.has(ext);
}

// refusedFile: which of the files sent the server's refusal names ("<name>:
// …" or "<name> is larger than …"), else -1.
export function refusedFile(files: { name: string }[], sentence: string): number {
  let best = -1;
  files.forEach((f, i) => {
    // The server's sentence may start with a capital letter.
    const said = sentence.toLowerCase();
    const name = f.name.toLowerCase();
    if (!name || !(said.startsWith(`${name}:`) || said.startsWith(`${name} `))) return;
    if (best < 0 || f.name.length > files[best].name.length) best = i;
  });
  return best;
}

export function addFiles<F extends { name: string; size: number; type?: string }>(current: F[], incoming: F[]): { files: F[]; problem: string | null } {
  const files = [...current];
  const problems: string[] = [];
  let total = files.reduce((n, f) => n + f.size, 0);
  for (const f of incoming) {
    if (!acceptedKind(f)) {
      problems.push(`${f.name} can't be sent here. Send pictures, PDFs, documents or text files.`);
      continue;
    }
    if (files.length >= MAX_FILES) {
      problems.push('Up to 5 files at a time.');
      break;
    }
    if (f.size > MAX_FILE_BYTES) {
      problems.push(`${f.name} is over 10 MB.`);
      continue;
    }
    if (total + f.size > MAX_TOTAL_BYTES) {
      problems.push('Together these are over 25 MB.');
      break;
    }
    files.push(f);
    total += f.size;
  }
  return { files, problem: problems.length ? problems.join(' ') : null };
}

export function sizeText(n: number, kbDecimal = false): string {
  if (n < 1024) return `${n} B`;
  if (n < 1_048_576) return `${kbDecimal ? (n / 1024).toFixed(1) : Math.round(n / 1024)} KB`;
  return `${(n / 1_048_576).toFixed(1)} MB`;
}

const ext = (name: string) => {
  const i = name.lastIndexOf('.');
  return i < 0 ? '' : name.slice(i + 1).toLowerCase();
};

const CODE_EXT = new Set('go py js jsx ts tsx java kt swift rb rs c h cpp cs php sh css html json xml yaml yml sql'.split(' '));

export type FileIcon = 'picture' | 'sheet' | 'presentation' | 'code' | 'document';

export function attachmentIcon(name: string, type?: string): FileIcon {
  if (type?.startsWith('image/')) return 'picture';
  const e = ext(name);
  if (e === 'xlsx' || e === 'csv' || e === 'tsv') return 'sheet';
  if (e === 'pptx') return 'presentation';
  if (CODE_EXT.has(e)) return 'code';
  return 'document';
}

export function previewKind(name: string, type?: string): 'image' | 'html' | 'markdown' | 'text' {
  const e = ext(name);
  if (type?.startsWith('image/') || ['png', 'jpg', 'jpeg', 'gif', 'webp', 'avif', 'bmp'].includes(e)) return 'image';
  if (type === 'text/html' || ['html', 'htm', 'svg'].includes(e)) return 'html';
  if (type === 'text/markdown' || e === 'md' || e === 'markdown') return 'markdown';
  return 'text';
}

export function fileRowKind(name: string): 'html' | 'markdown' | 'text' | 'binary' {
  const e = ext(name);
  if (['html', 'htm', 'svg'].includes(e)) return 'html';
  if (e === 'md' || e === 'markdown') return 'markdown';
  if ('txt json csv yml yaml py js ts tsx jsx go rs sh css sql toml patch diff log'.split(' ').includes(e)) return 'text';
  return 'binary';
}

// How a loaded attachment is opened: pictures and PDFs are shown in a new
// window; everything else is saved under its name. An SVG is saved too: shown
// at an address of the interface's own origin its scripts would run there.
export function openMode(name: string, type: string | undefined): 'show' | 'download' {
  const t = (type ?? '').toLowerCase();
  if (t === 'image/svg+xml' || ext(name) === 'svg') return 'download';
  return t.startsWith('image/') || t === 'application/pdf' ? 'show' : 'download';
}

export function lastSegment(path: string): string {
  const seg = path.split('/').filter(Boolean).pop() ?? path;
  return seg;
}

// refusalOf: the sent file a refused command names, with the server's sentence.
export function refusalOf(err: unknown, files: { name: string }[]): { index: number; sentence: string } | null {
  if (!(err instanceof MurvoApiError) || err.status < 400 || err.status >= 500 || files.length === 0) return null;
  const index = refusedFile(files, err.message);
  return index < 0 ? null : { index, sentence: err.message };
}
