import { describe, expect, it } from 'vitest';
import { MurvoApiError } from '../lib/errors';
import { changedLines, diffRow, needsOverride, fileCountLabel, fileKind, fileSizeLabel, nextFilePath, previewSize, saveFiles, scanBadge, updateLine } from './skills';

describe('skill files', () => {
  it.each([
    ['scripts/anything.txt', 'script'], ['tools/run.SH', 'script'], ['assets/run.sh', 'asset'], ['notes/guide.md', 'reference'], ['x.mjs', 'script'],
  ])('%s is a %s', (p, kind) => expect(fileKind(p)).toBe(kind));
  it('new script paths count up and reuse a freed name', () => {
    const paths: string[] = [];
    for (let i = 0; i < 3; i++) paths.push(nextFilePath(paths, 'scripts/script', '.py'));
    expect(paths).toEqual(['scripts/script.py', 'scripts/script-2.py', 'scripts/script-3.py']);
    paths[0] = 'scripts/main.py';
    expect(nextFilePath(paths, 'scripts/script', '.py')).toBe('scripts/script.py');
  });
  it.each([[0, '0 B'], [1023, '1023 B'], [1536, '1.5 KB'], [3 * 1024 * 1024, '3.0 MB']])('%d bytes read %s', (n, want) => expect(fileSizeLabel(n)).toBe(want));
  it('a skill without files counts one (its instruction file)', () => {
    expect([fileCountLabel(0), fileCountLabel(1), fileCountLabel(4)]).toEqual(['1 file', '1 file', '4 files']);
  });
  it('stored binary files are kept, text files are sent trimmed', () => {
    expect(saveFiles([{ path: 'assets/logo.png', binary: true, bytes: 9 }, { path: ' scripts/a.py ', content: 'print(1)' }, { path: 'r.md' }])).toEqual([
      { path: 'assets/logo.png', keep: true }, { path: 'scripts/a.py', content: 'print(1)' }, { path: 'r.md', content: '' },
    ]);
  });
  it.each([
    [{ recommendation: 'SAFE' }, 'Scanned'], [{ recommendation: 'CAUTION', score: 42 }, 'Risk 42'], [{ recommendation: 'DO_NOT_INSTALL' }, 'Do not install'], [null, 'Not scanned'],
  ])('scan %j reads %s', (scan, label) => expect(scanBadge(scan).label).toBe(label));
});

describe('the override box', () => {
  const e = (status: number, body?: unknown) => new MurvoApiError('no', status, 'x', body);
  it.each([
    ['a gated switch-on', e(409, { needs_override: true }), true, true],
    ['a gated switch-off', e(409, { needs_override: true }), false, false],
    ['a plain conflict', e(409, { error: 'x' }), true, false],
    ['a 500', e(500, { needs_override: true }), true, false],
    ['a lost connection', new TypeError('Failed to fetch'), true, false],
  ])('%s', (_, err, on, want) => expect(needsOverride(err, on)).toBe(want));
});

describe('import and adapt', () => {
  it.each([
    [1023, '1023 bytes'], [1024, '1 KB'], [1536, '2 KB'], [1024 * 1024 - 1, '1024 KB'], [1024 * 1024, '1.0 MB'], [1.5 * 1024 ** 3, '1.5 GB'],
  ])('%d bytes of a repository skill read %s', (n, label) => expect(previewSize(n)).toBe(label));
  it('diff rows mark added, removed and kept lines, and count only the changes', () => {
    const diff = [{ kind: 'same', text: '# Title' }, { kind: 'removed', text: 'use Bash' }, { kind: 'added', text: 'use the shell' }, { kind: 'same', text: '' }];
    expect(diff.map(diffRow)).toEqual([
      { text: '  # Title', tone: 'same' }, { text: '− use Bash', tone: 'removed' }, { text: '+ use the shell', tone: 'added' }, { text: '   ', tone: 'same' },
    ]);
    expect(changedLines(diff)).toBe(2);
  });
  it('the update box names the commits and the changed files the server lists', () => {
    expect(updateLine({ current: 'aaaaaaaaaaaa', latest: 'bbbbbbbbbbbb' }).head).toBe('The source has moved on since this was imported (aaaaaaaa → bbbbbbbb).');
    const two = updateLine({ current: 'a', latest: 'b', changed: ['SKILL.md', 'scripts/x.py'] });
    expect(two.head.endsWith(' 2 files differ.')).toBe(true);
    expect(two.files).toEqual(['SKILL.md', 'scripts/x.py']);
    expect(updateLine({ changed: ['SKILL.md'] }).head.endsWith(' 1 file differ.')).toBe(true);
  });
});
