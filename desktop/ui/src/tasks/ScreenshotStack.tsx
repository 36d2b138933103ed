import { useEffect, useRef, useState } from 'react';
import type { ServerClient } from '../lib/server';
import type { ArtifactView } from '../lib/answers';

const W = 1280 / 9;

// fanLayout: where each card of a fanned strip goes (0 = newest, on top).
export function fanLayout(count: number, stripWidth: number | null) {
  const scale = (i: number) => 0.94 ** i;
  let f = 0.35;
  if (count > 1 && stripWidth !== null) {
    let sum = 0;
    for (let i = 0; i < count - 1; i++) sum += W * scale(i);
    f = Math.max(0, Math.min(0.35, (stripWidth - W * scale(count - 1)) / sum));
  }
  const p = count > 1 ? Math.min(0.16, 0.8 / (count - 1)) : 0;
  const cards = [];
  let left = 0;
  for (let i = 0; i < count; i++) {
    cards.push({ left, scale: scale(i), z: count - i, wash: i * p });
    left += W * scale(i) * f;
  }
  return { f, cards };
}

function Shot({ client, id }: { client: ServerClient; id: string }) {
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    let made: string | null = null;
    client
      .downloadArtifact(id)
      .then((b) => {
        if (!live) return;
        made = URL.createObjectURL(b);
        setUrl(made);
      })
      .catch(() => undefined);
    return () => {
      live = false;
      if (made) URL.revokeObjectURL(made);
    };
  }, [client, id]);
  return url ? <img src={url} alt="" className="h-full w-full object-cover" /> : <div className="h-full w-full animate-pulse bg-[var(--card-border)]" />;
}

export function ScreenshotStack({ client, shots, showLabel = true, onOpenLive }: { client: ServerClient; shots: ArtifactView[]; showLabel?: boolean; onOpenLive?: () => void }) {
  const strip = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState<number | null>(null);
  useEffect(() => {
    const el = strip.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(([e]) => setWidth(e.contentRect.width));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  if (shots.length === 0) return null;
  const ordered = [...shots].sort((a, b) => String(b.CreatedAt ?? '').localeCompare(String(a.CreatedAt ?? '')));
  const { cards } = fanLayout(ordered.length, width);
  const live = !!onOpenLive;
  const body = (
    <div ref={strip} className="relative h-20 w-full overflow-hidden">
      {ordered.map((s, i) => (
        <div
          key={String(s.ID)}
          className="absolute top-0 h-20 overflow-hidden rounded-md border border-[var(--card-border)] transition-all duration-300"
          style={{ left: cards[i].left, width: W, transform: `scale(${cards[i].scale})`, transformOrigin: 'left center', zIndex: cards[i].z }}
        >
          <Shot client={client} id={String(s.ID)} />
          <div className="absolute inset-0 bg-black" style={{ opacity: cards[i].wash }} />
        </div>
      ))}
    </div>
  );
  return (
    <div className="mt-2">
      {showLabel && (
        <div className="mb-1 flex items-center gap-2 text-xs">
          <span>Computer Use {ordered.length}</span>
          {live && (
            <span className="inline-flex items-center gap-1 text-[var(--tone-success)]">
              <span className="h-1.5 w-1.5 animate-pulse rounded-full bg-[var(--tone-success)]" />
              Live · View screen
            </span>
          )}
        </div>
      )}
      {live ? (
        <div role="button" tabIndex={0} title="View the live screen" aria-label="View the live screen of this computer" onClick={onOpenLive} onKeyDown={(e) => (e.key === 'Enter' || e.key === ' ') && (e.preventDefault(), onOpenLive?.())}>
          {body}
        </div>
      ) : (
        body
      )}
    </div>
  );
}
