// The browser's storage, guarded: a browser may refuse storage altogether
// (touching `localStorage` then throws) or refuse a write (quota, private
// mode). What the interface keeps there is a convenience, so a refusal reads
// as "nothing stored" and a write that fails is dropped.

export type StorageArea = 'local' | 'session';

function area(which: StorageArea): Storage | null {
  try {
    return which === 'local' ? window.localStorage : window.sessionStorage;
  } catch {
    return null;
  }
}

// readStored: the stored text, or null when there is none or storage is refused.
export function readStored(key: string, which: StorageArea = 'local'): string | null {
  try {
    return area(which)?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

// writeStored stores the text; null removes the key. Failures are ignored.
export function writeStored(key: string, value: string | null, which: StorageArea = 'local'): void {
  try {
    const s = area(which);
    if (!s) return;
    if (value === null) s.removeItem(key);
    else s.setItem(key, value);
  } catch {
    // Storage refused: the value lives only as long as the page.
  }
}
