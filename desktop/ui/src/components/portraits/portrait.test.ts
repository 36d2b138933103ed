import { describe, expect, it } from 'vitest';
import { ACTIVITIES, COLOR_POOL, PRESETS, activityForStatus, offDutyActivity, portraitCharacter, portraitDetails, portraitHash, propColor } from './portrait';
import { initials, initialsHue } from './Avatar';

describe('portraits', () => {
  it('has 47 activities, 10 presets and a pool of 12 colours', () => {
    expect(ACTIVITIES).toHaveLength(47);
    expect(new Set(ACTIVITIES.map((a) => a.id)).size).toBe(47);
    expect(ACTIVITIES[0].id).toBe('reading');
    expect(ACTIVITIES.at(-1)!.id).toBe('retrying');
    expect(COLOR_POOL).toHaveLength(12);
    expect(COLOR_POOL.slice(10)).toEqual([['#79dfca', '#195e60'], ['#ffd09c', '#784522']]);
  });

  it('hashes as FNV-1a with the murmur finaliser', () => {
    // Worked by hand from the published constants: FNV-1a("") = 2166136261, then the mixer.
    let h = 2166136261;
    h = (h ^ (h >>> 16)) >>> 0;
    h = Math.imul(h, 2246822507) >>> 0;
    h = (h ^ (h >>> 13)) >>> 0;
    h = Math.imul(h, 3266489909) >>> 0;
    expect(portraitHash('')).toBe((h ^ (h >>> 16)) >>> 0);
    expect(portraitHash('a')).not.toBe(portraitHash('b'));
    expect(portraitHash('😀')).toBe(portraitHash('\ud83d')); // first code unit of each code point
  });

  it('picks presets by name and hashes other seeds', () => {
    expect(portraitCharacter('nova', 'Ada')).toEqual({ ...PRESETS[3], name: 'Ada' });
    expect(portraitCharacter('  NOVA ', 'Ada').color).toBe('#9ad5ff');
    const a = portraitCharacter('kestrel-42', 'Wren');
    expect(portraitCharacter('kestrel-42', 'Other')).toEqual({ ...a, name: 'Other' });
    let h = portraitHash('kestrel-42');
    const [color, shade] = COLOR_POOL[h % 12];
    h = Math.floor(h / 12);
    expect(a).toMatchObject({ color, shade, shape: h % 5, antenna: Math.floor(h / 5) % 6 });
    expect(a.description).toBe(PRESETS[Math.floor(h / 30) % 10].description);
    expect(portraitCharacter('', 'Wren')).toEqual(portraitCharacter('Wren', 'Wren'));
  });

  it.each([
    [' RUNNING ', 'working'], ['in_progress', 'working'], ['learning', 'reading'], ['needs_input', 'attention'],
    ['awaiting_approval', 'attention'], ['done', 'completed'], ['error', 'failed'], ['canceled', 'cancelled'],
    ['coding', 'coding'], ['blocked', 'idle'], ['', 'idle'], [undefined, 'idle'],
  ])('activityForStatus(%j) = %s', (s, want) => expect(activityForStatus(s)).toBe(want));

  it('off duty activity is stable and one of the ten', () => {
    expect(offDutyActivity('ab')).toBe(['doomscrolling', 'workout', 'cooking', 'travelling', 'music', 'dancing', 'sleeping', 'gardening', 'meditating', 'magic'][3105 % 10]);
  });

  it('props follow size and activity', () => {
    expect(portraitDetails('coding', 40).workProp).toBe(false);
    expect(portraitDetails('cooking', 40).offDutyProp).toBe(false);
    expect(portraitDetails('coding', 48).workProp).toBe(true);
    expect(portraitDetails('idle', 160).workProp).toBe(false);
    expect(portraitDetails('waiting', 160)).toMatchObject({ workProp: false, watch: true });
    expect(portraitDetails('failed', 160)).toMatchObject({ workProp: false, statusEyes: { color: '#ffaaaa' } });
    expect(portraitDetails('cooking', 160)).toMatchObject({ accessory: 'chef', hidesAntenna: true, expression: 'happy' });
    expect(portraitDetails('unknown', 160).activity.id).toBe('reading');
    expect(portraitDetails('reading', 160)).toMatchObject({ accessory: 'glasses', expression: 'focused' });
    expect(portraitDetails('workout', 160).expression).toBe('determined');
  });

  it('prop colour stands off both body colours', () => {
    // Lyra is violet: the violet prop colour is the nearest and is never chosen.
    expect(propColor('#a78bfa', '#6d28d9')).not.toBe('#cf9bff');
    expect(propColor('#ffca62', '#ffca62')).not.toBe('#ffca62');
  });

  it.each([['Blue Harbor', 'BH'], ['plato', 'PL'], ['', '?'], ['   ', '?'], ['ada  b  lovelace', 'AL']])('initials(%j) = %s', (n, want) =>
    expect(initials(n)).toBe(want),
  );
  it('initials colour is a hue from the name', () => {
    expect(initialsHue('ab')).toBe(3105 % 360);
  });
});
