// Shared by the cache's own files only; not part of its contract.
#ifndef CACHE_INTERNAL_H
#define CACHE_INTERNAL_H

// Records the text cache_error() gives (printf style).
void cache_set_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#endif
