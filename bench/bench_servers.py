#!/usr/bin/env python3
"""The registry through each web server, beside the same server's own work.

    bench_servers.py --bin-dir build/endpoints --trivial build/bench/bench_trivial_cgi
                     [--source-dir .] [--servers lighttpd,apache,nginx]
                     [--size 1G] [--range 100M] [--rounds 3] [--requests 2000]
                     [--clients 8] [--smoke]

For each server, started from the project's template as the HTTP tests start
it (tests/http/regtest.py), in one run:
  push     a monolithic POST of SIZE random bytes (curl, from a file), beside
           the floor: the same bytes written to a file of the store's file
           system, flushed and hashed once (sha256);
  pull     a GET of the blob, beside a GET of the same file (a hard link)
           served by the server as a static file;
  range    a GET of RANGE bytes from the middle of the blob, beside the same
           range of the static file (cut by the server itself);
  requests GETs of /v2/ (the version check, a CGI program that opens the
           store) per second from CLIENTS keep-alive connections, beside the
           trivial CGI program through the same server;
  memory   peak resident size of the server's processes (the master and its
           workers; fcgiwrap's for nginx), in KiB.
Transfers are timed by curl; each pair alternates, ROUNDS times, best shown.
"""

import argparse
import hashlib
import http.client
import os
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "http"))
import regtest  # noqa: E402
from bench_push_tools import make_blob, parse_size  # noqa: E402


# Routes to the trivial program and to static files, per server.
EXTRA = {
    "lighttpd": '''url.rewrite-once += ( "^/bench-trivial$" => "/cgi-bin/bench_trivial_cgi/" )
$HTTP["url"] =~ "^/static/" {
  server.range-requests = "enable"
}
''',
    "apache": '''RewriteRule "^/bench-trivial$" /cgi-bin/bench_trivial_cgi/ [PT,L]
''',
    "nginx": '''rewrite "^/bench-trivial$" /cgi-bin/bench_trivial_cgi/ last;
location ~ "^/cgi-bin/(?<registry_program>bench_trivial_cgi)(?<registry_path>/.*)$" {
  internal;
  include "@RUN_DIR@/nginx-cgi.conf";
}
location /static/ {
  root "@RUN_DIR@/htdocs";
}
''',
}


def curl_time(url, *args):
    out = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{time_total} "
                          "%{size_download}", *args, url], capture_output=True, check=True,
                         text=True).stdout.split()
    return int(out[0]), float(out[1]), int(out[2])


def floor_write(path, data_path):
    """Seconds to write, flush and hash the bytes once."""
    start = time.monotonic()
    h = hashlib.sha256()
    with open(data_path, "rb") as src, open(path, "wb") as dst:
        while True:
            block = src.read(1 << 20)
            if not block:
                break
            h.update(block)
            dst.write(block)
        dst.flush()
        os.fdatasync(dst.fileno())
    took = time.monotonic() - start
    os.remove(path)
    return took


def request_rate(port, path, total, clients):
    """Requests per second of `total` GETs of `path` over `clients`
    keep-alive connections."""
    per = total // clients
    errors = []

    def run():
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        try:
            for _ in range(per):
                conn.request("GET", path)
                r = conn.getresponse()
                r.read()
                if r.status not in (200, 204):
                    errors.append(r.status)
        finally:
            conn.close()

    threads = [threading.Thread(target=run) for _ in range(clients)]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    took = time.monotonic() - start
    if errors:
        raise RuntimeError("%s answered %s" % (path, sorted(set(errors))))
    return per * clients / took


def process_tree(root_pid):
    pids, todo = [], [root_pid]
    while todo:
        pid = todo.pop()
        pids.append(pid)
        try:
            with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                todo += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return pids


def peak_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def bench_server(server, opt, data_path, size, digest):
    regtest.SERVER = server
    rng = (size // 2 - opt.range // 2, size // 2 - opt.range // 2 + opt.range - 1)
    with regtest.Registry(server_conf=EXTRA[server],
                          programs={"bench_trivial_cgi": opt.trivial}) as reg:
        url = reg.url
        push, floor = [], []
        for i in range(opt.rounds):
            floor.append(floor_write(os.path.join(reg.storage, "floor.bin"), data_path))
            repo = "bench/push%d" % i
            code, took, _ = curl_time(url("/v2/%s/blobs/uploads/?digest=%s" % (repo, digest)),
                                      "-X", "POST", "-H", "Content-Type: application/octet-stream",
                                      "-T", data_path)
            if code != 201:
                raise RuntimeError("push answered %d" % code)
            push.append(took)
        static = os.path.join(reg.run_dir, "htdocs", "static")
        os.makedirs(static, exist_ok=True)
        os.link(reg.blob_path(digest), os.path.join(static, "blob"))
        reg.give_to_server()
        blob = url("/v2/bench/push0/blobs/" + digest)
        whole, whole_static, part, part_static = [], [], [], []
        for _ in range(opt.rounds):
            for target, out, want in ((blob, whole, 200), (url("/static/blob"), whole_static, 200)):
                code, took, got = curl_time(target)
                if (code, got) != (want, size):
                    raise RuntimeError("GET %s: %d, %d bytes" % (target, code, got))
                out.append(took)
            for target, out in ((blob, part), (url("/static/blob"), part_static)):
                code, took, got = curl_time(target, "-r", "%d-%d" % rng)
                if (code, got) != (206, opt.range):
                    raise RuntimeError("range of %s: %d, %d bytes" % (target, code, got))
                out.append(took)
        rates, trivial = [], []
        # Unmeasured first: Apache starts workers as the load arrives.
        request_rate(reg.port, "/bench-trivial", opt.requests, opt.clients)
        for _ in range(opt.rounds):
            rates.append(request_rate(reg.port, "/v2/", opt.requests, opt.clients))
            trivial.append(request_rate(reg.port, "/bench-trivial", opt.requests, opt.clients))
        pids = process_tree(reg.proc.pid)
        if reg.fcgiwrap is not None:
            pids += process_tree(reg.fcgiwrap.pid)
        memory = peak_kib(pids)
    return {"push": min(push), "floor": min(floor), "whole": min(whole),
            "whole_static": min(whole_static), "range": min(part),
            "range_static": min(part_static), "rate": max(rates), "trivial": max(trivial),
            "memory": memory}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir", required=True)
    ap.add_argument("--trivial", required=True)
    ap.add_argument("--source-dir", default=os.path.join(HERE, ".."))
    ap.add_argument("--servers", default="lighttpd,apache,nginx")
    ap.add_argument("--size", default="1G")
    ap.add_argument("--range", default="100M")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--requests", type=int, default=2000)
    ap.add_argument("--clients", type=int, default=8)
    ap.add_argument("--smoke", action="store_true", help="small sizes, one round")
    opt = ap.parse_args()
    if opt.smoke:
        opt.size, opt.range, opt.rounds, opt.requests = "8M", "1M", 1, 80
    regtest.BIN_DIR = os.path.abspath(opt.bin_dir)
    regtest.SOURCE_DIR = os.path.abspath(opt.source_dir)
    opt.trivial = os.path.abspath(opt.trivial)
    size, opt.range = parse_size(opt.size), parse_size(opt.range)
    with tempfile.TemporaryDirectory(prefix="bench-servers-") as tmp:
        data_path = os.path.join(tmp, "layer.bin")
        digest = make_blob(data_path, size)
        mb = 1e6
        print("bench_servers: a blob of %d bytes, ranges of %d, %d rounds (best shown), "
              "%d requests from %d connections; MB = 10^6 bytes; ratios: ours over the "
              "baseline in time for push, the baseline's time over ours for pulls, our rate "
              "over the baseline's for requests" % (size, opt.range, opt.rounds, opt.requests,
                                                    opt.clients))
        print("%-8s | %-22s | %-24s | %-24s | %-24s | %s" % (
            "server", "push (floor)", "pull (static file)", "range (static file)",
            "GET /v2/ (trivial) /s", "peak KiB"))
        for server in opt.servers.split(","):
            r = bench_server(server, opt, data_path, size, digest)
            print("%-8s | %5.0f MB/s (%4.0f) %4.2fx | %5.0f MB/s (%5.0f) %4.2fx | "
                  "%5.0f MB/s (%5.0f) %4.2fx | %5.0f (%5.0f) %4.2fx | %d" % (
                      server, size / r["push"] / mb, size / r["floor"] / mb,
                      r["push"] / r["floor"],
                      size / r["whole"] / mb, size / r["whole_static"] / mb,
                      r["whole_static"] / r["whole"],
                      opt.range / r["range"] / mb, opt.range / r["range_static"] / mb,
                      r["range_static"] / r["range"],
                      r["rate"], r["trivial"], r["rate"] / r["trivial"], r["memory"]))
            sys.stdout.flush()


if __name__ == "__main__":
    main()
