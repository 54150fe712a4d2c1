#!/usr/bin/env python3
"""Times `crane push` and `skopeo copy` of a single-layer image through
lighttpd and the built endpoint programs, beside the floor.

    bench_push_tools.py --bin-dir build/endpoints [--source-dir .] [--size 1G]
                        [--rounds 2] [--tools crane,skopeo]

The image is an OCI layout in the run's temporary directory: one layer of
SIZE random bytes in a gzip stream of stored (uncompressed) blocks, so that
neither tool compresses it again and the push is the upload alone, a config
and a manifest. Each push goes to an empty storage root, so every byte of the
layer is uploaded. The floor writes the layer's bytes once to a file in the
same file system, flushes it (fdatasync) and hashes it once (sha256 through
OpenSSL); it is measured before and after each push and the smaller is
taken. Each tool is timed ROUNDS times, rounds alternating between tools;
after each skopeo push, skopeo copying the same image to a local directory
shows what the client alone costs.
"""

import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def parse_size(text):
    mult = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    if text[-1].upper() in mult:
        return int(text[:-1]) * mult[text[-1].upper()]
    return int(text)


def make_blob(path, size):
    """`size` random bytes in `path`; their digest."""
    h = hashlib.sha256()
    with open(path, "wb") as f:
        left = size
        while left:
            block = os.urandom(min(left, 1 << 20))
            h.update(block)
            f.write(block)
            left -= len(block)
    return "sha256:" + h.hexdigest()


def write_blob(layout, data_path=None, data=None):
    h = hashlib.sha256()
    if data is not None:
        h.update(data)
    else:
        with open(data_path, "rb") as f:
            while True:
                b = f.read(1 << 20)
                if not b:
                    break
                h.update(b)
    hexd = h.hexdigest()
    dest = os.path.join(layout, "blobs", "sha256", hexd)
    if data is not None:
        with open(dest, "wb") as f:
            f.write(data)
    else:
        os.rename(data_path, dest)
    return "sha256:" + hexd, os.path.getsize(dest)


def make_layout(layout, size):
    os.makedirs(os.path.join(layout, "blobs", "sha256"))
    raw = os.path.join(layout, "layer.tmp")
    gz = zlib.compressobj(0, zlib.DEFLATED, 31)
    with open(raw, "wb") as f:
        left = size
        while left > 0:
            n = min(left, 8 << 20)
            f.write(gz.compress(os.urandom(n)))
            left -= n
        f.write(gz.flush())
    layer, layer_size = write_blob(layout, raw)
    config = json.dumps({"architecture": "amd64", "os": "linux",
                         "rootfs": {"type": "layers", "diff_ids": [layer]}}).encode()
    config_digest, config_size = write_blob(layout, data=config)
    manifest = json.dumps({
        "schemaVersion": 2, "mediaType": "application/vnd.oci.image.manifest.v1+json",
        "config": {"mediaType": "application/vnd.oci.image.config.v1+json",
                   "digest": config_digest, "size": config_size},
        "layers": [{"mediaType": "application/vnd.oci.image.layer.v1.tar+gzip",
                    "digest": layer, "size": layer_size}]}).encode()
    manifest_digest, manifest_size = write_blob(layout, data=manifest)
    with open(os.path.join(layout, "index.json"), "w") as f:
        json.dump({"schemaVersion": 2, "manifests": [
            {"mediaType": "application/vnd.oci.image.manifest.v1+json",
             "digest": manifest_digest, "size": manifest_size}]}, f)
    with open(os.path.join(layout, "oci-layout"), "w") as f:
        json.dump({"imageLayoutVersion": "1.0.0"}, f)
    return os.path.join(layout, "blobs", "sha256", layer[7:]), layer, layer_size


def floor_seconds(src, copy, digest):
    t0 = time.monotonic()
    h = hashlib.sha256()
    with open(src, "rb") as f, open(copy, "wb") as out:
        while True:
            b = f.read(1 << 20)
            if not b:
                break
            out.write(b)
        out.flush()
        os.fdatasync(out.fileno())
    with open(copy, "rb") as f:
        while True:
            b = f.read(1 << 20)
            if not b:
                break
            h.update(b)
    t = time.monotonic() - t0
    os.remove(copy)
    if "sha256:" + h.hexdigest() != digest:
        raise RuntimeError("the floor's copy does not hash to the layer's digest")
    return t


def empty_root(root):
    for name in os.listdir(root):
        p = os.path.join(root, name)
        if os.path.isdir(p):
            shutil.rmtree(p)
        else:
            os.remove(p)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir", required=True)
    ap.add_argument("--source-dir", default=os.path.dirname(HERE))
    ap.add_argument("--size", default="1G")
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--tools", default="crane,skopeo")
    args = ap.parse_args()
    sys.path.insert(0, os.path.join(args.source_dir, "tests", "http"))
    import regtest
    regtest.BIN_DIR = os.path.abspath(args.bin_dir)
    regtest.SOURCE_DIR = os.path.abspath(args.source_dir)
    size = parse_size(args.size)
    tools = [t for t in args.tools.split(",") if t]
    status = 0
    with regtest.Registry() as reg:
        layout = os.path.join(reg.base, "image")
        layer_path, layer, layer_size = make_layout(layout, size)
        host = "127.0.0.1:%d" % reg.port
        commands = {
            "crane": lambda r: ["crane", "push", "--insecure", layout, "%s/tools/crane:r%d" % (host, r)],
            "skopeo": lambda r: ["skopeo", "copy", "--dest-tls-verify=false", "--quiet",
                                 "oci:" + layout, "docker://%s/tools/skopeo:r%d" % (host, r)],
        }
        # The client's own cost: skopeo copying the image to a directory on
        # the same file system, no registry involved.
        local = os.path.join(reg.base, "skopeo-dir")
        print("push of a single-layer image, layer %d bytes, through lighttpd; floor: write the "
              "layer once + fdatasync + sha256 once" % layer_size)
        for r in range(1, args.rounds + 1):
            for tool in tools:
                empty_root(reg.storage)
                f1 = floor_seconds(layer_path, os.path.join(reg.base, "floor"), layer)
                t0 = time.monotonic()
                p = subprocess.run(commands[tool](r), stdin=subprocess.DEVNULL,
                                   capture_output=True, text=True)
                t = time.monotonic() - t0
                f2 = floor_seconds(layer_path, os.path.join(reg.base, "floor"), layer)
                blob = reg.blob_path(layer)
                ok = p.returncode == 0 and os.path.exists(blob) and os.path.getsize(blob) == layer_size
                if not ok:
                    print("%s failed (%d): %s" % (tool, p.returncode, (p.stderr or p.stdout)[-500:]))
                    status = 1
                    continue
                fl = min(f1, f2)
                print("round %d  %-7s %7.2f s  %.3f x floor (%.2f s)" % (r, tool, t, t / fl, fl))
                sys.stdout.flush()
                if tool == "skopeo":
                    shutil.rmtree(local, ignore_errors=True)
                    t0 = time.monotonic()
                    p = subprocess.run(["skopeo", "copy", "--quiet", "oci:" + layout, "dir:" + local],
                                       stdin=subprocess.DEVNULL, capture_output=True, text=True)
                    t = time.monotonic() - t0
                    shutil.rmtree(local, ignore_errors=True)
                    if p.returncode == 0:
                        print("round %d  skopeo copy to a local dir: %.2f s  %.3f x floor (the "
                              "client's own cost)" % (r, t, t / fl))
    return status


if __name__ == "__main__":
    sys.exit(main())
