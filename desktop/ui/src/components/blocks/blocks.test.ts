import { afterEach, describe, expect, it, vi } from 'vitest';
import { capFields, capMode } from './caps';
import { creationOptions, initialDriveMode, toggleWeekday } from './creation';
import { displayName, looksLikeId } from './names';
import { progressPercent } from './progress';
import { defaultRecurrence, normaliseRecurrence, recurrenceSentence } from './recurrence';
import { statusLabel, statusRow, waitingLabel } from './taskStatus';
import { agentLineText } from './AgentLine';
import { personName } from './PersonChip';

describe('task status', () => {
  it('an unknown status takes the queued row but keeps its own label', () => {
    expect(statusRow('cancelled').label).toBe('Queued');
    expect(statusLabel('cancelled')).toBe('cancelled');
    expect(statusLabel('in_progress')).toBe('In progress');
    expect(statusRow('constructor').label).toBe('Queued');
    expect([waitingLabel('plan'), waitingLabel('breakdown'), waitingLabel('other')]).toEqual(['Approve plan', 'Review breakdown', 'Needs you']);
  });
});

describe('display names', () => {
  it.each([
    ['', true], ['6f1c1a4e-0b5d-4c1e-9a7e-1234567890ab', true], ['6F1C1A4E-0B5D-4C1E-9A7E-1234567890AB', true],
    ['0123456789ab', true], ['0123456789a', false], ['kiln-7QX2P', true], ['kiln-7qx2p', false], ['kiln-ABCDE', false],
    ['Wren', false],
  ])('looksLikeId(%j) = %s', (t, want) => expect(looksLikeId(t)).toBe(want));
  it('chooses text, history or placeholder', () => {
    const uuid = '6f1c1a4e-0b5d-4c1e-9a7e-1234567890ab';
    expect(displayName('agent', { displayName: uuid })).toEqual({ name: 'Unavailable agent', available: false, placeholder: true });
    expect(displayName('agent', { displayName: uuid, title: ' Wren ' })).toEqual({ name: 'Wren', available: true, placeholder: false });
    expect(displayName('task', { missing: true, historicalName: 'Old' })).toEqual({ name: 'Old', available: false, placeholder: false });
    expect(displayName('drive', { loading: true })).toEqual({ name: 'Drive name loading…', available: true, placeholder: true });
    expect(displayName('person', { missing: true })).toEqual({ name: 'Someone', available: false, placeholder: true });
  });
  it('person chips read Loading… until the list holds someone', () => {
    expect(personName([], 'u1').name).toBe('Loading…');
    expect(personName([{ userId: 'u2', displayName: 'B' }], 'u1').name).toBe('Someone');
    expect(personName([{ userId: 'u1', displayName: 'Ada Lovelace' }], 'u1').name).toBe('Ada Lovelace');
  });
});

describe('recurrence', () => {
  afterEach(() => vi.restoreAllMocks());
  it('defaults and normalises', () => {
    expect(defaultRecurrence()).toMatchObject({ kind: 'none', time: '07:00', weekdays: [1, 2, 3, 4, 5] });
    expect(normaliseRecurrence({ time: '08:00', Time: '09:30', Kind: 'weekly', Weekdays: ['1', 3] })).toMatchObject({ kind: 'weekly', time: '09:30', weekdays: [1, 3] });
    expect(normaliseRecurrence({ kind: 'hourly' }).kind).toBe('none');
    expect(normaliseRecurrence('daily')).toEqual(defaultRecurrence());
  });
  it.each([
    [{ kind: 'weekly', weekdays: [5, 1, 2, 3, 4] }, 'Repeats weekdays at 07:00'],
    [{ kind: 'weekly', weekdays: [6, 0] }, 'Repeats Sun, Sat at 07:00'],
    [{ kind: 'weekly', weekdays: [] }, 'Repeats weekly at 07:00'],
    [{ kind: 'daily' }, 'Repeats daily at 07:00'],
    [{ kind: 'none' }, ''],
  ])('sentence of %j', (r, want) => expect(recurrenceSentence({ ...defaultRecurrence(), ...r } as never)).toBe(want));
  it('a weekday toggle keeps the list sorted and never empty', () => {
    expect(toggleWeekday([1, 5], 3)).toEqual([1, 3, 5]);
    expect(toggleWeekday([1, 5], 5)).toEqual([1]);
    expect(toggleWeekday([1], 1)).toEqual([1]);
  });
});

describe('caps', () => {
  it('derives the picker mode from the value', () => {
    expect(capMode({ ceiling: 200000 }, 200000)).toBe('recommended');
    expect(capMode({ ceiling: 150000 }, 200000)).toBe('custom');
    expect(capMode({ unlimited: true }, 200000)).toBe('unlimited');
    expect(capMode(null, 200000)).toBe('recommended');
  });
  it.each([
    [null, null, 500000, { ceiling: 500000 }],
    [null, { unlimited: true }, 500000, { ceiling: 500000, unlimited_steps: true }],
    [{ unlimited: true }, { ceiling: 30 }, 500000, { unlimited: true, step_cap: 30 }],
    [{ ceiling: 90000 }, null, undefined, { ceiling: 90000 }],
    [null, null, undefined, {}],
  ])('fields of %j / %j', (t, s, d, want) => expect(capFields(t, s, d)).toEqual(want));
});

describe('progress and creation options', () => {
  it.each([
    [{ steps_done: 2, steps_total: 4, todos_done: 3, todos_total: 4 }, 69],
    [{ steps_done: 1, steps_total: 4 }, 25],
    [{ steps_done: 5, steps_total: 4 }, 100],
    [{ steps_total: 0 }, null],
    [null, null],
  ])('progress of %j', (p, want) => expect(progressPercent(p)).toBe(want));
  it('gives only what was chosen', () => {
    const r = defaultRecurrence();
    expect(creationOptions(r, 'd1', null)).toEqual({ recurrence: undefined, drive_id: 'd1', share_folder: undefined });
    expect(creationOptions({ ...r, kind: 'daily' }, 'd1', '/home/a')).toMatchObject({ drive_id: undefined, share_folder: '/home/a', recurrence: { kind: 'daily' } });
    expect([initialDriveMode('/x', 'd'), initialDriveMode(null, 'd'), initialDriveMode(null, null)]).toEqual(['share', 'existing', 'new']);
  });
  it('agent line names the role label and details', () => {
    expect(agentLineText('writer', { name: 'Wren', model: 'auto' })).toBe('Wren · writer');
    expect(agentLineText('writer', { name: 'Wren', role_label: 'Writer', model: 'm1', computer_class: 'desktop' })).toBe('Wren · Writer · m1 · Desktop · Medium');
  });
  it("calls the manager's role by the window's name, whatever the server labels it", () => {
    expect(agentLineText('writer', { name: 'Sage', role_label: 'Murvo Manager' })).toBe('Sage · Fenwy Manager');
    expect(agentLineText('manager', { name: 'Sage' })).toBe('Sage · Fenwy Manager');
  });
});
