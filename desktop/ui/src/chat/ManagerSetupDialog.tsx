import { useEffect, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { Loader2, Shuffle } from 'lucide-react';
import { useOrganizations } from '../app/auth';
import { useServerClient } from '../app/server';
import { Avatar } from '../components/portraits/Avatar';
import { errorText } from '../lib/errors';
import { isManager } from './manager';

export const MANAGER_NAMES = ['Cortana', 'Jarvis', 'Hal', 'Alfred', 'Giles', 'Pepe', 'Jack', 'Jill', 'Arnold', 'Puck', 'Harley', 'Ada', 'Tess', 'Sage'];

export function drawManagerName(names: string[] = MANAGER_NAMES, random = Math.random): string {
  return names.length ? names[Math.floor(random() * names.length)] : 'Kilo';
}

// The dialog's draft for one organisation: the drawn face and the name in
// the field. It lives beside the dialog rather than in it, so that what the
// person typed outlasts the dialog itself: a remount (the lazy boundary
// around it, a layout drawn again) or a fresh read of the agents shows the
// same name and face again. Only the person replaces the name (typing, the
// shuffle); a new organisation has a draft of its own, and a made Manager
// ends its organisation's draft.
export interface ManagerDraft {
  drawn: string;
  name: string;
}

export function managerDrafts(draw: () => string = drawManagerName) {
  const drafts = new Map<string, ManagerDraft>();
  return {
    of(org: string): ManagerDraft {
      let d = drafts.get(org);
      if (!d) {
        const drawn = draw();
        d = { drawn, name: drawn };
        drafts.set(org, d);
      }
      return d;
    },
    type(org: string, name: string): ManagerDraft {
      const d = { ...this.of(org), name };
      drafts.set(org, d);
      return d;
    },
    shuffle(org: string): ManagerDraft {
      const drawn = draw();
      const d = { drawn, name: drawn };
      drafts.set(org, d);
      return d;
    },
    done(org: string) {
      drafts.delete(org);
    },
  };
}

const drafts = managerDrafts();

// ManagerSetupDialog: shown, and not dismissable, while the organisation has no manager agent.
export function ManagerSetupDialog() {
  const { client } = useServerClient();
  const { activeOrgId } = useOrganizations();
  const [show, setShow] = useState(false);
  const org = activeOrgId ?? '';
  const [draft, setDraft] = useState(() => drafts.of(org));
  // Another organisation: its own draft (a render-time switch, so the field
  // never shows one organisation's name in another's dialog).
  const [draftOrg, setDraftOrg] = useState(org);
  if (draftOrg !== org) {
    setDraftOrg(org);
    setDraft(drafts.of(org));
  }
  const { drawn, name } = draft;
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    setShow(false);
    if (!client || !activeOrgId) return;
    let live = true;
    client
      .listAgents()
      .then((r) => live && setShow(!(r.agents ?? []).some(isManager)))
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, [client, activeOrgId]);
  // The dialog holds the focus while it is up, so what the person types
  // lands in it: the page behind it may take the focus as it opens (the
  // chat's composer focuses itself when the chat page comes up, which an
  // organisation switch opens right under this dialog), and the keys typed
  // after that went into the composer while the name kept its draw. Focus
  // that moves into another modal dialog is left there.
  const box = useRef<HTMLDivElement>(null);
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (!show) return;
    let last: HTMLElement | null = field.current;
    last?.focus();
    const held = (e: FocusEvent) => {
      const to = e.target;
      if (!(to instanceof HTMLElement) || !box.current) return;
      if (box.current.contains(to)) {
        last = to;
        return;
      }
      if (to.closest('[aria-modal="true"]')) return;
      (last && box.current.contains(last) ? last : field.current)?.focus();
    };
    document.addEventListener('focusin', held);
    return () => document.removeEventListener('focusin', held);
  }, [show]);
  if (!show) return null;
  const seed = name.trim() || drawn;
  const start = async () => {
    if (!client || !name.trim()) return;
    setBusy(true);
    setError(null);
    try {
      // A manager works on a computer with a screen, and keeps the face the
      // dialog showed (without a seed the server would draw another).
      await client.createAgent({ name: name.trim(), role: 'manager', description: 'The central AI operator for the workspace.', model: 'auto', computer_class: 'desktop', portrait_seed: seed });
      drafts.done(org);
      setShow(false);
    } catch (err) {
      setError(errorText(err, "Couldn't set up the Manager. Try again."));
    } finally {
      setBusy(false);
    }
  };
  return createPortal(
    <div className="fixed inset-0 z-[60] flex items-center justify-center bg-black/40 p-4 backdrop-blur-sm">
      <div ref={box} role="dialog" aria-modal="true" aria-labelledby="manager-setup-title" className="w-full max-w-md rounded-2xl border border-[var(--card-border)] bg-[var(--card-surface)] p-6 text-[var(--card-text)] shadow-xl">
        <h2 id="manager-setup-title" className="text-lg font-semibold">Meet your Fenwy Manager</h2>
        <p className="mt-1 text-sm text-[var(--card-muted)]">Your Manager needs a name, a face, and a computer to run on. It will stay online and help you manage tasks and fleets.</p>
        <div className="relative mx-auto mt-4 w-fit">
          <Avatar variant="bot" name={seed} seed={seed} size={120} animate />
          <button
            type="button"
            aria-label="Shuffle avatar"
            onClick={() => setDraft(drafts.shuffle(org))}
            className="absolute -right-2 -top-2 rounded-full border border-[var(--card-border)] bg-[var(--card-surface)] p-1.5"
          >
            <Shuffle size={14} aria-hidden />
          </button>
        </div>
        <label className="mt-4 block text-xs font-medium text-[var(--card-muted)]">
          Name
          <input ref={field} value={name} placeholder="Manager Name" onChange={(e) => setDraft(drafts.type(org, e.target.value))} className="mt-1 h-9 w-full rounded-lg border border-[var(--card-border)] bg-transparent px-3 text-sm text-[var(--card-text)]" />
        </label>
        {error && <p role="alert" className="mt-2 text-xs" style={{ color: 'var(--tone-danger)' }}>{error}</p>}
        <button type="button" disabled={busy || !name.trim()} onClick={() => void start()} className="mt-4 inline-flex w-full items-center justify-center gap-1 rounded-lg bg-[var(--color-accent)] px-3 py-2 text-sm font-medium text-white disabled:opacity-50">
          {busy && <Loader2 size={14} className="animate-spin" aria-hidden />}Start Manager
        </button>
      </div>
    </div>,
    document.body,
  );
}
