// The page-wide map from an agent's name to its portrait seed, so a portrait
// drawn from a name alone matches the agent's own portrait. It only grows or
// changes entries; nothing is kept across starts.

type Listener = () => void;

const seeds = new Map<string, string>();
const listeners = new Set<Listener>();
let version = 0;

const key = (name: string) => name.trim().toLowerCase();

export function registerPortraitSeeds(agents: unknown): void {
  if (!Array.isArray(agents)) return;
  let changed = false;
  for (const a of agents) {
    if (!a || typeof a !== 'object') continue;
    const { Name, PortraitSeed } = a as { Name?: unknown; PortraitSeed?: unknown };
    if (typeof Name !== 'string' || typeof PortraitSeed !== 'string' || Name.trim() === '' || PortraitSeed === '') continue;
    const k = key(Name);
    if (seeds.get(k) === PortraitSeed) continue;
    seeds.set(k, PortraitSeed);
    changed = true;
  }
  if (!changed) return;
  version++;
  for (const l of [...listeners]) l();
}

export function portraitSeedFor(name: string | undefined | null): string | undefined {
  return name ? seeds.get(key(name)) : undefined;
}

export function portraitSeedsVersion(): number {
  return version;
}

export function subscribePortraitSeeds(l: Listener): () => void {
  listeners.add(l);
  return () => listeners.delete(l);
}
