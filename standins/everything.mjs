// Starts the npm package @modelcontextprotocol/server-everything (a server
// written elsewhere) over streamable HTTP on a free loopback port and prints
// its base URL ("http://127.0.0.1:PORT"; the endpoint is "/mcp").
//
//   node everything.mjs
import { spawn } from 'node:child_process';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

const port = await new Promise((resolve, reject) => {
  const s = net.createServer();
  s.once('error', reject);
  s.listen(0, '127.0.0.1', () => {
    const p = s.address().port;
    s.close(() => resolve(p));
  });
});

const child = spawn(
  process.execPath,
  [
    '--import',
    path.join(here, 'common', 'loopback-only.mjs'),
    path.join(here, 'node_modules', '@modelcontextprotocol', 'server-everything', 'dist', 'index.js'),
    'streamableHttp',
  ],
  { env: { ...process.env, PORT: String(port) }, stdio: ['ignore', 'ignore', 'pipe'] },
);
let announced = false;
child.stderr.on('data', (d) => {
  process.stderr.write(d);
  if (!announced && String(d).includes('listening on port')) {
    announced = true;
    process.stdout.write(`http://127.0.0.1:${port}\n`);
  }
});
child.on('exit', (code) => process.exit(code ?? 1));
for (const sig of ['SIGTERM', 'SIGINT']) process.on(sig, () => child.kill('SIGTERM'));
