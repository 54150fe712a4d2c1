"""A full store through lighttpd: the storage root is a small tmpfs, filled up
by a file beside the store. Every request that needs room is answered 507
STORAGE_ERROR "...: no space left in storage" (never as the client's fault),
nothing acknowledged is lost, the upload session keeps what its last 202
took, and once the room is freed the same pushes complete. Skipped where a
tmpfs cannot be mounted (not root)."""

import json
import os
import subprocess
import unittest

import regtest
from regtest import digest_of

REPO = "team/app"
UPLOADS = "/v2/team/app/blobs/uploads/"
OCI_MANIFEST = "application/vnd.oci.image.manifest.v1+json"
NO_SPACE = "no space left in storage"


def mount_tmpfs(path, size):
    if os.geteuid() != 0:
        return False
    return subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s,mode=0755" % size, "tmpfs", path],
                          capture_output=True).returncode == 0


def fill(path, leave=0):
    """Writes `path` until the file system has about `leave` bytes left."""
    with open(path, "ab") as f:
        piece = b"\0" * 65536
        while True:
            st = os.statvfs(os.path.dirname(path))
            free = st.f_bavail * st.f_frsize
            if free <= leave:
                return
            try:
                f.write(piece[:max(4096, min(len(piece), free - leave))])
                f.flush()
            except OSError:
                return


class FullDisk(unittest.TestCase):
    def setUp(self):
        self.reg = regtest.Registry().__enter__()
        if not mount_tmpfs(self.reg.storage, "2m"):
            self.reg.__exit__(None, None, None)
            self.skipTest("cannot mount a tmpfs here (needs root)")
        self.filler = os.path.join(self.reg.storage, "filler")

    def tearDown(self):
        subprocess.run(["umount", self.reg.storage], check=False)
        self.assertEqual(self.reg.sanitizer_reports(), [])
        self.reg.__exit__(None, None, None)

    def req(self, method, path, body=None, headers=None):
        return self.reg.request(method, path, body, headers)

    def assert_full(self, r, what):
        self.assertEqual(r.status, 507, r)
        self.assertEqual(json.loads(r.body), {"errors": [
            {"code": "STORAGE_ERROR", "message": what + ": " + NO_SPACE}]})

    def manifest(self, config):
        return json.dumps({
            "schemaVersion": 2, "mediaType": OCI_MANIFEST,
            "config": {"mediaType": "application/vnd.oci.image.config.v1+json",
                       "digest": digest_of(config), "size": len(config)},
            "layers": [], "annotations": {"note": "x" * 8000}}).encode()

    def test_full_store_answers_507_and_the_pushes_complete_once_room_is_freed(self):
        config = b'{"architecture":"amd64","os":"linux"}'
        first = os.urandom(10000)
        rest = os.urandom(600000)
        whole = os.urandom(600000)
        layer = first + rest
        self.reg.push_blob(REPO, config)
        start = self.req("POST", UPLOADS)
        self.assertEqual(start.status, 202, start)
        session = start.header("Location")
        self.assertEqual(self.req("PATCH", session, first).status, 202)

        # Some room, less than a layer: the chunk and the whole blob do not fit.
        fill(self.filler, leave=256 * 1024)
        patch = self.req("PATCH", session, rest, {"Content-Range": "10000-609999"})
        self.assert_full(patch, "failed to append chunk")
        self.assertEqual(patch.header("Range"), "0-9999")
        with open(self.reg.session_path(session.rsplit("/", 1)[1]), "rb") as f:
            self.assertEqual(f.read(), first)
        sessions = self.reg.session_files()
        post = self.req("POST", UPLOADS + "?digest=" + digest_of(whole), whole)
        self.assert_full(post, "failed to store blob")
        self.assertEqual(self.reg.session_files(), sessions)

        # No room at all: a session cannot start, a final chunk is refused and
        # the session kept, a manifest is refused.
        fill(self.filler)
        self.assert_full(self.req("POST", UPLOADS), "failed to initiate upload session")
        put = self.req("PUT", session + "?digest=" + digest_of(layer), rest)
        self.assert_full(put, "failed to append chunk")
        self.assertEqual(put.header("Range"), "0-9999")
        small = b"tiny"
        self.assert_full(self.req("POST", UPLOADS + "?digest=" + digest_of(small), small),
                         "failed to initiate upload session")
        body = self.manifest(config)
        r = self.req("PUT", "/v2/team/app/manifests/v1", body, {"Content-Type": OCI_MANIFEST})
        self.assertEqual(r.status, 507, r)
        self.assertIn(NO_SPACE, json.loads(r.body)["errors"][0]["message"])

        log = [line for line in self.reg.log().splitlines() if line.startswith("registry: ")]
        self.assertGreaterEqual(len(log), 6, log)
        for line in log:
            self.assertIn("-> 507: ", line)
            self.assertTrue(line.endswith("(no space: No space left on device)"), line)

        # Room again: the session resumes where it stood, and every push that
        # was refused completes.
        os.remove(self.filler)
        state = self.req("GET", session)
        self.assertEqual((state.status, state.header("Range")), (204, "0-9999"))
        r = self.req("PATCH", session, rest, {"Content-Range": "10000-609999"})
        self.assertEqual(r.status, 202, r)
        r = self.req("PUT", session + "?digest=" + digest_of(layer))
        self.assertEqual(r.status, 201, r)
        for blob in (whole, small):
            self.reg.push_blob(REPO, blob)
        self.assertEqual(self.req("POST", UPLOADS).status, 202)
        r = self.req("PUT", "/v2/team/app/manifests/v1", body, {"Content-Type": OCI_MANIFEST})
        self.assertEqual(r.status, 201, r)
        for blob in (layer, whole, small, config):
            got = self.req("GET", "/v2/team/app/blobs/" + digest_of(blob))
            self.assertEqual((got.status, got.body == blob), (200, True), got)
        self.assertEqual(self.req("GET", "/v2/team/app/manifests/v1").body, body)


if __name__ == "__main__":
    regtest.main()
