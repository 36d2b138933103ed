// Settings → Phone (desktop app only): the QR code a phone scans to pair
// with this Mac, with the Mac's https address and the security code (the pin
// of the server's TLS key) for typing by hand.
import { useEffect, useState } from 'react';
import { Smartphone } from 'lucide-react';
import { CardFrame } from '../chat/CardFrame';
import { commandErrorText, invoke } from '../lib/bridge';
import { macAddress, pairingCode, type PairingInfo } from '../lib/pairing';
import { ThisComputer, thisComputer } from '../lib/platformWords';

export function PhonePairingCard() {
  const [info, setInfo] = useState<PairingInfo | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [svg, setSvg] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    invoke<PairingInfo>('pairing_info')
      .then(async (i) => {
        if (!live) return;
        setInfo(i);
        if (!i.ip) return;
        const QR = await import('qrcode');
        const drawn = await QR.toString(pairingCode(i), { type: 'svg', margin: 1 });
        if (live) setSvg(drawn);
      })
      .catch((err) => live && setError(commandErrorText(err)));
    return () => {
      live = false;
    };
  }, []);

  if (error) {
    return (
      <CardFrame kind="Phone" icon={<Smartphone size={14} />} title="Fenwy on your phone" stretch>
        <p role="alert" className="text-[var(--tone-danger)]">{error}</p>
      </CardFrame>
    );
  }
  // Without the key's pin the phone could not tell this Mac from another.
  const ready = !!info && info.ip !== '' && info.lan && !!info.fp;
  return (
    <CardFrame
      kind="Phone"
      icon={<Smartphone size={14} />}
      title="Fenwy on your phone"
      context={`Sign in on the phone app, then scan this code to connect it to ${thisComputer()}. Both need the same Wi-Fi.`}
      status={info ? (ready ? 'Ready to pair' : 'Not reachable') : undefined}
      tone={ready ? 'success' : 'attention'}
      stretch
    >
      {info && !info.lan && (
        <p>
          {ThisComputer()} only answers itself. Start Fenwy with <code className="font-mono">MURVO_LISTEN_HOST=0.0.0.0</code> so your phone can reach it.
        </p>
      )}
      {info && info.ip === '' && <p>{ThisComputer()} has no network address. Connect to Wi-Fi first.</p>}
      {ready && svg && (
        <div className="flex items-center gap-4">
          <div
            data-testid="pairing-qr"
            className="shrink-0 rounded-md bg-white p-2 [&>svg]:block [&>svg]:h-full [&>svg]:w-full"
            style={{ width: 160, height: 160 }}
            // The drawing comes from the QR generator, made from our own code text.
            dangerouslySetInnerHTML={{ __html: svg }}
          />
          <div className="min-w-0 space-y-1">
            <div className="font-medium">{info.name || ThisComputer()}</div>
            <div className="font-mono text-xs">{macAddress(info)}</div>
            <div className="text-xs text-[var(--card-muted)]">Security code</div>
            <div data-testid="pairing-fp" className="break-all font-mono text-xs">{info.fp || '—'}</div>
          </div>
        </div>
      )}
    </CardFrame>
  );
}
