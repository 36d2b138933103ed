import { describe, expect, it } from 'vitest';
import {
  appendLine, argsToText, barTitle, checkForm, chooseKind, detectedDetails, digitsOnly, envToText, folderName, formToPlan, formsDiffer,
  mergeStatus, planToForm, readyLine, runAction, runEvent, runButtonLabel, runButtonTooltip, shownPort, showsRunButton, textToArgs, textToEnv,
  type AppView, type RunPlan,
} from './run';

const node: RunPlan = {
  kind: 'node-web', root: 'web', label: 'Vite app', install: ['npm', 'install'], command: ['npm', 'run', 'dev'],
  env: { HOST: '0.0.0.0', PORT: '5173' }, port: 5173, reasons: ['Found package.json with a dev script', 'Uses Vite'],
};
const site: RunPlan = { kind: 'static', root: 'dist', label: 'Built site', install: [], command: [], env: {}, port: null, reasons: ['Found dist/index.html'] };

describe('command words and text', () => {
  it.each([
    ['npm run "dev server"', ['npm', 'run', 'dev server']],
    ["'it''s'", ['its']],
    ['a\\ b', ['a b']],
    ['x ""  y', ['x', '', 'y']],
    ['say "a \\"quoted\\" word"', ['say', 'a "quoted" word']],
    ["'a\\b'", ['a\\b']],
    ['"never closed', ['never closed']],
    ['end\\', ['end\\']],
    ['  \t ', []],
  ])('textToArgs(%j)', (text, words) => {
    expect(textToArgs(text)).toEqual(words);
  });
  it('argsToText quotes what needs it and reads back the same words', () => {
    const words = ['npm', 'run', 'dev server', '', 'a"b\\c', '--port=8080', 'user@host:/srv/x,y', 'déjà'];
    const text = argsToText(words);
    expect(text).toBe('npm run "dev server" "" "a\\"b\\\\c" --port=8080 user@host:/srv/x,y déjà');
    expect(textToArgs(text)).toEqual(words);
  });
  it('environment lines: comments, bare "=", blanks after "=", the last one wins', () => {
    expect(textToEnv('# note\n=x\nA = b\nA=1')).toEqual({ A: '1' });
    expect(textToEnv('A = b')).toEqual({ A: ' b' });
    expect(textToEnv('  NODE_ENV=production  \n\nnoequals\nURL=http://x/?a=b')).toEqual({ NODE_ENV: 'production', URL: 'http://x/?a=b' });
    expect(envToText({ HOST: '0.0.0.0', PORT: '5173' })).toBe('HOST=0.0.0.0\nPORT=5173');
  });
  it('the Port field keeps digits', () => {
    expect(digitsOnly('80a0')).toBe('800');
    expect(digitsOnly('-1.5e3')).toBe('153');
  });
});

describe('the Run settings form', () => {
  it('a plan as form text, and the saved plan back', () => {
    const form = planToForm(node);
    expect(form).toEqual({ kind: 'node-web', label: 'Vite app', root: 'web', install: 'npm install', command: 'npm run dev', port: '5173', env: 'HOST=0.0.0.0\nPORT=5173' });
    expect(planToForm({ ...node, port: 0 }).port).toBe('');
    expect(formToPlan({ ...form, label: '  ', root: ' web ' })).toEqual({ ...node, label: 'Node app', root: 'web', reasons: [] });
    // Other kinds keep nothing of an app.
    expect(formToPlan({ ...form, kind: 'static' })).toEqual({ kind: 'static', label: 'Vite app', root: 'web', install: [], command: [], env: {}, port: null, reasons: [] });
  });
  it.each([
    ['', 'Use a port from 1 to 65535.'],
    ['0', 'Use a port from 1 to 65535.'],
    ['65536', 'Use a port from 1 to 65535.'],
    ['65535', null],
    ['1', null],
  ])('port %j', (port, error) => {
    expect(checkForm({ ...planToForm(node), port }).portError).toBe(error);
    expect(checkForm({ ...planToForm(site), port }).portError).toBeNull();
  });
  it('an app needs a start command', () => {
    expect(checkForm({ ...planToForm(node), command: '  ' }).commandError).toBe('Enter a start command.');
    expect(checkForm({ ...planToForm(node), command: '""' }).commandError).toBeNull();
    expect(checkForm({ ...planToForm(site), command: '' }).commandError).toBeNull();
  });
  it('choosing another type keeps the commands; the detected one restores the whole form', () => {
    const edited = { ...planToForm(node), port: '3000' };
    const go = chooseKind(edited, 'go-web', node);
    expect(go).toEqual({ ...edited, kind: 'go-web', label: 'Go app' });
    expect(chooseKind(go, 'node-web', node)).toEqual(planToForm(node));
    expect(formsDiffer(chooseKind(go, 'node-web', node), planToForm(node))).toBe(false);
    expect(formsDiffer(go, planToForm(node))).toBe(true);
  });
  it('the detected box and the folder name', () => {
    expect([readyLine('Vite app'), readyLine('Astro site'), readyLine('Express app')]).toEqual(['Ready to run as a Vite app', 'Ready to run as an Astro site', 'Ready to run as an Express app']);
    expect(detectedDetails(node)).toBe('Found package.json with a dev script · Uses Vite · In web/ · Port 5173');
    expect(detectedDetails({ ...site, root: '' })).toBe('Found dist/index.html · In the drive root');
    expect([folderName('/Users/ada/Drives/shop/'), folderName('C:\\work\\site'), folderName('/')]).toEqual(['shop', 'site', '/']);
  });
});

describe('the Run button and the preview bar', () => {
  const v = (o: Partial<AppView>): AppView => ({ previewPort: null, plan: null, run: null, ...o });
  it.each<[string, AppView, string, string]>([
    ['before detection', v({}), 'Run', 'Serve this drive over loopback'],
    ['a detected app', v({ plan: node }), 'Run Vite app', 'Found package.json with a dev script · Uses Vite\n$ npm run dev\nRuns in a podman container.'],
    ['a website', v({ plan: site }), 'Run Built site', 'Found dist/index.html'],
    ['starting', v({ plan: node, run: { status: 'starting', port: 40111, label: 'Vite app' } }), 'Stop · starting', 'Found package.json with a dev script · Uses Vite\n$ npm run dev\nRuns in a podman container.'],
    ['ready', v({ plan: node, run: { status: 'ready', port: 40111, label: 'Vite app' } }), 'Stop', 'Serving on 127.0.0.1:40111'],
    ['failed', v({ plan: node, run: { status: 'failed', port: 40111, label: 'Vite app' } }), 'Stop', 'Found package.json with a dev script · Uses Vite\n$ npm run dev\nRuns in a podman container.'],
    ['served', v({ plan: site, previewPort: 40222 }), 'Stop', 'Serving on 127.0.0.1:40222'],
  ])('%s', (_, view, label, tooltip) => {
    expect(runButtonLabel(view)).toBe(label);
    expect(runButtonTooltip(view)).toBe(tooltip);
  });
  it('what the button does, and the bar title', () => {
    expect(runAction(v({}))).toEqual({ op: 'serve', root: null });
    expect(runAction(v({ plan: site }))).toEqual({ op: 'serve', root: 'dist' });
    expect(runAction(v({ plan: { ...site, kind: 'document' } }))).toEqual({ op: 'serve', root: null });
    expect(runAction(v({ plan: node }))).toEqual({ op: 'run' });
    expect(runAction(v({ plan: node, previewPort: 1 }))).toEqual({ op: 'stop_serving' });
    expect(runAction(v({ plan: site, previewPort: 1, run: { status: 'failed' } }))).toEqual({ op: 'stop_run' });
    expect(barTitle(v({ run: { status: 'starting', port: 9, label: '' } }))).toBe('Starting app…');
    expect(barTitle(v({ run: { status: 'starting', port: 9, label: 'Flask app' } }))).toBe('Starting Flask app…');
    expect(barTitle(v({ run: { status: 'failed', port: 9, label: 'Flask app' } }))).toBe('Flask app stopped');
    expect(barTitle(v({ run: { status: 'ready', port: 9, label: 'Flask app' } }))).toBe('http://127.0.0.1:9/');
    expect(shownPort(v({ previewPort: 7, run: { status: 'ready', port: 9 } }))).toBe(7);
    expect([showsRunButton(null), showsRunButton(site), showsRunButton({ ...site, kind: 'document' }), showsRunButton({ ...site, kind: 'files' })]).toEqual([true, true, false, false]);
  });
  it('events: a status lays its keys over the run; the 1001st line drops the first', () => {
    expect(mergeStatus(null, { path: '/d', status: 'ready', port: 5, label: 'Go app', error: null })).toEqual({ path: '/d', status: 'ready', port: 5, label: 'Go app', error: null });
    expect(mergeStatus({ path: '/d', status: 'starting', port: 5, label: 'Go app', error: null, logs: ['a'] }, { path: '/d', status: 'failed', error: 'The app stopped (exit code 1). See the logs for why.' }))
      .toEqual({ path: '/d', status: 'failed', port: 5, label: 'Go app', error: 'The app stopped (exit code 1). See the logs for why.', logs: ['a'] });
    // Only this folder's events count; a status before drive_run answered
    // makes the run from the event alone.
    expect(runEvent('/d', 'drive-run-status', { path: '/other', status: 'ready' })).toBeNull();
    expect(runEvent('/d', 'drive-run-log', { path: '/d/', line: 'x' })).toBeNull();
    expect(runEvent('/d', 'drive-run-log', null)).toBeNull();
    const first = runEvent('/d', 'drive-run-status', { path: '/d', status: 'starting', port: 5, label: 'Go app', error: null });
    expect(first && 'status' in first && mergeStatus(null, first.status)).toEqual({ path: '/d', status: 'starting', port: 5, label: 'Go app', error: null });
    expect(runEvent('/d', 'drive-run-log', { path: '/d', line: 'go listening' })).toEqual({ line: 'go listening' });
    let lines: string[] = [];
    for (let i = 1; i <= 1001; i++) lines = appendLine(lines, `line ${i}`);
    expect(lines).toHaveLength(1000);
    expect([lines[0], lines[999]]).toEqual(['line 2', 'line 1001']);
  });
});
