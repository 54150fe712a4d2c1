"""Manifest HEAD and blob HEAD requests per second through scripts/run.sh
(plain HTTP on 127.0.0.1) three ways: with a Basic login (the web server
checks a bcrypt hash at each request), with a Bearer token (the programs
check an ES256 signature), and anonymously (no check). N keep-alive
clients for S seconds per round, two rounds each, alternated.

    python3 bench/bench_tokens.py --bin-dir build/endpoints [--seconds 3] [--clients 4]
"""

import argparse
import base64
import http.client
import json
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "http"))

import regtest  # noqa: E402
import test_deploy as deploy  # noqa: E402

PERMISSIONS = "public/*  :anonymous,alice  alice  -\n"


def rate(port, path, headers, seconds, clients):
    """Requests per second of HEAD `path` by `clients` keep-alive clients
    for `seconds`; every reply must be 200."""
    count = [0] * clients
    failed = []
    stop = time.time() + seconds

    def run(i):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        while time.time() < stop:
            conn.request("HEAD", path, headers=headers)
            r = conn.getresponse()
            r.read()
            if r.status != 200:
                failed.append(r.status)
                return
            count[i] += 1
        conn.close()

    threads = [threading.Thread(target=run, args=(i,)) for i in range(clients)]
    start = time.time()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failed:
        raise SystemExit("HEAD %s answered %s" % (path, failed[0]))
    return sum(count) / (time.time() - start)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bin-dir", required=True)
    p.add_argument("--seconds", type=float, default=3)
    p.add_argument("--clients", type=int, default=4)
    args = p.parse_args()
    regtest.BIN_DIR = os.path.abspath(args.bin_dir)
    regtest.SOURCE_DIR = os.path.abspath(os.path.join(HERE, ".."))
    etc = os.path.abspath("bench-tokens-etc")
    os.makedirs(etc, exist_ok=True)
    users = os.path.join(etc, "users")
    r = deploy.sh(["htpasswd", "-B", "-c", "-b", users, "alice", "alice-pw"])
    assert r.returncode == 0, r.stderr
    perms = os.path.join(etc, "permissions")
    with open(perms, "w") as f:
        f.write(PERMISSIONS)
    os.chmod(etc, 0o755)
    for f in (users, perms):
        os.chmod(f, 0o644)
    settings = {"REGISTRY_USERS_FILE": users, "REGISTRY_PERMISSIONS_FILE": perms}
    results = {}
    with deploy.Server(dict(settings, REGISTRY_AUTH="token")) as tok_srv, \
            deploy.Server(settings) as basic_srv:
        # One image pushed to each server.
        config = b'{"bench":1}'
        digest = regtest.digest_of(config)
        manifest = json.dumps({"schemaVersion": 2, "mediaType": deploy.OCI_MANIFEST,
                               "config": {"mediaType": "application/vnd.oci.image.config.v1+json",
                                          "digest": digest, "size": len(config)},
                               "layers": []}).encode()
        basic = "Basic " + base64.b64encode(b"alice:alice-pw").decode()
        conn = http.client.HTTPConnection("127.0.0.1", tok_srv.port)
        conn.request("GET", "/token?service=registry&scope=repository:public/app:pull,push",
                     headers={"Authorization": basic})
        token = json.loads(conn.getresponse().read())["token"]
        bearer = "Bearer " + token
        for port, auth in ((tok_srv.port, bearer), (basic_srv.port, basic)):
            c = http.client.HTTPConnection("127.0.0.1", port)
            c.request("POST", "/v2/public/app/blobs/uploads/?digest=" + digest, body=config,
                      headers={"Authorization": auth})
            assert c.getresponse().read() is not None
            c.request("PUT", "/v2/public/app/manifests/v1", body=manifest,
                      headers={"Authorization": auth, "Content-Type": deploy.OCI_MANIFEST})
            st = c.getresponse()
            st.read()
            assert st.status == 201, st.status
        accept = {"Accept": deploy.OCI_MANIFEST}
        ways = [("basic (bcrypt)", basic_srv.port, dict(accept, Authorization=basic)),
                ("token (ES256)", tok_srv.port, dict(accept, Authorization=bearer)),
                ("anonymous", basic_srv.port, accept)]
        for what, path in (("manifest HEAD", "/v2/public/app/manifests/v1"),
                           ("blob HEAD", "/v2/public/app/blobs/" + digest)):
            for _ in range(2):
                for name, port, headers in ways:
                    v = rate(port, path, headers, args.seconds, args.clients)
                    results.setdefault((what, name), []).append(v)
    for (what, name), vals in results.items():
        anon = max(results[(what, "anonymous")])
        print("%-14s %-15s %7.0f req/s  (%.2fx anonymous)" % (what, name, max(vals),
                                                             max(vals) / anon))


if __name__ == "__main__":
    main()
