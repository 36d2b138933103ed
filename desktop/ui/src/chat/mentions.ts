// Agent mentions inside markdown: "@Name" becomes a link to "#mention-<id>",
// outside code only, longest names first, never glued to a preceding word.

export interface MentionAgent {
  ID: string;
  Name: string;
  [key: string]: unknown;
}

const escapeRe = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

export function mentionPattern(agents: MentionAgent[]): RegExp | null {
  const names = agents.map((a) => a.Name).filter((n) => n && n.trim() !== '').sort((a, b) => b.length - a.length);
  if (names.length === 0) return null;
  return new RegExp(`(^|[^\\p{L}\\p{N}_@])@(${names.map(escapeRe).join('|')})(?![\\p{L}\\p{N}_])`, 'giu');
}

function agentNamed(agents: MentionAgent[], name: string): MentionAgent | undefined {
  const n = name.toLowerCase();
  return agents.find((a) => a.Name.toLowerCase() === n);
}

// Code stays untouched: fenced blocks and inline code spans.
const CODE = /(^|\n)(```|~~~)[^\n]*\n[\s\S]*?(\n\2[^\n]*(?=\n|$)|$)|`[^`\n]*`/g;

export function linkMentions(text: string, agents: MentionAgent[]): string {
  const re = mentionPattern(agents);
  if (!re) return text;
  const replace = (part: string) =>
    part.replace(re, (_m, pre: string, name: string) => {
      const a = agentNamed(agents, name);
      return a ? `${pre}[@${a.Name}](#mention-${a.ID})` : _m;
    });
  let out = '';
  let last = 0;
  for (const m of text.matchAll(CODE)) {
    out += replace(text.slice(last, m.index)) + m[0];
    last = (m.index ?? 0) + m[0].length;
  }
  return out + replace(text.slice(last));
}

// splitMentions cuts plain text into text pieces and mentioned agents.
export function splitMentions(text: string, agents: MentionAgent[]): (string | MentionAgent)[] {
  const re = mentionPattern(agents);
  if (!re) return [text];
  const out: (string | MentionAgent)[] = [];
  let last = 0;
  for (const m of text.matchAll(re)) {
    const start = (m.index ?? 0) + m[1].length;
    const a = agentNamed(agents, m[2]);
    if (!a) continue;
    if (start > last) out.push(text.slice(last, start));
    out.push(a);
    last = start + 1 + m[2].length;
  }
  if (last < text.length) out.push(text.slice(last));
  return out;
}

// Addresses agent-written text may link to: the web, mail, mentions and the
// interface's own pages. Pictures only from the web.
export function safeLink(href: string | undefined | null): boolean {
  if (!href) return false;
  const h = href.trim();
  if (h.startsWith('#mention-')) return true;
  if (h.startsWith('/') && !h.startsWith('//') && !h.startsWith('/\\')) return true;
  return /^(https?:\/\/|mailto:)/i.test(h);
}

export function safeImage(src: string | undefined | null): boolean {
  return !!src && /^https?:\/\//i.test(src.trim());
}
