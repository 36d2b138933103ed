import { lazy, Suspense, useEffect, useRef, useState } from 'react';
import { Link, NavLink, Navigate, Outlet, useLocation } from 'react-router';
import { Bot, Building2, Check, ChevronDown, LogOut, Monitor, Moon, PanelLeftClose, PanelLeftOpen, Sun, Loader2 } from 'lucide-react';
import { handOffToken } from '../lib/account';
import { invoke } from '../lib/bridge';
import { searchKeysHint } from '../lib/platformWords';
import { isDesktopApp, isDesktopWebView } from '../lib/runMode';
import { tokens } from '../lib/tokens';
import { BrandMark, DragArea, startDragging } from '../components/Brand';
const ManagerSidePanel = lazy(() => import('../chat/ManagerPanel').then((m) => ({ default: m.ManagerSidePanel })));
const ManagerSetupDialog = lazy(() => import('../chat/ManagerSetupDialog').then((m) => ({ default: m.ManagerSetupDialog })));
const RosterDialogsHost = lazy(() => import('../roster/drawers').then((m) => ({ default: m.RosterDialogsHost })));
const SetupDialogHost = lazy(() => import('../fleet/SetupDialog').then((m) => ({ default: m.SetupDialogHost })));
import { BalancePill } from './Balance';
import { NotificationsBell } from './Notifications';
import { useDesktopPermissionAsk } from './permissionAsk';
import { requestPermission } from '../settings/push';
const DriveRootQuestion = lazy(() => import('../settings/SettingsPage').then((m) => ({ default: m.DriveRootQuestion })));
import { useAuthContext, useOrganizations } from './auth';
import { useAgentsData } from './agentsData';
import { useServerRead } from './serverData';
import { errorText } from '../lib/errors';
import { useServerClient, useServerPort } from './server';
import { useThemeContext } from './theme';
import type { NavItem } from './nav';

const ACTIVE = new Set(['pending', 'running', 'planning']);

const RUNS_FAILED = "Couldn't load runs. Try again.";

// useActiveRuns: the count of active runs, and why the last read failed
// while it is the latest word (the count then is the last one read).
function useActiveRuns(signedIn: boolean): { count: number; error: string | null; detail: string | null } {
  const { client } = useServerClient();
  // Polled every 10 s and reloaded on run and task events (RELOADS); a
  // failed read keeps the last count.
  const read = useServerRead('GET /runs', client, (c) => c.listRuns(), { everyMs: 10_000, enabled: signedIn });
  const runs = read.data?.runs ?? [];
  const failed = read.isError && read.errorUpdatedAt >= read.dataUpdatedAt;
  return {
    count: runs.filter((run) => ACTIVE.has(String(run.Status))).length,
    error: failed ? RUNS_FAILED : null,
    detail: failed ? errorText(read.error, RUNS_FAILED) : null,
  };
}

// useWindowButtonInset leaves room for the window buttons of a Mac window,
// except in full screen, where the window has none.
function useWindowButtonInset(): number {
  const onMac = isDesktopWebView() && /mac/i.test(navigator.platform);
  const [inset, setInset] = useState(onMac ? 72 : 0);
  useEffect(() => {
    if (!isDesktopWebView()) return;
    let live = true;
    const ask = () =>
      invoke<boolean>('window|is_fullscreen')
        .then((full) => live && setInset(full ? 0 : 72))
        .catch(() => live && setInset(72));
    if (!onMac) return;
    void ask();
    window.addEventListener('resize', ask);
    return () => {
      live = false;
      window.removeEventListener('resize', ask);
    };
  }, [onMac]);
  return onMac ? inset : 0;
}

function OrganisationMenu({ expanded, activeRuns }: { expanded: boolean; activeRuns: number }) {
  const { organizations, activeOrg, isLoading, isSwitching, switchOrg, error } = useOrganizations();
  const [open, setOpen] = useState(false);
  const name = isSwitching
    ? 'Pausing agents…'
    : activeOrg?.name ?? (isLoading ? 'Loading…' : 'No organization');
  return (
    <div className="relative px-2 pt-3">
      <button
        className="flex w-full items-center gap-2 rounded-md px-2 py-2 text-sm hover:bg-[var(--card-subtle)] disabled:opacity-60"
        aria-label={`Switch organization: ${activeOrg?.name ?? 'none'}`}
        title={expanded ? undefined : name}
        disabled={isSwitching}
        onClick={() => setOpen((o) => !o)}
      >
        <Building2 size={18} className="shrink-0" />
        {expanded && (
          <>
            <span className="flex-1 truncate text-left">{name}</span>
            <ChevronDown size={14} className={`transition-transform ${open ? 'rotate-180' : ''}`} />
          </>
        )}
      </button>
      {error && expanded && <p className="px-2 pt-1 text-xs text-red-500">{error}</p>}
      {open && (
        <>
          <div className="fixed inset-0 z-50" onClick={() => setOpen(false)} />
          <div role="menu" className="absolute left-2 top-full z-50 mt-1 w-52 rounded-lg border border-[var(--card-border)] bg-[var(--card-surface)] p-1 shadow-lg">
            {activeRuns > 0 && (
              <p className="px-2 py-1.5 text-xs text-[var(--tone-attention)]">
                {activeRuns} run{activeRuns === 1 ? '' : 's'} in {activeOrg?.name ?? 'this organization'} will be paused when
                you switch, and can be resumed from Tasks.
              </p>
            )}
            {organizations.map((o) => {
              const active = o.id === activeOrg?.id;
              return (
                <button
                  key={o.id}
                  role="menuitem"
                  disabled={active || isSwitching}
                  className={`flex w-full items-center gap-2 rounded-md px-2 py-1.5 text-left text-sm ${active ? 'bg-[var(--color-accent-soft)]' : 'hover:bg-[var(--card-subtle)]'}`}
                  onClick={() => {
                    setOpen(false);
                    void switchOrg(o.id);
                  }}
                >
                  <span className="flex-1 truncate">{o.name}</span>
                  {active && <Check size={14} />}
                </button>
              );
            })}
          </div>
        </>
      )}
    </div>
  );
}

function PersonMenu() {
  const { user, logout } = useAuthContext();
  const { theme, setTheme } = useThemeContext();
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const down = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) setOpen(false);
    };
    const key = (e: KeyboardEvent) => e.key === 'Escape' && setOpen(false);
    document.addEventListener('mousedown', down);
    document.addEventListener('keydown', key);
    return () => {
      document.removeEventListener('mousedown', down);
      document.removeEventListener('keydown', key);
    };
  }, [open]);
  const display = [user?.firstName, user?.lastName].filter(Boolean).join(' ').trim() || user?.name || '';
  const initial = (display || user?.email || 'user').charAt(0).toUpperCase();
  const themes = [
    ['light', 'Light', Sun],
    ['system', 'System', Monitor],
    ['dark', 'Dark', Moon],
  ] as const;
  return (
    <div className="relative" ref={ref}>
      <button
        aria-label="User menu"
        className="flex h-7 w-7 items-center justify-center rounded-full bg-[var(--color-accent)] text-xs font-semibold text-white"
        onClick={() => setOpen((o) => !o)}
      >
        {user?.avatar ? <img src={user.avatar} alt="" className="h-7 w-7 rounded-full" /> : initial}
      </button>
      {open && (
        <div role="menu" className="absolute right-0 top-full z-50 mt-2 w-56 rounded-lg border border-[var(--card-border)] bg-[var(--card-surface)] p-2 shadow-lg">
          <div className="px-2 py-1.5">
            <div className="text-sm font-medium">{display}</div>
            <div className="truncate text-xs text-[var(--card-muted)]">{user?.email}</div>
          </div>
          <Link to="/agents" className="block rounded-md px-2 py-1.5 text-sm hover:bg-[var(--card-subtle)]" onClick={() => setOpen(false)}>
            Agents
          </Link>
          <Link to="/settings" className="block rounded-md px-2 py-1.5 text-sm hover:bg-[var(--card-subtle)]" onClick={() => setOpen(false)}>
            Settings
          </Link>
          <div className="flex items-center justify-between px-2 py-1.5 text-sm">
            <span>Theme</span>
            <span className="flex gap-1">
              {themes.map(([value, title, Icon]) => (
                <button
                  key={value}
                  title={title}
                  className={`rounded p-1 ${theme === value ? 'bg-[var(--color-accent-soft)] text-[var(--color-accent)]' : ''}`}
                  onClick={() => setTheme(value)}
                >
                  <Icon size={14} />
                </button>
              ))}
            </span>
          </div>
          <button
            className="flex w-full items-center gap-2 rounded-md px-2 py-1.5 text-sm text-red-500 hover:bg-[var(--card-subtle)]"
            onClick={() => {
              setOpen(false);
              void logout();
            }}
          >
            <LogOut size={14} /> Log out
          </button>
        </div>
      )}
    </div>
  );
}

function fillsArea(pathname: string): boolean {
  if (pathname === '/chat' || pathname.startsWith('/drives')) return true;
  const m = pathname.match(/^\/fleet\/([^/]+)\/?$/);
  return !!m && m[1] !== 'desktops';
}

// Narrower than 768 px: the sidebar hides and the tab bar leads. Followed
// across resizes, so a window made narrow (or wide) re-lays at once.
function useSmallScreen(): boolean {
  const [small, setSmall] = useState(() => window.innerWidth < 768);
  useEffect(() => {
    const f = () => setSmall(window.innerWidth < 768);
    window.addEventListener('resize', f);
    return () => window.removeEventListener('resize', f);
  }, []);
  return small;
}

export function AppLayout({ nav }: { nav: NavItem[] }) {
  const { user, isLoading } = useAuthContext();
  const location = useLocation();
  const { port, error: portError } = useServerPort();
  const inset = useWindowButtonInset();
  const [collapsed, setCollapsed] = useState(() => window.innerWidth < 768);
  const [search, setSearch] = useState('');
  const [managerOpen, setManagerOpen] = useState(false);
  const searchRef = useRef<HTMLInputElement>(null);
  const runsRead = useActiveRuns(!isLoading && user !== null);
  const activeRuns = runsRead.count;
  const { client } = useServerClient();
  const { activeOrgId } = useOrganizations();
  const agentsData = useAgentsData(user ? client : null, activeOrgId);
  const computersRunning = (agentsData.stats?.computers_running ?? 0) > 0;
  useDesktopPermissionAsk(!isLoading && user !== null, requestPermission);
  const small = useSmallScreen();
  // The chat page holds the manager itself: its side panel closes there, or
  // the hidden panel would keep the tab bar away on a phone.
  const onChat = location.pathname.startsWith('/chat');
  useEffect(() => {
    if (onChat) setManagerOpen(false);
  }, [onChat]);

  // Every token the store receives from now on reaches the local server.
  useEffect(() => {
    if (!isDesktopApp() || !port || !user) return;
    handOffToken(port, tokens.currentAccessToken());
    tokens.onAccessTokenChange((t) => handOffToken(port, t));
    return () => tokens.onAccessTokenChange(null);
  }, [port, user]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.metaKey || e.ctrlKey) && e.key.toLowerCase() === 'k') {
        e.preventDefault();
        searchRef.current?.focus();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  if (isLoading) {
    return (
      <div className="flex h-screen items-center justify-center bg-[var(--page-bg)]">
        <DragArea />
        <Loader2 className="animate-spin text-[var(--color-accent)]" aria-label="Loading" />
      </div>
    );
  }
  if (!user) return <Navigate to="/login" replace state={{ from: location }} />;

  const chat = nav.filter((i) => i.to === '/chat');
  const resources = nav.filter((i) => ['/fleet', '/marketplace', '/agents'].includes(i.to));
  const workspace = nav.filter((i) => !['/chat', '/fleet', '/marketplace', '/agents', '/settings'].includes(i.to));
  const settings = nav.filter((i) => i.to === '/settings');
  const tabs = nav.some((i) => i.mobile) ? nav.filter((i) => i.mobile).slice(0, 5) : nav.slice(0, 4);
  const expanded = !collapsed;

  const item = (i: NavItem) => (
    <NavLink
      key={i.to}
      to={i.to}
      end={i.end}
      title={expanded ? undefined : i.label}
      onClick={() => small && setCollapsed(true)}
      className={({ isActive }) =>
        `relative flex items-center gap-3 rounded-md px-3 py-2 text-sm ${isActive ? 'bg-[var(--color-accent-soft)] text-[var(--color-accent)]' : 'hover:bg-[var(--card-subtle)]'}`
      }
    >
      <i.icon size={18} className="shrink-0" />
      {expanded && <span className="flex-1 truncate">{i.label}</span>}
      {expanded && i.to === '/tasks' && activeRuns > 0 && (
        <span
          title={`${activeRuns} run${activeRuns === 1 ? '' : 's'} in progress`}
          className="rounded-full bg-[var(--color-accent)] px-1.5 text-xs text-white"
        >
          {activeRuns}
        </span>
      )}
      {i.to === '/tasks' && runsRead.error && !expanded && (
        <span role="img" aria-label={runsRead.error} title={runsRead.detail ?? runsRead.error} className="absolute left-7 top-1.5 h-2 w-2 rounded-full bg-[var(--tone-danger)]" />
      )}
      {expanded && i.to === '/fleet' && computersRunning && (
        <span title="Computers running" data-testid="fleet-dot" className="h-2 w-2 rounded-full bg-[var(--tone-success)]" />
      )}
    </NavLink>
  );
  // A failed read of the runs says so under the Tasks item (the badge keeps
  // the last count); the sentence the failure carries is its tooltip.
  const runsFailure = expanded && runsRead.error && (
    <p key="runs-failed" role="alert" title={runsRead.detail ?? undefined} data-testid="runs-failed" className="px-3 pb-1 text-xs" style={{ color: 'var(--tone-danger)' }}>
      {runsRead.error}
    </p>
  );
  const group = (label: string, items: NavItem[]) =>
    items.length > 0 && (
      <div role="group" aria-label={label} className="flex flex-col gap-0.5 px-2 py-2">
        {items.flatMap((i) => (i.to === '/tasks' && runsFailure ? [item(i), runsFailure] : [item(i)]))}
      </div>
    );

  return (
    <div className="flex h-screen flex-col bg-[var(--page-bg)] text-[var(--card-text)]">
      <header data-drag-area onMouseDown={startDragging} className="relative z-30 flex h-14 shrink-0 items-center gap-2 border-b border-[var(--card-border)] px-3">
        <div style={{ width: inset, transition: 'width 150ms' }} />
        <button
          aria-label={collapsed ? 'Expand sidebar' : 'Collapse sidebar'}
          className="rounded-md p-1.5 hover:bg-[var(--card-subtle)]"
          onClick={() => setCollapsed((c) => !c)}
        >
          {collapsed ? <PanelLeftOpen size={18} /> : <PanelLeftClose size={18} />}
        </button>
        <BrandMark size={24} />
        <span className="font-semibold">Fenwy</span>
        <div className="mx-auto hidden w-full max-w-[448px] md:block">
          <div className="relative">
            <input
              ref={searchRef}
              value={search}
              onChange={(e) => setSearch(e.target.value)}
              onKeyDown={(e) => e.key === 'Escape' && e.currentTarget.blur()}
              placeholder="Search Fenwy..."
              className="peer w-full rounded-md border border-[var(--card-border)] bg-[var(--card-subtle)] px-3 py-1.5 text-sm outline-none"
            />
            <span className="pointer-events-none absolute right-2 top-1.5 text-xs text-[var(--card-muted)] peer-focus:hidden">{searchKeysHint()}</span>
          </div>
        </div>
        <div className="ml-auto flex items-center gap-2">
          {!location.pathname.startsWith('/chat') && (
            <button
              type="button"
              title="Fenwy Manager"
              aria-label={managerOpen ? 'Close Fenwy Manager' : 'Open Fenwy Manager'}
              aria-pressed={managerOpen}
              onClick={() => setManagerOpen((o) => !o)}
              className={`rounded-md p-1.5 ${managerOpen ? 'bg-[var(--color-accent-soft)] text-[var(--color-accent)]' : 'hover:bg-[var(--card-subtle)]'}`}
            >
              <Bot size={18} aria-hidden />
            </button>
          )}
          <NotificationsBell />
          <BalancePill orgId={activeOrgId} />
          <PersonMenu />
        </div>
      </header>
      <div className="relative flex min-h-0 flex-1">
        {expanded && small && <div className="fixed inset-0 z-20 bg-black/40" onClick={() => setCollapsed(true)} />}
        <aside
          className={`z-20 flex shrink-0 flex-col border-r border-[var(--card-border)] bg-[var(--page-bg)] ${expanded ? 'w-56' : 'w-16'} ${collapsed && small ? 'hidden' : ''} ${small && expanded ? 'absolute inset-y-0 left-0' : ''}`}
        >
          <OrganisationMenu expanded={expanded} activeRuns={activeRuns} />
          <nav aria-label="Main" className="flex min-h-0 flex-1 flex-col overflow-y-auto">
            {group('Chat', chat)}
            {group('Workspace', workspace)}
            {group('Resources', resources)}
            <div className="mt-auto border-t border-[var(--card-border)]">{group('Settings', settings)}</div>
          </nav>
        </aside>
        <main className={`@container min-w-0 flex-1 ${fillsArea(location.pathname) ? 'overflow-hidden' : 'overflow-y-auto p-6'} ${small ? 'pb-[88px]' : ''}`}>
          {portError && (
            <div role="alert" className="mb-4 rounded-lg border border-red-500/40 bg-red-500/10 p-3 text-sm text-red-500">
              <strong className="block">Fenwy’s local server is not running</strong>
              {portError}
            </div>
          )}
          <Outlet context={{ searchQuery: search }} />
        </main>
        {/* The manager's panel and the dialogs over every page load beside the first page. */}
        <Suspense fallback={null}>
          {!location.pathname.startsWith('/chat') && <ManagerSidePanel open={managerOpen} onClose={() => setManagerOpen(false)} />}
          <ManagerSetupDialog />
          <RosterDialogsHost />
          <SetupDialogHost />
          <DriveRootQuestion />
        </Suspense>
      </div>
      {small && !managerOpen && (
        <nav
          aria-label="Primary"
          className="fixed bottom-5 left-1/2 z-30 flex w-[calc(100vw-24px)] max-w-[352px] -translate-x-1/2 justify-around rounded-2xl border border-[var(--card-border)] bg-[var(--card-surface)] p-1 shadow-lg [.keyboard-open_&]:hidden"
        >
          {tabs.map((i) => (
            <NavLink
              key={i.to}
              to={i.to}
              end={i.end}
              className={({ isActive }) => `flex flex-col items-center px-2 py-1 text-[11px] ${isActive ? 'text-[var(--color-accent)]' : ''}`}
            >
              <i.icon size={18} />
              {i.label}
            </NavLink>
          ))}
        </nav>
      )}
    </div>
  );
}
