#!/usr/bin/env bash
# Installs what building, running and testing the registry needs, on Debian 12,
# and creates the account the server runs as. Idempotent: packages already
# present are left alone (apt is not called at all then), the extra apt source
# is written once, the account is created once. Run as root or through sudo.
#
#   bash scripts/setup.sh                    packages and the account
#   bash scripts/setup.sh --install-service  also installs the programs and
#                                            the systemd service (see README)
#
# yyjson 0.12, crane and oras are not in bookworm; they come from the forky
# suite, added as an extra source pinned below the default priority so nothing
# else is upgraded from it. The mirror is taken from this machine's own Debian
# source entry.
#
# Installing lighttpd, Apache or nginx also enables Debian's own service on
# port 80; when this script is what installed it, that service is disabled
# again (the registry starts its own server, whichever it is).
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
install_service=0
for arg in "$@"; do
  case "$arg" in
    --install-service) install_service=1 ;;
    *) echo "setup: unknown argument $arg" >&2; exit 2 ;;
  esac
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
run_user=${REGISTRY_USER:-registry}

# The unprivileged account the server runs as; its home is the state
# directory of the service.
ensure_user() {
  if ! id -u "$run_user" >/dev/null 2>&1; then
    $SUDO useradd --system --user-group --home-dir /var/lib/registry --no-create-home \
      --shell /usr/sbin/nologin "$run_user"
  fi
}

# Waits up to five minutes for another apt or dpkg to finish.
APT_OPTS=(-o DPkg::Lock::Timeout=300 -o Acquire::Retries=3)

need_pkgs=(cmake ninja-build g++ pkg-config libgtest-dev googletest libssl-dev libcurl4-openssl-dev
           lighttpd lighttpd-mod-openssl apache2-utils openssl curl skopeo podman
           python3 time strace clang libclang-rt-14-dev logrotate docker.io
           apache2 libapache2-mod-xsendfile nginx-light libnginx-mod-http-headers-more-filter
           fcgiwrap)
# Several hosts over one store: a one-machine Ceph cluster with a file system
# (tests/ceph/cluster.sh), ceph-fuse mounts and haproxy in front.
need_pkgs+=(ceph-mon ceph-osd ceph-mds ceph-fuse ceph-common haproxy)
# The browsing page's tests: the system's Chromium, driven from node.
need_pkgs+=(chromium)
command -v npm >/dev/null || need_pkgs+=(nodejs npm)
# From forky, pinned low: only these are taken from it.
forky_pkgs=(crane oras cosign notation)

missing=()
missing_forky=()
for p in "${need_pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
for p in "${forky_pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing_forky+=("$p")
done
# Packages that enable a system service of their own when installed (a web
# server on port 80, a docker daemon): those this script installs are
# disabled again, since the registry and its tests start their own.
service_pkgs=()
for p in lighttpd docker.io apache2 nginx-light fcgiwrap haproxy; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
    service_pkgs+=("$p")
done
yy_ok=0
if dpkg-query -W -f='${Status} ${Version}' libyyjson-dev 2>/dev/null | grep -q 'install ok installed 0\.12'; then
  yy_ok=1
fi

install_packages() {

# Find the mirror URI of the machine's main Debian source (not the security one).
debian_uri() {
  local f uri
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    uri=$(awk '/^URIs:/ {for (i = 2; i <= NF; i++) print $i}' "$f" | grep -v -- '-security' | head -n 1)
    if [ -n "$uri" ]; then echo "$uri"; return; fi
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    uri=$(awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; break } }' "$f" \
          | grep -v -- '-security' | head -n 1)
    if [ -n "$uri" ]; then echo "$uri"; return; fi
  done
}

if { [ $yy_ok -eq 0 ] || [ ${#missing_forky[@]} -gt 0 ]; } && [ ! -f /etc/apt/sources.list.d/registry-forky.sources ]; then
  uri=$(debian_uri)
  if [ -z "$uri" ]; then
    echo "setup: no Debian source entry found in the apt configuration" >&2
    exit 1
  fi
  $SUDO tee /etc/apt/sources.list.d/registry-forky.sources >/dev/null <<SRC
Types: deb
URIs: $uri
Suites: forky
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  $SUDO tee /etc/apt/preferences.d/registry-forky.pref >/dev/null <<PREF
Package: *
Pin: release n=forky
Pin-Priority: 100
PREF
fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get "${APT_OPTS[@]}" update -qq
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get "${APT_OPTS[@]}" install -y -qq --no-install-recommends "${missing[@]}"
fi
if [ ${#missing_forky[@]} -gt 0 ]; then
  forky_args=()
  for p in "${missing_forky[@]}"; do forky_args+=("$p/forky"); done
  $SUDO apt-get "${APT_OPTS[@]}" install -y -qq --no-install-recommends "${forky_args[@]}"
fi
if [ $yy_ok -eq 0 ]; then
  $SUDO apt-get "${APT_OPTS[@]}" install -y -qq --no-install-recommends libyyjson-dev/forky libyyjson0/forky 2>/dev/null \
    || $SUDO apt-get "${APT_OPTS[@]}" install -y -qq --no-install-recommends libyyjson-dev/forky
fi
}

# The services of the packages in service_pkgs, as their units are named.
disable_system_services() {
  local p units
  for p in "${service_pkgs[@]}"; do
    case "$p" in
      docker.io) units=(docker.socket docker containerd) ;;
      nginx-light) units=(nginx) ;;
      fcgiwrap) units=(fcgiwrap.socket fcgiwrap) ;;
      *) units=("$p") ;;
    esac
    if [ -d /run/systemd/system ]; then
      $SUDO systemctl disable --now "${units[@]}" >/dev/null 2>&1 || true
    else
      for u in "${units[@]}"; do
        $SUDO service "$u" stop >/dev/null 2>&1 || true
        $SUDO update-rc.d "$u" disable >/dev/null 2>&1 || true
      done
    fi
  done
}

if [ ${#missing[@]} -gt 0 ] || [ ${#missing_forky[@]} -gt 0 ] || [ $yy_ok -eq 0 ]; then
  if [ ${#service_pkgs[@]} -gt 0 ] && [ ! -d /run/systemd/system ]; then
    # Without systemd, keep the packages' start scripts from starting their
    # services during the install at all.
    if [ ! -e /usr/sbin/policy-rc.d ]; then
      printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
      $SUDO chmod 755 /usr/sbin/policy-rc.d
      trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
    fi
  fi
  install_packages
  disable_system_services
fi

ensure_user

# The browser tests' node modules, exactly as the lock file names them (no
# browser is downloaded: the tests use the system's Chromium).
if [ ! -d "$src/tests/browser/node_modules/playwright-core" ] ||
   [ ! -d "$src/tests/browser/node_modules/axe-core" ]; then
  (cd "$src/tests/browser" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund)
fi

if [ $install_service -eq 1 ]; then
  bash "$src/scripts/install-service.sh"
fi
