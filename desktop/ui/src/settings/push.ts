// System alerts and Web Push: the shell's notification plug-in inside the
// desktop web view, the browser's notifications and push manager elsewhere.
import { isDesktopWebView } from '../lib/runMode';
import { PERMISSION_EVENT, base64UrlBytes, deviceName, notificationsApi, notificationsOn } from './notifications';

export type PermissionState = 'granted' | 'denied' | 'default' | 'unsupported';

const plugin = () => import('../lib/notificationPlugin');

export async function permissionState(): Promise<PermissionState> {
  if (isDesktopWebView()) {
    try {
      return (await (await plugin()).isPermissionGranted()) ? 'granted' : 'denied';
    } catch {
      return 'unsupported';
    }
  }
  if (typeof Notification === 'undefined') return 'unsupported';
  return Notification.permission as PermissionState;
}

export async function requestPermission(): Promise<boolean> {
  let granted = false;
  try {
    if (isDesktopWebView()) {
      const p = await plugin();
      granted = (await p.isPermissionGranted()) || (await p.requestPermission()) === 'granted';
    } else if (typeof Notification !== 'undefined') {
      if (Notification.permission === 'default') await Notification.requestPermission();
      granted = Notification.permission === 'granted';
    }
    if (granted) await renewPush(false).catch(() => false);
  } catch {
    granted = false;
  }
  window.dispatchEvent(new Event(PERMISSION_EVENT));
  return granted;
}

export async function systemNotify(title: string, body: string): Promise<void> {
  if (document.hasFocus()) return;
  try {
    if (isDesktopWebView()) {
      const p = await plugin();
      if (await p.isPermissionGranted()) await p.sendNotification(title, body);
    } else if (typeof Notification !== 'undefined' && Notification.permission === 'granted') {
      new Notification(title, { body });
    }
  } catch {
    // skipped
  }
}

export const PUSH_KEY = __MURVO_PUSH_KEY__;

export function pushPossible(): boolean {
  return notificationsOn() && !isDesktopWebView() && typeof navigator !== 'undefined' && 'serviceWorker' in navigator && typeof PushManager !== 'undefined' && typeof Notification !== 'undefined';
}

const sameKey = (a: ArrayBuffer | null, b: Uint8Array) => !!a && a.byteLength === b.byteLength && new Uint8Array(a).every((v, i) => v === b[i]);

// renewPush registers this browser for Web Push; prompt allows asking for permission.
export async function renewPush(prompt: boolean): Promise<boolean> {
  if (!pushPossible()) return false;
  if (Notification.permission === 'default' && prompt) await Notification.requestPermission();
  if (Notification.permission !== 'granted') return false;
  await navigator.serviceWorker.register('/push-sw.js');
  const reg = await navigator.serviceWorker.ready;
  const key = base64UrlBytes(PUSH_KEY);
  let sub = await reg.pushManager.getSubscription();
  if (sub && !sameKey(sub.options.applicationServerKey, key)) {
    await sub.unsubscribe();
    sub = null;
  }
  sub ??= await reg.pushManager.subscribe({ userVisibleOnly: true, applicationServerKey: key });
  const j = sub.toJSON();
  if (!j.endpoint || !j.keys?.p256dh || !j.keys?.auth) return false;
  await notificationsApi.register({ endpoint: j.endpoint, keys: { p256dh: j.keys.p256dh, auth: j.keys.auth } }, deviceName(navigator.userAgent));
  return true;
}

export async function unregisterPush(): Promise<void> {
  if (typeof navigator === 'undefined' || !('serviceWorker' in navigator)) return;
  const reg = await navigator.serviceWorker.getRegistration('/push-sw.js');
  const sub = await reg?.pushManager.getSubscription();
  await sub?.unsubscribe();
}
