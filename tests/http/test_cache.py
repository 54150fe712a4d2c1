"""The pull-through cache (REGISTRY_UPSTREAMS_FILE) through scripts/run.sh:
the upstream is a second registry over HTTPS with users and tokens, filled
by skopeo. skopeo and crane pull single- and multi-platform images through
the cache, each blob fetched from the upstream once; pushes to a cache
prefix are refused; a moved tag is seen once the revalidation age passed;
two clients racing for one uncached blob cause one fetch; an upstream blob
whose bytes do not match its digest is never published and the client's
reply is cut short; a stopped upstream leaves cached content served and
uncached content answered 502."""

import concurrent.futures
import hashlib
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

import regtest
import test_deploy as deploy
from test_deploy import PASSWORDS, sh
from test_skopeo import REF_NAME, Layout

PREFIX = "up"


class Cache(deploy.HttpsServer):
    SETTINGS = {"REGISTRY_AUTH": "token", "REGISTRY_TOKEN_TTL": "60"}

    @classmethod
    def setUpClass(cls):
        for tool in ("skopeo", "crane"):
            if shutil.which(tool) is None:
                raise unittest.SkipTest("%s is not installed (scripts/setup.sh installs it)" % tool)
        super().setUpClass()
        try:
            cls.home = tempfile.mkdtemp(prefix="regtest-cache-")
            os.chmod(cls.home, 0o755)
            cls.env, cls.certs = cls.client_env(cls, cls.home)
            cls.policy = os.path.join(cls.home, "policy.json")
            with open(cls.policy, "w") as f:
                json.dump({"default": [{"type": "insecureAcceptAnything"}]}, f)
            # Two images: one of two layers (one of them 24 MiB), and a
            # two-platform index.
            cls.lay = Layout(os.path.join(cls.home, "layout"))
            big = os.urandom(24 << 20)
            cls.lay.tag(cls.lay.image("amd64", [{"big.bin": big}, {"a.txt": b"one\n"}]), "single")
            cls.lay.tag(cls.lay.index([(cls.lay.image("amd64", [{"p": b"amd64\n"}]), "amd64"),
                                       (cls.lay.image("arm64", [{"p": b"arm64\n"}]), "arm64")]),
                        "multi")
            cls.push("single", "alice/app:v1")
            cls.push("multi", "alice/multi:v1", "--all")
            cls.upstreams = os.path.join(cls.home, "upstreams")
            with open(cls.upstreams, "w") as f:
                f.write("# prefix  url  options\n")
                f.write("%s https://%s ca=%s username=alice password=%s revalidate=2\n"
                        % (PREFIX, cls.host, cls.ca, PASSWORDS["alice"]))
            os.chmod(cls.upstreams, 0o644)
            cls.cache = deploy.Server({"REGISTRY_UPSTREAMS_FILE": cls.upstreams}).__enter__()
            cls.chost = "127.0.0.1:%d" % cls.cache.port
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "cache", None) is not None:
            cls.cache.__exit__(None, None, None)
        shutil.rmtree(getattr(cls, "home", "/nonexistent"), ignore_errors=True)
        super().tearDownClass()

    @classmethod
    def push(cls, tag, dest, *opts):
        r = sh(["skopeo", "--policy", cls.policy, "copy", *opts, "--dest-cert-dir", cls.certs,
                "--dest-creds", "alice:" + PASSWORDS["alice"],
                "oci:%s:%s" % (cls.lay.path, tag), "docker://%s/%s" % (cls.host, dest)],
               env=cls.env)
        assert r.returncode == 0, r.stderr.decode(errors="replace")

    # -- helpers ---------------------------------------------------------------

    def pulls(self, path):
        """Upstream GETs of `path` answered 200, as its access log shows."""
        with open(os.path.join(self.srv.base, "run", "access.log")) as f:
            return sum(1 for line in f if ('"GET %s HTTP/1.1" 200 ' % path) in line)

    def ccurl(self, method, path, headers=()):
        """(curl exit code, status, headers, body) of one request to the cache."""
        cmd = ["curl", "-sS", "-i", "--max-time", "120", "-X", method]
        for h in headers:
            cmd += ["-H", h]
        r = subprocess.run(cmd + ["http://%s%s" % (self.chost, path)], capture_output=True,
                           timeout=180)
        head, _, body = r.stdout.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1]) if lines[0].startswith("HTTP/") else 0
        hdrs = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            hdrs[k.strip().lower()] = v.strip()
        return r.returncode, status, hdrs, body

    def cache_blob_files(self):
        d = os.path.join(self.cache.base, "storage", "blobs", "sha256")
        return {n for _, _, names in os.walk(d) for n in names}

    def skopeo_pull(self, ref, out, *opts):
        r = sh(["skopeo", "--policy", self.policy, "copy", *opts, "--src-tls-verify=false",
                "docker://%s/%s" % (self.chost, ref), "oci:%s" % out], env=self.env)
        self.assertEqual(r.returncode, 0, "%s\n%s" % (r.stderr.decode(errors="replace"),
                                                      self.cache.error_log()[-3000:]))

    # -- cases -----------------------------------------------------------------

    def test_skopeo_and_crane_pull_through_the_cache_each_blob_fetched_once(self):
        want = self.lay.blobs()
        for ref, opts in (("alice/app:v1", ()), ("alice/multi:v1", ("--all",))):
            for round_ in range(2):
                with self.subTest(ref=ref, round=round_):
                    out = os.path.join(self.home, "out-%s-%d" % (re.sub("[/:]", "_", ref), round_))
                    self.skopeo_pull("%s/%s" % (PREFIX, ref), out + ":v1", *opts)
                    got = Layout.blobs(type("L", (), {"path": out})())
                    self.assertGreaterEqual(len(got), 3)
                    for d, data in got.items():
                        self.assertEqual(data, want.get(d), d)
                    # Every blob and manifest the upstream holds for the image
                    # came through; none of them twice.
                    repo = ref.split(":")[0]
                    for d in got:
                        fetched = (self.pulls("/v2/%s/blobs/%s" % (repo, d))
                                   + self.pulls("/v2/%s/manifests/%s" % (repo, d)))
                        self.assertLessEqual(fetched, 1, d)
        r = sh(["crane", "pull", "--insecure", "--format", "oci",
                "%s/%s/alice/app:v1" % (self.chost, PREFIX), os.path.join(self.home, "crane")],
               env=self.env)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        st, _, body = self.cache_get("/v2/_catalog")
        self.assertEqual(st, 200)
        self.assertIn("%s/alice/app" % PREFIX, json.loads(body)["repositories"])

    def cache_get(self, path):
        rc, st, hdrs, body = self.ccurl("GET", path)
        self.assertEqual(rc, 0)
        return st, hdrs, body

    def test_pushes_to_a_cache_prefix_are_refused(self):
        for method, path, headers in [
                ("POST", "/v2/%s/alice/app/blobs/uploads/" % PREFIX, ["Content-Length: 0"]),
                ("PUT", "/v2/%s/alice/app/manifests/v9" % PREFIX,
                 ["Content-Type: " + deploy.OCI_MANIFEST])]:
            with self.subTest(method=method):
                rc, st, _, body = self.ccurl(method, path, headers)
                self.assertEqual(st, 405, body)
                err = json.loads(body)["errors"][0]
                self.assertEqual(err["code"], "UNSUPPORTED")
                self.assertIn("pull-through cache", err["message"])
        r = sh(["skopeo", "--policy", self.policy, "copy", "--dest-tls-verify=false",
                "oci:%s:single" % self.lay.path,
                "docker://%s/%s/alice/pushed:v1" % (self.chost, PREFIX)], env=self.env)
        self.assertNotEqual(r.returncode, 0)
        self.assertFalse(os.path.exists(os.path.join(self.cache.base, "storage", "repositories",
                                                     PREFIX, "alice", "pushed")))

    def manifest_digest(self, ref):
        rc, st, hdrs, body = self.ccurl("GET", "/v2/%s/alice/%s" % (PREFIX, ref),
                                        ["Accept: " + deploy.OCI_MANIFEST])
        self.assertEqual((rc, st), (0, 200), body)
        return hdrs["docker-content-digest"]

    def test_a_moved_tag_is_seen_after_the_revalidation_age(self):
        self.push("multi", "alice/moving:v1", "--all")
        first = self.manifest_digest("moving/manifests/v1")
        self.push("single", "alice/moving:v1")
        # Within the age the cached tag is answered without asking.
        self.assertEqual(self.manifest_digest("moving/manifests/v1"), first)
        time.sleep(3)
        moved = self.manifest_digest("moving/manifests/v1")
        self.assertNotEqual(moved, first)
        single = [r for r in self.lay.refs
                  if r["annotations"][REF_NAME] == "single"][0]["digest"]
        self.assertEqual(moved, single)

    def test_two_clients_racing_for_one_blob_cause_one_fetch(self):
        big = os.urandom(48 << 20)
        lay = Layout(os.path.join(self.home, "race-layout"))
        desc = lay.image("amd64", [{"race.bin": big}])
        lay.tag(desc, "v1")
        r = sh(["skopeo", "--policy", self.policy, "copy", "--dest-cert-dir", self.certs,
                "--dest-creds", "alice:" + PASSWORDS["alice"], "oci:%s:v1" % lay.path,
                "docker://%s/alice/race:v1" % self.host], env=self.env)
        self.assertEqual(r.returncode, 0, r.stderr)
        blobs = lay.blobs()
        layer = max(blobs, key=lambda d: len(blobs[d]))
        # The cache knows the repository (its manifest), not the layer.
        self.manifest_digest("race/manifests/v1")
        path = "/v2/%s/alice/race/blobs/%s" % (PREFIX, layer)
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            replies = list(pool.map(lambda _: self.ccurl("GET", path), range(2)))
        for rc, st, _, body in replies:
            self.assertEqual((rc, st), (0, 200))
            self.assertEqual(regtest.digest_of(body), layer)
        self.assertEqual(self.pulls("/v2/alice/race/blobs/%s" % layer), 1)

    def test_a_blob_that_fails_its_digest_is_never_published(self):
        lay = Layout(os.path.join(self.home, "bad-layout"))
        lay.tag(lay.image("amd64", [{"bad.bin": os.urandom(3 << 20)}]), "v1")
        r = sh(["skopeo", "--policy", self.policy, "copy", "--dest-cert-dir", self.certs,
                "--dest-creds", "alice:" + PASSWORDS["alice"], "oci:%s:v1" % lay.path,
                "docker://%s/alice/bad:v1" % self.host], env=self.env)
        self.assertEqual(r.returncode, 0, r.stderr)
        blobs = lay.blobs()
        layer = max(blobs, key=lambda d: len(blobs[d]))
        # The upstream's stored file damaged in place: same size, other bytes.
        stored = os.path.join(self.srv.base, "storage", "blobs", "sha256", layer[7:9], layer[7:])
        with open(stored, "r+b") as f:
            f.seek(len(blobs[layer]) - 10)
            f.write(b"X" * 10)
        self.manifest_digest("bad/manifests/v1")
        for _ in range(2):
            rc, st, hdrs, body = self.ccurl("GET", "/v2/%s/alice/bad/blobs/%s" % (PREFIX, layer))
            # Cut short (curl: partial file), never a complete reply.
            self.assertEqual(rc, 18, (st, len(body)))
            self.assertLess(len(body), len(blobs[layer]))
            self.assertNotIn(layer[7:], self.cache_blob_files())
        self.assertIn("nothing stored", self.cache.error_log())


class UpstreamDown(unittest.TestCase):
    """A plain upstream that goes away: what the cache holds is still
    served, what it does not is answered 502 with the reason."""

    def test_cached_content_served_and_uncached_answered_502(self):
        with regtest.Registry() as upstream:
            config = b'{"architecture":"amd64","os":"linux"}'
            layer = os.urandom(1 << 20)
            other = upstream.push_blob("lib/app", b"never pulled")
            c, l = upstream.push_blob("lib/app", config), upstream.push_blob("lib/app", layer)
            manifest = json.dumps({"schemaVersion": 2, "mediaType": deploy.OCI_MANIFEST,
                                   "config": {"mediaType": "application/vnd.oci.image.config.v1+json",
                                              "digest": c, "size": len(config)},
                                   "layers": [{"mediaType": "application/octet-stream",
                                               "digest": l, "size": len(layer)}]}).encode()
            r = upstream.request("PUT", "/v2/lib/app/manifests/v1", manifest,
                                 {"Content-Type": deploy.OCI_MANIFEST})
            self.assertEqual(r.status, 201)
            home = tempfile.mkdtemp(prefix="regtest-cache-down-")
            try:
                ups = os.path.join(home, "upstreams")
                with open(ups, "w") as f:
                    f.write("down http://127.0.0.1:%d revalidate=0\n" % upstream.port)
                os.chmod(home, 0o755)
                os.chmod(ups, 0o644)
                with deploy.Server({"REGISTRY_UPSTREAMS_FILE": ups}) as cache:
                    cache_reg = regtest.Registry.__new__(regtest.Registry)
                    cache_reg.port = cache.port
                    for path in ("/v2/down/lib/app/manifests/v1", "/v2/down/lib/app/blobs/" + l):
                        self.assertEqual(cache_reg.request("GET", path).status, 200, path)
                    upstream._stop_server()
                    got = cache_reg.request("GET", "/v2/down/lib/app/blobs/" + l)
                    self.assertEqual((got.status, regtest.digest_of(got.body)), (200, l))
                    got = cache_reg.request("GET", "/v2/down/lib/app/manifests/v1")
                    self.assertEqual((got.status, got.body), (200, manifest))
                    got = cache_reg.request("GET", "/v2/down/lib/app/blobs/" + other)
                    self.assertEqual(got.status, 502, got)
                    err = json.loads(got.body)["errors"][0]
                    self.assertIn("unreachable", err["message"])
            finally:
                shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    regtest.main()
