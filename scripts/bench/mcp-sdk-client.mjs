// The MCP SDK's own client calling one tool N times, a fresh session per
// call (initialize, the call, the session's end), as the gateway does.
// Prints {"ms": [latency of each call]}.
//
//   node scripts/bench/mcp-sdk-client.mjs URL TOOL ARGS_JSON N
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', '..', 'standins', 'package.json'));
const { Client } = await import(require.resolve('@modelcontextprotocol/sdk/client/index.js'));
const { StreamableHTTPClientTransport } = await import(require.resolve('@modelcontextprotocol/sdk/client/streamableHttp.js'));

const [url, tool, argsJSON, n] = process.argv.slice(2);
const args = JSON.parse(argsJSON);
const ms = [];
for (let i = 0; i < Number(n); i++) {
  const started = performance.now();
  const transport = new StreamableHTTPClientTransport(new URL(url));
  const client = new Client({ name: 'bench', version: '1.0.0' });
  await client.connect(transport);
  const r = await client.callTool({ name: tool, arguments: args });
  if (r.isError) throw new Error('tool failed');
  await transport.terminateSession();
  await client.close();
  ms.push(performance.now() - started);
}
process.stdout.write(JSON.stringify({ ms }) + '\n');
