"""What the store promises through lighttpd, under requests that race and
CGI processes that die: every stored blob holds the bytes its name is the
digest of, and every push answered 201 is stored whole.

- a client keeps PATCHing a session while another client PUTs it;
- two PATCHes with the same Content-Range: only one is appended;
- 20 pushes at once while CGI processes are killed at random moments;
- a damaged stored blob is healed by the next upload of its content.
"""

import os
import random
import signal
import subprocess
import threading
import time
import unittest

import regtest
from regtest import digest_of, sha256_file


def stored_blobs(reg):
    """(digest named by the path, digest of the bytes) of every stored blob."""
    out = []
    root = os.path.join(reg.storage, "blobs", "sha256")
    for shard in sorted(os.listdir(root)):
        for name in sorted(os.listdir(os.path.join(root, shard))):
            out.append(("sha256:" + name, sha256_file(os.path.join(root, shard, name))))
    return out


def poisoned(reg):
    return [named for named, actual in stored_blobs(reg) if named != actual]


def fsck(reg):
    """registry-admin fsck over the server's store: (exit status, output)."""
    admin = os.path.join(regtest.BIN_DIR, os.pardir, "admin", "registry-admin")
    r = subprocess.run([admin, "fsck", "--root", reg.storage], capture_output=True, text=True,
                       timeout=300)
    return r.returncode, r.stdout + r.stderr


def cgi_children(server_pid, name):
    """Ids of the running processes started by the server that run `name`."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        if ppid == server_pid and comm == name:
            pids.append(int(entry))
    return pids


class Integrity(unittest.TestCase):
    def test_patches_racing_a_put_never_reach_the_stored_blob(self):
        # Sessions of 4 MiB, so that the PUT's hashing takes a while; the
        # patcher alternates 1-byte and 256 KiB chunks until the PUT answered.
        extra = [b"x", os.urandom(256 << 10)]
        deadline = time.monotonic() + 25
        rounds = created = 0
        with regtest.Registry() as reg:
            while rounds < 40 and time.monotonic() < deadline:
                rounds += 1
                blob = os.urandom(4 << 20)
                digest = digest_of(blob)
                r = reg.request("POST", "/v2/race/app/blobs/uploads/")
                self.assertEqual(r.status, 202, r)
                location = r.header("Location")
                r = reg.request("PATCH", location, blob)
                self.assertEqual(r.status, 202, r)

                done = threading.Event()
                patches = []

                def patcher():
                    i = 0
                    while not done.is_set():
                        patches.append(reg.request("PATCH", location, extra[i % 2]).status)
                        i += 1

                # Every other round the PUT is sent first and the patches
                # follow it within milliseconds, so that some PUTs win the
                # race (201) however the machine's load shifts the timing;
                # in the other rounds the patches start first.
                put_first = rounds % 2 == 0
                replies = []
                putter = threading.Thread(target=lambda: replies.append(
                    reg.request("PUT", location + "?digest=" + digest)))
                t = threading.Thread(target=patcher)
                if put_first:
                    putter.start()
                    time.sleep(random.random() * 0.005)
                    t.start()
                else:
                    t.start()
                    time.sleep(random.random() * 0.01)
                    putter.start()
                putter.join(timeout=120)
                done.set()
                t.join(timeout=120)
                put = replies[0]
                self.assertIn(put.status, (201, 400), put)
                if put.status == 201:
                    created += 1
                    with open(reg.blob_path(digest), "rb") as f:
                        self.assertEqual(f.read(), blob, "round %d" % rounds)
                self.assertEqual(poisoned(reg), [], "round %d" % rounds)
                reg.request("DELETE", location)
            status, report = fsck(reg)
            self.assertEqual(status, 0, report)
            self.assertEqual(reg.sanitizer_reports(), [])
        self.assertGreater(created, 0, "no PUT succeeded in %d rounds" % rounds)

    def test_two_patches_with_the_same_range_append_once(self):
        with regtest.Registry() as reg:
            for rnd in range(12):
                r = reg.request("POST", "/v2/range/app/blobs/uploads/")
                self.assertEqual(r.status, 202, r)
                location = r.header("Location")
                bodies = [os.urandom(2 << 20), os.urandom(2 << 20)]
                barrier = threading.Barrier(2)
                statuses = [None, None]

                def send(i):
                    barrier.wait(timeout=60)
                    statuses[i] = reg.request("PATCH", location, bodies[i], headers={
                        "Content-Range": "0-%d" % (len(bodies[i]) - 1)}).status

                threads = [threading.Thread(target=send, args=(i,)) for i in range(2)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join(timeout=120)
                self.assertEqual(sorted(statuses), [202, 416], "round %d" % rnd)
                winner = bodies[statuses.index(202)]
                with open(reg.session_path(location.rsplit("/", 1)[1]), "rb") as f:
                    self.assertEqual(f.read(), winner, "round %d" % rnd)
                reg.request("DELETE", location)
            status, report = fsck(reg)
            self.assertEqual(status, 0, report)
            self.assertEqual(reg.sanitizer_reports(), [])

    def test_pushes_survive_cgi_processes_killed_at_random(self):
        pushes = 20
        blobs = [os.urandom(random.randint(1 << 20, 3 << 20)) for _ in range(pushes)]
        answered = [None] * pushes  # the digest a 201 named, per push
        with regtest.Registry() as reg:
            stop = threading.Event()

            def push(i):
                blob = blobs[i]
                for _ in range(30):
                    try:
                        r = reg.request("POST", "/v2/crash%d/app/blobs/uploads/" % i, timeout=60)
                        if r.status != 202:
                            continue
                        location = r.header("Location")
                        half = len(blob) // 2
                        r = reg.request("PATCH", location, blob[:half], timeout=60)
                        if r.status != 202:
                            continue
                        r = reg.request("PATCH", location, blob[half:], timeout=60)
                        if r.status != 202:
                            continue
                        r = reg.request("PUT", location + "?digest=" + digest_of(blob), timeout=60)
                        if r.status == 201:
                            answered[i] = r.header("Docker-Content-Digest")
                            return
                    except (OSError, ValueError):
                        pass  # the connection died with its CGI process

            def killer():
                kills = 0
                while not stop.is_set() and kills < 150:
                    time.sleep(random.uniform(0.005, 0.05))
                    pids = cgi_children(reg.proc.pid, "v2_upload")
                    if pids:
                        try:
                            os.kill(random.choice(pids), signal.SIGKILL)
                            kills += 1
                        except ProcessLookupError:
                            pass

            k = threading.Thread(target=killer)
            k.start()
            threads = [threading.Thread(target=push, args=(i,)) for i in range(pushes)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(timeout=600)
            stop.set()
            k.join(timeout=60)

            for i, digest in enumerate(answered):
                if digest is None:
                    continue
                self.assertEqual(digest, digest_of(blobs[i]))
                with open(reg.blob_path(digest), "rb") as f:
                    self.assertEqual(f.read(), blobs[i], "push %d" % i)
            self.assertEqual(poisoned(reg), [])
            status, report = fsck(reg)
            self.assertEqual(status, 0, report)
            self.assertGreater(sum(d is not None for d in answered), 0)
            # The server itself is unharmed and serves a push to the end.
            blob = os.urandom(5000)
            r = reg.request("POST", "/v2/after/app/blobs/uploads/?digest=" + digest_of(blob), blob)
            self.assertEqual(r.status, 201, r)

    def test_a_truncated_blob_is_replaced_by_the_next_upload_of_its_content(self):
        blob = os.urandom(300000)
        digest = digest_of(blob)
        with regtest.Registry() as reg:
            r = reg.request("POST", "/v2/heal/app/blobs/uploads/?digest=" + digest, blob)
            self.assertEqual(r.status, 201, r)
            with open(reg.blob_path(digest), "r+b") as f:
                f.truncate(1000)
            r = reg.request("POST", "/v2/heal/app/blobs/uploads/?digest=" + digest, blob)
            self.assertEqual(r.status, 201, r)
            with open(reg.blob_path(digest), "rb") as f:
                self.assertEqual(f.read(), blob)
            self.assertEqual(reg.session_files(), [])


if __name__ == "__main__":
    regtest.main()
