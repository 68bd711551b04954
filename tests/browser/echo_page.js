// Drives Debian's Chromium (headless, fresh profile) against the test page of a real
// kestosrv: opens the WebSocket, sends the pre-filled text and waits for its echo.
// The server gets a redis-server of its own on a free loopback port.
// Usage: node echo_page.js <path of the kestosrv binary>
'use strict';

const { chromium } = require('playwright-core');
const { spawn } = require('child_process');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');

const binary = process.argv[2];
if (!binary) {
  console.error('usage: node echo_page.js <kestosrv binary>');
  process.exit(2);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function waitForPort(port, child, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`${child.spawnfile} exited with ${child.exitCode}`);
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1');
      s.on('connect', () => { s.destroy(); resolve(true); });
      s.on('error', () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`${child.spawnfile} did not listen on port ${port}`);
}

async function main() {
  const workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestosrv-browser-'));
  const port = await freePort();
  const redisPort = await freePort();
  const redis = spawn('redis-server', ['--port', String(redisPort), '--bind', '127.0.0.1',
    '--save', '', '--appendonly', 'no', '--dir', workDir], { stdio: 'ignore' });
  const env = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (!k.startsWith('KESTOSRV_')) env[k] = v;
  }
  env.NO_COLOR = '1';
  env.KESTOSRV__LISTENPORT = String(port);
  env.KESTOSRV__LISTENADDRESS = '127.0.0.1';
  env.KESTOSRV__STORAGE = `redis://127.0.0.1:${redisPort}`;
  let output = '';
  let server = null;
  let browser = null;
  try {
    await waitForPort(redisPort, redis, 30000);
    server = spawn(binary, [], { cwd: workDir, env, stdio: ['ignore', 'pipe', 'pipe'] });
    server.stdout.on('data', (d) => { output += d; });
    server.stderr.on('data', (d) => { output += d; });
    await waitForPort(port, server, 60000);
    browser = await chromium.launch({
      executablePath: '/usr/bin/chromium',
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
             '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
    const page = await browser.newPage();
    await page.goto(`http://127.0.0.1:${port}/`);
    const output_ = page.locator('#output');

    await page.getByRole('button', { name: 'Open websocket connection' }).click();
    await output_.getByText('OPEN', { exact: true }).waitFor({ timeout: 15000 });
    await page.getByRole('button', { name: 'Send via socket' }).click();
    await output_.getByText('RESPONSE: Hello world!', { exact: true }).waitFor({ timeout: 15000 });

    const lines = await output_.locator('div').allTextContents();
    const expected = ['OPEN', 'SEND: Hello world!', 'RESPONSE: Hello world!'];
    if (JSON.stringify(lines) !== JSON.stringify(expected)) {
      throw new Error(`page shows ${JSON.stringify(lines)}, expected ${JSON.stringify(expected)}`);
    }

    await page.getByRole('button', { name: 'Close', exact: true }).click();
    await output_.getByText('CLOSE', { exact: true }).waitFor({ timeout: 15000 });
    console.log('browser echo test passed');
  } catch (e) {
    console.error(`browser echo test failed: ${e.stack || e}`);
    console.error(`server output:\n${output}`);
    process.exitCode = 1;
  } finally {
    if (browser) await browser.close();
    if (server) server.kill('SIGKILL');
    redis.kill('SIGKILL');
    fs.rmSync(workDir, { recursive: true, force: true });
  }
}

main();
