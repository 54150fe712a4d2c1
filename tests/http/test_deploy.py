"""The registry as an operator runs it: scripts/run.sh serving the built
programs over HTTPS (a test CA and certificate made here by openssl) with
htpasswd users and a permissions file. Logins and pushes by skopeo, podman,
crane and oras; 401 for a wrong password or no user; 403 outside one's
namespace; delete apart from push; the catalog per user; plain HTTP and
TLS 1.1 refused; the programs running as the unprivileged account when
started as root; a taken port; no apt call when everything is installed;
the systemd unit."""

import base64
import json
import os
import pwd
import shutil
import socket
import subprocess
import tempfile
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


class Server:
    """scripts/run.sh in a directory of its own, serving the built programs
    (REGISTRY_PROGRAMS_DIR, so nothing is compiled), for the life of a
    `with`."""

    def __init__(self, settings=None, path_prefix=None):
        self.base = tempfile.mkdtemp(prefix="regtest-deploy-")
        os.chmod(self.base, 0o755)  # the server's account must reach it
        self.port = regtest.free_port()
        self.env = dict(os.environ)
        self.env.update({
            "REGISTRY_PORT": str(self.port),
            "REGISTRY_STORAGE_ROOT": os.path.join(self.base, "storage"),
            "REGISTRY_RUN_DIR": os.path.join(self.base, "run"),
            "REGISTRY_PROGRAMS_DIR": regtest.BIN_DIR,
        })
        if path_prefix:
            self.env["PATH"] = path_prefix + ":" + self.env.get("PATH", "/usr/bin:/bin")
        self.env.update(settings or {})
        self.proc = None
        self.out = os.path.join(self.base, "run.out")

    def script(self):
        return os.path.join(regtest.SOURCE_DIR, "scripts", "run.sh")

    def __enter__(self):
        self.out_f = open(self.out, "wb")
        self.proc = subprocess.Popen(["bash", self.script()], env=self.env, cwd=self.base,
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
        shutil.rmtree(self.base, ignore_errors=True)
        return False

    def output(self):
        with open(self.out, "rb") as f:
            return f.read().decode(errors="replace")

    def error_log(self):
        try:
            with open(os.path.join(self.base, "run", "error.log"), "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""


class Secured(unittest.TestCase):
    """One HTTPS server with users and permissions for every case."""

    @classmethod
    def setUpClass(cls):
        for tool in ("openssl", "htpasswd", "curl"):
            if shutil.which(tool) is None:
                raise unittest.SkipTest("%s is not installed (scripts/setup.sh installs it)" % tool)
        cls.etc = tempfile.mkdtemp(prefix="regtest-deploy-etc-")
        os.chmod(cls.etc, 0o755)
        make_ca(cls.etc)
        users = os.path.join(cls.etc, "users")
        for i, (user, pw) in enumerate(sorted(PASSWORDS.items())):
            r = sh(["htpasswd", "-B", "-b"] + (["-c"] if i == 0 else []) + [users, user, pw])
            assert r.returncode == 0, r.stderr
        perms = os.path.join(cls.etc, "permissions")
        with open(perms, "w") as f:
            f.write(PERMISSIONS)
        for p in (users, perms):
            os.chmod(p, 0o644)
        cls.ca = os.path.join(cls.etc, "ca.pem")
        cls.srv = Server({
            "REGISTRY_TLS_CERT": os.path.join(cls.etc, "cert.pem"),
            "REGISTRY_TLS_KEY": os.path.join(cls.etc, "key.pem"),
            "REGISTRY_USERS_FILE": users,
            "REGISTRY_PERMISSIONS_FILE": perms,
        }).__enter__()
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
        return (name, PASSWORDS[name])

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
        r = sh(["curl", "-sS", "--max-time", "10", "http://%s/v2/" % self.host])
        self.assertNotEqual(r.returncode, 0, r.stdout)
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
        # And the server itself has given up root.
        with open("/proc/%d/status" % self.srv.proc.pid) as f:
            uids = [line.split()[1:] for line in f if line.startswith("Uid:")][0]
        self.assertEqual(set(int(u) for u in uids), {account.pw_uid})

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


class AnonymousPull(unittest.TestCase):
    def test_anonymous_pull_follows_the_setting(self):
        with tempfile.TemporaryDirectory() as etc:
            os.chmod(etc, 0o755)
            users = os.path.join(etc, "users")
            r = sh(["htpasswd", "-B", "-b", "-c", users, "alice", "pw"])
            self.assertEqual(r.returncode, 0)
            os.chmod(users, 0o644)
            auth = "Basic " + base64.b64encode(b"alice:pw").decode()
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
                        shutil.rmtree(srv.base, ignore_errors=True)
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

    def test_settings_that_cannot_work_are_refused_before_serving(self):
        for what, settings, message in [
                ("a key without a certificate", {"REGISTRY_TLS_KEY": "/nonexistent"},
                 "REGISTRY_TLS_CERT and REGISTRY_TLS_KEY go together"),
                ("permissions without users", {"REGISTRY_PERMISSIONS_FILE": "/etc/hostname"},
                 "needs REGISTRY_USERS_FILE"),
                ("a missing users file", {"REGISTRY_USERS_FILE": "/nonexistent/users"},
                 "cannot read /nonexistent/users"),
                ("a port that is no number", {"REGISTRY_PORT": "50x"}, "must be a number")]:
            with self.subTest(what):
                srv = Server(settings)
                try:
                    r = sh(["bash", srv.script()], env=srv.env, cwd=srv.base, timeout=60)
                finally:
                    shutil.rmtree(srv.base, ignore_errors=True)
                self.assertNotEqual(r.returncode, 0)
                self.assertEqual(r.stdout, b"")
                self.assertIn(message, r.stderr.decode())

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


if __name__ == "__main__":
    regtest.main()
