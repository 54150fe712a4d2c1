#!/usr/bin/env bash
# Installs the registry as a systemd service (run through
# `bash scripts/setup.sh --install-service`, as root):
#   /usr/local/lib/registry/programs/  the endpoint programs, built here
#   /usr/local/lib/registry/scripts/   run.sh, setup.sh, the lighttpd template
#   /usr/local/lib/registry/web/       the browsing page
#   /etc/registry/registry.env         the settings (written once, kept after)
#   /etc/systemd/system/registry.service
#   /etc/logrotate.d/registry          log rotation (scripts/registry.logrotate)
# then enables the service and (re)starts it when systemd runs this machine,
# so that an upgrade is served at once.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
prefix=/usr/local/lib/registry
[ "$(id -u)" -eq 0 ] || { echo "install-service: run as root" >&2; exit 1; }
id -u registry >/dev/null 2>&1 || { echo "install-service: no registry account (run scripts/setup.sh)" >&2; exit 1; }

build=$src/build-run
cmake -S "$src" -B "$build" -G Ninja -DBUILD_TESTING=OFF -DREGISTRY_BENCH=OFF \
  -DREGISTRY_WERROR=OFF >/dev/null
cmake --build "$build" --target endpoint_programs registry-admin >/dev/null

install -d -m 0755 "$prefix/programs" "$prefix/scripts"
rm -f "$prefix"/programs/*
for prog in "$build"/endpoints/*; do
  if [ -f "$prog" ] && [ -x "$prog" ]; then install -m 0755 "$prog" "$prefix/programs/"; fi
done
# Beside the programs, not among them: run.sh serves every program there.
install -m 0755 "$build/admin/registry-admin" "$prefix/"
install -m 0755 "$src/scripts/run.sh" "$src/scripts/setup.sh" "$src/scripts/backup.sh" "$prefix/scripts/"
# The timers of gc, fsck and the cache's bounds, for an operator to enable
# (docs/operations.md).
install -m 0644 "$src"/scripts/registry-gc.* "$src"/scripts/registry-fsck.* \
  "$src"/scripts/registry-cache-prune.* "$prefix/scripts/"
install -m 0644 "$src/scripts/lighttpd.conf.in" "$prefix/scripts/"
# The browsing page, which run.sh serves from <run dir>/htdocs.
install -d -m 0755 "$prefix/web"
install -m 0644 "$src"/web/*.html "$src"/web/*.js "$src"/web/*.css "$prefix/web/"
install -m 0644 "$src/README.md" "$prefix/"
install -d -m 0755 "$prefix/docs"
install -m 0644 "$src"/docs/*.md "$prefix/docs/"

install -d -m 0755 /etc/registry
if [ ! -e /etc/registry/registry.env ]; then
  cat >/etc/registry/registry.env <<'ENV'
# Settings of the registry service (see the README's table); after a change:
#   systemctl restart registry
REGISTRY_LISTEN=127.0.0.1
REGISTRY_PORT=5000
REGISTRY_STORAGE_ROOT=/var/lib/registry/storage
REGISTRY_RUN_DIR=/var/lib/registry/run
# For a network: a certificate, users and (optionally) permissions; the
# files must be readable by the registry account.
#REGISTRY_LISTEN=0.0.0.0
#REGISTRY_PORT=443
#REGISTRY_TLS_CERT=/etc/registry/tls/cert.pem
#REGISTRY_TLS_KEY=/etc/registry/tls/key.pem
#REGISTRY_USERS_FILE=/etc/registry/users
#REGISTRY_PERMISSIONS_FILE=/etc/registry/permissions
#REGISTRY_ANONYMOUS_PULL=0
#REGISTRY_METRICS_USERS=
# Held connections.
#REGISTRY_READ_TIMEOUT=60
#REGISTRY_WRITE_TIMEOUT=120
#REGISTRY_KEEPALIVE_TIMEOUT=5
#REGISTRY_MAX_CONNECTIONS=256
# Settings of the programs: 0 turns the store's flushes off (faster pushes,
# but a power loss may lose what was acknowledged), 0 silences storage
# failures in the error log.
#REGISTRY_FSYNC=1
#REGISTRY_STORAGE_ERROR_LOG=1
# Protected tags and retention (README, "Operating the store"); the nightly
# timer runs retain before gc when it is set.
#REGISTRY_RULES_FILE=/etc/registry/rules
ENV
  chmod 0644 /etc/registry/registry.env
fi
install -m 0644 "$src/scripts/registry.service" /etc/systemd/system/registry.service
# Log rotation without a restart (logrotate reads /etc/logrotate.d/).
install -d -m 0755 /etc/logrotate.d
install -m 0644 "$src/scripts/registry.logrotate" /etc/logrotate.d/registry

if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify /etc/systemd/system/registry.service
fi
if [ -d /run/systemd/system ]; then
  systemctl daemon-reload
  systemctl enable registry
  # restart, not start: a service already running (an upgrade) would keep
  # serving the programs it started with.
  systemctl restart registry
  echo "install-service: registry.service enabled and (re)started (journalctl -u registry)"
else
  echo "install-service: systemd is not running here; installed but not started"
fi
