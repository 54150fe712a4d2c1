"""Shared helpers of the HTTP tests.

Registry starts a web server from the project's own configuration template
(scripts/<server>.conf.in, the one scripts/run.sh renders) on a free loopback
port, with a temporary run directory and storage root, and serves the built
endpoint programs from --bin-dir. The server is lighttpd, or the one named by
REGISTRY_TEST_SERVER (lighttpd, apache or nginx): CTest runs the shared part
of the suite once per server that way. Each test file calls main(), which takes
--bin-dir and --source-dir from the command line and runs its unittest cases.
"""

import argparse
import fcntl
import hashlib
import http.client
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

BIN_DIR = None
SOURCE_DIR = None

SERVER = os.environ.get("REGISTRY_TEST_SERVER") or "lighttpd"
# The account the servers other than lighttpd run the programs as when the
# tests run as root (Apache refuses to serve as root).
RUN_USER = "registry"

API_VERSION = ("Docker-Distribution-API-Version", "registry/2.0")
SANITIZER_MARKERS = ("AddressSanitizer", "LeakSanitizer", "runtime error:")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin-dir", required=True)
    parser.add_argument("--source-dir", required=True)
    args, rest = parser.parse_known_args()
    global BIN_DIR, SOURCE_DIR
    BIN_DIR = os.path.abspath(args.bin_dir)
    SOURCE_DIR = os.path.abspath(args.source_dir)
    if SERVER not in ("lighttpd", "apache", "nginx"):
        print("REGISTRY_TEST_SERVER must be lighttpd, apache or nginx", file=sys.stderr)
        sys.exit(2)
    if not os.path.exists(server_binary()):
        print("%s is not installed (scripts/setup.sh installs it)" % SERVER, file=sys.stderr)
        sys.exit(1)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


def lighttpd_binary():
    return shutil.which("lighttpd") or "/usr/sbin/lighttpd"


def server_binary():
    return {"lighttpd": lighttpd_binary(), "apache": "/usr/sbin/apache2",
            "nginx": "/usr/sbin/nginx"}[SERVER]


def lighttpd_only(reason):
    """Skips a test case class on the other servers: it checks something of
    lighttpd's own (its configuration snippets, its limits)."""
    return unittest.skipUnless(SERVER == "lighttpd", reason)


def built_with_asan(path):
    """True when the program carries the AddressSanitizer runtime."""
    marker = b"__asan_init"
    tail = b""
    with open(path, "rb") as f:
        while True:
            block = f.read(1 << 20)
            if not block:
                return False
            if marker in tail + block:
                return True
            tail = block[-len(marker):]


def sha256_file(path, piece=1 << 20):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            block = f.read(piece)
            if not block:
                break
            h.update(block)
    return "sha256:" + h.hexdigest()


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def digest_of(data):
    return "sha256:" + hashlib.sha256(data).hexdigest()


# Ports handed to test servers: below the kernel's ephemeral range, so no
# client connection and no bind to port 0 takes one, and each reserved by a
# lock held for the life of the test process, so two tests run at once
# never start servers on the same port (a readiness check would then reach
# the other test's server).
PORT_RANGE = (20000, 32000)
PORT_LOCKS = os.path.join(tempfile.gettempdir(), "regtest-ports")
_held_ports = []


def _reserve(port):
    try:
        if not os.path.isdir(PORT_LOCKS):
            os.makedirs(PORT_LOCKS, exist_ok=True)
            os.chmod(PORT_LOCKS, 0o1777)  # shared by every account's tests
        path = os.path.join(PORT_LOCKS, str(port))
        try:
            fd = os.open(path, os.O_RDONLY)
        except FileNotFoundError:
            fd = os.open(path, os.O_RDONLY | os.O_CREAT, 0o644)
    except OSError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return False
    _held_ports.append(fd)
    return True


def free_port():
    """A port on 127.0.0.1 nothing listens on, kept from every other test
    process until this one ends."""
    rng = random.Random(os.getpid() ^ time.monotonic_ns())
    for _ in range(200):
        port = rng.randrange(*PORT_RANGE)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        if _reserve(port):
            return port
    raise RuntimeError("no free port in %d-%d" % PORT_RANGE)


class Reply:
    def __init__(self, status, reason, headers, body):
        self.status = status
        self.reason = reason
        self.headers = headers  # list of (name, value) in the order received
        self.body = body

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def __repr__(self):
        return "Reply(%d %s, %r, %r)" % (self.status, self.reason, self.headers, self.body[:200])


class Registry:
    """lighttpd serving the endpoint programs, for the life of a `with`.

    measure_memory: each program runs under /usr/bin/time, which appends the
    process's peak resident size in KiB to a log (see peak_rss_kib).
    """

    def __init__(self, measure_memory=False, conf_d=None, server_conf=None, programs=None,
                 rules=None):
        self.measure_memory = measure_memory
        # The text of the rules file the programs read (REGISTRY_RULES_FILE),
        # written to the run directory; None: no rules file.
        self.rules = rules
        # Text added to the configuration of the server that runs (lighttpd:
        # a file of conf.d/; Apache: the end of apache.conf; nginx: the top
        # of its server block), and programs served beside the endpoints
        # ({name: path}); both filled in as conf_d is.
        self.server_conf = server_conf
        self.programs = dict(programs or {})
        # {file name: configuration text} written to the run directory's
        # conf.d/, which the template reads last; @RUN_DIR@ and
        # @STORAGE_ROOT@ are filled in as in the template.
        self.conf_d = dict(conf_d or {})
        self.base = tempfile.mkdtemp(prefix="regtest-http-")
        self.run_dir = os.path.join(self.base, "run")
        self.storage = os.path.join(self.base, "storage")
        self.memory_log = os.path.join(self.base, "peak-rss.log")
        self.log_path = os.path.join(self.base, "lighttpd.log")
        self.proc = None
        self.fcgiwrap = None
        self.port = None

    # -- set-up -------------------------------------------------------------

    def _install_programs(self):
        cgi_bin = os.path.join(self.run_dir, "cgi-bin")
        os.makedirs(cgi_bin)
        for name, prog in self.programs.items():
            shutil.copy2(prog, os.path.join(cgi_bin, name))
        for name in sorted(os.listdir(BIN_DIR)):
            prog = os.path.join(BIN_DIR, name)
            if not (os.path.isfile(prog) and os.access(prog, os.X_OK)):
                continue
            target = os.path.join(cgi_bin, name)
            if self.measure_memory:
                # lighttpd ends a program it no longer reads from with
                # SIGTERM (after an X-Sendfile head, say): ignored here, so
                # that time still writes the figure of one that had ended.
                with open(target, "w") as f:
                    f.write("#!/bin/sh\ntrap '' TERM\nexec /usr/bin/time -a -o '%s' -f '%%M' '%s'\n"
                            % (self.memory_log, prog))
                os.chmod(target, 0o755)
            else:
                # Copies, as run.sh makes: the server follows no symbolic
                # link in the paths it serves.
                shutil.copy2(prog, target)

    def _render(self, port):
        with open(os.path.join(SOURCE_DIR, "scripts", SERVER + ".conf.in")) as f:
            text = f.read()
        text = (text.replace("@PORT@", str(port))
                    .replace("@LISTEN@", "127.0.0.1")
                    .replace("@RUN_DIR@", self.run_dir)
                    .replace("@STORAGE_ROOT@", self.storage)
                    .replace("@FSYNC@", "1")
                    .replace("@STORAGE_ERROR_LOG@", "1")
                    .replace("@RULES_FILE@", self.rules_path()))
        left = re.findall(r"@[A-Z_]+@", text)
        if left:
            raise RuntimeError("template placeholders left unfilled: %s" % left)
        # As run.sh renders it: the server's log to the test's log, the
        # programs run as the server's account when the tests are root's.
        if SERVER == "apache":
            text += 'ErrorLog "/dev/stderr"\nPidFile "%s/apache.pid"\n' % self.run_dir
            if os.geteuid() == 0:
                text += 'User "%s"\nGroup "%s"\n' % (RUN_USER, RUN_USER)
        if SERVER == "nginx":
            self._render_nginx_parts(port)
        if SERVER == "apache" and self.server_conf:
            text += self._fill(self.server_conf)
        conf = os.path.join(self.run_dir, SERVER + ".conf")
        with open(conf, "w") as f:
            f.write(text)
        return conf

    def _fill(self, text):
        return (text.replace("@LISTEN@", "127.0.0.1")
                    .replace("@RUN_DIR@", self.run_dir)
                    .replace("@STORAGE_ROOT@", self.storage)
                    .replace("@FSYNC@", "1")
                    .replace("@STORAGE_ERROR_LOG@", "1")
                    .replace("@RULES_FILE@", self.rules_path()))

    def rules_path(self):
        """Where the rules file is written ("" without rules)."""
        return os.path.join(self.run_dir, "rules") if self.rules is not None else ""

    def set_rules(self, text):
        """Replaces the rules file's text; the programs read it at each
        request."""
        with open(self.rules_path(), "w") as f:
            f.write(text)
        os.chmod(self.rules_path(), 0o644)

    def _render_nginx_parts(self, port):
        with open(os.path.join(SOURCE_DIR, "scripts", "nginx-cgi.conf.in")) as f:
            cgi = self._fill(f.read())
        with open(os.path.join(self.run_dir, "nginx-cgi.conf"), "w") as f:
            f.write(cgi)
        d = os.path.join(self.run_dir, "nginx.d")
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        parts = {
            "server-listen.conf": "listen 127.0.0.1:%d;\n" % port,
            "main-logs.conf": "error_log /dev/stderr warn;\n",
            "events.conf": "worker_connections 1024;\n",
            "http-auth.conf": "map $uri $registry_realm {\n  default off;\n}\n",
        }
        if os.geteuid() == 0:
            parts["main-user.conf"] = "user %s %s;\n" % (RUN_USER, RUN_USER)
        if self.server_conf:
            parts["server-extra.conf"] = self._fill(self.server_conf)
        for name, text in parts.items():
            with open(os.path.join(d, name), "w") as f:
                f.write(text)

    def _start_fcgiwrap(self, log):
        sock = os.path.join(self.run_dir, "fcgiwrap", "socket")
        os.makedirs(os.path.dirname(sock), exist_ok=True)
        self.give_to_server()
        if os.path.exists(sock):
            os.unlink(sock)
        cmd = ["env", "-i", "/usr/sbin/fcgiwrap", "-f", "-c", "32", "-s", "unix:" + sock]
        if os.geteuid() == 0:
            cmd = ["runuser", "-u", RUN_USER, "--"] + cmd
        # A process group of its own, ended whole: fcgiwrap and the
        # processes it forks.
        self.fcgiwrap = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                         start_new_session=True)
        for _ in range(200):
            if os.path.exists(sock):
                return
            time.sleep(0.05)
        raise RuntimeError("fcgiwrap did not start:\n" + self.log())

    def _wait_ready(self, port):
        for _ in range(200):
            if self.proc.poll() is not None:
                return False
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    return True
            except OSError:
                time.sleep(0.05)
        return False

    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self._stop_server()
            shutil.rmtree(self.base, ignore_errors=True)
            raise
        return self

    def _start(self):
        for d in ("htdocs", "spool", "conf.d", "nginx-temp"):
            os.makedirs(os.path.join(self.run_dir, d))
        conf_d = dict(self.conf_d)
        if SERVER == "lighttpd" and self.server_conf:
            conf_d["50-extra.conf"] = self.server_conf
        for name, text in conf_d.items():
            with open(os.path.join(self.run_dir, "conf.d", name), "w") as f:
                f.write(text.replace("@RUN_DIR@", self.run_dir)
                            .replace("@STORAGE_ROOT@", self.storage))
        os.makedirs(self.storage, exist_ok=True)  # or a store given to serve
        if self.rules is not None:
            self.set_rules(self.rules)
        self._install_programs()
        self.give_to_server()
        # A port found free can be taken before lighttpd binds it: try again.
        for _ in range(5):
            port = free_port()
            conf = self._render(port)
            log = open(self.log_path, "ab")
            if SERVER == "nginx" and self.fcgiwrap is None:
                self._start_fcgiwrap(log)
            self.proc = subprocess.Popen(self._command(conf),
                                         stdin=subprocess.DEVNULL, stdout=log, stderr=log)
            log.close()
            if self._wait_ready(port):
                self.port = port
                return
            self._stop_server()
        raise RuntimeError("%s did not start:\n%s" % (SERVER, self.log()))

    def _command(self, conf):
        if SERVER == "apache":
            return [server_binary(), "-DFOREGROUND", "-f", conf]
        if SERVER == "nginx":
            return [server_binary(), "-e", "/dev/stderr", "-c", conf]
        return [lighttpd_binary(), "-D", "-f", conf]

    def admin(self, *args, timeout=600):
        """registry-admin with `args`, run as the store's owner: the account
        the server runs the programs as (from a copy in the run directory,
        which that account can reach), or the tests' own."""
        admin = os.path.normpath(os.path.join(BIN_DIR, "..", "admin", "registry-admin"))
        cmd = [admin]
        if SERVER != "lighttpd" and os.geteuid() == 0:
            copy = os.path.join(self.run_dir, "registry-admin")
            if not os.path.exists(copy):
                shutil.copy2(admin, copy)
            cmd = ["runuser", "-u", RUN_USER, "--", copy]
        return subprocess.run(cmd + list(args), capture_output=True, timeout=timeout)

    def give_to_server(self):
        """Run as root, Apache and nginx run the programs as RUN_USER: the
        run directory and the store (with whatever a test put there) become
        that account's. lighttpd keeps the account it was started by."""
        if SERVER == "lighttpd" or os.geteuid() != 0:
            return
        subprocess.run(["chown", "-R", "%s:%s" % (RUN_USER, RUN_USER), self.base], check=True)

    def _stop_server(self):
        if self.fcgiwrap is not None and self.proc is None:
            self._stop_fcgiwrap()
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None
        self._stop_fcgiwrap()

    def _stop_fcgiwrap(self):
        if self.fcgiwrap is None:
            return
        try:
            os.killpg(self.fcgiwrap.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            self.fcgiwrap.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.fcgiwrap.kill()
            self.fcgiwrap.wait()
        self.fcgiwrap = None

    def __exit__(self, *exc):
        self._stop_server()
        shutil.rmtree(self.base, ignore_errors=True)
        return False

    # -- what happened --------------------------------------------------------

    def log(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def sanitizer_reports(self):
        """Lines of the server log (programs' standard error included) that
        report a sanitizer finding."""
        return [line for line in self.log().splitlines()
                if any(m in line for m in SANITIZER_MARKERS)]

    def peak_rss_kib(self):
        """Peak resident size of every program run so far, in KiB."""
        if not os.path.exists(self.memory_log):
            return []
        with open(self.memory_log) as f:
            return [int(line) for line in f if line.strip().isdigit()]

    def blob_path(self, digest):
        """Where the store keeps the blob: below blobs/sha256 or blobs/sha512,
        as the digest's algorithm says."""
        algo, _, hexpart = digest.partition(":")
        return os.path.join(self.storage, "blobs", algo, hexpart[:2], hexpart)

    def link_blob(self, repo, digest):
        """Makes the stored blob part of repository `repo`, as a push through
        it would: writes the repository's link for the digest."""
        algo, _, hexpart = digest.partition(":")
        d = os.path.join(self.storage, "repositories", repo, "_layers", algo, hexpart)
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "link"), "w") as f:
            f.write(digest)
        self.give_to_server()

    def session_path(self, upload_id):
        return os.path.join(self.storage, "uploads", upload_id + ".part")

    def session_files(self):
        d = os.path.join(self.storage, "uploads")
        return sorted(os.listdir(d)) if os.path.isdir(d) else []

    def files(self):
        """Every file below the storage root, relative to it, sorted."""
        out = []
        for dirpath, _, names in os.walk(self.storage):
            for n in names:
                out.append(os.path.relpath(os.path.join(dirpath, n), self.storage))
        return sorted(out)

    # -- requests -------------------------------------------------------------

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def request(self, method, path, body=None, headers=None, timeout=120):
        """One request on its own connection; body may be bytes or a file."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.putrequest(method, path, skip_accept_encoding=True)
            hdrs = dict(headers or {})
            if body is None and method in ("POST", "PUT", "PATCH"):
                # As container tools do; lighttpd answers 411 to a POST that
                # announces no length at all.
                hdrs.setdefault("Content-Length", "0")
            elif body is not None and "Transfer-Encoding" not in hdrs:
                if isinstance(body, (bytes, bytearray)):
                    size = len(body)
                else:
                    size = os.fstat(body.fileno()).st_size
                hdrs.setdefault("Content-Length", str(size))
            for k, v in hdrs.items():
                conn.putheader(k, v)
            conn.endheaders()
            if body is not None:
                conn.send(body)
            resp = conn.getresponse()
            data = resp.read()
            return Reply(resp.status, resp.reason, resp.getheaders(), data)
        finally:
            conn.close()

    def push_blob(self, repo, data):
        """`data` uploaded to `repo` in one POST, as a tool pushes a small
        blob; its digest. Fails the test unless the reply is 201."""
        d = digest_of(data)
        r = self.request("POST", "/v2/%s/blobs/uploads/?digest=%s" % (repo, d), data)
        if r.status != 201:
            raise AssertionError("push of %s to %s: %r" % (d, repo, r))
        return d

    def curl_with_body(self, method, data, path, *headers):
        """curl sending `data` as the body (from a file, as a tool sends a
        layer), with extra header lines; returns what curl() does."""
        with tempfile.NamedTemporaryFile() as f:
            f.write(data)
            f.flush()
            args = ["-X", method]
            for h in headers:
                args += ["-H", h]
            return self.curl(*args, "--data-binary", "@" + f.name, path)

    def curl(self, *args):
        """Runs curl with `args` and the URL of the last argument's path;
        returns (status, headers dict with lowercase names, body)."""
        *opts, path = args
        out = subprocess.run(["curl", "-sS", "-i", "--max-time", "600", *opts, self.url(path)],
                             stdin=subprocess.DEVNULL, capture_output=True, check=True).stdout
        while True:
            head, _, out = out.partition(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            status = int(lines[0].split()[1])
            if status >= 200:  # skip interim replies such as 100 Continue
                break
        body = out
        headers = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            headers[k.strip().lower()] = v.strip()
        return status, headers, body


class RegistryCase(unittest.TestCase):
    """Test cases that share one registry, started before the first and
    stopped after the last; each test fails when the sanitizers reported
    anything while it ran."""

    @classmethod
    def setUpClass(cls):
        cls.reg = Registry().__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.reg.__exit__(None, None, None)

    def tearDown(self):
        self.assertEqual(self.reg.sanitizer_reports(), [])
