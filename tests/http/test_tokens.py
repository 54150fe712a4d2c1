"""REGISTRY_AUTH=token through scripts/run.sh over HTTPS: the challenge
every API route answers without a token, the token service's grants (by
the permissions file, per scope, anonymous where pulls are open), tokens
the front refuses (expired, not yet valid, tampered, another key, another
service or issuer), the bound on bodies sent without a token, and skopeo,
crane and oras logging in, pushing and pulling with tokens (docker in
test_docker.py)."""

import base64
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest
import urllib.parse

import regtest
import test_deploy as deploy
from test_deploy import OCI_MANIFEST, PASSWORDS, sh

PERMISSIONS = deploy.PERMISSIONS + "public/*    :anonymous,alice  alice  -\n"


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def der_to_raw(der):
    """An ECDSA signature's DER SEQUENCE of two INTEGERs as r||s (32 bytes
    each), the form a token carries."""
    assert der[0] == 0x30
    pos = 2 if der[1] < 0x80 else 3
    out = b""
    for _ in range(2):
        assert der[pos] == 0x02
        n = der[pos + 1]
        out += der[pos + 2:pos + 2 + n].lstrip(b"\0").rjust(32, b"\0")
        pos += 2 + n
    return out


def sign(key, header, claims):
    """A token of the given header and claims signed with ES256 by the PEM
    key file `key` (openssl)."""
    text = b64(json.dumps(header).encode()) + "." + b64(json.dumps(claims).encode())
    r = subprocess.run(["openssl", "dgst", "-sha256", "-sign", key], input=text.encode(),
                       capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return text + "." + b64(der_to_raw(r.stdout))


class Tokens(deploy.HttpsServer):
    PERMISSIONS = PERMISSIONS
    SETTINGS = {"REGISTRY_AUTH": "token", "REGISTRY_TOKEN_TTL": "60"}

    def token_reply(self, user, *scopes, service="registry"):
        query = urllib.parse.urlencode([("service", service)] + [("scope", s) for s in scopes])
        return self.curl("GET", "/token?" + query, user and self.login(user))

    def token(self, user, *scopes):
        st, _, body = self.token_reply(user, *scopes)
        self.assertEqual(st, 200, body)
        return json.loads(body)["token"]

    def bearer(self, method, path, token, data=None, headers=()):
        return self.curl(method, path, data=data,
                         headers=list(headers) + ["Authorization: Bearer " + token])

    def claims(self, token):
        return json.loads(unb64(token.split(".")[1]))

    def push(self, token, repo, tag="v1"):
        """A config blob and a manifest with a token; the manifest's status."""
        config = json.dumps({"repo": repo, "tag": tag}).encode()
        d = regtest.digest_of(config)
        st, _, body = self.bearer("POST", "/v2/%s/blobs/uploads/?digest=%s" % (repo, d), token,
                                  data=config)
        if st != 201:
            return st
        manifest = json.dumps({"schemaVersion": 2, "mediaType": OCI_MANIFEST,
                               "config": {"mediaType": "application/vnd.oci.image.config.v1+json",
                                          "digest": d, "size": len(config)},
                               "layers": []}).encode()
        return self.bearer("PUT", "/v2/%s/manifests/%s" % (repo, tag), token, data=manifest,
                           headers=["Content-Type: " + OCI_MANIFEST])[0]

    def assert_challenge(self, reply, scope, error=None):
        st, hdrs, body = reply
        self.assertEqual(st, 401, body)
        if body:  # none for HEAD
            self.assertEqual(json.loads(body)["errors"][0]["code"], "UNAUTHORIZED")
        want = 'Bearer realm="https://%s/token",service="registry"' % self.host
        if scope:
            want += ',scope="%s"' % scope
        if error:
            want += ',error="%s"' % error
        self.assertEqual(hdrs.get("www-authenticate"), want)

    def test_every_route_without_a_token_names_the_scope_it_needs(self):
        d = "sha256:" + "a" * 64
        for method, path, scope in [
                ("GET", "/v2/", None),
                ("GET", "/v2/alice/app/manifests/v1", "repository:alice/app:pull"),
                ("HEAD", "/v2/alice/app/blobs/" + d, "repository:alice/app:pull"),
                ("GET", "/v2/alice/app/tags/list", "repository:alice/app:pull"),
                ("POST", "/v2/alice/app/blobs/uploads/", "repository:alice/app:pull,push"),
                ("DELETE", "/v2/alice/app/manifests/" + d, "repository:alice/app:delete"),
                ("POST", "/v2/alice/app/blobs/uploads/?mount=%s&from=team/base" % d,
                 "repository:alice/app:pull,push repository:team/base:pull"),
                ("GET", "/v2/_catalog", "registry:catalog:*")]:
            with self.subTest(method=method, path=path):
                self.assert_challenge(self.curl(method, path), scope)
        # A Basic login is no way past the API any more; a token for the
        # version check is any token, an anonymous one too.
        self.assert_challenge(self.curl("GET", "/v2/", self.login("alice")), None)
        st, _, _ = self.bearer("GET", "/v2/", self.token(None))
        self.assertEqual(st, 200)
        # The token service checks the password itself.
        st, hdrs, body = self.curl("GET", "/token?service=registry", ("alice", "wrong"))
        self.assertEqual(st, 401, body)
        st, _, _ = self.token_reply("alice", service="elsewhere")
        self.assertEqual(st, 400)
        # The figures keep Basic logins.
        self.assertEqual(self.curl("GET", "/metrics", self.login("admin"))[0], 200)
        self.assertEqual(self.curl("GET", "/metrics")[0], 401)

    def test_a_token_grants_what_the_permissions_give_per_scope(self):
        self.assertEqual(self.push(self.token("alice", "repository:alice/app:pull,push"),
                                   "alice/app"), 201)
        self.assertEqual(self.push(self.token("alice", "repository:public/app:push"),
                                   "public/app"), 201)
        reply = self.token_reply("alice", "repository:alice/app:pull,push,delete",
                                 "repository:team/x:pull repository:bob/y:pull,push",
                                 "registry:catalog:*")
        body = json.loads(reply[2])
        self.assertEqual(body["token"], body["access_token"])
        self.assertEqual(body["expires_in"], 60)
        self.assertRegex(body["issued_at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        c = self.claims(body["token"])
        self.assertEqual((c["sub"], c["aud"]), ("alice", "registry"))
        self.assertEqual(c["exp"] - c["iat"], 60)
        self.assertEqual(c["access"], [
            {"type": "repository", "name": "alice/app", "actions": ["pull", "push", "delete"]},
            {"type": "repository", "name": "team/x", "actions": ["pull"]},
            {"type": "registry", "name": "catalog", "actions": ["*"]}])
        self.assertEqual(self.claims(self.token(None, "repository:public/app:pull,push",
                                                "repository:alice/app:pull"))["access"],
                         [{"type": "repository", "name": "public/app", "actions": ["pull"]}])

        alice_app = self.token("alice", "repository:alice/app:pull,push")
        pull_only = self.token("alice", "repository:alice/app:pull")
        anonymous = self.token(None, "repository:public/app:pull")
        bob = self.token("bob", "repository:alice/app:pull,push")
        m = "/v2/%s/manifests/v1"
        insufficient = "insufficient_scope"
        for what, token, method, repo, status, scope in [
                ("its repository", alice_app, "GET", "alice/app", 200, None),
                ("no other", alice_app, "GET", "alice/other", 401, "repository:alice/other:pull"),
                ("not the open one", alice_app, "GET", "public/app", 401,
                 "repository:public/app:pull"),
                ("pull-only pulls", pull_only, "GET", "alice/app", 200, None),
                ("pull-only cannot push", pull_only, "POST", "alice/app", 401,
                 "repository:alice/app:pull,push"),
                ("push without delete", alice_app, "DELETE", "alice/app", 401,
                 "repository:alice/app:delete"),
                ("anonymous pulls the open one", anonymous, "GET", "public/app", 200, None),
                ("anonymous nothing else", anonymous, "GET", "alice/app", 401,
                 "repository:alice/app:pull"),
                ("what bob asked and may not", bob, "GET", "alice/app", 401,
                 "repository:alice/app:pull")]:
            with self.subTest(what):
                path = {"GET": m % repo, "POST": "/v2/%s/blobs/uploads/" % repo,
                        "DELETE": "/v2/%s/manifests/sha256:%s" % (repo, "0" * 64)}[method]
                reply = self.bearer(method, path, token, headers=["Accept: " + OCI_MANIFEST])
                if status == 401:
                    self.assert_challenge(reply, scope, insufficient)
                else:
                    self.assertEqual(reply[0], status, reply[2])
        # The catalog: only what the token's user may pull.
        for user, want in [("alice", {"alice/app", "public/app"}), (None, {"public/app"}),
                           ("bob", {"public/app"})]:
            with self.subTest(catalog=user):
                st, _, body = self.bearer("GET", "/v2/_catalog",
                                          self.token(user, "registry:catalog:*"))
                self.assertEqual(st, 200, body)
                self.assertEqual(set(json.loads(body)["repositories"]), want)

    def test_tokens_the_front_refuses(self):
        self.assertEqual(self.push(self.token("alice", "repository:alice/keep:pull,push"),
                                   "alice/keep"), 201)
        good = self.token("alice", "repository:alice/keep:pull")
        header = json.loads(unb64(good.split(".")[0]))
        claims = self.claims(good)
        key = os.path.join(self.srv.base, "run", "token", "key.pem")
        other = os.path.join(self.etc, "other-key.pem")
        if not os.path.exists(other):
            r = sh(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-out", other])
            self.assertEqual(r.returncode, 0, r.stderr)
        now = int(time.time())

        def changed(**kw):
            return dict(claims, **kw)
        h, c, s = good.split(".")
        tampered = dict(claims, sub="admin", access=[
            {"type": "repository", "name": "alice/keep", "actions": ["pull", "push", "delete"]}])
        for what, token, ok in [
                ("as given", good, True),
                ("signed again here", sign(key, header, claims), True),
                ("as given, again (checked before)", good, True),
                ("expired beyond the skew", sign(key, header, changed(exp=now - 120)), False),
                ("expired within the skew", sign(key, header, changed(exp=now - 5)), True),
                ("not valid yet", sign(key, header, changed(nbf=now + 600)), False),
                ("another service", sign(key, header, changed(aud="elsewhere")), False),
                ("another issuer", sign(key, header, changed(iss="someone")), False),
                ("claims changed", h + "." + b64(json.dumps(tampered).encode()) + "." + s, False),
                ("another key, same kid", sign(other, header, claims), False),
                ("alg none", b64(json.dumps(dict(header, alg="none")).encode()) + "." + c + ".",
                 False),
                ("signature cut", h + "." + c + "." + s[:-4], False),
                ("not a token", "abc", False)]:
            with self.subTest(what):
                reply = self.bearer("GET", "/v2/alice/keep/manifests/v1", token,
                                    headers=["Accept: " + OCI_MANIFEST])
                if ok:
                    self.assertEqual(reply[0], 200, reply[2])
                else:
                    self.assert_challenge(reply, "repository:alice/keep:pull")

    def test_a_body_without_a_token_is_cut_before_it_is_read(self):
        big = b"x" * (64 << 10)
        for chunked in (False, True):
            with self.subTest(chunked=chunked):
                headers = ["Transfer-Encoding: chunked"] if chunked else []
                st, _, body = self.curl("POST", "/v2/alice/app/blobs/uploads/?digest=" +
                                        regtest.digest_of(big), data=big, headers=headers)
                self.assertEqual(st, 413, body)
        spool = os.path.join(self.srv.base, "run", "spool")
        self.assertEqual([f for f in os.listdir(spool)], [])

    def admin(self, *args):
        creds = os.path.join(self.srv.base, "run", "token", "credentials")
        return sh([os.path.join(self.srv.base, "run", "bin", "registry-admin"), "token", *args,
                   "--file", creds])

    def test_machine_credentials_for_their_scope_until_revoked_or_expired(self):
        r = self.admin("create", "--name", "ci", "--scope", "repository:ci/*:pull,push",
                       "--expires", "30d")
        self.assertEqual(r.returncode, 0, r.stderr)
        out = dict(line.split(None, 1) for line in r.stdout.decode().splitlines())
        login = (out["user:"], out["password:"])
        self.assertEqual(login[0], "token+ci")
        self.assertNotEqual(self.admin("create", "--name", "ci", "--scope",
                                       "repository:x:pull").returncode, 0)

        def token(*scopes, who=login):
            query = urllib.parse.urlencode([("service", "registry")] +
                                           [("scope", s) for s in scopes])
            return self.curl("GET", "/token?" + query, who)

        st, _, body = token("repository:ci/app:pull,push,delete", "repository:alice/app:pull",
                            "repository:ci:pull")
        self.assertEqual(st, 200, body)
        tok = json.loads(body)["token"]
        self.assertEqual(self.claims(tok)["access"], [
            {"type": "repository", "name": "ci/app", "actions": ["pull", "push"]}])
        self.assertEqual(self.claims(tok)["sub"], "token+ci")
        self.assertEqual(self.push(tok, "ci/app"), 201)
        self.assertEqual(token(who=("token+ci", "wrong"))[0], 401)
        self.assertEqual(token(who=("token+nobody", login[1]))[0], 401)
        # A client logs in with it like a user.
        if shutil.which("crane") is not None:
            with tempfile.TemporaryDirectory() as home:
                env, _ = self.client_env(home)
                self.layout(home)
                self.run_ok(["crane", "auth", "login", self.host, "-u", login[0], "-p",
                             login[1]], env)
                self.run_ok(["crane", "push", os.path.join(home, "layout"),
                             "%s/ci/crane:v1" % self.host], env)
                r = sh(["crane", "push", os.path.join(home, "layout"),
                        "%s/alice/crane:v1" % self.host], env=env)
                self.assertNotEqual(r.returncode, 0)
        listed = self.admin("list")
        self.assertIn(b"ci  expires ", listed.stdout)
        self.assertIn(b"repository:ci/*:pull,push", listed.stdout)
        # Revoked: no new token at once; one given before lasts its minutes.
        self.assertEqual(self.admin("revoke", "ci").returncode, 0)
        self.assertEqual(token("repository:ci/app:pull")[0], 401)
        st, _, _ = self.bearer("HEAD", "/v2/ci/app/manifests/v1", tok,
                               headers=["Accept: " + OCI_MANIFEST])
        self.assertEqual(st, 200)
        self.assertNotEqual(self.admin("revoke", "ci").returncode, 0)
        # Expired: no token either.
        r = self.admin("create", "--name", "short", "--scope", "repository:ci/*:pull",
                       "--expires", "1s")
        self.assertEqual(r.returncode, 0, r.stderr)
        out = dict(line.split(None, 1) for line in r.stdout.decode().splitlines())
        time.sleep(2.1)
        self.assertEqual(token(who=(out["user:"], out["password:"]))[0], 401)

    def form(self, fields, content_type="application/x-www-form-urlencoded"):
        """(status, OAuth2 reply) of a POST /token with the form `fields`."""
        st, _, body = self.curl("POST", "/token", data=urllib.parse.urlencode(fields).encode(),
                                headers=["Content-Type: " + content_type])
        return st, json.loads(body) if body.startswith(b"{") else body

    def test_the_oauth2_form_with_passwords_and_refresh_tokens(self):
        scope = "repository:alice/app:pull,push repository:team/x:pull,delete"
        by_get = self.claims(self.token("alice", *scope.split()))["access"]
        base = {"service": "registry", "client_id": "test", "scope": scope}
        st, reply = self.form(dict(base, grant_type="password", username="alice",
                                   password="alice-pw", access_type="offline"))
        self.assertEqual(st, 200, reply)
        self.assertEqual(self.claims(reply["access_token"])["access"], by_get)
        self.assertEqual(reply["expires_in"], 60)
        refresh = reply["refresh_token"]
        self.assertEqual(self.claims(refresh)["aud"], "registry/refresh")
        self.assertEqual(self.claims(refresh)["sub"], "alice")
        # A refresh token opens nothing in the API.
        self.assertEqual(self.bearer("GET", "/v2/alice/app/tags/list", refresh)[0], 401)
        st, reply = self.form(dict(base, grant_type="refresh_token", refresh_token=refresh))
        self.assertEqual(st, 200, reply)
        self.assertEqual(self.claims(reply["access_token"])["sub"], "alice")
        self.assertEqual(self.claims(reply["access_token"])["access"], by_get)
        self.assertNotEqual(self.bearer("GET", "/v2/alice/app/tags/list",
                                        reply["access_token"])[0], 401)
        st, reply = self.form(dict(base, grant_type="password", username="alice",
                                   password="alice-pw"))
        self.assertEqual(st, 200, reply)
        self.assertNotIn("refresh_token", reply)
        # GET with offline_token=true (docker login) gets one too.
        st, _, body = self.curl("GET", "/token?service=registry&offline_token=true&client_id=x",
                                self.login("bob"))
        self.assertEqual(self.claims(json.loads(body)["refresh_token"])["sub"], "bob")

        head, payload, sig = refresh.split(".")
        forged = b64(json.dumps(dict(self.claims(refresh), sub="admin")).encode())
        for what, fields, status, error in [
                ("wrong password", dict(grant_type="password", username="alice",
                                        password="bob-pw"), 401, "invalid_grant"),
                ("no such user", dict(grant_type="password", username="nobody",
                                      password="x"), 401, "invalid_grant"),
                ("no password", dict(grant_type="password", username="alice"), 400,
                 "invalid_request"),
                ("tampered refresh token", dict(grant_type="refresh_token",
                                                refresh_token=head + "." + forged + "." + sig),
                 401, "invalid_grant"),
                ("an access token to refresh", dict(grant_type="refresh_token",
                                                    refresh_token=self.token("admin")),
                 401, "invalid_grant"),
                ("unknown grant", dict(grant_type="client_credentials"), 400,
                 "unsupported_grant_type"),
                ("no grant", {}, 400, "invalid_request"),
                ("another service", dict(grant_type="password", username="alice",
                                         password="alice-pw", service="other"), 400,
                 "invalid_request")]:
            with self.subTest(what):
                st, reply = self.form(dict(base, **fields))
                self.assertEqual((st, reply["error"]), (status, error), reply)
        st, reply = self.form(dict(base, grant_type="password", username="alice",
                                   password="alice-pw"), content_type="text/plain")
        self.assertEqual((st, reply["error"]), (400, "invalid_request"))
        # The form is small: 4 KiB at most.
        st, _, _ = self.curl("POST", "/token", data=b"grant_type=password&x=" + b"a" * 5000,
                             headers=["Content-Type: application/x-www-form-urlencoded"])
        self.assertEqual(st, 413)

        # A refresh token ends with its login: a new password, a removed
        # user, a revoked machine credential.
        users = os.path.join(self.etc, "users")
        self.assertEqual(sh(["htpasswd", "-B", "-b", users, "dave", "pw1"]).returncode, 0)
        try:
            def refresh_of(user, pw):
                st, reply = self.form(dict(base, grant_type="password", username=user,
                                           password=pw, access_type="offline"))
                self.assertEqual(st, 200, reply)
                return dict(base, grant_type="refresh_token", refresh_token=reply["refresh_token"])
            old = refresh_of("dave", "pw1")
            self.assertEqual(self.form(old)[0], 200)
            self.assertEqual(sh(["htpasswd", "-B", "-b", users, "dave", "pw2"]).returncode, 0)
            self.assertEqual(self.form(old)[0], 401)
            new = refresh_of("dave", "pw2")
            self.assertEqual(self.form(new)[0], 200)
            # The form checks bcrypt lines only; the web server, which
            # checks GET logins, also takes Apache's MD5 ones.
            self.assertEqual(sh(["htpasswd", "-m", "-b", users, "erin", "pw"]).returncode, 0)
            self.assertEqual(self.form(dict(base, grant_type="password", username="erin",
                                            password="pw"))[0], 401)
            self.assertEqual(self.curl("GET", "/token?service=registry", ("erin", "pw"))[0], 200)
        finally:
            for user in ("dave", "erin"):
                sh(["htpasswd", "-D", users, user])
        self.assertEqual(self.form(new)[0], 401)

        r = self.admin("create", "--name", "form", "--scope", "repository:ci/*:pull",
                       "--expires", "1d")
        self.assertEqual(r.returncode, 0, r.stderr)
        out = dict(line.split(None, 1) for line in r.stdout.decode().splitlines())
        machine = refresh_of(out["user:"], out["password:"])
        st, reply = self.form(dict(machine, scope="repository:ci/a:pull,push repository:x:pull"))
        self.assertEqual(st, 200, reply)
        self.assertEqual(self.claims(reply["access_token"])["access"], [
            {"type": "repository", "name": "ci/a", "actions": ["pull"]}])
        self.assertEqual(self.form(dict(base, grant_type="password", username=out["user:"],
                                        password="wrong"))[0], 401)
        self.assertEqual(self.admin("revoke", "form").returncode, 0)
        self.assertEqual(self.form(machine)[0], 401)

    # -- clients -----------------------------------------------------------

    def test_skopeo_crane_and_oras_push_and_pull_with_tokens(self):
        for tool in ("skopeo", "crane", "oras"):
            if shutil.which(tool) is None:
                self.skipTest("%s is not installed" % tool)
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
                         "oci:%s/layout:v1" % home, "docker://%s/alice/tok:v1" % self.host], env)
            r = sh(["skopeo", "--policy", policy, "copy", "--dest-cert-dir", certs,
                    "oci:%s/layout:v1" % home, "docker://%s/bob/tok:v1" % self.host], env=env)
            self.assertNotEqual(r.returncode, 0)
            self.run_ok(["skopeo", "--policy", policy, "copy", "--src-cert-dir", certs,
                         "docker://%s/alice/tok:v1" % self.host, "oci:%s/back:v1" % home], env)

            self.run_ok(["crane", "auth", "login", self.host, "-u", "alice", "-p",
                         PASSWORDS["alice"]], env)
            self.run_ok(["crane", "push", os.path.join(home, "layout"),
                         "%s/public/tok:v1" % self.host], env)
            # A mount from alice/tok, which alice may pull.
            self.run_ok(["crane", "copy", "%s/alice/tok:v1" % self.host,
                         "%s/team/tok:v1" % self.host], env)
            r = self.run_ok(["crane", "ls", "%s/team/tok" % self.host], env)
            self.assertEqual(r.stdout.split(), [b"v1"])

            self.run_ok(["oras", "login", "--ca-file", self.ca, "-u", "bob", "-p",
                         PASSWORDS["bob"], self.host], env)
            with open(os.path.join(home, "note.txt"), "w") as f:
                f.write("an artifact\n")
            r = sh(["oras", "push", "--ca-file", self.ca, "%s/team/oras:v1" % self.host,
                    "note.txt"], env=env, cwd=home)
            self.assertEqual(r.returncode, 0, r.stderr)
            r = sh(["oras", "pull", "--ca-file", self.ca, "-o", os.path.join(home, "out"),
                    "%s/team/oras:v1" % self.host], env=env, cwd=home)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(os.path.join(home, "out", "note.txt")) as f:
                self.assertEqual(f.read(), "an artifact\n")
        # Without a login: anonymous tokens for the open namespace only.
        with tempfile.TemporaryDirectory() as home:
            env, certs = self.client_env(home)
            for repo, ok in (("public/tok", True), ("alice/tok", False)):
                with self.subTest(repo=repo):
                    r = sh(["crane", "pull", "%s/%s:v1" % (self.host, repo),
                            os.path.join(home, "out.tar")], env=env)
                    self.assertEqual(r.returncode == 0, ok, r.stderr.decode(errors="replace"))
                    r = sh(["skopeo", "inspect", "--cert-dir", certs, "docker://%s/%s:v1" % (self.host, repo)],
                           env=env)
                    self.assertEqual(r.returncode == 0, ok, r.stderr.decode(errors="replace"))

    def test_podman_logs_in_pushes_and_pulls_with_tokens(self):
        if shutil.which("podman") is None:
            self.skipTest("podman is not installed")
        # A path without "_": podman names an image pulled from a layout after it.
        home = "/tmp/regtest-podman-tokens-%d" % os.getpid()
        shutil.rmtree(home, ignore_errors=True)
        os.makedirs(home)
        self.addCleanup(shutil.rmtree, home, True)
        env, certs = self.client_env(home)
        self.layout(home)
        store = ["--root", os.path.join(home, "storage"), "--runroot",
                 os.path.join(home, "runroot"), "--storage-driver", "vfs"]
        r = sh(["podman", *store, "login", "--cert-dir", certs, "-u", "alice", "-p", "wrong",
                self.host], env=env)
        self.assertNotEqual(r.returncode, 0)
        self.run_ok(["podman", *store, "login", "--cert-dir", certs, "-u", "alice", "-p",
                     PASSWORDS["alice"], self.host], env)
        self.run_ok(["podman", *store, "pull", "oci:%s/layout:v1" % home], env)
        image = self.run_ok(["podman", *store, "images", "-q"], env).stdout.split()[0].decode()
        self.run_ok(["podman", *store, "push", "--cert-dir", certs, image,
                     "docker://%s/alice/podman:v1" % self.host], env)
        self.run_ok(["podman", *store, "rmi", "-a", "-f"], env)
        self.run_ok(["podman", *store, "pull", "--cert-dir", certs,
                     "%s/alice/podman:v1" % self.host], env)


if __name__ == "__main__":
    regtest.main()
