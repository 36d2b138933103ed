import { useCallback, useEffect, useRef, useState } from 'react';
import { Cloud, Laptop } from 'lucide-react';
import type { CloudStatus, ServerClient } from '../../lib/server';
import { FieldLabel, RadioGroup } from '../controls';

export const CLOUD_STATUS_EVERY_MS = 10_000;

const OFFLINE: CloudStatus = { configured: false, connected: false };

// useCloudStatus asks at once and every 10 s; a failed ask reads as no cloud.
export function useCloudStatus(client: ServerClient | null, runId?: string) {
  const [status, setStatus] = useState<CloudStatus | undefined>(undefined);
  const live = useRef(true);
  const refresh = useCallback(async () => {
    if (!client) return;
    try {
      const s = await client.cloudStatus(runId);
      if (live.current) setStatus(s);
    } catch {
      if (live.current) setStatus(OFFLINE);
    }
  }, [client, runId]);
  useEffect(() => {
    live.current = true;
    void refresh();
    const t = setInterval(() => void refresh(), CLOUD_STATUS_EVERY_MS);
    return () => {
      live.current = false;
      clearInterval(t);
    };
  }, [refresh]);
  return { status, refresh };
}

export function PlacementPicker({
  status, value, onChange, label = 'Runs on',
}: { status: CloudStatus | undefined; value: 'local' | 'cloud'; onChange: (v: 'local' | 'cloud') => void; label?: string }) {
  if (!status?.configured) return null;
  return (
    <FieldLabel label={label}>
      <RadioGroup
        label={label}
        value={value}
        onChange={onChange}
        options={[
          { value: 'local', label: 'This Mac', icon: Laptop },
          { value: 'cloud', label: 'Cloud', icon: Cloud, disabled: !status.connected, title: status.connected ? undefined : 'Connect cloud in Settings first' },
        ]}
      />
    </FieldLabel>
  );
}
