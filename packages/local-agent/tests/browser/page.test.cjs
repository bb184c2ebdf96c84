// A real browser uses the agent: a page from an allowed origin reads health,
// has the agent fetch a local target with the token (the browser makes its
// own preflight), reads the 401 with a wrong token; the same page from a
// refused origin cannot read any reply.
//
// Environment: QV_AGENT (the binary), QV_CHROMIUM (the browser),
// QV_BROWSER_MODULES (the folder holding playwright-core).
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
<pre id="health"></pre><pre id="proxied"></pre><pre id="refused"></pre><pre id="done"></pre>
<script>
const q = new URLSearchParams(location.search);
const agent = 'http://127.0.0.1:' + q.get('agent');
const show = (id, text) => { document.getElementById(id).textContent = text; };
const describe = async (promise) => {
  try { const r = await promise; return r.status + ' ' + await r.text(); }
  catch (e) { return 'unreadable: ' + e.name; }
};
const proxy = (tokenValue) => fetch(agent + '/api/proxy', {
  method: 'POST',
  headers: {'Content-Type': 'application/json', 'X-QV-Token': tokenValue},
  body: JSON.stringify({url: q.get('target'), method: 'GET'}),
});
(async () => {
  show('health', await describe(fetch(agent + '/api/health')));
  try {
    const r = await proxy(q.get('token'));
    const reply = await r.json();
    show('proxied', r.status + ' ' + reply.statusCode + ' ' + reply.body);
  } catch (e) { show('proxied', 'unreadable: ' + e.name); }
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

before(async () => {
  const agentPath = need('QV_AGENT');
  const chromium = need('QV_CHROMIUM');
  const modules = need('QV_BROWSER_MODULES');

  targetServer = http.createServer((req, res) => {
    targetHits += 1;
    res.setHeader('Content-Type', 'text/plain');
    res.end(targetBody);
  });
  targetUrl = `http://127.0.0.1:${await listen(targetServer, '127.0.0.1', 0)}/greeting`;

  // One page server per address, on the same port, so that the two origins
  // differ only in their host.
  const pageHandler = (req, res) => {
    res.setHeader('Content-Type', 'text/html; charset=utf-8');
    res.end(pageHtml);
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
  agentProcess = spawn(agentPath, ['-port', String(agentPort), '-token', token], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  agentProcess.stderr.on('data', (d) => { stderr += d; });
  await new Promise((resolve, reject) => {
    let banner = '';
    const timer = setTimeout(() => reject(new Error(`the agent did not get ready: ${banner}${stderr}`)), 10000);
    agentProcess.stdout.on('data', (d) => {
      banner += d;
      if (banner.includes('Ready.')) { clearTimeout(timer); resolve(); }
    });
    agentProcess.once('exit', (code) => reject(new Error(`the agent exited (${code}): ${stderr}`)));
  });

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
});

async function openPage(host) {
  const page = await context.newPage();
  const query = new URLSearchParams({ agent: String(agentPort), token, target: targetUrl });
  await page.goto(`http://${host}:${pagePort}/pair.html?${query}`);
  await page.waitForFunction(() => document.getElementById('done').textContent === 'yes', null, { timeout: 30000 });
  const read = (id) => page.locator('#' + id).textContent();
  const result = { health: await read('health'), proxied: await read('proxied'), refused: await read('refused') };
  await page.close();
  return result;
}

test('a page from an allowed origin reads health, proxies with the token and reads the 401 without it', async () => {
  const hitsBefore = targetHits;
  const r = await openPage('localhost');
  assert.match(r.health, /^200 \{"agent":"quorvik-agent",.*"status":"running",/);
  assert.equal(r.proxied, `200 200 ${targetBody}`);
  assert.match(r.refused, /^401 \{"error":"Unauthorized. Missing or invalid X-QV-Token header.",/);
  assert.equal(targetHits, hitsBefore + 1);
});

test('the same page from a refused origin can read no reply', async () => {
  const hitsBefore = targetHits;
  const r = await openPage('127.0.0.2');
  // The preflight was refused, so the agent never fetched the target.
  assert.equal(targetHits, hitsBefore);
  assert.deepEqual(r, {
    health: 'unreadable: TypeError',
    proxied: 'unreadable: TypeError',
    refused: 'unreadable: TypeError',
  });
});
