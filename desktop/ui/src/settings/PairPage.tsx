// The phone's page "/pair": it reads the Mac's pairing code (or a typed
// address and security code), checks that the Mac answers and keeps it.
import { useState, type FormEvent } from 'react';
import { Navigate, useNavigate } from 'react-router';
import { Loader2 } from 'lucide-react';
import { useAuthContext } from '../app/auth';
import { ContourBackground } from '../components/Brand';
import { commandErrorText } from '../lib/bridge';
import { checkComputerReachable, isPin, pinComputer, readPairingCode } from '../lib/pairing';
import { normaliseComputerAddress, saveComputerAddress, saveComputerPin, savedComputerAddress } from '../lib/runMode';

const NOT_A_CODE = "That isn't a Fenwy pairing code. Open Settings → Phone in Fenwy on your Mac.";
const NO_CAMERA = 'Fenwy needs the camera to scan the code. Allow it in Settings, or enter the address instead.';
const NEED_PIN = 'Enter the security code shown on your Mac under Settings → Phone.';
const NOT_PLAIN = 'Your Mac answers the network over https only. Enter its address without "http://".';

export function unreachableText(shown: string): string {
  return `Can't reach ${shown}. Check that Fenwy is open on the Mac, started with MURVO_LISTEN_HOST=0.0.0.0, and that both are on the same Wi-Fi.`;
}

export function PairPage() {
  const { user, isLoading } = useAuthContext();
  const navigate = useNavigate();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [form, setForm] = useState(false);
  const [address, setAddress] = useState('');
  const [pin, setPin] = useState('');

  if (isLoading) return null;
  if (!user) return <Navigate to="/login" replace />;

  const connect = async (target: string, fp: string, name?: string) => {
    setBusy(true);
    setError(null);
    saveComputerAddress(target);
    const saved = savedComputerAddress();
    saveComputerPin(fp);
    let ok = saved !== '';
    if (ok) {
      try {
        await pinComputer(saved, fp);
        ok = await checkComputerReachable(saved);
      } catch {
        ok = false;
      }
    }
    if (ok) {
      navigate('/chat', { replace: true });
    } else {
      saveComputerAddress('');
      saveComputerPin('');
      setError(unreachableText(name || saved || target.trim()));
    }
    setBusy(false);
  };

  const scanCode = async () => {
    setError(null);
    let content: string;
    try {
      const scanner = await import('../lib/barcodeScannerPlugin');
      let state = await scanner.checkPermissions();
      if (state !== 'granted') state = await scanner.requestPermissions();
      if (state !== 'granted') return setError(NO_CAMERA);
      content = (await scanner.scan({ windowed: false, formats: ['QR_CODE'] })).content;
    } catch (err) {
      setError(`Couldn't scan: ${commandErrorText(err)}. Enter the address instead.`);
      setForm(true);
      return;
    }
    const code = readPairingCode(content);
    if (!code) return setError(NOT_A_CODE);
    await connect(code.url, code.fp, code.name);
  };

  const submit = (e: FormEvent) => {
    e.preventDefault();
    const target = normaliseComputerAddress(address);
    if (target === '') return setError(NOT_PLAIN);
    const fp = pin.trim();
    // An https address is admitted by its key alone: the code to pin is needed.
    if (target.startsWith('https://') && !isPin(fp)) return setError(NEED_PIN);
    void connect(target, fp);
  };

  const field = 'w-full rounded-md border border-[var(--card-border)] bg-transparent px-3 py-2 text-sm disabled:opacity-50';
  return (
    <div className="relative flex min-h-screen items-center justify-center p-6 text-[var(--card-text)]">
      <ContourBackground />
      <div className="relative w-full max-w-sm rounded-2xl border border-[var(--card-border)] bg-[var(--card-surface)] p-6">
        <h1 className="text-xl font-semibold">Connect to your Mac</h1>
        <p className="mt-2 text-sm text-[var(--card-muted)]">On your Mac, open Fenwy → Settings → Phone and scan the code shown there.</p>
        {error && (
          <p role="alert" className="mt-3 rounded-md border border-[var(--tone-danger)] p-2 text-sm text-[var(--tone-danger)]">
            {error}
          </p>
        )}
        <button
          type="button"
          disabled={busy}
          onClick={() => void scanCode()}
          className="mt-4 flex w-full items-center justify-center gap-2 rounded-md bg-[var(--color-accent)] px-3 py-2 text-sm font-medium text-white disabled:opacity-60"
        >
          {busy ? (
            <>
              <Loader2 size={14} className="animate-spin" aria-hidden /> Connecting…
            </>
          ) : (
            'Scan QR code'
          )}
        </button>
        {!form ? (
          <button type="button" className="mt-3 text-sm underline" onClick={() => setForm(true)}>
            Enter the address instead
          </button>
        ) : (
          <form className="mt-3 space-y-2" onSubmit={submit}>
            <input
              aria-label="Mac address"
              className={field}
              placeholder="192.168.1.20 or your-mac.local"
              autoCapitalize="none"
              autoCorrect="off"
              spellCheck={false}
              disabled={busy}
              value={address}
              onChange={(e) => setAddress(e.target.value)}
            />
            <input
              aria-label="Security code"
              className={`${field} font-mono text-xs`}
              placeholder="Security code from Settings → Phone"
              autoCapitalize="none"
              autoCorrect="off"
              spellCheck={false}
              disabled={busy}
              value={pin}
              onChange={(e) => setPin(e.target.value)}
            />
            <button type="submit" disabled={busy || address.trim() === ''} className="w-full rounded-md border border-[var(--card-border)] px-3 py-2 text-sm disabled:opacity-50">
              Connect
            </button>
          </form>
        )}
      </div>
    </div>
  );
}
