#!/usr/bin/env python3
"""Measuring and reporting half of bench/peers.sh.

Each subcommand appends JSON records to a results file (one per line);
`report` turns them into the markdown tables and, when asked, an SVG chart
of the overview. Only the standard library is used, and every HTTP
exchange is spoken over a raw socket.

  freeport                    print a TCP port free on 127.0.0.1
  check  ...                  fetch one URL (or each of a list) once and
                              check the answer
  run    ...                  one measured wrk run against a running server
                              [counting its system calls with strace]
  idle   ...                  memory per idle keep-alive connection
  report RESULTS ...          print the tables [and draw the chart]
"""
import argparse
import json
import math
import os
import random
import re
import resource
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse
from xml.sax.saxutils import escape

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import idle_connections  # noqa: E402

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


# --- processes --------------------------------------------------------------

def _stat_fields(pid):
    """Fields of /proc/PID/stat after the command name; index 0 is the
    state, so field N of proc(5) is at index N - 3."""
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    return text[text.rindex(")") + 2:].split()


def process_tree(root):
    """The pid `root` and all its descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            ppid = int(_stat_fields(entry)[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    tree, todo = [], [root]
    while todo:
        pid = todo.pop()
        tree.append(pid)
        todo.extend(children.get(pid, []))
    return tree


def cpu_seconds(pids):
    """User plus system CPU time of the processes (all their threads)."""
    ticks = 0
    for pid in pids:
        try:
            fields = _stat_fields(pid)
        except OSError:
            continue
        ticks += int(fields[11]) + int(fields[12])
    return ticks / CLOCK_TICKS


def settle(pids, limit_s=30.0, window_s=0.25, quiet_share=0.05):
    """Waits until the processes use less than `quiet_share` of a core over
    a window: a server may still be working through requests whose clients
    are gone when wrk stops, and that work must not count in the next run,
    its own or another server's on the same core. Returns the seconds
    waited."""
    start = time.monotonic()
    while time.monotonic() - start < limit_s:
        before = cpu_seconds(pids)
        time.sleep(window_s)
        if cpu_seconds(pids) - before < quiet_share * window_s:
            break
    return time.monotonic() - start


def load_average():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def append(path, record):
    with open(path, "a") as f:
        f.write(json.dumps(record) + "\n")


# --- check ------------------------------------------------------------------

def dechunk(body):
    out, at = bytearray(), 0
    while True:
        end = body.index(b"\r\n", at)
        size = int(body[at:end].split(b";")[0], 16)
        at = end + 2
        if size == 0:
            return bytes(out)
        out += body[at:at + size]
        at += size + 2


def fetch(port, path, headers, timeout):
    """One request on a fresh connection that asks to be closed; returns
    (status, header dict with lower-case names, head bytes, body)."""
    lines = [f"GET {path} HTTP/1.1", f"Host: 127.0.0.1:{port}"]
    lines += headers
    if not any(h.lower().startswith("connection:") for h in headers):
        lines.append("Connection: close")
    request = ("\r\n".join(lines) + "\r\n\r\n").encode()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request)
        chunks = []
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            chunks.append(chunk)
    data = b"".join(chunks)
    head, sep, body = data.partition(b"\r\n\r\n")
    if not sep:
        raise RuntimeError(f"no complete head in {len(data)} bytes")
    status_line, *field_lines = head.decode("latin-1").split("\r\n")
    status = int(status_line.split()[1])
    fields = {}
    for line in field_lines:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    if "chunked" in fields.get("transfer-encoding", "").lower():
        body = dechunk(body)
    elif "content-length" in fields:
        length = int(fields["content-length"])
        if len(body) < length:
            raise RuntimeError(f"body cut short: {len(body)} of {length}")
        body = body[:length]
    return status, fields, len(head) + 4, body


def read_paths(name):
    with open(name) as f:
        return [line for line in f.read().splitlines() if line]


def check_one(a, path, want_body):
    """Fetches `path` once and checks the status and, when asked, the body:
    against the file `want_body` (or the byte range a.want_range of it), or
    for every name in the directory a.want_names. Returns the record's
    fields and the reason the answer is wrong, or None."""
    facts, reason = {}, None
    try:
        status, fields, head_bytes, body = fetch(a.port, path, a.header,
                                                 a.timeout)
        facts.update(status=status, head_bytes=head_bytes,
                     body_bytes=len(body))
        if status != a.want_status:
            reason = f"status {status}, wanted {a.want_status}"
        elif want_body:
            with open(want_body, "rb") as f:
                want = f.read()
            if a.want_range:
                first, last = (int(x) for x in a.want_range.split("-"))
                want = want[first:last + 1]
                content_range = fields.get("content-range", "")
                if not content_range.startswith(f"bytes {first}-{last}/"):
                    reason = f"Content-Range {content_range!r}"
            if reason is None and body != want:
                reason = (f"body differs from the file ({len(body)} bytes, "
                          f"wanted {len(want)})")
        elif a.want_names:
            text = body.decode("utf-8", "replace")
            names = os.listdir(a.want_names)
            missing = [n for n in names if n not in text]
            if missing:
                reason = (f"listing lacks {len(missing)} of {len(names)} "
                          f"entries, e.g. {missing[0]}")
            facts["entries"] = len(names) - len(missing)
    except (OSError, RuntimeError, ValueError) as e:
        reason = f"{type(e).__name__}: {e}"
    return facts, reason


def cmd_check(a):
    record = {"kind": "check", "scenario": a.scenario, "server": a.server,
              "label": a.label}
    if a.paths:
        # Every path of the list, each body against the tree's file; the
        # record keeps the mean sizes, for the report's size column.
        paths = read_paths(a.paths)
        wrong, heads, bodies = [], 0, 0
        for path in paths:
            want = (os.path.join(a.want_tree, path.lstrip("/"))
                    if a.want_tree else None)
            facts, why = check_one(a, path, want)
            heads += facts.get("head_bytes", 0)
            bodies += facts.get("body_bytes", 0)
            if why:
                wrong.append(f"{path}: {why}")
        record.update(paths=len(paths), head_bytes=heads // len(paths),
                      body_bytes=bodies // len(paths))
        reason = (f"{len(wrong)} of {len(paths)} paths answered wrongly, "
                  f"e.g. {wrong[0]}") if wrong else None
    else:
        facts, reason = check_one(a, a.path, a.want_body)
        record.update(facts)
    record["ok"] = reason is None
    record["reason"] = reason
    append(a.out, record)
    if reason:
        print(f"check {a.scenario} on {a.server} failed: {reason}",
              file=sys.stderr)
        return 1
    return 0


# --- run --------------------------------------------------------------------

def parse_wrk(text):
    for line in text.splitlines():
        if line.startswith("PEERS "):
            return {k: int(v) for k, v in
                    (pair.split("=") for pair in line.split()[1:])}
    return None


def parse_strace_summary(text):
    """The table that `strace -c` prints when it stops, found among
    strace's own messages ("strace: Process 123 attached"), as ({system
    call: (calls, errors)}, (total calls, total errors)), or None when
    there is no table (strace prints none when it counted nothing). The
    columns are taken from the dashes under the header, since a count of
    no errors is left blank rather than written as 0."""
    lines = text.splitlines()
    calls, total = {}, None
    for at in range(1, len(lines)):
        header, dashes = lines[at - 1], lines[at]
        if (not re.fullmatch(r"-+( +-+)+", dashes)
                or not {"calls", "syscall"} <= set(header.split())):
            continue
        spans = [m.span() for m in re.finditer(r"-+", dashes)]
        # The last column, the system call's name, may be longer than its
        # dashes.
        spans[-1] = (spans[-1][0], None)
        names = [header[start:end].strip() for start, end in spans]
        for row in lines[at + 1:]:
            if re.fullmatch(r"-+( +-+)+", row):
                continue
            cells = dict(zip(names, (row[start:end].strip()
                                     for start, end in spans)))
            if not cells.get("calls", "").isdigit():
                break  # past the table
            counts = int(cells["calls"]), int(cells.get("errors") or 0)
            if cells["syscall"] == "total":
                total = counts
            else:
                calls[cells["syscall"]] = counts
    if total is None:
        return None
    return calls, total


def start_strace(pids, cpu, log, limit_s=10.0):
    """Attaches `strace -c -f` to the processes, and so to all their
    threads, on CPU `cpu`, and returns it once it has said each process is
    attached, so that the load that follows is counted from its first
    request. Its messages, and its summary when it stops, go to the file
    `log`, which is read through a description of its own so that strace
    always writes at the end."""
    command = ["taskset", "-c", str(cpu), "strace", "-c", "-f"]
    for pid in pids:
        command += ["-p", str(pid)]
    tracer = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=log)
    start = time.monotonic()
    while True:
        with open(log.name) as f:
            text = f.read()
        if text.count(" attached") >= len(pids):
            return tracer
        if tracer.poll() is not None:
            raise RuntimeError("strace exit {}: {}".format(
                tracer.returncode,
                " | ".join(text.strip().splitlines()[-2:])))
        if time.monotonic() - start > limit_s:
            stop_strace(tracer)
            raise RuntimeError(f"strace did not attach in {limit_s:.0f} s")
        time.sleep(0.02)


def stop_strace(tracer):
    """Stops strace as ^C would, which detaches it and has it print its
    summary."""
    tracer.send_signal(signal.SIGINT)
    try:
        tracer.wait(timeout=60)
    except subprocess.TimeoutExpired:
        tracer.kill()
        tracer.wait()


def cmd_run(a):
    env = dict(os.environ)
    env.pop("PEERS_EXPECT", None)
    env.pop("PEERS_PATHS", None)
    if a.count_status:
        env["PEERS_EXPECT"] = str(a.expect)
    request_path = urllib.parse.urlsplit(a.url).path
    paths = None
    if a.paths:
        env["PEERS_PATHS"] = os.path.abspath(a.paths)
        paths = read_paths(a.paths)
        request_path = os.path.commonpath(paths).rstrip("/") + "/…"
    wrk = ["taskset", "-c", str(a.client_cpu), "wrk", "-t1",
           f"-c{a.connections}", "--timeout", f"{a.timeout}s", "--latency",
           "-s", a.lua]
    for h in a.header:
        wrk += ["-H", h]
    record = {"kind": "run", "scenario": a.scenario, "server": a.server,
              "round": a.round, "label": a.label,
              "connections": a.connections, "checked": a.count_status,
              "request": " ".join([request_path]
                                  + [f"+ {h}" for h in a.header])}
    if paths:
        record["paths"] = len(paths)
    if a.strace:
        record["strace"] = True
    log = tempfile.NamedTemporaryFile("w", prefix="strace.")
    try:
        if a.warmup > 0:
            subprocess.run(wrk + ["-d", f"{a.warmup}s", a.url], env=env,
                           stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL,
                           timeout=a.warmup + a.timeout + 30)
        pids = process_tree(a.pid)
        record["settle_before_s"] = settle(pids)
        record["load1"] = load_average()
        tracer = start_strace(pids, a.server_cpu, log) if a.strace else None
        try:
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            cpu0, t0 = cpu_seconds(pids), time.monotonic()
            done = subprocess.run(wrk + ["-d", f"{a.duration}s", a.url],
                                  env=env, capture_output=True, text=True,
                                  timeout=a.duration + a.timeout + 30)
            t1, cpu1 = time.monotonic(), cpu_seconds(pids)
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
        finally:
            if tracer:
                stop_strace(tracer)
        if tracer:
            with open(log.name) as f:
                summary = parse_strace_summary(f.read())
            if summary is None:
                record["failed"] = "strace printed no summary"
            else:
                calls, total = summary
                record.update(
                    syscalls={k: v[0] for k, v in calls.items()},
                    syscall_errors={k: v[1] for k, v in calls.items()
                                    if v[1]},
                    syscalls_total=total[0], syscall_errors_total=total[1])
        record["settle_after_s"] = settle(pids)
        alive = [p for p in pids if os.path.exists(f"/proc/{p}")]
        if len(alive) != len(pids):
            record["failed"] = "a server process exited during the run"
        figures = parse_wrk(done.stdout)
        if figures is None:
            tail = (done.stderr or done.stdout).strip().splitlines()[-3:]
            record["failed"] = (f"wrk exit {done.returncode}: "
                                + " | ".join(tail))
        else:
            record.update(figures)
            record.update(
                wall_s=t1 - t0, server_cpu_s=cpu1 - cpu0,
                client_cpu_s=(after.ru_utime + after.ru_stime)
                - (before.ru_utime + before.ru_stime),
                processes=len(pids))
    except subprocess.TimeoutExpired:
        record["failed"] = "wrk did not stop in time"
    except RuntimeError as e:
        record["failed"] = str(e)
    finally:
        log.close()
    append(a.out, record)
    if "failed" in record:
        print(f"  {a.server:15} {a.scenario}: FAILED {record['failed']}",
              file=sys.stderr)
        return 1
    if a.strace:
        per = calls_per_response(record)
        print(f"  {a.server:15} {a.scenario:13} "
              + (f"{per:10,.2f} system calls per response"
                 if per is not None else "no responses")
              + f" (under strace)  load {record['load1']:.2f}",
              file=sys.stderr)
        return 0
    rps = good_responses(record) / (record["duration_us"] / 1e6)
    print(f"  {a.server:15} {a.scenario:13} {rps:10,.0f} req/s  server CPU "
          f"{record['server_cpu_s'] / record['wall_s']:4.0%}  p99 "
          f"{record['p99_us'] / 1000:8.2f} ms  load {record['load1']:.2f}",
          file=sys.stderr)
    return 0


def calls_per_response(run):
    """System calls over every response wrk read, whatever its status: a
    wrong answer costs the server its calls too."""
    return run["syscalls_total"] / run["requests"] if run["requests"] else None


def good_responses(run):
    """Responses with the wanted status: every response when each was
    checked, else those wrk does not count as errors (below 400)."""
    bad = run["unexpected"] if run["checked"] else run["status"]
    return run["requests"] - bad


# --- idle -------------------------------------------------------------------

def cmd_idle(a):
    record = {"kind": "idle", "server": a.server, "round": a.round}
    try:
        pids = process_tree(a.pid)
        record["processes"] = len(pids)
        record.update(idle_connections.measure(a.port, pids, a.count, a.path))
    except (OSError, RuntimeError, ValueError) as e:
        record["failed"] = f"{type(e).__name__}: {e}"
    append(a.out, record)
    if "failed" in record:
        print(f"  {a.server:15} idle: FAILED {record['failed']}",
              file=sys.stderr)
        return 1
    print(f"  {a.server:15} idle          "
          f"{record['bytes_per_connection']:10,.0f}"
          f" bytes per connection, descriptors {record['base_fds']} -> "
          f"{record['idle_fds']}", file=sys.stderr)
    return 0


# --- report -----------------------------------------------------------------

SUBJECT = "veskara-server"


def spread(values, fmt):
    """Median, then (min–max) when there is more than one value."""
    mid = fmt(statistics.median(values))
    if len(values) < 2:
        return mid
    return f"{mid} ({fmt(min(values))}–{fmt(max(values))})"


def best_ratio(subject, peers, higher_is_better):
    """veskara-server's median over the best peer's median, as (ratio, best
    peer), or None when there is nothing to divide: the tables' ratio rows
    and the chart both show this one figure."""
    if subject is None or not peers:
        return None
    pick = max if higher_is_better else min
    best_server, best = pick(peers.items(), key=lambda kv: kv[1])
    if best == 0:
        return None
    return subject / best, best_server


def ratio_cell(ratio):
    return "—" if ratio is None else f"{ratio[0]:.2f}× ({ratio[1]})"


def integer(x):
    return f"{x:,.0f}"


def one_decimal(x):
    return f"{x:,.1f}"


def two_decimals(x):
    return f"{x:,.2f}"


def percent(x):
    return f"{x:.0%}"


def error_cell(runs):
    kinds = {"connect": 0, "read": 0, "write": 0, "timeout": 0}
    status = unexpected = 0
    last = set()
    for r in runs:
        for k in kinds:
            kinds[k] += r[k]
        if r["checked"]:
            unexpected += r["unexpected"]
            if r["last_unexpected"]:
                last.add(r["last_unexpected"])
        else:
            status += r["status"]
    parts = [f"{k} {v:,}" for k, v in kinds.items() if v]
    if status:
        parts.append(f"status≥400 {status:,}")
    if unexpected:
        codes = ",".join(str(c) for c in sorted(last))
        parts.append(f"unexpected status {unexpected:,} (e.g. {codes})")
    total = sum(kinds.values()) + status + unexpected
    return f"{total:,}" + (f" ({'; '.join(parts)})" if parts else "")


def report_scenario(name, records, servers, out):
    checks = {r["server"]: r for r in records if r["kind"] == "check"}
    runs = [r for r in records if r["kind"] == "run"]
    label = (runs or list(checks.values()))[0]["label"]
    connections = runs[0]["connections"] if runs else None
    rounds = len({r["round"] for r in runs})
    out.append(f"### {name}: {label}")
    out.append("")
    checked = any(r["checked"] for r in runs)
    request = runs[0]["request"] if runs else ""
    paths = runs[0].get("paths") if runs else None
    out.append(f"`GET {request}`"
               + (f", each request the next of {paths:,} paths in turn"
                  if paths else "")
               + f", wrk -t1 -c{connections}; {rounds} round(s); statuses "
               + ("checked on every response"
                  if checked else "checked once before the runs (large body)"))
    out.append("")
    out.append("| server | req/s | req per server-CPU-s | MB/s | p99 ms | "
               "errors | server CPU | wrk CPU | response head+body B |")
    out.append("|---|---|---|---|---|---|---|---|---|")
    medians = {}
    for server in servers:
        check = checks.get(server)
        mine = [r for r in runs if r["server"] == server]
        good = [r for r in mine if "failed" not in r]
        if check is not None and not check["ok"]:
            out.append(f"| {server} | left out: {check['reason']} "
                       "| | | | | | | |")
            continue
        if not good:
            if mine:
                out.append(f"| {server} | every run failed: "
                           f"{mine[0]['failed']} | | | | | | | |")
            continue
        secs = [r["duration_us"] / 1e6 for r in good]
        rps = [good_responses(r) / s for r, s in zip(good, secs)]
        per_cpu = [good_responses(r) / r["server_cpu_s"]
                   for r in good if r["server_cpu_s"] > 0]
        mbs = [r["bytes"] / s / 1e6 for r, s in zip(good, secs)]
        p99 = [r["p99_us"] / 1000 for r in good]
        cpu = [r["server_cpu_s"] / r["wall_s"] for r in good]
        client = [r["client_cpu_s"] / r["wall_s"] for r in good]
        medians[server] = {
            "rps": statistics.median(rps),
            "per_cpu": statistics.median(per_cpu) if per_cpu else None,
            "mbs": statistics.median(mbs),
            "p99": statistics.median(p99),
        }
        failed = len(mine) - len(good)
        size = (f"{check['head_bytes']:,}+{check['body_bytes']:,}"
                if check else "")
        if check and "paths" in check:
            size = f"mean {size} over {check['paths']:,} paths"
        out.append(
            f"| {server} | {spread(rps, integer)} | "
            f"{spread(per_cpu, integer) if per_cpu else '—'} | "
            f"{spread(mbs, one_decimal)} | {spread(p99, two_decimals)} | "
            f"{error_cell(good)}"
            + (f"; {failed} run(s) failed" if failed else "")
            + f" | {spread(cpu, percent)} | {spread(client, percent)} | "
            f"{size} |")
    subject = medians.get(SUBJECT)
    peers = {s: m for s, m in medians.items() if s != SUBJECT}

    # Large bodies are the runs left unchecked; the overview gives MB/s for
    # them.
    ratios = {"large_body": bool(runs) and not checked}
    for key, higher in (("rps", True), ("per_cpu", True), ("mbs", True),
                        ("p99", False)):
        values = {s: m[key] for s, m in peers.items() if m[key] is not None}
        ratios[key] = best_ratio(subject[key] if subject else None, values,
                                 higher)
    out.append(f"| **{SUBJECT} / best peer** | {ratio_cell(ratios['rps'])} | "
               f"{ratio_cell(ratios['per_cpu'])} | "
               f"{ratio_cell(ratios['mbs'])} | {ratio_cell(ratios['p99'])} "
               "| | | | |")
    out.append("")
    return ratios


def report_idle(records, servers, out):
    if not records:
        return
    count = next((r["count"] for r in records if "count" in r), 0)
    rounds = len({r["round"] for r in records})
    out.append(f"### idle: resident memory per idle keep-alive connection, "
               f"{count:,} connections")
    out.append("")
    out.append(f"{rounds} round(s), each on a freshly started server: one "
               "request, then the connections are opened, each serves one "
               "request and stays open; RSS summed over all the server's "
               "processes.")
    out.append("")
    out.append("| server | bytes per connection | RSS before → with "
               "connections, KiB | descriptors added | processes |")
    out.append("|---|---|---|---|---|")
    medians = {}
    for server in servers:
        mine = [r for r in records if r["server"] == server]
        good = [r for r in mine if "failed" not in r]
        if not good:
            if mine:
                out.append(f"| {server} | failed: {mine[0]['failed']} "
                           "| | | |")
            continue
        per = [r["bytes_per_connection"] for r in good]
        medians[server] = statistics.median(per)
        before = statistics.median(r["base_rss_kib"] for r in good)
        with_conns = statistics.median(r["idle_rss_kib"] for r in good)
        fds = [r["idle_fds"] - r["base_fds"] for r in good]
        failed = len(mine) - len(good)
        out.append(f"| {server} | {spread(per, integer)}"
                   + (f"; {failed} round(s) failed" if failed else "")
                   + f" | {before:,.0f} → {with_conns:,.0f} | "
                   f"{spread(fds, integer)} | {good[0]['processes']} |")
    subject = medians.get(SUBJECT)
    peers = {s: v for s, v in medians.items() if s != SUBJECT}
    ratio = best_ratio(subject, peers, False)
    out.append(f"| **{SUBJECT} / best peer** | {ratio_cell(ratio)} | | | |")
    out.append("")
    return ratio


def top_calls(runs, count):
    """The `count` system calls made most often per response in the runs,
    by their median over the runs, as "name 0.12, ..."."""
    names = set().union(*(r["syscalls"] for r in runs))
    per = {name: statistics.median(r["syscalls"].get(name, 0) / r["requests"]
                                   for r in runs) for name in names}
    ranked = sorted(per.items(), key=lambda kv: (-kv[1], kv[0]))[:count]
    return ", ".join(f"{name} {value:.2f}" for name, value in ranked)


def report_syscalls(records, scenarios, servers, top=8):
    """The report of a run under strace: the servers ran so much slower
    there that their throughput would mislead, so it gives only the system
    calls each response took."""
    rounds = len({r["round"] for r in records if r["kind"] == "run"})
    out = ["### System calls per request", "",
           "`strace -c -f` attached to all of each server's processes and "
           "threads for the measured run (after an untraced warm-up): the "
           "calls it counted over the responses wrk counted, the median over "
           f"{rounds} round(s) with (min–max) after it when there are more.",
           "", "| scenario | " + " | ".join(servers) + " |",
           "|---" * (len(servers) + 1) + "|"]
    subject_calls = []
    for name in scenarios:
        mine = [r for r in records if r.get("scenario") == name]
        checks = {r["server"]: r for r in mine if r["kind"] == "check"}
        cells = []
        for server in servers:
            check = checks.get(server)
            tried = [r for r in mine
                     if r["kind"] == "run" and r["server"] == server]
            good = [r for r in tried if "failed" not in r and r["requests"]]
            failed = len(tried) - len(good)
            if check is not None and not check["ok"]:
                cells.append(f"left out: {check['reason']}")
            elif good:
                cells.append(spread([calls_per_response(r) for r in good],
                                    two_decimals)
                             + (f"; {failed} run(s) failed" if failed else ""))
                if server == SUBJECT:
                    subject_calls.append(f"- {name}: {top_calls(good, top)}")
            elif tried:
                cells.append("every run failed: "
                             + tried[0].get("failed", "no responses"))
            else:
                cells.append("—")
        out.append(f"| {name} | " + " | ".join(cells) + " |")
    out.append("")
    labels = {r["scenario"]: r["label"] for r in records if "label" in r}
    out += ["Scenarios: " + "; ".join(f"{name}: {labels[name]}"
                                      for name in scenarios) + ".", ""]
    if subject_calls:
        out += [f"### {SUBJECT}'s most frequent system calls per request",
                "", f"The {top} most frequent in each scenario, each the "
                "median over the rounds.", ""] + subject_calls + [""]
    out.append(
        "Under strace the server stops for the tracer at every system call, "
        "so it runs many times slower than untraced, and no throughput is "
        "given here (a run without --syscalls gives it). Calls that wait "
        "for work or hand it over in batches (epoll_wait, io_uring_enter) "
        "serve more responses each the more requests are waiting, so their "
        "count per request depends on the load and on how much strace "
        "slowed that server; the calls made for each request (openat, "
        "fstat, sendfile, close) do not. Work queued on an io_uring counts "
        "only as the io_uring_enter calls that submit it.")
    return out


def overview_table(sections, chart_link):
    """The chart's figures as a table, for the top of the report, and the
    chart itself when the report is told where it is."""
    out = [f"### overview: {SUBJECT} / best peer", "",
           "| | req/s (MB/s for large bodies) | req per server-CPU-s |",
           "|---|---|---|"]
    for heading, rows in sections:
        for name, bars in rows:
            cells = [ratio_cell(ratio) for _, ratio in bars]
            cells += [""] * (2 - len(cells))
            out.append(f"| {name}" + (f" ({heading})" if heading else "")
                       + f" | {' | '.join(cells)} |")
    out.append("")
    if chart_link:
        out += [f"![the overview as a chart]({chart_link})", ""]
    return out


def load_line(records):
    loads = [r["load1"] for r in records if "load1" in r]
    if not loads:
        return []
    return [f"1-minute load average at the start of the measured runs: "
            f"median {statistics.median(loads):.2f}, min {min(loads):.2f}, "
            f"max {max(loads):.2f}.", ""]


def cmd_report(a):
    with open(a.results) as f:
        records = [json.loads(line) for line in f if line.strip()]
    servers = a.servers.split(",")
    scenarios = []
    for r in records:
        if "scenario" in r and r["scenario"] not in scenarios:
            scenarios.append(r["scenario"])
    if any(r.get("strace") for r in records):
        out = report_syscalls(records, scenarios, servers)
        if a.chart:
            print("peers_report.py: no chart for system call counts",
                  file=sys.stderr)
        out[-1:-1] = load_line(records)  # above the closing note
        print("\n".join(out))
        return 0
    out, overview = [], []
    for name in scenarios:
        overview.append((name, report_scenario(
            name, [r for r in records if r.get("scenario") == name],
            servers, out)))
    idle_records = [r for r in records if r["kind"] == "idle"]
    idle = report_idle(idle_records, servers, out)
    sections = [(None, overview_rows(overview))]
    if idle_records:
        sections.append(("memory per idle keep-alive connection: "
                         "lower is better", [("idle", [("idle", idle)])]))
    out[:0] = overview_table(sections, a.chart_link)
    out += load_line(records)
    out.append(
        "Figures are medians over the rounds with (min–max) after them. "
        "req/s and req per server-CPU-s count only responses with the "
        "wanted status (200, or 206 for the range); the others are errors. "
        "MB/s counts head and body bytes as wrk read them, in 10^6 bytes. "
        "Server CPU is the user+system time of all the server's processes "
        "and threads over the run's wall time (100% = one core); wrk CPU is "
        "the same for the client, so near 100% the client on its core was "
        "the limit and req per server-CPU-s is the fairer figure. Ratios "
        "divide veskara-server's median by the best peer's median (for p99 "
        "the lowest; below 1 is better there, above 1 is better elsewhere).")
    print("\n".join(out))
    if a.chart:
        with open(a.chart, "w", encoding="utf-8") as f:
            f.write(chart_svg(chart_title(records), sections))
    return 0


# --- chart ------------------------------------------------------------------

CHART_WIDTH = 800
NAMES_END = 140  # row names end here, right-aligned
PLOT_START = 150  # where every bar starts: a ratio of 0
PLOT_END = 680  # the longest bar ends here; its label goes beyond
BAR = 13  # height of one bar
COLOURS = {"throughput": "#3b6ea5", "per_cpu": "#e08a2e", "idle": "#5a9a4f"}
# A white outline under text keeps it clear of the lines it crosses.
HALO = ' stroke="#fff" stroke-width="3" paint-order="stroke"'
LEGEND = (("throughput", "requests per second (MB/s for large bodies)"),
          ("per_cpu", "requests per server-CPU-second"))


def overview_rows(scenarios):
    """The chart's rows from report_scenario's ratios, one per scenario:
    for large bodies the bytes are the point, so MB/s stands for req/s."""
    rows = []
    for name, ratios in scenarios:
        large = ratios["large_body"]
        rows.append((name + (" (MB/s)" if large else ""),
                     [("throughput", ratios["mbs" if large else "rps"]),
                      ("per_cpu", ratios["per_cpu"])]))
    return rows


def chart_svg(title, sections):
    """The overview as SVG text. `sections` is a list of (heading or None,
    rows), a row (name, bars), a bar (colour key, ratio as best_ratio gives
    it). Every bar grows from a ratio of 0 on one scale for the whole
    drawing, with a line at 1.0×; a bar without a ratio is left out and its
    place says so. Only fixed-point numbers go into the text, so the same
    figures always give the same bytes."""
    ratios = [bar[1][0] for _, rows in sections for _, bars in rows
              for bar in bars if bar[1] is not None]
    # Room for the largest ratio, and never less than half again beyond
    # 1.0× so that the line stands clear of the labels' side.
    scale = max(1.5, math.ceil(max(ratios, default=0) * 2) / 2)
    unit = (PLOT_END - PLOT_START) / scale

    def x(ratio):
        return f"{PLOT_START + ratio * unit:.1f}"

    def text(x_, y, words, attrs=""):
        return f'<text x="{x_}" y="{y}"{attrs}>{escape(words)}</text>'

    head = [text(CHART_WIDTH // 2, 24, title,
                 ' font-size="16" font-weight="bold" text-anchor="middle"'),
            text(CHART_WIDTH // 2, 44,
                 f"{SUBJECT}'s median over the best peer's (named after "
                 "each figure); above 1.0× is better unless marked",
                 ' fill="#555" text-anchor="middle"')]
    legend_x = PLOT_START
    for key, words in LEGEND:
        head.append(f'<rect x="{legend_x}" y="56" width="{BAR}" '
                    f'height="{BAR}" fill="{COLOURS[key]}"/>')
        head.append(text(legend_x + BAR + 5, 67, words))
        legend_x += BAR + 5 + 7 * len(words) + 20  # 7 px a character
    body, y = [], 80
    for heading, rows in sections:
        if heading:
            y += 12
            body.append(text(PLOT_START, y + 12, heading,
                             ' class="heading" font-weight="bold"' + HALO))
            y += 20
        for name, bars in rows:
            y += 8
            row = [text(NAMES_END, y + len(bars) * (BAR + 1) // 2 + 4, name,
                        ' class="name" text-anchor="end"')]
            for key, ratio in bars:
                if ratio is None:
                    row.append(text(PLOT_START + 5, y + BAR - 2, "no ratio",
                                    f' class="value {key}" fill="#777" '
                                    'font-style="italic"'))
                else:
                    row.append(f'<rect class="bar {key}" x="{PLOT_START}" '
                               f'y="{y}" width="{ratio[0] * unit:.1f}" '
                               f'height="{BAR}" fill="{COLOURS[key]}"/>')
                    row.append(text(
                        x(ratio[0] + 5 / unit), y + BAR - 2, ratio_cell(ratio),
                        f' class="value {key}"' + HALO))
                y += BAR + 1
            body.append('<g class="row">' + "".join(row) + "</g>")
            y += 8
    top, bottom = 76, y + 6
    grid = []
    step = 0.5 * math.ceil(scale / 4)
    for i in range(int(scale / step) + 1):
        tick = i * step
        grid.append(f'<line x1="{x(tick)}" y1="{top}" x2="{x(tick)}" '
                    f'y2="{bottom}" stroke="#ddd"/>')
        grid.append(text(x(tick), bottom + 16, f"{tick:.1f}×",
                         ' fill="#555" text-anchor="middle"'))
    grid.append(f'<line class="one" x1="{x(1)}" y1="{top}" x2="{x(1)}" '
                f'y2="{bottom}" stroke="#222" stroke-width="1.5"/>')
    height = bottom + 28
    return "\n".join(
        ['<?xml version="1.0" encoding="UTF-8"?>',
         f'<svg xmlns="http://www.w3.org/2000/svg" width="{CHART_WIDTH}" '
         f'height="{height}" viewBox="0 0 {CHART_WIDTH} {height}" '
         'font-family="sans-serif" font-size="12">',
         f'<rect width="{CHART_WIDTH}" height="{height}" fill="#fff"/>']
        + head + grid + body + ["</svg>", ""])


def chart_title(records):
    """The title, with the run's date and commit when peers.sh recorded
    them."""
    about = next((r for r in records if r["kind"] == "about"), {})
    parts = [f"{SUBJECT} / best peer", about.get("date"),
             about.get("revision") and f"git {about['revision']}"]
    return ", ".join(p for p in parts if p)


# --- main -------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)

    sub.add_parser("freeport")

    check = sub.add_parser("check")
    run = sub.add_parser("run")
    for p in (check, run):
        p.add_argument("--out", required=True)
        p.add_argument("--scenario", required=True)
        p.add_argument("--server", required=True)
        p.add_argument("--label", default="")
        p.add_argument("--header", action="append", default=[])
        p.add_argument("--timeout", type=int, default=10)
    check.add_argument("--port", type=int, required=True)
    target = check.add_mutually_exclusive_group(required=True)
    target.add_argument("--path")
    target.add_argument("--paths", help="a file of paths, one a line")
    check.add_argument("--want-tree",
                       help="with --paths: the directory the paths are in")
    check.add_argument("--want-status", type=int, default=200)
    check.add_argument("--want-body")
    check.add_argument("--want-range")
    check.add_argument("--want-names")

    run.add_argument("--round", type=int, required=True)
    run.add_argument("--pid", type=int, required=True)
    run.add_argument("--url", required=True)
    run.add_argument("--connections", type=int, required=True)
    run.add_argument("--duration", type=int, required=True)
    run.add_argument("--warmup", type=int, default=2)
    run.add_argument("--expect", type=int, default=200)
    run.add_argument("--count-status", action="store_true")
    run.add_argument("--client-cpu", default="1")
    run.add_argument("--lua", required=True)
    run.add_argument("--strace", action="store_true",
                     help="count the server's system calls during the "
                     "measured run with strace -c -f")
    run.add_argument("--server-cpu", default="0",
                     help="with --strace: the CPU strace runs on")
    run.add_argument("--paths", help="a file of paths for the URL's, "
                     "requested in turn")

    idle = sub.add_parser("idle")
    idle.add_argument("--out", required=True)
    idle.add_argument("--server", required=True)
    idle.add_argument("--round", type=int, required=True)
    idle.add_argument("--pid", type=int, required=True)
    idle.add_argument("--port", type=int, required=True)
    idle.add_argument("--count", type=int, default=5000)
    idle.add_argument("--path", default="/")

    report = sub.add_parser("report")
    report.add_argument("results")
    report.add_argument("--servers", required=True)
    report.add_argument("--chart", help="also draw the overview as SVG "
                        "into this file")
    report.add_argument("--chart-link", help="the chart's path from the "
                        "report, to show it below the overview")

    a = parser.parse_args()
    if a.command == "freeport":
        # Below the ephemeral range, so that no client socket of the
        # benchmark can hold it.
        rng = random.SystemRandom()
        for _ in range(100):
            port = rng.randrange(10000, 30000)
            with socket.socket() as s:
                try:
                    s.bind(("127.0.0.1", port))
                except OSError:
                    continue
            print(port)
            return 0
        return 1
    return {"check": cmd_check, "run": cmd_run, "idle": cmd_idle,
            "report": cmd_report}[a.command](a)


if __name__ == "__main__":
    sys.exit(main())
