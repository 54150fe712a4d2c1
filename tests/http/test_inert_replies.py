"""Replies that no browser runs: every reply of the API through lighttpd, the
server's own refusals (401, 404, 411, 413) included, carries
X-Content-Type-Options: nosniff and a Content-Security-Policy that allows
nothing and sandboxes, and an error reply has the registry's JSON error
body. A stored manifest type that is not a well-formed media type comes back
as application/octet-stream; a well-formed one as it was pushed."""

import http.client
import json
import os
import shutil
import subprocess
import tempfile
import unittest

import regtest
from regtest import digest_of

CSP = "default-src 'none'; sandbox"
OCI_MANIFEST = "application/vnd.oci.image.manifest.v1+json"


class InertReplies(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if shutil.which("htpasswd") is None:
            raise unittest.SkipTest("htpasswd is not installed (scripts/setup.sh installs it)")
        cls.etc = tempfile.mkdtemp(prefix="regtest-inert-")
        users = os.path.join(cls.etc, "users")
        subprocess.run(["htpasswd", "-B", "-b", "-c", users, "u", "pw"], check=True,
                       capture_output=True)
        # The catalog asks for a user (401 from the server itself) and a
        # manifest body over 1 KiB is too large for the server (413).
        conf = ('auth.backend = "htpasswd"\n'
                'auth.backend.htpasswd.userfile = "%s"\n'
                '$HTTP["url"] =~ "^/cgi-bin/v2_catalog/" {\n'
                '  auth.require = ( "/cgi-bin/" => ( "method" => "basic", "realm" => "registry",'
                ' "require" => "valid-user" ) )\n'
                '}\n'
                '$HTTP["url"] =~ "^/cgi-bin/v2_manifests/" {\n'
                '  server.max-request-size = 1\n'
                '}\n' % users)
        cls.reg = regtest.Registry(conf_d={"50-test.conf": conf}).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.reg.__exit__(None, None, None)
        shutil.rmtree(cls.etc, ignore_errors=True)

    def tearDown(self):
        self.assertEqual(self.reg.sanitizer_reports(), [])

    def check(self, what, r, status):
        self.assertEqual(r.status, status, (what, r))
        self.assertEqual(r.header("X-Content-Type-Options"), "nosniff", (what, r))
        self.assertEqual(r.header("Content-Security-Policy"), CSP, (what, r))
        if status >= 400:
            self.assertTrue(json.loads(r.body)["errors"][0]["code"], (what, r))

    def push_manifest(self, repo, ref, content_type, body):
        r = self.reg.request("PUT", "/v2/%s/manifests/%s" % (repo, ref), body,
                             {"Content-Type": content_type})
        self.assertEqual(r.status, 201, r)
        return r

    def small_manifest(self, config_digest, size, note=""):
        return json.dumps({"schemaVersion": 2,
                           "config": {"mediaType": "application/vnd.oci.image.config.v1+json",
                                      "digest": config_digest, "size": size},
                           "layers": [], "annotations": {"n": note}}).encode()

    def test_every_route_and_every_refusal_of_the_server_is_inert(self):
        reg = self.reg
        blob = b"blob bytes\n" * 100
        digest = reg.push_blob("app", blob)
        manifest = self.small_manifest(digest, len(blob))
        self.push_manifest("app", "v1", OCI_MANIFEST, manifest)
        start = reg.request("POST", "/v2/app/blobs/uploads/")
        session = start.header("Location")
        cases = [
            ("version check", "GET", "/v2/", None, {}, 200),
            ("statistics", "GET", "/v2/_stats", None, {}, 200),
            ("figures", "GET", "/metrics", None, {}, 200),
            ("catalog without a user (the server's 401)", "GET", "/v2/_catalog", None, {}, 401),
            ("tags", "GET", "/v2/app/tags/list", None, {}, 200),
            ("referrers", "GET", "/v2/app/referrers/" + digest_of(manifest), None, {}, 200),
            ("blob", "GET", "/v2/app/blobs/" + digest, None, {}, 200),
            ("blob range", "GET", "/v2/app/blobs/" + digest, None, {"Range": "bytes=1-5"}, 206),
            ("blob head", "HEAD", "/v2/app/blobs/" + digest, None, {}, 200),
            ("blob unknown", "GET", "/v2/app/blobs/" + digest_of(b"none"), None, {}, 404),
            ("manifest", "GET", "/v2/app/manifests/v1", None, {}, 200),
            ("manifest head", "HEAD", "/v2/app/manifests/v1", None, {}, 200),
            ("session start", "POST", "/v2/app/blobs/uploads/", None, {}, 202),
            ("chunk", "PATCH", session, b"abc", {}, 202),
            ("session state", "GET", session, None, {}, 204),
            ("finish", "PUT", session + "?digest=" + digest_of(b"abc"), None, {}, 201),
            ("bad digest", "PUT", session + "?digest=sha256:00", None, {}, 400),
            ("not in the API", "GET", "/v2/nothing", None, {}, 404),
            ("outside the API (the server's 404)", "GET", "/index.html", None, {}, 404),
            ("too large for the server (413)", "PUT", "/v2/app/manifests/v2", b"x" * 4096,
             {"Content-Type": OCI_MANIFEST}, 413),
            ("delete", "DELETE", "/v2/app/manifests/v1", None, {}, 202),
        ]
        for what, method, path, body, headers, status in cases:
            with self.subTest(what):
                self.check(what, reg.request(method, path, body, headers), status)
        # A POST that announces no length at all: the server's 411.
        conn = http.client.HTTPConnection("127.0.0.1", reg.port, timeout=60)
        try:
            conn.putrequest("POST", "/v2/app/blobs/uploads/")
            conn.endheaders()
            resp = conn.getresponse()
            self.check("no length (the server's 411)",
                       regtest.Reply(resp.status, resp.reason, resp.getheaders(), resp.read()), 411)
        finally:
            conn.close()

    def test_a_manifest_comes_back_with_its_type_only_when_that_is_a_media_type(self):
        config = b'{"os":"linux"}'
        d = self.reg.push_blob("types", config)
        cases = [
            (OCI_MANIFEST, OCI_MANIFEST),
            ("application/vnd.example+json; charset=utf-8", "application/vnd.example+json; charset=utf-8"),
            ("text/html", "text/html"),
            ("<script>alert(1)</script>", "application/octet-stream"),
            ("text/html, application/json", "application/octet-stream"),
            ("text", "application/octet-stream"),
            ("/json", "application/octet-stream"),
        ]
        for i, (pushed, served) in enumerate(cases):
            with self.subTest(pushed):
                body = self.small_manifest(d, len(config), note="<script>alert(%d)</script>" % i)
                self.push_manifest("types", "t%d" % i, pushed, body)
                for method in ("GET", "HEAD"):
                    r = self.reg.request(method, "/v2/types/manifests/t%d" % i)
                    self.check(pushed, r, 200)
                    self.assertEqual(r.header("Content-Type"), served)
                    if method == "GET":
                        self.assertEqual(r.body, body)


if __name__ == "__main__":
    regtest.main()
