// The person's own computer in the words of its system. The desktop app is
// made for the Mac and also runs on Linux, where "this Mac" and "Finder" are
// not true: the same things are named in Linux words there. The commands
// behind them stay the same.

export function onMac(): boolean {
  if (typeof navigator === 'undefined') return false;
  return /mac/i.test(navigator.platform || navigator.userAgent || '');
}

// "this Mac" / "this computer", for the middle of a sentence.
export function thisComputer(): string {
  return onMac() ? 'this Mac' : 'this computer';
}

// "This Mac" / "This computer", to begin a sentence or stand alone.
export function ThisComputer(): string {
  return onMac() ? 'This Mac' : 'This computer';
}

// The button that shows a drive's file in the system's file manager.
export function revealLabel(): string {
  return onMac() ? 'Show in Finder' : 'Show in Files';
}

// The hint beside the header's search field for the keys that focus it:
// the Command key is a Mac key; elsewhere it is Control that works.
export function searchKeysHint(): string {
  return onMac() ? '⌘K' : 'Ctrl K';
}

// A microphone request the system refused. On the Mac the switch is in the
// system's privacy settings; Linux has no one place for it, so the sentence
// says what to check without naming a Mac panel.
export function microphoneDenied(): string {
  return onMac()
    ? 'Microphone access was denied. Allow Fenwy in System Settings → Privacy & Security → Microphone.'
    : 'Microphone access was denied. Check that your system lets Fenwy use the microphone, then try again.';
}
