import { useEffect, useState, type FormEvent } from 'react';
import { Navigate, useLocation, useNavigate, type Location } from 'react-router';
import { Eye, EyeOff, Loader2 } from 'lucide-react';
import { useAuthContext } from '../app/auth';
import { BrandMark, ContourBackground, DragArea } from '../components/Brand';
import { errorText } from '../lib/errors';
import { branding } from '../lib/runMode';

const FEATURES: [string, string][] = [
  ['Your own agents', 'Create agents with distinct roles, personas, and dedicated computers.'],
  ['Isolated Computers', 'The run mounts a drive, then the Computer stops. Files stay.'],
  ['Parallel execution', 'Steps run side by side on the same Computer when they can.'],
  ['Sandboxed by default', 'Reach is granted. Nothing ambient on the host.'],
];

function returnPath(state: unknown): string {
  const from = (state as { from?: Location } | null)?.from;
  if (!from || typeof from.pathname !== 'string') return '/chat';
  return from.pathname + (from.search ?? '') + (from.hash ?? '');
}

export function LoginPage() {
  const { user, isLoading, login } = useAuthContext();
  const location = useLocation();
  const navigate = useNavigate();
  const [identifier, setIdentifier] = useState('');
  const [password, setPassword] = useState('');
  const [show, setShow] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    document.title = 'Fenwy — AI agent murvos';
  }, []);

  if (!isLoading && user) return <Navigate to={returnPath(location.state)} replace />;

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setError(null);
    if (identifier.trim() === '') return setError('Enter your username or email.');
    if (password === '') return setError('Enter your password.');
    setBusy(true);
    try {
      await login(identifier, password);
      navigate(returnPath(location.state), { replace: true });
    } catch (err) {
      setError(errorText(err, "Couldn't sign in. Check your username and password."));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="relative flex min-h-screen items-center justify-center gap-16 p-6 text-[var(--card-text)]">
      <DragArea />
      <ContourBackground accent="#0f766e" />
      <section className="hidden max-w-lg lg:block">
        <div className="mb-6 flex items-center gap-3">
          <BrandMark size={36} />
          <span className="text-lg font-semibold">{branding.title}</span>
          <span className="text-[var(--card-muted)]">·</span>
          <span className="text-[var(--card-muted)]">{branding.tagline}</span>
        </div>
        <h1 className="text-4xl font-semibold tracking-tight">One task. A whole murvo. Zero setup.</h1>
        <p className="mt-4 text-[var(--card-muted)]">
          Dispatch a task. Fenwy proposes a plan, spawns the roster, and runs it until it ships.
        </p>
        <div className="mt-8 grid grid-cols-2 gap-3">
          {FEATURES.map(([title, text]) => (
            <div key={title} className="rounded-xl border border-[var(--card-border)] bg-[var(--card-surface)]/70 p-4">
              <div className="text-sm font-medium">{title}</div>
              <div className="mt-1 text-xs text-[var(--card-muted)]">{text}</div>
            </div>
          ))}
        </div>
      </section>
      <div className="w-full max-w-sm">
        <div className="mb-6 flex items-center gap-3 lg:hidden">
          <BrandMark size={36} />
          <span className="text-lg font-semibold">{branding.title}</span>
        </div>
        <form noValidate onSubmit={submit} className="rounded-2xl border border-[var(--card-border)] bg-[var(--card-surface)] p-6 shadow-xl">
          <h2 className="text-xl font-semibold">Welcome to {branding.title}</h2>
          <p className="mt-1 text-sm text-[var(--card-muted)]">Sign in with Quendel to continue.</p>
          {error && (
            <div role="alert" className="mt-4 rounded-md border border-red-500/40 bg-red-500/10 px-3 py-2 text-sm text-red-500">
              {error}
            </div>
          )}
          <label htmlFor="identifier" className="mt-5 block text-sm font-medium">
            Username or Email
          </label>
          <input
            id="identifier"
            autoComplete="username"
            placeholder="you@example.com"
            value={identifier}
            disabled={busy}
            onChange={(e) => setIdentifier(e.target.value)}
            className="mt-1 w-full rounded-md border border-[var(--card-border)] bg-[var(--card-subtle)] px-3 py-2 text-sm outline-none focus:border-[var(--color-accent)]"
          />
          <label htmlFor="password" className="mt-4 block text-sm font-medium">
            Password
          </label>
          <div className="relative mt-1">
            <input
              id="password"
              type={show ? 'text' : 'password'}
              autoComplete="current-password"
              placeholder="••••••••"
              value={password}
              disabled={busy}
              onChange={(e) => setPassword(e.target.value)}
              className="w-full rounded-md border border-[var(--card-border)] bg-[var(--card-subtle)] px-3 py-2 pr-9 text-sm outline-none focus:border-[var(--color-accent)]"
            />
            <button
              type="button"
              tabIndex={-1}
              aria-label={show ? 'Hide password' : 'Show password'}
              className="absolute right-2 top-2 text-[var(--card-muted)]"
              onClick={() => setShow((s) => !s)}
            >
              {show ? <EyeOff size={16} /> : <Eye size={16} />}
            </button>
          </div>
          <button
            type="submit"
            disabled={busy}
            className="mt-6 flex w-full items-center justify-center gap-2 rounded-md bg-[var(--color-accent)] px-3 py-2 text-sm font-medium text-white disabled:opacity-70"
          >
            {busy ? (
              <>
                <Loader2 size={16} className="animate-spin" /> Signing in...
              </>
            ) : (
              'Sign in with Quendel'
            )}
          </button>
        </form>
      </div>
    </div>
  );
}
