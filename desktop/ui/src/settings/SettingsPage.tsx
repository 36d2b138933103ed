// The settings page: connections, MCP tool servers with a permission per
// write tool, the cloud link, notifications and the demo switch; and the
// first-run question of where agent work is kept.
import { useCallback, useEffect, useState, type ReactNode } from 'react';
import { ChevronDown, ChevronRight, Loader2, Play, Trash2 } from 'lucide-react';
import { useQueryClient } from '@tanstack/react-query';
import { useOrganizations } from '../app/auth';
import { useServerRead } from '../app/serverData';
import { setDemoFeatures, useDemoFeatures } from '../app/nav';
import { useServerClient } from '../app/server';
import { deniedText, usePermission } from '../app/Notifications';
import { ActionsMenu } from '../components/blocks/ActionsMenu';
import { useCloudStatus } from '../components/blocks/placement';
import { toneSoft, type Tone } from '../components/blocks/taskStatus';
import { confirm } from '../components/ConfirmDialog';
import { Switch } from '../components/controls';
import { Modal } from '../components/Modal';
import { SelectMenu } from '../components/SelectMenu';
import { bridge } from '../lib/bridge';
import { errorText } from '../lib/errors';
import { isDesktopApp, isDesktopWebView } from '../lib/runMode';
import type { Integration, IntegrationConnection } from '../lib/answers';
import type { McpServer, McpTool } from '../lib/answers';
import { PageShell } from '../pages/PageShell';
import { PhonePairingCard } from './PhonePairingCard';
import { VoiceCard } from './VoiceCard';
import { PREFS_EVENT, SOUND_KEY, notificationsApi, notificationsOn, playSound, prefOn, soundsOn, type NotificationPrefs } from './notifications';
import { pushPossible, renewPush, requestPermission, unregisterPush } from './push';
import {
  CONFIG_ERROR, FALLBACK_INTEGRATIONS, IDENTIFIER_PATTERN, INTEGRATIONS_ROUTE, noteSentence, reloadIntegrations, connectionCount, firstParagraph, githubDetail, mcpIdentifier, mcpStatus, parseConfig,
  parseHeaders, pickedFilesLine, readableTool,
} from './settings';
import { readStored, writeStored } from '../lib/storage';
import { ThisComputer, thisComputer } from '../lib/platformWords';

function Card({ kind, title, status, context, action, busy, children, wide }: { kind: string; title: string; status?: [string, Tone] | null; context?: string; action?: ReactNode; busy?: boolean; children?: ReactNode; wide?: boolean }) {
  return (
    <section aria-label={title} data-kind={kind} className={`rounded-xl border border-[var(--card-border)] bg-[var(--card-surface)] p-4 ${wide ? '@2xl:col-span-2' : ''}`}>
      <div className="flex items-center gap-2">
        <span className="text-xs uppercase tracking-wide text-[var(--card-muted)]">{kind}</span>
        {busy && <Loader2 size={12} className="animate-spin" aria-hidden />}
        {status && (
          <span data-testid={`${kind}-status`} className="rounded-full px-2 py-0.5 text-xs font-medium" style={toneSoft(status[1])}>
            {status[0]}
          </span>
        )}
        <span className="ml-auto">{action}</span>
      </div>
      <h2 className="mt-1 font-medium">{title}</h2>
      {context && <p className="mt-0.5 text-sm text-[var(--card-muted)]">{context}</p>}
      <div className="mt-3 text-sm">{children}</div>
    </section>
  );
}

function Row({ label, hint, children }: { label: string; hint?: string; children: ReactNode }) {
  return (
    <div className="flex items-center gap-3 border-t border-[var(--card-border)] py-2 first:border-t-0">
      <div className="min-w-0 flex-1">
        <div className="font-medium">{label}</div>
        {hint && <div className="text-xs text-[var(--card-muted)]">{hint}</div>}
      </div>
      {children}
    </div>
  );
}

const btn = 'rounded-md border border-[var(--card-border)] px-2.5 py-1 text-xs disabled:opacity-50';
const primary = 'rounded-md bg-[var(--color-accent)] px-2.5 py-1 text-xs font-medium text-white disabled:opacity-50';

function openOutside(url: string) {
  window.open(url, '_blank', 'noopener,noreferrer');
}

// accountName: the account a connection is named by, GitHub's account or Google's email.
const accountName = (i: Integration, c: IntegrationConnection) => String((i.id === 'github' ? c.account : c.email) ?? '');

function Connections() {
  const { client } = useServerClient();
  const [error, setError] = useState<string | null>(null);
  const [pending, setPending] = useState<{ id: string; count: number; since: number } | null>(null);
  // While a connection is being finished in the browser the list is read
  // every 4 s until it shows one more account (or five minutes pass).
  const read = useServerRead(
    INTEGRATIONS_ROUTE,
    client,
    async (c) => {
      try {
        return (await c.listIntegrations()).integrations ?? [];
      } catch {
        return FALLBACK_INTEGRATIONS;
      }
    },
    { everyMs: pending ? 4000 : undefined },
  );
  const list = read.data ?? null;
  const { refetch } = read;
  const load = useCallback(async () => {
    if (client) await refetch();
  }, [client, refetch]);
  useEffect(() => {
    const f = () => void load();
    window.addEventListener('focus', f);
    return () => window.removeEventListener('focus', f);
  }, [load]);
  // dataUpdatedAt: an unchanged answer keeps its list, but each read still
  // gets the pending connection's expiry checked.
  const updatedAt = read.dataUpdatedAt;
  useEffect(() => {
    if (!pending) return;
    if (list && connectionCount(list) > pending.count) return setPending(null);
    if (Date.now() - pending.since > 5 * 60000) return setPending(null);
  }, [pending, list, updatedAt]);
  const start = async (i: Integration) => {
    if (!client) return;
    setError(null);
    try {
      if (i.id === 'github') {
        const r = await client.startGitHubConnect();
        if (isDesktopWebView()) await bridge()?.invoke('open_connect', { service: 'github', state: r.state });
        else openOutside(r.url);
      } else {
        const r = await client.startGoogleConnect();
        if (isDesktopWebView()) await bridge()?.invoke('open_connect', { service: 'google', url: r.url });
        else openOutside(String(r.url));
      }
      setPending({ id: i.id, count: connectionCount(list ?? []), since: Date.now() });
    } catch (err) {
      setError(errorText(err, i.id === 'github' ? 'Could not open GitHub' : 'Could not open Google'));
    }
  };
  // The Google file picker: the server's picker page opens in the browser
  // (through the shell inside the app); picked files come back on the next load.
  const [opening, setOpening] = useState(false);
  const [removing, setRemoving] = useState<string | null>(null);
  const choose = async () => {
    if (!client || opening) return;
    setError(null);
    setOpening(true);
    try {
      const r = await client.startGooglePicker();
      if (isDesktopWebView()) await bridge()?.invoke('open_connect', { service: 'google-picker', url: r.url });
      else openOutside(String(r.url));
    } catch (err) {
      setError(errorText(err, 'Could not open the file picker'));
    } finally {
      setOpening(false);
    }
  };
  const unpick = async (id: string) => {
    if (!client) return;
    setError(null);
    setRemoving(id);
    try {
      await client.unpickGoogleFile(id);
      await load();
    } catch (err) {
      setError(errorText(err, 'Could not remove the file'));
    } finally {
      setRemoving(null);
    }
  };
  const google = list?.find((i) => i.id === 'google');
  const googleFiles = (google?.files ?? []).filter((f) => f.id);
  const disconnect = async (i: Integration, c: IntegrationConnection) => {
    if (!client) return;
    const account = accountName(i, c);
    const ok = await confirm({
      title: `Disconnect ${account}?`,
      message:
        i.id === 'github'
          ? 'Agents on your tasks stop reaching its repositories. Fenwy Passport stays installed on GitHub until you uninstall it there.'
          : 'Agents on your tasks stop reaching this Google account, and Fenwy gives up the access Google granted it.',
      confirmLabel: 'Disconnect',
      danger: true,
    });
    if (!ok) return;
    try {
      if (i.id === 'github') await client.disconnectGitHub(Number(c.id));
      else await client.disconnectGoogle(account);
      await load();
    } catch (err) {
      setError(errorText(err, 'Could not disconnect'));
    }
  };
  return (
    <section aria-label="Connections" className="@2xl:col-span-2">
      <h2 className="text-lg font-semibold">Connections</h2>
      <p className="text-sm text-[var(--card-muted)]">Bring your team’s tools into Fenwy.</p>
      <p className="text-sm text-[var(--card-muted)]">Agents never hold these accounts’ passwords or tokens. Fenwy makes each call itself, inside a short-lived passport you approve.</p>
      {list === null ? (
        <p className="mt-2 text-sm">Checking…</p>
      ) : (
        <div className="mt-3 grid grid-cols-1 gap-3 @xl:grid-cols-2">
          {list.map((i) => {
            const conns = i.connections;
            const available = i.available !== false;
            return (
              <div key={i.id} data-integration={i.id} className="rounded-xl border border-[var(--card-border)] bg-[var(--card-surface)] p-4 text-sm">
                <div className="font-medium">{i.name ?? i.id}</div>
                <p className="text-[var(--card-muted)]">
                  {i.id === 'github' ? 'Work on code in the repositories you choose.' : 'Work with your documents, events, and email drafts.'}
                  {!available && noteSentence(i.note)}
                </p>
                {conns.map((c) => {
                  const account = accountName(i, c);
                  return (
                    <div key={account} className="mt-2 flex items-center gap-2">
                      <span className="font-medium">{account}</span>
                      <span className="text-xs text-[var(--card-muted)]">{i.id === 'github' ? githubDetail(c) : 'Drive, Calendar and Gmail drafts'}</span>
                      <span className="ml-auto text-xs text-[var(--tone-success)]">● Connected</span>
                      <button type="button" aria-label={`Disconnect ${account}`} title="Disconnect" onClick={() => void disconnect(i, c)}>
                        <Trash2 size={13} aria-hidden />
                      </button>
                    </div>
                  );
                })}
                {pending?.id === i.id && (
                  <p className="mt-2 text-xs">
                    <Loader2 size={12} className="inline animate-spin" aria-hidden /> Finish on {i.id === 'github' ? 'GitHub' : 'Google'} in your browser. This updates when you’re done.
                  </p>
                )}
                <div className="mt-3 flex items-center">
                  <span className="text-xs text-[var(--card-muted)]">{conns.length ? `${conns.length} connected` : 'No account connected'}</span>
                  <button type="button" disabled={!available} title={available ? undefined : (i.note ?? '')} onClick={() => void start(i)} className={`ml-auto ${available && conns.length === 0 ? primary : btn}`}>
                    {conns.length ? 'Add account' : i.id === 'github' ? 'Install on GitHub' : 'Connect Google'}
                  </button>
                </div>
              </div>
            );
          })}
        </div>
      )}
      {google && google.connections.length > 0 && (
        <div role="group" aria-label="Drive files shared with Fenwy" className="mt-3 rounded-xl border border-[var(--card-border)] bg-[var(--card-surface)] p-4 text-sm">
          <div className="flex items-center gap-2">
            <span className="min-w-0 flex-1">{pickedFilesLine(googleFiles.length)}</span>
            <button
              type="button"
              disabled={google.picker !== true || opening}
              title={google.picker === true ? undefined : 'The file picker is not configured on this server'}
              onClick={() => void choose()}
              className={btn}
            >
              {opening ? 'Opening…' : 'Choose files'}
            </button>
          </div>
          {googleFiles.length > 0 && (
            <ul className="mt-2">
              {googleFiles.map((f) => (
                <li key={f.id} className="flex items-center gap-2 border-t border-[var(--card-border)] py-1.5 first:border-t-0">
                  <span className="min-w-0 flex-1 truncate" title={f.name || f.id}>{f.name || f.id}</span>
                  <button type="button" aria-label={`Remove ${f.name || f.id}`} disabled={removing === f.id} onClick={() => void unpick(f.id)} className={btn}>
                    Remove
                  </button>
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
      {error && <p role="alert" className="mt-2 text-sm text-[var(--tone-danger)]">{error}</p>}
      <p className="mt-2 text-xs text-[var(--card-muted)]"> Connections make services available. Passports control what agents can do.</p>
    </section>
  );
}

const POLICIES = [
  { value: 'allow', label: 'Always allow', description: 'Runs without asking' },
  { value: 'ask', label: 'Ask first', description: 'Allow once, always allow or deny, each time' },
  { value: 'deny', label: 'Block', description: 'Never runs' },
];

function AddServerForm({ onAdded, onCancel }: { onAdded: (s: McpServer) => void; onCancel: () => void }) {
  const { client } = useServerClient();
  const [name, setName] = useState('');
  const [id, setId] = useState('');
  const [idEdited, setIdEdited] = useState(false);
  const [url, setUrl] = useState('');
  const [headers, setHeaders] = useState('');
  const [json, setJson] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const identifier = idEdited ? id : mcpIdentifier(name);
  const useConfig = () => {
    const c = parseConfig(json ?? '');
    if (!c) return setError(CONFIG_ERROR);
    setName(c.name);
    setIdEdited(false);
    setUrl(c.url);
    setHeaders(c.headers);
    setJson(null);
    setError(null);
  };
  const add = async (e: React.FormEvent) => {
    e.preventDefault();
    if (!client) return;
    setBusy(true);
    setError(null);
    try {
      const r = await client.addMcpServer({ name: identifier, label: name.trim(), url: url.trim(), headers: parseHeaders(headers) });
      onAdded(r);
    } catch (err) {
      setError(errorText(err, "Couldn't add the server. Check the URL and try again."));
    } finally {
      setBusy(false);
    }
  };
  const field = 'w-full rounded-md border border-[var(--card-border)] bg-transparent px-2 py-1';
  return (
    <form onSubmit={(e) => void add(e)} aria-label="Add an MCP server" className="mb-3 space-y-2 rounded-lg border border-[var(--card-border)] p-3">
      <div className="flex items-center">
        <h3 className="font-medium">Add an MCP server</h3>
        <button type="button" className="ml-auto text-xs text-[var(--color-accent)]" onClick={() => (setJson(json === null ? '' : null), setError(null))}>
          {json === null ? 'Paste a JSON config' : 'Fill in fields instead'}
        </button>
      </div>
      {json !== null ? (
        <>
          <textarea aria-label="JSON config" rows={7} value={json} onChange={(e) => setJson(e.target.value)} className={`${field} font-mono text-xs`} placeholder={'{\n  "mcpServers": {\n    "acme_tracker": {\n      "url": "https://tracker.example.com/mcp",\n      "headers": { "Authorization": "Bearer …" }\n    }\n  }\n}'} />
          <button type="button" className={primary} onClick={useConfig}>
            Use this config
          </button>
        </>
      ) : (
        <>
          <label className="block">
            Name
            <input required value={name} onChange={(e) => setName(e.target.value)} placeholder="Acme Tracker" className={field} />
          </label>
          <label className="block">
            Identifier
            <input required pattern={IDENTIFIER_PATTERN} title="2–32 lowercase letters, digits or underscores, starting with a letter" value={identifier} onChange={(e) => (setIdEdited(true), setId(e.target.value))} placeholder="acme_tracker" className={`${field} font-mono`} />
          </label>
          <label className="block">
            URL
            <input required type="url" value={url} onChange={(e) => setUrl(e.target.value)} placeholder="https://tracker.example.com/mcp" className={field} />
          </label>
          <label className="block">
            Headers <span className="text-[var(--card-muted)]">— optional, one per line</span>
            <textarea value={headers} onChange={(e) => setHeaders(e.target.value)} placeholder="Authorization: Bearer …" className={`${field} font-mono text-xs`} />
          </label>
          <p className="text-xs text-[var(--card-muted)]">Streamable HTTP servers. Header values stay on this machine and aren't shown again.</p>
          <div className="flex gap-2">
            <button type="submit" disabled={busy} className={primary}>
              {busy && <Loader2 size={12} className="mr-1 inline animate-spin" aria-hidden />}Add server
            </button>
            <button type="button" className={btn} onClick={onCancel}>
              Cancel
            </button>
          </div>
        </>
      )}
      {error && <p role="alert" className="text-xs text-[var(--tone-danger)]">{error}</p>}
    </form>
  );
}

const REMOVE_FAILED = "Couldn't remove the server. Try again.";

function ServerCard({ server, busy, onAction }: { server: McpServer; busy: boolean; onAction: (f: () => Promise<McpServer | null>, failure?: string) => void }) {
  const { client } = useServerClient();
  const name = server.name;
  const label = server.label || name;
  const key = `murvo.settings.mcp.${name}.open`;
  const [open, setOpen] = useState(() => readStored(key) === '1');
  const flip = () => setOpen((o) => (writeStored(key, o ? '0' : '1'), !o));
  const st = mcpStatus(server);
  const tools = server.tools ?? [];
  const reads = tools.filter((t) => t.read_only);
  const writes = tools.filter((t) => !t.read_only);
  const available = server.available !== false;
  const remove = async () => {
    const ok = await confirm({ title: `Remove ${label}?`, message: 'Agents lose access to its tools. You can add it again later.', confirmLabel: 'Remove server', danger: true });
    if (ok) onAction(async () => (await client!.removeMcpServer(name), null), REMOVE_FAILED);
  };
  const tile = (t: McpTool, write: boolean) => {
    const readable = readableTool(String(t.name));
    const policy = String(t.policy || 'ask');
    const mark = !write ? 'var(--tone-neutral)' : policy === 'allow' ? 'var(--tone-success)' : 'var(--tone-attention)';
    return (
      <div key={String(t.name)} data-tool={String(t.name)} className="flex items-center gap-2 rounded-lg border border-[var(--card-border)] p-2">
        <span className="h-2 w-2 rounded-full" style={{ background: mark }} />
        <div className="min-w-0 flex-1">
          <div className="font-medium">{readable}</div>
          <div className="font-mono text-xs text-[var(--card-muted)]">{String(t.name)}</div>
          <div className="truncate text-xs text-[var(--card-muted)]" title={String(t.description ?? '')}>
            {firstParagraph(String(t.description ?? ''))}
          </div>
        </div>
        {write && (
          <span title={String(t.policy_reason ?? '')}>
            <SelectMenu
              label={`Permission for ${readable}`}
              width="compact"
              value={policy}
              options={POLICIES}
              onChange={(v) => v !== policy && onAction(() => client!.setMcpToolPolicy(name, String(t.name), v))}
              disabled={busy}
            />
          </span>
        )}
      </div>
    );
  };
  return (
    <div data-server={name} className="rounded-lg border border-[var(--card-border)]">
      <div className="flex items-center gap-2 p-2">
        <button type="button" aria-expanded={open} onClick={flip} className="flex min-w-0 flex-1 items-center gap-2 text-left">
          {open ? <ChevronDown size={14} aria-hidden /> : <ChevronRight size={14} aria-hidden />}
          <span className="font-medium">{label}</span>
          <span className="h-2 w-2 rounded-full" style={{ background: `var(--tone-${st.tone})` }} />
          <span className="text-xs">{st.text}</span>
          {!!server.enabled && tools.length > 0 && <span className="text-xs text-[var(--card-muted)]">· {tools.length} tools</span>}
          {server.connected_via === 'quendel' && <span className="rounded-full border px-1.5 text-[10px]">Auto-connected via Quendel</span>}
        </button>
        {available && (
          <>
            {open && !!server.enabled && (
              <button type="button" disabled={busy} className={btn} onClick={() => onAction(() => client!.reconnectMcpServer(name))}>
                Reconnect
              </button>
            )}
            {!server.builtin && <ActionsMenu label={`More actions for ${label}`} items={[{ label: 'Remove server', danger: true, onSelect: () => void remove() }]} />}
            <Switch checked={!!server.enabled} disabled={busy} label={`Let agents use ${label}`} onChange={(v: boolean) => onAction(() => client!.setMcpServerEnabled(name, v))} />
          </>
        )}
      </div>
      {open && (
        <div className="space-y-2 border-t border-[var(--card-border)] p-3">
          <div className="font-mono text-xs">{String(server.url ?? '')}</div>
          {(server.header_names ?? []).length > 0 && <div className="text-xs">Sends headers: {(server.header_names ?? []).join(', ')}</div>}
          {!!server.error && <div className="text-xs text-[var(--tone-attention)]">{String(server.error)}</div>}
          {!server.enabled && <p className="text-xs text-[var(--card-muted)]">Off — agents and the Manager don't get these tools.</p>}
          {!!server.enabled && tools.length > 0 && (
            <>
              {reads.length > 0 && (
                <div>
                  <h4 className="text-xs font-medium">Reads · {reads.length}</h4>
                  <p className="text-xs text-[var(--card-muted)]">Run without asking</p>
                  <div className="mt-1 grid gap-1">{reads.map((t) => tile(t, false))}</div>
                </div>
              )}
              {writes.length > 0 && (
                <div>
                  <h4 className="text-xs font-medium">Writes · {writes.length}</h4>
                  <p className="text-xs text-[var(--card-muted)]">Choose, per tool, whether it runs, asks first or is blocked</p>
                  <div className="mt-1 grid gap-1">{writes.map((t) => tile(t, true))}</div>
                </div>
              )}
            </>
          )}
        </div>
      )}
    </div>
  );
}

function Tools() {
  const { client } = useServerClient();
  const [servers, setServers] = useState<McpServer[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  const [adding, setAdding] = useState(false);
  const [busy, setBusy] = useState<string | null>(null);
  useEffect(() => {
    if (!client) return;
    client
      .listMcpServers()
      .then((r) => (setServers(r.servers ?? []), setFailed(false)))
      .catch((err) => (setFailed(true), setError(errorText(err, "Couldn't load your tool servers. Try again."))));
  }, [client]);
  const act = (name: string) => async (f: () => Promise<McpServer | null>, failure?: string) => {
    if (busy) return;
    setBusy(name);
    setError(null);
    try {
      const r = await f();
      const view = r;
      setServers((list) => (list ?? []).flatMap((s) => (s.name !== name ? [s] : view ? [view] : [])));
    } catch (err) {
      setError(failure ?? errorText(err, "Couldn't update this server. Try again."));
    } finally {
      setBusy(null);
    }
  };
  const connected = (servers ?? []).filter((s) => s.enabled && s.connected && !s.error).length;
  const status: [string, Tone] = failed ? ['Needs attention', 'danger'] : servers === null ? ['Connecting', 'info'] : connected ? [`${connected} connected`, 'success'] : ['None connected', 'neutral'];
  return (
    <Card
      kind="MCP"
      wide
      title="Tools your murvo can use"
      context="MCP servers your agents and the Manager can use beyond their computer. Reads run on their own; writes follow the permission set on each tool."
      status={status}
      action={!adding && <button type="button" className={btn} onClick={() => setAdding(true)}>Add server</button>}
    >
      {servers === null && !failed && <p className="text-xs"><Loader2 size={12} className="inline animate-spin" aria-hidden /> Connecting…</p>}
      {adding && <AddServerForm onCancel={() => setAdding(false)} onAdded={(s) => (setServers((l) => [...(l ?? []).filter((x) => x.name !== s.name), s]), setAdding(false))} />}
      {servers && servers.length === 0 && !adding && <p className="text-[var(--card-muted)]">No tool servers yet. Add one to give your murvo more to work with.</p>}
      <div className="space-y-2">
        {(servers ?? []).map((s) => (
          <ServerCard key={String(s.name)} server={s} busy={busy !== null} onAction={(f, failure) => void act(String(s.name))(f, failure)} />
        ))}
      </div>
      {error && <p role="alert" className="mt-2 text-xs text-[var(--tone-danger)]">{error}</p>}
    </Card>
  );
}

function CloudCard() {
  const { client } = useServerClient();
  const { status, refresh } = useCloudStatus(client);
  const qc = useQueryClient();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const pill: [string, Tone] = !status ? ['Checking', 'info'] : !status.configured ? ['Off', 'neutral'] : status.connected ? ['Connected', 'success'] : ['Not connected', 'attention'];
  const connect = async () => {
    if (!client) return;
    setBusy(true);
    setError(null);
    try {
      await client.connectCloud();
      // GitHub and Google are reached through the worker: their cards leave
      // "Connect cloud to link …" as soon as the link is made.
      await reloadIntegrations(qc);
    } catch (err) {
      setError(errorText(err, 'Could not connect cloud'));
    } finally {
      await refresh();
      setBusy(false);
    }
  };
  const disconnect = async () => {
    if (!client) return;
    const ok = await confirm({
      title: 'Disconnect cloud?',
      message: `${ThisComputer()} forgets its cloud token. Tasks already in the cloud keep running on the worker, and what they do shows here again once you connect.`,
      confirmLabel: 'Disconnect',
      danger: true,
    });
    if (!ok) return;
    setBusy(true);
    setError(null);
    try {
      await client.disconnectCloud();
      await reloadIntegrations(qc);
    } catch (err) {
      setError(errorText(err, 'Could not disconnect cloud'));
    } finally {
      await refresh();
      setBusy(false);
    }
  };
  return (
    <Card
      kind="Cloud"
      wide={!isDesktopApp()}
      title="Work beyond your device"
      status={pill}
      busy={busy}
      action={
        status?.configured && (
          <span className="flex gap-2">
            {status.connected && (
              <button type="button" disabled={busy} className={btn} onClick={() => void disconnect()}>
                Disconnect
              </button>
            )}
            <button type="button" disabled={busy} className={btn} onClick={() => void connect()}>
              {status.connected ? 'Reconnect' : 'Connect cloud'}
            </button>
          </span>
        )
      }
    >
      <p className="text-[var(--card-muted)]">Run a task on a Fenwy worker instead of {thisComputer()}. It keeps going with the laptop closed, and what it did is here when you come back. Connecting creates a cloud token for this organization.</p>
      {status && !status.configured && <p className="mt-1 text-[var(--card-muted)]">Cloud is off in this build: no Fenwy worker is configured.</p>}
      {error && <p role="alert" className="mt-1 text-[var(--tone-danger)]">{error}</p>}
    </Card>
  );
}

function NotificationsCard() {
  const on = notificationsOn();
  const [permission] = usePermission();
  const [prefs, setPrefs] = useState<NotificationPrefs | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [asking, setAsking] = useState(false);
  const [sound, setSound] = useState(soundsOn());
  useEffect(() => {
    if (!on) return;
    notificationsApi
      .prefs()
      .then((p) => setPrefs(p ?? {}))
      .catch((err) => setError(errorText(err, "Couldn't load notification settings. Try again.")));
  }, [on]);
  const change = async (key: 'desktopEnabled' | 'pushEnabled', value: boolean) => {
    if (saving || !prefs) return;
    const before = prefs;
    setPrefs({ ...prefs, [key]: value });
    setSaving(true);
    setError(null);
    try {
      if (key === 'desktopEnabled' && value) await requestPermission();
      if (key === 'pushEnabled' && pushPossible()) {
        if (value) {
          const ok = await renewPush(true).catch(() => false);
          if (!ok) throw new Error('Allow notifications for this site in your browser to get pushes.');
        } else await unregisterPush().catch(() => {});
      }
      const saved = (await notificationsApi.savePrefs({ [key]: value })) ?? {};
      setPrefs(saved);
      window.dispatchEvent(new CustomEvent(PREFS_EVENT, { detail: saved }));
    } catch (err) {
      setPrefs(before);
      setError(errorText(err, "Couldn't save notification settings. Try again."));
    } finally {
      setSaving(false);
    }
  };
  const pill: [string, Tone] = !on ? ['Off', 'neutral'] : permission === 'granted' ? ['Allowed', 'success'] : permission === 'denied' ? ['Blocked', 'attention'] : ['Not allowed yet', 'neutral'];
  return (
    <Card kind="Notifications" title="Stay close to what matters" context="Agents that need a decision wait until someone answers. These say how Fenwy tells you." status={pill} busy={saving}>
      {!on ? (
        <p className="text-[var(--card-muted)]">Notifications are off in this build: no notifications service is configured.</p>
      ) : prefs === null && !error ? (
        <p><Loader2 size={12} className="inline animate-spin" aria-hidden /> Loading…</p>
      ) : (
        prefs && (
          <>
            <Row label="Desktop alerts" hint="A system notification when an agent asks something while Fenwy is in the background.">
              <Switch checked={prefOn(prefs.desktopEnabled)} label="Desktop alerts" onChange={(v: boolean) => void change('desktopEnabled', v)} />
            </Row>
            <Row label="Push notifications" hint={pushPossible() ? 'Delivered to this browser and your other registered devices, even with Fenwy closed.' : 'Delivered to your registered browsers and devices. This app gets alerts while running instead.'}>
              <Switch checked={prefOn(prefs.pushEnabled)} label="Push notifications" onChange={(v: boolean) => void change('pushEnabled', v)} />
            </Row>
          </>
        )
      )}
      <Row label="Notification sounds" hint="A chime when a notification arrives — more insistent when an agent needs permission. On this device only.">
        <button type="button" aria-label="Preview notification sound" title="Preview" className={btn} onClick={() => playSound('ask', true)}>
          <Play size={12} aria-hidden />
        </button>
        <Switch checked={sound} label="Notification sound" onChange={(v: boolean) => (writeStored(SOUND_KEY, v ? '1' : '0'), setSound(v))} />
      </Row>
      {on && prefs && permission === 'default' && (
        <div className="mt-2 flex items-center gap-2 text-xs">
          <span>Fenwy hasn't been allowed to show alerts here yet, so system alerts and pushes don't reach you.</span>
          <button type="button" disabled={asking} className={primary} onClick={() => (setAsking(true), void requestPermission().finally(() => setAsking(false)))}>
            Allow alerts
          </button>
        </div>
      )}
      {on && prefs && permission === 'denied' && <p className="mt-2 text-xs text-[var(--card-muted)]">{deniedText()}</p>}
      {error && <p role="alert" className="mt-2 text-xs text-[var(--tone-danger)]">{error}</p>}
    </Card>
  );
}

function DemoCard() {
  const { marketplace } = useDemoFeatures();
  return (
    <Card kind="Demo" wide title="Try what's coming" status={marketplace ? ['On', 'info'] : ['Off', 'neutral']}>
      <Row label="Demo features" hint="Marketplace. They run against mock services inside this app and never touch your real files, accounts or money.">
        <Switch checked={marketplace} label="Demo features" onChange={(v: boolean) => setDemoFeatures(v)} />
      </Row>
    </Card>
  );
}

export function SettingsPage() {
  return (
    <PageShell title="Settings" intro="Workspace, connections and this computer.">
      <div className="grid grid-cols-1 gap-4 @2xl:grid-cols-2">
        <Connections />
        <Tools />
        <CloudCard />
        {isDesktopApp() && <PhonePairingCard />}
        <NotificationsCard />
        <VoiceCard />
        <DemoCard />
      </div>
    </PageShell>
  );
}

// DriveRootQuestion: shown over every page until the organisation has said
// where agent work lives.
export function DriveRootQuestion() {
  const { client } = useServerClient();
  const { activeOrgId } = useOrganizations();
  const [ask, setAsk] = useState(false);
  const [folder, setFolder] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    if (!client || !activeOrgId) return;
    let live = true;
    client
      .getSettings()
      .then((s) => live && setAsk(!s.configured))
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [client, activeOrgId]);
  if (!ask) return null;
  const save = async (value: string) => {
    if (!client) return;
    setBusy(true);
    setError(null);
    try {
      await client.putSettings(value);
      setAsk(false);
    } catch (err) {
      setError(errorText(err, "Couldn't save that folder. Try again."));
    } finally {
      setBusy(false);
    }
  };
  const pick = async () => {
    try {
      const { pickFolder } = await import('../lib/dialog');
      const chosen = await pickFolder('Where should agent work be kept?');
      if (chosen) setFolder(chosen);
    } catch (err) {
      setError(errorText(err, "Couldn't open the folder picker."));
    }
  };
  return (
    <Modal title="Where should agent work be kept?" onClose={() => {}}>
      <p className="text-sm text-[var(--card-muted)]">Every task gets a drive — a folder holding the files its agents write. Choose where those live, and each one gets its own named folder inside.</p>
      <div className="mt-3 flex gap-2">
        <input aria-label="Folder" value={folder} onChange={(e) => setFolder(e.target.value)} placeholder="No folder chosen" className="flex-1 rounded-md border border-[var(--card-border)] bg-transparent px-2 py-1 font-mono text-sm" />
        {isDesktopWebView() && (
          <button type="button" className={btn} onClick={() => void pick()}>
            Choose…
          </button>
        )}
      </div>
      {error && <p role="alert" className="mt-2 text-sm text-[var(--tone-danger)]">{error}</p>}
      <div className="mt-4 flex justify-end gap-2">
        <button type="button" disabled={busy} className={btn} onClick={() => void save('')}>
          Let Fenwy manage it
        </button>
        <button type="button" disabled={busy || folder.trim() === ''} className={primary} onClick={() => void save(folder.trim())}>
          {busy && <Loader2 size={12} className="mr-1 inline animate-spin" aria-hidden />}Use this folder
        </button>
      </div>
    </Modal>
  );
}
