import { invoke } from './bridge';
import { isDesktopApp, isDesktopWebView } from './runMode';
import { authServiceBase, keyServiceBase, notificationsBase } from './settings';
import { tokens, type TokenStore } from './tokens';
import { readStored, writeStored } from './storage';

// The client of the maker's account services (auth, key, notifications).

export class ApiError extends Error {
  override name = 'ApiError';
  constructor(
    message: string,
    readonly status: number,
    readonly code: string,
    readonly fields?: unknown,
    readonly requestId?: unknown,
  ) {
    super(message);
  }
}

export const SESSION_EXPIRED = 'Your session expired. Sign in again.';

export function accountBase(path: string): string {
  if (path.startsWith('/api/v1/org-wallet') || path.startsWith('/api/v1/wallet')) return keyServiceBase;
  if (
    path.startsWith('/api/v1/notifications') ||
    path.startsWith('/api/v1/notification-preferences') ||
    path.startsWith('/api/v1/devices')
  )
    return notificationsBase;
  return authServiceBase;
}

type Params = Record<string, string | number | boolean | undefined | null>;

interface CallOptions {
  params?: Params;
  body?: unknown;
  signal?: AbortSignal;
  noAuth?: boolean;
}

function unwrap(v: unknown): unknown {
  if (v && typeof v === 'object' && !Array.isArray(v) && 'data' in v) return (v as { data: unknown }).data;
  return v;
}

export class AccountClient {
  constructor(private readonly store: TokenStore = tokens) {}

  private url(path: string, params?: Params): string {
    const u = new URL(accountBase(path) + path);
    for (const [k, v] of Object.entries(params ?? {})) if (v !== undefined && v !== null) u.searchParams.set(k, String(v));
    return u.toString();
  }

  private async once(method: string, url: string, o: CallOptions, token: string | null): Promise<Response> {
    const headers: Record<string, string> = { 'Content-Type': 'application/json' };
    if (token && !o.noAuth) headers.Authorization = `Bearer ${token}`;
    return fetch(url, {
      method,
      headers,
      body: o.body === undefined ? undefined : JSON.stringify(o.body),
      credentials: 'include',
      signal: o.signal,
    });
  }

  async call<T = unknown>(method: string, path: string, o: CallOptions = {}): Promise<T> {
    const url = this.url(path, o.params);
    let res = await this.once(method, url, o, o.noAuth ? null : await this.store.accessTokenForCall());
    if (res.status === 401 && !o.noAuth) {
      const fresh = await this.store.refreshAccessToken();
      if (!fresh) {
        this.store.sessionExpired();
        throw new ApiError(SESSION_EXPIRED, 401, 'AUTH_SESSION_EXPIRED');
      }
      res = await this.once(method, url, o, fresh);
    }
    if (!res.ok) {
      let body: Record<string, unknown> = {};
      try {
        body = (await res.json()) ?? {};
      } catch {
        body = {};
      }
      const e = (body.error !== undefined ? body.error : body) as Record<string, unknown>;
      const obj = e && typeof e === 'object' ? e : {};
      throw new ApiError(
        typeof obj.message === 'string' && obj.message !== '' ? obj.message : `The request failed (${res.status}). Try again.`,
        res.status,
        typeof obj.code === 'string' && obj.code !== '' ? obj.code : 'UNKNOWN_ERROR',
        obj.fields,
        obj.request_id,
      );
    }
    if (res.status === 204) return undefined as T;
    return unwrap(await res.json()) as T;
  }

  get<T = unknown>(path: string, params?: Params, signal?: AbortSignal) {
    return this.call<T>('GET', path, { params, signal });
  }
  post<T = unknown>(path: string, body?: unknown, signal?: AbortSignal) {
    return this.call<T>('POST', path, { body, signal });
  }
  put<T = unknown>(path: string, body?: unknown, signal?: AbortSignal) {
    return this.call<T>('PUT', path, { body, signal });
  }
  postNoAuth<T = unknown>(path: string, body?: unknown, signal?: AbortSignal) {
    return this.call<T>('POST', path, { body, signal, noAuth: true });
  }
}

export const accountClient = new AccountClient();

// --- the shell's auth commands ---------------------------------------------

// The account service's answers come in a few shapes (wrapped in "data" or
// not); they are read key by key.
type Fields = Record<string, unknown>;
const dataOf = (r: unknown): Fields => {
  const o = (r && typeof r === 'object' ? r : {}) as Fields;
  return (o.data && typeof o.data === 'object' ? o.data : o) as Fields;
};

export const desktopAuth = {
  async login(identifier: string, password: string): Promise<Fields> {
    return dataOf(await invoke('auth_login', { baseUrl: authServiceBase, identifier, password }));
  },
  async logout(): Promise<void> {
    await invoke('auth_logout', { baseUrl: authServiceBase });
  },
  async switchOrg(accessToken: string, orgId: string): Promise<string | null> {
    const r = dataOf(await invoke('auth_switch_org', { baseUrl: authServiceBase, accessToken, orgId }));
    return typeof r.accessToken === 'string' && r.accessToken !== '' ? r.accessToken : null;
  },
  async hasSession(): Promise<boolean> {
    try {
      return (await invoke<boolean>('auth_has_session')) === true;
    } catch {
      return false;
    }
  },
};

// --- the person and the organisations --------------------------------------

export interface User {
  id: string;
  name: string;
  email: string;
  avatar: string;
  role: 'member';
  firstName?: string;
  lastName?: string;
  username?: string;
}

export function toUser(r: Fields): User {
  const first = typeof r.firstName === 'string' ? r.firstName : '';
  const last = typeof r.lastName === 'string' ? r.lastName : '';
  const joined = `${first} ${last}`.trim();
  return {
    id: String(r.id ?? ''),
    name: joined || String(r.username ?? ''),
    email: String(r.email ?? ''),
    avatar: typeof r.profilePictureUrl === 'string' ? r.profilePictureUrl : '',
    role: 'member',
    firstName: first || undefined,
    lastName: last || undefined,
    username: typeof r.username === 'string' ? r.username : undefined,
  };
}

export interface Organization {
  id: string;
  name: string;
  [key: string]: unknown;
}

export interface Member {
  userId: string;
  displayName: string;
  email?: string;
  profilePictureUrl?: string;
}

const str = (v: unknown): string | undefined => (typeof v === 'string' && v !== '' ? v : undefined);

function displayNameOf(r: Fields): string {
  const parts = [str(r.firstName) ?? str(r.first_name), str(r.lastName) ?? str(r.last_name)].filter(Boolean);
  const joined = parts.join(' ').trim();
  if (joined) return joined;
  const dn = (str(r.displayName) ?? str(r.display_name) ?? '').trim();
  return dn || str(r.username) || str(r.email) || '';
}

export function toMember(m: Fields): Member | null {
  const u = (m.user && typeof m.user === 'object' ? m.user : m) as Fields;
  const id = [u.userId, u.user_id, u.id, m.userId, m.user_id, m.id].find((v) => v !== undefined && v !== null && v !== '');
  if (id === undefined) return null;
  const userId = String(id);
  return {
    userId,
    displayName: displayNameOf(u) || displayNameOf(m) || userId,
    email: str(u.email) ?? str(m.email),
    profilePictureUrl: str(u.profilePictureUrl) ?? str(u.profile_picture_url),
  };
}

function listOf(r: unknown, key: string): Fields[] {
  if (Array.isArray(r)) return r;
  const o = (r && typeof r === 'object' ? r : {}) as Fields;
  if (Array.isArray(o.data)) return o.data as Fields[];
  if (Array.isArray(o[key])) return o[key] as Fields[];
  return [];
}

export const authApi = {
  async login(input: { identifier?: string; email?: string; password: string }) {
    const identifier = input.identifier ?? input.email ?? '';
    const r = isDesktopWebView()
      ? await desktopAuth.login(identifier, input.password)
      : dataOf(await accountClient.postNoAuth('/api/v1/auth/login', { identifier, password: input.password }));
    const accessToken = typeof r.accessToken === 'string' ? r.accessToken : '';
    tokens.setAccessToken(accessToken || null);
    return { accessToken, refreshToken: '', user: r.user };
  },
  async logout(): Promise<void> {
    try {
      if (isDesktopWebView()) await desktopAuth.logout();
      else await accountClient.postNoAuth('/api/v1/auth/logout');
    } catch {
      // signing out locally goes on whatever the service says
    }
    tokens.setAccessToken(null);
  },
  refresh: () => tokens.refreshAccessToken(),
  async switchOrg(orgId: string): Promise<void> {
    if (isDesktopWebView()) {
      const t = await desktopAuth.switchOrg(tokens.currentAccessToken() ?? '', orgId);
      if (t) tokens.setAccessToken(t);
      return;
    }
    const r = (await accountClient.post<Fields>('/api/v1/auth/switch-org', { orgId })) ?? {};
    const t = str(r.accessToken);
    if (t) tokens.setAccessToken(t);
  },
  async getMe(): Promise<User> {
    return toUser((await accountClient.get<Fields>('/api/v1/users/me')) ?? {});
  },
};

export const organizationsApi = {
  async getAll(): Promise<Organization[]> {
    return listOf(await accountClient.get('/api/v1/organizations'), 'organizations') as Organization[];
  },
  async listMembers(orgId: string): Promise<Member[]> {
    const list = listOf(await accountClient.get(`/api/v1/organizations/${orgId}/members`), 'members');
    return list.map(toMember).filter((m): m is Member => m !== null);
  },
};

// handOffToken gives the local server the person's newest token, so that it
// can act for the person towards the maker's services.
export function handOffToken(port: number | null, token: string | null): void {
  if (!port || !token || !isDesktopApp()) return;
  void fetch(`http://127.0.0.1:${port}/api/v1/session/token`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
    body: '{}',
  }).catch(() => undefined);
}

// --- the active organisation ------------------------------------------------

const ORG_KEY = 'murvo_active_org_id';
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

export function storedActiveOrgId(): string | null {
  try {
    const v = readStored(ORG_KEY);
    if (v === null) return null;
    if (!UUID.test(v)) {
      writeStored(ORG_KEY, null);
      return null;
    }
    return v;
  } catch {
    return null;
  }
}

export function storeActiveOrgId(id: string): void {
  writeStored(ORG_KEY, id);
}

const KEEP_SEGMENT = new Set([
  'murvos', 'tasks', 'fleet', 'chat', 'marketplace', 'drives', 'disks', 'workspaces', 'album', 'agents', 'skills',
]);

// pathAfterSwitch is where a page lands after the organisation changed: a
// path that exists in every organisation.
export function pathAfterSwitch(pathname: string, search: string, hash: string): string {
  const first = pathname.split('/').filter(Boolean)[0] ?? '';
  if (first === 'login' || first === 'settings') return pathname + search + hash;
  if (KEEP_SEGMENT.has(first)) return `/${first}`;
  return '/';
}
