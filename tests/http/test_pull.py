"""Pulls through lighttpd: every blob and manifest reply, with and without a
Range, is the one the program writes on its own (status, every header, the
body byte for byte), whether lighttpd sends the stored file or the program
streams a range; and nothing of a reply is spooled to the run directory."""

import hashlib
import json
import os
import subprocess

import regtest

OCI_MANIFEST = "application/vnd.oci.image.manifest.v1+json"
# Headers lighttpd adds to any reply (the last two so that no browser takes
# one for a page); Last-Modified comes with a file it sends.
SERVER_HEADERS = {"date", "server", "last-modified", "x-content-type-options", "connection",
                  "content-security-policy"}


def varied(n, seed):
    """n bytes that are no repetition of a short pattern, so that a piece
    sent twice, dropped or misplaced shows."""
    out = bytearray()
    block = hashlib.sha256(b"%d" % seed).digest()
    while len(out) < n:
        block = hashlib.sha256(block).digest()
        out += block
    return bytes(out[:n])


def run_program(name, storage, method, path, rng=None):
    """The program's own reply without the server: (status, [(name, value)],
    body), as it writes it when no server sends files for it."""
    env = {"REGISTRY_STORAGE_ROOT": storage, "REQUEST_METHOD": method, "PATH_INFO": path}
    if rng is not None:
        env["HTTP_RANGE"] = rng
    out = subprocess.run([os.path.join(regtest.BIN_DIR, name)], env=env,
                         stdin=subprocess.DEVNULL, capture_output=True, check=True).stdout
    head, _, body = out.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    assert lines[0].startswith("Status: "), lines
    status = int(lines[0].split()[1])
    headers = [tuple(x.strip() for x in line.split(":", 1)) for line in lines[1:]]
    return status, headers, body


class Pull(regtest.RegistryCase):
    def place_blob(self, data):
        d = regtest.digest_of(data)
        path = self.reg.blob_path(d)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        self.reg.link_blob("team/app", d)
        return d

    def spool_files(self):
        return os.listdir(os.path.join(self.reg.run_dir, "spool"))

    def assert_as_the_program_writes(self, program, method, path, rng=None):
        """Sends the request through lighttpd and compares the reply with the
        program's own: same status, body and headers; lighttpd's additions
        are limited to SERVER_HEADERS. Returns the reply."""
        headers = {"Range": rng} if rng is not None else {}
        r = self.reg.request(method, path, headers=headers)
        status, want_headers, want_body = run_program(program, self.reg.storage,
                                                      method, path.split("?")[0], rng)
        self.assertEqual(r.status, status, r)
        if method == "HEAD":
            want_body = b""
        self.assertEqual(len(r.body), len(want_body))
        self.assertTrue(r.body == want_body, "body differs from the program's own")
        got = {}
        for k, v in r.headers:
            got.setdefault(k.lower(), []).append(v)
        for k, v in want_headers:
            if (regtest.SERVER == "apache" and method == "HEAD" and k.lower() == "content-length"
                    and v == "0" and "content-length" not in got):
                # Apache drops a HEAD reply's "Content-Length: 0", whoever
                # wrote it (its header filter takes it for a handler's
                # mistake); a length of more is kept.
                continue
            self.assertEqual(got.pop(k.lower(), None), [v], k)
        # A reply the program wrote without its length gets it from lighttpd,
        # which takes such a reply whole (never chunked), and from Apache.
        length = got.pop("content-length", None)
        if method == "GET" and length is not None:
            self.assertEqual(length, [str(len(r.body))])
        chunked = got.pop("transfer-encoding", None)
        if regtest.SERVER == "lighttpd" or any(k.lower() == "content-length"
                                               for k, _ in want_headers):
            # nginx sends in chunks what a program wrote without a length.
            self.assertIsNone(chunked, "a reply sent in chunks")
        self.assertEqual(set(got) - SERVER_HEADERS, set(), "headers the program never wrote")
        self.assertEqual(self.spool_files(), [])
        return r

    def test_blobs_whole_and_in_ranges_are_the_programs_own_replies(self):
        piece = 1 << 16
        sizes = [0, 1, 16, piece - 1, piece, piece + 1, 3 * piece + 5, (1 << 20) + 3]
        for i, size in enumerate(sizes):
            data = varied(size, i)
            d = self.place_blob(data)
            path = "/v2/team/app/blobs/" + d
            ranges = [None, "bytes=0-0", "bytes=-1", "bytes=%d-" % max(size - 1, 0),
                      "bytes=%d-%d" % (size // 3, 2 * size // 3), "bytes=-%d" % (size + 10),
                      "bytes=1-%d" % (size + 1000), "bytes=%d-" % size, "bytes=-0",
                      "bytes=0-0,2-3", "bytes=5-2", "items=0-1"]
            for rng in ranges:
                for method in ("GET", "HEAD"):
                    with self.subTest(size=size, range=rng, method=method):
                        r = self.assert_as_the_program_writes("v2_blobs", method, path, rng)
                        if method == "GET" and r.status == 200:
                            self.assertEqual(r.body, data)

    def test_a_range_of_a_large_blob_crosses_pieces_exactly(self):
        data = varied(5 * (1 << 20) + 7, 99)
        d = self.place_blob(data)
        path = "/v2/team/app/blobs/" + d
        cases = [(0, len(data) - 1), (65535, 65536 * 40 + 2), (len(data) - 1, len(data) - 1),
                 (1234567, 4321000)]
        for first, last in cases:
            with self.subTest(first=first, last=last):
                r = self.assert_as_the_program_writes("v2_blobs", "GET", path,
                                                      "bytes=%d-%d" % (first, last))
                self.assertEqual(r.status, 206)
                self.assertEqual(r.body, data[first:last + 1])
                self.assertEqual(r.header("Content-Range"),
                                 "bytes %d-%d/%d" % (first, last, len(data)))

    def test_manifests_by_tag_and_digest_are_the_programs_own_replies(self):
        cfg = b'{"architecture":"amd64","os":"linux"}'
        layer = varied(1000, 7)
        body = json.dumps({
            "schemaVersion": 2, "mediaType": OCI_MANIFEST,
            "config": {"mediaType": "application/vnd.oci.image.config.v1+json",
                       "digest": self.place_blob(cfg), "size": len(cfg)},
            "layers": [{"mediaType": "application/vnd.oci.image.layer.v1.tar+gzip",
                        "digest": self.place_blob(layer), "size": len(layer)}],
            "annotations": {"pad": "x" * 70000}}).encode()
        r = self.reg.request("PUT", "/v2/team/app/manifests/v1", body,
                             {"Content-Type": OCI_MANIFEST})
        self.assertEqual(r.status, 201, r)
        digest = r.header("Docker-Content-Digest")
        for ref in ("v1", digest, "absent", "sha256:" + "0" * 64):
            for method in ("GET", "HEAD"):
                with self.subTest(ref=ref, method=method):
                    r = self.assert_as_the_program_writes(
                        "v2_manifests", method, "/v2/team/app/manifests/" + ref)
                    if method == "GET" and r.status == 200:
                        self.assertEqual(r.body, body)
                        self.assertEqual(r.header("Docker-Content-Digest"), digest)

    def test_conditional_requests_get_the_whole_reply_not_a_304(self):
        data = varied(5000, 5)
        d = self.place_blob(data)
        for path in ("/v2/team/app/blobs/" + d,):
            for hdr in ({"If-Modified-Since": "Fri, 01 Jan 2100 00:00:00 GMT"},
                        {"If-None-Match": "*"}):
                with self.subTest(header=hdr):
                    r = self.reg.request("GET", path, headers=hdr)
                    self.assertEqual(r.status, 200, r)
                    self.assertEqual(r.body, data)
                    self.assertIsNone(r.header("ETag"))

    def test_no_other_file_can_be_named_for_sending(self):
        # A reply naming a file outside the store is refused by the server:
        # it sends only files below the store's blobs/ and repositories/
        # (lighttpd answers 403, Apache and nginx 404). The program is
        # replaced by a script that names one for this case.
        secret = os.path.join(self.reg.base, "secret")
        with open(secret, "wb") as f:
            f.write(b"not for clients")
        prog = os.path.join(self.reg.run_dir, "cgi-bin", "v2_blobs")
        saved = prog + ".saved"
        os.rename(prog, saved)
        try:
            for target in (secret, self.reg.storage + "/../secret",
                           os.path.join(self.reg.storage, "config.json")):
                header = "X-Sendfile: " + target
                if regtest.SERVER == "nginx":
                    # nginx sends files named as URIs below /_store/.
                    header = "X-Accel-Redirect: /_store/" + os.path.relpath(target,
                                                                            self.reg.storage)
                with open(prog, "w") as f:
                    f.write("#!/bin/sh\nprintf 'Status: 200 OK\\r\\n%s\\r\\n\\r\\n'\n" % header)
                os.chmod(prog, 0o755)
                with self.subTest(target=target):
                    r = self.reg.request("GET", "/v2/team/app/blobs/sha256:" + "a" * 64)
                    self.assertIn(r.status, (403, 404), r)
                    self.assertNotIn(b"not for clients", r.body)
                    self.assertNotIn(b"storage_root", r.body)
                os.remove(prog)
        finally:
            os.rename(saved, prog)


if __name__ == "__main__":
    regtest.main()
