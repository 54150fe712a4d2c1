#!/usr/bin/env bash
# Copies a registry's store while the registry serves, then checks the copy.
#
#   bash scripts/backup.sh STORE DEST
#
# STORE is the storage root; DEST, which must not exist yet, becomes a store
# of its own (serve it, or move it in place of a lost one). The copy takes
# the names first (repositories/: tags, revisions, manifests, the
# repositories' blob links), then the blobs: a manifest names only blobs
# that were stored before it, and a stored blob never changes, so every blob
# a copied manifest names is there when the blobs are copied. A tag or
# revision written (or a manifest deleted) while repositories/ is copied can
# leave a link in the copy that names no copied body: `registry-admin fsck
# --repair` moves it to the copy's quarantine/, and the push it belonged to
# is not in the backup. Upload sessions in flight are not copied (clients
# start them again), nor state/ or quarantine/.
#
# No gc may run during the copy: it could remove a blob that a manifest
# copied before its delete still names. Stop the gc timer meanwhile.
#
# Run as root or as the store's account; the copy belongs to the store's
# account, and registry-admin runs as that account. The tool is
# $REGISTRY_ADMIN, else the one beside this script's directory (an installed
# service), else build-run/admin/registry-admin of the checkout, else
# registry-admin on the PATH. Exit status 0 when the copy is complete and
# checks clean, 1 otherwise.
set -euo pipefail

die() {
  echo "backup: $*" >&2
  exit 1
}

[ $# -eq 2 ] || die "usage: backup.sh STORE DEST"
store=$1
dest=$2
[ -d "$store/blobs" ] && [ -d "$store/repositories" ] || die "no store at $store"
[ ! -e "$dest" ] || die "$dest exists"

here=$(cd "$(dirname "$0")" && pwd)
admin=${REGISTRY_ADMIN:-}
if [ -z "$admin" ]; then
  for a in "$here/../registry-admin" "$here/../build-run/admin/registry-admin"; do
    if [ -x "$a" ]; then admin=$a; break; fi
  done
fi
[ -n "$admin" ] || admin=$(command -v registry-admin) || die "no registry-admin found (set REGISTRY_ADMIN)"

owner=$(stat -c %U "$store")
as_owner=()
if [ "$(id -u)" -eq 0 ] && [ "$owner" != root ]; then
  as_owner=(runuser -u "$owner" --)
fi

mkdir "$dest"
[ ${#as_owner[@]} -eq 0 ] || chown "$owner:$(stat -c %G "$store")" "$dest"
# cp -a keeps owners and times (gc's grace reads the times of the blob
# links). What a delete removes while it is copied is no failure: only
# that it vanished is tolerated, every other error ends the backup.
copy() {
  local err
  if ! err=$(cp -a "$1" "$2" 2>&1); then
    if printf '%s\n' "$err" | grep -v 'No such file or directory' | grep -q .; then
      printf '%s\n' "$err" >&2
      die "copying $1 failed"
    fi
  fi
}
# Names first, then blobs (see above).
copy "$store/repositories" "$dest/"
for f in config.json format links-version; do
  [ ! -e "$store/$f" ] || copy "$store/$f" "$dest/"
done
copy "$store/blobs" "$dest/"

# fsck exits 1 when it found (and repaired) something; the second run must
# find nothing.
"${as_owner[@]}" "$admin" fsck --repair --root "$dest" >&2 || [ $? -eq 1 ] ||
  die "checking the copy in $dest failed"
"${as_owner[@]}" "$admin" fsck --root "$dest" >/dev/null ||
  die "the copy in $dest is not clean (see registry-admin fsck --root $dest)"
echo "backup: $store copied to $dest and checked"
