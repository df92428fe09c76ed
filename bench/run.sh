#!/usr/bin/env bash
# The machine proxy against a direct connection and against nginx as a
# reverse proxy, on loopback. Run on demand: bash bench/run.sh
# Needs wrk and nginx (installed here when missing) and a release build.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
secs=${BENCH_SECONDS:-10}

need=()
for p in wrk nginx; do command -v "$p" >/dev/null || need+=("$p"); done
if [ ${#need[@]} -gt 0 ]; then
  sudo=(); [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends wrk nginx-light || \
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends wrk nginx
fi
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVEL_TESTS=OFF >/dev/null
cmake --build build-bench --target tarvel-desk >/dev/null

work=$(mktemp -d)
chmod 755 "$work"  # nginx workers run as another user
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT
[ -n "${BENCH_KEEP:-}" ] && trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; echo "kept $work"' EXIT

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
# The reference reverse proxy: upstream keep-alive with at most 8 idle
# connections, as the desk keeps per route; one request per client connection.
cat > "$work/rp.conf" <<CONF
worker_processes 1;
pid $work/rp.pid;
error_log $work/logs/rp.err;
events { worker_connections 4096; }
http {
  access_log off;
  upstream pc { server 127.0.0.1:18191; keepalive 8; }
  server {
    listen 127.0.0.1:18193;
    keepalive_timeout 0;
    location / { proxy_pass http://pc; proxy_http_version 1.1; proxy_set_header Connection ""; proxy_buffering off; }
  }
}
CONF
for n in pc_a pc_b rp; do nginx -c "$work/$n.conf" -p "$work" -g 'daemon off;' & pids+=($!); done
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

cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }           # ticks of user and system time
hwm() { awk '/VmHWM/ {print $2}' "/proc/$1/status"; }         # peak resident KiB
nginx_worker() { pgrep -P "$(cat "$work/$1.pid")" | head -1; }
tick=$(getconf CLK_TCK)
# All CPU time and the part the hypervisor gave to others (steal), machine-wide.
machine() { awk '/^cpu / {t = 0; for (i = 2; i <= 9; i++) t += $i; print t, $9}' /proc/stat; }
measure() {  # label pid command...
  local label=$1 pid=$2; shift 2
  local before; before=$(cpu "$pid")
  local m0; m0=$(machine)
  local out; out=$("$@")
  local after; after=$(cpu "$pid")
  local m1; m1=$(machine)
  local steal; steal=$(echo "$m0 $m1" | awk '{d = $3 - $1; printf "%.0f", (d > 0 ? 100 * ($4 - $2) / d : 0)}')
  printf '%s\t%s\tcpu %.2f s\tpeak %s KiB\tsteal %s %%\n' "$label" "$out" "$(echo "($after - $before) / $tick" | bc -l)" "$(hwm "$pid")" "$steal"
}
rps() { wrk -t2 -c16 -d"${secs}s" -H 'Connection: close' "$1" | awk '/Requests\/sec/ {print $2 " req/s"}'; }
p99() { wrk -t2 -c16 -d"${secs}s" --latency -H 'Connection: close' "$1" | awk '/ 99%/ {print "p99 " $2}'; }
big() { for _ in 1 2 3 4 5; do curl -s -o /dev/null -w '%{speed_download}\n' "$1"; done | sort -n | tail -1 | awk '{printf "%.0f MB/s\n", $1 / 1e6}'; }
pcw=$(nginx_worker pc_a); rpw=$(nginx_worker rp)

echo "== 1 KiB GETs, one request per client connection, 16 connections"
measure direct "$pcw" rps http://127.0.0.1:18191/1k
measure nginx "$rpw" rps http://127.0.0.1:18193/1k
measure desk "$desk" rps "$proxy/1k"
echo "== p99 latency, 16 connections"
measure direct "$pcw" p99 http://127.0.0.1:18191/1k
measure desk "$desk" p99 "$proxy/1k"
echo "== 64 MiB download (best of 5)"
measure direct "$pcw" big http://127.0.0.1:18191/64m
measure desk "$desk" big "$proxy/64m"
echo "== WebSocket echo, 64 KiB blocks streamed, 1 MiB in flight"
measure direct "$desk" python3 bench/ws_echo.py client 127.0.0.1:18194 "$secs"
act "{\"op\":\"open\",\"id\":\"$id\",\"route_id\":\"$rws\"}" >/dev/null
measure desk "$desk" python3 bench/ws_echo.py client "${proxy#http://}" "$secs"
echo "== a hanging route: the route in use stops answering (SIGSTOP), 10 GETs a second for 30 s"
act "{\"op\":\"open\",\"id\":\"$id\",\"route_id\":\"$ra\"}" >/dev/null
kill -STOP "$(cat "$work/pc_a.pid")" "$pcw"
# A discovery pass finds the route silent; the route watcher then moves
# within its interval, and the requests waiting on the route must follow.
(sleep 1; act '{"op":"scan"}' >/dev/null) &
measure hanging "$desk" python3 bench/hang.py "$proxy" 30 10
kill -CONT "$(cat "$work/pc_a.pid")" "$pcw"
echo "== failover: the route in use refuses connections"
act "{\"op\":\"open\",\"id\":\"$id\",\"route_id\":\"$ra\"}" >/dev/null
measure before "$desk" p99 "$proxy/1k"
kill "$(cat "$work/pc_a.pid")"; sleep 0.3
act "{\"op\":\"open\",\"id\":\"$id\",\"route_id\":\"$ra\"}" >/dev/null   # back on the dead route
out=$(wrk -t2 -c16 -d"${secs}s" --latency -H 'Connection: close' "$proxy/1k")
echo "$out" | awk '/ 99%/ {print "after\tp99 " $2} /Non-2xx|Socket errors/ {print "after\t" $0}'
echo "$out" | grep -q 'Non-2xx\|Socket errors' || echo "after	no errors seen by the client"
curl -s "$proxy/__desk/status" | python3 -c 'import sys,json; d=json.load(sys.stdin); print("notice:", d["notice"]["detail"] if d["notice"] else None)'
