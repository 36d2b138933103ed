// The desktop shell's command bridge. fenwy injects one object into its own
// pages before their scripts run:
//
//   window.__FENWY__ = {
//     invoke(command: string, args?: object): Promise<unknown>,
//     listen(event: string, handler: (e: {event, id, payload}) => void): Promise<() => void>,
//   }
//
// invoke resolves with the command's JSON result (null for none) and rejects
// with the command's error text. A plain browser has no such object.

export interface CommandBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen?(event: string, handler: (e: { event: string; id: number; payload: unknown }) => void): Promise<() => void>;
}

declare global {
  interface Window {
    __FENWY__?: CommandBridge;
  }
}

export function bridge(): CommandBridge | undefined {
  if (typeof window === 'undefined') return undefined;
  const b = window.__FENWY__;
  return b && typeof b.invoke === 'function' ? b : undefined;
}

export async function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const b = bridge();
  if (!b) throw new Error(`the desktop command ${command} is not available here`);
  return (await b.invoke(command, args)) as T;
}

// The text of a rejected command: the bridge rejects with the command's error
// text, which may arrive as a string or as an Error.
export function commandErrorText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  return String(err);
}
