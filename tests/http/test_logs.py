"""The logs of scripts/run.sh: what the programs write to standard error is
in the error log (not on run.sh's terminal), a refused permissions file
refuses every route with 500 DENIED, and the logs are rotated by the
installed logrotate rules (scripts/registry.logrotate) while requests run,
without a restart and without losing a line. Run as the service runs (as the
registry account, when the test runs as root) and, as root, as run.sh started
by root runs (the run directory root's, the server the registry account)."""

import base64
import grp
import json
import os
import pwd
import shutil
import subprocess
import threading
import time
import unittest

import regtest
from regtest import digest_of
from test_deploy import Server, sh

REFUSED = "permissions file refused: line 2: fewer than 4 fields (pattern, pull, push, delete)"


class AsService(Server):
    """run.sh as the service runs it: as the registry account, in a
    directory of that account's, when the test runs as root."""

    def __init__(self, settings, as_root=False):
        super().__init__(settings)
        self.account = None
        if os.getuid() == 0 and not as_root:
            self.account = pwd.getpwnam("registry")

    def __enter__(self):
        if self.account is not None:
            # Its own copies of the build and of the scripts, as the service
            # has its own programs and scripts: the checkout may be closed to
            # the account (a checkout under /root).
            shutil.copytree(os.path.join(regtest.SOURCE_DIR, "scripts"),
                            os.path.join(self.build, "scripts"))
            for d in (self.base, self.build):
                shutil.chown(d, self.account.pw_uid, self.account.pw_gid)
            for top, dirs, files in os.walk(self.build):
                for name in dirs + files:
                    shutil.chown(os.path.join(top, name), self.account.pw_uid,
                                 self.account.pw_gid)
        return super().__enter__()

    def script(self):
        if self.account is not None:
            return os.path.join(self.build, "scripts", "run.sh")
        return super().script()

    def command(self):
        cmd = ["bash", self.script()]
        if self.account is not None:
            cmd = ["runuser", "-u", "registry", "--"] + cmd
        return cmd


class Logs(unittest.TestCase):
    as_root = False

    @classmethod
    def setUpClass(cls):
        for tool in ("htpasswd", "logrotate"):
            if shutil.which(tool) is None and not os.path.exists("/usr/sbin/" + tool):
                raise unittest.SkipTest("%s is not installed (scripts/setup.sh installs it)" % tool)
        if os.getuid() == 0:
            try:
                pwd.getpwnam("registry")
            except KeyError:
                raise unittest.SkipTest("no registry account (scripts/setup.sh makes it)")
        cls.srv = AsService({}, cls.as_root)
        etc = os.path.join(cls.srv.base, "etc")
        os.makedirs(etc)
        cls.users = os.path.join(etc, "users")
        r = sh(["htpasswd", "-B", "-b", "-c", cls.users, "alice", "alice-pw"])
        assert r.returncode == 0, r.stderr
        cls.perms = os.path.join(etc, "permissions")
        with open(cls.perms, "w") as f:
            f.write("alice/* alice alice alice\nbroken/* alice\n")
        for p in (etc, cls.users, cls.perms):
            os.chmod(p, 0o755 if p == etc else 0o644)
        cls.srv.env.update({"REGISTRY_USERS_FILE": cls.users,
                            "REGISTRY_PERMISSIONS_FILE": cls.perms})
        cls.srv.__enter__()
        cls.run_dir = os.path.join(cls.srv.base, "run")
        cls.auth = "Basic " + base64.b64encode(b"alice:alice-pw").decode()

    @classmethod
    def tearDownClass(cls):
        cls.srv.__exit__(None, None, None)

    def get(self, method, path):
        import http.client
        conn = http.client.HTTPConnection("127.0.0.1", self.srv.port, timeout=60)
        try:
            headers = {"Authorization": self.auth}
            if method in ("POST", "PUT", "PATCH"):
                headers["Content-Length"] = "0"
            conn.request(method, path, headers=headers)
            resp = conn.getresponse()
            return resp.status, resp.read()
        finally:
            conn.close()

    def read(self, name):
        try:
            with open(os.path.join(self.run_dir, name), "rb") as f:
                return f.read().decode(errors="replace")
        except FileNotFoundError:
            return ""

    def test_a_refused_permissions_file_refuses_every_route_and_the_error_log_says_why(self):
        digest = digest_of(b"x")
        routes = [("GET", "/v2/"), ("GET", "/v2/_stats"), ("GET", "/metrics"),
                  ("GET", "/v2/_catalog"), ("GET", "/v2/alice/app/tags/list"),
                  ("GET", "/v2/alice/app/manifests/v1"), ("GET", "/v2/alice/app/blobs/" + digest),
                  ("GET", "/v2/alice/app/referrers/" + digest),
                  ("POST", "/v2/alice/app/blobs/uploads/")]
        for method, path in routes:
            status, body = self.get(method, path)
            self.assertEqual(status, 500, (path, body))
            error = json.loads(body)["errors"][0]
            self.assertEqual((error["code"], error["message"]), ("DENIED", REFUSED), path)
        line = "registry: permissions file %s refused, every request denied: line 2:" % self.perms
        deadline = time.time() + 10
        while time.time() < deadline and self.read("error.log").count(line) < len(routes):
            time.sleep(0.1)
        self.assertGreaterEqual(self.read("error.log").count(line), len(routes), self.read("error.log"))
        self.assertNotIn("permissions file", self.srv.output())

    def test_logs_rotated_while_requests_run_lose_no_line(self):
        rules = os.path.join(regtest.SOURCE_DIR, "scripts", "registry.logrotate")
        with open(rules) as f:
            text = f.read()
        owner = pwd.getpwuid(os.stat(os.path.join(self.run_dir, "error.log")).st_uid).pw_name
        group = grp.getgrgid(os.stat(os.path.join(self.run_dir, "error.log")).st_gid).gr_name
        text = (text.replace("/var/lib/registry/run", self.run_dir)
                    .replace("registry registry", "%s %s" % (owner, group)))
        conf = os.path.join(self.srv.base, "logrotate.conf")
        with open(conf, "w") as f:
            f.write(text)
        os.chmod(conf, 0o644)
        state = os.path.join(self.srv.base, "logrotate.state")

        refused = "registry: permissions file %s refused" % self.perms

        def count(name, what):
            return sum(self.read(n).count(what) for n in (name, name + ".1"))

        before = count("error.log", refused)
        marker = "/v2/alice/rotation/tags/list"
        per_client, clients = 40, 2
        statuses = []

        def client():
            for _ in range(per_client):
                statuses.append(self.get("GET", marker)[0])

        threads = [threading.Thread(target=client) for _ in range(clients)]
        for t in threads:
            t.start()
        # Rotate once the requests are under way.
        deadline = time.time() + 60
        while len(statuses) < per_client // 2 and time.time() < deadline:
            time.sleep(0.05)
        logrotate = shutil.which("logrotate") or "/usr/sbin/logrotate"
        r = sh([logrotate, "-f", "-s", state, conf])
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        for t in threads:
            t.join(timeout=120)
        total = per_client * clients
        self.assertEqual(statuses, [500] * total)
        self.assertTrue(os.path.exists(os.path.join(self.run_dir, "error.log.1")))

        # lighttpd writes its access log out about once a second.
        deadline = time.time() + 20
        while time.time() < deadline and count("access.log", "GET %s " % marker) < total:
            time.sleep(0.2)
        self.assertEqual(count("access.log", "GET %s " % marker), total)
        self.assertEqual(count("error.log", refused), before + total)
        # Both files took lines: the server went on writing into the new one.
        self.assertIn("logfiles cycled", self.read("error.log"))
        self.assertIn("GET %s " % marker, self.read("access.log"))
        self.assertIn("GET %s " % marker, self.read("access.log.1"))
        self.assertIn(refused, self.read("error.log"))


@unittest.skipUnless(os.getuid() == 0, "run.sh is started by root only when the test runs as root")
class LogsStartedAsRoot(Logs):
    as_root = True


if __name__ == "__main__":
    regtest.main()
