import { describe, expect, it } from 'vitest';
import { renderToStaticMarkup } from 'react-dom/server';
import { SetupDialogView } from './SetupDialog';
import { LocalProviderPanel, type LocalProvider } from './localProvider';
import { applyEvent, blockedBy, idleRun, imagesUpdated, type PlanStep, type RuntimeState } from './setup';

const state = (over: Partial<RuntimeState>): RuntimeState => ({
  installed: true, version: '5.4.2', machine_exists: true, machine_running: true, image_present: true, ready: false, brew: true, host_memory_mb: 16384, native: false, ...over,
});
const step = (key: string, automatable = true, display = `podman ${key}`): PlanStep => ({ key, commands: [], display, automatable });
const noop = () => undefined;
const draw = (s: RuntimeState, plan: PlanStep[], run = idleRun) =>
  renderToStaticMarkup(<SetupDialogView state={s} plan={plan} run={run} loading={false} onDismiss={noop} onCheck={noop} onCancel={noop} onSetup={noop} />);
const stepsOf = (html: string) => [...html.matchAll(/data-step="(\w+)" data-status="(\w+)"/g)].map((m) => `${m[1]}:${m[2]}`);
const text = (html: string) => html.replace(/<[^>]+>/g, ' ').replace(/\s+/g, ' ');

describe('container set-up dialog', () => {
  it('a stopped machine without images leaves two steps', () => {
    const html = draw(state({ machine_running: false, image_present: false }), [step('start'), step('image')]);
    expect(stepsOf(html)).toEqual(['install:done', 'machine:done', 'start:pending', 'image:pending']);
    expect(text(html)).toContain('2 things left before a task can run. Everything else works without them.');
    expect(text(html)).toContain('Fenwy needs a little more setup');
  });
  it('on Linux only the install and image steps show', () => {
    const html = draw(state({ native: true, installed: false, image_present: false, machine_exists: false, machine_running: false }), [step('install', false), step('image')]);
    expect(stepsOf(html)).toEqual(['install:pending', 'image:pending']);
    expect(text(html)).toContain('Fenwy needs Podman');
  });
  it('without Homebrew the install step is by hand: its command, the terminal warning, and a disabled button that says why', () => {
    const s = state({ installed: false, machine_exists: false, machine_running: false, image_present: false, brew: false });
    const plan = [step('install', false, 'curl -fsSL … | sh'), step('machine'), step('start'), step('image')];
    const html = draw(s, plan);
    expect(html).toContain('aria-label="Copy: curl -fsSL … | sh"');
    expect(text(html)).toContain('This has to be run in a terminal; it needs administrator access.');
    expect(blockedBy(s, plan)).toBe('Install Podman cannot be run from here — use the command shown.');
    expect(html).toMatch(/<button[^>]*disabled=""[^>]*title="Install Podman cannot be run from here — use the command shown\."/);
    expect(blockedBy(state({ machine_running: false }), [step('start')])).toBeNull();
  });
  it('a build without a remote image makes fetching the images a step by hand without a command', () => {
    const html = draw(state({ image_present: false }), [step('image', false, '')]);
    expect(text(html)).toContain('No image source is configured for this build, so this one has to be built from the murvo-runner Containerfile.');
    expect(html).not.toContain('aria-label="Copy:');
  });
  it('events: a failed start keeps its error under it and the image stays pending; the image done is a pull; done ends the run', () => {
    let run = { ...idleRun, running: true };
    run = applyEvent(run, { event: 'podman-setup:step', payload: { key: 'start', status: 'running' } }).run;
    run = applyEvent(run, { event: 'podman-setup:step', payload: { key: 'start', status: 'failed', error: 'Error: vm "murvo" failed\nexit 125' } }).run;
    for (let i = 0; i < 250; i++) run = applyEvent(run, { event: 'podman-setup:log', payload: { key: 'start', line: `line ${i}` } }).run;
    expect(run.lines).toHaveLength(200);
    expect(run.lines[0]).toBe('line 50');
    const end = applyEvent(run, { event: 'podman-setup:done' });
    expect(end.done).toBe(true);
    expect(end.run.running).toBe(false);
    const html = draw(state({ machine_running: false, image_present: false }), [step('start'), step('image')], end.run);
    expect(stepsOf(html)).toEqual(['install:done', 'machine:done', 'start:failed', 'image:pending']);
    expect(html).toContain('Error: vm &quot;murvo&quot; failed\nexit 125');
    expect(applyEvent(idleRun, { event: 'podman-setup:step', payload: { key: 'image', status: 'done' } }).pulled).toBe(true);
    expect(applyEvent(idleRun, { event: 'podman-setup:step', payload: { key: 'start', status: 'done' } }).pulled).toBe(false);
  });
});

describe('local provider panel', () => {
  const provider = (over: Partial<LocalProvider>): LocalProvider => ({
    status: 'Running', loading: false, pullingImage: false, error: null, pullError: null, lastPull: null,
    startPodman: async () => undefined, pullImage: async () => undefined, fetchStatus: async () => undefined, ...over,
  });
  it('ready with a known pull offers an update; offline offers Start and shows the error', () => {
    const now = Date.parse('2026-06-01T12:00:00Z');
    const ready = text(renderToStaticMarkup(<LocalProviderPanel provider={provider({ lastPull: now - 5 * 60000 })} now={now} />));
    expect(ready).toContain('Ready');
    expect(ready).toContain('Images updated 5 minutes ago');
    expect(ready).toContain('Update images');
    const offline = text(renderToStaticMarkup(<LocalProviderPanel provider={provider({ error: 'machine "murvo" is not running' })} now={now} />));
    expect(offline).toContain('Offline');
    expect(offline).toContain('Start');
    expect(offline).not.toContain('Update images');
  });
  it.each([
    [30 * 60000, 'Images updated 30 minutes ago'], [3 * 3600000, 'Images updated 3 hours ago'], [26 * 3600000, 'Images updated yesterday'], [5 * 86400000, 'Images updated 5 days ago'],
  ])('%d ms back reads %s', (back, want) => expect(imagesUpdated(1e12 - back, 1e12)).toBe(want));
});
