import { describe, expect, it } from 'vitest';
import { codeFence, conflictHeadline, conflictPaths, deleteQuestion, fileExtension, fileGroup, foldersAbove, fullPath, languageOf, sortEntries, visibleRows, type Entry } from './drives';

const dir = (path: string): Entry => ({ name: path.split('/').pop()!, path, dir: true });
const file = (path: string): Entry => ({ name: path.split('/').pop()!, path, dir: false });

describe('file kinds', () => {
  it.each([
    ['src/App.TSX', 'tsx', 'typescript', 'code'],
    ['Dockerfile', 'dockerfile', 'dockerfile', 'file'],
    ['docs/read.me/notes', '', '', 'file'],
    ['a/b.tar.gz', 'gz', '', 'archives'],
    ['shot.HEIC', 'heic', '', 'images'],
    ['README.md', 'md', '', 'documents'],
  ])('%s', (p, ext, lang, group) => {
    expect([fileExtension(p), languageOf(fileExtension(p)), fileGroup(p)]).toEqual([ext, lang, group]);
  });
  it('paths', () => {
    expect(foldersAbove('a/b/c.txt')).toEqual(['a', 'a/b']);
    expect(foldersAbove('c.txt')).toEqual([]);
    expect(fullPath('/Users/ada/Drive/', 'a/b.txt')).toBe('/Users/ada/Drive/a/b.txt');
    expect(fullPath('/Users/ada/Drive', null)).toBe('/Users/ada/Drive');
  });
  it('a fence longer than any in the text', () => {
    expect(codeFence('x ```` y', 'bash')).toBe('`````bash\nx ```` y\n`````');
    expect(codeFence('plain', '')).toBe('```\nplain\n```');
  });
});

describe('the tree', () => {
  const children = new Map<string, Entry[]>([
    ['', sortEntries([file('zeta.txt'), dir('src'), file('Alpha.md'), dir('docs')])],
    ['src', [dir('src/lib'), file('src/main.ts')]],
    ['src/lib', [file('src/lib/report.ts')]],
    ['docs', [file('docs/guide.md')]],
  ]);
  const names = (rows: ReturnType<typeof visibleRows>) => rows.map((r) => `${'  '.repeat(r.depth)}${r.entry.name}${r.expanded ? '/' : ''}`);
  it('folders first, then names; only expanded folders open', () => {
    expect(names(visibleRows(children, new Set(['', 'src']), ''))).toEqual(['docs', 'src/', '  lib', '  main.ts', 'Alpha.md', 'zeta.txt']);
  });
  it('a filter keeps matches and their folders open; a matching folder shows its contents unfiltered', () => {
    expect(names(visibleRows(children, new Set(['']), ' REPORT '))).toEqual(['src/', '  lib/', '    report.ts']);
    expect(names(visibleRows(children, new Set(['']), 'doc'))).toEqual(['docs', ]);
    expect(names(visibleRows(children, new Set(['', 'docs']), 'doc'))).toEqual(['docs/', '  guide.md']);
    expect(visibleRows(children, new Set(['']), 'nothing')).toEqual([]);
  });
});

describe('questions and banners', () => {
  it('deleting a shared folder says the folder stays', () => {
    expect(deleteQuestion({ ID: 'd', Name: 'Site', share_kind: 'shadow', host_path: '/Users/ada/site' }).message).toBe('Fenwy forgets this drive. The folder /Users/ada/site and its files stay where they are.');
    expect(deleteQuestion({ ID: 'd', Name: 'Work', share_kind: '' }).message).toBe('Every file in it is removed. This cannot be undone.');
  });
  it('conflict words', () => {
    expect([conflictHeadline(1), conflictHeadline(3)]).toEqual(['A cloud run wrote 1 file you have also changed here', 'A cloud run wrote 3 files you have also changed here']);
    const many = Array.from({ length: 23 }, (_, i) => `f${i}`);
    expect(conflictPaths(many).shown).toHaveLength(20);
    expect(conflictPaths(many).more).toBe('…and 3 more');
    expect(conflictPaths(many.slice(0, 20)).more).toBeNull();
  });
});
