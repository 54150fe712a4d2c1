/*
 * admin.h - registry-admin, the administration tool of the store.
 *
 * Runs beside a serving registry, as the same user, on the same storage
 * tree: it meets the endpoint programs only in the files. Unlike them it is
 * no CGI program, so it may use threads and the C++ library.
 *
 *   registry-admin <command> [options]
 *
 * Commands (each an adm_<command> operation taking the arguments after the
 * command's name, argv[0] being the command itself):
 *   fsck [--repair] [--root DIR] [--jobs N]   check the whole store
 *   gc [--root DIR] [--dry-run] [--grace DURATION] [--untagged]
 *                                             remove what nothing reaches
 *   purge-uploads [--root DIR] [--older-than DURATION] [--dry-run]
 *                                             remove abandoned upload sessions
 *   cache-prune [--root DIR] [--upstreams FILE] [--max-size SIZE]
 *               [--max-age DURATION] [--dry-run]
 *                                             bound the pull-through cache
 *   link-blobs [--root DIR]                   give each repository the blob
 *                                             links its manifests imply
 *
 * DURATION is digits and a unit: "90s", "10m", "24h", "7d"; a bare number is
 * seconds ("0" included).
 *
 * Storage root, first match wins: --root; REGISTRY_STORAGE_ROOT; the
 * registry front's discovery (./config.json, else ./registry_storage).
 * A root given by --root or REGISTRY_STORAGE_ROOT must already exist.
 *
 * Exit status of every command: ADM_EXIT_OK, ADM_EXIT_DAMAGE when the command
 * found what it looks for (for fsck: damage), ADM_EXIT_USAGE on a bad command
 * line or when the store cannot be opened.
 */
#ifndef REGISTRY_ADMIN_H
#define REGISTRY_ADMIN_H

#ifdef __cplusplus
extern "C" {
#endif

#define ADM_EXIT_OK 0
#define ADM_EXIT_DAMAGE 1
#define ADM_EXIT_USAGE 2

/* token create --name NAME --scope SCOPE... [--expires DURATION] [--file PATH],
 * token list, token revoke NAME: machine credentials the token service
 * (REGISTRY_AUTH=token) takes as the login "token+NAME" with the secret
 * create prints, for those scopes only (admin/tokens.cpp). */
int adm_token(int argc, char **argv);

/* The whole program: picks the command by argv[1] and runs it. */
int adm_main(int argc, char **argv);

/* fsck: checks every blob, manifest, link and upload session of the store,
 * prints each fault and a summary on standard output (progress on a
 * terminal's standard error), and with --repair moves damaged blobs and
 * links that name nothing into <root>/quarantine/<time>/. */
int adm_fsck(int argc, char **argv);

/* gc: marks every manifest and blob a repository keeps (tagged manifests,
 * every revision unless --untagged, index children, referrers of kept
 * manifests, their configs and layers), then removes, when older than the
 * grace (default 1h) and re-checked at the moment of removal: blob links a
 * repository's kept manifests do not name, blob files no repository links,
 * manifest bodies no revision link names (with --untagged, first the
 * revision links of manifests no tag, kept index or kept subject names),
 * dead referrer records, and what purge-uploads removes with its default
 * age. Safe while the registry serves (the argument is in gc.cpp). Prints
 * each removal ("removed blob blobs/sha256/..../... (N bytes)") and a
 * summary with the bytes reclaimed; --dry-run prints what would go
 * ("would remove ...") and removes nothing. ADM_EXIT_DAMAGE when the mark
 * could not read the store (then nothing is removed) or a removal failed. */
int adm_gc(int argc, char **argv);

/* purge-uploads: removes upload sessions last written before the age
 * (default 24h; each under the session's lock, so an append in flight is
 * never cut), then the owner records and digest states of sessions that are
 * gone. Output as gc's; ADM_EXIT_DAMAGE when a removal failed. */
int adm_purge_uploads(int argc, char **argv);

/* cache-prune: the bounds of the pull-through cache (cache_prune.cpp). The
 * repositories below the prefixes of the upstreams file (--upstreams, else
 * REGISTRY_UPSTREAMS_FILE) lose their least recently pulled content first
 * (a manifest named by an index counts as pulled with it, a blob with the
 * latest cached manifest naming it; at one time indexes go before their
 * manifests, manifests before their blobs) while it was pulled longer ago
 * than --max-age (REGISTRY_CACHE_MAX_AGE, a DURATION) or the cache holds
 * more than --max-size bytes (REGISTRY_CACHE_MAX_SIZE; a unit K, M, G or T
 * of 1024s allowed): its manifest bodies and the blobs only cache
 * repositories link. A manifest goes by the store's delete; a blob's cache
 * links go, and its file when no repository links it any more (a blob a
 * pushed repository links keeps its file); nothing pulled since the scan
 * goes. Prints each removal as gc does and a summary with the bytes the
 * cache holds; --dry-run prints what the run would remove. ADM_EXIT_USAGE
 * without a bound or an upstreams file. */
int adm_cache_prune(int argc, char **argv);

/* link-blobs: for a store made before repositories owned their blobs.
 * Links every repository to the config and layers (those that do not live
 * elsewhere) of each image manifest it stores, leaving links already there
 * as they are; prints each blob named but not stored and a summary. When
 * every link could be written a store of format 1 is recorded as format 2
 * (reg_storage_set_format), as `upgrade` does. Safe while the registry
 * serves; running it again changes nothing. ADM_EXIT_DAMAGE when a link
 * could not be written (the format then stays). */
int adm_link_blobs(int argc, char **argv);

/* upgrade: brings a store of an older format (reg_storage_format) up to
 * the current one, step by step (format 2: link-blobs), then records the
 * format; "upgrade: store format 1 -> 2", or "... 2 is current". Safe while
 * the registry serves; running it again changes nothing. A store of a newer
 * format than this version knows is refused (ADM_EXIT_USAGE, as any store
 * that cannot be opened). ADM_EXIT_DAMAGE when a step fails: the format
 * is then left as it was. */
int adm_upgrade(int argc, char **argv);

/* retain: applies the retention lines of the rules file (--rules, else
 * REGISTRY_RULES_FILE; see rules.h): removes the tags they let go (never a
 * protected one) and the manifests only those tags kept, with the index
 * children and referrers nothing kept reaches; prints each removal ("removed
 * tag <name>:<tag> (<digest>)", "removed manifest <name>@<digest> (N
 * bytes)") and a summary with the bytes a gc would then reclaim. Each change
 * is made under the repository's lock after looking again, so it is safe
 * while the registry serves (retain.cpp). --dry-run prints the same lines
 * with "would remove" and removes nothing. A repository left with nothing
 * leaves the catalog. ADM_EXIT_USAGE without a usable rules file;
 * ADM_EXIT_DAMAGE when the store cannot be read (nothing removed) or a
 * removal failed. */
int adm_retain(int argc, char **argv);

/* delete-repository NAME [--dry-run] [--force]: removes every tag, manifest
 * and blob link of the repository, which leaves the catalog; upload
 * sessions in progress go on. A tag the rules file protects refuses the
 * whole command (ADM_EXIT_DAMAGE, nothing removed) unless --force. Output
 * as retain's. */
int adm_delete_repository(int argc, char **argv);

/* du [PATTERN]: in one read of the store, per repository (those PATTERN
 * matches, "*" any run of characters) and per top-level namespace, the
 * bytes referenced (its manifest bodies and the blobs they name, each
 * blob once), unique (named by no other repository or namespace: what
 * deleting it would reclaim) and shared (the rest); then the store's total.
 * Records the namespaces' figures in the store's state area for /metrics. */
int adm_du(int argc, char **argv);

#ifdef __cplusplus
}
#endif

#endif
