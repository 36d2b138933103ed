import { useSyncExternalStore } from 'react';
import {
  Bot, Computer, Gauge, HardDrive, ListChecks, MessageSquare, Settings, ShieldCheck, Sparkles, Store, type LucideIcon,
} from 'lucide-react';
import { readStored, writeStored } from '../lib/storage';

export interface NavItem {
  to: string;
  label: string;
  icon: LucideIcon;
  end?: boolean;
  mobile?: boolean;
}

export const desktopNav: NavItem[] = [
  { to: '/chat', label: 'Chat', icon: MessageSquare, end: true, mobile: true },
  { to: '/dashboard', label: 'Mission Control', icon: Gauge, mobile: true },
  { to: '/tasks', label: 'Tasks', icon: ListChecks, mobile: true },
  { to: '/drives', label: 'Drives', icon: HardDrive, mobile: true },
  { to: '/fleet', label: 'Computer Fleet', icon: Computer },
  { to: '/marketplace', label: 'Marketplace', icon: Store },
  { to: '/agents', label: 'Agents', icon: Bot },
  { to: '/skills', label: 'Skills', icon: Sparkles },
  { to: '/passports', label: 'Passports', icon: ShieldCheck },
  { to: '/settings', label: 'Settings', icon: Settings },
];

export const phoneNav: NavItem[] = [
  { to: '/chat', label: 'Chat', icon: MessageSquare, end: true, mobile: true },
  { to: '/dashboard', label: 'Dashboard', icon: Gauge, mobile: true },
  { to: '/tasks', label: 'Tasks', icon: ListChecks, mobile: true },
  { to: '/fleet', label: 'Fleet', icon: Computer, mobile: true },
];

// The demo switch: "1" on, "0" off; a missing key or unreadable storage is on.
const DEMO_KEY = 'murvo.demo';
const demoListeners = new Set<() => void>();

function demoOn(): boolean {
  return readStored(DEMO_KEY) !== '0';
}

export function setDemoFeatures(on: boolean): void {
  writeStored(DEMO_KEY, on ? '1' : '0');
  for (const l of demoListeners) l();
}

export function useDemoFeatures(): { marketplace: boolean } {
  const on = useSyncExternalStore(
    (l) => {
      demoListeners.add(l);
      return () => demoListeners.delete(l);
    },
    demoOn,
    () => true,
  );
  return { marketplace: on };
}
