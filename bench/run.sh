#!/usr/bin/env bash
# The machine proxy against a direct connection and against nginx and HAProxy
# as reverse proxies, on loopback, at equal CPU; the desk's start-up time and
# its memory after a burst. Run on demand: bash bench/run.sh
# Needs wrk, nginx, HAProxy and strace (installed here when missing) and a
# release build; ends with a summary table.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${BENCH_SECONDS:-10}          # each wrk run
counted=${BENCH_COUNTED:-20000}    # requests of each run whose system calls are counted
starts=${BENCH_STARTS:-20}         # starts timed for the start-up figure

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || need+=(nginx-light)
command -v haproxy >/dev/null || need+=(haproxy)
command -v strace >/dev/null || need+=(strace)
if [ ${#need[@]} -gt 0 ]; then
  sudo=(); [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVEL_TESTS=OFF >/dev/null
cmake --build build-bench --target tarvel-desk >/dev/null

# The peers get as many workers as the desk has lanes (state::Runtime::max_lanes,
# at most one per hardware thread), and keep 8 idle upstream connections in
# all, as the desk keeps per route: nginx keeps them per worker.
lanes=$(( $(nproc) < 4 ? $(nproc) : 4 ))
per_worker=$(( (8 + lanes - 1) / lanes ))

work=$(mktemp -d)
chmod 755 "$work"  # nginx workers run as another user
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT
[ -n "${BENCH_KEEP:-}" ] && trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; echo "kept $work"' EXIT
summary=$work/summary
note() { echo "$*" >> "$summary"; }

note "$(nproc) CPUs, $lanes lanes; load average at the start: $(cut -d' ' -f1-3 /proc/loadavg); ${secs}-second runs"

echo "== start-up: exec to the first 200 of /api/state, fresh directories each time"
line=$(python3 bench/startup.py build-bench/tarvel-desk "$starts")
echo "$line"
note "start-up: $line"

# The fake PCs: nginx serving fixed bodies; two of them for the failover figure.
mkdir -p "$work/www/api" "$work/logs"
head -c 1024 /dev/zero | tr '\0' 'a' > "$work/www/1k"
head -c $((64 << 20)) /dev/zero > "$work/www/64m"
echo '{"status":"ok","version":"bench"}' > "$work/www/api/health"
pc_conf() {  # name port
  cat > "$work/$1.conf" <<CONF
worker_processes 1;
pid $work/$1.pid;
error_log $work/logs/$1.err;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000;
  server { listen 127.0.0.1:$2; root $work/www; default_type application/octet-stream; }
}
CONF
}
pc_conf pc_a 18191
pc_conf pc_b 18192
# The reference reverse proxies, configured like the desk: upstream
# keep-alive, no buffering of answers. Towards a client that does not ask to
# close they keep the connection open, as they would for a browser.
cat > "$work/rp.conf" <<CONF
worker_processes $lanes;
pid $work/rp.pid;
error_log $work/logs/rp.err;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000;
  upstream pc { server 127.0.0.1:18191; keepalive $per_worker; }
  server {
    listen 127.0.0.1:18193;
    location / { proxy_pass http://pc; proxy_http_version 1.1; proxy_set_header Connection ""; proxy_buffering off; }
  }
}
CONF
cat > "$work/hap.conf" <<CONF
global
  nbthread $lanes
  maxconn 4096
defaults
  mode http
  timeout connect 5s
  timeout client 60s
  timeout server 60s
frontend desk_like
  bind 127.0.0.1:18195
  default_backend pc
backend pc
  http-reuse always
  server a 127.0.0.1:18191 pool-max-conn 8
CONF
for n in pc_a pc_b rp; do nginx -c "$work/$n.conf" -p "$work" -g 'daemon off;' & pids+=($!); done
haproxy -q -db -f "$work/hap.conf" & hap=$!; pids+=($hap)
python3 bench/ws_echo.py server 18194 & pids+=($!)
sleep 0.5

# The desk, headless, with its own directories.
export XDG_CONFIG_HOME=$work/cfg XDG_DATA_HOME=$work/data HOME=$work
build-bench/tarvel-desk --no-window >"$work/desk.out" 2>&1 & desk=$!; pids+=($desk)
for _ in $(seq 50); do [ -s "$work/cfg/tarvel-desk/desk-url" ] && break; sleep 0.1; done
origin=$(cat "$work/cfg/tarvel-desk/desk-url")
act() { curl -s -X POST -H "Host: ${origin#http://}" -H 'Content-Type: application/json' "$origin/api/act" -d "$1"; }
id=$(act '{"op":"add_machine","origin":"http://127.0.0.1:18191","name":"Bench"}' | python3 -c 'import sys,json; print(json.load(sys.stdin)["machines"][0]["id"])')
act "{\"op\":\"add_route\",\"id\":\"$id\",\"origin\":\"http://127.0.0.1:18192\"}" >/dev/null
act "{\"op\":\"add_route\",\"id\":\"$id\",\"origin\":\"http://127.0.0.1:18194\"}" >/dev/null
read -r ra rws < <(curl -s -H "Host: ${origin#http://}" "$origin/api/state" | python3 -c '
import sys,json; m=json.load(sys.stdin)["machines"][0]; print(m["routes"][0]["id"], m["routes"][2]["id"])')
url=$(act "{\"op\":\"open\",\"id\":\"$id\",\"route_id\":\"$ra\"}" | python3 -c 'import sys,json; print(json.load(sys.stdin)["url"])')
proxy=${url%/}
echo "desk proxy at $proxy"

tick=$(getconf CLK_TCK)
cpu() { local t=0 p; for p in "$@"; do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done; echo "$t"; }  # ticks, user + system
kib() { local t=0 p; for p in "${@:2}"; do t=$((t + $(awk -v k="$1:" '$1 == k {print $2}' "/proc/$p/status"))); done; echo "$t"; }
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }
# All CPU time and the part the hypervisor gave to others (steal), machine-wide.
machine() { awk '/^cpu / {t = 0; for (i = 2; i <= 9; i++) t += $i; print t, $9}' /proc/stat; }
steal() { echo "$1 $2" | awk '{d = $3 - $1; printf "%.0f", (d > 0 ? 100 * ($4 - $2) / d : 0)}'; }
nginx_workers() { pgrep -d ' ' -P "$(cat "$work/$1.pid")"; }

# Every process of each server: CPU per request is their sum, peak memory the
# sum of their VmHWM (for nginx, master and workers: pages they share count
# once per process).
pc_worker=$(nginx_workers pc_a)
declare -A serving=(
  [direct]="$pc_worker"
  [nginx]="$(cat "$work/rp.pid") $(nginx_workers rp)"
  [haproxy]="$hap"
  [desk]="$desk"
)
declare -A target=(
  [direct]=http://127.0.0.1:18191/1k
  [nginx]=http://127.0.0.1:18193/1k
  [haproxy]=http://127.0.0.1:18195/1k
  [desk]=$proxy/1k
)

echo "== resident memory of the desk: idle, a burst of 256 connections for ${secs} s, 2 s after it"
sleep 1
idle=$(kib VmRSS "$desk")
wrk -t2 -c256 -d"${secs}s" -H 'Connection: close' "$proxy/1k" >/dev/null
right=$(kib VmRSS "$desk")
sleep 2
later=$(kib VmRSS "$desk")
line="idle $(mib "$idle") MiB, peak $(mib "$(kib VmHWM "$desk")") MiB, right after $(mib "$right") MiB, 2 s later $(mib "$later") MiB ($(mib $((later - idle))) MiB above idle)"
echo "$line"
note "desk memory: $line"

# System calls per request: strace attached to every process of the server
# (all threads) while a fixed number of requests goes through.
syscalls() {  # server connections close|keep-alive
  local out=$work/strace.$1.$2.$3
  # shellcheck disable=SC2086
  strace -c -f -q -o "$out" $(printf -- '-p %s ' ${serving[$1]}) 2>/dev/null & local tracer=$!
  sleep 1
  local got; got=$(python3 bench/fixed.py "${target[$1]}" "$counted" "$2" "$3" | head -1)
  kill -INT "$tracer"; wait "$tracer" 2>/dev/null || true
  python3 - "$out" "$got" <<'PY'
import sys
rows, done = [], max(1, int(sys.argv[2]))
for line in open(sys.argv[1]):
    f = line.split()  # % time, seconds, usecs/call, calls, [errors,] name
    if len(f) >= 5 and f[0][0].isdigit() and f[-1] != "total":
        rows.append((int(f[3]), f[-1]))
rows.sort(reverse=True)
total = sum(calls for calls, _ in rows)
print("%.1f" % (total / done), " ".join("%s %.2f" % (name, calls / done) for calls, name in rows if calls / done >= 0.01))
PY
}

table=$work/table
printf '| clients | connections | server | req/s | p99 | CPU per request | system calls per request | peak memory | steal | errors |\n|---|---|---|---|---|---|---|---|---|---|\n' > "$table"
run() {  # server connections close|keep-alive
  local header=(); [ "$3" = close ] && header=(-H 'Connection: close')
  local procs=${serving[$1]}
  # shellcheck disable=SC2086
  local c0; c0=$(cpu $procs); local m0; m0=$(machine)
  local out; out=$(wrk -t2 -c"$2" -d"${secs}s" --latency "${header[@]}" "${target[$1]}")
  # shellcheck disable=SC2086
  local c1; c1=$(cpu $procs); local m1; m1=$(machine)
  local requests; requests=$(echo "$out" | awk '/requests in/ {print $1}')
  local rps; rps=$(echo "$out" | awk '/Requests\/sec/ {printf "%.0f", $2}')
  local p99; p99=$(echo "$out" | awk '/ 99%/ {print $2}')
  local errors; errors=$(echo "$out" | awk '/Non-2xx|Socket errors/ {sub(/^ +/, ""); printf "%s; ", $0}')
  local us; us=$(awk -v t=$((c1 - c0)) -v h="$tick" -v n="$requests" 'BEGIN {printf "%.0f", (n > 0 ? t * 1e6 / h / n : 0)}')
  # shellcheck disable=SC2086
  local peak; peak=$(mib "$(kib VmHWM $procs)")
  local s; s=$(steal "$m0" "$m1")
  local calls; calls=$(syscalls "$1" "$2" "$3")
  printf '%s\t%s conns\t%s\t%s req/s\tp99 %s\tcpu %s µs/req\tpeak %s MiB\tsteal %s %%\t%s\n' \
    "$3" "$2" "$1" "$rps" "$p99" "$us" "$peak" "$s" "${errors:-no errors}"
  echo "    system calls per request: $calls"
  if [ "$3/$2" = close/16 ]; then note "system calls per request, $1, close, 16 connections: $calls"; fi
  printf '| %s | %s | %s | %s | %s | %s µs | %s | %s MiB | %s %% | %s |\n' \
    "$3" "$2" "$1" "$rps" "$p99" "$us" "${calls%% *}" "$peak" "$s" "${errors:-none}" >> "$table"
}

for mode in close keep-alive; do
  for conns in 16 256; do
    echo "== 1 KiB GETs, $mode, $conns connections"
    for server in direct nginx haproxy desk; do run "$server" "$conns" "$mode"; done
  done
done

measure() {  # label pid command...: the command's output, the pid's CPU and peak memory, the steal
  local label=$1 pid=$2; shift 2
  local before; before=$(cpu "$pid"); local m0; m0=$(machine)
  local out; out=$("$@")
  local after; after=$(cpu "$pid"); local m1; m1=$(machine)
  printf '%s\t%s\tcpu %.2f s\tpeak %s KiB\tsteal %s %%\n' "$label" "$out" "$(echo "($after - $before) / $tick" | bc -l)" \
    "$(kib VmHWM "$pid")" "$(steal "$m0" "$m1")"
}
p99() { wrk -t2 -c16 -d"${secs}s" --latency -H 'Connection: close' "$1" | awk '/ 99%/ {print "p99 " $2}'; }
big() { for _ in 1 2 3 4 5; do curl -s -o /dev/null -w '%{speed_download}\n' "$1"; done | sort -n | tail -1 | awk '{printf "%.0f MB/s\n", $1 / 1e6}'; }
show() { last=$("$@"); echo "$last"; }  # prints the command's line and keeps it in $last
figure() { cut -f2 <<< "$last"; }

echo "== 64 MiB download (best of 5)"
show measure direct "$pc_worker" big http://127.0.0.1:18191/64m; d=$(figure)
show measure desk "$desk" big "$proxy/64m"; k=$(figure)
note "64 MiB download, direct / desk: $d / $k"
echo "== WebSocket echo, 64 KiB blocks streamed, 1 MiB in flight"
show measure direct "$desk" python3 bench/ws_echo.py client 127.0.0.1:18194 "$secs"; d=$(figure)
act "{\"op\":\"open\",\"id\":\"$id\",\"route_id\":\"$rws\"}" >/dev/null
show measure desk "$desk" python3 bench/ws_echo.py client "${proxy#http://}" "$secs"; k=$(figure)
note "WebSocket echo, direct / desk: $d / $k MB/s"
echo "== a hanging route: the route in use stops answering (SIGSTOP), 10 GETs a second for 30 s"
act "{\"op\":\"open\",\"id\":\"$id\",\"route_id\":\"$ra\"}" >/dev/null
kill -STOP "$(cat "$work/pc_a.pid")" $pc_worker
# A discovery pass finds the route silent; the route watcher then moves
# within its interval, and the requests waiting on the route must follow.
(sleep 1; act '{"op":"scan"}' >/dev/null) &
show measure hanging "$desk" python3 bench/hang.py "$proxy" 30 10
note "hanging route: $(figure); desk $(cut -f3 <<< "$last")"
kill -CONT "$(cat "$work/pc_a.pid")" $pc_worker
echo "== failover: the route in use refuses connections"
act "{\"op\":\"open\",\"id\":\"$id\",\"route_id\":\"$ra\"}" >/dev/null
show measure before "$desk" p99 "$proxy/1k"; b=$(figure)
kill "$(cat "$work/pc_a.pid")"; sleep 0.3
act "{\"op\":\"open\",\"id\":\"$id\",\"route_id\":\"$ra\"}" >/dev/null   # back on the dead route
out=$(wrk -t2 -c16 -d"${secs}s" --latency -H 'Connection: close' "$proxy/1k")
a=$(echo "$out" | awk '/ 99%/ {print "p99 " $2}')
errs=$(echo "$out" | awk '/Non-2xx|Socket errors/ {sub(/^ +/, ""); printf "%s; ", $0}')
echo "after	$a	${errs:-no errors seen by the client}"
notice=$(curl -s "$proxy/__desk/status" | python3 -c 'import sys,json; d=json.load(sys.stdin); print(d["notice"]["detail"] if d["notice"] else None)')
echo "notice: $notice"
note "failover: before $b, after $a, ${errs:-no errors}"

echo
echo "== summary"
cat "$summary"
cat "$table"
