"""The rules file through a real web server: protected tags refused to crane
and skopeo with 403 DENIED naming the rule, several tags set by one push by
digest (an OCI-Tag line each), and retention run again and again while
pushes and pulls go on, with no tag that was acknowledged and kept lost."""

import json
import os
import shutil
import subprocess
import tempfile
import threading
import unittest

import regtest
from regtest import digest_of

OCI_MANIFEST = "application/vnd.oci.image.manifest.v1+json"
RULES = "# release tags never move\n*  protect  v*\nkeep/*  keep-last  4\n"
DENIED_V1 = "tag is protected: me/app:v1 (rule line 2: * protect v*)"


def run(*cmd, check=True):
    r = subprocess.run(list(cmd), capture_output=True, text=True, timeout=300)
    if check and r.returncode != 0:
        raise AssertionError("%s: %s%s" % (" ".join(cmd), r.stdout, r.stderr))
    return r


class Rules(regtest.RegistryCase):
    @classmethod
    def setUpClass(cls):
        cls.reg = regtest.Registry(rules=RULES).__enter__()
        cls.tmp = tempfile.mkdtemp(prefix="regtest-rules-")
        cls.host = "127.0.0.1:%d" % cls.reg.port

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)
        super().tearDownClass()

    def image_tar(self, text):
        """An image of one layer holding `text`, as crane makes it offline."""
        root = os.path.join(self.tmp, "rootfs-" + digest_of(text.encode())[7:19])
        os.makedirs(root, exist_ok=True)
        with open(os.path.join(root, "f.txt"), "w") as f:
            f.write(text)
        layer = root + ".tar"
        run("tar", "-C", root, "-cf", layer, ".")
        return layer

    def push_manifest(self, repo, ref, layer_text, query=""):
        """A manifest of one fresh config and layer pushed by HTTP; (reply,
        digest)."""
        cfg = self.reg.push_blob(repo, json.dumps({"t": layer_text}).encode())
        layer = self.reg.push_blob(repo, layer_text.encode())
        body = json.dumps({"schemaVersion": 2, "mediaType": OCI_MANIFEST,
                           "config": {"mediaType": "application/vnd.oci.image.config.v1+json",
                                      "digest": cfg, "size": len(json.dumps({"t": layer_text}))},
                           "layers": [{"mediaType": "application/vnd.oci.image.layer.v1.tar",
                                       "digest": layer, "size": len(layer_text)}]}).encode()
        d = digest_of(body)
        r = self.reg.request("PUT", "/v2/%s/manifests/%s%s" % (repo, ref or d, query), body,
                             {"Content-Type": OCI_MANIFEST})
        return r, d

    def test_crane_cannot_move_or_delete_a_protected_tag(self):
        host = self.host
        run("crane", "append", "--insecure", "--oci-empty-base", "-f",
            self.image_tar("one"), "-t", host + "/me/app:v1")
        first = run("crane", "digest", "--insecure", host + "/me/app:v1").stdout.strip()
        # Moving it: refused, naming the rule; the tag stays where it was.
        moved = run("crane", "append", "--insecure", "--oci-empty-base", "-f",
                    self.image_tar("two"), "-t", host + "/me/app:v1", check=False)
        self.assertNotEqual(moved.returncode, 0)
        self.assertIn("DENIED", moved.stderr)
        self.assertIn(DENIED_V1, moved.stderr)
        self.assertEqual(run("crane", "digest", "--insecure", host + "/me/app:v1").stdout.strip(),
                         first)
        # Deleting the manifest it names: refused.
        deleted = run("crane", "delete", "--insecure", host + "/me/app@" + first, check=False)
        self.assertNotEqual(deleted.returncode, 0)
        self.assertIn(DENIED_V1, deleted.stderr)
        # Setting another protected tag the first time, and v1 again to what it names: allowed.
        run("crane", "tag", "--insecure", host + "/me/app:v1", "v1.1")
        run("crane", "tag", "--insecure", host + "/me/app@" + first, "v1")
        # An unprotected tag moves and goes as before.
        run("crane", "tag", "--insecure", host + "/me/app:v1", "latest")
        run("crane", "delete", "--insecure", host + "/me/app:latest")

    def test_skopeo_cannot_overwrite_or_delete_a_protected_tag(self):
        host = self.host
        run("crane", "append", "--insecure", "--oci-empty-base", "-f",
            self.image_tar("s-one"), "-t", host + "/me/sk:v2")
        run("crane", "append", "--insecure", "--oci-empty-base", "-f",
            self.image_tar("s-two"), "-t", host + "/me/sk:other")
        first = run("crane", "digest", "--insecure", host + "/me/sk:v2").stdout.strip()
        copied = run("skopeo", "copy", "--src-tls-verify=false", "--dest-tls-verify=false",
                     "docker://%s/me/sk:other" % host, "docker://%s/me/sk:v2" % host,
                     check=False)
        self.assertNotEqual(copied.returncode, 0)
        self.assertIn("tag is protected: me/sk:v2 (rule line 2: * protect v*)", copied.stderr)
        deleted = run("skopeo", "delete", "--tls-verify=false", "docker://%s/me/sk:v2" % host,
                      check=False)
        self.assertNotEqual(deleted.returncode, 0)
        self.assertIn("tag is protected: me/sk:v2", deleted.stderr)
        self.assertEqual(run("crane", "digest", "--insecure", host + "/me/sk:v2").stdout.strip(),
                         first)

    def test_several_tags_in_one_push_each_answered(self):
        tags = ["t%d" % i for i in range(10)]
        r, d = self.push_manifest("me/multi", None, "multi",
                                  "?" + "&".join("tag=" + t for t in tags))
        self.assertEqual(r.status, 201, r)
        # One OCI-Tag field per tag, or fields combined with commas (Apache
        # joins them), which HTTP reads as the same list.
        said = [t.strip() for k, v in r.headers if k.lower() == "oci-tag" for t in v.split(",")]
        self.assertEqual(said, tags)
        for t in tags:
            got = self.reg.request("HEAD", "/v2/me/multi/manifests/" + t)
            self.assertEqual(got.header("Docker-Content-Digest"), d)
        # One tag the rules protect and already set elsewhere refuses them all.
        r, _ = self.push_manifest("me/multi", None, "other", "?tag=v1&tag=fresh")
        self.assertEqual(r.status, 201, r)  # v1 set the first time here
        r, _ = self.push_manifest("me/multi", None, "third", "?tag=fresh2&tag=v1")
        self.assertEqual(r.status, 403, r)
        self.assertEqual(json.loads(r.body)["errors"][0]["code"], "DENIED")
        self.assertEqual(self.reg.request("HEAD", "/v2/me/multi/manifests/fresh2").status, 404)

    def test_retention_beside_pushes_and_pulls_keeps_what_it_must(self):
        # One pusher sets tags p0, p1, ... in order; a puller pulls what the
        # tag list shows; retain runs over and over meanwhile (keep-last 4).
        acked = []
        failures = []
        stop = threading.Event()

        def pusher():
            for i in range(24):
                r, d = self.push_manifest("keep/app", "p%d" % i, "content %d" % i)
                if r.status != 201:
                    failures.append("push p%d: %r" % (i, r))
                    return
                acked.append(("p%d" % i, d))
            stop.set()

        def puller():
            while not stop.is_set():
                r = self.reg.request("GET", "/v2/keep/app/tags/list")
                if r.status != 200:
                    continue  # before the first push
                for t in json.loads(r.body).get("tags") or []:
                    got = self.reg.request("GET", "/v2/keep/app/manifests/" + t,
                                           headers={"Accept": OCI_MANIFEST})
                    if got.status not in (200, 404):  # 404: removed since the list
                        failures.append("pull %s: %r" % (t, got))

        threads = [threading.Thread(target=pusher), threading.Thread(target=puller)]
        for t in threads:
            t.start()
        runs = 0
        while not stop.is_set() and runs < 200 and not failures:
            r = self.reg.admin("retain", "--root", self.reg.storage, "--rules",
                               self.reg.rules_path())
            self.assertEqual(r.returncode, 0, r.stderr)
            runs += 1
        for t in threads:
            t.join(timeout=300)
        self.assertEqual(failures, [])
        self.assertEqual(len(acked), 24)
        r = self.reg.admin("retain", "--root", self.reg.storage, "--rules", self.reg.rules_path())
        self.assertEqual(r.returncode, 0, r.stderr)
        # The four last set stay, whole: manifest and every blob.
        listed = json.loads(self.reg.request("GET", "/v2/keep/app/tags/list").body)["tags"]
        self.assertEqual(sorted(listed), sorted(t for t, _ in acked[-4:]))
        for tag, d in acked[-4:]:
            got = self.reg.request("GET", "/v2/keep/app/manifests/" + tag,
                                   headers={"Accept": OCI_MANIFEST})
            self.assertEqual(got.status, 200)
            self.assertEqual(digest_of(got.body), d)
            m = json.loads(got.body)
            for desc in [m["config"]] + m["layers"]:
                blob = self.reg.request("GET", "/v2/keep/app/blobs/" + desc["digest"])
                self.assertEqual(blob.status, 200)
                self.assertEqual(digest_of(blob.body), desc["digest"])
        self.assertGreater(runs, 0)


if __name__ == "__main__":
    regtest.main()
