import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { beforeAll, describe, expect, it } from 'vitest';
import { fencedGrammars, highlightingReady, loadHighlighting } from './codeLanguages';
import MarkdownView from './MarkdownView';
import { linkMentions, safeLink, splitMentions } from './mentions';
import { addFiles, refusedFile, attachmentIcon, fileRowKind, openMode, previewKind, sizeText } from './files';

const html = (content: string, extra: Record<string, unknown> = {}) => renderToStaticMarkup(createElement(MarkdownView, { content, ...extra }));

describe('markdown of agents', () => {
  // The page waits for a block's grammar before showing it; here it is loaded first.
  beforeAll(() => loadHighlighting(['typescript']));

  it.each([
    ['<script>window.x=1</script>', '&lt;script&gt;'],
    ['Hi <img src=x onerror="window.x=1">', '&lt;img src=x onerror='],
    ['<div onclick="x()">a</div>', '&lt;div onclick='],
  ])('raw HTML %s shows as text', (md, want) => {
    const out = html(md);
    expect(out).toContain(want);
    expect(out).not.toMatch(/<(script|img|div onclick)/);
  });

  it.each([
    ['[go](javascript:alert(1))', false],
    ['[go](data:text/html,hi)', false],
    ['[go](vbscript:x)', false],
    ['[go](//evil.test/x)', false],
    ['[go](https://example.test/a)', true],
    ['[go](mailto:a@example.test)', true],
    ['[go](/tasks?id=1)', true],
  ])('link %s kept: %s', (md, kept) => {
    const out = html(md);
    expect(out.includes('<a ')).toBe(kept);
    if (kept) expect(out).toContain('rel="noreferrer noopener"');
  });

  it('pictures only from the web', () => {
    expect(html('![a](https://example.test/p.png)')).toContain('<img');
    expect(html('![a](data:image/svg+xml,<svg onload=x>)')).not.toContain('<img');
    expect(html('![a](javascript:x)')).not.toContain('<img');
  });

  it('html blocks go to the sandboxed preview; other languages are code; bare fences are inline code', () => {
    const out = html('```html\n<b>hi</b>\n```', { onOpenInCanvas: () => undefined });
    expect(out).toContain('Open beside');
    expect(out).toContain(' Preview');
    expect(out).toContain('&lt;b&gt;hi&lt;/b&gt;');
    expect(html('```ts\nconst a = 1;\n```')).toContain('hljs-keyword');
    expect(html('```no-highlight\nconst a = 1;\n```')).not.toContain('hljs-keyword');
    expect(html('```\nplain\n```')).not.toContain('<pre');
    expect(html('# Top')).toContain('<h3');
    expect(html('# Top', { size: 'document' })).toContain('<h2');
  });
});

describe('line breaks in a message', () => {
  it('show as line breaks, in lists, links and emphasis too; code and documents keep theirs', () => {
    const help = '/status — Health summary\n/tasks — List tasks\n/help — Command catalogue';
    expect(html(help)).toBe('<div class="murvo-md break-words text-sm leading-6 "><p class="my-1.5">/status — Health summary<br/>\n/tasks — List tasks<br/>\n/help — Command catalogue</p></div>');
    expect(html('- one\n  still one\n- two')).toContain('one<br/>');
    expect(html('**bold\nstill bold**')).toContain('<strong>bold<br/>');
    expect(html('a\n\nb')).not.toContain('<br');
    expect(html('a  \nb').match(/<br\/>/g)).toHaveLength(1);
    expect(html('```\nx\ny\n```')).not.toContain('<br');
    expect(html('```ts\nconst a = 1;\nconst b = 2;\n```')).not.toContain('<br');
    expect(html('a\nb', { size: 'document' })).not.toContain('<br');
  });
});

describe('grammars on first use', () => {
  it.each([
    ['no code', 'plain text with `inline` code', []],
    ['a fence by alias and by name', '```ts\na\n```\n~~~ Python\nb\n~~~\n```typescript\nc\n```', ['typescript', 'python']],
    ['an unknown language and a bare fence', '```rust\nfn x\n```\n```\nplain\n```', []],
    ['html shows its source uncoloured', '```html\n<b>x</b>\n```', []],
    ['an indented fence and info after the word', '   ```sh title="x"\necho\n```', ['bash']],
    ['a fence inside a line is no fence', 'say ```go here', []],
  ])('%s', (_, text, want) => {
    expect(fencedGrammars(text)).toEqual(want);
  });

  it('a grammar loads once and is then ready', async () => {
    expect(highlightingReady([])).toBe(true);
    expect(highlightingReady(['go'])).toBe(false);
    await Promise.all([loadHighlighting(['go']), loadHighlighting(['go'])]);
    expect(highlightingReady(['go'])).toBe(true);
    expect(html('```golang\nfunc main() {}\n```')).toContain('hljs-keyword');
  });
});

describe('mentions', () => {
  const agents = [
    { ID: 'a1', Name: 'Al' },
    { ID: 'a2', Name: 'Alma' },
    { ID: 'a3', Name: 'Ada' },
  ];
  it('outside code only, longest names first, not inside words', () => {
    expect(linkMentions('hi @alma and @Al.', agents)).toBe('hi [@Alma](#mention-a2) and [@Al](#mention-a1).');
    expect(linkMentions('mail ada@Ada.test or x@Ada', agents)).toBe('mail ada@Ada.test or x@Ada');
    expect(linkMentions('```\n@Ada\n```\n@Ada `@Ada`', agents)).toBe('```\n@Ada\n```\n[@Ada](#mention-a3) `@Ada`');
    expect(linkMentions('@Adam', agents)).toBe('@Adam');
    expect(splitMentions('ping @ada now', agents)).toEqual(['ping ', agents[2], ' now']);
  });
  it('mention links render as mentions of members only', () => {
    expect(html('@Ada hi', { mentionAgents: agents })).toContain('@Ada');
    expect(safeLink('#mention-x')).toBe(true);
  });
});

describe('files', () => {
  const f = (name: string, mb: number) => ({ name, size: Math.round(mb * 1_048_576) });
  it('takes what fits and says what did not', () => {
    const seven = Array.from({ length: 7 }, (_, i) => f(`f${i}.txt`, 0.01));
    expect(addFiles([], seven)).toMatchObject({ problem: 'Up to 5 files at a time.' });
    expect(addFiles([], seven).files).toHaveLength(5);
    const big = addFiles([], [f('big.pdf', 12), f('small.pdf', 1)]);
    expect([big.files.map((x) => x.name), big.problem]).toEqual([['small.pdf'], 'big.pdf is over 10 MB.']);
    const three = addFiles([], [f('a.txt', 9), f('b.txt', 9), f('c.txt', 9)]);
    expect([three.files.length, three.problem]).toEqual([2, 'Together these are over 25 MB.']);
    expect(addFiles([], [f('a.txt', 1)]).problem).toBeNull();
  });
  it('drops, pastes and the picker take the same kinds; a refusal names its file', () => {
    const dropped = addFiles([], [{ name: 'shot.png', size: 10, type: 'image/png' }, { name: 'tool.exe', size: 10, type: 'application/x-msdownload' }, { name: 'notes.MD', size: 10, type: '' }]);
    expect([dropped.files.map((x) => x.name), dropped.problem]).toEqual([['shot.png', 'notes.MD'], "tool.exe can't be sent here. Send pictures, PDFs, documents or text files."]);
    const sent = [{ name: 'a.txt' }, { name: 'blob.txt' }];
    expect([refusedFile(sent, 'Blob.txt: this looks like a binary file, not text.'), refusedFile(sent, 'a.txt is larger than 10 MB'), refusedFile(sent, 'text is required')]).toEqual([1, 0, -1]);
  });
  it.each([
    ['a.png', 'image/png', 'show'],
    ['a.pdf', 'application/pdf', 'show'],
    ['a.docx', 'application/vnd.openxmlformats-officedocument.wordprocessingml.document', 'download'],
    ['logo.svg', 'image/svg+xml', 'download'],
    ['logo.svg', '', 'download'],
    ['x.txt', 'text/plain', 'download'],
  ])('opening %s (%s): %s', (name, type, want) => expect(openMode(name, type)).toBe(want));
  it('names sizes, icons and kinds', () => {
    expect([sizeText(512), sizeText(2048), sizeText(1536, true), sizeText(3 * 1_048_576)]).toEqual(['512 B', '2 KB', '1.5 KB', '3.0 MB']);
    expect([attachmentIcon('a.bin', 'image/png'), attachmentIcon('a.csv'), attachmentIcon('a.pptx'), attachmentIcon('a.go'), attachmentIcon('a.pdf')]).toEqual(['picture', 'sheet', 'presentation', 'code', 'document']);
    expect([previewKind('a.svg'), previewKind('a.md'), previewKind('x', 'image/gif'), previewKind('a.log')]).toEqual(['html', 'markdown', 'image', 'text']);
    expect([fileRowKind('a.htm'), fileRowKind('a.diff'), fileRowKind('a.zip')]).toEqual(['html', 'text', 'binary']);
  });
});

describe('dictation', () => {
  it.each([
    ['', 'hello', 'hello'],
    ['hi', 'there', 'hi there'],
    ['hi ', 'there', 'hi there'],
    ['hi', ' there', 'hi there'],
  ])('%j + %j', async (a, b, want) => {
    const { appendDictation } = await import('./Bubbles');
    expect(appendDictation(a, b)).toBe(want);
  });
});

describe('the composer with a dictation session', () => {
  const session = (state: string, extra: Record<string, unknown> = {}) => ({
    state, error: null, level: 0.1, available: true, active: state === 'connecting' || state === 'listening', start: () => undefined, stop: () => undefined, ...extra,
  });
  const lead = createElement('span', { 'data-testid': 'voice-lead' });
  it.each([
    ['idle', undefined, { button: 'Dictate', lead: true, glow: false, bar: false }],
    ['connecting', undefined, { button: 'Stop dictating', lead: false, glow: false, bar: true }],
    ['listening', undefined, { button: 'Stop dictating', lead: false, glow: true, bar: false }],
    ['error', undefined, { button: 'Dictation stopped: No microphone. Tap to retry.', lead: true, glow: false, bar: false }],
    ['idle', 'listening', { button: null, lead: true, glow: false, bar: false }],
    ['idle', 'connecting', { button: null, lead: true, glow: false, bar: true }],
    ['idle', 'error', { button: 'Dictate', lead: true, glow: false, bar: false }],
  ])('dictation %s, voice %s', async (state, voiceState, want) => {
    const { Composer } = await import('./Bubbles');
    const out = renderToStaticMarkup(
      createElement(Composer, { value: '', onChange: () => undefined, onSubmit: () => undefined, voiceState: voiceState as never, leadingControl: lead, dictationSession: session(state, state === 'error' ? { error: 'No microphone.' } : {}) as never }),
    );
    const label = out.match(/aria-label="(Dictat[^"]*|Stop dictating)"/)?.[1] ?? null;
    expect(label).toBe(want.button);
    expect(out.includes('voice-lead')).toBe(want.lead);
    expect(out.includes('dictation-glow')).toBe(want.glow);
    expect(out.includes('role="progressbar"')).toBe(want.bar);
  });

  it('shows no dictation button when voice is unavailable or the host turns dictation off', async () => {
    const { Composer } = await import('./Bubbles');
    const base = { value: '', onChange: () => undefined, onSubmit: () => undefined };
    expect(renderToStaticMarkup(createElement(Composer, { ...base, dictationSession: session('idle', { available: false }) as never }))).not.toContain('Dictate');
    expect(renderToStaticMarkup(createElement(Composer, { ...base, dictation: false, dictationSession: session('idle') as never }))).not.toContain('Dictate');
  });
});

describe('mention card placement', () => {
  it('centres on the chip, stays 8 px inside, goes above in the lower half', async () => {
    const { cardPlace } = await import('./mentionChip');
    expect(cardPlace({ left: 500, width: 40, top: 100, bottom: 120 }, { width: 1000, height: 800 })).toEqual({ left: 420, top: 126 });
    expect(cardPlace({ left: 0, width: 40, top: 700, bottom: 720 }, { width: 1000, height: 800 })).toEqual({ left: 8, bottom: 106 });
    expect(cardPlace({ left: 990, width: 10, top: 10, bottom: 20 }, { width: 1000, height: 800 }).left).toBe(792);
  });
});
