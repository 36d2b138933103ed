// Display names never show a raw identifier: an id is swapped for a
// loading or unavailable placeholder of its kind.

export type NameKind = 'computer' | 'drive' | 'agent' | 'task' | 'run' | 'person' | 'file';

const TEXTS: Record<NameKind, [string, string]> = {
  computer: ['Computer name loading…', 'Unavailable computer'],
  drive: ['Drive name loading…', 'Unavailable drive'],
  agent: ['Agent name loading…', 'Unavailable agent'],
  task: ['Task name loading…', 'Unavailable task'],
  run: ['Run loading…', 'Unavailable run'],
  person: ['Loading…', 'Someone'],
  file: ['File name loading…', 'Unavailable file'],
};

export function looksLikeId(text: string | undefined | null): boolean {
  const t = (text ?? '').trim();
  return (
    t === '' ||
    /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i.test(t) ||
    /^[0-9a-f]{12,}$/i.test(t) ||
    (/^[a-z]+-[0-9A-Z]{5,}$/.test(t) && /\d/.test(t.split('-')[1]))
  );
}

export interface NameParts {
  displayName?: string | null;
  title?: string | null;
  handle?: string | null;
  missing?: boolean;
  historicalName?: string | null;
  loading?: boolean;
}

export function displayName(kind: NameKind, p: NameParts): { name: string; available: boolean; placeholder: boolean } {
  const [loadingText, unavailable] = TEXTS[kind];
  for (const v of [p.displayName, p.title, p.handle]) {
    if (v && !looksLikeId(v)) return { name: v.trim(), available: !p.missing, placeholder: false };
  }
  if (p.missing) {
    if (p.historicalName && !looksLikeId(p.historicalName)) return { name: p.historicalName.trim(), available: false, placeholder: false };
    return { name: unavailable, available: false, placeholder: true };
  }
  if (p.loading) return { name: loadingText, available: true, placeholder: true };
  return { name: unavailable, available: false, placeholder: true };
}
