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
import socket
import threading
import subprocess
import tempfile
import time
import unittest

import regtest
import test_deploy as deploy
from test_deploy import PASSWORDS, sh
from test_skopeo import REF_NAME, Layout

PREFIX = "up"


def sanitizer_lines(server):
    """Lines of a run.sh server's error log (its programs' standard error
    included) that report a sanitizer finding."""
    return [line for line in server.error_log().splitlines()
            if any(m in line for m in regtest.SANITIZER_MARKERS)]

REVALIDATE = 10  # seconds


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
            cls.lay.tag(cls.lay.image("amd64", [{"s": b"small\n"}]), "small")
            cls.push("single", "alice/app:v1")
            cls.push("multi", "alice/multi:v1", "--all")
            cls.upstreams = os.path.join(cls.home, "upstreams")
            with open(cls.upstreams, "w") as f:
                f.write("# prefix  url  options\n")
                f.write("%s https://%s ca=%s username=alice password=%s revalidate=%d\n"
                        % (PREFIX, cls.host, cls.ca, PASSWORDS["alice"], REVALIDATE))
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

    def tearDown(self):
        self.assertEqual(sanitizer_lines(self.cache), [])

    @classmethod
    def push(cls, tag, dest, *opts):
        r = sh(["skopeo", "--policy", cls.policy, "copy", *opts, "--dest-cert-dir", cls.certs,
                "--dest-creds", "alice:" + PASSWORDS["alice"],
                "oci:%s:%s" % (cls.lay.path, tag), "docker://%s/%s" % (cls.host, dest)],
               env=cls.env)
        assert r.returncode == 0, r.stderr.decode(errors="replace")

    # -- helpers ---------------------------------------------------------------

    def settle(self):
        """Waits until the upstream's access log (written out about once a
        second) holds every request made so far: a marker request is
        there, and lines are written in order."""
        marker = "/health?settle=%d" % time.monotonic_ns()
        self.curl("GET", marker)
        deadline = time.time() + 20
        while time.time() < deadline:
            with open(os.path.join(self.srv.base, "run", "access.log")) as f:
                if marker in f.read():
                    return
            time.sleep(0.2)
        self.fail("the upstream's access log misses " + marker)

    def pulls(self, path):
        """Upstream GETs of `path` answered 200, as its access log shows
        (after settle())."""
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
                    self.settle()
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

    def test_podman_pulls_both_images_through_the_cache(self):
        if shutil.which("podman") is None:
            self.skipTest("podman is not installed")
        home = "/tmp/regtest-podman-cache-%d" % os.getpid()
        shutil.rmtree(home, ignore_errors=True)
        os.makedirs(home)
        self.addCleanup(shutil.rmtree, home, True)
        env, _ = self.client_env(home)
        with open(env["REGISTRY_AUTH_FILE"], "w") as f:
            f.write("{}")
        store = ["--root", os.path.join(home, "storage"), "--runroot",
                 os.path.join(home, "runroot"), "--storage-driver", "vfs"]
        for ref in ("alice/app:v1", "alice/multi:v1"):
            with self.subTest(ref=ref):
                r = sh(["podman", *store, "pull", "--tls-verify=false", "--arch", "arm64"
                        if "multi" in ref else "amd64",
                        "%s/%s/%s" % (self.chost, PREFIX, ref)], env=env)
                self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))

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

    def test_permissions_say_who_may_pull_through_and_delete_evicts(self):
        perms = os.path.join(self.home, "cache-permissions")
        with open(perms, "w") as f:
            f.write("%s/alice/*  :anonymous  -  admin\n*  admin  admin  admin\n" % PREFIX)
        os.chmod(perms, 0o644)
        with deploy.Server({"REGISTRY_UPSTREAMS_FILE": self.upstreams,
                            "REGISTRY_USERS_FILE": os.path.join(self.etc, "users"),
                            "REGISTRY_PERMISSIONS_FILE": perms}) as cache:
            def req(method, path, user=None):
                cmd = ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-X", method,
                       "-H", "Accept: " + deploy.OCI_MANIFEST]
                if user:
                    cmd += ["-u", "%s:%s" % (user, PASSWORDS[user])]
                r = sh(cmd + ["http://127.0.0.1:%d%s" % (cache.port, path)])
                return int(r.stdout)
            self.push("small", "alice/perm:v1")
            app = "/v2/%s/alice/perm/manifests/v1" % PREFIX
            for method, path, user, status in [
                    ("GET", app, None, 200),          # open to anonymous pulls
                    ("GET", app, "bob", 200),         # and so to every user
                    ("GET", "/v2/%s/bob/x/manifests/v1" % PREFIX, None, 401),
                    ("GET", "/v2/%s/bob/x/manifests/v1" % PREFIX, "bob", 403),
                    ("DELETE", app, "bob", 403),
                    ("DELETE", app, "admin", 202),    # evicts the tag
                    ("GET", app, "admin", 200)]:      # fetched again
                with self.subTest(method=method, path=path, user=user):
                    self.assertEqual(req(method, path, user), status)
            self.settle()
            self.assertEqual(self.pulls("/v2/bob/x/manifests/v1"), 0)
            # Fetched once, and again after the eviction.
            self.assertEqual(self.pulls("/v2/alice/perm/manifests/v1"), 2)

    def test_fsck_takes_blobs_not_pulled_yet_for_no_fault_below_a_prefix(self):
        self.push("small", "alice/lazy:v1")
        self.manifest_digest("lazy/manifests/v1")  # its blobs stay upstream
        # The server's copy, run as its account, as the timer runs it.
        admin = os.path.join(self.cache.base, "run", "bin", "registry-admin")
        store = os.path.join(self.cache.base, "storage")
        as_owner = ["runuser", "-u", "registry", "--"] if os.getuid() == 0 else []
        for upstreams, faults in ((self.upstreams, False), ("", True)):
            with self.subTest(upstreams=upstreams):
                r = sh(as_owner + ["env", "REGISTRY_UPSTREAMS_FILE=" + upstreams,
                                   admin, "fsck", "--root", store])
                out = (r.stdout + r.stderr).decode(errors="replace")
                self.assertEqual(r.returncode != 0, faults, out)
                self.assertEqual("%s/alice/lazy" % PREFIX in out, faults, out)

    def test_a_blob_cached_for_one_repository_needs_the_upstream_to_have_it_in_another(self):
        blobs = self.lay.blobs()
        layer = max(blobs, key=lambda d: len(blobs[d]))  # alice/app's, not alice/multi's
        self.assertEqual(self.ccurl("GET", "/v2/%s/alice/app/blobs/%s" % (PREFIX, layer))[:2],
                         (0, 200))
        rc, st, _, body = self.ccurl("GET", "/v2/%s/alice/multi/blobs/%s" % (PREFIX, layer))
        self.assertEqual(st, 404, body)
        self.assertEqual(json.loads(body)["errors"][0]["code"], "BLOB_UNKNOWN")
        self.assertFalse(os.path.exists(os.path.join(
            self.cache.base, "storage", "repositories", PREFIX, "alice", "multi", "_layers",
            "sha256", layer[7:])))

    def manifest_digest(self, ref):
        rc, st, hdrs, body = self.ccurl("GET", "/v2/%s/alice/%s" % (PREFIX, ref),
                                        ["Accept: " + deploy.OCI_MANIFEST])
        self.assertEqual((rc, st), (0, 200), body)
        return hdrs["docker-content-digest"]

    def test_a_moved_tag_is_seen_after_the_revalidation_age(self):
        self.push("multi", "alice/moving:v1", "--all")
        first = self.manifest_digest("moving/manifests/v1")
        cached_at = time.time()
        self.push("small", "alice/moving:v1")
        # Within the age the cached tag is answered without asking.
        self.assertEqual(self.manifest_digest("moving/manifests/v1"), first)
        self.assertLess(time.time() - cached_at, REVALIDATE - 1, "too slow to tell")
        time.sleep(REVALIDATE + 1 - (time.time() - cached_at))
        moved = self.manifest_digest("moving/manifests/v1")
        small = [r for r in self.lay.refs
                 if r["annotations"][REF_NAME] == "small"][0]["digest"]
        self.assertEqual(moved, small)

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
        self.settle()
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

    def test_a_token_of_the_upstream_serves_the_requests_that_follow(self):
        # An image of its own: blobs another test's repository names stay
        # unfetched.
        lay = Layout(os.path.join(self.home, "tok-layout"))
        desc = lay.image("amd64", [{"tok": b"token test\n"}])
        lay.tag(desc, "v1")
        r = sh(["skopeo", "--policy", self.policy, "copy", "--dest-cert-dir", self.certs,
                "--dest-creds", "alice:" + PASSWORDS["alice"], "oci:%s:v1" % lay.path,
                "docker://%s/alice/tok:v1" % self.host], env=self.env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.manifest_digest("tok/manifests/v1")
        with open(os.path.join(lay.path, "blobs", "sha256", desc["digest"][7:])) as f:
            manifest = json.load(f)
        for desc in [manifest["config"]] + manifest["layers"]:
            path = "/v2/%s/alice/tok/blobs/%s" % (PREFIX, desc["digest"])
            self.assertEqual(self.ccurl("GET", path)[:2], (0, 200))
        # Three requests of three processes to the upstream, one token.
        self.settle()
        with open(os.path.join(self.srv.base, "run", "access.log")) as f:
            tokens = [line for line in f
                      if "/token?" in line and "scope=repository%3Aalice%2Ftok%3Apull HTTP" in line]
        self.assertEqual(len(tokens), 1, tokens)
        kept = os.path.join(self.cache.base, "storage", "upstream-tokens")
        names = os.listdir(kept)
        self.assertGreaterEqual(len(names), 1)
        for n in names:
            self.assertEqual(os.stat(os.path.join(kept, n)).st_mode & 0o777, 0o600, n)

    def test_pull_times_stats_and_cache_prune_of_what_was_not_pulled(self):
        lay = Layout(os.path.join(self.home, "prune-layout"))
        lay.tag(lay.image("amd64", [{"prune.bin": os.urandom(1 << 20)}]), "v1")
        r = sh(["skopeo", "--policy", self.policy, "copy", "--dest-cert-dir", self.certs,
                "--dest-creds", "alice:" + PASSWORDS["alice"], "oci:%s:v1" % lay.path,
                "docker://%s/alice/prune:v1" % self.host], env=self.env)
        self.assertEqual(r.returncode, 0, r.stderr)
        blobs = lay.blobs()
        before = json.loads(self.cache_get("/v2/_stats")[2])["cache"]
        self.skopeo_pull("%s/alice/prune:v1" % PREFIX, os.path.join(self.home, "prune-out:v1"))
        stats = json.loads(self.cache_get("/v2/_stats")[2])
        # Counted apart: the repository, its manifest and its blobs.
        self.assertEqual(stats["cache"]["repositories"], before["repositories"] + 1)
        self.assertEqual(stats["cache"]["manifests"], before["manifests"] + 1)
        self.assertEqual(stats["cache"]["blob_bytes"] - before["blob_bytes"],
                         sum(len(blobs[d]) for d in blobs if d != lay.refs[0]["digest"]))
        metrics = self.cache_get("/metrics")[2].decode()
        self.assertIn("registry_cache_blob_bytes %d\n" % stats["cache"]["blob_bytes"], metrics)

        repo = os.path.join(self.cache.base, "storage", "repositories", PREFIX, "alice", "prune")
        digest = self.manifest_digest("prune/manifests/v1")
        rev = os.path.join(repo, "_manifests", "revisions", "sha256", digest[7:], "link")
        old = time.time() - 10 * 86400
        # A pull records itself at most once a minute (the tag made fresh, so
        # that no revalidation writes the manifest meanwhile).
        os.utime(os.path.join(repo, "_manifests", "tags", "v1", "current", "link"))
        os.utime(rev, (old, old))
        self.manifest_digest("prune/manifests/v1")
        pulled = os.stat(rev).st_mtime
        self.assertGreater(pulled, time.time() - 60)
        os.utime(rev, (pulled - 30, pulled - 30))
        self.manifest_digest("prune/manifests/v1")
        self.assertEqual(os.stat(rev).st_mtime, pulled - 30)

        # Ten days without a pull: everything of the repository goes.
        for d, _, names in os.walk(repo):
            for n in names:
                if n == "link":
                    os.utime(os.path.join(d, n), (old, old))
        admin = os.path.join(self.cache.base, "run", "bin", "registry-admin")
        store = os.path.join(self.cache.base, "storage")
        as_owner = ["runuser", "-u", "registry", "--"] if os.getuid() == 0 else []
        runs = []
        for dry in (["--dry-run"], []):
            r = sh(as_owner + ["env", "REGISTRY_UPSTREAMS_FILE=" + self.upstreams,
                               "REGISTRY_CACHE_MAX_AGE=7d", admin, "cache-prune", "--root",
                               store, *dry])
            self.assertEqual(r.returncode, 0, r.stderr)
            runs.append(sorted(re.sub(r"^(would remove|removed) ", "", line)
                               for line in r.stdout.decode().splitlines()
                               if line.startswith(("would remove", "removed"))))
        self.assertEqual(runs[0], runs[1])
        gone = "\n".join(runs[1])
        self.assertIn("manifest repositories/%s/alice/prune/_manifests/%s" % (PREFIX, digest[7:]),
                      gone)
        for d in blobs:
            if d != lay.refs[0]["digest"]:
                self.assertIn("blob blobs/sha256/%s/%s" % (d[7:9], d[7:]), gone)
                self.assertNotIn(d[7:], self.cache_blob_files())
        # What other tests cached was pulled lately: it stays.
        self.assertTrue(all("/alice/prune/" in line or line.startswith("blob ")
                            for line in runs[1]), runs[1])
        after = json.loads(self.cache_get("/v2/_stats")[2])["cache"]
        self.assertEqual(after["manifests"], before["manifests"])
        # Pulled again, it is fetched again.
        self.skopeo_pull("%s/alice/prune:v1" % PREFIX, os.path.join(self.home, "prune-again:v1"))
        self.settle()
        self.assertEqual(self.pulls("/v2/alice/prune/manifests/v1"), 2)


class Relay:
    """A TCP relay in front of an upstream, on 127.0.0.1: it passes replies
    on at `rate` bytes a second and, when `cut_after` is set, closes a
    connection once that many reply bytes went through (an upstream that
    dies mid-pull); while `hold` is set it passes no reply at all (an
    upstream that hangs). It records the request lines it passed."""

    def __init__(self, port):
        self.port_to = port
        self.rate = None
        self.cut_after = None
        self.hold = False
        self.requests = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                client, _ = self.sock.accept()
            except OSError:
                return
            up = socket.create_connection(("127.0.0.1", self.port_to))
            threading.Thread(target=self.requests_of, args=(client, up), daemon=True).start()
            threading.Thread(target=self.replies_of, args=(up, client), daemon=True).start()

    def requests_of(self, client, up):
        try:
            while True:
                data = client.recv(65536)
                if not data:
                    break
                self.requests += re.findall(rb"^(GET|HEAD) (\S+) HTTP", data, re.M)
                up.sendall(data)
        except OSError:
            pass
        finally:
            up.close()

    def replies_of(self, up, client):
        sent = 0
        try:
            deadline = time.time() + 60
            while self.hold and time.time() < deadline:
                time.sleep(0.05)
            while True:
                data = up.recv(65536)
                if not data:
                    break
                if self.cut_after is not None and sent + len(data) > self.cut_after:
                    client.sendall(data[:max(0, self.cut_after - sent)])
                    break
                client.sendall(data)
                sent += len(data)
                if self.rate:
                    time.sleep(len(data) / self.rate)
        except OSError:
            pass
        finally:
            client.close()
            up.close()

    def gets(self, path):
        return self.requests.count((b"GET", path.encode()))

    def close(self):
        self.sock.close()


class ThroughARelay(unittest.TestCase):
    """A plain upstream behind a relay that slows or cuts its replies: the
    client gets a blob's first bytes while the upstream still sends; a
    second client streams the same fetch; a cut fetch cuts the client's
    reply, publishes nothing and is fetched whole next time."""

    @classmethod
    def setUpClass(cls):
        cls.upstream = regtest.Registry().__enter__()
        cls.relay = Relay(cls.upstream.port)
        cls.home = tempfile.mkdtemp(prefix="regtest-cache-relay-")
        os.chmod(cls.home, 0o755)
        ups = os.path.join(cls.home, "upstreams")
        with open(ups, "w") as f:
            f.write("r http://127.0.0.1:%d\n" % cls.relay.port)
        os.chmod(ups, 0o644)
        cls.cache = deploy.Server({"REGISTRY_UPSTREAMS_FILE": ups}).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.cache.__exit__(None, None, None)
        cls.relay.close()
        cls.upstream.__exit__(None, None, None)
        shutil.rmtree(cls.home, ignore_errors=True)

    def tearDown(self):
        self.assertEqual(sanitizer_lines(self.cache), [])
        self.assertEqual(self.upstream.sanitizer_reports(), [])

    def setUp(self):
        self.relay.rate = None
        self.relay.cut_after = None
        self.relay.hold = False

    def blob(self, repo, size):
        data = os.urandom(size)
        return self.upstream.push_blob(repo, data), data

    def get(self, path, out):
        """curl of the cache's `path` into file `out`, started now; the
        process."""
        return subprocess.Popen(["curl", "-sS", "--max-time", "120", "-o", out,
                                 "http://127.0.0.1:%d%s" % (self.cache.port, path)],
                                stderr=subprocess.PIPE)

    @staticmethod
    def ended(p):
        _, err = p.communicate(timeout=120)
        return p.returncode, err

    def test_clients_stream_one_fetch_while_it_arrives(self):
        d, data = self.blob("lib/stream", 16 << 20)
        self.relay.rate = 4 << 20  # four seconds for the blob
        path = "/v2/r/lib/stream/blobs/" + d
        outs = [os.path.join(self.home, "stream-%d" % i) for i in range(2)]
        start = time.time()
        first = self.get(path, outs[0])
        time.sleep(1)
        second = self.get(path, outs[1])
        # Both have bytes long before the upstream is done.
        deadline = start + 3
        while time.time() < deadline and not all(
                os.path.exists(o) and os.path.getsize(o) > 0 for o in outs):
            time.sleep(0.05)
        self.assertLess(time.time(), deadline, "no bytes while the upstream sends")
        for p in (first, second):
            self.assertEqual(self.ended(p), (0, b""))
        for o in outs:
            self.assertEqual(regtest.sha256_file(o), d)
        self.assertEqual(self.relay.gets("/v2/lib/stream/blobs/" + d), 1)

    def test_a_fetch_outlives_its_client_for_the_store_and_its_follower(self):
        d, data = self.blob("lib/gone", 12 << 20)
        self.relay.rate = 4 << 20  # three seconds for the blob
        path = "/v2/r/lib/gone/blobs/" + d
        out = os.path.join(self.home, "gone")
        gone = subprocess.Popen(["curl", "-sS", "--max-time", "1", "-o", "/dev/null",
                                 "http://127.0.0.1:%d%s" % (self.cache.port, path)],
                                stderr=subprocess.PIPE)
        time.sleep(0.5)
        follower = self.get(path, out)
        self.assertEqual(self.ended(gone)[0], 28)  # curl: timed out
        self.assertEqual(self.ended(follower), (0, b""))
        self.assertEqual(regtest.sha256_file(out), d)
        blob = os.path.join(self.cache.base, "storage", "blobs", "sha256", d[7:9], d[7:])
        self.assertTrue(os.path.exists(blob))
        self.assertEqual(self.relay.gets("/v2/lib/gone/blobs/" + d), 1)

    def test_an_upstream_cut_mid_pull_cuts_the_reply_and_stores_nothing(self):
        d, data = self.blob("lib/cut", 8 << 20)
        path = "/v2/r/lib/cut/blobs/" + d
        out = os.path.join(self.home, "cut")
        self.relay.cut_after = 5 << 20
        rc, _ = self.ended(self.get(path, out))
        self.assertEqual(rc, 18)  # curl: a partial reply
        self.assertLess(os.path.getsize(out), len(data))
        blob = os.path.join(self.cache.base, "storage", "blobs", "sha256", d[7:9], d[7:])
        self.assertFalse(os.path.exists(blob))
        self.relay.cut_after = None
        self.assertEqual(self.ended(self.get(path, out)), (0, b""))
        self.assertEqual(regtest.sha256_file(out), d)
        self.assertTrue(os.path.exists(blob))


    def test_the_upstream_is_reached_through_the_proxy_of_the_environment(self):
        d, data = self.blob("lib/px", 1 << 20)
        ups = os.path.join(self.home, "upstreams-proxied")
        # A host no resolver knows: only the proxy reaches it.
        far = "upstream.invalid:%d" % self.upstream.port
        with open(ups, "w") as f:
            f.write("px http://%s\n" % far)
        os.chmod(ups, 0o644)
        with deploy.Server({"REGISTRY_UPSTREAMS_FILE": ups,
                            "http_proxy": "http://127.0.0.1:%d" % self.relay.port}) as cache:
            out = os.path.join(self.home, "px")
            r = sh(["curl", "-sS", "-o", out, "-w", "%{http_code}",
                    "http://127.0.0.1:%d/v2/px/lib/px/blobs/%s" % (cache.port, d)])
            self.assertEqual(r.stdout, b"200", cache.error_log()[-2000:])
        self.assertEqual(regtest.sha256_file(out), d)
        self.assertEqual(self.relay.gets("http://%s/v2/lib/px/blobs/%s" % (far, d)), 1)


    def test_an_upstream_that_hangs_is_answered_504_after_its_timeout(self):
        d, _ = self.blob("lib/hang", 1 << 10)
        ups = os.path.join(self.home, "upstreams-hang")
        with open(ups, "w") as f:
            f.write("h http://127.0.0.1:%d timeout=2\n" % self.relay.port)
        os.chmod(ups, 0o644)
        with deploy.Server({"REGISTRY_UPSTREAMS_FILE": ups}) as cache:
            self.relay.hold = True
            start = time.time()
            r = sh(["curl", "-sS", "-w", "\n%{http_code}",
                    "http://127.0.0.1:%d/v2/h/lib/hang/blobs/%s" % (cache.port, d)])
            took = time.time() - start
            self.relay.hold = False
        body, _, status = r.stdout.rpartition(b"\n")
        self.assertEqual(status, b"504", body)
        self.assertIn("timed out", json.loads(body)["errors"][0]["message"])
        self.assertLess(took, 20)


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
