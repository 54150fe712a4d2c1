"""Manifest changes racing each other through lighttpd, each request its own
process: an index PUT against the DELETE of a manifest it names, a tag PUT
against the DELETE of the manifest it tags, each started in both orders,
and a reader fetching a tag while PUTs replace it. Whatever the order, the
store ends whole (registry-admin fsck finds nothing), every 201 reads back
unless a later DELETE took it, and a reader gets one whole manifest."""

import json
import os
import threading
import unittest

import regtest
from regtest import digest_of

ROUNDS = 25
READS = 60
OCI_MANIFEST = "application/vnd.oci.image.manifest.v1+json"
DOCKER_MANIFEST = "application/vnd.docker.distribution.manifest.v2+json"
OCI_INDEX = "application/vnd.oci.image.index.v1+json"


def manifest(config, note, media_type=OCI_MANIFEST):
    return json.dumps({"schemaVersion": 2, "mediaType": media_type,
                       "config": {"mediaType": "application/vnd.oci.image.config.v1+json",
                                  "digest": config, "size": 2},
                       "layers": [], "annotations": {"note": note}}).encode()


def index(child):
    return json.dumps({"schemaVersion": 2, "mediaType": OCI_INDEX,
                       "manifests": [{"mediaType": OCI_MANIFEST, "digest": child,
                                      "size": 1}]}).encode()


def race(first, second):
    """Runs both calls at once, `first` started first; their replies."""
    barrier = threading.Barrier(2)
    replies = [None, None]

    def run(i, call):
        barrier.wait(timeout=60)
        replies[i] = call()

    threads = [threading.Thread(target=run, args=(0, first)),
               threading.Thread(target=run, args=(1, second))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    return replies


class ManifestRaces(unittest.TestCase):
    def setUp(self):
        self.reg = regtest.Registry()
        self.reg.__enter__()
        self.addCleanup(self.reg.__exit__, None, None, None)
        self.repo = "race/app"
        self.config = self.reg.push_blob(self.repo, b"{}")

    def put(self, ref, body, media_type):
        return self.reg.request("PUT", "/v2/%s/manifests/%s" % (self.repo, ref), body,
                                {"Content-Type": media_type})

    def delete(self, ref):
        return self.reg.request("DELETE", "/v2/%s/manifests/%s" % (self.repo, ref))

    def get(self, ref):
        return self.reg.request("GET", "/v2/%s/manifests/%s" % (self.repo, ref))

    def assert_store_whole(self):
        r = self.reg.admin("fsck", "--root", self.reg.storage, timeout=300)
        self.assertEqual(r.returncode, 0, (r.stdout + r.stderr).decode(errors="replace"))
        self.assertEqual(self.reg.sanitizer_reports(), [])

    def test_index_put_against_child_delete(self):
        for n in range(ROUNDS):
            child = manifest(self.config, "child %d" % n)
            d = digest_of(child)
            self.assertEqual(self.put(d, child, OCI_MANIFEST).status, 201)
            body = index(d)
            put = lambda: self.put("multi", body, OCI_INDEX)
            remove = lambda: self.delete(d)
            calls = (put, remove) if n % 2 == 0 else (remove, put)
            replies = race(*calls)
            p, r = replies if n % 2 == 0 else replies[::-1]
            self.assertIn(p.status, (201, 400), p)
            self.assertIn(r.status, (202, 400), r)
            # One of them goes first and the other sees it: an index stored
            # refuses the delete of its child, a child deleted refuses the
            # index. Both answered means the index names a manifest gone.
            self.assertFalse(p.status == 201 and r.status == 202, (n, p, r))
            self.assertFalse(p.status == 400 and r.status == 400, (n, p, r))
            if r.status == 400:
                self.assertIn(b"UNSUPPORTED", r.body)
            if p.status == 201:
                self.assertEqual(self.get("multi").status, 200)
                self.assertEqual(self.get(d).status, 200)
                self.assertEqual(self.delete(digest_of(body)).status, 202)
            else:
                self.assertIn(b"MANIFEST_BLOB_UNKNOWN", p.body)
                self.assertEqual(self.get(d).status, 404)
        self.assert_store_whole()

    def test_tag_put_against_manifest_delete(self):
        for n in range(ROUNDS):
            body = manifest(self.config, "tagged %d" % n)
            d = digest_of(body)
            self.assertEqual(self.put(d, body, OCI_MANIFEST).status, 201)
            put = lambda: self.put("latest", body, OCI_MANIFEST)
            remove = lambda: self.delete(d)
            calls = (put, remove) if n % 2 == 0 else (remove, put)
            replies = race(*calls)
            p, r = replies if n % 2 == 0 else replies[::-1]
            self.assertEqual(p.status, 201, p)
            self.assertEqual(r.status, 202, r)
            # The tag answers as the tag list says: the PUT came last and
            # the tag resolves to its body, or the DELETE came last and took
            # the tag with the manifest.
            tags = self.reg.request("GET", "/v2/%s/tags/list" % self.repo)
            listed = tags.status == 200 and "latest" in (json.loads(tags.body)["tags"] or [])
            got = self.get("latest")
            if listed:
                self.assertEqual(got.status, 200, (n, got))
                self.assertEqual(got.body, body)
                self.assertEqual(self.get(d).status, 200)
            else:
                self.assertEqual(got.status, 404, (n, got))
                self.assertEqual(self.get(d).status, 404)
        self.assert_store_whole()

    def test_reader_sees_one_whole_manifest(self):
        bodies = [manifest(self.config, "old"), manifest(self.config, "new", DOCKER_MANIFEST)]
        types = {digest_of(bodies[0]): OCI_MANIFEST, digest_of(bodies[1]): DOCKER_MANIFEST}
        self.assertEqual(self.put("latest", bodies[0], OCI_MANIFEST).status, 201)
        stop = threading.Event()

        def writer():
            i = 1
            while not stop.is_set() and i < 4 * READS:
                b = bodies[i % 2]
                self.put("latest", b, types[digest_of(b)])
                i += 1

        t = threading.Thread(target=writer)
        t.start()
        try:
            for _ in range(READS):
                got = self.get("latest")
                self.assertEqual(got.status, 200, got)
                self.assertIn(got.body, bodies)
                d = digest_of(got.body)
                self.assertEqual(got.header("Docker-Content-Digest"), d)
                self.assertEqual(got.header("Content-Type"), types[d])
        finally:
            stop.set()
            t.join(timeout=120)
        self.assert_store_whole()


if __name__ == "__main__":
    regtest.main()
