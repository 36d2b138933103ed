import { describe, expect, it } from 'vitest';
import { DENIED, NO_MICROPHONE, microphoneError } from './audio';

describe('a failed microphone request', () => {
  const named = (name: string, message = 'x') => Object.assign(new Error(message), { name });
  it.each([
    ['NotAllowedError', DENIED],
    ['SecurityError', DENIED],
    // No device at all: Chromium's words, and the desktop web view's.
    ['NotFoundError', NO_MICROPHONE],
    ['OverconstrainedError', NO_MICROPHONE],
    ['NotReadableError', NO_MICROPHONE],
  ])('%s reads as a sentence for the person', (name, want) => expect((microphoneError(named(name, 'Invalid constraint')) as Error).message).toBe(want));
  it('passes any other failure through as it came', () => {
    const other = named('AbortError', 'Starting videoinput failed');
    expect(microphoneError(other)).toBe(other);
  });
});
