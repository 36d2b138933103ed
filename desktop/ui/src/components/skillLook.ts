import {
  BookOpen, Braces, Code2, FileText, Globe, Megaphone, Newspaper, NotebookPen, PenLine, Puzzle, Rocket, Settings2,
  Sparkles, SpellCheck, Wand2, Wrench, type LucideIcon,
} from 'lucide-react';
import type { CSSProperties } from 'react';
import { hash31 } from './format';

export interface SkillLook {
  color: string;
  icon: LucideIcon;
}

const KNOWN: Record<string, SkillLook> = {
  'plain-writing': { color: '#14b8a6', icon: PenLine },
  'tech-docs': { color: '#7195ed', icon: BookOpen },
  'release-notes': { color: '#b78bdf', icon: Rocket },
  'code-review': { color: '#f16b7c', icon: Code2 },
  'copy-editing': { color: '#8aad46', icon: SpellCheck },
  'blog-drafting': { color: '#d67cb6', icon: Newspaper },
  localization: { color: '#36a5b5', icon: Globe },
  'exec-comms': { color: '#b89a4d', icon: Megaphone },
  'api-documentation': { color: '#3b82f6', icon: Braces },
  'murvo-config': { color: '#8689d9', icon: Settings2 },
};

const COLORS = ['#8b5cf6', '#3b82f6', '#14b8a6', '#d87938', '#f16b7c', '#06b6d4', '#8aad46', '#b89a4d', '#d67cb6', '#7195ed'];
const ICONS: LucideIcon[] = [Sparkles, Wand2, Puzzle, Wrench, FileText, NotebookPen];

export function skillLook(slug: string): SkillLook {
  const known = Object.prototype.hasOwnProperty.call(KNOWN, slug) ? KNOWN[slug] : undefined;
  if (known) return known;
  const h = hash31(slug);
  return { color: COLORS[h % 10], icon: ICONS[h % 6] };
}

export function tint(color: string): CSSProperties {
  return { color, backgroundColor: `color-mix(in srgb, ${color} 12%, transparent)` };
}

export function skillSourceLabel(source: unknown): string {
  if (source === 'builtin') return 'Built in';
  if (source === 'imported') return 'Imported';
  return 'Workspace';
}
