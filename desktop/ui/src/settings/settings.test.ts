import { describe, expect, it, vi } from 'vitest';
import { QueryObserver } from '@tanstack/react-query';
import { makeQueryClient } from '../app/serverData';
import { CONFIG_ERROR, INTEGRATIONS_ROUTE, noteSentence, reloadIntegrations, firstParagraph, githubDetail, mcpIdentifier, mcpStatus, parseConfig, parseHeaders, readableTool } from './settings';

describe('MCP form', () => {
  it.each([
    ['2 Acme  Tracker!', 'acme_tracker'],
    ['Notes', 'notes'],
    ['__x-Y 9__', 'x_y_9'],
    ['123', ''],
    ['a'.repeat(40), 'a'.repeat(32)],
  ])('%s gives the identifier %s', (name, want) => expect(mcpIdentifier(name)).toBe(want));
  it('headers: a colon after the first character, trimmed names and values', () => {
    expect(parseHeaders('Authorization: Bearer a:b\n: nameless\nX-Team :  alpha \nnothing here')).toEqual({ Authorization: 'Bearer a:b', 'X-Team': 'alpha' });
  });
  it.each([
    ['{"mcpServers":{"acme":{"url":"https://a.example/mcp","headers":{"Authorization":"Bearer t"}}}}', { name: 'acme', url: 'https://a.example/mcp', headers: 'Authorization: Bearer t' }],
    ['{"solo":{"url":"http://127.0.0.1:9/mcp"}}', { name: 'solo', url: 'http://127.0.0.1:9/mcp', headers: '' }],
    ['{"mcpServers":{"bad":{"headers":{}}}}', null],
    ['{"x":{"url":5}}', null],
    ['not json', null],
    ['[]', null],
  ])('%s', (text, want) => expect(parseConfig(text)).toEqual(want));
  it('words', () => {
    expect(CONFIG_ERROR).toBe('That config needs a server with a "url".');
    expect(readableTool('write_note')).toBe('Write note');
    expect(firstParagraph('Writes a note.\n\nMore text')).toBe('Writes a note.');
    expect([githubDetail({ selection: 'all' }), githubDetail({ repos: 1 }), githubDetail({ repos: 3 })]).toEqual(['all repositories', '1 repository', '3 repositories']);
    expect([mcpStatus({ available: false }), mcpStatus({ enabled: false }), mcpStatus({ enabled: true, connected: true }), mcpStatus({ enabled: true, connected: true, error: 'x' })].map((s) => s.text)).toEqual(['Unavailable in this build', 'Off', 'Connected', 'Not connected']);
  });
});

describe('the Google picker box', () => {
  it.each([
    [0, 'Share existing Drive files with Fenwy. Agents still ask before opening each one.'],
    [1, '1 Drive file shared with Fenwy'],
    [3, '3 Drive files shared with Fenwy'],
  ])('%i picked: %s', async (n, want) => {
    const { pickedFilesLine } = await import('./settings');
    expect(pickedFilesLine(n)).toBe(want);
  });
});

describe('connections list', () => {
  // The server's notes come with and without their full stop; the card
  // shows each as one sentence.
  it.each([
    ['Connect cloud to link GitHub. Fenwy Passport is on the Murvo worker.', ' Connect cloud to link GitHub. Fenwy Passport is on the Murvo worker.'],
    ['Coming soon', ' Coming soon.'],
    ['Is the worker reachable?', ' Is the worker reachable?'],
    ['Connect cloud again!  ', ' Connect cloud again!'],
    ['', ''],
    [undefined, ''],
  ])('the note %j reads %j', (note, want) => expect(noteSentence(note)).toBe(want));

  it('a reload after the cloud link reads the list again for every organisation and port it is shown for', async () => {
    const qc = makeQueryClient();
    let reads = 0;
    const key = [INTEGRATIONS_ROUTE, 'org', 8110];
    const unsub = new QueryObserver(qc, { queryKey: key, queryFn: async () => ++reads }).subscribe(() => undefined);
    await vi.waitFor(() => expect(qc.getQueryState(key)?.status).toBe('success'));
    expect(reads).toBe(1);
    // Well inside the layer's staleTime: only the reload makes it read again.
    await reloadIntegrations(qc);
    expect(reads).toBe(2);
    unsub();
    qc.clear();
  });
});
