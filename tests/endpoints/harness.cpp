/*
 * Builds the stored files, request environments and expected replies for endpoint tests, and runs
 * one endpoint program against a freshly seeded store. The digest helpers (SHA-256 and SHA-512)
 * turn content into paths relative to the storage root, paired with the bytes each file must hold:
 * blobs, repository links, manifests with their content type and revision link, and referrer
 * records. seed_store writes such pairs below a root, and run starts the program with CGI
 * variables built from a Request. run_case chains these in a new temporary directory, swaps
 * kRootMark for that run's root, and checks the exit code, signal, standard error, standard output
 * and the files left behind. reply, error_reply and page_reply build the CGI replies the tests
 * expect.
 */
#include "harness.h"

#include <gtest/gtest.h>

namespace eptest {

using testsupport::ChildResult;
using testsupport::TempDir;

std::string digest_of(const std::string &content) { return testsupport::sha256_digest(content); }

std::string blob_file(const std::string &content) {
  return testsupport::blob_rel(digest_of(content));
}

std::pair<std::string, std::string> link_file(const std::string &repo, const std::string &content,
                                              bool sha512) {
  // The pair is the link's relative path and its content, the full prefixed digest; `sha512` picks
  // which algorithm names it.
  const std::string d = sha512 ? digest512_of(content) : digest_of(content);
  return {testsupport::link_rel(repo, d), d};
}

std::vector<std::pair<std::string, std::string>> link_files(
    const std::string &repo, const std::vector<std::string> &contents) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto &c : contents) out.push_back(link_file(repo, c));
  return out;
}

std::string owner_file(const std::string &repo, const std::string &id) {
  return "repositories/" + repo + "/_uploads/" + id + "/startedat";
}

std::string digest512_of(const std::string &content) {
  return testsupport::sha512_digest(content);
}

std::string blob_file512(const std::string &content) {
  return testsupport::blob_rel(digest512_of(content));
}

std::vector<std::pair<std::string, std::string>> manifest_files512(const std::string &repo,
                                                                   const std::string &body,
                                                                   const std::string &type) {
  const std::string d = digest512_of(body);
  // Both prefixes, "sha256:" and "sha512:", are seven characters, so this leaves only the hex
  // digits that name the files.
  const std::string hex = d.substr(7);
  const std::string m = "repositories/" + repo + "/_manifests/";
  // Unlike manifest_files there is no tag link, so this manifest can only be reached by its
  // digest.
  return {{m + hex, body}, {m + hex + ".ct", type}, {m + "revisions/sha512/" + hex + "/link", d}};
}

std::vector<std::pair<std::string, std::string>> manifest_files(const std::string &repo,
                                                                const std::string &tag,
                                                                const std::string &body,
                                                                const std::string &type) {
  const std::string d = digest_of(body);
  const std::string hex = d.substr(7);
  const std::string m = "repositories/" + repo + "/_manifests/";
  std::vector<std::pair<std::string, std::string>> files = {
      {m + hex, body},
      {m + hex + ".ct", type},
      {m + "revisions/sha256/" + hex + "/link", d},
  };
  // An empty tag leaves the manifest untagged, with just the body, the type and the revision link.
  if (!tag.empty()) files.push_back({m + "tags/" + tag + "/current/link", d});
  return files;
}

std::string manifest_json(const std::string &config, const std::vector<std::string> &layers) {
  // The config descriptor carries the SHA-256 digest and byte size of `config` itself, so the
  // matching blob must be seeded with exactly that content.
  std::string s =
      R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
      R"("config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":")" +
      digest_of(config) + R"(","size":)" + std::to_string(config.size()) + R"(},"layers":[)";
  for (size_t i = 0; i < layers.size(); i++) {
    // A comma goes only before the second and later entries, which keeps the array valid JSON; no
    // layers gives "layers":[].
    if (i) s += ",";
    s += R"({"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip","digest":")" +
         digest_of(layers[i]) + R"(","size":)" + std::to_string(layers[i].size()) + "}";
  }
  return s + "]}";
}

std::string index_json(const std::vector<std::string> &manifests) {
  std::string s =
      R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[)";
  for (size_t i = 0; i < manifests.size(); i++) {
    if (i) s += ",";
    // Each entry's architecture is "a" plus its index ("a0", "a1", …), so platforms differ even
    // when two manifests are equal.
    s += R"({"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":")" +
         digest_of(manifests[i]) + R"(","size":)" + std::to_string(manifests[i].size()) +
         R"(,"platform":{"architecture":"a)" + std::to_string(i) + R"(","os":"linux"}})";
  }
  return s + "]}";
}

std::string referrer_json(const std::string &subject, const std::string &artifact_type,
                          const std::string &annotations) {
  return referrer_json_of(digest_of(subject), subject.size(), artifact_type, annotations);
}

std::string referrer_json_of(const std::string &subject_digest, size_t subject_size,
                             const std::string &artifact_type, const std::string &annotations) {
  std::string s = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)";
  // artifactType is written only when given; `annotations` is pasted in unchanged, so the caller
  // must pass JSON object text.
  if (!artifact_type.empty()) s += R"("artifactType":")" + artifact_type + R"(",)";
  // The config is the empty descriptor: the SHA-256 digest of "{}" with size 2, and no layers.
  s += R"("config":{"mediaType":"application/vnd.oci.empty.v1+json","digest":")" +
       digest_of("{}") + R"(","size":2},"layers":[],)"
       R"("subject":{"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":")" +
       subject_digest + R"(","size":)" + std::to_string(subject_size) + "}";
  if (!annotations.empty()) s += R"(,"annotations":)" + annotations;
  return s + "}";
}

namespace {

// A record's path and descriptor: below the subject's algorithm and hex
// digits, named by the referrer's hex digits (`d`, its digest).
std::pair<std::string, std::string> record_of(const std::string &repo,
                                              const std::string &subject_digest,
                                              const std::string &d, const std::string &body,
                                              const std::string &type,
                                              const std::string &artifact_type,
                                              const std::string &annotations) {
  std::string r = R"({"mediaType":")" + type + R"(","digest":")" + d + R"(","size":)" +
                  std::to_string(body.size());
  if (!artifact_type.empty()) r += R"(,"artifactType":")" + artifact_type + R"(")";
  if (!annotations.empty()) r += R"(,"annotations":)" + annotations;
  r += "}";
  // The first six characters of the subject digest are its algorithm. For subject "sha256:ab…" and
  // referrer "sha512:cd…" the path ends in referrers/sha256/ab…/cd….
  return {"repositories/" + repo + "/_manifests/referrers/" + subject_digest.substr(0, 6) + "/" +
              subject_digest.substr(7) + "/" + d.substr(7),
          r};
}

}  // namespace

std::pair<std::string, std::string> referrer_record(const std::string &repo,
                                                    const std::string &subject_digest,
                                                    const std::string &body,
                                                    const std::string &type,
                                                    const std::string &artifact_type,
                                                    const std::string &annotations) {
  // Only the referrer's own digest is computed here; the subject digest is used as given, whatever
  // its algorithm.
  return record_of(repo, subject_digest, digest_of(body), body, type, artifact_type, annotations);
}

std::pair<std::string, std::string> referrer_record512(const std::string &repo,
                                                       const std::string &subject_digest,
                                                       const std::string &body,
                                                       const std::string &type,
                                                       const std::string &artifact_type,
                                                       const std::string &annotations) {
  return record_of(repo, subject_digest, digest512_of(body), body, type, artifact_type,
                   annotations);
}

void seed_store(const std::string &root, const Seed &seed) {
  // `f` always contains a slash because of the one joined after `root`, so rfind finds the parent
  // directory to create.
  auto put = [&](const std::string &rel, const std::string &content) {
    std::string f = root + "/" + rel;
    testsupport::make_dirs(f.substr(0, f.rfind('/')));
    testsupport::write_all(f, content);
  };
  // Blobs are written first, then `files` in their given order.
  for (const auto &b : seed.blobs) put(blob_file(b), b);
  for (const auto &[rel, content] : seed.files) put(rel, content);
}

ChildResult run(const std::string &program, const std::string &root, const Request &req,
                const std::string &cwd) {
  // The storage root and the request reach the program only through environment variables.
  std::map<std::string, std::string> env = {{"REGISTRY_STORAGE_ROOT", root},
                                            {"REQUEST_METHOD", req.method},
                                            {"PATH_INFO", req.path}};
  // The tables compare standard error with ""; the log lines have a test
  // of their own.
  env["REGISTRY_STORAGE_ERROR_LOG"] = "0";
  // QUERY_STRING and CONTENT_LENGTH are set only when non-empty, so a request without a body has
  // no CONTENT_LENGTH at all rather than "0".
  if (!req.query.empty()) env["QUERY_STRING"] = req.query;
  if (!req.body.empty()) env["CONTENT_LENGTH"] = std::to_string(req.body.size());
  // The case's own variables go in last and override anything above, including the error-log
  // setting that error_log_test turns back on.
  for (const auto &[k, v] : req.env) env[k] = v;
  return testsupport::run_program(std::string(REGISTRY_BIN_DIR) + "/" + program, {}, env,
                                  req.body, cwd);
}

std::string reply(const std::string &status, const std::vector<std::string> &lines,
                  const std::string &body) {
  // Every expected reply starts with the Status line and the API version header; the extra lines
  // follow, then the blank line and the body.
  std::string out = "Status: " + status + "\r\nDocker-Distribution-API-Version: registry/2.0\r\n";
  for (const auto &l : lines) out += l + "\r\n";
  return out + "\r\n" + body;
}

std::string error_reply(int status, const std::string &code, const std::string &message,
                        const std::vector<std::string> &extra) {
  std::string out = "Status: " + std::to_string(status) +
                    "\r\nDocker-Distribution-API-Version: registry/2.0\r\n";
  for (const auto &l : extra) out += l + "\r\n";
  // Extra headers come before Content-Type; the body holds a single error in an errors array and
  // ends with a newline.
  return out + "Content-Type: application/json; charset=utf-8\r\n\r\n"
               "{\"errors\":[{\"code\":\"" + code + "\",\"message\":\"" + message + "\"}]}\n";
}

std::string page_reply(const std::string &doc, const std::string &next_page) {
  std::vector<std::string> lines = {kJsonType};
  // The Link header appears only when a next page is given; the document always gets a trailing
  // newline.
  if (!next_page.empty()) lines.push_back("Link: <" + next_page + ">; rel=\"next\"");
  return reply("200 OK", lines, doc + "\n");
}

// Lets GoogleTest print a Case by its name instead of dumping its bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

std::string case_name(const ::testing::TestParamInfo<Case> &info) { return info.param.name; }

std::string printable(const std::string &s) {
  // Text over 2000 bytes shrinks to a size marker. Elsewhere "\r" becomes visible, and "\n" is
  // written escaped and then as a real newline, so a failure message shows the reply one line at a
  // time.
  if (s.size() > 2000) return "<" + std::to_string(s.size()) + " bytes>";
  std::string out;
  for (char c : s) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n\n";
    else
      out += c;
  }
  return out;
}

void run_case(const std::string &program, const Seed &seed, const Request &req,
              const std::string &want_out_rooted, const std::vector<FileCheck> &checks) {
  TempDir tmp;
  const std::string root = tmp.sub("store");
  testsupport::make_dirs(root);
  testsupport::make_dirs(tmp.sub("cwd"));
  seed_store(root, seed);
  // A variable may name a seeded file below the root (a rules file).
  Request rooted = req;
  // Only a value that starts with kRootMark is rewritten, and only that prefix: with a root of
  // /tmp/x/store, kRootMark followed by "/rules" becomes "/tmp/x/store/rules". sizeof minus one
  // drops the array's terminating NUL.
  for (auto &[k, v] : rooted.env)
    if (v.compare(0, sizeof kRootMark - 1, kRootMark) == 0) v.replace(0, sizeof kRootMark - 1, root);
  ChildResult r = run(program, root, rooted, tmp.sub("cwd"));
  // A reply naming a stored file names it below this run's root.
  std::string want_out = want_out_rooted;
  // The search resumes after the inserted root, so a root that itself contains the mark is not
  // scanned again.
  for (size_t at = want_out.find(kRootMark); at != std::string::npos;
       at = want_out.find(kRootMark, at + root.size())) {
    want_out.replace(at, sizeof kRootMark - 1, root);
  }
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.signal, 0);
  // Standard error must be empty, because run turns the storage-failure line off unless the case
  // sets it.
  EXPECT_EQ(r.err, "");
  // Large outputs are compared with EXPECT_TRUE so the full strings are not printed; the message
  // gives the first 600 escaped bytes and the length of each.
  if (r.out.size() > 2000 || want_out.size() > 2000) {
    EXPECT_TRUE(r.out == want_out) << "got " << printable(r.out.substr(0, 600)) << " ("
                                   << r.out.size() << " bytes), want "
                                   << printable(want_out.substr(0, 600)) << " ("
                                   << want_out.size() << " bytes)";
  } else {
    EXPECT_EQ(printable(r.out), printable(want_out));
  }
  for (const auto &[rel, want] : checks) {
    const std::string f = root + "/" + rel;
    // An empty expectation means the file must be absent; otherwise it must exist and hold exactly
    // the expected bytes.
    if (!want) {
      EXPECT_FALSE(testsupport::exists(f)) << rel << " should not exist";
    } else {
      EXPECT_TRUE(testsupport::exists(f)) << rel << " should exist";
      EXPECT_TRUE(testsupport::read_all(f) == *want) << rel << " holds the wrong bytes";
    }
  }
}

}  // namespace eptest
