// The manifest and index checks behind yyjson (reg_manifest_describe,
// reg_manifest_check_blobs, reg_index_check_manifests) and the puts
// (reg_manifest_put, reg_index_put) into a scratch store: the checks agree
// with the puts, and a body the store accepts reads back byte for byte
// under the SHA-256 of its bytes, by tag and by digest.
//
// Input: the body.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <yyjson.h>

#include "fuzz_check.h"
#include "reg_storage.h"
#include "storage_internal.h"  // operations no program calls
#include "sha256.h"

namespace {

constexpr char kRepo[] = "fuzz/repo";
constexpr char kTag[] = "t";

std::string digest_of(const uint8_t *data, size_t size) {
  sha256_ctx ctx;
  uint8_t sum[32];
  sha256_init(&ctx);
  sha256_update(&ctx, data, size);
  sha256_final(&ctx, sum);
  std::string d = "sha256:";
  static const char hex[] = "0123456789abcdef";
  for (uint8_t b : sum) {
    d += hex[b >> 4];
    d += hex[b & 15];
  }
  return d;
}

// Reads the stored body of `reference` and compares it with the input.
void check_reads_back(const char *reference, const uint8_t *data, size_t size,
                      const std::string &digest, const char *type) {
  int64_t len = -1;
  char ct[REG_TYPE_SIZE], dg[REG_ANY_DIGEST_SIZE];
  FILE *f = reg_manifest_open(kRepo, reference, &len, ct, dg, nullptr, 0);
  FUZZ_CHECK(f != nullptr);
  FUZZ_CHECK(len == static_cast<int64_t>(size));
  std::string got(size + 1, '\0');
  FUZZ_CHECK(fread(got.data(), 1, size + 1, f) == size);
  fclose(f);
  FUZZ_CHECK(memcmp(got.data(), data, size) == 0);
  FUZZ_CHECK(digest == dg);
  FUZZ_CHECK(strcmp(ct, type) == 0);
}

// Puts the body with `put` and, when it is taken, reads it back and removes
// it again, so the store stays small. The result of the put.
int put_and_read(int (*put)(const char *, const char *, const void *, uint64_t, const char *,
                            char *),
                 const uint8_t *data, size_t size, const char *type) {
  char out[REG_DIGEST_SIZE];
  const int r = put(kRepo, kTag, data, size, type, out);
  if (r != 0) {
    // Refused for what the body is, never for a failure of the store.
    const reg_error_class cls = reg_storage_last_error_class();
    FUZZ_CHECK(cls == REG_ERROR_INVALID || cls == REG_ERROR_NOT_FOUND);
    return r;
  }
  const std::string digest = digest_of(data, size);
  FUZZ_CHECK(digest == out);
  check_reads_back(kTag, data, size, digest, type);
  check_reads_back(digest.c_str(), data, size, digest, type);
  FUZZ_CHECK(reg_manifest_delete_all(kRepo, digest.c_str()) == 0);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const std::string root = fuzz::scratch_dir("manifest");
  reg_storage_set_durable(0);
  if (reg_storage_init(root.c_str()) != 0) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // What the body says of itself, checked against a parse of our own.
  char type[REG_TYPE_SIZE];
  memset(type, 'x', sizeof type);
  reg_doc_kind kind = REG_DOC_UNKNOWN;
  const int described = reg_manifest_describe(data, size, type, &kind);
  yyjson_doc *doc = yyjson_read(reinterpret_cast<const char *>(data), size, 0);
  yyjson_val *root = doc != nullptr ? yyjson_doc_get_root(doc) : nullptr;
  const bool object = yyjson_is_obj(root);
  const reg_doc_kind shape = !object ? REG_DOC_UNKNOWN
                             : yyjson_is_arr(yyjson_obj_get(root, "manifests")) ? REG_DOC_INDEX
                             : yyjson_is_obj(yyjson_obj_get(root, "config"))    ? REG_DOC_MANIFEST
                                                                                : REG_DOC_UNKNOWN;
  if (described == 0) {
    FUZZ_CHECK(object);
    FUZZ_CHECK(strlen(type) <= REG_TYPE_MAX);
    yyjson_val *mt = yyjson_obj_get(root, "mediaType");
    FUZZ_CHECK(mt == nullptr ? type[0] == '\0' : strcmp(type, yyjson_get_str(mt)) == 0);
    FUZZ_CHECK(kind == shape);
  } else {
    FUZZ_CHECK(described == -1);
    FUZZ_CHECK(type[0] == 'x');
  }
  yyjson_doc_free(doc);

  // The blob check and the put agree on what an image manifest is. The
  // scratch store holds no blobs, so every manifest misses its config.
  char missing[REG_DIGEST_SIZE];
  const int blobs = reg_manifest_check_blobs(data, size, missing);
  FUZZ_CHECK(blobs == -1 || blobs == 1);
  if (blobs == 1) FUZZ_CHECK(reg_digest_valid(missing));
  const int put = put_and_read(reg_manifest_put, data, size, "application/vnd.oci.image.manifest.v1+json");
  FUZZ_CHECK((put == 0) == (blobs == 1));
  // The body's own mediaType is not the put's business (the endpoint
  // refuses a bad one before it puts); its shape is.
  // A body with both a "manifests" array and a "config" says it is an index.
  if (put == 0) FUZZ_CHECK(shape == REG_DOC_MANIFEST || shape == REG_DOC_INDEX);

  // Likewise the index check and the index put: with no manifest stored,
  // only an index naming none goes in.
  const int listed = reg_index_check_manifests(kRepo, data, size, missing);
  FUZZ_CHECK(listed >= -1 && listed <= 1);
  if (listed == 1) FUZZ_CHECK(reg_digest_valid(missing));
  const int iput = put_and_read(reg_index_put, data, size, "application/vnd.oci.image.index.v1+json");
  FUZZ_CHECK((iput == 0) == (listed == 0));
  if (iput == 0) FUZZ_CHECK(shape == REG_DOC_INDEX);
  return 0;
}
