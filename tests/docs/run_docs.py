"""Runs the commands an operator types from README.md and docs/*.md.

A fenced block is run when the line before it (blank lines aside) is
    <!-- run -->               run as root (this test runs as root in CI)
    <!-- run as=registry -->  run as the registry's account, through runuser
and its output is checked when a block marked <!-- output --> follows it:
each non-empty line given there must be a line of the block's standard
output, in that order ("..." in a wanted line stands for any text). Every block runs with bash -euo pipefail in one
working directory shared by all blocks (a block may use the files an earlier
one made), in the order of the documents, against one server started here by
scripts/run.sh on a free loopback port, with:
    R         host:port of the server       (an operator's: 127.0.0.1:5000)
    STORE     its storage root              (as root: /var/lib/registry/storage)
    RUN_DIR   its run directory             (as root: /var/lib/registry/run)
The working directory holds a link to the checkout's scripts/ (an operator
types the commands in a checkout), and registry-admin is on the PATH.
A block that fails, or whose output misses a line, fails the test; the
report names the document and the block's first line. So does a relative
link to a file that does not exist, or to a heading a document lacks."""

import argparse
import os
import pwd
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

MARK = re.compile(r"^<!-- run( as=([a-z_][a-z0-9_-]*))? -->\s*$")
OUTPUT = re.compile(r"^<!-- output -->\s*$")
FENCE = re.compile(r"^```")
DOCS = ["README.md", "docs/deployment.md", "docs/operations.md", "docs/clients.md",
        "docs/api.md", "docs/internals.md", "docs/performance.md", "docs/development.md"]


def fenced_after(lines, i):
    """(block text, index after it) of the fenced block starting at or after
    line i (blank lines skipped), or (None, i)."""
    while i < len(lines) and not lines[i].strip():
        i += 1
    if i >= len(lines) or not FENCE.match(lines[i]):
        return None, i
    body = []
    i += 1
    while i < len(lines) and not FENCE.match(lines[i]):
        body.append(lines[i])
        i += 1
    return "\n".join(body) + "\n", i + 1


def blocks(path):
    """Every runnable block of a document: (line number, user, text, wanted
    output lines)."""
    with open(path) as f:
        lines = f.read().split("\n")
    out = []
    i = 0
    while i < len(lines):
        m = MARK.match(lines[i])
        if not m:
            i += 1
            continue
        line_no = i + 1
        text, i = fenced_after(lines, i + 1)
        if text is None:
            raise SystemExit("%s:%d: a run marker without a fenced block" % (path, line_no))
        want = []
        j = i
        while j < len(lines) and not lines[j].strip():
            j += 1
        if j < len(lines) and OUTPUT.match(lines[j]):
            shown, i = fenced_after(lines, j + 1)
            want = [w for w in shown.split("\n") if w.strip()]
        out.append((line_no, m.group(2), text, want))
    return out


LINK = re.compile(r"\]\(([^)\s]+)\)")


def slug(heading):
    """The anchor a heading gets: lower case, punctuation dropped, spaces
    to hyphens."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def broken_links(source, doc):
    """The relative links of a document that name a missing file or a
    heading its target lacks."""
    path = os.path.join(source, doc)
    with open(path) as f:
        text = f.read()
    bad = []
    for target in LINK.findall(text):
        if re.match(r"^[a-z]+:", target):
            continue
        file, _, anchor = target.partition("#")
        dest = os.path.normpath(os.path.join(os.path.dirname(path), file)) if file else path
        if not os.path.exists(dest):
            bad.append(target)
        elif anchor and dest.endswith(".md"):
            with open(dest) as f:
                heads = {slug(l.lstrip("#")) for l in f.read().split("\n") if l.startswith("#")}
            if anchor not in heads:
                bad.append(target)
    return bad


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_server(source, bin_dir, base):
    """scripts/run.sh serving copies of the built programs; (process, env)."""
    build = os.path.join(base, "build")
    programs = os.path.join(build, "endpoints")
    os.makedirs(programs)
    for name in os.listdir(bin_dir):
        p = os.path.join(bin_dir, name)
        if os.path.isfile(p) and os.access(p, os.X_OK):
            shutil.copy2(p, programs)
    os.makedirs(os.path.join(build, "admin"))
    shutil.copy2(os.path.join(os.path.dirname(bin_dir), "admin", "registry-admin"),
                 os.path.join(build, "admin"))
    port = free_port()
    env = dict(os.environ)
    env.update({"REGISTRY_PORT": str(port),
                "REGISTRY_STORAGE_ROOT": os.path.join(base, "storage"),
                "REGISTRY_RUN_DIR": os.path.join(base, "run"),
                "REGISTRY_PROGRAMS_DIR": programs})
    log = open(os.path.join(base, "run.out"), "wb")
    proc = subprocess.Popen(["bash", os.path.join(source, "scripts", "run.sh")], env=env,
                            cwd=base, stdin=subprocess.DEVNULL, stdout=log,
                            stderr=subprocess.STDOUT)
    deadline = time.time() + 120
    while time.time() < deadline:
        if proc.poll() is not None:
            break
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return proc, {"R": "127.0.0.1:%d" % port,
                              "STORE": env["REGISTRY_STORAGE_ROOT"],
                              "RUN_DIR": env["REGISTRY_RUN_DIR"]}
        except OSError:
            time.sleep(0.1)
    with open(os.path.join(base, "run.out")) as f:
        raise SystemExit("run.sh did not serve:\n" + f.read())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir", required=True)
    ap.add_argument("--source-dir", required=True)
    ap.add_argument("--list", action="store_true", help="print the blocks, run nothing")
    args = ap.parse_args()
    args.source_dir = os.path.abspath(args.source_dir)
    args.bin_dir = os.path.abspath(args.bin_dir)
    found = []
    for doc in DOCS:
        path = os.path.join(args.source_dir, doc)
        if os.path.exists(path):
            found += [(doc,) + b for b in blocks(path)]
    if args.list:
        for doc, line, user, text, want in found:
            print("%s:%d (%s)\n%s" % (doc, line, user or "root", text))
        return 0
    links = 0
    for doc in DOCS:
        if os.path.exists(os.path.join(args.source_dir, doc)):
            for target in broken_links(args.source_dir, doc):
                links += 1
                print("FAIL %s: broken link %s" % (doc, target))
    if links:
        return 1
    if os.geteuid() != 0:
        print("skipped: the guide's commands are run as root (and as registry)")
        return 0
    base = tempfile.mkdtemp(prefix="regtest-docs-")
    os.chmod(base, 0o755)  # the registry's account reaches the store and work
    work = os.path.join(base, "work")
    os.mkdir(work)
    os.chmod(work, 0o777)
    os.symlink(os.path.join(args.source_dir, "scripts"),
               os.path.join(work, "scripts"))
    proc = None
    failures = 0
    try:
        proc, names = start_server(args.source_dir, args.bin_dir, base)
        env = dict(os.environ)
        env.update(names)
        env["HOME"] = work
        env["PATH"] = os.path.join(names["RUN_DIR"], "bin") + ":" + env.get("PATH", "/usr/bin:/bin")
        for doc, line, user, text, want in found:
            cmd = ["bash", "-euo", "pipefail", "-c", text]
            if user:
                pwd.getpwnam(user)
                cmd = ["runuser", "-u", user, "--", "env"] + \
                    ["%s=%s" % kv for kv in sorted(names.items())] + \
                    ["HOME=" + work] + cmd
            r = subprocess.run(cmd, cwd=work, env=env, stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=600)
            out = r.stdout.decode(errors="replace")
            where = "%s:%d (%s)" % (doc, line, text.split("\n")[0])
            got = out.split("\n")
            missing = []
            at = 0
            for w in want:
                pattern = re.compile(".*".join(re.escape(p) for p in w.split("...")) + "$")
                while at < len(got) and not pattern.match(got[at]):
                    at += 1
                if at == len(got):
                    missing.append(w)
                    at = 0
                else:
                    at += 1
            if r.returncode != 0 or missing:
                failures += 1
                print("FAIL %s: exit %d, missing %r\n--- stdout\n%s--- stderr\n%s" %
                      (where, r.returncode, missing, out, r.stderr.decode(errors="replace")))
            else:
                print("ok   %s" % where)
    finally:
        if proc is not None and proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        shutil.rmtree(base, ignore_errors=True)
    print("%d blocks, %d failed" % (len(found), failures))
    return 1 if failures or not found else 0


if __name__ == "__main__":
    sys.exit(main())
