#!/usr/bin/env bash
# Allocations per request: starts the given server binary with
# bench/alloc_count.c preloaded in a generated tree, sends each path 100
# times on one keep-alive connection to warm up and then N times more, and
# prints the allocator calls the N requests cost, per request (the signal
# that reads the count allocates nothing, and it is read before and after).
#
# usage: bench/allocations.sh [path-to-veskara-server] [N]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(realpath "${1:-$here/../build/cmd/veskara-server/veskara-server}")
count=${2:-10000}

work=$(mktemp -d)
server=
cleanup() {
  if [[ -n $server ]]; then kill "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

cc -O2 -shared -fPIC -o "$work/alloc_count.so" "$here/alloc_count.c"
mkdir "$work/tree" "$work/tree/dir"
head -c 1024 /dev/urandom | base64 -w 76 | head -c 1024 >"$work/tree/small.txt"
printf '<!doctype html><title>start</title><p>start page\n' \
  >"$work/tree/index.html"
head -c 1048576 /dev/urandom >"$work/tree/large.bin"
for name in one two three; do echo "$name" >"$work/tree/dir/$name.txt"; done

(cd "$work/tree" && LD_PRELOAD="$work/alloc_count.so" exec "$bin") \
  2>"$work/log" &
server=$!
for _ in $(seq 100); do grep -q 'Starting server' "$work/log" && break; sleep 0.1; done
port=$(grep -o '127\.0\.0\.1:[0-9]*' "$work/log" | head -1 | cut -d: -f2)

python3 - "$port" "$server" "$count" "$work/log" <<'PY'
import os, re, signal, socket, sys, time

port, pid, count, log = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]

def allocations():
    before = len(re.findall(r"allocations: ", open(log).read()))
    os.kill(pid, signal.SIGUSR2)
    for _ in range(100):
        found = re.findall(r"allocations: (\d+)", open(log).read())
        if len(found) > before:
            return int(found[-1])
        time.sleep(0.01)
    raise SystemExit("no count from the server")

def answer(sock, buffered, head_only):
    while b"\r\n\r\n" not in buffered:
        buffered += sock.recv(65536)
    head, rest = buffered.split(b"\r\n\r\n", 1)
    length = 0 if head_only else int(
        re.search(rb"(?i)content-length: (\d+)", head).group(1))
    while len(rest) < length:
        rest += sock.recv(65536)
    return rest[length:]

for method, path, extra in [("GET", "/small.txt", ""), ("GET", "/", ""),
                            ("HEAD", "/small.txt", ""),
                            ("GET", "/large.bin", ""),
                            ("GET", "/large.bin", "Range: bytes=100-199\r\n"),
                            ("GET", "/dir/", "")]:
    sock = socket.create_connection(("127.0.0.1", port))
    request = f"{method} {path} HTTP/1.1\r\nHost: localhost\r\n{extra}\r\n".encode()
    buffered = b""
    for _ in range(100):
        sock.sendall(request)
        buffered = answer(sock, buffered, method == "HEAD")
    start = allocations()
    for _ in range(count):
        sock.sendall(request)
        buffered = answer(sock, buffered, method == "HEAD")
    spent = allocations() - start
    sock.close()
    label = f"{method} {path}" + (f" ({extra.strip()})" if extra else "")
    print(f"{label:40} {spent / count:6.2f} allocations per request")
PY
