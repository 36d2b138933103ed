// The manager conversation's vocabulary: slash commands, page names, confirm
// titles, the greeting, the unsent text and what the voice model hears back.

import { readStored, writeStored } from '../lib/storage';

export interface SlashCommand {
  command: string;
  hint: string;
  insert: string;
}

const C = (command: string, hint: string, insert = `${command} `): SlashCommand => ({ command, hint, insert });

export const SLASH_COMMANDS: SlashCommand[] = [
  C('/status', 'Health summary', '/status'),
  C('/tasks', 'List tasks'),
  C('/task', 'Task detail'),
  C('/pause', 'Pause a run'),
  C('/resume', 'Resume a paused run'),
  C('/stop', 'Stop a run'),
  C('/restart', 'Restart from the approved plan'),
  C('/cap', 'Raise the spending cap'),
  C('/new', 'Prefill a new task (its agents are staffed when you approve the plan)'),
  C('/agent', 'Create an agent — optionally say what it handles'),
  C('/suggest', 'Who do I need? Suggest agents for a piece of work'),
  C('/clear', 'Clear this conversation', '/clear'),
  C('/find', 'Search tasks by title or brief'),
  C('/prune', 'Reclaim disk from old rebuild images', '/prune'),
  C('/whoami', 'Org, user, this page', '/whoami'),
  C('/pravik', 'Run a Pravik tool: /pravik <tool> <json>'),
  C('/tovra', 'Same as /pravik'),
  C('/help', 'Command catalogue', '/help'),
];

export function slashSuggestions(text: string): SlashCommand[] {
  if (!text.startsWith('/') || /[\r\n]/.test(text)) return [];
  const lower = text.toLowerCase();
  if (/\s/.test(lower) && !lower.startsWith('/new')) return [];
  const t = lower.replace(/\s+$/, '');
  const bare = t.slice(1);
  return SLASH_COMMANDS.filter((c) => c.command.startsWith(t) || c.command.slice(1).includes(bare));
}

// interceptCommand: "/agent" and "/suggest" open dialogs here instead of going to the server.
export function interceptCommand(text: string, hasFiles: boolean): { kind: 'agent' | 'suggest'; rest: string } | null {
  if (hasFiles) return null;
  const m = /^\/(agent|suggest)(?:\s+([\s\S]*))?$/i.exec(text.trim());
  return m ? { kind: m[1].toLowerCase() as 'agent' | 'suggest', rest: (m[2] ?? '').trim() } : null;
}

export function pageName(path: string): string {
  if (path === '' || path === '/') return 'dashboard';
  if (path.startsWith('/tasks')) return path.length > 7 ? 'task' : 'tasks';
  if (path.startsWith('/fleet')) return path.length > 7 ? 'computer' : 'fleet';
  if (path.startsWith('/chat')) return 'chat';
  if (path.startsWith('/settings')) return 'settings';
  return 'other';
}

export function toolLabel(name: string): string {
  if (name.startsWith('quibra_')) return `Pravik: ${name.slice(7).replace(/_/g, ' ')}`;
  return name.replace(/_/g, ' ');
}

const CONFIRM_TITLES: Record<string, string> = {
  '/pause': 'Pause a task',
  '/resume': 'Resume a task',
  '/stop': 'Stop a task',
  '/restart': 'Restart a task from its approved plan',
  '/cap': 'Change a task’s spending cap',
  '/prune': 'Reclaim disk from old images',
};

export function confirmTitle(command: string): string {
  const [first = '', second = ''] = command.trim().split(/\s+/);
  if (first === '/pravik' || first === '/tovra') return toolLabel(`quibra_${second}`);
  return Object.prototype.hasOwnProperty.call(CONFIRM_TITLES, first) ? CONFIRM_TITLES[first] : `Run ${command.trim()}`;
}

export function greeting(personName: string, managerName: string, hour: number): string {
  const first = personName.trim().split(/\s+/)[0] || 'there';
  const hello = hour < 12 ? 'Good morning' : hour < 18 ? 'Good afternoon' : 'Good evening';
  return `${hello}, ${first}! I'm ${managerName}, your Fenwy Manager. Ask me anything about your Pravik projects and issues or your tasks and agents — I’ll look it up and answer right here. When something needs agents to do it, I’ll suggest a task. Type \`/help\` for slash commands.`;
}

export function isManager(a: { Role?: unknown; Description?: unknown }): boolean {
  return (typeof a.Role === 'string' && a.Role.toLowerCase() === 'manager') || (typeof a.Description === 'string' && a.Description.includes('central AI operator'));
}

export const unsentKey = (orgId: string | null) => `murvo.manager.draft.${orgId ?? 'none'}`;

export function storeUnsent(orgId: string | null, text: string): void {
  writeStored(unsentKey(orgId), text === '' ? null : text, 'session');
}

export function readUnsent(orgId: string | null): string {
  return readStored(unsentKey(orgId), 'session') ?? '';
}

const LIMIT = 6000;

export function spokenSummary(result: { type?: string; text?: string; form?: string; permission?: { status?: string; title?: string; detail?: string } }): string {
  let out = (result.text ?? '').trim() || '(The Manager replied without text.)';
  if (result.type === 'error') out = `The Manager reported an error: ${out}`;
  const p = result.permission;
  if (p && p.status === 'open') out += `\n\nPERMISSION NEEDED — ${p.title ?? ''}${p.detail ? `: ${p.detail}` : ''}. A card is shown in the chat; the person can say allow or deny.`;
  if (result.form === 'task' || result.form === 'agent') out += `\n\nA ${result.form} draft card is shown in the chat for the person to review; nothing is created until they confirm it there.`;
  out = out.replace(/(?<![A-Za-z-])([a-z]{3,12})-([a-z]{3,12})-([a-z]{3,12})(?![A-Za-z-])/g, '$1 $2 $3');
  if (out.length > LIMIT) out = `${out.slice(0, LIMIT)}\n\n(Cut short; the full reply is in the chat.)`;
  return out;
}
