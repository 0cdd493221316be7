#!/usr/bin/env python3
"""Soak test of a running veskara-server over raw TCP.

Runs a fixed number of requests over many concurrent connections, mixing
valid requests (whole files, HEAD, ranges, keep-alive series, pipelining)
with malformed heads and clients that vanish in the middle of a response.
Then checks that the server is alive and still answers, and compares its
open descriptors and resident memory with their values before the run.

It starts nothing itself. The served tree must hold the files that
bench/soak.sh generates: small.txt, mid.bin, large.bin, index.html and the
directory dir/ with a few files. Only the standard library is used, and no
HTTP library: requests are bytes on a socket, responses are parsed here.

usage: soak.py PORT PID [--requests N] [--connections N] [--time-limit S]
                        [--rounds N] [--tree DIR] [--seed N]
"""
import argparse
import collections
import os
import random
import socket
import struct
import sys
import threading
import time

HOST = "127.0.0.1"
# A healthy server answers in milliseconds; a client that waits this long
# has met a server that stopped answering.
SOCKET_TIMEOUT = 15.0
# Lingering closes take 500 ms; the server's descriptors are counted after
# this pause so that they have finished.
SETTLE_SECONDS = 3.0


class ClientError(Exception):
    """A failure seen by the client, with a short kind for the tallies."""

    def __init__(self, kind, detail=""):
        super().__init__(f"{kind}: {detail}" if detail else kind)
        self.kind = kind


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # Lower-case name -> first value.
        self.body = body


class Connection:
    """A client socket with a read buffer and a minimal response parser."""

    def __init__(self, port):
        try:
            self.sock = socket.create_connection((HOST, port),
                                                 timeout=SOCKET_TIMEOUT)
        except OSError as error:
            raise ClientError("connect failed", str(error)) from error
        self.buffer = b""
        self.eof = False

    def close(self, reset=False):
        if reset:
            # A zero linger time makes close send a reset at once.
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                 struct.pack("ii", 1, 0))
        self.sock.close()

    def send(self, data):
        try:
            self.sock.sendall(data)
        except OSError as error:
            raise ClientError(_kind_of(error, "send"), str(error)) from error

    def shutdown_write(self):
        try:
            self.sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def _fill(self):
        if self.eof:
            return False
        try:
            chunk = self.sock.recv(262144)
        except OSError as error:
            raise ClientError(_kind_of(error, "read"), str(error)) from error
        if not chunk:
            self.eof = True
            return False
        self.buffer += chunk
        return True

    def _take(self, count):
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        return data

    def _line(self):
        while b"\r\n" not in self.buffer:
            if not self._fill():
                raise ClientError("closed within a response")
        line, _, self.buffer = self.buffer.partition(b"\r\n")
        return line

    def _exactly(self, count):
        while len(self.buffer) < count:
            if not self._fill():
                raise ClientError("closed within a body")
        return self._take(count)

    def read_some(self, count):
        """Returns once at least `count` bytes have come or the stream ends."""
        while len(self.buffer) < count and self._fill():
            pass
        return self._take(len(self.buffer))

    def read_until_close(self):
        while self._fill():
            pass
        return self._take(len(self.buffer))

    def read_response(self, head_request=False):
        while b"\r\n\r\n" not in self.buffer:
            if not self._fill():
                if self.buffer:
                    raise ClientError("closed within a response head")
                raise ClientError("closed without a response")
        status_line = self._line()
        parts = status_line.split(b" ", 2)
        if len(parts) < 2 or not parts[0].startswith(b"HTTP/1."):
            raise ClientError("bad status line", repr(status_line[:80]))
        try:
            status = int(parts[1])
        except ValueError as error:
            raise ClientError("bad status line",
                              repr(status_line[:80])) from error
        headers = {}
        while True:
            line = self._line()
            if not line:
                break
            name, colon, value = line.partition(b":")
            if not colon:
                raise ClientError("bad header line", repr(line[:80]))
            headers.setdefault(name.strip().lower().decode("latin-1"),
                               value.strip().decode("latin-1"))
        if head_request or 100 <= status < 200 or status in (204, 304):
            body = b""
        elif headers.get("transfer-encoding", "").lower() == "chunked":
            body = self._chunked_body()
        elif "content-length" in headers:
            body = self._exactly(int(headers["content-length"]))
        else:
            body = self.read_until_close()
        return Response(status, headers, body)

    def _chunked_body(self):
        body = bytearray()
        while True:
            size_text = self._line().split(b";")[0].strip()
            try:
                size = int(size_text, 16)
            except ValueError as error:
                raise ClientError("bad chunk size",
                                  repr(size_text[:40])) from error
            if size == 0:
                break
            body += self._exactly(size)
            if self._exactly(2) != b"\r\n":
                raise ClientError("chunk without its CRLF")
        while self._line():
            pass  # Trailer fields.
        return bytes(body)


def _kind_of(error, during):
    if isinstance(error, socket.timeout):
        return f"timeout on {during}"
    if isinstance(error, ConnectionResetError):
        return f"reset on {during}"
    if isinstance(error, BrokenPipeError):
        return f"broken pipe on {during}"
    return f"{during} failed ({type(error).__name__})"


def request(method, target, version="HTTP/1.1", headers=b"", body=b""):
    head = f"{method} {target} {version}\r\n".encode()
    if version != "HTTP/1.0":
        head += b"Host: soak\r\n"
    return head + headers + b"\r\n" + body


class Files:
    """The contents of the generated tree, to check bodies against."""

    def __init__(self, tree):
        def read(name):
            with open(os.path.join(tree, name), "rb") as file:
                return file.read()

        self.small = read("small.txt")
        self.mid = read("mid.bin")
        self.large_size = os.path.getsize(os.path.join(tree, "large.bin"))
        self.index = read("index.html")


# Valid requests: (weight, request bytes, HEAD?, check of the response).
# A check returns None when the response is right, else a short complaint.
def valid_requests(files):
    def status_body(status, body):
        def check(response):
            if response.status != status:
                return f"status {response.status}, not {status}"
            if body is not None and response.body != body:
                return "wrong body"
            return None

        return check

    def large_check(response):
        if response.status != 200:
            return f"status {response.status}, not 200"
        if len(response.body) != files.large_size:
            return "large body of the wrong length"
        return None

    def multipart_check(response):
        if response.status != 206:
            return f"status {response.status}, not 206"
        kind = response.headers.get("content-type", "")
        if not kind.startswith("multipart/byteranges; boundary="):
            return "multipart response without its media type"
        for part in (files.mid[0:10], files.mid[100:110]):
            if part not in response.body:
                return "multipart body without a requested part"
        return None

    def head_check(response):
        if response.status != 200:
            return f"status {response.status}, not 200"
        if response.headers.get("content-length") != str(len(files.mid)):
            return "HEAD without the file's length"
        return None

    return [
        (30, request("GET", "/small.txt"), False,
         status_body(200, files.small)),
        (10, request("GET", "/"), False, status_body(200, files.index)),
        (8, request("HEAD", "/mid.bin"), True, head_check),
        (8, request("GET", "/mid.bin"), False, status_body(200, files.mid)),
        (8, request("GET", "/mid.bin", headers=b"Range: bytes=100-199\r\n"),
         False, status_body(206, files.mid[100:200])),
        (4, request("GET", "/mid.bin", headers=b"Range: bytes=-50\r\n"),
         False, status_body(206, files.mid[-50:])),
        (4, request("GET", "/mid.bin",
                    headers=b"Range: bytes=0-9,100-109\r\n"), False,
         multipart_check),
        (2, request("GET", "/mid.bin",
                    headers=b"Range: bytes=999999999-\r\n"), False,
         status_body(416, None)),
        (5, request("GET", "/missing.txt"), False, status_body(404, None)),
        (5, request("GET", "/dir/"), False, status_body(200, None)),
        (3, request("GET", "/dir"), False, status_body(301, None)),
        (3, request("OPTIONS", "*"), False, status_body(200, b"")),
        (3, request("POST", "/small.txt",
                    headers=b"Content-Length: 5\r\n", body=b"hello"), False,
         status_body(200, files.small)),
        (1, request("GET", "/large.bin"), False, large_check),
    ]


# Longer than the server's head allowance of 1052672 bytes. Built once: every
# worker sends the same bytes.
OVERSIZED_HEAD = (b"GET /small.txt HTTP/1.1\r\nHost: soak\r\nX-Pad: " +
                  b"p" * 1100000 + b"\r\n\r\n")


# Malformed or hostile heads, one per connection:
# (weight, name, bytes, half-close after sending, expected first status).
# An expected status of None takes any answer or none; 0 wants none.
def malformed_requests(rng):
    junk = bytes(rng.randrange(256) for _ in range(300))
    return [
        (3, "version HTTP/1.10", b"GET / HTTP/1.10\r\nHost: s\r\n\r\n",
         False, 400),
        (3, "version HTTP/3", b"GET / HTTP/3\r\nHost: s\r\n\r\n", False, 400),
        (3, "version HTTP/0.9", b"GET / HTTP/0.9\r\nHost: s\r\n\r\n", False,
         505),
        (3, "version HTTP/2.0", b"GET / HTTP/2.0\r\nHost: s\r\n\r\n", False,
         505),
        (3, "missing Host", b"GET / HTTP/1.1\r\n\r\n", False, 400),
        (3, "malformed Host", b"GET / HTTP/1.1\r\nHost: a<b\r\n\r\n", False,
         400),
        (3, "two Host lines", b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
         False, 400),
        (3, "bad field name", b"GET / HTTP/1.1\r\nHost: s\r\nBad Name: x\r\n"
         b"\r\n", False, 400),
        (3, "control byte in a value",
         b"GET / HTTP/1.1\r\nHost: s\r\nX: a\x01b\r\n\r\n", False, 400),
        (3, "NUL bytes", b"\x00" * 64, True, 400),
        (3, "NUL in the version", b"GET / HTTP/1.1\x00\r\nHost: s\r\n\r\n",
         False, 400),
        (3, "junk bytes", junk, True, None),
        (3, "truncated head", b"GET /small.txt HTTP/1.1\r\nHost: s\r\n", True,
         400),
        (3, "truncated request line", b"GET /sm", True, 400),
        (3, "nothing at all", b"", True, 0),
        (2, "oversized head", OVERSIZED_HEAD, False, 431),
        (3, "huge Content-Length and no body",
         request("POST", "/small.txt",
                 headers=b"Content-Length: 1000000000000\r\n"), False, 200),
        (3, "bad chunk size",
         request("POST", "/small.txt",
                 headers=b"Transfer-Encoding: chunked\r\n",
                 body=b"zz\r\nnot a chunk\r\n\r\n"), True, 200),
        (3, "chunk without its CRLF",
         request("POST", "/small.txt",
                 headers=b"Transfer-Encoding: chunked\r\n",
                 body=b"3\r\nabcdef\r\n0\r\n\r\n"), True, 200),
        (3, "a list of codings",
         request("POST", "/small.txt",
                 headers=b"Transfer-Encoding: gzip, chunked\r\n"), False,
         501),
        (3, "differing lengths",
         request("POST", "/small.txt",
                 headers=b"Content-Length: 1\r\nContent-Length: 2\r\n"),
         False, 400),
        (3, "unknown expectation",
         request("GET", "/small.txt", headers=b"Expect: magic\r\n"), False,
         417),
        (3, "bad percent-escape", b"GET /a%zz HTTP/1.1\r\nHost: s\r\n\r\n",
         False, 400),
    ]


class Tally:
    """Counts shared by all workers."""

    def __init__(self, budget):
        self.lock = threading.Lock()
        self.budget = budget
        self.started = 0
        self.done = 0
        self.statuses = collections.Counter()
        self.errors = collections.Counter()
        self.wrong = collections.Counter()
        self.examples = {}

    def take(self, count):
        """Reserves up to `count` requests of the budget; returns how many."""
        with self.lock:
            granted = min(count, self.budget - self.started)
            self.started += max(granted, 0)
            return max(granted, 0)

    def answered(self, status):
        with self.lock:
            self.done += 1
            self.statuses[status] += 1

    def vanished(self):
        with self.lock:
            self.done += 1
            self.statuses["vanished"] += 1

    def error(self, kind, scenario):
        with self.lock:
            self.errors[kind] += 1
            self.examples.setdefault(f"error {kind}", scenario)

    def mismatch(self, complaint, scenario):
        with self.lock:
            self.wrong[complaint] += 1
            self.examples.setdefault(f"wrong {complaint}", scenario)


class Worker(threading.Thread):
    def __init__(self, number, port, files, tally, deadline, seed):
        super().__init__(daemon=True)
        self.port = port
        self.tally = tally
        self.deadline = deadline
        self.rng = random.Random(seed * 1000 + number)
        self.valid = valid_requests(files)
        self.valid_weights = [entry[0] for entry in self.valid]
        self.malformed = malformed_requests(self.rng)
        self.malformed_weights = [entry[0] for entry in self.malformed]

    def run(self):
        scenarios = [(40, self.keep_alive_series), (20, self.pipelined),
                     (30, self.malformed_head), (10, self.vanishing_client)]
        weights = [entry[0] for entry in scenarios]
        while time.monotonic() < self.deadline:
            scenario = self.rng.choices(scenarios, weights)[0][1]
            if not scenario():
                return

    def pick_valid(self, count):
        return self.rng.choices(self.valid, self.valid_weights, k=count)

    def check(self, entry, response, scenario):
        self.tally.answered(response.status)
        complaint = entry[3](response)
        if complaint:
            self.tally.mismatch(complaint, f"{scenario}: {entry[1][:60]!r}")

    def keep_alive_series(self):
        count = self.tally.take(self.rng.randint(1, 8))
        if not count:
            return False
        conn = None
        try:
            conn = Connection(self.port)
            for entry in self.pick_valid(count):
                conn.send(entry[1])
                self.check(entry, conn.read_response(entry[2]),
                           "keep-alive series")
        except ClientError as error:
            self.tally.error(error.kind, "keep-alive series")
        finally:
            if conn:
                conn.close()
        return True

    def pipelined(self):
        count = self.tally.take(self.rng.randint(2, 16))
        if not count:
            return False
        conn = None
        try:
            conn = Connection(self.port)
            entries = self.pick_valid(count)
            conn.send(b"".join(entry[1] for entry in entries))
            for entry in entries:
                self.check(entry, conn.read_response(entry[2]), "pipelined")
        except ClientError as error:
            self.tally.error(error.kind, "pipelined")
        finally:
            if conn:
                conn.close()
        return True

    def malformed_head(self):
        if not self.tally.take(1):
            return False
        _, name, data, half_close, want = self.rng.choices(
            self.malformed, self.malformed_weights)[0]
        conn = None
        try:
            conn = Connection(self.port)
            try:
                conn.send(data)
            except ClientError:
                # A server that answers early may refuse the rest of the
                # bytes; its answer is still read below.
                pass
            if half_close:
                conn.shutdown_write()
            if want == 0:
                rest = conn.read_until_close()
                self.tally.answered("none")
                if rest:
                    self.tally.mismatch("answer where none is due", name)
                return True
            response = conn.read_response()
            self.tally.answered(response.status)
            if want is not None and response.status != want:
                self.tally.mismatch(f"status {response.status}, not {want}",
                                    name)
        except ClientError as error:
            self.tally.error(error.kind, name)
        finally:
            if conn:
                conn.close()
        return True

    def vanishing_client(self):
        if not self.tally.take(1):
            return False
        conn = None
        try:
            conn = Connection(self.port)
            conn.send(request("GET", "/large.bin") * 2)
            conn.read_some(self.rng.randint(1, 70000))
            self.tally.vanished()
        except ClientError as error:
            self.tally.error(error.kind, "vanishing client")
        finally:
            if conn:
                conn.close(reset=self.rng.random() < 0.5)
        return True


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def alive(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("State:"):
                    return "Z" not in line.split()[1]
    except FileNotFoundError:
        return False
    return False


def serves(port, files):
    try:
        conn = Connection(port)
        conn.send(request("GET", "/small.txt"))
        response = conn.read_response()
        conn.close()
        return response.status == 200 and response.body == files.small
    except ClientError:
        return False


def run_round(args, files, seed):
    """Runs the requests of one round and prints its tallies; returns the
    number of workers still stuck at its end."""
    tally = Tally(args.requests)
    start = time.monotonic()
    deadline = start + args.time_limit
    workers = [
        Worker(number, args.port, files, tally, deadline, seed)
        for number in range(args.connections)
    ]
    for worker in workers:
        worker.start()
    for worker in workers:
        # Every socket operation is bounded by SOCKET_TIMEOUT, so a worker
        # ends soon after the deadline; one that does not is left behind.
        worker.join(max(0.0, deadline - time.monotonic()) + 2 * SOCKET_TIMEOUT)
    elapsed = time.monotonic() - start
    stuck = sum(worker.is_alive() for worker in workers)

    print(f"requests sent: {tally.started} of {args.requests}, "
          f"finished: {tally.done}, in {elapsed:.1f} s "
          f"({tally.started / elapsed:.0f} per second) over "
          f"{args.connections} concurrent connections")
    if elapsed >= args.time_limit:
        print(f"stopped by the time limit of {args.time_limit:.0f} s")
    if stuck:
        print(f"workers still waiting at the end: {stuck}")
    print("responses by status: " + ", ".join(
        f"{status}: {count}" for status, count in sorted(
            tally.statuses.items(), key=lambda item: str(item[0]))))
    print(f"client-side errors: {sum(tally.errors.values())}")
    for kind, count in tally.errors.most_common():
        print(f"  {kind}: {count} (first in {tally.examples['error ' + kind]})")
    print(f"answers not as expected: {sum(tally.wrong.values())}")
    for complaint, count in tally.wrong.most_common():
        print(f"  {complaint}: {count} "
              f"(first in {tally.examples['wrong ' + complaint]})")
    return stuck


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("port", type=int)
    parser.add_argument("pid", type=int)
    parser.add_argument("--requests", type=int, default=100000,
                        help="requests per round")
    parser.add_argument("--connections", type=int, default=200)
    parser.add_argument("--time-limit", type=float, default=240.0,
                        help="seconds after which a round stops early")
    parser.add_argument("--rounds", type=int, default=1,
                        help="rounds in a row, to tell growth from warm-up")
    parser.add_argument("--tree", default=".",
                        help="the served directory, to check bodies against")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    files = Files(args.tree)
    if not serves(args.port, files):
        print("the server does not serve /small.txt before the run")
        return 1
    time.sleep(0.5)
    print(f"server before the run: {open_fds(args.pid)} descriptors, "
          f"resident memory {rss_kib(args.pid)} KiB")

    for number in range(1, args.rounds + 1):
        if args.rounds > 1:
            print(f"round {number} of {args.rounds}")
        stuck = run_round(args, files, args.seed + number - 1)
        time.sleep(SETTLE_SECONDS)
        is_alive = alive(args.pid)
        still_serves = is_alive and serves(args.port, files)
        print(f"server alive: {'yes' if is_alive else 'NO'}; "
              f"serves normally: {'yes' if still_serves else 'NO'}")
        if not is_alive:
            return 1
        print(f"server {SETTLE_SECONDS:.0f} s after the last client: "
              f"{open_fds(args.pid)} descriptors, "
              f"resident memory {rss_kib(args.pid)} KiB")
        if stuck or not still_serves:
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
