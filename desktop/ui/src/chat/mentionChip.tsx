import { useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { Avatar } from '../components/portraits/Avatar';
import { classLabel } from '../components/computerClass';
import { splitMentions, type MentionAgent } from './mentions';

const CARD_W = 200;

// cardPlace: centred on the chip, 8 px inside the window; above it in the lower half.
export function cardPlace(chip: { left: number; width: number; top: number; bottom: number }, win: { width: number; height: number }) {
  const left = Math.max(8, Math.min(chip.left + chip.width / 2 - CARD_W / 2, win.width - 8 - CARD_W));
  const above = chip.top > win.height / 2;
  return above ? { left, bottom: win.height - chip.top + 6 } : { left, top: chip.bottom + 6 };
}

export function MentionChip({ agent }: { agent: MentionAgent }) {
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
  const a = agent as MentionAgent & { Role?: string; RoleLabel?: string; PortraitSeed?: string; Model?: string; ComputerClass?: string; Description?: string };
  return (
    <>
      <span ref={ref} tabIndex={0} onMouseEnter={show} onMouseLeave={hide} onFocus={show} onBlur={hide} className="cursor-default font-medium text-[var(--color-accent)]">
        @{agent.Name}
      </span>
      {place &&
        createPortal(
          <div role="tooltip" onMouseEnter={show} onMouseLeave={hide} className="fixed z-[70] w-[200px] rounded-xl border border-[var(--card-border)] bg-[var(--card-surface)] p-3 text-xs shadow-lg" style={place}>
            <div className="flex items-center gap-2">
              <Avatar variant="bot" name={a.Name} seed={a.PortraitSeed || a.Name} size={28} />
              <div className="min-w-0">
                <div className="truncate font-medium">{a.Name}</div>
                <div className="truncate text-[var(--card-muted)]">{a.RoleLabel || a.Role}</div>
              </div>
            </div>
            {(a.Model || a.ComputerClass) && (
              <div className="mt-1 text-[var(--card-muted)]">
                {a.Model && <>Model {a.Model}</>} {a.ComputerClass && <>· Computer {classLabel(a.ComputerClass)}</>}
              </div>
            )}
            {a.Description && <p className="mt-1 line-clamp-3">{a.Description}</p>}
          </div>,
          document.body,
        )}
    </>
  );
}

export function MentionText({ text, agents }: { text: string; agents: MentionAgent[] }) {
  return (
    <span className="whitespace-pre-wrap">
      {splitMentions(text, agents).map((p, i) => (typeof p === 'string' ? <span key={i}>{p}</span> : <MentionChip key={i} agent={p} />))}
    </span>
  );
}
