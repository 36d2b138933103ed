// Stand-in for the Compute Engine v1 REST API of one project, its OAuth token
// route and the metadata server's token route.
//
//   node compute-engine.mjs [--port N]
//
// Prints its base URL ("http://127.0.0.1:N") on the first line; the API lies
// under "/compute/v1", the token route at "/token", the metadata token at
// "/computeMetadata/v1/instance/service-accounts/default/token".
//
// API: images get-from-family, instances insert/get/list/suspend/resume/
// delete, zone operations get. Lists answer pages of two and read filters of
// "labels.K=V" terms joined by " AND ". Operations are "DONE" after three
// reads; the VM they change changes then. Every call needs a bearer that the
// controls set (default "standin-token") or that the token route issued.
//
// VMs: with a host script set (POST /_control/config {"vm_script", "ssh_port",
// "addresses"}), each inserted VM is started as `vm_script ADDR PORT DIR`
// (a real sshd with its own host key; the public key of the VM's "ssh-keys"
// item in DIR/authorized_keys), suspend stops its processes, resume lets them
// go on, delete ends them. Addresses come from the pool, freed ones first.
//
// Controls: POST /_control/config {token, vm_script, ssh_port, addresses,
// token_key (PEM public key the token route verifies grants with), done_after};
// POST /_control/vms {name, status, creationTimestamp, labels, networkIP}
// adds a VM; POST /_control/age {name, minutes}; POST /_control/fail {op:
// "insert"|"delete"|"suspend"|"resume", errors: [..]} fails the next
// operation of that kind; POST /_control/drop-address makes the next VM have
// none; POST /_control/swap-key {name} restarts a VM's sshd with a fresh host
// key; GET /_control/state answers {inserts, imageReads, lists, tokenGrants,
// vms}.
import http from 'node:http';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';

const args = process.argv.slice(2);
const portArg = args.indexOf('--port') >= 0 ? Number(args[args.indexOf('--port') + 1]) : 0;

const st = {
  token: 'standin-token',
  issued: new Set(),
  vmScript: '',
  sshPort: 22,
  pool: [],
  freed: [],
  tokenKey: '',
  doneAfter: 3,
  vms: new Map(),
  ops: new Map(),
  fails: [],
  dropAddress: false,
  inserts: [],
  imageReads: 0,
  lists: [],
  tokenGrants: [],
  nextOp: 1,
};

function send(res, code, body) {
  const text = JSON.stringify(body);
  res.writeHead(code, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}
function apiError(res, code, message) {
  send(res, code, { error: { code, message, errors: [{ message, reason: code === 404 ? 'notFound' : 'invalid' }] } });
}
function readBody(req) {
  return new Promise((resolve) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
  });
}

function takeAddress() {
  if (st.dropAddress) {
    st.dropAddress = false;
    return '';
  }
  if (st.freed.length) return st.freed.shift();
  return st.pool.shift() || '';
}

function startHost(vm) {
  if (!st.vmScript || !vm.networkIP) return;
  vm.dir = vm.dir || fs.mkdtempSync(path.join(os.tmpdir(), 'murvo-vm-'));
  const items = (vm.metadata && vm.metadata.items) || [];
  const keys = items.filter((i) => i.key === 'ssh-keys').map((i) => String(i.value).replace(/^[^:]*:/, ''));
  fs.writeFileSync(path.join(vm.dir, 'authorized_keys'), keys.join('\n') + '\n', { mode: 0o600 });
  const log = fs.openSync(path.join(vm.dir, 'host.log'), 'a');
  vm.host = spawn(st.vmScript, [vm.networkIP, String(st.sshPort), vm.dir], { detached: true, stdio: ['ignore', log, log] });
  vm.host.on('exit', () => {});
  fs.closeSync(log);
}
function signalHost(vm, sig) {
  if (!vm.host || vm.host.exitCode !== null) return;
  try {
    process.kill(-vm.host.pid, sig);
  } catch {}
}
function stopHost(vm) {
  signalHost(vm, 'SIGCONT');
  signalHost(vm, 'SIGKILL');
  vm.host = null;
}

function newOp(kind, target, apply) {
  const name = `operation-${st.nextOp++}`;
  const i = st.fails.findIndex((f) => f.op === kind);
  const fail = i >= 0 ? st.fails.splice(i, 1)[0] : null;
  const op = { name, kind, target, reads: 0, status: 'RUNNING', apply, fail };
  st.ops.set(name, op);
  return op;
}
function opBody(op) {
  const b = { kind: 'compute#operation', name: op.name, operationType: op.kind, targetLink: op.target, status: op.status };
  if (op.status === 'DONE' && op.fail) b.error = { errors: op.fail.errors.map((m) => ({ code: 'STANDIN', message: m })) };
  return b;
}

function matches(vm, filter) {
  if (!filter) return true;
  return filter.split(' AND ').every((term) => {
    const m = /^labels\.([^=]+)=(.*)$/.exec(term.trim());
    if (!m) return false;
    return (vm.labels || {})[m[1]] === m[2];
  });
}
function vmBody(vm) {
  const b = {
    kind: 'compute#instance', name: vm.name, status: vm.status, creationTimestamp: vm.creationTimestamp,
    labels: vm.labels || {}, machineType: vm.machineType, networkInterfaces: [{ networkIP: vm.networkIP || '' }],
  };
  if (!vm.networkIP) b.networkInterfaces = [{}];
  return b;
}
function rfc3339(ms) {
  return new Date(ms).toISOString().replace(/\.\d{3}Z$/, '.000-00:00');
}

function authorised(req) {
  const h = req.headers.authorization || '';
  const t = h.startsWith('Bearer ') ? h.slice(7) : '';
  return t !== '' && (t === st.token || st.issued.has(t));
}

function verifyGrant(assertion, aud) {
  const parts = assertion.split('.');
  if (parts.length !== 3 || !st.tokenKey) return 'no key or malformed assertion';
  const header = JSON.parse(Buffer.from(parts[0], 'base64url').toString());
  const claims = JSON.parse(Buffer.from(parts[1], 'base64url').toString());
  if (header.alg !== 'RS256') return 'alg';
  const ok = crypto.verify('RSA-SHA256', Buffer.from(`${parts[0]}.${parts[1]}`), crypto.createPublicKey(st.tokenKey),
    Buffer.from(parts[2], 'base64url'));
  if (!ok) return 'signature';
  if (claims.aud !== aud) return 'audience';
  const now = Date.now() / 1000;
  if (!(claims.exp > now && claims.iat <= now + 5)) return 'times';
  st.tokenGrants.push({ header, claims });
  return '';
}
function issue(res) {
  const t = crypto.randomBytes(16).toString('hex');
  st.issued.add(t);
  send(res, 200, { access_token: t, expires_in: 3599, token_type: 'Bearer' });
}

async function control(req, res, route, body) {
  const j = body ? JSON.parse(body) : {};
  if (route === '/config') {
    if (j.token !== undefined) st.token = j.token;
    if (j.vm_script !== undefined) st.vmScript = j.vm_script;
    if (j.ssh_port !== undefined) st.sshPort = j.ssh_port;
    if (j.addresses !== undefined) st.pool = [...j.addresses];
    if (j.token_key !== undefined) st.tokenKey = j.token_key;
    if (j.done_after !== undefined) st.doneAfter = j.done_after;
    return send(res, 200, {});
  }
  if (route === '/vms') {
    const { host, id_shim: idShim, ssh_key: sshKey, no_forwarding: noForwarding, ...fields } = j;
    const vm = { status: 'RUNNING', creationTimestamp: rfc3339(Date.now()), labels: {}, networkIP: '', ...fields };
    if (host && !vm.networkIP) vm.networkIP = takeAddress();
    st.vms.set(vm.name, vm);
    if (host) {
      vm.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'murvo-vm-'));
      if (idShim !== undefined) {
        fs.mkdirSync(path.join(vm.dir, 'bin'), { recursive: true });
        fs.writeFileSync(path.join(vm.dir, 'bin', 'id'), `#!/bin/sh\necho ${idShim}\n`, { mode: 0o755 });
      }
      if (noForwarding) fs.writeFileSync(path.join(vm.dir, 'no-forwarding'), '');
      if (sshKey) vm.metadata = { items: [{ key: 'ssh-keys', value: `root:${sshKey}` }] };
      startHost(vm);
    }
    return send(res, 200, { ...vmBody(vm), dir: vm.dir || '' });
  }
  if (route === '/age') {
    const vm = st.vms.get(j.name);
    if (!vm) return apiError(res, 404, 'no such VM');
    vm.creationTimestamp = rfc3339(Date.now() - j.minutes * 60000);
    return send(res, 200, vmBody(vm));
  }
  if (route === '/fail') {
    st.fails.push({ op: j.op, errors: j.errors || ['scripted failure'] });
    return send(res, 200, {});
  }
  if (route === '/drop-address') {
    st.dropAddress = true;
    return send(res, 200, {});
  }
  if (route === '/swap-key') {
    const vm = st.vms.get(j.name);
    if (!vm || !vm.dir) return apiError(res, 404, 'no such VM host');
    stopHost(vm);
    for (const f of ['host_key', 'host_key.pub']) fs.rmSync(path.join(vm.dir, f), { force: true });
    await new Promise((r) => setTimeout(r, 300));
    startHost(vm);
    return send(res, 200, {});
  }
  if (route === '/state') {
    return send(res, 200, {
      inserts: st.inserts, imageReads: st.imageReads, lists: st.lists, tokenGrants: st.tokenGrants,
      vms: [...st.vms.values()].map((vm) => ({ ...vmBody(vm), dir: vm.dir || '' })),
    });
  }
  return apiError(res, 404, 'no such control');
}

async function api(req, res, rest, query, body) {
  let m;
  if ((m = /^projects\/([^/]+)\/global\/images\/family\/([^/]+)$/.exec(rest)) && req.method === 'GET') {
    st.imageReads++;
    const [, project, family] = m;
    return send(res, 200, {
      kind: 'compute#image', name: `${family}-v1`, family,
      selfLink: `https://compute.example.invalid/compute/v1/projects/${project}/global/images/${family}-v1`,
    });
  }
  m = /^projects\/([^/]+)\/zones\/([^/]+)\/(.*)$/.exec(rest);
  if (!m) return apiError(res, 404, 'unknown route');
  const [, project, zone, tail] = m;
  const selfLink = (n) => `projects/${project}/zones/${zone}/instances/${n}`;
  if (tail === 'instances' && req.method === 'POST') {
    const j = JSON.parse(body);
    st.inserts.push(j);
    if (st.vms.has(j.name)) return apiError(res, 409, `The resource '${selfLink(j.name)}' already exists`);
    const vm = {
      name: j.name, status: 'PROVISIONING', creationTimestamp: rfc3339(Date.now()), labels: j.labels || {},
      machineType: j.machineType, metadata: j.metadata, networkIP: takeAddress(),
    };
    st.vms.set(vm.name, vm);
    const op = newOp('insert', selfLink(vm.name), () => {
      vm.status = 'RUNNING';
      startHost(vm);
    });
    return send(res, 200, opBody(op));
  }
  if (tail === 'instances' && req.method === 'GET') {
    const filter = query.get('filter') || '';
    st.lists.push(filter);
    const all = [...st.vms.values()].filter((vm) => matches(vm, filter)).sort((a, b) => a.name.localeCompare(b.name));
    const from = Number(query.get('pageToken') || 0);
    const page = all.slice(from, from + 2);
    const out = { kind: 'compute#instanceList', items: page.map(vmBody) };
    if (from + 2 < all.length) out.nextPageToken = String(from + 2);
    return send(res, 200, out);
  }
  if ((m = /^instances\/([^/]+)(\/(suspend|resume))?$/.exec(tail))) {
    const name = decodeURIComponent(m[1]);
    const vm = st.vms.get(name);
    if (!vm) return apiError(res, 404, `The resource '${selfLink(name)}' was not found`);
    if (!m[2] && req.method === 'GET') return send(res, 200, vmBody(vm));
    if (!m[2] && req.method === 'DELETE') {
      vm.status = 'STOPPING';
      const op = newOp('delete', selfLink(name), () => {
        stopHost(vm);
        if (vm.networkIP) st.freed.push(vm.networkIP);
        st.vms.delete(name);
      });
      return send(res, 200, opBody(op));
    }
    if (m[3] === 'suspend' && req.method === 'POST') {
      vm.status = 'SUSPENDING';
      const op = newOp('suspend', selfLink(name), () => {
        vm.status = 'SUSPENDED';
        signalHost(vm, 'SIGSTOP');
      });
      return send(res, 200, opBody(op));
    }
    if (m[3] === 'resume' && req.method === 'POST') {
      const op = newOp('resume', selfLink(name), () => {
        vm.status = 'RUNNING';
        signalHost(vm, 'SIGCONT');
      });
      return send(res, 200, opBody(op));
    }
  }
  if ((m = /^operations\/([^/]+)$/.exec(tail)) && req.method === 'GET') {
    const op = st.ops.get(m[1]);
    if (!op) return apiError(res, 404, 'no such operation');
    op.reads++;
    if (op.status !== 'DONE' && op.reads >= st.doneAfter) {
      op.status = 'DONE';
      if (!op.fail) op.apply();
    }
    return send(res, 200, opBody(op));
  }
  return apiError(res, 404, 'unknown route');
}

const server = http.createServer(async (req, res) => {
  try {
    const url = new URL(req.url, 'http://x');
    const body = await readBody(req);
    if (url.pathname.startsWith('/_control/')) return await control(req, res, url.pathname.slice(9), body);
    if (url.pathname === '/token' && req.method === 'POST') {
      const form = new URLSearchParams(body);
      if (form.get('grant_type') !== 'urn:ietf:params:oauth:grant-type:jwt-bearer') {
        return send(res, 400, { error: 'unsupported_grant_type' });
      }
      const why = verifyGrant(form.get('assertion') || '', `http://${req.headers.host}/token`);
      if (why) return send(res, 400, { error: 'invalid_grant', error_description: why });
      return issue(res);
    }
    if (url.pathname === '/computeMetadata/v1/instance/service-accounts/default/token') {
      if (req.headers['metadata-flavor'] !== 'Google') return send(res, 403, { error: 'missing flavor header' });
      return issue(res);
    }
    if (url.pathname.startsWith('/compute/v1/')) {
      if (!authorised(req)) return apiError(res, 401, 'Request is missing required authentication credential.');
      return await api(req, res, url.pathname.slice('/compute/v1/'.length), url.searchParams, body);
    }
    return apiError(res, 404, 'unknown route');
  } catch (e) {
    send(res, 500, { error: { code: 500, message: String(e) } });
  }
});

function shutdown() {
  for (const vm of st.vms.values()) stopHost(vm);
  process.exit(0);
}
process.on('SIGTERM', shutdown);
process.on('SIGINT', shutdown);

server.listen(portArg, '127.0.0.1', () => {
  console.log(`http://127.0.0.1:${server.address().port}`);
});
