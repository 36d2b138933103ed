import { useEffect, useState } from 'react';
import { AlertTriangle, ChevronDown, ChevronRight, ShieldCheck, Trash2 } from 'lucide-react';
import { useOrganizations } from '../app/auth';
import { useServerClient } from '../app/server';
import { useReloadSkills, useSkills } from '../app/serverData';
import { subscribePrefill } from '../components/blocks/prefill';
import { confirm } from '../components/ConfirmDialog';
import { Switch } from '../components/controls';
import { Drawer } from '../components/Drawer';
import { skillLook, tint } from '../components/skillLook';
import { formatCount } from '../components/format';
import { errorText } from '../lib/errors';
import type { Finding, Rehearsal, Skill, SkillUpdate } from '../lib/answers';
import type { ServerClient } from '../lib/server';
import { INPUT, PRIMARY, SECONDARY } from './AgentForm';
import {
  KIND_LABEL, fileCountLabel, fromTaskTitle, needsOverride, fileKind, fileSizeLabel, nextFilePath, saveFiles, scanBadge, severityTone, trustLabel, updateLine, utf8Length,
  type BadgeTone, type SkillFile,
} from './skills';
import { AdaptDrawer, ImportDrawer } from './SkillDrawers';

const TONE: Record<BadgeTone, string> = {
  green: 'bg-emerald-500/15 text-emerald-600',
  amber: 'bg-amber-500/15 text-amber-600',
  red: 'bg-red-500/15 text-red-600',
  grey: 'bg-zinc-500/15 text-zinc-500',
};
const HINT = 'text-xs text-[var(--card-muted)]';

function SkillCard({ skill, client, onChanged, onEdit, onAdapt }: { skill: Skill; client: ServerClient; onChanged: () => void; onEdit: (slug: string) => void; onAdapt: () => void }) {
  const slug = skill.slug;
  const name = skill.name || slug;
  const enabled = skill.enabled;
  const scan = skill.scan;
  const look = skillLook(slug);
  const Icon = look.icon;
  const badge = scanBadge(scan);
  const [busy, setBusy] = useState(false);
  const [override, setOverride] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [update, setUpdate] = useState<SkillUpdate | null>(null);
  const [upToDate, setUpToDate] = useState(false);
  const run = async (fn: () => Promise<void>) => {
    setBusy(true);
    try {
      await fn();
    } finally {
      setBusy(false);
    }
  };
  const toggle = (force: boolean) =>
    run(async () => {
      const on = force ? true : !enabled;
      setError(null);
      try {
        await client.setSkillEnabled(slug, on, force);
        setOverride(false);
        onChanged();
      } catch (err) {
        if (!force && needsOverride(err, on)) setOverride(true);
        else {
          setOverride(false);
          setError(errorText(err, on ? "Couldn't turn this skill on." : "Couldn't turn this skill off."));
        }
      }
    });
  const checkSource = () =>
    run(async () => {
      try {
        const r = await client.skillUpdate(slug);
        if (r.update.available) setUpdate(r.update);
        else {
          setUpdate(null);
          setUpToDate(true);
        }
      } catch {
        setUpdate(null);
      }
    });
  const rescan = () => run(async () => void (await client.rescanSkill(slug, false).then(onChanged, () => undefined)));
  const remove = async () => {
    const ok = await confirm({ title: `Remove ${name}?`, message: 'The skill and its files are deleted, and agents that carry it lose it.', confirmLabel: 'Remove', danger: true });
    if (!ok) return;
    await run(async () => void (await client.deleteSkill(slug).then(onChanged, () => undefined)));
  };
  const files = skill.file_count;
  const bytes = skill.bytes;
  const moved = update ? updateLine(update) : null;
  return (
    <article data-skill={slug} aria-label={name} className="flex flex-col gap-2 rounded-xl border border-[var(--card-border)] bg-[var(--card-surface)] p-4">
      <div className="flex items-start gap-3">
        <span className="rounded-lg p-2" style={tint(look.color)}>
          <Icon size={18} aria-hidden />
        </span>
        <div className="min-w-0 flex-1">
          <button type="button" className="truncate text-left text-sm font-semibold hover:underline" onClick={() => onEdit(slug)} disabled={busy}>
            {name}
          </button>
          <p className={HINT}>
            {trustLabel(skill.trust)}
            {skill.adapted ? ' · adapted' : ''}
          </p>
        </div>
        <Switch label={enabled ? `Switch ${name} off` : `Switch ${name} on`} checked={enabled} disabled={busy} onChange={() => void toggle(false)} />
      </div>
      <p className="line-clamp-2 text-sm text-[var(--card-muted)]">{skill.description}</p>
      {override && (
        <div role="alert" className="rounded-lg border border-amber-500/40 bg-amber-500/10 p-2 text-xs">
          <p>{scan.reason || 'The scan did not clear this skill.'}</p>
          <div className="mt-2 flex gap-2">
            <button type="button" className={SECONDARY} disabled={busy} onClick={() => void toggle(true)}>
              Turn it on anyway
            </button>
            <button type="button" className={SECONDARY} disabled={busy} onClick={() => setOverride(false)}>
              Cancel
            </button>
          </div>
        </div>
      )}
      {error && (
        <p role="alert" className="text-xs text-[var(--tone-danger)]">
          {error}
        </p>
      )}
      {moved && (
        <div role="status" className="rounded-lg border border-sky-500/40 bg-sky-500/10 p-2 text-xs">
          {moved.head}
          {moved.files.length > 0 && <span className="line-clamp-2 font-mono">{moved.files.join(', ')}</span>}
        </div>
      )}
      <div className="flex flex-wrap items-center gap-2 text-xs text-[var(--card-muted)]">
        <span>{fileCountLabel(files)}</span>
        {bytes > 0 && <span>{formatCount(bytes)} bytes</span>}
        <span className="ml-auto" />
        {!skill.builtin && (
          <button type="button" aria-label={`Remove ${name}`} title={`Remove ${name}`} disabled={busy} onClick={() => void remove()} className="rounded p-1 hover:bg-[var(--card-border)]">
            <Trash2 size={14} aria-hidden />
          </button>
        )}
        <button type="button" className="underline" disabled={busy} onClick={() => onEdit(slug)}>
          Edit skill
        </button>
      </div>
      <div className="flex flex-wrap items-center gap-2 text-xs">
        <span className={`inline-flex items-center gap-1 rounded-full px-2 py-0.5 font-medium ${TONE[badge.tone]}`}>
          {badge.tone === 'green' ? <ShieldCheck size={12} aria-hidden /> : badge.tone !== 'grey' ? <AlertTriangle size={12} aria-hidden /> : null}
          {badge.label}
        </span>
        {skill.trust === 'imported' && (
          <button type="button" className={SECONDARY} title="Rewrite this skill's references to our tools" disabled={busy} onClick={onAdapt}>
            Adapt
          </button>
        )}
        {!!skill.source && (
          <button type="button" className={SECONDARY} title="Check the source repository for changes" disabled={busy} onClick={() => void checkSource()}>
            {upToDate ? 'Up to date' : 'Check source'}
          </button>
        )}
        {!skill.builtin && (
          <button type="button" className={SECONDARY} title="Scan this skill again" disabled={busy} onClick={() => void rescan()}>
            Rescan
          </button>
        )}
      </div>
    </article>
  );
}

export interface EditorValues {
  slug?: string;
  name: string;
  description: string;
  body: string;
  files: SkillFile[];
}

function FileList({ files, onChange }: { files: SkillFile[]; onChange: (f: SkillFile[]) => void }) {
  const [open, setOpen] = useState<number | null>(null);
  const scripts = files.filter((f) => fileKind(f.path) === 'script').length;
  const add = (stem: string, ext: string) => {
    const path = nextFilePath(files.map((f) => f.path), stem, ext);
    onChange([...files, { path, content: '' }]);
    setOpen(files.length);
  };
  const set = (i: number, patch: Partial<SkillFile>) => onChange(files.map((f, j) => (j === i ? { ...f, ...patch } : f)));
  return (
    <section aria-label="Files" className="flex flex-col gap-2">
      <div className="flex items-center gap-2">
        <h3 className="text-sm font-medium">Files</h3>
        <span className={HINT}>{files.length === 0 ? 'None yet' : `${files.length} · ${scripts} ${scripts === 1 ? 'script' : 'scripts'}`}</span>
        <span className="ml-auto" />
        <button type="button" className={SECONDARY} onClick={() => add('scripts/script', '.py')}>
          Script
        </button>
        <button type="button" className={SECONDARY} onClick={() => add('references/notes', '.md')}>
          Reference
        </button>
      </div>
      {files.map((f, i) => {
        const kind = fileKind(f.path);
        const size = f.binary ? (f.bytes ?? 0) : utf8Length(f.content ?? '');
        return (
          <div key={i} className="rounded-lg border border-[var(--card-border)]">
            <div className="flex items-center gap-2 px-2 py-1 text-xs">
              <button type="button" aria-label={open === i ? 'Close file' : 'Open file'} disabled={f.binary} onClick={() => setOpen(open === i ? null : i)}>
                {open === i ? <ChevronDown size={14} /> : <ChevronRight size={14} />}
              </button>
              <input aria-label="File path" className="flex-1 bg-transparent font-mono" value={f.path} disabled={f.binary} onChange={(e) => set(i, { path: e.target.value })} />
              <span>{KIND_LABEL[kind]}</span>
              <span>{fileSizeLabel(size)}</span>
              <button type="button" aria-label={`Remove ${f.path}`} onClick={() => (onChange(files.filter((_, j) => j !== i)), setOpen(null))}>
                <Trash2 size={12} aria-hidden />
              </button>
            </div>
            {open === i && !f.binary && (
              <textarea
                aria-label={`Content of ${f.path}`}
                rows={10}
                className={`${INPUT} rounded-t-none border-x-0 border-b-0 font-mono`}
                placeholder={kind === 'script' ? '#!/usr/bin/env python3\n' : '# Notes'}
                value={f.content ?? ''}
                onChange={(e) => set(i, { content: e.target.value })}
              />
            )}
          </div>
        );
      })}
      <p className={HINT}>
        Files under <code>scripts/</code> are made executable. In a task the agent can run them from <code>.murvo/skills/&lt;name&gt;/</code>; in chat it can only read about them, and offers a task when one needs running.
      </p>
    </section>
  );
}

function SkillEditor({ values, client, onClose, onSaved }: { values: EditorValues | null; client: ServerClient; onClose: () => void; onSaved: () => void }) {
  const [form, setForm] = useState<EditorValues | null>(values);
  const [findings, setFindings] = useState<Finding[]>([]);
  const [rehearsal, setRehearsal] = useState<Rehearsal | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    setForm(values);
    setFindings([]);
    setRehearsal(null);
    setError(null);
  }, [values]);
  // Lint 400 ms after the last change to the three texts; a failed call keeps the last findings.
  const lintKey = form ? JSON.stringify([form.name, form.description, form.body]) : null;
  useEffect(() => {
    if (!form || lintKey === null) return;
    let live = true;
    const t = setTimeout(() => {
      client
        .lintSkill({ name: form.name, description: form.description, body: form.body })
        .then((r) => live && setFindings(r.findings ?? []))
        .catch(() => undefined);
    }, 400);
    return () => {
      live = false;
      clearTimeout(t);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [lintKey, client]);
  const set = (patch: Partial<EditorValues>) => setForm((f) => (f ? { ...f, ...patch } : f));
  const save = async () => {
    if (!form) return;
    setBusy(true);
    setError(null);
    try {
      await client.saveSkill({ slug: form.slug, name: form.name.trim(), description: form.description.trim(), body: form.body, files: saveFiles(form.files) });
      onSaved();
    } catch (err) {
      setError(errorText(err, "Couldn't save the skill."));
    } finally {
      setBusy(false);
    }
  };
  const rehearse = async () => {
    if (!form?.slug) return;
    if (rehearsal) return setRehearsal(null);
    try {
      setRehearsal((await client.rehearseSkill(form.slug)).rehearsal);
    } catch {
      setRehearsal(null);
    }
  };
  const canSave = !!form && form.name.trim() !== '' && form.description.trim() !== '';
  const reach = rehearsal?.files ?? [];
  return (
    <Drawer
      isOpen={values !== null}
      onClose={onClose}
      closeDisabled={busy}
      title={values?.slug ? 'Edit skill' : 'New skill'}
      footer={
        <div className="flex items-center gap-2">
          <span className="mr-auto text-xs text-[var(--card-muted)]">Available to every agent you give it to.</span>
          <button type="button" className={SECONDARY} disabled={busy} onClick={onClose}>
            Cancel
          </button>
          <button type="button" className={PRIMARY} disabled={busy || !canSave} onClick={() => void save()}>
            {busy ? 'Saving…' : 'Save skill'}
          </button>
        </div>
      }
    >
      {form && (
        <div className="flex flex-col gap-3">
          {error && (
            <p role="alert" className="rounded-lg bg-red-500/10 px-3 py-2 text-sm text-[var(--tone-danger)]">
              {error}
            </p>
          )}
          <label className="flex flex-col gap-1 text-xs font-medium text-[var(--card-muted)]">
            Name
            <input className={INPUT} placeholder="Name the skill" value={form.name} disabled={!!form.slug} onChange={(e) => set({ name: e.target.value })} data-drawer-autofocus />
          </label>
          {form.slug && (
            <p className={HINT}>
              Agents load this as <code>{form.slug}</code>.
            </p>
          )}
          <label className="flex flex-col gap-1 text-xs font-medium text-[var(--card-muted)]">
            When to use it
            <textarea rows={3} className={INPUT} placeholder="What it does, and when an agent should reach for it." value={form.description} onChange={(e) => set({ description: e.target.value })} />
            <span className="font-normal">This one line is the only part always in the agent's context, and it is what makes the agent reach for the skill. A vague description makes a good skill invisible.</span>
          </label>
          <label className="flex flex-col gap-1 text-xs font-medium text-[var(--card-muted)]">
            The skill
            <textarea
              className={`${INPUT} min-h-[16rem] font-mono`}
              placeholder={'# Skill name\n## Method\n1. The first step…'}
              value={form.body}
              onChange={(e) => set({ body: e.target.value })}
            />
            <span className="font-normal">Markdown. The agent reads this only after deciding the work matches, so length here is cheap — write the whole method.</span>
          </label>
          <FileList files={form.files} onChange={(files) => set({ files })} />
          {findings.length > 0 && (
            <ul aria-label="Lint findings" className="flex flex-col gap-1 text-xs">
              {findings.map((f, i) => (
                <li key={i} data-severity={f.severity} className="flex items-start gap-2">
                  <span className={`rounded px-1.5 font-semibold ${TONE[severityTone(f.severity)]}`}>{f.severity || 'note'}</span>
                  {f.message}
                </li>
              ))}
            </ul>
          )}
          {form.slug && (
            <button type="button" className={`${SECONDARY} self-start`} onClick={() => void rehearse()}>
              {rehearsal ? 'Hide what the agent sees' : 'Show what the agent sees'}
            </button>
          )}
          {rehearsal && (
            <div className="flex flex-col gap-2 text-xs">
              <h4 className="font-medium">In every prompt · {rehearsal.prompt_bytes} bytes</h4>
              <pre className="whitespace-pre-wrap rounded bg-[var(--card-border)]/30 p-2">{rehearsal.prompt.trim()}</pre>
              <h4 className="font-medium">Only once it loads this · {rehearsal.loaded_bytes} bytes</h4>
              <pre className="max-h-[10rem] overflow-auto whitespace-pre-wrap rounded bg-[var(--card-border)]/30 p-2">{rehearsal.loaded.trim()}</pre>
              {reach.length > 0 && (
                <>
                  <h4 className="font-medium">Files it can reach</h4>
                  <ul>
                    {reach.map((f, i) => (
                      <li key={i} className="font-mono">
                        {f.path}
                        {f.call ? '' : ' · on disk, not readable by the agent'}
                      </li>
                    ))}
                  </ul>
                </>
              )}
            </div>
          )}
        </div>
      )}
    </Drawer>
  );
}

export function SkillsPage() {
  const { client } = useServerClient();
  const { activeOrgId } = useOrganizations();
  const read = useSkills(client);
  const reload = useReloadSkills();
  const load = () => {
    setOpenError(null);
    void reload();
  };
  const skills = read.data ?? null;
  const [openError, setOpenError] = useState<string | null>(null);
  // A failed read keeps the last list and says so above it.
  const error = openError ?? (read.error ? errorText(read.error, "Couldn't load your skills. Try again.") : null);
  const [editor, setEditor] = useState<EditorValues | null>(null);
  const [fromTask, setFromTask] = useState<string | null>(null);
  const [importing, setImporting] = useState(false);
  const [adapt, setAdapt] = useState<{ slug: string; name: string } | null>(null);
  useEffect(() => setOpenError(null), [activeOrgId]);
  useEffect(
    () =>
      subscribePrefill('skill', (f) => {
        setEditor({ name: String(f.name ?? ''), description: String(f.description ?? ''), body: String(f.body ?? ''), files: [] });
        setFromTask(fromTaskTitle(f.fromTask));
      }),
    [],
  );
  const close = () => {
    setEditor(null);
    setFromTask(null);
  };
  const open = async (slug: string) => {
    if (!client) return;
    try {
      const { skill } = await client.getSkill(slug);
      setOpenError(null);
      setEditor({ slug, name: skill.name || slug, description: skill.description, body: skill.body ?? '', files: skill.file_details ?? [] });
    } catch (err) {
      setOpenError(errorText(err, "Couldn't open that skill."));
    }
  };
  return (
    <div>
      <header className="mb-5 flex items-center gap-2">
        <h1 className="mr-auto text-xl font-semibold">Skills</h1>
        <button type="button" className={SECONDARY} onClick={() => setImporting(true)}>
          Import
        </button>
        <button type="button" className={PRIMARY} onClick={() => setEditor({ name: '', description: '', body: '', files: [] })}>
          New skill
        </button>
      </header>
      {fromTask !== null && editor && (
        <p className="mb-3 rounded-lg border border-amber-500/40 bg-amber-500/10 p-2 text-sm">
          Written from “{fromTask}”. Read it before you turn it on — it is one run's method, not a proven one.
        </p>
      )}
      {error && (
        <p role="alert" className="mb-3 text-sm text-[var(--tone-danger)]">
          {error}
        </p>
      )}
      {skills && skills.length === 0 && <p className="text-sm text-[var(--card-muted)]">No skills yet. Write one and any agent can carry it.</p>}
      {client && skills && skills.length > 0 && (
        <div className="grid grid-cols-1 gap-3 @xl:grid-cols-2 @4xl:grid-cols-3">
          {skills.map((s) => (
            <SkillCard key={s.slug} skill={s} client={client} onChanged={() => load()} onEdit={(slug) => void open(slug)} onAdapt={() => setAdapt({ slug: s.slug, name: s.name || s.slug })} />
          ))}
        </div>
      )}
      {client && <ImportDrawer open={importing} client={client} onClose={() => setImporting(false)} onImported={() => load()} />}
      {client && (
        <AdaptDrawer
          target={adapt}
          client={client}
          onClose={() => setAdapt(null)}
          onApplied={() => {
            setAdapt(null);
            load();
          }}
        />
      )}
      {client && (
        <SkillEditor
          values={editor}
          client={client}
          onClose={close}
          onSaved={() => {
            close();
            load();
          }}
        />
      )}
    </div>
  );
}
