import { useEffect, useMemo, useState } from 'react';
import { ServerClient, resolveServerPort } from '../lib/server';

export function useServerPort(): { port: number | null; loading: boolean; error: string | null } {
  const [s, setS] = useState<{ port: number | null; loading: boolean; error: string | null }>({
    port: null,
    loading: true,
    error: null,
  });
  useEffect(() => {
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
