import { confirm } from '../components/ConfirmDialog';
import type { ServerClient } from '../lib/server';

// After a task on a shared folder is marked done: keep or delete the backup
// of the folder's originals. Loaded on first use.
export async function askShareBackup(client: ServerClient, prompt: unknown): Promise<void> {
  const p = (prompt && typeof prompt === 'object' ? prompt : {}) as { drive_id?: unknown; backup_size?: unknown };
  if (typeof p.drive_id !== 'string' || p.drive_id === '') return;
  const yes = await confirm({
    title: 'Keep the folder backup?',
    message: `Fenwy saved a copy of the originals and the private progress history next to the folder. It uses ${String(p.backup_size ?? '')}. Delete it if you don’t need to restore, or keep it.`,
    confirmLabel: 'Delete backup',
    cancelLabel: 'Keep backup',
    danger: true,
  });
  if (yes) await client.discardDriveBackup(p.drive_id).catch(() => undefined);
}
