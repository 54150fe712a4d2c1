// Command dispatch of registry-admin: argv[1] names the command, and the
// command's operation gets the rest of the command line with its own name
// first. A new command is one more name in the usage text and one more test
// in adm_main.
#include <stdio.h>
#include <string.h>

#include "admin.h"
#include "admin_internal.h"

namespace {

// The same text goes to stdout for help, with success, and to stderr alongside a usage error.
void usage(FILE *out) {
  fputs("usage: registry-admin <command> [options]\n"
        "commands:\n"
        "  fsck [--repair] [--root DIR] [--jobs N]   check the whole store\n"
        "  gc [--root DIR] [--dry-run] [--grace DURATION] [--untagged]\n"
        "                                            remove what no repository reaches\n"
        "  purge-uploads [--root DIR] [--older-than DURATION] [--dry-run]\n"
        "                                            remove abandoned upload sessions\n"
        "  cache-prune [--root DIR] [--upstreams FILE] [--max-size SIZE]\n"
        "              [--max-age DURATION] [--dry-run]\n"
        "                                            bound the pull-through cache\n"
        "  link-blobs [--root DIR]                   link each repository to the blobs\n"
        "                                            its manifests name (older stores)\n"
        "  retain [--root DIR] [--rules FILE] [--dry-run]\n"
        "                                            remove the tags the rules let go\n"
        "  delete-repository NAME [--root DIR] [--dry-run] [--force]\n"
        "                                            remove a repository's tags and manifests\n"
        "  du [PATTERN] [--root DIR]                 bytes each repository and namespace uses\n"
        "  token create|list|revoke ...              machine credentials for tokens\n"
        "  upgrade [--root DIR]                      bring an older store up to date\n"
        "  help                                      this text\n",
        out);
}

}  // namespace

// Returns the command's own exit code. Each command sees its name as argv[0], so its option loop
// starts at index 1.
extern "C" int adm_main(int argc, char **argv) {
  // Running with no command at all is a usage error, and the usage text goes to stderr.
  if (argc < 2) {
    usage(stderr);
    return ADM_EXIT_USAGE;
  }
  const char *cmd = argv[1];
  if (strcmp(cmd, "fsck") == 0) return adm_fsck(argc - 1, argv + 1);
  if (strcmp(cmd, "gc") == 0) return adm_gc(argc - 1, argv + 1);
  if (strcmp(cmd, "purge-uploads") == 0) return adm_purge_uploads(argc - 1, argv + 1);
  if (strcmp(cmd, "cache-prune") == 0) return adm_cache_prune(argc - 1, argv + 1);
  if (strcmp(cmd, "link-blobs") == 0) return adm_link_blobs(argc - 1, argv + 1);
  if (strcmp(cmd, "retain") == 0) return adm_retain(argc - 1, argv + 1);
  if (strcmp(cmd, "delete-repository") == 0) return adm_delete_repository(argc - 1, argv + 1);
  if (strcmp(cmd, "du") == 0) return adm_du(argc - 1, argv + 1);
  if (strcmp(cmd, "token") == 0) return adm_token(argc - 1, argv + 1);
  if (strcmp(cmd, "upgrade") == 0) return adm_upgrade(argc - 1, argv + 1);
  // Three spellings for help. Only this path prints the usage text to stdout and exits with
  // ADM_EXIT_OK.
  if (strcmp(cmd, "help") == 0 || strcmp(cmd, "--help") == 0 || strcmp(cmd, "-h") == 0) {
    usage(stdout);
    return ADM_EXIT_OK;
  }
  // Any other first word names the unknown command first, then prints the full usage text.
  fprintf(stderr, "registry-admin: unknown command: %s\n", cmd);
  usage(stderr);
  return ADM_EXIT_USAGE;
}
