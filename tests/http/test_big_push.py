"""A layer larger than 2 GiB sent chunked in one PATCH, through lighttpd:
spooled whole by lighttpd, moved into the session by the upload program,
hashed on the way so that the completing PUT does not read it again, and
stored as exactly its bytes."""

import os
import sys
import time
import unittest

import regtest
from test_big_body import SIZE, make_sparse_body


class BigPush(unittest.TestCase):
    def test_chunked_body_over_2_gib_is_stored_whole(self):
        with regtest.Registry() as reg:
            body = os.path.join(reg.base, "layer.bin")
            make_sparse_body(body)
            digest = regtest.sha256_file(body)
            t0 = time.monotonic()

            r = reg.request("POST", "/v2/big/chunked/blobs/uploads/")
            self.assertEqual(r.status, 202, r)
            location = r.header("Location")
            status, headers, _ = reg.curl("-X", "PATCH", "-T", body,
                                          "-H", "Transfer-Encoding: chunked",
                                          "-H", "Content-Type: application/octet-stream",
                                          location)
            self.assertEqual(status, 202)
            self.assertEqual(headers["range"], "0-%d" % (SIZE - 1))
            upload_id = headers["docker-upload-uuid"]
            self.assertEqual(os.path.getsize(reg.session_path(upload_id)), SIZE)
            self.assertEqual(os.listdir(os.path.join(reg.run_dir, "spool")), [])
            t1 = time.monotonic()

            r = reg.request("PUT", location + "?digest=" + digest, timeout=600)
            self.assertEqual(r.status, 201, r)
            t2 = time.monotonic()
            blob = reg.blob_path(digest)
            self.assertEqual(os.path.getsize(blob), SIZE)
            self.assertEqual(regtest.sha256_file(blob), digest)
            self.assertEqual(reg.session_files(), [])
            self.assertEqual(os.listdir(os.path.join(reg.storage, "upload-state")), [])
            print("\nchunked PATCH %.1f s, completing PUT %.2f s" % (t1 - t0, t2 - t1),
                  file=sys.stderr)
            self.assertEqual(reg.sanitizer_reports(), [])


if __name__ == "__main__":
    regtest.main()
