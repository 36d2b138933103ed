import { Cloud, Laptop } from 'lucide-react';
import { useServerRead } from '../../app/serverData';
import type { CloudStatus, ServerClient } from '../../lib/server';
import { FieldLabel, RadioGroup } from '../controls';
import { ThisComputer } from '../../lib/platformWords';

export const CLOUD_STATUS_EVERY_MS = 10_000;

const OFFLINE: CloudStatus = { configured: false, connected: false };

// useCloudStatus asks at once and every 10 s while a reader is mounted; a
// failed ask reads as no cloud. Every card and page that shows it shares
// one read, so a chat full of stage cards still asks once per 10 s.
export function useCloudStatus(client: ServerClient | null, runId?: string) {
  const q = useServerRead('GET /cloud/status', client, (c) => c.cloudStatus(runId).catch(() => OFFLINE), {
    everyMs: CLOUD_STATUS_EVERY_MS,
    params: [runId ?? ''],
  });
  const refetch = q.refetch;
  return { status: q.data, refresh: async () => void (await refetch()) };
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
          { value: 'local', label: ThisComputer(), icon: Laptop },
          { value: 'cloud', label: 'Cloud', icon: Cloud, disabled: !status.connected, title: status.connected ? undefined : 'Connect cloud in Settings first' },
        ]}
      />
    </FieldLabel>
  );
}
