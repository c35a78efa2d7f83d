#!/usr/bin/env bash
# Go Live throughput side by side with nginx (wrk, 64 connections, Connection: close, a
# 10 KB file; target >= 1.2x nginx's requests per second with no errors), then a 1 GB file
# to curl with the server's peak resident memory (target < 50 MB).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${PELMORA_BUILD_DIR:-build}
driver="$build/bench-live-serve"
work=$(mktemp -d)
nginx_port=${NGINX_PORT:-18089}
cleanup() {
  [ -n "${live_pid:-}" ] && kill "$live_pid" 2>/dev/null || true
  [ -n "${big_pid:-}" ] && kill "$big_pid" 2>/dev/null || true
  [ -n "${nginx_pid:-}" ] && kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/site" "$work/nginx"
head -c 10240 /dev/urandom > "$work/site/file10k.bin"
truncate -s 1G "$work/site/big.bin"

# Go Live, kept alive by an open pipe on its standard input.
mkfifo "$work/in"
"$driver" "$work/site" < "$work/in" > "$work/port" &
live_pid=$!
exec 3> "$work/in"
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
live_port=$(cat "$work/port")

cat > "$work/nginx/nginx.conf" <<CONF
user root;
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_timeout 0;
  client_body_temp_path $work/nginx; proxy_temp_path $work/nginx; fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  server { listen 127.0.0.1:$nginx_port; root $work/site; }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!
sleep 0.5

run_wrk() {
  wrk -t2 -c64 -d10s -H "Connection: close" "http://127.0.0.1:$1/file10k.bin" | tee "$work/wrk-$1.txt" >&2
  rps=$(awk '/Requests\/sec/ {print $2}' "$work/wrk-$1.txt")
  errors=$(awk '/Socket errors/ {n=0; for (i=1;i<=NF;i++) if ($i ~ /^[0-9]+,?$/) n+=$i; print n} /Non-2xx/ {print $NF}' "$work/wrk-$1.txt" | paste -sd+ | bc)
  echo "$rps ${errors:-0}"
}
read -r live_rps live_errors < <(run_wrk "$live_port")
read -r nginx_rps nginx_errors < <(run_wrk "$nginx_port")
echo "10 KB file, wrk -t2 -c64 -d10s, Connection: close (load $(cut -d' ' -f1-3 /proc/loadavg)):"
echo "  Go Live: $live_rps req/s, $live_errors errors"
echo "  nginx:   $nginx_rps req/s, $nginx_errors errors"
echo "  ratio:   $(echo "scale=2; $live_rps / $nginx_rps" | bc) (target >= 1.2, no errors)"

# A fresh server for the large file, so its peak memory is that of this transfer alone.
mkfifo "$work/in2"
"$driver" "$work/site" < "$work/in2" > "$work/port2" &
big_pid=$!
exec 4> "$work/in2"
for _ in $(seq 50); do [ -s "$work/port2" ] && break; sleep 0.1; done
start=$(date +%s.%N)
bytes=$(curl -sS -o /dev/null -w '%{size_download}' "http://127.0.0.1:$(cat "$work/port2")/big.bin")
end=$(date +%s.%N)
peak_kb=$(awk '/VmHWM/ {print $2}' "/proc/$big_pid/status")
echo "1 GB file to curl: $bytes bytes in $(echo "scale=2; $end - $start" | bc) s," \
     "server peak RSS $((peak_kb / 1024)) MB (target < 50 MB)"
