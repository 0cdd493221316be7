#!/usr/bin/env bash
# Fetches from the real server with curl and wget the way people do from a
# shell: resuming a broken download, asking whether a copy is still current,
# asking for several ranges at once, and mirroring the example archive.
#
# Usage: cli_clients_test.sh SERVER_BINARY SOURCE_DIR
#
# Exits 0 when every check passes, 1 when one fails, and 77 (which ctest
# reports as skipped) when curl or wget is not installed.
set -uo pipefail

readonly kSkip=77

if (($# != 2)); then
  echo "usage: $0 SERVER_BINARY SOURCE_DIR" >&2
  exit 2
fi
for tool in curl wget; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed"
    exit "$kSkip"
  fi
done

server=$(realpath -- "$1")
archive=$(realpath -- "$2/examples/archive")

scratch=$(mktemp -d "${TMPDIR:-/tmp}/veskara-cli.XXXXXX")
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then
    kill -KILL "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
  fi
  rm -rf -- "$scratch"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

passed=0
failed=0
# check NAME COMMAND...: runs one check and prints its outcome; the command
# says why it failed on standard output.
check() {
  local name=$1
  shift
  local output
  if output=$("$@" 2>&1); then
    passed=$((passed + 1))
    echo "ok - $name"
  else
    failed=$((failed + 1))
    echo "not ok - $name"
  fi
  if [[ -n $output ]]; then
    printf '    %s\n' "${output//$'\n'/$'\n'    }"
  fi
}

# Bounds every transfer so that a server that stops answering fails the run
# instead of hanging it; no check depends on how long a transfer takes.
curl_() { curl --silent --show-error --max-time 120 "$@"; }

# The served tree: the example archive plus a file large enough that a
# download can break off in the middle.
root=$scratch/root
cp -R -- "$archive" "$root"
head -c $((20 * 1024 * 1024)) /dev/urandom >"$root/big.bin"

# Starts the server inside the served tree and takes the port from its start
# line.
: >"$scratch/stderr"
(cd "$root" && exec "$server") 2>"$scratch/stderr" &
server_pid=$!
start_line=
for ((i = 0; i < 300; i++)); do
  if IFS= read -r start_line <"$scratch/stderr"; then
    break
  fi
  if ! kill -0 "$server_pid" 2>/dev/null; then
    break
  fi
  sleep 0.1
done
start_re='^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Starting server, listening at http://127\.0\.0\.1:([0-9]+)/index\.html$'
if [[ ! $start_line =~ $start_re ]]; then
  echo "not ok - server starts and writes its start line"
  sed 's/^/    stderr: /' "$scratch/stderr"
  echo "0 passed, 1 failed"
  exit 1
fi
base=http://127.0.0.1:${BASH_REMATCH[1]}
echo "ok - server starts and writes its start line ($base)"
passed=$((passed + 1))

# A download cut off after an odd number of bytes, then resumed with -C -,
# which asks for the rest from the size of the file on disk.
resumed_download() {
  local out=$scratch/resumed.bin cut=7340033 code
  code=$(curl_ -r "0-$((cut - 1))" -o "$out" -w '%{http_code}' "$base/big.bin") || return 1
  if [[ $code != 206 || $(stat -c %s "$out") != "$cut" ]]; then
    echo "first part: status $code, $(stat -c %s "$out") bytes; want 206, $cut bytes"
    return 1
  fi
  code=$(curl_ -C - -o "$out" -w '%{http_code}' "$base/big.bin") || return 1
  if [[ $code != 206 ]]; then
    echo "resumed part: status $code, want 206"
    return 1
  fi
  cmp -- "$root/big.bin" "$out"
}
check "curl -C - resumes a broken 20 MiB download to an exact copy" resumed_download

# curl -z sends the reference file's modification time as If-Modified-Since.
# The served file's own time must give 304; a time before it must give the
# file. curl's %{http_code} is no witness here: when a 200 carries a
# Last-Modified that is not newer than the reference, curl drops the body and
# reports 304 itself. So the status line is read as the server wrote it.
wire_status() {
  local line
  IFS= read -r line <"$1"
  line=${line%$'\r'}
  echo "${line#HTTP/1.[01] }"
}
if_modified_since() {
  local code status
  code=$(curl_ -z "$root/big.bin" -D "$scratch/unchanged.head" -o "$scratch/unchanged" \
    -w '%{http_code}' "$base/big.bin") || return 1
  status=$(wire_status "$scratch/unchanged.head")
  if [[ $code != 304 || $status != "304 Not Modified" || -s $scratch/unchanged ]]; then
    echo "with the file's own date: curl saw $code, the server sent \"$status\"" \
      "and a body of $(stat -c %s "$scratch/unchanged" 2>/dev/null || echo 0) bytes;" \
      "want 304 and no body"
    return 1
  fi
  touch -d '2001-02-03 04:05:06 UTC' "$scratch/older"
  code=$(curl_ -z "$scratch/older" -D "$scratch/changed.head" -o "$scratch/changed" \
    -w '%{http_code}' "$base/big.bin") || return 1
  status=$(wire_status "$scratch/changed.head")
  if [[ $code != 200 || $status != "200 OK" ]]; then
    echo "with an older date: curl saw $code, the server sent \"$status\"; want 200"
    return 1
  fi
  cmp -- "$root/big.bin" "$scratch/changed"
}
check "curl -z answers 304 for the file's date and 200 for an older one" if_modified_since

# Prints LENGTH bytes of FILE from OFFSET, followed by "x" so that command
# substitution keeps trailing line feeds.
slice() {
  tail -c "+$(($2 + 1))" -- "$1" | head -c "$3"
  printf x
}

# Two ranges in one request come back as multipart/byteranges; the body is
# taken apart along its boundary and each part held against the file.
multiple_ranges() {
  local file=$root/files/tides.csv url=$base/files/tides.csv
  local size code content_type boundary body
  size=$(stat -c %s "$file")
  code=$(curl_ -r 0-9,20-29 -D "$scratch/head" -o "$scratch/body" -w '%{http_code}' \
    "$url") || return 1
  if [[ $code != 206 ]]; then
    echo "status $code, want 206"
    return 1
  fi
  content_type=$(sed -n 's/^[Cc]ontent-[Tt]ype: *\(.*\)\r$/\1/p' "$scratch/head")
  local type_re='^multipart/byteranges; *boundary="?([^";]+)"?$'
  if [[ ! $content_type =~ $type_re ]]; then
    echo "Content-Type \"$content_type\", want multipart/byteranges with a boundary"
    return 1
  fi
  boundary=${BASH_REMATCH[1]}
  body=$(
    cat -- "$scratch/body"
    printf x
  )
  body=${body%x}

  local crlf=$'\r\n' delimiter="--$boundary"
  local rest=${body#"$crlf"} part headers data n=0
  local -a want_ranges=("0 9" "20 29")
  if [[ $rest != "$delimiter$crlf"* ]]; then
    echo "the body does not open with the boundary"
    return 1
  fi
  rest=${rest#"$delimiter"}
  while [[ $rest == "$crlf"* ]]; do
    rest=${rest#"$crlf"}
    if [[ $rest != *"$crlf$delimiter"* ]]; then
      echo "part $((n + 1)) has no closing boundary"
      return 1
    fi
    part=${rest%%"$crlf$delimiter"*}
    rest=${rest#"$part$crlf$delimiter"}
    headers=${part%%"$crlf$crlf"*}
    data=${part#*"$crlf$crlf"}
    if ((n >= ${#want_ranges[@]})); then
      echo "more than ${#want_ranges[@]} parts"
      return 1
    fi
    local first last
    read -r first last <<<"${want_ranges[n]}"
    if ! grep -qix "content-range: bytes $first-$last/$size" <<<"${headers//$'\r'/}"; then
      echo "part $((n + 1)) headers lack Content-Range: bytes $first-$last/$size:"
      printf '%s\n' "$headers"
      return 1
    fi
    local want
    want=$(slice "$file" "$first" $((last - first + 1)))
    if [[ $data != "${want%x}" ]]; then
      echo "part $((n + 1)) holds \"$data\", want \"${want%x}\""
      return 1
    fi
    n=$((n + 1))
  done
  if ((n != ${#want_ranges[@]})); then
    echo "$n parts, want ${#want_ranges[@]}"
    return 1
  fi
  if [[ $rest != --* ]]; then
    echo "the last part is not followed by the closing boundary"
    return 1
  fi
}
check "curl -r 0-9,20-29 gets both ranges as multipart/byteranges" multiple_ranges

# wget follows the links of every page, the generated listings included, and
# must end up with the archive byte for byte. For a directory URL it saves
# the answer as index.html; in a directory without its own index.html that
# file is the server's listing, which the archive does not hold, so exactly
# those are set aside after checking that they are listings. (A directory
# that no page links to, such as images/, is never asked for as a whole.)
# The names reached only through files/'s listing make sure it was read.
mirror() {
  local out=$scratch/mirror dir listing
  wget --recursive --no-parent --no-host-directories --quiet \
    --execute robots=off --timeout=60 --tries=1 \
    --directory-prefix "$out" "$base/" || {
    echo "wget exited with status $? (a link it followed failed)"
    return 1
  }
  while IFS= read -r -d '' dir; do
    dir=${dir#"$archive"}
    [[ -e $archive$dir/index.html ]] && continue
    listing=$out$dir/index.html
    [[ -e $listing ]] || continue
    if ! grep -q '^<pre>' "$listing"; then
      echo "${listing#"$out"/} is not a listing:"
      cat -- "$listing"
      return 1
    fi
    rm -- "$listing"
  done < <(find "$archive" -type d -print0)
  diff -r -- "$archive" "$out"
}
check "wget -r mirrors the archive byte for byte" mirror

echo "$passed passed, $failed failed"
((failed == 0))
