// gen_bulk - fills a store with a large amount of content through the
// storage library, for the browsing page's timing runs: no client pushes it.
//
//   gen_bulk <storage root> <repository> <tags> <prefix> <repositories>
//
// <repository> gets <tags> tags (t00000, t00001, ...), each naming a manifest
// of its own; <prefix>000 ... get one tag each. All manifests share one
// config and one layer, linked into every repository as a push links them.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "reg_storage.h"
#include "sha256.h"

namespace {

const char kConfig[] =
    "{\"architecture\":\"amd64\",\"os\":\"linux\",\"rootfs\":{\"type\":\"layers\","
    "\"diff_ids\":[]},\"config\":{}}";
const char kLayer[] = "bulk layer";

int fail(const char *what) {
  fprintf(stderr, "gen_bulk: %s: %s\n", what, reg_storage_last_error());
  return 1;
}

void digest_of(const char *data, size_t len, char *out) {
  char hex[65];
  sha256_hex(data, len, hex);
  snprintf(out, REG_DIGEST_SIZE, "sha256:%s", hex);
}

int store_blob(const char *data, size_t len, char *out_digest) {
  char want[REG_DIGEST_SIZE];
  digest_of(data, len, want);
  char id[REG_UUID_SIZE];
  if (reg_blob_start_upload(id) != 0) return -1;
  if (reg_blob_append_chunk(id, data, len) != 0) return -1;
  return reg_blob_finish_upload(id, want, out_digest);
}

int put(const char *repo, const char *tag, const char *config, const char *layer, int n) {
  if (reg_repo_blob_link(repo, config) != 0 || reg_repo_blob_link(repo, layer) != 0) return -1;
  char body[1024];
  int len = snprintf(body, sizeof body,
                     "{\"schemaVersion\":2,"
                     "\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\","
                     "\"config\":{\"mediaType\":\"application/vnd.oci.image.config.v1+json\","
                     "\"digest\":\"%s\",\"size\":%d},"
                     "\"layers\":[{\"mediaType\":\"application/vnd.oci.image.layer.v1.tar\","
                     "\"digest\":\"%s\",\"size\":%d}],"
                     "\"annotations\":{\"bulk.serial\":\"%d\"}}",
                     config, static_cast<int>(sizeof kConfig - 1), layer,
                     static_cast<int>(sizeof kLayer - 1), n);
  char digest[REG_DIGEST_SIZE];
  return reg_manifest_put(repo, tag, body, static_cast<uint64_t>(len),
                          "application/vnd.oci.image.manifest.v1+json", digest);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: gen_bulk <root> <repository> <tags> <prefix> <repositories>\n");
    return 2;
  }
  const int tags = atoi(argv[3]);
  const int repos = atoi(argv[5]);
  reg_storage_set_durable(0);
  if (reg_storage_init(argv[1]) != 0) return fail("init");
  char config[REG_DIGEST_SIZE], layer[REG_DIGEST_SIZE];
  if (store_blob(kConfig, sizeof kConfig - 1, config) != 0) return fail("config blob");
  if (store_blob(kLayer, sizeof kLayer - 1, layer) != 0) return fail("layer blob");
  for (int i = 0; i < tags; i++) {
    char tag[16];
    snprintf(tag, sizeof tag, "t%05d", i);
    if (put(argv[2], tag, config, layer, i) != 0) return fail(tag);
  }
  for (int i = 0; i < repos; i++) {
    char repo[REG_NAME_SIZE];
    snprintf(repo, sizeof repo, "%s%04d", argv[4], i);
    if (put(repo, "latest", config, layer, i) != 0) return fail(repo);
  }
  return 0;
}
