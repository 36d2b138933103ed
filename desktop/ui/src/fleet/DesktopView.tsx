// The live screen of a desktop computer, read from the server's VNC relay
// with noVNC. Loaded on its own (the VNC library is a chunk of its own).
import { useEffect, useRef, useState } from 'react';
import RFB from '@novnc/novnc';
import { tokens } from '../lib/tokens';
import { DesktopConnection } from './connection';

export interface DesktopViewProps {
  address: string;
  viewOnly?: boolean;
  onConnect?: () => void;
  onDisconnect?: (clean: boolean) => void;
  className?: string;
}

export default function DesktopView({ address, viewOnly = false, onConnect, onDisconnect, className = '' }: DesktopViewProps) {
  const host = useRef<HTMLDivElement>(null);
  const conn = useRef<DesktopConnection | null>(null);
  const callbacks = useRef({ onConnect, onDisconnect });
  callbacks.current = { onConnect, onDisconnect };
  const viewOnlyRef = useRef(viewOnly);
  viewOnlyRef.current = viewOnly;
  const [state, setState] = useState({ connected: false, attempt: 0 });

  useEffect(() => {
    const el = host.current;
    if (!el) return;
    const c = new DesktopConnection(address, viewOnlyRef.current, {
      token: () => tokens.accessTokenForCall(),
      create: (url, only, hooks) => {
        const area = document.createElement('div');
        area.className = 'h-full w-full';
        el.appendChild(area);
        const rfb = new RFB(area, url, { shared: true, credentials: { password: '' } });
        rfb.scaleViewport = true;
        rfb.resizeSession = false;
        rfb.viewOnly = only;
        rfb.addEventListener('connect', () => hooks.onConnect());
        rfb.addEventListener('disconnect', (e: CustomEvent<{ clean: boolean }>) => hooks.onDisconnect(!!e.detail?.clean));
        return { client: rfb, remove: () => area.remove() };
      },
      onState: (s) => setState({ connected: s.connected, attempt: s.attempt }),
      onConnect: () => callbacks.current.onConnect?.(),
      onDisconnect: (clean) => callbacks.current.onDisconnect?.(clean),
    });
    conn.current = c;
    void c.connect();
    const wake = () => {
      if (document.visibilityState === 'visible') c.wake();
    };
    window.addEventListener('online', wake);
    document.addEventListener('visibilitychange', wake);
    return () => {
      window.removeEventListener('online', wake);
      document.removeEventListener('visibilitychange', wake);
      c.close();
      conn.current = null;
    };
  }, [address]);

  useEffect(() => {
    conn.current?.setViewOnly(viewOnly);
  }, [viewOnly]);

  return (
    <div className={`relative h-full w-full overflow-hidden bg-black ${className}`} data-testid="desktop-view" data-connected={state.connected} data-view-only={viewOnly}>
      <div ref={host} className="absolute inset-0" />
      {!state.connected && (
        <div className="absolute inset-0 flex items-center justify-center text-sm text-white/80">
          {state.attempt <= 1 ? 'Connecting to desktop…' : 'Reconnecting to desktop…'}
        </div>
      )}
    </div>
  );
}
