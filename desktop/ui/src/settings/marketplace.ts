// The marketplace's built-in sample catalogue and its searches: a demo
// feature that calls no server.

export interface AgentListing {
  id: string;
  name: string;
  provider: string;
  verified: boolean;
  description: string;
  tags: string[];
  deployments: string;
  price: string;
  isFree: boolean;
  isNew: boolean;
  rating: number;
  userCount: number;
  categories: string[];
  // A listing's own picture in place of the icon tile (a built-in file).
  mark?: string;
}

export interface SkillListing {
  id: string;
  name: string;
  description: string;
  category: string;
  installs: string;
  rating: number;
  provider?: string;
  verified: boolean;
  isNew: boolean;
}

export const AGENT_CATEGORIES: [string, string][] = [
  ['all', 'All'], ['coding', 'Coding'], ['testing', 'Testing'], ['docs', 'Docs'], ['infra', 'Infra'], ['security', 'Security'], ['analytics', 'Analytics'], ['research', 'Research'],
];
export const SKILL_CATEGORIES: [string, string][] = [
  ['all', 'All'], ['writing', 'Writing'], ['process', 'Process & PM'], ['people', 'People'], ['office', 'Office & SaaS'], ['coding', 'Coding'], ['ops', 'Ops'], ['research', 'Research'],
];
export const CATEGORY_COLOURS: Record<string, string> = {
  coding: '#7c3aed', testing: '#0891b2', docs: '#ca8a04', infra: '#475569', security: '#dc2626', analytics: '#2563eb', research: '#059669',
  writing: '#db2777', process: '#ea580c', people: '#65a30d', office: '#0d9488', ops: '#4f46e5',
};

const agent = (id: string, name: string, provider: string, verified: boolean, description: string, tags: string[], userCount: number, rating: number, categories: string[], price = 'Free', isNew = false): AgentListing => ({
  id, name, provider, verified, description, tags, userCount, rating, categories, price, isFree: price === 'Free', isNew,
  deployments: userCount >= 1000 ? `${(userCount / 1000).toFixed(1).replace(/\.0$/, '')}k` : String(userCount),
});

export const AGENTS: AgentListing[] = [
  agent('a-reviewer', 'Pull Request Reviewer', 'Northwind Labs', true, 'Reads every change, runs the tests and leaves review notes a person can act on.', ['review', 'git'], 12400, 4.8, ['coding', 'testing']),
  agent('a-docs', 'Docs Gardener', 'Paperleaf', true, 'Keeps READMEs and guides in step with the code and flags pages that went stale.', ['markdown', 'docs'], 8300, 4.6, ['docs']),
  agent('a-flaky', 'Flaky Test Hunter', 'Greenbar', false, 'Reruns suspicious tests, bisects the change that made them flaky and proposes a fix.', ['ci', 'tests'], 5100, 4.4, ['testing'], '$9 / month'),
  agent('a-infra', 'Cluster Janitor', 'Oakridge Ops', true, 'Finds idle machines, oversized volumes and forgotten buckets and writes the clean-up plan.', ['cloud', 'cost'], 4700, 4.3, ['infra']),
  agent('a-sec', 'Dependency Sentinel', 'Lockstep', true, 'Watches dependencies for advisories and opens upgrade branches with the changelog attached.', ['cve', 'supply chain'], 9900, 4.7, ['security', 'coding']),
  agent('a-metrics', 'Metrics Analyst', 'Quillstone', false, 'Answers questions about your numbers with charts and the query that produced them.', ['sql', 'charts'], 3600, 4.2, ['analytics'], '$19 / month'),
  agent('a-scout', 'Market Scout', 'Fieldnote', false, 'Researches a market, lists the players and sources every claim.', ['web', 'reports'], 2100, 4.1, ['research'], 'Free', true),
  agent('a-migrate', 'Schema Migrator', 'Northwind Labs', true, 'Plans database migrations in safe steps with a way back from each.', ['sql', 'databases'], 1700, 4.5, ['coding', 'infra'], 'Free', true),
  { ...agent('a-hermes', 'Hermes', 'Wingfoot', true, 'Carries messages between your tools and your team and chases the replies that never came.', ['email', 'slack', 'follow-up'], 6800, 4.6, ['research'], '$5 / month', true), mark: '/agents/hermes.webp' },
];

const skill = (id: string, name: string, description: string, category: string, installs: string, rating: number, provider: string | undefined, verified: boolean, isNew = false): SkillListing => ({
  id, name, description, category, installs, rating, provider, verified, isNew,
});

export const SKILLS: SkillListing[] = [
  skill('s-release', 'Release notes', 'Turns merged changes into release notes grouped by what users notice.', 'writing', '18.2k', 4.7, 'Paperleaf', true),
  skill('s-standup', 'Stand-up digest', 'Summarises yesterday’s tickets and commits into a short stand-up note.', 'process', '11.5k', 4.5, undefined, false),
  skill('s-interview', 'Interview kit', 'Drafts structured interview questions and a scoring sheet for a role.', 'people', '6.4k', 4.3, 'Teamwise', true),
  skill('s-sheets', 'Spreadsheet tidy', 'Cleans up a spreadsheet: headers, types, duplicates and a summary tab.', 'office', '9.8k', 4.4, undefined, false),
  skill('s-tests', 'Test writer', 'Writes unit tests for the functions a change touched, in the project’s style.', 'coding', '21.0k', 4.8, 'Greenbar', true),
  skill('s-runbook', 'Runbook steps', 'Turns an incident timeline into a runbook with checks and roll-backs.', 'ops', '4.1k', 4.2, 'Oakridge Ops', true),
  skill('s-cite', 'Cited summary', 'Summarises sources with a citation behind every sentence.', 'research', '7.7k', 4.6, 'Fieldnote', false),
  skill('s-tone', 'Plain English', 'Rewrites text in short, plain sentences without losing meaning.', 'writing', '13.9k', 4.6, undefined, false),
  skill('s-okr', 'Goal tracker', 'Keeps a quarter’s goals and their measures in one updated table.', 'process', '2.3k', 4.0, 'Quillstone', false, true),
  skill('s-review', 'Code review checklist', 'Checks a change against a team’s review list before a person looks.', 'coding', '15.1k', 4.7, 'Northwind Labs', true),
  skill('s-onboard', 'Onboarding plan', 'Builds a first-month plan for a new teammate from the team’s docs.', 'people', '3.2k', 4.1, undefined, false, true),
  skill('s-costs', 'Cloud bill reader', 'Explains a cloud bill line by line and points at the savings.', 'ops', '5.6k', 4.3, 'Oakridge Ops', true),
];

export const installsCount = (text: string) => {
  const m = /^([\d.]+)\s*(k)?/i.exec(text.trim());
  if (!m) return 0;
  return Number(m[1]) * (m[2] ? 1000 : 1);
};

export const topAgents = (n: number) => [...AGENTS].sort((a, b) => b.userCount - a.userCount).slice(0, n);
export const topSkills = (n: number) => [...SKILLS].sort((a, b) => installsCount(b.installs) - installsCount(a.installs)).slice(0, n);

export function featured(): ({ kind: 'agent'; item: AgentListing } | { kind: 'skill'; item: SkillListing })[] {
  const a = topAgents(3);
  const s = topSkills(3);
  return a.flatMap((x, i) => [{ kind: 'agent' as const, item: x }, ...(s[i] ? [{ kind: 'skill' as const, item: s[i] }] : [])]);
}

export function matchAgent(a: AgentListing, search: string, category = 'all'): boolean {
  const q = search.trim().toLowerCase();
  const text = [a.name, a.provider, a.description, ...a.tags].join('\n').toLowerCase();
  return (q === '' || text.includes(q)) && (category === 'all' || a.categories.includes(category));
}

export function matchSkill(s: SkillListing, search: string, category = 'all'): boolean {
  const q = search.trim().toLowerCase();
  const text = [s.name, s.provider ?? 'Community', s.description].join('\n').toLowerCase();
  return (q === '' || text.includes(q)) && (category === 'all' || s.category === category);
}

export function categoryLabel(kind: 'agent' | 'skill', id: string | undefined): string {
  const list = kind === 'agent' ? AGENT_CATEGORIES : SKILL_CATEGORIES;
  return list.find(([k]) => k === id)?.[1] ?? (kind === 'agent' ? 'Agent' : '');
}

export function publishers(): { name: string; count: number; verified: boolean }[] {
  const map = new Map<string, { name: string; count: number; verified: boolean }>();
  for (const a of AGENTS) {
    const p = map.get(a.provider) ?? { name: a.provider, count: 0, verified: false };
    p.count++;
    p.verified ||= a.verified;
    map.set(a.provider, p);
  }
  return [...map.values()].sort((x, y) => y.count - x.count).slice(0, 6);
}

export const toggle = (set: Set<string>, id: string) => {
  const n = new Set(set);
  if (n.has(id)) n.delete(id);
  else n.add(id);
  return n;
};
