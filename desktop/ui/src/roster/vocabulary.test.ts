import { describe, expect, it } from 'vitest';
import {
  ROLES, ROLE_CATEGORIES, SHARED_NAMES, changeRole, compactCount, compactText, defaultClass, namePool, newAgentForm, pickName,
  roleLabel, switchKind, sizesFor, tierOf,
} from './vocabulary';

describe('role table', () => {
  it('holds 102 roles in four categories, each with its own phrase', () => {
    expect(ROLES).toHaveLength(102);
    const count = (c: string) => ROLES.filter((r) => r.category === c).length;
    expect(ROLE_CATEGORIES.map((c) => count(c.id))).toEqual([34, 22, 22, 24]);
    expect(new Set(ROLES.map((r) => r.id)).size).toBe(102);
    for (const r of ROLES) expect(r.description.trim(), r.id).not.toBe('');
    expect(roleLabel('sre')).toBe('SRE');
    expect(roleLabel('unknown_role')).toBe('unknown_role');
    expect([defaultClass('manager'), defaultClass('journalist'), defaultClass('developer'), defaultClass('nope')]).toEqual(['desktop', 'desktop', 'base', 'base']);
  });
});

describe('pickName', () => {
  const everyone = [...namePool('developer'), ...SHARED_NAMES];
  it.each([
    ['first free pool name', [], 'Ada'],
    ['case is ignored', ['ADA', 'linus'], 'Grace'],
    ['then the shared list', namePool('developer'), 'Ava'],
    ['then Jr.', everyone, 'Ada Jr.'],
    ['then II', [...everyone, 'ada jr.'], 'Ada II'],
    ['then a number', [...everyone, 'Ada Jr.', ...['II', 'III', 'IV', 'V', 'VI', 'VII', 'VIII', 'IX', 'X'].map((r) => `Ada ${r}`)], `Ada ${everyone.length + 11}`],
  ] as [string, string[], string][])('%s', (_, taken, want) => {
    expect(pickName('developer', taken)).toBe(want);
  });
  it('roles without a pool share one', () => {
    expect(pickName('integrator')).toBe('Alex');
  });
});

describe('classes', () => {
  it.each([
    ['base', true, 'desktop'],
    ['desktop-heavy', false, 'heavy'],
    ['heavy', true, 'desktop-heavy'],
    ['standard', true, 'desktop'],
    ['desktop', false, 'standard'],
  ])('%s switched to screen=%s is %s', (cls, screen, want) => {
    expect(switchKind(cls, screen)).toBe(want);
  });
  it('a screen offers only Medium and High', () => {
    expect(sizesFor(true)).toEqual(['Medium', 'High']);
  });
});

describe('numbers and tiers', () => {
  it.each([
    [999, '999'], [1234, '1.2k'], [12345, '12k'], [999_949, '1000k'], [999_950, '1M'], [2_500_000, '2.5M'], [-1500, '-1.5k'], [NaN, '—'],
  ])('%d reads %s', (n, want) => expect(compactCount(n)).toBe(want));
  it('compacts grouped and long numbers inside a text', () => {
    expect(compactText('used 12,345 of 2500000 tokens in 2024')).toBe('used 12k of 2.5M tokens in 2024');
  });
  it.each([
    [2_000_000, 'obsidian'], [1_999_999, 'gold'], [500_000, 'gold'], [100_000, 'silver'], [99_999, 'bronze'], [undefined, undefined],
  ])('%s tokens give %s', (n, want) => expect(tierOf(n)).toBe(want));
});

describe('changeRole', () => {
  it('renames a pool name and follows the default class, keeps what was typed', () => {
    const f = changeRole(newAgentForm(), 'frontend');
    expect([f.name, f.computer_class]).toEqual(['Fern', 'desktop']);
    const typed = changeRole({ ...newAgentForm(), name: 'Bobby', computer_class: 'heavy' }, 'frontend');
    expect([typed.name, typed.computer_class]).toEqual(['Bobby', 'heavy']);
    expect(changeRole({ ...newAgentForm(), name: '  ' }, 'qa', ['Tess']).name).toBe('Quinn');
  });
});
