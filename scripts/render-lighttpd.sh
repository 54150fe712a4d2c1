# lighttpd's configuration for run.sh (sourced by it, with its settings
# checked and in its variables): renders scripts/lighttpd.conf.in into
# <run dir>/lighttpd.conf and writes what the settings turn on into
# <run dir>/conf.d/, which the template reads last. render-apache.sh and
# render-nginx.sh give the same settings the same meaning on their servers.

render_lighttpd() {
  local expose cache_env require
  rm -rf "$run_dir/conf.d"
  mkdir -p "$run_dir/conf.d"
  render_template "$src/scripts/lighttpd.conf.in" >"$run_dir/lighttpd.conf"

  if [ ${#cors[@]} -gt 0 ]; then
    expose=$cors_expose
    {
      for o in "${cors[@]}"; do
        echo "\$REQUEST_HEADER[\"Origin\"] == \"$o\" {"
        echo "  setenv.set-response-header = ( \"Access-Control-Allow-Origin\" => \"$o\", \"Vary\" => \"Origin\","
        echo "    \"Access-Control-Expose-Headers\" => \"$expose\" )"
        echo '  $REQUEST_HEADER["X-Registry-Client"] == "web" {'
        echo "    setenv.set-response-header = ( \"Access-Control-Allow-Origin\" => \"$o\", \"Vary\" => \"Origin\","
        echo "      \"Access-Control-Expose-Headers\" => \"$expose\", \"WWW-Authenticate\" => \"\" )"
        echo '  }'
        echo '  $HTTP["request-method"] == "OPTIONS" {'
        echo '    url.rewrite-once = ( "^/(v2|token)([/?].*)?$" => "/cgi-bin/v2_ui/v2/_ui/preflight" )'
        echo "    setenv.set-response-header = ( \"Access-Control-Allow-Origin\" => \"$o\", \"Vary\" => \"Origin\","
        echo "      \"Access-Control-Allow-Methods\" => \"$cors_methods\","
        echo "      \"Access-Control-Allow-Headers\" => \"$cors_headers\","
        echo '      "Access-Control-Max-Age" => "600" )'
        echo '    auth.require = ( )'
        echo '  }'
        echo '}'
      done
    } >"$run_dir/conf.d/25-cors.conf"
  fi

  if [ -n "$cache_prefixes" ]; then
    cache_env=
    for kv in "${cache_vars[@]}"; do
      cache_env="${cache_env:+$cache_env, }\"${kv%%=*}\" => \"${kv#*=}\""
    done
    sed -e "s|@CACHE_PREFIXES@|$(sed_text "$cache_prefixes")|g" \
        -e "s|@CACHE_ENV@|$(sed_text "$cache_env")|g" \
        "$src/scripts/cache.conf.in" >"$run_dir/conf.d/50-cache.conf"
  fi

  # One line a request: time, client, user, request line (method, path,
  # protocol), status, body bytes sent, duration in microseconds. What the
  # programs write to standard error goes to the error log too (breakagelog):
  # lighttpd opens a file named twice only once and then leaves standard error
  # where it was, so the same file is named a second way ("/./"). SIGHUP to
  # the process in lighttpd.pid makes lighttpd reopen all three (log rotation).
  cat >"$run_dir/conf.d/10-logs.conf" <<CONF
server.modules += ( "mod_accesslog" )
server.errorlog   = "$error_log"
server.breakagelog = "$(dirname "$error_log")/./$(basename "$error_log")"
server.pid-file    = "$run_dir/lighttpd.pid"
accesslog.filename = "$access_log"
accesslog.format  = "%{%Y-%m-%dT%H:%M:%S%z}t %h %u \"%r\" %>s %b %D"
CONF

  # The client's address from the balancers run.sh was told to trust.
  if [ ${#proxies[@]} -gt 0 ]; then
    {
      echo 'server.modules += ( "mod_extforward" )'
      printf 'extforward.forwarder = ( '
      local sep=""
      for p in "${proxies[@]}"; do
        printf '%s"%s" => "trust"' "$sep" "$p"
        sep=", "
      done
      echo ' )'
      echo 'extforward.headers = ( "X-Forwarded-For" )'
    } >"$run_dir/conf.d/12-proxies.conf"
  fi

  # Held connections: each may hold an endpoint program while it waits for
  # its client, so the wait and the number of connections are bounded.
  cat >"$run_dir/conf.d/15-limits.conf" <<CONF
server.max-read-idle       = $read_timeout
server.max-write-idle      = $write_timeout
server.max-keep-alive-idle = $keepalive_timeout
server.max-connections     = $max_connections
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
    # Every route asks for a user, and a request that brings credentials is
    # always checked: a wrong password is 401 whatever the route. Only a pull
    # without credentials (GET or HEAD, no Authorization header, or the empty
    # user and password some clients send when they have no login) may pass
    # unchecked, and only when pulls can be anonymous (the setting, or
    # ":anonymous" lines in the permissions file, read by the programs at each
    # request); the program then decides, and asks for a user (401) where the
    # repository is not open. The version check, the figures and upload
    # sessions always ask for one. The error handler itself and the health
    # check stay open.
    require='( "method" => "basic", "realm" => "registry", "require" => "valid-user" )'
    {
      echo 'auth.backend = "htpasswd"'
      echo "auth.backend.htpasswd.userfile = \"$users_file\""
      if [ "$auth" = token ]; then
        # Only the token service, the browsing page's route and the figures
        # take Basic logins; the API programs check tokens themselves
        # (35-token.conf).
        echo "auth.require = ( \"/cgi-bin/token/\" => $require,"
        echo "                 \"/cgi-bin/v2_ui/\" => $require,"
        echo "                 \"/cgi-bin/v2_stats/\" => $require,"
        echo "                 \"/cgi-bin/metrics/\" => $require )"
      else
        echo "auth.require = ( \"/cgi-bin/\" => $require )"
      fi
      if [ "$anon_pull" = 1 ] || [ -n "$perms_file" ]; then
        echo '$HTTP["request-method"] =~ "^(GET|HEAD)$" {'
        echo '  $REQUEST_HEADER["Authorization"] =~ "^([Bb]asic +Og==)?$" {'
        echo '    $HTTP["url"] =~ "^/cgi-bin/v2_(catalog|blobs|manifests|tags|referrers|ui|cache)/" {'
        echo '      auth.require = ( )'
        echo '    }'
        echo '  }'
        echo '}'
      fi
      echo '$HTTP["url"] =~ "^/cgi-bin/(v2_error|health/)" {'
      echo '  auth.require = ( )'
      echo '}'
      echo '$HTTP["url"] =~ "^/cgi-bin/" {'
      echo "  setenv.add-environment += ( \"REGISTRY_USERS\" => \"1\","
      echo "    \"REGISTRY_ANONYMOUS_PULL\" => \"$anon_pull\","
      echo "    \"REGISTRY_METRICS_USERS\" => \"$metrics_users\","
      if [ "$auth" = token ]; then
        echo "    \"REGISTRY_PERMISSIONS_FILE\" => \"$perms_file\","
        echo "    \"REGISTRY_AUTH\" => \"token\","
        echo "    \"REGISTRY_TOKEN_KEY\" => \"$token_key\","
        echo "    \"REGISTRY_TOKEN_PUBLIC_KEY\" => \"$run_dir/token-public.pem\","
        echo "    \"REGISTRY_TOKEN_CACHE\" => \"$run_dir/token-cache\","
        echo "    \"REGISTRY_TOKEN_CREDENTIALS\" => \"$token_creds\","
        echo "    \"REGISTRY_TOKEN_SERVICE\" => \"$token_service\","
        echo "    \"REGISTRY_USERS_FILE\" => \"$users_file\","
        echo "    \"REGISTRY_TOKEN_REFRESH_TTL\" => \"$token_refresh_ttl\","
        echo "    \"REGISTRY_TOKEN_TTL\" => \"$token_ttl\" )"
      else
        echo "    \"REGISTRY_PERMISSIONS_FILE\" => \"$perms_file\" )"
      fi
      echo '}'
    } >"$run_dir/conf.d/30-users.conf"
  fi

  if [ "$auth" = token ]; then
    # The token service gives anonymous tokens to requests without
    # credentials. A request body is read before a program can look at a
    # token, so a write without a Bearer header gets 1 KiB at most (413
    # beyond).
    {
      echo 'url.rewrite-once += ( "^/token(\?.*)?$" => "/cgi-bin/token/token$1" )'
      # Also a login as "token+<name>" (base64 "dG9rZW4r"): a machine
      # credential, which the token program checks itself.
      echo '$REQUEST_HEADER["Authorization"] =~ "^(([Bb]asic +Og==)?|[Bb]asic +dG9rZW4r.*)$" {'
      echo '  $HTTP["url"] =~ "^/cgi-bin/token/" {'
      echo '    auth.require = ( )'
      echo '  }'
      echo '}'
      echo '$HTTP["request-method"] !~ "^(GET|HEAD)$" {'
      echo '  $REQUEST_HEADER["Authorization"] !~ "^[Bb]earer " {'
      echo '    server.max-request-size = 1'
      echo '  }'
      echo '}'
      # The token service's OAuth2 form (a login or a refresh token and the
      # scopes) fits in 4 KiB.
      echo '$HTTP["url"] =~ "^/cgi-bin/token/" {'
      echo '  server.max-request-size = 4'
      echo '}'
    } >"$run_dir/conf.d/35-token.conf"
  fi

  if [ $is_root -eq 1 ]; then
    # lighttpd binds and opens its logs as root, then becomes $run_user.
    cat >"$run_dir/conf.d/40-user.conf" <<CONF
server.username  = "$run_user"
server.groupname = "$group"
CONF
  fi
}

lighttpd_binary() { command -v lighttpd || echo /usr/sbin/lighttpd; }

check_lighttpd() { "$(lighttpd_binary)" -tt -f "$run_dir/lighttpd.conf" >/dev/null; }

exec_lighttpd() { exec "$(lighttpd_binary)" -D -f "$run_dir/lighttpd.conf"; }
