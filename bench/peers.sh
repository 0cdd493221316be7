#!/usr/bin/env bash
# veskara-server against nginx, lighttpd and h2o on one generated tree.
#
# Every server serves the same tree from 127.0.0.1, pinned to CPU 0, and wrk
# loads it from CPU 1. Each scenario runs every server once per round, the
# servers' order rotating from round to round; the report gives medians and
# min–max over the rounds of requests per second, requests per second of the
# server's own CPU time, MB/s, p99 latency and errors, then the resident
# memory each server spends on an idle keep-alive connection. Peers that are
# not installed are reported as missing and left out; this script installs
# nothing (apt-get install wrk nginx lighttpd h2o) and never starts a
# system service: each peer runs in the foreground on a minimal
# configuration written to a temporary directory, with access logs off,
# sendfile on, one worker, listings on and every open-file or stat cache
# that the peer lets one switch off switched off. (Under load, lighttpd 1.4
# still reuses a file's descriptor from one request to the next, and h2o 2.2
# offers no switch for its own; veskara-server opens, examines and closes
# every file anew, as it must.)
#
# usage: bench/peers.sh [--quick] [--rounds N] [--duration SECONDS]
#                       [--warmup SECONDS] [--scenarios a,b,...]
#                       [--servers a,b,...] [--idle N] [--bin PATH]
#                       [--keep DIR] [--chart FILE] [--nice N] [--syscalls]
#
#   --quick        a smoke run: 1 round of 3 s runs after a 1 s warm-up
#   --rounds       rounds per scenario (default 3)
#   --duration     seconds per measured run (default 10)
#   --warmup       seconds of load before each measured run (default 2)
#   --scenarios    a subset of: small index 1mib 64mib range many listing
#                  listing-files conn1000 close idle
#   --servers      a subset of: veskara-server nginx lighttpd h2o
#   --idle         idle keep-alive connections to open (default 5000)
#   --bin          the veskara-server binary (default: build-bench's, which
#                  is a Release build:
#                    cmake -S . -B build-bench -G Ninja \
#                      -DCMAKE_BUILD_TYPE=Release -DVESKARA_TESTS=OFF
#                    cmake --build build-bench)
#   --keep DIR     copy the raw results (JSON lines), server logs and the
#                  chart (peers.svg) there
#   --chart FILE   draw the overview, each scenario's ratios to the best
#                  peer, as SVG into FILE; by default, when standard output
#                  is a file, beside it under the same name ending in .svg
#                  (peers.md -> peers.svg), and the report links it
#   --nice N       scheduling niceness of the servers and wrk (default 0);
#                  a negative one, as root, lets other work on the machine
#                  disturb the runs less, at that work's expense
#   --syscalls     count system calls instead (needs strace: apt-get
#                  install strace): strace -c -f is attached to each
#                  server's processes for every measured run, after the
#                  warm-up, and the report gives each scenario's system
#                  calls per response for each server, and veskara-server's
#                  most frequent ones. strace slows the servers down many
#                  times over, so such a run reports no throughput and
#                  draws no chart; idle, which has no load, is left out
set -euo pipefail
umask 022

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
# The command as typed, quoting only the words that need it.
command_line=
for word in "$0" "$@"; do
  [[ $word =~ ^[][A-Za-z0-9_./,=:+@%-]+$ ]] || word=$(printf '%q' "$word")
  command_line+="$word "
done
helper=$here/peers_report.py
lua=$here/peers_wrk.lua

rounds=3
duration=10
warmup=2
idle_count=5000
scenarios=small,index,1mib,64mib,range,many,listing,listing-files,conn1000,close,idle
servers=veskara-server,nginx,lighttpd,h2o
bin=
keep=
chart=
syscalls=no
server_cpu=0
client_cpu=1
niceness=0

die() {
  echo "peers.sh: $*" >&2
  exit 1
}

while (($#)); do
  case $1 in
    --quick) rounds=1 duration=3 warmup=1 ;;
    --rounds) rounds=$2 && shift ;;
    --duration) duration=$2 && shift ;;
    --warmup) warmup=$2 && shift ;;
    --scenarios) scenarios=$2 && shift ;;
    --servers) servers=$2 && shift ;;
    --idle) idle_count=$2 && shift ;;
    --bin) bin=$2 && shift ;;
    --keep) keep=$2 && shift ;;
    --chart) chart=$2 && shift ;;
    --nice) niceness=$2 && shift ;;
    --syscalls) syscalls=yes ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' && exit 0 ;;
    *) die "unknown argument $1 (see --help)" ;;
  esac
  shift
done
for n in "$rounds" "$duration" "$warmup" "$idle_count"; do
  [[ $n =~ ^[0-9]+$ ]] || die "not a whole number: $n"
done
[[ $niceness =~ ^-?[0-9]+$ ]] || die "not a niceness: $niceness"
((rounds >= 1 && duration >= 1)) || die "needs at least one round of 1 s"
[[ $syscalls == no || -z $chart ]] ||
  die "--chart draws throughput, which a --syscalls run does not report"

# The report goes to standard output; when that is a file, the chart goes
# beside it unless it has a place of its own, and the report links it by
# name.
report_file=$(readlink -f /proc/$$/fd/1 2>/dev/null) || report_file=
[[ -f $report_file ]] || report_file=
if [[ -z $chart && -n $report_file && $syscalls == no ]]; then
  stem=${report_file##*/}
  [[ -n ${stem%.*} ]] && stem=${stem%.*}
  chart=${report_file%/*}/$stem.svg
  [[ $chart != "$report_file" ]] || chart=
fi
[[ -z $chart ]] || chart=$(realpath -m "$chart")

if [[ -z $bin ]]; then
  bin=$repo/build-bench/cmd/veskara-server/veskara-server
  [[ -x $bin ]] || bin=$repo/build/cmd/veskara-server/veskara-server
fi
[[ -x $bin ]] || die "no veskara-server binary at $bin; build one (see --help)"
bin=$(realpath "$bin")
command -v wrk >/dev/null || die "needs wrk (apt-get install wrk)"
command -v taskset >/dev/null || die "needs taskset (util-linux)"
command -v python3 >/dev/null || die "needs python3"
if [[ $syscalls == yes ]]; then
  command -v strace >/dev/null ||
    die "--syscalls needs strace (apt-get install strace)"
fi
taskset -c "$server_cpu,$client_cpu" true 2>/dev/null ||
  die "needs CPUs $server_cpu and $client_cpu to pin the servers and wrk apart"

# Everything started from here on (servers, wrk) inherits the niceness.
if ((niceness != 0)); then
  renice -n "$niceness" -p $$ >/dev/null || die "cannot renice to $niceness"
fi

# Descriptors for 1,000 wrk connections and 5,000 idle ones on each side.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
(($(ulimit -n) >= idle_count + 1000)) || ulimit -n $((idle_count + 1000)) ||
  die "cannot raise the descriptor limit to $((idle_count + 1000))"

find_program() {
  local name=$1 dir
  command -v "$name" 2>/dev/null && return 0
  for dir in /usr/sbin /sbin /usr/local/sbin; do
    [[ -x $dir/$name ]] && echo "$dir/$name" && return 0
  done
  return 1
}

# --- the servers ------------------------------------------------------------

work=$(mktemp -d /tmp/veskara-peers.XXXXXX)
chmod 755 "$work"
results=$work/results.jsonl
tree=$work/tree
many_paths=$work/many.paths # the site's files, in the order wrk asks for them
declare -A running=() # pid -> server name, for every server still up
helper_pid=           # the peers_report.py step under way, if any

alive() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [[ -n $state && $state != Z ]]
}

# Ends a server this script started: SIGTERM to it, then SIGKILL to its
# process group (each server is its own session), which holds only the
# server's own processes.
stop_server() {
  local pid=$1
  [[ -n ${running[$pid]:-} ]] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 50); do
    alive "$pid" || break
    sleep 0.1
  done
  kill -KILL -- "-$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  unset "running[$pid]"
}

cleanup() {
  local status=$? pid
  trap - EXIT INT TERM HUP
  if [[ -n $helper_pid ]]; then
    kill -TERM -- "-$helper_pid" 2>/dev/null || true
    wait "$helper_pid" 2>/dev/null || true
  fi
  for pid in "${!running[@]}"; do
    stop_server "$pid"
  done
  if [[ -n $keep ]]; then
    mkdir -p "$keep"
    cp "$results" "$work/peers.svg" "$keep/" 2>/dev/null || true
    cp "$work"/*.log "$work"/*/*.log "$keep/" 2>/dev/null || true
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# Runs peers_report.py in its own process group (with the wrk it starts),
# in the background so that a signal to this script is acted on at once
# rather than after the step; cleanup ends the group.
helper() {
  local status=0
  setsid python3 "$helper" "$@" &
  helper_pid=$!
  wait "$helper_pid" || status=$?
  helper_pid=
  return "$status"
}

wait_for_port() {
  local pid=$1 port=$2
  for _ in $(seq 100); do
    alive "$pid" || return 1
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

free_port() {
  python3 "$helper" freeport
}

# Each start_* function starts one server on the tree in the background,
# pinned to the server CPU, and sets server_pid and server_port; it returns
# non-zero, leaving nothing running, when the server does not come up.
server_pid=
server_port=

start_veskara-server() {
  local log=$work/veskara-server.log
  (cd "$tree" && exec setsid taskset -c "$server_cpu" "$bin") \
    </dev/null >/dev/null 2>"$log" &
  server_pid=$!
  running[$server_pid]=veskara-server
  for _ in $(seq 100); do
    grep -q 'Starting server' "$log" 2>/dev/null && break
    alive "$server_pid" || break
    sleep 0.05
  done
  server_port=$(grep -o 'http://127\.0\.0\.1:[0-9]*' "$log" | head -1 |
    cut -d: -f3) || true
  [[ -n $server_port ]] && wait_for_port "$server_pid" "$server_port"
}

start_nginx() {
  local dir=$work/nginx user=
  mkdir -p "$dir"
  server_port=$(free_port)
  # A master started as root hands its workers to an unprivileged user.
  ((EUID == 0)) && user="user nobody $(id -gn nobody);"
  cat >"$dir/nginx.conf" <<EOF
$user
daemon off;
worker_processes 1;
worker_rlimit_nofile $(ulimit -n);
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events {
    worker_connections $((idle_count + 2000));
}
http {
    include /etc/nginx/mime.types;
    default_type application/octet-stream;
    access_log off;
    sendfile on;
    open_file_cache off;
    keepalive_requests 1000000000;
    keepalive_timeout 300s;
    client_body_temp_path $dir/client_body;
    proxy_temp_path $dir/proxy;
    fastcgi_temp_path $dir/fastcgi;
    uwsgi_temp_path $dir/uwsgi;
    scgi_temp_path $dir/scgi;
    server {
        listen 127.0.0.1:$server_port;
        root $tree;
        index index.html;
        autoindex on;
    }
}
EOF
  setsid taskset -c "$server_cpu" "$nginx" -p "$dir" -c "$dir/nginx.conf" \
    -e "$dir/error.log" </dev/null >"$dir/stdout.log" 2>&1 &
  server_pid=$!
  running[$server_pid]=nginx
  wait_for_port "$server_pid" "$server_port"
}

start_lighttpd() {
  local dir=$work/lighttpd
  mkdir -p "$dir"
  server_port=$(free_port)
  cat >"$dir/lighttpd.conf" <<EOF
server.modules = ( "mod_indexfile", "mod_dirlisting", "mod_staticfile" )
server.document-root = "$tree"
server.bind = "127.0.0.1"
server.port = $server_port
server.errorlog = "$dir/error.log"
server.max-worker = 0
server.stat-cache-engine = "disable"
server.network-backend = "sendfile"
server.max-fds = $(ulimit -n)
server.max-connections = $((idle_count + 2000))
server.max-keep-alive-requests = 65535
server.max-keep-alive-idle = 300
server.max-read-idle = 300
index-file.names = ( "index.html" )
dir-listing.activate = "enable"
include_shell "/usr/share/lighttpd/create-mime.conf.pl"
EOF
  setsid taskset -c "$server_cpu" "$lighttpd" -D -f "$dir/lighttpd.conf" \
    </dev/null >"$dir/stdout.log" 2>&1 &
  server_pid=$!
  running[$server_pid]=lighttpd
  wait_for_port "$server_pid" "$server_port"
}

start_h2o() {
  local dir=$work/h2o user=
  mkdir -p "$dir"
  server_port=$(free_port)
  ((EUID == 0)) && user="user: nobody"
  cat >"$dir/h2o.conf" <<EOF
$user
listen:
  host: 127.0.0.1
  port: $server_port
num-threads: 1
max-connections: $((idle_count + 2000))
http1-request-timeout: 300
error-log: $dir/error.log
hosts:
  default:
    paths:
      /:
        file.dir: $tree
        file.dirlisting: ON
        file.send-compressed: OFF
EOF
  setsid taskset -c "$server_cpu" "$h2o" -c "$dir/h2o.conf" \
    </dev/null >"$dir/stdout.log" 2>&1 &
  server_pid=$!
  running[$server_pid]=h2o
  wait_for_port "$server_pid" "$server_port"
}

# Starts server $1 or explains on stderr why it could not.
start() {
  local name=$1
  if "start_$name"; then
    return 0
  fi
  echo "peers.sh: $name did not start; its log:" >&2
  tail -5 "$work/$name.log" "$work/$name/error.log" "$work/$name/stdout.log" \
    2>/dev/null >&2 || true
  stop_server "$server_pid"
  return 1
}

# --- the tree ---------------------------------------------------------------

mkdir -p "$tree/list" "$tree/files"
head -c 768 /dev/urandom | base64 -w 64 | head -c 1024 >"$tree/small.txt"
cat >"$tree/index.html" <<'EOF'
<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>Archive</title></head>
<body>
<h1>Archive</h1>
<p>A static tree for comparing file servers: <a href="small.txt">a small
file</a>, <a href="1mib.bin">1 MiB</a>, <a href="64mib.bin">64 MiB</a> and
<a href="list/">a directory of 10,000 entries</a>.</p>
</body>
</html>
EOF
head -c $((1 << 20)) /dev/urandom >"$tree/1mib.bin"
head -c $((64 << 20)) /dev/urandom >"$tree/64mib.bin"
# 10,000 empty files with names of 21 bytes.
python3 - "$tree/list" <<'EOF'
import hashlib, os, sys
for i in range(10000):
    tag = hashlib.sha1(str(i).encode()).hexdigest()[:6]
    open(os.path.join(sys.argv[1], f"item-{i:05d}-{tag}.txt"), "w").close()
EOF
# 10,000 small files that are not empty, so that a listing has sizes to give.
python3 - "$tree/files" <<'EOF'
import os, random, string, sys
rng = random.Random(1)
for i in range(10000):
    text = "".join(rng.choices(string.ascii_lowercase + " ",
                               k=rng.randint(99, 199))) + "\n"
    with open(os.path.join(sys.argv[1], f"entry-{i:05d}.txt"), "w") as f:
        f.write(text)
EOF
# An archived site of 1,000 files of 1 to 16 KiB, the same on every run, and
# the list of their paths in an order that mixes kinds and directories, as a
# browser's requests do when it walks the site.
python3 - "$tree/site" "$many_paths" <<'EOF'
import os, random, sys
root, list_file = sys.argv[1:]
rng = random.Random(2)

def text(head, line, size):
    out, k = head, 0
    while len(out) < size:
        out += line(k)
        k += 1
    return out[:size].encode()

def colour():
    return f"#{rng.randrange(1 << 24):06x}"

kinds = {  # directory, name, extension: (count, contents of a given size)
    ("pages", "page", "html"): (200, lambda n, size: text(
        f'<!doctype html>\n<html lang="en">\n<head><meta charset="utf-8">'
        f'<title>Page {n}</title></head>\n<body>\n',
        lambda k: f"<p>Paragraph {k} of page {n}, {rng.random():.6f}.</p>\n",
        size)),
    ("css", "style", "css"): (150, lambda n, size: text(
        f"/* style sheet {n} */\n",
        lambda k: f".c{n}-{k} {{ margin: {rng.randrange(32)}px; "
                  f"color: {colour()}; }}\n", size)),
    ("js", "module", "js"): (200, lambda n, size: text(
        f"// module {n}\n'use strict';\n",
        lambda k: f"function f{k}(x) {{ return x * {rng.randrange(1000)} "
                  f"+ {rng.randrange(1000)}; }}\n", size)),
    ("img", "photo", "png"): (250, lambda n, size:
        b"\x89PNG\r\n\x1a\n" + rng.randbytes(size - 8)),
    ("img", "icon", "svg"): (200, lambda n, size: text(
        '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64">\n',
        lambda k: f'<circle cx="{rng.randrange(64)}" cy="{rng.randrange(64)}" '
                  f'r="{rng.randrange(1, 16)}" fill="{colour()}"/>\n', size)),
}
paths = []
for (directory, name, extension), (count, contents) in kinds.items():
    os.makedirs(os.path.join(root, directory), exist_ok=True)
    for n in range(count):
        path = f"{directory}/{name}-{n:03d}.{extension}"
        with open(os.path.join(root, path), "wb") as f:
            f.write(contents(n, rng.randint(1 << 10, 16 << 10)))
        paths.append(f"/{os.path.basename(root)}/{path}")
rng.shuffle(paths)
with open(list_file, "w") as f:
    f.write("".join(p + "\n" for p in paths))
EOF

# --- what runs --------------------------------------------------------------

nginx=$(find_program nginx) || nginx=
lighttpd=$(find_program lighttpd) || lighttpd=
h2o=$(find_program h2o) || h2o=

# The work tree's commit, and whether the tree has changed since.
revision() {
  local rev
  rev=$(git -C "$repo" rev-parse --short HEAD 2>/dev/null) || rev=unknown
  [[ -n $(git -C "$repo" status --porcelain 2>/dev/null) ]] &&
    rev+=" with uncommitted changes"
  echo "$rev"
}

version_of() {
  case $1 in
    veskara-server)
      # The binary sits in BUILD/cmd/veskara-server/; BUILD has the cache.
      local build='' cache cxx
      cache=$(dirname "$(dirname "$(dirname "$bin")")")/CMakeCache.txt
      if [[ -f $cache ]]; then
        cxx=$(grep -E '^CMAKE_CXX_COMPILER:' "$cache" | cut -d= -f2-)
        build=", $(grep -E '^CMAKE_BUILD_TYPE:' "$cache" | cut -d= -f2) build"
        build+=", CXXFLAGS '$(grep -E '^CMAKE_CXX_FLAGS:' "$cache" | cut -d= -f2-)'"
        build+=", $("$cxx" --version 2>/dev/null | head -1)"
      fi
      # The work tree may have moved on since the binary was built.
      local built newer
      built=$(date -u -r "$bin" '+%Y-%m-%d %H:%M UTC')
      newer=$(find "$repo"/{base,mediatype,httpserver,fileserve,cmd} \
        -newer "$bin" -name '*.[ch]*' 2>/dev/null | wc -l)
      ((newer > 0)) && built+="; $newer source file(s) changed since: rebuild"
      echo "git $(revision), $bin built $built$build"
      ;;
    nginx) "$nginx" -v 2>&1 | head -1 ;;
    lighttpd) "$lighttpd" -v 2>&1 | head -1 ;;
    h2o) "$h2o" --version 2>&1 | head -1 ;;
    wrk) wrk -v 2>&1 | head -1 || true ;;
    strace) strace -V 2>&1 | head -1 ;;
  esac
}

available=()
missing=()
IFS=, read -ra wanted <<<"$servers"
for name in "${wanted[@]}"; do
  case $name in
    veskara-server) available+=("$name") ;;
    nginx | lighttpd | h2o)
      if [[ -n ${!name} ]]; then available+=("$name"); else missing+=("$name"); fi
      ;;
    *) die "unknown server $name" ;;
  esac
done

# name|path (or @LIST: each request the next path of the work directory's
# file LIST)|connections|request header|status|check every response|
# wanted body (FILE, FILE@FIRST-LAST, names:DIR, or tree: each path's file
# in the tree)|wrk timeout|label
scenario_table=(
  "small|/small.txt|64||200|yes|small.txt|10|1 KiB file, 64 keep-alive connections"
  "index|/|64||200|yes|index.html|10|\"/\" answered with the root's index.html, 64 keep-alive connections"
  "1mib|/1mib.bin|64||200|no|1mib.bin|10|1 MiB file, 64 keep-alive connections"
  "64mib|/64mib.bin|8||200|no|64mib.bin|30|64 MiB file, 8 keep-alive connections"
  "range|/1mib.bin|64|Range: bytes=524288-525311|206|yes|1mib.bin@524288-525311|10|one 1 KiB byte range from the middle of the 1 MiB file, 64 keep-alive connections"
  "many|@${many_paths##*/}|64||200|yes|tree|10|1,000 different files of 1 to 16 KiB (html, css, js, png, svg) in four directories, 64 keep-alive connections"
  "listing|/list/|8||200|yes|names:list|10|listing of a directory of 10,000 empty files, 8 keep-alive connections"
  "listing-files|/files/|8||200|yes|names:files|10|listing of a directory of 10,000 files of 100 to 200 bytes, 8 keep-alive connections"
  "conn1000|/small.txt|1000||200|yes|small.txt|10|1 KiB file, 1,000 keep-alive connections"
  "close|/small.txt|64|Connection: close|200|yes|small.txt|10|1 KiB file, a new connection for every request (Connection: close), 64 at a time"
)
IFS=, read -ra chosen <<<"$scenarios"
selected=()
run_idle=no
for name in "${chosen[@]}"; do
  [[ $name == idle ]] && run_idle=yes && continue
  found=no
  for row in "${scenario_table[@]}"; do
    [[ ${row%%|*} == "$name" ]] && selected+=("$row") && found=yes
  done
  [[ $found == yes ]] || die "unknown scenario $name"
done
# Idle connections have no responses to count calls over.
idle_note=
if [[ $syscalls == yes && $run_idle == yes ]]; then
  run_idle=no
  idle_note="note: idle left out: with --syscalls only the scenarios under load run"
fi
[[ $syscalls == no ]] || ((${#selected[@]})) ||
  die "--syscalls needs a scenario under load; idle has none"

# The servers' order in round $1: rotated by one each round so that none is
# always first after another's run.
order() {
  local shift=$((($1 - 1) % ${#available[@]})) i
  for ((i = 0; i < ${#available[@]}; i++)); do
    echo "${available[(i + shift) % ${#available[@]}]}"
  done
}

# --- header -----------------------------------------------------------------

echo "# veskara-server and its peers"
echo
echo "command: \`${command_line% }\`"
started=$(date -u '+%Y-%m-%d %H:%M:%S UTC')
started_rev=$(revision)
echo "date: $started"
echo "machine: $(nproc) CPUs ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')), Linux $(uname -r)"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min; other work on this machine shares its CPUs)"
echo "pinning: each server on CPU $server_cpu, wrk (one thread) on CPU $client_cpu; niceness $niceness for both"
echo "runs: $rounds round(s) per scenario, servers interleaved in a rotating order, ${duration} s measured after a ${warmup} s warm-up"
if [[ $syscalls == yes ]]; then
  echo "system calls: counted by strace -c -f, attached to each server's processes after the warm-up and stopped when wrk ends, on the server's CPU; throughput under it is not reported"
  [[ -z $idle_note ]] || echo "$idle_note"
fi
echo
echo "versions:"
tools=(wrk)
[[ $syscalls == yes ]] && tools+=(strace)
for name in "${available[@]}" "${tools[@]}"; do
  echo "- $name: $(version_of "$name")"
done
for name in "${missing[@]}"; do
  echo "- $name: missing (not installed), left out"
done
echo
# "N files of MIN–MAX B (TOTAL B)" for the regular files below directory $1.
files_of() {
  find "$1" -type f -printf '%s\n' | sort -n |
    awk '{ n++; total += $1; if (n == 1) min = $1; max = $1 }
      END { printf "%d files of %d–%d B (%d B)", n, min, max, total }'
}
echo "tree: small.txt $(stat -c %s "$tree/small.txt") B, index.html $(stat -c %s "$tree/index.html") B, 1mib.bin $(stat -c %s "$tree/1mib.bin") B, 64mib.bin $(stat -c %s "$tree/64mib.bin") B, list/ with $(find "$tree/list" -type f -empty | wc -l) empty files, files/ with $(files_of "$tree/files"), site/ ($(find "$tree/site" -mindepth 1 -type d -printf '%P/\n' | sort | paste -sd' ')) with $(files_of "$tree/site")"
for svc in nginx lighttpd h2o; do
  others=$(pgrep -x "$svc" | tr '\n' ' ') || true
  [[ -n $others ]] &&
    echo "note: $svc processes this script did not start are running (pids $others); they share the CPUs"
done
echo

# --- throughput -------------------------------------------------------------

declare -A pid_of=() port_of=() checked=()
if ((${#selected[@]})); then
  up=()
  for name in "${available[@]}"; do
    if start "$name"; then
      pid_of[$name]=$server_pid
      port_of[$name]=$server_port
      up+=("$name")
    elif [[ $name == veskara-server ]]; then
      die "veskara-server did not start"
    else
      echo "- $name: did not start, left out"
    fi
  done
  available=("${up[@]}")

  # Every server must give the right answer once before its load counts: to
  # a list of paths, to every path of it.
  for row in "${selected[@]}"; do
    IFS='|' read -r name path conns header status _ want _ label <<<"$row"
    for server in "${available[@]}"; do
      args=(--out "$results" --scenario "$name" --server "$server"
        --label "$label" --port "${port_of[$server]}"
        --want-status "$status" --timeout 60)
      [[ -n $header ]] && args+=(--header "$header")
      case $path in
        @*) args+=(--paths "$work/${path#@}") ;;
        *) args+=(--path "$path") ;;
      esac
      case $want in
        names:*) args+=(--want-names "$tree/${want#names:}") ;;
        tree) args+=(--want-tree "$tree") ;;
        *@*) args+=(--want-body "$tree/${want%@*}" --want-range "${want#*@}") ;;
        *) args+=(--want-body "$tree/$want") ;;
      esac
      if helper check "${args[@]}"; then
        checked[$name/$server]=1
      fi
    done
  done

  for ((round = 1; round <= rounds; round++)); do
    echo "round $round of $rounds" >&2
    for row in "${selected[@]}"; do
      IFS='|' read -r name path conns header status every _ timeout label <<<"$row"
      for server in $(order "$round"); do
        [[ -n ${checked[$name/$server]:-} ]] || continue
        args=(--out "$results" --scenario "$name" --server "$server"
          --label "$label" --round "$round" --pid "${pid_of[$server]}"
          --connections "$conns" --duration "$duration" --warmup "$warmup"
          --timeout "$timeout" --expect "$status" --client-cpu "$client_cpu"
          --lua "$lua")
        case $path in
          @*) args+=(--url "http://127.0.0.1:${port_of[$server]}/"
            --paths "$work/${path#@}") ;;
          *) args+=(--url "http://127.0.0.1:${port_of[$server]}$path") ;;
        esac
        [[ -n $header ]] && args+=(--header "$header")
        [[ $every == yes ]] && args+=(--count-status)
        [[ $syscalls == yes ]] && args+=(--strace --server-cpu "$server_cpu")
        helper run "${args[@]}" || true
        alive "${pid_of[$server]}" ||
          echo "peers.sh: $server exited during $name" >&2
      done
    done
  done
  for server in "${available[@]}"; do
    stop_server "${pid_of[$server]}"
  done
fi

# --- idle connections -------------------------------------------------------

if [[ $run_idle == yes ]]; then
  for ((round = 1; round <= rounds; round++)); do
    echo "idle connections, round $round of $rounds" >&2
    for server in $(order "$round"); do
      start "$server" || continue
      helper idle --out "$results" --server "$server" \
        --round "$round" --pid "$server_pid" --port "$server_port" \
        --count "$idle_count" --path /small.txt || true
      stop_server "$server_pid"
    done
  done
fi

# --- report -----------------------------------------------------------------

[[ -s $results ]] || die "nothing was measured"
# The chart's title names the run's date and the commit it started at. The
# record goes into the results, so that a report made again from kept
# results has them too.
printf '{"kind": "about", "date": "%s", "revision": "%s"}\n' \
  "$started" "$started_rev" >>"$results"
report_args=()
[[ $syscalls == no ]] && report_args+=(--chart "$work/peers.svg")
[[ -n $chart && -n $report_file && ${chart%/*} == "${report_file%/*}" ]] &&
  report_args+=(--chart-link "${chart##*/}")
helper report "$results" "${report_args[@]}" --servers "$(
  IFS=,
  echo "${available[*]}"
)"
if [[ -n $chart ]]; then
  cp "$work/peers.svg" "$chart" && echo "peers.sh: chart in $chart" >&2
fi
echo
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
