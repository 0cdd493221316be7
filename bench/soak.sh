#!/usr/bin/env bash
# Soak run: starts the given server binary in a generated temporary tree,
# runs bench/soak.py against it (100,000 requests over 200 connections by
# default, valid and malformed mixed), and prints its figures together with
# the log lines the server wrote. Builds nothing; stops by itself.
#
# With --hostile, soak.py mixes attacks into the traffic (see its --help),
# and the tree gets the directory of 100,000 entries they list. With
# --hold-idle N, N idle keep-alive connections stay open through the run.
#
# usage: bench/soak.sh [path-to-veskara-server] [soak.py options...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(realpath "${1:-$here/../build/cmd/veskara-server/veskara-server}")
shift || true

work=$(mktemp -d)
tree=$work/tree
log=$work/server.log
mkdir "$tree"
server=
cleanup() {
  if [[ -n $server ]]; then kill "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

head -c 1000 /dev/urandom | base64 >"$tree/small.txt"
head -c 65536 /dev/urandom >"$tree/mid.bin"
head -c $((4 << 20)) /dev/urandom >"$tree/large.bin"
printf '<!doctype html><title>soak</title><p>start page\n' >"$tree/index.html"
mkdir "$tree/dir"
for name in one two three; do echo "$name" >"$tree/dir/$name.txt"; done
if [[ " $* " == *" --hostile "* ]]; then
  mkdir "$tree/huge"
  (cd "$tree/huge" && seq -w 0 99999 | sed 's/^/entry-/' | xargs touch)
fi

(cd "$tree" && exec "$bin") 2>"$log" &
server=$!
for _ in $(seq 100); do grep -q 'Starting server' "$log" && break; sleep 0.1; done
port=$(grep -o '127\.0\.0\.1:[0-9]*' "$log" | head -1 | cut -d: -f2)
if [[ -z $port ]]; then
  echo "no start line from $bin:"; cat "$log"; exit 1
fi
# The start line comes before the socket listens.
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.05
done

echo "server $bin, pid $server, port $port"
status=0
# soak.py bounds itself; the outer limit only guards against a hung client,
# and grows with the rounds asked for.
rounds=1
args=("$@")
for ((i = 0; i < ${#args[@]} - 1; i++)); do
  [[ ${args[i]} == --rounds ]] && rounds=${args[i + 1]}
done
timeout $((600 * rounds)) python3 "$here/soak.py" "$port" "$server" \
  --tree "$tree" "$@" || status=$?
echo "server log lines: $(wc -l <"$log") (the start line included)"
grep -v 'Starting server' "$log" | cut -c1-200 | sort | uniq -c |
  sort -rn | head -10 || true
exit "$status"
