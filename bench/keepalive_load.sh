#!/usr/bin/env bash
# Keep-alive load on a small file at 64 and at 1,000 connections, a minute
# each, then 5,000 idle connections: prints requests per second, errors, and
# the server's resident memory and descriptors against their baseline.
#
# usage: bench/keepalive_load.sh [path-to-veskara-server] [seconds]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(realpath "${1:-$here/../build/cmd/veskara-server/veskara-server}")
seconds=${2:-60}
command -v wrk >/dev/null || { echo "needs wrk (apt-get install wrk)"; exit 1; }

tree=$(mktemp -d)
trap 'kill "$server" 2>/dev/null; rm -rf "$tree"' EXIT
head -c 1000 /dev/urandom >"$tree/small.bin"
printf '<!doctype html><title>t</title>\n' >"$tree/index.html"

ulimit -n 20000
log=$tree/server.log
(cd "$tree" && exec "$bin") 2>"$log" &
server=$!
for _ in $(seq 50); do grep -q Starting "$log" 2>/dev/null && break; sleep 0.1; done
port=$(grep -o '127\.0\.0\.1:[0-9]*' "$log" | head -1 | cut -d: -f2)

rss() { awk '/VmRSS/ {print $2}' "/proc/$server/status"; }
fds() { ls "/proc/$server/fd" | wc -l; }
curl -s "http://127.0.0.1:$port/small.bin" >/dev/null
echo "baseline: rss $(rss) KiB, descriptors $(fds)"
for conns in 64 1000; do
  out=$(wrk -t2 -c"$conns" -d"${seconds}s" --latency "http://127.0.0.1:$port/small.bin")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errors=$(grep -E 'Non-2xx|Socket errors' <<<"$out" || echo "no errors")
  sleep 1
  echo "$conns connections: $rps req/s, p99 $p99, $errors; after: rss $(rss) KiB, descriptors $(fds)"
done
python3 "$here/idle_connections.py" "$port" "$server" 5000 /small.bin
