// What the service stand-ins share beside the session server: the tokens a
// session accepts and the failures a test scripts for it.
import { secretArg, sendJSON, sendRaw, sleep } from './sessions.mjs';

// The default session's token options, from the environment or 0600 files
// (STANDIN_INTERNAL_TOKEN or --internal-token-file, STANDIN_USER_TOKENS
// "a,b" or --user-tokens-file; see secretArg).
export function tokenDefaults(args) {
  const users = secretArg(args, 'user-tokens');
  return {
    internal_token: secretArg(args, 'internal-token') ?? '',
    user_tokens: users ? users.split(',') : undefined,
  };
}

// A session's accepted tokens: "internal_token" (none: the internal routes
// refuse) and "user_tokens" (absent: any non-empty person's token).
export function sessionTokens(o) {
  return {
    internalToken: o.internal_token ?? '',
    userTokens: Array.isArray(o.user_tokens) ? o.user_tokens : null,
  };
}

// Whether tok is a person's token the session accepts.
export function userTokenOK(s, tok) {
  if (!tok) return false;
  return s.userTokens ? s.userTokens.includes(tok) : true;
}

// The control route POST /_sessions/<id>/fail: queues a failure and answers
// how many are pending.
export function addFailure(s, res, body) {
  s.failures.push({ times: 1, ...body });
  return sendJSON(res, 200, { pending: s.failures.length });
}

// The next scripted failure of op, counting down its "times" (1 when not
// given), or null when none is pending.
export function takeFailure(s, op) {
  const i = s.failures.findIndex((f) => f.op === op);
  if (i < 0) return null;
  const f = s.failures[i];
  f.times = (f.times ?? 1) - 1;
  if (f.times <= 0) s.failures.splice(i, 1);
  return f;
}

// Waits the failure's "delay_ms", then answers its "raw" text, its JSON
// "body" or its bare "status" (500 beside a body or text that gives none).
// A failure with none of the three only delays: it answers nothing and
// returns false, so the route goes on as usual.
export async function answerFailure(res, f) {
  if (f.delay_ms) await sleep(Number(f.delay_ms));
  if (f.raw !== undefined) sendRaw(res, f.status ?? 500, f.raw);
  else if (f.body !== undefined) sendJSON(res, f.status ?? 500, f.body);
  else if (f.status != null) {
    res.writeHead(f.status);
    res.end();
  } else return false;
  return true;
}
