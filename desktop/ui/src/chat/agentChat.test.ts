import { describe, expect, it } from 'vitest';
import { emptyIntro, sendingFilesLine, voiceAnswer } from './AgentChat';

describe('direct conversation texts', () => {
  it.each([
    [false, 0, 'Here it is.'],
    [true, 0, 'Here it is.\n\n(a task draft is in the chat for them to review)'],
    [true, 2, 'Here it is.\n\n(a task draft is in the chat for them to review; the file is saved to your drive)'],
    [false, 1, 'Here it is.\n\n(the file is saved to your drive)'],
  ])('a voice answer with card %s and %i saved files', (card, saved, want) => expect(voiceAnswer('Here it is.', card, saved)).toBe(want));

  it('introduces an agent by its description, else its role', () => {
    expect(emptyIntro({ Name: 'Vera', Role: 'researcher', Description: '  Looks things up. ' })).toBe(
      "Looks things up. Ask for advice, a review or a draft. Send pictures, PDFs and documents for Vera to read. When there's work to do, Vera drafts it as a task for you to confirm.",
    );
    expect(emptyIntro({ Name: 'Vera', Role: 'researcher' })).toMatch(/^One of your agents: Researcher\. Ask/);
    expect([sendingFilesLine(1), sendingFilesLine(2)]).toEqual(['Sending 1 file…', 'Sending 2 files…']);
  });
});
