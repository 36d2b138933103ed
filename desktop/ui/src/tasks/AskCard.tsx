import { useMemo, useState, useSyncExternalStore, type ReactNode } from 'react';
import { Check, HelpCircle, Loader2, ShieldQuestion, Split, X } from 'lucide-react';
import { errorText } from '../lib/errors';
import type { ServerClient } from '../lib/server';
import type { Ask, AttemptAskView } from '../lib/answers';

// An ask as the open list and a task's attempts give it.
type AskView = Ask | AttemptAskView;
import { toneSoft, type Tone } from '../components/blocks/taskStatus';
import { GitHubMark } from '../components/GitHubMark';
import googleLogo from '../assets/google.svg';
import {
  answerNote, closedLine, grantedScopes, keptRuleMessage, keptRuleNotice, keptRulesVersion, noteKeptRule, parseBreakdown, passportAnswer,
  scopeCaption, scopeRow, subscribeKeptRules, withKeptRuleAsk, type Passport,
} from './asks';

type Send = (key: string, fn: () => Promise<unknown>) => void;

function useAnswer(ask: AskView, onAnswered: () => void) {
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const send: Send = (key, fn) => {
    setBusy(key);
    setError(null);
    fn()
      .then((reply) => {
        // An "always allow" that left a Settings rule in place says so.
        const kept = keptRuleMessage(reply);
        if (kept) noteKeptRule(ask as Record<string, unknown>, kept);
        onAnswered();
      })
      .catch((err) => setError(errorText(err, "Couldn't send your answer. Try again.")))
      .finally(() => setBusy(null));
  };
  return { busy, error, send };
}

// The server's sentence for an ask whose "always allow" kept a rule, once
// it was answered in this window.
function useKeptRuleNotice(askId: string): string | undefined {
  return useSyncExternalStore(subscribeKeptRules, () => keptRuleNotice(askId));
}

// useWithKeptRuleAsk: the asks a task lists, with its newest ask whose
// "always allow" kept a rule, so its sentence stays on view once answered.
export function useWithKeptRuleAsk<T extends { ID?: unknown }>(asks: T[], taskId: string): T[] {
  const version = useSyncExternalStore(subscribeKeptRules, keptRulesVersion);
  // eslint-disable-next-line react-hooks/exhaustive-deps
  return useMemo(() => withKeptRuleAsk(asks, taskId), [asks, taskId, version]);
}

function Frame({ kind, icon, title, status, tone, children }: { kind: string; icon: ReactNode; title: string; status: string; tone: Tone; children: ReactNode }) {
  return (
    <div className="rounded-xl border border-[var(--card-border)] bg-[var(--card-surface)] p-3 text-sm" data-card-kind={kind}>
      <div className="flex items-center gap-2 text-xs text-[var(--card-muted)]">
        {icon}
        <span className="font-medium">{kind}</span>
        <span className="flex-1" />
        <span className="rounded-full px-2 py-0.5" style={toneSoft(tone)}>{status}</span>
      </div>
      <div className="mt-1 whitespace-pre-wrap font-medium">{title}</div>
      <div className="mt-2 space-y-2">{children}</div>
    </div>
  );
}

function Btn({ label, busyLabel, busy, disabled, primary, title, onClick }: { label: string; busyLabel?: string; busy: boolean; disabled: boolean; primary?: boolean; title?: string; onClick: () => void }) {
  return (
    <button
      type="button"
      title={title}
      disabled={disabled}
      onClick={onClick}
      className={`inline-flex items-center gap-1 rounded-lg px-3 py-1.5 text-xs font-medium disabled:opacity-50 ${primary ? 'bg-[var(--color-accent)] text-white' : 'border border-[var(--card-border)]'}`}
    >
      {busy && <Loader2 size={12} className="animate-spin" aria-hidden />}
      {busy && busyLabel ? busyLabel : label}
    </button>
  );
}

const Note = ({ children }: { children: ReactNode }) => <p className="rounded-lg bg-[var(--card-subtle)] px-2 py-1 text-xs text-[var(--card-muted)]">{children}</p>;
const Err = ({ text }: { text: string | null }) => (text ? <p role="alert" className="text-xs" style={{ color: 'var(--tone-danger)' }}>{text}</p> : null);

const firstLine = (q: string) => q.split('\n')[0] ?? '';

export function AskCard({ client, ask, onAnswered }: { client: ServerClient; ask: AskView; onAnswered: () => void }) {
  const kind = String(ask.Kind ?? '');
  if (kind === 'policy') return <PermissionCard client={client} ask={ask} onAnswered={onAnswered} />;
  if (kind === 'breakdown') return <BreakdownCard client={client} ask={ask} onAnswered={onAnswered} />;
  return <QuestionCard client={client} ask={ask} onAnswered={onAnswered} />;
}

function closedStatus(ask: AskView): [string, Tone] {
  if (ask.Status === 'expired') return ['Expired', 'neutral'];
  return ['Answered', ask.Answer === 'allow' || ask.Answer === 'allow_always' ? 'success' : 'neutral'];
}

function BreakdownCard({ client, ask, onAnswered }: { client: ServerClient; ask: AskView; onAnswered: () => void }) {
  const { busy, error, send } = useAnswer(ask, onAnswered);
  const b = parseBreakdown(String(ask.Question ?? ''));
  const id = String(ask.ID);
  // Answered here with a rule kept: closed at once, with the server's sentence.
  const kept = useKeptRuleNotice(id);
  const shown = kept && ask.Status === 'open' ? { ...ask, Status: 'answered', Answer: 'allow_always' } : ask;
  const open = shown.Status === 'open';
  const [status, tone] = open ? ['Needs your answer', 'attention' as Tone] : closedStatus(shown);
  const answer = (a: string) => send(a, () => client.answerAsk(id, a));
  return (
    <Frame kind="Step breakdown" icon={<Split size={13} aria-hidden />} title={b.title} status={status} tone={tone}>
      {!open ? (
        <p className="text-xs">{closedLine(String(shown.Status), shown.Answer as string | undefined, kept ?? answerNote(ask))}</p>
      ) : (
        <>
          <ol className="space-y-0.5 text-xs">
            {b.steps.map((s, i) => (
              <li key={i}>
                <span className="font-mono text-[var(--card-muted)]">{String(i + 1).padStart(2, '0')}</span> {s}
              </li>
            ))}
          </ol>
          {b.closing && <p className="text-xs font-bold">{b.closing}</p>}
          <Note>The step is paused. Approving ends it and runs these instead, one after another.</Note>
          <div className="flex flex-wrap gap-2">
            <Btn label="Keep as one step" title="The agent carries on with this step itself" busy={busy === 'deny'} disabled={!!busy} onClick={() => answer('deny')} />
            {Number(ask.ceiling ?? 0) > 0 && (
              <Btn
                label="Always allow"
                title="Writes a policy rule so breakdowns stop asking. Offered because this run has a spending cap bounding what they can cost."
                busy={busy === 'allow_always'}
                disabled={!!busy}
                onClick={() => answer('allow_always')}
              />
            )}
            <Btn label="Approve breakdown" primary busy={busy === 'allow'} disabled={!!busy} onClick={() => answer('allow')} />
          </div>
        </>
      )}
      <Err text={error} />
    </Frame>
  );
}

function QuestionCard({ client, ask, onAnswered }: { client: ServerClient; ask: AskView; onAnswered: () => void }) {
  const { busy, error, send } = useAnswer(ask, onAnswered);
  const [text, setText] = useState('');
  const open = ask.Status === 'open';
  const q = String(ask.Question ?? '');
  const [status, tone] = open ? ['Needs your answer', 'attention' as Tone] : closedStatus(ask);
  return (
    <Frame kind="Question" icon={<HelpCircle size={13} aria-hidden />} title={open ? q : firstLine(q)} status={status} tone={tone}>
      {!open ? (
        <p className="text-xs">{closedLine(String(ask.Status), ask.Answer as string | undefined)}</p>
      ) : (
        <form
          className="space-y-2"
          onSubmit={(e) => {
            e.preventDefault();
            const a = text.trim();
            if (a && !busy) send('send', () => client.answerAsk(String(ask.ID), a));
          }}
        >
          <Note>The step is paused until you answer.</Note>
          <input aria-label="Your answer" placeholder="Your answer" value={text} onChange={(e) => setText(e.target.value)} className="h-8 w-full rounded-lg border border-[var(--card-border)] bg-transparent px-2 text-sm" />
          <button type="submit" disabled={!text.trim() || !!busy} className="rounded-lg bg-[var(--color-accent)] px-3 py-1.5 text-xs font-medium text-white disabled:opacity-50">
            Send answer
          </button>
        </form>
      )}
      <Err text={error} />
    </Frame>
  );
}

const SERVICES: Record<string, { heading: string; logo?: string }> = {
  github: { heading: 'GitHub', logo: 'github' },
  google: { heading: 'Google Workspace', logo: googleLogo },
};

function PermissionCard({ client, ask, onAnswered }: { client: ServerClient; ask: AskView; onAnswered: () => void }) {
  const { busy, error, send } = useAnswer(ask, onAnswered);
  const [choice, setChoice] = useState<Record<string, 'approve' | 'reject'>>({});
  const id = String(ask.ID);
  // Answered here with a rule kept: closed at once, with the server's sentence.
  const kept = useKeptRuleNotice(id);
  const status = kept && ask.Status === 'open' ? 'answered' : String(ask.Status);
  const open = status === 'open';
  const answer = kept ? 'allow_always' : (ask.Answer as string | undefined);
  const p = ask.passport as Passport | undefined;
  if (!p) {
    const q = String(ask.Question ?? '');
    const state = open ? 'Needs permission' : status === 'expired' ? 'Request expired' : answer === 'allow' || answer === 'allow_always' ? 'Allowed' : 'Denied';
    return (
      <div className="rounded-xl border border-[var(--card-border)] bg-[var(--card-surface)] p-3 text-sm" data-card-kind="permission">
        <div className="flex items-center gap-2 text-xs">
          <ShieldQuestion size={14} aria-hidden />
          <span className="font-medium">Permission</span>
          <span className="text-[var(--card-muted)]">{state}</span>
        </div>
        <div className="mt-1 whitespace-pre-wrap font-medium">{open ? q : firstLine(q)}</div>
        {typeof ask.task_title === 'string' && ask.task_title && <div className="text-xs text-[var(--card-muted)]">{ask.task_title}</div>}
        {open ? (
          <div className="mt-2 space-y-2">
            <Note>The step is paused until you answer.</Note>
            <div className="flex flex-wrap gap-2">
              <Btn label="Deny" busyLabel="Denying…" busy={busy === 'deny'} disabled={!!busy} onClick={() => send('deny', () => client.answerAsk(id, 'deny'))} />
              <Btn label="Always allow" busyLabel="Saving…" title="Writes a policy rule so this tool stops asking" busy={busy === 'allow_always'} disabled={!!busy} onClick={() => send('allow_always', () => client.answerAsk(id, 'allow_always'))} />
              <Btn label="Allow once" busyLabel="Allowing…" primary busy={busy === 'allow'} disabled={!!busy} onClick={() => send('allow', () => client.answerAsk(id, 'allow'))} />
            </div>
          </div>
        ) : (
          <p className="mt-2 text-xs">{closedLine(status, answer, kept ?? answerNote(ask))}</p>
        )}
        <Err text={error} />
      </div>
    );
  }
  const granted = grantedScopes(p, answer);
  const state = open ? 'Needs permission' : ask.Status === 'expired' ? 'Request expired' : granted.length ? 'Passport issued' : 'Request rejected';
  const svc = Object.prototype.hasOwnProperty.call(SERVICES, p.service) ? SERVICES[p.service] : { heading: 'Permission' };
  const caption = scopeCaption(p.scopes, p.names);
  const title = p.task || (typeof ask.task_title === 'string' ? ask.task_title : '') || p.wants?.[0] || '';
  const allChosen = p.scopes.every((s) => choice[s]);
  const allRejected = p.scopes.every((s) => choice[s] === 'reject');
  const save = () => {
    const approved = new Set(p.scopes.filter((s) => choice[s] === 'approve'));
    const how = passportAnswer(p.scopes, approved);
    send('save', () => ('answer' in how ? client.answerAsk(String(ask.ID), how.answer) : client.approvePassport(p.id, how.scopes)));
  };
  return (
    <div className="rounded-xl border border-[var(--card-border)] bg-[var(--card-surface)] p-3 text-sm" data-card-kind="permission">
      <div className="flex items-center gap-2 text-xs">
        {svc.logo === 'github' ? <GitHubMark size={16} /> : svc.logo ? <img src={svc.logo} alt="" width={16} height={16} /> : <ShieldQuestion size={14} aria-hidden />}
        <span className="font-medium">{svc.heading}</span>
        <span className="text-[var(--card-muted)]">{p.agent_name ? `${p.agent_name} · ${state}` : state}</span>
      </div>
      <div className="mt-1 font-medium">{title}</div>
      {caption && <div className="text-xs text-[var(--card-muted)]">{caption}</div>}
      <ul className="mt-2 space-y-1">
        {p.scopes.map((s) => {
          const row = scopeRow(s, caption, p.names);
          return (
            <li key={s} title={s} className="flex items-center gap-2 text-xs">
              <span className="min-w-0 flex-1 truncate">{row}</span>
              {open ? (
                <>
                  <button type="button" title="Reject permission" aria-label={`Reject: ${row}`} aria-pressed={choice[s] === 'reject'} onClick={() => setChoice((c) => ({ ...c, [s]: 'reject' }))} className={`rounded p-1 ${choice[s] === 'reject' ? 'bg-[var(--tone-danger-soft)]' : ''}`}>
                    <X size={12} aria-hidden />
                  </button>
                  <button type="button" title="Approve permission" aria-label={`Approve: ${row}`} aria-pressed={choice[s] === 'approve'} onClick={() => setChoice((c) => ({ ...c, [s]: 'approve' }))} className={`rounded p-1 ${choice[s] === 'approve' ? 'bg-[var(--tone-success-soft)]' : ''}`}>
                    <Check size={12} aria-hidden />
                  </button>
                </>
              ) : (
                <span>{granted.includes(s) ? 'Approved' : 'Rejected'}</span>
              )}
            </li>
          );
        })}
      </ul>
      <div className="mt-2 flex items-center gap-2 text-xs text-[var(--card-muted)]">
        {open ? (
          <>
            <span className="flex-1">This step only · {p.minutes ?? 0} minutes</span>
            <Btn label={busy ? 'Saving…' : allRejected ? 'Reject request' : 'Save & issue passport'} primary busy={!!busy} disabled={!allChosen || !!busy} onClick={save} />
          </>
        ) : (
          <span>{ask.Status === 'expired' ? 'Nobody answered in time, so it was refused.' : `${granted.length} approved · ${p.scopes.length - granted.length} rejected`}</span>
        )}
      </div>
      <Err text={error} />
    </div>
  );
}
