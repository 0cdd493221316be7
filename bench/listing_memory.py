#!/usr/bin/env python3
"""Peak memory of listing a huge directory.

Starts the given veskara-server binary in a temporary tree holding one
directory of N empty files named entry-0000000 and so on, asks for its
listing over C connections at once, each reading the answer slowly, and
samples the server's anonymous resident memory (heap, stacks, mapped
buffers) every few milliseconds meanwhile. Prints the peak above the
figure before the requests, the process's high-water mark (VmHWM) and the
memory held once the answers have ended.

usage: listing_memory.py BINARY [--entries N] [--clients C]
                                [--tree DIR]
"""
import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

from soak import status_kib


def make_tree(tree, entries):
    huge = os.path.join(tree, "huge")
    marker = os.path.join(tree, f".entries-{entries}")
    if os.path.exists(marker):
        return
    shutil.rmtree(huge, ignore_errors=True)
    os.makedirs(huge)
    width = len(str(entries - 1))
    for i in range(entries):
        os.close(os.open(os.path.join(huge, f"entry-{i:0{width}d}"),
                         os.O_CREAT | os.O_WRONLY, 0o644))
    open(os.path.join(tree, "index.html"), "w").close()
    open(marker, "w").close()


def slow_reader(port, got):
    sock = socket.create_connection(("127.0.0.1", port))
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    sock.sendall(b"GET /huge/ HTTP/1.1\r\nHost: bench\r\n"
                 b"Connection: close\r\n\r\n")
    total = 0
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            break
        total += len(chunk)
        time.sleep(0.002)  # A client slower than the server.
    sock.close()
    got.append(total)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("binary")
    parser.add_argument("--entries", type=int, default=1000000)
    parser.add_argument("--clients", type=int, default=1)
    parser.add_argument("--tree", help="keep the generated tree here, to "
                        "reuse it in later runs")
    args = parser.parse_args()

    work = tempfile.mkdtemp()
    tree = args.tree or os.path.join(work, "tree")
    os.makedirs(tree, exist_ok=True)
    make_tree(tree, args.entries)
    log = open(os.path.join(work, "server.log"), "w+")
    server = subprocess.Popen([os.path.abspath(args.binary)], cwd=tree,
                              stderr=log)
    try:
        port = None
        for _ in range(100):
            log.seek(0)
            found = re.search(r"127\.0\.0\.1:(\d+)", log.read())
            if found:
                port = int(found.group(1))
                break
            time.sleep(0.1)
        if port is None:
            print("no start line")
            return 1
        time.sleep(1.0)
        before = status_kib(server.pid, "RssAnon")
        rss_before = status_kib(server.pid, "VmRSS")
        got = []
        clients = [threading.Thread(target=slow_reader, args=(port, got))
                   for _ in range(args.clients)]
        for client in clients:
            client.start()
        peak = before
        while any(client.is_alive() for client in clients):
            peak = max(peak, status_kib(server.pid, "RssAnon"))
            time.sleep(0.005)
        for client in clients:
            client.join()
        time.sleep(1.5)
        after = status_kib(server.pid, "RssAnon")
        hwm = status_kib(server.pid, "VmHWM")
        print(f"{args.clients} listing(s) of {args.entries} names, "
              f"{min(got)} to {max(got)} bytes each")
        print(f"held before {before} KiB, peak {peak} KiB "
              f"(+{(peak - before) / 1024:.1f} MiB), "
              f"after {after} KiB; VmHWM {hwm} KiB "
              f"(+{(hwm - rss_before) / 1024:.1f} MiB over VmRSS before)")
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
