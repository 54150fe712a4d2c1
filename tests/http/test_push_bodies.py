"""Request bodies of a push through lighttpd, sent with a Content-Length
(streamed to the upload program while they arrive) and chunked (spooled by
lighttpd and handed over as a file): every size lands as exactly its bytes,
across PATCHes of both kinds in one session, and nothing is left behind in
the spool, the upload area or the kept digests."""

import os
import unittest

import regtest

SIZES = [0, 1, 64 * 1024, 64 * 1024 + 1]
MODES = ["length", "chunked"]


def body_of(size, seed):
    # Not one repeated byte: a piece out of place changes the digest.
    return bytes((i * 131 + seed * 7 + (i >> 9)) & 0xFF for i in range(size))


class PushBodies(unittest.TestCase):
    def send(self, reg, method, path, body, mode, extra=()):
        """Sends `body` with a Content-Length or in chunks of at most 40000
        bytes (several chunks, so lighttpd has to join them); gives
        (status, headers dict with lowercase names)."""
        headers = {"Content-Type": "application/octet-stream"}
        for h in extra:
            k, _, v = h.partition(":")
            headers[k.strip()] = v.strip()
        if mode == "chunked":
            headers["Transfer-Encoding"] = "chunked"
            wire = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + 40000]), body[i:i + 40000])
                            for i in range(0, len(body), 40000)) + b"0\r\n\r\n"
        else:
            wire = body
        r = reg.request(method, path, wire, headers)
        return r.status, {k.lower(): v for k, v in r.headers}

    def assert_clean(self, reg):
        self.assertEqual(os.listdir(os.path.join(reg.run_dir, "spool")), [])
        self.assertEqual(reg.session_files(), [])
        states = os.path.join(reg.storage, "upload-state")
        self.assertEqual(os.listdir(states) if os.path.isdir(states) else [], [])
        self.assertEqual(reg.sanitizer_reports(), [])

    def test_patch_then_put_stores_exactly_the_bytes(self):
        with regtest.Registry() as reg:
            for mode in MODES:
                for size in SIZES:
                    with self.subTest(mode=mode, size=size):
                        body = body_of(size, size % 251)
                        r = reg.request("POST", "/v2/push/a/blobs/uploads/")
                        self.assertEqual(r.status, 202, r)
                        loc = r.header("Location")
                        status, headers = self.send(reg, "PATCH", loc, body, mode)
                        self.assertEqual(status, 202)
                        self.assertEqual(headers["range"], "0-%d" % max(size - 1, 0))
                        digest = regtest.digest_of(body)
                        r = reg.request("PUT", loc + "?digest=" + digest)
                        self.assertEqual(r.status, 201, r)
                        with open(reg.blob_path(digest), "rb") as f:
                            self.assertEqual(f.read(), body)
            self.assert_clean(reg)

    def test_monolithic_post_and_final_put_chunk_store_exactly_the_bytes(self):
        with regtest.Registry() as reg:
            for mode in MODES:
                for size in SIZES:
                    with self.subTest(mode=mode, size=size):
                        body = body_of(size, 3)
                        digest = regtest.digest_of(body)
                        status, headers = self.send(
                            reg, "POST", "/v2/push/b/blobs/uploads/?digest=" + digest, body, mode)
                        self.assertEqual(status, 201)
                        self.assertEqual(headers["docker-content-digest"], digest)

                        body2 = body_of(size, 5)
                        digest2 = regtest.digest_of(body2)
                        r = reg.request("POST", "/v2/push/b/blobs/uploads/")
                        self.assertEqual(r.status, 202, r)
                        status, _ = self.send(reg, "PUT", r.header("Location")
                                                 + "?digest=" + digest2, body2, mode)
                        self.assertEqual(status, 201)
                        for d, b in ((digest, body), (digest2, body2)):
                            with open(reg.blob_path(d), "rb") as f:
                                self.assertEqual(f.read(), b)
            self.assert_clean(reg)

    def test_patches_of_both_kinds_continue_one_session(self):
        # The kept digest goes on across a spooled body, a streamed one and
        # a final chunk; a wrong digest at the end is still refused.
        pieces = [("chunked", body_of(64 * 1024 + 1, 1)), ("length", body_of(1, 2)),
                  ("chunked", body_of(64 * 1024, 3)), ("length", body_of(64 * 1024 + 1, 4))]
        whole = b"".join(p for _, p in pieces)
        with regtest.Registry() as reg:
            for wrong in (True, False):
                with self.subTest(wrong_digest=wrong):
                    r = reg.request("POST", "/v2/push/c/blobs/uploads/")
                    loc = r.header("Location")
                    at = 0
                    for mode, piece in pieces[:-1]:
                        status, headers = self.send(
                            reg, "PATCH", loc, piece, mode,
                            ["Content-Range: %d-%d" % (at, at + len(piece) - 1)])
                        self.assertEqual(status, 202)
                        at += len(piece)
                        self.assertEqual(headers["range"], "0-%d" % (at - 1))
                    mode, last = pieces[-1]
                    digest = regtest.digest_of(whole[:-1] if wrong else whole)
                    status, _ = self.send(reg, "PUT", loc + "?digest=" + digest, last, mode)
                    self.assertEqual(status, 400 if wrong else 201)
            with open(reg.blob_path(regtest.digest_of(whole)), "rb") as f:
                self.assertEqual(f.read(), whole)
            self.assert_clean(reg)


if __name__ == "__main__":
    regtest.main()
