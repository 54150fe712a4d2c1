#!/usr/bin/env bash
# Builds the registry's endpoint programs and serves them through lighttpd
# until Ctrl-C (or SIGTERM).
#
# Settings, from the environment (the README's table says more):
#   REGISTRY_LISTEN            address to listen on (127.0.0.1)
#   REGISTRY_PORT              TCP port (5000)
#   REGISTRY_STORAGE_ROOT      storage root (./registry_storage; started as
#                              root: /var/lib/registry/storage)
#   REGISTRY_RUN_DIR           configuration, programs, request spool, logs
#                              (./run; started as root: /var/lib/registry/run)
#   REGISTRY_ACCESS_LOG        access log (<run dir>/access.log)
#   REGISTRY_ERROR_LOG         error log (<run dir>/error.log)
#   REGISTRY_TLS_CERT          certificate chain (PEM); with the key: HTTPS
#   REGISTRY_TLS_KEY           its private key (PEM)
#   REGISTRY_USERS_FILE        htpasswd file (bcrypt): users must log in
#   REGISTRY_PERMISSIONS_FILE  who may pull, push, delete where
#   REGISTRY_ANONYMOUS_PULL    1: pulls need no user (0)
#   REGISTRY_USER              account the server runs as when started as
#                              root (registry)
#   REGISTRY_BUILD_DIR         build directory (<source>/build-run)
#   REGISTRY_PROGRAMS_DIR      serve the programs already built there
#                              instead of building
#
# Nothing is installed when everything needed is present; otherwise
# scripts/setup.sh is run first. The configuration is rendered from
# scripts/lighttpd.conf.in plus files in <run dir>/conf.d/.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
here=$(pwd)

die() {
  echo "run: $*" >&2
  exit 1
}

is_root=0
[ "$(id -u)" -eq 0 ] && is_root=1
if [ $is_root -eq 1 ]; then
  default_base=/var/lib/registry
else
  default_base=$here
fi

listen=${REGISTRY_LISTEN:-127.0.0.1}
port=${REGISTRY_PORT:-5000}
if [ $is_root -eq 1 ]; then
  storage=${REGISTRY_STORAGE_ROOT:-$default_base/storage}
  run_dir=${REGISTRY_RUN_DIR:-$default_base/run}
else
  storage=${REGISTRY_STORAGE_ROOT:-$here/registry_storage}
  run_dir=${REGISTRY_RUN_DIR:-$here/run}
fi
tls_cert=${REGISTRY_TLS_CERT:-}
tls_key=${REGISTRY_TLS_KEY:-}
users_file=${REGISTRY_USERS_FILE:-}
perms_file=${REGISTRY_PERMISSIONS_FILE:-}
anon_pull=${REGISTRY_ANONYMOUS_PULL:-0}
run_user=${REGISTRY_USER:-registry}
build=${REGISTRY_BUILD_DIR:-$src/build-run}
programs=${REGISTRY_PROGRAMS_DIR:-}

case "$port" in
  '' | *[!0-9]*) die "REGISTRY_PORT must be a number, not '$port'" ;;
esac
[ "$port" -ge 1 ] && [ "$port" -le 65535 ] || die "REGISTRY_PORT out of range: $port"
case "$listen" in
  *[!0-9A-Fa-f.:]*) die "REGISTRY_LISTEN must be an IPv4 or IPv6 address, not '$listen'" ;;
esac
case "$anon_pull" in
  0 | 1) ;;
  *) die "REGISTRY_ANONYMOUS_PULL must be 0 or 1, not '$anon_pull'" ;;
esac
if [ -n "$tls_cert" ] || [ -n "$tls_key" ]; then
  [ -n "$tls_cert" ] && [ -n "$tls_key" ] || die "REGISTRY_TLS_CERT and REGISTRY_TLS_KEY go together"
fi
if [ -n "$perms_file" ] && [ -z "$users_file" ]; then
  die "REGISTRY_PERMISSIONS_FILE needs REGISTRY_USERS_FILE (permissions are given to users)"
fi
if [ "$anon_pull" = 1 ] && [ -z "$users_file" ]; then
  die "REGISTRY_ANONYMOUS_PULL=1 needs REGISTRY_USERS_FILE (without users every pull is anonymous)"
fi

# The programs run with the spool or the cgi-bin directory as working
# directory, so every path handed to them must be absolute.
absolute() {
  case "$1" in
    '') ;;
    /*) printf '%s' "$1" ;;
    *) printf '%s/%s' "$here" "$1" ;;
  esac
}
storage=$(absolute "$storage")
run_dir=$(absolute "$run_dir")
build=$(absolute "$build")
programs=$(absolute "$programs")
tls_cert=$(absolute "$tls_cert")
tls_key=$(absolute "$tls_key")
users_file=$(absolute "$users_file")
perms_file=$(absolute "$perms_file")
access_log=$(absolute "${REGISTRY_ACCESS_LOG:-$run_dir/access.log}")
error_log=$(absolute "${REGISTRY_ERROR_LOG:-$run_dir/error.log}")
for v in "$storage" "$run_dir" "$tls_cert" "$tls_key" "$users_file" "$perms_file" \
         "$access_log" "$error_log"; do
  case "$v" in
    *'"'* | *'\'* | *$'\n'* | *'$'*) die "path with a quote, backslash, dollar or line break: $v" ;;
  esac
done
for f in "$tls_cert" "$tls_key" "$users_file" "$perms_file"; do
  [ -z "$f" ] || [ -r "$f" ] || die "cannot read $f"
done

# What serving needs; setup.sh is run only when something is missing.
missing=()
command -v lighttpd >/dev/null || [ -x /usr/sbin/lighttpd ] || missing+=(lighttpd)
command -v python3 >/dev/null || missing+=(python3)
if [ -n "$tls_cert" ] && [ ! -e /usr/lib/lighttpd/mod_openssl.so ]; then
  missing+=(lighttpd-mod-openssl)
fi
if [ -z "$programs" ]; then
  for c in cmake ninja g++ pkg-config; do command -v "$c" >/dev/null || missing+=("$c"); done
  pkg-config --exists 'yyjson >= 0.12' 2>/dev/null || missing+=(yyjson)
fi
if [ $is_root -eq 1 ] && ! id -u "$run_user" >/dev/null 2>&1; then
  missing+=("user $run_user")
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "run: missing ${missing[*]}; running scripts/setup.sh" >&2
  REGISTRY_USER=$run_user bash "$src/scripts/setup.sh"
fi

if [ -z "$programs" ]; then
  # A build of its own: only the programs, no tests, no benchmarks, and no
  # warnings as errors, so that a newer compiler's warning cannot stop the
  # server.
  if ! out=$(cmake -S "$src" -B "$build" -G Ninja -DBUILD_TESTING=OFF -DREGISTRY_BENCH=OFF \
               -DREGISTRY_WERROR=OFF 2>&1 &&
             cmake --build "$build" --target endpoint_programs registry-admin 2>&1); then
    printf '%s\n' "$out" >&2
    die "building the programs in $build failed"
  fi
  programs=$build/endpoints
fi
# The administration tool: beside the programs' directory (an installed
# service), or in the build's admin directory.
admin=
for a in "$programs/../registry-admin" "$programs/../admin/registry-admin"; do
  if [ -f "$a" ] && [ -x "$a" ]; then admin=$a; break; fi
done

# Is the port free? Checked before anything is said about serving on it.
port_free() {
  python3 - "$1" "$2" <<'PY'
import socket, sys
addr, port = sys.argv[1], int(sys.argv[2])
family = socket.AF_INET6 if ":" in addr else socket.AF_INET
s = socket.socket(family, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind((addr, port))
except OSError as e:
    print(e.strerror, file=sys.stderr)
    sys.exit(1)
PY
}
if ! why=$(port_free "$listen" "$port" 2>&1); then
  die "cannot listen on $listen port $port: $why (another server there? set REGISTRY_PORT or REGISTRY_LISTEN)"
fi

mkdir -p "$storage" "$run_dir/htdocs" "$run_dir/spool" "$run_dir/conf.d"
mkdir -p "$(dirname "$access_log")" "$(dirname "$error_log")"
rm -rf "$run_dir/cgi-bin"
mkdir -p "$run_dir/cgi-bin"
found=0
for prog in "$programs"/*; do
  if [ -f "$prog" ] && [ -x "$prog" ]; then
    # Copies, not links: the server's account may not reach the build.
    install -m 0755 "$prog" "$run_dir/cgi-bin/$(basename "$prog")"
    found=1
  fi
done
[ $found -eq 1 ] || die "no endpoint programs in $programs"
rm -f "$run_dir"/conf.d/*.conf

# Replacement text for sed: escape the delimiter, & and backslash.
sed_text() { printf '%s' "$1" | sed -e 's/[|&\\]/\\&/g'; }
bind=$listen
case "$listen" in *:*) bind="[$listen]" ;; esac
sed -e "s|@PORT@|$port|g" \
    -e "s|@LISTEN@|$(sed_text "$bind")|g" \
    -e "s|@RUN_DIR@|$(sed_text "$run_dir")|g" \
    -e "s|@STORAGE_ROOT@|$(sed_text "$storage")|g" \
    "$src/scripts/lighttpd.conf.in" >"$run_dir/lighttpd.conf"

# One line a request: time, client, user, request line (method, path,
# protocol), status, body bytes sent, duration in microseconds.
cat >"$run_dir/conf.d/10-logs.conf" <<CONF
server.modules += ( "mod_accesslog" )
server.errorlog   = "$error_log"
accesslog.filename = "$access_log"
accesslog.format  = "%{%Y-%m-%dT%H:%M:%S%z}t %h %u \"%r\" %>s %b %D"
CONF

if [ -n "$tls_cert" ]; then
  cat >"$run_dir/conf.d/20-tls.conf" <<CONF
server.modules += ( "mod_openssl" )
ssl.engine  = "enable"
ssl.pemfile = "$tls_cert"
ssl.privkey = "$tls_key"
ssl.openssl.ssl-conf-cmd = ( "MinProtocol" => "TLSv1.2" )
CONF
fi

if [ -n "$users_file" ]; then
  # The version check always asks for a user, so that clients holding one
  # send it (and a login is checked), and so do the monitoring figures; with
  # anonymous pull only writes need one beyond those. The error handler
  # itself stays open.
  require='( "method" => "basic", "realm" => "registry", "require" => "valid-user" )'
  {
    echo 'auth.backend = "htpasswd"'
    # Refusals of the server's own (401 without a user or with a wrong
    # password) get the registry's JSON error body; the status and the
    # challenge stay.
    echo 'server.error-handler = "/cgi-bin/v2_error"'
    echo "auth.backend.htpasswd.userfile = \"$users_file\""
    if [ "$anon_pull" = 1 ]; then
      echo '$HTTP["request-method"] !~ "^(GET|HEAD)$" {'
      echo "  auth.require = ( \"/cgi-bin/\" => $require )"
      echo '}'
      echo '$HTTP["url"] =~ "^/cgi-bin/(v2_base|metrics)/" {'
      echo "  auth.require = ( \"/cgi-bin/\" => $require )"
      echo '}'
    else
      echo "auth.require = ( \"/cgi-bin/\" => $require )"
    fi
    echo '$HTTP["url"] =~ "^/cgi-bin/v2_error" {'
    echo '  auth.require = ( )'
    echo '}'
    echo '$HTTP["url"] =~ "^/cgi-bin/" {'
    echo "  setenv.add-environment += ( \"REGISTRY_USERS\" => \"1\","
    echo "    \"REGISTRY_ANONYMOUS_PULL\" => \"$anon_pull\","
    echo "    \"REGISTRY_PERMISSIONS_FILE\" => \"$perms_file\" )"
    echo '}'
  } >"$run_dir/conf.d/30-users.conf"
fi

if [ $is_root -eq 1 ]; then
  # lighttpd binds and opens its logs as root, then becomes $run_user; every
  # program it starts runs as that account, which owns the store and spool.
  group=$(id -gn "$run_user")
  cat >"$run_dir/conf.d/40-user.conf" <<CONF
server.username  = "$run_user"
server.groupname = "$group"
CONF
  touch "$access_log" "$error_log"
  chown "$run_user:$group" "$access_log" "$error_log" "$run_dir/spool"
  if [ "$(stat -c %U "$storage")" != "$run_user" ]; then
    chown -R "$run_user:$group" "$storage"
  fi
  for d in "$storage" "$run_dir/cgi-bin"; do
    runuser -u "$run_user" -- test -x "$d" -a -r "$d" ||
      die "$run_user cannot reach $d (a parent directory closed to others?); set REGISTRY_STORAGE_ROOT / REGISTRY_RUN_DIR elsewhere"
  done
  # The server reads the users file at each login, and the programs the
  # permissions file, both as $run_user (the TLS key is read as root).
  for f in "$users_file" "$perms_file"; do
    [ -z "$f" ] || runuser -u "$run_user" -- test -r "$f" || die "$run_user cannot read $f"
  done
fi

# A store of an older format (one made before repositories owned their
# blobs, say) is brought up to date before it is served: registry-admin
# upgrade records the format when done, so it runs once.
if [ ! -e "$storage/format" ]; then
  if [ -n "$admin" ]; then
    echo "run: upgrading the store $storage to the current format" >&2
    as_owner=()
    [ $is_root -eq 1 ] && as_owner=(runuser -u "$run_user" --)
    "${as_owner[@]}" "$admin" upgrade --root "$storage" >&2 ||
      die "registry-admin upgrade --root $storage failed (see above); the store is not served"
  elif [ -d "$storage/repositories" ] && [ ! -e "$storage/links-version" ]; then
    die "the store needs 'registry-admin upgrade' once, and no registry-admin was found beside $programs"
  fi
fi

lighttpd=$(command -v lighttpd || echo /usr/sbin/lighttpd)
"$lighttpd" -tt -f "$run_dir/lighttpd.conf" >/dev/null

scheme=http
[ -n "$tls_cert" ] && scheme=https
echo "registry: $scheme://$bind:$port/v2/"
echo "registry: storage in $storage, configuration in $run_dir"
echo "registry: access log $access_log, error log $error_log (Ctrl-C stops)"
exec "$lighttpd" -D -f "$run_dir/lighttpd.conf"
