#!/usr/bin/env python3
"""Resident memory per idle keep-alive connection of a running server.

Opens N connections, serves one request on each, leaves them idle, and
divides the growth of the server's resident memory by N. Then closes them
and reports memory and descriptors again. A server made of several processes
(a master and its workers) is measured as the sum over the pids given.

usage: idle_connections.py PORT PID[,PID...] [N] [PATH]
"""
import os
import resource
import socket
import sys
import time

# No step may wait longer than this for the server.
SOCKET_TIMEOUT_S = 20


def rss_kib(pids):
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
                    break
            else:
                raise RuntimeError(f"no VmRSS for pid {pid}")
    return total


def open_fds(pids):
    return sum(len(os.listdir(f"/proc/{pid}/fd")) for pid in pids)


def get(sock, path):
    sock.sendall(f"GET {path} HTTP/1.1\r\nHost: bench\r\n\r\n".encode())


def read_response(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("server closed the connection")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
            while len(body) < length:
                chunk = sock.recv(65536)
                if not chunk:
                    raise RuntimeError("server closed the connection mid-body")
                body += chunk
            return


def connect(port):
    sock = socket.create_connection(("127.0.0.1", port),
                                    timeout=SOCKET_TIMEOUT_S)
    return sock


def measure(port, pids, count, path, settle_s=1.0):
    """Returns the server's memory and descriptors before, with and after
    `count` idle connections; the connections are closed on return."""
    limit = count + 100
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < limit:
        resource.setrlimit(resource.RLIMIT_NOFILE,
                           (limit, max(hard, limit)))

    warm = connect(port)
    get(warm, path)
    read_response(warm)
    warm.close()
    time.sleep(settle_s / 2)
    base_rss, base_fds = rss_kib(pids), open_fds(pids)

    conns = []
    try:
        for _ in range(count):
            sock = connect(port)
            get(sock, path)
            conns.append(sock)
        for sock in conns:
            read_response(sock)
        time.sleep(settle_s)
        idle_rss, idle_fds = rss_kib(pids), open_fds(pids)
    finally:
        for sock in conns:
            sock.close()
    time.sleep(settle_s)
    return {
        "count": count,
        "base_rss_kib": base_rss,
        "idle_rss_kib": idle_rss,
        "after_rss_kib": rss_kib(pids),
        "base_fds": base_fds,
        "idle_fds": idle_fds,
        "after_fds": open_fds(pids),
        "bytes_per_connection": (idle_rss - base_rss) * 1024 / count,
    }


def main():
    port = int(sys.argv[1])
    pids = [int(pid) for pid in sys.argv[2].split(",")]
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 5000
    path = sys.argv[4] if len(sys.argv) > 4 else "/"
    m = measure(port, pids, count, path)
    print(f"{count} idle connections: rss {m['base_rss_kib']} -> "
          f"{m['idle_rss_kib']} KiB, {m['bytes_per_connection']:.0f} bytes "
          f"each; descriptors {m['base_fds']} -> {m['idle_fds']}")
    print(f"after closing: rss {m['after_rss_kib']} KiB, "
          f"descriptors {m['after_fds']}")


if __name__ == "__main__":
    main()
