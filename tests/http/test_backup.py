"""scripts/backup.sh copying a store while clients push and delete through
lighttpd: each copy checks clean, holds every image acknowledged before the
copy began and not deleted, and, served by a registry of its own (the
restore of docs/operations.md), pulls back every tag it holds whole."""

import json
import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

import regtest
from regtest import digest_of

MANIFEST_TYPE = "application/vnd.oci.image.manifest.v1+json"
PUSHERS = 3
MAX_IMAGES = 80  # a pusher's bound, whatever the machine's speed
BACKUPS = 3


def manifest_of(config, layers):
    desc = lambda media, d, n: {"mediaType": media, "digest": d, "size": n}
    return json.dumps({
        "schemaVersion": 2, "mediaType": MANIFEST_TYPE,
        "config": desc("application/vnd.oci.image.config.v1+json", digest_of(config),
                       len(config)),
        "layers": [desc("application/vnd.oci.image.layer.v1.tar", digest_of(l), len(l))
                   for l in layers]}).encode()


class BackupWhileServing(unittest.TestCase):
    def test_copies_taken_under_pushes_and_deletes_are_complete_and_serve(self):
        admin = os.path.normpath(os.path.join(regtest.BIN_DIR, "..", "admin", "registry-admin"))
        script = os.path.join(regtest.SOURCE_DIR, "scripts", "backup.sh")
        work = tempfile.mkdtemp(prefix="regtest-backup-")
        stop = threading.Event()
        acked = {}  # (repo, tag) -> (time acknowledged, manifest digest)
        deleted = {}  # (repo, tag) -> time the delete was sent
        errors = []
        lock = threading.Lock()
        try:
            with regtest.Registry() as reg:
                def pusher(n):
                    repo = "load/p%d" % n
                    try:
                        for i in range(MAX_IMAGES):
                            if stop.is_set():
                                return
                            config = b'{"pusher":%d,"image":%d}' % (n, i)
                            layer = os.urandom(2000 + i)
                            reg.push_blob(repo, config)
                            reg.push_blob(repo, layer)
                            body = manifest_of(config, [layer])
                            r = reg.request("PUT", "/v2/%s/manifests/v%d" % (repo, i), body,
                                            {"Content-Type": MANIFEST_TYPE})
                            if r.status != 201:
                                raise AssertionError("put: %r" % r)
                            with lock:
                                acked[(repo, "v%d" % i)] = (time.time(), digest_of(body))
                            if i >= 2 and i % 3 == 0:  # every third image goes again
                                old = "v%d" % (i - 2)
                                with lock:
                                    deleted[(repo, old)] = time.time()
                                d = acked[(repo, old)][1]
                                r = reg.request("DELETE", "/v2/%s/manifests/%s" % (repo, d))
                                if r.status != 202:
                                    raise AssertionError("delete: %r" % r)
                    except Exception as e:  # reported by the main thread
                        errors.append(e)

                threads = [threading.Thread(target=pusher, args=(n,)) for n in range(PUSHERS)]
                for t in threads:
                    t.start()
                copies = []
                try:
                    time.sleep(1)
                    for b in range(BACKUPS):
                        began = time.time()
                        dest = os.path.join(work, "copy%d" % b)
                        r = subprocess.run(["bash", script, reg.storage, dest],
                                           env=dict(os.environ, REGISTRY_ADMIN=admin),
                                           capture_output=True, timeout=300)
                        self.assertEqual(r.returncode, 0, r.stderr.decode())
                        copies.append((dest, began, time.time()))
                finally:
                    stop.set()
                    for t in threads:
                        t.join()
                self.assertEqual(errors, [])
            self.assertGreater(len(acked), 0)

            for dest, began, ended in copies:
                with self.subTest(copy=dest):
                    r = subprocess.run([admin, "fsck", "--root", dest], capture_output=True)
                    self.assertEqual(r.returncode, 0, r.stdout.decode())
                    # The restore: the copy served as a store of its own.
                    srv = regtest.Registry()
                    srv.storage = dest
                    with srv:
                        tags = set()
                        for repo in ("load/p%d" % n for n in range(PUSHERS)):
                            t = srv.request("GET", "/v2/%s/tags/list" % repo)
                            if t.status == 200:
                                tags |= {(repo, tag) for tag in json.loads(t.body)["tags"] or []}
                        # Acknowledged before the copy began, and not deleted
                        # before it ended: in the copy.
                        for key, (when, _) in acked.items():
                            if when < began and deleted.get(key, ended + 1) > ended:
                                self.assertIn(key, tags)
                        for repo, tag in sorted(tags):
                            m = srv.request("GET", "/v2/%s/manifests/%s" % (repo, tag))
                            self.assertEqual(m.status, 200, (repo, tag))
                            doc = json.loads(m.body)
                            for desc in [doc["config"]] + doc["layers"]:
                                g = srv.request("GET", "/v2/%s/blobs/%s" % (repo, desc["digest"]))
                                self.assertEqual((g.status, digest_of(g.body)),
                                                 (200, desc["digest"]))
        finally:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    regtest.main()
