"""The logs of scripts/run.sh: what the programs write to standard error is
in the error log (not on run.sh's terminal), and a refused permissions file
refuses every route with 500 DENIED. Run as the service runs: as the
registry account when started as root."""

import base64
import json
import os
import pwd
import shutil
import subprocess
import time
import unittest

import regtest
from regtest import digest_of
from test_deploy import Server, sh

REFUSED = "permissions file refused: line 2: fewer than 4 fields (pattern, pull, push, delete)"


class AsService(Server):
    """run.sh as the service runs it: as the registry account, in a
    directory of that account's, when the test runs as root."""

    def __init__(self, settings):
        super().__init__(settings)
        self.account = None
        if os.getuid() == 0:
            self.account = pwd.getpwnam("registry")

    def __enter__(self):
        if self.account is not None:
            shutil.chown(self.base, self.account.pw_uid, self.account.pw_gid)
        return super().__enter__()

    def command(self):
        cmd = ["bash", self.script()]
        if self.account is not None:
            cmd = ["runuser", "-u", "registry", "--"] + cmd
        return cmd


class Logs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in ("htpasswd",):
            if shutil.which(tool) is None and not os.path.exists("/usr/sbin/" + tool):
                raise unittest.SkipTest("%s is not installed (scripts/setup.sh installs it)" % tool)
        if os.getuid() == 0:
            try:
                pwd.getpwnam("registry")
            except KeyError:
                raise unittest.SkipTest("no registry account (scripts/setup.sh makes it)")
        cls.srv = AsService({})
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


if __name__ == "__main__":
    regtest.main()
