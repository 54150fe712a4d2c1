"""sha512 digests and layers kept elsewhere, through lighttpd: a blob pushed
with curl in chunks and finished against its sha512 digest comes back byte
for byte; a manifest may name a foreign layer the registry never received."""

import hashlib
import json
import os

import regtest
from regtest import digest_of

NAME = "library/wide"
UPLOADS = "/v2/library/wide/blobs/uploads/"
BLOBS = "/v2/library/wide/blobs/"
MANIFESTS = "/v2/library/wide/manifests/"
OCI_MANIFEST = "application/vnd.oci.image.manifest.v1+json"


def sha512_of(data):
    return "sha512:" + hashlib.sha512(data).hexdigest()


class Sha512AndForeignLayers(regtest.RegistryCase):
    def test_chunked_sha512_push_with_curl_pulls_back_byte_for_byte(self):
        chunks = [os.urandom(150000), b"", os.urandom(70001)]
        final = b"\x00final\r\n"
        blob = b"".join(chunks) + final
        digest = sha512_of(blob)

        status, headers, _ = self.reg.curl("-X", "POST", "-H", "Content-Length: 0", UPLOADS)
        self.assertEqual(status, 202)
        upload_id = headers["docker-upload-uuid"]
        held = 0
        for chunk in chunks:
            held += len(chunk)
            status, headers, _ = self.reg.curl_with_body(
                "PATCH", chunk, UPLOADS + upload_id, "Content-Type: application/octet-stream")
            self.assertEqual(status, 202)
            self.assertEqual(headers["range"], "0-%d" % (held - 1))
        status, headers, body = self.reg.curl_with_body(
            "PUT", final, UPLOADS + upload_id + "?digest=" + digest.replace(":", "%3A"))
        self.assertEqual(status, 201, body)
        self.assertEqual(headers["location"], "/v2/%s/blobs/%s" % (NAME, digest))
        self.assertEqual(headers["docker-content-digest"], digest)
        with open(self.reg.blob_path(digest), "rb") as f:
            self.assertEqual(f.read(), blob)
        self.assertIn("sha512", self.reg.blob_path(digest))
        self.assertNotIn(upload_id + ".part", self.reg.session_files())

        status, headers, body = self.reg.curl(BLOBS + digest)
        self.assertEqual(status, 200)
        self.assertEqual(body, blob)
        self.assertEqual(headers["docker-content-digest"], digest)
        self.assertEqual(hashlib.sha512(body).hexdigest(), digest[len("sha512:"):])
        status, headers, body = self.reg.curl("-H", "Range: bytes=149990-150010", BLOBS + digest)
        self.assertEqual(status, 206)
        self.assertEqual(body, blob[149990:150011])
        # Mounting it elsewhere needs no upload; deleting it takes it away
        # from this repository only.
        status, headers, _ = self.reg.curl(
            "-X", "POST", "-H", "Content-Length: 0",
            "/v2/other/app/blobs/uploads/?mount=%s&from=%s" % (digest, NAME))
        self.assertEqual(status, 201)
        self.assertEqual(headers["docker-content-digest"], digest)
        reply = self.reg.request("DELETE", BLOBS + digest)
        self.assertEqual(reply.status, 202, reply)
        self.assertTrue(os.path.exists(self.reg.blob_path(digest)))
        self.assertEqual(self.reg.request("GET", BLOBS + digest).status, 404)
        self.assertEqual(self.reg.request("GET", "/v2/other/app/blobs/" + digest).body, blob)

    def test_unsupported_algorithm_is_named(self):
        reply = self.reg.request("POST", UPLOADS + "?digest=md5:" + "a" * 32, b"data")
        self.assertEqual(reply.status, 400, reply)
        self.assertEqual(json.loads(reply.body),
                         {"errors": [{"code": "DIGEST_INVALID",
                                      "message": "unsupported digest algorithm"}]})
        reply = self.reg.request("GET", BLOBS + "sha384:" + "b" * 96)
        self.assertEqual(reply.status, 400, reply)
        self.assertIn(b"unsupported digest algorithm", reply.body)

    def test_manifest_with_a_foreign_layer_that_was_never_pushed(self):
        config = self.reg.push_blob(NAME, b'{"architecture":"amd64","os":"windows"}')
        layer = self.reg.push_blob(NAME, os.urandom(5000))
        foreign = {"mediaType": "application/vnd.docker.image.rootfs.foreign.diff.tar.gzip",
                   "digest": digest_of(b"base layer kept elsewhere"), "size": 25,
                   "urls": ["https://example.invalid/base.tar.gz"]}
        manifest = {"schemaVersion": 2, "mediaType": OCI_MANIFEST,
                    "config": {"mediaType": "application/vnd.oci.image.config.v1+json",
                               "digest": config, "size": 40},
                    "layers": [foreign,
                               {"mediaType": "application/vnd.oci.image.layer.v1.tar+gzip",
                                "digest": layer, "size": 5000}]}
        body = json.dumps(manifest).encode()
        reply = self.reg.request("PUT", MANIFESTS + "win", body, {"Content-Type": OCI_MANIFEST})
        self.assertEqual(reply.status, 201, reply)
        self.assertEqual(reply.header("Docker-Content-Digest"), digest_of(body))
        reply = self.reg.request("GET", MANIFESTS + "win", None, {"Accept": OCI_MANIFEST})
        self.assertEqual(reply.status, 200, reply)
        self.assertEqual(reply.body, body)

        # By its sha512 digest it is stored and read under that digest.
        reply = self.reg.request("PUT", MANIFESTS + sha512_of(body), body,
                                 {"Content-Type": OCI_MANIFEST})
        self.assertEqual(reply.status, 201, reply)
        self.assertEqual(reply.header("Docker-Content-Digest"), sha512_of(body))
        reply = self.reg.request("GET", MANIFESTS + sha512_of(body))
        self.assertEqual(reply.status, 200, reply)
        self.assertEqual(reply.body, body)
        self.assertEqual(reply.header("Docker-Content-Digest"), sha512_of(body))

        # An ordinary layer that was never pushed is still refused.
        missing = digest_of(b"never pushed")
        manifest["layers"][1]["digest"] = missing
        body = json.dumps(manifest).encode()
        reply = self.reg.request("PUT", MANIFESTS + "broken", body, {"Content-Type": OCI_MANIFEST})
        self.assertEqual(reply.status, 400, reply)
        self.assertEqual(json.loads(reply.body)["errors"][0]["code"], "MANIFEST_BLOB_UNKNOWN")
        self.assertEqual(self.reg.request("GET", MANIFESTS + "broken").status, 404)


if __name__ == "__main__":
    regtest.main()
