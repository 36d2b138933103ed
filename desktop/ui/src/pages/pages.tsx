import { useEffect, useState } from 'react';
import { useServerClient } from '../app/server';
import { errorText } from '../lib/errors';
import { PageShell } from './PageShell';

export function ChatPage() {
  return (
    <div className="h-full p-6">
      <PageShell title="Chat" intro="Talk with the manager, your agents and their channels." />
    </div>
  );
}

export const PassportsPage = () => <PageShell title="Passports" intro="The reach each agent was granted, and its history." />;
export const MarketplacePage = () => <PageShell title="Marketplace" intro="Agents and skills others made." />;

export function SettingsPage() {
  const { client } = useServerClient();
  const [driveRoot, setDriveRoot] = useState<{ drive_root: string; configured: boolean } | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    if (!client) return;
    let live = true;
    client
      .getSettings()
      .then((s) => live && (setDriveRoot(s), setError(null)))
      .catch((err) => live && setError(errorText(err, "Couldn't load your settings. Try again.")));
    return () => {
      live = false;
    };
  }, [client]);
  return (
    <PageShell title="Settings" intro="Workspace, connections and this computer.">
      <div className="rounded-xl border border-[var(--card-border)] bg-[var(--card-surface)] p-4 text-sm">
        <h2 className="font-medium">Drives</h2>
        {error ? (
          <p role="alert" className="mt-2 text-[var(--tone-danger)]">
            {error}
          </p>
        ) : (
          <p className="mt-2 text-[var(--card-muted)]">
            {driveRoot === null
              ? 'Loading…'
              : driveRoot.configured
                ? `New drives live in ${driveRoot.drive_root}.`
                : 'No folder for new drives has been chosen yet.'}
          </p>
        )}
      </div>
    </PageShell>
  );
}
