import { afterEach, describe, expect, it, vi } from 'vitest';
import { NO_MICROPHONE, microphoneError } from './audio';

const MAC_DENIED = 'Microphone access was denied. Allow Fenwy in System Settings → Privacy & Security → Microphone.';
const LINUX_DENIED = 'Microphone access was denied. Check that your system lets Fenwy use the microphone, then try again.';

describe('a failed microphone request', () => {
  const named = (name: string, message = 'x') => Object.assign(new Error(message), { name });
  it.each([
    // No device at all: Chromium's words, and the desktop web view's.
    ['NotFoundError', NO_MICROPHONE],
    ['OverconstrainedError', NO_MICROPHONE],
    ['NotReadableError', NO_MICROPHONE],
  ])('%s reads as a sentence for the person', (name, want) => expect((microphoneError(named(name, 'Invalid constraint')) as Error).message).toBe(want));
  afterEach(() => vi.unstubAllGlobals());
  it.each([
    ['MacIntel', 'NotAllowedError', MAC_DENIED],
    ['MacIntel', 'SecurityError', MAC_DENIED],
    ['Linux x86_64', 'NotAllowedError', LINUX_DENIED],
    ['Linux x86_64', 'SecurityError', LINUX_DENIED],
  ])('a refusal on %s (%s) names that system\'s own way to allow it', (platform, name, want) => {
    vi.stubGlobal('navigator', { platform });
    expect((microphoneError(named(name)) as Error).message).toBe(want);
  });
  it('passes any other failure through as it came', () => {
    const other = named('AbortError', 'Starting videoinput failed');
    expect(microphoneError(other)).toBe(other);
  });
});
