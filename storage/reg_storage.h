/*
 * reg_storage.h - the registry's file-system store.
 *
 * One directory tree below a storage root holds everything: blobs by
 * digest, upload sessions, and per repository its manifests, tags, blob
 * links, session owners and lock. Every path of it is built in one place,
 * the layout (reg_layout_path); programs that walk the tree (the
 * administration tool) take their paths from there.
 *
 * Calling sequence:
 *
 *   1. reg_storage_init(root) once per process (again to move to another
 *      root). It makes the tree's fixed directories and refuses a store of a
 *      later format than this version knows. Nothing else works before it.
 *   2. Any operations below. An operation that changes several files of one
 *      repository takes the repository's lock itself (see "locks"); a
 *      caller never takes a lock around an operation of the store. Programs
 *      that change the tree beside the store (gc, fsck --repair,
 *      purge-uploads) take the same locks through reg_lock_blob,
 *      reg_lock_session and reg_lock_repository, and let go with reg_unlock.
 *   3. On a failure, read why: reg_storage_last_error() (text),
 *      reg_storage_last_error_class() (cause), reg_storage_last_os_error()
 *      (the system's words, when the system reported it).
 *   4. reg_storage_cleanup() when done; the store is not ready afterwards.
 *
 * Error contract:
 *
 *   - int operations give 0 on success and -1 on failure; pointer
 *     operations give null on failure. The queries say otherwise where they
 *     answer a question (reg_blob_exists: 1, 0 or -1; reg_blob_get_size: a
 *     size or -1; reg_lock_*: REG_LOCK_HELD, _ABSENT, _BUSY or -1).
 *   - Every failure records its text and class; a success leaves both as
 *     they were. Every operation tests its arguments for null first, then
 *     that the store is initialised, then the form of names, identifiers
 *     and digests, and refuses bad input before it touches a file: a
 *     refusal changes nothing.
 *   - Blobs, manifest bodies, links and records are published through a
 *     temporary file and a rename, so a reader sees each old or new, never
 *     a part; what an operation reported as stored survives a crash (see
 *     reg_storage_set_durable).
 *
 * Forms: a digest is "sha256:" and 64 lowercase hex digits (71 characters,
 * 72-byte buffers); an upload id is 36 lowercase hex digits and hyphens in
 * groups 8-4-4-4-12 (37-byte buffers); a repository name is 1 to 255 bytes of
 * ASCII letters, digits, "-", "_", ".", "/" and backslash, without "..";
 * a reference is a digest when it begins with "sha256:", else a tag. A tag
 * is [A-Za-z0-9_] followed by at most 127 of [A-Za-z0-9._-]: the manifest
 * operations refuse any other non-empty tag with "invalid tag: <tag>"
 * before they touch a file, so no tag reaches outside its own directory.
 * The operations the first programs were written against (reg_blob_exists,
 * reg_blob_get_size, reg_blob_get_filepath, reg_blob_delete,
 * reg_blob_finish_upload, reg_manifest_put, reg_manifest_get,
 * reg_manifest_delete) keep to sha256 digests; the others take sha512
 * digests too ("sha512:" and 128 lowercase hex digits, 136-byte buffers,
 * REG_ANY_DIGEST_SIZE), as each one says.
 *
 * Ownership: the texts returned by reg_storage_last_error, reg_manifest_get,
 * reg_tags_list_json, reg_catalog_json, reg_tags_page_json,
 * reg_catalog_page_json and reg_storage_get_stats_json are borrowed. All but
 * the first share one 1 MiB result buffer: each call overwrites what the
 * previous one returned. Copy what you keep.
 *
 * Not thread-safe (process-wide state). Processes may share one tree.
 */
#ifndef REG_STORAGE_H
#define REG_STORAGE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- forms, limits and buffer sizes ---------------------------------------- */

#define REG_PATH_SIZE 4096  /* every path buffer of the store */
#define REG_NAME_MAX 255    /* a repository name, in bytes */
#define REG_NAME_SIZE 256   /* a repository name and its NUL */
#define REG_TAG_MAX 128     /* a tag, in bytes */
#define REG_DIGEST_LEN 71   /* "sha256:" and 64 lowercase hex digits */
#define REG_DIGEST_SIZE 72  /* a digest string and its NUL */
#define REG_UUID_SIZE 37    /* an upload id (36 characters) and its NUL */
#define REG_TYPE_SIZE 128   /* callers' media type buffers */
#define REG_TYPE_MAX 126    /* the longest media type that reads back whole */

/* 1 for an ASCII letter or digit (no locale): the letter-and-digit class of
 * every name, tag and component rule of the registry. */
int reg_ascii_alnum(int c);
/* Digests of every supported algorithm: "sha256:" and 64, or "sha512:"
 * and 128 lowercase hex digits. The operations below that say so take
 * either; their digest outputs need REG_ANY_DIGEST_SIZE bytes. */
#define REG_ANY_DIGEST_LEN 135  /* "sha512:" and 128 lowercase hex digits */
#define REG_ANY_DIGEST_SIZE 136 /* the longest digest string and its NUL */
typedef enum reg_digest_form {
  REG_DIGEST_MALFORMED = 0, /* not "algorithm:encoded", or a known algorithm
                               with an encoding of the wrong form */
  REG_DIGEST_SHA256,        /* "sha256:" and 64 lowercase hex digits */
  REG_DIGEST_SHA512,        /* "sha512:" and 128 lowercase hex digits */
  REG_DIGEST_UNSUPPORTED    /* a well-formed digest of another algorithm:
                               [a-z0-9]+ components joined by one of "+._-",
                               ":", then [A-Za-z0-9=_-]+ (e.g. "md5:...") */
} reg_digest_form;
/* The form of `digest` (null is malformed): the one rule every program
 * applies to a digest it is given. */
reg_digest_form reg_digest_form_of(const char *digest);
/* 1 for REG_DIGEST_SHA256 and REG_DIGEST_SHA512, else 0. */
int reg_digest_supported(const char *digest);
/* 1 when a layer descriptor with this media type (null: none) and this
 * many "urls" entries names content kept outside the registry, which a
 * manifest may name without the store holding it: a non-distributable
 * (foreign) layer type, or a non-empty urls list. Applies to layers only:
 * a manifest's config and an index's children must always be stored. */
int reg_layer_lives_elsewhere(const char *media_type, size_t url_count);
/* 1 when `tag` is [A-Za-z0-9_] followed by at most 127 of [A-Za-z0-9._-]:
 * no separator, no "." or "..", never cut in a path buffer. */
int reg_tag_valid(const char *tag);
/* 1 when `s` (its first `len` bytes) can be one "/"-separated component of
 * a registry name: ASCII letters and digits, with ".", "_" and "-" inside
 * only, so "_manifests", "." and ".." are never components. */
int reg_name_component_valid(const char *s, size_t len);
/* 1 when `name` is a repository name the endpoint programs serve: 1 to 255
 * bytes of components (reg_name_component_valid) joined by single "/", with
 * no ".." anywhere. Every such name also passes the store's own rule (the
 * one reg_manifest_put applies) and the front's oci_valid_repo_name. */
int reg_name_valid(const char *name);

/* ---- the layout ------------------------------------------------------------ */

/* Every directory and file of the tree, relative to the root. A key names
 * the one the place needs: a digest (either algorithm, or its 64 or 128
 * digits alone), an area by its algorithm ("sha256", "sha512") or by a
 * digest, a tag (one path component), an upload id. */
typedef enum reg_place {
  REG_AT_FORMAT = 0,          /* format: the store's format record */
  REG_AT_LINKS_MARKER,        /* links-version: format 2 before the record */
  REG_AT_CONFIG,              /* config.json */
  REG_AT_STATE,               /* state: records of administration runs */
  REG_AT_QUARANTINE,          /* quarantine: what fsck --repair moved away */
  REG_AT_BLOBS,               /* blobs */
  REG_AT_BLOB_AREA,           /* blobs/<algorithm>                 key: area */
  REG_AT_BLOB_SHARD,          /* blobs/<algorithm>/<2 hex>         key: digest */
  REG_AT_BLOB,                /* blobs/<algorithm>/<2 hex>/<hex>   key: digest */
  REG_AT_UPLOADS,             /* uploads */
  REG_AT_UPLOAD,              /* uploads/<id>.part                 key: upload id */
  REG_AT_UPLOAD_STATES,       /* upload-state: running digests of sessions */
  REG_AT_REPOSITORIES,        /* repositories */
  REG_AT_REPOSITORY,          /* repositories/<name> */
  REG_AT_REPO_LOCK,           /* <repository>/_lock */
  REG_AT_MANIFESTS,           /* <repository>/_manifests */
  REG_AT_MANIFEST,            /* <manifests>/<hex>: a body         key: digest */
  REG_AT_MANIFEST_TYPE,       /* <manifests>/<hex>.ct: its media type  key: digest */
  REG_AT_REVISION_AREA,       /* <manifests>/revisions/<algorithm> key: area */
  REG_AT_REVISION,            /* <manifests>/revisions/<algorithm>/<hex>  key: digest */
  REG_AT_REVISION_LINK,       /* ... /<hex>/link                   key: digest */
  REG_AT_TAGS,                /* <manifests>/tags */
  REG_AT_TAG,                 /* <manifests>/tags/<tag>            key: tag */
  REG_AT_TAG_CURRENT,         /* <manifests>/tags/<tag>/current    key: tag */
  REG_AT_TAG_LINK,            /* <manifests>/tags/<tag>/current/link  key: tag */
  REG_AT_REFERRERS,           /* <manifests>/referrers */
  REG_AT_REFERRER_AREA,       /* <manifests>/referrers/<algorithm> key: area */
  REG_AT_REFERRER_SUBJECT,    /* <manifests>/referrers/<algorithm>/<subject hex>: one
                                 record per referrer, named by its digits  key: subject */
  REG_AT_BLOB_LINKS,          /* <repository>/_layers */
  REG_AT_BLOB_LINK_AREA,      /* <repository>/_layers/<algorithm>  key: area */
  REG_AT_BLOB_LINK_DIR,       /* <repository>/_layers/<algorithm>/<hex>  key: digest */
  REG_AT_BLOB_LINK,           /* ... /<hex>/link                   key: digest */
  REG_AT_UPLOAD_OWNERS,       /* <repository>/_uploads */
  REG_AT_UPLOAD_OWNER,        /* <repository>/_uploads/<id>        key: upload id */
  REG_AT_UPLOAD_OWNER_RECORD, /* <repository>/_uploads/<id>/startedat  key: upload id */
  REG_AT_FETCHES,             /* fetching: blobs the pull-through cache fetches */
  REG_AT_FETCH,               /* fetching/<algorithm>-<hex>: one's lock and size  key: digest */
  REG_AT_UPSTREAM_TOKENS,     /* upstream-tokens: tokens the cache got from upstreams */
  REG_AT_UPSTREAM_TOKEN,      /* upstream-tokens/<hex>: one, mode 0600  key: digest */
  /* Sorted indexes of the large listings (see "listing indexes"): a directory of a head
     file and chunks of names, made only for listings that outgrew a plain scan. */
  REG_AT_INDEX_CATALOG,       /* index/catalog: every repository by its full name */
  REG_AT_INDEX_CATALOG_LOCK,  /* index/catalog.lock: the catalog index's changes */
  REG_AT_INDEX_TAGS,          /* <manifests>/index/tags: the repository's tags */
  REG_AT_INDEX_REFERRERS,     /* <manifests>/index/referrers/<algorithm>/<subject hex>: the
                                 referrers' digests  key: subject */
  REG_AT_BLOB_REFS,           /* blob-refs: which repositories link each blob */
  REG_AT_BLOB_REFS_SHARD,     /* blob-refs/<algorithm>/<2 hex>     key: digest */
  REG_AT_BLOB_REFS_FILE,      /* blob-refs/<algorithm>/<2 hex>/<hex>/: one directory
                                 per repository name ("/" as "+"); its lock  key: digest */
  REG_AT_BLOB_REFS_DONE,      /* blob-refs/complete: every link is named in its
                                 blob's record */
  REG_AT_COUNTERS,            /* counters: figures kept as the store changes */
  REG_AT_COUNTER_BLOBS,       /* counters/blobs-<first hex digit>: blobs and
                                 bytes of one of 16 shards   key: digest */
  REG_AT_COUNTER_REPOS        /* counters/repos-<hex digit>: repositories, tags
                                 and manifests of the repositories whose names
                                 hash to one of 16 shards    key: digest */
} reg_place;
/* The path of `place` relative to the storage root, components joined by
 * "/" (what the platform layer opens below the root, and what the
 * administration tool prints), into out (size bytes). `repo_name` is used
 * by the places below a repository (the store's name rule), `key` by those
 * that say so; the others ignore them. Needs no initialised store. -1
 * (invalid) on a null output, an unknown place, a refused name or key, or a
 * path that does not fit ("path buffer too small"). */
int reg_layout_path(reg_place place, const char *repo_name, const char *key, char *out,
                    size_t size);

/* ---- failure classes ------------------------------------------------------ */

typedef enum reg_error_class {
  REG_ERROR_NONE = 0,   /* no failure since the last successful init */
  REG_ERROR_INVALID,    /* a null, malformed or out-of-range argument or body */
  REG_ERROR_NOT_READY,  /* the store is not initialised */
  REG_ERROR_NOT_FOUND,  /* the blob, session, manifest, tag or repository is absent */
  REG_ERROR_EXISTS,     /* something of that name is already there */
  REG_ERROR_MISMATCH,   /* content does not hash to the digest it was given */
  REG_ERROR_CONFLICT,   /* another request holds or changed it; the call may be retried */
  REG_ERROR_NO_SPACE,   /* the file system is full or a quota is exhausted */
  REG_ERROR_IO,         /* any other failure of the operating system */
  REG_ERROR_DENIED      /* a rule of the operator forbids it (a protected tag) */
} reg_error_class;

/* The class of the last failure; REG_ERROR_NONE when none since the last
 * successful init. Like the text, a success leaves it as it was. */
reg_error_class reg_storage_last_error_class(void);
/* The operating system's text for the last failure when the OS reported it
 * (strerror of its error number), "" otherwise. Never null. */
const char *reg_storage_last_os_error(void);
/* A short lowercase name for a class ("not found", "no space", ...), for
 * logs; never null. */
const char *reg_error_class_name(reg_error_class cls);

/* ---- context ------------------------------------------------------------ */

/* Makes the tree below `root` (one trailing backslash dropped; at most 3499
 * characters), writes config.json when absent, seeds the upload-id
 * generator and empties the last-error text. May be called again; a null or
 * empty root fails and leaves the current state as it was. */
int reg_storage_init(const char *root);
/* Durability, on by default: before a file is published under its final
 * name (a blob under its digest, a manifest body, media type, revision or
 * tag link, config.json) its data is flushed to stable storage, and after
 * the rename the directory holding the name is flushed, so what an
 * operation reported as stored survives a crash of the machine. 0 turns
 * the flushes off (faster; a crash of the machine, not of a process, may
 * then lose or empty recently stored files). Process-wide, kept across
 * init and cleanup; the store reads no environment itself. */
void reg_storage_set_durable(int on);
/* 1 when the flushes are on, else 0. */
int reg_storage_durable(void);
/* Protected tags. A guard, when set, is asked before a change would move
 * an existing tag to another manifest or remove it (a put by tag or with
 * extra tags, reg_manifest_untag, a delete by tag or by digest); it is
 * never asked when a tag is set the first time or set again to the
 * manifest it names. It answers 1 when the tag may not change, with the
 * reason (the rule) written into `why` (why_size bytes), else 0. The
 * change is then refused whole before any file is written: class
 * REG_ERROR_DENIED, "tag is protected: <name>:<tag> (<why>)". Asked under
 * the repository's lock. Null (the default) protects nothing.
 * Process-wide, kept across init and cleanup. */
typedef int (*reg_tag_guard)(const char *repo_name, const char *tag, char *why,
                             size_t why_size, void *arg);
void reg_storage_set_tag_guard(reg_tag_guard guard, void *arg);
/* Forgets the root; the store is not ready until the next init. */
void reg_storage_cleanup(void);
/* The last failure's text, "" when none since the last successful init.
 * Never null. */
const char *reg_storage_last_error(void);

/* ---- upload sessions ---------------------------------------------------- */

/* Starts a session: writes its new id (36 chars + NUL) into out_upload_uuid
 * (at least 37 bytes) and creates its empty session file. Never empties an
 * existing session. */
int reg_blob_start_upload(char *out_upload_uuid);
/* Appends `len` bytes to the session (creating its file when missing). */
int reg_blob_append_chunk(const char *upload_uuid, const void *data, size_t len);
/* Appends up to `len` bytes read from `src` (a request body: a pipe, or a
 * file read from its descriptor's position) to the session, hashing them on
 * the way, in one step under the session's lock. Fewer bytes when `src`
 * ends early; what arrived is appended. A source that is a regular file is
 * copied inside the kernel (blocks shared where the file system can).
 * With `expected_offset` >= 0 the session must hold exactly that many bytes
 * first: the check and the append are one step under the session's lock,
 * so of two appends that expect the same offset one fails. A session that
 * does not exist holds 0 bytes (an append at 0 starts it; at any other
 * offset no file is made). A different size fails with class
 * REG_ERROR_CONFLICT, "upload offset mismatch: expected %lld, held %lld",
 * and appends nothing. With -1 the bytes go at the end, as for
 * reg_blob_append_chunk.
 * The running digest is kept beside the session (upload-state/ under the
 * root, only a cache: never flushed, and believed only for the exact
 * session file and size it was saved at), so that a finish need not read
 * the session again. The algorithm is that of `digest_hint` (the digest
 * the session will be finished against, when known) and sha256 for null or
 * any other; a session that already holds bytes keeps the algorithm of its
 * saved state, and one without a usable state is not hashed (its finish
 * reads it). The appended bytes are flushed when the store is durable.
 * An append that runs out of room (class REG_ERROR_NO_SPACE) keeps none of
 * its bytes: the session is cut back to what it held before.
 * *out_appended (when non-null) gets the bytes appended. -1 on failure:
 * the offset check as above (nothing appended), "upload busy: <id>",
 * "write error appending chunk", or "read error on request body". */
int reg_blob_append_stream(const char *upload_uuid, int64_t expected_offset, FILE *src,
                           uint64_t len, const char *digest_hint, int64_t *out_appended);
/* Hashes the session, compares with `expected_digest`, and moves the file
 * into the blob store (or discards it when that blob is already stored).
 * A digest state that reg_blob_append_stream saved for exactly this session
 * file and size, in the expected digest's algorithm, stands for the
 * session's bytes: the file is then not read again.
 * On success out_digest (at least 72 bytes) gets the digest. A mismatch
 * removes the session.
 *
 * Sessions are locked: appends, finish and cancel of one session never
 * overlap (an advisory lock on the session file, nothing added to the
 * upload area), so the bytes hashed are exactly the bytes published, and an
 * append that waited while the session was finished or cancelled starts a
 * new session instead of writing into the stored blob. A stored blob whose
 * size differs from the verified session's (damaged) is replaced by the
 * verified bytes; a shard directory removed meanwhile by a delete is made
 * again. */
int reg_blob_finish_upload(const char *upload_uuid, const char *expected_digest,
                           char *out_digest);
/* Removes the session file; an unknown well-formed id counts as cancelled. */
int reg_blob_cancel_upload(const char *upload_uuid);

/* ---- blob queries --------------------------------------------------------- */

/* 1 when the blob is stored, 0 when not, -1 on a bad argument. */
int reg_blob_exists(const char *digest);
/* The blob's size in bytes, -1 when absent (no text recorded) or on error. */
int64_t reg_blob_get_size(const char *digest);
/* Copies the blob file's path into `out` (path and NUL must fit out_size).
 * The path joins its components with backslashes, so only the platform
 * layer (plat_fopen and friends) opens it on every system; reg_blob_open
 * opens the blob without a path. */
int reg_blob_get_filepath(const char *digest, char *out, size_t out_size);
/* Opens the stored blob for reading (binary) and puts its length in bytes
 * into *out_size. The digest may be a sha256 or a sha512 digest. The caller
 * fcloses the stream. When out_path is not null, the opened file's path as
 * the operating system names it goes there too (path_size bytes;
 * REG_PATH_SIZE is enough), so that another program (the web server) can
 * send the file itself; "" when it does not fit (the stream is given all
 * the same) and on failure. Null when the digest is malformed or of another
 * algorithm (invalid), the blob is not stored (not found) or the file
 * cannot be opened or measured (class from the OS). A blob is never
 * rewritten, so the length is that of what the stream reads. */
FILE *reg_blob_open(const char *digest, int64_t *out_size, char *out_path, size_t path_size);
/* Removes the blob, and its shard directory when that becomes empty. */
int reg_blob_delete(const char *digest);

/* ---- blobs of every supported algorithm ------------------------------------ */

/* The blob file of a sha512 digest is blobs\sha512\<2 hex>\<128 hex>. The
 * operations below take a sha256 or a sha512 digest; a digest of another
 * well-formed algorithm fails (class REG_ERROR_INVALID) with "unsupported
 * digest algorithm: <digest>", a malformed one as the sha256-only operation
 * beside it words it. reg_blob_open takes both kinds as well. */

/* 1 when the blob `digest` is stored, its size in bytes into *out_size
 * when out_size is not null; 0 when it is not stored; -1 on a bad argument
 * (reg_blob_exists and reg_blob_get_size are this query for sha256 digests,
 * with their own results). */
int reg_blob_stat(const char *digest, int64_t *out_size);

/* ---- manifests ---------------------------------------------------------- */

/* Validates `body` as an image manifest (a JSON object with a "config"
 * object holding a valid "digest", and, if present, a "layers" array of
 * objects with valid "digest"s), stores it under the SHA-256 of its bytes
 * with its media type (content_type, or the Docker v2 manifest type when
 * null or empty) and a revision link, and points the tag at it when
 * `reference` is a tag. out_digest (at least 72 bytes) gets the digest. */
int reg_manifest_put(const char *repo_name, const char *reference, const void *body,
                     uint64_t body_len, const char *content_type, char *out_digest);
/* The stored body of `reference` (read into the shared result buffer, at
 * most 1048575 bytes), its media type into out_content_type (at least 128
 * bytes) and its digest into out_digest (at least 72 bytes). Null when the
 * reference does not resolve or the body is missing. */
const char *reg_manifest_get(const char *repo_name, const char *reference,
                             char *out_content_type, char *out_digest);
/* Removes a tag link, or a revision link for a digest reference; the body
 * goes too once no tag names it. Every tag of the repository is looked at,
 * and a tags directory that cannot be read counts as naming the manifest,
 * which then stays. A body that cannot be removed fails the call ("delete
 * manifest failed", its media type and revision link kept), and so does a
 * media type or revision link that cannot be removed. When the body goes,
 * its referrer record (see reg_referrer_add) goes after it; a record that
 * cannot be removed stays behind and is never listed. */
int reg_manifest_delete(const char *repo_name, const char *reference);

/* Removes the manifest `digest` from the repository together with every tag
 * that names it (the whole tags directory is read, however many tags it
 * holds): the tag links first, then the revision link, the body and its
 * media type, so that no link names a body that is gone, whenever the
 * removal stops. Fails with "manifest not found: %s@%s" when no body of
 * that digest is stored, with "delete tag failed" (body kept) when a tag
 * link naming it cannot be removed or the tags directory cannot be read to
 * its end, and with "delete manifest failed" when the revision link, the
 * body or its media type cannot be removed (a body that stays keeps its
 * media type). Refused (denied) with nothing removed when the tag guard
 * protects a tag naming it (see reg_storage_set_tag_guard).
 * `digest` may be a sha256 or a sha512 digest. The referrer record goes
 * after the body, as with reg_manifest_delete. */
int reg_manifest_delete_all(const char *repo_name, const char *digest);
/* What a manifest body says of itself: its own top-level "mediaType" and
 * its shape. REG_DOC_INDEX when it has a "manifests" array, else
 * REG_DOC_MANIFEST when it has a "config" object, else REG_DOC_UNKNOWN. */
typedef enum reg_doc_kind { REG_DOC_UNKNOWN = 0, REG_DOC_MANIFEST, REG_DOC_INDEX } reg_doc_kind;
/* Reads `body` as a JSON object: its "mediaType" into out_type (at least
 * REG_TYPE_SIZE bytes; "" when the body has none) and its shape into
 * *out_kind. -1 (invalid) when the body is not a JSON object, or its
 * "mediaType" is not a string of at most REG_TYPE_MAX bytes without NUL;
 * the outputs are then untouched. Needs no initialised store. */
int reg_manifest_describe(const void *body, uint64_t body_len, char *out_type,
                          reg_doc_kind *out_kind);

/* ---- manifests of every supported algorithm ------------------------------- */

/* A manifest stored under a sha512 digest is kept beside the others: its
 * body <128 hex>, its media type <128 hex>.ct and its revision link
 * revisions\sha512\<128 hex>\link holding "sha512:<128 hex>". A tag link
 * holds the sha256 digest, or the sha512 digest of a push by that digest
 * with tags (reg_manifest_push). In the operations below a reference is a
 * tag, a sha256 digest or a sha512 digest; one holding ":" that is no
 * supported digest fails (REG_ERROR_INVALID) with "unsupported digest
 * algorithm: <reference>" or "invalid digest reference". Descriptors may
 * name sha256 and sha512 digests; digest outputs need REG_ANY_DIGEST_SIZE
 * bytes. */

/* Stores a manifest (`kind` REG_DOC_MANIFEST, by the shape rule of
 * reg_manifest_put) or an image index (REG_DOC_INDEX: a JSON object whose
 * "manifests" is an array of objects each with a valid "digest" naming a
 * manifest stored in this repository; an empty array passes) with the
 * files, atomic writes and tag rule of reg_manifest_put, for either
 * algorithm: the body is hashed with SHA-512 when `reference` is a sha512
 * digest, else with SHA-256 (a tag always names the sha256 digest); a
 * digest reference must be the body's own digest (REG_ERROR_MISMATCH,
 * "manifest digest does not match the reference"). Descriptors may name
 * sha256 and sha512 digests. Media type: content_type, or the default type
 * of the kind when null or empty. Neither the blobs' links nor the referrer
 * record are looked at: what a cache stores of another registry, whose
 * blobs come later. reg_manifest_push is the put of a client's request. */
int reg_manifest_store(const char *repo_name, const char *reference, reg_doc_kind kind,
                       const void *body, uint64_t body_len, const char *content_type,
                       char *out_digest);
/* One manifest put, whole, as a client's request asks it: the body is
 * hashed once (SHA-512 for a sha512 digest reference, else SHA-256), parsed
 * once, checked, and stored with its referrer record in one change of the
 * repository. In order:
 *   1. the arguments (reg_manifest_store's checks and texts), then a
 *      digest reference must be the body's own digest
 *      (REG_PUSH_DIGEST, mismatch, "manifest digest does not match the
 *      reference");
 *   2. the body must be a JSON object whose "mediaType", when present, is a
 *      string reg_manifest_describe takes (REG_PUSH_UNREADABLE);
 *   3. the media type stored: the body's own "mediaType", which must be
 *      printable ASCII (REG_PUSH_TYPE_INVALID, "invalid media type") and
 *      which a non-empty `content_type` must name, parameters aside
 *      (REG_PUSH_TYPE_MISMATCH, "Content-Type does not match the manifest's
 *      mediaType"; the stored type is then content_type); else
 *      content_type; else the OCI index or image manifest type by the
 *      body's shape (REG_PUSH_TYPE_UNKNOWN, "manifest media type unknown:
 *      no Content-Type and no mediaType", when it has neither shape);
 *   4. an index type (OCI image index, or manifest list) is stored as an
 *      index, any other as an image manifest, by reg_manifest_store's shape
 *      rule for each; a body of another shape is REG_PUSH_SHAPE;
 *   5. a manifest's config and layers are checked as
 *      reg_manifest_link_blobs checks them (links touched); an index's
 *      children, under the repository's lock, must be stored in it; the
 *      first one that is not is REG_PUSH_MISSING (not found), named in
 *      out->missing;
 *   6. under the lock, the referrer record when the body has a subject of
 *      either algorithm (out->subject; "" when none), then the manifest's
 *      files as reg_manifest_store writes them.
 * 0 (REG_PUSH_STORED) with out->digest, out->type and out->is_index set;
 * -1 with out->outcome the refusal, or REG_PUSH_FAILED for anything else
 * (a bad argument, a lock, a blob lock or a write that failed), the failure
 * recorded either way. A refusal changes nothing but the links a manifest's
 * blob check touched. */
typedef enum reg_push_outcome {
  REG_PUSH_STORED = 0,
  REG_PUSH_FAILED,
  REG_PUSH_DIGEST,
  REG_PUSH_UNREADABLE,
  REG_PUSH_TYPE_INVALID,
  REG_PUSH_TYPE_MISMATCH,
  REG_PUSH_TYPE_UNKNOWN,
  REG_PUSH_SHAPE,
  REG_PUSH_MISSING,
  REG_PUSH_TAG_INVALID,   /* a tag of the push refused */
  REG_PUSH_TAGS_TOO_MANY, /* more than REG_PUSH_TAGS_MAX tags */
  REG_PUSH_PROTECTED      /* the tag guard refused a move (REG_ERROR_DENIED) */
} reg_push_outcome;
typedef struct reg_push_result {
  reg_push_outcome outcome;
  int is_index;                         /* stored or checked as an index */
  char type[REG_TYPE_SIZE];             /* the media type stored */
  char digest[REG_ANY_DIGEST_SIZE];     /* the manifest's digest */
  char missing[REG_ANY_DIGEST_SIZE];    /* REG_PUSH_MISSING: the first missing */
  char subject[REG_ANY_DIGEST_SIZE];    /* the subject recorded, or "" */
} reg_push_result;
/* The push also points each of `tags` (tag_count of them, none when 0, at
 * most REG_PUSH_TAGS_MAX) at the manifest, in the same change under the
 * repository's lock: the tags are written after the revision link, each
 * through its own rename. Tags go with a digest reference only. Refused
 * whole before anything is written, the body not even read: more than
 * REG_PUSH_TAGS_MAX tags (REG_PUSH_TAGS_TOO_MANY, "more than 100 tags"), a
 * tag reg_tag_valid refuses (REG_PUSH_TAG_INVALID, "invalid tag: <tag>"),
 * tags with a tag reference (REG_PUSH_TAG_INVALID, "tags are set by a push
 * by digest only"); under the lock, a tag the tag guard protects
 * (REG_PUSH_PROTECTED, see reg_storage_set_tag_guard), also the reference
 * of a push by tag. A tag set by a push by sha512 digest holds that
 * digest. */
#define REG_PUSH_TAGS_MAX 100
int reg_manifest_push(const char *repo_name, const char *reference, const char *const *tags,
                      size_t tag_count, const void *body, uint64_t body_len,
                      const char *content_type, reg_push_result *out);
/* Opens the stored body of `reference` (a tag or a digest of either
 * algorithm) for reading (binary), for bodies of any size: its length into
 * *out_size, the media type into out_content_type (at least REG_TYPE_SIZE
 * bytes; the default type when none is stored) and the digest into
 * out_digest (REG_ANY_DIGEST_SIZE bytes). When out_path is not null the
 * body's path goes there as reg_blob_open gives a blob's; a body is named
 * by its digest, so the file at that path holds the bytes of out_digest
 * while it exists. The caller fcloses the stream. Fails as reg_manifest_get
 * does (null); outputs are written only on success. Bodies are replaced by
 * rename, never rewritten in place, so the stream reads one whole body. */
FILE *reg_manifest_open(const char *repo_name, const char *reference, int64_t *out_size,
                        char *out_content_type, char *out_digest, char *out_path,
                        size_t path_size);
/* 1 when the repository exists (its _manifests directory is there), 0 when
 * not, -1 on a null, invalid name or when not initialised. */
int reg_repository_exists(const char *repo_name);

/* ---- referrers ------------------------------------------------------------ */

/* A manifest or index whose body has a "subject" (an object with a valid
 * "digest") refers to that manifest, stored or not. Each referrer has one
 * record below its repository's manifest directory,
 *   referrers\<subject algorithm>\<subject hex>\<referrer hex>
 * named like the referrer's body file (64 hex digits for a sha256 digest,
 * 128 for a sha512 digest; the algorithm directory is sha256 or sha512),
 * holding its descriptor as one JSON object: "mediaType" (the media type it
 * is served with), "digest", "size", "artifactType" (its own, else an image
 * manifest's config media type; left out when neither) and "annotations"
 * (when it has them, unless they would make the record larger than 256 KiB).
 * Records are written atomically and flushed like the other files. The
 * listings, the statistics and the tag and catalog operations never count
 * them. */

/* Reads the stored manifest `digest` (either algorithm) of the repository
 * and, when its body has a subject (named by either algorithm), writes its
 * record. 1 with the subject digest in out_subject (REG_ANY_DIGEST_SIZE
 * bytes); 0 when the body has no subject or no valid one (out_subject gets
 * ""); -1 when the manifest is not stored (not found), an argument is
 * malformed, or the record cannot be written. Call it after a put
 * succeeded; putting the same body again rewrites the record.
 * reg_manifest_push writes the record itself. */
int reg_referrer_add(const char *repo_name, const char *digest, char *out_subject);
/* {"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json",
 *  "manifests":[...]}: the records of the referrers of `subject` whose
 * bodies are stored, in the order of their digests, those after `last` (a
 * digest; null or empty: from the start), at most n of them with the
 * paging rule of reg_tags_page_json (n above REG_PAGE_MAX counts as
 * REG_PAGE_MAX, 0 gives an empty page, negative fails). With a non-empty
 * `artifact_type` only records of exactly that artifact type are listed.
 * When more follow (or the next would not fit the result buffer), out_next
 * (next_size at least REG_NEXT_SIZE) gets the digest of the last one
 * listed, else "". A subject with no referrers, or a repository that does
 * not exist, gives an empty list. Records whose body is gone or that are
 * not the descriptor of their own digest are skipped. Fails on a malformed
 * name or subject digest (invalid) and on a records directory that exists
 * but cannot be read to its end. The subject may be a sha256 or a sha512
 * digest: one of another algorithm fails (invalid) with "unsupported digest
 * algorithm: <subject>", any other malformed one with "invalid digest
 * reference". The referrers listed may be named by either algorithm,
 * ordered by their whole digest text (every sha256 one before every sha512
 * one). */
const char *reg_referrers_page_json(const char *repo_name, const char *subject,
                                    const char *artifact_type, int n, const char *last,
                                    char *out_next, size_t next_size);

/* ---- upload session state ------------------------------------------------- */

/* The number of bytes the session holds so far; -1 when the id is null or
 * malformed, or the session does not exist ("upload not found: %s"). */
int64_t reg_upload_get_size(const char *upload_uuid);
/* Flushes the session's data and its entry in the upload area to stable
 * storage (nothing when flushing is off, see reg_storage_set_durable), so
 * that what a request appended survives a crash of the machine once it is
 * acknowledged. Fails like reg_upload_get_size for a missing session, and
 * with "cannot flush upload: <id>" (class from the OS) when the flush fails. */
int reg_upload_sync(const char *upload_uuid);

/* ---- what a repository owns: blob links and upload sessions --------------- */

/* A repository owns the blobs pushed, mounted or linked into it: for each one
 * a link repositories\<name>\_layers\<algorithm>\<hex>\link holding the
 * digest, whose mtime is when the repository last used the blob. A blob's
 * lock is an exclusive advisory lock on its stored file (opened read-only);
 * whoever creates or touches a link for a stored blob holds it meanwhile.
 * An upload session belongs to the repository that started it: its record
 * repositories\<name>\_uploads\<upload id>\startedat holds the start time
 * in decimal seconds. In these operations a digest may be a sha256 or a
 * sha512 digest; arguments are checked as everywhere (null, store ready,
 * repository name, digest or upload id form: REG_ERROR_INVALID). */

/* Links the stored blob `digest` into the repository (creates the link or
 * sets its mtime to now) under the blob's lock. Fails (not found) with
 * "blob not found: <digest>" when the blob is not stored. */
int reg_repo_blob_link(const char *repo_name, const char *digest);
/* 1 when the repository links `digest`, 0 when not, -1 on a bad argument.
 * Changes nothing. */
int reg_repo_blob_linked(const char *repo_name, const char *digest);
/* reg_repo_blob_linked that also sets the link's mtime to now (a pull). */
int reg_repo_blob_touch(const char *repo_name, const char *digest);
/* Removes the repository's link for `digest` (never the blob file), and its
 * directories when they become empty. Fails (not found) with "blob not
 * linked: <name>@<digest>" when there is none. */
int reg_repo_blob_unlink(const char *repo_name, const char *digest);

/* reg_blob_start_upload that records the repository as the session's owner.
 * When the record cannot be written the session is cancelled again. */
int reg_upload_start(const char *repo_name, char *out_upload_uuid);
/* Starts the session `upload_uuid` (an id the client chose) owned by the
 * repository, as an append to a well-formed id without a session starts it.
 * 0 when the repository owns the session now: it was made empty here, or
 * the repository owned it already. Fails (conflict) with "upload taken:
 * <id>" when a session of that id exists that the repository does not own:
 * the session file is made exclusively, so of repositories that claim one
 * fresh id at once exactly one owns it and the others are refused. Fails
 * (invalid) on a name reg_name_valid refuses or a malformed id; when the
 * owner cannot be recorded the new session goes again. */
int reg_upload_claim(const char *repo_name, const char *upload_uuid);
/* 1 when the repository owns the session (its record is there), 0 when not;
 * -1 on a bad argument, a malformed id among them. A session without any
 * record belongs to no repository. */
int reg_upload_owned(const char *repo_name, const char *upload_uuid);
/* reg_blob_finish_upload for a session the repository owns, for digests of
 * either algorithm (the session hashed with the algorithm of
 * `expected_digest`; out_digest needs REG_ANY_DIGEST_SIZE bytes) ("upload
 * not found: <id>", not found, otherwise): once the digest is verified, and
 * before the blob is published, the repository's link for it is created or
 * touched (under the blob's lock when the blob is already stored). The
 * record goes when the session does (published, or dropped for a wrong
 * digest). */
int reg_upload_finish(const char *repo_name, const char *upload_uuid,
                      const char *expected_digest, char *out_digest);
/* reg_blob_cancel_upload for a session the repository owns (else not
 * found, "upload not found: <id>"), and its record with it. */
int reg_upload_cancel(const char *repo_name, const char *upload_uuid);

/* Removes the tag `tag` only (its link, and its directories once empty);
 * the manifest stays, reachable by its digest. Fails (invalid) with
 * "invalid tag: <tag>", (not found) with "tag not found: <name>:<tag>",
 * (denied) when the tag guard protects it. */
int reg_manifest_untag(const char *repo_name, const char *tag);
/* reg_manifest_delete_all, refused while a stored manifest of
 * the repository is an index naming `digest`: then REG_ERROR_CONFLICT with
 * that index's digest in out_parent (REG_ANY_DIGEST_SIZE bytes; "" on every
 * other outcome) and nothing changes. Not found when no body of that digest
 * is stored. */
int reg_manifest_delete_unindexed(const char *repo_name, const char *digest, char *out_parent);

/* ---- retention and removal of repositories --------------------------------- */

/* Each of these is one change under the repository's lock that looks at
 * the store again before it removes anything, so that it may follow a
 * decision taken earlier without the lock (registry-admin retain). */

/* Removes the tag only while its link still holds exactly `digest` (either
 * algorithm) and was last written at `set_ns` (reg_tag_rows' pushed_ns):
 * a tag set again since the decision stays (conflict, "tag set again
 * meanwhile: <name>:<tag>"). Not found without the tag; the tag guard
 * applies as to reg_manifest_untag. */
int reg_tag_remove_if(const char *repo_name, const char *tag, const char *digest,
                      int64_t set_ns);
/* reg_manifest_remove_unnamed for `count` manifests of one repository in
 * one change under its lock, in the order given (indexes before their
 * children): the tags and the stored indexes are read once for the whole
 * batch, and an index removed earlier in it names nothing any more.
 * results[i] gets REG_ERROR_NONE when digests[i] was removed, else the
 * class of why it stays (REG_ERROR_CONFLICT: a tag or a stored index names
 * it; REG_ERROR_NOT_FOUND: not stored; REG_ERROR_INVALID: not a digest; or
 * the class of a removal that failed). The number removed; -1 (recorded)
 * when the repository cannot be locked or read, and then nothing is
 * removed. */
int reg_manifests_remove_unnamed(const char *repo_name, const char *const *digests,
                                 size_t count, int *results);
/* Removes the repository's manifest area (tags, revisions, records and
 * what is left of them) when no tag link and no manifest body is there,
 * so that the repository leaves the catalog. Its lock file, blob links and
 * upload records stay: an upload in progress goes on, and a later push
 * makes the area again. 0 when removed or absent, 1 when the repository
 * still holds a tag or a manifest, -1 on a failure (recorded). */
int reg_repository_remove_if_empty(const char *repo_name);

/* ---- listings and statistics -------------------------------------------- */

/* {"name":"<repo>","tags":[...]} with the repository's tags (tag
 * directories whose link can be read, among the first 512 entries of its
 * tags directory) sorted by byte value; an unknown repository has an empty
 * list. */
const char *reg_tags_list_json(const char *repo_name);
/* {"repositories":[...]}: the directories directly below the repository
 * area (team/app is listed as team; at most the first 512), sorted by byte
 * value, those after `last` (null or empty: from the start), at most
 * `page_size` of them when page_size > 0. */
const char *reg_catalog_json(int page_size, const char *last);
/* Paged listings over whole directories, however many names they hold.
 * A page holds the names that sort after `last` (null or empty: from the
 * start), at most n of them: n above REG_PAGE_MAX counts as REG_PAGE_MAX, 0
 * gives an empty page, a negative n fails with "invalid page size". When
 * more names follow the page, its last name is written into out_next
 * (next_size at least REG_NEXT_SIZE bytes), else out_next gets "". The
 * document is written into the shared result buffer. A directory that
 * exists but cannot be read to its end fails the call rather than give a
 * page with names silently missing. */
#define REG_PAGE_MAX 1000
#define REG_NEXT_SIZE 256
/* {"name":"<repo>","tags":[...]}: the repository's tags (tag directories
 * with a readable link whose names are valid tags: [A-Za-z0-9_] then up to
 * 127 of [A-Za-z0-9._-]) sorted by byte value. An unknown repository has an
 * empty list (see reg_repository_exists). */
const char *reg_tags_page_json(const char *repo_name, int n, const char *last, char *out_next,
                               size_t next_size);
/* {"repositories":[...]}: every repository by its full name (team/app), at
 * any depth below the repository area: a repository is a directory holding
 * _manifests. Directory names that cannot be part of a repository name are
 * skipped, and _manifests directories are never walked into. */
const char *reg_catalog_page_json(int n, const char *last, char *out_next, size_t next_size);
/* A window of a repository's tags for a browsing view: each tag that
 * reg_tags_page_json lists (a valid tag name whose link is a file) and that
 * `keep` accepts (null: every one; called with the tag and `arg`), with the
 * time its link was last written (when the tag was last set, in
 * nanoseconds of plat_time_ns's clock). Sorted by name (byte value) with
 * REG_TAG_ORDER_NAME, newest first with REG_TAG_ORDER_PUSHED (equal times
 * by name); the rows from position `offset` on, at most `cap` of them, go
 * into out_rows, their number into *out_count and the number of tags kept
 * into *out_total. Each tag link is looked at, none opened, and no manifest
 * is read. An unknown repository has no tags. -1 (invalid) on a null
 * argument, a bad name, order, offset or cap; -1 when the tags directory
 * exists but cannot be read to its end. */
#define REG_TAG_ORDER_NAME 0
#define REG_TAG_ORDER_PUSHED 1
typedef struct reg_tag_row {
  char tag[REG_TAG_MAX + 1];
  int64_t pushed_ns;
} reg_tag_row;
typedef int (*reg_tag_keep)(const char *tag, void *arg);
int reg_tag_rows(const char *repo_name, int order, reg_tag_keep keep, void *arg, int offset,
                 reg_tag_row *out_rows, int cap, int *out_count, int *out_total);
/* ---- listing indexes ---------------------------------------------------- */

/* A repository's tags, the catalog and a subject's referrers are listed
 * from a sorted index once they outgrow a plain scan: the first listing
 * that sees more than 1000 names builds it (under the lock of what it
 * lists), and from then on every change keeps it, so a page costs the
 * page and a look-up, whatever the listing's size. Index files are named
 * by the places REG_AT_INDEX_*. The listings check every name an index
 * gives against the store (a tag without its link, a repository without
 * its manifests, a record without its body is skipped), and scan as
 * before when an index is missing, unfinished or unreadable: an index
 * never changes what a listing answers, only what it costs. Changes add a
 * name to an index before they publish what it names and remove it after,
 * so a crash between the two leaves a name the listing skips. */
typedef struct reg_index_check {
  int state;       /* REG_INDEX_NONE, _SOUND or _DAMAGED */
  int rebuilt;     /* 1 when the index was written anew */
  int64_t names;   /* names the index holds */
  int64_t missing; /* names listed without the index that it lacks */
  int64_t stale;   /* names it holds that are gone (skipped; not damage) */
} reg_index_check;
#define REG_INDEX_NONE 0    /* no index: the listing scans */
#define REG_INDEX_SOUND 1   /* it holds every name the listing has */
#define REG_INDEX_DAMAGED 2 /* it lacks names, cannot be read or was left half-built */
#define REG_INDEX_REPAIR 1  /* flag: write a damaged index anew */
#define REG_INDEX_BUILD 2   /* flag: build a missing index too */
/* Checks the index of `place` (REG_AT_INDEX_CATALOG; REG_AT_INDEX_TAGS of
 * `repo_name`; REG_AT_INDEX_REFERRERS of `repo_name` and the digest
 * `subject`) against what it lists, under the lock its writers take, and
 * with `flags` rebuilds it. 0 with *out filled; -1 (recorded) on a bad
 * argument or when what it lists cannot be read or the index written. */
int reg_listing_index_check(reg_place place, const char *repo_name, const char *subject,
                            int flags, reg_index_check *out);

/* {"version":"1.0.0","repositories":N,"tags":N,"blobs":N,"blob_bytes":N,
 *  "active_uploads":N,"upload_bytes":N}; null when not initialised. */
const char *reg_storage_get_stats_json(void);

/* ---- the store's format ------------------------------------------------------ */

/* Which kinds of file the store holds, recorded in <root>/format:
 *   1  blobs, upload sessions, manifests, tags, referrer and owner records
 *   2  and every repository's links to the blobs its manifests name
 * A store without the record is of format 1, or 2 when it carries the
 * marker links-version of earlier versions. reg_storage_init refuses a
 * store of a later format than REG_FORMAT_CURRENT ("store format N is newer
 * than this program knows (M): run a newer version", invalid): it may hold
 * files this version would not keep. `registry-admin upgrade` brings an
 * older store up to date and then records the format. */
#define REG_FORMAT_CURRENT 2
int reg_storage_format(int *out);
/* Records `format` (1 to REG_FORMAT_CURRENT), replacing the record
 * atomically. */
int reg_storage_set_format(int format);

/* ---- locks ------------------------------------------------------------------ */

/* A repository's manifests and tags change in transactions, one at a time,
 * under the repository's lock. Every operation that changes them (a put of
 * a manifest or an index, by tag or by digest; reg_manifest_push;
 * reg_referrer_add; a delete
 * by tag or by digest, with or without its records; reg_manifest_untag;
 * reg_manifest_delete_unindexed) runs this sequence itself, so its callers
 * never take the lock for it:
 *
 *   1. Check what needs no store: the arguments, the body's form, the
 *      digest a reference names. A refusal here changes nothing.
 *   2. Take the repository's lock (<root>/repositories/<name>/_lock,
 *      exclusive, waiting). A put makes the repository when it has none;
 *      a delete in a repository that does not exist takes nothing, as
 *      there is nothing of it to change.
 *   3. Check against the store under the lock: every child of an index
 *      stored, the manifest or tag to delete there, no index naming a
 *      manifest to delete. A refusal here changes nothing either.
 *   4. Write the new version, each file through a temporary file and a
 *      rename (the referrer record, the media type, the body, the
 *      revision link, then the tag link; a delete removes tags before the
 *      body), so a reader without
 *      the lock sees each file old or new, never a part.
 *   5. Let go of the lock: the change is committed. A change that failed
 *      at step 4 lets go too; what it wrote is no broken object (a body
 *      with its type and no tag, or a tag removed from a body still
 *      stored), and the next change of the repository starts from it.
 *
 * The lock is an flock on a file that stays, so a holder that dies lets
 * go with it; two changes of one repository never overlap, in one host or
 * in hosts sharing a file system whose locks reach them all. */

/* Every lock of the store is an advisory lock on a file that stays where it
 * is, so the operating system lets go of it when its holder dies; none ever
 * has to be cleaned up. The store's own operations take them; a program
 * that changes the tree beside them (the administration tool) takes the
 * same ones. Calling sequence: take, work, reg_unlock(held).
 *   reg_lock_blob        the blob file (either algorithm): appends that
 *                        publish it, links made to it, its removal
 *   reg_lock_session     the upload session file: appends, finish, cancel
 *   reg_lock_repository  <root>/repositories/<name>/_lock, made on first
 *                        use (under a name reg_name_valid takes)
 * REG_LOCK_HELD with the locked stream in *out (pass it to reg_unlock);
 * REG_LOCK_ABSENT when the blob or session is not there (or went while the
 * lock was awaited); REG_LOCK_BUSY when `wait` is 0 and another holds it;
 * -1 on failure, recorded ("cannot lock blob: <digest>", "cannot lock
 * upload: <id>", "cannot lock repository: <name>", or the argument's). */
#define REG_LOCK_ABSENT 0
#define REG_LOCK_HELD 1
#define REG_LOCK_BUSY 2
int reg_lock_blob(const char *digest, int wait, FILE **out);
int reg_lock_session(const char *upload_uuid, int wait, FILE **out);
int reg_lock_repository(const char *repo_name, int wait, FILE **out);
void reg_unlock(FILE *held);

/* ---- the walk over every repository ------------------------------------------ */

/* Calls visit(name, arg) once for every repository below the repository
 * area, by its full name ("team/app"), at any depth a name can reach
 * (names stop at REG_NAME_MAX bytes, so at 128 components), parents before
 * the repositories below them. Only names that pass reg_name_valid are
 * found; the walk never enters a repository's own areas. By default a
 * repository is a directory holding _manifests, as the catalog lists it;
 * with REG_WALK_ANY_AREA one holding only blob links (_layers) or upload
 * owner records (_uploads) is found as well. A non-zero answer from visit
 * ends the walk, which then returns 1. 0 when every repository was
 * visited; -1 when a directory that exists cannot be read to its end (the
 * walk may have visited some repositories before), with the failure
 * recorded. A missing repository area is an empty walk. */
#define REG_WALK_MANIFESTS 0
#define REG_WALK_ANY_AREA 1
typedef int (*reg_repo_visit)(const char *name, void *arg);
int reg_repo_walk(int flags, reg_repo_visit visit, void *arg);
/* Calls visit(name, arg) for every repository reg_catalog_page_json lists
 * whose name sorts at or after `from` ("" for all), in byte order, until
 * visit answers non-zero (then 1). For listings that skip through the
 * catalog by name, such as one filtered by permissions: with the catalog
 * index each call costs a look-up and the names visited. 0 at the end; -1
 * (recorded) on a null argument or when the repository area cannot be
 * read (some names may have been visited). */
int reg_catalog_walk_from(const char *from, reg_repo_visit visit, void *arg);

/* ---- which repositories link each blob -------------------------------------- */

/* Each blob with links has a record of the repositories that link it,
 * blob-refs/<algorithm>/<2 hex>/<hex>/: one empty directory per
 * repository, named by the repository's name with each "/" written "+".
 * Every operation that makes a link names the repository there first
 * (flushed) and then writes the link; every one that removes a link
 * removes it first and then the name; both under the record's lock (an
 * flock on the record directory, taken after the blob's lock where both
 * are held). So a record names every repository that links its blob, and
 * may name one that no longer does (a crash between the two steps, or a
 * repository removed beside the store): a record is a list of places to
 * look, each to be checked against the link itself. Once blob-refs/complete
 * is there (registry-admin upgrade records it after naming every link of
 * the store) fsck holds the records to the links. */
/* Takes the lock of the blob's record (either algorithm): REG_LOCK_HELD
 * with the stream in *out (reg_unlock lets go), REG_LOCK_ABSENT when the
 * blob has no record; -1 on failure. */
int reg_lock_blob_refs(const char *digest, FILE **out);
/* Calls visit(name, arg) for each repository the held record of `digest`
 * names (names are not checked). 1 when visit stopped the walk, 0, -1. */
int reg_blob_refs_each(const char *digest, FILE *held, reg_repo_visit visit, void *arg);
/* Removes the held record of a blob that is gone (the caller holds both
 * locks and has removed the blob). */
int reg_blob_refs_remove(const char *digest, FILE *held);
/* Names `repo_name` in the blob's record unless it is named (for building
 * the records of a store whose links came before them). */
int reg_blob_ref_add(const char *digest, const char *repo_name);
/* Drops from the blob's record every name whose link is gone, under its
 * lock; how many into *out_dropped (may be null). 0 also without a record. */
int reg_blob_refs_prune(const char *digest, int64_t *out_dropped);
/* 1 when blob-refs/complete records that every link is named, 0 when not,
 * -1 when the store is not ready. */
int reg_blob_refs_complete(void);
int reg_blob_refs_set_complete(void);

/* ---- exact figures --------------------------------------------------------- */

/* What the whole store holds, counted by walking every directory afresh
 * (nothing is cached): unlike reg_storage_get_stats_json, no area is cut at
 * 512 entries and repositories are found at any depth. */
typedef struct reg_store_figures {
  int64_t repositories; /* every repository the paged catalog lists */
  int64_t tags;         /* tags the paged tag lists show, over all repositories */
  int64_t manifests;    /* stored manifest bodies, over all repositories */
  int64_t blobs;        /* blob files named by their digest, in their shard */
  int64_t blob_bytes;
  int64_t uploads;      /* session files <upload id>.part in the upload area */
  int64_t upload_bytes;
  int64_t oldest_upload_age; /* seconds since the least recently written
                                session last changed; 0 when there is none */
} reg_store_figures;
/* Fills *out. -1 (out untouched) when an area that exists cannot be read
 * to its end: a figure with entries silently missing is never given. */
int reg_storage_figures(reg_store_figures *out);
/* reg_storage_figures as one JSON document in the shared result buffer:
 * {"version":"1.0.0","repositories":N,"tags":N,"manifests":N,"blobs":N,
 *  "blob_bytes":N,"active_uploads":N,"upload_bytes":N,
 *  "oldest_upload_age_seconds":N}; null on failure. */
const char *reg_storage_figures_json(void);

/* ---- counters ----------------------------------------------------------------- */

/* The blob figures of reg_storage_figures come from counters the store
 * keeps as blobs are published and removed (counters/blobs-<h>, 16 shards
 * by the digest's first hex digit, each under its own lock), not from a
 * walk of the blob area; a shard never counted is counted by its first
 * reader. Not flushed: a crash may leave a shard off by the blobs changed
 * at that moment (fewer after a publish, more after a removal).
 * Compares each counted shard with the blob area under the shard's lock;
 * the number of shards that disagree into *out_wrong, and with `repair`
 * their figures are written anew. */
int reg_blob_counters_check(int repair, int64_t *out_wrong);
/* Removes the stored blob (either algorithm) and counts its going; the
 * caller holds the blob's lock (reg_lock_blob). Its shard directory goes
 * when empty. */
int reg_blob_remove_counted(const char *digest);
/* The repository, tag and manifest figures come from counters the store
 * keeps as manifests and tags are stored and removed (counters/repos-<h>,
 * 16 shards by a hash of the repository's name, each under its own lock
 * taken only for the moment a change is added); a shard never counted is
 * counted by its first reader. Compares each counted shard with the
 * repositories (each read under its lock); the number of shards that
 * disagree into *out_wrong, and with `repair` their figures are written
 * anew. A shard that keeps changing while it is compared is left alone. */
int reg_repo_counters_check(int repair, int64_t *out_wrong);
/* Adds a change the caller made below the repository's manifest area
 * while holding its lock (reg_lock_repository): `tags` tag links and
 * `manifests` manifest bodies more (negative: fewer). */
int reg_repository_counted(const char *repo_name, int64_t tags, int64_t manifests);

/* ---- records of administration runs ---------------------------------------- */

/* The outcome of the last run of an administration job ("gc", "fsck", ...:
 * 1 to 32 of [a-z-]), kept in <root>/state/<job>.last as one line
 * "time=<seconds> ok=<0|1> count=<n>\n", replaced atomically. `count` is
 * the job's own figure (faults found, entries removed). */
typedef struct reg_run_record {
  int64_t time; /* calendar seconds when the run ended */
  int ok;       /* 1 when the run succeeded and found nothing wrong */
  int64_t count;
} reg_run_record;
int reg_run_record_write(const char *job, const reg_run_record *rec);
/* 0 with *out filled; 1 when the job never recorded a run (out untouched);
 * -1 on a bad argument or a record that cannot be read or parsed. */
int reg_run_record_read(const char *job, reg_run_record *out);

/* The figures of the last `registry-admin du`, per top-level namespace, in
 * <root>/state/du.figures, replaced atomically: when it ran (calendar
 * seconds) and per namespace (a name reg_name_valid takes) the bytes its
 * repositories reference, those no other namespace references, and the
 * rest. At most REG_USAGE_MAX rows. */
#define REG_USAGE_MAX 1024
typedef struct reg_usage_row {
  char name[REG_NAME_SIZE];
  int64_t referenced;
  int64_t unique;
  int64_t shared;
} reg_usage_row;
int reg_usage_record_write(int64_t time, const reg_usage_row *rows, size_t count);
/* 0 with the time and up to `cap` rows (their number in *out_count); 1
 * when du never recorded a run; -1 on a bad argument or a record that
 * cannot be read or parsed. */
int reg_usage_record_read(int64_t *out_time, reg_usage_row *rows, size_t cap,
                          size_t *out_count);

/* ---- the tree as a whole ---------------------------------------------------- */

/* The root of the initialised store, as reg_storage_init kept it (one
 * trailing backslash dropped); "" when the store is not ready. Never null.
 * For programs that walk the whole tree, such as the administration tool. */
const char *reg_storage_root(void);

/* ---- fetches of the pull-through cache --------------------------------------- */
/* A blob the cache fetches from an upstream is written through an upload
 * session whose id reg_fetch_session_id makes from its digest, under the
 * blob's fetch lock (<root>/fetching/<algorithm>-<hex>, made on first use
 * and never removed, so that it dies with its holder): one fetch of a blob
 * at a time, and a second puller finds the session file that grows. */
/* Takes the fetch lock of `digest` (either algorithm): REG_LOCK_HELD with
 * the stream in *out (reg_unlock lets go), REG_LOCK_BUSY when `wait` is 0
 * and another holds it, -1 on failure ("cannot lock fetch: <digest>"). */
int reg_lock_fetch(const char *digest, int wait, FILE **out);
/* Writes the size of the blob being fetched (-1: none) into the held fetch
 * lock's file, for the readers of the growing session. */
int reg_fetch_note_size(FILE *held, int64_t size);
/* The size the fetch of `digest` noted; -1 when none is noted. */
int64_t reg_fetch_size(const char *digest);
/* The session id of the fetch of `digest`: its first 32 hex digits as an
 * upload id (out_upload_uuid: REG_UUID_SIZE bytes). */
void reg_fetch_session_id(const char *digest, char *out_upload_uuid);
/* Opens the session's file for reading: what it holds and what is appended
 * later. Null when the session is not there (not found). */
FILE *reg_upload_open_read(const char *upload_uuid);
/* When the tag's link was last written (a put by the tag writes it anew),
 * in calendar seconds into *out_time; -1 (not found) without such a tag. */
int reg_tag_written(const char *repo_name, const char *tag, int64_t *out_time);
/* Tokens the cache got from an upstream's token service, kept for the
 * requests that follow: one file a key (a sha256 digest the caller makes
 * of the upstream, its login and the scope) holding "<expiry> <token>"
 * (calendar seconds), readable and writable by the store's owner only,
 * replaced atomically. reg_upstream_token_save: 0 or -1. The token is
 * printable ASCII without blanks, at most `size` - 1 bytes.
 * reg_upstream_token_load: 1 with the token in out (size bytes) when the
 * one kept expires after `valid_until`; 0 when none is kept, it expires
 * by then or cannot be read; -1 on a bad argument. */
int reg_upstream_token_save(const char *key_digest, int64_t expires, const char *token);
int reg_upstream_token_load(const char *key_digest, int64_t valid_until, char *out,
                            size_t size);
/* Pull times of cached content, for the cache's bounds (registry-admin
 * cache-prune): a pull of a stored manifest is the mtime of its revision
 * link, a pull of a blob that of the repository's link to it. Each records
 * the pull by setting that mtime to now, but only when it is older than
 * `interval_s` seconds, so that a pull writes at most once an interval.
 * reg_manifest_pulled: 0, or -1 (not found, "manifest not found:
 * <name>@<digest>") without such a revision link. reg_repo_blob_pulled: 1
 * when the repository links the blob, 0 when not (as reg_repo_blob_touch).
 * Either algorithm; -1 on a bad argument or a failed write. */
int reg_manifest_pulled(const char *repo_name, const char *digest, int64_t interval_s);
int reg_repo_blob_pulled(const char *repo_name, const char *digest, int64_t interval_s);
/* The figures of the repositories whose first name component is one of
 * `prefixes` (the cache's): how many there are, their stored manifests, and
 * the distinct stored blobs they link, with those blobs' bytes (a blob
 * another repository links too is counted here as well). -1 when a
 * directory that exists cannot be read to its end. */
typedef struct reg_prefix_figures {
  int64_t repositories;
  int64_t manifests;
  int64_t blobs;
  int64_t blob_bytes;
} reg_prefix_figures;
int reg_storage_figures_below(const char *const *prefixes, int count, reg_prefix_figures *out);

#ifdef __cplusplus
}
#endif

#endif
