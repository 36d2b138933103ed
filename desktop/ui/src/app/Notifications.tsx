// The header's bell, the toasts and system alerts: the notification
// service's list (or the open asks without one), polled and reloaded after
// ask events.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import { Bell, X } from 'lucide-react';
import { useOrganizations } from './auth';
import { useEventSubscription } from './events';
import { useServerClient } from './server';
import { isDesktopWebView } from '../lib/runMode';
import type { NotificationPrefs } from '../settings/notifications';
import {
  PERMISSION_EVENT, PREFS_EVENT, askItem, listOf, newArrivals, notificationsApi, notificationsOn, playSound, prefOn, settledItem, shownItem, soundOf,
  prefsOf, type ItemTone, type Notice, type ShownItem,
} from '../settings/notifications';
import { permissionState, renewPush, requestPermission, systemNotify, type PermissionState } from '../settings/push';

const TONE_COLOR: Record<ItemTone, string> = {
  permission: 'var(--tone-attention)',
  question: 'var(--color-accent)',
  run: 'var(--tone-neutral)',
  done: 'var(--tone-success)',
  failed: 'var(--tone-danger)',
};

export function usePermission(): [PermissionState, () => void] {
  const [state, setState] = useState<PermissionState>('unsupported');
  const read = useCallback(() => void permissionState().then(setState), []);
  useEffect(() => {
    read();
    window.addEventListener('focus', read);
    window.addEventListener(PERMISSION_EVENT, read);
    return () => {
      window.removeEventListener('focus', read);
      window.removeEventListener(PERMISSION_EVENT, read);
    };
  }, [read]);
  return [state, read];
}

function useNotificationList() {
  const { client } = useServerClient();
  const { activeOrgId } = useOrganizations();
  const on = notificationsOn();
  const [items, setItems] = useState<ShownItem[]>([]);
  const [toasts, setToasts] = useState<ShownItem[]>([]);
  const previous = useRef<Set<string> | null>(null);
  const readHere = useRef(new Set<string>());
  const prefs = useRef<NotificationPrefs>({});
  // The asks of this organisation that are known to be settled. An ask the
  // list does not name (another organisation's, or unknown) keeps its notice.
  const settledAskIds = useCallback(async (): Promise<Set<string> | null> => {
    if (!client) return null;
    try {
      const lists = await Promise.all(['answered', 'expired'].map((st) => client.listAsks(st)));
      return new Set(lists.flatMap((l) => l.asks ?? []).map((a) => a.ID));
    } catch {
      return null;
    }
  }, [client]);
  const load = useCallback(async () => {
    if (on) {
      try {
        const list = listOf(await notificationsApi.list());
        // Which of the asks these name are still open: one answered in
        // another window, on the phone or by the manager is no longer needed.
        const shown = list.map((n) => shownItem(n));
        const done = shown.some((i) => i.askId && i.unread) ? await settledAskIds() : null;
        const settled = shown.map((i) => settledItem(i, done));
        const answered = new Set(settled.filter((i) => i.answered).map((i) => i.id));
        const { fresh: arrived, chime: rang } = newArrivals(previous.current, list);
        const fresh = arrived.filter((n) => !answered.has(n.id));
        const chime = rang && !answered.has(rang.id) ? rang : fresh[0] ?? null;
        previous.current = new Set(list.map((n) => n.id));
        setItems(settled);
        setToasts((t) => t.filter((x) => !answered.has(x.id)));
        if (chime) playSound(soundOf(chime));
        if (fresh.length > 0) {
          if (document.hasFocus()) setToasts((t) => [...t, ...fresh.map((n) => shownItem(n))].slice(-3));
          else if (prefOn(prefs.current.desktopEnabled) && prefOn(prefs.current.pushEnabled)) for (const n of fresh) void systemNotify(n.title ?? '', n.body ?? '');
        }
      } catch {
        // keep the previous list
      }
      return;
    }
    if (!client) return;
    try {
      const r = await client.listAsks();
      setItems((r.asks ?? []).map((a) => askItem(a, readHere.current)));
    } catch {
      // keep the previous list
    }
  }, [on, client, settledAskIds]);
  useEffect(() => {
    previous.current = null;
    void load();
    if (!on) return;
    const t = setInterval(() => void load(), 60000);
    return () => clearInterval(t);
  }, [load, on, activeOrgId]);
  useEffect(() => {
    if (!on) return;
    notificationsApi
      .prefs()
      .then((p) => {
        prefs.current = p ?? {};
        if (prefOn(prefs.current.pushEnabled)) void renewPush(false).catch(() => {});
      })
      .catch(() => {});
    const follow = (e: Event) => (prefs.current = prefsOf((e as CustomEvent).detail));
    window.addEventListener(PREFS_EVENT, follow);
    return () => window.removeEventListener(PREFS_EVENT, follow);
  }, [on]);
  const pending = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEventSubscription(['ask.*'], () => {
    if (!on) return void load();
    if (pending.current) clearTimeout(pending.current);
    pending.current = setTimeout(() => void load(), 1500);
  });
  const markRead = (id: string) => {
    setItems((list) => list.map((i) => (i.id === id ? { ...i, unread: false } : i)));
    if (!on) return void readHere.current.add(id);
    notificationsApi.read(id).catch(() => void load());
  };
  const markAll = () => {
    setItems((list) => list.map((i) => ({ ...i, unread: false })));
    if (!on) return void items.forEach((i) => readHere.current.add(i.id));
    notificationsApi.readAll().catch(() => void load());
  };
  const dismiss = (id: string) => setToasts((t) => t.filter((x) => x.id !== id));
  return { items, unread: items.filter((i) => i.unread).length, markRead, markAll, toasts, dismiss };
}

function Toast({ item, onOpen, onDismiss }: { item: ShownItem; onOpen: () => void; onDismiss: () => void }) {
  useEffect(() => {
    if (item.tone === 'permission') return;
    const t = setTimeout(onDismiss, 8000);
    return () => clearTimeout(t);
  }, [item.tone]); // eslint-disable-line react-hooks/exhaustive-deps
  return (
    <div data-testid="toast" data-tone={item.tone} className="pointer-events-auto flex w-80 items-start gap-2 rounded-xl border border-[var(--card-border)] bg-[var(--card-surface)] p-3 shadow-lg">
      <span className="mt-1.5 h-2 w-2 shrink-0 rounded-full" style={{ background: TONE_COLOR[item.tone] }} />
      <button type="button" onClick={onOpen} className="min-w-0 flex-1 text-left text-sm">
        <span className="block font-medium">{item.title}</span>
        <span className="line-clamp-2 text-xs text-[var(--card-muted)]">{item.detail}</span>
      </button>
      <button type="button" aria-label="Dismiss" onClick={onDismiss} className="rounded p-0.5 hover:bg-[var(--card-subtle)]">
        <X size={14} aria-hidden />
      </button>
    </div>
  );
}

const DENIED = () =>
  isDesktopWebView()
    ? 'Alerts are off for Fenwy in System Settings → Notifications. Turn them on there to be told when an agent needs you.'
    : 'This browser is blocking alerts from Fenwy. Allow notifications for this site in the browser’s site settings.';
export const deniedText = DENIED;

// NotificationsBell: the header's button, its panel and the toasts.
export function NotificationsBell() {
  const list = useNotificationList();
  const [open, setOpen] = useState(false);
  const [permission] = usePermission();
  const nav = useNavigate();
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const down = (e: MouseEvent) => !box.current?.contains(e.target as Node) && setOpen(false);
    document.addEventListener('mousedown', down);
    return () => document.removeEventListener('mousedown', down);
  }, [open]);
  const go = (i: ShownItem) => {
    if (i.unread) list.markRead(i.id);
    setOpen(false);
    if (i.href) nav(i.href);
  };
  return (
    <>
      <div ref={box} className="relative">
        <button type="button" aria-label={open ? 'Close notifications' : 'Open notifications'} aria-expanded={open} onClick={() => setOpen((o) => !o)} className="relative rounded-md p-1.5 hover:bg-[var(--card-subtle)]">
          <Bell size={18} aria-hidden />
          {list.unread > 0 && <span data-testid="unread-dot" className="absolute right-1 top-1 h-2 w-2 rounded-full bg-[var(--tone-danger)]" />}
        </button>
        {open && (
          <div role="dialog" aria-label="Notifications" className="absolute right-0 top-10 z-40 w-96 rounded-xl border border-[var(--card-border)] bg-[var(--card-surface)] p-3 shadow-xl">
            <div className="mb-2 flex items-center">
              <h2 className="text-sm font-semibold">Notifications</h2>
              <button type="button" disabled={list.unread === 0} onClick={list.markAll} className="ml-auto text-xs text-[var(--color-accent)] disabled:opacity-40">
                Mark all read
              </button>
            </div>
            {permission === 'default' && (
              <div className="mb-2 flex items-center gap-2 rounded-lg bg-[var(--card-subtle)] p-2 text-xs">
                <span>Get alerted when an agent needs you, even with Fenwy in the background.</span>
                <button type="button" onClick={() => void requestPermission()} className="rounded-md bg-[var(--color-accent)] px-2 py-1 text-white">
                  Enable
                </button>
              </div>
            )}
            {permission === 'denied' && <p className="mb-2 text-xs text-[var(--card-muted)]">{DENIED()}</p>}
            {list.items.length === 0 ? (
              <p className="py-4 text-center text-sm text-[var(--card-muted)]">You're all caught up.</p>
            ) : (
              <ul className="max-h-96 divide-y divide-[var(--card-border)] overflow-y-auto">
                {list.items.map((i) => (
                  <li key={i.id}>
                    <button type="button" onClick={() => go(i)} className="flex w-full gap-2 py-2 text-left text-sm">
                      <span className="mt-1.5 h-2 w-2 shrink-0 rounded-full" style={{ background: i.unread ? 'var(--color-accent)' : 'transparent' }} />
                      <span className="min-w-0 flex-1">
                        <span className="block font-medium">
                          {i.title}
                          {i.answered && <span className="ml-2 rounded-full bg-[var(--card-subtle)] px-1.5 text-[10px] font-normal text-[var(--card-muted)]">Answered</span>}
                        </span>
                        <span className="block text-xs text-[var(--card-muted)]">{i.detail}</span>
                      </span>
                      <span className="shrink-0 text-xs text-[var(--card-muted)]">{i.when}</span>
                    </button>
                  </li>
                ))}
              </ul>
            )}
          </div>
        )}
      </div>
      <div role="region" aria-label="New notifications" aria-live="polite" className="pointer-events-none fixed right-4 top-16 z-50 flex flex-col gap-2">
        {list.toasts.map((t) => (
          <Toast
            key={t.id}
            item={t}
            onDismiss={() => list.dismiss(t.id)}
            onOpen={() => {
              list.dismiss(t.id);
              list.markRead(t.id);
              if (t.href) nav(t.href);
            }}
          />
        ))}
      </div>
    </>
  );
}

export type { Notice };
