"""A blob larger than 2 GiB pulled through lighttpd, whole (three at once)
and in ranges: the bytes are the stored ones, nothing of a whole pull is
spooled to the run directory on the way (of a 256 MiB range, a bounded few
KiB), and no process grows with the blob."""

import hashlib
import http.client
import os
import sys
import threading
import time
import unittest

import regtest

# Past 2^31, so that a length or offset kept in a signed 32-bit number shows.
SIZE = (1 << 31) + 10
PEAK_LIMIT_KIB = 16 * 1024
# A range is written by the program and streamed through lighttpd, which
# moves what it holds of a reply beyond 64 KiB to a file in the spool: a
# bounded amount, whatever the range's length (a whole pull takes none).
RANGE_SPOOL_LIMIT = 256 * 1024
# Offsets that get non-zero bytes in the otherwise sparse blob.
MARKS = [0, (1 << 16) - 1, 1 << 16, (1 << 31) - 1, 1 << 31, SIZE - 1]


def make_sparse_blob(path):
    with open(path, "wb") as f:
        f.truncate(SIZE)
        for i, off in enumerate(MARKS):
            f.seek(off)
            f.write(bytes([0x41 + i]))


def expected_slice(first, last):
    """The stored bytes first..last (inclusive) of the sparse blob."""
    out = bytearray(last - first + 1)
    for i, off in enumerate(MARKS):
        if first <= off <= last:
            out[off - first] = 0x41 + i
    return bytes(out)


def tree_bytes(path):
    """Bytes of disk the files below `path` take (allocated blocks)."""
    total = 0
    for dirpath, _, names in os.walk(path):
        for n in names:
            try:
                total += os.lstat(os.path.join(dirpath, n)).st_blocks * 512
            except OSError:
                pass
    return total


class SpoolWatch:
    """Samples the disk taken below the run directory's spool every 20 ms."""

    def __init__(self, spool):
        self.spool = spool
        self.peak = 0
        self.samples = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            self.peak = max(self.peak, tree_bytes(self.spool))
            self.samples += 1
            self._stop.wait(0.02)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        return False


def pull(port, path, headers, out, pause=0.0):
    """GET `path`; out gets (status, headers dict, sha256 hex of the body,
    body length, first 64 KiB). Waits `pause` seconds before reading the
    body, so a server that buffers replies would have to keep them."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    try:
        conn.request("GET", path, headers=headers)
        resp = conn.getresponse()
        time.sleep(pause)
        h = hashlib.sha256()
        n = 0
        head = b""
        while True:
            block = resp.read(1 << 20)
            if not block:
                break
            if len(head) < 65536:
                head += block[:65536 - len(head)]
            h.update(block)
            n += len(block)
        out.append((resp.status, {k.lower(): v for k, v in resp.getheaders()}, h.hexdigest(), n,
                    head))
    finally:
        conn.close()


def vm_hwm_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return -1


class BigPull(unittest.TestCase):
    def test_blob_over_2_gib_is_pulled_whole_and_in_ranges_without_spooling(self):
        program = os.path.join(regtest.BIN_DIR, "v2_blobs")
        asan = regtest.built_with_asan(program)
        with regtest.Registry(measure_memory=True) as reg:
            t0 = time.monotonic()
            staged = os.path.join(reg.base, "blob.bin")
            make_sparse_blob(staged)
            digest = regtest.sha256_file(staged)
            blob = reg.blob_path(digest)
            os.makedirs(os.path.dirname(blob))
            os.rename(staged, blob)
            reg.link_blob("big/layer", digest)
            path = "/v2/big/layer/blobs/" + digest
            spool = os.path.join(reg.run_dir, "spool")

            # Three whole pulls at once, each reader idle for a second first.
            results = []
            with SpoolWatch(spool) as watch:
                threads = [threading.Thread(target=pull, args=(reg.port, path, {}, results, 1.0))
                           for _ in range(3)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
            self.assertEqual(len(results), 3)
            for status, headers, sha, n, head in results:
                self.assertEqual(status, 200)
                self.assertEqual(n, SIZE)
                self.assertEqual(headers["content-length"], str(SIZE))
                self.assertEqual(headers["docker-content-digest"], digest)
                self.assertEqual("sha256:" + sha, digest)
            whole_peak, whole_samples = watch.peak, watch.samples

            # Ranges, streamed by the program: across 2^31, the last byte,
            # a long one; and one that cannot be satisfied.
            cases = [((1 << 31) - (1 << 20), (1 << 31) + 5), (SIZE - 1, SIZE - 1),
                     (1 << 16, (1 << 16) + (256 << 20))]
            with SpoolWatch(spool) as watch:
                for first, last in cases:
                    with self.subTest(first=first, last=last):
                        out = []
                        pull(reg.port, path, {"Range": "bytes=%d-%d" % (first, last)}, out, 1.0)
                        status, headers, sha, n, head = out[0]
                        self.assertEqual(status, 206)
                        self.assertEqual(headers["content-range"],
                                         "bytes %d-%d/%d" % (first, last, SIZE))
                        want = expected_slice(first, last)
                        self.assertEqual(n, len(want))
                        self.assertEqual(sha, hashlib.sha256(want).hexdigest())
                out = []
                pull(reg.port, path, {"Range": "bytes=%d-" % SIZE}, out)
                self.assertEqual(out[0][0], 416)
                self.assertEqual(out[0][1]["content-range"], "bytes */%d" % SIZE)
            range_peak = watch.peak

            server_peak = vm_hwm_kib(reg.proc.pid)
            # Each figure is written once its program has ended, which may
            # come a little after its reply.
            deadline = time.monotonic() + 10
            while len(reg.peak_rss_kib()) < 7 and time.monotonic() < deadline:
                time.sleep(0.05)
            peaks = reg.peak_rss_kib()
            print("\nspool peak during pulls: %d bytes (%d samples), during ranges: %d bytes; "
                  "peak resident size of lighttpd %d KiB, of the programs (KiB): %s%s; %.1f s"
                  % (whole_peak, whole_samples, range_peak, server_peak, peaks,
                     " (AddressSanitizer build: not checked)" if asan else "",
                     time.monotonic() - t0), file=sys.stderr)
            self.assertGreater(whole_samples, 10)
            self.assertEqual(whole_peak, 0)
            self.assertLess(range_peak, RANGE_SPOOL_LIMIT)
            self.assertEqual(os.listdir(spool), [])
            self.assertEqual(len(peaks), 7)
            self.assertLess(server_peak, PEAK_LIMIT_KIB)
            if not asan:
                self.assertLess(max(peaks), PEAK_LIMIT_KIB)
            self.assertEqual(reg.sanitizer_reports(), [])


if __name__ == "__main__":
    regtest.main()
