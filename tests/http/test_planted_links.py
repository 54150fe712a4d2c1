"""The store never follows a symbolic link planted in it: not for a whole
GET, a range GET or a HEAD of a blob or a manifest, neither the programs nor
lighttpd sending the stored file; the error log names the cause."""

import json
import os

import regtest
from regtest import digest_of

OCI_MANIFEST = "application/vnd.oci.image.manifest.v1+json"


class PlantedLinks(regtest.RegistryCase):
    def test_a_link_planted_in_the_store_is_never_followed(self):
        reg = self.reg
        secret = os.path.join(reg.base, "outside")
        blob = b"stored bytes\n" * 50
        digest = reg.push_blob("app", blob)
        manifest = json.dumps({"schemaVersion": 2, "mediaType": OCI_MANIFEST,
                               "config": {"mediaType": "application/vnd.oci.image.config.v1+json",
                                          "digest": digest, "size": len(blob)},
                               "layers": []}).encode()
        r = reg.request("PUT", "/v2/app/manifests/v1", manifest, {"Content-Type": OCI_MANIFEST})
        self.assertEqual(r.status, 201, r)
        stored = [os.path.join(reg.storage, f) for f in reg.files()
                  if regtest.read_file(os.path.join(reg.storage, f)) == manifest]
        self.assertEqual(len(stored), 1, reg.files())
        # Links to a file outside the store with the very bytes expected, so
        # only the link itself can make the reply a refusal.
        for path, content in ((reg.blob_path(digest), blob), (stored[0], manifest)):
            with open(secret + os.path.basename(path), "wb") as f:
                f.write(content)
            os.remove(path)
            os.symlink(secret + os.path.basename(path), path)
        reads = [("blob", "GET", "/v2/app/blobs/" + digest, {}),
                 ("blob range", "GET", "/v2/app/blobs/" + digest, {"Range": "bytes=0-9"}),
                 ("blob head", "HEAD", "/v2/app/blobs/" + digest, {}),
                 ("manifest by tag", "GET", "/v2/app/manifests/v1", {}),
                 ("manifest by digest", "GET", "/v2/app/manifests/" + digest_of(manifest), {}),
                 ("manifest head", "HEAD", "/v2/app/manifests/v1", {})]
        for what, method, path, headers in reads:
            with self.subTest(what):
                r = reg.request(method, path, None, headers)
                self.assertEqual(r.status, 500, r)
                if method == "GET":
                    self.assertEqual(json.loads(r.body)["errors"][0]["code"], "STORAGE_ERROR")
        lines = [line for line in reg.log().splitlines() if line.startswith("registry: ")]
        self.assertEqual(len(lines), len(reads), lines)
        for line in lines:
            self.assertTrue(line.endswith("(i/o error: Too many levels of symbolic links)"), line)


if __name__ == "__main__":
    regtest.main()
