"""docker against scripts/run.sh with users and a permissions file, through
a docker daemon of the test's own (its own data root, vfs, no iptables, no
bridge) on plain HTTP over loopback, which docker takes as an insecure
registry: a login with a wrong password fails, a login then pushes and
pulls back the same image; with REGISTRY_AUTH=token a docker without any
login pulls a repository the permissions file opens to anonymous pulls, and
cannot push there; a docker pulls through a pull-through cache whose
upstream is such a server."""

import base64
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import regtest
import test_deploy as deploy
from test_deploy import PASSWORDS, Server, sh

PERMISSIONS = deploy.PERMISSIONS + "public/*    :anonymous,alice  alice  -\n"


class Daemon:
    """A daemon of the test's own on a socket in a directory of its own, for
    a `with`: a subclass gives its command line and when it answers."""

    PREFIX = "rt-d-"

    def command(self):
        raise NotImplementedError

    def answers(self):
        raise NotImplementedError

    def __enter__(self):
        # Short: the daemon's sockets live below it.
        self.dir = tempfile.mkdtemp(prefix=self.PREFIX, dir="/tmp")
        self.sock = os.path.join(self.dir, "sock")
        self.log = open(os.path.join(self.dir, "log"), "wb")
        self.proc = subprocess.Popen(self.command(), stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT)
        deadline = time.time() + 90
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("%s ended:\n%s" % (self.command()[0], self.output()))
            if self.answers():
                return self
            time.sleep(0.3)
        raise RuntimeError("%s did not answer:\n%s" % (self.command()[0], self.output()))

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)
        return False

    def output(self):
        with open(os.path.join(self.dir, "log"), "rb") as f:
            return f.read().decode(errors="replace")[-4000:]


class Dockerd(Daemon):
    """A docker daemon: its own data root, vfs, no iptables, no bridge."""

    PREFIX = "rt-dk-"

    def command(self):
        return ["dockerd", "--data-root", os.path.join(self.dir, "data"),
                "--exec-root", os.path.join(self.dir, "x"), "--pidfile",
                os.path.join(self.dir, "pid"), "-H", "unix://" + self.sock,
                "--storage-driver", "vfs", "--iptables=false", "--ip6tables=false",
                "--bridge=none", "--ip-forward=false", "--ip-masq=false"]

    def answers(self):
        return sh(["docker", "version"], env=self.env(), timeout=30).returncode == 0

    def env(self, config=None):
        """The environment of a docker client of this daemon; `config` is
        the client's own directory of logins."""
        env = dict(os.environ, DOCKER_HOST="unix://" + self.sock)
        env["DOCKER_CONFIG"] = config or os.path.join(self.dir, "client")
        return env


class DockerCase(unittest.TestCase):
    SETTINGS = {}

    @classmethod
    def setUpClass(cls):
        for tool in ("dockerd", "docker", "crane", "htpasswd"):
            if shutil.which(tool) is None:
                raise unittest.SkipTest("%s is not installed (scripts/setup.sh installs it)" % tool)
        cls.etc = tempfile.mkdtemp(prefix="regtest-docker-etc-")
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
        # An image made offline: one layer over an empty base, as a tarball
        # docker loads.
        rootfs = os.path.join(cls.etc, "rootfs")
        os.mkdir(rootfs)
        with open(os.path.join(rootfs, "hello.txt"), "w") as f:
            f.write("hello from %s\n" % cls.__name__)
        layer = os.path.join(cls.etc, "layer.tar")
        assert sh(["tar", "-C", rootfs, "-cf", layer, "."]).returncode == 0
        cls.image = os.path.join(cls.etc, "hello.tar")
        r = sh(["crane", "append", "--oci-empty-base", "-f", layer, "-t", "hello:v1", "-o",
                cls.image])
        assert r.returncode == 0, r.stderr
        cls.srv = Server(dict({"REGISTRY_USERS_FILE": users, "REGISTRY_PERMISSIONS_FILE": perms},
                              **cls.SETTINGS)).__enter__()
        cls.host = "127.0.0.1:%d" % cls.srv.port
        try:
            cls.daemon = Dockerd().__enter__()
        except Exception:
            cls.srv.__exit__(None, None, None)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.daemon.__exit__(None, None, None)
        cls.srv.__exit__(None, None, None)
        shutil.rmtree(cls.etc, ignore_errors=True)

    def docker(self, *args, config=None, stdin=None):
        return subprocess.run(["docker", *args], env=self.daemon.env(config), input=stdin,
                              capture_output=True, timeout=300)

    def ok(self, *args, config=None, stdin=None):
        r = self.docker(*args, config=config, stdin=stdin)
        self.assertEqual(r.returncode, 0, (args, r.stdout.decode(), r.stderr.decode(),
                                           self.srv.error_log()[-2000:]))
        return r.stdout.decode()

    def login(self, user, password, config):
        return self.docker("login", "-u", user, "--password-stdin", self.host, config=config,
                           stdin=password.encode())

    def image_id(self, ref):
        return self.ok("image", "inspect", "--format", "{{.Id}}", ref).strip()

    def push_and_pull_back(self, ref, config):
        """Loads the offline image, pushes it as `ref`, removes it and pulls
        it back: the same image."""
        self.ok("load", "-i", self.image)
        self.ok("tag", "hello:v1", ref)
        loaded = self.image_id(ref)
        self.ok("push", ref, config=config)
        self.ok("rmi", ref)
        self.ok("pull", ref, config=config)
        self.assertEqual(self.image_id(ref), loaded)


class DockerWithPasswords(DockerCase):
    def test_a_wrong_password_is_refused_and_a_login_pushes_and_pulls(self):
        config = tempfile.mkdtemp(dir=self.daemon.dir)
        r = self.login("alice", "not-her-password", config)
        self.assertNotEqual(r.returncode, 0, r.stdout)
        r = self.login("alice", PASSWORDS["alice"], config)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.push_and_pull_back("%s/alice/hello:v1" % self.host, config)
        # Outside her namespace the push is refused.
        self.ok("tag", "hello:v1", "%s/bob/hello:v1" % self.host)
        r = self.docker("push", "%s/bob/hello:v1" % self.host, config=config)
        self.assertNotEqual(r.returncode, 0, r.stdout)


class DockerWithTokens(DockerCase):
    SETTINGS = {"REGISTRY_AUTH": "token"}

    def test_anonymous_pull_where_the_rules_open_it_and_no_anonymous_push(self):
        config = tempfile.mkdtemp(dir=self.daemon.dir)
        self.assertNotEqual(self.login("alice", "wrong", config).returncode, 0)
        r = self.login("alice", PASSWORDS["alice"], config)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        # The login keeps a refresh token, not the password; the push and
        # pull get their tokens with it (the OAuth2 form).
        with open(os.path.join(config, "config.json")) as f:
            saved = json.load(f)["auths"][self.host]
        self.assertIn("identitytoken", saved)
        self.assertNotIn(PASSWORDS["alice"].encode(), base64.b64decode(saved.get("auth", "")))
        ref = "%s/public/hello:v1" % self.host
        self.push_and_pull_back(ref, config)
        # A docker with no login at all pulls it, and cannot push.
        nobody = tempfile.mkdtemp(dir=self.daemon.dir)
        self.ok("rmi", ref)
        self.ok("pull", ref, config=nobody)
        self.ok("tag", ref, "%s/public/other:v1" % self.host)
        r = self.docker("push", "%s/public/other:v1" % self.host, config=nobody)
        self.assertNotEqual(r.returncode, 0, r.stdout)
        # Nor pull what is not open.
        r = self.docker("pull", "%s/alice/hello:v1" % self.host, config=nobody)
        self.assertNotEqual(r.returncode, 0, r.stdout)


class DockerThroughTheCache(DockerCase):
    """docker pulls through a pull-through cache: a second server whose
    prefix "up" caches this class's server (users, Basic logins)."""

    def test_docker_pulls_an_image_through_the_cache_and_again_from_its_store(self):
        config = tempfile.mkdtemp(dir=self.daemon.dir)
        self.assertEqual(self.login("alice", PASSWORDS["alice"], config).returncode, 0)
        ref = "%s/alice/cached:v1" % self.host
        self.ok("load", "-i", self.image)
        self.ok("tag", "hello:v1", ref)
        loaded = self.image_id(ref)
        self.ok("push", ref, config=config)
        # Nothing of the image left in the daemon: each pull downloads it.
        self.ok("rmi", ref, "hello:v1")
        upstreams = os.path.join(self.etc, "upstreams")
        with open(upstreams, "w") as f:
            f.write("up http://%s username=alice password=%s\n" % (self.host, PASSWORDS["alice"]))
        os.chmod(upstreams, 0o644)
        with Server({"REGISTRY_UPSTREAMS_FILE": upstreams}) as cache:
            cached = "127.0.0.1:%d/up/alice/cached:v1" % cache.port
            nobody = tempfile.mkdtemp(dir=self.daemon.dir)
            for round_ in range(2):
                with self.subTest(round=round_):
                    r = self.docker("pull", cached, config=nobody)
                    self.assertEqual(r.returncode, 0, (r.stderr.decode(),
                                                       cache.error_log()[-2000:]))
                    self.assertEqual(self.image_id(cached), loaded)
                    self.ok("rmi", cached)
            # The second pull came from the cache's store: the upstream gave
            # each blob once (its access log, written about once a second,
            # read once a marker request shows in it).
            marker = "/health?marker=%d" % time.monotonic_ns()
            sh(["curl", "-sS", "-o", "/dev/null", "http://%s%s" % (self.host, marker)])
            log = ""
            for _ in range(100):
                with open(os.path.join(self.srv.base, "run", "access.log")) as f:
                    log = f.read()
                if marker in log:
                    break
                time.sleep(0.2)
            gets = [line.split()[4] for line in log.splitlines()
                    if '"GET /v2/alice/cached/blobs/' in line and '" 200 ' in line]
            self.assertGreaterEqual(len(gets), 2, log[-2000:])  # config and layer
            self.assertEqual(len(gets), len(set(gets)), gets)


if __name__ == "__main__":
    regtest.main()
