// What the drives page computes: file kinds, the tree's order and filter,
// the desktop commands, and the words of its questions.
import type { DriveView } from '../lib/answers';
import { isDesktopWebView } from '../lib/runMode';
import { commandErrorText, invoke } from '../lib/bridge';

export interface Entry {
  name: string;
  path: string;
  dir: boolean;
  size?: number;
}

// A drive as "GET /drives" lists it (its schema is checked against the server).
export type Drive = DriveView;

export function fileExtension(path: string): string {
  const last = path.split('/').pop() ?? '';
  if (last.toLowerCase() === 'dockerfile') return 'dockerfile';
  const dot = last.lastIndexOf('.');
  return dot < 0 ? '' : last.slice(dot + 1).toLowerCase();
}

export const IMAGE_EXTS = new Set(['png', 'jpg', 'jpeg', 'gif', 'webp', 'svg', 'bmp', 'ico', 'avif']);
export const MARKDOWN_EXTS = new Set(['md', 'mdx']);

const LANGS: Record<string, string> = {
  js: 'javascript', mjs: 'javascript', cjs: 'javascript', jsx: 'javascript', ts: 'typescript', tsx: 'typescript',
  go: 'go', rs: 'rust', py: 'python', rb: 'ruby', php: 'php', json: 'json', css: 'css', scss: 'scss', html: 'xml',
  xml: 'xml', yml: 'yaml', yaml: 'yaml', sh: 'bash', bash: 'bash', zsh: 'bash', sql: 'sql', c: 'c', h: 'c', cpp: 'cpp',
  cc: 'cpp', java: 'java', kt: 'kotlin', swift: 'swift', toml: 'ini', ini: 'ini', dockerfile: 'dockerfile',
};
export const languageOf = (ext: string) => (Object.prototype.hasOwnProperty.call(LANGS, ext) ? LANGS[ext] : '');

const GROUPS: [string, string[]][] = [
  ['code', 'js jsx mjs cjs ts tsx py go rs java c h cpp cs rb php swift kt sh html css scss json yaml yml toml sql vue svelte'.split(' ')],
  ['documents', 'md mdx pdf txt doc docx rtf odt'.split(' ')],
  ['images', 'png jpg jpeg gif webp svg avif heic bmp tiff ico'.split(' ')],
  ['video', 'mp4 mov webm mkv avi m4v'.split(' ')],
  ['audio', 'mp3 wav ogg m4a flac aac'.split(' ')],
  ['spreadsheets', 'csv tsv xls xlsx ods'.split(' ')],
  ['archives', 'zip tar gz 7z rar bz2 xz'.split(' ')],
];
export function fileGroup(path: string): string {
  const ext = fileExtension(path);
  return GROUPS.find(([, exts]) => exts.includes(ext))?.[0] ?? 'file';
}

export function sortEntries(entries: Entry[]): Entry[] {
  return [...entries].sort((a, b) => (a.dir === b.dir ? a.name.localeCompare(b.name) : a.dir ? -1 : 1));
}

// Folders above a path, each as its own path: "a/b/c.txt" -> ["a", "a/b"].
export function foldersAbove(path: string): string[] {
  const parts = path.split('/');
  return parts.slice(0, -1).map((_, i) => parts.slice(0, i + 1).join('/'));
}

export interface Row {
  entry: Entry;
  depth: number;
  expanded: boolean;
}

// visibleRows: the tree as drawn, given the loaded folders, the expanded
// ones and the filter (only loaded folders are searched).
export function visibleRows(children: Map<string, Entry[]>, expanded: Set<string>, filterText: string): Row[] {
  const f = filterText.trim().toLowerCase();
  const rows: Row[] = [];
  const matches = (e: Entry): boolean => e.name.toLowerCase().includes(f) || (e.dir && (children.get(e.path) ?? []).some(matches));
  const walk = (folder: string, depth: number, filtering: boolean) => {
    for (const e of children.get(folder) ?? []) {
      if (filtering && !matches(e)) continue;
      const own = filtering && e.name.toLowerCase().includes(f);
      const open = e.dir && (filtering && !own ? true : expanded.has(e.path));
      rows.push({ entry: e, depth, expanded: open });
      if (open) walk(e.path, depth + 1, filtering && !own);
    }
  };
  walk('', 0, f !== '');
  return rows;
}

export const NOT_DESKTOP = 'This only works in the Fenwy desktop app.';

export async function desktopCommand<T = unknown>(name: string, args: Record<string, unknown>): Promise<T> {
  if (!isDesktopWebView()) throw new Error(NOT_DESKTOP);
  try {
    return await invoke<T>(name, args);
  } catch (err) {
    throw new Error(commandErrorText(err));
  }
}

// The shell's refusal when no terminal program is on its path, and what the
// banner says instead: reloading the drives cannot help there, installing a
// terminal can. The programs are the ones the shell tries, in its order.
export const NO_TERMINAL = 'no terminal emulator found';
export const TERMINAL_PROGRAMS = ['x-terminal-emulator', 'gnome-terminal', 'konsole', 'xfce4-terminal', 'xterm'];
export const NO_TERMINAL_HELP =
  `No terminal program was found to open. Fenwy looks for ${TERMINAL_PROGRAMS.slice(0, -1).join(', ')} or ${TERMINAL_PROGRAMS.at(-1)}. ` +
  'Install one with your system’s package manager (for example: sudo apt install xterm), then press Terminal again.';

export function terminalFailureText(text: string): string {
  return text.trim() === NO_TERMINAL ? NO_TERMINAL_HELP : text;
}

export function fullPath(folder: string, file: string | null): string {
  if (!file) return folder;
  return `${folder.replace(/\/+$/, '')}/${file}`;
}

// The deletion question: a shared folder is the person's own and stays.
export function deleteQuestion(d: Drive): { title: string; message: string; confirmLabel: string } {
  const shared = !!d.share_kind;
  return {
    title: 'Delete this drive?',
    message: shared
      ? `Fenwy forgets this drive. The folder ${d.host_path || ''} and its files stay where they are.`.replace('folder  and', 'folder and')
      : 'Every file in it is removed. This cannot be undone.',
    confirmLabel: 'Delete Drive',
  };
}

export function conflictHeadline(n: number): string {
  return `A cloud run wrote ${n} file${n === 1 ? '' : 's'} you have also changed here`;
}

export function conflictPaths(paths: string[]): { shown: string[]; more: string | null } {
  return { shown: paths.slice(0, 20), more: paths.length > 20 ? `…and ${paths.length - 20} more` : null };
}

export function driveOptionLabel(d: Drive): string {
  return `${d.Name}${d.locked ? ' (in use)' : ''}`;
}

// A Markdown fence longer than any run of backticks in the text, so a file
// that holds fences itself shows whole.
export function codeFence(text: string, lang: string): string {
  const longest = Math.max(2, ...(text.match(/`+/g) ?? []).map((m) => m.length));
  const fence = '`'.repeat(longest + 1);
  return `${fence}${lang}\n${text}\n${fence}`;
}
