// The shell's notification plug-in: a thin wrapper, loaded only when used.
import { invoke } from './bridge';

export const isPermissionGranted = () => invoke<boolean>('notification|is_permission_granted');
export const requestPermission = () => invoke<string>('notification|request_permission');
export const sendNotification = (title: string, body: string) => invoke('notification|notify', { options: { title, body } });
