import { useCallback, useEffect, useState } from 'react';
import { Loader2 } from 'lucide-react';
import { commandErrorText, invoke } from '../lib/bridge';
import { isDesktopApp } from '../lib/runMode';
import { BASE_IMAGE_REMOTE, imagesUpdated, readLastPull, writeLastPull } from './setup';

export interface LocalProvider {
  status: string | null;
  loading: boolean;
  pullingImage: boolean;
  error: string | null;
  pullError: string | null;
  lastPull: number | null;
  startPodman: () => Promise<void>;
  pullImage: (imageRemote: string) => Promise<void>;
  fetchStatus: () => Promise<void>;
}

const failed = (err: unknown) => commandErrorText(err) || 'Something went wrong. Try again.';

// The fleet page's local provider: the virtual machine's status, starting
// it, refreshing the images and when that last happened.
export function useLocalProvider(): LocalProvider {
  const desktop = isDesktopApp();
  const [status, setStatus] = useState<string | null>(desktop ? null : 'Not in desktop app');
  const [loading, setLoading] = useState(false);
  const [pullingImage, setPulling] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [pullError, setPullError] = useState<string | null>(null);
  const [lastPull, setLastPull] = useState<number | null>(() => readLastPull());
  const fetchStatus = useCallback(async () => {
    if (!isDesktopApp()) return;
    setLoading(true);
    try {
      const s = await invoke<unknown>('podman_status');
      setStatus(typeof s === 'string' ? s : JSON.stringify(s));
      setError(null);
    } catch (err) {
      setError(failed(err));
      setStatus(null);
    } finally {
      setLoading(false);
    }
  }, []);
  useEffect(() => {
    void fetchStatus();
  }, [fetchStatus]);
  const startPodman = useCallback(async () => {
    if (!isDesktopApp()) return;
    setLoading(true);
    try {
      await invoke('podman_start');
      await fetchStatus();
    } catch (err) {
      setError(failed(err));
      setLoading(false);
    }
  }, [fetchStatus]);
  const pullImage = useCallback(
    async (imageRemote: string) => {
      if (!isDesktopApp()) return;
      setPulling(true);
      setPullError(null);
      try {
        await invoke('podman_pull_image', { imageRemote });
        const at = Date.now();
        writeLastPull(at);
        setLastPull(at);
        await fetchStatus();
      } catch (err) {
        setPullError(failed(err));
      } finally {
        setPulling(false);
      }
    },
    [fetchStatus],
  );
  return { status, loading, pullingImage, error, pullError, lastPull, startPodman, pullImage, fetchStatus };
}

const PILL = 'rounded-full px-2 py-0.5 text-xs font-medium';

export function LocalProviderPanel({ provider, now = Date.now() }: { provider: LocalProvider; now?: number }) {
  const p = provider;
  const pill = p.loading ? { text: 'Checking', tone: 'bg-sky-500/15 text-sky-600' } : p.error ? { text: 'Offline', tone: 'bg-amber-500/15 text-amber-700' } : { text: 'Ready', tone: 'bg-emerald-500/15 text-emerald-600' };
  return (
    <section aria-label="Local provider" className="flex flex-col gap-2 rounded-xl border border-[var(--card-border)] bg-[var(--card-surface)] p-4 text-sm">
      <div className="flex items-center gap-2">
        <h2 className="mr-auto font-semibold">Local provider</h2>
        <span className={`${PILL} ${pill.tone}`}>{pill.text}</span>
      </div>
      {p.lastPull !== null && !p.pullingImage && <p className="text-xs text-[var(--card-muted)]">{imagesUpdated(p.lastPull, now)}</p>}
      <div className="flex gap-2">
        {!p.loading && !p.error && (
          <button type="button" className="rounded-lg border border-[var(--card-border)] px-3 py-1.5 text-sm disabled:opacity-50" disabled={p.pullingImage} onClick={() => void p.pullImage(BASE_IMAGE_REMOTE)}>
            {p.pullingImage ? 'Updating…' : 'Update images'}
          </button>
        )}
        {p.error && (
          <button type="button" className="inline-flex items-center gap-1 rounded-lg bg-[var(--color-accent)] px-3 py-1.5 text-sm text-white disabled:opacity-50" disabled={p.loading} aria-busy={p.loading} onClick={() => void p.startPodman()}>
            {p.loading && <Loader2 size={14} className="animate-spin" aria-hidden />}
            Start
          </button>
        )}
      </div>
      {p.error && <p className="text-xs text-red-600">{p.error}</p>}
      {p.pullError && <p className="text-xs text-red-600">{p.pullError}</p>}
    </section>
  );
}
