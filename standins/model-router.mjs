// Stand-in for the model router: an OpenAI-style chat-completions service.
//
//   node model-router.mjs [--port N] [--local]     prints its base URL on the first line
//
// POST <base>/chat/completions answers from the session's script, one entry per
// call, in order. A session is made with POST /_sessions {"replies": [...],
// "fallback": reply}; POST /_sessions/<id>/script {"replies": [...]} appends
// more. Each reply may give:
//   status       HTTP status (200)
//   delay_ms     wait before answering (a slow router)
//   raw          the body as is (for bodies that are not JSON)
//   body         the whole JSON body as is
//   content      the first choice's text ("" by default)
//   role         the first choice's role ("assistant")
//   tool_calls   the first choice's tool calls, sent as given (extra_content too)
//   no_choices   answer "choices": []
//   usage        {"prompt_tokens", "completion_tokens"}
//   error        an error object {"message": ...} (or a text) put in the body;
//                a reply with a status outside 2xx and no error, body or raw
//                answers {} (no error object)
//   pad_bytes    adds a "padding" key of that many bytes (for read caps)
//   bytes        answers a body of that many "x" bytes instead (content_type,
//                "text/plain" by default), written in pieces of piece_bytes
//                (65536) with piece_delay_ms between them (for streamed relays)
// When the script is used up, the fallback answers, else a 500 with an error
// object saying so. Every request is recorded (GET /_sessions/<id>/requests).
//
// A whole task is scripted with "agents" (session option or /script body):
//   [{"match": text, "turns": [reply, ...]}, ...]
// A request that offers tools is a step's agent: it takes the first entry
// whose match occurs in its messages, and the turn is the number of assistant
// messages already in the conversation, so parallel steps and repeated
// attempts each get their own place in their own script. A turn past the end
// answers a 500. Requests without tools (the planner, summaries) keep using
// the replies above. In a reply, "calls": [{"name", "arguments" (object)}] is
// short for tool_calls with ids and JSON-encoded arguments.
// GET /_sessions/<id>/turns lists the agent turns answered: {"match", "turn"}.
//
// With --local (what scripts/run passes), a request that nothing scripted
// answers gets what a small, honest model would say instead of a 500: the
// planner a one-step plan for the brief on the base computer, that step's
// agent a file written into the drive (stand-in-notes.md) saying what it was
// asked, every other conversation a short reply saying it comes from this
// stand-in. A posted script still answers first.
import { parseArgs, serve, sendJSON, sendRaw, sleep } from './common/sessions.mjs';

const local = parseArgs(process.argv.slice(2)).local === 'true';
const NOTES = 'stand-in-notes.md';
const SAYS = 'This reply comes from the local model stand-in that scripts/run started, not from a language model.';

const textOf = (m) =>
  typeof m?.content === 'string'
    ? m.content
    : Array.isArray(m?.content)
      ? m.content.map((c) => (typeof c?.text === 'string' ? c.text : '')).join('\n')
      : '';

// localReply is the unscripted answer of --local, with the usage a router
// reports beside every answer (about four characters a token), so what a run
// spends reads as something rather than "0 tokens".
function localReply(body) {
  const r = localAnswer(body);
  const prompt = (Array.isArray(body?.messages) ? body.messages : []).map(textOf).join('\n').length;
  const completion = (r.content ?? JSON.stringify(r.calls ?? '')).length;
  r.usage = { prompt_tokens: Math.ceil(prompt / 4), completion_tokens: Math.ceil(completion / 4) };
  return r;
}

function localAnswer(body) {
  const messages = Array.isArray(body?.messages) ? body.messages : [];
  const system = messages.filter((m) => m?.role === 'system').map(textOf).join('\n');
  const users = messages.filter((m) => m?.role === 'user').map(textOf);
  const tools = Array.isArray(body?.tools) ? body.tools.map((t) => t?.function?.name ?? t?.name) : [];
  if (tools.length === 0 && system.startsWith('You decompose a task into an executable plan.')) {
    const brief = (users[0] ?? '').split('\n\n')[0].trim().slice(0, 600);
    const instruction = `Write ${NOTES} in the drive saying what this task asked for. The brief: ${brief}`;
    const plan = {
      estimated_spend: 200000,
      ceiling: 600000,
      steps: [{ id: 'step1', role: 'technical_writer', instruction, computer_class: 'base', token_budget: 250000,
        step_cap: 20, depends_on: [], agent_name: 'Marco' }],
    };
    return { content: JSON.stringify(plan) };
  }
  const conversation = messages.map(textOf).join('\n');
  if (tools.includes('write') && conversation.includes(`Write ${NOTES} in the drive`)) {
    const asked = conversation.slice(conversation.indexOf(`Write ${NOTES} in the drive`)).split('\n')[0];
    const turn = messages.filter((m) => m?.role === 'assistant').length;
    if (turn === 0) {
      const content = `# What this step was asked\n\n${asked}\n\n${SAYS}\n`;
      return { calls: [{ name: 'write', arguments: { path: NOTES, content } }] };
    }
    return { content: `Wrote ${NOTES} with what this step was asked. ${SAYS}` };
  }
  if (tools.length === 0 && system.includes('closing summary')) {
    return { content: JSON.stringify({ summary: `The step wrote ${NOTES} into the task's drive. ${SAYS}` }) };
  }
  return { content: SAYS };
}

function toolCalls(r) {
  if (r.tool_calls) return r.tool_calls;
  if (!r.calls) return undefined;
  return r.calls.map((c, i) => ({
    id: c.id ?? `call-${i + 1}-${Math.random().toString(36).slice(2, 8)}`,
    type: 'function',
    function: {
      name: c.name,
      arguments: typeof c.arguments === 'string' ? c.arguments : JSON.stringify(c.arguments ?? {}),
    },
  }));
}

// All text of a conversation, for matching a step's script.
function conversationText(messages) {
  const parts = [];
  for (const m of messages ?? []) {
    if (typeof m?.content === 'string') parts.push(m.content);
    else if (Array.isArray(m?.content)) {
      for (const c of m.content) if (typeof c?.text === 'string') parts.push(c.text);
    }
  }
  return parts.join('\n');
}

function agentTurn(s, body) {
  if (!Array.isArray(body?.tools) || body.tools.length === 0 || s.agents.length === 0) return null;
  const text = conversationText(body.messages);
  const agent = s.agents.find((a) => typeof a.match === 'string' && text.includes(a.match));
  if (!agent) return null;
  const turn = (body.messages ?? []).filter((m) => m?.role === 'assistant').length;
  s.turns.push({ match: agent.match, turn });
  const reply = agent.turns?.[turn];
  return reply ?? { status: 500, error: `model router stand-in: no turn ${turn} scripted for "${agent.match}"` };
}

function buildBody(r) {
  if (r.body !== undefined) return r.body;
  const status = r.status ?? 200;
  const out = {};
  if (status >= 200 && status < 300) {
    out.id = 'chatcmpl-standin';
    out.object = 'chat.completion';
    out.model = r.model ?? 'standin-model';
    if (r.no_choices) {
      out.choices = [];
    } else {
      const message = { role: r.role === undefined ? 'assistant' : r.role, content: r.content ?? '' };
      if (r.role === null) delete message.role;
      const calls = toolCalls(r);
      if (calls) message.tool_calls = calls;
      out.choices = [{ index: 0, message, finish_reason: calls ? 'tool_calls' : 'stop' }];
    }
  }
  if (r.usage) out.usage = r.usage;
  if (r.error !== undefined) out.error = typeof r.error === 'string' ? { message: r.error } : r.error;
  if (r.pad_bytes) out.padding = 'x'.repeat(r.pad_bytes);
  return out;
}

async function sendBytes(res, status, r) {
  res.writeHead(status, { 'Content-Type': r.content_type ?? 'text/plain' });
  const piece = Buffer.alloc(r.piece_bytes ?? 65536, 'x');
  let left = r.bytes;
  while (left > 0 && !res.destroyed) {
    const n = Math.min(left, piece.length);
    const ok = res.write(n === piece.length ? piece : piece.subarray(0, n));
    left -= n;
    if (!ok) {
      await new Promise((resolve) => {
        const done = () => {
          res.off('drain', done);
          res.off('close', done);
          resolve();
        };
        res.on('drain', done);
        res.on('close', done);
      });
    }
    if (r.piece_delay_ms) await sleep(r.piece_delay_ms);
  }
  res.end();
}

serve({
  name: 'model router stand-in',
  defaults: () => ({}),
  makeSession: (opts) => ({
    replies: [...(opts.replies ?? [])],
    fallback: opts.fallback ?? null,
    agents: [...(opts.agents ?? [])],
    turns: [],
  }),
  control: async (s, req, res, route, body) => {
    if (route === '/script' && req.method === 'POST') {
      s.replies.push(...(body?.replies ?? []));
      if (body && 'fallback' in body) s.fallback = body.fallback;
      s.agents.push(...(body?.agents ?? []));
      return sendJSON(res, 200, { pending: s.replies.length });
    }
    if (route === '/turns' && req.method === 'GET') return sendJSON(res, 200, s.turns);
    return false;
  },
  handle: async (s, req, res, route, body) => {
    if (route !== '/chat/completions' || req.method !== 'POST') return false;
    const r =
      agentTurn(s, body) ?? (s.replies.length > 0 ? s.replies.shift() : s.fallback) ?? (local ? localReply(body) : null);
    if (!r) {
      return sendJSON(res, 500, { error: { message: 'model router stand-in: no scripted reply left' } });
    }
    if (r.delay_ms) await sleep(r.delay_ms);
    const status = r.status ?? 200;
    if (r.raw !== undefined) return sendRaw(res, status, r.raw, r.content_type ?? 'text/html');
    if (r.bytes !== undefined) return sendBytes(res, status, r);
    return sendJSON(res, status, buildBody(r));
  },
});
