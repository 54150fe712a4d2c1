#!/usr/bin/env bash
# Builds the registry's endpoint programs and serves them through lighttpd,
# Apache or nginx until Ctrl-C (or SIGTERM).
#
# Settings, from the environment (the README's table says more):
#   REGISTRY_SERVER            web server: lighttpd, apache or nginx (lighttpd)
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
#   REGISTRY_METRICS_USERS     users given /v2/_stats and /metrics beside
#                              those who may pull everything (none)
#   REGISTRY_AUTH              basic: every request logs in; token: clients
#                              get tokens at /token (basic)
#   REGISTRY_TOKEN_TTL         seconds a token lasts (300)
#   REGISTRY_TOKEN_REFRESH_TTL seconds a refresh token lasts (604800)
#   REGISTRY_TOKEN_KEY         the tokens' signing key, created on first run
#                              (<run dir>/token/key.pem)
#   REGISTRY_TOKEN_SERVICE     service name tokens are given for (registry)
#   REGISTRY_TOKEN_CREDENTIALS machine credentials (registry-admin token)
#                              (<run dir>/token/credentials)
#   REGISTRY_READ_TIMEOUT      seconds a client may send nothing while its
#                              request (head or body) is due (60)
#   REGISTRY_WRITE_TIMEOUT     seconds a client may take nothing of a reply
#                              being sent (120)
#   REGISTRY_KEEPALIVE_TIMEOUT seconds an idle connection is kept (5)
#   REGISTRY_MAX_CONNECTIONS   connections served at once (256)
#   REGISTRY_USER              account the server runs as when started as
#                              root (registry)
#   REGISTRY_BUILD_DIR         build directory (<source>/build-run)
#   REGISTRY_PROGRAMS_DIR      serve the programs already built there
#                              instead of building
#   REGISTRY_FSYNC             0: the programs do not flush the store (1)
#   REGISTRY_STORAGE_ERROR_LOG 0: the programs log no storage failures (1)
#   REGISTRY_CORS_ORIGINS      origins (scheme://host[:port], separated by
#                              spaces or commas) whose pages may call the
#                              API from a browser (none)
#   REGISTRY_UPSTREAMS_FILE    upstream registries cached by path prefix
#                              (none)
#   REGISTRY_RULES_FILE        protected tags and retention (none)
#   REGISTRY_TRUSTED_PROXIES   addresses (or address/bits) of load balancers
#                              whose X-Forwarded-For names the client in the
#                              access log (none; lighttpd only)
#
# Nothing is installed when everything needed is present; otherwise
# scripts/setup.sh is run first. The configuration is rendered from
# scripts/<server>.conf.in plus the files written beside it for the
# settings: <run dir>/conf.d/ (scripts/render-lighttpd.sh), apache.d/
# (scripts/render-apache.sh) or nginx.d/ (scripts/render-nginx.sh).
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

server=${REGISTRY_SERVER:-lighttpd}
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
metrics_users=${REGISTRY_METRICS_USERS:-}
auth=${REGISTRY_AUTH:-basic}
token_ttl=${REGISTRY_TOKEN_TTL:-300}
token_refresh_ttl=${REGISTRY_TOKEN_REFRESH_TTL:-604800}
token_key=${REGISTRY_TOKEN_KEY:-}
token_service=${REGISTRY_TOKEN_SERVICE:-registry}
token_creds=${REGISTRY_TOKEN_CREDENTIALS:-}
read_timeout=${REGISTRY_READ_TIMEOUT:-60}
write_timeout=${REGISTRY_WRITE_TIMEOUT:-120}
keepalive_timeout=${REGISTRY_KEEPALIVE_TIMEOUT:-5}
max_connections=${REGISTRY_MAX_CONNECTIONS:-256}
run_user=${REGISTRY_USER:-registry}
build=${REGISTRY_BUILD_DIR:-$src/build-run}
programs=${REGISTRY_PROGRAMS_DIR:-}
# Settings of the programs themselves, handed to them in the configuration.
fsync=${REGISTRY_FSYNC:-1}
storage_error_log=${REGISTRY_STORAGE_ERROR_LOG:-1}
cors_origins=${REGISTRY_CORS_ORIGINS:-}
upstreams_file=${REGISTRY_UPSTREAMS_FILE:-}
rules_file=${REGISTRY_RULES_FILE:-}
trusted_proxies=${REGISTRY_TRUSTED_PROXIES:-}

case "$server" in
  lighttpd | apache | nginx) ;;
  *) die "REGISTRY_SERVER must be lighttpd, apache or nginx, not '$server'" ;;
esac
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
# Limits on held connections: whole numbers in a range lighttpd takes.
limit() {
  case "$2" in
    '' | *[!0-9]*) die "$1 must be a whole number, not '$2'" ;;
  esac
  [ "${#2}" -le 6 ] && [ "$2" -ge "$3" ] && [ "$2" -le "$4" ] ||
    die "$1 must be from $3 to $4, not $2"
}
limit REGISTRY_READ_TIMEOUT "$read_timeout" 1 86400
limit REGISTRY_WRITE_TIMEOUT "$write_timeout" 1 86400
limit REGISTRY_KEEPALIVE_TIMEOUT "$keepalive_timeout" 0 3600
limit REGISTRY_MAX_CONNECTIONS "$max_connections" 1 65535
case "$metrics_users" in
  *[!A-Za-z0-9._@+,-]* | ,* | *, | *,,*)
    die "REGISTRY_METRICS_USERS must be user names separated by commas, not '$metrics_users'" ;;
esac
if [ -n "$metrics_users" ] && [ -z "$users_file" ]; then
  die "REGISTRY_METRICS_USERS needs REGISTRY_USERS_FILE (without users the figures are open)"
fi
case "$fsync" in
  0 | 1) ;;
  *) die "REGISTRY_FSYNC must be 0 or 1, not '$fsync'" ;;
esac
case "$storage_error_log" in
  0 | 1) ;;
  *) die "REGISTRY_STORAGE_ERROR_LOG must be 0 or 1, not '$storage_error_log'" ;;
esac
case "$auth" in
  basic | token) ;;
  *) die "REGISTRY_AUTH must be basic or token, not '$auth'" ;;
esac
limit REGISTRY_TOKEN_TTL "$token_ttl" 30 86400
limit REGISTRY_TOKEN_REFRESH_TTL "$token_refresh_ttl" 60 999999
case "$token_service" in
  '' | *[!A-Za-z0-9._:-]*) die "REGISTRY_TOKEN_SERVICE must be letters, digits and .-_:, not '$token_service'" ;;
esac
if [ "$auth" = token ] && [ -z "$users_file" ]; then
  die "REGISTRY_AUTH=token needs REGISTRY_USERS_FILE (tokens are given to users)"
fi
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
# lighttpd follows no symbolic link in the store's or the programs' paths
# (server.follow-symlink): both are named by their real paths.
storage=$(realpath -m "$storage")
run_dir=$(realpath -m "$run_dir")
build=$(absolute "$build")
programs=$(absolute "$programs")
tls_cert=$(absolute "$tls_cert")
tls_key=$(absolute "$tls_key")
users_file=$(absolute "$users_file")
perms_file=$(absolute "$perms_file")
upstreams_file=$(absolute "$upstreams_file")
rules_file=$(absolute "$rules_file")
token_key=$(absolute "${token_key:-$run_dir/token/key.pem}")
token_creds=$(absolute "${token_creds:-$run_dir/token/credentials}")
access_log=$(absolute "${REGISTRY_ACCESS_LOG:-$run_dir/access.log}")
error_log=$(absolute "${REGISTRY_ERROR_LOG:-$run_dir/error.log}")
for v in "$storage" "$run_dir" "$tls_cert" "$tls_key" "$users_file" "$perms_file" \
         "$access_log" "$error_log" "$token_key" "$token_creds" "$upstreams_file" "$rules_file"; do
  case "$v" in
    *'"'* | *'\'* | *$'\n'* | *'$'*) die "path with a quote, backslash, dollar or line break: $v" ;;
  esac
done
for f in "$tls_cert" "$tls_key" "$users_file" "$perms_file" "$upstreams_file" "$rules_file"; do
  [ -z "$f" ] || [ -r "$f" ] || die "cannot read $f"
done
# The cache's prefixes, for the routes: "<prefix> <url> [option=value ...]"
# a line (v2_cache checks the rest at each request).
cache_prefixes=
if [ -n "$upstreams_file" ]; then
  while read -r prefix url _; do
    case "$prefix" in '' | '#'*) continue ;; esac
    [[ "$prefix" =~ ^[A-Za-z0-9]+([._-][A-Za-z0-9]+)*$ ]] ||
      die "REGISTRY_UPSTREAMS_FILE: invalid prefix '$prefix' (one repository name component)"
    [[ "$url" =~ ^https?://[^/]+$ ]] ||
      die "REGISTRY_UPSTREAMS_FILE: invalid url '$url' for $prefix (http[s]://host[:port])"
    cache_prefixes=${cache_prefixes:+$cache_prefixes|}$prefix
  done <"$upstreams_file"
  [ -n "$cache_prefixes" ] || die "REGISTRY_UPSTREAMS_FILE names no upstream: $upstreams_file"
fi

# What serving needs; setup.sh is run only when something is missing.
missing=()
case "$server" in
  lighttpd) command -v lighttpd >/dev/null || [ -x /usr/sbin/lighttpd ] || missing+=(lighttpd) ;;
  apache)
    [ -x /usr/sbin/apache2 ] || missing+=(apache2)
    [ -e /usr/lib/apache2/modules/mod_xsendfile.so ] || missing+=(libapache2-mod-xsendfile) ;;
  nginx)
    [ -x /usr/sbin/nginx ] || missing+=(nginx)
    [ -x /usr/sbin/fcgiwrap ] || missing+=(fcgiwrap)
    [ -e /usr/lib/nginx/modules/ngx_http_headers_more_filter_module.so ] ||
      missing+=(libnginx-mod-http-headers-more-filter) ;;
esac
command -v python3 >/dev/null || missing+=(python3)
if [ "$server" = lighttpd ] && [ -n "$tls_cert" ] && [ ! -e /usr/lib/lighttpd/mod_openssl.so ]; then
  missing+=(lighttpd-mod-openssl)
fi
if [ -z "$programs" ]; then
  for c in cmake ninja g++ pkg-config; do command -v "$c" >/dev/null || missing+=("$c"); done
  pkg-config --exists 'yyjson >= 0.12' 2>/dev/null || missing+=(yyjson)
  pkg-config --exists libcurl 2>/dev/null || missing+=(libcurl)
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

mkdir -p "$storage" "$run_dir/htdocs" "$run_dir/spool"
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
# The browsing page, served at / from htdocs/ (copies, as the programs).
rm -rf "$run_dir/htdocs"
mkdir -p "$run_dir/htdocs"
if [ -d "$src/web" ]; then
  cp -R "$src/web/." "$run_dir/htdocs/"
  chmod -R a+rX "$run_dir/htdocs"
fi
# The administration tool is run below as the server's account, so it is
# copied too, beside the served programs rather than among them.
rm -rf "$run_dir/bin"
if [ -n "$admin" ]; then
  mkdir -p "$run_dir/bin"
  install -m 0755 "$admin" "$run_dir/bin/registry-admin"
  admin=$run_dir/bin/registry-admin
fi

# Pages served elsewhere that may call the API (CORS): each listed origin
# gets its own block, so a reply names only the origin that asked. A
# pre-flight (OPTIONS with an Origin) is answered 204 by the page route's
# program without a login; every other request is served as before, with
# the headers a page needs to read added.
cors=()
IFS=', ' read -ra cors_list <<<"$cors_origins"
for o in "${cors_list[@]}"; do
  [[ "$o" =~ ^https?://[A-Za-z0-9.-]+(:[0-9]{1,5})?$ ]] ||
    die "REGISTRY_CORS_ORIGINS: '$o' is no origin (scheme://host[:port])"
  cors+=("$o")
done
# Load balancers in front: from these peers alone, the last address of
# X-Forwarded-For that is not one of them is taken as the client's (the
# access log, the programs' REMOTE_ADDR); from any other peer the header is
# ignored, so a client cannot name itself someone else.
proxies=()
IFS=', ' read -ra proxy_list <<<"$trusted_proxies"
for p in "${proxy_list[@]}"; do
  [[ "$p" =~ ^[0-9A-Fa-f.:]+(/[0-9]{1,3})?$ ]] ||
    die "REGISTRY_TRUSTED_PROXIES: '$p' is no address (or address/bits)"
  proxies+=("$p")
done
if [ ${#proxies[@]} -gt 0 ] && [ "$server" != lighttpd ]; then
  die "REGISTRY_TRUSTED_PROXIES is taken by lighttpd only"
fi
# What every server says to a listed origin (render-lighttpd.sh,
# render-apache.sh, render-nginx.sh).
cors_expose='Docker-Content-Digest, Link, Location, Range, Docker-Upload-UUID, OCI-Subject, OCI-Filters-Applied, OCI-Chunk-Min-Length, WWW-Authenticate'
cors_methods='GET, HEAD, POST, PUT, PATCH, DELETE'
cors_headers='Authorization, Accept, Content-Type, Content-Range, Range, X-Registry-Client'

# Replacement text for sed: escape the delimiter, & and backslash.
sed_text() { printf '%s' "$1" | sed -e 's/[|&\\]/\\&/g'; }
bind=$listen
case "$listen" in *:*) bind="[$listen]" ;; esac
# A configuration template with its placeholders filled in, to standard
# output.
render_template() {
  sed -e "s|@PORT@|$port|g" \
      -e "s|@LISTEN@|$(sed_text "$bind")|g" \
      -e "s|@RUN_DIR@|$(sed_text "$run_dir")|g" \
      -e "s|@STORAGE_ROOT@|$(sed_text "$storage")|g" \
      -e "s|@FSYNC@|$fsync|g" \
      -e "s|@STORAGE_ERROR_LOG@|$storage_error_log|g" \
      -e "s|@RULES_FILE@|$(sed_text "$rules_file")|g" \
      "$1"
}
# The cache's settings for its program: the upstreams file, and the
# proxies of the server's environment, each by a name of ours (a web server
# hands its programs no http_proxy of its own, and libcurl would not take
# one in a CGI program): https_proxy as REGISTRY_HTTPS_PROXY, and so on.
cache_vars=()
if [ -n "$cache_prefixes" ]; then
  cache_vars=("REGISTRY_UPSTREAMS_FILE=$upstreams_file")
  for pair in https_proxy:HTTPS_PROXY HTTPS_PROXY:HTTPS_PROXY http_proxy:HTTP_PROXY \
              all_proxy:ALL_PROXY ALL_PROXY:ALL_PROXY no_proxy:NO_PROXY NO_PROXY:NO_PROXY; do
    v=${pair%%:*}
    val=${!v:-}
    [ -n "$val" ] || continue
    case "$val" in
      *'"'* | *'\'* | *$'\n'* | *'$'*) die "$v with a quote, backslash, dollar or line break" ;;
    esac
    case " ${cache_vars[*]}" in *" REGISTRY_${pair#*:}="*) continue ;; esac  # the lowercase one first
    cache_vars+=("REGISTRY_${pair#*:}=$val")
  done
fi


if [ "$auth" = token ]; then
  # The signing key: made once, readable by the server's account only, kept
  # out of the store and of what is served. Its public half, which the API
  # programs check tokens with, is written afresh at each start, so a new
  # key (delete the file and restart) takes over at once.
  case "$token_key" in
    "$storage" | "$storage"/* | "$run_dir/cgi-bin"/* | "$run_dir/htdocs"/*)
      die "REGISTRY_TOKEN_KEY must be outside the store and the served directories: $token_key" ;;
  esac
  command -v openssl >/dev/null || die "REGISTRY_AUTH=token needs the openssl command"
  if [ ! -e "$token_key" ]; then
    mkdir -p "$(dirname "$token_key")"
    (umask 077 && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 \
       -out "$token_key" 2>/dev/null) || die "cannot create the token key $token_key"
    echo "run: created the token signing key $token_key" >&2
  fi
  chmod 600 "$token_key"
  token_pub=$run_dir/token-public.pem
  openssl pkey -in "$token_key" -pubout -out "$token_pub" 2>/dev/null ||
    die "REGISTRY_TOKEN_KEY $token_key is not a private key openssl reads"
  chmod 644 "$token_pub"
  # Tokens the programs verified, so that each is checked with the key once
  # (token.h); emptied at each start, since the key may have changed.
  rm -rf "$run_dir/token-cache"
  mkdir -m 0700 "$run_dir/token-cache"
  # The default directory of the key and the machine credentials belongs to
  # the server's account, which runs registry-admin token.
  mkdir -p "$run_dir/token"
  if [ $is_root -eq 1 ]; then
    chown "$run_user:$(id -gn "$run_user")" "$token_key" "$run_dir/token-cache" "$run_dir/token"
  fi
fi

if [ $is_root -eq 1 ]; then
  # The server binds and opens its logs as root; every program it starts
  # runs as $run_user, which owns the store and spool.
  group=$(id -gn "$run_user")
  touch "$access_log" "$error_log"
  chown "$run_user:$group" "$access_log" "$error_log" "$run_dir/spool"
  if [ "$(stat -c %U "$storage")" != "$run_user" ]; then
    chown -R "$run_user:$group" "$storage"
  fi
  for d in "$storage" "$run_dir/cgi-bin" ${admin:+"$run_dir/bin"}; do
    runuser -u "$run_user" -- test -x "$d" -a -r "$d" ||
      die "$run_user cannot reach $d (a parent directory closed to others?); set REGISTRY_STORAGE_ROOT / REGISTRY_RUN_DIR elsewhere"
  done
  # The server reads the users file at each login, and the programs the
  # permissions file, both as $run_user (the TLS key is read as root).
  for f in "$users_file" "$perms_file" "$upstreams_file"; do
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

case "$server" in
  lighttpd)
    . "$src/scripts/render-lighttpd.sh"
    render_lighttpd
    check_lighttpd || die "lighttpd refused the configuration $run_dir/lighttpd.conf (see above)" ;;
  apache)
    . "$src/scripts/render-apache.sh"
    render_apache
    check_apache || die "apache2 refused the configuration $run_dir/apache.conf (see above)" ;;
  nginx)
    . "$src/scripts/render-nginx.sh"
    render_nginx
    check_nginx || die "nginx refused the configuration $run_dir/nginx.conf (see above)" ;;
esac

scheme=http
[ -n "$tls_cert" ] && scheme=https
echo "registry: $scheme://$bind:$port/v2/"
echo "registry: storage in $storage, configuration in $run_dir"
echo "registry: access log $access_log, error log $error_log (Ctrl-C stops)"
case "$server" in
  lighttpd) exec_lighttpd ;;
  apache) exec_apache ;;
  nginx) exec_nginx ;;
esac
