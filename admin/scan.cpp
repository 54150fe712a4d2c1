// What retain, delete-repository and du read of the store: each
// repository's manifests (every one a revision link names, with the blobs,
// children and subject its body names), its tags with the time each was
// last set, and the sizes of blobs.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "admin_internal.h"
#include "scan.h"
#include "yyjson.h"

namespace adm {

namespace {

// The revision walk visits these two algorithm directories in this order. A hex name found in one
// is kept only when algo_of_hex gives that same algorithm.
const char *const kAlgos[] = {"sha256", "sha512"};
// 64 << 20 is 67,108,864 bytes. A body larger than this makes read_manifest return -1, and that
// fails the whole scan.
constexpr int64_t kMaxBody = 64 << 20;
// link_digest reads at most 160 bytes. A longer link file is cut short there, so is_digest rejects
// it and the tag is dropped.
constexpr size_t kLinkRead = 160;

// Skips a descriptor that is not an object, has no string "digest", or holds a string is_digest
// rejects. Duplicates are appended as they come.
void add_digest(yyjson_val *desc, std::vector<std::string> *to) {
  if (!yyjson_is_obj(desc)) return;
  const char *d = yyjson_get_str(yyjson_obj_get(desc, "digest"));
  if (d != nullptr && is_digest(d)) to->push_back(d);
}

void add_all(yyjson_val *arr, std::vector<std::string> *to) {
  size_t i, n;
  yyjson_val *v;
  if (!yyjson_is_arr(arr)) return;
  yyjson_arr_foreach(arr, i, n, v) add_digest(v, to);
}

// Reads the body at `path` into *m. 1 read, 0 absent, -1 unreadable.
int read_manifest(const std::string &path, manifest_info *m) {
  int64_t size = 0;
  // A directory or missing path counts as absent (0), so the caller drops that revision instead of
  // failing.
  if (path_kind(path.c_str(), &size) != KIND_FILE) return 0;
  if (size > kMaxBody) return -1;
  FILE *f = plat_fopen(path.c_str(), "rb");
  // A file that vanished after path_kind is treated as absent; any other open failure is -1.
  if (f == nullptr) return errno == ENOENT ? 0 : -1;
  std::string body(static_cast<size_t>(size), '\0');
  const size_t n = fread(&body[0], 1, body.size(), f);
  plat_fclose(f);
  // The file may have shrunk since its size was taken, so the size and the parse use only the n
  // bytes actually read.
  body.resize(n);
  m->size = static_cast<int64_t>(n);
  yyjson_doc *doc = yyjson_read(body.data(), body.size(), 0);
  // A body that is not JSON still counts as read, with its size but no blobs, children or subject.
  if (doc == nullptr) return 1;  // names nothing
  yyjson_val *top = yyjson_doc_get_root(doc);
  if (yyjson_is_obj(top)) {
    add_all(yyjson_obj_get(top, "manifests"), &m->children);
    add_digest(yyjson_obj_get(top, "config"), &m->blobs);
    add_all(yyjson_obj_get(top, "layers"), &m->blobs);
    add_all(yyjson_obj_get(top, "blobs"), &m->blobs);
    std::vector<std::string> subject;
    add_digest(yyjson_obj_get(top, "subject"), &subject);
    // Only the first valid subject digest is kept.
    if (!subject.empty()) m->subject = subject[0];
  }
  yyjson_doc_free(doc);
  return 1;
}

// The digest a link file holds ("" when none).
std::string link_digest(const std::string &path) {
  FILE *f = plat_fopen(path.c_str(), "rb");
  if (f == nullptr) return std::string();
  char text[kLinkRead + 1];
  size_t n = fread(text, 1, kLinkRead, f);
  plat_fclose(f);
  // The buffer has room for kLinkRead + 1 bytes, so the terminator fits even when all 160 bytes
  // were read.
  text[n] = '\0';
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) text[--n] = '\0';
  return is_digest(text) ? std::string(text) : std::string();
}

}  // namespace

// The caller gets "" rather than a truncated path when rel is empty or full_path fails.
std::string full_of(const char *root, const std::string &rel) {
  char path[kPathSize];
  if (rel.empty() || full_path(root, rel.c_str(), path) != 0) return std::string();
  return path;
}

int scan_repository(const char *root, const std::string &name, repo_scan *out) {
  out->name = name;
  out->manifests.clear();
  out->tags.clear();
  std::vector<std::string> names;
  for (const char *algo : kAlgos) {
    const std::string dir = full_of(root, place_of(REG_AT_REVISION_AREA, name, algo));
    // A revision directory that cannot be listed is skipped only when it is not a directory at
    // all; an unreadable existing one fails the scan.
    if (sorted_names(dir.c_str(), &names) != 0) {
      if (path_kind(dir.c_str(), nullptr) == KIND_DIR) return -1;
      continue;
    }
    for (const std::string &h : names) {
      const char *of = algo_of_hex(h.c_str());
      if (of == nullptr || strcmp(of, algo) != 0) continue;
      // A manifest counts only while its revision link exists.
      if (path_kind(full_of(root, place_of(REG_AT_REVISION_LINK, name, h)).c_str(), nullptr) ==
          KIND_ABSENT)
        continue;
      manifest_info m;
      m.digest = std::string(algo) + ":" + h;
      const int got = read_manifest(full_of(root, place_of(REG_AT_MANIFEST, name, h)), &m);
      if (got < 0) return -1;
      // Keyed by digest, so each manifest appears once; an absent body (0) is left out.
      if (got == 1) out->manifests[m.digest] = m;
    }
  }
  // Tags with the time each link was last written: the store's own rows.
  std::vector<reg_tag_row> rows(256);
  int count = 0, total = 0;
  // The first call asks for 256 rows. When total is larger, the buffer grows to total and the call
  // repeats; for example, total 300 gives a second call with 300 rows. The loop also covers tags
  // added between calls.
  for (;;) {
    if (reg_tag_rows(name.c_str(), REG_TAG_ORDER_NAME, nullptr, nullptr, 0, rows.data(),
                     static_cast<int>(rows.size()), &count, &total) != 0)
      return -1;
    if (total <= static_cast<int>(rows.size())) break;
    rows.resize(static_cast<size_t>(total));
  }
  for (int i = 0; i < count; i++) {
    tag_info t;
    t.tag = rows[static_cast<size_t>(i)].tag;
    t.set_ns = rows[static_cast<size_t>(i)].pushed_ns;
    // The digest comes from the tag's link file. A tag whose link is missing or unreadable yields
    // "" and is skipped.
    t.digest = link_digest(full_of(root, place_of(REG_AT_TAG_LINK, name, t.tag)));
    if (!t.digest.empty()) out->tags.push_back(t);
  }
  return 0;
}

// A blob that is missing or not a regular file is cached as size 0, so later lookups of the same
// digest do not touch the store again.
int64_t blob_size(const char *root, const std::string &digest, std::map<std::string, int64_t> *cache) {
  auto it = cache->find(digest);
  if (it != cache->end()) return it->second;
  int64_t size = 0;
  if (path_kind(full_of(root, place_of(REG_AT_BLOB, "", digest)).c_str(), &size) != KIND_FILE)
    size = 0;
  (*cache)[digest] = size;
  return size;
}

}  // namespace adm
