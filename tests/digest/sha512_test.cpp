// The SHA-512 engine against the FIPS 180-4 examples and against OpenSSL,
// on each of its compression functions, and the two compression functions
// against each other.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "sha512.h"
#include "sha512_engine.h"
#include "support.h"

namespace {

// sha512_file's read size (sha512.h).
constexpr size_t kFilePiece = 256 * 1024;

std::string to_digest(const uint8_t md[64]) {
  static const char hex[] = "0123456789abcdef";
  std::string s = "sha512:";
  for (int i = 0; i < 64; i++) {
    s += hex[md[i] >> 4];
    s += hex[md[i] & 15];
  }
  return s;
}

// OpenSSL's SHA-512, independent of the engine under test.
std::string openssl_sha512(const std::string &data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha512(), nullptr);
  EXPECT_EQ(len, 64u);
  return to_digest(md);
}

// Hashes `msg` handed to sha512_update in pieces of the given sizes (the
// last piece takes whatever is left).
std::string hash_pieces(const std::string &msg, const std::vector<size_t> &pieces = {}) {
  sha512_ctx ctx;
  sha512_init(&ctx);
  size_t off = 0;
  for (size_t n : pieces) {
    if (n > msg.size() - off) n = msg.size() - off;
    sha512_update(&ctx, msg.data() + off, n);
    off += n;
  }
  sha512_update(&ctx, msg.data() + off, msg.size() - off);
  uint8_t md[64];
  sha512_final(&ctx, md);
  return to_digest(md);
}

std::string hash_bytewise(const std::string &msg) {
  sha512_ctx ctx;
  sha512_init(&ctx);
  for (char c : msg) sha512_update(&ctx, &c, 1);
  uint8_t md[64];
  sha512_final(&ctx, md);
  return to_digest(md);
}

// Bytes that differ from position to position and from block to block.
std::string pattern(size_t n, unsigned salt = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = (char)((i * 131 + (i >> 8) * 7 + salt) & 0xff);
  return s;
}

// Random pieces for a message of `len` bytes: short ones inside a block,
// whole numbers of blocks (1 to 9), and long random ones, at most
// `max_pieces` of them.
std::vector<size_t> random_pieces(std::mt19937_64 &rng, size_t len, size_t max_pieces) {
  std::vector<size_t> pieces;
  for (size_t left = len; left > 0 && pieces.size() < max_pieces;) {
    size_t n;
    switch (rng() % 4) {
      case 0: n = rng() % 128; break;
      case 1: n = 128 * (1 + rng() % 9); break;
      default: n = rng() % (left + 1); break;
    }
    pieces.push_back(n);
    left -= n < left ? n : left;
  }
  return pieces;
}

std::string random_message(std::mt19937_64 &rng, size_t len) {
  std::string msg(len, '\0');
  for (auto &c : msg) c = (char)rng();
  return msg;
}

bool cpu_has_avx2() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
#else
  return false;
#endif
}

// Every case runs once per compression function; the AVX2 run is skipped
// where this build or CPU lacks it.
class Sha512 : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    sha512_force_portable(GetParam() == "portable");
    if (GetParam() != sha512_engine_name()) GTEST_SKIP() << GetParam() << " is not available here";
  }
  void TearDown() override { sha512_force_portable(0); }
};

class Sha512File : public Sha512 {};

std::string engine_param_name(const ::testing::TestParamInfo<std::string> &info) {
  return info.param == "avx2" ? "Avx2" : "Portable";
}

INSTANTIATE_TEST_SUITE_P(Engines, Sha512, ::testing::Values("portable", "avx2"), engine_param_name);
INSTANTIATE_TEST_SUITE_P(Engines, Sha512File, ::testing::Values("portable", "avx2"),
                         engine_param_name);

TEST_P(Sha512, FipsExamplesGiveTheStandardDigests) {
  struct Case {
    std::string msg;
    const char *digest;
  };
  const Case cases[] = {
      {"abc",
       "sha512:ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      // 896 bits: the length field no longer fits, a second block follows.
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrs"
       "mnopqrstnopqrstu",
       "sha512:8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
       "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
      {std::string(1000000, 'a'),
       "sha512:e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
       "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
      {"",
       "sha512:cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
       "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("length " + std::to_string(c.msg.size()));
    EXPECT_EQ(hash_pieces(c.msg), c.digest);
    EXPECT_EQ(hash_bytewise(c.msg), c.digest);
  }
}

// Lengths around the padding boundaries: 111 bytes still fit the 16-byte
// length field into the last block, 112 need a second padding block, 127,
// 128 and 129 cross into the next block, and the same again one block on;
// then runs of several whole blocks with and without a partial one.
TEST_P(Sha512, LengthsAroundTheBlockBoundaryMatchOpenSsl) {
  for (size_t n : {0, 1, 111, 112, 113, 127, 128, 129, 239, 240, 255, 256, 257, 383, 384, 512,
                   640, 1023, 1024, 1025, 1152, 2048 + 111}) {
    SCOPED_TRACE("length " + std::to_string(n));
    const std::string msg = pattern(n);
    const std::string want = openssl_sha512(msg);
    EXPECT_EQ(hash_pieces(msg), want);
    EXPECT_EQ(hash_bytewise(msg), want);
  }
}

TEST_P(Sha512, EmptyUpdatesChangeNothing) {
  sha512_ctx ctx;
  sha512_init(&ctx);
  sha512_update(&ctx, nullptr, 0);
  sha512_update(&ctx, "ab", 2);
  sha512_update(&ctx, nullptr, 0);
  sha512_update(&ctx, "c", 1);
  uint8_t md[64];
  sha512_final(&ctx, md);
  EXPECT_EQ(to_digest(md), openssl_sha512("abc"));
}

TEST_P(Sha512, RandomMessagesAndSplitsMatchOpenSsl) {
  const uint64_t seed = 0x5eed5120;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  const size_t max_len = 4u << 20;
  for (int round = 0; round < 60; round++) {
    // Half the lengths small (padding and block edges), half up to 4 MiB.
    const size_t len = round % 2 ? rng() % 1200 : rng() % (max_len + 1);
    const std::string msg = random_message(rng, len);
    const std::vector<size_t> pieces = random_pieces(rng, len, 40);
    SCOPED_TRACE("round " + std::to_string(round) + " length " + std::to_string(len));
    ASSERT_EQ(hash_pieces(msg, pieces), openssl_sha512(msg));
  }
}

TEST_P(Sha512File, FilesAcrossTheReadPieceMatchOpenSsl) {
  testsupport::TempDir dir;
  for (size_t n : {(size_t)0, (size_t)1, (size_t)111, (size_t)112, kFilePiece - 1, kFilePiece,
                   kFilePiece + 1, 3 * kFilePiece + 100}) {
    SCOPED_TRACE("file of " + std::to_string(n) + " bytes");
    const std::string data = pattern(n, (unsigned)n);
    const std::string path = dir.sub("f" + std::to_string(n));
    testsupport::write_all(path, data);
    uint8_t md[64];
    ASSERT_EQ(sha512_file(path.c_str(), md), 0);
    EXPECT_EQ(to_digest(md), openssl_sha512(data));
  }
}

TEST_P(Sha512File, BackslashesSeparateDirectories) {
  testsupport::TempDir dir;
  testsupport::make_dirs(dir.sub("a/b"));
  testsupport::write_all(dir.sub("a/b/blob"), "abc");
  const std::string path = dir.path() + "\\a\\b\\blob";
  uint8_t md[64];
  ASSERT_EQ(sha512_file(path.c_str(), md), 0);
  EXPECT_EQ(to_digest(md), openssl_sha512("abc"));
}

TEST_P(Sha512File, UnreadablePathsFailAndLeaveTheOutputUntouched) {
  testsupport::TempDir dir;
  testsupport::make_dirs(dir.sub("subdir"));
  // A missing file cannot be opened; a directory opens but cannot be read.
  for (const std::string &path : {dir.sub("missing"), dir.sub("no/such/dir/file"), dir.sub("subdir")}) {
    SCOPED_TRACE(path);
    uint8_t md[64];
    memset(md, 0xa5, sizeof md);
    EXPECT_EQ(sha512_file(path.c_str(), md), -1);
    for (uint8_t b : md) ASSERT_EQ(b, 0xa5);
  }
}

TEST(Sha512Engines, BothCompressionFunctionsAgree) {
  sha512_force_portable(0);
  if (std::string(sha512_engine_name()) != "avx2") GTEST_SKIP() << "no AVX2 here";
  const uint64_t seed = 0xd16e5712;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  // Every length up to ten blocks, then random lengths up to 2 MiB; split
  // points fall inside blocks, on block edges and at odd addresses.
  for (int round = 0; round < 1400; round++) {
    const size_t len = round < 1290 ? (size_t)round : rng() % ((2u << 20) + 1);
    const std::string msg = random_message(rng, len);
    const std::vector<size_t> pieces = random_pieces(rng, len, 64);
    sha512_force_portable(1);
    const std::string portable = hash_pieces(msg, pieces);
    sha512_force_portable(0);
    const std::string avx2 = hash_pieces(msg, pieces);
    SCOPED_TRACE("round " + std::to_string(round) + " length " + std::to_string(len));
    ASSERT_EQ(portable, avx2);
    if (round % 50 == 0) {
      ASSERT_EQ(portable, openssl_sha512(msg));
    }
  }
  sha512_force_portable(0);
}

// The environment variable, read when the choice is made, forces the
// portable code; without it AVX2 is used where the CPU has it. Run in a
// child so that this process's choice stays as it was.
TEST(Sha512Engines, EnvironmentSelectsTheCompressionFunction) {
  const std::string fast = cpu_has_avx2() ? "avx2" : "portable";
  struct Case {
    const char *value;  // "" unsets the variable
    std::string engine;
  };
  const Case cases[] = {{"1", "portable"}, {"yes", "portable"}, {"0", fast}, {"", fast}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("REGISTRY_SHA512_PORTABLE=") + c.value);
    auto r = testsupport::run_in_child(
        [] {
          sha512_force_portable(0);
          const char *name = sha512_engine_name();
          // The choice stays once made, whatever the environment does later.
          unsetenv("REGISTRY_SHA512_PORTABLE");
          uint8_t md[64];
          sha512_ctx ctx;
          sha512_init(&ctx);
          sha512_update(&ctx, "abc", 3);
          sha512_final(&ctx, md);
          printf("%s %s %s", name, sha512_engine_name(), to_digest(md).c_str());
        },
        {{"REGISTRY_SHA512_PORTABLE", c.value}});
    EXPECT_EQ(r.out, c.engine + " " + c.engine + " " + openssl_sha512("abc"));
  }
}

}  // namespace
