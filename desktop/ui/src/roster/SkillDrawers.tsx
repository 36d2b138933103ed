import { useEffect, useState } from 'react';
import { AlertTriangle } from 'lucide-react';
import { Drawer } from '../components/Drawer';
import { errorText } from '../lib/errors';
import type { Adaptation, PreviewedSkill, SkillPreview } from '../lib/answers';
import type { ServerClient } from '../lib/server';
import { INPUT, PRIMARY, SECONDARY } from './AgentForm';
import { changedLines, diffRow, previewSize, type DiffLine } from './skills';

const HINT = 'text-xs text-[var(--card-muted)]';
const AMBER = 'rounded-lg border border-amber-500/40 bg-amber-500/10 p-2 text-xs';

function PreviewEntry({ skill, selected, onSelect }: { skill: PreviewedSkill; selected: boolean; onSelect: () => void }) {
  const also = skill.also_at ?? [];
  const needs = skill.requirements ?? [];
  const extras = [
    [skill.references, 'references', ''],
    [skill.scripts, 'scripts', 'text-amber-600'],
    [skill.assets, 'assets', ''],
  ] as const;
  return (
    <button
      type="button"
      role="radio"
      aria-checked={selected}
      aria-label={skill.name || skill.slug}
      data-preview={skill.slug}
      onClick={onSelect}
      className={`flex flex-col gap-1 rounded-lg border p-3 text-left text-sm ${selected ? 'border-[var(--color-accent)] bg-[var(--color-accent)]/5' : 'border-[var(--card-border)]'}`}
    >
      <span className="flex flex-wrap items-center gap-2">
        <span className="font-semibold">{skill.name || skill.slug}</span>
        <code className={HINT}>{skill.dir}</code>
        {skill.exists && <span className="rounded-full bg-sky-500/15 px-2 text-xs text-sky-600">Updates yours</span>}
      </span>
      {!!skill.description && <span className="line-clamp-3 text-[var(--card-muted)]">{skill.description}</span>}
      <span className={`${HINT} flex flex-wrap gap-2`}>
        <span>
          {skill.file_count} files · {previewSize(skill.bytes)}
        </span>
        {extras.map(([n, word, tone]) => (n > 0 ? <span key={word} className={tone}>{`${n} ${word}`}</span> : null))}
      </span>
      {also.length > 0 && <span className={HINT}>Also published at {also.join(', ')} — the same skill, imported once.</span>}
      {needs.length > 0 && <span className={HINT}>Needs {needs.join(', ')} on the computer that runs it.</span>}
      {(skill.warnings ?? []).map((w, i) => (
        <span key={i} className="text-xs text-amber-600">
          {w}
        </span>
      ))}
    </button>
  );
}

// The import drawer: look inside a public repository, pick one skill, bring
// it in switched off.
export function ImportDrawer({ open, client, onClose, onImported }: { open: boolean; client: ServerClient; onClose: () => void; onImported: () => void }) {
  const [address, setAddress] = useState('');
  const [look, setLook] = useState<SkillPreview | null>(null);
  const [slug, setSlug] = useState<string | null>(null);
  const [description, setDescription] = useState('');
  const [busy, setBusy] = useState<'read' | 'import' | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  useEffect(() => {
    if (open) return;
    setAddress('');
    setLook(null);
    setSlug(null);
    setDescription('');
    setError(null);
    setNotice(null);
  }, [open]);
  const skills = look?.skills ?? [];
  const chosen = skills.find((s) => s.slug === slug) ?? null;
  const needsDescription = !!chosen && chosen.description.trim() === '';
  const read = async () => {
    if (!address.trim()) return;
    setBusy('read');
    setError(null);
    setNotice(null);
    try {
      const r = await client.previewSkills(address.trim());
      setLook(r);
      setSlug(r.skills.length === 1 ? r.skills[0].slug : null);
      setDescription('');
    } catch (err) {
      setError(errorText(err, "Couldn't read that repository."));
    } finally {
      setBusy(null);
    }
  };
  const bring = async () => {
    if (!chosen) return;
    setBusy('import');
    setError(null);
    setNotice(null);
    try {
      const r = await client.importSkill({ url: address.trim(), slug: chosen.slug, ...(description.trim() ? { description: description.trim() } : {}) });
      onImported();
      // The scanner's reason is a server phrase that may end without a stop;
      // the next sentence must not run on from it.
      if (r.scan_error) setNotice(`Imported, but it could not be scanned: ${r.scan_error.trim().replace(/([^.!?])$/, '$1.')} It stays off until you turn it on.`);
      else onClose();
    } catch (err) {
      setError(errorText(err, "Couldn't import that skill."));
    } finally {
      setBusy(null);
    }
  };
  const canImport = !!chosen && !busy && (!needsDescription || description.trim() !== '');
  return (
    <Drawer
      isOpen={open}
      onClose={onClose}
      closeDisabled={busy !== null}
      title="Import a skill"
      footer={
        <div className="flex items-center gap-2">
          <span className="mr-auto text-xs text-[var(--card-muted)]">Imported skills arrive switched off.</span>
          <button type="button" className={SECONDARY} disabled={busy !== null} onClick={onClose}>
            Cancel
          </button>
          <button type="button" className={PRIMARY} disabled={!canImport} onClick={() => void bring()}>
            {busy === 'import' ? 'Importing…' : 'Import'}
          </button>
        </div>
      }
    >
      <div className="flex flex-col gap-3">
        <label className="flex flex-col gap-1 text-xs font-medium text-[var(--card-muted)]">
          Repository
          <div className="flex gap-2">
            <input
              className={`${INPUT} font-mono`}
              placeholder="https://github.com/owner/repo"
              value={address}
              data-drawer-autofocus
              onChange={(e) => {
                setAddress(e.target.value);
                setLook(null);
                setSlug(null);
              }}
              onKeyDown={(e) => {
                if (e.key === 'Enter' && !look && !busy) {
                  e.preventDefault();
                  void read();
                }
              }}
            />
            <button type="button" className={SECONDARY} disabled={busy !== null || !address.trim()} onClick={() => void read()}>
              {busy === 'read' ? 'Reading…' : 'Look inside'}
            </button>
          </div>
          <span className="font-normal">Public repositories. Nothing is downloaded until you choose a skill.</span>
        </label>
        {error && (
          <p role="alert" className="rounded-lg bg-red-500/10 px-3 py-2 text-sm text-[var(--tone-danger)]">
            {error}
          </p>
        )}
        {notice && (
          <p role="status" className={AMBER}>
            {notice}
          </p>
        )}
        {look && (
          <>
            <p className="text-sm">
              <span className="font-semibold">{String(look.repo ?? '')}</span> <code className={HINT}>{String(look.sha ?? '').slice(0, 8)}</code>{' '}
              {!!look.license && <span className={HINT}>{String(look.license)}</span>}
            </p>
            {look.truncated === true && <p className={HINT}>GitHub cut this repository's file list short, so this may not be everything it holds.</p>}
            {look.can_scan === false && (
              <p className={`${AMBER} flex gap-2`}>
                <AlertTriangle size={14} className="shrink-0 text-amber-600" aria-hidden />
                Nothing here can vet a skill right now — no scanner on this machine, and no cloud connection. You can still import, but it will arrive
                unvetted and turning it on is a decision you'd be making without one.
              </p>
            )}
            <div role="radiogroup" aria-label="Skills in this repository" className="flex flex-col gap-2">
              {skills.map((s) => (
                <PreviewEntry key={String(s.slug)} skill={s} selected={s.slug === slug} onSelect={() => (setSlug(String(s.slug)), setDescription(''))} />
              ))}
            </div>
            {needsDescription && (
              <label className="flex flex-col gap-1 text-xs font-medium text-[var(--card-muted)]">
                When to use it
                <textarea rows={3} className={INPUT} placeholder="What the skill does, and when an agent should use it." value={description} onChange={(e) => setDescription(e.target.value)} />
                <span className="font-normal">
                  This skill has no description of its own. Agents pick a skill by its description, so without one it would never be chosen — and writing it for
                  the author is not something we'll do on your behalf.
                </span>
              </label>
            )}
          </>
        )}
      </div>
    </Drawer>
  );
}

const DIFF_TONE = { added: 'text-emerald-600', removed: 'text-red-600', same: 'text-[var(--card-muted)]' } as const;

// The adapt drawer: the model's rewrite of an imported skill against our own
// tools, shown as a difference before anything is replaced.
export function AdaptDrawer({ target, client, onClose, onApplied }: { target: { slug: string; name: string } | null; client: ServerClient; onClose: () => void; onApplied: () => void }) {
  const [answer, setAnswer] = useState<{ adaptation: Adaptation; diff: DiffLine[] } | null>(null);
  const [loading, setLoading] = useState(false);
  const [applying, setApplying] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    setAnswer(null);
    setError(null);
    if (!target) return;
    let live = true;
    setLoading(true);
    client
      .adaptSkill(target.slug)
      .then((r) => live && setAnswer({ adaptation: r.adaptation, diff: r.diff }))
      .catch((err) => live && setError(errorText(err, "Couldn't adapt this skill.")))
      .finally(() => live && setLoading(false));
    return () => {
      live = false;
    };
  }, [target, client]);
  const unchanged = answer?.adaptation.unchanged === true;
  const apply = async () => {
    if (!target || !answer) return;
    setApplying(true);
    setError(null);
    try {
      await client.applyAdaptation(target.slug, answer.adaptation.adapted);
      onApplied();
    } catch (err) {
      setError(errorText(err, "Couldn't apply the adaptation."));
    } finally {
      setApplying(false);
    }
  };
  return (
    <Drawer
      isOpen={target !== null}
      onClose={onClose}
      closeDisabled={applying}
      title={`Adapt ${target?.name ?? ''}`}
      footer={
        <div className="flex items-center gap-2">
          <span className="mr-auto text-xs text-[var(--card-muted)]">
            {answer ? (unchanged ? 'Nothing to change.' : `${changedLines(answer.diff)} lines differ.`) : ''}
          </span>
          <button type="button" className={SECONDARY} disabled={applying} onClick={onClose}>
            Keep the original
          </button>
          <button type="button" className={PRIMARY} disabled={!answer || unchanged || applying} onClick={() => void apply()}>
            {applying ? 'Applying…' : 'Use the adapted version'}
          </button>
        </div>
      }
    >
      <div className="flex flex-col gap-3 text-sm">
        {loading && <p className={HINT}>Reading the skill…</p>}
        {error && (
          <p role="alert" className="rounded-lg bg-red-500/10 px-3 py-2 text-sm text-[var(--tone-danger)]">
            {error}
          </p>
        )}
        {answer && (
          <>
            <p className={AMBER}>
              Applying this replaces what the author published, and the scan verdict no longer describes what the agent would run — the skill is switched off and
              needs scanning again. The original is kept, and you can put it back.
            </p>
            {(answer.adaptation.changes ?? []).length > 0 && (
              <section>
                <h3 className="font-medium">What it changed</h3>
                {(answer.adaptation.changes ?? []).map((c, i) => (
                  <p key={i}>· {c}</p>
                ))}
              </section>
            )}
            {(answer.adaptation.concerns ?? []).length > 0 && (
              <section>
                <h3 className="font-medium">What this skill needs that we do not have</h3>
                {(answer.adaptation.concerns ?? []).map((c, i) => (
                  <p key={i} className="text-amber-600">
                    · {c}
                  </p>
                ))}
              </section>
            )}
            {unchanged ? (
              <p className={HINT}>Nothing needed changing — this skill already reads against our tools.</p>
            ) : (
              <section aria-label="The difference">
                <h3 className="font-medium">The difference</h3>
                <pre className="overflow-auto rounded bg-[var(--card-border)]/30 p-2 text-xs">
                  {answer.diff.map((l, i) => {
                    const row = diffRow(l);
                    return (
                      <div key={i} data-diff={row.tone} className={DIFF_TONE[row.tone]}>
                        {row.text}
                      </div>
                    );
                  })}
                </pre>
              </section>
            )}
          </>
        )}
      </div>
    </Drawer>
  );
}
