// What the settings page computes: MCP identifiers, headers and pasted
// configurations, tool names, integration lines.
import type { QueryClient } from '@tanstack/react-query';
import type { Integration, IntegrationConnection } from '../lib/answers';
import type { McpServer } from '../lib/answers';

// A pasted configuration is any JSON: its objects are read key by key.
const isRecord = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);

export function mcpIdentifier(name: string): string {
  return name
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '_')
    .replace(/^[^a-z]+/, '')
    .replace(/_+$/, '')
    .slice(0, 32);
}

export const IDENTIFIER_PATTERN = '[a-z][a-z0-9_]{1,31}';

export function parseHeaders(text: string): Record<string, string> {
  const out: Record<string, string> = {};
  for (const line of text.split('\n')) {
    const i = line.indexOf(':');
    if (i < 1) continue;
    const k = line.slice(0, i).trim();
    if (k) out[k] = line.slice(i + 1).trim();
  }
  return out;
}

export const CONFIG_ERROR = 'That config needs a server with a "url".';

export function parseConfig(text: string): { name: string; url: string; headers: string } | null {
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isRecord(v)) return null;
  const servers = isRecord(v.mcpServers) ? v.mcpServers : v;
  const first = Object.entries(servers)[0];
  if (!first) return null;
  const [name, entry] = first;
  if (!isRecord(entry) || typeof entry.url !== 'string') return null;
  const e = entry;
  const headers = isRecord(e.headers) ? Object.entries(e.headers).map(([k, val]) => `${k}: ${String(val)}`).join('\n') : '';
  return { name, url: String(e.url), headers };
}

export function readableTool(name: string): string {
  const s = name.replace(/_/g, ' ');
  return s.charAt(0).toUpperCase() + s.slice(1);
}

export const firstParagraph = (text: string | undefined) => (text ?? '').split(/\n\s*\n/)[0].replace(/\s+/g, ' ').trim();

export function githubDetail(c: IntegrationConnection): string {
  if (c.selection === 'all') return 'all repositories';
  const n = Number(c.repos ?? 0);
  return `${n} ${n === 1 ? 'repository' : 'repositories'}`;
}

// pickedFilesLine: what the Google box says of the Drive files picked so far.
export function pickedFilesLine(n: number): string {
  if (n === 0) return 'Share existing Drive files with Fenwy. Agents still ask before opening each one.';
  return `${n} Drive ${n === 1 ? 'file' : 'files'} shared with Fenwy`;
}

export const connectionCount = (integrations: Integration[]) => integrations.reduce((s, i) => s + i.connections.length, 0);

// The connections list as one shared read of the data layer.
export const INTEGRATIONS_ROUTE = 'GET /integrations';

// reloadIntegrations reloads the connections list wherever it is shown.
export const reloadIntegrations = (qc: QueryClient) => qc.invalidateQueries({ queryKey: [INTEGRATIONS_ROUTE] });

// noteSentence: an unavailable integration's note after its description,
// closed with a full stop unless the server's note already ends a sentence.
export function noteSentence(note: unknown): string {
  const t = typeof note === 'string' ? note.trim() : '';
  if (!t) return '';
  return ` ${t}${/[.!?]$/.test(t) ? '' : '.'}`;
}

export const FALLBACK_INTEGRATIONS: Integration[] = [
  { id: 'github', name: 'GitHub', available: false, note: 'Restart Fenwy to load the new server', connections: [] },
  { id: 'google', name: 'Google Workspace', available: false, note: 'Coming soon', connections: [] },
];

export function mcpStatus(s: McpServer): { text: string; tone: 'neutral' | 'success' | 'attention' } {
  if (s.available === false) return { text: 'Unavailable in this build', tone: 'neutral' };
  if (!s.enabled) return { text: 'Off', tone: 'neutral' };
  if (s.connected && !s.error) return { text: 'Connected', tone: 'success' };
  return { text: 'Not connected', tone: 'attention' };
}
