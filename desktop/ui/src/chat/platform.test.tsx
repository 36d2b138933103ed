import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { MemoryRouter } from 'react-router';
import { describe, expect, it } from 'vitest';
import { PlatformAttachmentChips } from './platform';
import type { PlatformAttachment } from './vaskLink';

const html = (el: ReturnType<typeof createElement>) => renderToStaticMarkup(createElement(MemoryRouter, null, el)).replace(/<!-- -->/g, '');

const seven: PlatformAttachment[] = [
  { name: 'notes.txt', mimeType: 'text/plain', url: 'murvo://artifact/a1', size: 10 },
  { name: 'table.csv', mimeType: 'text/csv', url: 'murvo://artifact/a2', size: 2048 },
  { name: 'front.png', mimeType: 'image/png', url: 'murvo://artifact/a3', size: 3 * 1048576 },
  { name: 'data.json', mimeType: 'application/json', url: 'murvo://artifact/a4' },
  { name: 'back.jpg', mimeType: 'image/jpeg', url: 'https://example.test/back.jpg' },
  { name: 'report.pdf', mimeType: 'application/pdf', url: 'murvo://artifact/a6' },
  { name: 'extra.txt', mimeType: 'text/plain', url: 'murvo://artifact/a7' },
];

describe('attachment chips', () => {
  it('seven attachments show five chips, images first, and link the rest to the drive', () => {
    const out = html(createElement(PlatformAttachmentChips, { attachments: seven, driveId: 'd 1' }));
    const names = [...out.matchAll(/font-mono">([^<]+)</g)].map((m) => m[1]);
    expect(names).toEqual(['front.png', 'back.jpg', 'notes.txt', 'table.csv', 'data.json']);
    expect(out).toMatch(/href="\/drives\/d%201"[^>]*>2 more on the drive<\/a>/);
    expect(out).toContain('3.0 MB');
    // A web address shows but cannot be opened.
    expect(out).toMatch(/<span title="back.jpg" aria-disabled="true"/);
    expect(out).toContain('title="Open front.png"');
  });
  it('without a drive counts the rest; a lone screenshot draws no row', () => {
    expect(html(createElement(PlatformAttachmentChips, { attachments: seven }))).toContain('+2 more');
    expect(html(createElement(PlatformAttachmentChips, { attachments: [{ type: 'screenshot', name: 's.png', mimeType: 'image/png' }] }))).toBe('');
  });
});
