// The tarvelo test page: measures download and upload throughput against a
// tarvelo server on another origin, and reads the timing that the server
// exposes to cross-origin scripts:
//   - "Server-Timing: cfRequestDuration;dur=MS" from the response header
//     (readable because of Access-Control-Expose-Headers) and from the
//     resource-timing entry (serverTiming, because of Timing-Allow-Origin);
//   - the detailed resource-timing phases (requestStart, responseStart, ...),
//     which a browser zeroes for cross-origin responses without
//     Timing-Allow-Origin.
// One request carries a custom header, which makes the browser send a CORS
// preflight (OPTIONS) first.
//
// The outcome is kept in window.tarveloResults for scripts (the browser test);
// window.tarveloRun(options) starts a run and resolves with the same object.
'use strict';

(() => {
  const DEFAULT_DOWN = 25000000;
  const DEFAULT_UP = 10000000;
  const PROBE_HEADER = 'X-Tarvelo-Probe';

  // "cfRequestDuration;dur=1.250, other;dur=2" -> {cfRequestDuration: 1.25, other: 2}
  function parseServerTiming(value) {
    const out = {};
    if (!value) return out;
    for (const part of value.split(',')) {
      const [name, ...params] = part.trim().split(';');
      if (!name) continue;
      let dur = null;
      for (const p of params) {
        const [k, v] = p.trim().split('=');
        if (k === 'dur') dur = Number(v);
      }
      out[name] = dur;
    }
    return out;
  }

  // The resource-timing entry of url; it appears once the body has been read,
  // sometimes a moment later.
  async function timingEntry(url) {
    for (let i = 0; i < 50; i++) {
      const entries = performance.getEntriesByName(url, 'resource');
      if (entries.length > 0) return entries[entries.length - 1];
      await new Promise((r) => setTimeout(r, 20));
    }
    return null;
  }

  function describeEntry(e) {
    if (!e) return null;
    return {
      requestStart: e.requestStart,
      responseStart: e.responseStart,
      responseEnd: e.responseEnd,
      duration: e.duration,
      // Zero phases mean the browser withheld them (no Timing-Allow-Origin).
      detailed: e.requestStart > 0 && e.responseStart > 0,
      serverTiming: (e.serverTiming || []).map((s) => ({ name: s.name, duration: s.duration })),
    };
  }

  function mbps(bytes, ms) {
    return ms > 0 ? (bytes * 8) / (ms / 1000) / 1e6 : 0;
  }

  // A fetch that turns the browser's opaque network failure (which is what a
  // refused CORS check looks like to a script) into a telling error.
  async function request(step, url, init) {
    let res;
    try {
      res = await fetch(url, Object.assign({ cache: 'no-store', mode: 'cors' }, init));
    } catch (e) {
      const err = new Error(`${step}: network or CORS error (${e.message})`);
      err.cors = true;
      throw err;
    }
    if (!res.ok) {
      let detail = '';
      try {
        detail = (await res.json()).error;
      } catch (_) { /* not a JSON error body */ }
      throw new Error(`${step}: HTTP ${res.status}${detail ? ' ' + detail : ''}`);
    }
    return res;
  }

  function unique(url) {
    return `${url}${url.includes('?') ? '&' : '?'}r=${Math.random().toString(36).slice(2)}`;
  }

  async function health(server) {
    const url = unique(`${server}/health`);
    const res = await request('health', url);
    const header = res.headers.get('Server-Timing');
    const body = await res.json();
    return { status: res.status, body, serverTimingHeader: header,
             serverTiming: parseServerTiming(header) };
  }

  // A request with a custom header field: the browser must ask first with a
  // preflight, and sends the real request only if the preflight allows it.
  async function preflight(server, token) {
    const url = unique(`${server}/v1/${encodeURIComponent(token)}/__down?bytes=0`);
    const res = await request('preflight', url, { headers: { [PROBE_HEADER]: '1' } });
    await res.arrayBuffer();
    return { ok: true, status: res.status, header: PROBE_HEADER,
             serverTimingHeader: res.headers.get('Server-Timing') };
  }

  async function download(server, token, bytes) {
    const url = unique(`${server}/v1/${encodeURIComponent(token)}/__down?bytes=${bytes}`);
    const t0 = performance.now();
    const res = await request('download', url);
    const header = res.headers.get('Server-Timing');
    const tHeader = performance.now();
    let received = 0;
    const reader = res.body.getReader();
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      received += value.byteLength;
    }
    const tEnd = performance.now();
    const entry = describeEntry(await timingEntry(url));
    // The body phase: from the first byte of the response to its last.
    const ms = entry && entry.detailed ? entry.responseEnd - entry.responseStart : tEnd - tHeader;
    return {
      requested: bytes, bytes: received, ms, totalMs: tEnd - t0, mbps: mbps(received, ms),
      serverTimingHeader: header, serverTiming: parseServerTiming(header), entry,
    };
  }

  function randomBody(bytes) {
    const body = new Uint8Array(bytes);
    for (let off = 0; off < bytes; off += 65536) {
      crypto.getRandomValues(body.subarray(off, Math.min(off + 65536, bytes)));
    }
    return body;
  }

  async function upload(server, token, bytes) {
    const url = unique(`${server}/v1/${encodeURIComponent(token)}/__up`);
    const body = randomBody(bytes);
    const t0 = performance.now();
    const res = await request('upload', url, { method: 'POST', body });
    const header = res.headers.get('Server-Timing');
    const answer = await res.json();
    const tEnd = performance.now();
    const entry = describeEntry(await timingEntry(url));
    // From sending the request to the first byte of the answer: the body's
    // way to the server, plus the server's own time, which Server-Timing
    // reports without the body.
    const ms = entry && entry.detailed ? entry.responseStart - entry.requestStart : tEnd - t0;
    return {
      sent: bytes, bytes: answer.bytes, ms, totalMs: tEnd - t0, mbps: mbps(answer.bytes, ms),
      serverTimingHeader: header, serverTiming: parseServerTiming(header), entry,
    };
  }

  // --- display -----------------------------------------------------------

  const fmt = (n, digits = 1) => (typeof n === 'number' && isFinite(n) ? n.toFixed(digits) : '–');

  function show(step, ok, figures) {
    const table = document.getElementById('results');
    table.hidden = false;
    const tr = document.createElement('tr');
    const cells = [step, ok ? 'ok' : 'failed', figures];
    cells.forEach((text, i) => {
      const td = document.createElement('td');
      td.textContent = text;
      if (i === 1) td.className = ok ? 'ok' : 'fail';
      if (i === 2) td.className = 'num';
      tr.appendChild(td);
    });
    table.tBodies[0].appendChild(tr);
  }

  function status(text) {
    document.getElementById('status').textContent = text;
  }

  const serverMs = (r) => fmt(r.serverTiming.cfRequestDuration, 3);

  async function run(opts) {
    const server = String(opts.server || '').replace(/\/+$/, '');
    const token = String(opts.token || '').trim();
    const down = Number(opts.down ?? DEFAULT_DOWN);
    const up = Number(opts.up ?? DEFAULT_UP);
    const results = { done: false, ok: false, error: null, cors: false, server,
                      health: null, preflight: null, download: null, upload: null };
    window.tarveloResults = results;
    document.getElementById('results').tBodies[0].replaceChildren();
    try {
      if (!server) throw new Error('no server URL');
      if (!token) throw new Error('no token');
      status('Measuring…');
      results.health = await health(server);
      show('health', true, `${JSON.stringify(results.health.body)}; server ${serverMs(results.health)} ms`);
      results.preflight = await preflight(server, token);
      show('preflight', true, `request with ${PROBE_HEADER} allowed (HTTP ${results.preflight.status})`);
      results.download = await download(server, token, down);
      const d = results.download;
      show('download', true, `${d.bytes} bytes in ${fmt(d.ms)} ms: ${fmt(d.mbps)} Mbit/s; ` +
           `server ${serverMs(d)} ms; timing ${d.entry && d.entry.detailed ? 'detailed' : 'withheld'}`);
      results.upload = await upload(server, token, up);
      const u = results.upload;
      show('upload', true, `${u.bytes} bytes in ${fmt(u.ms)} ms: ${fmt(u.mbps)} Mbit/s; ` +
           `server ${serverMs(u)} ms; timing ${u.entry && u.entry.detailed ? 'detailed' : 'withheld'}`);
      results.ok = true;
      status('Done.');
    } catch (e) {
      results.error = e.message;
      results.cors = Boolean(e.cors);
      show('error', false, e.message);
      status('Failed.');
    }
    results.done = true;
    return results;
  }

  window.tarveloRun = run;
  window.tarveloResults = null;

  // --- form and address ----------------------------------------------------

  const params = new URLSearchParams(location.search);
  const form = document.getElementById('form');
  form.server.value = params.get('server') || '';
  form.token.value = params.get('token') || '';
  form.down.value = params.get('down') || DEFAULT_DOWN;
  form.up.value = params.get('up') || DEFAULT_UP;
  form.addEventListener('submit', (ev) => {
    ev.preventDefault();
    run({ server: form.server.value, token: form.token.value,
          down: form.down.value, up: form.up.value });
  });
  if (params.get('auto') === '1') form.requestSubmit();
})();
