import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { authApi, organizationsApi, pathAfterSwitch, storeActiveOrgId, storedActiveOrgId, type Organization, type User } from '../lib/account';
import { useNavigate } from 'react-router';
import { errorText } from '../lib/errors';
import { tokens } from '../lib/tokens';
import { useServerClient } from './server';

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
// side by side. Each provider takes its part once, at its first mount; the
// list is put in place only once the person is signed in, as any load is.
let earlyPerson: Promise<User | null> | null = null;
let earlyOrganizations: Promise<Organization[] | null> | null = null;

export function beginSessionRestore() {
  const token = tokens.refreshAccessToken();
  earlyPerson = token.then((t) => (t ? authApi.getMe() : null));
  earlyPerson.catch(() => undefined);
  earlyOrganizations = token.then((t) => (t ? organizationsApi.getAll().catch(() => null) : null));
}

function takeEarlyPerson() {
  const p = earlyPerson;
  earlyPerson = null;
  return p;
}

function takeEarlyOrganizations() {
  const p = earlyOrganizations;
  earlyOrganizations = null;
  return p;
}

export function AuthProvider({ children }: { children: ReactNode }) {
  const [user, setUser] = useState<User | null>(null);
  const [isLoading, setLoading] = useState(true);

  useEffect(() => {
    let live = true;
    tokens.onSessionExpired(() => {
      tokens.setAccessToken(null);
      setUser(null);
    });
    const restore =
      takeEarlyPerson() ??
      (async () => {
        const t = await tokens.refreshAccessToken();
        return t ? authApi.getMe() : null;
      })();
    (async () => {
      try {
        const me = await restore;
        // Nobody signed in: a list asked for beside the restore is not theirs.
        if (!me) takeEarlyOrganizations();
        if (live) setUser(me);
      } catch {
        takeEarlyOrganizations();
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
    setUser(await authApi.getMe());
  }, []);

  const logout = useCallback(async () => {
    await authApi.logout();
    tokens.setAccessToken(null);
    setUser(null);
  }, []);

  const value = useMemo(
    () => ({ user, isAuthenticated: user !== null, isLoading, login, logout }),
    [user, isLoading, login, logout],
  );
  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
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
  const { client } = useServerClient();
  const [organizations, setOrganizations] = useState<Organization[]>([]);
  const [activeId, setActiveId] = useState<string | null>(storedActiveOrgId);
  const [isLoading, setLoading] = useState(false);
  const [isSwitching, setSwitching] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const switching = useRef(false);
  const navigate = useNavigate();

  const load = useCallback(async () => {
    setLoading(true);
    setError(null);
    try {
      // The first load after the page's start takes the list asked for
      // beside the restore; a list that did not come is asked for again.
      const list = (await takeEarlyOrganizations()) ?? (await organizationsApi.getAll());
      setOrganizations(list);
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

  useEffect(() => {
    if (!isAuthenticated) {
      setOrganizations([]);
      return;
    }
    void load();
  }, [isAuthenticated, load]);

  const activeOrg = organizations.find((o) => o.id === activeId) ?? organizations[0] ?? null;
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
    () => ({ organizations, activeOrg, activeOrgId, isLoading, isSwitching, error, switchOrg, refetch: load }),
    [organizations, activeOrg, activeOrgId, isLoading, isSwitching, error, switchOrg, load],
  );
  return <OrganizationsContext.Provider value={value}>{children}</OrganizationsContext.Provider>;
}

export function useOrganizations(): OrganizationsValue {
  const v = useContext(OrganizationsContext);
  if (!v) throw new Error('useOrganizations must be used within OrganizationsProvider');
  return v;
}
