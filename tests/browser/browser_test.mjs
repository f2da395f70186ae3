// Real-browser end-to-end test: the test page (tools/devpage), loaded from
// one loopback origin into Debian's Chromium (headless, driven by
// playwright-core, never a downloaded browser), measures against tarvelo on
// another origin, over plain HTTP (behind-proxy mode) and over HTTPS
// (own-certificate mode with a certificate from a test CA made here).
//
// It checks that both measurements complete with non-zero throughput, that
// no CORS error occurs, that "Server-Timing" is readable from script (header
// and resource-timing entry) with the detailed timing phases, and that the
// preflight of a request with a custom header field succeeds.
//
//   node browser_test.mjs      (CTest sets TARVELO_BINARY_DIR and TARVELO_SOURCE_DIR)
//
// Exit status: 0 passed, 1 failed, 77 skipped (no Chromium or no playwright-core).
import { spawn, execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const SOURCE_DIR = process.env.TARVELO_SOURCE_DIR || path.resolve(HERE, '../..');
const BINARY_DIR = process.env.TARVELO_BINARY_DIR || path.join(SOURCE_DIR, 'build/dev');
const TARVELO = path.join(BINARY_DIR, 'src/main/tarvelo');
const DEVKEY = path.join(BINARY_DIR, 'tools/devkey/tarvelo-devkey');
const PAGE_DIR = path.join(SOURCE_DIR, 'tools/devpage');
const CHROMIUM = process.env.TARVELO_CHROMIUM || '/usr/bin/chromium';
const DOMAIN = 'localhost';
const DOWN = 25000000;
const UP = 10000000;
const TOTAL_LIMIT_MS = 150000;
const STEP_LIMIT_MS = 60000;

// A sanitizer build's settings (where its reports go) reach tarvelo too.
const SANITIZER_ENV = Object.fromEntries(
  ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS', 'TSAN_OPTIONS']
    .filter((k) => process.env[k] !== undefined)
    .map((k) => [k, process.env[k]]));

const children = new Set();
const failures = [];

function log(line) {
  process.stdout.write(`${line}\n`);
}

function check(what, cond, detail) {
  if (cond) {
    log(`ok - ${what}`);
  } else {
    log(`FAIL - ${what}${detail === undefined ? '' : `: ${JSON.stringify(detail)}`}`);
    failures.push(what);
  }
}

function skip(why) {
  log(`SKIP - ${why}`);
  process.exit(77);
}

// Kill whatever is still running when the test ends, however it ends.
process.on('exit', () => {
  for (const c of children) {
    try { c.kill('SIGKILL'); } catch (_) { /* already gone */ }
  }
});

// --- processes -------------------------------------------------------------

function run(file, args) {
  return execFileSync(file, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
}

// Starts tarvelo and resolves with {proc, addr, records} once it logged
// "listening"; rejects when it ends first or takes too long.
function startTarvelo(args) {
  return new Promise((resolve, reject) => {
    const proc = spawn(TARVELO, args, { stdio: ['ignore', 'pipe', 'pipe'], env: { HOME: os.tmpdir(), ...SANITIZER_ENV } });
    children.add(proc);
    proc.on('exit', () => children.delete(proc));
    const records = [];
    let stderr = '';
    proc.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => reject(new Error(`tarvelo did not listen within 30s: ${stderr}`)), 30000);
    readline.createInterface({ input: proc.stdout }).on('line', (line) => {
      let rec;
      try { rec = JSON.parse(line); } catch (_) { return; }
      records.push(rec);
      if (rec.msg === 'listening') {
        clearTimeout(timer);
        resolve({ proc, addr: rec.addr, records, stderr: () => stderr });
      }
    });
    proc.on('exit', (code, sig) => {
      clearTimeout(timer);
      reject(new Error(`tarvelo ended (${code ?? sig}) before listening: ${stderr}`));
    });
  });
}

// Sends SIGTERM and resolves with the exit code (or the signal's name after a
// SIGKILL when it does not end within 20 s).
function stop(proc) {
  return new Promise((resolve) => {
    if (proc.exitCode !== null || proc.signalCode !== null) {
      resolve(proc.exitCode ?? proc.signalCode);
      return;
    }
    const timer = setTimeout(() => proc.kill('SIGKILL'), 20000);
    proc.once('exit', (code, sig) => {
      clearTimeout(timer);
      resolve(code ?? sig);
    });
    proc.kill('SIGTERM');
  });
}

// --- the page's origin -------------------------------------------------------

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8' };

function servePage() {
  const srv = http.createServer((req, res) => {
    const name = new URL(req.url, 'http://x').pathname.replace(/^\/+/, '') || 'index.html';
    const file = path.join(PAGE_DIR, path.basename(name));
    if (!fs.existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => {
    srv.listen(0, '127.0.0.1', () => resolve({ srv, origin: `http://127.0.0.1:${srv.address().port}` }));
  });
}

// --- test certificates ---------------------------------------------------------

// A test CA and a certificate for localhost and 127.0.0.1 that it signed; the
// certificate file holds the chain. Returns the paths and the SPKI hashes
// that Chromium is told to accept.
function makeCertificates(dir) {
  const p = (n) => path.join(dir, n);
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];
  run('openssl', ['req', '-x509', ...ec, '-keyout', p('ca.key'), '-out', p('ca.pem'), '-days', '2',
    '-subj', '/CN=tarvelo browser test CA', '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
  run('openssl', ['req', ...ec, '-keyout', p('leaf.key'), '-out', p('leaf.csr'), '-subj', '/CN=localhost']);
  fs.writeFileSync(p('leaf.ext'),
    'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\nkeyUsage=critical,digitalSignature\n');
  run('openssl', ['x509', '-req', '-in', p('leaf.csr'), '-CA', p('ca.pem'), '-CAkey', p('ca.key'),
    '-CAcreateserial', '-days', '2', '-out', p('leaf.pem'), '-extfile', p('leaf.ext')]);
  fs.writeFileSync(p('chain.pem'), fs.readFileSync(p('leaf.pem'), 'utf8') + fs.readFileSync(p('ca.pem'), 'utf8'));
  const spki = (file) => {
    const der = new crypto.X509Certificate(fs.readFileSync(file)).publicKey.export({ type: 'spki', format: 'der' });
    return crypto.createHash('sha256').update(der).digest('base64');
  };
  return { cert: p('chain.pem'), key: p('leaf.key'), spki: [spki(p('ca.pem')), spki(p('leaf.pem'))] };
}

// --- one measurement -------------------------------------------------------------

async function measure(context, pageOrigin, server, token, label) {
  const page = await context.newPage();
  const consoleErrors = [];
  page.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(m.text()); });
  page.on('pageerror', (e) => consoleErrors.push(String(e)));

  // The browser's own view of the network, preflights included.
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  const preflights = [];
  const corsProblems = [];
  cdp.on('Network.requestWillBeSent', (e) => {
    if (e.request.method === 'OPTIONS') preflights.push({ url: e.request.url, type: e.type, headers: e.request.headers });
  });
  cdp.on('Network.loadingFailed', (e) => {
    if (e.corsErrorStatus || /CORS/i.test(e.errorText || '')) corsProblems.push(e);
  });
  const preflightAnswers = [];
  cdp.on('Network.responseReceived', (e) => {
    if (e.type === 'Preflight') preflightAnswers.push({ status: e.response.status, headers: e.response.headers });
  });

  const q = new URLSearchParams({ server, token, down: String(DOWN), up: String(UP), auto: '1' });
  await page.goto(`${pageOrigin}/index.html?${q}`);
  await page.waitForFunction(() => window.tarveloResults && window.tarveloResults.done, null,
    { timeout: STEP_LIMIT_MS });
  const r = await page.evaluate(() => window.tarveloResults);
  await page.close();

  const st = /^cfRequestDuration;dur=\d+\.\d{3}$/;
  check(`${label}: measurements complete`, r.ok === true && r.error === null, r.error);
  check(`${label}: no CORS error`, !r.cors && corsProblems.length === 0 &&
    !consoleErrors.some((t) => /CORS|Access-Control/i.test(t)), { corsProblems, consoleErrors });
  check(`${label}: health answers`, r.health && r.health.body.service === 'tarvelo' &&
    r.health.body.keys_status === 'current', r.health);
  check(`${label}: Server-Timing readable from script (health)`, r.health && st.test(r.health.serverTimingHeader),
    r.health && r.health.serverTimingHeader);
  check(`${label}: preflight of a request with a custom header succeeds`,
    r.preflight && r.preflight.ok && r.preflight.status === 200, r.preflight);
  const probe = preflights.find((p) => p.url.includes('__down?bytes=0'));
  check(`${label}: the browser sent that preflight`, probe !== undefined &&
    /x-tarvelo-probe/i.test(probe.headers['Access-Control-Request-Headers'] || ''), preflights);
  check(`${label}: preflight answered 204`, preflightAnswers.some((a) => a.status === 204), preflightAnswers);

  for (const [name, want] of [['download', DOWN], ['upload', UP]]) {
    const m = r[name];
    check(`${label}: ${name} moved every byte`, m && m.bytes === want, m && m.bytes);
    check(`${label}: ${name} throughput above zero`, m && m.mbps > 0 && Number.isFinite(m.mbps), m && m.mbps);
    check(`${label}: ${name} Server-Timing header readable`, m && st.test(m.serverTimingHeader), m && m.serverTimingHeader);
    check(`${label}: ${name} cfRequestDuration in the resource-timing entry`, m && m.entry &&
      m.entry.serverTiming.some((s) => s.name === 'cfRequestDuration' && s.duration >= 0), m && m.entry);
    check(`${label}: ${name} detailed timing phases allowed`, m && m.entry && m.entry.detailed, m && m.entry);
  }
  log(`# ${label}: download ${r.download?.mbps?.toFixed(1)} Mbit/s, upload ${r.upload?.mbps?.toFixed(1)} Mbit/s`);
}

// --- main ----------------------------------------------------------------------------

async function main() {
  if (!fs.existsSync(CHROMIUM)) skip(`${CHROMIUM} not installed (apt-get install chromium)`);
  let chromium;
  try {
    ({ chromium } = await import('playwright-core'));
  } catch (e) {
    skip(`playwright-core not installed (npm ci in tests/browser): ${e.message}`);
  }
  for (const f of [TARVELO, DEVKEY]) {
    if (!fs.existsSync(f)) throw new Error(`${f} not built`);
  }

  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvelo-browser-'));
  let context;
  let page;
  try {
    run(DEVKEY, ['gen', '--out', path.join(work, 'keys'), '--kid', 'browser-test']);
    const keyLine = fs.readFileSync(path.join(work, 'keys', 'public_key.txt'), 'utf8').trim();
    const token = run(DEVKEY, ['mint', '--key', path.join(work, 'keys', 'signing_key.pem'),
      '--kid', 'browser-test', '--host', DOMAIN, '--ttl', '10m']).trim();
    const certs = makeCertificates(work);
    page = await servePage();

    const common = ['--domain', DOMAIN, '--keys-url', 'off', '--public-key', keyLine];
    const plain = await startTarvelo([...common, '--behind-proxy', '--listen', '127.0.0.1:0',
      '--cert-cache-dir', path.join(work, 'cache-plain')]);
    const tls = await startTarvelo([...common, '--cert', certs.cert, '--key', certs.key,
      '--https-listen', '127.0.0.1:0', '--cert-cache-dir', path.join(work, 'cache-tls')]);

    context = await chromium.launchPersistentContext(path.join(work, 'profile'), {
      executablePath: CHROMIUM,
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync',
        `--ignore-certificate-errors-spki-list=${certs.spki.join(',')}`],
    });

    await measure(context, page.origin, `http://${plain.addr}`, token, 'plain HTTP');
    await measure(context, page.origin, `https://${tls.addr}`, token, 'HTTPS');

    await context.close();
    context = undefined;
    for (const [label, t] of [['plain HTTP', plain], ['HTTPS', tls]]) {
      const code = await stop(t.proc);
      check(`${label}: tarvelo stops with status 0 on SIGTERM`, code === 0, { code, stderr: t.stderr() });
    }
  } finally {
    if (context) await context.close().catch(() => {});
    if (page) page.srv.close();
    fs.rmSync(work, { recursive: true, force: true });
  }
}

const limit = setTimeout(() => {
  log(`FAIL - the test did not finish within ${TOTAL_LIMIT_MS / 1000}s`);
  process.exit(1);
}, TOTAL_LIMIT_MS);

main().then(() => {
  clearTimeout(limit);
  log(failures.length === 0 ? 'PASS' : `FAILED: ${failures.length} check(s)`);
  process.exit(failures.length === 0 ? 0 : 1);
}, (e) => {
  clearTimeout(limit);
  log(`FAIL - ${e.stack || e}`);
  process.exit(1);
});
