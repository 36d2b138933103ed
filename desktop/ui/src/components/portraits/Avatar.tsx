import { useSyncExternalStore } from 'react';
import { hash31Units } from '../format';
import { portraitSeedFor, portraitSeedsVersion, subscribePortraitSeeds } from '../../lib/portraitSeeds';
import { AgentPortrait } from './AgentPortrait';
import { portraitCharacter } from './portrait';

// usePortraitSeed follows the page's registry, so a portrait drawn from a
// name redraws once an agent list brings that name's seed.
export function usePortraitSeed(name: string | undefined | null): string | undefined {
  useSyncExternalStore(subscribePortraitSeeds, portraitSeedsVersion);
  return portraitSeedFor(name);
}

export function initials(name: string): string {
  const words = name.trim().split(/\s+/).filter(Boolean);
  if (words.length === 0) return '?';
  if (words.length === 1) return [...words[0]].slice(0, 2).join('').toUpperCase();
  return ([...words[0]][0] + [...words[words.length - 1]][0]).toUpperCase();
}

export function initialsHue(name: string): number {
  return hash31Units(name) % 360;
}

export function Avatar({
  name, src, size = 32, className = '', alt, variant = 'human', seed, activity = 'idle', animate = false,
}: {
  name: string;
  src?: string | null;
  size?: number;
  className?: string;
  alt?: string;
  variant?: 'human' | 'bot';
  seed?: string | null;
  activity?: string;
  animate?: boolean;
}) {
  const registered = usePortraitSeed(name);
  if (variant === 'bot') {
    const chosen = seed || registered || name;
    return (
      <span className={`inline-flex shrink-0 ${className}`}>
        <AgentPortrait character={portraitCharacter(chosen, alt || name)} activity={activity} size={size} still={!animate} timing={chosen} />
      </span>
    );
  }
  if (src && /^(https?:\/\/|data:)/.test(src)) {
    return <img src={src} alt={alt || name} width={size} height={size} loading="lazy" className={`shrink-0 rounded-full object-cover ${className}`} style={{ width: size, height: size }} />;
  }
  return (
    <span
      role="img"
      aria-label={alt || name}
      className={`inline-flex shrink-0 items-center justify-center rounded-full font-semibold text-white ${className}`}
      style={{ width: size, height: size, fontSize: Math.max(10, Math.round(0.38 * size)), background: `hsl(${initialsHue(name)}, 35%, 42%)` }}
    >
      {initials(name)}
    </span>
  );
}
