#!/usr/bin/env python3
"""Throughput and cost of tarvelo beside nginx, on loopback.

Runs the real tarvelo binary (behind-proxy mode for plain HTTP, own-certificate
mode for TLS) and nginx configured for the same workload (a static file of the
requested size; a POST location that discards the body), interleaved, and
prints throughput and server CPU seconds per GiB moved with the ratios
tarvelo/nginx. Every response is checked by tarvelo-loadgen. Then the rate of
small requests, their latency under bulk downloads, and the memory per idle
connection and per slow upload, and memory over a few minutes of churning
load (soak), each beside nginx (bench/README.md).

    bench/compare.py                      # the full table
    bench/compare.py --quick              # a short run
    bench/compare.py --sizes 10000000 --conns 1,8 --reps 3 --modes plain
    bench/compare.py --sections idle,slowup,fairness

Needs a built tree (default build/bench, made with -DCMAKE_BUILD_TYPE=Release)
holding src/main/tarvelo and bench/loadgen/tarvelo-loadgen; nginx and openssl
from Debian's packages.
"""
import argparse
import base64
import glob
import itertools
import json
import os
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GIB = float(1 << 30)
NGINX_WORKERS = 2

# The CPUs that both servers run on when the machine has room to keep them
# apart from the load generators (--pin); None: no placement, all share.
SERVER_CPUS = None
# The load generator's threads for small requests (--small-threads): enough
# to keep the servers busy. Sharing the CPUs with the servers, one: another
# would take its CPU from them.
SMALL_THREADS = 1


def server_affinity():
    """In a server's child process before it runs: its CPUs. tarvelo sizes
    its I/O threads by them, so both servers get as many CPUs as nginx has
    workers."""
    if SERVER_CPUS:
        os.sched_setaffinity(0, SERVER_CPUS)


def place(pin, small_threads=0):
    """Chooses SERVER_CPUS and moves this script (and so every load generator
    it starts) to the other CPUs; returns a line that says so."""
    global SERVER_CPUS, SMALL_THREADS
    allowed = sorted(os.sched_getaffinity(0))
    if pin == "off" or len(allowed) < NGINX_WORKERS + 2:
        SMALL_THREADS = small_threads or 1
        return ("placement: none, the servers and the load generators share %d CPUs; small "
                "requests from %d load generator thread(s)" % (len(allowed), SMALL_THREADS))
    SERVER_CPUS = set(allowed[:NGINX_WORKERS])
    rest = allowed[NGINX_WORKERS:]
    os.sched_setaffinity(0, rest)
    SMALL_THREADS = small_threads or min(len(rest), 2 * NGINX_WORKERS)
    return ("placement: both servers on CPUs %s (tarvelo with %d I/O threads, nginx with %d "
            "workers), the load generators on the other %d; small requests from %d load "
            "generator threads" %
            (",".join(str(c) for c in sorted(SERVER_CPUS)), NGINX_WORKERS, NGINX_WORKERS,
             len(rest), SMALL_THREADS))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, timeout=10.0):
    end = time.time() + timeout
    while time.time() < end:
        if proc.poll() is not None:
            raise RuntimeError("server exited early with status %d" % proc.returncode)
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError("port %d not listening" % port)


def proc_cpu(pids):
    """CPU seconds (user and system) of the given processes, all their threads,
    in nanoseconds from schedstat: the 10 ms ticks of /proc/PID/stat would be
    several per cent of a one-second measurement."""
    total = 0
    for pid in pids:
        for f in glob.glob("/proc/%d/task/*/schedstat" % pid):
            try:
                with open(f) as fh:
                    total += int(fh.read().split()[0])
            except (OSError, ValueError, IndexError):
                pass
    return total / 1e9


def proc_rss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def children(pid):
    out = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout
    return [int(x) for x in out.split()]


def run(cmd, **kw):
    kw.setdefault("text", True)
    return subprocess.run(cmd, check=True, capture_output=True, **kw)


def b64url(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


class Keys:
    """An Ed25519 key pair made with the openssl CLI, and tokens signed with it."""

    def __init__(self, d):
        self.dir = d
        self.key = os.path.join(d, "token.pem")
        run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", self.key])
        der = run(["openssl", "pkey", "-in", self.key, "-pubout", "-outform", "DER"],
                  text=False).stdout
        self.kid = "bench"
        self.line = "%s:%s" % (self.kid, base64.b64encode(der[-32:]).decode())

    def token(self, host, ttl=3000):
        claims = json.dumps({"v": 1, "kid": self.kid, "host": host,
                             "exp": int(time.time()) + ttl}, separators=(",", ":"))
        payload = b64url(claims.encode())
        msg = os.path.join(self.dir, "msg")
        with open(msg, "w") as f:
            f.write(payload)
        sig = run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", self.key, "-in", msg],
                  text=False).stdout
        return payload + "." + b64url(sig)


def make_cert(d):
    cert, key = os.path.join(d, "cert.pem"), os.path.join(d, "key.pem")
    run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-days", "2", "-subj", "/CN=localhost", "-addext",
         "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout", key, "-out", cert])
    return cert, key


class Tarvelo:
    name = "tarvelo"

    def __init__(self, binary, keys, cert, key, tls, workdir, log_level="warn", wait=True,
                 name="tarvelo"):
        self.name = name
        self.port = free_port()
        args = [binary, "--domain", "localhost", "--keys-url", "off",
                "--public-key", keys.line, "--log-level", log_level,
                "--max-download-bytes", str(10 ** 12), "--max-upload-bytes", str(10 ** 12),
                "--ip-concurrency", "100000", "--ip-rate", "1e9", "--ip-burst", "1000000000",
                "--ip-bytes-per-hour", str(10 ** 18), "--cert-cache-dir", workdir]
        if tls:
            args += ["--cert", cert, "--key", key, "--https-listen", "127.0.0.1:%d" % self.port]
        else:
            args += ["--behind-proxy", "--listen", "127.0.0.1:%d" % self.port]
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL if wait else subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, preexec_fn=server_affinity)
        if wait:
            wait_port(self.port, self.proc)
            self.token = keys.token("localhost")

    def pids(self):
        return [self.proc.pid]

    def path(self, direction, size):
        if direction == "download":
            return "/v1/%s/__down?bytes=%d" % (self.token, size)
        return "/v1/%s/__up" % self.token

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


NGINX_CONF = """worker_processes %(workers)d;
pid %(d)s/nginx.pid;
error_log %(d)s/error.log;
daemon off;
worker_rlimit_nofile %(nofile)d;
events { worker_connections 20000; }
http {
  access_log off;
  sendfile on; tcp_nopush on; tcp_nodelay on; keepalive_requests 1000000;
  # A POST body is discarded after the answer, under lingering_timeout: on a
  # loaded machine a sender can pause longer than the default 5 s.
  lingering_timeout 60s; lingering_time 600s;
  client_body_temp_path %(d)s/body; proxy_temp_path %(d)s/proxy;
  fastcgi_temp_path %(d)s/fcgi; uwsgi_temp_path %(d)s/uwsgi; scgi_temp_path %(d)s/scgi;
  server {
    %(listen)s
    %(ssl)s
    root %(www)s;
    client_max_body_size 0;
    location /up { return 200 '{"bytes":0}'; }
    location /small { return 204; }
    # A body is read whole before it goes on (proxy_request_buffering is on):
    # the first 16 KiB in memory, the rest in a temporary file. An upload that
    # never ends is held the way nginx holds any request body; the server
    # behind is reached only by a body that ends.
    location /slowup { proxy_pass http://127.0.0.1:%(inner)d/; }
    keepalive_timeout 300s;
  }
  server {
    listen 127.0.0.1:%(inner)d;
    location / { return 200 '{"bytes":0}'; }
  }
}
"""


class Nginx:
    name = "nginx"

    def __init__(self, sizes, cert, key, tls, workdir, cipher, reuseport=False,
                 workers=NGINX_WORKERS, start=True):
        """start=False only writes the files and the configuration (self.conf)
        for a caller that runs nginx itself."""
        self.dir = os.path.join(workdir, "nginx-%s" % ("tls" if tls else "plain"))
        www = os.path.join(self.dir, "www")
        os.makedirs(www, exist_ok=True)
        for s in sizes:
            p = os.path.join(www, "f%d" % s)
            if not os.path.exists(p):
                with open(p, "wb") as f:
                    left = s
                    chunk = os.urandom(1 << 20)
                    while left > 0:
                        f.write(chunk[:min(left, len(chunk))])
                        left -= len(chunk)
        self.port = free_port()
        # reuseport spreads the connections evenly over the workers, so that
        # neither holds them all (each worker has RLIMIT_NOFILE of its own).
        listen = "listen 127.0.0.1:%d%s%s;" % (self.port, " ssl" if tls else "",
                                              " reuseport" if reuseport else "")
        ssl = ""
        if tls:
            ssl = ("ssl_certificate %s;\n    ssl_certificate_key %s;\n    "
                   "ssl_protocols TLSv1.2 TLSv1.3;\n    ssl_conf_command Ciphersuites %s;"
                   % (cert, key, cipher))
        self.conf = conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF % {"d": self.dir, "listen": listen, "ssl": ssl, "www": www,
                                  "nofile": resource.getrlimit(resource.RLIMIT_NOFILE)[1],
                                  "inner": free_port(), "workers": workers})
        if not start:
            return
        self.proc = subprocess.Popen(["nginx", "-c", conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, preexec_fn=server_affinity)
        wait_port(self.port, self.proc)
        time.sleep(0.2)

    def pids(self):
        return [self.proc.pid] + children(self.proc.pid)

    def path(self, direction, size):
        if direction == "download":
            return "/f%d" % size
        return "/slowup" if direction == "slowup" else "/up"

    def stop(self):
        self.proc.send_signal(signal.SIGQUIT)
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def transfer_cmd(loadgen, server, tls, cipher, direction, size, conns):
    """The load generator's command for conns connections of size-byte
    transfers; the caller adds how many or how long."""
    cmd = [loadgen, "--port", str(server.port), "--mode", direction,
           "--path", server.path(direction, size), "--bytes", str(size), "--conns", str(conns)]
    if tls:
        cmd += ["--tls", "--cipher", cipher]
    if direction == "upload" and server.name == "nginx":
        cmd += ["--no-body-check"]  # nginx answers a fixed body
    return cmd


def run_loadgen(cmd, server):
    """Runs the load generator; its JSON line, and the server's CPU seconds
    while it ran."""
    pids = server.pids()
    cpu0 = proc_cpu(pids)
    res = subprocess.run(cmd, capture_output=True, text=True)
    cpu1 = proc_cpu(pids)
    return json.loads(res.stdout.strip().splitlines()[-1]), cpu1 - cpu0


def measure(loadgen, server, tls, cipher, direction, size, conns, target_bytes):
    requests = max(conns * 2, int(target_bytes // max(size, 1)))
    cmd = transfer_cmd(loadgen, server, tls, cipher, direction, size, conns) + [
        "--requests", str(requests)]
    out, cpu = run_loadgen(cmd, server)
    if out["failed"]:
        raise RuntimeError("%s %s failed %d of %d requests" %
                           (server.name, direction, out["failed"], requests))
    return {"gbps": out["bytes_per_sec"] / 1e9, "cpu_per_gib": cpu / (out["bytes"] / GIB)}


def cpu_times(cpus):
    """(idle, total) jiffies of the given CPUs, from /proc/stat."""
    idle = total = 0
    with open("/proc/stat") as f:
        for line in f:
            name, *fields = line.split()
            if not name.startswith("cpu") or name == "cpu" or int(name[3:]) not in cpus:
                continue
            v = [int(x) for x in fields[:8]]
            idle += v[3] + v[4]  # idle, iowait
            total += sum(v)
    return idle, total


def share(loadgen, server, tls, cipher, direction, size, conns, seconds):
    """How evenly conns kept-alive connections, all opened at once and each
    moving size-byte transfers one after the other for `seconds`, share the
    server: the total rate, the least and most rate of one connection,
    Jain's index over the connections' bytes (1: all equal), how long the
    last connection waited for its first transfer to complete (the whole
    run when it completed none), the requests that failed (a connection
    or handshake that timed out, which the connection then tries again), and
    how idle the load generators' CPUs were: near 0 means that the clients,
    not the server, set the pace, and the split is theirs."""
    cmd = transfer_cmd(loadgen, server, tls, cipher, direction, size, conns) + [
        "--seconds", str(seconds)]
    clients = os.sched_getaffinity(0)
    idle0, total0 = cpu_times(clients)
    res = subprocess.run(cmd, capture_output=True, text=True)
    idle1, total1 = cpu_times(clients)
    out = json.loads(res.stdout.strip().splitlines()[-1])
    secs = out["seconds"]
    return {"gbps": out["bytes_per_sec"] / 1e9, "jain": out["jain"],
            "least_mbps": out["conn_least_bytes"] / secs / 1e6,
            "most_mbps": out["conn_most_bytes"] / secs / 1e6,
            "first_max_s": out["conn_first_max_s"], "failed": out["failed"],
            "client_idle": 100.0 * (idle1 - idle0) / max(total1 - total0, 1)}


def new_connections(loadgen, server, tls, cipher, conns, seconds):
    """New connections a second, each with one request (a download of nothing)
    and closed after its answer, from conns load generator threads one after
    the other, and the server's CPU per connection: the handshake, the
    request and the close."""
    cmd = transfer_cmd(loadgen, server, tls, cipher, "download", 0, conns) + [
        "--close", "--seconds", str(seconds)]
    out, cpu = run_loadgen(cmd, server)
    if out["failed"]:
        raise RuntimeError("%s new connections: %d failed" % (server.name, out["failed"]))
    return {"per_sec": out["requests_per_sec"], "cpu_us": cpu / max(out["ok"], 1) * 1e6}


def small_workloads(tv, ng, health_len, tls):
    """(name, server, loadgen arguments) of the small-request workloads."""
    down = ["--path", tv.path("download", 0), "--status", "200", "--bytes", "0"]
    pre = ["--method", "OPTIONS", "--path", tv.path("download", 0), "--status", "204",
           "--bytes", "0", "--header", "Origin: https://speed.example.net",
           "--header", "Access-Control-Request-Method: GET"]
    health = ["--path", "/health", "--status", "200", "--bytes", str(health_len)]
    n204 = ["--path", "/small", "--status", "204", "--bytes", "0"]
    wl = [("bytes=0", tv, down), ("preflight", tv, pre), ("health", tv, health),
          ("nginx 204", ng, n204)]
    if not tls:
        # Behind a proxy every request names its client.
        wl = [(n, s, a + ["--header", "X-Forwarded-For: 127.0.0.1"]) for n, s, a in wl]
    return wl


def measure_small(loadgen, server, tls, cipher, args, conns, seconds):
    cmd = [loadgen, "--port", str(server.port), "--mode", "small", "--conns", str(conns),
           "--threads", str(SMALL_THREADS), "--seconds", str(seconds)] + args
    if tls:
        cmd += ["--tls", "--cipher", cipher]
    pids = server.pids()
    # The connections are opened and used once before the timed part.
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    p.stdout.readline()
    cpu0 = proc_cpu(pids)
    p.stdin.write("go\n")
    p.stdin.flush()
    res = p.stdout.read()
    p.wait()
    cpu1 = proc_cpu(pids)
    out = json.loads(res.strip().splitlines()[-1])
    if out["failed"]:
        raise RuntimeError("%s small %s failed %d of %d requests" %
                           (server.name, " ".join(args), out["failed"], out["ok"] + out["failed"]))
    return {"rps": out["requests_per_sec"], "cpu_us": (cpu1 - cpu0) / max(out["ok"], 1) * 1e6}


_client_tls = []


def client_connect(port, tls, rcvbuf=0, mss=0):
    """A connection to the server on loopback; with tls, its handshake done
    (the certificate is not checked). rcvbuf: the socket's receive buffer
    (0: the system's); mss: the segment size it announces (0: loopback's
    64 KiB; 1448 is an Ethernet path's, with which the server's socket
    buffers grow as they would over the Internet)."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    if mss:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, mss)
    sock.connect(("127.0.0.1", port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if not tls:
        return sock
    return client_tls_context().wrap_socket(sock, server_hostname="localhost")


def client_tls_context():
    """The clients' TLS context (the certificate is not checked), made once:
    making one reads the system's trust store."""
    if not _client_tls:
        import ssl
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        # A browser's key share, as the load generator sends, whatever the
        # host's OpenSSL configuration prefers.
        ctx.set_ecdh_curve("X25519")
        _client_tls.append(ctx)
    return _client_tls[0]


def get_latency(port, tls, path, headers, want_status):
    """Sends GET path on one keep-alive connection and reads the whole answer;
    returns a function that does that once more and gives the seconds taken."""
    sock = client_connect(port, tls)
    req = ("GET %s HTTP/1.1\r\nHost: localhost\r\n%s\r\n" %
           (path, "".join(h + "\r\n" for h in headers))).encode()
    buf = [b""]

    def once():
        t0 = time.perf_counter()
        sock.sendall(req)
        data = buf[0]
        while b"\r\n\r\n" not in data:
            more = sock.recv(65536)
            if not more:
                raise RuntimeError("fairness: connection closed")
            data += more
        head, _, rest = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        length = 0
        for line in lines[1:]:
            k, _, v = line.partition(":")
            if k.strip().lower() == "content-length":
                length = int(v.strip())
        while len(rest) < length:
            more = sock.recv(65536)
            if not more:
                raise RuntimeError("fairness: connection closed")
            rest += more
        buf[0] = rest[length:]
        took = time.perf_counter() - t0
        if status != want_status:
            raise RuntimeError("fairness: status %d, want %d" % (status, want_status))
        return took

    return once, sock


def fairness(loadgen, server, tls, cipher, small_path, small_headers, small_status,
             samples=200, size=100000000, conns=4):
    """Latency (seconds: p50, p99) of small requests on one keep-alive
    connection while conns connections download size bytes at full speed."""
    once, sock = get_latency(server.port, tls, small_path, small_headers, small_status)
    try:
        once()  # the connection is open and used before the timed part
        cmd = [loadgen, "--port", str(server.port), "--mode", "download",
               "--path", server.path("download", size), "--bytes", str(size),
               "--conns", str(conns), "--requests", str(conns * 1000)]
        if tls:
            cmd += ["--tls", "--cipher", cipher]
        load = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(0.5)  # the downloads are under way
            got = []
            for _ in range(samples):
                got.append(once())
                time.sleep(0.005)
            if load.poll() is not None:
                raise RuntimeError("fairness: %s downloads ended before the samples" % server.name)
        finally:
            load.terminate()
            load.wait()
    finally:
        sock.close()
    got.sort()
    return {"p50": got[len(got) // 2], "p99": got[min(len(got) - 1, (len(got) * 99) // 100)]}


def health_length(port, tls):
    s = client_connect(port, tls)
    s.sendall(b"GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
    data = b""
    while True:
        b = s.recv(65536)
        if not b:
            break
        data += b
    s.close()
    return len(data.split(b"\r\n\r\n", 1)[1])


# How long the idle case waits after the connections have closed before it
# reads what they left: a little longer than tarvelo's memory trim period.
CLOSED_WAIT = 32.0


def idle_memory(loadgen, server, tls, cipher, path, count):
    """Server RSS growth per idle keep-alive connection, each after one
    request, and the growth in MiB that is left CLOSED_WAIT seconds after they
    have all closed."""
    cmd = [loadgen, "--port", str(server.port), "--mode", "idle", "--conns", str(count),
           "--threads", "2", "--path", path, "--bytes", "-1",
           "--status", "204" if server.name == "nginx" else "200"]
    if tls:
        cmd += ["--tls", "--cipher", cipher]
    time.sleep(0.3)
    base = proc_rss_kib(server.pids())
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = p.stdout.readline()
    time.sleep(1.0)
    rss = proc_rss_kib(server.pids())
    p.stdin.close()
    p.wait()
    ready = json.loads(line)
    if ready["failed"]:
        raise RuntimeError("%s idle: %d of %d connections failed" %
                           (server.name, ready["failed"], count))
    time.sleep(CLOSED_WAIT)
    left = proc_rss_kib(server.pids())
    return (rss - base) / count, (left - base) / 1024.0


def slow_upload_memory(server, tls, count, declared=1000000, sent=300000, pause=10.0,
                       hold=21.0):
    """Server RSS growth for count slow uploads held at once: each declares
    `declared` bytes, sends `sent` at once, then one byte every `pause` seconds
    (under the stall limit of either server), from its first bytes to the end
    of the run. The uploads are opened one after the other as fast as the
    server takes them, then held for `hold` seconds with the RSS read every
    second; the highest reading counts. Returns the growth in KiB (all, per
    upload) and the seconds the opening took."""
    import collections
    import ssl
    # Behind a proxy every request names its client.
    xff = "" if tls or server.name == "nginx" else "X-Forwarded-For: 127.0.0.1\r\n"
    head = ("POST %s HTTP/1.1\r\nHost: localhost\r\n%sContent-Length: %d\r\n\r\n" %
            (server.path("slowup", declared), xff, declared)).encode()
    body = b"u" * sent
    due = collections.deque()  # (time of the last send, socket), oldest first

    def send_due(now):
        while due and due[0][0] + pause <= now:
            _, s = due.popleft()
            try:
                s.sendall(b"u")
            except OSError as e:
                raise RuntimeError("%s slow uploads: the server closed an upload: %s" %
                                   (server.name, e))
            due.append((now, s))

    time.sleep(0.3)
    base = proc_rss_kib(server.pids())
    socks = []
    try:
        t0 = time.monotonic()
        for _ in range(count):
            s = client_connect(server.port, tls)
            socks.append(s)
            s.sendall(head + body)
            now = time.monotonic()
            due.append((now, s))
            send_due(now)
        ramp = time.monotonic() - t0
        rss = []
        end = time.monotonic() + hold
        while True:
            now = time.monotonic()
            if now >= end:
                break
            send_due(now)
            time.sleep(min(1.0, end - now))
            rss.append(proc_rss_kib(server.pids()))
        # Every upload is still waiting for the rest of its body.
        for s in socks:
            s.setblocking(False)
            try:
                if s.recv(1):
                    raise RuntimeError("%s slow uploads: an upload was answered early" % server.name)
                raise RuntimeError("%s slow uploads: the server closed an upload" % server.name)
            except (BlockingIOError, ssl.SSLWantReadError):
                pass
    finally:
        for s in socks:
            s.close()
    grown = max(rss) - base
    return {"kib": grown, "per_upload": grown / count, "ramp": ramp}


def slow_download_memory(server, tls, count, size=100000000, chunk=32768, pause=1.0, hold=20.0):
    """Server RSS growth for count slow downloads held at once: each asks
    for `size` bytes and then reads `chunk` bytes every `pause` seconds (32 KB/s,
    a slow mobile line, whose 256 KiB writes finish well within the stall
    limit), through a 64 KiB receive buffer. Opened one after the other, then
    held for `hold` seconds with the RSS read every second; the highest
    reading counts. Returns the growth in KiB (all, per download) and the
    seconds the opening took."""
    import ssl
    xff = "" if tls or server.name == "nginx" else "X-Forwarded-For: 127.0.0.1\r\n"
    head = ("GET %s HTTP/1.1\r\nHost: localhost\r\n%s\r\n" %
            (server.path("download", size), xff)).encode()
    got = {}

    def read_some(s):
        want = chunk
        try:
            while want > 0:
                b = s.recv(min(want, 16384))
                if not b:
                    raise RuntimeError("%s slow downloads: the server closed a download" %
                                       server.name)
                if s not in got:
                    if not b.startswith(b"HTTP/1.1 200"):
                        raise RuntimeError("%s slow downloads: %r" % (server.name, b[:40]))
                    got[s] = 0
                got[s] += len(b)
                want -= len(b)
        except (BlockingIOError, ssl.SSLWantReadError):
            pass

    time.sleep(0.3)
    base = proc_rss_kib(server.pids())
    socks = []
    try:
        t0 = time.monotonic()
        for _ in range(count):
            s = client_connect(server.port, tls, rcvbuf=65536, mss=1448)
            s.sendall(head)
            s.setblocking(False)
            socks.append(s)
        ramp = time.monotonic() - t0
        rss = []
        end = time.monotonic() + hold
        while time.monotonic() < end:
            tick = time.monotonic()
            for s in socks:
                read_some(s)
            rss.append(proc_rss_kib(server.pids()))
            time.sleep(max(0.0, pause - (time.monotonic() - tick)))
        if len(got) < count:
            raise RuntimeError("%s slow downloads: %d of %d answered" %
                               (server.name, len(got), count))
    finally:
        for s in socks:
            s.close()
    grown = max(rss) - base
    return {"kib": grown, "per_download": grown / count, "ramp": ramp,
            "mb_each": sum(got.values()) / count / 1e6}


# The hellos of the stalled handshakes: a browser's size, and the longest
# one record holds, which is what a client that means to cost the server
# the most would send half of.
STALLED_HELLOS = (("browser's", 0), ("longest", 16384))


def stalled_handshake_memory(server, count, declared=0, hold=2.0):
    """Server RSS growth per TLS connection whose client sent the first half
    of its hello and then nothing (until the handshake time limit ends it):
    count of them opened one after the other and held for `hold` seconds.
    With `declared`, the hello's record claims that many bytes (the real
    hello, then filler), of which the client sends half. Returns KiB per
    connection."""
    import ssl
    into, out = ssl.MemoryBIO(), ssl.MemoryBIO()
    try:
        client_tls_context().wrap_bio(into, out, server_hostname="localhost").do_handshake()
    except ssl.SSLWantReadError:
        pass
    hello = out.read()
    if declared:
        body = hello[5:] + b"\0" * (declared - len(hello) + 5)
        hello = hello[:3] + declared.to_bytes(2, "big") + body
    time.sleep(0.3)
    base = proc_rss_kib(server.pids())
    socks = []
    try:
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", server.port))
            s.sendall(hello[:len(hello) // 2])
            socks.append(s)
        time.sleep(hold)
        rss = proc_rss_kib(server.pids())
        for s in socks:
            s.setblocking(False)
            try:
                if not s.recv(1):
                    raise RuntimeError("%s stalled handshakes: one was closed" % server.name)
            except BlockingIOError:
                pass
    finally:
        for s in socks:
            s.close()
    return (rss - base) / count


def soak(loadgen, server, tls, cipher, seconds, small_args, reload_every=0.0):
    """Server RSS (KiB), read every second while a churning mix runs for
    `seconds`: 1 MB downloads each on a new connection (TLS: a handshake
    each), 1 MB uploads and 10 MB downloads on kept-alive connections, and
    small requests on 64 more. With reload_every, the server is sent SIGHUP
    that often (own-certificate mode: a new certificate object each time).
    Returns the readings as (seconds, KiB) and what the mix moved."""
    base = [loadgen, "--port", str(server.port)] + (["--tls", "--cipher", cipher] if tls else [])
    secs = ["--seconds", str(seconds)]
    jobs = [
        transfer_cmd(loadgen, server, tls, cipher, "download", 1000000, 16) + ["--close"],
        transfer_cmd(loadgen, server, tls, cipher, "upload", 1000000, 16),
        transfer_cmd(loadgen, server, tls, cipher, "download", 10000000, 4),
    ]
    time.sleep(0.3)
    readings = [(0.0, proc_rss_kib(server.pids()))]
    small = subprocess.Popen(base + ["--mode", "small", "--conns", "64", "--threads", "1"] + secs +
                             small_args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    small.stdout.readline()  # its connections are open
    small.stdin.write("go\n")
    small.stdin.flush()
    procs = [subprocess.Popen(j + secs, stdout=subprocess.PIPE, text=True) for j in jobs]
    t0 = time.monotonic()
    next_reload = reload_every
    while any(p.poll() is None for p in procs + [small]):
        time.sleep(1.0)
        now = time.monotonic() - t0
        readings.append((now, proc_rss_kib(server.pids())))
        if reload_every and now >= next_reload:
            server.proc.send_signal(signal.SIGHUP)
            next_reload += reload_every
    moved, requests = 0, 0
    for p in procs + [small]:
        out = json.loads(p.stdout.read().strip().splitlines()[-1])
        if out["failed"]:
            raise RuntimeError("%s soak: %d requests failed" % (server.name, out["failed"]))
        moved += out["bytes"]
        requests += out["ok"]
    return {"readings": readings, "bytes": moved, "requests": requests}


def soak_figures(r):
    """RSS in MiB at the start, after a tenth of the run, at its middle and
    end, the highest, and the growth from the middle to the end in KiB per
    minute."""
    rs = r["readings"]
    end = rs[-1][0]

    def at(t):
        return min(rs, key=lambda x: abs(x[0] - t))

    mid = at(end / 2)
    per_min = (rs[-1][1] - mid[1]) / max((rs[-1][0] - mid[0]) / 60.0, 1e-9)
    return {"start": rs[0][1] / 1024, "warm": at(end / 10)[1] / 1024, "mid": mid[1] / 1024,
            "end": rs[-1][1] / 1024, "peak": max(x[1] for x in rs) / 1024,
            "kib_per_min": per_min}


def startup_ms(binary, keys, cert, key, tls, workdir, reps=5):
    """Milliseconds from starting the process to its "listening" record."""
    times = []
    for _ in range(reps):
        t0 = time.monotonic()
        t = Tarvelo(binary, keys, cert, key, tls, workdir, log_level="info", wait=False)
        try:
            for line in t.proc.stdout:
                if b'"msg":"listening"' in line:
                    times.append((time.monotonic() - t0) * 1e3)
                    break
            else:
                raise RuntimeError("tarvelo ended before listening")
        finally:
            t.stop()
    return statistics.median(times)


def uptime():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    # A SIGTERM ends the run like ^C does: the servers are stopped on the way out.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "bench"))
    ap.add_argument("--sections",
                    default="transfers,small,fairness,share,connections,concurrent,idle,slowup,"
                            "slowdown,handshakes,soak,startup",
                    help="which parts to run (comma-separated)")
    ap.add_argument("--sizes", default="1000000,10000000,100000000")
    ap.add_argument("--conns", default="1,8,64")
    ap.add_argument("--modes", default="plain,tls")
    ap.add_argument("--directions", default="download,upload")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--bytes", type=float, default=2e9, help="bytes moved per measurement")
    ap.add_argument("--cipher", default="TLS_AES_128_GCM_SHA256")
    ap.add_argument("--small-conns", type=int, default=256,
                    help="keep-alive connections of the small-request runs")
    ap.add_argument("--small-seconds", type=float, default=3)
    ap.add_argument("--concurrent", type=int, default=1000,
                    help="simultaneous transfers of the concurrency run")
    ap.add_argument("--idle", type=int, default=10000, help="idle connections for the memory figure")
    ap.add_argument("--slow-uploads", type=int, default=10000,
                    help="slow uploads held at once for the memory figure")
    ap.add_argument("--slow-downloads", type=int, default=1000,
                    help="slow downloads held at once for the memory figure")
    ap.add_argument("--stalled-handshakes", type=int, default=2000,
                    help="TLS connections held with half a hello, for the memory figure")
    ap.add_argument("--share-conns", default="64,1000",
                    help="connections of the share section, each moving 10 MB transfers "
                         "(comma-separated: one case each)")
    ap.add_argument("--share-seconds", type=float, default=10)
    ap.add_argument("--soak-seconds", type=float, default=120,
                    help="length of the soak section's mixed load, per server and mode")
    ap.add_argument("--baseline", metavar="BUILD",
                    help="another build tree whose tarvelo runs too, as \"before\" (transfers, "
                         "small requests and the memory cases), for before/after figures from "
                         "one run")
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--pin", choices=("auto", "off"), default="auto",
                    help="auto: with %d CPUs or more, run both servers on %d of them and the load "
                         "generators on the rest; off: share all" % (NGINX_WORKERS + 2,
                                                                     NGINX_WORKERS))
    ap.add_argument("--small-threads", type=int, default=0,
                    help="load generator threads for small requests (default: 1 when the CPUs "
                         "are shared, else %d)" % (2 * NGINX_WORKERS))
    a = ap.parse_args()
    if a.quick:
        a.sizes, a.conns, a.reps, a.bytes, a.idle = "10000000", "1,8", 1, 5e8, 1000
        a.slow_uploads, a.slow_downloads, a.stalled_handshakes = 1000, 200, 500
        a.small_seconds, a.concurrent = 2, 200
        a.soak_seconds, a.share_seconds, a.share_conns = 20, 3, "64"
    sections = set(a.sections.split(","))
    binary = os.path.join(a.build, "src", "main", "tarvelo")
    loadgen = os.path.join(a.build, "bench", "loadgen", "tarvelo-loadgen")
    for p in (binary, loadgen):
        if not os.access(p, os.X_OK):
            sys.exit("compare.py: %s not built (cmake -S . -B %s -DCMAKE_BUILD_TYPE=Release && "
                     "cmake --build %s --target tarvelo tarvelo-loadgen)" % (p, a.build, a.build))
    # The servers and the load generator inherit the limit; nginx's workers
    # take it from worker_rlimit_nofile.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    share_conns = [int(x) for x in a.share_conns.split(",")]
    need = max(a.idle if "idle" in sections else 0,
               a.slow_uploads if "slowup" in sections else 0,
               a.slow_downloads if "slowdown" in sections else 0,
               a.stalled_handshakes if "handshakes" in sections else 0,
               max(share_conns) if "share" in sections else 0) + 100
    if hard < need:
        sys.exit("compare.py: %d connections need an open-file limit of %d, the hard limit is "
                 "%d (raise it, or lower --idle / --slow-uploads)" % (need - 100, need, hard))
    sizes = [int(x) for x in a.sizes.split(",")]
    conns = [int(x) for x in a.conns.split(",")]
    work = tempfile.mkdtemp(prefix="tarvelo-bench-")
    os.chmod(work, 0o755)  # nginx's workers run as "nobody" when started by root
    rows, small, conc, idle, slow, start, fair, soaks, shares = ([], [], [], [], [], [], [], [],
                                                                 [])
    newconns, slowdown, stalled = [], [], []
    placement = place(a.pin, a.small_threads)
    print(placement, flush=True)
    load = [uptime()]
    try:
        keys = Keys(work)
        cert, key = make_cert(work)
        for mode in a.modes.split(","):
            tls = mode == "tls"
            if sections & {"transfers", "small", "fairness", "share", "connections",
                           "concurrent"}:
                tv = Tarvelo(binary, keys, cert, key, tls, work)
                extra = ([1000000] + ([100000000] if "fairness" in sections else []) +
                         ([10000000] if "share" in sections else []) +
                         ([0] if "connections" in sections else []))
                ng = Nginx(sizes + extra, cert, key, tls, work, a.cipher)
                before = None
                if a.baseline:
                    before = Tarvelo(os.path.join(a.baseline, "src", "main", "tarvelo"), keys, cert,
                                     key, tls, work, name="before")
                servers = [x for x in (tv, before, ng) if x]
                try:
                    if "transfers" in sections:
                        for direction in a.directions.split(","):
                            for size in sizes:
                                for c in conns:
                                    got = {srv.name: [] for srv in servers}
                                    for _ in range(a.reps):  # interleaved
                                        for srv in servers:
                                            got[srv.name].append(measure(loadgen, srv, tls, a.cipher,
                                                                         direction, size, c, a.bytes))
                                    med = {k: {m: statistics.median(r[m] for r in v)
                                               for m in ("gbps", "cpu_per_gib")}
                                           for k, v in got.items()}
                                    row = (mode, direction, size, c, med["tarvelo"], med["nginx"],
                                           med.get("before"))
                                    rows.append(row)
                                    print_row(row, flush=True)
                    if "small" in sections:
                        wl = small_workloads(tv, ng, health_length(tv.port, tls), tls)
                        if before:
                            wl += [("before " + n, before, args) for n, srv, args in wl if srv is tv]
                        got = {name: [] for name, _, _ in wl}
                        for _ in range(a.reps):  # interleaved
                            for name, srv, args in wl:
                                got[name].append(measure_small(loadgen, srv, tls, a.cipher, args,
                                                               a.small_conns, a.small_seconds))
                        for name, _, _ in wl:
                            r = {m: statistics.median(x[m] for x in got[name])
                                 for m in ("rps", "cpu_us")}
                            small.append((mode, name, r))
                            print("%-5s small %-10s %8.0f req/s %6.1f us CPU/request" %
                                  (mode, name, r["rps"], r["cpu_us"]), flush=True)
                    if "fairness" in sections:
                        # Behind a proxy every request names its client.
                        xff = [] if tls else ["X-Forwarded-For: 127.0.0.1"]
                        got = {"tarvelo": [], "nginx": []}
                        for _ in range(a.reps):  # interleaved
                            got["tarvelo"].append(fairness(loadgen, tv, tls, a.cipher,
                                                           tv.path("download", 0), xff, 200))
                            got["nginx"].append(fairness(loadgen, ng, tls, a.cipher, "/small", [],
                                                         204))
                        for name, v in got.items():
                            r = {m: statistics.median(x[m] for x in v) for m in ("p50", "p99")}
                            fair.append((mode, name, r))
                            print("%-5s fairness %-7s p50 %.3f ms p99 %.3f ms" %
                                  (mode, name, r["p50"] * 1e3, r["p99"] * 1e3), flush=True)
                    if "share" in sections:
                        for crowd, direction in itertools.product(share_conns,
                                                                  a.directions.split(",")):
                            got = {"tarvelo": [], "nginx": []}
                            for _ in range(a.reps):  # interleaved
                                for srv in (tv, ng):
                                    got[srv.name].append(share(loadgen, srv, tls, a.cipher,
                                                               direction, 10000000, crowd,
                                                               a.share_seconds))
                            for name, v in got.items():
                                r = {m: statistics.median(x[m] for x in v)
                                     for m in ("gbps", "jain", "least_mbps", "most_mbps",
                                               "first_max_s", "client_idle")}
                                r["failed"] = sum(x["failed"] for x in v)
                                shares.append((mode, crowd, direction, name, r))
                                print("%-5s share %5d %-8s %-7s %.2f GB/s, one connection %.0f to "
                                      "%.0f MB/s, Jain %.4f, last first transfer at %.2f s, "
                                      "%d failed, load generator CPUs %.0f%% idle" %
                                      (mode, crowd, direction, name, r["gbps"], r["least_mbps"],
                                       r["most_mbps"], r["jain"], r["first_max_s"], r["failed"],
                                       r["client_idle"]), flush=True)
                    if "connections" in sections:
                        got = {srv.name: [] for srv in servers}
                        for _ in range(a.reps):  # interleaved
                            for srv in servers:
                                got[srv.name].append(new_connections(loadgen, srv, tls, a.cipher,
                                                                     64, a.small_seconds))
                        for name, v in got.items():
                            r = {m: statistics.median(x[m] for x in v) for m in ("per_sec", "cpu_us")}
                            newconns.append((mode, name, r))
                            print("%-5s new connections %-7s %.0f a second, %.1f us of CPU each" %
                                  (mode, name, r["per_sec"], r["cpu_us"]), flush=True)
                    if "concurrent" in sections:
                        for direction in a.directions.split(","):
                            r = measure(loadgen, tv, tls, a.cipher, direction, 1000000, a.concurrent,
                                        a.concurrent * 2e6)
                            conc.append((mode, direction, r))
                            print("%-5s %d concurrent %s transfers of 1 MB: no error, %.2f GB/s" %
                                  (mode, a.concurrent, direction, r["gbps"]), flush=True)
                finally:
                    for srv in servers:
                        srv.stop()
            # Memory is read on fresh servers of its own, one at a time: memory
            # that earlier cases freed and the allocator kept would hide growth.
            def fresh(kind, files=()):
                """A fresh server: tarvelo, the --baseline build's ("before"), or
                nginx serving files of the given sizes."""
                if kind == "tarvelo":
                    return Tarvelo(binary, keys, cert, key, tls, work)
                if kind == "before":
                    return Tarvelo(os.path.join(a.baseline, "src", "main", "tarvelo"), keys, cert,
                                   key, tls, work, name="before")
                return Nginx(list(files), cert, key, tls, work, a.cipher, reuseport=True)

            # The memory cases run the --baseline build too.
            kinds = ("tarvelo", "before", "nginx") if a.baseline else ("tarvelo", "nginx")

            if "idle" in sections:
                for kind in kinds:
                    path = "/small" if kind == "nginx" else "/health"
                    srv = fresh(kind)
                    try:
                        kib, left = idle_memory(loadgen, srv, tls, a.cipher, path, a.idle)
                    finally:
                        srv.stop()
                    idle.append((mode, kind, (kib, left)))
                    print("%-5s %s: %d idle connections, %.1f KiB each, %.1f MiB left %.0f s "
                          "after they closed" % (mode, kind, a.idle, kib, left, CLOSED_WAIT),
                          flush=True)
            if "slowup" in sections:
                for kind in kinds:
                    srv = fresh(kind)
                    try:
                        r = slow_upload_memory(srv, tls, a.slow_uploads)
                    finally:
                        srv.stop()
                    slow.append((mode, kind, r))
                    print("%-5s %s: %d slow uploads (opened in %.1f s), RSS +%.1f MiB, "
                          "%.1f KiB each" % (mode, kind, a.slow_uploads, r["ramp"],
                                             r["kib"] / 1024, r["per_upload"]), flush=True)
            if "slowdown" in sections:
                for kind in kinds:
                    srv = fresh(kind, files=[100000000])
                    try:
                        r = slow_download_memory(srv, tls, a.slow_downloads)
                    finally:
                        srv.stop()
                    slowdown.append((mode, kind, r))
                    print("%-5s %s: %d slow downloads (opened in %.1f s, %.2f MB read each), "
                          "RSS +%.1f MiB, %.1f KiB each" %
                          (mode, kind, a.slow_downloads, r["ramp"], r["mb_each"],
                           r["kib"] / 1024, r["per_download"]), flush=True)
            if "handshakes" in sections and tls:
                for hello, declared in STALLED_HELLOS:
                    for kind in kinds:
                        srv = fresh(kind)
                        try:
                            kib = stalled_handshake_memory(srv, a.stalled_handshakes, declared)
                        finally:
                            srv.stop()
                        stalled.append((hello, kind, kib))
                        print("tls   %s: %d stalled handshakes (half of the %s hello), "
                              "%.1f KiB each" % (kind, a.stalled_handshakes, hello, kib),
                              flush=True)
            if "soak" in sections:
                for kind in ("tarvelo", "nginx"):
                    if kind == "tarvelo":
                        srv = fresh(kind)
                        # Behind a proxy every request names its client.
                        args = ["--path", srv.path("download", 0), "--status", "200",
                                "--bytes", "0"]
                        if not tls:
                            args += ["--header", "X-Forwarded-For: 127.0.0.1"]
                    else:
                        srv = Nginx([1000000, 10000000], cert, key, tls, work, a.cipher,
                                    reuseport=True)
                        args = ["--path", "/small", "--status", "204", "--bytes", "0"]
                    try:
                        r = soak(loadgen, srv, tls, a.cipher, a.soak_seconds, args,
                                 reload_every=10.0 if kind == "tarvelo" and tls else 0.0)
                    finally:
                        srv.stop()
                    f = soak_figures(r)
                    soaks.append((mode, kind, f, r))
                    print("%-5s %s soak %.0f s: RSS %.1f -> %.1f (a tenth in) -> %.1f (middle) -> "
                          "%.1f MiB (end), peak %.1f, %+.0f KiB/min over the second half; "
                          "%d requests, %.1f GB" %
                          (mode, kind, a.soak_seconds, f["start"], f["warm"], f["mid"], f["end"],
                           f["peak"], f["kib_per_min"], r["requests"], r["bytes"] / 1e9),
                          flush=True)
            if "startup" in sections:
                ms = startup_ms(binary, keys, cert, key, tls, work)
                start.append((mode, ms))
                print("%-5s start-up to \"listening\": %.1f ms" % (mode, ms), flush=True)
            load.append(uptime())
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("\nload average (1, 5, 15 min) along the run: " + "; ".join(load))
    print(placement)
    if rows:
        print()
        if a.baseline:
            print("| mode | direction | size | conns | tarvelo GB/s | nginx GB/s | tarvelo s/GiB | "
                  "nginx s/GiB | cpu ratio | before s/GiB | after/before |")
            print("|---|---|---|---|---|---|---|---|---|---|---|")
        else:
            print("| mode | direction | size | conns | tarvelo GB/s | nginx GB/s | tarvelo s/GiB | "
                  "nginx s/GiB | cpu ratio |")
            print("|---|---|---|---|---|---|---|---|---|")
        for r in rows:
            print_row(r, table=True)
    if small:
        print("\nSmall requests, %d keep-alive connections, median of %d runs of %g s:\n" %
              (a.small_conns, a.reps, a.small_seconds))
        print("| mode | request | req/s | server CPU µs/request | rate vs nginx 204 |")
        print("|---|---|---|---|---|")
        for mode, name, r in small:
            ref = [x for m, n, x in small if m == mode and n == "nginx 204"][0]
            print("| %s | %s | %.0f | %.1f | %.2f |" % (mode, name, r["rps"], r["cpu_us"],
                                                         r["rps"] / ref["rps"]))
    if fair:
        print("\nLatency of small requests on one keep-alive connection while 4 connections "
              "download 100 MB (200 samples, median of %d runs):\n" % a.reps)
        print("| mode | server | p50 ms | p99 ms |")
        print("|---|---|---|---|")
        for mode, name, r in fair:
            print("| %s | %s | %.3f | %.3f |" % (mode, name, r["p50"] * 1e3, r["p99"] * 1e3))
    if shares:
        print("\nKept-alive connections, opened at once, each moving 10 MB transfers for %g s "
              "(median of %d runs; failed requests summed over them):\n" %
              (a.share_seconds, a.reps))
        print("| mode | connections | direction | server | GB/s | least MB/s of one connection | "
              "most MB/s | Jain's index | last first transfer s | failed | load generator "
              "CPUs idle % |")
        print("|---|---|---|---|---|---|---|---|---|---|---|")
        for mode, crowd, direction, name, r in shares:
            print("| %s | %d | %s | %s | %.2f | %.0f | %.0f | %.4f | %.2f | %d | %.0f |" %
                  (mode, crowd, direction, name, r["gbps"], r["least_mbps"], r["most_mbps"],
                   r["jain"], r["first_max_s"], r["failed"], r["client_idle"]))
    if newconns:
        print("\nNew connections, each with one request (a download of nothing) and closed "
              "after it, from 64 load generator threads for %g s (median of %d runs):\n" %
              (a.small_seconds, a.reps))
        print("| mode | server | connections a second | server CPU µs per connection |")
        print("|---|---|---|---|")
        for mode, name, r in newconns:
            print("| %s | %s | %.0f | %.1f |" % (mode, name, r["per_sec"], r["cpu_us"]))
    if conc:
        print()
        for mode, direction, r in conc:
            print("%s: %d concurrent %s transfers of 1 MB, every response checked: no error" %
                  (mode, a.concurrent, direction))
    if idle:
        print("\nMemory per idle keep-alive connection (%d connections, one request each), and "
              "the RSS growth left %.0f s after they all closed:\n" % (a.idle, CLOSED_WAIT))
        # With --baseline, the build before beside tarvelo.
        shown = [k for k in ("tarvelo", "before", "nginx") if any(n == k for _, n, _ in idle)]
        print("| mode | %s | %s |" % (" | ".join("%s KiB" % k for k in shown),
                                       " | ".join("%s MiB left" % k for k in shown)))
        print("|---|" + "---|" * (2 * len(shown)))
        nan = (float("nan"), float("nan"))
        for mode in a.modes.split(","):
            v = {n: k for m, n, k in idle if m == mode}
            got = [v.get(k, nan) for k in shown]
            print("| %s | %s | %s |" % (mode, " | ".join("%.1f" % g[0] for g in got),
                                        " | ".join("%.1f" % g[1] for g in got)))
    if slow:
        print("\nMemory per slow upload (%d uploads held at once; each declared 1 MB, sent 300 KB "
              "at once, then a byte every 10 s; fresh servers):\n" % a.slow_uploads)
        shown = [k for k in ("tarvelo", "before", "nginx") if any(n == k for _, n, _ in slow)]
        print("| mode | %s |" % " | ".join("%s RSS growth MiB | %s KiB per upload" % (k, k)
                                             for k in shown))
        print("|---|" + "---|" * (2 * len(shown)))
        nan = {"kib": float("nan"), "per_upload": float("nan")}
        for mode in a.modes.split(","):
            v = {n: r for m, n, r in slow if m == mode}
            got = [v.get(k, nan) for k in shown]
            print("| %s | %s |" % (mode, " | ".join("%.1f | %.1f" % (g["kib"] / 1024,
                                                                    g["per_upload"])
                                                    for g in got)))
    if slowdown:
        print("\nMemory per slow download (%d downloads of 100 MB held at once, each read at "
              "32 KB/s through a 64 KiB receive buffer; fresh servers):\n" % a.slow_downloads)
        print("| mode | server | RSS growth MiB | KiB per download |")
        print("|---|---|---|---|")
        for mode, kind, r in slowdown:
            print("| %s | %s | %.1f | %.1f |" % (mode, kind, r["kib"] / 1024, r["per_download"]))
    if stalled:
        print("\nMemory per stalled TLS handshake (%d connections, each client sent half of its "
              "hello and then nothing: a browser's hello, or one whose record claims 16 KiB; "
              "fresh servers):\n" % a.stalled_handshakes)
        print("| hello | server | KiB per connection |")
        print("|---|---|---|")
        for hello, kind, kib in stalled:
            print("| %s | %s | %.1f |" % (hello, kind, kib))
    if soaks:
        print("\nMemory under a churning mix for %g s (1 MB downloads on new connections, 1 MB "
              "uploads and 10 MB downloads kept alive, small requests on 64 connections; fresh "
              "servers; tarvelo over TLS reloaded with SIGHUP every 10 s):\n" % a.soak_seconds)
        print("| mode | server | RSS start MiB | a tenth in | middle | end | peak | "
              "second half KiB/min | requests | GB moved |")
        print("|---|---|---|---|---|---|---|---|---|---|")
        for mode, kind, f, r in soaks:
            print("| %s | %s | %.1f | %.1f | %.1f | %.1f | %.1f | %+.0f | %d | %.1f |" %
                  (mode, kind, f["start"], f["warm"], f["mid"], f["end"], f["peak"],
                   f["kib_per_min"], r["requests"], r["bytes"] / 1e9))
    if start:
        print()
        for mode, ms in start:
            print("start-up to \"listening\" (%s, keys-url off): %.1f ms (median of 5)" % (mode, ms))


def print_row(r, table=False, flush=False):
    mode, direction, size, c, t, n, b = r
    ratio = t["cpu_per_gib"] / n["cpu_per_gib"] if n["cpu_per_gib"] > 0 else float("nan")
    if table:
        line = "| %s | %s | %d | %d | %.2f | %.2f | %.3f | %.3f | %.2f |" % (
            mode, direction, size, c, t["gbps"], n["gbps"], t["cpu_per_gib"], n["cpu_per_gib"], ratio)
        if b:
            line += " %.3f | %.2f |" % (b["cpu_per_gib"], t["cpu_per_gib"] / b["cpu_per_gib"])
        print(line)
    else:
        line = ("%-5s %-8s %10d x%-3d tarvelo %.2f GB/s %.3f s/GiB | nginx %.2f GB/s %.3f s/GiB | "
                "ratio %.2f" % (mode, direction, size, c, t["gbps"], t["cpu_per_gib"], n["gbps"],
                                n["cpu_per_gib"], ratio))
        if b:
            line += " | before %.3f s/GiB, after/before %.2f" % (
                b["cpu_per_gib"], t["cpu_per_gib"] / b["cpu_per_gib"])
        print(line, flush=flush)


if __name__ == "__main__":
    main()
