#!/usr/bin/env bash
# The reference site (deploy/nginx-catalogue.conf) as nginx loads it, changed
# only where a test must: it listens on sockets in a folder of its own (no
# port to agree on), with a certificate made here, beside another site of the
# machine's that nginx reads first. Its configuration passes `nginx -t`; TLS
# 1.2 serves forward-secret AEAD suites only, so a client that offers nothing
# but an older suite is refused; it answers whatever name or address a request
# is sent to; no answer, the other site's included, names nginx's version.
#   nginx_site_check.sh SITE_FILE
set -euo pipefail
site_file=$1
work=$(mktemp -d)
nginx_pid=
cleanup() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "nginx site: $*" >&2
  [ -f "$work/error.log" ] && cat "$work/error.log" >&2
  exit 1
}

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/site.key" -out "$work/site.pem" \
  -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost 2>"$work/openssl.log" ||
  { cat "$work/openssl.log" >&2; fail "could not make a certificate"; }

site=$(<"$site_file")
# The README has the administrator set the site's name in one place.
names=$(grep -cE '^[[:space:]]*server_name ' "$site_file" || true)
[ "$names" -eq 1 ] || fail "the site sets server_name $names times, not once"
swap() { # the reference text, what the test puts in its place
  [[ $site == *"$1"* ]] || fail "the reference site no longer holds: $1"
  site=${site//"$1"/"$2"}
}
swap "    listen 80 default_server;
    listen [::]:80 default_server;" "    listen unix:$work/plain.sock default_server;"
swap "    listen 443 ssl http2 default_server;
    listen [::]:443 ssl http2 default_server;" "    listen unix:$work/tls.sock ssl http2 default_server;"
swap "server 127.0.0.1:3000;" "server unix:$work/no-server.sock;"
site=$(sed -E "s|ssl_certificate [^;]+;|ssl_certificate $work/site.pem;|; s|ssl_certificate_key [^;]+;|ssl_certificate_key $work/site.key;|" <<<"$site")
printf '%s\n' "$site" >"$work/site.conf"

temp=""
for t in client_body proxy fastcgi uwsgi scgi; do temp+="  ${t}_temp_path $work/$t;"$'\n'; done
{
  # As root, nginx would hand its workers to a user that cannot reach this folder.
  [ "$(id -u)" -eq 0 ] && echo "user root;"
  echo "worker_processes 1;"
  echo "daemon off;"
  echo "pid $work/nginx.pid;"
  echo "error_log $work/error.log info;"
  echo "events { worker_connections 64; }"
  echo "http {"
  echo "  access_log $work/access.log;"
  printf '%s' "$temp"
  # Another site on the same port, read first, that sets nothing of its own.
  echo "  server { listen unix:$work/plain.sock; server_name other.example; return 404; }"
  echo "  include $work/site.conf;"
  echo "}"
} >"$work/nginx.conf"

nginx=(nginx -p "$work" -c "$work/nginx.conf" -e "$work/error.log")
"${nginx[@]}" -t 2>"$work/test.log" || { cat "$work/test.log" >&2; fail "nginx -t refused the site"; }

"${nginx[@]}" &
nginx_pid=$!
for _ in $(seq 1 300); do
  [ -S "$work/tls.sock" ] && [ -S "$work/plain.sock" ] && break
  kill -0 "$nginx_pid" 2>/dev/null || fail "nginx ended at start"
  sleep 0.1
done
[ -S "$work/tls.sock" ] || fail "nginx did not listen within 30 s"

handshake() { # openssl s_client options; prints its report
  openssl s_client -unix "$work/tls.sock" -servername localhost "$@" </dev/null 2>&1
}
# Without forward secrecy, or CBC with SHA-1: refused.
for suite in AES128-SHA AES256-GCM-SHA384 ECDHE-RSA-AES128-SHA; do
  if report=$(handshake -tls1_2 -cipher "$suite"); then
    fail "TLS 1.2 with only $suite was accepted: $(grep -m1 'Cipher is' <<<"$report")"
  fi
done
# What the site does serve, so that the refusals above are not a site that serves nothing.
for suite in ECDHE-RSA-AES128-GCM-SHA256 ECDHE-RSA-CHACHA20-POLY1305; do
  report=$(handshake -tls1_2 -cipher "$suite") || fail "TLS 1.2 with $suite was refused:"$'\n'"$report"
  grep -q "Cipher is $suite" <<<"$report" || fail "TLS 1.2 did not settle on $suite:"$'\n'"$report"
done
report=$(handshake -tls1_3) || fail "TLS 1.3 was refused:"$'\n'"$report"
grep -q "TLSv1.3" <<<"$report" || fail "no TLS 1.3:"$'\n'"$report"

# Plain HTTP's redirect, by name and by address, an error page over TLS and the
# other site's answer: "nginx", never its version.
plain=$(curl -sS -i --unix-socket "$work/plain.sock" http://catalogue.example.com/api/session) ||
  fail "no answer over plain HTTP"
by_address=$(curl -sS -i --unix-socket "$work/plain.sock" http://192.0.2.10/api/session) ||
  fail "no answer over plain HTTP by address"
tls=$(curl -sS -i -k --unix-socket "$work/tls.sock" https://localhost/api/session) ||
  fail "no answer over TLS"
other=$(curl -sS -i --unix-socket "$work/plain.sock" http://other.example/) ||
  fail "no answer from the other site"
for answer in "$plain" "$by_address" "$tls" "$other"; do
  server=$(tr -d '\r' <<<"$answer" | sed -n 's/^[Ss]erver: //p')
  [ "$server" = nginx ] || fail "an answer names its server as \"$server\":"$'\n'"$answer"
  if grep -q "nginx/" <<<"$answer"; then fail "an answer names nginx's version:"$'\n'"$answer"; fi
done
for answer in "$plain" "$by_address"; do
  grep -q "^HTTP/1.1 301" <<<"$answer" || fail "plain HTTP is not sent to https:"$'\n'"$answer"
  tr -d '\r' <<<"$answer" | grep -q "^Location: https://catalogue.example.com/api/session$" ||
    fail "plain HTTP is not sent to the site's https address:"$'\n'"$answer"
done
echo "nginx site: $(basename "$site_file") checked"
