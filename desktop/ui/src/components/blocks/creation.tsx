import { useCallback, useEffect, useRef, useState } from 'react';
import { FolderOpen } from 'lucide-react';
import { errorText } from '../../lib/errors';
import type { ServerClient } from '../../lib/server';
import { FieldLabel, RadioGroup } from '../controls';
import { SelectMenu } from '../SelectMenu';
import { WEEKDAYS, defaultRecurrence, type Recurrence } from './recurrence';

export interface Drive {
  ID: string;
  Name: string;
  Scratch?: boolean;
  [key: string]: unknown;
}

type DriveMode = 'new' | 'existing' | 'share';

export function initialDriveMode(folder: string | null | undefined, driveId: string | null | undefined): DriveMode {
  return folder ? 'share' : driveId ? 'existing' : 'new';
}

export interface DriveFieldProps {
  drives: Drive[];
  driveId: string | null;
  onDriveChange: (id: string | null) => void;
  sharedFolder: string | null;
  sharePreview: string | null;
  onShareFolder: (path: string | null, preview: string | null) => void;
  disabled?: boolean;
  inspect: (path: string) => Promise<{ preview: string }>;
}

export function DriveField({ drives, driveId, onDriveChange, sharedFolder, sharePreview, onShareFolder, disabled, inspect }: DriveFieldProps) {
  const [mode, setMode] = useState<DriveMode>(initialDriveMode(sharedFolder, driveId));
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    if (sharedFolder) setMode('share');
    else if (driveId) setMode('existing');
  }, [sharedFolder, driveId]);
  const choose = (m: DriveMode) => {
    setMode(m);
    setError(null);
    if (m === 'share') return onDriveChange(null);
    onShareFolder(null, null);
    onDriveChange(m === 'existing' ? (driveId ?? drives[0]?.ID ?? null) : null);
  };
  const pick = async () => {
    setError(null);
    let path: string | null;
    try {
      const { pickFolder } = await import('../../lib/dialog');
      path = await pickFolder('Share a folder with this task');
    } catch {
      setError("Couldn't open the folder picker.");
      return;
    }
    if (!path) return;
    try {
      const out = await inspect(path);
      onDriveChange(null);
      onShareFolder(path, out.preview ?? '');
    } catch (err) {
      onShareFolder(null, null);
      setError(errorText(err, "Couldn't share that folder."));
    }
  };
  return (
    <FieldLabel label="Drive">
      <RadioGroup
        label="Drive"
        value={mode}
        onChange={(m) => !disabled && choose(m)}
        options={[
          { value: 'new', label: 'New drive' },
          { value: 'existing', label: 'Existing drive', disabled: drives.length === 0, title: drives.length === 0 ? 'No named drives yet' : undefined },
          { value: 'share', label: 'Share folder' },
        ]}
      />
      {mode === 'existing' && (
        <SelectMenu label="Existing drive" value={driveId} disabled={disabled} onChange={(v) => onDriveChange(v)} options={drives.map((d) => ({ value: d.ID, label: d.Name }))} />
      )}
      {mode === 'share' && (
        <div className="flex flex-col gap-1">
          <button type="button" disabled={disabled} onClick={() => void pick()} className="flex h-9 items-center gap-2 rounded-lg border border-[var(--card-border)] px-3 text-left text-sm">
            <FolderOpen size={14} aria-hidden />
            <span className="truncate">{sharedFolder || 'Choose a folder'}</span>
          </button>
          {sharePreview && <p className="text-xs text-[var(--card-muted)]">{sharePreview}</p>}
        </div>
      )}
      {error && <p role="alert" className="text-xs" style={{ color: 'var(--tone-danger)' }}>{error}</p>}
    </FieldLabel>
  );
}

// toggleWeekday adds or removes a day, keeping the list sorted; the last day stays.
export function toggleWeekday(days: number[], day: number): number[] {
  if (days.includes(day)) return days.length === 1 ? days : days.filter((d) => d !== day);
  return [...days, day].sort((a, b) => a - b);
}

export function ScheduleField({ value, onChange, disabled }: { value: Recurrence; onChange: (r: Recurrence) => void; disabled?: boolean }) {
  return (
    <FieldLabel label="Schedule">
      <div className="flex flex-wrap items-center gap-2">
        <RadioGroup
          label="Schedule"
          value={value.kind}
          onChange={(kind) => !disabled && onChange({ ...value, kind })}
          options={[
            { value: 'none', label: 'No repeat' },
            { value: 'daily', label: 'Daily' },
            { value: 'weekly', label: 'Weekly' },
          ]}
        />
        {value.kind !== 'none' && (
          <input
            type="time"
            value={value.time}
            disabled={disabled}
            aria-label={`Time, ${value.timezone}`}
            title={value.timezone}
            onChange={(e) => onChange({ ...value, time: e.target.value })}
            className="h-8 rounded-lg border border-[var(--card-border)] bg-transparent px-2 text-sm"
          />
        )}
      </div>
      {value.kind === 'weekly' && (
        <div className="flex gap-1">
          {WEEKDAYS.map((label, day) => {
            const on = value.weekdays.includes(day);
            return (
              <button
                key={label}
                type="button"
                aria-label={label}
                aria-pressed={on}
                disabled={disabled}
                onClick={() => onChange({ ...value, weekdays: toggleWeekday(value.weekdays, day) })}
                className={`h-7 w-7 rounded-full text-[11px] font-medium ${on ? 'bg-[var(--color-accent)] text-white' : 'border border-[var(--card-border)]'}`}
              >
                {label.slice(0, 2)}
              </button>
            );
          })}
        </div>
      )}
    </FieldLabel>
  );
}

export function creationOptions(recurrence: Recurrence, driveId: string | null, folder: string | null) {
  return {
    recurrence: recurrence.kind === 'none' ? undefined : recurrence,
    drive_id: folder || !driveId ? undefined : driveId,
    share_folder: folder || undefined,
  };
}

// useCreationOptions holds what the drive and schedule fields choose for a new task.
export function useCreationOptions(client: ServerClient | null, enabled: boolean, initialDriveId: string | null = null, initialRecurrence?: Recurrence) {
  const [drives, setDrives] = useState<Drive[]>([]);
  const [driveId, setDriveId] = useState<string | null>(initialDriveId);
  const [folder, setFolder] = useState<string | null>(null);
  const [preview, setPreview] = useState<string | null>(null);
  const [recurrence, setRecurrence] = useState<Recurrence>(initialRecurrence ?? defaultRecurrence());
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    if (enabled && client)
      client
        .listDrives()
        .then((r) => live.current && setDrives((r.drives ?? []).filter((d) => d.Scratch === false)))
        .catch(() => undefined);
    return () => {
      live.current = false;
    };
  }, [client, enabled]);
  const reset = useCallback(() => {
    setDriveId(null);
    setFolder(null);
    setPreview(null);
    setRecurrence(defaultRecurrence());
  }, []);
  return {
    driveProps: {
      drives,
      driveId,
      onDriveChange: setDriveId,
      sharedFolder: folder,
      sharePreview: preview,
      onShareFolder: (p: string | null, pv: string | null) => {
        setFolder(p);
        setPreview(pv);
      },
      inspect: async (path: string) => {
        if (!client) throw new Error("Can't reach Fenwy. Make sure the app is running, then try again.");
        return client.inspectShareFolder(path);
      },
    } satisfies DriveFieldProps,
    scheduleProps: { value: recurrence, onChange: setRecurrence },
    options: creationOptions(recurrence, driveId, folder),
    reset,
  };
}
