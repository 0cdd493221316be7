#!/usr/bin/env bash
# Builds the Debian package the way it is released and takes it through a
# user's hands: lintian, dpkg -i, serving the example archive with the
# installed command, reading its manual page, and dpkg --purge, after which
# nothing of the package may be left on the machine.
#
# Usage, as root: .ci/package_check.sh [BUILD_DIR]
# BUILD_DIR (default build-deb) is taken relative to the repository's top.
# Needs cmake, ninja, g++, dpkg-dev, lintian, man-db, groff-base, curl and
# setpriv (util-linux).
set -euo pipefail
cd "$(dirname "$0")/.."

readonly package=veskara-server
build_dir=${1:-build-deb}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

if ((EUID != 0)); then
  echo "$0: installs and purges a package, so it must run as root" >&2
  exit 2
fi
# The checks after the purge would be meaningless, and a purge on failure
# harmful, if the package was there before.
status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
if [[ -n $status && $status != not-installed ]]; then
  echo "$0: $package is already on this machine ($status);" \
    "purge it first: dpkg --purge $package" >&2
  exit 2
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/veskara-package.XXXXXX")
server_pid=
installed=
cleanup() {
  if [[ -n $server_pid ]]; then
    kill -KILL "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  if [[ -n $installed ]]; then
    dpkg --purge "$package" >/dev/null || true
  fi
  rm -rf -- "$scratch"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

echo "-- build"
# The flags Debian builds its packages with, hardening included; CMake reads
# no CPPFLAGS, so the preprocessor's go with the compiler's.
buildflag() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVESKARA_TESTS=OFF \
  -DCMAKE_CXX_FLAGS="$(buildflag CPPFLAGS) $(buildflag CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(buildflag LDFLAGS)"
cmake --build "$build_dir"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")
deb=$build_dir/${package}_${version}_$(dpkg --print-architecture).deb
rm -f -- "$deb"
(cd "$build_dir" && cpack -G DEB)
[[ -f $deb ]] || fail "cpack made no $deb"
dpkg-deb --info "$deb"
dpkg-deb --contents "$deb"

echo "-- package fields and entries"
[[ $(dpkg-deb --field "$deb" Version) == "$version" ]] ||
  fail "package version $(dpkg-deb --field "$deb" Version), want $version"
depends=$(dpkg-deb --field "$deb" Depends)
[[ $depends == *libc6* && $depends == *libstdc++6* ]] ||
  fail "Depends '$depends' misses what the binary links against"
# Every entry owned by root, directories and the command 0755, the rest 0644.
bad_entries=$(dpkg-deb --contents "$deb" | awk '
  $2 != "root/root" { print; next }
  $1 ~ /^d/ && $1 != "drwxr-xr-x" { print; next }
  $1 ~ /^-/ && $6 == "./usr/bin/veskara-server" && $1 != "-rwxr-xr-x" { print; next }
  $1 ~ /^-/ && $6 != "./usr/bin/veskara-server" && $1 != "-rw-r--r--" { print; next }
  $1 !~ /^[d-]/ { print }')
[[ -z $bad_entries ]] || fail "entries with wrong owner or mode:"$'\n'"$bad_entries"

echo "-- lintian"
# Warnings and notes are shown; only errors fail.
lintian --fail-on error --display-info --pedantic "$deb"

echo "-- install"
# What the package holds, as paths on the file system ("/usr/bin/...").
dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e 's|^\.||' -e 's|/$||' |
  grep -v '^$' | sort >"$scratch/contents"
installed=yes
dpkg -i "$deb"
# A dpkg path-exclude would quietly leave the manual page out.
dpkg -L "$package" | grep -vx '/\.' | sort >"$scratch/installed"
diff -u "$scratch/contents" "$scratch/installed" ||
  fail "dpkg installed other paths than the package holds"

echo "-- serve the example archive with the installed command"
[[ $(command -v veskara-server) == /usr/bin/veskara-server ]] ||
  fail "veskara-server on PATH is $(command -v veskara-server || echo nothing)"
# The tree and the command are run as the unprivileged user nobody, as a
# user would, so that a mode that only root gets past fails here.
chmod 0755 "$scratch"
root=$scratch/archive
cp -R -- examples/archive "$root"
start_re='^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Starting server, listening at (http://127\.0\.0\.1:([0-9]+)/index\.html)$'

# listens PID PORT: whether process PID holds a socket listening on PORT.
listens() {
  local port_hex inode
  port_hex=$(printf '%04X' "$2")
  while read -r inode; do
    if [[ -n $(find "/proc/$1/fd" -lname "socket:\[$inode\]" 2>/dev/null) ]]; then
      return 0
    fi
  done < <(awk -v port=":$port_hex" \
    '$4 == "0A" && substr($2, length($2) - 4) == port { print $10 }' \
    /proc/net/tcp)
  return 1
}

# The port is drawn at random and a taken one is not retried: the command
# says so and exits, and is started again here to draw another.
url=
for ((attempt = 1; attempt <= 5; attempt++)); do
  : >"$scratch/stderr"
  (cd "$root" && exec setpriv --reuid=nobody --regid=nogroup --clear-groups \
    -- veskara-server) 2>"$scratch/stderr" &
  server_pid=$!
  start_line=
  for ((i = 0; i < 100; i++)); do
    IFS= read -r start_line <"$scratch/stderr" && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  [[ $start_line =~ $start_re ]] ||
    fail "no start line; standard error was:"$'\n'"$(cat "$scratch/stderr")"
  url=${BASH_REMATCH[1]}
  port=${BASH_REMATCH[2]}
  for ((i = 0; i < 100; i++)); do
    listens "$server_pid" "$port" && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  if listens "$server_pid" "$port"; then
    break
  fi
  server_status=0
  wait "$server_pid" || server_status=$?
  server_pid=
  if [[ $server_status == 1 ]] && grep -q 'listen tcp .*: bind:' "$scratch/stderr"; then
    echo "port $port is taken; starting again"
    url=
    continue
  fi
  fail "not listening on port $port (status $server_status); standard error was:"$'\n'"$(cat "$scratch/stderr")"
done
[[ -n $url ]] || fail "every drawn port was taken"
echo "$start_line"
response=$(curl --silent --show-error --location --max-time 30 \
  --output "$scratch/body" --write-out '%{http_code} %{url_effective}' \
  "$url") || fail "curl could not fetch $url"
echo "GET $url: $response"
[[ $response == "200 "* ]] || fail "want status 200"
cmp -- "$root/index.html" "$scratch/body" ||
  fail "the body is not the archive's index.html"
kill -TERM "$server_pid"
wait "$server_pid" || true
server_pid=

echo "-- manual page"
export LC_ALL=C.UTF-8
page=$(man -w "$package") || fail "man finds no page for $package"
[[ $page == /usr/share/man/man1/$package.1.gz ]] || fail "man finds $page"
warnings=$(zcat -- "$page" | groff -man -Tutf8 -ww -z 2>&1)
[[ -z $warnings ]] || fail "groff warns:"$'\n'"$warnings"
MANWIDTH=80 man --warnings=w -l "$page" >"$scratch/man.txt" 2>"$scratch/man.err"
[[ ! -s $scratch/man.err ]] || fail "man warns:"$'\n'"$(cat "$scratch/man.err")"
width=$(wc -L <"$scratch/man.txt")
((width <= 80)) || fail "the page renders $width columns wide at MANWIDTH=80"
grep -q "^$package $version " "$scratch/man.txt" ||
  fail "the page's footer does not name version $version"
echo "renders without warnings, $width columns at most"

echo "-- purge"
dpkg --purge "$package"
installed=
status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
[[ -z $status || $status == not-installed ]] || fail "dpkg still lists it: $status"
# A path of the package may stay only if it is a directory that some other
# package owns too (/usr/bin, /usr/share/man/man1, ...).
leftovers=()
while IFS= read -r path; do
  if [[ -L $path || -f $path ]] ||
    { [[ -d $path ]] && ! dpkg-query -S "$path" >/dev/null 2>&1; }; then
    leftovers+=("$path")
  fi
done <"$scratch/contents"
# Nor may dpkg keep its own records of it (list, md5sums, scripts).
for path in /var/lib/dpkg/info/"$package".* /var/lib/dpkg/info/"$package":*; do
  if [[ -e $path ]]; then leftovers+=("$path"); fi
done
((${#leftovers[@]} == 0)) ||
  fail "left behind after the purge:"$'\n'"$(printf '%s\n' "${leftovers[@]}")"
echo "nothing of $package is left"
