import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useLocation } from 'react-router';
import { useAuthContext, useOrganizations } from '../app/auth';
import { useEventSubscription } from '../app/events';
import { useServerClient } from '../app/server';
import { publishPrefill } from '../components/blocks/prefill';
import { UNREACHABLE, errorText, isNetworkError } from '../lib/errors';
import { refusalOf } from './files';
import { isPhoneShell } from '../lib/runMode';
import type { ChatCard, CommandResult } from '../lib/server';
import type { ManagerMessage } from '../lib/answers';
import { greeting, isManager, pageName, readUnsent, spokenSummary, storeUnsent } from './manager';
import type { SavedFile, SentAttachment } from './attachments';
import { keptRuleMessage } from '../tasks/asks';

export interface Permission {
  id: string;
  title: string;
  detail?: string;
  can_always?: boolean;
  status: string;
  // Why the last answer did not go through (kept in this window only).
  error?: string;
  // An "always allow" that stored no rule: a rule of the tool stays, so the
  // next call asks again; the server's sentence says so.
  settings_rule_kept?: { name?: string; effect?: string; message?: string };
}

export interface ConversationMessage {
  id: string;
  role: 'user' | 'assistant';
  text: string;
  attachments?: SentAttachment[];
  localFiles?: File[];
  form?: string;
  fields?: Record<string, unknown>;
  command?: string;
  steps?: string[];
  permission?: Permission;
  cardId?: string;
  cardIds?: string[];
  saved?: SavedFile[];
  error?: boolean;
}

const arr = <T,>(v: unknown): T[] | undefined => (Array.isArray(v) ? (v as T[]) : undefined);
const str = (v: unknown) => (typeof v === 'string' && v !== '' ? v : undefined);
const fieldsOf = (v: unknown): Record<string, unknown> | undefined => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : undefined);

// historyMessage maps a stored message and its stored result.
export function historyMessage(m: ManagerMessage): ConversationMessage {
  let r: Record<string, unknown> = {};
  try {
    r = (typeof m.ResultJSON === 'string' && m.ResultJSON ? fieldsOf(JSON.parse(m.ResultJSON)) : undefined) ?? {};
  } catch {
    r = {};
  }
  return {
    id: String(m.ID ?? ''),
    role: m.Role === 'user' ? 'user' : 'assistant',
    text: String(m.Text ?? ''),
    attachments: arr<SentAttachment>(m.attachments),
    fields: fieldsOf(r.fields),
    command: str(r.command),
    form: str(r.form),
    steps: arr<string>(r.steps),
    permission: r.permission as Permission | undefined,
    cardId: str(r.card_id),
  };
}

// resultMessage: the assistant message a command result appends (none for "cleared").
export function resultMessage(r: CommandResult, now: number): ConversationMessage | null {
  if (r.type === 'cleared') return null;
  return {
    id: `a-${now}`,
    role: 'assistant',
    text: typeof r.text === 'string' ? r.text : '',
    command: r.type === 'draft' ? undefined : str(r.command),
    form: str(r.form),
    fields: fieldsOf(r.fields),
    steps: arr<string>(r.steps),
    permission: r.permission as Permission | undefined,
    cardId: str(r.card_id),
    cardIds: arr<string>(r.card_ids),
    saved: arr<SavedFile>(r.saved),
    error: r.type === 'error',
  };
}

export const VOICE_STILL_WORKING = 'The Manager is still working on the previous request. Ask the person to wait a moment.';
export const VOICE_BUSY = 'The Manager is busy. Ask the person to answer again in a moment.';
export const VOICE_ANSWER_FAILED = 'Answering the permission failed; the error is shown in the chat.';
export const VOICE_NOTHING_WAITING = 'Nothing is waiting for permission.';

// commandFailureText: the assistant message of a command request that failed.
export function commandFailureText(err: unknown, phone: boolean): string {
  if (isNetworkError(err)) return phone ? "Can't reach Fenwy on your Mac. Open Fenwy there and keep this phone on the same Wi-Fi." : "Fenwy's background service isn't running. Restart Fenwy to use commands.";
  return errorText(err, "That command didn't run. Try again.");
}

// voicePermissionText: what the voice model hears after a spoken permission answer.
export function voicePermissionText(out: { kind: 'replied'; reply: CommandResult } | { kind: 'busy' } | { kind: 'failed' } | { kind: 'none' }): string {
  switch (out.kind) {
    case 'replied':
      return spokenSummary(out.reply as Parameters<typeof spokenSummary>[0]);
    case 'busy':
      return VOICE_BUSY;
    case 'none':
      return VOICE_NOTHING_WAITING;
    default:
      return VOICE_ANSWER_FAILED;
  }
}

interface ConversationValue {
  managerName: string;
  managerSeed?: string;
  messages: ConversationMessage[];
  cards: Record<string, ChatCard>;
  rememberCard: (c: ChatCard) => void;
  input: string;
  setInput: (t: string) => void;
  thinking: boolean;
  // onRefused hears of a file the server refused: the person's message then
  // goes back to the composer (and its storage) instead of into the feed.
  send: (text: string, confirm?: string, files?: File[], onRefused?: (index: number, sentence: string) => void) => Promise<boolean>;
  answerPermission: (messageId: string, p: Permission, answer: 'allow' | 'allow_always' | 'deny') => Promise<void>;
  setForm: (f: { name: string; fields: Record<string, unknown> } | null) => void;
  // Voice: what the person said and the voice model's own reply join the
  // feed; a spoken request goes through the chat and comes back as the text
  // the voice model speaks; a spoken answer settles the open permission.
  addVoiceMessage: (role: 'user' | 'assistant', text: string) => void;
  voiceAsk: (text: string) => Promise<string>;
  voiceAnswer: (answer: 'allow' | 'deny') => Promise<string>;
}

const Ctx = createContext<ConversationValue | null>(null);

export function useConversation(): ConversationValue {
  const v = useContext(Ctx);
  if (!v) throw new Error('useConversation must be used inside a ConversationProvider');
  return v;
}

export function ConversationProvider({ children }: { children: ReactNode }) {
  const { client } = useServerClient();
  const { activeOrgId, activeOrg } = useOrganizations();
  const { user } = useAuthContext() as { user?: { id?: string; displayName?: string; firstName?: string; email?: string } | null };
  const location = useLocation();
  const [manager, setManager] = useState<{ name: string; seed?: string }>({ name: 'Fenwy Manager' });
  const [messages, setMessages] = useState<ConversationMessage[]>([]);
  const [cards, setCards] = useState<Record<string, ChatCard>>({});
  const [input, setInputState] = useState('');
  const [thinking, setThinking] = useState(false);
  const form = useRef<{ name: string; fields: Record<string, unknown> } | null>(null);
  const org = useRef(activeOrgId);
  org.current = activeOrgId;
  const personName = user?.displayName || user?.firstName || '';
  const welcome = useMemo<ConversationMessage>(() => ({ id: 'welcome', role: 'assistant', text: greeting(personName, manager.name, new Date().getHours()) }), [personName, manager.name]);

  const loadManager = useCallback(() => {
    client?.listAgents().then((r) => {
      const m = (r.agents ?? []).find(isManager);
      setManager({ name: m?.Name || 'Fenwy Manager', seed: m?.PortraitSeed || undefined });
    }).catch(() => undefined);
  }, [client]);
  useEffect(loadManager, [loadManager, activeOrgId]);
  useEventSubscription(['agent.*'], loadManager);

  useEffect(() => {
    setMessages([]);
    setCards({});
    setInputState(readUnsent(activeOrgId));
    held.current = null;
    setThinking(false);
    if (!client || !activeOrgId) return;
    const mine = activeOrgId;
    client.listChatCards().then((r) => org.current === mine && setCards(Object.fromEntries((r.cards ?? []).map((c) => [c.ID, c])))).catch(() => undefined);
    client
      .listManagerMessages()
      .then((r) => {
        if (org.current !== mine) return;
        const list = (r.messages ?? []).map(historyMessage);
        setMessages(list.length ? list : [welcome]);
      })
      .catch(() => undefined);
  }, [client, activeOrgId, welcome]);

  const rememberCard = useCallback((c: ChatCard) => setCards((m) => ({ ...m, [c.ID]: c })), []);
  const setInput = useCallback(
    (t: string) => {
      setInputState(t);
      storeUnsent(org.current, t);
    },
    [],
  );
  const context = () => ({
    user: { id: user?.id ?? '', name: personName, email: user?.email ?? '' },
    org: { id: activeOrgId ?? '', name: activeOrg?.name ?? '' },
    route: { path: location.pathname, page: pageName(location.pathname) },
    ...(form.current ? { form: form.current } : {}),
  });
  const handle = (r: CommandResult, sentFrom: string | null) => {
    if (org.current !== sentFrom) return;
    if (r.type === 'cleared') {
      setMessages([welcome]);
      setCards({});
      return;
    }
    for (const c of (arr<ChatCard>(r.cards) ?? []).concat(r.card ? [r.card as ChatCard] : [])) rememberCard(c);
    const drafted = fieldsOf(r.fields);
    if (r.type === 'draft' && r.form !== 'task' && r.form !== 'agent' && r.form && drafted) publishPrefill({ form: r.form as 'task' | 'skill', fields: drafted });
    const m = resultMessage(r, Date.now());
    if (m) setMessages((list) => [...list, m]);
  };
  const fail = (err: unknown) => setMessages((list) => [...list, { id: `a-${Date.now()}`, role: 'assistant', text: commandFailureText(err, isPhoneShell()), error: true }]);

  // One command request at a time per window. The hold lives in a ref as
  // well as in state: a voice tool call and a typed send in the same tick
  // must both see the other's claim, which a state read in a closure cannot.
  // Each request holds a token of its own; switching organisation drops the
  // hold, so a request still out for the old organisation neither blocks
  // the new conversation nor, when it returns, ends a hold taken there.
  const held = useRef<symbol | null>(null);
  const claim = (): symbol | null => {
    if (held.current) return null;
    const mine = Symbol('command');
    held.current = mine;
    setThinking(true);
    return mine;
  };
  const release = (mine: symbol) => {
    if (held.current !== mine) return;
    held.current = null;
    setThinking(false);
  };

  const send = async (raw: string, confirm?: string, files: File[] = [], onRefused?: (index: number, sentence: string) => void) => {
    const text = raw.trim();
    if ((!text && !confirm && files.length === 0) || !client) return false;
    const hold = claim();
    if (!hold) return false;
    const echoId = `u-${Date.now()}`;
    if (text || files.length) setMessages((list) => [...list, { id: echoId, role: 'user', text, localFiles: files }]);
    setInput('');
    const from = org.current;
    try {
      const r = await client.postCommand({ ...(text ? { text } : {}), confirm, context: context() }, files);
      const sent = arr<SentAttachment>(r.sent_attachments);
      if (sent?.length) setMessages((list) => list.map((m) => (m.id === echoId ? { ...m, attachments: sent, localFiles: undefined } : m)));
      handle(r, from);
      return true;
    } catch (err) {
      if (org.current !== from) return false;
      const refused = refusalOf(err, files);
      if (refused && onRefused) {
        // A file the server will not take: not a reply of the Manager. The
        // message is kept for another try and the file leaves the tray.
        setMessages((list) => list.filter((m) => m.id !== echoId));
        setInput(raw);
        onRefused(refused.index, refused.sentence);
        return false;
      }
      fail(err);
      return false;
    } finally {
      release(hold);
    }
  };

  // settle answers an open permission and says what happened: the reply, or
  // why nothing (or nothing useful) came back.
  type Settled = { kind: 'replied'; reply: CommandResult } | { kind: 'busy' } | { kind: 'failed' } | { kind: 'none' };
  const settle = async (messageId: string, p: Permission, answer: 'allow' | 'allow_always' | 'deny'): Promise<Settled> => {
    if (!client || p.status !== 'open') return { kind: 'none' };
    const hold = claim();
    if (!hold) return { kind: 'busy' };
    const status = answer === 'deny' ? 'denied' : answer === 'allow_always' ? 'always' : 'allowed';
    const echo = answer === 'deny' ? 'Deny' : answer === 'allow_always' ? 'Always allow' : 'Allow once';
    const echoId = `u-${Date.now()}`;
    const setPermission = (change: Partial<Permission>) =>
      setMessages((list) => list.map((m) => (m.id === messageId && m.permission ? { ...m, permission: { ...m.permission, ...change } } : m)));
    setPermission({ status, error: undefined });
    setMessages((list) => [...list, { id: echoId, role: 'user', text: echo }]);
    const from = org.current;
    try {
      const reply = await client.postCommand({ permission: { id: p.id, answer }, context: context() });
      // What an "always allow" that stored no rule did, on the card it answered.
      const kept = keptRuleMessage(reply);
      if (kept && org.current === from) setPermission({ settings_rule_kept: { ...(reply.settings_rule_kept as object), message: kept } });
      handle(reply, from);
      return { kind: 'replied', reply };
    } catch (err) {
      // The answer was not given: the card is open again with the reason,
      // and the echo of the answer goes.
      if (org.current === from) {
        setMessages((list) => list.filter((m) => m.id !== echoId));
        setPermission({ status: 'open', error: commandFailureText(err, isPhoneShell()) });
      }
      return { kind: 'failed' };
    } finally {
      release(hold);
    }
  };
  const answerPermission = async (messageId: string, p: Permission, answer: 'allow' | 'allow_always' | 'deny') => {
    await settle(messageId, p, answer);
  };

  const addVoiceMessage = (role: 'user' | 'assistant', text: string) =>
    setMessages((list) => [...list, { id: `${role === 'user' ? 'u' : 'a'}-v-${Date.now()}-${list.length}`, role, text }]);
  // The voice tools answer with a sentence for the voice model: they never
  // wait for a typed command in flight, and they never claim an outcome that
  // did not happen.
  const voiceAsk = async (text: string) => {
    if (!client) return UNREACHABLE;
    const hold = claim();
    if (!hold) return VOICE_STILL_WORKING;
    const from = org.current;
    try {
      const r = await client.postCommand({ text, context: context() });
      handle(r, from);
      return spokenSummary(r as Parameters<typeof spokenSummary>[0]);
    } catch (err) {
      // The chat shows the failure as it would for a typed request; the
      // voice model is told it too.
      if (org.current === from) fail(err);
      return `That didn't go through. ${errorText(err, 'Try again.')}`;
    } finally {
      release(hold);
    }
  };
  const messagesRef = useRef(messages);
  messagesRef.current = messages;
  const voiceAnswer = async (answer: 'allow' | 'deny') => {
    const open = [...messagesRef.current].reverse().find((m) => m.permission?.status === 'open');
    if (!open?.permission) return VOICE_NOTHING_WAITING;
    const out = await settle(open.id, open.permission, answer);
    return voicePermissionText(out);
  };

  const value: ConversationValue = {
    managerName: manager.name,
    managerSeed: manager.seed,
    messages,
    cards,
    rememberCard,
    input,
    setInput,
    thinking,
    send,
    answerPermission,
    addVoiceMessage,
    voiceAsk,
    voiceAnswer,
    setForm: (f) => {
      form.current = f;
    },
  };
  return <Ctx.Provider value={value}>{children}</Ctx.Provider>;
}
