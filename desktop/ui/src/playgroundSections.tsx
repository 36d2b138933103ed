// The playground's sections that show the application's real components
// with built-in sample records. Everything here keeps its state on the page:
// answering, approving or typing changes only what the page shows.
import { useState, type ReactNode } from 'react';
import { Folder, Plus, Trash2 } from 'lucide-react';
import githubLogo from './assets/github.png';
import googleLogo from './assets/google.svg';
import { Composer, MessageBubble } from './chat/Bubbles';
import { DisplayCard, PermissionCard } from './chat/ChatCards';
import { Facts, NoteBox } from './chat/CardFrame';
import { Markdown } from './chat/Markdown';
import { VoiceButton, VoiceGlow } from './chat/voice/hooks';
import type { VoiceState } from './chat/voice/conversation';
import { Drawer } from './components/Drawer';
import { SelectMenu } from './components/SelectMenu';
import { RadioGroup, Switch } from './components/controls';
import { ActionsMenu } from './components/blocks/ActionsMenu';
import { AgentLine } from './components/blocks/AgentLine';
import { TaskRow, type TaskEntry } from './components/blocks/TaskRow';
import { StatusPill } from './components/blocks/taskStatus';
import { AgentPortrait } from './components/portraits/AgentPortrait';
import { Avatar } from './components/portraits/Avatar';
import { portraitCharacter } from './components/portraits/portrait';
import { RunLogView } from './drives/DriveApp';
import { detectedDetails, readyLine, type RunPlan } from './drives/run';
import type { ChatCard } from './lib/server';
import { TradingCard } from './roster/TradingCard';
import { TaskAgentCard } from './tasks/TaskAgentCard';
import { Checklist } from './tasks/TaskDrawer';
import { StepProgressBar } from './tasks/StageCard';

const card = (Type: string, Content: Record<string, unknown>, EntityRefs: Record<string, unknown> = {}): ChatCard => ({
  ID: `sample-${Type}`, Type, Status: 'final', ContentVersion: 1, Content, EntityRefs,
});

const TASKS: TaskEntry[] = [
  { ID: 't1', Title: 'Compare three laptops under $1,500', Brief: '', Status: 'in_progress', agent_ids: [], progress: { steps_done: 1, steps_total: 3, spent: 42000, ceiling: 600000, todos_done: 2, todos_total: 4 } },
  { ID: 't2', Title: 'Draft the onboarding guide', Brief: '', Status: 'paused', agent_ids: [], waiting: { kind: 'question', summary: 'Which audience comes first?' } },
  { ID: 't3', Title: 'Weekly price check', Brief: '', Status: 'done', agent_ids: [], Placement: 'cloud' },
];

const CHECKLIST = [
  { ID: 'c1', Ord: 1, Title: 'Collect the shortlist', Status: 'done' },
  { ID: 'c2', Ord: 2, Title: 'Read three reviews per model', Status: 'in_progress' },
  { ID: 'c3', Ord: 3, Title: 'Write the comparison table', Status: 'todo' },
];

const PEOPLE = [
  { name: 'Vera', role_label: 'Researcher', portrait_seed: 'Vera', model: 'auto', computer_class: 'desktop' },
  { name: 'Ada', role_label: 'Writer', portrait_seed: 'Ada', model: 'claude-sonnet', computer_class: 'base' },
];

const NODE_PLAN: RunPlan = {
  kind: 'node-web', root: 'web', label: 'Vite app', install: ['npm', 'install'], command: ['npm', 'run', 'dev'], env: {}, port: 5173,
  reasons: ['Found package.json with a dev script'],
};

function Row({ children }: { children: ReactNode }) {
  return <div className="flex flex-wrap items-start gap-4">{children}</div>;
}

function PlansAndExecution() {
  const [opened, setOpened] = useState('');
  return (
    <div className="grid gap-4 md:grid-cols-2">
      <div className="space-y-2">
        {TASKS.map((t) => (
          <TaskRow key={t.ID} task={t} onOpen={(x) => setOpened(x.Title)} />
        ))}
        {opened && <p className="text-xs text-[var(--card-muted)]">Opened “{opened}” (sample only).</p>}
      </div>
      <div className="space-y-3 rounded-xl border border-[var(--card-border)] bg-[var(--card-surface)] p-4">
        <Row>
          {['planning', 'in_progress', 'review', 'done', 'failed'].map((s) => (
            <StatusPill key={s} status={s} />
          ))}
        </Row>
        <StepProgressBar done={1} total={3} cDone={2} cTotal={4} />
        <Checklist items={CHECKLIST} active />
      </div>
    </div>
  );
}

function PeopleAndResources() {
  return (
    <Row>
      {PEOPLE.map((p) => (
        <TaskAgentCard key={p.name} agent={p} />
      ))}
      <div className="space-y-2">
        {PEOPLE.map((p) => (
          <AgentLine key={p.name} role="Step 1" agent={p} />
        ))}
        <div className="flex items-center gap-2">
          <Avatar name="Grace Hopper" size={28} />
          <Avatar name="Linus Pauling" size={28} />
          <span className="text-xs text-[var(--card-muted)]">People of the workspace</span>
        </div>
      </div>
    </Row>
  );
}

function ShortcutsAndOverlays() {
  const [drawer, setDrawer] = useState(false);
  const [picked, setPicked] = useState('');
  return (
    <div className="grid gap-4 md:grid-cols-2">
      <DisplayCard card={card('shortcut', { view: 'desktop', title: 'Vera’s desktop', task_title: 'Compare three laptops', agent_name: 'Vera', run_label: 'Run 2', handle: 'murvo-7f3a' })} />
      <div className="flex flex-wrap items-center gap-3">
        <button type="button" onClick={() => setDrawer(true)} className="rounded-md border border-[var(--card-border)] px-3 py-1.5 text-sm">Open a drawer</button>
        <ActionsMenu label="Sample actions" items={[{ label: 'Add note', icon: Plus, onSelect: () => setPicked('Add note') }, { label: 'Delete', icon: Trash2, danger: true, onSelect: () => setPicked('Delete') }]} />
        {picked && <span className="text-xs text-[var(--card-muted)]">Chose “{picked}”</span>}
      </div>
      <Drawer isOpen={drawer} onClose={() => setDrawer(false)} title="Sample drawer" eyebrow="Playground">
        <p className="text-sm">Drawers hold longer forms beside the page. Escape or the backdrop closes this one.</p>
      </Drawer>
    </div>
  );
}

const VOICE_STATES: VoiceState[] = ['idle', 'connecting', 'listening', 'speaking'];

function ComposerAndVoice() {
  const [text, setText] = useState('');
  const [sent, setSent] = useState<string[]>([]);
  const [dictating, setDictating] = useState(false);
  return (
    <div className="grid gap-4 md:grid-cols-2">
      <div className="space-y-2">
        {sent.map((m, i) => (
          <MessageBubble key={i} mine>{m}</MessageBubble>
        ))}
        <Composer
          value={text}
          onChange={setText}
          onSubmit={() => (text.trim() && setSent((s) => [...s, text.trim()]), setText(''))}
          placeholder="Write to the sample composer…"
          dictating={dictating}
          onDictate={() => setDictating((d) => !d)}
        />
      </div>
      <Row>
        {VOICE_STATES.map((s) => (
          <div key={s} className="relative flex flex-col items-center gap-1">
            <VoiceGlow state={s} level={0.4} outputLevel={0.6} />
            <VoiceButton state={s} level={0.4} outputLevel={0.6} onStart={() => {}} onStop={() => {}} onPrepare={() => {}} />
            <span className="text-[10px] text-[var(--card-muted)]">{s}</span>
          </div>
        ))}
      </Row>
    </div>
  );
}

function ManagerCards() {
  const [status, setStatus] = useState('open');
  return (
    <div className="grid gap-4 md:grid-cols-2">
      <DisplayCard card={card('task_detail', { title: 'Compare three laptops', status: 'running', brief: 'Under $1,500, for travel and photo editing.', agent_names: 'Vera, Ada', run_label: 'Run 2 of 2', spent_label: '41200 tokens' }, { task_id: 't1' })} />
      <DisplayCard card={card('usage', { title: 'Spending', period: 'This month', unit: 'tokens', total: 1824000, rows: [{ label: 'Vera', amount: 1200000 }, { label: 'Ada', amount: 624000 }], freshness: 'Updated a minute ago' })} />
      <DisplayCard card={card('task_search', { query: 'laptop', results: [{ task_id: 't1', title: 'Compare three laptops', status: 'running' }, { task_id: 't9', title: 'Laptop bag research', status: 'completed' }] })} />
      <PermissionCard
        permission={{ id: 'p1', title: 'Vera wants to send an email', detail: 'To: team@example.test — “The laptop comparison is ready.”', can_always: true, status }}
        onAnswer={(a) => setStatus(a === 'allow' ? 'allowed' : a === 'allow_always' ? 'always' : 'denied')}
      />
      <DisplayCard card={card('agent', { name: 'Vera', role: 'Researcher', status: 'active', description: 'Finds sources and checks facts.', tasks: 12, computer: 'Desktop' })} />
      <DisplayCard card={card('settings', { title: 'Your settings', drive_root: '~/Murvo', servers: [{ label: 'Linear', state: 'Connected' }] })} />
    </div>
  );
}

function InsideATask() {
  return (
    <div className="grid gap-4 md:grid-cols-2">
      <div className="space-y-3">
        <MessageBubble name="Vera" avatar={<Avatar variant="bot" name="Vera" seed="Vera" size={28} />}>
          <Markdown content={'Shortlist ready:\n\n| Model | Weight | Price |\n|---|---|---|\n| Aster 14 | 1.2 kg | $1,299 |\n| Brio X | 1.4 kg | $1,149 |'} />
        </MessageBubble>
        <MessageBubble mine>Keep the lightest two.</MessageBubble>
      </div>
      <div className="space-y-2 rounded-xl border border-[var(--card-border)] bg-[var(--card-surface)] p-4 text-sm">
        <Facts items={[['Step', '2 of 3 — Read the reviews'], ['Agent', 'Vera'], ['Computer', 'Desktop']]} />
        <Checklist items={CHECKLIST} active label="Vera’s checklist" />
        <NoteBox>Summaries appear here when a step ends.</NoteBox>
      </div>
    </div>
  );
}

const ACCESSORIES = ['glasses', 'headphones', 'cap'] as const;
const EXPRESSIONS = ['happy', 'focused', 'sleepy', 'determined'];

function AccessoriesAndExpressions() {
  return (
    <Row>
      {ACCESSORIES.map((a) => (
        <figure key={a} className="flex flex-col items-center gap-1">
          <AgentPortrait character={portraitCharacter(a, a)} activity="idle" size={72} accessory={a} still />
          <figcaption className="text-xs text-[var(--card-muted)]">{a}</figcaption>
        </figure>
      ))}
      {EXPRESSIONS.map((e) => (
        <figure key={e} className="flex flex-col items-center gap-1">
          <AgentPortrait character={portraitCharacter(e, e)} activity="idle" size={72} expression={e} still />
          <figcaption className="text-xs text-[var(--card-muted)]">{e}</figcaption>
        </figure>
      ))}
    </Row>
  );
}

function Agents() {
  return (
    <Row>
      <TradingCard seed="Sage" name="Sage" role="Manager" lead tokens={2_400_000} facts={[<span key="m">Auto</span>]} badge={{ label: 'Lead', color: 'violet' }} />
      <TradingCard seed="Vera" name="Vera" role="Researcher" activity="reading" tokens={640_000} facts={[<span key="m">Auto</span>, <span key="c">Desktop</span>]} />
      <TradingCard seed="Ada" name="Ada" role="Writer" activity="writing" tokens={90_000} facts={[<span key="m">Auto</span>]} badge={{ label: 'New', color: 'green' }} />
    </Row>
  );
}

const DRIVES = ['Price tracker', 'Onboarding guide', 'Team wiki', 'Scratch notes'].map((n) => ({ value: n.toLowerCase().replace(/ /g, '-'), label: n }));

function ConnectionsAndPickers() {
  const [drive, setDrive] = useState<string | null>(null);
  const [where, setWhere] = useState<'local' | 'cloud'>('local');
  const [github, setGithub] = useState(true);
  const [google, setGoogle] = useState(false);
  return (
    <div className="grid gap-4 md:grid-cols-2">
      <div className="space-y-3 rounded-xl border border-[var(--card-border)] bg-[var(--card-surface)] p-4 text-sm">
        {([['GitHub', githubLogo, github, setGithub], ['Google', googleLogo, google, setGoogle]] as const).map(([name, logo, on, set]) => (
          <div key={name} className="flex items-center gap-3">
            <img src={logo} alt="" width={20} height={20} />
            <span className="flex-1">{name}</span>
            <span className="text-xs text-[var(--card-muted)]">{on ? 'Connected' : 'Not connected'}</span>
            <Switch checked={on} label={`Connect ${name}`} onChange={set} />
          </div>
        ))}
      </div>
      <div className="space-y-3">
        <SelectMenu label="Drive" value={drive} onChange={setDrive} options={DRIVES} placeholder="Select a drive…" searchable searchPlaceholder="Search drives…" />
        <RadioGroup label="Where it runs" value={where} onChange={setWhere} options={[{ value: 'local', label: 'This Mac' }, { value: 'cloud', label: 'Cloud' }]} />
      </div>
    </div>
  );
}

function DriveApp() {
  return (
    <div className="grid gap-4 md:grid-cols-2">
      <div className="rounded-lg border border-[var(--card-border)] bg-[var(--card-subtle)] p-3 text-sm">
        <p className="flex items-center gap-1.5 font-medium">
          <Folder size={14} aria-hidden />
          {readyLine(NODE_PLAN.label)}
        </p>
        <p className="mt-0.5 text-xs text-[var(--card-muted)]">{detectedDetails(NODE_PLAN)}</p>
      </div>
      <div className="flex h-40 flex-col overflow-hidden rounded-lg border border-[var(--card-border)]">
        <RunLogView lines={['> tracker@1.0.0 dev', '> vite --host 0.0.0.0', '', '  VITE v5.4.0  ready in 412 ms', '  ➜  Network: http://0.0.0.0:5173/']} strip={false} />
      </div>
    </div>
  );
}

// The sections by title; a section without an entry here is drawn by the
// playground page itself.
export const SECTION_SAMPLES: Record<string, () => ReactNode> = {
  'Plans & execution': () => <PlansAndExecution />,
  'People & resources': () => <PeopleAndResources />,
  'Shortcuts & overlays': () => <ShortcutsAndOverlays />,
  'Composer & voice': () => <ComposerAndVoice />,
  'Manager cards': () => <ManagerCards />,
  'Inside a task': () => <InsideATask />,
  'Accessories & expressions': () => <AccessoriesAndExpressions />,
  Agents: () => <Agents />,
  'Connections & pickers': () => <ConnectionsAndPickers />,
  Drive: () => <DriveApp />,
};
