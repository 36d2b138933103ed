import { useRef, useState, type CSSProperties, type ReactNode } from 'react';
import { shownRoleLabel } from '../components/blocks/managerName';
import { createPortal } from 'react-dom';
import { classShortLabel } from '../components/computerClass';
import { roleLabel } from '../roster/vocabulary';
import { TradingCard } from '../roster/TradingCard';
import { splitMentions, type MentionAgent } from './mentions';

const CARD_W = 200;

// cardPlace: centred on the chip, 8 px inside the window; above it in the lower half.
export function cardPlace(chip: { left: number; width: number; top: number; bottom: number }, win: { width: number; height: number }) {
  const left = Math.max(8, Math.min(chip.left + chip.width / 2 - CARD_W / 2, win.width - 8 - CARD_W));
  const above = chip.top > win.height / 2;
  return above ? { left, bottom: win.height - chip.top + 6 } : { left, top: chip.bottom + 6 };
}

export type HoverAgent = MentionAgent & { Role?: string; RoleLabel?: string; PortraitSeed?: string; Model?: string; ComputerClass?: string; Description?: string };

// AgentHoverCard: the agent's roster card, 200 px wide.
export function AgentHoverCard({ agent: a }: { agent: HoverAgent }) {
  const facts = [a.Model ? `Model ${a.Model === 'auto' ? 'Auto' : a.Model}` : '', a.ComputerClass ? `Computer ${classShortLabel(a.ComputerClass)}` : ''].filter(Boolean);
  return (
    <TradingCard
      seed={a.PortraitSeed || a.Name}
      name={a.Name}
      role={a.RoleLabel ? shownRoleLabel(a.RoleLabel) : roleLabel(a.Role)}
      facts={facts}
      width={CARD_W}
      footer={a.Description ? <p className="line-clamp-3 text-left text-[var(--card-muted)]">{a.Description}</p> : undefined}
      className="shadow-lg"
    />
  );
}

// AgentHover: shows the agent's card over everything while its trigger is
// hovered or focused; leaving both hides it after 80 ms.
export function AgentHover({ agent, children, className = '', style }: { agent: HoverAgent; children: ReactNode; className?: string; style?: CSSProperties }) {
  const ref = useRef<HTMLSpanElement>(null);
  const [place, setPlace] = useState<ReturnType<typeof cardPlace> | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const show = () => {
    if (timer.current) clearTimeout(timer.current);
    const r = ref.current?.getBoundingClientRect();
    if (r) setPlace(cardPlace(r, { width: window.innerWidth, height: window.innerHeight }));
  };
  const hide = () => {
    timer.current = setTimeout(() => setPlace(null), 80);
  };
  return (
    <>
      <span ref={ref} tabIndex={0} onMouseEnter={show} onMouseLeave={hide} onFocus={show} onBlur={hide} className={className} style={style}>
        {children}
      </span>
      {place &&
        createPortal(
          <div role="tooltip" data-testid="agent-hover-card" onMouseEnter={show} onMouseLeave={hide} className="fixed z-[70]" style={place}>
            <AgentHoverCard agent={agent} />
          </div>,
          document.body,
        )}
    </>
  );
}

export function MentionChip({ agent }: { agent: MentionAgent }) {
  return (
    <AgentHover agent={agent} className="cursor-default font-medium text-[var(--color-accent)]">
      @{agent.Name}
    </AgentHover>
  );
}

export function MentionText({ text, agents }: { text: string; agents: MentionAgent[] }) {
  return (
    <span className="whitespace-pre-wrap">
      {splitMentions(text, agents).map((p, i) => (typeof p === 'string' ? <span key={i}>{p}</span> : <MentionChip key={i} agent={p} />))}
    </span>
  );
}
