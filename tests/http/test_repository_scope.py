"""What a repository owns, through lighttpd: its blobs (pushed or mounted into
it), its upload sessions, and its tags. A request through one repository's
name never reaches, removes or finishes what belongs to another, and a tag
delete removes the tag alone."""

import json
import os

import regtest
from regtest import digest_of

OCI_MANIFEST = "application/vnd.oci.image.manifest.v1+json"
OCI_INDEX = "application/vnd.oci.image.index.v1+json"


class RepositoryScope(regtest.RegistryCase):
    def code(self, reply):
        return json.loads(reply.body)["errors"][0]["code"]

    def push_image(self, repo, ref, note):
        """A config and a layer pushed to `repo`, and a manifest naming them
        put under `ref`; its body and digest."""
        config = json.dumps({"os": "linux", "note": note}).encode()
        layer = os.urandom(3000)
        body = json.dumps({
            "schemaVersion": 2, "mediaType": OCI_MANIFEST,
            "config": {"mediaType": "application/vnd.oci.image.config.v1+json",
                       "digest": self.reg.push_blob(repo, config), "size": len(config)},
            "layers": [{"mediaType": "application/vnd.oci.image.layer.v1.tar+gzip",
                        "digest": self.reg.push_blob(repo, layer), "size": len(layer)}],
        }).encode()
        d = self.put(repo, ref, body, OCI_MANIFEST)
        return body, d

    def put(self, repo, ref, body, media_type):
        r = self.reg.request("PUT", "/v2/%s/manifests/%s" % (repo, ref), body,
                             {"Content-Type": media_type})
        self.assertEqual(r.status, 201, r)
        return r.header("Docker-Content-Digest")

    def test_a_blob_delete_through_another_name_leaves_the_image_whole(self):
        body, _ = self.push_image("keep/b", "v1", "keep")
        config = json.loads(body)["config"]["digest"]
        r = self.reg.request("DELETE", "/v2/other/z/blobs/" + config)
        self.assertEqual(r.status, 404, r)
        self.assertEqual(self.code(r), "BLOB_UNKNOWN")
        self.assertEqual(self.reg.request("GET", "/v2/keep/b/blobs/" + config).status, 200)
        self.assertEqual(self.reg.request("GET", "/v2/keep/b/manifests/v1").body, body)
        # Through its own name the delete unlinks it there; the file stays for
        # the collector.
        self.assertEqual(self.reg.request("DELETE", "/v2/keep/b/blobs/" + config).status, 202)
        self.assertEqual(self.reg.request("HEAD", "/v2/keep/b/blobs/" + config).status, 404)
        self.assertTrue(os.path.exists(self.reg.blob_path(config)))

    def test_blobs_are_seen_only_where_linked_and_mounts_need_a_source_that_links(self):
        d = self.reg.push_blob("src/repo", b"a blob of src/repo")
        r = self.reg.request("HEAD", "/v2/never/seen/blobs/" + d)
        self.assertEqual(r.status, 404, r)
        for query in ("mount=%s&from=never/seen" % d, "mount=%s" % d):
            with self.subTest(query=query):
                r = self.reg.request("POST", "/v2/dst/repo/blobs/uploads/?" + query)
                self.assertEqual(r.status, 202, r)
                self.assertTrue(r.header("Docker-Upload-UUID"))
                self.assertEqual(self.reg.request("HEAD", "/v2/dst/repo/blobs/" + d).status, 404)
        r = self.reg.request("POST", "/v2/dst/repo/blobs/uploads/?mount=%s&from=src/repo" % d)
        self.assertEqual(r.status, 201, r)
        self.assertEqual(r.header("Location"), "/v2/dst/repo/blobs/" + d)
        self.assertEqual(self.reg.request("HEAD", "/v2/dst/repo/blobs/" + d).status, 200)

    def test_a_session_is_finished_only_through_the_repository_that_opened_it(self):
        r = self.reg.request("POST", "/v2/scope/a/blobs/uploads/")
        self.assertEqual(r.status, 202, r)
        upload_id = r.header("Docker-Upload-UUID")
        data = b"content for scope/a"
        d = digest_of(data)
        # Through another name the session is answered as an id without a
        # session: nothing is appended, finished, cancelled or shown.
        for method, query, body, status, code in (
                ("PATCH", "", data, 400, "BLOB_UPLOAD_INVALID"),
                ("GET", "", None, 204, None),
                ("PUT", "?digest=" + d, data, 400, "DIGEST_INVALID"),
                ("DELETE", "", None, 202, None)):
            with self.subTest(method=method):
                r = self.reg.request(method, "/v2/scope/b/blobs/uploads/%s%s"
                                     % (upload_id, query), body)
                self.assertEqual(r.status, status, r)
                self.assertIsNone(r.header("Range"))
                if code is not None:
                    self.assertEqual(self.code(r), code)
        self.assertEqual(self.reg.request("HEAD", "/v2/scope/b/blobs/" + d).status, 404)
        r = self.reg.request("PUT", "/v2/scope/a/blobs/uploads/%s?digest=%s" % (upload_id, d), data)
        self.assertEqual(r.status, 201, r)
        self.assertEqual(self.reg.request("GET", "/v2/scope/a/blobs/" + d).body, data)

    def test_a_tag_delete_removes_the_tag_only(self):
        name = "multi/arch"
        m, dm = self.push_image(name, "sha256-ignored", "m")
        # By digest too, so that the tag above is not what keeps it.
        self.assertEqual(self.put(name, dm, m, OCI_MANIFEST), dm)
        self.assertEqual(self.reg.request("DELETE", "/v2/%s/manifests/sha256-ignored" % name).status,
                         202)
        index = json.dumps({"schemaVersion": 2, "mediaType": OCI_INDEX, "manifests": [
            {"mediaType": OCI_MANIFEST, "digest": dm, "size": len(m),
             "platform": {"architecture": "amd64", "os": "linux"}}]}).encode()
        di = self.put(name, "v1", index, OCI_INDEX)
        self.put(name, "amd64", m, OCI_MANIFEST)

        r = self.reg.request("DELETE", "/v2/%s/manifests/amd64" % name)
        self.assertEqual(r.status, 202, r)
        self.assertEqual(self.reg.request("GET", "/v2/%s/manifests/%s" % (name, dm)).body, m)
        self.assertEqual(self.reg.request("GET", "/v2/%s/manifests/v1" % name).body, index)
        r = self.reg.request("GET", "/v2/%s/manifests/amd64" % name)
        self.assertEqual(r.status, 404, r)
        r = self.reg.request("DELETE", "/v2/%s/manifests/amd64" % name)
        self.assertEqual((r.status, self.code(r)), (404, "MANIFEST_UNKNOWN"))

        # The index still names it: deleting it by digest is refused until
        # the index is gone.
        r = self.reg.request("DELETE", "/v2/%s/manifests/%s" % (name, dm))
        self.assertEqual((r.status, self.code(r)), (400, "UNSUPPORTED"))
        self.assertEqual(self.reg.request("GET", "/v2/%s/manifests/%s" % (name, dm)).status, 200)
        self.assertEqual(self.reg.request("DELETE", "/v2/%s/manifests/%s" % (name, di)).status, 202)
        self.assertEqual(self.reg.request("DELETE", "/v2/%s/manifests/%s" % (name, dm)).status, 202)
        self.assertEqual(self.reg.request("GET", "/v2/%s/manifests/%s" % (name, dm)).status, 404)

    def test_a_manifest_names_only_blobs_its_repository_holds(self):
        body, _ = self.push_image("owner/repo", "v1", "owned")
        r = self.reg.request("PUT", "/v2/thief/repo/manifests/v1", body,
                             {"Content-Type": OCI_MANIFEST})
        self.assertEqual((r.status, self.code(r)), (400, "MANIFEST_BLOB_UNKNOWN"))
        self.assertEqual(self.reg.request("GET", "/v2/thief/repo/manifests/v1").status, 404)


if __name__ == "__main__":
    regtest.main()
