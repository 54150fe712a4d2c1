"""A 1 GiB layer pulled through the pull-through cache: two clients at once
while the upstream sends it, both get the bytes of the digest, the upstream
sends it once, the cache's program stays small, and a third pull comes from
the store."""

import concurrent.futures
import os
import shutil
import subprocess
import tempfile
import unittest

import regtest
from test_cache import Relay

SIZE = 1 << 30
PEAK_LIMIT_KIB = 16 * 1024


class BigThroughCache(unittest.TestCase):
    def test_a_1_gib_layer_through_the_cache(self):
        home = tempfile.mkdtemp(prefix="regtest-cache-big-")
        self.addCleanup(shutil.rmtree, home, True)
        layer = os.path.join(home, "layer")
        with open(layer, "wb") as f:
            for _ in range(SIZE >> 24):
                f.write(os.urandom(1 << 24))
        digest = regtest.sha256_file(layer)
        with regtest.Registry() as upstream:
            r = subprocess.run(["curl", "-sS", "-f", "-X", "POST", "-T", layer,
                                upstream.url("/v2/lib/big/blobs/uploads/?digest=" + digest)],
                               capture_output=True, timeout=900)
            self.assertEqual(r.returncode, 0, r.stderr)
            relay = Relay(upstream.port)
            self.addCleanup(relay.close)
            with open(os.path.join(regtest.SOURCE_DIR, "scripts", "cache.conf.in")) as f:
                conf = f.read()
            ups = os.path.join(home, "upstreams")
            with open(ups, "w") as f:
                f.write("big http://127.0.0.1:%d\n" % relay.port)
            conf = (conf.replace("@CACHE_PREFIXES@", "big")
                        .replace("@CACHE_ENV@", '"REGISTRY_UPSTREAMS_FILE" => "%s"' % ups))
            with regtest.Registry(measure_memory=True, conf_d={"50-cache.conf": conf}) as cache:
                url = cache.url("/v2/big/lib/big/blobs/" + digest)

                def pull(i):
                    out = os.path.join(home, "out-%d" % i)
                    r = subprocess.run(["curl", "-sS", "-f", "-o", out, url],
                                       capture_output=True, timeout=900)
                    got = regtest.sha256_file(out) if r.returncode == 0 else None
                    os.remove(out) if os.path.exists(out) else None
                    return r.returncode, r.stderr, got

                with concurrent.futures.ThreadPoolExecutor(2) as pool:
                    for rc, err, got in pool.map(pull, range(2)):
                        self.assertEqual((rc, got), (0, digest), err)
                self.assertEqual(relay.gets("/v2/lib/big/blobs/" + digest), 1)
                self.assertEqual(pull(2)[::2], (0, digest))
                self.assertEqual(relay.gets("/v2/lib/big/blobs/" + digest), 1)
                peaks = cache.peak_rss_kib()
                self.assertTrue(peaks)
                self.assertLess(max(peaks), PEAK_LIMIT_KIB, peaks)
                self.assertEqual(cache.sanitizer_reports(), [])


if __name__ == "__main__":
    regtest.main()
