#!/usr/bin/env node
// Catalogue server beside nginx, serving the same bytes in one run:
//   1. GET of the manifest of the demo catalogue enlarged to 10,000 items (wrk, keep-alive);
//   2. a ranged GET of a large media file (curl, one stream);
//   3. kept-alive connections: wrk with one connection and with 64, on a small route (the
//      published build's manifest, GET /downloads/latest-macos.json), on a small signed-in
//      route that reads the catalogue twice (GET /api/facets) and on the manifest.
//   4. the signed-in route with 200 slow-body clients attached (each sends a head and then a
//      byte of its body now and then), with 64 slow uploads, and with 200 clients that ask for
//      a published build of 128 MiB and never read it, beside the same route quiet.
//   5. the server's resident memory over four rounds of 1,000 clients that never read the build,
//      and the kernel's TCP memory while they are held;
//   6. a full table (the server again under an open-file limit of 1,024): 600 clients that never
//      read, reopened as soon as the server closes them, beside the signed-in route and a
//      download from addresses of their own.
// Prints each figure and the ratio. Goals: manifest at most 1.5x nginx's time per request,
// media throughput at least 0.8x nginx's; kept alive, at least nginx's requests per second
// with one connection and a 99th percentile within 1.5x nginx's with 64; with slow clients,
// a 99th percentile within 2x the quiet one's.
import { execFile, execFileSync, spawn, spawnSync } from 'node:child_process';
import {
  closeSync,
  existsSync,
  ftruncateSync,
  mkdirSync,
  openSync,
  readFileSync,
  readdirSync,
  rmSync,
  writeFileSync,
  writeSync,
} from 'node:fs';
import { connect, createServer } from 'node:net';
import { basename, dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const build = process.env.BUILD ?? join(root, 'build');
const server = join(build, 'server', 'catalogue-server');
const work = join(build, 'bench-server');
const data = join(work, 'data');
const items = Number(process.env.BENCH_ITEMS ?? 10000);
const largeMb = Number(process.env.BENCH_LARGE_MB ?? 2048);
const seconds = Number(process.env.BENCH_SECONDS ?? 10);
const buildMb = Number(process.env.BENCH_BUILD_MB ?? 128);

function need(cmd) {
  try {
    execFileSync('sh', ['-c', `command -v ${cmd}`], { stdio: 'ignore' });
  } catch {
    console.error(`bench: ${cmd} is not installed (scripts/bootstrap installs it)`);
    process.exit(1);
  }
}
for (const cmd of ['nginx', 'wrk', 'curl', 'python3']) need(cmd);
if (!existsSync(server)) {
  console.error(`bench: build the server first (${server} is missing)`);
  process.exit(1);
}

const run = (args) => execFileSync(server, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] });

// The catalogue: demo profile, enlarged. Kept between runs; rebuilt when missing.
let largeId;
let largePath;
const marker = join(work, 'ready.json');
if (existsSync(marker)) {
  ({ largeId, largePath } = JSON.parse(readFileSync(marker, 'utf8')));
} else {
  rmSync(work, { recursive: true, force: true });
  mkdirSync(work, { recursive: true });
  console.log('bench: seeding the demo catalogue (a few minutes, once)');
  run(['seed', '--profile', 'demo', '--data', data]);
  const out = run(['seed', 'enlarge', '--items', String(items), '--large-file-mb', String(largeMb), '--data', data]);
  const m = /large artifact: (\S+) (\S+)/.exec(out);
  [largeId, largePath] = [m[1], m[2]];
  writeFileSync(marker, JSON.stringify({ largeId, largePath }));
}

// A published build for clients that never read it (the Mac's: the small route's manifest
// names it from then on). Kept between runs.
const buildMarker = join(work, `build-${buildMb}.json`);
let buildName;
if (existsSync(buildMarker)) {
  ({ buildName } = JSON.parse(readFileSync(buildMarker, 'utf8')));
} else {
  const image = join(work, 'bench-build.dmg');
  const fd = openSync(image, 'w');
  ftruncateSync(fd, buildMb * 1048576);
  // A disk image ends with its 512-byte trailer: "koly", version 4, the trailer's size.
  const trailer = Buffer.alloc(512);
  trailer.write('koly', 0, 'latin1');
  trailer.writeUInt32BE(4, 4);
  trailer.writeUInt32BE(512, 8);
  writeSync(fd, trailer, 0, trailer.length, buildMb * 1048576 - 512);
  closeSync(fd);
  const out = run(['publish-build', '--platform', 'macos', '--file', image, '--version', `0.1.99-bench${buildMb}`, '--data', data]);
  buildName = basename(/published (\S+)/.exec(out)[1]);
  rmSync(image);
  writeFileSync(buildMarker, JSON.stringify({ buildName }));
}

// Logs go to files: this process sleeps in wrk and curl, and a full pipe would stall the server.
function start(cmd, args, readyLine, log) {
  return new Promise((resolveStart, reject) => {
    const child = spawn(cmd, args, { stdio: ['ignore', 'pipe', openSync(log, 'w')] });
    let out = '';
    const onData = (chunk) => {
      out += chunk;
      const m = readyLine ? readyLine.exec(out) : null;
      if (m) resolveStart({ child, match: m });
    };
    child.stdout.on('data', onData);
    child.on('exit', (code) => reject(new Error(`${cmd} exited (${code}): ${out}`)));
    if (!readyLine) setTimeout(() => resolveStart({ child }), 500);
  });
}

const { child: api, match } = await start(
  server,
  ['serve', '--data', data, '--listen', '127.0.0.1:0'],
  /listening on http:\/\/127\.0\.0\.1:(\d+)/,
  join(work, 'catalogue-server.log'),
);
const base = `http://127.0.0.1:${match[1]}`;

const accounts = JSON.parse(readFileSync(join(data, 'seed-accounts.json'), 'utf8')).accounts;
const rep = accounts.find((a) => a.role === 'rep' && a.active && !a.mustChangePassword);
const admin = accounts.find((a) => a.role === 'admin');
async function signIn(a) {
  const res = await fetch(`${base}/api/auth/login`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ email: a.email, password: a.password, deviceName: 'Bench', platform: 'linux' }),
  });
  if (!res.ok) throw new Error(`sign-in failed: ${res.status}`);
  return (await res.json()).accessToken;
}
const repToken = await signIn(rep);
const adminToken = await signIn(admin);
const auth = `Authorization: Bearer ${repToken}`;

const manifestRes = await fetch(`${base}/api/sync/manifest`, { headers: { authorization: `Bearer ${repToken}` } });
const manifestText = await manifestRes.text();
const manifestItems = JSON.parse(manifestText).items.length;
const facetsText = await (await fetch(`${base}/api/facets`, { headers: { authorization: `Bearer ${repToken}` } })).text();
const latestRes = await fetch(`${base}/downloads/latest-macos.json`);
if (!latestRes.ok) throw new Error(`the seeded catalogue publishes no build (${latestRes.status})`);
const latestText = await latestRes.text();
const grant = await (
  await fetch(`${base}/api/artifacts/${largeId}/download`, { headers: { authorization: `Bearer ${adminToken}` } })
).json();
const mediaPath = new URL(grant.url).pathname + new URL(grant.url).search;

// nginx with the same bytes: the manifest as a file, the media object itself.
const ng = join(work, 'nginx');
rmSync(ng, { recursive: true, force: true });
mkdirSync(join(ng, 'logs'), { recursive: true });
writeFileSync(join(ng, 'manifest.json'), manifestText);
writeFileSync(join(ng, 'facets.json'), facetsText);
writeFileSync(join(ng, 'latest-macos.json'), latestText);
// A port that is free now (a random one may belong to something else on this machine).
const ngPort = await new Promise((resolvePort, reject) => {
  const probe = createServer();
  probe.once('error', reject);
  probe.listen(0, '127.0.0.1', () => {
    const { port } = probe.address();
    probe.close(() => resolvePort(port));
  });
});
writeFileSync(
  join(ng, 'nginx.conf'),
  `daemon off;
${process.getuid() === 0 ? 'user root;' : ''}
worker_processes 2;
pid ${ng}/nginx.pid;
error_log ${ng}/logs/error.log;
events { worker_connections 1024; }
http {
  access_log ${ng}/logs/access.log;
  client_body_temp_path ${ng}/body; proxy_temp_path ${ng}/proxy; fastcgi_temp_path ${ng}/fastcgi;
  uwsgi_temp_path ${ng}/uwsgi; scgi_temp_path ${ng}/scgi;
  sendfile on; tcp_nopush on; keepalive_requests 100000;
  server {
    listen 127.0.0.1:${ngPort};
    location = /api/sync/manifest { default_type "application/json; charset=utf-8"; alias ${ng}/manifest.json; }
    location = /api/facets { default_type "application/json; charset=utf-8"; alias ${ng}/facets.json; }
    location = /downloads/latest-macos.json { default_type application/json; alias ${ng}/latest-macos.json; }
    location = /media/${largeId} { default_type video/mp4; alias ${largePath}; }
  }
}
`,
);
const { child: nginx } = await start('nginx', ['-p', ng, '-c', join(ng, 'nginx.conf')], null, join(ng, 'logs', 'stderr.log'));
const ngBase = `http://127.0.0.1:${ngPort}`;

function wrk(url) {
  const out = execFileSync('wrk', ['-t2', '-c8', `-d${seconds}s`, '-H', auth, url], { encoding: 'utf8' });
  const rps = Number(/Requests\/sec:\s+([\d.]+)/.exec(out)[1]);
  return rps;
}
// Requests per second and the 99th percentile latency in milliseconds, over connections
// that stay open for the whole run.
function wrkKeptAlive(url, connections) {
  const threads = Math.min(connections, 8);
  const out = execFileSync(
    'wrk',
    [`-t${threads}`, `-c${connections}`, `-d${seconds}s`, '--timeout', '30s', '--latency', '-H', auth, url],
    { encoding: 'utf8' },
  );
  const errors = /Non-2xx or 3xx responses: (\d+)|Socket errors: (.*)/.exec(out);
  if (errors) throw new Error(`wrk ${url}: ${errors[0]}`);
  const rps = Number(/Requests\/sec:\s+([\d.]+)/.exec(out)[1]);
  const [, value, unit] = /\n\s+99%\s+([\d.]+)(us|ms|s)\b/.exec(out);
  const p99 = Number(value) * { us: 0.001, ms: 1, s: 1000 }[unit];
  return { rps, p99 };
}

// The same, without blocking this process (its slow clients keep trickling meanwhile).
async function wrkKeptAliveAsync(url, connections) {
  const threads = Math.min(connections, 8);
  const { stdout: out } = await promisify(execFile)('wrk', [
    `-t${threads}`, `-c${connections}`, `-d${seconds}s`, '--timeout', '30s', '--latency', '-H', auth, url,
  ]);
  const errors = /Non-2xx or 3xx responses: (\d+)|Socket errors: (.*)/.exec(out);
  if (errors) throw new Error(`wrk ${url}: ${errors[0]}`);
  const rps = Number(/Requests\/sec:\s+([\d.]+)/.exec(out)[1]);
  const [, value, unit] = /\n\s+99%\s+([\d.]+)(us|ms|s)\b/.exec(out);
  return { rps, p99: Number(value) * { us: 0.001, ms: 1, s: 1000 }[unit] };
}

// Clients whose request bodies arrive a byte now and then: on a public route that reads its
// body (also chunked), a signed-in one that reads it, a signed-in GET whose body nobody reads
// and an address that does not exist. From four loopback addresses, as one address may hold
// only so many connections that have not been answered.
function slowClients(count) {
  const { port } = new URL(base);
  const heads = [
    'POST /api/auth/login HTTP/1.1\r\nContent-Length: 100000\r\n',
    'POST /api/auth/login HTTP/1.1\r\nTransfer-Encoding: chunked\r\n',
    `POST /api/events HTTP/1.1\r\n${auth}\r\nContent-Length: 100000\r\n`,
    `GET /api/facets HTTP/1.1\r\n${auth}\r\nContent-Length: 100000\r\n`,
    'POST /api/nothing-here HTTP/1.1\r\nContent-Length: 100000\r\n',
  ];
  const sockets = [];
  for (let i = 0; i < count; i++) {
    const socket = connect({ host: '127.0.0.1', port: Number(port), localAddress: `127.0.0.${2 + (i % 4)}` });
    socket.on('error', () => {});
    const head = heads[i % heads.length];
    const chunked = head.includes('chunked');
    socket.write(`${head}Host: 127.0.0.1\r\nContent-Type: application/json\r\n\r\n${chunked ? '186a0\r\n' : ''}{`);
    sockets.push(socket);
  }
  // One byte to one of them every 5 ms: each gets one about every second.
  let next = 0;
  const timer = setInterval(() => {
    sockets[next].write(' ');
    next = (next + 1) % sockets.length;
  }, 5);
  return {
    closed: () => sockets.filter((s) => s.destroyed || s.readyState !== 'open').length,
    stop: () => {
      clearInterval(timer);
      for (const s of sockets) s.destroy();
    },
  };
}

// Uploads whose bytes arrive a byte now and then, each to a ticket of its own (on one item),
// as many as the server takes at once. Their tickets stay pending in the bench's catalogue.
async function slowUploads(count) {
  const { port } = new URL(base);
  const admin = { authorization: `Bearer ${adminToken}`, 'content-type': 'application/json' };
  const { itemId } = JSON.parse(manifestText).items[0];
  const item = await (await fetch(`${base}/api/items/${itemId}`, { headers: admin })).json();
  const sockets = [];
  for (let i = 0; i < count; i++) {
    const res = await fetch(`${base}/api/artifacts/upload`, {
      method: 'POST',
      headers: admin,
      body: JSON.stringify({
        itemId,
        versionId: item.currentVersion.id,
        role: 'source',
        filename: `slow-${i}.mp4`,
        mime: 'video/mp4',
        sizeBytes: 100000,
        checksumSha256: 'a'.repeat(64),
      }),
    });
    if (!res.ok) throw new Error(`upload ticket: ${res.status} ${await res.text()}`);
    const url = new URL((await res.json()).uploadUrl);
    const socket = connect({ host: '127.0.0.1', port: Number(port) });
    socket.on('error', () => {});
    socket.write(
      `PUT ${url.pathname}${url.search} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: video/mp4\r\n` +
        'Content-Length: 100000\r\n\r\nx',
    );
    sockets.push(socket);
  }
  // One byte to one of them every 16 ms: each gets one about every second.
  let next = 0;
  const timer = setInterval(() => {
    sockets[next].write('x');
    next = (next + 1) % sockets.length;
  }, 16);
  return {
    // Refused (503) or closed.
    turnedAway: () => sockets.filter((s) => s.destroyed || s.readyState !== 'open' || s.bytesRead > 0).length,
    stop: () => {
      clearInterval(timer);
      for (const s of sockets) s.destroy();
    },
  };
}

// Clients that ask for the published build and never read it, each with a small receive
// buffer (which Node cannot set, so Python holds them), from eight loopback addresses, as one
// address may hold only 128 connections. Ready once each answer has begun.
const nonReaderScript = `
import select, socket, sys
port, target, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
held = []
for i in range(count):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.bind(("127.0.0.%d" % (2 + i % 8), 0))
    s.connect(("127.0.0.1", port))
    s.sendall(("GET %s HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\n\\r\\n" % target).encode())
    held.append(s)
for s in held:
    p = select.poll()
    p.register(s, select.POLLIN)
    p.poll(30000)
print("ready", flush=True)
sys.stdin.read()
`;
async function nonReaders(count) {
  const { port } = new URL(base);
  const child = spawn('python3', ['-c', nonReaderScript, port, `/downloads/${buildName}`, String(count)], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  await new Promise((ready, failed) => {
    child.stdout.once('data', ready);
    child.once('exit', (code) => failed(new Error(`the non-reading clients ended (${code})`)));
  });
  return { stop: () => child.kill() };
}

// Clients that ask for the published build and never read it, as above, from five addresses,
// each opened again as soon as the server closes it (to make room in a full table). Prints
// how many were reopened once its standard input ends.
const reopeningScript = `
import select, socket, sys, threading
port, target, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
ask = ("GET %s HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\n\\r\\n" % target).encode()
def opened(i):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.bind(("127.0.1.%d" % (1 + i % 5), 0))
    s.connect(("127.0.0.1", port))
    s.sendall(ask)
    return s
held = [opened(i) for i in range(count)]
print("ready", flush=True)
stop = threading.Event()
threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
reopened = 0
while not stop.is_set():
    p = select.poll()
    for s in held:
        p.register(s, select.POLLRDHUP | select.POLLERR | select.POLLHUP)
    for fd, _ in p.poll(100):
        i = next(i for i, s in enumerate(held) if s.fileno() == fd)
        held[i].close()
        try:
            held[i] = opened(i)
            reopened += 1
        except OSError:
            held[i] = opened(i)
print(reopened, flush=True)
`;
function reopeningNonReaders(port, count) {
  return heldBy(reopeningScript, [port, `/downloads/${buildName}`, count]);
}

// Clients that send a thousand requests for a small answer back to back and read none of the
// answers, each with a small receive buffer, from 63 loopback addresses. Ready once each
// answer has begun.
const pipelinedScript = `
import select, socket, sys
port, target, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
ask = ("GET %s HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\n\\r\\n" % target).encode() * 1000
held = []
for i in range(count):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.bind(("127.0.3.%d" % (1 + i % 63), 0))
    s.connect(("127.0.0.1", port))
    s.sendall(ask)
    held.append(s)
for s in held:
    p = select.poll()
    p.register(s, select.POLLIN)
    if not p.poll(30000):
        sys.exit("an answer never began")
print("ready", flush=True)
sys.stdin.read()
`;

// Clients posing as sign-ins whose bodies are still arriving, one per loopback address: a
// byte each every 80 ms, each opened again as soon as the server closes it. Prints how many
// were reopened once its standard input ends.
const tricklingScript = `
import socket, sys, threading, time
port, count = int(sys.argv[1]), int(sys.argv[2])
head = (b"POST /api/auth/login HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\n"
        b"Content-Type: application/json\\r\\nContent-Length: 100000\\r\\n\\r\\n{")
def opened(i):
    s = socket.socket()
    s.bind(("127.0.%d.%d" % (4 + i // 200, 1 + i % 200), 0))
    s.connect(("127.0.0.1", port))
    s.sendall(head)
    return s
held = [opened(i) for i in range(count)]
print("ready", flush=True)
stop = threading.Event()
threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
reopened = 0
while not stop.is_set():
    for i, s in enumerate(held):
        try:
            s.send(b" ")
        except OSError:
            s.close()
            held[i] = opened(i)
            reopened += 1
    time.sleep(0.08)
print(reopened, flush=True)
`;

// Runs one of the scripts above; ready once it says so. `stop` ends it and answers the last
// number it printed.
async function heldBy(script, args) {
  const child = spawn('python3', ['-c', script, ...args.map(String)], { stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.on('data', (chunk) => (out += chunk));
  await new Promise((ready, failed) => {
    child.stdout.once('data', ready);
    child.once('exit', (code) => failed(new Error(`the held clients ended (${code})`)));
  });
  return {
    stop: () =>
      new Promise((done) => {
        child.removeAllListeners('exit');
        child.once('exit', () => done(Number(out.split('\n').filter(Boolean).pop()) || 0));
        child.stdin.end();
      }),
  };
}

// What the kernel's TCP sockets hold, in MiB (all of the machine's: run it quiet).
const tcpMemoryMb = () =>
  (Number(/TCP:.* mem (\d+)/.exec(readFileSync('/proc/net/sockstat', 'utf8'))[1]) * 4096) / (1 << 20);

// The server's resident memory in MiB, and the descriptors it holds.
const serverRssMbOf = (pid) => Number(/VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;
const serverRssMb = () => serverRssMbOf(api.pid);
const serverDescriptors = () => readdirSync(`/proc/${api.pid}/fd`).length;

function curlSpeed(url) {
  let best = 0;
  for (let i = 0; i < 3; i++) {
    const out = execFileSync(
      'curl',
      ['-s', '-o', '/dev/null', '-H', 'Range: bytes=1048576-', '-w', '%{http_code} %{speed_download}', url],
      { encoding: 'utf8' },
    );
    const [code, speed] = out.trim().split(' ');
    if (code !== '206') throw new Error(`${url} answered ${code}`);
    best = Math.max(best, Number(speed));
  }
  return best;
}

try {
  // Warm both, then measure.
  wrk(`${base}/api/sync/manifest`);
  wrk(`${ngBase}/api/sync/manifest`);
  const apiRps = wrk(`${base}/api/sync/manifest`);
  const ngRps = wrk(`${ngBase}/api/sync/manifest`);
  const apiSpeed = curlSpeed(`${base}${mediaPath}`);
  const ngSpeed = curlSpeed(`${ngBase}${mediaPath}`);
  const mb = (n) => (n / 1048576).toFixed(0);
  const kib = (manifestText.length / 1024).toFixed(0);
  console.log(`manifest (${manifestItems} items, ${kib} KiB): catalogue-server ${apiRps.toFixed(1)} req/s, nginx ${ngRps.toFixed(1)} req/s`);
  console.log(`  time per request: ${(ngRps / apiRps).toFixed(2)}x nginx (goal: at most 1.5x)`);
  console.log(`media (${largeMb} MiB, Range: bytes=1048576-): catalogue-server ${mb(apiSpeed)} MiB/s, nginx ${mb(ngSpeed)} MiB/s`);
  console.log(`  throughput: ${(apiSpeed / ngSpeed).toFixed(2)}x nginx (goal: at least 0.8x)`);

  console.log('kept-alive connections (wrk --latency):');
  const targets = [
    [`small route GET /downloads/latest-macos.json (${latestText.length} B)`, '/downloads/latest-macos.json'],
    [`signed-in GET /api/facets (${facetsText.length} B, two catalogue reads)`, '/api/facets'],
    [`manifest (${kib} KiB)`, '/api/sync/manifest'],
  ];
  for (const [label, path] of targets) {
    for (const connections of [1, 64]) {
      wrkKeptAlive(`${base}${path}`, connections); // warm
      const api = wrkKeptAlive(`${base}${path}`, connections);
      const ngx = wrkKeptAlive(`${ngBase}${path}`, connections);
      const figures =
        `catalogue-server ${api.rps.toFixed(0)} req/s, p99 ${api.p99.toFixed(2)} ms; ` +
        `nginx ${ngx.rps.toFixed(0)} req/s, p99 ${ngx.p99.toFixed(2)} ms`;
      const goal =
        connections === 1
          ? `requests per second ${(api.rps / ngx.rps).toFixed(2)}x nginx (goal: at least 1x)`
          : `p99 ${(api.p99 / ngx.p99).toFixed(2)}x nginx (goal: at most 1.5x)`;
      console.log(`  ${label}, ${connections} connection${connections === 1 ? '' : 's'}: ${figures}`);
      console.log(`    ${goal}`);
    }
  }

  // 200 clients sending bodies a byte now and then hold no worker: the signed-in route answers
  // as it does on a quiet server.
  const facetsUrl = `${base}/api/facets`;
  await wrkKeptAliveAsync(facetsUrl, 8); // warm
  const quiet = await wrkKeptAliveAsync(facetsUrl, 8);
  const slow = slowClients(200);
  await new Promise((r) => setTimeout(r, 1000));
  const busy = await wrkKeptAliveAsync(facetsUrl, 8);
  const dropped = slow.closed();
  slow.stop();
  console.log('slow request bodies (200 clients, a byte each about every second):');
  console.log(
    `  signed-in GET /api/facets, 8 connections: quiet ${quiet.rps.toFixed(0)} req/s, p99 ${quiet.p99.toFixed(2)} ms; ` +
      `with slow clients ${busy.rps.toFixed(0)} req/s, p99 ${busy.p99.toFixed(2)} ms (${dropped} slow clients closed)`,
  );
  console.log(`    p99 ${(busy.p99 / quiet.p99).toFixed(2)}x quiet (goal: at most 2x)`);

  // As many slow uploads as the server takes at once hold no worker either.
  const uploads = await slowUploads(64);
  await new Promise((r) => setTimeout(r, 1000));
  const uploading = await wrkKeptAliveAsync(facetsUrl, 8);
  const turnedAway = uploads.turnedAway();
  uploads.stop();
  console.log('slow uploads (64, a byte each about every second):');
  console.log(
    `  signed-in GET /api/facets, 8 connections: quiet ${quiet.rps.toFixed(0)} req/s, p99 ${quiet.p99.toFixed(2)} ms; ` +
      `with slow uploads ${uploading.rps.toFixed(0)} req/s, p99 ${uploading.p99.toFixed(2)} ms (${turnedAway} uploads answered or closed)`,
  );
  console.log(`    p99 ${(uploading.p99 / quiet.p99).toFixed(2)}x quiet (goal: at most 2x)`);

  // Clients that never read a large answer hold no worker: answers wait in the event set.
  const readers = await nonReaders(200);
  await new Promise((r) => setTimeout(r, 1000));
  const unread = await wrkKeptAliveAsync(facetsUrl, 8);
  readers.stop();
  console.log(`clients that never read (200, each asking for the published build of ${buildMb} MiB):`);
  console.log(
    `  signed-in GET /api/facets, 8 connections: quiet ${quiet.rps.toFixed(0)} req/s, p99 ${quiet.p99.toFixed(2)} ms; ` +
      `with non-reading clients ${unread.rps.toFixed(0)} req/s, p99 ${unread.p99.toFixed(2)} ms`,
  );
  console.log(`    p99 ${(unread.p99 / quiet.p99).toFixed(2)}x quiet (goal: at most 2x)`);

  // Pipelined requests a client never reads: a few answers wait for each, not hundreds.
  {
    const before = serverRssMb();
    const pipelining = await heldBy(pipelinedScript, [new URL(base).port, '/downloads/latest-macos.json', 2000]);
    await new Promise((r) => setTimeout(r, 1000));
    const piped = await wrkKeptAliveAsync(facetsUrl, 8);
    const held = serverRssMb();
    await pipelining.stop();
    console.log('pipelined requests never read (2,000 clients, 1,000 requests each for latest-macos.json):');
    console.log(
      `  signed-in GET /api/facets, 8 connections: quiet p99 ${quiet.p99.toFixed(2)} ms; ` +
        `with them ${piped.rps.toFixed(0)} req/s, p99 ${piped.p99.toFixed(2)} ms; ` +
        `resident memory ${before.toFixed(0)} MiB before, ${held.toFixed(0)} MiB while held`,
    );
    console.log(`    p99 ${(piped.p99 / quiet.p99).toFixed(2)}x quiet (goal: at most 2x)`);
  }

  // What the server keeps once such clients are gone: four rounds of 1,000, each round's
  // clients closing before the next come.
  console.log(`server's resident memory, four rounds of 1,000 clients that never read the build:`);
  const quietDescriptors = serverDescriptors();
  const peaks = [];
  for (let round = 1; round <= 4; round++) {
    const held = await nonReaders(1000);
    await new Promise((r) => setTimeout(r, 1000));
    const peak = serverRssMb();
    const kernel = tcpMemoryMb();
    held.stop();
    for (const until = Date.now() + 60000; serverDescriptors() > quietDescriptors + 8 && Date.now() < until; ) {
      await new Promise((r) => setTimeout(r, 200));
    }
    console.log(
      `  round ${round}: ${peak.toFixed(0)} MiB while held (TCP sockets ${kernel.toFixed(0)} MiB), ` +
        `${serverRssMb().toFixed(0)} MiB once closed`,
    );
    peaks.push(peak);
  }
  console.log(`    fourth round's peak ${(peaks[3] / peaks[0]).toFixed(2)}x the first's (goal: at most 1.2x)`);

  // A full table: the server again with the open-file limit a desktop session gives (1,024, a
  // table of 448 connections), and 600 clients that never read from five addresses, each
  // reopened as soon as the server closes it, beside a signed-in route and a download that
  // reads from addresses of their own.
  const exited = new Promise((done) => api.once('exit', done));
  api.kill('SIGTERM');
  await exited;
  const { child: small, match: smallMatch } = await start(
    'prlimit',
    ['--nofile=1024:1024', server, 'serve', '--data', data, '--listen', '127.0.0.1:0'],
    /listening on http:\/\/127\.0\.0\.1:(\d+)/,
    join(work, 'catalogue-server-1024.log'),
  );
  try {
    const smallBase = `http://127.0.0.1:${smallMatch[1]}`;
    const smallFacets = `${smallBase}/api/facets`;
    await wrkKeptAliveAsync(smallFacets, 8); // warm
    const calm = await wrkKeptAliveAsync(smallFacets, 8);
    const tcpBefore = tcpMemoryMb();
    const flood = await reopeningNonReaders(smallMatch[1], 600);
    await new Promise((r) => setTimeout(r, 1000));
    const tcpHeld = tcpMemoryMb();
    const download = spawnSync(
      'curl',
      ['-s', '-o', '/dev/null', '--interface', '127.0.2.2', '-w', '%{http_code} %{size_download} %{time_total}',
        `${smallBase}/downloads/${buildName}`],
      { encoding: 'utf8' },
    );
    const flooded = await wrkKeptAliveAsync(smallFacets, 8);
    const reopened = await flood.stop();
    const [code, size, took] = download.stdout.split(' ');
    console.log(`a full table (open-file limit 1,024), 600 clients that never read reopened as closed:`);
    console.log(
      `  signed-in GET /api/facets, 8 connections: quiet ${calm.rps.toFixed(0)} req/s, p99 ${calm.p99.toFixed(2)} ms; ` +
        `with the flood ${flooded.rps.toFixed(0)} req/s, p99 ${flooded.p99.toFixed(2)} ms (${reopened} reopened)`,
    );
    console.log(`    p99 ${(flooded.p99 / calm.p99).toFixed(2)}x quiet (goal: at most 2x)`);
    console.log(
      `  the build downloaded meanwhile: ${code}, ${(Number(size) / (1 << 20)).toFixed(0)} of ${buildMb} MiB in ` +
        `${Number(took).toFixed(2)} s (goal: whole)`,
    );
    console.log(`  TCP sockets' memory: ${tcpBefore.toFixed(0)} MiB quiet, ${tcpHeld.toFixed(0)} MiB with the flood`);

    // Tricklers posing as bodies still arriving, one per address, more than the table holds:
    // closed first as stallers once their grace is over.
    const before = serverRssMbOf(small.pid);
    const tricklers = await heldBy(tricklingScript, [smallMatch[1], 460]);
    await new Promise((r) => setTimeout(r, 3000));
    const trickled = await wrkKeptAliveAsync(smallFacets, 8);
    const held = serverRssMbOf(small.pid);
    const reopenedTricklers = await tricklers.stop();
    console.log(`a full table (open-file limit 1,024), 460 addresses trickling a body byte every 80 ms:`);
    console.log(
      `  signed-in GET /api/facets, 8 connections: quiet p99 ${calm.p99.toFixed(2)} ms; ` +
        `with them ${trickled.rps.toFixed(0)} req/s, p99 ${trickled.p99.toFixed(2)} ms ` +
        `(${reopenedTricklers} reopened); resident memory ${before.toFixed(0)} MiB before, ${held.toFixed(0)} MiB while held`,
    );
    console.log(`    p99 ${(trickled.p99 / calm.p99).toFixed(2)}x quiet (goal: at most 2x)`);
    if (reopenedTricklers === 0) throw new Error('the tricklers never filled the table');
  } finally {
    small.kill('SIGTERM');
  }
} finally {
  api.kill('SIGTERM');
  nginx.kill('SIGTERM');
}
