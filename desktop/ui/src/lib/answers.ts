// The schemas of the server's answers that pages read by field name, with
// their types inferred from them (see schema.ts). The contract test checks
// the real server's answers against these.
import { array, boolean, mapOf, number, object, optional, record, string, unknownValue, type Infer } from './schema';

// A computer of "GET /fleet": the stored record's field names, plus the
// view's own lower-case additions.
export const ComputerAnswer = record({
  ID: string(),
  Status: string(),
  Class: optional(string()),
  Provider: optional(string()),
  AgentID: optional(string()),
  DriveID: optional(string()),
  ViewEndpoint: optional(string()),
  name: string(),
  kind: string(),
  size: optional(string()),
  tier: optional(string()),
  cpu: optional(number()),
  ram_gb: optional(number()),
  disk_gb: optional(number()),
  uptime_sec: optional(number()),
  agent_name: optional(string()),
  run_id: optional(string()),
  task_id: optional(string()),
  task_title: optional(string()),
  agents: optional(array(string())),
});
export type Computer = Infer<typeof ComputerAnswer>;
export const FleetAnswer = object({ computers: array(ComputerAnswer) });

// A drive of "GET /drives": the record, its size in bytes and its lock.
export const DriveAnswer = object({
  ID: string(),
  Name: string(),
  Scratch: boolean(),
  size_bytes: number(),
  locked: boolean(),
  host_path: string(),
  share_kind: string(),
  work_branch: string(),
});
export type DriveView = Infer<typeof DriveAnswer>;
export const DrivesAnswer = object({ drives: array(DriveAnswer) });

// The task's stage card of "POST /tasks/:id/stage-card": its content holds the title.
export const StageCardAnswer = object({
  card: object({ ID: string(), Type: string(), Status: string(), ContentVersion: number(), Content: object({ title: optional(string()) }) }),
});

// "GET /stats": the dashboard's and fleet page's figures.
export const StatsAnswer = object({
  agents: number(),
  computers_running: number(),
  computers_total: number(),
  active_runs: number(),
  runs_completed: number(),
  success_rate: number(),
  open_asks: number(),
  generated_at: string(),
});
export type Stats = Infer<typeof StatsAnswer>;

// "GET /cloud/status": whether a cloud worker is set up and linked, and its sync.
export const CloudStatusAnswer = object({
  configured: boolean(),
  connected: boolean(),
  sync: optional(
    object({ synced_at: optional(string()), attempted_at: optional(string()), error: optional(string()), queued_commands: optional(number()) }),
  ),
  accept: optional(unknownValue()),
  allowed: optional(unknownValue()),
});
export type CloudStatus = Infer<typeof CloudStatusAnswer>;

// An agent of "GET /agents": the record (pages read further keys of it).
export const AgentAnswer = record({
  ID: string(),
  Name: string(),
  Role: optional(string()),
  Status: optional(string()),
  PortraitSeed: optional(string()),
});
export type Agent = Infer<typeof AgentAnswer>;
export const AgentsAnswer = object({ agents: array(AgentAnswer) });

// A run of "GET /runs" and of a task's detail.
export const RunAnswer = record({ ID: string(), TaskID: string(), Status: string(), Placement: string(), CreatedAt: string() });
export type Run = Infer<typeof RunAnswer>;
export const RunsAnswer = object({ runs: array(RunAnswer) });

// A task of "GET /tasks": the record with what waits for the person, the
// latest run's progress and the task's agents.
export const TaskEntryAnswer = record({
  ID: string(),
  Title: string(),
  Brief: string(),
  Status: string(),
  Placement: optional(string()),
  VaskChannelID: optional(string()),
  waiting: optional(object({ kind: string(), summary: optional(string()) })),
  progress: optional(
    object({
      steps_done: number(),
      steps_total: number(),
      spent: number(),
      ceiling: number(),
      todos_done: number(),
      todos_total: number(),
    }),
  ),
  agent_ids: array(string()),
});
export type TaskListEntry = Infer<typeof TaskEntryAnswer>;
export const TasksAnswer = object({ tasks: array(TaskEntryAnswer) });

// An agent of a task or of one of its steps, as the task's detail and its
// plan's staffing give it (the proposed ones have no id yet).
export const StepAgentAnswer = object({
  id: optional(string()),
  name: string(),
  role: string(),
  role_label: string(),
  description: string(),
  model: string(),
  computer_class: string(),
  portrait_seed: string(),
  proposed: boolean(),
  reused: boolean(),
});
export type StepAgentView = Infer<typeof StepAgentAnswer>;


// "GET /drives/:id/files": one folder of a drive.
export const DriveEntryAnswer = object({ name: string(), path: string(), dir: boolean(), size: number() });
export const DriveFilesAnswer = object({ path: string(), entries: array(DriveEntryAnswer) });

// "GET /desktop/takeovers": who holds which desktop.
export const TakeoverAnswer = object({ computer_id: string(), run_id: string(), agent_id: string(), user_id: string(), since: string(), mine: boolean() });
export const TakeoversAnswer = object({ takeovers: array(TakeoverAnswer) });

// A proposed agent of "POST /roster/recommend".
export const ProposedAgentAnswer = object({
  name: string(),
  role: string(),
  role_label: optional(string()),
  description: optional(string()),
  model: optional(string()),
  computer_class: optional(string()),
  portrait_seed: optional(string()),
  covered_by: optional(string()),
  covered_by_id: optional(string()),
  covered_busy: optional(string()),
});
export const RosterAnswer = object({ name: string(), mission: string(), rationale: string(), agents: array(ProposedAgentAnswer) });

// An ask of "GET /asks": the record with its task and the run's token cap.
export const AskAnswer = record({
  ID: string(),
  StepRunID: string(),
  Question: string(),
  Kind: string(),
  Status: string(),
  Answer: optional(string()),
  // What the answer did where its word says otherwise (an "always allow"
  // that stored no rule); left out otherwise.
  AnswerNote: optional(string()),
  CreatedAt: string(),
  task_id: string(),
  task_title: string(),
  ceiling: number(),
});
export type Ask = Infer<typeof AskAnswer>;
export const AsksAnswer = object({ asks: array(AskAnswer) });

// A passport of "GET /passports": its lists are null while empty, its times
// appear once they happened.
export const PassportAnswer = record({
  id: string(),
  kind: string(),
  agent_id: string(),
  agent_name: string(),
  task_id: optional(string()),
  task: string(),
  step: string(),
  wants: optional(array(string())),
  scopes: optional(array(string())),
  allowed: optional(array(string())),
  flag: optional(string()),
  parent_id: optional(string()),
  status: string(),
  outcome: optional(string()),
  minutes: number(),
  caps: object({ steps: number(), tokens: number(), spend: number() }),
  used: object({ steps: number(), spend: number() }),
  issued_at: optional(string()),
  expires_at: optional(string()),
  closed_at: optional(string()),
  created_at: string(),
  sig: optional(string()),
});
export type Passport = Infer<typeof PassportAnswer>;
export const PassportsAnswer = object({ passports: array(PassportAnswer) });

// An entry of "GET /passports/history", the signed chain of decisions.
export const PassportHistoryEntryAnswer = object({
  seq: number(),
  at: string(),
  actor_kind: string(),
  actor_id: string(),
  tool: string(),
  decision: string(),
  reason: string(),
  passport_id: optional(string()),
  hash: string(),
  prev_hash: string(),
});
export type PassportHistoryEntry = Infer<typeof PassportHistoryEntryAnswer>;
export const PassportHistoryAnswer = object({ entries: array(PassportHistoryEntryAnswer) });

// A lint finding of a skill: how bad, which field, what to change.
export const FindingAnswer = object({ severity: string(), field: optional(string()), message: string() });
export type Finding = Infer<typeof FindingAnswer>;

// A skill's scan: the recommendation ("NOT_SCANNED" until scanned), its
// score and whether switching it on needs the person's override.
export const SkillScanAnswer = object({
  recommendation: string(),
  score: number(),
  severity: optional(string()),
  version: optional(string()),
  scanned_at: optional(string()),
  has_executable_scripts: boolean(),
  needs_override: boolean(),
  reason: string(),
});

// A file of a skill as the editor gets it: text files carry their content,
// stored binaries only their size.
export const SkillFileAnswer = object({ path: string(), role: string(), bytes: number(), content: optional(string()), binary: optional(boolean()) });

// A skill of "GET /skills" and of the answers that give one back; the body
// and the files' details come with one skill, not with the list.
export const SkillAnswer = object({
  slug: string(),
  name: string(),
  description: string(),
  category: string(),
  body: optional(string()),
  builtin: boolean(),
  enabled: boolean(),
  trust: string(),
  source: optional(string()),
  source_ref: optional(string()),
  license: optional(string()),
  auto_attach: optional(array(string())),
  requirements: optional(array(string())),
  files: optional(array(string())),
  file_details: optional(array(SkillFileAnswer)),
  file_count: number(),
  bytes: number(),
  adapted: boolean(),
  scan: SkillScanAnswer,
});
export type Skill = Infer<typeof SkillAnswer>;
export const SkillsAnswer = object({ skills: array(SkillAnswer) });
export const SkillDetailAnswer = object({ skill: SkillAnswer });
// Findings are null while there are none.
export const SavedSkillAnswer = object({ skill: SkillAnswer, findings: optional(array(FindingAnswer)) });
export const LintAnswer = object({ findings: optional(array(FindingAnswer)), blocking: boolean() });
export const SkillEnabledAnswer = object({ slug: string(), enabled: boolean() });
// "GET /agents/:id/skills": the slugs the agent carries.
export const AgentSkillsAnswer = object({ skills: array(string()) });

// "GET /skills/:slug/rehearse": what the agent sees of the skill in every
// prompt and once it loads it, and the files it can reach.
export const RehearsalAnswer = object({
  rehearsal: object({
    prompt: string(),
    loaded: string(),
    files: array(object({ path: string(), role: string(), call: optional(string()), bytes: number() })),
    prompt_bytes: number(),
    loaded_bytes: number(),
    findings: optional(array(FindingAnswer)),
  }),
});
export type Rehearsal = Infer<typeof RehearsalAnswer>['rehearsal'];

// "GET /skills/:slug/update": whether the imported skill's source moved on.
export const SkillUpdateAnswer = object({
  update: object({ available: boolean(), current: string(), latest: string(), changed: optional(array(string())) }),
});
export type SkillUpdate = Infer<typeof SkillUpdateAnswer>['update'];

// "POST /skills/preview": the skills found in a public repository.
export const PreviewedSkillAnswer = object({
  slug: string(),
  name: string(),
  description: string(),
  dir: string(),
  also_at: optional(array(string())),
  file_count: number(),
  bytes: number(),
  references: number(),
  scripts: number(),
  assets: number(),
  requirements: optional(array(string())),
  warnings: optional(array(string())),
  exists: boolean(),
});
export type PreviewedSkill = Infer<typeof PreviewedSkillAnswer>;
export const SkillPreviewAnswer = object({ repo: string(), sha: string(), license: string(), truncated: boolean(), skills: array(PreviewedSkillAnswer), can_scan: boolean() });
export type SkillPreview = Infer<typeof SkillPreviewAnswer>;
export const SkillImportAnswer = object({ skill: SkillAnswer, deferred_assets: number(), scan_error: optional(string()) });

// "POST /skills/:slug/adapt": the model's rewrite and its difference.
export const AdaptationAnswer = object({
  adaptation: object({
    original: string(),
    adapted: string(),
    changes: optional(array(string())),
    concerns: optional(array(string())),
    findings: optional(array(FindingAnswer)),
    unchanged: boolean(),
  }),
  diff: array(object({ kind: string(), text: string() })),
});
export type Adaptation = Infer<typeof AdaptationAnswer>['adaptation'];

// An account of a connection in "GET /integrations": a GitHub installation
// (its id, account, selection and repository count) or a Google account
// (its email); the list passes the cloud worker's entries on as they come.
export const IntegrationConnectionAnswer = object({
  id: optional(number()),
  account: optional(string()),
  type: optional(string()),
  selection: optional(string()),
  repos: optional(number()),
  email: optional(string()),
  linked_at: optional(string()),
});
export type IntegrationConnection = Infer<typeof IntegrationConnectionAnswer>;
export const PickedFileAnswer = object({ id: string(), name: string(), mime_type: optional(string()), picked_at: optional(string()) });
// An integration of "GET /integrations": whether it can be connected (and
// why not, in its note), its accounts and, for Google, the picked files.
export const IntegrationAnswer = object({
  id: string(),
  // The cloud worker's entries are passed on whole: a name or availability
  // it leaves out reads as the id and as available.
  name: optional(string()),
  available: optional(boolean()),
  note: optional(string()),
  connections: array(IntegrationConnectionAnswer),
  picker: optional(boolean()),
  files: optional(array(PickedFileAnswer)),
});
export type Integration = Infer<typeof IntegrationAnswer>;
export const IntegrationsAnswer = object({ integrations: array(IntegrationAnswer) });

// A tool server of "GET /mcp/servers" and of the answers that change one:
// its tools with the permission each write follows.
export const McpToolAnswer = object({
  name: string(),
  description: string(),
  read_only: boolean(),
  policy: optional(string()),
  policy_reason: optional(string()),
});
export type McpTool = Infer<typeof McpToolAnswer>;
export const McpServerAnswer = object({
  name: string(),
  label: string(),
  url: string(),
  builtin: boolean(),
  connected_via: optional(string()),
  header_names: optional(array(string())),
  available: boolean(),
  enabled: boolean(),
  connected: boolean(),
  tools: array(McpToolAnswer),
  error: optional(string()),
});
export type McpServer = Infer<typeof McpServerAnswer>;
export const McpServersAnswer = object({ servers: array(McpServerAnswer) });

// The pieces of a task's runs, as "GET /tasks/:id" gives them: a file an
// attempt produced, a checklist item, a question it put (a permission's with
// its passport), and the attempt itself with its step's role and instruction.
export const ArtifactAnswer = record({ ID: string(), StepRunID: string(), Kind: string(), URI: string(), Bytes: number(), CreatedAt: string() });
export type ArtifactView = Infer<typeof ArtifactAnswer>;
export const TodoAnswer = record({ ID: string(), Ord: number(), Title: string(), Status: string() });
export type TodoView = Infer<typeof TodoAnswer>;
export const AttemptAskAnswer = record({
  ID: string(),
  StepRunID: string(),
  Question: string(),
  Kind: string(),
  Status: string(),
  Answer: optional(string()),
  AnswerNote: optional(string()),
  CreatedAt: string(),
  passport: optional(record({})),
});
export type AttemptAskView = Infer<typeof AttemptAskAnswer>;
// A step attempt of "GET /runs/:id/steps": the stored record.
export const StepRunAnswer = record({
  ID: string(),
  RunID: string(),
  StepID: string(),
  Status: string(),
  ComputerID: string(),
  Error: string(),
  TokensIn: number(),
  TokensOut: number(),
  CreatedAt: string(),
  StartedAt: optional(string()),
  EndedAt: optional(string()),
});
export type StepRunView = Infer<typeof StepRunAnswer>;
export const RunStepsAnswer = object({ steps: array(StepRunAnswer) });
export const AttemptAnswer = record({
  ID: string(),
  RunID: string(),
  StepID: string(),
  Status: string(),
  ComputerID: string(),
  Error: string(),
  TokensIn: number(),
  TokensOut: number(),
  CreatedAt: string(),
  StartedAt: optional(string()),
  EndedAt: optional(string()),
  role: string(),
  instruction: string(),
  summary: string(),
  artifacts: array(ArtifactAnswer),
  asks: array(AttemptAskAnswer),
  todos: array(TodoAnswer),
  error_summary: optional(string()),
  agent_name: optional(string()),
  agent_portrait_seed: optional(string()),
});
export type AttemptView = Infer<typeof AttemptAnswer>;
// A step of a plan, and the plan.
export const PlanStepAnswer = record({
  ID: string(),
  PlanID: string(),
  Role: string(),
  Instruction: string(),
  ComputerClass: string(),
  TokenBudget: number(),
  StepCap: number(),
  DependsOn: optional(array(string())),
  AgentName: string(),
});
export type PlanStepView = Infer<typeof PlanStepAnswer>;
export const PlanRecordAnswer = record({ ID: string(), TaskID: string(), Version: number(), Status: string(), EstimatedSpend: number(), Ceiling: number(), CreatedAt: string() });
export type PlanView = Infer<typeof PlanRecordAnswer>;
// "GET /tasks/:id/plan" and "POST /tasks/:id/follow-up": the plan and its steps.
export const PlanAnswer = object({ plan: PlanRecordAnswer, steps: array(PlanStepAnswer) });
export type PlanWithSteps = Infer<typeof PlanAnswer>;
// A run's closing summary.
export const RunSummaryAnswer = record({ ID: string(), RunID: string(), Body: string(), Outcome: string(), AuthoredAt: string() });
export type RunSummaryView = Infer<typeof RunSummaryAnswer>;
// A run of a task's detail: the record with its attempts, its plan's steps and its summary.
export const TaskRunAnswer = record({
  ID: string(),
  TaskID: string(),
  PlanID: string(),
  Status: string(),
  Placement: string(),
  Ceiling: number(),
  Spent: number(),
  PauseReason: string(),
  CreatedAt: string(),
  step_runs: array(AttemptAnswer),
  steps: array(PlanStepAnswer),
  summary: optional(RunSummaryAnswer),
});
export type TaskRunView = Infer<typeof TaskRunAnswer>;

// The manager's conversation of "GET /manager/messages": each message with
// the command's result as JSON text (empty for the person's own).
export const ManagerMessageAnswer = record({ ID: string(), Role: string(), Text: string(), ResultJSON: string(), CreatedAt: string() });
export type ManagerMessage = Infer<typeof ManagerMessageAnswer>;
export const ManagerMessagesAnswer = object({ messages: array(ManagerMessageAnswer) });

// A chat card and the actions taken on it.
export const ChatActionAnswer = record({
  ID: string(),
  CardID: string(),
  Kind: string(),
  Status: string(),
  ActorName: optional(string()),
  Input: optional(record({})),
  ResultRefs: optional(record({})),
  SafeError: optional(string()),
  IdempotencyKey: optional(string()),
  CreatedAt: optional(string()),
});
export type ChatAction = Infer<typeof ChatActionAnswer>;
export const ChatCardAnswer = record({
  ID: string(),
  Type: string(),
  Status: string(),
  ContentVersion: number(),
  Content: record({}),
  EntityRefs: optional(record({})),
  ParentCardID: optional(string()),
  CreatedAt: optional(string()),
  Actions: optional(array(ChatActionAnswer)),
});
export type ChatCard = Infer<typeof ChatCardAnswer>;
export const ChatCardsAnswer = object({ cards: array(ChatCardAnswer) });

// An agent's conversation of "GET /agents/:id/messages" and a message sent to it.
export const AgentMessageAnswer = record({ ID: string(), AgentID: string(), Role: string(), Text: string(), CardID: string(), CreatedAt: string() });
export type AgentMessage = Infer<typeof AgentMessageAnswer>;
export const AgentMessagesAnswer = object({ messages: array(AgentMessageAnswer) });
export const AgentReplyAnswer = object({ message: AgentMessageAnswer, card: optional(ChatCardAnswer), sent: optional(AgentMessageAnswer) });

// A channel of "GET /channels" and its messages.
export const ChannelAnswer = record({ id: string(), name: string(), purpose: string(), member_ids: array(string()), created_at: string() });
export type ChannelView = Infer<typeof ChannelAnswer>;
export const ChannelsAnswer = object({ channels: array(ChannelAnswer) });
export const ChannelReplyAnswer = object({ channel: ChannelAnswer });
export const ChannelMessageAnswer = record({ id: string(), channel_id: string(), text: string(), created_at: string() });
export type ChannelMessage = Infer<typeof ChannelMessageAnswer>;
export const ChannelMessagesAnswer = object({ messages: array(ChannelMessageAnswer), responding: string() });
export const ChannelSentAnswer = object({ message: ChannelMessageAnswer });

// A model of "GET /models": the router's own "auto" has no prices.
export const ModelAnswer = object({
  id: string(),
  name: string(),
  provider: optional(string()),
  category: optional(string()),
  description: optional(string()),
  context_window: optional(number()),
  input_price: optional(number()),
  output_price: optional(number()),
});
export type Model = Infer<typeof ModelAnswer>;
export const ModelsAnswer = object({ models: array(ModelAnswer) });

// "GET /fleet/storage": the host, the machine and podman's disk use.
export const HostStorageAnswer = object({
  supported: boolean(),
  host: optional(record({ cpus: optional(number()), mem_total: optional(number()), mem_free: optional(number()) })),
  machine: optional(record({ cpu: optional(string()), model: optional(string()), disk_total: optional(number()), disk_free: optional(number()) })),
  usage: optional(array(record({ type: string(), size: number(), reclaimable: number(), active: number(), total: number() }))),
});
export type HostStorage = Infer<typeof HostStorageAnswer>;

// "GET /cloud/drive-conflicts": the runs whose drive changed on both sides.
export const DriveConflictAnswer = object({
  run_id: string(),
  drive_id: string(),
  files: number(),
  bytes: number(),
  conflicts: optional(array(unknownValue())),
  since: string(),
});
export type DriveConflict = Infer<typeof DriveConflictAnswer>;
export const DriveConflictsAnswer = object({ conflicts: array(DriveConflictAnswer) });

// A card of the roster's album ("GET /album") with the manager's figures and
// which agents are idle.
export const RosterCardAnswer = object({
  ID: string(),
  AgentID: string(),
  Name: string(),
  Role: string(),
  PortraitSeed: optional(string()),
  Tokens: optional(number()),
  Tasks: optional(number()),
  Epitaph: optional(string()),
  Memorial: optional(boolean()),
  Generation: optional(number()),
  Shipped: optional(boolean()),
  Asked: optional(boolean()),
  BurnedCap: optional(boolean()),
  Model: optional(string()),
  ComputerClass: optional(string()),
  TokensUnknown: optional(boolean()),
});
export const AlbumAnswer = object({ collectibles: array(RosterCardAnswer), manager_tasks: number(), manager_tokens: optional(number()), idle: mapOf(boolean()) });
export type AlbumAnswerView = Infer<typeof AlbumAnswer>;

// "POST /tasks/:id/distill": a skill drafted from a finished task.
export const DistilledAnswer = object({
  draft: object({ slug: string(), name: string(), description: string(), body: string() }),
  findings: optional(array(FindingAnswer)),
  from_task: string(),
  step_count: number(),
});

// "GET /tasks/:id": the task with its newest plan, that plan's steps, its
// runs (each with its attempts), the chat posts, the staffing and the summary.
export const TaskDetailAnswer = object({
  task: record({ ID: string(), Title: string(), Brief: string(), Status: string(), Placement: optional(string()), VaskChannelID: optional(string()) }),
  plan: optional(PlanRecordAnswer),
  steps: array(PlanStepAnswer),
  runs: array(TaskRunAnswer),
  chat_posts: array(record({ RunID: string(), Kind: string(), VaskMessageID: string() })),
  step_agents: mapOf(StepAgentAnswer),
  agents: array(StepAgentAnswer),
  summary: optional(RunSummaryAnswer),
});
export type TaskDetail = Infer<typeof TaskDetailAnswer>;
