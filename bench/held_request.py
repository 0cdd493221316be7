#!/usr/bin/env python3
"""A small request on a held keep-alive connection beside many-range load.

Starts the given server binary pinned to CPU 0 in a generated tree, loads it
from CPU 1 with wrk: CLIENTS connections, each asking again and again for
RANGES byte ranges of a 1 MiB file (a multipart answer), and meanwhile asks
for a ten-byte file every 20 ms on one keep-alive connection opened before
the load. Prints how long those small requests waited (p50, p99, max), the
many-range answers per second, and the server's CPU time per many-range
answer, which is what one of them costs the loop.

usage: bench/held_request.py BINARY [--clients N] [--ranges N] [--seconds S]
"""
import argparse
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time

HOST = "127.0.0.1"


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def start_server(binary, tree):
    log = open(os.path.join(tree, "..", "server.log"), "w+")
    server = subprocess.Popen(["taskset", "-c", "0", binary], cwd=tree,
                              stderr=log, stdout=subprocess.DEVNULL)
    for _ in range(100):
        log.seek(0)
        found = re.search(r"127\.0\.0\.1:(\d+)", log.read())
        if found:
            port = int(found.group(1))
            for _ in range(100):
                try:
                    socket.create_connection((HOST, port)).close()
                    return server, port
                except OSError:
                    time.sleep(0.05)
        time.sleep(0.1)
    server.kill()
    raise SystemExit("no start line from " + binary)


def read_answer(sock, buffered):
    """Reads one answer with a Content-Length; returns what follows it."""
    while b"\r\n\r\n" not in buffered:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed")
        buffered += chunk
    head, rest = buffered.split(b"\r\n\r\n", 1)
    length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed")
        rest += chunk
    return rest[length:]


def sample(port, stop, waited):
    sock = socket.create_connection((HOST, port))
    sock.settimeout(30)
    request = b"GET /ten.txt HTTP/1.1\r\nHost: localhost\r\n\r\n"
    buffered = b""
    while not stop.is_set():
        start = time.monotonic()
        sock.sendall(request)
        buffered = read_answer(sock, buffered)
        waited.append(time.monotonic() - start)
        time.sleep(0.02)
    sock.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--clients", type=int, default=1000)
    parser.add_argument("--ranges", type=int, default=200)
    parser.add_argument("--seconds", type=int, default=10)
    args = parser.parse_args()

    work = tempfile.mkdtemp()
    tree = os.path.join(work, "tree")
    os.mkdir(tree)
    with open(os.path.join(tree, "big.bin"), "wb") as f:
        f.write(os.urandom(1 << 20))
    with open(os.path.join(tree, "ten.txt"), "w") as f:
        f.write("0123456789")
    ranges = ",".join(f"{i * 4096}-{i * 4096 + 99}"
                      for i in range(args.ranges))
    server, port = start_server(os.path.abspath(args.binary), tree)
    try:
        waited = []
        stop = threading.Event()
        sampler = threading.Thread(target=sample, args=(port, stop, waited))
        sampler.start()
        time.sleep(0.5)
        before = cpu_seconds(server.pid)
        load = subprocess.run(
            ["taskset", "-c", "1", "wrk", "-t1", f"-c{args.clients}",
             f"-d{args.seconds}s", "-H", f"Range: bytes={ranges}",
             f"http://{HOST}:{port}/big.bin"],
            capture_output=True, text=True, check=True)
        cpu = cpu_seconds(server.pid) - before
        stop.set()
        sampler.join()
    finally:
        server.kill()
        server.wait()
        shutil.rmtree(work)

    answers = int(re.search(r"(\d+) requests in", load.stdout).group(1))
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", load.stdout)
    waited.sort()
    ms = [1000 * w for w in waited]
    print(f"{args.binary}: {args.clients} clients, {args.ranges} ranges each")
    print(f"  many-range answers: {answers / args.seconds:.0f}/s"
          + (f" ({non2xx.group(1)} not 2xx)" if non2xx else ""))
    print(f"  server CPU per many-range answer: {1000 * cpu / answers:.3f} ms")
    print(f"  small request on a held connection ({len(ms)} samples): "
          f"p50 {ms[len(ms) // 2]:.1f} ms, "
          f"p99 {ms[min(len(ms) - 1, len(ms) * 99 // 100)]:.1f} ms, "
          f"max {ms[-1]:.1f} ms")


if __name__ == "__main__":
    main()
