"""The browsing page (web/, served at / by scripts/run.sh) in headless
Chromium from the system's package, driven by tests/browser/page_test.mjs
(playwright-core, axe-core from tests/browser/node_modules, which setup.sh
installs with npm ci). The store holds a generated bulk (10,000 tags in one
repository, 1,000 repositories; written by gen_bulk through the storage
library before the server starts) and content pushed by skopeo (a
multi-platform index), crane and oras (a signature and an SBOM attached
through the referrers API, a signature helper tag), plus a manifest crafted
to inject markup. Also the page's route and headers through plain HTTP.
Screenshots and the time to first paint of each view go to
<build>/browser-output (REGISTRY_BROWSER_OUT elsewhere)."""

import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import regtest
from regtest import digest_of
from test_deploy import Server, sh
from test_skopeo import Layout

PASSWORDS = {"admin": "admin-pw", "alice": "alice-pw"}
PERMISSIONS = """# pattern  pull                  push   delete
pub/*       :anonymous,alice      admin  admin
big/*       alice                 admin  admin
bulk/*      alice                 admin  admin
*           admin                 admin  admin
"""
OCI_MANIFEST = "application/vnd.oci.image.manifest.v1+json"
SBOM_TYPE = "application/spdx+json"
SIG_TYPE = "application/vnd.dev.cosign.artifact.sig.v1+json"
ORIGINS = ("http://elsewhere.example:8080", "https://other.example")
CRAFTED = "<img src=x onerror=window.__pwned=true>"


def basic(user):
    return "Basic " + base64.b64encode(("%s:%s" % (user, PASSWORDS[user])).encode()).decode()


class BrowserPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        here = os.path.join(regtest.SOURCE_DIR, "tests", "browser")
        cls.node_dir = here
        missing = [t for t in ("node", "htpasswd", "skopeo", "crane", "oras") if shutil.which(t) is None]
        if not os.path.exists("/usr/bin/chromium"):
            missing.append("chromium")
        if not os.path.isdir(os.path.join(here, "node_modules", "playwright-core")):
            missing.append("tests/browser/node_modules (npm ci)")
        if missing:
            raise AssertionError("missing %s: scripts/setup.sh installs them" % ", ".join(missing))
        cls.etc = tempfile.mkdtemp(prefix="regtest-browser-etc-")
        os.chmod(cls.etc, 0o755)
        users = os.path.join(cls.etc, "users")
        for i, (user, pw) in enumerate(sorted(PASSWORDS.items())):
            r = sh(["htpasswd", "-B", "-b"] + (["-c"] if i == 0 else []) + [users, user, pw])
            assert r.returncode == 0, r.stderr
        perms = os.path.join(cls.etc, "permissions")
        with open(perms, "w") as f:
            f.write(PERMISSIONS)
        for p in (users, perms):
            os.chmod(p, 0o644)
        # Two pages served elsewhere: one from an origin the registry lists
        # for CORS, one from an origin it does not.
        cls.elsewhere = tempfile.mkdtemp(prefix="regtest-browser-elsewhere-")
        with open(os.path.join(cls.elsewhere, "index.html"), "w") as f:
            f.write("<!doctype html><title>elsewhere</title><p>elsewhere</p>\n")
        cls.other_ports = [regtest.free_port(), regtest.free_port()]
        cls.others = [subprocess.Popen(
            [sys.executable, "-m", "http.server", str(p), "--bind", "127.0.0.1",
             "--directory", cls.elsewhere], stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for p in cls.other_ports]
        listed = "http://127.0.0.1:%d" % cls.other_ports[0]
        cls.srv = Server({"REGISTRY_USERS_FILE": users, "REGISTRY_PERMISSIONS_FILE": perms,
                          "REGISTRY_FSYNC": "0",
                          "REGISTRY_CORS_ORIGINS": ",".join(ORIGINS + (listed,))})
        # The bulk, written into the store before the server serves it.
        gen = os.path.join(os.path.dirname(regtest.BIN_DIR), "tests", "gen_bulk")
        t0 = time.time()
        r = sh([gen, os.path.join(cls.srv.base, "storage"), "big/tags", "10000", "bulk/r", "1000"],
               timeout=900)
        assert r.returncode == 0, r.stderr.decode()
        print("bulk store generated in %.1f s" % (time.time() - t0))
        cls.srv.__enter__()
        cls.host = "127.0.0.1:%d" % cls.srv.port
        cls.home = tempfile.mkdtemp(prefix="regtest-browser-home-")
        cls.push_content()

    @classmethod
    def tearDownClass(cls):
        for p in cls.others:
            p.terminate()
            p.wait(timeout=20)
        shutil.rmtree(cls.elsewhere, ignore_errors=True)
        cls.srv.__exit__(None, None, None)
        shutil.rmtree(cls.etc, ignore_errors=True)
        shutil.rmtree(cls.home, ignore_errors=True)

    # -- content ------------------------------------------------------------------

    @classmethod
    def run_tool(cls, *cmd):
        env = dict(os.environ, HOME=cls.home, DOCKER_CONFIG=os.path.join(cls.home, ".docker"))
        r = subprocess.run(list(cmd), env=env, cwd=cls.home, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=300)
        assert r.returncode == 0, "%s: %s%s" % (cmd, r.stdout.decode(), r.stderr.decode())
        return r.stdout.decode()

    @classmethod
    def request(cls, method, path, user=None, body=None, headers=None):
        h = dict(headers or {})
        if user:
            h["Authorization"] = basic(user)
        return cls.srv_request(method, path, body, h)

    @classmethod
    def srv_request(cls, method, path, body, headers):
        import http.client
        conn = http.client.HTTPConnection("127.0.0.1", cls.srv.port, timeout=60)
        try:
            if body is not None:
                headers.setdefault("Content-Length", str(len(body)))
            conn.request(method, path, body=body, headers=headers)
            resp = conn.getresponse()
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
        finally:
            conn.close()

    @classmethod
    def push_content(cls):
        host, creds = cls.host, "admin:" + PASSWORDS["admin"]
        # skopeo: a multi-platform index from an OCI layout.
        layout = Layout(os.path.join(cls.home, "layout"))
        amd = layout.image("amd64", [{"bin/app": b"amd64 program"}])
        arm = layout.image("arm64", [{"bin/app": b"arm64 program"}, {"etc/conf": b"x=1"}])
        layout.tag(layout.index([(amd, "amd64"), (arm, "arm64")]), "latest")
        cls.run_tool("skopeo", "copy", "--all", "--dest-tls-verify=false", "--dest-creds", creds,
                     "oci:" + layout.path + ":latest", "docker://%s/pub/multi:latest" % host)
        cls.multi_child = arm["digest"]
        # crane: images of its own making, tagged in a known order of time.
        cls.run_tool("crane", "auth", "login", "--insecure", host, "-u", "admin", "-p",
                     PASSWORDS["admin"])
        tar = os.path.join(cls.home, "layer.tar")
        with open(os.path.join(cls.home, "hello.txt"), "w") as f:
            f.write("hello\n")
        subprocess.run(["tar", "-cf", tar, "-C", cls.home, "hello.txt"], check=True)
        for tag in ("aaa-older", "zzz-newer", "middle"):
            cls.run_tool("crane", "append", "--insecure", "-f", tar, "-t",
                         "%s/pub/app:%s" % (host, tag))
            time.sleep(1.1)
        # oras: a signed image with an SBOM, through the referrers API, and a
        # signature helper tag beside it.
        cls.run_tool("oras", "login", "--plain-http", host, "-u", "admin", "-p", PASSWORDS["admin"])
        cls.run_tool("crane", "append", "--insecure", "-f", tar, "-t", "%s/pub/signed:v1" % host)
        digest = cls.run_tool("crane", "digest", "--insecure", "%s/pub/signed:v1" % host).strip()
        with open(os.path.join(cls.home, "sbom.json"), "w") as f:
            json.dump({"spdxVersion": "SPDX-2.3", "name": "signed"}, f)
        with open(os.path.join(cls.home, "sig.json"), "w") as f:
            json.dump({"critical": {"image": {"docker-manifest-digest": digest}}}, f)
        cls.run_tool("oras", "attach", "--plain-http", "--artifact-type", SBOM_TYPE,
                     "%s/pub/signed:v1" % host, "sbom.json")
        cls.run_tool("oras", "attach", "--plain-http", "--artifact-type", SIG_TYPE,
                     "%s/pub/signed:v1" % host, "sig.json")
        cls.run_tool("oras", "push", "--plain-http", "%s/pub/signed:%s.sig" % (
            host, digest.replace(":", "-")), "sig.json")
        # A manifest crafted to inject markup and script, pushed by hand.
        config = json.dumps({"architecture": CRAFTED, "os": "linux<script>window.__pwned=true</script>",
                             "config": {"Labels": {"x": CRAFTED}, "Env": [CRAFTED],
                                        "Entrypoint": ["<svg onload=window.__pwned=true>"]},
                             "history": [{"created_by": CRAFTED}]}).encode()
        layer = b"crafted layer"
        for blob in (config, layer):
            st, _, body = cls.request("POST", "/v2/pub/evil/blobs/uploads/?digest=" + digest_of(blob),
                                      "admin", blob)
            assert st == 201, body
        manifest = json.dumps({
            "schemaVersion": 2, "mediaType": OCI_MANIFEST,
            "config": {"mediaType": "application/vnd.oci.image.config.v1+json",
                       "digest": digest_of(config), "size": len(config)},
            "layers": [{"mediaType": "text/html<script>window.__pwned=true</script>",
                        "digest": digest_of(layer), "size": len(layer)}],
            "annotations": {"org.example.note": CRAFTED, CRAFTED: "key"}}).encode()
        st, _, body = cls.request("PUT", "/v2/pub/evil/manifests/x", "admin", manifest,
                                  {"Content-Type": OCI_MANIFEST})
        assert st == 201, body
        cls.signed_digest = digest

    # -- the route and headers, without a browser -------------------------------------

    def get_json(self, path, user=None, headers=None):
        st, h, body = self.request("GET", path, user, headers=headers)
        return st, h, (json.loads(body) if body.strip().startswith(b"{") else body)

    def test_tags_are_sorted_and_paged_by_the_server(self):
        st, _, doc = self.get_json("/v2/_ui/tags?repo=big/tags&n=3&offset=9998", "alice")
        self.assertEqual(st, 200, doc)
        self.assertEqual(doc["total"], 10000)
        self.assertEqual([t["tag"] for t in doc["tags"]], ["t09998", "t09999"])
        self.assertEqual(doc["tags"][0]["platforms"], ["linux/amd64"])
        self.assertEqual(doc["may"], {"push": False, "delete": False})
        st, _, doc = self.get_json("/v2/_ui/tags?repo=pub/app&sort=pushed", "admin")
        names = [t["tag"] for t in doc["tags"]]
        self.assertLess(names.index("middle"), names.index("zzz-newer"))
        self.assertLess(names.index("zzz-newer"), names.index("aaa-older"))
        self.assertEqual(doc["may"], {"push": True, "delete": True})
        st, _, doc = self.get_json("/v2/_ui/tags?repo=pub/multi", None)
        self.assertEqual(st, 200)
        row = doc["tags"][0]
        self.assertEqual(sorted(row["platforms"]), ["linux/amd64", "linux/arm64"])
        self.assertGreater(row["size"], 0)

    def test_helper_tags_hidden_and_referrers_listed(self):
        _, _, doc = self.get_json("/v2/_ui/tags?repo=pub/signed", "admin")
        self.assertEqual([t["tag"] for t in doc["tags"]], ["v1"])
        types = sorted(r["artifactType"] for r in doc["tags"][0]["referrers"])
        self.assertEqual(types, sorted([SBOM_TYPE, SIG_TYPE]))
        _, _, doc = self.get_json("/v2/_ui/tags?repo=pub/signed&all=1", "admin")
        self.assertEqual(len(doc["tags"]), 2)

    def test_namespaces_filter_and_permissions(self):
        cases = [  # user, query, namespaces, repositories, total
            (None, "", ["pub/"], [], 1),
            ("alice", "", ["big/", "bulk/", "pub/"], [], 3),
            ("alice", "ns=bulk/&n=2", [], ["bulk/r0000", "bulk/r0001"], 1000),
            ("alice", "ns=bulk/&q=r099&n=3&offset=8", [], ["bulk/r0998", "bulk/r0999"], 10),
            (None, "q=r0", [], [], 0),
        ]
        for user, query, namespaces, repos, total in cases:
            with self.subTest(user=user, query=query):
                st, _, doc = self.get_json("/v2/_ui/repositories?" + query, user)
                self.assertEqual(st, 200, doc)
                self.assertEqual([n["name"] for n in doc["namespaces"]], namespaces)
                self.assertEqual([r["name"] for r in doc["repositories"]], repos)
                self.assertEqual(doc["total"], total)
        _, _, doc = self.get_json("/v2/_ui/repositories?ns=big/", "alice")
        self.assertEqual(doc["repositories"], [{"name": "big/tags", "tags": 10000}])

    def test_who_am_i(self):
        for user, figures in ((None, False), ("alice", False), ("admin", True)):
            with self.subTest(user=user):
                st, _, doc = self.get_json("/v2/_ui/me", user)
                self.assertEqual(st, 200)
                self.assertEqual(doc, {"user": user or "", "users": True, "figures": figures,
                                       "auth": "basic"})

    def test_the_pages_requests_draw_no_basic_challenge(self):
        # A closed repository, a wrong password: the API's clients get the
        # challenge, the page's marked requests the same refusal without it.
        for path, user in (("/v2/_ui/tags?repo=bulk/r0001", None),
                           ("/v2/bulk/r0001/tags/list", None),
                           ("/v2/_ui/me", "bad")):
            headers = {"Authorization": "Basic " + base64.b64encode(b"admin:nope").decode()} \
                if user == "bad" else {}
            with self.subTest(path=path, user=user):
                st, h, _ = self.request("GET", path, headers=dict(headers))
                self.assertEqual(st, 401)
                self.assertTrue(h.get("www-authenticate", "").startswith("Basic"), h)
                st, h, _ = self.request("GET", path, headers=dict(headers, **{"X-Registry-Client": "web"}))
                self.assertEqual(st, 401)
                self.assertNotIn("www-authenticate", h)

    def test_the_page_has_its_own_strict_policy_and_the_api_keeps_its_own(self):
        st, h, body = self.request("GET", "/")
        self.assertEqual(st, 200)
        self.assertIn(b'<script type="module" src="app.js">', body)
        csp = h["content-security-policy"]
        for part in ("default-src 'none'", "script-src 'self'", "connect-src 'self'",
                     "frame-ancestors 'none'"):
            self.assertIn(part, csp)
        self.assertNotIn("unsafe", csp)
        self.assertEqual(h["x-content-type-options"], "nosniff")
        st, h, _ = self.request("GET", "/app.js")
        self.assertTrue(h["content-type"].startswith("text/javascript"), h)
        st, h, _ = self.request("GET", "/v2/_ui/me", "admin")
        self.assertEqual(h["content-security-policy"], "default-src 'none'; sandbox")

    def test_cors_for_the_listed_origins_only(self):
        # Pre-flights need no login; every route answers a listed origin
        # with that origin alone and the headers a page must read.
        for origin in ORIGINS:
            for path in ("/v2/bulk/r0001/manifests/latest", "/v2/_ui/tags?repo=pub/app", "/v2/"):
                with self.subTest(origin=origin, path=path):
                    st, h, _ = self.request("OPTIONS", path, headers={
                        "Origin": origin, "Access-Control-Request-Method": "DELETE",
                        "Access-Control-Request-Headers": "authorization"})
                    self.assertEqual(st, 204, h)
                    self.assertEqual(h["access-control-allow-origin"], origin)
                    self.assertIn("DELETE", h["access-control-allow-methods"])
                    self.assertIn("Authorization", h["access-control-allow-headers"])
        st, h, _ = self.request("GET", "/v2/pub/app/manifests/middle", "alice",
                                headers={"Origin": ORIGINS[0], "Accept": OCI_MANIFEST})
        self.assertEqual(st, 200)
        self.assertEqual(h["access-control-allow-origin"], ORIGINS[0])
        exposed = [x.strip() for x in h["access-control-expose-headers"].split(",")]
        for name in ("Docker-Content-Digest", "Link", "Location", "OCI-Subject",
                     "OCI-Filters-Applied"):
            self.assertIn(name, exposed)
        # Refusals carry them too, so that a page can read why.
        st, h, _ = self.request("GET", "/v2/bulk/r0001/tags/list", headers={"Origin": ORIGINS[1]})
        self.assertEqual((st, h["access-control-allow-origin"]), (401, ORIGINS[1]))
        # Another origin gets nothing, and its pre-flight still needs a login.
        st, h, _ = self.request("GET", "/v2/pub/app/tags/list", headers={"Origin": "http://evil.example"})
        self.assertEqual(st, 200)
        self.assertNotIn("access-control-allow-origin", h)
        st, h, _ = self.request("OPTIONS", "/v2/pub/app/tags/list",
                                headers={"Origin": "http://evil.example"})
        self.assertNotIn("access-control-allow-origin", h)
        self.assertNotEqual(st, 204)

    # -- the page in Chromium -------------------------------------------------------------

    def test_zz_page_in_chromium(self):
        out = os.environ.get("REGISTRY_BROWSER_OUT") or os.path.join(
            os.path.dirname(regtest.BIN_DIR), "browser-output")
        os.makedirs(out, exist_ok=True)
        facts = {
            "admin": ["admin", PASSWORDS["admin"]], "reader": ["alice", PASSWORDS["alice"]],
            "bigRepo": "big/tags", "bulkPrefix": "bulk/r",
            "app": "pub/app", "older": "aaa-older", "newer": "zzz-newer", "newest": "middle",
            "signed": "pub/signed", "signedTag": "v1", "sbomType": SBOM_TYPE,
            "multi": "pub/multi", "multiTag": "latest", "multiChild": self.multi_child,
            "evil": "pub/evil", "evilTag": "x",
            "listedOrigin": "http://127.0.0.1:%d" % self.other_ports[0],
            "otherOrigin": "http://127.0.0.1:%d" % self.other_ports[1],
        }
        path = os.path.join(self.home, "facts.json")
        with open(path, "w") as f:
            json.dump(facts, f)
        r = subprocess.run(["node", "page_test.mjs", "http://" + self.host, out, path],
                           cwd=self.node_dir, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=600)
        print(r.stdout.decode())
        self.assertEqual(r.returncode, 0, r.stdout.decode() + r.stderr.decode())


class TokenPage(unittest.TestCase):
    """The page where the API takes tokens (REGISTRY_AUTH=token)."""

    def test_page_logs_in_and_deletes_through_tokens(self):
        etc = tempfile.mkdtemp(prefix="regtest-browser-token-")
        os.chmod(etc, 0o755)
        users, perms = os.path.join(etc, "users"), os.path.join(etc, "permissions")
        for i, (user, pw) in enumerate(sorted(PASSWORDS.items())):
            r = sh(["htpasswd", "-B", "-b"] + (["-c"] if i == 0 else []) + [users, user, pw])
            assert r.returncode == 0, r.stderr
        with open(perms, "w") as f:
            f.write(PERMISSIONS)
        for p in (users, perms):
            os.chmod(p, 0o644)
        home = tempfile.mkdtemp(prefix="regtest-browser-token-home-")
        try:
            with Server({"REGISTRY_USERS_FILE": users, "REGISTRY_PERMISSIONS_FILE": perms,
                         "REGISTRY_AUTH": "token", "REGISTRY_FSYNC": "0"}) as srv:
                host = "127.0.0.1:%d" % srv.port
                env = dict(os.environ, HOME=home, DOCKER_CONFIG=os.path.join(home, ".docker"))

                def tool(*cmd):
                    r = subprocess.run(list(cmd), env=env, cwd=home, stdin=subprocess.DEVNULL,
                                       capture_output=True, timeout=300)
                    self.assertEqual(r.returncode, 0, r.stderr.decode())

                tar = os.path.join(home, "layer.tar")
                with open(os.path.join(home, "hello.txt"), "w") as f:
                    f.write("hello\n")
                subprocess.run(["tar", "-cf", tar, "-C", home, "hello.txt"], check=True)
                tool("crane", "auth", "login", "--insecure", host, "-u", "admin", "-p",
                     PASSWORDS["admin"])
                tool("crane", "append", "--insecure", "-f", tar, "-t", host + "/pub/app:v1")
                tool("crane", "tag", "--insecure", host + "/pub/app:v1", "v2")
                facts = {"admin": ["admin", PASSWORDS["admin"]], "app": "pub/app", "tag": "v1"}
                path = os.path.join(home, "facts.json")
                with open(path, "w") as f:
                    json.dump(facts, f)
                out = os.environ.get("REGISTRY_BROWSER_OUT") or os.path.join(
                    os.path.dirname(regtest.BIN_DIR), "browser-output")
                os.makedirs(out, exist_ok=True)
                r = subprocess.run(["node", "token_test.mjs", "http://" + host, out, path],
                                   cwd=os.path.join(regtest.SOURCE_DIR, "tests", "browser"),
                                   stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
                print(r.stdout.decode())
                self.assertEqual(r.returncode, 0, r.stdout.decode() + r.stderr.decode())
        finally:
            shutil.rmtree(etc, ignore_errors=True)
            shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    regtest.main()
