"""registry-admin gc run in a loop while clients push, pull and delete
through lighttpd: every image acknowledged and not deleted pulls back whole,
and once the load stops one more gc leaves exactly the blobs kept images
name. And the client that HEADs a blob no image names and then puts a
manifest naming it while gc sweeps: the manifest's blobs all stay."""

import hashlib
import http.client
import json
import multiprocessing
import os
import random
import subprocess
import threading
import time
import unittest

import regtest

GRACE = "2s"
LOAD_SECONDS = 30
MAX_LOAD_SECONDS = 240
GC_RUNS = 4
CLIENTS = 3
MANIFEST_TYPE = "application/vnd.oci.image.manifest.v1+json"
BASE_LAYERS = [bytes([65 + i]) * (20000 + i) for i in range(3)]


def admin_program():
    return os.path.normpath(os.path.join(regtest.BIN_DIR, "..", "admin", "registry-admin"))


def digest_of(data):
    return "sha256:" + hashlib.sha256(data).hexdigest()


def request(port, method, path, body=None, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    try:
        hdrs = dict(headers or {})
        hdrs.setdefault("Content-Length", str(len(body) if body is not None else 0))
        conn.request(method, path, body=body, headers=hdrs)
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


def push_blob(port, repo, data, head_first=True):
    """Uploads a blob in one request unless a HEAD through the repository
    finds it (as clients do)."""
    d = digest_of(data)
    if head_first and request(port, "HEAD", "/v2/%s/blobs/%s" % (repo, d))[0] == 200:
        return d
    status, body = request(port, "POST", "/v2/%s/blobs/uploads/?digest=%s" % (repo, d), data,
                           {"Content-Type": "application/octet-stream"})
    if status != 201:
        raise AssertionError("blob upload %s: %d %r" % (d, status, body[:200]))
    return d


def manifest_of(blobs):
    config, layers = blobs[0], blobs[1:]
    doc = {"schemaVersion": 2, "mediaType": MANIFEST_TYPE,
           "config": {"mediaType": "application/vnd.oci.image.config.v1+json",
                      "digest": digest_of(config), "size": len(config)},
           "layers": [{"mediaType": "application/vnd.oci.image.layer.v1.tar",
                       "digest": digest_of(l), "size": len(l)} for l in layers]}
    return json.dumps(doc, sort_keys=True).encode()


def push_image(port, repo, tag, blobs):
    """Pushes blobs then the manifest; a manifest refused for a blob the
    repository no longer has (gc took it) is retried after uploading every
    blob again. The manifest bytes on 201, else None."""
    body = manifest_of(blobs)
    for attempt in range(3):
        for b in blobs:
            push_blob(port, repo, b, head_first=attempt == 0)
        status, reply = request(port, "PUT", "/v2/%s/manifests/%s" % (repo, tag), body,
                                {"Content-Type": MANIFEST_TYPE})
        if status == 201:
            return body
        if status != 400 or b"MANIFEST_BLOB_UNKNOWN" not in reply:
            raise AssertionError("manifest put: %d %r" % (status, reply[:300]))
    return None


def pull_image(port, repo, tag, body, blobs):
    """None when the image pulls back byte for byte, else what differs."""
    status, got = request(port, "GET", "/v2/%s/manifests/%s" % (repo, tag), None,
                          {"Accept": MANIFEST_TYPE})
    if status != 200 or got != body:
        return "manifest %s:%s: %d" % (repo, tag, status)
    for b in blobs:
        status, got = request(port, "GET", "/v2/%s/blobs/%s" % (repo, digest_of(b)))
        if status != 200 or got != b:
            return "blob %s in %s:%s: %d, %d bytes" % (digest_of(b), repo, tag, status, len(got))
    return None


def client(port, number, stop, results):
    """Pushes images (a shared base layer, a unique layer and config) into
    its own repository, pulls an earlier one back, deletes every third."""
    rnd = random.Random(number)
    repo = "load/client%d" % number
    kept, problems, deleted = [], [], []
    i = 0
    try:
        while not stop.is_set():
            blobs = [b"config %d %d" % (number, i), rnd.choice(BASE_LAYERS),
                     os.urandom(rnd.randint(1000, 40000))]
            tag = "t%d" % i
            body = push_image(port, repo, tag, blobs)
            if body is not None:
                kept.append((repo, tag, body, blobs))
            if kept and i % 3 == 2:
                repo_, tag_, body_, blobs_ = kept.pop(rnd.randrange(len(kept)))
                status, _ = request(port, "DELETE", "/v2/%s/manifests/%s"
                                    % (repo_, digest_of(body_)))
                if status != 202:
                    problems.append("delete %s: %d" % (tag_, status))
                deleted.append(blobs_)
            if kept:
                problem = pull_image(port, *rnd.choice(kept))
                if problem:
                    problems.append("during the load: " + problem)
            i += 1
    except Exception as e:  # reported by the parent
        problems.append("client %d: %r" % (number, e))
    results.put((kept, problems, deleted))


def run_gc(storage, grace=GRACE):
    return subprocess.run([admin_program(), "gc", "--root", storage, "--grace", grace],
                          capture_output=True, text=True)


def stored_blobs(storage):
    out = set()
    for algo in ("sha256", "sha512"):
        top = os.path.join(storage, "blobs", algo)
        if not os.path.isdir(top):
            continue
        for shard in os.listdir(top):
            for name in os.listdir(os.path.join(top, shard)):
                out.add("%s:%s" % (algo, name))
    return out


class GcWhileServing(unittest.TestCase):
    def test_gc_in_a_loop_under_push_pull_and_delete_loses_no_acknowledged_image(self):
        with regtest.Registry() as reg:
            self.assertEqual(request(reg.port, "GET", "/v2/")[0], 200)
            stop = threading.Event()
            runs = []

            def gc_loop():
                while not stop.is_set():
                    r = run_gc(reg.storage)
                    runs.append(r)
                    time.sleep(0.2)

            results = multiprocessing.Queue()
            # The clients push for LOAD_SECONDS and until gc has run at least
            # GC_RUNS times beside them: on a loaded machine one gc run can
            # take most of the load time.
            clients_stop = multiprocessing.Event()
            procs = [multiprocessing.Process(target=client,
                                             args=(reg.port, n, clients_stop, results))
                     for n in range(CLIENTS)]
            started = time.monotonic()
            # The clients are forked before the gc thread starts: a client
            # forked while subprocess.run has gc's output pipes open keeps
            # their write ends, and that gc run then waits for the client
            # to exit before it sees the end of its output.
            for p in procs:
                p.start()
            gc = threading.Thread(target=gc_loop)
            gc.start()
            while time.monotonic() - started < MAX_LOAD_SECONDS and (
                    time.monotonic() - started < LOAD_SECONDS or len(runs) < GC_RUNS):
                time.sleep(0.5)
            clients_stop.set()
            outcomes = [results.get(timeout=300) for _ in procs]
            for p in procs:
                p.join()
            stop.set()
            gc.join()

            kept = [img for k, _, _ in outcomes for img in k]
            problems = [p for _, ps, _ in outcomes for p in ps]
            self.assertEqual(problems, [])
            self.assertGreater(len(kept), CLIENTS)
            self.assertGreaterEqual(len(runs), GC_RUNS)
            for r in runs:
                self.assertEqual(r.returncode, 0, r.stdout[-2000:] + r.stderr)
            removed = sum(r.stdout.count("removed blob ") for r in runs)
            self.assertGreater(removed, 0, "gc removed nothing during the load")
            for img in kept:
                self.assertIsNone(pull_image(reg.port, *img))

            # Past the grace, one more run leaves only what kept images name.
            time.sleep(3)
            r = run_gc(reg.storage)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            named = {digest_of(b) for _, _, _, blobs in kept for b in blobs}
            self.assertEqual(stored_blobs(reg.storage), named)
            for img in kept:
                self.assertIsNone(pull_image(reg.port, *img))
            self.assertEqual(reg.sanitizer_reports(), [])

    def test_head_then_manifest_put_while_gc_sweeps_keeps_every_blob(self):
        with regtest.Registry() as reg:
            port = reg.port
            repo = "race/app"
            for round_ in range(4):
                blobs = [b"config race %d" % round_, BASE_LAYERS[round_ % 3],
                         os.urandom(5000)]
                body = push_image(port, repo, "v%d" % round_, blobs)
                self.assertIsNotNone(body)
                status, _ = request(port, "DELETE", "/v2/%s/manifests/%s"
                                    % (repo, digest_of(body)))
                self.assertEqual(status, 202)
                time.sleep(2.5)  # every link and blob of the image is past the grace
                for b in blobs:  # the client finds each blob there
                    status, _ = request(port, "HEAD", "/v2/%s/blobs/%s" % (repo, digest_of(b)))
                    self.assertEqual(status, 200)
                gc = threading.Thread(target=lambda: runs.append(run_gc(reg.storage)))
                runs = []
                gc.start()
                time.sleep(random.Random(round_).uniform(0, 0.3))
                status, reply = request(port, "PUT", "/v2/%s/manifests/v%d" % (repo, round_),
                                        body, {"Content-Type": MANIFEST_TYPE})
                gc.join()
                self.assertEqual(status, 201, reply)
                self.assertEqual(runs[0].returncode, 0, runs[0].stdout + runs[0].stderr)
                self.assertIsNone(pull_image(port, repo, "v%d" % round_, body, blobs))
                # And the next sweep, past the grace, keeps them too: the
                # manifest names them now.
                time.sleep(2.5)
                r = run_gc(reg.storage)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertIsNone(pull_image(port, repo, "v%d" % round_, body, blobs))


if __name__ == "__main__":
    regtest.main()
