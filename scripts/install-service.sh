#!/usr/bin/env bash
# Installs the registry as a systemd service (run through
# `bash scripts/setup.sh --install-service`, as root):
#   /usr/local/lib/registry/programs/  the endpoint programs, built here
#   /usr/local/lib/registry/scripts/   run.sh, setup.sh, the lighttpd template
#   /etc/registry/registry.env         the settings (written once, kept after)
#   /etc/systemd/system/registry.service
#   /etc/logrotate.d/registry          log rotation (scripts/registry.logrotate)
# then enables and starts the service when systemd runs this machine.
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
install -m 0755 "$src/scripts/run.sh" "$src/scripts/setup.sh" "$prefix/scripts/"
install -m 0644 "$src/scripts/lighttpd.conf.in" "$prefix/scripts/"
install -m 0644 "$src/README.md" "$prefix/"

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
  systemctl enable --now registry
  echo "install-service: registry.service enabled and started (journalctl -u registry)"
else
  echo "install-service: systemd is not running here; installed but not started"
fi
