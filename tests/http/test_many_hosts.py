"""Several registry hosts over one store on CephFS, behind haproxy.

A one-machine Ceph cluster (tests/ceph/cluster.sh) serves a file system;
each host is its own ceph-fuse mount of it and its own lighttpd with the
storage root at the same path inside it, and haproxy in front balances
every request across the hosts. What one host acknowledged, every other
serves exact; requests of one push, one upload session or one repository
spread over the hosts keep the store whole (registry-admin fsck finds
nothing); gc on one host while another serves takes nothing in use; a host
killed mid-push (its lighttpd and its mount) costs the clients a retry."""

import atexit
import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

import regtest
from regtest import digest_of

OCI_MANIFEST = "application/vnd.oci.image.manifest.v1+json"
OCI_INDEX = "application/vnd.oci.image.index.v1+json"
OCI_CONFIG = "application/vnd.oci.image.config.v1+json"
OCI_LAYER = "application/vnd.oci.image.layer.v1.tar"

# How long a dead host's locks may hold the others up: the file system's
# session timeout, set on the test cluster to its least (the default is 60 s).
SESSION_TIMEOUT = 30

CLUSTER = None  # the Cluster of the module, started before the first case
RUNNING = []  # the hosts and balancers not yet stopped, for a signal to end


def script():
    return os.path.join(regtest.SOURCE_DIR, "tests", "ceph", "cluster.sh")


def reserve_block(size):
    """`size` consecutive free loopback ports, reserved as free_port's are;
    the first."""
    for _ in range(50):
        base = regtest.free_port()
        if all(regtest._reserve(p) for p in range(base + 1, base + size)):
            return base
    raise RuntimeError("no block of %d free ports" % size)


class Cluster:
    """The Ceph cluster and its mounts; stopped and removed by stop(), also
    when the test process ends early or is signalled."""

    def __init__(self):
        self.base = tempfile.mkdtemp(prefix="regtest-ceph-")
        self.dir = os.path.join(self.base, "cluster")
        self.conf = os.path.join(self.dir, "ceph.conf")
        self.mounts = 0
        self.stopped = False

    def start(self):
        port = reserve_block(41)
        r = subprocess.run(["bash", script(), "start", self.dir, str(port)],
                           capture_output=True, timeout=180)
        if r.returncode != 0:
            raise RuntimeError("the cluster did not start (%d):\n%s" % (
                r.returncode, (r.stdout + r.stderr).decode(errors="replace")))
        self.ceph("fs", "set", "fs", "session_timeout", str(SESSION_TIMEOUT))

    def ceph(self, *args):
        """A ceph command's output; tried again a few times on EPERM, which a
        monitor answers a client now and then."""
        for _ in range(5):
            r = subprocess.run(["ceph", "-c", self.conf, "--connect-timeout", "30"] + list(args),
                               capture_output=True, timeout=60)
            if r.returncode == 0 or b"EPERM" not in r.stderr:
                break
            time.sleep(0.5)
        if r.returncode != 0:
            raise RuntimeError("ceph %s: %s" % (" ".join(args), r.stderr.decode(errors="replace")))
        return r.stdout

    def mount(self):
        """A new ceph-fuse mount: (mount point, pid of its ceph-fuse)."""
        mnt = os.path.join(self.base, "mnt%d" % self.mounts)
        self.mounts += 1
        r = subprocess.run(["bash", script(), "mount", self.dir, mnt],
                           capture_output=True, timeout=60)
        if r.returncode != 0:
            raise RuntimeError("ceph-fuse did not mount:\n" + r.stderr.decode(errors="replace"))
        return mnt, int(r.stdout.split()[-1])

    def stop(self):
        if self.stopped:
            return
        self.stopped = True
        subprocess.run(["bash", script(), "stop", self.dir], timeout=120)
        shutil.rmtree(self.base, ignore_errors=True)


def setUpModule():
    global CLUSTER
    CLUSTER = Cluster()
    atexit.register(CLUSTER.stop)

    def on_signal(signum, _frame):
        for x in list(RUNNING):
            x.stop()
        CLUSTER.stop()
        os._exit(128 + signum)
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    CLUSTER.start()


def tearDownModule():
    CLUSTER.stop()


class Host:
    """One registry host: a mount of its own and a lighttpd serving the store
    at <mount>/registry/storage."""

    def __init__(self):
        self.mnt, self.fuse_pid = CLUSTER.mount()
        self.reg = regtest.Registry()
        self.reg.storage = os.path.join(self.mnt, "registry", "storage")
        self.reg.__enter__()
        self.dead = False
        RUNNING.append(self)

    def kill(self):
        """The host dies: its server and its mount end at once, unannounced."""
        self.dead = True
        self.reg.proc.kill()
        self.reg.proc.wait()
        os.kill(self.fuse_pid, signal.SIGKILL)
        subprocess.run(["umount", "-l", self.mnt], capture_output=True)

    def stop(self):
        if self in RUNNING:
            RUNNING.remove(self)
        if self.reg.proc is not None and self.reg.proc.poll() is not None:
            self.reg.proc = None
        self.reg.__exit__(None, None, None)


class Balancer:
    """haproxy in front of the hosts: every request to one host or another,
    health checked on /health, the client's address passed on."""

    def __init__(self, hosts):
        self.base = tempfile.mkdtemp(prefix="regtest-haproxy-")
        self.port = regtest.free_port()
        # TLS ended at the balancer, on a port of its own: a self-signed
        # certificate, its chain and key in one file as haproxy takes them.
        self.tls_port = regtest.free_port()
        pem = os.path.join(self.base, "lb.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", pem + ".key", "-out", pem], check=True, capture_output=True)
        with open(pem, "a") as f, open(pem + ".key") as k:
            f.write(k.read())
        servers = "".join("  server h%d 127.0.0.1:%d check\n" % (i, h.reg.port)
                          for i, h in enumerate(hosts))
        conf = os.path.join(self.base, "haproxy.cfg")
        with open(conf, "w") as f:
            f.write(HAPROXY_CONF % {"port": self.port, "tls_port": self.tls_port, "pem": pem,
                                    "servers": servers})
        self.log = open(os.path.join(self.base, "haproxy.log"), "wb")
        self.proc = subprocess.Popen(["haproxy", "-db", "-f", conf], stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=self.log)
        self.reg = regtest.Registry.__new__(regtest.Registry)
        self.reg.port = self.port
        RUNNING.append(self)
        for _ in range(100):
            try:
                if self.reg.request("GET", "/health", timeout=5).status == 200:
                    return
            except OSError:
                pass
            time.sleep(0.1)
        self.stop()
        raise RuntimeError("haproxy did not start")

    def stop(self):
        if self in RUNNING:
            RUNNING.remove(self)
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=20)
        self.log.close()
        shutil.rmtree(self.base, ignore_errors=True)


# Plain HTTP on one port, TLS ended at the balancer on the other; the
# hosts behind it speak plain HTTP.
HAPROXY_CONF = """global
  maxconn 512
defaults
  mode http
  timeout connect 2s
  timeout client 300s
  timeout server 300s
  timeout http-request 30s
  retries 3
  option redispatch
  retry-on conn-failure empty-response
frontend registry
  bind 127.0.0.1:%(port)d
  bind 127.0.0.1:%(tls_port)d ssl crt %(pem)s alpn http/1.1
  option forwardfor
  default_backend hosts
backend hosts
  balance roundrobin
  option httpchk GET /health
  http-check expect status 200
  default-server inter 500ms fall 2 rise 2
%(servers)s"""


def image(reg, repo, tag, layer, retries=1):
    """Pushes one image of `layer` (config and layer blobs, then the
    manifest) through `reg`; the manifest's bytes. With retries, a failed
    step (a refused request, a connection lost) starts the push again, as
    a client does."""
    config = json.dumps({"tag": tag}).encode()
    body = json.dumps({"schemaVersion": 2, "mediaType": OCI_MANIFEST,
                       "config": {"mediaType": OCI_CONFIG, "digest": digest_of(config),
                                  "size": len(config)},
                       "layers": [{"mediaType": OCI_LAYER, "digest": digest_of(layer),
                                   "size": len(layer)}]}).encode()
    last = None
    for attempt in range(retries):
        if attempt:
            time.sleep(1)
        try:
            for blob in (config, layer):
                r = reg.request("POST", "/v2/%s/blobs/uploads/" % repo, timeout=120)
                if r.status != 202:
                    raise AssertionError(r)
                r = reg.request("PUT", "%s%sdigest=%s" % (
                    r.header("Location"), "&" if "?" in r.header("Location") else "?",
                    digest_of(blob)), blob, timeout=120)
                if r.status != 201:
                    raise AssertionError(r)
            r = reg.request("PUT", "/v2/%s/manifests/%s" % (repo, tag), body,
                            {"Content-Type": OCI_MANIFEST}, timeout=120)
            if r.status != 201:
                raise AssertionError(r)
            return body
        except (OSError, AssertionError) as e:
            last = e
    raise AssertionError("push of %s:%s failed %d times, last: %r" % (repo, tag, retries, last))


def assert_pulls(case, reg, repo, tag, body):
    """The image reads back whole through `reg`: the manifest's bytes and
    every blob it names, each hashing to its digest."""
    r = reg.request("GET", "/v2/%s/manifests/%s" % (repo, tag),
                    headers={"Accept": OCI_MANIFEST})
    case.assertEqual(r.status, 200, r)
    case.assertEqual(r.body, body)
    m = json.loads(body)
    for d in [m["config"]["digest"]] + [l["digest"] for l in m["layers"]]:
        r = reg.request("GET", "/v2/%s/blobs/%s" % (repo, d))
        case.assertEqual(r.status, 200, r)
        case.assertEqual(digest_of(r.body), d)


class Site(unittest.TestCase):
    """Two hosts and the balancer, shared by the cases of a class."""

    HOSTS = 2

    @classmethod
    def setUpClass(cls):
        cls.hosts = []
        cls.lb = None
        try:
            for _ in range(cls.HOSTS):
                cls.hosts.append(Host())
            cls.lb = Balancer(cls.hosts)
        except BaseException:
            cls.tearDownClass()
            raise
        cls.a, cls.b = cls.hosts[0].reg, cls.hosts[1].reg

    @classmethod
    def tearDownClass(cls):
        if cls.lb is not None:
            cls.lb.stop()
        for h in cls.hosts:
            h.stop()

    def live(self):
        return [h for h in self.hosts if not h.dead][0]

    def assert_store_whole(self):
        host = self.live()
        r = host.reg.admin("fsck", "--root", host.reg.storage, timeout=300)
        self.assertEqual(r.returncode, 0, (r.stdout + r.stderr).decode(errors="replace"))
        for h in self.hosts:
            self.assertEqual(h.reg.sanitizer_reports(), [])


class CrossHost(Site):
    def test_clients_round_trip_through_the_balancer(self):
        """crane pushes through the balancer's TLS port (its requests spread
        over both hosts), skopeo copies the image back out exact through the
        plain one."""
        lb = "127.0.0.1:%d" % self.lb.port
        lb_tls = "127.0.0.1:%d" % self.lb.tls_port
        with tempfile.TemporaryDirectory() as tmp:
            root = os.path.join(tmp, "rootfs")
            os.makedirs(root)
            with open(os.path.join(root, "data"), "wb") as f:
                f.write(os.urandom(3 << 20))
            layer = os.path.join(tmp, "layer.tar")
            subprocess.run(["tar", "-C", root, "-cf", layer, "."], check=True)
            tarball = os.path.join(tmp, "img.tar")
            subprocess.run(["crane", "append", "--oci-empty-base", "-f", layer, "-t", "clients/app:v1",
                            "-o", tarball], check=True, capture_output=True, timeout=120)
            subprocess.run(["crane", "push", "--insecure", tarball, lb_tls + "/clients/app:v1"],
                           check=True, capture_output=True, timeout=300)
            r = subprocess.run(["curl", "-sS", "-k", "-o", "/dev/null", "-w", "%{http_code}",
                                "https://%s/v2/clients/app/manifests/v1" % lb_tls],
                               capture_output=True, timeout=60)
            self.assertEqual(r.stdout, b"200")
            pushed = subprocess.run(["crane", "digest", "--insecure", lb + "/clients/app:v1"],
                                    check=True, capture_output=True, timeout=60).stdout.strip()
            out = os.path.join(tmp, "out")
            subprocess.run(["skopeo", "copy", "--src-tls-verify=false", "--preserve-digests",
                            "docker://%s/clients/app:v1" % lb, "oci:" + out + ":v1"],
                           check=True, capture_output=True, timeout=300)
            with open(os.path.join(out, "index.json")) as f:
                self.assertEqual(json.load(f)["manifests"][0]["digest"].encode(), pushed)
            for algo in os.listdir(os.path.join(out, "blobs")):
                d = os.path.join(out, "blobs", algo)
                for name in os.listdir(d):
                    self.assertEqual(regtest.sha256_file(os.path.join(d, name)),
                                     "%s:%s" % (algo, name))
        self.assert_store_whole()

    def test_what_one_host_acknowledges_the_other_serves(self):
        """A push through A pulls byte-exact through B, and an upload session
        started on A, appended on B, appended on A and finished on B."""
        layer = os.urandom(8 << 20)
        body = image(self.a, "cross/app", "v1", layer)
        assert_pulls(self, self.b, "cross/app", "v1", body)

        data = os.urandom(5 << 20)
        parts = [data[:1 << 20], data[1 << 20:3 << 20], data[3 << 20:]]
        r = self.a.request("POST", "/v2/cross/app/blobs/uploads/")
        self.assertEqual(r.status, 202, r)
        loc, start = r.header("Location"), 0
        for reg, part in ((self.b, parts[0]), (self.a, parts[1])):
            r = reg.request("PATCH", loc, part, {
                "Content-Type": "application/octet-stream",
                "Content-Range": "%d-%d" % (start, start + len(part) - 1)})
            self.assertEqual(r.status, 202, r)
            start += len(part)
            self.assertEqual(r.header("Range"), "0-%d" % (start - 1))
            loc = r.header("Location")
        sep = "&" if "?" in loc else "?"
        r = self.b.request("PUT", "%s%sdigest=%s" % (loc, sep, digest_of(data)), parts[2])
        self.assertEqual(r.status, 201, r)
        r = self.a.request("GET", "/v2/cross/app/blobs/%s" % digest_of(data))
        self.assertEqual(r.status, 200, r)
        self.assertEqual(r.body, data)
        self.assertEqual(self.a.session_files(), [])
        self.assert_store_whole()

    def test_same_blob_through_both_hosts_at_once(self):
        data = os.urandom(2 << 20)
        d = digest_of(data)
        replies = []

        def push(reg):
            replies.append(reg.request("POST", "/v2/same/app/blobs/uploads/?digest=" + d, data))

        threads = [threading.Thread(target=push, args=(self.hosts[i % 2].reg,)) for i in range(12)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=300)
        self.assertEqual([r.status for r in replies], [201] * 12, replies)
        for reg in (self.a, self.b):
            r = reg.request("GET", "/v2/same/app/blobs/" + d)
            self.assertEqual(r.status, 200, r)
            self.assertEqual(r.body, data)
        self.assert_store_whole()

    def test_index_put_on_one_host_against_child_delete_on_the_other(self):
        """An index PUT on A races the DELETE of its child on B: exactly one
        wins, and no index ever names a manifest gone."""
        repo = "race/app"
        config = self.a.push_blob(repo, b"{}")
        for n in range(12):
            child = json.dumps({"schemaVersion": 2, "mediaType": OCI_MANIFEST,
                                "config": {"mediaType": OCI_CONFIG, "digest": config, "size": 2},
                                "layers": [], "annotations": {"n": str(n)}}).encode()
            d = digest_of(child)
            r = self.b.request("PUT", "/v2/%s/manifests/%s" % (repo, d), child,
                               {"Content-Type": OCI_MANIFEST})
            self.assertEqual(r.status, 201, r)
            index = json.dumps({"schemaVersion": 2, "mediaType": OCI_INDEX,
                                "manifests": [{"mediaType": OCI_MANIFEST, "digest": d,
                                               "size": len(child)}]}).encode()
            put_host, del_host = (self.a, self.b) if n % 2 == 0 else (self.b, self.a)
            replies = [None, None]
            barrier = threading.Barrier(2)

            def put():
                barrier.wait(timeout=60)
                replies[0] = put_host.request("PUT", "/v2/%s/manifests/multi" % repo, index,
                                              {"Content-Type": OCI_INDEX})

            def delete():
                barrier.wait(timeout=60)
                replies[1] = del_host.request("DELETE", "/v2/%s/manifests/%s" % (repo, d))

            threads = [threading.Thread(target=put), threading.Thread(target=delete)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(timeout=120)
            p, r = replies
            self.assertIn(p.status, (201, 400), p)
            self.assertIn(r.status, (202, 400), r)
            self.assertNotEqual((p.status, r.status), (201, 202), (n, p, r))
            self.assertNotEqual((p.status, r.status), (400, 400), (n, p, r))
            if p.status == 201:
                # Read on the other host than the one that stored it.
                self.assertEqual(del_host.request("GET", "/v2/%s/manifests/%s" % (repo, d)).status,
                                 200)
                r = del_host.request("DELETE", "/v2/%s/manifests/%s" % (repo, digest_of(index)))
                self.assertEqual(r.status, 202, r)
            else:
                self.assertEqual(put_host.request("GET", "/v2/%s/manifests/%s" % (repo, d)).status,
                                 404)
        self.assert_store_whole()

    def test_gc_on_one_host_while_the_other_serves(self):
        """gc runs on A's mount while pushes go through B: what gc found
        unreferenced goes, every image B acknowledged pulls whole."""
        garbage = []
        for n in range(10):
            body = image(self.a, "gc/old", "t%d" % n, os.urandom(64 << 10))
            garbage.append(json.loads(body)["layers"][0]["digest"])
            r = self.a.request("DELETE", "/v2/gc/old/manifests/" + digest_of(body))
            self.assertEqual(r.status, 202, r)
        pushed = {}
        done = threading.Event()

        def pushes():
            # A push whose blob gc took before its manifest came is refused
            # and pushed again (image's retries).
            for n in range(12):
                pushed["t%d" % n] = image(self.b, "gc/live", "t%d" % n,
                                          os.urandom(256 << 10), retries=3)
            done.set()

        t = threading.Thread(target=pushes)
        t.start()
        gc = self.a.admin("gc", "--root", self.a.storage, "--grace", "0")
        t.join(timeout=300)
        self.assertTrue(done.is_set())
        self.assertEqual(gc.returncode, 0, (gc.stdout + gc.stderr).decode(errors="replace"))
        for tag, body in pushed.items():
            assert_pulls(self, self.a, "gc/live", tag, body)
        gc = self.b.admin("gc", "--root", self.b.storage, "--grace", "0")
        self.assertEqual(gc.returncode, 0, (gc.stdout + gc.stderr).decode(errors="replace"))
        for d in garbage:
            self.assertEqual(self.a.request("GET", "/v2/gc/old/blobs/" + d).status, 404)
        for tag, body in pushed.items():
            assert_pulls(self, self.b, "gc/live", tag, body)
        self.assert_store_whole()


    def test_purge_uploads_on_one_host_while_the_other_appends(self):
        """purge-uploads on A's mount removes a session abandoned on B a day
        ago, while a live session is appended through B and finished on A."""
        def start(reg, part):
            r = reg.request("POST", "/v2/purge/app/blobs/uploads/")
            self.assertEqual(r.status, 202, r)
            r = reg.request("PATCH", r.header("Location"), part,
                            {"Content-Type": "application/octet-stream",
                             "Content-Range": "0-%d" % (len(part) - 1)})
            self.assertEqual(r.status, 202, r)
            return r.header("Location")

        old = start(self.b, os.urandom(1 << 20))
        path = self.b.session_path(old.split("?")[0].rstrip("/").rsplit("/", 1)[1])
        self.assertTrue(os.path.exists(path), path)
        self.assertEqual(self.a.request("GET", old).header("Range"), "0-%d" % ((1 << 20) - 1))
        day_ago = time.time() - 86400
        os.utime(path, (day_ago, day_ago))
        parts = [os.urandom(256 << 10) for _ in range(8)]
        live = [start(self.a, parts[0])]
        failures = []

        def append():
            start_at = len(parts[0])
            for part in parts[1:]:
                r = self.b.request("PATCH", live[0], part, {
                    "Content-Type": "application/octet-stream",
                    "Content-Range": "%d-%d" % (start_at, start_at + len(part) - 1)})
                if r.status != 202:
                    failures.append(r)
                    return
                live[0] = r.header("Location")
                start_at += len(part)

        t = threading.Thread(target=append)
        t.start()
        purge = self.a.admin("purge-uploads", "--root", self.a.storage, "--older-than", "1h")
        t.join(timeout=300)
        self.assertEqual(purge.returncode, 0, (purge.stdout + purge.stderr).decode(errors="replace"))
        self.assertEqual(failures, [])
        data = b"".join(parts)
        sep = "&" if "?" in live[0] else "?"
        r = self.a.request("PUT", "%s%sdigest=%s" % (live[0], sep, digest_of(data)))
        self.assertEqual(r.status, 201, r)
        self.assertEqual(self.b.request("GET", "/v2/purge/app/blobs/" + digest_of(data)).body, data)
        # The abandoned session is gone: its status holds no Range.
        self.assertFalse(os.path.exists(path))
        r = self.b.request("GET", old)
        self.assertEqual((r.status, r.header("Range")), (204, None), r)
        self.assert_store_whole()


class HostDeath(Site):
    def test_host_killed_during_pushes(self):
        """Clients push through the balancer into one repository; host A dies
        (its lighttpd and its mount) meanwhile. Each client retries what
        failed; every push ends acknowledged, and whole on the survivor."""
        clients, per_client = 4, 5
        pushed, failures = {}, []
        started = threading.Event()

        def client(c):
            try:
                for n in range(per_client):
                    tag = "c%d-%d" % (c, n)
                    pushed[tag] = image(self.lb.reg, "death/app", tag, os.urandom(1 << 20),
                                        retries=8)
                    started.set()
            except AssertionError as e:
                failures.append(e)

        threads = [threading.Thread(target=client, args=(c,)) for c in range(clients)]
        t0 = time.monotonic()
        for t in threads:
            t.start()
        self.assertTrue(started.wait(timeout=120))
        self.hosts[0].kill()
        for t in threads:
            t.join(timeout=SESSION_TIMEOUT * 4 + 240)
        took = time.monotonic() - t0
        self.assertEqual(failures, [])
        self.assertEqual(len(pushed), clients * per_client)
        for tag, body in pushed.items():
            assert_pulls(self, self.lb.reg, "death/app", tag, body)
        self.assert_store_whole()
        print("\npushes with a host killed: %.1f s" % took)


if __name__ == "__main__":
    regtest.main()
