"""Referrers through lighttpd: the route to v2_referrers, the list with its
filter and paging headers, and the real oras client at its default settings
(plain HTTP only): push an artifact, attach one to it, discover it, copy both
with their referrer to another repository, delete the referrer; and a
referrer named by sha512 digests from its put to its delete."""

import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import unittest

import regtest
from regtest import digest_of

OCI_MANIFEST = "application/vnd.oci.image.manifest.v1+json"
OCI_INDEX = "application/vnd.oci.image.index.v1+json"
EMPTY = b"{}"
EMPTY_TYPE = "application/vnd.oci.empty.v1+json"


def digest512_of(data):
    return "sha512:" + hashlib.sha512(data).hexdigest()


def artifact(subject, artifact_type, note, subject_digest=None):
    """An artifact manifest (empty config, no layers) referring to the
    manifest `subject` (bytes), by its sha256 digest unless `subject_digest`
    names it."""
    return json.dumps({
        "schemaVersion": 2, "mediaType": OCI_MANIFEST, "artifactType": artifact_type,
        "config": {"mediaType": EMPTY_TYPE, "digest": digest_of(EMPTY), "size": 2},
        "layers": [],
        "subject": {"mediaType": OCI_MANIFEST, "digest": subject_digest or digest_of(subject),
                    "size": len(subject)},
        "annotations": {"note": note},
    }, separators=(",", ":")).encode()


class ReferrersHttp(unittest.TestCase):
    def setUp(self):
        self.reg = regtest.Registry()
        self.reg.__enter__()
        self.addCleanup(self.reg.__exit__, None, None, None)
        self.addCleanup(lambda: self.assertEqual(self.reg.sanitizer_reports(), []))

    def put_manifest(self, repo, ref, body):
        return self.reg.request("PUT", "/v2/%s/manifests/%s" % (repo, ref), body=body,
                                headers={"Content-Type": OCI_MANIFEST})

    def test_list_filter_and_pages_through_the_server(self):
        repo = "team/app"
        self.reg.push_blob(repo, EMPTY)
        subject = artifact(b"none", "application/vnd.example.base", "base")
        # The subject is not stored: the referrers are taken all the same.
        sbom = artifact(subject, "application/vnd.example.sbom", "one")
        sig = artifact(subject, "application/vnd.example.sig", "two")
        for body in (sbom, sig):
            r = self.put_manifest(repo, digest_of(body), body)
            self.assertEqual(r.status, 201, r)
            self.assertEqual(r.header("OCI-Subject"), digest_of(subject))

        path = "/v2/%s/referrers/%s" % (repo, digest_of(subject))
        r = self.reg.request("GET", path)
        self.assertEqual(r.status, 200, r)
        self.assertEqual(r.header("Content-Type"), OCI_INDEX)
        self.assertIsNone(r.header("OCI-Filters-Applied"))
        doc = json.loads(r.body)
        self.assertEqual(doc["schemaVersion"], 2)
        self.assertEqual(doc["mediaType"], OCI_INDEX)
        want = sorted([sbom, sig], key=digest_of)
        self.assertEqual([m["digest"] for m in doc["manifests"]], [digest_of(b) for b in want])
        for m, b in zip(doc["manifests"], want):
            body = json.loads(b)
            self.assertEqual(m, {"mediaType": OCI_MANIFEST, "digest": digest_of(b),
                                 "size": len(b), "artifactType": body["artifactType"],
                                 "annotations": body["annotations"]})

        r = self.reg.request("GET", path + "?artifactType=application%2Fvnd.example.sig")
        self.assertEqual(r.status, 200, r)
        self.assertEqual(r.header("OCI-Filters-Applied"), "artifactType")
        self.assertEqual([m["digest"] for m in json.loads(r.body)["manifests"]],
                         [digest_of(sig)])

        # One a page: the Link header leads to the second and last page.
        r = self.reg.request("GET", path + "?n=1")
        self.assertEqual(len(json.loads(r.body)["manifests"]), 1)
        link = r.header("Link")
        self.assertEqual(link, '<%s?n=1&last=%s>; rel="next"' % (path, digest_of(want[0])))
        r = self.reg.request("GET", link[1:link.index(">")])
        self.assertEqual([m["digest"] for m in json.loads(r.body)["manifests"]],
                         [digest_of(want[1])])
        self.assertIsNone(r.header("Link"))

        # An unknown repository lists nothing; a malformed digest is refused.
        r = self.reg.request("GET", "/v2/no/such/referrers/%s" % digest_of(subject))
        self.assertEqual((r.status, json.loads(r.body)["manifests"]), (200, []))
        r = self.reg.request("GET", "/v2/%s/referrers/sha256:abc" % repo)
        self.assertEqual(r.status, 400, r)
        self.assertEqual(json.loads(r.body)["errors"][0]["code"], "DIGEST_INVALID")

        # The records count as neither tags nor manifests, nor repositories.
        stats = json.loads(self.reg.request("GET", "/v2/_stats").body)
        self.assertEqual((stats["repositories"], stats["tags"], stats["manifests"]), (1, 0, 2))

    def test_sha512_referrer_put_list_delete(self):
        repo = "team/wide"
        self.reg.push_blob(repo, EMPTY)
        subject = artifact(b"none", "application/vnd.example.base", "base")
        r = self.put_manifest(repo, digest512_of(subject), subject)
        self.assertEqual(r.status, 201, r)
        ref = artifact(subject, "application/vnd.example.sig", "wide",
                       subject_digest=digest512_of(subject))
        r = self.put_manifest(repo, digest512_of(ref), ref)
        self.assertEqual(r.status, 201, r)
        self.assertEqual(r.header("Docker-Content-Digest"), digest512_of(ref))
        self.assertEqual(r.header("OCI-Subject"), digest512_of(subject))

        path = "/v2/%s/referrers/%s" % (repo, digest512_of(subject))
        r = self.reg.request("GET", path)
        self.assertEqual(r.status, 200, r)
        self.assertEqual(r.header("Content-Type"), OCI_INDEX)
        self.assertEqual(json.loads(r.body)["manifests"], [
            {"mediaType": OCI_MANIFEST, "digest": digest512_of(ref), "size": len(ref),
             "artifactType": "application/vnd.example.sig", "annotations": {"note": "wide"}}])
        # The sha256 digest of the same subject is another subject.
        r = self.reg.request("GET", "/v2/%s/referrers/%s" % (repo, digest_of(subject)))
        self.assertEqual((r.status, json.loads(r.body)["manifests"]), (200, []))

        r = self.reg.request("DELETE", "/v2/%s/manifests/%s" % (repo, digest512_of(ref)))
        self.assertEqual(r.status, 202, r)
        r = self.reg.request("GET", path)
        self.assertEqual((r.status, json.loads(r.body)["manifests"]), (200, []))

    @unittest.skipIf(shutil.which("oras") is None, "oras is not installed")
    def test_oras_attach_discover_copy_and_delete(self):
        host = "127.0.0.1:%d" % self.reg.port
        with tempfile.TemporaryDirectory() as home:
            env = dict(os.environ, HOME=home, DOCKER_CONFIG=os.path.join(home, ".docker"))

            def oras(*args):
                r = subprocess.run(["oras", *args], env=env, cwd=home, stdin=subprocess.DEVNULL,
                                   capture_output=True, timeout=300)
                self.assertEqual(r.returncode, 0, "oras %s: %s%s" % (
                    " ".join(args), r.stdout.decode(), r.stderr.decode()))
                return r.stdout.decode()

            def discover(ref):
                doc = json.loads(oras("discover", "--plain-http", "--format", "json", ref))
                return doc.get("referrers", doc.get("manifests")) or []

            with open(os.path.join(home, "note.txt"), "w") as f:
                f.write("an artifact\n")
            with open(os.path.join(home, "sbom.json"), "w") as f:
                f.write('{"packages":[]}\n')
            src = "%s/team/art" % host
            oras("push", "--plain-http", src + ":v1", "note.txt")
            oras("attach", "--plain-http", "--artifact-type", "application/vnd.example.sbom",
                 src + ":v1", "sbom.json")

            found = discover(src + ":v1")
            self.assertEqual(len(found), 1, found)
            self.assertEqual(found[0]["artifactType"], "application/vnd.example.sbom")
            referrer = found[0]["digest"]

            dst = "%s/team/copy" % host
            oras("cp", "-r", "--from-plain-http", "--to-plain-http", src + ":v1", dst + ":v1")
            for ref in (dst + ":v1", "%s@%s" % (dst, referrer)):
                oras("manifest", "fetch", "--plain-http", ref)
            copied = discover(dst + ":v1")
            self.assertEqual([m["digest"] for m in copied], [referrer])
            r = self.reg.request("GET", "/v2/team/copy/manifests/v1")
            self.assertEqual(r.status, 200, r)
            self.assertEqual(r.body, self.reg.request("GET", "/v2/team/art/manifests/v1").body)

            oras("manifest", "delete", "--plain-http", "--force", "%s@%s" % (src, referrer))
            self.assertEqual(discover(src + ":v1"), [])
            self.assertEqual(
                self.reg.request("GET", "/v2/team/art/manifests/%s" % referrer).status, 404)
            # The copy keeps its own.
            self.assertEqual([m["digest"] for m in discover(dst + ":v1")], [referrer])


if __name__ == "__main__":
    regtest.main()
