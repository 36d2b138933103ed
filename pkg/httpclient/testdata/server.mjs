// A small loopback HTTP server for the client's tests. Prints its port on the
// first line of standard output, then serves until killed.
import http from 'node:http';
import zlib from 'node:zlib';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// The client ports of the connections drop_ms has closed.
const dropped = new Set();

const server = http.createServer(async (req, res) => {
  const url = new URL(req.url, 'http://x');
  const q = (k, d) => Number(url.searchParams.get(k) ?? d);
  const chunks = [];
  for await (const c of req) chunks.push(c);
  const body = Buffer.concat(chunks).toString('utf8');
  const path = url.pathname;

  if (path === '/echo') {
    res.writeHead(200, { 'Content-Type': 'application/json', 'X-Reply': 'yes' });
    res.end(JSON.stringify({ method: req.method, path, query: url.search, headers: req.headers, body }));
  } else if (path.startsWith('/status/')) {
    res.writeHead(Number(path.slice(8)), { 'Content-Type': 'text/plain' });
    res.end(`status ${path.slice(8)}`);
  } else if (path === '/big') {
    const n = q('n', 0);
    res.writeHead(200, { 'Content-Type': 'text/plain' });
    let left = n;
    while (left > 0) {
      const k = Math.min(left, 16384);
      if (!res.write('x'.repeat(k))) await new Promise((r) => res.once('drain', r));
      left -= k;
    }
    res.end();
  } else if (path === '/slow') {
    await sleep(q('ms', 1000));
    res.writeHead(200);
    res.end('late');
  } else if (path === '/drip') {
    res.writeHead(200, { 'Content-Type': 'text/plain' });
    for (let i = 0; i < q('chunks', 3); i++) {
      res.write(`chunk${i};`);
      await sleep(q('ms', 50));
    }
    res.end();
  } else if (path === '/redirect') {
    res.writeHead(302, { Location: url.searchParams.get('to') });
    res.end();
  } else if (path === '/conn') {
    // Which connection the call came on (the client's port), and the body it
    // carried; drop_ms closes the connection that long after answering, as
    // a server does with idle keep-alive connections.
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ port: req.socket.remotePort, body }));
    const drop = q('drop_ms', 0);
    if (drop > 0) {
      const { socket } = req;
      const port = socket.remotePort;
      socket.once('close', () => dropped.add(port));
      setTimeout(() => socket.destroy(), drop);
    }
  } else if (path === '/dropped') {
    // Whether drop_ms has closed the connection of that client port yet.
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ dropped: dropped.has(q('port', 0)) }));
  } else if (path === '/then') {
    // The connection's port first, then the rest: in the same write when
    // tail_ms is below zero, else that long after.
    const tail = q('tail_ms', -1);
    res.writeHead(200, { 'Content-Type': 'text/plain' });
    if (tail < 0) {
      res.end(`${req.socket.remotePort};rest`);
    } else {
      res.write(`${req.socket.remotePort};`);
      setTimeout(() => res.end('rest'), tail);
    }
  } else if (path === '/gzip') {
    res.writeHead(200, { 'Content-Encoding': 'gzip' });
    res.end(zlib.gzipSync('unzipped text'));
  } else {
    res.writeHead(404);
    res.end('not found');
  }
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});
process.on('SIGTERM', () => process.exit(0));
// Tests abort transfers on purpose; a reset connection is not a failure here.
process.on('uncaughtException', () => {});
process.on('unhandledRejection', () => {});
