// Stand-in MCP server over streamable HTTP, built on the MCP SDK, with modes
// a test switches per session, and scripted raw replies for the malformed
// answers the SDK would never send.
//
//   node mcp-peer.mjs [--port N]
//
// Service route (under the session's base URL): POST/GET/DELETE /mcp.
//
// Session options (POST /_sessions):
//   json       true: replies are JSON bodies; else event streams
//   stateless  true: no session ids, a fresh server for every request
//   chatter    true: before a tool's reply, a log notification and a ping
//              request travel on the reply's stream
//   tools      extra tools [{"name", "description", "read_only"}], listed after
//              the built-in ones
//   replies    raw answers taken one per request, before the SDK sees it:
//              {"status" (200), "headers" {}, "body" (text), "chunks" [text]
//              (written one by one, the stream left open when "hang"),
//              "delay_ms", "hang" (never answer)}
//
// Built-in tools: "echo" (read-only hint; replies "Echo: <message>"),
// "write_note" (no hint; replies "noted: <text>"), "fail" (a tool error).
//
// Control routes: GET /_sessions/<id>/counts -> {"open_sessions", "calls",
// "deletes"}; GET /_sessions/<id>/calls -> [{"name", "arguments"}] in call
// order; POST /_sessions/<id>/replies {"replies": [...]} appends raw answers.
import crypto from 'node:crypto';
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import {
  CallToolRequestSchema,
  EmptyResultSchema,
  ListToolsRequestSchema,
} from '@modelcontextprotocol/sdk/types.js';
import { serve, sendJSON, sleep } from './common/sessions.mjs';

const builtinTools = [
  {
    name: 'echo',
    description: 'Echoes back the input',
    inputSchema: { type: 'object', properties: { message: { type: 'string' } }, required: ['message'] },
    annotations: { readOnlyHint: true },
  },
  {
    name: 'write_note',
    description: 'Writes a note',
    inputSchema: { type: 'object', properties: { text: { type: 'string' } } },
  },
  {
    name: 'fail',
    description: 'Always fails',
    inputSchema: { type: 'object' },
  },
];

function toolsOf(s) {
  const extra = (s.opts.tools ?? []).map((t) => ({
    name: t.name,
    description: t.description ?? '',
    inputSchema: { type: 'object' },
    ...(t.read_only !== undefined ? { annotations: { readOnlyHint: !!t.read_only } } : {}),
  }));
  return [...builtinTools, ...extra];
}

function newServer(s) {
  const server = new Server({ name: 'mcp-peer', version: '1.0.0' }, { capabilities: { tools: {}, logging: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools: toolsOf(s) }));
  server.setRequestHandler(CallToolRequestSchema, async (req, extra) => {
    s.state.calls++;
    s.state.log.push({ name: req.params.name, arguments: req.params.arguments ?? {} });
    if (s.opts.chatter) {
      await extra.sendNotification({ method: 'notifications/message', params: { level: 'info', data: 'working' } });
      // Not awaited: the client reading the reply never answers it.
      extra.sendRequest({ method: 'ping' }, EmptyResultSchema, { timeout: 2000 }).catch(() => {});
    }
    const args = req.params.arguments ?? {};
    switch (req.params.name) {
      case 'echo':
        return { content: [{ type: 'text', text: `Echo: ${args.message}` }] };
      case 'fail':
        return { content: [{ type: 'text', text: 'it failed' }], isError: true };
      default:
        return { content: [{ type: 'text', text: `noted: ${args.text ?? JSON.stringify(args)}` }] };
    }
  });
  return server;
}

function makeSession(opts) {
  return { opts, state: { calls: 0, log: [], deletes: 0, transports: new Map(), replies: [...(opts.replies ?? [])] } };
}

async function answerRaw(res, r) {
  if (r.delay_ms) await sleep(r.delay_ms);
  if (r.hang) {
    if (r.chunks) {
      res.writeHead(r.status ?? 200, r.headers ?? { 'Content-Type': 'text/event-stream' });
      for (const c of r.chunks) res.write(c);
    }
    return new Promise(() => {}); // the client gives up first
  }
  res.writeHead(r.status ?? 200, r.headers ?? {});
  if (r.chunks) {
    for (const c of r.chunks) {
      res.write(c);
      await sleep(5);
    }
    res.end();
  } else {
    res.end(r.body ?? '');
  }
}

async function handle(s, req, res, route, body) {
  if (route !== '/mcp') return false;
  const st = s.state;
  if (st.replies.length > 0) return answerRaw(res, st.replies.shift());
  if (s.opts.stateless) {
    const server = newServer(s);
    const transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: undefined,
      enableJsonResponse: !!s.opts.json,
    });
    res.on('close', () => {
      transport.close();
      server.close();
    });
    await server.connect(transport);
    return transport.handleRequest(req, res, body);
  }
  const sid = req.headers['mcp-session-id'];
  if (req.method === 'DELETE') st.deletes++;
  if (typeof sid === 'string') {
    const t = st.transports.get(sid);
    if (!t) return sendJSON(res, 404, { jsonrpc: '2.0', error: { code: -32001, message: 'Session not found' }, id: null });
    return t.handleRequest(req, res, body);
  }
  const server = newServer(s);
  const transport = new StreamableHTTPServerTransport({
    sessionIdGenerator: () => crypto.randomUUID(),
    enableJsonResponse: !!s.opts.json,
    onsessioninitialized: (id) => st.transports.set(id, transport),
    onsessionclosed: (id) => {
      st.transports.delete(id);
      server.close();
    },
  });
  await server.connect(transport);
  return transport.handleRequest(req, res, body);
}

async function control(s, req, res, sub, body) {
  const st = s.state;
  if (sub === '/counts' && req.method === 'GET') {
    return sendJSON(res, 200, { open_sessions: st.transports.size, calls: st.calls, deletes: st.deletes });
  }
  if (sub === '/calls' && req.method === 'GET') return sendJSON(res, 200, st.log);
  if (sub === '/replies' && req.method === 'POST') {
    st.replies.push(...(body?.replies ?? []));
    return sendJSON(res, 200, { ok: true });
  }
  return false;
}

serve({ name: 'mcp-peer', defaults: () => ({}), makeSession, handle, control });
