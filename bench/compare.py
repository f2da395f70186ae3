#!/usr/bin/env python3
"""Throughput and cost of tarvelo beside nginx, on loopback.

Runs the real tarvelo binary (behind-proxy mode for plain HTTP, own-certificate
mode for TLS) and nginx configured for the same workload (a static file of the
requested size; a POST location that discards the body), interleaved, and
prints throughput and server CPU seconds per GiB moved with the ratios
tarvelo/nginx. Every response is checked by tarvelo-loadgen.

    bench/compare.py                      # the full table
    bench/compare.py --quick              # a short run
    bench/compare.py --sizes 10000000 --conns 1,8 --reps 3 --modes plain

Needs a built tree (default build/bench, made with -DCMAKE_BUILD_TYPE=Release)
holding src/main/tarvelo and bench/loadgen/tarvelo-loadgen; nginx and openssl
from Debian's packages.
"""
import argparse
import base64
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
CLK = os.sysconf("SC_CLK_TCK")
GIB = float(1 << 30)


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
    """utime+stime seconds of the given processes (threads included)."""
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total / CLK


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

    def __init__(self, binary, keys, cert, key, tls, workdir):
        self.port = free_port()
        args = [binary, "--domain", "localhost", "--keys-url", "off",
                "--public-key", keys.line, "--log-level", "warn",
                "--max-download-bytes", str(10 ** 12), "--max-upload-bytes", str(10 ** 12),
                "--ip-concurrency", "100000", "--ip-rate", "1e9", "--ip-burst", "1000000000",
                "--ip-bytes-per-hour", str(10 ** 18), "--cert-cache-dir", workdir]
        if tls:
            args += ["--cert", cert, "--key", key, "--https-listen", "127.0.0.1:%d" % self.port]
        else:
            args += ["--behind-proxy", "--listen", "127.0.0.1:%d" % self.port]
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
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


NGINX_CONF = """worker_processes 2;
pid %(d)s/nginx.pid;
error_log %(d)s/error.log;
daemon off;
worker_rlimit_nofile 100000;
events { worker_connections 20000; }
http {
  access_log off;
  sendfile on; tcp_nopush on; tcp_nodelay on; keepalive_requests 1000000;
  client_body_temp_path %(d)s/body; proxy_temp_path %(d)s/proxy;
  fastcgi_temp_path %(d)s/fcgi; uwsgi_temp_path %(d)s/uwsgi; scgi_temp_path %(d)s/scgi;
  server {
    %(listen)s
    %(ssl)s
    root %(www)s;
    client_max_body_size 0;
    location /up { return 200 '{"bytes":0}'; }
    location /small { return 204; }
  }
}
"""


class Nginx:
    name = "nginx"

    def __init__(self, sizes, cert, key, tls, workdir, cipher):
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
        listen = "listen 127.0.0.1:%d%s;" % (self.port, " ssl" if tls else "")
        ssl = ""
        if tls:
            ssl = ("ssl_certificate %s;\n    ssl_certificate_key %s;\n    "
                   "ssl_protocols TLSv1.2 TLSv1.3;\n    ssl_conf_command Ciphersuites %s;"
                   % (cert, key, cipher))
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF % {"d": self.dir, "listen": listen, "ssl": ssl, "www": www})
        self.proc = subprocess.Popen(["nginx", "-c", conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        wait_port(self.port, self.proc)
        time.sleep(0.2)

    def pids(self):
        return [self.proc.pid] + children(self.proc.pid)

    def path(self, direction, size):
        return "/f%d" % size if direction == "download" else "/up"

    def stop(self):
        self.proc.send_signal(signal.SIGQUIT)
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def measure(loadgen, server, tls, cipher, direction, size, conns, target_bytes):
    requests = max(conns * 2, int(target_bytes // max(size, 1)))
    cmd = [loadgen, "--port", str(server.port), "--mode", direction,
           "--path", server.path(direction, size), "--bytes", str(size),
           "--conns", str(conns), "--requests", str(requests)]
    if tls:
        cmd += ["--tls", "--cipher", cipher]
    if direction == "upload" and server.name == "nginx":
        cmd += ["--no-body-check"]  # nginx answers a fixed body
    pids = server.pids()
    cpu0 = proc_cpu(pids)
    res = subprocess.run(cmd, capture_output=True, text=True)
    cpu1 = proc_cpu(pids)
    out = json.loads(res.stdout.strip().splitlines()[-1])
    if out["failed"]:
        raise RuntimeError("%s %s failed %d of %d requests" %
                           (server.name, direction, out["failed"], requests))
    return {"gbps": out["bytes_per_sec"] / 1e9, "cpu_per_gib": (cpu1 - cpu0) / (out["bytes"] / GIB)}


def idle_memory(binary, keys, workdir, count):
    """RSS growth per idle keep-alive connection (after one request each)."""
    t = Tarvelo(binary, keys, None, None, False, workdir)
    try:
        time.sleep(0.3)
        base = proc_rss_kib(t.pids())
        socks = []
        req = ("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n").encode()
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", t.port))
            s.sendall(req)
            socks.append(s)
        for s in socks:
            s.recv(4096)
        time.sleep(0.5)
        rss = proc_rss_kib(t.pids())
        for s in socks:
            s.close()
        return (rss - base) / count
    finally:
        t.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "bench"))
    ap.add_argument("--sizes", default="1000000,10000000,100000000")
    ap.add_argument("--conns", default="1,8,64")
    ap.add_argument("--modes", default="plain,tls")
    ap.add_argument("--directions", default="download,upload")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--bytes", type=float, default=2e9, help="bytes moved per measurement")
    ap.add_argument("--cipher", default="TLS_AES_128_GCM_SHA256")
    ap.add_argument("--idle", type=int, default=10000, help="idle connections for the memory figure (0: skip)")
    ap.add_argument("--quick", action="store_true")
    a = ap.parse_args()
    if a.quick:
        a.sizes, a.conns, a.reps, a.bytes, a.idle = "10000000", "1,8", 1, 5e8, 1000
    binary = os.path.join(a.build, "src", "main", "tarvelo")
    loadgen = os.path.join(a.build, "bench", "loadgen", "tarvelo-loadgen")
    for p in (binary, loadgen):
        if not os.access(p, os.X_OK):
            sys.exit("compare.py: %s not built (cmake -S . -B %s -DCMAKE_BUILD_TYPE=Release && "
                     "cmake --build %s)" % (p, a.build, a.build))
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    sizes = [int(x) for x in a.sizes.split(",")]
    conns = [int(x) for x in a.conns.split(",")]
    work = tempfile.mkdtemp(prefix="tarvelo-bench-")
    os.chmod(work, 0o755)  # nginx's workers run as "nobody" when started by root
    rows = []
    try:
        keys = Keys(work)
        cert, key = make_cert(work)
        for mode in a.modes.split(","):
            tls = mode == "tls"
            tv = Tarvelo(binary, keys, cert, key, tls, work)
            ng = Nginx(sizes, cert, key, tls, work, a.cipher)
            try:
                for direction in a.directions.split(","):
                    for size in sizes:
                        for c in conns:
                            got = {"tarvelo": [], "nginx": []}
                            for _ in range(a.reps):  # interleaved
                                for srv in (tv, ng):
                                    got[srv.name].append(measure(loadgen, srv, tls, a.cipher,
                                                                 direction, size, c, a.bytes))
                            med = {k: {m: statistics.median(r[m] for r in v)
                                       for m in ("gbps", "cpu_per_gib")} for k, v in got.items()}
                            row = (mode, direction, size, c, med["tarvelo"], med["nginx"])
                            rows.append(row)
                            print_row(row, flush=True)
            finally:
                tv.stop()
                ng.stop()
        idle = idle_memory(binary, keys, work, a.idle) if a.idle else None
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print()
    print("| mode | direction | size | conns | tarvelo GB/s | nginx GB/s | tarvelo s/GiB | nginx s/GiB | cpu ratio |")
    print("|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        print_row(r, table=True)
    if idle is not None:
        print("\nidle keep-alive connections: %d, server memory per connection: %.1f KiB" % (a.idle, idle))


def print_row(r, table=False, flush=False):
    mode, direction, size, c, t, n = r
    ratio = t["cpu_per_gib"] / n["cpu_per_gib"] if n["cpu_per_gib"] > 0 else float("nan")
    if table:
        print("| %s | %s | %d | %d | %.2f | %.2f | %.3f | %.3f | %.2f |" %
              (mode, direction, size, c, t["gbps"], n["gbps"], t["cpu_per_gib"], n["cpu_per_gib"], ratio))
    else:
        print("%-5s %-8s %10d x%-3d tarvelo %.2f GB/s %.3f s/GiB | nginx %.2f GB/s %.3f s/GiB | ratio %.2f" %
              (mode, direction, size, c, t["gbps"], t["cpu_per_gib"], n["gbps"], n["cpu_per_gib"], ratio),
              flush=flush)


if __name__ == "__main__":
    main()
