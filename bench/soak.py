#!/usr/bin/env python3
"""Soak test of a running veskara-server over raw TCP.

Runs a fixed number of requests over many concurrent connections, mixing
valid requests (whole files, HEAD, ranges, keep-alive series, pipelining)
with malformed heads and clients that vanish in the middle of a response.
Then checks that the server is alive and still answers, and compares its
open descriptors and resident memory with their values before the run.

With --hostile, attacks join the ordinary traffic: requests for a quarter
of a million byte ranges whose answers are left unread, floods of chunk
extensions and trailer fields, requests with both a length and the chunked
coding that hide a request behind the body, closes with request bytes still
unread by the server, and listings of a directory of 100,000 entries. A
round of ordinary traffic comes first and sets the baseline; at the end the
server must be alive, hold as many descriptors as at the baseline, and have
the memory it holds (its anonymous resident memory: heap, stacks and
buffers; code pages that the attacks touched for the first time do not
count) back within 512 KiB of it after every round, and from the third
round on grow by no more than 64 KiB.

With --hold-idle N, N keep-alive connections each get one answer before
the warm-up and then stay open and idle through every round, as a browser's
do; they must still answer at the end.

It starts nothing itself. The served tree must hold the files that
bench/soak.sh generates: small.txt, mid.bin, large.bin, index.html and the
directory dir/ with a few files, and for --hostile the directory huge/ with
100,000 entries. Only the standard library is used, and no HTTP library:
requests are bytes on a socket, responses are parsed here.

usage: soak.py PORT PID [--requests N] [--connections N] [--time-limit S]
                        [--rounds N] [--tree DIR] [--seed N] [--hostile]
                        [--hold-idle N]
"""
import argparse
import collections
import os
import random
import select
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
# In the hostile mode, how long the server may take after the settling pause
# to bring its descriptors and memory back to their baseline.
RETURN_SECONDS = 10.0
RETURN_KIB = 512
# From the third round on, warm-up is over: what is held may not creep.
GROWTH_FROM_ROUND = 3
GROWTH_KIB = 64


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

    def __init__(self, port, receive_buffer=0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.settimeout(SOCKET_TIMEOUT)
        try:
            if receive_buffer:
                # Before connecting, since the window offered is fixed then.
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF,
                                     receive_buffer)
            self.sock.connect((HOST, port))
        except OSError as error:
            self.sock.close()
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

    def offer(self, data):
        """Sends `data` as far as the server takes it: one that answers
        early may refuse the rest, and its answer is still to be read."""
        try:
            self.send(data)
        except ClientError:
            pass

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

    def wait_readable(self):
        """Returns once bytes wait to be read, without reading them."""
        if self.buffer or self.eof:
            return
        ready, _, _ = select.select([self.sock], [], [], SOCKET_TIMEOUT)
        if not ready:
            raise ClientError("timeout on read")

    def read_head(self):
        """Reads a status line and header fields; returns (status, headers)
        and leaves the body unread."""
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
        return status, headers

    def read_response(self, head_request=False):
        status, headers = self.read_head()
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


# The most one-byte ranges a head of 1 MiB holds as "0-0," each. They fit
# in large.bin together, so the answer is a multipart 206 of some 37 MB.
MANY_RANGES = 262000
MANY_RANGES_REQUEST = request(
    "GET", "/large.bin",
    headers=b"Range: bytes=0-0" + b",0-0" * (MANY_RANGES - 1) + b"\r\n")
# Answers to many ranges left unread at once, at most; each may cost an
# unfixed server tens of megabytes.
UNREAD_AT_ONCE = 8
LISTING_ENTRIES = 100000


# The attacks of the hostile mode, by the name of their method, with their
# weights among the scenarios.
ATTACKS = [(4, "unread_many_ranges"), (8, "framing_flood"),
           (8, "ambiguous_framing"), (8, "close_with_unread_bytes"),
           (4, "huge_listing")]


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
    def __init__(self, number, port, files, tally, deadline, seed,
                 hostile=None, attacks=()):
        super().__init__(daemon=True)
        self.port = port
        self.files = files
        self.tally = tally
        self.deadline = deadline
        # The slots for unread many-range answers, shared by all workers;
        # None for ordinary traffic only.
        self.hostile = hostile
        self.attacks = attacks
        self.rng = random.Random(seed * 1000 + number)
        self.valid = valid_requests(files)
        self.valid_weights = [entry[0] for entry in self.valid]
        self.malformed = malformed_requests(self.rng)
        self.malformed_weights = [entry[0] for entry in self.malformed]

    def run(self):
        scenarios = [(40, self.keep_alive_series), (20, self.pipelined),
                     (30, self.malformed_head), (10, self.vanishing_client)]
        if self.hostile:
            scenarios += [(weight, getattr(self, name))
                          for weight, name in ATTACKS
                          if not self.attacks or name in self.attacks]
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

    def on_connection(self, name, work, count=1, receive_buffer=0,
                      reset=False):
        """Takes up to `count` requests of the budget and runs
        work(conn, granted) on a fresh connection, closed afterwards (with a
        reset if asked). Client-side failures are tallied under `name`.
        Returns False once the budget is spent."""
        granted = self.tally.take(count)
        if not granted:
            return False
        conn = None
        try:
            conn = Connection(self.port, receive_buffer)
            work(conn, granted)
        except ClientError as error:
            self.tally.error(error.kind, name)
        finally:
            if conn:
                conn.close(reset=reset)
        return True

    def keep_alive_series(self):
        def work(conn, count):
            for entry in self.pick_valid(count):
                conn.send(entry[1])
                self.check(entry, conn.read_response(entry[2]),
                           "keep-alive series")

        return self.on_connection("keep-alive series", work,
                                  self.rng.randint(1, 8))

    def pipelined(self):
        def work(conn, count):
            entries = self.pick_valid(count)
            conn.send(b"".join(entry[1] for entry in entries))
            for entry in entries:
                self.check(entry, conn.read_response(entry[2]), "pipelined")

        return self.on_connection("pipelined", work, self.rng.randint(2, 16))

    def malformed_head(self):
        _, name, data, half_close, want = self.rng.choices(
            self.malformed, self.malformed_weights)[0]

        def work(conn, _):
            conn.offer(data)
            if half_close:
                conn.shutdown_write()
            if want == 0:
                rest = conn.read_until_close()
                self.tally.answered("none")
                if rest:
                    self.tally.mismatch("answer where none is due", name)
                return
            response = conn.read_response()
            self.tally.answered(response.status)
            if want is not None and response.status != want:
                self.tally.mismatch(f"status {response.status}, not {want}",
                                    name)

        return self.on_connection(name, work)

    def vanishing_client(self):
        def work(conn, _):
            conn.send(request("GET", "/large.bin") * 2)
            conn.read_some(self.rng.randint(1, 70000))
            self.tally.vanished()

        return self.on_connection("vanishing client", work,
                                  reset=self.rng.random() < 0.5)

    # The attacks of the hostile mode.

    def unread_many_ranges(self):
        name = "unread many ranges"

        def work(conn, _):
            conn.send(MANY_RANGES_REQUEST)
            status, headers = conn.read_head()
            self.tally.answered(status)
            kind = headers.get("content-type", "")
            if status != 206 or not kind.startswith("multipart/byteranges"):
                self.tally.mismatch(
                    f"many ranges: status {status}, {kind[:30]!r}", name)
            # The body waits on the server's side meanwhile.
            time.sleep(self.rng.uniform(0.2, 2.0))

        with self.hostile:
            return self.on_connection(name, work,
                                      reset=self.rng.random() < 0.5)

    def framing_flood(self):
        """Chunk extensions or trailer fields far beyond what clients send;
        the answer may close the connection, but must come."""
        size = self.rng.choice([65536, 262144, 1048576])
        if self.rng.random() < 0.5:
            body = b"1;e=" + b"e" * size + b"\r\nx\r\n0\r\n\r\n"
            name = f"{size} bytes of chunk extensions"
        else:
            line = b"X-Trailer: " + b"t" * 51 + b"\r\n"
            body = b"1\r\nx\r\n0\r\n" + line * (size // 64) + b"\r\n"
            name = f"{size} bytes of trailer fields"

        def work(conn, _):
            conn.offer(request("POST", "/small.txt",
                               headers=b"Transfer-Encoding: chunked\r\n",
                               body=body))
            self.expect_small(conn.read_response(), name)

        return self.on_connection(name, work)

    def ambiguous_framing(self):
        """A length and the chunked coding, with a request behind the body
        that a server reading by the length would take for the body; it
        must not be answered."""
        name = "length and chunked coding"
        length = self.rng.choice([b"Content-Length: 5\r\n",
                                  b"Content-Length: 0\r\n"])

        def work(conn, _):
            conn.send(request("POST", "/small.txt",
                              headers=length +
                              b"Transfer-Encoding: chunked\r\n",
                              body=b"5\r\nhello\r\n0\r\n\r\n") +
                      request("GET", "/mid.bin",
                              headers=b"Connection: close\r\n"))
            self.expect_small(conn.read_response(), name)
            if conn.read_until_close():
                self.tally.mismatch("request behind a chunked body answered",
                                    name)

        return self.on_connection(name, work)

    def close_with_unread_bytes(self):
        """An answer that closes the connection while request bytes sent
        after its head are still unread; the client's small receive buffer
        keeps most of the answer on the server's side, where a reset would
        destroy it, and some clients start reading only after a second."""
        get = request("GET", "/large.bin")
        name, head, rest = self.rng.choice([
            ("HTTP/1.0 with a body",
             request("GET", "/large.bin", "HTTP/1.0",
                     headers=b"Content-Length: 10\r\n"), b"0123456789"),
            ("close with a body",
             request("GET", "/large.bin",
                     headers=b"Connection: close\r\n"
                     b"Content-Length: 10\r\n"), b"0123456789"),
            ("close with requests behind",
             request("GET", "/large.bin", headers=b"Connection: close\r\n"),
             get + get),
            ("body too large to drain",
             request("POST", "/large.bin",
                     headers=b"Content-Length: 300000\r\n"), b"b" * 65536),
        ])
        late = self.rng.random() < 0.5

        def work(conn, _):
            conn.send(head)
            conn.wait_readable()
            conn.offer(rest)
            if late:
                time.sleep(1.0)
            response = conn.read_response()
            self.tally.answered(response.status)
            if (response.status != 200 or
                    len(response.body) != self.files.large_size):
                self.tally.mismatch("large body of the wrong length", name)
            if conn.read_until_close():
                self.tally.mismatch("answer after a closing one", name)

        return self.on_connection(name, work, receive_buffer=4096)

    def huge_listing(self):
        name = "listing of 100,000 entries"

        def work(conn, _):
            conn.send(request("GET", "/huge/"))
            response = conn.read_response()
            self.tally.answered(response.status)
            if (response.status != 200 or
                    response.body.count(b"<a href=") != LISTING_ENTRIES):
                self.tally.mismatch(f"status {response.status} or a listing "
                                    "of the wrong length", name)

        return self.on_connection(name, work)

    def expect_small(self, response, name):
        self.tally.answered(response.status)
        if response.status != 200 or response.body != self.files.small:
            self.tally.mismatch(f"status {response.status} or wrong body",
                                name)


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def rss_kib(pid):
    return status_kib(pid, "VmRSS")


def held_kib(pid):
    """The memory the process holds: resident pages not backed by a file."""
    return status_kib(pid, "RssAnon")


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def memory_text(pid):
    return (f"{open_fds(pid)} descriptors, resident memory {rss_kib(pid)} "
            f"KiB, of which held (not file pages) {held_kib(pid)} KiB")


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


def run_round(args, files, seed, requests, hostile):
    """Runs `requests` requests, with the attacks when `hostile`, and prints
    the tallies; returns the number of workers still stuck at the end."""
    tally = Tally(requests)
    start = time.monotonic()
    deadline = start + args.time_limit
    slots = threading.BoundedSemaphore(UNREAD_AT_ONCE) if hostile else None
    workers = [
        Worker(number, args.port, files, tally, deadline, seed, slots,
               args.attack)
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

    print(f"requests sent: {tally.started} of {requests}, "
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


def settled_figures(pid, baseline, bound):
    """Waits up to RETURN_SECONDS for the descriptors of `pid` to come back
    to `baseline` (descriptors, KiB) and its memory to `bound` KiB; returns
    the last figures and whether they came back."""
    fds_then, _ = baseline
    deadline = time.monotonic() + RETURN_SECONDS
    while True:
        fds, held = open_fds(pid), held_kib(pid)
        back = fds == fds_then and held <= bound
        if back or time.monotonic() >= deadline:
            return fds, held, bound, back
        time.sleep(0.2)


def hold_idle(port, files, count):
    """Opens `count` keep-alive connections that each get one answer and
    then stay idle; None when one of them is not served."""
    held = []
    try:
        for _ in range(count):
            held.append(Connection(port))
            held[-1].send(request("GET", "/small.txt"))
            response = held[-1].read_response()
            if response.status != 200 or response.body != files.small:
                raise ClientError("wrong answer on a held connection")
    except ClientError as error:
        print(f"could not open the held connections: {error}")
        for conn in held:
            conn.close()
        return None
    return held


def still_held(held, files):
    """True when every held connection still answers."""
    for conn in held:
        try:
            conn.send(request("GET", "/small.txt"))
            response = conn.read_response()
        except ClientError:
            return False
        if response.status != 200 or response.body != files.small:
            return False
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("port", type=int)
    parser.add_argument("pid", type=int)
    parser.add_argument("--requests", type=int,
                        help="requests per round (default 100,000; "
                        "10,000 with --hostile)")
    parser.add_argument("--connections", type=int,
                        help="concurrent clients (default 200; 64 with "
                        "--hostile)")
    parser.add_argument("--time-limit", type=float, default=240.0,
                        help="seconds after which a round stops early")
    parser.add_argument("--rounds", type=int, default=1,
                        help="rounds in a row, to tell growth from warm-up")
    parser.add_argument("--tree", default=".",
                        help="the served directory, to check bodies against")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--hostile", action="store_true",
                        help="mix attacks into the traffic and check that "
                        "descriptors and memory return to their baseline")
    parser.add_argument("--attack", action="append", default=[],
                        choices=[name for _, name in ATTACKS],
                        help="with --hostile, only this attack (repeatable), "
                        "to tell which one a figure comes from")
    parser.add_argument("--hold-idle", type=int, default=0, metavar="N",
                        help="keep N idle keep-alive connections open "
                        "through the whole run")
    parser.add_argument("--warm-up", type=int, default=5000,
                        help="ordinary requests before the baseline of "
                        "--hostile")
    args = parser.parse_args()
    if args.requests is None:
        args.requests = 10000 if args.hostile else 100000
    if args.connections is None:
        args.connections = 64 if args.hostile else 200

    files = Files(args.tree)
    if not serves(args.port, files):
        print("the server does not serve /small.txt before the run")
        return 1
    held = hold_idle(args.port, files, args.hold_idle)
    if held is None:
        return 1
    if held:
        print(f"holding {len(held)} idle keep-alive connections")
    time.sleep(0.5)
    print(f"server before the run: {memory_text(args.pid)}")
    if args.hostile:
        print(f"warm-up: {args.warm_up} ordinary requests")
        if run_round(args, files, args.seed + 1000, args.warm_up, False):
            return 1
        time.sleep(SETTLE_SECONDS)
        baseline = (open_fds(args.pid), held_kib(args.pid))
        print(f"baseline after the warm-up: {memory_text(args.pid)}")

    growth_base = None
    for number in range(1, args.rounds + 1):
        if args.rounds > 1:
            print(f"round {number} of {args.rounds}")
        stuck = run_round(args, files, args.seed + number - 1, args.requests,
                          args.hostile)
        time.sleep(SETTLE_SECONDS)
        is_alive = alive(args.pid)
        still_serves = is_alive and serves(args.port, files)
        print(f"server alive: {'yes' if is_alive else 'NO'}; "
              f"serves normally: {'yes' if still_serves else 'NO'}")
        if not is_alive:
            return 1
        print(f"server {SETTLE_SECONDS:.0f} s after the last client: "
              f"{memory_text(args.pid)}")
        if args.hostile:
            bound = baseline[1] + RETURN_KIB
            if growth_base is not None:
                bound = min(bound, growth_base + GROWTH_KIB)
            fds, held_now, bound, back = settled_figures(args.pid, baseline,
                                                         bound)
            print(f"back to the baseline within a further "
                  f"{RETURN_SECONDS:.0f} s: {'yes' if back else 'NO'} "
                  f"({fds} descriptors for {baseline[0]}, memory held "
                  f"{held_now} KiB for at most {bound} KiB)")
            if not back:
                return 1
            if number == GROWTH_FROM_ROUND:
                growth_base = held_now
        if stuck or not still_serves:
            return 1
    if held:
        kept = still_held(held, files)
        print(f"held connections still answer: {'yes' if kept else 'NO'}")
        for conn in held:
            conn.close()
        if not kept:
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
