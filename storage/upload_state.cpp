// Running digests of upload sessions, kept beside the upload area in
// <root>\upload-state\<id>.<algorithm>, so that the request that finishes a
// session need not read back what earlier requests appended.
//
// A state is only a cache. It is written without a flush, under the
// session's lock, after the session's bytes it describes; it names the
// session file it was taken from (device, file number, modification time)
// and that file's size then, and a checksum covers the whole record. A state
// that is torn, stale (the session grew or was replaced since), of another
// algorithm or of another build's layout is not believed, and the session is
// hashed from its file instead.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "platform.h"
#include "storage_internal.h"

namespace regst {

namespace {

constexpr char kStateMagic[8] = {'R', 'E', 'G', 'U', 'P', 'S', 'T', '1'};
// Written as a number: a record made on a machine of the other byte order
// does not match it.
constexpr uint32_t kByteOrderMark = 0x01020304u;

struct saved_upload_state {
  char magic[8];
  uint32_t byte_order;
  uint32_t form;  // reg_digest_form of the running digest
  int64_t size;   // bytes of the session the digest has absorbed
  uint64_t dev;   // the session file: device, file number, last change
  uint64_t ino;
  int64_t mtime_ns;
  sha256_saved s256;  // the running digest of `form`; the other is zero
  sha512_saved s512;
  uint8_t check[32];  // sha256 of every byte above
};

void record_checksum(const saved_upload_state *st, uint8_t out[32]) {
  sha256_ctx c;
  sha256_init(&c);
  sha256_update(&c, st, offsetof(saved_upload_state, check));
  sha256_final(&c, out);
}

const char *algo_suffix(reg_digest_form form) {
  return form == REG_DIGEST_SHA512 ? "sha512" : "sha256";
}

void state_dir(char *out, size_t size) {
  layout_path(REG_AT_UPLOAD_STATES, nullptr, nullptr, out, size);
}

}  // namespace

void upload_state_path(const char *uuid, reg_digest_form form, char *out, size_t size) {
  char dir[kPathSize];
  state_dir(dir, sizeof dir);
  char name[128];
  snprintf(name, sizeof name, "%s.%s", uuid, algo_suffix(form));
  path_join(out, size, dir, name);
}

int upload_state_load(const char *uuid, FILE *session, reg_digest_form form, digest_ctx *ctx,
                      int64_t *size) {
  if (form != REG_DIGEST_SHA256 && form != REG_DIGEST_SHA512) return -1;
  char path[kPathSize];
  upload_state_path(uuid, form, path, sizeof path);
  FILE *f = plat_fopen(path, "rb");
  if (f == nullptr) return -1;
  saved_upload_state st;
  // One byte more than a record: a longer file is no record either.
  unsigned char raw[sizeof st + 1];
  const size_t n = fread(raw, 1, sizeof raw, f);
  fclose(f);
  if (n != sizeof st) return -1;
  memcpy(&st, raw, sizeof st);
  uint8_t check[32];
  record_checksum(&st, check);
  if (memcmp(check, st.check, sizeof check) != 0) return -1;
  if (memcmp(st.magic, kStateMagic, sizeof kStateMagic) != 0 || st.byte_order != kByteOrderMark ||
      st.form != static_cast<uint32_t>(form))
    return -1;
  uint64_t dev = 0, ino = 0;
  int64_t mtime = 0;
  if (plat_file_identity(session, &dev, &ino, &mtime) != 0) return -1;
  if (dev != st.dev || ino != st.ino || mtime != st.mtime_ns) return -1;
  if (plat_file_length(session) != st.size) return -1;
  digest_ctx c;
  c.form = form;
  if (form == REG_DIGEST_SHA512) {
    if (sha512_restore(&c.s512, &st.s512) != 0 || c.s512.bytelen != static_cast<uint64_t>(st.size))
      return -1;
  } else {
    if (sha256_restore(&c.s256, &st.s256) != 0 ||
        c.s256.bitlen != static_cast<uint64_t>(st.size) * 8)
      return -1;
  }
  *ctx = c;
  *size = st.size;
  return 0;
}

int upload_state_save(const char *uuid, FILE *session, const digest_ctx *ctx, int64_t size) {
  saved_upload_state st;
  memset(&st, 0, sizeof st);
  memcpy(st.magic, kStateMagic, sizeof kStateMagic);
  st.byte_order = kByteOrderMark;
  st.form = static_cast<uint32_t>(ctx->form == REG_DIGEST_SHA512 ? REG_DIGEST_SHA512
                                                                 : REG_DIGEST_SHA256);
  st.size = size;
  if (plat_file_identity(session, &st.dev, &st.ino, &st.mtime_ns) != 0) return -1;
  if (ctx->form == REG_DIGEST_SHA512)
    sha512_save(&ctx->s512, &st.s512);
  else
    sha256_save(&ctx->s256, &st.s256);
  record_checksum(&st, st.check);
  char path[kPathSize];
  upload_state_path(uuid, static_cast<reg_digest_form>(st.form), path, sizeof path);
  if (write_file(path, &st, sizeof st) == 0) return 0;
  // The directory is made when the first state is kept.
  char dir[kPathSize];
  state_dir(dir, sizeof dir);
  if (errno != ENOENT || mkdirs(dir) != 0) return -1;
  return write_file(path, &st, sizeof st);
}

void upload_state_drop(const char *uuid) {
  const reg_digest_form forms[] = {REG_DIGEST_SHA256, REG_DIGEST_SHA512};
  for (reg_digest_form form : forms) {
    char path[kPathSize];
    upload_state_path(uuid, form, path, sizeof path);
    // Looked at first: a session that never kept a state costs no removal.
    if (file_exists(path)) remove_file(path);
  }
}

}  // namespace regst
