// The roster's words: roles, default names, computer classes, tiers. Every
// page that shows an agent reads them from here so they agree.

import { classLabel, classShortLabel, isScreenClass } from '../components/computerClass';
import { compactCount, formatCount } from '../components/format';

export { classLabel, classShortLabel, isScreenClass, compactCount, formatCount };

export type RoleCategory = 'coding' | 'content' | 'business' | 'general';
export interface Role {
  id: string;
  label: string;
  category: RoleCategory;
  description: string;
}

export const ROLE_CATEGORIES: { id: RoleCategory; label: string }[] = [
  { id: 'coding', label: 'Coding' },
  { id: 'content', label: 'Content' },
  { id: 'business', label: 'Business' },
  { id: 'general', label: 'General' },
];

// [id, label, description] per category, in the picker's order.
const ROWS: Record<RoleCategory, [string, string, string][]> = {
  coding: [
    ['developer', 'Developer', 'General software implementation.'],
    ['frontend', 'Frontend engineer', 'Interfaces people click, read and use.'],
    ['backend', 'Backend engineer', 'Services, data flow and server logic.'],
    ['fullstack', 'Full-stack engineer', 'A feature end to end, screen to storage.'],
    ['mobile', 'Mobile engineer', 'Apps for phones and tablets.'],
    ['systems', 'Systems engineer', 'Low-level code close to the machine.'],
    ['embedded', 'Embedded engineer', 'Firmware for small devices.'],
    ['game', 'Game engineer', 'Gameplay, loops and engines.'],
    ['api', 'API engineer', 'Interfaces other programs call.'],
    ['database', 'Database engineer', 'Schemas, queries and migrations.'],
    ['data_engineer', 'Data engineer', 'Pipelines that move and shape data.'],
    ['ml_engineer', 'ML engineer', 'Models trained, tuned and shipped.'],
    ['mlops', 'MLOps engineer', 'Keeps models running in production.'],
    ['devops', 'DevOps engineer', 'Build, deploy and run, automated.'],
    ['sre', 'SRE', 'Reliability, alerts and capacity.'],
    ['platform', 'Platform engineer', 'Shared tooling other teams build on.'],
    ['infra', 'Infrastructure engineer', 'Machines, networks and their configuration.'],
    ['security', 'Security engineer', 'Threats found and closed.'],
    ['appsec', 'Application security', 'Security review of application code.'],
    ['privacy', 'Privacy engineer', 'Personal data handled with care.'],
    ['tester', 'Tester', 'Tries the work and reports what breaks.'],
    ['qa', 'QA engineer', 'Quality checks before release.'],
    ['qa_automation', 'QA automation', 'Automated test suites.'],
    ['reviewer', 'Code reviewer', 'Reads changes and points out problems.'],
    ['architect', 'Software architect', 'Structure and trade-offs of a system.'],
    ['build', 'Build engineer', 'Fast, repeatable builds.'],
    ['release', 'Release engineer', 'Versions cut, packaged and shipped.'],
    ['performance', 'Performance engineer', 'Finds what is slow and speeds it up.'],
    ['observability', 'Observability engineer', 'Logs, metrics and traces that explain.'],
    ['protocol', 'Protocol engineer', 'Wire formats and their peers.'],
    ['compiler', 'Compiler engineer', 'Languages, parsers and code generation.'],
    ['web3', 'Smart contract engineer', 'Contracts on a chain, audited twice.'],
    ['desktop', 'Desktop engineer', 'Applications for the desktop.'],
    ['accessibility', 'Accessibility engineer', 'Works for everyone, keyboard and reader alike.'],
  ],
  content: [
    ['copywriter', 'Copywriter', 'Short words that sell.'],
    ['ux_writer', 'UX writer', 'Labels, messages and microcopy.'],
    ['technical_writer', 'Technical writer', 'Guides and references that explain.'],
    ['editor', 'Editor', 'Tightens and shapes a draft.'],
    ['proofreader', 'Proofreader', 'Spelling, grammar and consistency.'],
    ['content_strategist', 'Content strategist', 'What to publish, where and why.'],
    ['blog_writer', 'Blog writer', 'Posts with a clear voice.'],
    ['seo_writer', 'SEO writer', 'Pages written to be found.'],
    ['social_writer', 'Social copywriter', 'Posts for social channels.'],
    ['newsletter_writer', 'Newsletter writer', 'Regular letters to subscribers.'],
    ['scriptwriter', 'Scriptwriter', 'Scripts for video and audio.'],
    ['journalist', 'Journalist', 'Reported stories, sources checked.'],
    ['translator', 'Translator', 'Meaning carried into another language.'],
    ['localizer', 'Localizer', 'Adapts a product for a market.'],
    ['grant_writer', 'Grant writer', 'Applications that win funding.'],
    ['proposal_writer', 'Proposal writer', 'Bids and proposals.'],
    ['speechwriter', 'Speechwriter', 'Words meant to be spoken.'],
    ['brand_writer', 'Brand writer', 'The voice of a brand.'],
    ['product_marketer', 'Product marketer', 'Positioning and launch messages.'],
    ['docs_editor', 'Docs editor', 'Keeps documentation accurate and tidy.'],
    ['changelog_writer', 'Changelog writer', 'What changed, in plain words.'],
    ['community_writer', 'Community writer', 'Posts and replies for a community.'],
  ],
  business: [
    ['analyst', 'Analyst', 'Questions answered from evidence.'],
    ['business_analyst', 'Business analyst', 'How the business works and could work better.'],
    ['product_manager', 'Product manager', 'What to build next and why.'],
    ['product_analyst', 'Product analyst', 'How people use the product.'],
    ['data_analyst', 'Data analyst', 'Numbers turned into findings.'],
    ['market_researcher', 'Market researcher', 'Markets, sizes and trends.'],
    ['competitive_intel', 'Competitive intelligence', 'What rivals do and offer.'],
    ['financial_analyst', 'Financial analyst', 'Budgets, forecasts and models.'],
    ['ops_analyst', 'Operations analyst', 'Day-to-day operations measured.'],
    ['strategy_analyst', 'Strategy analyst', 'Options weighed for the long run.'],
    ['customer_researcher', 'Customer researcher', 'What customers need and say.'],
    ['requirements', 'Requirements analyst', 'Needs written down precisely.'],
    ['process_analyst', 'Process analyst', 'Workflows mapped and simplified.'],
    ['revenue_analyst', 'Revenue analyst', 'Where the money comes from.'],
    ['risk_analyst', 'Risk analyst', 'What could go wrong and how likely.'],
    ['policy_analyst', 'Policy analyst', 'Rules and their effects.'],
    ['procurement_analyst', 'Procurement analyst', 'Suppliers, quotes and purchases.'],
    ['hr_analyst', 'People analyst', 'Hiring, retention and teams.'],
    ['legal_analyst', 'Legal analyst', 'Contract review notes, issue lists — not legal advice.'],
    ['sales_ops', 'Sales operations', 'Pipelines, territories and tooling.'],
    ['cs_analyst', 'Customer-success analyst', 'Accounts kept healthy.'],
    ['growth_analyst', 'Growth analyst', 'Experiments that grow use.'],
  ],
  general: [
    ['manager', 'Fenwy Manager', "The central AI operator for a user's workspace."],
    ['assistant', 'Personal Assistant', 'Errands, reminders and everyday help.'],
    ['trainer', 'Physical Trainer', 'Workouts and habits.'],
    ['jester', 'Jester', 'Lightens the mood.'],
    ['generalist', 'Generalist', 'Whatever the brief needs, without a specialist hat.'],
    ['researcher', 'Researcher', 'Digs up sources and sums them up.'],
    ['planner', 'Planner', 'Breaks goals into steps.'],
    ['coordinator', 'Coordinator', 'Keeps people and work in step.'],
    ['facilitator', 'Facilitator', 'Runs discussions to a decision.'],
    ['project_manager', 'Project manager', 'Scope, schedule and delivery.'],
    ['scrum_master', 'Scrum master', 'Keeps the sprint moving.'],
    ['support', 'Support agent', 'Answers questions and solves problems.'],
    ['investigator', 'Investigator', 'Follows leads to the facts.'],
    ['summarizer', 'Summarizer', 'Long material made short.'],
    ['critic', 'Critic', 'Honest judgement of the work.'],
    ['tutor', 'Tutor', 'Explains until it clicks.'],
    ['librarian', 'Knowledge librarian', 'Keeps knowledge organised and findable.'],
    ['operator', 'Operator', 'Runs routine jobs reliably.'],
    ['triage', 'Triage agent', 'Sorts incoming work by urgency.'],
    ['auditor', 'Auditor', 'Checks records against the rules.'],
    ['negotiator', 'Negotiator', 'Terms argued toward agreement.'],
    ['scribe', 'Scribe', 'Notes and minutes.'],
    ['oncall', 'On-call responder', 'First response when something breaks.'],
    ['integrator', 'Integrator', 'Joins systems that must talk.'],
  ],
};

export const ROLES: Role[] = ROLE_CATEGORIES.flatMap(({ id: category }) =>
  ROWS[category].map(([id, label, description]) => ({ id, label, category, description })),
);

const byId = new Map(ROLES.map((r) => [r.id, r]));

export function roleOf(id: string | undefined | null): Role | undefined {
  return id ? byId.get(id) : undefined;
}

export function roleLabel(id: string | undefined | null): string {
  return roleOf(id)?.label ?? id ?? '';
}

const SCREEN_ROLES = new Set([
  'manager', 'frontend', 'fullstack', 'accessibility', 'researcher', 'market_researcher', 'competitive_intel',
  'customer_researcher', 'investigator', 'journalist',
]);

export function defaultClass(role: string | undefined | null): string {
  return role && SCREEN_ROLES.has(role) ? 'desktop' : 'base';
}

const POOL_ROWS: [string[], string[]][] = [
  [['developer'], ['Ada', 'Linus', 'Grace', 'Ken', 'Rob', 'Cody']],
  [['frontend'], ['Fern', 'Celeste', 'Iris', 'Hugo', 'Pico']],
  [['backend'], ['Ben', 'Nora', 'Sid', 'Rusty']],
  [['fullstack', 'api'], ['Ada', 'Cody', 'Rob', 'Lin']],
  [['technical_writer', 'docs_editor'], ['Marco', 'Mark', 'Margo']],
  [['changelog_writer'], ['Marco', 'Mark']],
  [['copywriter'], ['Cleo', 'Vera', 'Paige', 'Wit']],
  [['ux_writer'], ['Cleo', 'Vera', 'Paige']],
  [['tester'], ['Tess', 'Quinn', 'Patch', 'Deb']],
  [['qa'], ['Tess', 'Quinn', 'Deb']],
  [['qa_automation'], ['Tess', 'Quinn', 'Patch']],
  [['reviewer'], ['Rex', 'Vita', 'Reed']],
  [['critic'], ['Rex', 'Vita']],
  [['analyst', 'business_analyst'], ['Ana', 'Nia', 'Sage', 'Kai']],
  [['sre', 'devops'], ['Sybil', 'Reed', 'Pax']],
  [['security'], ['Sam', 'Vera', 'Nia']],
  [['appsec'], ['Sam', 'Vera']],
  [['generalist'], ['Alex', 'Remy', 'Jordan', 'Sol']],
  [['researcher'], ['Alex', 'Remy', 'Sol']],
  [['product_manager'], ['Priya', 'Max', 'Ren']],
  [['manager'], ['Kilo', 'Cortana', 'Jarvis', 'Hal']],
  [['assistant'], ['Alfred', 'Giles', 'Pepe']],
  [['trainer'], ['Jack', 'Jill', 'Arnold']],
  [['jester'], ['Puck', 'Harley', 'Gobo']],
  [['planner'], ['Pia', 'Nora']],
];
const POOLS = new Map(POOL_ROWS.flatMap(([roles, names]) => roles.map((r) => [r, names] as const)));
const FALLBACK_POOL = ['Alex', 'Remy', 'Jordan', 'Sam', 'Kai', 'Sol'];

export const SHARED_NAMES = [
  'Ava', 'Leo', 'Mia', 'Theo', 'Zoe', 'Omar', 'Priya', 'Mateo', 'Lena', 'Ravi', 'Ines', 'Felix', 'Yara', 'Jonas', 'Aria',
  'Tomás', 'Nadia', 'Emil', 'Hana', 'Luca', 'Maya', 'Idris', 'Clara', 'Arjun', 'Sofia', 'Kenji', 'Elena', 'Malik',
  'Freya', 'Diego', 'Noor', 'Oscar', 'Leila', 'Anton', 'Rosa', 'Kofi', 'Ingrid', 'Samir', 'Lucia', 'Viktor', 'Amara',
  'Hugo', 'Selin', 'Rafael', 'Esme', 'Tariq', 'Nina', 'Bruno', 'Aiko', 'Pavel', 'Imani', 'Silas', 'Carmen', 'Dev',
  'Olga', 'Jasper', 'Mei', 'Andre', 'Talia', 'Nikhil', 'June', 'Marek', 'Zara', 'Otto', 'Luz', 'Farid', 'Greta',
  'Kian', 'Alma', 'Ezra', 'Soren', 'Lila', 'Ibrahim', 'Petra', 'Rohan', 'Wren', 'Mateus', 'Anya', 'Cyrus', 'Eden',
  'Tobias', 'Mina', 'Karim', 'Beatriz', 'Nils', 'Saoirse', 'Jin', 'Livia', 'Amir', 'Hazel', 'Rafa', 'Signe', 'Zain',
  'Ottilie', 'Bao', 'Celine', 'Duncan', 'Keiko', 'Moses', 'Rhea',
];

export function namePool(role: string | undefined | null): string[] {
  return (role && POOLS.get(role)) || FALLBACK_POOL;
}

const ROMAN = ['II', 'III', 'IV', 'V', 'VI', 'VII', 'VIII', 'IX', 'X'];

// pickName offers the first free name of the role's pool, then of the shared
// list; past those, the pool's first name with Jr., II … X, then a number.
export function pickName(role: string | undefined | null, taken: Iterable<string> = []): string {
  const used = new Set([...taken].map((n) => n.trim().toLowerCase()));
  const free = (n: string) => !used.has(n.toLowerCase());
  const pool = namePool(role);
  const first = [...pool, ...SHARED_NAMES].find(free);
  if (first) return first;
  const base = pool[0];
  if (free(`${base} Jr.`)) return `${base} Jr.`;
  const roman = ROMAN.map((r) => `${base} ${r}`).find(free);
  return roman ?? `${base} ${used.size + 1}`;
}

// Sizes per kind: a terminal offers Low/Medium/High, a screen Medium/High.
export type Size = 'Low' | 'Medium' | 'High';
const TERMINAL: Record<Size, string> = { Low: 'base', Medium: 'standard', High: 'heavy' };
const SCREEN: Partial<Record<Size, string>> = { Medium: 'desktop', High: 'desktop-heavy' };

export function classSize(cls: string | undefined | null): Size {
  const c = (cls ?? '').trim().toLowerCase();
  if (c === 'standard' || c === 'desktop') return 'Medium';
  if (c === 'heavy' || c === 'desktop-heavy' || c === 'gpu') return 'High';
  return 'Low';
}

export function sizesFor(screen: boolean): Size[] {
  return screen ? ['Medium', 'High'] : ['Low', 'Medium', 'High'];
}

export function classFor(screen: boolean, size: Size): string {
  return screen ? SCREEN[size] ?? 'desktop' : TERMINAL[size];
}

// switchKind keeps the size where the other kind offers it.
export function switchKind(cls: string, screen: boolean): string {
  return classFor(screen, classSize(cls));
}

export const CLASS_RESOURCES: Record<string, string> = {
  base: '2 vCPU · 4 GB',
  standard: '4 vCPU · 8 GB',
  heavy: '8 vCPU · 32 GB',
  desktop: '4 vCPU · 8 GB',
  'desktop-heavy': '8 vCPU · 32 GB',
};
export const CLASSES = Object.keys(CLASS_RESOURCES);

export type Tier = 'obsidian' | 'gold' | 'silver' | 'bronze';
export function tierOf(tokens: unknown): Tier | undefined {
  if (typeof tokens !== 'number' || !Number.isFinite(tokens)) return undefined;
  if (tokens >= 2_000_000) return 'obsidian';
  if (tokens >= 500_000) return 'gold';
  if (tokens >= 100_000) return 'silver';
  return 'bronze';
}

// compactText rewrites grouped (12,345) or long (12345) numbers compactly.
export function compactText(text: string): string {
  return text.replace(/\b\d{1,3}(?:,\d{3})+\b|\b\d{5,}\b/g, (m) => compactCount(Number(m.replace(/,/g, ''))));
}

// Agent form values and the rules that tie the name and class to the role.
export interface AgentForm {
  name: string;
  role: string;
  description: string;
  instructions: string;
  skills: string[];
  model: string;
  computer_class: string;
  portraitSeed: string;
}

export function newAgentForm(description = ''): AgentForm {
  return { name: 'Ada', role: 'developer', description, instructions: '', skills: [], model: 'auto', computer_class: defaultClass('developer'), portraitSeed: '' };
}

export function changeRole(form: AgentForm, role: string, taken: string[] = []): AgentForm {
  const old = form.role;
  const name = form.name.trim();
  const followsName = name === '' || name === pickName(old, taken) || namePool(old).includes(name);
  const followsClass = form.computer_class === defaultClass(old);
  return {
    ...form,
    role,
    name: followsName ? pickName(role, taken) : form.name,
    computer_class: followsClass ? defaultClass(role) : form.computer_class,
  };
}

// A card or agent is the manager by its role, or by the manager's own words.
export function isManager(role: unknown, description?: unknown): boolean {
  return String(role ?? '').toLowerCase() === 'manager' || String(description ?? '').includes('central AI operator');
}

export function modelLine(m: { id?: unknown; provider?: unknown; input_price?: unknown; output_price?: unknown; context_window?: unknown } | undefined): string {
  if (!m || !m.id || m.id === 'auto') return 'auto lets the router pick per call.';
  const parts: string[] = [];
  if (m.provider) parts.push(String(m.provider));
  if (typeof m.input_price === 'number' && typeof m.output_price === 'number') parts.push(`$${m.input_price}/$${m.output_price} per M tokens`);
  if (typeof m.context_window === 'number') parts.push(`${Math.round(m.context_window / 1000)}k context`);
  return parts.join(' · ');
}
