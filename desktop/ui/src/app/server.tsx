import { useEffect, useMemo, useState } from 'react';
import { ServerClient, immediateServerPort, resolveServerPort } from '../lib/server';

// Where the port needs no command, a component has it on its first render, so
// its first server reads start with it rather than one render later.
export function useServerPort(): { port: number | null; loading: boolean; error: string | null } {
  const [s, setS] = useState<{ port: number | null; loading: boolean; error: string | null }>(() => {
    const now = immediateServerPort();
    return now ? { ...now, loading: false } : { port: null, loading: true, error: null };
  });
  useEffect(() => {
    if (immediateServerPort()) return;
    let live = true;
    void resolveServerPort().then((r) => {
      if (live) setS({ port: r.port, loading: false, error: r.error });
    });
    return () => {
      live = false;
    };
  }, []);
  return s;
}

export function useServerClient(): { client: ServerClient | null; loading: boolean; error: string | null } {
  const { port, loading, error } = useServerPort();
  const client = useMemo(() => (port ? new ServerClient(port) : null), [port]);
  return { client, loading, error };
}
