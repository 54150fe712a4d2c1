# Apache httpd's configuration for run.sh (sourced by it, with its settings
# checked and in its variables): renders scripts/apache.conf.in into
# <run dir>/apache.conf and writes what the settings turn on into
# <run dir>/apache.d/, the same settings with the same meaning as the
# lighttpd configuration (render-lighttpd.sh). Each block below names what
# differs.

render_apache() {
  local d=$run_dir/apache.d
  rm -rf "$d"
  mkdir -p "$d"
  render_template "$src/scripts/apache.conf.in" | sed -e "s|/conf\.d/\*\.conf|/apache.d/*.conf|" \
    >"$run_dir/apache.conf"

  # The fields of lighttpd's access log. What the programs write to
  # standard error goes to the error log, with Apache's prefix.
  cat >"$d/10-logs.conf" <<CONF
ErrorLog  "$error_log"
PidFile   "$run_dir/apache.pid"
LogFormat "%{%Y-%m-%dT%H:%M:%S%z}t %h %u \"%r\" %>s %B %D" registry
CustomLog "$access_log" registry
CONF

  # Apache has one timeout for a read and for a write that waits on the
  # client (Timeout): the larger of the two settings. The request head has
  # the read timeout in all; a body waits at most Timeout for each piece.
  # Connections served at once are the event MPM's workers.
  local wait=$read_timeout servers threads
  [ "$write_timeout" -gt "$wait" ] && wait=$write_timeout
  servers=$(((max_connections + 63) / 64))
  threads=$(((max_connections + servers - 1) / servers))
  {
    echo "Timeout $wait"
    echo "RequestReadTimeout handshake=$read_timeout header=$read_timeout body=0"
    if [ "$keepalive_timeout" -eq 0 ]; then
      echo "KeepAlive Off"
    else
      echo "KeepAlive On"
      echo "KeepAliveTimeout $keepalive_timeout"
    fi
    echo "StartServers 1"
    echo "ServerLimit $servers"
    echo "ThreadLimit $threads"
    echo "ThreadsPerChild $threads"
    echo "MinSpareThreads 1"
    echo "MaxSpareThreads $((servers * threads))"
    echo "MaxRequestWorkers $((servers * threads))"
  } >"$d/15-limits.conf"

  if [ -n "$tls_cert" ]; then
    cat >"$d/20-tls.conf" <<CONF
LoadModule socache_shmcb_module /usr/lib/apache2/modules/mod_socache_shmcb.so
LoadModule ssl_module /usr/lib/apache2/modules/mod_ssl.so
SSLEngine on
SSLCertificateFile "$tls_cert"
SSLCertificateKeyFile "$tls_key"
SSLProtocol -all +TLSv1.2 +TLSv1.3
SSLSessionCache "shmcb:$run_dir/ssl-cache(512000)"
CONF
  fi

  if [ ${#cors[@]} -gt 0 ]; then
    # Pages served elsewhere that may call the API: a request from a listed
    # origin is marked, its reply names that origin alone, and its
    # pre-flight (routed in apache.conf) needs no login.
    local list="" o
    for o in "${cors[@]}"; do list+="${list:+, }'$o'"; done
    {
      echo "SetEnvIfExpr \"%{HTTP:Origin} in { $list }\" REGISTRY_CORS_ORIGIN=1"
      echo 'Header always set Access-Control-Allow-Origin "expr=%{req_novary:Origin}" env=REGISTRY_CORS_ORIGIN'
      echo 'Header always merge Vary Origin env=REGISTRY_CORS_ORIGIN'
      echo "Header always set Access-Control-Expose-Headers \"$cors_expose\" env=REGISTRY_CORS_ORIGIN"
      echo '<If "%{REQUEST_METHOD} == '"'OPTIONS'"' && -n reqenv('"'REGISTRY_CORS_ORIGIN'"')">'
      echo "  Header always set Access-Control-Allow-Methods \"$cors_methods\""
      echo "  Header always set Access-Control-Allow-Headers \"$cors_headers\""
      echo '  Header always set Access-Control-Max-Age "600"'
      echo '  Require all granted'
      echo '</If>'
    } >"$d/25-cors.conf"
  fi

  if [ -n "$cache_prefixes" ]; then
    # The pull-through cache: requests below its prefixes are marked for
    # the routes of apache.conf; its program gets its settings.
    local kv
    {
      echo "SetEnvIf Request_URI \"^/v2/($cache_prefixes)/\" REGISTRY_CACHE=1"
      for kv in "${cache_vars[@]}"; do echo "SetEnv ${kv%%=*} \"${kv#*=}\""; done
    } >"$d/50-cache.conf"
  fi

  if [ -n "$users_file" ]; then
    local login='AuthType Basic
  AuthName "registry"
  AuthBasicProvider file
  AuthUserFile "'$users_file'"
  Require valid-user'
    {
      if [ "$auth" = token ]; then
        echo '<LocationMatch "^/cgi-bin/(token|v2_ui|v2_stats|metrics)/">'
      else
        echo '<Location "/cgi-bin/">'
      fi
      echo "  $login"
      if [ "$auth" = token ]; then echo '</LocationMatch>'; else echo '</Location>'; fi
      # The error handler and the health check stay open.
      echo '<LocationMatch "^/cgi-bin/(v2_error$|health/)">'
      echo '  Require all granted'
      echo '</LocationMatch>'
      if [ "$anon_pull" = 1 ] || [ -n "$perms_file" ]; then
        echo "<If \"%{REQUEST_METHOD} in {'GET', 'HEAD'} && %{HTTP:Authorization} =~ /^([Bb]asic +Og==)?\$/ && %{REQUEST_URI} =~ m#^/cgi-bin/v2_(catalog|blobs|manifests|tags|referrers|ui|cache)/#\">"
        echo '  Require all granted'
        echo '</If>'
      fi
      echo 'SetEnv REGISTRY_USERS "1"'
      echo "SetEnv REGISTRY_ANONYMOUS_PULL \"$anon_pull\""
      echo "SetEnv REGISTRY_METRICS_USERS \"$metrics_users\""
      echo "SetEnv REGISTRY_PERMISSIONS_FILE \"$perms_file\""
      if [ "$auth" = token ]; then
        echo 'SetEnv REGISTRY_AUTH "token"'
        echo "SetEnv REGISTRY_TOKEN_KEY \"$token_key\""
        echo "SetEnv REGISTRY_TOKEN_PUBLIC_KEY \"$run_dir/token-public.pem\""
        echo "SetEnv REGISTRY_TOKEN_CACHE \"$run_dir/token-cache\""
        echo "SetEnv REGISTRY_TOKEN_CREDENTIALS \"$token_creds\""
        echo "SetEnv REGISTRY_TOKEN_SERVICE \"$token_service\""
        echo "SetEnv REGISTRY_USERS_FILE \"$users_file\""
        echo "SetEnv REGISTRY_TOKEN_REFRESH_TTL \"$token_refresh_ttl\""
        echo "SetEnv REGISTRY_TOKEN_TTL \"$token_ttl\""
      fi
    } >"$d/30-users.conf"
  fi

  if [ "$auth" = token ]; then
    {
      echo 'RewriteRule "^/token$" /cgi-bin/token/token [PT,L]'
      # Anonymous and machine ("token+<name>") logins are the token
      # program's to check.
      echo "<If \"%{REQUEST_URI} =~ m#^/cgi-bin/token/# && %{HTTP:Authorization} =~ /^(([Bb]asic +Og==)?|[Bb]asic +dG9rZW4r.*)\$/\">"
      echo '  Require all granted'
      echo '</If>'
      # A write without a Bearer token gets 1 KiB; the token form 4 KiB.
      echo "<If \"%{REQUEST_METHOD} !~ /^(GET|HEAD)$/ && %{HTTP:Authorization} !~ /^[Bb]earer / && %{REQUEST_URI} !~ m#^/cgi-bin/token/#\">"
      echo '  LimitRequestBody 1024'
      echo '</If>'
      echo '<Location "/cgi-bin/token/">'
      echo '  LimitRequestBody 4096'
      echo '</Location>'
    } >"$d/35-token.conf"
  fi

  if [ $is_root -eq 1 ]; then
    # Apache binds and opens its logs as root; its workers and the CGI
    # daemon that starts every program run as $run_user.
    cat >"$d/40-user.conf" <<CONF
User  "$run_user"
Group "$(id -gn "$run_user")"
CONF
  fi
}

apache_binary() { command -v apache2 || echo /usr/sbin/apache2; }

check_apache() {
  local out
  out=$("$(apache_binary)" -t -f "$run_dir/apache.conf" 2>&1) || { printf '%s\n' "$out" >&2; return 1; }
}

exec_apache() { exec "$(apache_binary)" -DFOREGROUND -f "$run_dir/apache.conf"; }
