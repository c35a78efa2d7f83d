#!/usr/bin/env bash
# Go Live throughput side by side with nginx (wrk, Connection: close, a 10 KB file; target
# >= 1.2x nginx's requests per second with no errors), then a 1 GB file to curl with the
# server's peak resident memory (target < 50 MB).
#
# Each request is a new connection, and wrk spends about as much processor time on each as the
# server does (more than Go Live does): two wrk threads sharing the machine with the server
# topped out near where both servers were, so the figure measured wrk. With 4 processors or
# more, both servers run on the same quarter of them (LIVE_SERVER_CPUS sets how many; nginx
# gets one worker each) and wrk on the rest, a thread each, so that the server is what sets
# the pace. The two servers take turns, and each turn prints how busy each side's processors
# were, which shows the side that set the pace.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${PELMORA_BUILD_DIR:-build}
driver="$build/bench-live-serve"
work=$(mktemp -d)
nginx_port=${NGINX_PORT:-18089}
rounds=${LIVE_ROUNDS:-3}
turn_s=${LIVE_TURN_SECONDS:-5}
connections=${LIVE_CONNECTIONS:-64}
cleanup() {
  [ -n "${live_pid:-}" ] && kill "$live_pid" 2>/dev/null || true
  [ -n "${big_pid:-}" ] && kill "$big_pid" 2>/dev/null || true
  [ -n "${nginx_pid:-}" ] && kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The processors this run may use, one number each.
cpus=()
for part in $(awk '/^Cpus_allowed_list/ {print $2}' /proc/self/status | tr ',' ' '); do
  if [[ $part == *-* ]]; then cpus+=($(seq "${part%-*}" "${part#*-}")); else cpus+=("$part"); fi
done
if [ "${#cpus[@]}" -ge 4 ] && command -v taskset >/dev/null; then
  server_n=${LIVE_SERVER_CPUS:-$((${#cpus[@]} / 4))}
  server_cpus=$(IFS=,; echo "${cpus[*]:0:server_n}")
  client_cpus=$(IFS=,; echo "${cpus[*]:server_n}")
  client_n=$((${#cpus[@]} - server_n))
  server_pin=(taskset -c "$server_cpus")
  client_pin=(taskset -c "$client_cpus")
  split="servers on processors $server_cpus, wrk on $client_cpus"
else
  server_n=${#cpus[@]}
  client_n=2
  server_pin=()
  client_pin=()
  split="fewer than 4 processors: servers and wrk share them"
fi

mkdir -p "$work/site" "$work/nginx"
head -c 10240 /dev/urandom > "$work/site/file10k.bin"
truncate -s 1G "$work/site/big.bin"

# Go Live, kept alive by an open pipe on its standard input.
mkfifo "$work/in"
"${server_pin[@]}" "$driver" "$work/site" < "$work/in" > "$work/port" &
live_pid=$!
exec 3> "$work/in"
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
live_port=$(cat "$work/port")

cat > "$work/nginx/nginx.conf" <<CONF
user root;
worker_processes $server_n;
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
"${server_pin[@]}" nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!
sleep 0.5

tick=$(getconf CLK_TCK)
# Processor time (user + system, in ticks) of the given processes and their threads.
cpu_ticks() {
  local sum=0 p
  for p in "$@"; do sum=$((sum + $(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0))); done
  echo "$sum"
}

# One turn: prints "requests/s errors server-busy client-busy" (busy in processors).
run_wrk() {
  local port=$1 pids
  if [ "$port" = "$live_port" ]; then pids=$live_pid; else pids="$nginx_pid $(pgrep -P "$nginx_pid" | tr '\n' ' ')"; fi
  local before after
  before=$(cpu_ticks $pids)
  # The subshell waits for wrk, so its children's time (fields 16 and 17) is wrk's.
  (
    "${client_pin[@]}" wrk -t"$client_n" -c"$connections" -d"${turn_s}s" -H "Connection: close" \
      "http://127.0.0.1:$port/file10k.bin" > "$work/wrk.txt"
    awk '{print $16 + $17}' "/proc/$BASHPID/stat" > "$work/wrk-cpu"
  )
  after=$(cpu_ticks $pids)
  cat "$work/wrk.txt" >&2
  local rps errors
  rps=$(awk '/Requests\/sec/ {print $2}' "$work/wrk.txt")
  errors=$(awk '/Socket errors/ {n=0; for (i=1;i<=NF;i++) if ($i ~ /^[0-9]+,?$/) n+=$i; print n} /Non-2xx/ {print $NF}' "$work/wrk.txt" | paste -sd+ | bc)
  echo "$rps ${errors:-0} $(echo "scale=3; ($after - $before) / $tick / $turn_s" | bc) $(echo "scale=3; $(cat "$work/wrk-cpu") / $tick / $turn_s" | bc)"
}

# Processor time per request, in microseconds, from a side's busy processors.
per_request() { echo "scale=1; $1 * 1000000 / $2" | bc; }
live_all=()
nginx_all=()
errors_total=0
echo "10 KB file, wrk -t$client_n -c$connections, Connection: close, $rounds rounds of ${turn_s} s turns ($split):"
for round in $(seq "$rounds"); do
  order="live nginx"
  [ $((round % 2)) = 0 ] && order="nginx live"
  for who in $order; do
    port=$live_port
    [ "$who" = nginx ] && port=$nginx_port
    read -r rps errors server_busy client_busy < <(run_wrk "$port")
    errors_total=$((errors_total + errors))
    if [ "$who" = live ]; then live_all+=("$rps"); else nginx_all+=("$rps"); fi
    printf '  round %d %-7s %9s req/s, %s errors; processors busy: server %s of %s, wrk %s of %s;' \
      "$round" "$who:" "$rps" "$errors" "$server_busy" "$server_n" "$client_busy" "$client_n"
    printf ' processor time per request: server %s us, wrk %s us\n' "$(per_request "$server_busy" "$rps")" "$(per_request "$client_busy" "$rps")"
  done
done
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
live_rps=$(median "${live_all[@]}")
nginx_rps=$(median "${nginx_all[@]}")
echo "  medians (load $(cut -d' ' -f1-3 /proc/loadavg)):"
echo "  Go Live: $live_rps req/s"
echo "  nginx:   $nginx_rps req/s"
echo "  ratio:   $(echo "scale=2; $live_rps / $nginx_rps" | bc) (target >= 1.2, no errors; errors: $errors_total)"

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
