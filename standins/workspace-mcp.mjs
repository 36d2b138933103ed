// Stand-in for the maker's workspace MCP service: JSON-RPC over one POST
// route, taking only personal access tokens that the auth stand-in minted
// and has not revoked (asked through its internal validation route).
//
//   node workspace-mcp.mjs [--port N] [--auth-url URL] (internal token: STANDIN_INTERNAL_TOKEN or --internal-token-file F)
//
// The options give the default session's auth_url and internal_token.
//
// Service route (under the session's base URL): POST /mcp, "Authorization:
// Bearer <token>"; 401 for a token the auth service does not validate.
//
// Session options (POST /_sessions):
//   auth_url        the auth stand-in's session base URL (required)
//   internal_token  its internal token ("standin-internal-token")
//   sse             true: replies as event streams
//   status          a status to answer every request with instead (e.g. 202)
//   tools           the tools listed instead of the two below, as MCP lists them
//
// Control route: GET /_sessions/<id>/calls -> [{"name", "arguments"}] in call order.
//
// Tools: "search_docs" (read-only hint), "create_doc" (a write).
import { serve, sendJSON, bearer, secretArg } from './common/sessions.mjs';

const tools = [
  {
    name: 'search_docs',
    description: 'Searches the workspace',
    inputSchema: { type: 'object', properties: { query: { type: 'string' } } },
    annotations: { readOnlyHint: true },
  },
  {
    name: 'create_doc',
    description: 'Creates a document',
    inputSchema: { type: 'object', properties: { title: { type: 'string' } } },
    annotations: { destructiveHint: false },
  },
];

async function validate(s, token) {
  if (!token || !s.opts.auth_url) return false;
  const r = await fetch(`${s.opts.auth_url}/api/v1/internal/personal-access-tokens/validate`, {
    method: 'POST',
    headers: {
      'Content-Type': 'application/json',
      Authorization: `Bearer ${s.opts.internal_token ?? 'standin-internal-token'}`,
    },
    body: JSON.stringify({ token }),
  });
  return r.status === 200;
}

function reply(s, res, msg) {
  if (s.opts.sse) {
    res.writeHead(200, { 'Content-Type': 'text/event-stream' });
    res.end(`event: message\ndata: ${JSON.stringify(msg)}\n\n`);
    return;
  }
  sendJSON(res, 200, msg);
}

async function handle(s, req, res, route, body) {
  if (route !== '/mcp' || req.method !== 'POST') return false;
  if (s.opts.status) return sendJSON(res, s.opts.status, {});
  if (!(await validate(s, bearer(req)))) return sendJSON(res, 401, { error: 'invalid token' });
  const id = body?.id ?? null;
  if (body?.method === 'tools/list') return reply(s, res, { jsonrpc: '2.0', id, result: { tools: s.opts.tools ?? tools } });
  if (body?.method === 'tools/call') {
    s.calls++;
    const p = body.params ?? {};
    s.log.push({ name: p.name, arguments: p.arguments ?? {} });
    return reply(s, res, {
      jsonrpc: '2.0',
      id,
      result: { content: [{ type: 'text', text: `${p.name}: ${JSON.stringify(p.arguments ?? {})}` }] },
    });
  }
  return reply(s, res, { jsonrpc: '2.0', id, error: { code: -32601, message: 'Method not found' } });
}

serve({
  name: 'workspace-mcp',
  defaults: (args) => ({ auth_url: args['auth-url'], internal_token: secretArg(args, 'internal-token') }),
  makeSession: (opts) => ({ opts, calls: 0, log: [] }),
  handle,
  control: async (s, req, res, sub) => (sub === '/calls' && req.method === 'GET' ? sendJSON(res, 200, s.log) : false),
});
