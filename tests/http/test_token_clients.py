"""REGISTRY_AUTH=token over HTTPS with the clients that take their tokens
through the OAuth2 form or sign images: ctr (containerd's client, with a
containerd of the test's own) pulls and pushes with a login and pulls the
open namespace without one; cosign and notation log in, sign an image and
verify its signature, all without the network (no transparency log)."""

import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import regtest
import test_deploy as deploy
from test_deploy import PASSWORDS, sh
from test_docker import Daemon

PERMISSIONS = deploy.PERMISSIONS + "public/*    :anonymous,alice  alice  -\n"


class Containerd(Daemon):
    """A containerd on a socket of its own, for a `with`."""

    PREFIX = "rt-cd-"

    def command(self):
        config = os.path.join(self.dir, "config.toml")
        if not os.path.exists(config):
            open(config, "w").close()
        return ["containerd", "--config", config, "--root", os.path.join(self.dir, "root"),
                "--state", os.path.join(self.dir, "state"), "--address", self.sock]

    def answers(self):
        return sh(self.ctr("version"), timeout=30).returncode == 0

    def ctr(self, *args):
        return ["ctr", "--address", self.sock, "--namespace", "regtest", *args]


class TokenClients(deploy.HttpsServer):
    PERMISSIONS = PERMISSIONS
    SETTINGS = {"REGISTRY_AUTH": "token", "REGISTRY_TOKEN_TTL": "60"}

    def need(self, *tools):
        for tool in tools:
            if shutil.which(tool) is None:
                self.skipTest("%s is not installed (scripts/setup.sh installs it)" % tool)

    def pushed(self, home, env, *repos):
        """An image pushed to each of `repos`:v1 by alice (crane); its digest."""
        self.layout(home)
        self.run_ok(["crane", "auth", "login", self.host, "-u", "alice", "-p",
                     PASSWORDS["alice"]], env)
        for repo in repos:
            self.run_ok(["crane", "push", os.path.join(home, "layout"),
                         "%s/%s:v1" % (self.host, repo)], env)
        return self.run_ok(["crane", "digest", "%s/%s:v1" % (self.host, repos[0])],
                           env).stdout.decode().strip()

    def token_posts(self):
        """How many POST /token the access log shows so far."""
        time.sleep(1.5)  # the server writes its access log about once a second
        with open(os.path.join(self.srv.base, "run", "access.log"), "rb") as f:
            return f.read().count(b'"POST /token ')

    def test_ctr_pulls_and_pushes_with_tokens(self):
        self.need("ctr", "containerd", "crane")
        with tempfile.TemporaryDirectory() as home, Containerd() as cd:
            env, _ = self.client_env(home)
            self.pushed(home, env, "alice/ctr", "public/ctr")
            # ctr speaks plain HTTP to a local address unless told otherwise.
            hosts = os.path.join(home, "hosts.d", self.host)
            os.makedirs(hosts)
            with open(os.path.join(hosts, "hosts.toml"), "w") as f:
                f.write('server = "https://%s"\n[host."https://%s"]\n  ca = "%s"\n'
                        '  capabilities = ["pull", "resolve", "push"]\n'
                        % (self.host, self.host, self.ca))
            tls = ["--hosts-dir", os.path.join(home, "hosts.d")]
            alice = ["--user", "alice:" + PASSWORDS["alice"]]
            before = self.token_posts()
            for what, args, ref, ok in [
                    ("a login", alice, "alice/ctr", True),
                    ("a wrong password", ["--user", "alice:wrong"], "alice/ctr", False),
                    ("another's repository", ["--user", "bob:" + PASSWORDS["bob"]],
                     "alice/ctr", False),
                    ("no login, the open namespace", [], "public/ctr", True),
                    ("no login, a closed one", [], "alice/ctr", False)]:
                with self.subTest(what):
                    r = sh(cd.ctr("images", "pull", *tls, *args,
                                  "%s/%s:v1" % (self.host, ref)), env=env)
                    self.assertEqual(r.returncode == 0, ok, r.stderr.decode(errors="replace"))
            # containerd sends a login to the OAuth2 form.
            self.assertGreater(self.token_posts(), before)
            local = "%s/alice/ctr:v1" % self.host
            r = sh(cd.ctr("images", "push", *tls, *alice, "%s/alice/ctr2:v1" % self.host,
                          local), env=env)
            self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
            r = sh(cd.ctr("images", "push", *tls, *alice, "%s/bob/ctr:v1" % self.host, local),
                   env=env)
            self.assertNotEqual(r.returncode, 0)
            self.assertEqual(self.run_ok(["crane", "digest", "%s/alice/ctr2:v1" % self.host],
                                         env).stdout,
                             self.run_ok(["crane", "digest", local], env).stdout)

    def test_cosign_signs_and_verifies_with_tokens(self):
        self.need("cosign", "crane")
        with tempfile.TemporaryDirectory() as home:
            env, _ = self.client_env(home)
            digest = self.pushed(home, env, "alice/signed")
            env = dict(env, COSIGN_PASSWORD="", COSIGN_YES="true")
            # (cosign login only writes the login down; it asks no server.)
            self.run_ok(["cosign", "login", self.host, "-u", "alice", "-p", PASSWORDS["alice"]],
                        env)
            r = sh(["cosign", "generate-key-pair"], env=env, cwd=home)
            self.assertEqual(r.returncode, 0, r.stderr)
            ref = "%s/alice/signed@%s" % (self.host, digest)
            key, pub = os.path.join(home, "cosign.key"), os.path.join(home, "cosign.pub")
            self.run_ok(["cosign", "sign", "--key", key, "--tlog-upload=false",
                         "--use-signing-config=false", ref], env)
            self.run_ok(["cosign", "verify", "--key", pub, "--insecure-ignore-tlog=true",
                         ref], env)
            # Without a login: the signature of an image nobody may pull
            # anonymously cannot be read.
            env.pop("DOCKER_CONFIG")
            env["HOME"] = os.path.join(home, "nobody")
            r = sh(["cosign", "verify", "--key", pub, "--insecure-ignore-tlog=true", ref],
                   env=env)
            self.assertNotEqual(r.returncode, 0)

    def test_notation_signs_and_verifies_with_tokens(self):
        self.need("notation", "crane")
        with tempfile.TemporaryDirectory() as home:
            env, _ = self.client_env(home)
            digest = self.pushed(home, env, "alice/notary")
            r = sh(["notation", "login", "-u", "alice", "-p", "wrong", self.host], env=env)
            self.assertNotEqual(r.returncode, 0)
            self.run_ok(["notation", "login", "-u", "alice", "-p", PASSWORDS["alice"],
                         self.host], env)
            self.run_ok(["notation", "cert", "generate-test", "--default", "regtest"], env)
            policy = os.path.join(home, "trustpolicy.json")
            with open(policy, "w") as f:
                json.dump({"version": "1.0", "trustPolicies": [{
                    "name": "regtest", "registryScopes": ["*"],
                    "signatureVerification": {"level": "strict"},
                    "trustStores": ["ca:regtest"], "trustedIdentities": ["*"]}]}, f)
            self.run_ok(["notation", "policy", "import", "--force", policy], env)
            ref = "%s/alice/notary@%s" % (self.host, digest)
            self.run_ok(["notation", "sign", ref], env)
            r = self.run_ok(["notation", "ls", ref], env)
            self.assertIn(b"application/vnd.cncf.notary.signature", r.stdout)
            self.run_ok(["notation", "verify", ref], env)
            self.run_ok(["notation", "logout", self.host], env)
            r = sh(["notation", "verify", ref], env=env)
            self.assertNotEqual(r.returncode, 0)


if __name__ == "__main__":
    regtest.main()
