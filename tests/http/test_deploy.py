"""The registry as an operator runs it: scripts/run.sh serving the built
programs over HTTPS (a test CA and certificate made here by openssl) with
htpasswd users and a permissions file. Logins and pushes by skopeo, podman,
crane and oras; 401 for a wrong password or no user; 403 outside one's
namespace; delete apart from push; the catalog per user; plain HTTP and
TLS 1.1 refused; the programs running as the unprivileged account when
started as root; a taken port; no apt call when everything is installed;
the systemd unit."""

import base64
import hashlib
import json
import os
import pwd
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

import regtest
from regtest import digest_of
from test_skopeo import Layout

PASSWORDS = {"alice": "alice-pw", "bob": "bob-pw", "admin": "admin-pw"}
PERMISSIONS = """# pattern  pull       push       delete
$user/*     $user      $user      $user
team/*      alice,bob  alice,bob  alice
*           admin      admin      admin
"""
OCI_MANIFEST = "application/vnd.oci.image.manifest.v1+json"


def sh(cmd, env=None, timeout=300, cwd=None):
    return subprocess.run(cmd, env=env, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=timeout)


def make_ca(d):
    """A CA and a server certificate for 127.0.0.1 signed by it."""
    def run(*args):
        r = sh(["openssl", *args], cwd=d)
        assert r.returncode == 0, r.stderr.decode()
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
        "-days", "2", "-subj", "/CN=registry test CA")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "key.pem", "-out", "server.csr",
        "-subj", "/CN=127.0.0.1")
    with open(os.path.join(d, "ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "cert.pem", "-days", "2", "-extfile", "ext")
    for name in ("cert.pem", "key.pem", "ca.pem"):
        os.chmod(os.path.join(d, name), 0o644)


def closed_build():
    """A copy of the built programs and the administration tool, laid out as
    in the build tree, inside a directory only its owner may enter: where a
    checkout under /root (or any mktemp -d directory) keeps its build. run.sh
    started as root must serve from it without its account ever entering
    it."""
    tree = tempfile.mkdtemp(prefix="regtest-closed-build-")  # mode 0700
    programs = os.path.join(tree, "endpoints")
    os.mkdir(programs)
    for name in os.listdir(regtest.BIN_DIR):
        path = os.path.join(regtest.BIN_DIR, name)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            shutil.copy2(path, programs)
    admin = os.path.join(os.path.dirname(regtest.BIN_DIR), "admin", "registry-admin")
    os.mkdir(os.path.join(tree, "admin"))
    shutil.copy2(admin, os.path.join(tree, "admin"))
    return tree


class Server:
    """scripts/run.sh in a directory of its own, serving the built programs
    (REGISTRY_PROGRAMS_DIR, so nothing is compiled) from a closed build tree,
    for the life of a `with`."""

    def __init__(self, settings=None, path_prefix=None):
        self.base = tempfile.mkdtemp(prefix="regtest-deploy-")
        os.chmod(self.base, 0o755)  # the server's account must reach it
        self.build = closed_build()
        self.port = regtest.free_port()
        self.env = dict(os.environ)
        self.env.update({
            "REGISTRY_PORT": str(self.port),
            "REGISTRY_STORAGE_ROOT": os.path.join(self.base, "storage"),
            "REGISTRY_RUN_DIR": os.path.join(self.base, "run"),
            "REGISTRY_PROGRAMS_DIR": os.path.join(self.build, "endpoints"),
            "REGISTRY_SERVER": regtest.SERVER,
        })
        if path_prefix:
            self.env["PATH"] = path_prefix + ":" + self.env.get("PATH", "/usr/bin:/bin")
        self.env.update(settings or {})
        self.proc = None
        self.out = os.path.join(self.base, "run.out")

    def script(self):
        return os.path.join(regtest.SOURCE_DIR, "scripts", "run.sh")

    def command(self):
        return ["bash", self.script()]

    def __enter__(self):
        self.out_f = open(self.out, "wb")
        self.proc = subprocess.Popen(self.command(), env=self.env, cwd=self.base,
                                     stdin=subprocess.DEVNULL, stdout=self.out_f,
                                     stderr=subprocess.STDOUT)
        deadline = time.time() + 120
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("run.sh ended:\n" + self.output())
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return self
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("run.sh did not start serving:\n" + self.output())

    def __exit__(self, *exc):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out_f.close()
        self.remove()
        return False

    def remove(self):
        shutil.rmtree(self.base, ignore_errors=True)
        shutil.rmtree(self.build, ignore_errors=True)

    def output(self):
        with open(self.out, "rb") as f:
            return f.read().decode(errors="replace")

    def error_log(self):
        try:
            with open(os.path.join(self.base, "run", "error.log"), "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""


class HttpsServer(unittest.TestCase):
    """One HTTPS server for every case of a class, with the users of
    PASSWORDS, the class's PERMISSIONS and SETTINGS; helpers to use it."""

    PASSWORDS = PASSWORDS
    PERMISSIONS = PERMISSIONS
    SETTINGS = {}

    @classmethod
    def setUpClass(cls):
        for tool in ("openssl", "htpasswd", "curl"):
            if shutil.which(tool) is None:
                raise unittest.SkipTest("%s is not installed (scripts/setup.sh installs it)" % tool)
        cls.etc = tempfile.mkdtemp(prefix="regtest-deploy-etc-")
        os.chmod(cls.etc, 0o755)
        make_ca(cls.etc)
        users = os.path.join(cls.etc, "users")
        for i, (user, pw) in enumerate(sorted(cls.PASSWORDS.items())):
            r = sh(["htpasswd", "-B", "-b"] + (["-c"] if i == 0 else []) + [users, user, pw])
            assert r.returncode == 0, r.stderr
        perms = os.path.join(cls.etc, "permissions")
        with open(perms, "w") as f:
            f.write(cls.PERMISSIONS)
        for p in (users, perms):
            os.chmod(p, 0o644)
        cls.ca = os.path.join(cls.etc, "ca.pem")
        cls.srv = Server(dict({
            "REGISTRY_TLS_CERT": os.path.join(cls.etc, "cert.pem"),
            "REGISTRY_TLS_KEY": os.path.join(cls.etc, "key.pem"),
            "REGISTRY_USERS_FILE": users,
            "REGISTRY_PERMISSIONS_FILE": perms,
        }, **cls.SETTINGS)).__enter__()
        cls.host = "127.0.0.1:%d" % cls.srv.port

    @classmethod
    def tearDownClass(cls):
        cls.srv.__exit__(None, None, None)
        shutil.rmtree(cls.etc, ignore_errors=True)

    def curl(self, method, path, user=None, data=None, headers=()):
        """(status, headers with lowercase names, body) of one request."""
        cmd = ["curl", "-sS", "-i", "--http1.1", "--max-time", "60", "--cacert", self.ca]
        cmd += ["-I"] if method == "HEAD" else ["-X", method]
        if user is not None:
            cmd += ["-u", "%s:%s" % user]
        for h in headers:
            cmd += ["-H", h]
        if data is not None:
            cmd += ["--data-binary", "@-"]
        elif method in ("POST", "PUT", "PATCH"):
            cmd += ["-H", "Content-Length: 0"]
        cmd.append("https://%s%s" % (self.host, path))
        r = subprocess.run(cmd, input=data or b"", capture_output=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        head, _, body = r.stdout.partition(b"\r\n\r\n")
        while head.startswith(b"HTTP/1.1 100"):
            head, _, body = body.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        hdrs = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            hdrs[k.strip().lower()] = v.strip()
        return int(lines[0].split()[1]), hdrs, body

    def login(self, name):
        return (name, self.PASSWORDS[name])

    def push_image(self, user, repo, tag="v1"):
        """A config blob and a manifest naming it; the manifest's status."""
        config = json.dumps({"repo": repo}).encode()
        d = digest_of(config)
        st, _, body = self.curl("POST", "/v2/%s/blobs/uploads/?digest=%s" % (repo, d), user,
                                data=config)
        if st != 201:
            return st
        manifest = json.dumps({"schemaVersion": 2, "mediaType": OCI_MANIFEST,
                               "config": {"mediaType": "application/vnd.oci.image.config.v1+json",
                                          "digest": d, "size": len(config)},
                               "layers": []}).encode()
        st, _, _ = self.curl("PUT", "/v2/%s/manifests/%s" % (repo, tag), user, data=manifest,
                             headers=["Content-Type: " + OCI_MANIFEST])
        return st

    def assert_oci_error(self, reply, status, code):
        st, hdrs, body = reply
        self.assertEqual(st, status, body)
        self.assertEqual(hdrs.get("docker-distribution-api-version"), "registry/2.0", hdrs)
        self.assertEqual(json.loads(body)["errors"][0]["code"], code, body)
        if status == 401:
            self.assertTrue(hdrs.get("www-authenticate", "").startswith('Basic realm="registry"'),
                            hdrs)

    # -- clients ---------------------------------------------------------------

    def client_env(self, home):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home,
               "DOCKER_CONFIG": os.path.join(home, "docker"),
               "REGISTRY_AUTH_FILE": os.path.join(home, "auth.json"),
               "XDG_RUNTIME_DIR": os.path.join(home, "run"),
               "XDG_CONFIG_HOME": os.path.join(home, "config"),
               "TMPDIR": os.path.join(home, "tmp"),
               "CONTAINERS_REGISTRIES_CONF": os.path.join(home, "registries.conf"),
               "SSL_CERT_FILE": self.ca}
        for k in ("DOCKER_CONFIG", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "TMPDIR"):
            os.makedirs(env[k], exist_ok=True)
        open(env["CONTAINERS_REGISTRIES_CONF"], "w").close()
        certs = os.path.join(home, "certs")
        os.makedirs(certs, exist_ok=True)
        shutil.copy(self.ca, os.path.join(certs, "ca.crt"))
        return env, certs

    def layout(self, home):
        lay = Layout(os.path.join(home, "layout"))
        lay.tag(lay.image("amd64", [{"hello.txt": b"hello from the deploy test\n"}]), "v1")
        return lay

    def run_ok(self, cmd, env):
        r = sh(cmd, env=env)
        self.assertEqual(r.returncode, 0, "%s\n%s\n%s\n%s" % (
            " ".join(cmd), r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace"),
            self.srv.error_log()[-2000:]))
        return r

    def manifest_status(self, user, repo):
        return self.curl("HEAD", "/v2/%s/manifests/v1" % repo, self.login(user),
                         headers=["Accept: " + OCI_MANIFEST])[0]


class Secured(HttpsServer):
    """The HTTPS server with users and permissions as an operator sets it up."""

    def test_refusals_without_a_valid_user_are_401_with_an_oci_body(self):
        for what, method, path, user in [
                ("version check, no user", "GET", "/v2/", None),
                ("wrong password", "GET", "/v2/", ("alice", "wrong")),
                ("unknown user", "GET", "/v2/", ("mallory", "x")),
                ("anonymous push", "POST", "/v2/alice/app/blobs/uploads/", None),
                ("anonymous pull", "GET", "/v2/alice/app/manifests/v1", None),
                ("anonymous catalog", "GET", "/v2/_catalog", None),
                ("anonymous monitoring figures", "GET", "/metrics", None)]:
            with self.subTest(what):
                self.assert_oci_error(self.curl(method, path, user), 401, "UNAUTHORIZED")
        st, _, body = self.curl("GET", "/v2/", self.login("alice"))
        self.assertEqual(st, 200, body)

    def test_health_needs_no_login_and_metrics_show_the_free_space(self):
        for user in (None, ("mallory", "x"), self.login("alice")):
            with self.subTest(user=user):
                st, _, body = self.curl("GET", "/health", user)
                self.assertEqual((st, body), (200, b'{"status":"ok"}\n'))
        st, _, body = self.curl("GET", "/metrics", self.login("admin"))
        self.assertEqual(st, 200, body)
        gauges = dict(line.split(" ", 1) for line in body.decode().splitlines()
                      if not line.startswith("#"))
        self.assertLessEqual(int(gauges["registry_storage_free_bytes"]),
                             int(gauges["registry_storage_size_bytes"]))
        self.assertGreater(int(gauges["registry_storage_free_bytes"]), 0)

    def test_push_inside_ones_namespace_and_403_outside(self):
        self.assertEqual(self.push_image(self.login("alice"), "alice/app"), 201)
        self.assertEqual(self.push_image(self.login("bob"), "team/tool"), 201)
        self.assert_oci_error(self.curl("POST", "/v2/bob/app/blobs/uploads/", self.login("alice")),
                              403, "DENIED")
        self.assert_oci_error(self.curl("GET", "/v2/alice/app/manifests/v1", self.login("bob")),
                              403, "DENIED")
        st, _, _ = self.curl("GET", "/v2/alice/app/manifests/v1", self.login("alice"),
                             headers=["Accept: " + OCI_MANIFEST])
        self.assertEqual(st, 200)
        # The admin line reaches every repository.
        st, _, _ = self.curl("HEAD", "/v2/alice/app/manifests/v1", self.login("admin"),
                             headers=["Accept: " + OCI_MANIFEST])
        self.assertEqual(st, 200)

    def test_delete_is_a_permission_of_its_own(self):
        self.assertEqual(self.push_image(self.login("bob"), "team/gone", "t1"), 201)
        # bob may push in team/ but not delete there; alice may.
        self.assert_oci_error(self.curl("DELETE", "/v2/team/gone/manifests/t1", self.login("bob")),
                              403, "DENIED")
        st, _, body = self.curl("DELETE", "/v2/team/gone/manifests/t1", self.login("alice"))
        self.assertEqual(st, 202, body)
        # A blob delete removes the blob from that repository only: the
        # repository's own delete permission is what it takes.
        config = b"a blob of team/gone"
        d = digest_of(config)
        st, _, _ = self.curl("POST", "/v2/team/gone/blobs/uploads/?digest=%s" % d,
                             self.login("bob"), data=config)
        self.assertEqual(st, 201)
        self.assert_oci_error(self.curl("DELETE", "/v2/team/gone/blobs/%s" % d, self.login("bob")),
                              403, "DENIED")
        st, _, _ = self.curl("DELETE", "/v2/team/gone/blobs/%s" % d, self.login("alice"))
        self.assertEqual(st, 202)

    def test_a_mount_needs_pull_on_its_source(self):
        secret = b"alice's own blob"
        d = digest_of(secret)
        st, _, _ = self.curl("POST", "/v2/alice/secret/blobs/uploads/?digest=%s" % d,
                             self.login("alice"), data=secret)
        self.assertEqual(st, 201)
        # bob may not pull alice/secret: naming it as the source mounts
        # nothing, and he gets a session to upload into instead.
        st, hdrs, _ = self.curl("POST", "/v2/bob/stolen/blobs/uploads/?mount=%s&from=alice/secret"
                                % d, self.login("bob"))
        self.assertEqual(st, 202)
        self.assertTrue(hdrs.get("docker-upload-uuid"))
        self.assert_oci_error(self.curl("GET", "/v2/bob/stolen/blobs/%s" % d, self.login("bob")),
                              404, "BLOB_UNKNOWN")
        st, _, _ = self.curl("POST", "/v2/alice/copy/blobs/uploads/?mount=%s&from=alice/secret"
                             % d, self.login("alice"))
        self.assertEqual(st, 201)

    def test_catalog_lists_only_what_the_user_may_pull(self):
        for user, repo in [("alice", "alice/cat1"), ("alice", "alice/cat2"), ("bob", "bob/cat"),
                           ("bob", "team/cat")]:
            self.assertEqual(self.push_image(self.login(user), repo), 201)

        def catalog(user, query=""):
            st, hdrs, body = self.curl("GET", "/v2/_catalog" + query, self.login(user))
            self.assertEqual(st, 200, body)
            return json.loads(body)["repositories"], hdrs.get("link")

        alice, _ = catalog("alice")
        bob, _ = catalog("bob")
        admin, _ = catalog("admin")
        self.assertTrue({"alice/cat1", "alice/cat2", "team/cat"} <= set(alice), alice)
        self.assertFalse([r for r in alice if not r.startswith(("alice/", "team/"))], alice)
        self.assertTrue({"bob/cat", "team/cat"} <= set(bob), bob)
        self.assertFalse([r for r in bob if not r.startswith(("bob/", "team/"))], bob)
        self.assertTrue(set(alice) | set(bob) <= set(admin))
        # Pages are filled with visible names and the Link names one of them.
        page, link = catalog("alice", "?n=1")
        self.assertEqual(len(page), 1)
        self.assertIn("last=%s" % page[0], link or "")
        rest, _ = catalog("alice", "?n=100&last=" + page[0])
        self.assertEqual([page[0]] + rest, sorted(alice))

    def test_plain_http_and_tls_1_1_are_refused(self):
        # lighttpd and nginx cut the connection; Apache answers 400.
        r = sh(["curl", "-sS", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code}",
                "http://%s/v2/" % self.host])
        self.assertTrue(r.returncode != 0 or r.stdout == b"400", r.stdout)
        r = sh(["openssl", "s_client", "-tls1_1", "-connect", self.host], timeout=30)
        self.assertIn(b"Cipher is (NONE)", r.stdout + r.stderr)
        r = sh(["openssl", "s_client", "-tls1_2", "-CAfile", self.ca, "-connect", self.host],
               timeout=30)
        self.assertIn(b"Verify return code: 0 (ok)", r.stdout)

    @unittest.skipUnless(os.getuid() == 0, "the server switches account only when started as root")
    def test_programs_run_as_the_registry_account(self):
        account = pwd.getpwnam("registry")
        config = b"owned by whom?"
        d = digest_of(config)
        st, _, _ = self.curl("POST", "/v2/alice/own/blobs/uploads/?digest=%s" % d,
                             self.login("alice"), data=config)
        self.assertEqual(st, 201)
        # The blob file was written by the program that stored it.
        blob = os.path.join(self.srv.base, "storage", "blobs", "sha256", d[7:9], d[7:])
        self.assertEqual(os.stat(blob).st_uid, account.pw_uid)
        # And the server has given up root: lighttpd whole; Apache and
        # nginx in every process that serves a request (their first process
        # keeps root to bind and to reopen its logs, and serves nothing).
        def uids(pid):
            with open("/proc/%d/status" % pid) as f:
                return {int(u) for line in f if line.startswith("Uid:")
                        for u in line.split()[1:]}
        if regtest.SERVER == "lighttpd":
            self.assertEqual(uids(self.srv.proc.pid), {account.pw_uid})
        else:
            pidfile = os.path.join(self.srv.base, "run", regtest.SERVER + ".pid")
            with open(pidfile) as f:
                master = int(f.read())
            children = subprocess.run(["pgrep", "-P", str(master)], capture_output=True,
                                      text=True).stdout.split()
            self.assertTrue(children)
            for child in children:
                self.assertEqual(uids(int(child)), {account.pw_uid}, child)

    def test_the_access_log_has_one_line_a_request_with_the_user(self):
        self.curl("GET", "/v2/", self.login("bob"))
        path = os.path.join(self.srv.base, "run", "access.log")
        # The server writes its access log out about once a second.
        deadline = time.time() + 20
        line = []
        while time.time() < deadline and not line:
            time.sleep(0.2)
            with open(path) as f:
                text = f.read()
            line = [ln for ln in text.splitlines() if " bob " in ln and "GET /v2/ " in ln]
        self.assertTrue(line, text)
        # time, client, user, request, status, bytes, microseconds
        fields = line[-1].split()
        self.assertEqual(fields[1:3], ["127.0.0.1", "bob"])
        self.assertTrue(fields[-1].isdigit() and fields[-2].isdigit(), line)

    # -- real clients ---------------------------------------------------------

    def test_skopeo_logs_in_and_pushes_over_https(self):
        if shutil.which("skopeo") is None:
            self.skipTest("skopeo is not installed")
        with tempfile.TemporaryDirectory() as home:
            env, certs = self.client_env(home)
            self.layout(home)
            policy = os.path.join(home, "policy.json")
            with open(policy, "w") as f:
                json.dump({"default": [{"type": "insecureAcceptAnything"}]}, f)
            r = sh(["skopeo", "login", "--cert-dir", certs, "-u", "alice", "-p", "wrong",
                    self.host], env=env)
            self.assertNotEqual(r.returncode, 0)
            self.run_ok(["skopeo", "login", "--cert-dir", certs, "-u", "alice", "-p",
                         PASSWORDS["alice"], self.host], env)
            self.run_ok(["skopeo", "--policy", policy, "copy", "--dest-cert-dir", certs,
                         "oci:%s/layout:v1" % home, "docker://%s/alice/skopeo:v1" % self.host],
                        env)
            r = sh(["skopeo", "--policy", policy, "copy", "--dest-cert-dir", certs,
                    "oci:%s/layout:v1" % home, "docker://%s/bob/skopeo:v1" % self.host], env=env)
            self.assertNotEqual(r.returncode, 0)
        self.assertEqual(self.manifest_status("alice", "alice/skopeo"), 200)

    def test_crane_logs_in_and_pushes_over_https(self):
        if shutil.which("crane") is None:
            self.skipTest("crane is not installed")
        with tempfile.TemporaryDirectory() as home:
            env, _ = self.client_env(home)
            self.layout(home)
            self.run_ok(["crane", "auth", "login", self.host, "-u", "bob", "-p", PASSWORDS["bob"]],
                        env)
            self.run_ok(["crane", "push", os.path.join(home, "layout"),
                         "%s/bob/crane:v1" % self.host], env)
            r = self.run_ok(["crane", "ls", "%s/bob/crane" % self.host], env)
            self.assertEqual(r.stdout.split(), [b"v1"])
            r = sh(["crane", "push", os.path.join(home, "layout"),
                    "%s/alice/crane:v1" % self.host], env=env)
            self.assertNotEqual(r.returncode, 0)
        self.assertEqual(self.manifest_status("bob", "bob/crane"), 200)

    def test_oras_logs_in_and_pushes_over_https(self):
        if shutil.which("oras") is None:
            self.skipTest("oras is not installed")
        with tempfile.TemporaryDirectory() as home:
            env, _ = self.client_env(home)
            with open(os.path.join(home, "note.txt"), "w") as f:
                f.write("an artifact\n")
            self.run_ok(["oras", "login", "--ca-file", self.ca, "-u", "alice", "-p",
                         PASSWORDS["alice"], self.host], env)
            r = sh(["oras", "push", "--ca-file", self.ca, "%s/team/oras:v1" % self.host,
                    "note.txt"], env=env, cwd=home)
            self.assertEqual(r.returncode, 0, r.stderr)
            r = sh(["oras", "pull", "--ca-file", self.ca, "-o", os.path.join(home, "out"),
                    "%s/team/oras:v1" % self.host], env=env, cwd=home)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(os.path.join(home, "out", "note.txt")) as f:
                self.assertEqual(f.read(), "an artifact\n")
        self.assertEqual(self.manifest_status("bob", "team/oras"), 200)

    def test_podman_logs_in_and_pushes_over_https(self):
        if shutil.which("podman") is None:
            self.skipTest("podman is not installed")
        # podman names an image pulled from a layout after its path, which
        # must then be a valid reference: no "_" that a random name may hold.
        home = "/tmp/regtest-podman-%d" % os.getpid()
        shutil.rmtree(home, ignore_errors=True)
        os.makedirs(home)
        self.addCleanup(shutil.rmtree, home, True)
        if True:
            env, certs = self.client_env(home)
            self.layout(home)
            store = ["--root", os.path.join(home, "storage"), "--runroot",
                     os.path.join(home, "runroot"), "--storage-driver", "vfs"]
            self.run_ok(["podman", *store, "login", "--cert-dir", certs, "-u", "admin", "-p",
                         PASSWORDS["admin"], self.host], env)
            self.run_ok(["podman", *store, "pull", "oci:%s/layout:v1" % home], env)
            images = self.run_ok(["podman", *store, "images", "-q"], env).stdout.split()
            self.assertTrue(images)
            self.run_ok(["podman", *store, "push", "--cert-dir", certs, images[0].decode(),
                         "docker://%s/admin/podman:v1" % self.host], env)
        self.assertEqual(self.manifest_status("admin", "admin/podman"), 200)


# -- what a request without a login can cost, and what a login means ---------

GUARDED_PERMISSIONS = """# pattern  pull        push    delete
$user/*     $user       $user   $user
public/*    :anonymous  admin   admin
*           admin       admin   admin
"""


def spool_bytes(run_dir):
    total = 0
    for root, _, files in os.walk(os.path.join(run_dir, "spool")):
        for name in files:
            try:
                total += os.stat(os.path.join(root, name)).st_size
            except OSError:
                pass
    return total


class SpoolWatch:
    """The most bytes seen in the server's spool directory, sampled every
    10 ms for the life of a `with`."""

    def __init__(self, srv):
        self.run_dir = os.path.join(srv.base, "run")
        self.peak = 0
        self.stop = threading.Event()

    def _sample(self):
        while not self.stop.is_set():
            self.peak = max(self.peak, spool_bytes(self.run_dir))
            time.sleep(0.01)

    def __enter__(self):
        self.thread = threading.Thread(target=self._sample, daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()
        self.peak = max(self.peak, spool_bytes(self.run_dir))
        return False


class Guarded(HttpsServer):
    """HTTPS with users, a repository namespace open to pulls without a
    login (":anonymous"), a user named for the figures and a short read
    timeout."""

    PASSWORDS = dict(PASSWORDS, carol="carol-pw", scraper="scraper-pw")
    PERMISSIONS = GUARDED_PERMISSIONS
    READ_TIMEOUT = 3
    WRITE_TIMEOUT = 3
    SETTINGS = {"REGISTRY_METRICS_USERS": "scraper", "REGISTRY_READ_TIMEOUT": str(READ_TIMEOUT),
                "REGISTRY_WRITE_TIMEOUT": str(WRITE_TIMEOUT)}

    def tls(self):
        ctx = ssl.create_default_context(cafile=self.ca)
        ctx.set_alpn_protocols(["http/1.1"])
        return ctx.wrap_socket(socket.create_connection(("127.0.0.1", self.srv.port), timeout=30),
                               server_hostname="127.0.0.1")

    def send_body(self, method, path, user, chunked, total=16 << 20):
        """Sends a body of `total` bytes, chunked or with its length, until
        the server stops taking it; the reply's status, None when the
        server only closed."""
        head = "%s %s HTTP/1.1\r\nHost: %s\r\n" % (method, path, self.host)
        head += "Transfer-Encoding: chunked\r\n" if chunked else "Content-Length: %d\r\n" % total
        if user is not None:
            head += "Authorization: Basic %s\r\n" % base64.b64encode(
                ("%s:%s" % user).encode()).decode()
        piece = 64 << 10
        chunk = b"x" * piece
        if chunked:
            chunk = b"%x\r\n" % piece + chunk + b"\r\n"
        with self.tls() as s:
            try:
                s.sendall(head.encode() + b"\r\n")
                for _ in range(total // piece):
                    s.sendall(chunk)
                if chunked:
                    s.sendall(b"0\r\n\r\n")
            except OSError:
                pass
            try:
                s.settimeout(30)
                line = s.recv(64).split(b"\r\n")[0].split()
                return int(line[1]) if len(line) > 1 else None
            except OSError:
                return None

    def test_bodies_of_requests_without_a_login_are_not_spooled(self):
        bad = ("alice", "wrong")
        cases = [
                ("POST", "/cgi-bin/v2_error", None),
                ("PUT", "/cgi-bin/v2_error", bad),
                ("POST", "/nonexistent", None),
                ("POST", "/cgi-bin/v2_upload/v2/alice/a/blobs/uploads/", None),
                ("POST", "/v2/", None),
                ("POST", "/v2/no/such/route", None),
                ("POST", "/metrics", None),
                ("POST", "/v2/_stats", None),
                ("POST", "/v2/_catalog", None),
                ("GET", "/v2/_catalog", None),
                ("GET", "/v2/public/app/manifests/v1", None),
                ("GET", "/v2/public/app/blobs/sha256:" + "0" * 64, None),
                ("GET", "/v2/public/app/tags/list", None),
                ("PUT", "/v2/public/app/manifests/v1", None),
                ("PATCH", "/v2/alice/app/blobs/uploads/x", None),
                ("PATCH", "/v2/alice/app/blobs/uploads/x", bad),
                ("DELETE", "/v2/public/app/manifests/v1", None),
                # Logged in, but nothing to send to a listing.
                ("POST", "/v2/_catalog", self.login("carol")),
                ("GET", "/v2/carol/app/tags/list", self.login("carol"))]
        # Bodies with a length are streamed to a program only once it runs.
        for method, path, user, chunked in [(m, p, u, True) for m, p, u in cases] + [
                ("POST", "/cgi-bin/v2_error", None, False),
                ("GET", "/v2/public/app/manifests/v1", None, False),
                ("PATCH", "/v2/alice/app/blobs/uploads/x", None, False),
                ("PUT", "/v2/alice/app/manifests/v1", bad, False)]:
            with self.subTest(method=method, path=path, user=user and user[0], chunked=chunked):
                with SpoolWatch(self.srv) as watch:
                    status = self.send_body(method, path, user, chunked)
                if method == "GET":
                    # lighttpd refuses a GET with a body 400; Apache and
                    # nginx take at most 1 KiB of it and answer 413.
                    self.assertIn(status, (None, 400) if regtest.SERVER == "lighttpd"
                                  else (None, 400, 413))
                else:
                    self.assertTrue(status is None or status >= 400, status)
                self.assertLess(watch.peak, 128 << 10, "spooled %d bytes" % watch.peak)

    def test_body_limits_by_route_for_a_logged_in_user(self):
        admin = self.login("admin")
        # A manifest over 4 MiB, with a length or chunked: 413 with the
        # registry's error body.
        for coding in ([], ["Transfer-Encoding: chunked"]):
            self.assert_oci_error(self.curl("PUT", "/v2/admin/big/manifests/v1", admin,
                                            data=b" " * ((4 << 20) + 1),
                                            headers=["Content-Type: " + OCI_MANIFEST] + coding),
                                  413, "SIZE_INVALID")
        # Listings take none.
        self.assert_oci_error(self.curl("POST", "/v2/_catalog", admin, data=b"x" * 4096),
                              413, "SIZE_INVALID")
        # An upload takes any size (here 8 MiB in one request).
        blob = os.urandom(8 << 20)
        st, _, body = self.curl("POST", "/v2/admin/big/blobs/uploads/?digest=%s"
                                % digest_of(blob), admin, data=blob)
        self.assertEqual(st, 201, body)

    def upload_processes(self):
        cgi = os.path.join(self.srv.base, "run", "cgi-bin")
        found = []
        for pid in os.listdir("/proc"):
            try:
                if pid.isdigit() and os.readlink("/proc/%s/exe" % pid).startswith(cgi):
                    found.append(pid)
            except OSError:
                pass
        return found

    def test_held_connections_are_cut_after_the_read_timeout(self):
        auth = "Authorization: Basic %s\r\n" % base64.b64encode(b"admin:admin-pw").decode()
        st, hdrs, _ = self.curl("POST", "/v2/admin/held/blobs/uploads/", self.login("admin"))
        self.assertEqual(st, 202)
        session = hdrs["location"]
        for what, data in [
                ("a request head never finished", "GET /v2/ HTTP/1.1\r\nHost: x\r\n"),
                ("a push that promises 1 GB and sends 1 byte",
                 "PATCH %s HTTP/1.1\r\nHost: x\r\n" % session + auth +
                 "Content-Length: 1000000000\r\n\r\nx")]:
            with self.subTest(what):
                with self.tls() as s:
                    s.sendall(data.encode())
                    start = time.time()
                    s.settimeout(self.READ_TIMEOUT + 15)
                    try:
                        while s.recv(4096):
                            pass
                    except OSError:
                        pass
                    held = time.time() - start
                self.assertLess(held, self.READ_TIMEOUT + 4)
                self.assertGreater(held, self.READ_TIMEOUT - 1)
        deadline = time.time() + 10
        while self.upload_processes() and time.time() < deadline:
            time.sleep(0.1)
        self.assertEqual(self.upload_processes(), [])

    def test_a_reply_nobody_takes_is_cut_after_the_write_timeout(self):
        blob = os.urandom(32 << 20)
        d = digest_of(blob)
        st, _, _ = self.curl("POST", "/v2/public/held/blobs/uploads/?digest=" + d,
                             self.login("admin"), data=blob)
        self.assertEqual(st, 201)
        with self.tls() as s:
            s.sendall(b"GET /v2/public/held/blobs/%s HTTP/1.1\r\nHost: x\r\n"
                      b"Authorization: Basic %s\r\n\r\n"
                      % (d.encode(), base64.b64encode(b"admin:admin-pw")))
            # Nothing read: the socket buffers fill and the server stalls.
            time.sleep(self.WRITE_TIMEOUT + 4)
            received = 0
            s.settimeout(20)
            try:
                while True:
                    piece = s.recv(1 << 20)
                    if not piece:
                        break
                    received += len(piece)
            except socket.timeout:
                self.fail("the connection was neither cut nor served")
            except (OSError, ssl.SSLError):
                pass  # cut
        # What the buffers held arrives, then the end: the reply was cut.
        self.assertGreater(received, 1 << 20)
        self.assertLess(received, len(blob))

    def test_credentials_are_always_checked(self):
        for what, user, path, status in [
                ("no login, an open repository", None, "public/app", 404),
                ("no login, a closed repository", None, "alice/app", 401),
                ("a wrong password, an open repository", ("carol", "wrong"), "public/app", 401),
                ("an unknown user", ("mallory", "x"), "public/app", 401),
                ("a user without rules of her own, an open repository", self.login("carol"),
                 "public/app", 404),
                ("a user without rules of her own, a closed repository", self.login("carol"),
                 "alice/app", 403),
                ("a user in her own namespace", self.login("carol"), "carol/app", 404)]:
            with self.subTest(what):
                st, hdrs, body = self.curl("GET", "/v2/%s/manifests/none" % path, user)
                self.assertEqual(st, status, body)
                self.assertEqual(json.loads(body)["errors"][0]["code"],
                                 {404: "MANIFEST_UNKNOWN", 401: "UNAUTHORIZED",
                                  403: "DENIED"}[status])
        st, _, _ = self.curl("GET", "/v2/public/x/manifests/by-carol", self.login("carol"))
        path = os.path.join(self.srv.base, "run", "access.log")
        deadline = time.time() + 20
        lines = []
        while time.time() < deadline and not lines:
            time.sleep(0.2)
            with open(path) as f:
                lines = [ln for ln in f if "by-carol" in ln]
        self.assertEqual(lines[0].split()[1:3], ["127.0.0.1", "carol"], lines)

    def test_anonymous_pulls_by_namespace_with_curl_skopeo_and_crane(self):
        for tool in ("skopeo", "crane"):
            if shutil.which(tool) is None:
                self.skipTest("%s is not installed" % tool)
        with tempfile.TemporaryDirectory() as home:
            env, certs = self.client_env(home)
            self.layout(home)
            self.run_ok(["crane", "auth", "login", self.host, "-u", "admin", "-p",
                         PASSWORDS["admin"]], env)
            for repo in ("public/app", "admin/app"):
                self.run_ok(["crane", "push", os.path.join(home, "layout"),
                             "%s/%s:v1" % (self.host, repo)], env)
        policy = None
        with tempfile.TemporaryDirectory() as home:
            env, certs = self.client_env(home)  # no login
            policy = os.path.join(home, "policy.json")
            with open(policy, "w") as f:
                json.dump({"default": [{"type": "insecureAcceptAnything"}]}, f)
            for repo, ok in (("public/app", True), ("admin/app", False)):
                with self.subTest(repo=repo):
                    st, _, _ = self.curl("GET", "/v2/%s/manifests/v1" % repo,
                                         headers=["Accept: " + OCI_MANIFEST])
                    self.assertEqual(st, 200 if ok else 401)
                    out = os.path.join(home, repo.replace("/", "-"))
                    r = sh(["skopeo", "--policy", policy, "copy", "--src-cert-dir", certs,
                            "docker://%s/%s:v1" % (self.host, repo), "oci:%s:v1" % out], env=env)
                    self.assertEqual(r.returncode == 0, ok, r.stderr.decode(errors="replace"))
                    r = sh(["crane", "pull", "%s/%s:v1" % (self.host, repo), out + ".tar"],
                           env=env)
                    self.assertEqual(r.returncode == 0, ok, r.stderr.decode(errors="replace"))
            # The catalog without a login: only what is open.
            st, _, body = self.curl("GET", "/v2/_catalog")
            self.assertEqual(st, 200, body)
            repos = json.loads(body)["repositories"]
            self.assertIn("public/app", repos)
            self.assertFalse([r for r in repos if not r.startswith("public/")], repos)

    def test_store_figures_only_for_who_may_pull_everything_or_is_named(self):
        for user, status in [(None, 401), ("carol", 403), ("alice", 403), ("admin", 200),
                             ("scraper", 200)]:
            for path in ("/v2/_stats", "/metrics"):
                with self.subTest(user=user, path=path):
                    st, _, body = self.curl("GET", path, user and self.login(user))
                    self.assertEqual(st, status, body)

    def test_crane_pushes_a_large_layer_over_https_without_spooling(self):
        if shutil.which("crane") is None:
            self.skipTest("crane is not installed")
        size = int(os.environ.get("REGTEST_CRANE_LAYER_MIB", "256")) << 20
        with tempfile.TemporaryDirectory() as home:
            env, _ = self.client_env(home)
            lay = Layout(os.path.join(home, "layout"))
            # The layer's bytes are not looked into: random, written in pieces.
            h = hashlib.sha256()
            part = os.path.join(home, "layer")
            with open(part, "wb") as f:
                for _ in range(size >> 20):
                    piece = os.urandom(1 << 20)
                    h.update(piece)
                    f.write(piece)
            os.rename(part, os.path.join(lay.path, "blobs", "sha256", h.hexdigest()))
            config = lay.blob(json.dumps({"architecture": "amd64", "os": "linux",
                                          "rootfs": {"type": "layers", "diff_ids": []}}).encode())
            manifest = json.dumps({
                "schemaVersion": 2, "mediaType": OCI_MANIFEST,
                "config": dict(mediaType="application/vnd.oci.image.config.v1+json", **config),
                "layers": [{"mediaType": "application/vnd.oci.image.layer.v1.tar",
                            "digest": "sha256:" + h.hexdigest(), "size": size}]}).encode()
            lay.tag(dict(mediaType=OCI_MANIFEST, **lay.blob(manifest)), "v1")
            self.run_ok(["crane", "auth", "login", self.host, "-u", "admin", "-p",
                         self.PASSWORDS["admin"]], env)
            with SpoolWatch(self.srv) as watch:
                self.run_ok(["crane", "push", lay.path, "%s/admin/large:v1" % self.host], env)
        self.assertLess(watch.peak, 1 << 20, "spooled %d bytes" % watch.peak)
        self.assertEqual(self.manifest_status("admin", "admin/large"), 200)

    def test_an_https_push_with_a_length_is_not_spooled_whatever_the_client_offers(self):
        size = 256 << 20
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "layer")
            h = hashlib.sha256()
            with open(path, "wb") as f:
                for _ in range(size >> 20):
                    piece = os.urandom(1 << 20)
                    h.update(piece)
                    f.write(piece)
            url = "https://%s/v2/admin/large/blobs/uploads/?digest=sha256:%s" % (self.host,
                                                                                h.hexdigest())
            with SpoolWatch(self.srv) as watch:
                r = sh(["curl", "-sS", "--http2", "--cacert", self.ca, "-u", "admin:admin-pw",
                        "-X", "POST", "-T", path, "-o", "/dev/null",
                        "-w", "%{http_code} %{http_version}", url])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertLess(watch.peak, 1 << 20, "spooled %d bytes" % watch.peak)
        self.assertEqual(r.stdout.decode().split(), ["201", "1.1"])


class ConnectionCap(unittest.TestCase):
    # Apache's event workers and nginx take a request's head without holding
    # a place a program needs: idle connections do not fill their caps.
    @regtest.lighttpd_only("idle connections count against the cap on lighttpd only")
    def test_connections_beyond_the_cap_wait_for_a_free_one(self):
        cap, timeout = 4, 2
        with Server({"REGISTRY_MAX_CONNECTIONS": str(cap),
                     "REGISTRY_READ_TIMEOUT": str(timeout)}) as srv:
            def version_check():
                start = time.time()
                with socket.create_connection(("127.0.0.1", srv.port), timeout=30) as s:
                    s.sendall(b"GET /v2/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                    reply = s.recv(64)
                return reply.split(b"\r\n")[0], time.time() - start
            line, took = version_check()
            self.assertEqual(line, b"HTTP/1.1 200 OK")
            self.assertLess(took, 1)
            # Connections that send nothing fill the cap: the next request is
            # served once the read timeout has cut one of them.
            idle = [socket.create_connection(("127.0.0.1", srv.port)) for _ in range(cap)]
            try:
                time.sleep(0.3)
                line, took = version_check()
            finally:
                for s in idle:
                    s.close()
            self.assertEqual(line, b"HTTP/1.1 200 OK")
            self.assertGreater(took, timeout - 1)
            self.assertLess(took, timeout + 15)


class AnonymousPull(unittest.TestCase):
    def test_anonymous_pull_follows_the_setting(self):
        with tempfile.TemporaryDirectory() as etc:
            os.chmod(etc, 0o755)
            users = os.path.join(etc, "users")
            r = sh(["htpasswd", "-B", "-b", "-c", users, "alice", "pw"])
            self.assertEqual(r.returncode, 0)
            os.chmod(users, 0o644)
            auth = "Basic " + base64.b64encode(b"alice:pw").decode()
            wrong = "Basic " + base64.b64encode(b"alice:wrong").decode()
            for anon, pull_status in (("1", 404), ("0", 401)):
                with self.subTest(anonymous_pull=anon), \
                        Server({"REGISTRY_USERS_FILE": users,
                                "REGISTRY_ANONYMOUS_PULL": anon}) as srv:
                    def req(method, path, headers=None):
                        reg = regtest.Registry.__new__(regtest.Registry)
                        reg.port = srv.port
                        return regtest.Registry.request(reg, method, path, headers=headers)
                    # An unknown manifest: 404 when the pull may go ahead.
                    self.assertEqual(req("GET", "/v2/a/b/manifests/v1").status, pull_status)
                    self.assertEqual(req("GET", "/v2/_catalog").status,
                                     200 if anon == "1" else 401)
                    # Writes always need a user; the version check asks for one.
                    self.assertEqual(req("POST", "/v2/a/b/blobs/uploads/").status, 401)
                    self.assertEqual(req("GET", "/v2/").status, 401)
                    self.assertEqual(req("GET", "/metrics").status, 401)
                    self.assertEqual(req("POST", "/v2/a/b/blobs/uploads/",
                                         {"Authorization": auth}).status, 202)
                    # Credentials are checked whenever they are sent.
                    self.assertEqual(req("GET", "/v2/a/b/manifests/v1",
                                         {"Authorization": wrong}).status, 401)
                    self.assertEqual(req("GET", "/v2/a/b/manifests/v1",
                                         {"Authorization": auth}).status, 404)
                    # Users but no permissions file: the figures for every user.
                    self.assertEqual(req("GET", "/metrics", {"Authorization": auth}).status, 200)
                    self.assertEqual(req("GET", "/v2/_stats").status, 401)


class Stop(unittest.TestCase):
    def test_sigterm_to_run_sh_ends_every_process_it_started(self):
        # lighttpd and Apache are run.sh itself (exec); with nginx, run.sh
        # stays and ends nginx and fcgiwrap with the processes it forked.
        srv = Server()
        with srv:
            r = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}",
                                "http://127.0.0.1:%d/v2/" % srv.port], capture_output=True)
            self.assertEqual(r.stdout, b"200")
            base = srv.base
        deadline = time.time() + 20
        left = []
        while time.time() < deadline:
            left = subprocess.run(["pgrep", "-f", base], capture_output=True,
                                  text=True).stdout.split()
            if not left:
                break
            time.sleep(0.2)
        self.assertEqual(left, [])

    def test_only_the_chosen_servers_configuration_is_written(self):
        kinds = {"lighttpd": ["conf.d", "lighttpd.conf"],
                 "apache": ["apache.conf", "apache.d"],
                 "nginx": ["nginx-cgi.conf", "nginx.conf", "nginx.d"]}
        with Server() as srv:
            run = os.path.join(srv.base, "run")
            written = sorted(n for n in os.listdir(run)
                             if n.endswith(".conf") or n.endswith(".d"))
            self.assertEqual(written, kinds[regtest.SERVER])


@regtest.lighttpd_only("REGISTRY_TRUSTED_PROXIES is lighttpd's (mod_extforward)")
class TrustedProxies(unittest.TestCase):
    """The access log names the client a balancer passed on in
    X-Forwarded-For only when the peer is one run.sh was told to trust; a
    client's own header, or addresses it put before the balancer's, are
    never taken."""

    # (REGISTRY_TRUSTED_PROXIES, X-Forwarded-For sent, client logged)
    CASES = [
        (None, "203.0.113.7", "127.0.0.1"),
        ("127.0.0.2", "203.0.113.7", "127.0.0.1"),
        ("127.0.0.1", "203.0.113.7", "203.0.113.7"),
        ("10.0.0.0/8, 127.0.0.0/8", "198.51.100.1, 203.0.113.7, 10.1.2.3", "203.0.113.7"),
    ]

    def test_the_logged_client(self):
        for proxies, sent, logged in self.CASES:
            with self.subTest(proxies=proxies, sent=sent):
                settings = {} if proxies is None else {"REGISTRY_TRUSTED_PROXIES": proxies}
                srv = Server(settings).__enter__()
                try:
                    r = sh(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                            "X-Forwarded-For: " + sent, "http://127.0.0.1:%d/v2/" % srv.port])
                    self.assertEqual(r.stdout, b"200")
                    srv.proc.terminate()  # lighttpd writes its access log out
                    srv.proc.wait(timeout=20)
                    with open(os.path.join(srv.base, "run", "access.log")) as f:
                        lines = [ln for ln in f if "GET /v2/ " in ln]
                finally:
                    srv.__exit__(None, None, None)
                self.assertEqual(len(lines), 1, lines)
                self.assertEqual(lines[0].split()[1], logged)

    def test_a_malformed_address_is_refused_before_serving(self):
        srv = Server({"REGISTRY_TRUSTED_PROXIES": "127.0.0.1 lb.example"})
        try:
            r = sh(["bash", srv.script()], env=srv.env, cwd=srv.base, timeout=120)
        finally:
            srv.remove()
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(b"REGISTRY_TRUSTED_PROXIES: 'lb.example' is no address", r.stderr)


class MalformedPermissions(unittest.TestCase):
    def test_every_route_is_refused_naming_the_line(self):
        # What deployment.md says of a permissions file with a bad line.
        with tempfile.TemporaryDirectory() as etc:
            os.chmod(etc, 0o755)
            users = os.path.join(etc, "users")
            r = sh(["htpasswd", "-B", "-b", "-c", users, "alice", "pw"])
            self.assertEqual(r.returncode, 0)
            perms = os.path.join(etc, "permissions")
            with open(perms, "w") as f:
                f.write("alice/*  alice  alice  alice\nteam/*  alice\n")
            for p in (users, perms):
                os.chmod(p, 0o644)
            auth = {"Authorization": "Basic " + base64.b64encode(b"alice:pw").decode()}
            with Server({"REGISTRY_USERS_FILE": users,
                         "REGISTRY_PERMISSIONS_FILE": perms}) as srv:
                reg = regtest.Registry.__new__(regtest.Registry)
                reg.port = srv.port
                for method, path in [("GET", "/v2/_catalog"),
                                     ("GET", "/v2/alice/app/tags/list"),
                                     ("GET", "/v2/alice/app/manifests/v1"),
                                     ("POST", "/v2/alice/app/blobs/uploads/"),
                                     ("GET", "/v2/_stats"), ("GET", "/metrics"),
                                     ("GET", "/v2/"), ("GET", "/health")]:
                    with self.subTest(path=path):
                        r = regtest.Registry.request(reg, method, path, headers=auth)
                        self.assertEqual(r.status, 500, r)
                        err = json.loads(r.body)["errors"][0]
                        self.assertEqual(err["code"], "DENIED")
                        self.assertIn("line 2", err["message"])


class Script(unittest.TestCase):
    def test_a_taken_port_gives_one_message_no_banner_and_no_apt_call(self):
        shim = tempfile.mkdtemp(prefix="regtest-shim-")
        calls = os.path.join(shim, "calls")
        try:
            for tool in ("apt-get", "apt", "sudo", "dpkg"):
                with open(os.path.join(shim, tool), "w") as f:
                    f.write("#!/bin/sh\necho \"$0 $*\" >> '%s'\nexit 1\n" % calls)
                os.chmod(os.path.join(shim, tool), 0o755)
            with socket.socket() as taken:
                taken.bind(("127.0.0.1", 0))
                taken.listen()
                port = taken.getsockname()[1]
                for attempt in range(2):
                    srv = Server({"REGISTRY_PORT": str(port)}, path_prefix=shim)
                    try:
                        r = sh(["bash", srv.script()], env=srv.env, cwd=srv.base, timeout=120)
                    finally:
                        srv.remove()
                    self.assertNotEqual(r.returncode, 0)
                    self.assertEqual(r.stdout, b"")  # no banner
                    err = r.stderr.decode().strip().splitlines()
                    self.assertEqual(len(err), 1, err)
                    self.assertIn("cannot listen on 127.0.0.1 port %d" % port, err[0])
            # And a real start with the same shims calls no apt either.
            with Server(path_prefix=shim) as srv:
                self.assertIn("registry: http://127.0.0.1:%d/v2/" % srv.port, srv.output())
            self.assertFalse(os.path.exists(calls), open(calls).read() if os.path.exists(calls)
                             else "")
        finally:
            shutil.rmtree(shim, ignore_errors=True)

    def test_a_store_made_before_blob_links_is_linked_once_before_serving(self):
        srv = Server()
        root = srv.env["REGISTRY_STORAGE_ROOT"]
        config = b'{"os":"linux"}'
        dc = digest_of(config)

        def write(rel, data):
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        # The files an older registry wrote for old/app:v1: a blob, and a
        # manifest naming it, without any link of the repository to the blob.
        write("blobs/sha256/%s/%s" % (dc[7:9], dc[7:]), config)
        body = json.dumps({"schemaVersion": 2,
                           "mediaType": "application/vnd.oci.image.manifest.v1+json",
                           "config": {"mediaType": "application/vnd.oci.image.config.v1+json",
                                      "digest": dc, "size": len(config)},
                           "layers": []}).encode()
        dm = digest_of(body)
        mdir = "repositories/old/app/_manifests/"
        write(mdir + dm[7:], body)
        write(mdir + dm[7:] + ".ct", b"application/vnd.oci.image.manifest.v1+json")
        write(mdir + "revisions/sha256/%s/link" % dm[7:], dm.encode())
        write(mdir + "tags/v1/current/link", dm.encode())
        with srv:
            reg = regtest.Registry.__new__(regtest.Registry)
            reg.port = srv.port
            self.assertEqual(regtest.Registry.request(reg, "GET", "/v2/old/app/blobs/" + dc).body,
                             config)
            self.assertIn("upgrade: store format 1 -> 2", srv.output())
            with open(os.path.join(root, "format"), "rb") as f:
                self.assertEqual(f.read(), b"2\n")

    def test_the_programs_get_the_settings_given_to_run_sh(self):
        # v2_stats replaced by a program that answers with its environment:
        # what every program is started with.
        for settings, expected in [
                ({}, {"REGISTRY_FSYNC": "1", "REGISTRY_STORAGE_ERROR_LOG": "1"}),
                ({"REGISTRY_FSYNC": "0", "REGISTRY_STORAGE_ERROR_LOG": "0"},
                 {"REGISTRY_FSYNC": "0", "REGISTRY_STORAGE_ERROR_LOG": "0"})]:
            with self.subTest(settings=settings):
                srv = Server(settings)
                stats = os.path.join(srv.build, "endpoints", "v2_stats")
                with open(stats, "w") as f:
                    f.write("#!/bin/sh\nprintf 'Status: 200\\r\\nContent-Type: text/plain"
                            "\\r\\n\\r\\n'\nexec /usr/bin/env\n")
                os.chmod(stats, 0o755)
                with srv:
                    reg = regtest.Registry.__new__(regtest.Registry)
                    reg.port = srv.port
                    r = regtest.Registry.request(reg, "GET", "/v2/_stats")
                    self.assertEqual(r.status, 200, r.body)
                    env = dict(line.split("=", 1) for line in r.body.decode().splitlines()
                               if "=" in line)
                    for k, v in expected.items():
                        self.assertEqual(env.get(k), v, k)

    def test_which_clients_probe_tls_on_a_plain_port_and_what_the_logs_show(self):
        # What clients.md says: crane (--insecure) tries TLS first, and the
        # probe leaves a line in each log; oras with --plain-http does not.
        for tool, cmd, probes in [("oras", ["oras", "repo", "ls", "--plain-http"], False),
                                  ("crane", ["crane", "catalog", "--insecure"], True)]:
            if shutil.which(tool) is None:
                continue
            with self.subTest(tool=tool):
                srv = Server().__enter__()
                try:
                    r = sh(cmd + ["127.0.0.1:%d" % srv.port], timeout=120)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    srv.proc.terminate()  # lighttpd writes its access log out
                    srv.proc.wait(timeout=20)
                    with open(os.path.join(srv.base, "run", "access.log")) as f:
                        access = f.read()
                    error = srv.error_log()
                finally:
                    srv.__exit__(None, None, None)
                self.assertIn("GET /v2/_catalog", access)
                # The probe's bytes make no request line: lighttpd logs it
                # empty, with the protocol it then assumed.
                self.assertEqual('"  HTTP/1.0" 400' in access, probes, access)
                self.assertEqual("unexpected TLS ClientHello on clear port" in error, probes,
                                 error)

    def test_fsync_0_given_to_run_sh_turns_the_programs_flushes_off(self):
        # The flushes of one monolithic blob push, counted by strace on the
        # server and the programs it starts.
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed (scripts/setup.sh installs it)")
        flushes = {}
        for setting in ("1", "0"):
            with Server({"REGISTRY_FSYNC": setting}) as srv:
                out = os.path.join(srv.base, "strace.out")
                tracer = subprocess.Popen(["strace", "-f", "-qq", "-e", "trace=fsync,fdatasync",
                                           "-o", out, "-p", str(srv.proc.pid)],
                                          stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    deadline = time.time() + 30
                    while not os.path.exists(out) and time.time() < deadline:
                        time.sleep(0.05)
                    time.sleep(0.5)  # attached to lighttpd before the request
                    reg = regtest.Registry.__new__(regtest.Registry)
                    reg.port = srv.port
                    data = b"flush count %s" % setting.encode()
                    r = regtest.Registry.request(
                        reg, "POST", "/v2/a/b/blobs/uploads/?digest=" + digest_of(data), data)
                    self.assertEqual(r.status, 201, r)
                finally:
                    tracer.terminate()
                    tracer.wait(timeout=30)
                with open(out) as f:
                    flushes[setting] = sum(1 for line in f
                                           if "fsync(" in line or "fdatasync(" in line)
        self.assertGreater(flushes["1"], 0, flushes)
        self.assertEqual(flushes["0"], 0, flushes)

    def test_settings_that_cannot_work_are_refused_before_serving(self):
        for what, settings, message in [
                ("a key without a certificate", {"REGISTRY_TLS_KEY": "/nonexistent"},
                 "REGISTRY_TLS_CERT and REGISTRY_TLS_KEY go together"),
                ("permissions without users", {"REGISTRY_PERMISSIONS_FILE": "/etc/hostname"},
                 "needs REGISTRY_USERS_FILE"),
                ("a missing users file", {"REGISTRY_USERS_FILE": "/nonexistent/users"},
                 "cannot read /nonexistent/users"),
                ("a port that is no number", {"REGISTRY_PORT": "50x"}, "must be a number"),
                ("a timeout that is no number", {"REGISTRY_READ_TIMEOUT": "1m"},
                 "REGISTRY_READ_TIMEOUT must be a whole number"),
                ("no connection at all", {"REGISTRY_MAX_CONNECTIONS": "0"},
                 "REGISTRY_MAX_CONNECTIONS must be from 1"),
                ("a refresh token of more than 999999 s",
                 {"REGISTRY_TOKEN_REFRESH_TTL": "1000000"},
                 "REGISTRY_TOKEN_REFRESH_TTL must be from 60 to 999999"),
                ("figures for users without users", {"REGISTRY_METRICS_USERS": "scraper"},
                 "REGISTRY_METRICS_USERS needs REGISTRY_USERS_FILE"),
                ("a metrics user list with a space", {"REGISTRY_METRICS_USERS": "a b"},
                 "user names separated by commas"),
                ("a flush setting other than 0 or 1", {"REGISTRY_FSYNC": "no"},
                 "REGISTRY_FSYNC must be 0 or 1"),
                ("a log setting other than 0 or 1", {"REGISTRY_STORAGE_ERROR_LOG": "on"},
                 "REGISTRY_STORAGE_ERROR_LOG must be 0 or 1")]:
            with self.subTest(what):
                srv = Server(settings)
                try:
                    r = sh(["bash", srv.script()], env=srv.env, cwd=srv.base, timeout=60)
                finally:
                    srv.remove()
                self.assertNotEqual(r.returncode, 0)
                self.assertEqual(r.stdout, b"")
                self.assertIn(message, r.stderr.decode())

    def test_installing_the_service_again_restarts_it(self):
        # install-service.sh (what setup.sh --install-service runs) run twice
        # (an install, then an upgrade),
        # in a mount namespace of its own: /etc, /usr/local and the checkout
        # are overlays and /run a fresh tmpfs, so nothing of this machine
        # changes; systemctl and cmake are shims, the build a copy of the
        # built programs.
        if shutil.which("unshare") is None:
            self.skipTest("unshare is not installed")
        tmp = tempfile.mkdtemp(prefix="regtest-install-")
        build = closed_build()
        try:
            shim = os.path.join(tmp, "shim")
            os.mkdir(shim)
            calls = os.path.join(tmp, "calls")
            for tool, text in (("systemctl", "echo \"$*\" >> '%s'\n" % calls),
                               ("systemd-analyze", "exit 0\n"), ("cmake", "exit 0\n")):
                with open(os.path.join(shim, tool), "w") as f:
                    f.write("#!/bin/sh\n" + text)
                os.chmod(os.path.join(shim, tool), 0o755)
            inner = r"""set -euo pipefail
t=$1 src=$2 build=$3
n=0
for d in /etc /usr/local "$src"; do
  n=$((n + 1)); mkdir -p "$t/o$n/u" "$t/o$n/w"
  mount -t overlay overlay -o "lowerdir=$d,upperdir=$t/o$n/u,workdir=$t/o$n/w" "$d"
done
mount -t tmpfs tmpfs /run
mkdir -p /run/systemd/system
rm -rf "$src/build-run" && cp -a "$build" "$src/build-run"
for round in install upgrade; do
  echo "round $round" >> "$t/calls"
  PATH="$t/shim:$PATH" bash "$src/scripts/install-service.sh" >/dev/null
done
ls /usr/local/lib/registry/programs
"""
            r = subprocess.run(["unshare", "-m", "--propagation", "private", "bash", "-c", inner,
                                "inner", tmp, regtest.SOURCE_DIR, build],
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
            self.assertEqual(r.returncode, 0, r.stderr.decode())
            self.assertIn("v2_upload", r.stdout.decode().split())
            with open(calls) as f:
                rounds = f.read().split("round ")[1:]
            self.assertEqual(len(rounds), 2)
            for text in rounds:
                lines = text.splitlines()[1:]
                self.assertIn("restart registry", lines, text)
                self.assertLess(lines.index("daemon-reload"), lines.index("restart registry"))
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
            shutil.rmtree(build, ignore_errors=True)

    def test_the_systemd_unit_verifies(self):
        if shutil.which("systemd-analyze") is None:
            self.skipTest("systemd-analyze is not installed")
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(regtest.SOURCE_DIR, "scripts", "registry.service")) as f:
                unit = f.read()
            # Point the unit at this tree, where run.sh exists.
            unit = unit.replace("/usr/local/lib/registry/scripts/run.sh",
                                os.path.join(regtest.SOURCE_DIR, "scripts", "run.sh"))
            path = os.path.join(d, "registry.service")
            with open(path, "w") as f:
                f.write(unit)
            r = sh(["systemd-analyze", "verify", path], timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr.decode())
            self.assertNotIn(b"registry.service", r.stderr)
            # The timers of gc, fsck and the cache's bounds, with their services.
            for job in ("gc", "fsck", "cache-prune"):
                for ext in ("service", "timer"):
                    shutil.copy(os.path.join(regtest.SOURCE_DIR, "scripts",
                                             "registry-%s.%s" % (job, ext)), d)
                r = sh(["systemd-analyze", "verify",
                        os.path.join(d, "registry-%s.timer" % job),
                        os.path.join(d, "registry-%s.service" % job)], timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr.decode())
                self.assertNotIn(b"registry-%s" % job.encode(), r.stderr)


if __name__ == "__main__":
    regtest.main()
