// metrics - the store's figures for a monitoring system, one CGI process
// per request.
//
// Serves GET /metrics in the Prometheus text exposition format: every
// figure of the store as a gauge with its HELP and TYPE lines, and, for each
// administration job that recorded a run (gc, fsck, cache-prune), the time, success and
// count of its last run, and the free and whole space of the file system
// holding the store (to alert on before pushes fail), and the figures per
// top-level namespace the last `registry-admin du` recorded, with their age. The store's
// figures come from the counters it keeps as it changes (reg_storage_figures).
#include <stdio.h>
#include <string.h>

#include "access.h"
#include "cache.h"
#include "oci_common.h"
#include "platform.h"
#include "reg_storage.h"
#include "tn_cgi.h"

namespace {

void gauge(const char *name, const char *help, long long value) {
  printf("# HELP %s %s\n# TYPE %s gauge\n%s %lld\n", name, help, name, name, value);
}

// The three gauges of the recorded jobs, each family written once with a
// sample per job that has a record.
void job_gauges() {
  static const char *const kJobs[] = {"gc", "fsck", "cache-prune"};
  constexpr int kJobCount = 3;
  reg_run_record recs[kJobCount];
  bool have[kJobCount] = {false, false, false};
  for (int i = 0; i < kJobCount; i++) have[i] = reg_run_record_read(kJobs[i], &recs[i]) == 0;
  struct family {
    const char *name, *help;
  };
  static const family kFamilies[] = {
      {"registry_last_run_timestamp_seconds", "When the job's last run ended (Unix time)."},
      {"registry_last_run_success", "1 when the job's last run succeeded and found nothing wrong."},
      {"registry_last_run_count", "The job's own figure for its last run (faults found, entries removed)."},
  };
  for (int f = 0; f < 3; f++) {
    printf("# HELP %s %s\n# TYPE %s gauge\n", kFamilies[f].name, kFamilies[f].help,
           kFamilies[f].name);
    for (int i = 0; i < kJobCount; i++) {
      if (!have[i]) continue;
      long long v = f == 0 ? recs[i].time : f == 1 ? recs[i].ok : recs[i].count;
      printf("%s{job=\"%s\"} %lld\n", kFamilies[f].name, kJobs[i], v);
    }
  }
}

// The figures of the last `registry-admin du`, per top-level namespace,
// and how old they are; nothing when du never recorded a run.
void usage_gauges() {
  static reg_usage_row rows[REG_USAGE_MAX];
  int64_t when = 0;
  size_t n = 0;
  if (reg_usage_record_read(&when, rows, REG_USAGE_MAX, &n) != 0) return;
  struct family {
    const char *name, *help;
  };
  static const family kFamilies[] = {
      {"registry_namespace_referenced_bytes",
       "Bytes the namespace's manifests and the blobs they name take, at the last du."},
      {"registry_namespace_unique_bytes",
       "Bytes no other namespace references: what deleting it would reclaim, at the last du."},
      {"registry_namespace_shared_bytes",
       "Bytes the namespace references that others reference too, at the last du."},
  };
  for (int f = 0; f < 3; f++) {
    printf("# HELP %s %s\n# TYPE %s gauge\n", kFamilies[f].name, kFamilies[f].help,
           kFamilies[f].name);
    for (size_t i = 0; i < n; i++) {
      const long long v = f == 0 ? rows[i].referenced : f == 1 ? rows[i].unique : rows[i].shared;
      printf("%s{namespace=\"%s\"} %lld\n", kFamilies[f].name, rows[i].name, v);
    }
  }
  const int64_t age = plat_time() - when;
  gauge("registry_usage_age_seconds", "Seconds since the last du recorded its figures.",
        static_cast<long long>(age > 0 ? age : 0));
}

}  // namespace

int main() {
  const char *method = oci_begin();
  oci_access_require_usable();
  const bool head = strcmp(method, "HEAD") == 0;
  if (strcmp(method, "GET") != 0 && !head)
    oci_send_error(405, "UNSUPPORTED", "Method not allowed for metrics endpoint");
  oci_access_require_figures();
  reg_store_figures f;
  if (reg_storage_figures(&f) != 0) {
    static const oci_storage_replies kFailed = {404, "NAME_UNKNOWN", "repository name not known",
                                                "UNSUPPORTED", "invalid request",
                                                "cannot read statistics"};
    oci_send_storage_error(&kFailed);
  }

  reg_prefix_figures cache;
  if (cache_figures(cgi_env("REGISTRY_UPSTREAMS_FILE", ""), &cache) != 0) {
    fprintf(stderr, "registry: metrics: the cache's figures: %s\n", cache_error());
    oci_send_error(500, "UNKNOWN", "cannot read statistics");
  }
  cgi_header_status(200, "OK");
  cgi_header_ct("text/plain; version=0.0.4; charset=utf-8");
  cgi_headers_end();
  if (head) return 0;
  gauge("registry_repositories", "Repositories in the store.", f.repositories);
  gauge("registry_tags", "Tags over all repositories.", f.tags);
  gauge("registry_manifests", "Stored manifests over all repositories.", f.manifests);
  gauge("registry_blobs", "Blobs in the blob store.", f.blobs);
  gauge("registry_blob_bytes", "Bytes of all blobs.", f.blob_bytes);
  gauge("registry_uploads", "Upload sessions in progress or abandoned.", f.uploads);
  gauge("registry_upload_bytes", "Bytes held by upload sessions.", f.upload_bytes);
  gauge("registry_oldest_upload_age_seconds",
        "Seconds since the least recently written upload session last changed.",
        f.oldest_upload_age);
  gauge("registry_cache_repositories",
        "Repositories below the prefixes of the pull-through cache.", cache.repositories);
  gauge("registry_cache_manifests", "Stored manifests of the cached repositories.",
        cache.manifests);
  gauge("registry_cache_blobs", "Blobs the cached repositories link.", cache.blobs);
  gauge("registry_cache_blob_bytes", "Bytes of the blobs the cached repositories link.",
        cache.blob_bytes);
  uint64_t free_bytes = 0, total_bytes = 0;
  if (oci_storage_space(&free_bytes, &total_bytes) == 0) {
    gauge("registry_storage_free_bytes",
          "Bytes free for the registry on the file system holding the store.",
          static_cast<long long>(free_bytes));
    gauge("registry_storage_size_bytes", "Size of the file system holding the store.",
          static_cast<long long>(total_bytes));
  }
  job_gauges();
  usage_gauges();
  fflush(stdout);
  return 0;
}
