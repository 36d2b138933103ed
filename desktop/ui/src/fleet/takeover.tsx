// Who holds which desktop: the server's holds mirrored, reloaded on
// "desktop.takeover" events, and the control that takes or hands back one.
import { lazy, Suspense, useCallback, useState, type ReactNode } from 'react';
import { Loader2, Lock } from 'lucide-react';
import { useInvalidate, useServerRead } from '../app/serverData';
import { errorText } from '../lib/errors';
import type { ServerClient } from '../lib/server';
import { holdOf, type Computer, type Hold } from './fleet';

export const DesktopView = lazy(() => import('./DesktopView'));

export function LazyDesktop(props: Parameters<typeof DesktopView>[0]): ReactNode {
  return (
    <Suspense fallback={<div className="flex h-full items-center justify-center bg-black text-sm text-white/80">Connecting to desktop…</div>}>
      <DesktopView {...props} />
    </Suspense>
  );
}

export interface TakeoverSource {
  control: (computerId: string) => Hold | null;
  take: (c: Computer) => Promise<void>;
  handBack: (c: Computer) => Promise<void>;
  pending: string | null;
  error: string | null;
}

export function useTakeovers(client: ServerClient | null): TakeoverSource {
  // One shared read, loaded on mount and on "desktop.takeover" events (the
  // data layer's reloads); a failed load keeps the previous holds.
  const read = useServerRead('GET /desktop/takeovers', client, (c) => c.listTakeovers());
  const holds: Hold[] = read.data?.takeovers ?? [];
  const invalidate = useInvalidate();
  const load = useCallback(() => invalidate('GET /desktop/takeovers'), [invalidate]);
  const [pending, setPending] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const change = useCallback(
    async (c: Computer, take: boolean) => {
      if (!client || !c.run_id) return;
      setPending(c.ID);
      setError(null);
      try {
        if (take) await client.takeOverDesktop(c.run_id, c.AgentID ?? undefined);
        else await client.handBackDesktop(c.run_id, c.AgentID ?? undefined);
      } catch (err) {
        setError(errorText(err, "Couldn't change control of this desktop. Try again."));
      } finally {
        setPending(null);
        await load();
      }
    },
    [client, load],
  );
  return {
    control: (id) => holdOf(holds, id),
    take: (c) => change(c, true),
    handBack: (c) => change(c, false),
    pending,
    error,
  };
}

export function TakeoverControl({ computer, source }: { computer: Computer; source: TakeoverSource }) {
  const hold = source.control(computer.ID);
  const busy = source.pending === computer.ID;
  const spin = busy ? <Loader2 size={13} className="animate-spin" aria-hidden /> : null;
  if (hold?.mine) {
    return (
      <span className="inline-flex items-center gap-2">
        <span className="rounded-full px-2 py-0.5 text-xs font-medium" style={{ color: 'var(--color-accent)', background: 'var(--tone-info-soft)' }}>
          You have control
        </span>
        <button
          type="button"
          title="Give the desktop back to the agent"
          disabled={busy}
          onClick={() => void source.handBack(computer)}
          className="inline-flex items-center gap-1 rounded-md bg-[var(--color-accent)] px-2.5 py-1 text-xs font-medium text-white disabled:opacity-50"
        >
          {spin}Hand back
        </button>
      </span>
    );
  }
  if (hold) {
    return (
      <span title="Someone else has taken over this desktop" className="inline-flex items-center gap-1 rounded-full px-2 py-0.5 text-xs text-[var(--card-muted)]" data-testid="in-use">
        <Lock size={12} aria-hidden />
        In use
      </span>
    );
  }
  return (
    <button
      type="button"
      title="Use this desktop yourself. The agent pauses until you hand it back. Only one desktop at a time."
      disabled={busy || !computer.run_id}
      onClick={() => void source.take(computer)}
      className="inline-flex items-center gap-1 rounded-md border border-[var(--card-border)] px-2.5 py-1 text-xs font-medium disabled:opacity-50"
    >
      {spin}Take over
    </button>
  );
}
