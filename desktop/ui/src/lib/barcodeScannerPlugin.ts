// The phone shell's barcode-scanner plug-in: a thin wrapper, loaded only when
// the pairing page scans.
import { invoke } from './bridge';

export type PermissionState = 'granted' | 'denied' | 'prompt' | string;

export const checkPermissions = () => invoke<PermissionState>('barcode-scanner|check_permissions');
export const requestPermissions = () => invoke<PermissionState>('barcode-scanner|request_permissions');
export const scan = (options: { windowed: boolean; formats: string[] }) =>
  invoke<{ content: string }>('barcode-scanner|scan', options);
