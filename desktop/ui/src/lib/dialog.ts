import { invoke } from './bridge';

// The desktop shell's native folder picker; imported only where a folder is
// chosen, so it loads on first use.
export async function pickFolder(title: string): Promise<string | null> {
  const out = await invoke<unknown>('dialog|open', { title, directory: true, multiple: false });
  if (typeof out === 'string' && out !== '') return out;
  if (Array.isArray(out) && typeof out[0] === 'string') return out[0];
  return null;
}
