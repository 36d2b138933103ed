import { describe, expect, it } from 'vitest';
import { afterIdle, afterLoad, insertMention, mentionOptions, mentionQuery, roundStarted, shouldPoll, taskMarker, unreadAfter, type RoundState } from './channelLogic';

describe('a channel round', () => {
  it('keeps polling through the start and two responders, and stops at the first quiet load after them', () => {
    let r: RoundState = roundStarted();
    const polls: boolean[] = [];
    const reading: boolean[] = [];
    for (const who of ['', 'joan', 'jon', '', '']) {
      r = afterLoad(r, who);
      polls.push(shouldPoll(r, who));
      reading.push(r.waiting && !who);
    }
    expect(polls).toEqual([true, true, true, false, false]);
    // "Reading your message" only before anybody answers, never beside the last answer.
    expect(reading).toEqual([true, false, false, false, false]);
  });

  it('without a responder seen, stops after the second quiet load', () => {
    let r = afterLoad(roundStarted(), '');
    expect(r.waiting).toBe(true);
    r = afterLoad(r, '');
    expect(r.waiting).toBe(false);
  });

  const idle = (channel_id: string) => ({ type: 'channel.idle', payload: { channel_id } });
  it("ends at the first quiet load after the server's round end, and only for its own channel", () => {
    // Every turn of this round fell between two loads, so none saw a responder.
    let r = roundStarted();
    r = afterIdle(r, [idle('other')], 'c1');
    expect(afterLoad(r, '').waiting).toBe(true);
    r = afterIdle(r, [{ type: 'channel.message', payload: { channel_id: 'c1' } }, idle('c1')], 'c1');
    expect(afterLoad(r, '').waiting).toBe(false);
    // A load that still finds someone answering (the next round has begun) keeps waiting.
    const next = afterLoad(r, 'joan');
    expect(next.waiting).toBe(true);
  });
});

describe('mentions in the composer', () => {
  const members = [{ Name: 'Joan' }, { Name: 'Jon' }, { Name: 'Vera' }];
  it.each([
    ['Hi @Jo', 'Jo'],
    ['@', ''],
    ['mail@Jo', null],
    ['Hi @Jo there', null],
  ])('%j asks for %j', (text, want) => expect(mentionQuery(text)).toBe(want));
  it('offers both Jo- names, any case, and inserts the name with a space', () => {
    expect(mentionOptions(members, 'jo').map((m) => m.Name)).toEqual(['Joan', 'Jon']);
    expect(insertMention('Ask @Jo', 'Joan')).toBe('Ask @Joan ');
  });
});

describe('task markers and unread channels', () => {
  it.each([
    [{ Status: 'in_progress', waiting: { kind: 'ask' } }, 'Needs input'],
    [{ Status: 'planning' }, 'Working'],
    [{ Status: 'review' }, 'Complete'],
    [{ Status: 'queued' }, 'Available'],
  ])('%j reads %s', (t, label) => expect(taskMarker(t).label).toBe(label));

  it('marks another channel on an agent message only', () => {
    const none = new Set<string>();
    const agent = (channelId: string) => ({ type: 'message.new', payload: { channelId, sender: { isAgent: true } } });
    expect([...unreadAfter(none, agent('c2'), 'c1')]).toEqual(['c2']);
    expect(unreadAfter(none, agent('c1'), 'c1')).toBe(none);
    expect(unreadAfter(none, { type: 'message.new', payload: { channelId: 'c2', sender: { isAgent: false } } }, null)).toBe(none);
    expect(unreadAfter(none, { ...agent('c2'), type: 'message.update' }, null)).toBe(none);
  });
});
