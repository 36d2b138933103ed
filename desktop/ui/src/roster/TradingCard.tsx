import type { ReactNode } from 'react';
import { Crown } from 'lucide-react';
import { AgentPortrait } from '../components/portraits/AgentPortrait';
import { portraitCharacter } from '../components/portraits/portrait';
import { tierOf } from './vocabulary';

export interface CardBadge {
  label: string;
  color: 'green' | 'blue' | 'orange' | 'gray' | 'violet';
}

export const BADGE_TONE: Record<CardBadge['color'], string> = {
  green: 'bg-emerald-500/15 text-emerald-600',
  blue: 'bg-sky-500/15 text-sky-600',
  orange: 'bg-orange-500/15 text-orange-600',
  gray: 'bg-zinc-500/15 text-zinc-500',
  violet: 'bg-violet-500/15 text-violet-600',
};

// TradingCard: one agent as a collectible; its tier (from the tokens) only
// colours the frame.
export function TradingCard({
  seed, name, role, activity, subtitle, memorial = false, facts, stats, footer, badge, lead = false, overPortrait, menu, nameSlot,
  tokens, className = '', width = 170,
}: {
  seed: string;
  name: string;
  role: ReactNode;
  activity?: string;
  subtitle?: ReactNode;
  memorial?: boolean;
  facts?: ReactNode[];
  stats?: { label: string; value: ReactNode }[];
  footer?: ReactNode;
  badge?: CardBadge | null;
  lead?: boolean;
  overPortrait?: ReactNode;
  menu?: ReactNode;
  nameSlot?: ReactNode;
  tokens?: number | null;
  className?: string;
  width?: number;
}) {
  const tier = tierOf(tokens ?? undefined);
  const frame = {
    obsidian: 'border-zinc-800 shadow-[0_0_0_1px_rgba(0,0,0,.4)]',
    gold: 'border-amber-400',
    silver: 'border-slate-300',
    bronze: 'border-orange-300/70',
  };
  return (
    <article
      data-testid="trading-card"
      data-tier={tier ?? ''}
      data-name={name}
      style={{ width }}
      className={`relative flex flex-col items-center gap-1 rounded-xl border-2 bg-[var(--card-surface)] p-3 text-center ${tier ? frame[tier] : 'border-[var(--card-border)]'} ${className}`}
    >
      {menu && <div className="absolute left-1.5 top-1.5 flex gap-1">{menu}</div>}
      {badge && <span className={`absolute right-1.5 top-1.5 rounded-full px-1.5 py-0.5 text-[10px] font-semibold ${BADGE_TONE[badge.color]}`}>{badge.label}</span>}
      <div className="relative mt-3">
        <AgentPortrait character={portraitCharacter(seed, name)} activity={activity ?? 'idle'} size={96} still={!activity} timing={seed} />
        {lead && (
          <span title="Fenwy Manager" className="absolute -bottom-1 -right-1 rounded-full bg-amber-400 p-1 text-white">
            <Crown size={12} aria-hidden />
          </span>
        )}
        {overPortrait && <div className="absolute inset-x-0 top-0 flex flex-wrap justify-center gap-1">{overPortrait}</div>}
      </div>
      {nameSlot ?? <h3 className="w-full truncate text-sm font-semibold">{name}</h3>}
      <p className="w-full truncate text-xs text-[var(--card-muted)]">{role}</p>
      {subtitle && <p className={`text-xs text-[var(--card-muted)] ${memorial ? 'italic' : ''}`}>{subtitle}</p>}
      {facts && facts.length > 0 && (
        <p className="flex flex-wrap justify-center gap-x-2 text-[11px] text-[var(--card-muted)]">
          {facts.map((f, i) => (
            <span key={i}>{f}</span>
          ))}
        </p>
      )}
      {stats && stats.length > 0 && (
        <dl className="grid w-full grid-cols-2 gap-1 text-[11px]">
          {stats.map((s) => (
            <div key={s.label} className="rounded bg-[var(--card-border)]/30 px-1 py-0.5">
              <dt className="text-[var(--card-muted)]">{s.label}</dt>
              <dd className="truncate font-medium">{s.value}</dd>
            </div>
          ))}
        </dl>
      )}
      {footer && <div className="w-full text-xs">{footer}</div>}
    </article>
  );
}
