// The schemas of the server's answers that pages read by field name, with
// their types inferred from them (see schema.ts). The contract test checks
// the real server's answers against these.
import { array, boolean, number, object, optional, string, type Infer } from './schema';

// A computer of "GET /fleet": the stored record's field names, plus the
// view's own lower-case additions.
export const ComputerAnswer = object({
  ID: string(),
  Status: string(),
  Class: optional(string()),
  name: string(),
  kind: string(),
  size: optional(string()),
  agent_name: optional(string()),
  task_title: optional(string()),
  run_id: optional(string()),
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
