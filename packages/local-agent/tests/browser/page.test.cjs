// A real browser uses the agent: a page from an allowed origin reads health,
// has the agent fetch a local target with the token (the browser makes its
// own preflight), fetches an image as base64 and draws it from a Blob,
// uploads binary as base64, reads a stream of events line by line with a
// reader, aborts a stream that never ends (the target's connection closes),
// reads the 401 with a wrong token; the same page from a refused origin
// cannot read any reply. A page pairs with the code the agent's console
// shows, and its kept token still works after the agent restarts. A page
// opens a WebSocket relay to a target that wants an Authorization field,
// exchanges text and binary through it, and closes it.
//
// Environment: QV_AGENT (the binary), QV_CHROMIUM (the browser),
// QV_BROWSER_MODULES (the folder holding playwright-core); the WebSocket
// target is tests/support/ws_target.py, run by /usr/bin/python3.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');

const token = 'browser-test-token';
const targetBody = 'hello from the local target';
// A 1x1 PNG: bytes that are not UTF-8, which only base64 carries whole.
const imageBytes = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');
// Every byte value, as the page uploads them.
const uploadBytes = Buffer.from(Array.from({ length: 256 }, (_, i) => 255 - i));

function need(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set; run the test through ctest (./scripts/test)`);
  return value;
}

function listen(server, host, port) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => resolve(server.address().port));
  });
}

// The page: every step's outcome goes into an element the test reads.
const pageHtml = `<!doctype html>
<title>pairing</title>
<pre id="health"></pre><pre id="proxied"></pre><pre id="image"></pre><pre id="upload"></pre><pre id="stream"></pre>
<pre id="aborted"></pre><pre id="refused"></pre>
<pre id="done"></pre>
<script>
const q = new URLSearchParams(location.search);
const agent = 'http://127.0.0.1:' + q.get('agent');
const show = (id, text) => { document.getElementById(id).textContent = text; };
const describe = async (promise) => {
  try { const r = await promise; return r.status + ' ' + await r.text(); }
  catch (e) { return 'unreadable: ' + e.name; }
};
const proxy = (tokenValue, request = {url: q.get('target'), method: 'GET'}, signal) => fetch(agent + '/api/proxy', {
  method: 'POST', signal,
  headers: {'Content-Type': 'application/json', 'X-QV-Token': tokenValue},
  body: JSON.stringify(request),
});
const targetOrigin = new URL(q.get('target')).origin;
const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
// The image's bytes from base64, as a Blob the browser decodes and draws.
const fetchImage = async () => {
  const r = await proxy(q.get('token'), {url: targetOrigin + '/image.png', responseEncoding: 'base64'});
  const reply = await r.json();
  const bytes = Uint8Array.from(atob(reply.body), (c) => c.charCodeAt(0));
  const blob = new Blob([bytes], {type: reply.headers['Content-Type']});
  const bitmap = await createImageBitmap(blob);
  return [reply.bodyEncoding, reply.sizeBytes, blob.size, blob.type, bitmap.width + 'x' + bitmap.height,
          hex(new Uint8Array(await blob.arrayBuffer()))].join(' ');
};
const upload = async () => {
  const bytes = Uint8Array.from({length: 256}, (_, i) => 255 - i);
  const r = await proxy(q.get('token'), {
    url: targetOrigin + '/upload', method: 'POST', bodyEncoding: 'base64',
    headers: {'Content-Type': 'application/octet-stream'},
    body: btoa(String.fromCharCode(...bytes)),
  });
  const reply = await r.json();
  return reply.statusCode + ' ' + reply.body;
};
// The lines of a streamed reply as they come; onLine may stop the reading.
const readLines = async (reply, onLine) => {
  const reader = reply.body.pipeThrough(new TextDecoderStream()).getReader();
  let rest = '';
  for (;;) {
    const {value, done} = await reader.read();
    if (done) return;
    const lines = (rest + value).split('\\n');
    rest = lines.pop();
    for (const line of lines) if (onLine(JSON.parse(line)) === false) return reader.cancel();
  }
};
const stream = async () => {
  const r = await proxy(q.get('token'), {url: targetOrigin + '/events', stream: true});
  const seen = [];
  await readLines(r, (line) => {
    seen.push(line.type === 'head' ? 'head ' + line.statusCode : line.type === 'data' ? line.body.trim() : 'end ' + line.sizeBytes);
  });
  return r.headers.get('Content-Type') + ' | ' + seen.join(' | ');
};
// A stream that never ends, given up after its first event.
const abortStream = async () => {
  const controller = new AbortController();
  const r = await proxy(q.get('token'), {url: targetOrigin + '/forever', stream: true}, controller.signal);
  let first = '';
  try {
    await readLines(r, (line) => {
      if (line.type !== 'data') return true;
      first = line.body.trim();
      controller.abort();
      return false;
    });
  } catch (e) {
    if (e.name !== 'AbortError') throw e;
  }
  return 'aborted after ' + first;
};
(async () => {
  show('health', await describe(fetch(agent + '/api/health')));
  try {
    const r = await proxy(q.get('token'));
    const reply = await r.json();
    show('proxied', r.status + ' ' + reply.statusCode + ' ' + reply.body);
  } catch (e) { show('proxied', 'unreadable: ' + e.name); }
  try { show('image', await fetchImage()); } catch (e) { show('image', 'unreadable: ' + e.name); }
  try { show('upload', await upload()); } catch (e) { show('upload', 'unreadable: ' + e.name); }
  try { show('stream', await stream()); } catch (e) { show('stream', 'unreadable: ' + e.name); }
  try { show('aborted', await abortStream()); } catch (e) { show('aborted', 'unreadable: ' + e.name); }
  show('refused', await describe(proxy('not-the-token')));
  show('done', 'yes');
})();
</script>`;

let agentProcess;
let agentPort;
let pageServers = [];
let pagePort;
let targetServer;
let targetUrl;
let context;
let profileDir;
let targetHits = 0;
let uploaded = null;
let foreverClosed = null;  // when the endless stream's connection closed
let stateDir;  // the agent's state folder, the test's own
let agentOut = '';

// The agent on agentPort with the tests' state folder; resolves once it is ready.
function startAgentProcess(agentPath) {
  agentOut = '';
  agentProcess = spawn(agentPath, ['-port', String(agentPort), '-token', token], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { PATH: process.env.PATH, XDG_STATE_HOME: stateDir },
  });
  let stderr = '';
  agentProcess.stderr.on('data', (d) => { stderr += d; });
  agentProcess.stdout.on('data', (d) => { agentOut += d; });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the agent did not get ready: ${agentOut}${stderr}`)), 10000);
    const check = setInterval(() => {
      if (!agentOut.includes('Ready.')) return;
      clearInterval(check);
      clearTimeout(timer);
      resolve();
    }, 10);
    agentProcess.once('exit', (code) => reject(new Error(`the agent exited (${code}): ${stderr}`)));
  });
}

async function waitFor(predicate, what) {
  for (let i = 0; i < 500; i++) {
    const value = predicate();
    if (value) return value;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  throw new Error(`timed out waiting for ${what}`);
}

before(async () => {
  const agentPath = need('QV_AGENT');
  const chromium = need('QV_CHROMIUM');
  const modules = need('QV_BROWSER_MODULES');

  targetServer = http.createServer((req, res) => {
    targetHits += 1;
    if (req.url === '/image.png') {
      res.setHeader('Content-Type', 'image/png');
      res.end(imageBytes);
    } else if (req.url === '/events') {
      res.setHeader('Content-Type', 'text/event-stream');
      let n = 0;
      const next = () => {
        if (n === 3) return res.end();
        res.write(`data: event ${n++}\n\n`);
        setTimeout(next, 100);
      };
      next();
    } else if (req.url === '/forever') {
      res.setHeader('Content-Type', 'text/event-stream');
      res.write('data: first\n\n');
      req.socket.on('close', () => { foreverClosed = Date.now(); });
    } else if (req.url === '/upload') {
      const parts = [];
      req.on('data', (d) => parts.push(d));
      req.on('end', () => {
        uploaded = { type: req.headers['content-type'], bytes: Buffer.concat(parts) };
        res.setHeader('Content-Type', 'text/plain');
        res.end(`received ${uploaded.bytes.length}`);
      });
    } else {
      res.setHeader('Content-Type', 'text/plain');
      res.end(targetBody);
    }
  });
  targetUrl = `http://127.0.0.1:${await listen(targetServer, '127.0.0.1', 0)}/greeting`;

  // One page server per address, on the same port, so that the two origins
  // differ only in their host.
  const pageHandler = (req, res) => {
    res.setHeader('Content-Type', 'text/html; charset=utf-8');
    res.end(req.url.startsWith('/blank') ? '<!doctype html><title>blank</title>' : pageHtml);
  };
  const first = http.createServer(pageHandler);
  pagePort = await listen(first, '127.0.0.1', 0);
  const second = http.createServer(pageHandler);
  await listen(second, '127.0.0.2', pagePort);
  pageServers = [first, second];
  // "localhost" may resolve to ::1 first; serve there too where it exists.
  try {
    const third = http.createServer(pageHandler);
    await listen(third, '::1', pagePort);
    pageServers.push(third);
  } catch {}

  // The agent takes a port number, not 0; a port just freed by the kernel.
  const probe = http.createServer();
  agentPort = await listen(probe, '127.0.0.1', 0);
  await new Promise((resolve) => probe.close(resolve));
  stateDir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-browser-state-'));
  await startAgentProcess(agentPath);

  let playwright;
  try {
    playwright = require(path.join(modules, 'playwright-core'));
  } catch (e) {
    throw new Error(`playwright-core is not installed in ${modules} (./scripts/test installs it): ${e.message}`);
  }
  profileDir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-browser-'));
  try {
    context = await playwright.chromium.launchPersistentContext(profileDir, {
      executablePath: chromium,
      headless: true,
      timeout: 60000,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
             '--disable-component-update', '--disable-sync'],
    });
  } catch (e) {
    throw new Error(`the browser did not start (${chromium}): ${e.message}`);
  }
});

after(async () => {
  if (context) await context.close().catch(() => {});
  if (agentProcess) agentProcess.kill();
  for (const s of pageServers) s.close();
  if (targetServer) targetServer.close();
  if (profileDir) fs.rmSync(profileDir, { recursive: true, force: true });
  if (stateDir) fs.rmSync(stateDir, { recursive: true, force: true });
});

async function openPage(host) {
  const page = await context.newPage();
  const query = new URLSearchParams({ agent: String(agentPort), token, target: targetUrl });
  await page.goto(`http://${host}:${pagePort}/pair.html?${query}`);
  await page.waitForFunction(() => document.getElementById('done').textContent === 'yes', null, { timeout: 30000 });
  const read = (id) => page.locator('#' + id).textContent();
  const result = {
    health: await read('health'), proxied: await read('proxied'), image: await read('image'),
    upload: await read('upload'), stream: await read('stream'), aborted: await read('aborted'),
    refused: await read('refused'),
  };
  await page.close();
  return result;
}

test('a page from an allowed origin reads health, proxies with the token and reads the 401 without it', async () => {
  const hitsBefore = targetHits;
  uploaded = null;
  const r = await openPage('localhost');
  assert.match(r.health, /^200 \{"agent":"quorvik-agent",.*"status":"running",/);
  assert.equal(r.proxied, `200 200 ${targetBody}`);
  assert.equal(r.image, `base64 ${imageBytes.length} ${imageBytes.length} image/png 1x1 ${imageBytes.toString('hex')}`);
  assert.equal(r.upload, '200 received 256');
  assert.deepEqual(uploaded, { type: 'application/octet-stream', bytes: uploadBytes });
  assert.equal(r.stream, 'application/x-ndjson | head 200 | data: event 0 | data: event 1 | data: event 2 | end 45');
  assert.equal(r.aborted, 'aborted after data: first');
  // The page's abort reached the target: the agent closed its connection.
  for (let i = 0; i < 100 && foreverClosed === null; i++) await new Promise((resolve) => setTimeout(resolve, 20));
  assert.notEqual(foreverClosed, null, 'the endless stream was not ended after the page aborted it');
  assert.match(r.refused, /^401 \{"error":"Unauthorized. Missing or invalid X-QV-Token header.",/);
  assert.equal(targetHits, hitsBefore + 5);
});

test('the same page from a refused origin can read no reply', async () => {
  const hitsBefore = targetHits;
  const r = await openPage('127.0.0.2');
  // The preflight was refused, so the agent never fetched the target.
  assert.equal(targetHits, hitsBefore);
  assert.deepEqual(r, {
    health: 'unreadable: TypeError',
    proxied: 'unreadable: TypeError',
    image: 'unreadable: TypeError',
    upload: 'unreadable: TypeError',
    stream: 'unreadable: TypeError',
    aborted: 'unreadable: TypeError',
    refused: 'unreadable: TypeError',
  });
});

test('a page pairs with the code from the console, and its pairing outlives a restart', async () => {
  const agent = `http://127.0.0.1:${agentPort}`;
  const origin = `http://localhost:${pagePort}`;
  const page = await context.newPage();
  await page.goto(`${origin}/blank.html`);
  // The page's own calls, JSON bodies and all, so the browser makes its preflights.
  const post = (route, body) => page.evaluate(async ([url, body]) => {
    const r = await fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
    return { status: r.status, body: await r.json() };
  }, [agent + route, body]);
  const asked = await post('/api/pair', { name: 'Headless Chromium' });
  assert.equal(asked.status, 202);
  const shown = `Pairing request from ${origin} ("Headless Chromium"): code `;
  const line = await waitFor(() => agentOut.split('\n').find((l) => l.startsWith(shown)), 'the code on the console');
  const code = line.slice(shown.length, shown.length + 7);
  assert.match(code, /^[0-9]{3} [0-9]{3}$/);
  const confirmed = await post('/api/pair/confirm', { pairing: asked.body.pairing, code });
  assert.equal(confirmed.status, 200, JSON.stringify(confirmed.body));
  await page.evaluate((t) => localStorage.setItem('agentToken', t), confirmed.body.token);
  await page.close();

  const file = fs.readFileSync(path.join(stateDir, 'quorvik-agent', 'pairings.json'), 'utf8');
  assert.ok(!file.includes(confirmed.body.token), 'the file holds no token');

  agentProcess.kill();
  await new Promise((resolve) => agentProcess.once('exit', resolve));
  await startAgentProcess(need('QV_AGENT'));

  const again = await context.newPage();
  await again.goto(`${origin}/blank.html`);
  const proxied = await again.evaluate(async ([url, target]) => {
    const r = await fetch(url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-QV-Token': localStorage.getItem('agentToken') },
      body: JSON.stringify({ url: target, method: 'GET' }),
    });
    const reply = await r.json();
    return r.status + ' ' + reply.statusCode + ' ' + reply.body;
  }, [agent + '/api/proxy', targetUrl]);
  await again.close();
  assert.equal(proxied, `200 200 ${targetBody}`);
});

// The WebSocket target of the tests' support, on a port it reports.
function startWsTarget(log) {
  const child = spawn('/usr/bin/python3', [path.join(__dirname, '..', 'support', 'ws_target.py'), '0', log],
                      { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve({ child, port: Number(out.trim()) });
    });
    child.once('exit', (code) => reject(new Error(`the WebSocket target exited (${code})`)));
  });
}

test('a page relays a WebSocket whose handshake needs an Authorization field', async () => {
  const log = path.join(stateDir, 'ws-target.log');
  const target = await startWsTarget(log);
  try {
    const page = await context.newPage();
    await page.goto(`http://localhost:${pagePort}/blank.html`);
    const outcome = await page.evaluate(async ([agent, tokenValue, url]) => {
      const open = (headers) => fetch(agent + '/api/ws', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-QV-Token': tokenValue },
        body: JSON.stringify({ url, headers, protocols: ['chat'] }),
      }).then(async (r) => ({ status: r.status, body: await r.json() }));
      const refused = await open({});
      const opened = await open({ Authorization: 'Bearer s3cret' });
      const ws = new WebSocket(opened.body.relay, [opened.body.protocol]);
      ws.binaryType = 'arraybuffer';
      const received = [];
      const closed = new Promise((resolve) => { ws.onclose = (e) => resolve(e.code + ' ' + e.wasClean); });
      await new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = reject; });
      const next = () => new Promise((resolve) => { ws.onmessage = (e) => resolve(e.data); });
      let reply = next();
      ws.send('hello through the agent');
      received.push(await reply);
      reply = next();
      ws.send(new Uint8Array([0, 1, 2, 254, 255]));
      const bytes = new Uint8Array(await reply);
      received.push(typeof bytes + ':' + Array.from(bytes).join(','));
      ws.close(4000, 'page done');
      return { refused: refused.status,
               protocol: ws.protocol, received, closed: await closed };
    }, [`http://127.0.0.1:${agentPort}`, token, `ws://127.0.0.1:${target.port}/auth`]);
    await page.close();
    // Without the field the target refuses (its 401 and body are the open's
    // own tests'; python's websockets may drop the connection before the
    // agent has read them).
    assert.equal(outcome.refused, 502);
    assert.equal(outcome.protocol, 'chat');
    assert.deepEqual(outcome.received, ['hello through the agent', 'object:0,1,2,254,255']);
    // The agent answers the page's close as any server does, with its code;
    // the reason went on to the target.
    assert.equal(outcome.closed, '4000 true');
    const closeLine = await waitFor(() => fs.existsSync(log) &&
      fs.readFileSync(log, 'utf8').split('\n').find((l) => l.startsWith('close /auth ')), 'the target to see the close');
    assert.equal(closeLine, 'close /auth 4000 page done');
  } finally {
    target.child.kill();
  }
});
