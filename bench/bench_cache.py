#!/usr/bin/env python3
"""Times pulls of one large blob through the pull-through cache.

    bench_cache.py --bin-dir build/endpoints [--source-dir .] [--size 1G] [--rounds 3]

Two servers through lighttpd on 127.0.0.1, plain HTTP: the upstream, which
holds a blob of SIZE random bytes, and a cache of it (scripts/cache.conf.in).
Each round, on a fresh cache store:
  straight   curl GET of the blob from the upstream
  first      curl GET through the cache: fetched, written, hashed, published
  second     curl GET through the cache again: from its store
  pushed     curl GET of the same bytes pushed into one of the cache's own
             repositories
The body goes to /dev/null. Printed: the median of each and the ratios
first/straight (goal <= 1.2) and second/pushed (goal >= 0.9 as a speed,
so pushed/second here).
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
from bench_push_tools import parse_size  # noqa: E402


def timed_get(url):
    start = time.monotonic()
    r = subprocess.run(["curl", "-sS", "-f", "-o", "/dev/null", url], capture_output=True,
                       timeout=3600)
    took = time.monotonic() - start
    if r.returncode != 0:
        raise RuntimeError("curl %s: %s" % (url, r.stderr.decode(errors="replace")))
    return took


def push_file(reg, repo, path, digest):
    """The file uploaded to `repo` in one POST (curl streams it)."""
    url = reg.url("/v2/%s/blobs/uploads/?digest=%s" % (repo, digest))
    r = subprocess.run(["curl", "-sS", "-f", "-o", "/dev/null", "-X", "POST",
                        "-H", "Content-Type: application/octet-stream",
                        "-T", path, url], capture_output=True, timeout=3600)
    if r.returncode != 0:
        raise RuntimeError("push: %s" % r.stderr.decode(errors="replace"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin-dir", required=True)
    parser.add_argument("--source-dir", default=os.path.dirname(HERE))
    parser.add_argument("--size", default="1G")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    sys.path.insert(0, os.path.join(args.source_dir, "tests", "http"))
    import regtest
    regtest.BIN_DIR = os.path.abspath(args.bin_dir)
    regtest.SOURCE_DIR = os.path.abspath(args.source_dir)
    size = parse_size(args.size)

    work = tempfile.mkdtemp(prefix="bench-cache-")
    try:
        blob = os.path.join(work, "blob")
        with open(blob, "wb") as f:
            left = size
            while left > 0:
                n = min(left, 16 << 20)
                f.write(os.urandom(n))
                left -= n
        digest = regtest.sha256_file(blob)
        times = {"straight": [], "first": [], "second": [], "pushed": []}
        with regtest.Registry() as upstream:
            push_file(upstream, "lib/big", blob, digest)
            with open(os.path.join(args.source_dir, "scripts", "cache.conf.in")) as f:
                conf = f.read()
            upstreams = os.path.join(work, "upstreams")
            with open(upstreams, "w") as f:
                f.write("up http://127.0.0.1:%d\n" % upstream.port)
            conf = (conf.replace("@CACHE_PREFIXES@", "up")
                        .replace("@CACHE_ENV@", '"REGISTRY_UPSTREAMS_FILE" => "%s"' % upstreams))
            for _ in range(args.rounds):
                with regtest.Registry(conf_d={"50-cache.conf": conf}) as cache:
                    push_file(cache, "own/big", blob, digest)
                    times["straight"].append(
                        timed_get(upstream.url("/v2/lib/big/blobs/" + digest)))
                    times["first"].append(timed_get(cache.url("/v2/up/lib/big/blobs/" + digest)))
                    times["second"].append(timed_get(cache.url("/v2/up/lib/big/blobs/" + digest)))
                    times["pushed"].append(timed_get(cache.url("/v2/own/big/blobs/" + digest)))
        med = {k: statistics.median(v) for k, v in times.items()}
        mib = size / (1 << 20)
        for k in ("straight", "first", "second", "pushed"):
            print("%-9s %7.3f s  %8.1f MiB/s   (rounds: %s)"
                  % (k, med[k], mib / med[k], ", ".join("%.3f" % t for t in times[k])))
        print("first/straight  %.2fx  (goal <= 1.2)" % (med["first"] / med["straight"]))
        print("second speed / pushed speed  %.2f  (goal >= 0.9)" % (med["pushed"] / med["second"]))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
