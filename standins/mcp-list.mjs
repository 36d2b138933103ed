// The MCP SDK's own client connecting to servers and listing their tools,
// timed: the yardstick the server's own listing is measured against.
//
//   node mcp-list.mjs ROUNDS URL...   prints {"ms": [per round], "tools": n}
//
// Each round connects to every URL in turn (a fresh session each), lists its
// tools and closes the session, as the server does for one turn.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [rounds, ...urls] = process.argv.slice(2);
const ms = [];
let tools = 0;
for (let i = 0; i < Number(rounds); i++) {
  const start = performance.now();
  tools = 0;
  for (const url of urls) {
    const client = new Client({ name: 'mcp-list', version: '1.0.0' });
    const transport = new StreamableHTTPClientTransport(new URL(url));
    await client.connect(transport);
    tools += (await client.listTools()).tools.length;
    await transport.terminateSession().catch(() => {});
    await client.close();
  }
  ms.push(performance.now() - start);
}
process.stdout.write(JSON.stringify({ ms, tools }) + '\n');
