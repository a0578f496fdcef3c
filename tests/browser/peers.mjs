// The processes the journeys talk to, each on a free loopback port: the built server with a
// configuration and data directory of its own, the SMTP peer of the notifier tests, and a small
// webhook receiver standing in for Slack and Rocket.Chat.

import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { once } from 'node:events';
import fs from 'node:fs';
import path from 'node:path';

// Resolves with the first match of `pattern` in what `stream` prints, or rejects after `ms`.
function waitFor(child, stream, pattern, ms, what) {
  return new Promise((resolve, reject) => {
    let seen = '';
    const timer = setTimeout(() => reject(new Error(`${what} did not start:\n${seen}`)), ms);
    const onData = (chunk) => {
      seen += chunk.toString();
      const m = seen.match(pattern);
      if (m) {
        clearTimeout(timer);
        child[stream].off('data', onData);
        resolve(m);
      }
    };
    child[stream].on('data', onData);
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${what} exited with ${code} before it was ready:\n${seen}`));
    });
  });
}

function stop(child) {
  if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
}

export async function startSmtpPeer(sourceDir, workDir) {
  const record = path.join(workDir, 'smtp-record.jsonl');
  const child = spawn('/usr/bin/python3', [path.join(sourceDir, 'tests/notifier/smtp_peer.py'),
    '--host', '127.0.0.1', '--record', record], { stdio: ['ignore', 'ignore', 'pipe'] });
  const m = await waitFor(child, 'stderr', /listening on (\d+)/, 15000, 'the SMTP peer');
  return {
    port: Number(m[1]),
    // Messages accepted so far, each as {to, content}.
    messages() {
      if (!fs.existsSync(record)) return [];
      return fs.readFileSync(record, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
        .filter((e) => e.event === 'data')
        .map((e) => ({ to: e.rcpt_tos, content: Buffer.from(e.content, 'hex').toString('utf8') }));
    },
    stop: () => stop(child),
  };
}

export async function startWebhookPeer() {
  const received = [];
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      received.push({ path: req.url, body });
      res.writeHead(200, { 'Content-Type': 'text/plain' });
      res.end('ok');
    });
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return {
    url: (p) => `http://127.0.0.1:${server.address().port}${p}`,
    received,
    stop: () => server.close(),
  };
}

export async function startServer(binary, workDir, extraConfig = '') {
  const dataDir = path.join(workDir, 'data');
  const configPath = path.join(workDir, 'config.yaml');
  fs.writeFileSync(configPath, `data_dir: ${dataDir}\ncookie_secret: ${COOKIE_SECRET}\n${extraConfig}`);
  const child = spawn(binary, ['-config', configPath, '-listen', '127.0.0.1:0'],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stderr.on('data', (c) => { log += c.toString(); });
  child.stdout.on('data', () => {});
  const m = await waitFor(child, 'stdout', /\(port (\d+)\)/, 20000, 'the server');
  return {
    base: `http://127.0.0.1:${m[1]}`,
    setupCode: () => (log.match(/setup_code=(\S+)/) || [])[1] || '',
    log: () => log,
    stop: async () => {
      stop(child);
      if (child.exitCode === null) await once(child, 'exit');
    },
  };
}

// Known to the journeys so that they can sign a link that has already expired.
export const COOKIE_SECRET = 'browser-journeys-secret-0123456789abcdef';
