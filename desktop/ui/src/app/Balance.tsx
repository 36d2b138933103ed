// The header's balance of the person's model-usage allowance, from the
// key service, reloaded every minute.
import { useEffect, useState } from 'react';
import { Wallet } from 'lucide-react';
import { accountClient } from '../lib/account';
import { errorText } from '../lib/errors';
import { keyServiceBase } from '../lib/settings';

// formatDollars: an amount in billionths of a dollar, cut (never rounded up)
// to the fraction digits; the smallest positive amount reads $0.01.
export function formatDollars(amount: unknown, maxFraction = 2): string {
  const text = typeof amount === 'number' ? (Number.isInteger(amount) ? BigInt(amount).toString() : '0') : String(amount ?? '').trim();
  let n = /^-?\d+$/.test(text) ? BigInt(text) : 0n;
  const negative = n < 0n;
  if (negative) n = -n;
  const d = Math.min(9, Math.max(2, maxFraction));
  const dollars = n / 1_000_000_000n;
  const cut = (n % 1_000_000_000n).toString().padStart(9, '0').slice(0, d);
  let fraction: string;
  if (n > 0n && dollars === 0n && !/[1-9]/.test(cut)) fraction = '01'.padEnd(d, '0');
  else fraction = cut.replace(/0+$/, '').padEnd(2, '0');
  const grouped = dollars.toString().replace(/\B(?=(\d{3})+(?!\d))/g, ',');
  return `${negative ? '-' : ''}$${grouped}.${fraction}`;
}

export function useBalance(orgId: string | null) {
  const [available, setAvailable] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    setAvailable(null);
    if (!orgId) return;
    const ctl = new AbortController();
    const load = async (signal?: AbortSignal) => {
      try {
        const s = await accountClient.get<{ member_limit?: { available?: string | number } }>('/api/v1/org-wallet/me/status', undefined, signal);
        if (signal?.aborted) return;
        const v = s?.member_limit?.available;
        setAvailable(v === undefined || v === null ? null : String(v));
        setError(null);
      } catch (err) {
        if (signal?.aborted) return;
        setError(errorText(err, "Couldn't load your balance. Try again."));
      }
    };
    void load(ctl.signal);
    const t = setInterval(() => void load(), 60000);
    return () => {
      ctl.abort();
      clearInterval(t);
    };
  }, [orgId]);
  return { available, error };
}

export function BalancePill({ orgId }: { orgId: string | null }) {
  const { available } = useBalance(orgId);
  if (available === null) return null;
  const text = formatDollars(available);
  return (
    <a
      href={`${keyServiceBase}/wallet`}
      target="_blank"
      rel="noopener noreferrer"
      referrerPolicy="no-referrer"
      aria-label={`Wallet balance ${text}`}
      className="hidden items-center gap-1 rounded-full border border-[var(--card-border)] px-2 py-0.5 text-xs md:inline-flex"
    >
      <Wallet size={13} aria-hidden style={{ color: 'var(--tone-success)' }} />
      {text}
    </a>
  );
}
