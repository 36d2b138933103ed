import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { authApi, organizationsApi, pathAfterSwitch, storeActiveOrgId, storedActiveOrgId, type Organization, type User } from '../lib/account';
import { useNavigate } from 'react-router';
import { errorText } from '../lib/errors';
import { tokens } from '../lib/tokens';
import { ServerClient, resolveServerPort } from '../lib/server';
import { openingReadsSettled, startOpeningReads } from './openingReads';
import { useServerClient } from './server';

// How long the restore waits for the opening page's reads once the person
// and the list are back.
const OPENING_WAIT_MS = 200;

interface AuthValue {
  user: User | null;
  isAuthenticated: boolean;
  isLoading: boolean;
  login: (identifier: string, password: string) => Promise<void>;
  logout: () => Promise<void>;
}

const AuthContext = createContext<AuthValue | null>(null);

// The session restore of the page's start, begun by the entry module before
// the first render, so that its requests run while the interface is drawn
// rather than after: the refresh, then the person and the organisation list
// side by side. The person is set together with the list, so the first
// signed-in render already knows the active organisation and the pages'
// first reads leave with it. AuthProvider takes the restore once, at its
// first mount; without one (tests, a second mount) it restores by itself.
interface Restored {
  user: User | null;
  organizations: Organization[] | null;
}
let earlyRestore: Promise<Restored> | null = null;

export function beginSessionRestore() {
  const port = resolveServerPort();
  earlyRestore = tokens.refreshAccessToken().then(async (t) => {
    if (!t) return { user: null, organizations: null };
    // The opening page's reads go beside the person and the list.
    const org = storedActiveOrgId();
    void port.then((p) => {
      if (p.port && org) startOpeningReads(window.location.pathname, new ServerClient(p.port), org);
    });
    const [user, organizations] = await Promise.all([authApi.getMe(), organizationsApi.getAll().catch(() => null)]);
    // They left together; a little longer for the page's reads saves the
    // first page a render of its loading state.
    await openingReadsSettled(OPENING_WAIT_MS);
    return { user, organizations };
  });
  earlyRestore.catch(() => undefined);
}

// The organisation list the restore brought, for the person it restored;
// OrganizationsProvider puts it in place as its first load.
const RestoredOrganizations = createContext<Organization[] | null>(null);

export function AuthProvider({ children }: { children: ReactNode }) {
  const [user, setUser] = useState<User | null>(null);
  const [restored, setRestored] = useState<Organization[] | null>(null);
  const [isLoading, setLoading] = useState(true);

  useEffect(() => {
    let live = true;
    tokens.onSessionExpired(() => {
      tokens.setAccessToken(null);
      setRestored(null);
      setUser(null);
    });
    const restore =
      earlyRestore ??
      (async (): Promise<Restored> => {
        const t = await tokens.refreshAccessToken();
        return { user: t ? await authApi.getMe() : null, organizations: null };
      })();
    earlyRestore = null;
    (async () => {
      try {
        const r = await restore;
        if (live) {
          setRestored(r.user ? r.organizations : null);
          setUser(r.user);
        }
      } catch {
        tokens.setAccessToken(null);
        if (live) setUser(null);
      } finally {
        if (live) setLoading(false);
      }
    })();
    return () => {
      live = false;
    };
  }, []);

  const login = useCallback(async (identifier: string, password: string) => {
    await authApi.login({ identifier, password });
    const me = await authApi.getMe();
    setRestored(null);
    setUser(me);
  }, []);

  const logout = useCallback(async () => {
    await authApi.logout();
    tokens.setAccessToken(null);
    setRestored(null);
    setUser(null);
  }, []);

  const value = useMemo(
    () => ({ user, isAuthenticated: user !== null, isLoading, login, logout }),
    [user, isLoading, login, logout],
  );
  return (
    <AuthContext.Provider value={value}>
      <RestoredOrganizations.Provider value={restored}>{children}</RestoredOrganizations.Provider>
    </AuthContext.Provider>
  );
}

export function useAuthContext(): AuthValue {
  const v = useContext(AuthContext);
  if (!v) throw new Error('useAuthContext must be used within AuthProvider');
  return v;
}

interface OrganizationsValue {
  organizations: Organization[];
  activeOrg: Organization | null;
  activeOrgId: string | null;
  isLoading: boolean;
  isSwitching: boolean;
  error: string | null;
  switchOrg: (id: string) => Promise<void>;
  refetch: () => Promise<void>;
}

const OrganizationsContext = createContext<OrganizationsValue | null>(null);

export function OrganizationsProvider({ children }: { children: ReactNode }) {
  const { isAuthenticated } = useAuthContext();
  const restored = useContext(RestoredOrganizations);
  const { client } = useServerClient();
  const [organizations, setOrganizations] = useState<Organization[]>([]);
  const [listed, setListed] = useState(false);
  const [activeId, setActiveId] = useState<string | null>(storedActiveOrgId);
  const [isLoading, setLoading] = useState(false);
  const [isSwitching, setSwitching] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const switching = useRef(false);
  const navigate = useNavigate();

  const load = useCallback(async (given?: Organization[] | null) => {
    setLoading(!given);
    setError(null);
    try {
      const list = given ?? (await organizationsApi.getAll());
      setOrganizations(list);
      setListed(true);
      const stored = storedActiveOrgId();
      if (list.length > 0 && (!stored || !list.some((o) => o.id === stored))) {
        storeActiveOrgId(list[0].id);
        setActiveId(list[0].id);
      } else {
        setActiveId(stored);
      }
    } catch (err) {
      setError(errorText(err, "Couldn't load your workspaces. Try again."));
    } finally {
      setLoading(false);
    }
  }, []);

  // The first load after a restore takes the list the restore brought; a list
  // that did not come is asked for.
  useEffect(() => {
    if (!isAuthenticated) {
      setOrganizations([]);
      setListed(false);
      return;
    }
    // Taken at sign-in only: a restored list dropped later loads nothing.
    void load(restored);
  }, [isAuthenticated, load]);

  // Until that first load has run, the restored list is the list.
  const shown = isAuthenticated && !listed && restored ? restored : organizations;
  const activeOrg = shown.find((o) => o.id === activeId) ?? shown[0] ?? null;
  const activeOrgId = activeOrg?.id ?? null;

  // The workspace's own tool server follows the active organisation.
  useEffect(() => {
    if (!isAuthenticated || !client || !activeOrgId || isSwitching) return;
    client.connectMcpServer('quibra').catch(() => undefined);
  }, [isAuthenticated, client, activeOrgId, isSwitching]);

  const switchOrg = useCallback(
    async (id: string) => {
      if (id === activeOrgId || switching.current) return;
      switching.current = true;
      setSwitching(true);
      setError(null);
      try {
        if (client) {
          const r = await client.pauseAllRuns();
          if (r && r.count > 0) console.info(`Paused ${r.count} run(s) before switching organization`);
        }
        await authApi.switchOrg(id);
        storeActiveOrgId(id);
        setActiveId(id);
        const { pathname, search, hash } = window.location;
        navigate(pathAfterSwitch(pathname, search, hash), { replace: true });
      } catch (err) {
        setError(errorText(err, "Couldn't switch workspace. Try again."));
      } finally {
        switching.current = false;
        setSwitching(false);
      }
    },
    [activeOrgId, client, navigate],
  );

  const value = useMemo(
    () => ({ organizations: shown, activeOrg, activeOrgId, isLoading, isSwitching, error, switchOrg, refetch: () => load() }),
    [shown, activeOrg, activeOrgId, isLoading, isSwitching, error, switchOrg, load],
  );
  return <OrganizationsContext.Provider value={value}>{children}</OrganizationsContext.Provider>;
}

export function useOrganizations(): OrganizationsValue {
  const v = useContext(OrganizationsContext);
  if (!v) throw new Error('useOrganizations must be used within OrganizationsProvider');
  return v;
}
