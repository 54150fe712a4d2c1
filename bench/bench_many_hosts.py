#!/usr/bin/env python3
"""The registry with its store on CephFS beside the same work on local disk,
in one run: a one-machine Ceph cluster (tests/ceph/cluster.sh), two hosts
each with its own ceph-fuse mount and lighttpd, haproxy in front, and one
lighttpd over a store on the local disk.

    bench_many_hosts.py --bin-dir build/endpoints [--source-dir .] [--size 1G]
                        [--requests 300] [--gc-blobs 10000] [--bench-gc PATH] [--smoke]

Figures, each local disk against CephFS and how many times slower CephFS is:
  push   one blob of SIZE in one monolithic POST through one host (curl)
  pull   the same blob read back through the other host (curl to /dev/null)
  push2  two clients pushing a blob of SIZE each through the balancer at once
  small  HEAD requests of one blob, one after another, per second
  gc     registry-admin gc over a generated store of GC_BLOBS blobs
         (bench_gc, its store below the directory given)
"""

import argparse
import os
import re
import subprocess
import sys
import threading
import time

from bench_push_tools import make_blob, parse_size

HERE = os.path.dirname(os.path.abspath(__file__))


def curl(*args):
    t0 = time.monotonic()
    out = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}",
                          "--max-time", "1800"] + list(args),
                         capture_output=True, check=True).stdout
    return out.decode(), time.monotonic() - t0


def push(port, repo, path, digest):
    # -T streams the file (--data-binary would read it whole first).
    code, took = curl("-X", "POST", "-H", "Content-Type: application/octet-stream",
                      "-H", "Expect:", "-T", path,
                      "http://127.0.0.1:%d/v2/%s/blobs/uploads/?digest=%s" % (port, repo, digest))
    if code != "201":
        raise RuntimeError("push answered %s" % code)
    return took


def pull(port, repo, digest):
    code, took = curl("http://127.0.0.1:%d/v2/%s/blobs/%s" % (port, repo, digest))
    if code != "200":
        raise RuntimeError("pull answered %s" % code)
    return took


def small_rate(reg, repo, digest, count):
    t0 = time.monotonic()
    for _ in range(count):
        r = reg.request("HEAD", "/v2/%s/blobs/%s" % (repo, digest))
        if r.status != 200:
            raise RuntimeError("HEAD answered %d" % r.status)
    return count / (time.monotonic() - t0)


def gc_seconds(bench_gc, parent, blobs):
    env = dict(os.environ, TMPDIR=parent)
    out = subprocess.run([bench_gc, "--blobs", str(blobs), "--manifests", str(max(blobs // 10, 2)),
                          "--repos", str(max(blobs // 100, 1)), "--reps", "1"],
                         env=env, capture_output=True, check=True, text=True).stdout
    m = re.search(r"registry-admin gc \(removes[^:]*: best ([0-9.]+) (ms|s)\b", out)
    if not m:
        raise RuntimeError("no gc figure in:\n" + out)
    return float(m.group(1)) / (1000 if m.group(2) == "ms" else 1), out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir", required=True)
    ap.add_argument("--source-dir", default=os.path.join(HERE, ".."))
    ap.add_argument("--size", default="1G")
    ap.add_argument("--requests", type=int, default=300)
    ap.add_argument("--gc-blobs", type=int, default=10000)
    ap.add_argument("--bench-gc", help="the bench_gc program (<bin dir>/../bench/bench_gc)")
    ap.add_argument("--smoke", action="store_true")
    args = ap.parse_args()
    if args.smoke:
        args.size, args.requests, args.gc_blobs = "4M", 20, 300
    sys.path.insert(0, os.path.join(os.path.abspath(args.source_dir), "tests", "http"))
    import regtest
    import test_many_hosts as many
    regtest.BIN_DIR = os.path.abspath(args.bin_dir)
    regtest.SOURCE_DIR = os.path.abspath(args.source_dir)
    bench_gc = args.bench_gc or os.path.join(os.path.dirname(regtest.BIN_DIR), "bench",
                                             "bench_gc")
    size = parse_size(args.size)

    many.setUpModule()
    hosts, lb, local = [], None, None

    class Rows(list):
        """Each figure printed as soon as it is measured."""

        def append(self, row):
            list.append(self, row)
            name, loc, ceph = row
            # The last column: how many times the work takes longer on CephFS.
            slower = ceph / loc if name.endswith(", s") else loc / ceph
            print("%-42s %12.2f %12.2f %7.2fx" % (name, loc, ceph, slower), flush=True)

    print("%-42s %12s %12s %8s" % ("", "local disk", "CephFS", "slower"), flush=True)
    rows = Rows()
    try:
        hosts = [many.Host(), many.Host()]
        lb = many.Balancer(hosts)
        local = regtest.Registry().__enter__()
        a, b = hosts[0].reg, hosts[1].reg
        work = os.path.join(local.base, "work")
        os.makedirs(work)
        blob = os.path.join(work, "blob")
        mib = size / (1 << 20)

        d = make_blob(blob, size)
        t_local = push(local.port, "bench/app", blob, d)
        t_ceph = push(a.port, "bench/app", blob, d)
        rows.append(("push %s, MiB/s" % args.size, mib / t_local, mib / t_ceph))
        t_local = pull(local.port, "bench/app", d)
        t_ceph = pull(b.port, "bench/app", d)
        rows.append(("pull %s (other host), MiB/s" % args.size, mib / t_local, mib / t_ceph))

        blobs = []
        for i in range(2):
            p = os.path.join(work, "two%d" % i)
            blobs.append((p, make_blob(p, size)))

        def two(port):
            times = []
            threads = [threading.Thread(target=lambda p=p, dd=dd: times.append(
                push(port, "bench/two", p, dd))) for p, dd in blobs]
            t0 = time.monotonic()
            for t in threads:
                t.start()
            for t in threads:
                t.join(timeout=3600)
            if len(times) != 2:
                raise RuntimeError("a push of the two failed")
            return time.monotonic() - t0

        t_local = two(local.port)
        t_ceph = two(lb.port)
        rows.append(("2 clients x %s push (balancer), MiB/s" % args.size,
                     2 * mib / t_local, 2 * mib / t_ceph))

        small = local.push_blob("bench/small", b"small")
        a.push_blob("bench/small", b"small")
        rows.append(("HEAD of a blob, requests/s",
                     small_rate(local, "bench/small", small, args.requests),
                     small_rate(a, "bench/small", small, args.requests)))

        g_local, _ = gc_seconds(bench_gc, work, args.gc_blobs)
        g_ceph, _ = gc_seconds(bench_gc, hosts[0].mnt, args.gc_blobs)
        rows.append(("gc of %d blobs, s" % args.gc_blobs, g_local, g_ceph))
    finally:
        if local is not None:
            local.__exit__(None, None, None)
        if lb is not None:
            lb.stop()
        for h in hosts:
            h.stop()
        many.CLUSTER.stop()


if __name__ == "__main__":
    main()
