"""The storage-failure lines of the endpoint programs reach the web server's
error log: one line with the real cause for each request that failed for a
storage reason, none for requests that succeed or fail for the client's."""

import os
import unittest

import regtest
from regtest import digest_of

SID = "91e3a35b-f173-0dfb-938b-ee4b3dc38bf5"


class ErrorLog(unittest.TestCase):
    def lines(self, reg):
        return [line for line in reg.log().splitlines() if line.startswith("registry: ")]

    def test_failures_log_their_cause_and_successes_nothing(self):
        with regtest.Registry() as reg:
            blob = b"logged\n"
            ok = reg.request("POST", "/v2/app/blobs/uploads/?digest=" + digest_of(blob), blob)
            self.assertEqual(ok.status, 201, ok)
            self.assertEqual(reg.request("GET", "/v2/_stats").status, 200)
            missing = reg.request("HEAD", "/v2/app/blobs/" + digest_of(b"absent"))
            self.assertEqual(missing.status, 404)
            self.assertEqual(self.lines(reg), [])

            # A session app owns whose file is gone, then a store that cannot
            # be read.
            record = os.path.join(reg.storage, "repositories", "app", "_uploads", SID)
            os.makedirs(record)
            with open(os.path.join(record, "startedat"), "w") as f:
                f.write("1700000000")
            put = reg.request("PUT", "/v2/app/blobs/uploads/%s?digest=%s" % (SID, digest_of(blob)))
            self.assertEqual(put.status, 400, put)
            self.assertEqual(self.lines(reg), [
                "registry: PUT /v2/app/blobs/uploads/%s -> 400: upload not found: %s (not found)"
                % (SID, SID)])

            os.rename(os.path.join(reg.storage, "blobs"), os.path.join(reg.storage, "moved"))
            with open(os.path.join(reg.storage, "blobs"), "w") as f:
                f.write("not a directory")
            failed = reg.request("GET", "/v2/_stats")
            self.assertEqual(failed.status, 500, failed)
            last = self.lines(reg)[-1]
            self.assertTrue(last.startswith("registry: GET /v2/_stats -> 500: mkdirs failed: "),
                            last)
            self.assertTrue(last.endswith("(not found: Not a directory)"), last)
            self.assertEqual(len(self.lines(reg)), 2)


if __name__ == "__main__":
    regtest.main()
