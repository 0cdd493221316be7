#!/usr/bin/env python3
"""Resident memory per idle keep-alive connection of a running server.

Opens N connections, serves one request on each, leaves them idle, and
divides the growth of the server's resident memory by N. Then closes them
and reports memory and descriptors again.

usage: idle_connections.py PORT PID [N] [PATH]
"""
import os
import resource
import socket
import sys
import time


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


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
                body += sock.recv(65536)
            return


def main():
    port, pid = int(sys.argv[1]), int(sys.argv[2])
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 5000
    path = sys.argv[4] if len(sys.argv) > 4 else "/"
    limit = count + 100
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

    warm = socket.create_connection(("127.0.0.1", port))
    get(warm, path)
    read_response(warm)
    warm.close()
    time.sleep(0.5)
    base_rss, base_fds = rss_kib(pid), open_fds(pid)

    conns = []
    for _ in range(count):
        sock = socket.create_connection(("127.0.0.1", port))
        get(sock, path)
        conns.append(sock)
    for sock in conns:
        read_response(sock)
    time.sleep(1)
    idle_rss, idle_fds = rss_kib(pid), open_fds(pid)
    per_conn = (idle_rss - base_rss) * 1024 / count
    print(f"{count} idle connections: rss {base_rss} -> {idle_rss} KiB, "
          f"{per_conn:.0f} bytes each; descriptors {base_fds} -> {idle_fds}")

    for sock in conns:
        sock.close()
    time.sleep(1)
    print(f"after closing: rss {rss_kib(pid)} KiB, descriptors {open_fds(pid)}")


if __name__ == "__main__":
    main()
