// The desktop asks for the system notification permission once, when the
// signed-in layout first shows in the web view; later layouts of the same
// page (after a sign-out and in again) do not ask again.
import { useEffect } from 'react';
import { isDesktopWebView } from '../lib/runMode';

let asked = false;

export function useDesktopPermissionAsk(signedIn: boolean, ask: () => Promise<unknown>): void {
  useEffect(() => {
    if (!signedIn || asked || !isDesktopWebView()) return;
    asked = true;
    void ask().catch(() => undefined);
  }, [signedIn, ask]);
}
