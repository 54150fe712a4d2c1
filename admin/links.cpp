// registry-admin link-blobs: gives a store made before repositories owned
// their blobs the links its manifests imply.
//
// Every repository's stored image manifests are read; for the config and
// each layer that does not live elsewhere, the repository gets its link to
// the blob (through the store's own operation, under the blob's lock, so it
// is safe while the registry serves). A link already there is left as it is,
// so running the command again changes nothing. A blob a manifest names but
// the store does not hold gets no link; it is counted. When every link could
// be written a store of format 1 is recorded as format 2 (the first step of
// registry-admin upgrade), which tells scripts/run.sh that the store needs
// no second run.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <yyjson.h>

#include "admin.h"
#include "admin_internal.h"
#include "platform.h"
#include "reg_storage.h"

namespace adm {

namespace {

constexpr int64_t kMaxBody = 64 << 20;

struct link_counts {
  int64_t repositories = 0;
  int64_t manifests = 0;
  int64_t written = 0;  // links made now
  int64_t present = 0;  // links that were there already
  int64_t missing = 0;  // blobs named but not stored
  int64_t failed = 0;   // links that could not be written, bodies that could not be read
};

// Links one blob a manifest of `repo` names.
void link_one(const char *repo, const char *digest, link_counts *c) {
  if (digest == nullptr || !is_digest(digest)) return;
  const int linked = reg_repo_blob_linked(repo, digest);
  if (linked == 1) {
    c->present++;
    return;
  }
  if (linked == 0 && reg_repo_blob_link(repo, digest) == 0) {
    c->written++;
    return;
  }
  // Not stored is told by the blob itself: a link directory that cannot be
  // made may fail with a "not found" class too.
  if (linked == 0 && reg_blob_stat(digest, nullptr) == 0) {
    c->missing++;
    printf("missing %s: blob %s is not stored\n", repo, digest);
    return;
  }
  c->failed++;
  printf("failed %s: %s: %s\n", repo, digest, reg_storage_last_error());
}

// Reads the whole file at `path` (at most kMaxBody bytes); false when it
// cannot be read.
bool read_body(const char *path, std::string *out) {
  FILE *f = plat_fopen(path, "rb");
  if (f == nullptr) return false;
  const int64_t size = plat_file_length(f);
  if (size < 0 || size > kMaxBody) {
    plat_fclose(f);
    return false;
  }
  out->resize(static_cast<size_t>(size));
  const size_t got = size > 0 ? fread(&(*out)[0], 1, out->size(), f) : 0;
  plat_fclose(f);
  return got == out->size();
}

// The links one stored body implies: an image manifest's config and the
// layers that live here; an index names manifests, no blobs.
void link_body(const char *repo, const std::string &body, link_counts *c) {
  yyjson_doc *doc = yyjson_read(body.data(), body.size(), 0);
  if (doc == nullptr) return;
  yyjson_val *root = yyjson_doc_get_root(doc);
  yyjson_val *config = yyjson_obj_get(root, "config");
  if (yyjson_is_obj(config)) {
    c->manifests++;
    link_one(repo, yyjson_get_str(yyjson_obj_get(config, "digest")), c);
    yyjson_val *layers = yyjson_obj_get(root, "layers");
    size_t i = 0, n = 0;
    yyjson_val *layer = nullptr;
    yyjson_arr_foreach(layers, i, n, layer) {
      if (!yyjson_is_obj(layer)) continue;
      yyjson_val *type = yyjson_obj_get(layer, "mediaType");
      yyjson_val *urls = yyjson_obj_get(layer, "urls");
      if (reg_layer_lives_elsewhere(yyjson_is_str(type) ? yyjson_get_str(type) : nullptr,
                                    yyjson_is_arr(urls) ? yyjson_arr_size(urls) : 0))
        continue;
      link_one(repo, yyjson_get_str(yyjson_obj_get(layer, "digest")), c);
    }
  }
  yyjson_doc_free(doc);
}

void link_repository(const char *root, const std::string &name, link_counts *c) {
  c->repositories++;
  char rel[kPathSize], dir[kPathSize];
  std::vector<std::string> names;
  if (place_rel(REG_AT_MANIFESTS, name.c_str(), nullptr, rel) != 0 ||
      full_path(root, rel, dir) != 0 || sorted_names(dir, &names) != 0) {
    c->failed++;
    printf("failed %s: its manifests cannot be read\n", name.c_str());
    return;
  }
  for (const std::string &n : names) {
    if (algo_of_hex(n.c_str()) == nullptr) continue;  // bodies only
    char brel[kPathSize], path[kPathSize];
    if (place_rel(REG_AT_MANIFEST, name.c_str(), n.c_str(), brel) != 0 ||
        full_path(root, brel, path) != 0)
      continue;
    if (path_kind(path, nullptr) != KIND_FILE) continue;
    std::string body;
    // A body deleted meanwhile needs no links.
    if (!read_body(path, &body)) continue;
    link_body(name.c_str(), body, c);
  }
}

// Links every repository of the store and prints the summary. 0 when every
// link could be written.
int link_all(const char *root, link_counts *c) {
  std::vector<std::string> names;
  if (list_repositories(REG_WALK_MANIFESTS, &names) != 0) {
    fprintf(stderr, "registry-admin link-blobs: the repositories cannot be read: %s\n",
            reg_storage_last_error());
    c->failed++;
  }
  for (const std::string &name : names) link_repository(root, name, c);
  printf("link-blobs: %lld repositories, %lld image manifests, %lld links written, "
         "%lld already there, %lld blobs not stored, %lld failures\n",
         static_cast<long long>(c->repositories), static_cast<long long>(c->manifests),
         static_cast<long long>(c->written), static_cast<long long>(c->present),
         static_cast<long long>(c->missing), static_cast<long long>(c->failed));
  return c->failed > 0 ? -1 : 0;
}

// Records that every repository has its links: format 2, unless the store
// is of that format or a later one already.
int record_links_done() {
  int format = 0;
  if (reg_storage_format(&format) != 0) return -1;
  return format >= 2 ? 0 : reg_storage_set_format(2);
}

}  // namespace

}  // namespace adm

using namespace adm;

extern "C" int adm_link_blobs(int argc, char **argv) {
  const char *root_opt = nullptr;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--root") == 0 && i + 1 < argc && argv[i + 1][0] != '\0') {
      root_opt = argv[++i];
    } else {
      fprintf(stderr, "usage: registry-admin link-blobs [--root DIR]\n");
      return ADM_EXIT_USAGE;
    }
  }
  char root[kPathSize];
  if (open_store(root_opt, root) != 0) return ADM_EXIT_USAGE;
  link_counts c;
  if (link_all(root, &c) != 0) return ADM_EXIT_DAMAGE;
  if (record_links_done() != 0) {
    fprintf(stderr, "registry-admin link-blobs: cannot record the store's format: %s\n",
            reg_storage_last_error());
    return ADM_EXIT_DAMAGE;
  }
  return ADM_EXIT_OK;
}

extern "C" int adm_upgrade(int argc, char **argv) {
  const char *root_opt = nullptr;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--root") == 0 && i + 1 < argc && argv[i + 1][0] != '\0') {
      root_opt = argv[++i];
    } else {
      fprintf(stderr, "usage: registry-admin upgrade [--root DIR]\n");
      return ADM_EXIT_USAGE;
    }
  }
  char root[kPathSize];
  if (open_store(root_opt, root) != 0) return ADM_EXIT_USAGE;
  int format = 0;
  if (reg_storage_format(&format) != 0) {
    fprintf(stderr, "registry-admin upgrade: %s\n", reg_storage_last_error());
    return ADM_EXIT_DAMAGE;
  }
  const int from = format;
  // Each step brings the store from one format to the next; each is safe
  // while the registry serves and changes nothing when run again.
  if (format < 2) {
    link_counts c;
    if (link_all(root, &c) != 0) {
      fprintf(stderr, "registry-admin upgrade: the store stays at format %d\n", format);
      return ADM_EXIT_DAMAGE;
    }
    format = 2;
  }
  // Each blob's record of the repositories that link it (gc judges a blob
  // by it). A store of the current format without them gets them from its
  // next gc or fsck --repair.
  if (from < REG_FORMAT_CURRENT && reg_blob_refs_complete() == 0) {
    if (build_blob_refs(nullptr) != 0 || reg_blob_refs_set_complete() != 0) {
      fprintf(stderr, "registry-admin upgrade: the links records cannot be written: %s\n",
              reg_storage_last_error());
      return ADM_EXIT_DAMAGE;
    }
  }
  if (from == REG_FORMAT_CURRENT) {
    printf("upgrade: store format %d is current\n", from);
    // A store known by the old marker gets its record too.
    if (reg_storage_set_format(format) != 0) {
      fprintf(stderr, "registry-admin upgrade: %s\n", reg_storage_last_error());
      return ADM_EXIT_DAMAGE;
    }
    return ADM_EXIT_OK;
  }
  if (reg_storage_set_format(format) != 0) {
    fprintf(stderr, "registry-admin upgrade: %s\n", reg_storage_last_error());
    return ADM_EXIT_DAMAGE;
  }
  printf("upgrade: store format %d -> %d\n", from, format);
  return ADM_EXIT_OK;
}

namespace adm {

int build_blob_refs(int64_t *out_named) {
  if (out_named != nullptr) *out_named = 0;
  std::vector<std::string> repos, names;
  const char *root = reg_storage_root();
  if (list_repositories(REG_WALK_ANY_AREA, &repos) != 0) return -1;
  int rc = 0;
  for (const std::string &repo : repos) {
    for (const char *algo : {"sha256", "sha512"}) {
      const std::string area = place_of(REG_AT_BLOB_LINK_AREA, repo, algo);
      char dir[kPathSize];
      if (area.empty() || full_path(root, area.c_str(), dir) != 0) continue;
      if (sorted_names(dir, &names) != 0) {
        if (path_kind(dir, nullptr) == KIND_DIR) rc = -1;
        continue;
      }
      for (const std::string &hex : names) {
        const char *of = algo_of_hex(hex.c_str());
        if (of == nullptr || strcmp(of, algo) != 0) continue;
        const std::string digest = std::string(algo) + ":" + hex;
        if (reg_blob_ref_add(digest.c_str(), repo.c_str()) != 0) {
          fprintf(stderr, "registry-admin: %s\n", reg_storage_last_error());
          rc = -1;
          continue;
        }
        if (out_named != nullptr) (*out_named)++;
      }
    }
  }
  return rc;
}

}  // namespace adm
