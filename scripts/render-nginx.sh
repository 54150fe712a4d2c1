# nginx's configuration for run.sh (sourced by it, with its settings checked
# and in its variables): renders scripts/nginx.conf.in into
# <run dir>/nginx.conf and scripts/nginx-cgi.conf.in beside it, and writes
# what the settings turn on into <run dir>/nginx.d/, the same settings with
# the same meaning as the lighttpd configuration (render-lighttpd.sh). nginx
# runs no CGI program itself: fcgiwrap does, started here as the server's
# account. Each block below names what differs.

render_nginx() {
  local d=$run_dir/nginx.d
  rm -rf "$d"
  mkdir -p "$d" "$run_dir/spool" "$run_dir/nginx-temp"
  render_template "$src/scripts/nginx.conf.in" >"$run_dir/nginx.conf"
  render_template "$src/scripts/nginx-cgi.conf.in" >"$run_dir/nginx-cgi.conf"
  nginx_conf_d "$d"
}

# The files of nginx.d/ for the settings.
nginx_conf_d() {
  local d=$1 listen_opts=
  [ -n "$tls_cert" ] && listen_opts=" ssl"
  echo "listen $bind:$port$listen_opts;" >"$d/server-listen.conf"

  # The fields of lighttpd's access log. What the programs write to
  # standard error reaches the error log through nginx, one line each after
  # its prefix "FastCGI sent in stderr:".
  cat >"$d/main-logs.conf" <<CONF
error_log "$error_log" warn;
CONF
  # nginx measures a request's time in milliseconds: written as the
  # microseconds it makes (a multiple of 1000).
  cat >"$d/http-logs.conf" <<'CONF'
map $request_time $registry_request_us {
  "~^0\.0*(?<ms>[1-9][0-9]*)$" "${ms}000";
  "~^(?<s>[1-9][0-9]*)\.(?<ms>[0-9]+)$" "$s${ms}000";
  default "0";
}
log_format registry '$time_iso8601 $remote_addr $registry_checked_user "$request" $status $body_bytes_sent $registry_request_us';
CONF
  echo "access_log \"$access_log\" registry;" >>"$d/http-logs.conf"

  # Held connections: nginx counts a client's connection and the one to
  # fcgiwrap apart, so each worker takes twice the setting. A program may
  # take as long as it needs (a finish hashes a whole layer).
  echo "worker_connections $((max_connections * 2));" >"$d/events.conf"
  cat >"$d/http-limits.conf" <<CONF
client_header_timeout ${read_timeout}s;
client_body_timeout   ${read_timeout}s;
send_timeout          ${write_timeout}s;
keepalive_timeout     ${keepalive_timeout}s;
fastcgi_read_timeout  3600s;
fastcgi_send_timeout  3600s;
CONF

  if [ -n "$tls_cert" ]; then
    cat >"$d/server-tls.conf" <<CONF
ssl_certificate     "$tls_cert";
ssl_certificate_key "$tls_key";
ssl_protocols       TLSv1.2 TLSv1.3;
CONF
  fi

  # Pages served elsewhere that may call the API (CORS): a request from a
  # listed origin gets that origin back, with what a page needs to read;
  # its pre-flight (OPTIONS) is answered by the page route's program
  # without a login.
  {
    echo 'map $http_origin $registry_cors_origin {'
    echo '  default "";'
    for o in "${cors[@]}"; do echo "  \"$o\" \"$o\";"; done
    echo '}'
    echo 'map "$request_method $registry_cors_origin" $registry_preflight {'
    echo '  "~^OPTIONS ." 1;'
    echo '  default 0;'
    echo '}'
    echo 'map $registry_cors_origin $registry_cors_vary {'
    echo '  "" "";'
    echo '  default Origin;'
    echo '}'
    echo 'map $registry_cors_origin $registry_cors_expose {'
    echo '  "" "";'
    echo "  default \"$cors_expose\";"
    echo '}'
    echo 'map $registry_preflight $registry_cors_methods {'
    echo "  1 \"$cors_methods\";"
    echo '  default "";'
    echo '}'
    echo 'map $registry_preflight $registry_cors_headers {'
    echo "  1 \"$cors_headers\";"
    echo '  default "";'
    echo '}'
    echo 'map $registry_preflight $registry_cors_max_age {'
    echo '  1 600;'
    echo '  default "";'
    echo '}'
  } >"$d/http-cors.conf"
  {
    echo 'add_header Access-Control-Allow-Origin $registry_cors_origin always;'
    echo 'add_header Vary $registry_cors_vary always;'
    echo 'add_header Access-Control-Expose-Headers $registry_cors_expose always;'
    echo 'add_header Access-Control-Allow-Methods $registry_cors_methods always;'
    echo 'add_header Access-Control-Allow-Headers $registry_cors_headers always;'
    echo 'add_header Access-Control-Max-Age $registry_cors_max_age always;'
  } >"$d/headers-cors.conf"
  {
    echo 'if ($registry_preflight) {'
    echo '  rewrite "^/(v2|token)([/?].*)?$" /cgi-bin/v2_ui/v2/_ui/preflight last;'
    echo '}'
  } >"$d/server-cors.conf"

  # Who must log in where: $registry_realm is "registry" where nginx asks
  # for a user, "off" where it lets the request pass to the program (also
  # for the page's files and for a CORS pre-flight).
  {
    echo 'map "$registry_preflight:$registry_program:$registry_anonymous_pull:$http_authorization" $registry_realm {'
    echo '  volatile;'
    if [ -z "$users_file" ]; then
      echo '  default off;'
    else
      echo '  "~^1:" off;'
      echo '  "~^0::" off;'
      echo '  "~^0:(v2_error|health):" off;'
      if [ "$anon_pull" = 1 ] || [ -n "$perms_file" ]; then
        echo '  "~^0:(v2_catalog|v2_blobs|v2_manifests|v2_tags|v2_referrers|v2_ui|v2_cache):1:" off;'
      fi
      if [ "$auth" = token ]; then
        # Anonymous and machine ("token+<name>") logins are the token
        # program's to check; the API programs check tokens themselves.
        echo '  "~^0:token:[01]:(([Bb]asic +Og==)?|[Bb]asic +dG9rZW4r.*)$" off;'
        echo '  "~^0:(token|v2_ui|v2_stats|metrics):" registry;'
        echo '  default off;'
      else
        echo '  default registry;'
      fi
    fi
    echo '}'
  } >"$d/http-auth.conf"

  if [ -n "$cache_prefixes" ]; then
    # The pull-through cache: below its prefixes, manifests, blobs and
    # upload sessions go to v2_cache (before the routes of nginx.conf), and
    # its program gets its settings.
    {
      echo "rewrite \"^/v2/(($cache_prefixes)/.+/blobs/uploads(/.*)?)\$\" /cgi-bin/v2_cache/v2/\$1 last;"
      echo "rewrite \"^/v2/(($cache_prefixes)/.+/blobs/[^/]+)\$\" /cgi-bin/v2_cache/v2/\$1 last;"
      echo "rewrite \"^/v2/(($cache_prefixes)/.+/manifests/[^/]+)\$\" /cgi-bin/v2_cache/v2/\$1 last;"
    } >"$d/server-cache.conf"
    local kv
    for kv in "${cache_vars[@]}"; do
      echo "fastcgi_param ${kv%%=*} \"${kv#*=}\";"
    done >"$d/cgi-cache.conf"
  fi

  if [ -n "$users_file" ]; then
    cat >"$d/server-users.conf" <<CONF
auth_basic \$registry_realm;
auth_basic_user_file "$users_file";
CONF
    {
      echo 'fastcgi_param REGISTRY_USERS "1";'
      echo "fastcgi_param REGISTRY_ANONYMOUS_PULL \"$anon_pull\";"
      echo "fastcgi_param REGISTRY_METRICS_USERS \"$metrics_users\";"
      echo "fastcgi_param REGISTRY_PERMISSIONS_FILE \"$perms_file\";"
      if [ "$auth" = token ]; then
        echo 'fastcgi_param REGISTRY_AUTH "token";'
        echo "fastcgi_param REGISTRY_TOKEN_KEY \"$token_key\";"
        echo "fastcgi_param REGISTRY_TOKEN_PUBLIC_KEY \"$run_dir/token-public.pem\";"
        echo "fastcgi_param REGISTRY_TOKEN_CACHE \"$run_dir/token-cache\";"
        echo "fastcgi_param REGISTRY_TOKEN_CREDENTIALS \"$token_creds\";"
        echo "fastcgi_param REGISTRY_TOKEN_SERVICE \"$token_service\";"
        echo "fastcgi_param REGISTRY_USERS_FILE \"$users_file\";"
        echo "fastcgi_param REGISTRY_TOKEN_REFRESH_TTL \"$token_refresh_ttl\";"
        echo "fastcgi_param REGISTRY_TOKEN_TTL \"$token_ttl\";"
      fi
    } >"$d/cgi-users.conf"
  fi

  if [ "$auth" = token ]; then
    # A write without a Bearer token gets 1 KiB at most (413 beyond, also
    # for any chunked body): a body is read before a program can look at a
    # token. nginx has no limit by header, so the length is matched; the
    # token form itself gets 4 KiB (its location).
    cat >"$d/http-token.conf" <<'CONF'
map "$request_method:$http_authorization" $registry_tokenless_write {
  "~^(GET|HEAD):" 0;
  "~^[A-Z]+:[Bb]earer " 0;
  default 1;
}
map "$registry_tokenless_write:$uri:$content_length:$http_transfer_encoding" $registry_body_refused {
  "~^1:/token:" 0;
  "~^1:[^:]*:([0-9]{5,}|10(2[5-9]|[3-9][0-9])|1[1-9][0-9][0-9]|[2-9][0-9][0-9][0-9]):" 1;
  "~^1:[^:]*::.+" 1;
  default 0;
}
CONF
    {
      echo 'if ($registry_body_refused) {'
      echo '  return 413;'
      echo '}'
      echo 'rewrite "^/token$" /cgi-bin/token/token last;'
    } >"$d/server-token.conf"
  fi

  if [ $is_root -eq 1 ]; then
    # nginx binds and opens its logs as root; its workers run as $run_user,
    # and so does fcgiwrap, which starts the programs.
    echo "user $run_user $(id -gn "$run_user");" >"$d/main-user.conf"
  fi
}

nginx_binary() { command -v nginx || echo /usr/sbin/nginx; }

check_nginx() {
  local out
  out=$("$(nginx_binary)" -e "$error_log" -t -c "$run_dir/nginx.conf" 2>&1) ||
    { printf '%s\n' "$out" >&2; return 1; }
}

# fcgiwrap in the background as the server's account (ended with the run),
# then nginx in the foreground. fcgiwrap runs the program nginx names
# (SCRIPT_FILENAME, set in the configuration, never taken from a request)
# and serves as many requests at once as the connection limit (at most 64
# processes kept: each is small and waits on its socket).
exec_nginx() {
  local sock=$run_dir/fcgiwrap/socket workers=$max_connections as_owner=()
  [ "$workers" -gt 64 ] && workers=64
  rm -rf "$run_dir/fcgiwrap"
  mkdir -m 0755 "$run_dir/fcgiwrap"
  if [ $is_root -eq 1 ]; then
    as_owner=(runuser -u "$run_user" --)
    chown "$run_user:$(id -gn "$run_user")" "$run_dir/fcgiwrap"
  fi
  # The programs get what nginx passes and nothing of this environment;
  # what they write to standard error goes to nginx (-f), which writes it
  # to its error log (reopened with it when the log is rotated). fcgiwrap
  # and the processes it forks are a process group of their own, ended
  # whole when run.sh ends.
  setsid "${as_owner[@]}" env -i /usr/sbin/fcgiwrap -f -c "$workers" -s "unix:$sock" \
    2>>"$error_log" &
  fcgiwrap_group=$!
  trap 'kill -TERM -- -$fcgiwrap_group 2>/dev/null' EXIT
  for _ in $(seq 1 100); do [ -S "$sock" ] && break; sleep 0.05; done
  [ -S "$sock" ] || die "fcgiwrap did not start (see $error_log)"
  "$(nginx_binary)" -e "$error_log" -c "$run_dir/nginx.conf" &
  nginx_pid=$!
  trap 'kill -TERM $nginx_pid 2>/dev/null' INT TERM
  # wait returns early when a trapped signal arrives: wait again for nginx
  # to finish stopping.
  wait $nginx_pid || true
  wait $nginx_pid 2>/dev/null || true
}
