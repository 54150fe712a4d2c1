// registry-admin gc: removes what no repository can reach any more, while
// the registry keeps serving.
//
// What a repository R keeps: every manifest it has a revision link for
// (with --untagged only those a tag names), every manifest an image index it
// keeps names (its children), every referrer whose subject it keeps (the
// records below _manifests/referrers/<algo>/<subject hex>/), and the config,
// layers and blobs of every manifest it keeps. The mark reads all of that
// into memory; the sweep then removes, in this order:
//   1. with --untagged, the revision links of manifests R does not keep;
//   2. manifest bodies (and their media types) no revision link names, and
//      referrer records whose referrer body is gone;
//   3. blob links _layers/<algo>/<hex>/link of R for blobs R's kept
//      manifests do not name;
//   4. blob files no repository links and no kept manifest names;
//   5. upload sessions older than a day, and the owner records and digest
//      states of sessions that are gone (purge.cpp);
// and each empty directory such a removal leaves behind.
//
// Why this is safe while pushes run. Let T0 be the time the mark began and
// cutoff = min(T0 - slack, now - grace), taken afresh at each check; slack
// covers file systems whose time stamps run behind the clock or are coarse.
// Nothing younger than the cutoff is ever removed, and every check that
// decides a removal is made again at the moment of the removal:
// - A link is "touched" (created, or its mtime set to now) by every request
//   that gives a repository a blob: an upload's finish (before the blob is
//   published), a mount, a HEAD or GET through R, a manifest PUT naming it.
//   A touch after T0 leaves mtime >= cutoff, so a link the mark thought
//   unreferenced but that a concurrent request relies on stays. The link's
//   mtime is read under the blob's lock, which the writers also hold while
//   they check the blob is there and touch the link.
// - A blob file goes only under its lock (an flock on the blob file itself,
//   opened read-only, then re-checked with plat_same_file), when no link
//   to it was listed by the sweep of the links, when no repository its
//   record (blob-refs/, written before every link is made and under the
//   record's lock, see reg_storage.h) names links it now, and when its own
//   mtime is older than the cutoff. A link listed by the sweep keeps its
//   blob whatever the record says; a link made since is named in the
//   record, so no listing of every repository is needed per blob, and gc
//   keeps a few tens of bytes per blob (digests as raw bytes). A writer that links the
//   blob holds the same lock while it checks the blob is there and touches
//   the link: either gc sees the link and keeps the blob, or the writer sees
//   the blob gone and answers as if it never was (a manifest PUT 400, an
//   upload finish publishes its own file). An upload finish locks its
//   session file, which becomes the blob file when it is published.
// - A client that HEADs a blob and then PUTs a manifest naming it touches
//   the link with the HEAD, so the link is younger than the cutoff as long
//   as the HEAD was less than `grace` ago (default one hour).
// - The mark holds each repository's lock while it reads it, and the sweep
//   of its revision links, manifest bodies and referrer records holds it
//   again: every PUT and DELETE of a manifest or tag is one change under
//   that lock (its record, media type, body, revision link and tag link
//   written together), so the sweep sees each manifest whole, before or
//   after a change, and looks again for a revision link and at the files'
//   mtimes before it removes anything. A PUT that came after the mark has
//   left a revision link or files younger than the cutoff.
// - With --untagged, a manifest pushed by digest only is removed after the
//   grace unless a tag, a kept index or a kept subject names it; clients
//   that push an index tag it last, within the grace.
// - When the mark cannot read something it needs (a directory, a kept
//   manifest), nothing is swept: an incomplete mark could remove content
//   that is in use. gc then exits 1.
//
// Never removed: tags and their links, manifests a tag or a revision link
// names, blobs any repository links or any kept manifest names, anything
// younger than the cutoff, config.json, state/ and quarantine/.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "admin.h"
#include "admin_internal.h"
#include "platform.h"
#include "reg_storage.h"
#include "yyjson.h"

namespace adm {

namespace {

constexpr int64_t kSecondNs = 1000000000;
// How far a file's mtime may lag the clock it was set by (coarse kernel
// time stamps, file systems that keep whole seconds or two).
constexpr int64_t kClockSlackNs = 2 * kSecondNs;
constexpr int64_t kDefaultGrace = 3600;
constexpr int64_t kDefaultUploadAge = 24 * 3600;
constexpr int64_t kMaxBody = 64 << 20;  // a manifest endpoint takes 4 MiB at most
constexpr size_t kLinkRead = 160;

const char *const kAlgos[] = {"sha256", "sha512"};
constexpr size_t kSweepThreads = 4;

// A set of digests as raw bytes (32 for sha256, 64 for sha512): what gc
// keeps of every blob, a few tens of bytes each. Filled with add(), then
// seal() sorts it once; has() answers after that.
class digest_set {
 public:
  void add(const std::string &digest) {
    if (digest.compare(0, 7, "sha256:") == 0 && digest.size() == 71) {
      s256_.emplace_back();
      unhex(digest.c_str() + 7, s256_.back().data(), 32);
    } else if (digest.compare(0, 7, "sha512:") == 0 && digest.size() == 135) {
      s512_.emplace_back();
      unhex(digest.c_str() + 7, s512_.back().data(), 64);
    }
  }
  void add_all(const digest_set &other) {
    s256_.insert(s256_.end(), other.s256_.begin(), other.s256_.end());
    s512_.insert(s512_.end(), other.s512_.begin(), other.s512_.end());
  }
  void seal() {
    std::sort(s256_.begin(), s256_.end());
    s256_.erase(std::unique(s256_.begin(), s256_.end()), s256_.end());
    std::sort(s512_.begin(), s512_.end());
    s512_.erase(std::unique(s512_.begin(), s512_.end()), s512_.end());
    s256_.shrink_to_fit();
    s512_.shrink_to_fit();
  }
  bool has(const std::string &digest) const {
    if (digest.size() == 71) return has_in(s256_, digest);
    if (digest.size() == 135) return has_in(s512_, digest);
    return false;
  }
  void clear() {
    std::vector<std::array<uint8_t, 32>>().swap(s256_);
    std::vector<std::array<uint8_t, 64>>().swap(s512_);
  }
  size_t size() const { return s256_.size() + s512_.size(); }
  // Room for n more sha256 digests: no growth while they are added.
  void reserve(size_t n) { s256_.reserve(s256_.size() + n); }

 private:
  static int nibble(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }
  static void unhex(const char *hex, uint8_t *out, size_t n) {
    for (size_t i = 0; i < n; i++)
      out[i] = static_cast<uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  }
  template <size_t N>
  static bool has_in(const std::vector<std::array<uint8_t, N>> &v, const std::string &digest) {
    std::array<uint8_t, N> key;
    unhex(digest.c_str() + 7, key.data(), N);
    return std::binary_search(v.begin(), v.end(), key);
  }
  std::vector<std::array<uint8_t, 32>> s256_;
  std::vector<std::array<uint8_t, 64>> s512_;
};

// What the mark learnt of one repository.
struct repo_mark {
  std::string name;
  std::set<std::string> revs;   // hex of manifests with a revision link
  std::set<std::string> kept;   // hex of manifests kept
  digest_set blobs;             // blobs its kept manifests name
};

// ---- state of one run ----
int s_dry;
int s_untagged;
int64_t s_t0;        // when the mark began, less the slack
int64_t s_grace_ns;
int s_mark_failed;
int64_t s_errors;
digest_set s_reach;                   // every blob a kept manifest names
digest_set s_linked;                  // blobs linked where no kept manifest names them
std::vector<std::string> s_known;     // the repositories of the mark, sorted
int s_links_unread;  // a repository's links could not be listed: no blob goes
std::set<std::string> s_dry_gone;     // dry run: paths that would have gone
struct {
  int64_t links, blobs, manifests, revisions, referrers, bytes;
} s_done;

int64_t cutoff() {
  int64_t by_grace = plat_time_ns() - s_grace_ns;
  return std::min(s_t0, by_grace);
}

// root/rel, or "" when too long (such a path is never in the store).
std::string full(const char *root, const std::string &rel) {
  char path[kPathSize];
  if (rel.empty() || full_path(root, rel.c_str(), path) != 0) return std::string();
  return path;
}

int64_t mtime_of(const std::string &path, entry_kind *kind, int64_t *size) {
  int64_t mt = 0;
  *kind = path_stat(path.c_str(), size, &mt);
  return mt;
}

// 1 when the path is there (in a dry run: and would not have gone).
int present(const std::string &path) {
  if (s_dry && s_dry_gone.count(path) != 0) return 0;
  return path_kind(path.c_str(), nullptr) != KIND_ABSENT;
}

// Guards what the threads sweeping links share: the report, the counts and
// the sets below.
std::mutex s_mutex;


void failed(const char *rel, const char *what) {
  const int err = errno;
  std::lock_guard<std::mutex> hold(s_mutex);
  errno = err;
  fprintf(stderr, "registry-admin: gc: %s: %s: %s\n", rel, what, strerror(errno));
  s_errors++;
}

// Reads a link file's digest ("<algo>:<hex>", a line end tolerated) into
// `digest` (kDigestSize). 1 with a digest, 0 when absent, -1 when it holds
// no digest or cannot be read.
int read_link(const std::string &path, char *digest) {
  FILE *f = plat_fopen(path.c_str(), "rb");
  if (f == nullptr) return errno == ENOENT ? 0 : -1;
  char text[kLinkRead + 1];
  size_t n = fread(text, 1, kLinkRead, f);
  plat_fclose(f);
  text[n] = '\0';
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) text[--n] = '\0';
  if (!is_digest(text)) return -1;
  snprintf(digest, kDigestSize, "%s", text);
  return 1;
}

// Removes the directories in `dirs` (innermost first) that are empty.
void prune_dirs(const char *root, std::initializer_list<std::string> dirs) {
  if (s_dry) return;
  for (const std::string &d : dirs) {
    std::string path = full(root, d);
    if (path.empty() || plat_rmdir(path.c_str()) != 0) return;
  }
}

// ---- mark ----

// Reads a manifest body whole into *out. 1 read, 0 absent, -1 unreadable.
int read_body(const std::string &path, std::string *out) {
  int64_t size = 0;
  entry_kind kind = path_stat(path.c_str(), &size, nullptr);
  if (kind == KIND_ABSENT) return 0;
  if (kind != KIND_FILE || size > kMaxBody) {
    errno = kind != KIND_FILE ? EINVAL : EFBIG;
    return -1;
  }
  FILE *f = plat_fopen(path.c_str(), "rb");
  if (f == nullptr) return errno == ENOENT ? 0 : -1;
  out->assign(static_cast<size_t>(size) + 1, '\0');
  size_t n = fread(&(*out)[0], 1, out->size(), f);
  int err = ferror(f);
  plat_fclose(f);
  if (err || static_cast<int64_t>(n) > size) {
    errno = err ? EIO : EFBIG;  // grew while read: a body is never rewritten larger
    return -1;
  }
  out->resize(n);
  return 1;
}

void add_descriptor(yyjson_val *desc, std::set<std::string> *to) {
  if (!yyjson_is_obj(desc)) return;
  yyjson_val *d = yyjson_obj_get(desc, "digest");
  if (yyjson_is_str(d) && is_digest(yyjson_get_str(d))) to->insert(yyjson_get_str(d));
}

void add_array(yyjson_val *arr, std::set<std::string> *to) {
  size_t i, n;
  yyjson_val *v;
  if (!yyjson_is_arr(arr)) return;
  yyjson_arr_foreach(arr, i, n, v) add_descriptor(v, to);
}

// The blobs and child manifests one body names.
void scan_body(const std::string &body, std::set<std::string> *blobs,
               std::set<std::string> *children) {
  yyjson_doc *doc = yyjson_read(body.data(), body.size(), 0);
  if (doc == nullptr) return;  // names nothing the store could hold
  yyjson_val *top = yyjson_doc_get_root(doc);
  if (yyjson_is_obj(top)) {
    add_array(yyjson_obj_get(top, "manifests"), children);
    add_descriptor(yyjson_obj_get(top, "config"), blobs);
    add_array(yyjson_obj_get(top, "layers"), blobs);
    add_array(yyjson_obj_get(top, "blobs"), blobs);
  }
  yyjson_doc_free(doc);
}

void mark_repository(const char *root, repo_mark *r) {
  std::vector<std::string> names;
  std::vector<std::string> roots;

  for (const char *algo : kAlgos) {
    std::string dir = full(root, place_of(REG_AT_REVISION_AREA, r->name, algo));
    if (sorted_names(dir.c_str(), &names) != 0) {
      if (path_kind(dir.c_str(), nullptr) == KIND_DIR) {
        failed(place_of(REG_AT_REVISION_AREA, r->name, algo).c_str(), "cannot be read");
        s_mark_failed = 1;
      }
      continue;
    }
    for (const std::string &h : names) {
      const char *of = algo_of_hex(h.c_str());
      if (of == nullptr || strcmp(of, algo) != 0) continue;
      // Any file at the link's place keeps the manifest: a damaged link is
      // fsck's to judge, not gc's to act on.
      if (path_kind(full(root, place_of(REG_AT_REVISION_LINK, r->name, h)).c_str(),
                        nullptr) == KIND_ABSENT)
        continue;
      r->revs.insert(h);
      if (!s_untagged) roots.push_back(h);
    }
  }

  std::string tags = full(root, place_of(REG_AT_TAGS, r->name));
  if (sorted_names(tags.c_str(), &names) == 0) {
    for (const std::string &t : names) {
      char digest[kDigestSize];
      std::string lrel = place_of(REG_AT_TAG_LINK, r->name, t);
      int got = read_link(full(root, lrel), digest);
      if (got == 1) {
        roots.push_back(digest + 7);
      } else if (got < 0 && s_untagged) {
        // A tag that cannot be read might name anything: with --untagged
        // nothing of this repository is judged untagged then.
        roots.insert(roots.end(), r->revs.begin(), r->revs.end());
      }
    }
  } else if (path_kind(tags.c_str(), nullptr) == KIND_DIR) {
    failed(place_of(REG_AT_TAGS, r->name).c_str(), "cannot be read");
    s_mark_failed = 1;
  }

  // The closure over index children and referrers.
  std::vector<std::string> work = roots;
  while (!work.empty()) {
    std::string hex = work.back();
    work.pop_back();
    const char *algo = algo_of_hex(hex.c_str());
    if (algo == nullptr || !r->kept.insert(hex).second) continue;
    std::string body;
    int got = read_body(full(root, place_of(REG_AT_MANIFEST, r->name, hex)), &body);
    if (got < 0) {
      failed(place_of(REG_AT_MANIFEST, r->name, hex).c_str(), "manifest cannot be read");
      s_mark_failed = 1;
      continue;
    }
    if (got == 1) {
      std::set<std::string> children, blobs;
      scan_body(body, &blobs, &children);
      for (const std::string &b : blobs) r->blobs.add(b);
      for (const std::string &c : children) work.push_back(c.substr(7));
    }
    std::string refs = full(root, place_of(REG_AT_REFERRER_SUBJECT, r->name, hex));
    if (sorted_names(refs.c_str(), &names) == 0) {
      for (const std::string &n : names)
        if (algo_of_hex(n.c_str()) != nullptr) work.push_back(n);
    }
  }
  r->blobs.seal();
}

// ---- sweep ----

// With --untagged: the revision links of manifests the repository does not
// keep, when older than the cutoff.
void sweep_revisions(const char *root, repo_mark *r) {
  for (const std::string &h : r->revs) {
    if (r->kept.count(h) != 0) continue;
    const std::string dir = place_of(REG_AT_REVISION, r->name, h);
    const std::string lrel = place_of(REG_AT_REVISION_LINK, r->name, h);
    const std::string path = full(root, lrel);
    entry_kind kind;
    int64_t size = 0;
    int64_t mt = mtime_of(path, &kind, &size);
    if (kind != KIND_FILE || mt >= cutoff()) continue;
    if (s_dry) {
      s_dry_gone.insert(path);
    } else if (plat_remove(path.c_str()) != 0) {
      if (errno != ENOENT) failed(lrel.c_str(), "cannot remove");
      continue;
    }
    report_removal(s_dry, "revision", lrel.c_str(), size);
    s_done.revisions++;
    prune_dirs(root, {dir});
  }
}

// One manifest body no revision link names, and its media type; the
// caller holds the repository's lock, so no PUT or DELETE is half done.
void sweep_body(const char *root, const std::string &name, const std::string &hex,
                const std::string &revlink) {
  const std::string brel = place_of(REG_AT_MANIFEST, name, hex);
  const std::string body = full(root, brel);
  const std::string ct = full(root, place_of(REG_AT_MANIFEST_TYPE, name, hex));
  entry_kind kind, ct_kind;
  int64_t size = 0, ct_size = 0;
  int64_t mt = mtime_of(body, &kind, &size);
  int64_t ct_mt = mtime_of(ct, &ct_kind, &ct_size);
  if (kind != KIND_FILE || present(revlink)) return;
  const int64_t cut = cutoff();
  if (mt >= cut || (ct_kind != KIND_ABSENT && ct_mt >= cut)) return;
  if (s_dry) {
    s_dry_gone.insert(body);
  } else {
    // The body first: a body never stays without its media type.
    if (plat_remove(body.c_str()) != 0) {
      if (errno != ENOENT) failed(brel.c_str(), "cannot remove");
      return;
    }
    reg_repository_counted(name.c_str(), 0, -1);
    if (ct_kind != KIND_ABSENT && plat_remove(ct.c_str()) != 0 && errno != ENOENT)
      failed((brel + ".ct").c_str(), "cannot remove");
  }
  report_removal(s_dry, "manifest", brel.c_str(), size + ct_size);
  s_done.manifests++;
  s_done.bytes += size + ct_size;
}

// Manifest bodies and referrer records of one repository.
void sweep_manifests(const char *root, const repo_mark &r) {
  const std::string mrel = place_of(REG_AT_MANIFESTS, r.name);
  std::vector<std::string> names, subjects, records;
  if (sorted_names(full(root, mrel).c_str(), &names) != 0) return;
  const int64_t swept = s_done.manifests;
  for (const std::string &n : names) {
    const char *algo = algo_of_hex(n.c_str());
    if (algo == nullptr || r.kept.count(n) != 0) continue;
    const std::string revlink = full(root, place_of(REG_AT_REVISION_LINK, r.name, n));
    if (present(revlink)) continue;
    sweep_body(root, r.name, n, revlink);
  }
  // The bodies' removal is flushed before the sweep of blobs: a crash of the
  // machine must not bring back a body whose blobs are gone.
  if (!s_dry && s_done.manifests != swept && reg_storage_durable() &&
      plat_fsync_dir(full(root, mrel).c_str()) != 0)
    failed(mrel.c_str(), "cannot flush");
  // A referrer record is listed only while its referrer is stored; one whose
  // referrer went (deleted, or swept above) is dead weight.
  for (const char *algo : kAlgos) {
    const std::string arel = place_of(REG_AT_REFERRER_AREA, r.name, algo);
    if (sorted_names(full(root, arel).c_str(), &subjects) != 0) continue;
    for (const std::string &s : subjects) {
      const std::string srel = arel + "/" + s;
      if (sorted_names(full(root, srel).c_str(), &records) != 0) continue;
      for (const std::string &rec : records) {
        if (algo_of_hex(rec.c_str()) == nullptr) continue;
        if (present(full(root, place_of(REG_AT_MANIFEST, r.name, rec)))) continue;
        const std::string rrel = srel + "/" + rec;
        const std::string path = full(root, rrel);
        entry_kind kind;
        int64_t size = 0;
        int64_t mt = mtime_of(path, &kind, &size);
        if (kind != KIND_FILE || mt >= cutoff()) continue;
        if (!s_dry && plat_remove(path.c_str()) != 0) {
          if (errno != ENOENT) failed(rrel.c_str(), "cannot remove");
          continue;
        }
        report_removal(s_dry, "referrer", rrel.c_str(), size);
        s_done.referrers++;
      }
      prune_dirs(root, {srel});
    }
  }
}

std::string blob_rel_of(const std::string &digest) {
  return place_of(REG_AT_BLOB, "", digest);
}

// The blob links of one repository that its kept manifests do not name:
// removed when older than the cutoff, else noted in s_linked.
void sweep_links(const char *root, const repo_mark &r) {
  std::vector<std::string> names;
  digest_set kept;
  for (const char *algo : kAlgos) {
    const std::string arel = place_of(REG_AT_BLOB_LINK_AREA, r.name, algo);
    const std::string adir = full(root, arel);
    if (sorted_names(adir.c_str(), &names) != 0) {
      if (path_kind(adir.c_str(), nullptr) == KIND_DIR) {
        failed(arel.c_str(), "cannot be listed; no blob removed");
        std::lock_guard<std::mutex> hold(s_mutex);
        s_links_unread = 1;
      }
      continue;
    }
    for (const std::string &h : names) {
      const char *of = algo_of_hex(h.c_str());
      if (of == nullptr || strcmp(of, algo) != 0) continue;
      const std::string digest = std::string(algo) + ":" + h;
      if (r.blobs.has(digest)) continue;
      const std::string lrel = place_of(REG_AT_BLOB_LINK, r.name, digest);
      const std::string path = full(root, lrel);
      entry_kind kind;
      int64_t size = 0;
      // A directory without its link yet is a link being made: kept.
      if (mtime_of(path, &kind, &size) >= cutoff() || kind == KIND_ABSENT) {
        kept.add(digest);
        continue;
      }
      // Judged again under the blob's lock, which a writer holds while it
      // touches the link.
      FILE *lock = nullptr;
      if (reg_lock_blob(digest.c_str(), 1, &lock) < 0) {
        failed(blob_rel_of(digest).c_str(), "cannot lock");
        kept.add(digest);
        continue;
      }
      int64_t mt = mtime_of(path, &kind, &size);
      bool go = kind != KIND_ABSENT && mt < cutoff();
      if (go && !s_dry && plat_remove(path.c_str()) != 0) {
        if (errno != ENOENT) failed(lrel.c_str(), "cannot remove");
        go = false;
      }
      // The directory goes under the lock too: a writer holding it may be
      // about to write a new link there.
      if (go) prune_dirs(root, {place_of(REG_AT_BLOB_LINK_DIR, r.name, digest)});
      // Then the repository's name in the blob's record.
      if (go && !s_dry && reg_blob_refs_prune(digest.c_str(), nullptr) != 0)
        failed(place_of(REG_AT_BLOB_REFS_FILE, "", digest).c_str(), "cannot be pruned");
      reg_unlock(lock);
      if (!go) {
        kept.add(digest);
        continue;
      }
      std::lock_guard<std::mutex> hold(s_mutex);
      if (s_dry) s_dry_gone.insert(path);
      report_removal(s_dry, "link", lrel.c_str(), size);
      s_done.links++;
    }
  }
  std::lock_guard<std::mutex> hold(s_mutex);
  s_linked.add_all(kept);
}

// Every blob one of `repos` links, by digest (a directory without its link
// file yet counts, so a link being made is never missed). -1 when a
// repository's links cannot be listed.
int linked_set(const char *root, const std::vector<std::string> &repos,
               std::set<std::string> *linked) {
  std::vector<std::string> names;
  for (const std::string &repo : repos) {
    for (const char *algo : kAlgos) {
      const std::string dir = full(root, place_of(REG_AT_BLOB_LINK_AREA, repo, algo));
      if (sorted_names(dir.c_str(), &names) != 0) {
        if (path_kind(dir.c_str(), nullptr) == KIND_DIR) return -1;
        continue;
      }
      for (const std::string &h : names) linked->insert(std::string(algo) + ":" + h);
    }
  }
  return 0;
}

// A blob whose lock gc holds.
struct locked_blob {
  std::string digest;
  FILE *lock;
};

// What a blob's record says under its lock: 1 when a repository it names
// links the blob (its link file or directory is there), 0 when none does,
// -1 when the record cannot be read. The record's lock stays held in *refs
// (null when the blob has none) for the removal of the record with the blob.
int linked_by_record(const char *root, const std::string &digest, FILE **refs) {
  *refs = nullptr;
  const int got = reg_lock_blob_refs(digest.c_str(), refs);
  if (got < 0) return -1;
  if (got == REG_LOCK_ABSENT) return 0;
  struct look {
    const char *root;
    const std::string *digest;
  } at = {root, &digest};
  const int found = reg_blob_refs_each(
      digest.c_str(), *refs,
      [](const char *name, void *arg) {
        const look *l = static_cast<const look *>(arg);
        for (reg_place p : {REG_AT_BLOB_LINK, REG_AT_BLOB_LINK_DIR}) {
          const std::string path = full(l->root, place_of(p, name, *l->digest));
          if (path.empty()) continue;
          if (s_dry && p == REG_AT_BLOB_LINK && s_dry_gone.count(path) != 0) return 0;
          if (path_kind(path.c_str(), nullptr) != KIND_ABSENT) return 1;
        }
        return 0;
      },
      &at);
  return found < 0 ? -1 : found;
}

// Judges blobs whose locks are held. Links listed by the sweep of the
// links keep their blobs out of here; a link made since names the
// repository in the blob's record first, so each blob's own record tells
// the rest: a blob goes when no repository it names links it and it is
// older than the cutoff. Lets go of every lock.
void judge_locked(const char *root, std::vector<locked_blob> *held) {
  if (held->empty()) return;
  // A repository made since the mark was not swept: its links are listed
  // now, under the locks of the batch (the names of the repositories only
  // are listed again; the links of the others were listed by the sweep).
  std::vector<std::string> repos, fresh;
  std::set<std::string> linked;
  bool listed = list_repositories(REG_WALK_ANY_AREA, &repos) == 0;
  for (const std::string &name : repos)
    if (!std::binary_search(s_known.begin(), s_known.end(), name)) fresh.push_back(name);
  listed = listed && linked_set(root, fresh, &linked) == 0;
  if (!listed) {
    errno = EIO;
    failed(place_of(REG_AT_REPOSITORIES).c_str(), "cannot be listed; no blob removed");
  }
  // The removals wait on the disk: several threads share them, while this
  // one holds every lock of the batch.
  std::atomic<size_t> next{0};
  auto judge = [&]() {
    for (size_t i; (i = next++) < held->size();) {
      const locked_blob &b = (*held)[i];
      const std::string rel = blob_rel_of(b.digest);
      const std::string path = full(root, rel);
      entry_kind kind;
      int64_t size = 0;
      int64_t mt = mtime_of(path, &kind, &size);
      bool go = listed && linked.count(b.digest) == 0 && kind == KIND_FILE && mt < cutoff();
      FILE *refs = nullptr;
      if (go) {
        const int by_record = linked_by_record(root, b.digest, &refs);
        if (by_record < 0) failed(place_of(REG_AT_BLOB_REFS_FILE, "", b.digest).c_str(),
                                  "cannot be read; blob kept");
        go = by_record == 0;
      }
      if (go && !s_dry && reg_blob_remove_counted(b.digest.c_str()) != 0) {
        failed(rel.c_str(), "cannot remove");
        go = false;
      }
      // The record goes after its blob, under both locks.
      if (go && !s_dry && refs != nullptr && reg_blob_refs_remove(b.digest.c_str(), refs) != 0)
        failed(place_of(REG_AT_BLOB_REFS_FILE, "", b.digest).c_str(), "cannot remove");
      reg_unlock(refs);
      if (!go) continue;
      prune_dirs(root, {rel.substr(0, rel.rfind('/'))});
      std::lock_guard<std::mutex> hold(s_mutex);
      report_removal(s_dry, "blob", rel.c_str(), size);
      s_done.blobs++;
      s_done.bytes += size;
    }
  };
  std::vector<std::thread> threads;
  for (size_t t = 1; t < std::min<size_t>(kSweepThreads, held->size()); t++)
    threads.emplace_back(judge);
  judge();
  for (std::thread &t : threads) t.join();
  for (locked_blob &b : *held) reg_unlock(b.lock);
  held->clear();
}

// How many blob locks gc holds at once: their removals share the threads.
constexpr size_t kLockBatch = 512;

// Blob files no kept manifest names and no link listed in the sweep of the
// links names, and older than the cutoff, are judged under their locks in
// batches. A lock another process holds is not waited for while others are
// held (a writer may hold one blob's lock and wait for another's): such a
// blob is judged afterwards on its own.
void sweep_blobs(const char *root) {
  std::vector<std::string> shards, files, candidates, busy;
  for (const char *algo : kAlgos) {
    const std::string arel = place_of(REG_AT_BLOB_AREA, "", algo);
    if (sorted_names(full(root, arel).c_str(), &shards) != 0) continue;
    const size_t digits = strcmp(algo, "sha512") == 0 ? 128 : 64;
    for (const std::string &s : shards) {
      if (!is_hex(s.c_str(), 2)) continue;
      if (sorted_names(full(root, arel + "/" + s).c_str(), &files) != 0) continue;
      for (const std::string &f : files) {
        if (!is_hex(f.c_str(), digits) || f.compare(0, 2, s) != 0) continue;
        const std::string digest = std::string(algo) + ":" + f;
        if (s_reach.has(digest) || s_linked.has(digest)) continue;
        entry_kind kind;
        int64_t size = 0;
        if (mtime_of(full(root, arel + "/" + s + "/" + f), &kind, &size) >= cutoff() ||
            kind != KIND_FILE)
          continue;
        candidates.push_back(digest);
      }
    }
  }
  std::vector<locked_blob> held;
  for (const std::string &digest : candidates) {
    FILE *f = nullptr;
    const int got = reg_lock_blob(digest.c_str(), 0, &f);
    if (got == REG_LOCK_HELD) {
      held.push_back({digest, f});
      if (held.size() >= kLockBatch) judge_locked(root, &held);
      continue;
    }
    if (got == REG_LOCK_BUSY) busy.push_back(digest);
    if (got < 0) failed(blob_rel_of(digest).c_str(), "cannot lock");
  }
  judge_locked(root, &held);
  for (const std::string &digest : busy) {
    FILE *lock = nullptr;
    const int got = reg_lock_blob(digest.c_str(), 1, &lock);
    if (got < 0) failed(blob_rel_of(digest).c_str(), "cannot lock");
    if (got != REG_LOCK_HELD) continue;
    held.push_back({digest, lock});
    judge_locked(root, &held);
  }
}

void usage() {
  fputs("usage: registry-admin gc [--root DIR] [--dry-run] [--grace DURATION] [--untagged]\n",
        stderr);
}

}  // namespace

void report_removal(int dry, const char *what, const char *rel, int64_t bytes) {
  printf("%s %s %s (%lld bytes)\n", dry ? "would remove" : "removed", what, rel,
         static_cast<long long>(bytes));
}

}  // namespace adm

using namespace adm;

extern "C" int adm_gc(int argc, char **argv) {
  const char *root_opt = nullptr;
  int dry = 0, untagged = 0;
  int64_t grace = kDefaultGrace;
  for (int i = 1; i < argc; i++) {
    const char *a = argv[i];
    if (strcmp(a, "--dry-run") == 0) {
      dry = 1;
    } else if (strcmp(a, "--untagged") == 0) {
      untagged = 1;
    } else if (strcmp(a, "--root") == 0 && i + 1 < argc) {
      root_opt = argv[++i];
    } else if (strcmp(a, "--grace") == 0 && i + 1 < argc) {
      if (parse_duration(argv[++i], &grace) != 0) {
        fprintf(stderr, "registry-admin: gc: bad duration: %s\n", argv[i]);
        usage();
        return ADM_EXIT_USAGE;
      }
    } else {
      fprintf(stderr, "registry-admin: gc: unknown argument: %s\n", a);
      usage();
      return ADM_EXIT_USAGE;
    }
  }
  char root[kPathSize];
  if (open_store(root_opt, root) != 0) return ADM_EXIT_USAGE;

  s_dry = dry;
  s_untagged = untagged;
  s_grace_ns = grace * kSecondNs;
  s_t0 = plat_time_ns() - kClockSlackNs;
  s_mark_failed = 0;
  s_errors = 0;
  s_reach.clear();
  s_dry_gone.clear();
  s_linked.clear();
  s_links_unread = 0;
  s_done = {};

  std::vector<std::string> names;
  if (list_repositories(REG_WALK_ANY_AREA, &names) != 0) {
    fprintf(stderr, "registry-admin: gc: the repositories cannot be read\n");
    s_mark_failed = 1;
  }
  s_known = names;
  std::sort(s_known.begin(), s_known.end());
  std::vector<repo_mark> repos(names.size());
  for (size_t i = 0; i < names.size() && !s_mark_failed; i++) {
    repos[i].name = names[i];
    // Under the repository's lock, as every change of its manifests and
    // tags is: the mark sees each of them whole (no index without its
    // children, no body between its write and its revision link). A name
    // no put could have made has no change to wait for.
    FILE *lock = nullptr;
    if (reg_name_valid(names[i].c_str()) == 1 &&
        reg_lock_repository(names[i].c_str(), 1, &lock) != REG_LOCK_HELD) {
      failed(place_of(REG_AT_REPOSITORY, names[i]).c_str(), "cannot be locked");
      s_mark_failed = 1;
      break;
    }
    mark_repository(root, &repos[i]);
    reg_unlock(lock);
  }
  if (s_mark_failed) {
    fprintf(stderr, "registry-admin: gc: the mark is incomplete; nothing was removed\n");
    return ADM_EXIT_DAMAGE;
  }

  // Each repository's manifests under its lock, as at the mark.
  for (repo_mark &r : repos) {
    FILE *lock = nullptr;
    if (reg_name_valid(r.name.c_str()) == 1 &&
        reg_lock_repository(r.name.c_str(), 1, &lock) != REG_LOCK_HELD) {
      failed(("repositories/" + r.name).c_str(), "cannot be locked");
      continue;
    }
    if (untagged) sweep_revisions(root, &r);
    sweep_manifests(root, r);
    reg_unlock(lock);
  }
  // Several threads: removing a link and its directory waits on the disk,
  // and each thread holds one blob's lock at a time. What the blob sweep
  // needs of each repository goes into one set as the repository is done.
  size_t named = 0;
  for (const repo_mark &r : repos) named += r.blobs.size();
  s_reach.reserve(named);
  std::atomic<size_t> next{0};
  auto worker = [&]() {
    for (size_t i; (i = next++) < repos.size();) {
      sweep_links(root, repos[i]);
      std::lock_guard<std::mutex> hold(s_mutex);
      s_reach.add_all(repos[i].blobs);
      repos[i].blobs.clear();
      std::set<std::string>().swap(repos[i].kept);
      std::set<std::string>().swap(repos[i].revs);
    }
  };
  std::vector<std::thread> threads;
  for (size_t t = 0; t < std::min<size_t>(kSweepThreads, repos.size()); t++)
    threads.emplace_back(worker);
  for (std::thread &t : threads) t.join();
  s_reach.seal();
  s_linked.seal();
  if (s_links_unread)
    fprintf(stderr, "registry-admin: gc: some links cannot be listed; no blob was removed\n");
  else
    sweep_blobs(root);
  purge_totals up;
  purge_uploads_run(root, kDefaultUploadAge, dry, &up);

  const int64_t bytes = s_done.bytes + up.bytes;
  printf("summary: %lld links, %lld blobs, %lld manifests, %lld revisions, %lld referrers, "
         "%lld sessions, %lld records, %lld bytes %s\n",
         static_cast<long long>(s_done.links), static_cast<long long>(s_done.blobs),
         static_cast<long long>(s_done.manifests), static_cast<long long>(s_done.revisions),
         static_cast<long long>(s_done.referrers), static_cast<long long>(up.sessions),
         static_cast<long long>(up.records), static_cast<long long>(bytes),
         dry ? "would be reclaimed" : "reclaimed");
  fflush(stdout);
  int64_t errors = s_errors + up.errors;
  if (!dry) {
    const int64_t count = s_done.links + s_done.blobs + s_done.manifests + s_done.revisions +
                          s_done.referrers + up.sessions + up.records;
    reg_run_record rec = {plat_time(), errors == 0 ? 1 : 0, count};
    // A run that cannot be recorded fails: monitoring would otherwise keep
    // showing the last run that could, as if gc still ran.
    if (reg_run_record_write("gc", &rec) != 0) {
      fprintf(stderr, "registry-admin: cannot record the run: %s\n", reg_storage_last_error());
      errors++;
    }
  }
  return errors == 0 ? ADM_EXIT_OK : ADM_EXIT_DAMAGE;
}
