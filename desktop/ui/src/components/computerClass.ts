// Computer classes as people read them: "CLI · Low", "Desktop · M".

export function isScreenClass(cls: string | undefined | null): boolean {
  const c = (cls ?? '').trim().toLowerCase();
  return c === 'desktop' || c.startsWith('desktop-');
}

function size(cls: string): 'Low' | 'Medium' | 'High' {
  const c = cls.trim().toLowerCase();
  if (c === 'standard' || c === 'desktop') return 'Medium';
  if (c === 'heavy' || c === 'desktop-heavy' || c === 'gpu') return 'High';
  return 'Low';
}

export function classLabel(cls: string | undefined | null): string {
  return `${isScreenClass(cls) ? 'Desktop' : 'CLI'} · ${size(cls ?? '')}`;
}

export function classShortLabel(cls: string | undefined | null): string {
  if (!cls || cls.trim() === '') return '—';
  return `${isScreenClass(cls) ? 'Desktop' : 'CLI'} · ${size(cls)[0]}`;
}
