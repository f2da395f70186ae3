#!/usr/bin/env python3
"""Instructions per small request, counted by callgrind.

Runs tarvelo under `valgrind --tool=callgrind`, drives small requests at it
with tarvelo-loadgen (8 keep-alive connections), and counts the user-space
instructions (tarvelo, libc, libstdc++, OpenSSL) that the server's threads ran
while the timed requests were served, divided by their number. The kernel's
share is not in the count. Unlike rates and CPU seconds, the figure does not
move with what else the machine is doing, so a change to the request path can
be measured on a busy machine, before and after in one run:

    bench/request_cost.py                                 # build/bench, plain and TLS
    bench/request_cost.py --baseline build/bench-before   # beside an older build
    bench/request_cost.py --requests bytes=0,health --modes tls --top 25
    bench/request_cost.py --nginx                         # with nginx's `return 204` beside

nginx, with --nginx, runs compare.py's configuration as one process (no
master, one worker) and answers the load generator's requests with
`return 204`: what any request costs at least in user space, without the
token, limiter and header work.

The connections are opened (and, over TLS, their handshakes done) before the
count starts.
"""
import argparse
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare  # noqa: E402  (shares the key, certificate and workload set-up)

CIPHER = "TLS_AES_128_GCM_SHA256"


class _Server:
    """Enough of compare.Tarvelo for small_workloads()."""

    name = "tarvelo"

    def __init__(self, port, token):
        self.port = port
        self.token = token

    def path(self, direction, size):
        if direction == "download":
            return "/v1/%s/__down?bytes=%d" % (self.token, size)
        return "/v1/%s/__up" % self.token


def tarvelo_command(build, tls, port, keys, cert, key, workdir):
    binary = os.path.join(build, "src", "main", "tarvelo")
    args = [binary, "--domain", "localhost", "--keys-url", "off", "--public-key", keys.line,
            "--log-level", "warn", "--ip-concurrency", "100000", "--ip-rate", "1e9",
            "--ip-burst", "1000000000", "--ip-bytes-per-hour", str(10 ** 18),
            "--cert-cache-dir", workdir]
    if tls:
        args += ["--cert", cert, "--key", key, "--https-listen", "127.0.0.1:%d" % port]
    else:
        args += ["--behind-proxy", "--listen", "127.0.0.1:%d" % port]
    return args


def nginx_command(tls, cert, key, workdir):
    """nginx with compare.py's configuration, one process (no master, one
    worker), so that callgrind sees the requests; and its port."""
    ng = compare.Nginx([], cert, key, tls, workdir, CIPHER, workers=1, start=False)
    return ["nginx", "-c", ng.conf, "-g", "master_process off;"], ng.port


def cost(build, loadgen, request, tls, seconds, top, workdir):
    """Instructions per request of the build's tarvelo, or of nginx's
    `return 204` when build is None (request is then ignored)."""
    keys = compare.Keys(workdir)
    cert, key = compare.make_cert(workdir)
    if build is None:
        args, port = nginx_command(tls, cert, key, workdir)
    else:
        port = compare.free_port()
        args = tarvelo_command(build, tls, port, keys, cert, key, workdir)
    out = os.path.join(workdir, "callgrind.out")
    proc = subprocess.Popen(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out] + args,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        compare.wait_port(port, proc, timeout=60)
        srv = _Server(port, keys.token("localhost"))
        health_len = compare.health_length(port, tls) if request == "health" else 0
        workloads = {n: a for n, _, a in compare.small_workloads(srv, srv, health_len, tls)}
        cmd = [loadgen, "--port", str(port), "--mode", "small", "--conns", "8",
               "--threads", "1", "--seconds", str(seconds)]
        cmd += workloads["nginx 204" if build is None else request]
        if tls:
            cmd += ["--tls", "--cipher", CIPHER]
        lg = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        lg.stdout.readline()  # connected, each connection used once
        subprocess.run(["callgrind_control", "-z", str(proc.pid)], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True)
        lg.stdin.write("go\n")
        lg.stdin.flush()
        result = json.loads(lg.stdout.read().strip().splitlines()[-1])
        lg.wait()
        subprocess.run(["callgrind_control", "-d", str(proc.pid)], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True)
        time.sleep(0.5)
    finally:
        proc.terminate()
        proc.wait()
    if result["failed"]:
        raise RuntimeError("%d of the requests failed" % result["failed"])
    dumps = sorted((p for p in glob.glob(out + ".*")), key=os.path.getmtime)
    if not dumps:
        raise RuntimeError("callgrind wrote no dump")
    ann = subprocess.run(["callgrind_annotate", "--threshold=100", dumps[0]],
                         capture_output=True, text=True, check=True).stdout
    total, rows = None, []
    for line in ann.splitlines():
        m = re.match(r"^\s*([\d,]+)\s+\(\s*[\d.]+%\)\s+(.*)$", line)
        if not m:
            continue
        n, what = int(m.group(1).replace(",", "")), m.group(2)
        if what.startswith("PROGRAM TOTALS"):
            total = n
        elif len(rows) < top and "(100.0%)" not in line:
            rows.append((n, what.split(" [")[0]))
    return total / result["ok"], result["ok"], [(n / result["ok"], f) for n, f in rows]


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(compare.ROOT, "build", "bench"))
    ap.add_argument("--baseline", metavar="BUILD", help="a second build to count beside")
    ap.add_argument("--modes", default="plain,tls")
    ap.add_argument("--requests", default="bytes=0,preflight,health")
    ap.add_argument("--seconds", type=float, default=4,
                    help="load time under callgrind (about 50 times slower than native)")
    ap.add_argument("--top", type=int, default=0,
                    help="also print the N functions with the most instructions of their own")
    ap.add_argument("--nginx", action="store_true",
                    help="also count nginx's `return 204` (compare.py's configuration, one "
                         "process) in each mode")
    a = ap.parse_args()
    if shutil.which("valgrind") is None:
        sys.exit("request_cost.py needs valgrind")
    if a.nginx and shutil.which("nginx") is None:
        sys.exit("request_cost.py --nginx needs nginx (scripts/setup-deps installs it)")
    loadgen = os.path.join(a.build, "bench", "loadgen", "tarvelo-loadgen")
    builds = [("", a.build)] + ([("before ", a.baseline)] if a.baseline else [])
    table = []
    for mode in a.modes.split(","):
        requests = a.requests.split(",") + (["nginx 204"] if a.nginx else [])
        for request in requests:
            for label, build in ([("", None)] if request == "nginx 204" else builds):
                with tempfile.TemporaryDirectory() as d:
                    per, n, rows = cost(build, loadgen, request, mode == "tls", a.seconds,
                                        a.top, d)
                name = label + request
                print("%-5s %-18s %8.0f instructions/request (%d requests)" % (mode, name, per, n),
                      flush=True)
                for ir, fn in rows:
                    print("      %8.0f  %s" % (ir, fn[:110]))
                table.append((mode, name, per))
    print("\n| mode | request | instructions per request |\n|---|---|---|")
    for mode, name, per in table:
        print("| %s | %s | %.0f |" % (mode, name, per))


if __name__ == "__main__":
    main()
