#!/usr/bin/env bash
# A one-machine Ceph cluster with a file system, for the tests of several
# registry hosts over one store: one monitor, one OSD on a sparse bluestore
# file, one MDS, all bound to 127.0.0.1, everything below one directory,
# started from the packages' binaries (no systemd). Ready in about 12 s.
#
#   cluster.sh start DIR [PORT]   makes DIR (must not exist) and starts the
#                                 cluster; the monitor listens on PORT
#                                 (default 16789). On failure it stops what
#                                 it started and removes DIR.
#   cluster.sh mount DIR MNT      a ceph-fuse mount of the file system on MNT
#                                 (in the background; its pid in
#                                 DIR/run/fuse-<n>.pid). Prints the pid.
#   cluster.sh stop DIR           unmounts every mount, stops every daemon
#                                 (by the pids it recorded) and removes DIR.
#   cluster.sh run DIR [PORT] -- CMD...
#                                 start, CMD with CEPH_DIR and CEPH_CONF set,
#                                 stop (also on failure or a signal).
#
# Needs root (ceph-fuse mounts without fusermount) and Debian's ceph-mon,
# ceph-osd, ceph-mds and ceph-fuse (scripts/setup.sh installs them).
set -Eeuo pipefail
trap 'echo "cluster: a command failed at line $LINENO" >&2' ERR

die() { echo "cluster: $*" >&2; exit 1; }

# Daemon pids are recorded by the daemons themselves (pid file below
# DIR/run), mounts in DIR/run/mounts; stop ends exactly those.
cmd_stop() {
  local dir=$1 mnt pidf pid i
  [ -d "$dir" ] || return 0
  if [ -f "$dir/run/mounts" ]; then
    while read -r mnt; do
      [ -n "$mnt" ] || continue
      if mountpoint -q "$mnt" 2>/dev/null || grep -q " $mnt fuse" /proc/mounts; then
        umount "$mnt" 2>/dev/null || umount -l "$mnt" 2>/dev/null || true
      fi
    done < "$dir/run/mounts"
  fi
  for pidf in "$dir"/run/*.pid; do
    [ -f "$pidf" ] || continue
    pid=$(cat "$pidf" 2>/dev/null || true)
    [[ "$pid" =~ ^[0-9]+$ ]] || continue
    kill -TERM "$pid" 2>/dev/null || continue
  done
  # Up to 10 s for them to end, then SIGKILL.
  for i in $(seq 50); do
    local alive=0
    for pidf in "$dir"/run/*.pid; do
      [ -f "$pidf" ] || continue
      pid=$(cat "$pidf" 2>/dev/null || true)
      [[ "$pid" =~ ^[0-9]+$ ]] && kill -0 "$pid" 2>/dev/null && alive=1
    done
    [ $alive -eq 0 ] && break
    sleep 0.2
  done
  for pidf in "$dir"/run/*.pid; do
    [ -f "$pidf" ] || continue
    pid=$(cat "$pidf" 2>/dev/null || true)
    [[ "$pid" =~ ^[0-9]+$ ]] && kill -KILL "$pid" 2>/dev/null || true
  done
  rm -rf "$dir"
}

# A ceph command; tried again up to 5 times when it fails at once (a
# monitor just started may refuse a client a moment: EPERM, "problem
# getting command descriptions").
ceph_cmd() {
  local try out
  for try in 1 2 3 4 5; do
    if out=$(timeout 60 ceph -c "$CONF" --connect-timeout 30 "$@" 2>&1); then
      printf '%s\n' "$out"
      return 0
    fi
    grep -q 'EPERM' <<<"$out" || break
    sleep 0.5
  done
  printf '%s\n' "$out" >&2
  return 1
}

cmd_start() {
  local dir=$1 port=${2:-16789}
  [ "$(id -u)" -eq 0 ] || die "needs root (ceph-fuse mounts directly)"
  for b in ceph-mon ceph-osd ceph-mds ceph-fuse ceph monmaptool ceph-authtool; do
    command -v "$b" >/dev/null || die "$b is not installed (scripts/setup.sh installs it)"
  done
  [ ! -e "$dir" ] || die "$dir exists"
  mkdir -p "$dir"/{mon,osd,mds,run,log}
  dir=$(cd "$dir" && pwd)
  stop_dir=$dir
  trap 'cmd_stop "$stop_dir"' EXIT
  trap 'exit 130' INT TERM
  CONF=$dir/ceph.conf
  local fsid
  fsid=$(cat /proc/sys/kernel/random/uuid)
  # The daemons other than the monitor take ports from a range of their own
  # above the monitor's, bound to the loopback address only.
  cat > "$CONF" <<EOF
[global]
fsid = $fsid
mon host = v1:127.0.0.1:$port
public addr = 127.0.0.1
cluster addr = 127.0.0.1
ms bind msgr2 = false
ms bind ipv6 = false
ms bind port min = $((port + 1))
ms bind port max = $((port + 40))
auth cluster required = none
auth service required = none
auth client required = none
keyring = $dir/keyring
run dir = $dir/run
admin socket = $dir/run/\$name.asok
pid file = $dir/run/\$name.pid
log file = $dir/log/\$name.log
crash dir = $dir/crash
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
mon allow pool size one = true
mon allow pool delete = true
mon warn on pool no redundancy = false
mon data avail warn = 1
mon data avail crit = 0
osd crush chooseleaf type = 0
[mon]
mon data = $dir/mon/\$cluster-\$id
[osd]
osd data = $dir/osd/\$cluster-\$id
osd objectstore = bluestore
bluestore block create = true
bluestore block size = 21474836480
bluestore fsck on mount = false
osd memory target = 939524096
# The OSD is placed in the CRUSH map here, not by itself at start: its own
# request may reach the monitor before it knows the cluster (refused then).
osd crush update on start = false
osd class update on start = false
[mds]
mds data = $dir/mds/\$cluster-\$id
# What one client changed in a directory reaches another when the MDS next
# gathers the directory's state, at its tick: 5 s by default, which made a
# manifest PUT after another host's take 5 to 20 s; 0.2 s makes it 0.1-0.8 s.
mds tick interval = 0.2
mds scatter nudge interval = 0.2
EOF
  ceph-authtool --create-keyring "$dir/keyring" --gen-key -n mon. --cap mon 'allow *' >/dev/null
  ceph-authtool "$dir/keyring" --gen-key -n client.admin --cap mon 'allow *' \
    --cap osd 'allow *' --cap mds 'allow *' --cap mgr 'allow *' >/dev/null
  monmaptool --create --fsid "$fsid" --addv a "[v1:127.0.0.1:$port]" "$dir/monmap" >/dev/null
  ceph-mon -c "$CONF" --mkfs -i a --monmap "$dir/monmap" --keyring "$dir/keyring" \
    >>"$dir/log/daemons.out" 2>&1 || die "ceph-mon --mkfs failed: $(tail -5 "$dir/log/daemons.out")"
  ceph-mon -c "$CONF" -i a >>"$dir/log/daemons.out" 2>&1 ||
    die "ceph-mon did not start on 127.0.0.1:$port: $(tail -n 3 "$dir/log/daemons.out")"
  local osd_uuid id
  osd_uuid=$(cat /proc/sys/kernel/random/uuid)
  id=$(ceph_cmd osd new "$osd_uuid" 2>&1) ||
    die "the monitor does not answer on 127.0.0.1:$port: $id $(tail -n 3 "$dir/log/daemons.out")"
  [ "$id" = 0 ] || die "unexpected OSD id $id"
  ceph_cmd osd crush add osd.0 1 root=default host=local >/dev/null 2>&1
  mkdir -p "$dir/osd/ceph-0"
  ceph-osd -c "$CONF" -i 0 --mkfs --osd-uuid "$osd_uuid" >/dev/null 2>&1 ||
    die "ceph-osd --mkfs failed: $(tail -5 "$dir/log/osd.0.log")"
  ceph-osd -c "$CONF" -i 0 >>"$dir/log/daemons.out" 2>&1 ||
    die "ceph-osd did not start: $(tail -n 5 "$dir/log/daemons.out"; tail -n 20 "$dir/log/osd.0.log")"
  mkdir -p "$dir/mds/ceph-a"
  ceph-mds -c "$CONF" -i a >>"$dir/log/daemons.out" 2>&1
  # The pools once the OSD is in (the monitor refuses placement groups for
  # a cluster without one), then the file system.
  local i st
  for i in $(seq 120); do
    ceph_cmd osd stat 2>/dev/null | grep -q '1 up.*1 in' && break
    sleep 0.25
  done
  ceph_cmd osd pool create fs_meta 8 >/dev/null 2>&1 || die "cannot create the pools"
  ceph_cmd osd pool create fs_data 8 >/dev/null 2>&1 || die "cannot create the pools"
  ceph_cmd fs new fs fs_meta fs_data >/dev/null 2>&1
  # Ready when the MDS is active (the first mount would otherwise wait).
  for i in $(seq 120); do
    st=$(ceph_cmd fs dump 2>/dev/null || true)
    if grep -q 'up:active' <<<"$st"; then
      trap - EXIT INT TERM
      echo "$CONF"
      return 0
    fi
    sleep 0.5
  done
  die "the file system did not become active: $(ceph_cmd -s 2>&1 || true)"
}

cmd_mount() {
  local dir=$1 mnt=$2 n pid i
  CONF=$dir/ceph.conf
  mkdir -p "$mnt"
  mnt=$(cd "$mnt" && pwd)
  n=0
  while [ -e "$dir/run/fuse-$n.pid" ]; do n=$((n + 1)); done
  echo "$mnt" >> "$dir/run/mounts"
  # In the foreground of a process of its own, so that its pid is the
  # mount's (a test ends one "host" by killing it).
  setsid ceph-fuse -f -c "$CONF" --client_mountpoint=/ --pid-file= \
    --log-file="$dir/log/fuse-$n.log" "$mnt" </dev/null >>"$dir/log/fuse-$n.out" 2>&1 &
  pid=$!
  echo "$pid" > "$dir/run/fuse-$n.pid"
  for i in $(seq 100); do
    if grep -q " $mnt fuse" /proc/mounts; then
      echo "$pid"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || die "ceph-fuse ended: $(tail -5 "$dir/log/fuse-$n.out")"
    sleep 0.1
  done
  die "ceph-fuse did not mount $mnt"
}

cmd_run() {
  local dir=$1 port=16789
  shift
  if [ "${1:-}" != "--" ]; then port=$1; shift; fi
  [ "${1:-}" = "--" ] && shift
  cmd_start "$dir" "$port" >/dev/null
  dir=$(cd "$dir" && pwd)
  stop_dir=$dir
  trap 'cmd_stop "$stop_dir"' EXIT
  trap 'exit 130' INT TERM
  CEPH_DIR=$dir CEPH_CONF=$dir/ceph.conf "$@"
}

case "${1:-}" in
  start) shift; cmd_start "$@" ;;
  mount) shift; cmd_mount "$@" ;;
  stop) shift; cmd_stop "$@" ;;
  run) shift; cmd_run "$@" ;;
  *) echo "usage: cluster.sh start|mount|stop|run DIR ..." >&2; exit 2 ;;
esac
