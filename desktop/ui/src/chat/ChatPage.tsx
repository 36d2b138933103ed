// The chat page: every conversation the person has (the manager, single
// agents, channels, task threads) in one list, the open one beside it, and
// the details of the open agent or task on wide screens.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode, type RefObject } from 'react';
import { Link, useSearchParams } from 'react-router';
import { Bot, Check, ChevronsLeft, ChevronsRight, Info, Loader2, Menu, Plus, X } from 'lucide-react';
import { useOrganizations } from '../app/auth';
import { useAgentsData } from '../app/agentsData';
import { useServerClient } from '../app/server';
import { TaskRow, type TaskEntry } from '../components/blocks/TaskRow';
import { Avatar } from '../components/portraits/Avatar';
import type { Agent, ServerClient } from '../lib/server';
import type { TaskListEntry } from '../lib/answers';
import { TradingCard } from '../roster/TradingCard';
import { isManager, roleLabel } from '../roster/vocabulary';
import { TaskDrawer } from '../tasks/TaskDrawer';
import { AgentChat } from './AgentChat';
import { ChannelChat, ChannelEditor } from './ChannelChat';
import { channelOf, membersOf, str, taskMarker, unreadAfter, type ChannelRecord, type Marker } from './channelLogic';
import { useAlbumIdle, useChannels, useChatTasks } from './chatData';
import { ManagerPanel } from './ManagerPanel';
import { TaskThread } from './TaskThread';
import { VaskLiveConnection } from './vaskLink';
import { readStored, writeStored } from '../lib/storage';

export { AgentChat };

const SIDEBAR_KEY = 'murvo.chat.sidebarCollapsed';
const INFO_KEY = 'murvo.chat.infoOpen';

const stored = (key: string) => readStored(key);
const store = (key: string, v: string) => writeStored(key, v);

function useMedia(query: string): boolean {
  const get = () => (typeof window !== 'undefined' && window.matchMedia ? window.matchMedia(query).matches : false);
  const [on, setOn] = useState(get);
  useEffect(() => {
    if (!window.matchMedia) return;
    const m = window.matchMedia(query);
    const f = () => setOn(m.matches);
    m.addEventListener('change', f);
    f();
    return () => m.removeEventListener('change', f);
  }, [query]);
  return on;
}

// useWidth: the element's width, followed across resizes; read before the
// first paint so the layout never flickers from one arrangement to the other.
function useWidth(ref: RefObject<HTMLElement | null>): number {
  const [width, setWidth] = useState(0);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    setWidth(el.getBoundingClientRect().width);
    if (typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(([e]) => setWidth(e.contentRect.width));
    ro.observe(el);
    return () => ro.disconnect();
  }, [ref]);
  return width;
}

// The details dock beside the conversation only while the messages keep at
// least MESSAGE_MIN pixels; with less room (the window's smallest size with
// the sidebar and the conversation list open) they give way, and their
// button opens them over the messages instead.
const DETAILS_WIDTH = 300;
const MESSAGE_MIN = 480;

type Selection = { kind: 'manager' } | { kind: 'agent'; id: string } | { kind: 'channel'; id: string } | { kind: 'task'; id: string };

const TONE: Record<Marker['tone'], string> = {
  available: 'var(--tone-success)',
  working: 'var(--tone-info)',
  complete: 'var(--card-muted)',
  attention: 'var(--tone-attention)',
};

function Dot({ marker }: { marker: Marker }) {
  const big = marker.tone === 'attention';
  return (
    <span
      role="img"
      aria-label={marker.label}
      title={marker.label}
      className={`inline-block shrink-0 rounded-full ${big ? 'h-2.5 w-2.5 ring-4 ring-[var(--tone-attention-soft)]' : 'h-2 w-2'}`}
      style={{ background: TONE[marker.tone] }}
    />
  );
}

function TaskPortraits({ task, agents }: { task: TaskListEntry; agents: Agent[] }) {
  const ids = Array.isArray(task.agent_ids) ? task.agent_ids.map(str) : [];
  const mine = ids.map((id) => agents.find((a) => a.ID === id)).filter((a): a is Agent => !!a);
  if (taskMarker(task).tone === 'complete') return <Check size={18} aria-hidden className="shrink-0 text-[var(--card-muted)]" />;
  if (mine.length === 0) return <span className="inline-block h-6 w-6 shrink-0 rounded-full border border-dashed border-[var(--card-border)]" />;
  if (mine.length === 1) return <Avatar variant="bot" name={mine[0].Name} seed={mine[0].PortraitSeed} size={24} />;
  const shown = mine.length > 4 ? mine.slice(0, 3) : mine;
  return (
    <span className="grid h-6 w-6 shrink-0 grid-cols-2 gap-px">
      {shown.map((a) => <Avatar key={a.ID} variant="bot" name={a.Name} seed={a.PortraitSeed} size={11} />)}
      {mine.length > 4 && <span className="flex items-center justify-center rounded bg-[var(--card-subtle)] text-[7px]">+{mine.length - 3}</span>}
    </span>
  );
}

function Row({ selected, onClick, label, title, children }: { selected: boolean; onClick: () => void; label: string; title?: string; children: ReactNode }) {
  return (
    <button type="button" aria-label={label} title={title} aria-pressed={selected} onClick={onClick} className={`flex w-full items-center gap-2 rounded-md px-2 py-1.5 text-left text-sm ${selected ? 'bg-[var(--card-subtle)]' : 'hover:bg-[var(--card-subtle)]'}`}>
      {children}
    </button>
  );
}

export function ConversationDetails({
  onClose, manager, task, agents, onOpenTask, floating = false,
}: {
  onClose: () => void;
  floating?: boolean;
  manager: { name: string; agent: Agent | null } | null;
  task: TaskListEntry | null;
  agents: Agent[];
  onOpenTask: (task: TaskListEntry) => void;
}) {
  const a = manager?.agent ?? null;
  const ids = task && Array.isArray(task.agent_ids) ? task.agent_ids.map(str) : [];
  const taskAgents = ids.map((id) => agents.find((x) => x.ID === id)).filter((x): x is Agent => !!x);
  const drive = task ? str(task.DriveID ?? task.drive_id) : '';
  const lead = !a || isManager(a.Role, a.Description);
  const fact = (k: string, v: ReactNode) => (
    <div key={k} className="flex justify-between gap-2 text-xs">
      <span className="text-[var(--card-muted)]">{k}</span>
      <span>{v}</span>
    </div>
  );
  return (
    <aside
      aria-label="Conversation details"
      className={`flex shrink-0 flex-col gap-3 overflow-y-auto border-l border-[var(--card-border)] p-4 ${floating ? 'absolute inset-y-0 right-0 z-20 bg-[var(--page-bg)] shadow-2xl' : ''}`}
      style={{ width: DETAILS_WIDTH }}
    >
      <div className="flex items-center">
        <h2 className="flex-1 text-sm font-semibold">{task ? 'Task details' : 'Agent details'}</h2>
        <button type="button" aria-label="Close conversation details" onClick={onClose} className="rounded-md p-1 hover:bg-[var(--card-subtle)]">
          <X size={14} aria-hidden />
        </button>
      </div>
      {manager && (
        <TradingCard
          seed={a?.PortraitSeed ?? manager.name}
          name={manager.name}
          role={roleLabel(a?.Role ?? 'manager')}
          lead={lead && (!a || a.Role === 'manager' || str(a.Description).includes('central AI operator'))}
          facts={[...(a?.Model ? [fact('Model', str(a.Model))] : []), fact('Conversation', 'Direct message')]}
          footer={str(a?.Description) || (a ? '' : 'Plans work, staffs it from your agents, and fills in for any role no agent holds.')}
          width={260}
        />
      )}
      {task && (
        <>
          <TaskRow task={task as TaskEntry} onOpen={() => onOpenTask(task)} />
          {fact('Runs on', str(task.Placement) === 'cloud' ? 'Cloud' : 'This computer')}
          {drive && (
            <div className="flex justify-between text-xs">
              <span className="text-[var(--card-muted)]">Drive</span>
              <Link to={`/drives/${encodeURIComponent(drive)}`} className="text-[var(--color-accent)]"> Open drive</Link>
            </div>
          )}
          <h3 className="text-xs font-semibold">Assigned agents</h3>
          {taskAgents.length === 0 ? (
            <p className="text-xs text-[var(--card-muted)]">Agents join this task when its plan is approved.</p>
          ) : (
            taskAgents.map((x) => (
              <div key={x.ID} className="flex items-center gap-2 text-sm">
                <Avatar variant="bot" name={x.Name} seed={x.PortraitSeed} size={24} />
                <span>{x.Name}</span>
                <span className="text-xs text-[var(--card-muted)]">{roleLabel(x.Role)}</span>
              </div>
            ))
          )}
        </>
      )}
    </aside>
  );
}

// useChatAgents: the organisation's active agents (the roster's shared
// read), with the manager told apart from the others.
function useChatAgents(client: ServerClient | null) {
  const { activeOrgId } = useOrganizations();
  const { agents, loading } = useAgentsData(client, activeOrgId);
  const manager = agents.find((a) => isManager(a.Role, a.Description)) ?? null;
  const others = agents.filter((a) => a !== manager).sort((a, b) => a.Name.localeCompare(b.Name));
  return { agents, loading, manager, managerName: manager?.Name ?? 'Fenwy Manager', others };
}

// Matches: what the search leaves of each group.
const matcher = (q: string) => (s: string) => !q || s.toLowerCase().includes(q);

// AgentGroup: the sidebar's manager and agents, each with whether it works
// on a task now (the album's idle flags).
function AgentGroup({ client, q, compact, selected, onPick }: {
  client: ServerClient | null;
  q: string;
  compact: boolean;
  selected: Selection;
  onPick: (s: Selection) => void;
}) {
  const { manager, managerName, others } = useChatAgents(client);
  const idle = useAlbumIdle(client);
  const match = matcher(q);
  const showManager = match(managerName);
  const shownOthers = others.filter((a) => match(a.Name));
  if (!showManager && shownOthers.length === 0) return null;
  return (
    <div role="group" aria-label="Agents" className="flex flex-col gap-0.5">
      {!compact && <h2 className="px-1 text-xs text-[var(--card-muted)]">Agents</h2>}
      {showManager && (
        <Row selected={selected.kind === 'manager'} onClick={() => onPick({ kind: 'manager' })} label={managerName}>
          {manager ? <Avatar variant="bot" name={manager.Name} seed={manager.PortraitSeed} size={24} /> : <Bot size={18} aria-hidden />}
          {!compact && <span className="flex-1 truncate">{managerName}</span>}
          {!compact && managerName !== roleLabel('manager') && <span className="text-xs text-[var(--card-muted)]">{roleLabel('manager')}</span>}
          <Dot marker={{ tone: 'available', label: 'Available' }} />
        </Row>
      )}
      {shownOthers.map((a) => (
        <Row key={a.ID} selected={selected.kind === 'agent' && selected.id === a.ID} onClick={() => onPick({ kind: 'agent', id: a.ID })} label={`Talk to ${a.Name}, ${roleLabel(a.Role)}`}>
          <Avatar variant="bot" name={a.Name} seed={a.PortraitSeed} size={24} />
          {!compact && <span className="flex-1 truncate">{a.Name}</span>}
          {!compact && <span className="text-xs text-[var(--card-muted)]">{roleLabel(a.Role)}</span>}
          <Dot marker={idle[a.ID] === false ? { tone: 'working', label: 'Working on a task' } : { tone: 'available', label: 'Available' }} />
        </Row>
      ))}
    </div>
  );
}

// ChannelGroup: the sidebar's channels with their members' portraits, and
// the way to make a new one.
function ChannelGroup({ client, q, compact, openId, onOpen, onNew }: {
  client: ServerClient | null;
  q: string;
  compact: boolean;
  openId: string | null;
  onOpen: (id: string) => void;
  onNew: () => void;
}) {
  const { agents } = useChatAgents(client);
  const { channels: all } = useChannels(client);
  const channels = all.filter((c) => matcher(q)(c.name));
  const offerFirst = all.length === 0 && q === '';
  return (
    <div role="group" aria-label="Channels" className="flex flex-col gap-0.5">
      <div className="flex items-center px-1">
        {!compact && <h2 className="flex-1 text-xs text-[var(--card-muted)]">Channels</h2>}
        {!compact && (
          <button type="button" aria-label="New channel" title="New channel" onClick={onNew} className="rounded p-0.5 hover:bg-[var(--card-subtle)]">
            <Plus size={13} aria-hidden />
          </button>
        )}
      </div>
      {channels.map((c) => {
        const m = membersOf(c, agents);
        return (
          <Row key={c.id} selected={openId === c.id} onClick={() => onOpen(c.id)} label={`${c.name}, a channel with ${m.slice(0, 3).map((a) => a.Name).join(', ')}`}>
            {m.length >= 2 ? (
              <span className="flex -space-x-2">
                {m.slice(0, 2).map((a) => <Avatar key={a.ID} variant="bot" name={a.Name} seed={a.PortraitSeed} size={18} />)}
              </span>
            ) : (
              <Avatar variant="bot" name={m[0]?.Name ?? c.name} seed={m[0]?.PortraitSeed} size={24} />
            )}
            {!compact && <span className="flex-1 truncate">{c.name}</span>}
            {!compact && <span className="text-xs text-[var(--card-muted)]">{m.length}</span>}
          </Row>
        );
      })}
      {offerFirst && !compact && (
        <button type="button" onClick={onNew} className="px-2 py-1 text-left text-xs text-[var(--color-accent)]">
          Put several agents in one conversation
        </button>
      )}
    </div>
  );
}

// TaskGroups: the sidebar's tasks, those with a channel (each with its
// marker: what waits for the person, else new messages) and those without one
// yet, each with the button that makes its channel.
function TaskGroups({ client, q, compact, openId, unread, creating, onOpen, onCreateChannel }: {
  client: ServerClient | null;
  q: string;
  compact: boolean;
  openId: string | null;
  unread: Set<string>;
  creating: string | null;
  onOpen: (t: TaskListEntry) => void;
  onCreateChannel: (id: string) => void;
}) {
  const { agents } = useChatAgents(client);
  const { tasks: all } = useChatTasks(client);
  const match = matcher(q);
  const tasks = all.filter((t) => str(t.VaskChannelID) !== '' && match(str(t.Title)));
  const pending = all.filter((t) => str(t.VaskChannelID) === '' && str(t.Status) !== 'queued' && match(str(t.Title)));
  return (
    <>
      {tasks.length > 0 && (
        <div role="group" aria-label="Tasks" className="flex flex-col gap-0.5">
          {!compact && <h2 className="px-1 text-xs text-[var(--card-muted)]">Tasks</h2>}
          {tasks.map((t) => {
            const id = str(t.ID);
            const base = taskMarker(t);
            const isOpen = openId === id;
            const marker: Marker | null = base.tone === 'attention' ? base : unread.has(str(t.VaskChannelID)) && !isOpen ? { tone: 'working', label: 'New messages' } : null;
            const label = `${str(t.Title)} · ${(marker ?? base).label}`;
            return (
              <Row key={id} selected={isOpen} onClick={() => onOpen(t)} label={label} title={label}>
                <TaskPortraits task={t} agents={agents} />
                {!compact && <span className="flex-1 truncate">{str(t.Title)}</span>}
                {marker && <Dot marker={marker} />}
              </Row>
            );
          })}
        </div>
      )}
      {!compact && pending.length > 0 && (
        <div role="group" aria-label="No channel yet" className="flex flex-col gap-0.5">
          <h2 className="px-1 text-xs text-[var(--card-muted)]">No channel yet</h2>
          {pending.map((t) => {
            const id = str(t.ID);
            return (
              <div key={id} className="flex items-center gap-2 px-2 py-1 text-sm">
                <span className="flex-1 truncate">{str(t.Title)}</span>
                <button type="button" disabled={creating === id} onClick={() => onCreateChannel(id)} className="inline-flex items-center gap-1 rounded-md border border-[var(--card-border)] px-2 py-0.5 text-xs disabled:opacity-50">
                  {creating === id && <Loader2 size={11} className="animate-spin" aria-hidden />}
                  Create
                </button>
              </div>
            );
          })}
        </div>
      )}
    </>
  );
}

export function ChatPage() {
  const { client } = useServerClient();
  const { agents, loading: agentsLoading, manager, managerName, others } = useChatAgents(client);
  const [params, setParams] = useSearchParams();
  const [selected, setSelected] = useState<Selection>({ kind: 'manager' });
  const [search, setSearch] = useState('');
  const [editor, setEditor] = useState<'closed' | 'new' | ChannelRecord>('closed');
  const [unread, setUnread] = useState<Set<string>>(() => new Set());
  const [creating, setCreating] = useState<string | null>(null);
  const [collapsed, setCollapsed] = useState(() => stored(SIDEBAR_KEY) === '1');
  const [infoOpen, setInfoOpen] = useState(() => stored(INFO_KEY) !== '0');
  // Over the messages, the details are opened for the moment, not stored.
  const [infoOver, setInfoOver] = useState(false);
  const pageRef = useRef<HTMLDivElement>(null);
  const pageWidth = useWidth(pageRef);
  const [drawerOpen, setDrawerOpen] = useState(false);
  const [taskDrawer, setTaskDrawer] = useState<string | null>(null);
  const [threadTask, setThreadTask] = useState<string | null>(null);
  const small = useMedia('(max-width: 767px)');
  const wide = useMedia('(min-width: 1024px)');
  useEffect(() => {
    document.title = 'Chat · Fenwy';
  }, []);

  // The tasks, the album and the channels are shared reads (the board and
  // the roster read the same routes), reloaded by the data layer on their
  // events; a failed read keeps what is shown. Each part of the page reads
  // the ones it shows.
  const { tasks, loaded: tasksLoaded, reload: loadTasks } = useChatTasks(client);
  const { channels, put: putChannel, drop: dropChannel } = useChannels(client);
  const withChannel = tasks.filter((t) => str(t.VaskChannelID) !== '');
  const withoutChannel = tasks.filter((t) => str(t.VaskChannelID) === '' && str(t.Status) !== 'queued');

  // The task thread shows the chosen task, else the first with a channel.
  const openTaskId = selected.kind === 'task' ? selected.id : threadTask ?? str(withChannel[0]?.ID ?? '');
  const openTask = tasks.find((t) => str(t.ID) === openTaskId) ?? null;
  const openChannel = openTask ? str(openTask.VaskChannelID) || null : null;

  // Unread markers: one page-wide connection watches every channel.
  const openRef = useRef<string | null>(null);
  openRef.current = selected.kind === 'task' ? openChannel : null;
  useEffect(() => {
    const live = new VaskLiveConnection((e) => setUnread((s) => unreadAfter(s, e, openRef.current)), () => undefined);
    live.connect();
    return () => live.close();
  }, []);

  const createChannelFor = useCallback(
    async (id: string) => {
      if (!client) return;
      setCreating(id);
      try {
        await client.request(`/tasks/${encodeURIComponent(id)}/channel`, { method: 'POST' });
        await loadTasks();
        setSelected({ kind: 'task', id });
      } catch {
        // the button comes back; nothing else to say
      } finally {
        setCreating(null);
      }
    },
    [client, loadTasks],
  );
  const openTaskConversation = (t: TaskListEntry) => {
    const id = str(t.ID);
    setSelected({ kind: 'task', id });
    setThreadTask(id);
    const ch = str(t.VaskChannelID);
    if (ch) setUnread((s) => (s.has(ch) ? new Set([...s].filter((x) => x !== ch)) : s));
    setDrawerOpen(false);
  };

  // "?task=" and "?agent=" are read once their lists are known, then dropped.
  const askedTask = params.get('task');
  const askedAgent = params.get('agent');
  useEffect(() => {
    if (!askedTask || !tasksLoaded) return;
    const next = new URLSearchParams(params);
    next.delete('task');
    setParams(next, { replace: true });
    const t = tasks.find((x) => str(x.ID) === askedTask);
    if (!t) return;
    openTaskConversation(t);
    if (!str(t.VaskChannelID)) void createChannelFor(askedTask);
  }, [askedTask, tasksLoaded]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => {
    if (!askedAgent || agentsLoading) return;
    if (manager && askedAgent === manager.ID) setSelected({ kind: 'manager' });
    else if (others.some((a) => a.ID === askedAgent)) setSelected({ kind: 'agent', id: askedAgent });
    const next = new URLSearchParams(params);
    next.delete('agent');
    setParams(next, { replace: true });
  }, [askedAgent, agentsLoading]); // eslint-disable-line react-hooks/exhaustive-deps

  const q = search.trim().toLowerCase();
  const match = matcher(q);
  const nothing =
    q !== '' && !match(managerName) && !others.some((a) => match(a.Name)) && !channels.some((c) => match(c.name)) && !withChannel.some((t) => match(str(t.Title))) && !withoutChannel.some((t) => match(str(t.Title)));
  const compact = collapsed && !small;
  const docks = pageWidth - (small ? 0 : compact ? 68 : 280) - DETAILS_WIDTH >= MESSAGE_MIN;

  const openAgent = selected.kind === 'agent' ? others.find((a) => a.ID === selected.id) ?? null : null;
  const openChan = selected.kind === 'channel' ? channels.find((c) => c.id === selected.id) ?? null : null;
  const pick = (s: Selection) => {
    setSelected(s);
    setDrawerOpen(false);
  };

  // Opened over the messages, the details close when another conversation
  // opens or when there is room to dock them again.
  const selectionKey = selected.kind === 'manager' ? 'manager' : `${selected.kind}:${selected.id}`;
  useEffect(() => setInfoOver(false), [selectionKey, docks]);
  const detailsShown = docks ? infoOpen : infoOver;
  const setShown = (open: boolean) => {
    if (!docks) return setInfoOver(open);
    store(INFO_KEY, open ? '1' : '0');
    setInfoOpen(open);
  };

  const detailsToggle = wide && !openChan ? (
    <button
      type="button"
      title="Details"
      aria-label={detailsShown ? 'Hide conversation details' : 'Show conversation details'}
      aria-pressed={detailsShown}
      onClick={() => setShown(!detailsShown)}
      className="rounded-md p-1.5 hover:bg-[var(--card-subtle)]"
    >
      <Info size={15} aria-hidden />
    </button>
  ) : undefined;

  let main: ReactNode;
  let details: { manager: { name: string; agent: Agent | null } | null; task: TaskListEntry | null } | null = null;
  if (selected.kind === 'manager') {
    main = <ManagerPanel headerAction={detailsToggle} />;
    details = { manager: { name: managerName, agent: manager }, task: null };
  } else if (openAgent) {
    main = <AgentChat key={openAgent.ID} agent={openAgent} headerAction={detailsToggle} />;
    details = { manager: { name: openAgent.Name, agent: openAgent }, task: null };
  } else if (openChan) {
    main = <ChannelChat key={openChan.id} channel={openChan} agents={agents} onEdit={() => setEditor(openChan)} />;
  } else {
    main = <TaskThread task={openTask} reloadTasks={() => void loadTasks()} manager={manager} managerName={managerName} loaded={tasksLoaded} agents={agents} headerAction={detailsToggle} />;
    details = openTask ? { manager: null, task: openTask } : null;
  }

  const list = (
    <nav aria-label="Conversations" className={`flex h-full shrink-0 flex-col gap-3 overflow-y-auto border-r border-[var(--card-border)] bg-[var(--card-surface)] p-3 ${compact ? 'w-[68px]' : 'w-[280px]'}`}>
      <div className="flex items-center gap-2">
        {!compact && <h1 className="flex-1 text-sm font-semibold">Conversations</h1>}
        <button
          type="button"
          aria-label={collapsed && !small ? 'Expand session sidebar' : 'Collapse session sidebar'}
          onClick={() => {
            if (small) return setDrawerOpen(false);
            store(SIDEBAR_KEY, collapsed ? '0' : '1');
            setCollapsed(!collapsed);
          }}
          className="rounded-md p-1 hover:bg-[var(--card-subtle)]"
        >
          {compact ? <ChevronsRight size={15} aria-hidden /> : <ChevronsLeft size={15} aria-hidden />}
        </button>
      </div>
      {!compact && (
        <input aria-label="Search conversations" placeholder="Search conversations…" value={search} onChange={(e) => setSearch(e.target.value)} className="rounded-md border border-[var(--card-border)] bg-transparent px-2 py-1 text-sm" />
      )}
      <AgentGroup client={client} q={q} compact={compact} selected={selected} onPick={pick} />
      <ChannelGroup
        client={client}
        q={q}
        compact={compact}
        openId={selected.kind === 'channel' ? selected.id : null}
        onOpen={(id) => pick({ kind: 'channel', id })}
        onNew={() => setEditor('new')}
      />
      <TaskGroups
        client={client}
        q={q}
        compact={compact}
        openId={selected.kind === 'task' ? selected.id : null}
        unread={unread}
        creating={creating}
        onOpen={openTaskConversation}
        onCreateChannel={(id) => void createChannelFor(id)}
      />
      {!compact && nothing && <p className="text-sm text-[var(--card-muted)]">No matching conversations.</p>}
      {!compact && q === '' && tasksLoaded && !agentsLoading && withChannel.length === 0 && <p className="text-xs text-[var(--card-muted)]">No tasks yet. Describe what you'd like to do.</p>}
    </nav>
  );

  return (
    <div ref={pageRef} className="relative flex h-full">
      {small ? (
        drawerOpen && (
          <div className="fixed inset-0 z-40 flex">
            {list}
            <button type="button" aria-label="Close conversations" className="flex-1 bg-black/40" onClick={() => setDrawerOpen(false)} />
          </div>
        )
      ) : (
        list
      )}
      <div className="flex min-w-0 flex-1 flex-col">
        {small && (
          <button type="button" aria-label="Open conversations" onClick={() => setDrawerOpen(true)} className="flex items-center gap-1 border-b border-[var(--card-border)] px-3 py-2 text-sm">
            <Menu size={14} aria-hidden /> Conversations
          </button>
        )}
        <div className="flex min-h-0 flex-1">{main}</div>
      </div>
      {wide && detailsShown && !openChan && details && (details.manager || details.task) && (
        <ConversationDetails floating={!docks} onClose={() => setShown(false)} manager={details.manager} task={details.task} agents={agents} onOpenTask={(t) => setTaskDrawer(str(t.ID))} />
      )}
      <ChannelEditor
        isOpen={editor !== 'closed'}
        channel={editor === 'closed' || editor === 'new' ? null : editor}
        agents={agents}
        onClose={() => setEditor('closed')}
        onSaved={(raw) => {
          const c = channelOf(raw);
          setEditor('closed');
          putChannel(c);
          setSelected({ kind: 'channel', id: c.id });
        }}
        onDeleted={() => {
          const gone = editor !== 'closed' && editor !== 'new' ? editor.id : '';
          setEditor('closed');
          dropChannel(gone);
          setSelected({ kind: 'manager' });
        }}
      />
      <TaskDrawer client={client} taskId={taskDrawer} onClose={() => setTaskDrawer(null)} onChanged={() => void loadTasks()} />
    </div>
  );
}
