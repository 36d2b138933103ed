import { describe, expect, it } from 'vitest';
import { compactCount, formatCount } from './format';
import { skillLook, skillSourceLabel } from './skillLook';
import { filterOptions, menuPlacement, nextEnabled } from './SelectMenu';
import { hintArrowLeft } from './controls';

describe('number formats', () => {
  it.each([
    [1500, '1.5k'], [12345, '12k'], [1000, '1k'], [2000000, '2M'], [999, '999'], [9999, '10k'], [-2500, '-2.5k'],
    [999950, '1M'], [2500000, '2.5M'], [950, '950'], [-1500, '-1.5k'], [3.2e9, '3.2B'], [0.4, '0'], ['12', '—'], [NaN, '—'], [Infinity, '—'],
  ])('compactCount(%s) = %s', (v, want) => expect(compactCount(v)).toBe(want));
  it('formatCount', () => {
    expect(formatCount(1234567)).toBe('1,234,567');
    expect(formatCount('1')).toBe('—');
  });
});

describe('skill looks', () => {
  it('known slugs keep their colour; others hash the same way every time', () => {
    expect(skillLook('code-review').color).toBe('#f16b7c');
    expect(skillLook('toString').color).toMatch(/^#/); // no inherited keys
    const a = skillLook('my-own-skill');
    expect(skillLook('my-own-skill')).toEqual(a);
    // h("ab") = 97 × 31 + 98 = 3105: colour 5, icon 3
    expect(skillLook('ab').color).toBe('#06b6d4');
    expect(skillSourceLabel('builtin')).toBe('Built in');
    expect(skillSourceLabel('imported')).toBe('Imported');
    expect(skillSourceLabel(undefined)).toBe('Workspace');
  });
});

describe('select menu', () => {
  const trig = (top: number, left = 100, width = 200) => ({ top, bottom: top + 36, left, right: left + width, width });
  it('opens upwards near the bottom with the full height limit', () => {
    // 150 px below, 400 above
    const t = trig(412);
    const p = menuPlacement(t, { width: 1200, height: 412 + 36 + 150 + 12 }, {});
    expect(p.up).toBe(true);
    expect(p.maxHeight).toBe(288);
    expect(p.top).toBe(412 - 4 - 288);
  });
  it('opens downwards with room; keeps 8 px inside the window; min width and end alignment', () => {
    expect(menuPlacement(trig(10), { width: 1200, height: 900 }).up).toBe(false);
    expect(menuPlacement(trig(10, 1100), { width: 1200, height: 900 }).left).toBe(1200 - 8 - 200);
    const end = menuPlacement(trig(10, 500, 100), { width: 1200, height: 900 }, { minWidth: 300, align: 'end' });
    expect([end.left, end.width]).toEqual([300, 300]);
    expect(menuPlacement(trig(10, 0, 2000), { width: 500, height: 900 }).width).toBe(484);
    expect(menuPlacement(trig(800), { width: 500, height: 900 }, {}).maxHeight).toBe(288);
    expect(menuPlacement(trig(40), { width: 500, height: 140 }, {}).maxHeight).toBe(96);
  });
  it('arrow keys wrap and skip disabled options', () => {
    const opts = [{ disabled: true }, {}, {}, { disabled: true }];
    expect(nextEnabled(opts, 2, 1)).toBe(1);
    expect(nextEnabled(opts, 1, -1)).toBe(2);
    expect(nextEnabled([{ disabled: true }], 0, 1)).toBe(-1);
  });
  it('search matches label, value and description', () => {
    const opts = [{ value: 'gpt', label: 'Fast', description: 'Quick answers' }, { value: 'big', label: 'Careful' }];
    expect(filterOptions(opts, '  QUICK ').map((o) => o.value)).toEqual(['gpt']);
    expect(filterOptions(opts, 'big').map((o) => o.value)).toEqual(['big']);
    expect(filterOptions(opts, 'zzz')).toEqual([]);
  });
  it('hint arrow stays 12 px inside the note', () => {
    expect([hintArrowLeft(3, 200), hintArrowLeft(100, 200), hintArrowLeft(199, 200)]).toEqual([12, 100, 188]);
  });
});
