"""The overview that `peers_report.py report` gives of a bench/peers.sh run:
the table at the top of the report and the SVG chart, made from synthetic
results in the records' own format; and for a run under strace, the
summary strace prints and the table of system calls per request.

  python3 -m unittest bench/test_peers_report.py
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
HELPER = os.path.join(HERE, "peers_report.py")
sys.path.insert(0, HERE)
import peers_report  # noqa: E402
SVG = "{http://www.w3.org/2000/svg}"
SERVERS = "veskara-server,nginx,lighttpd,h2o"


def check_record(scenario, server, ok=True):
    return {"kind": "check", "scenario": scenario, "server": server,
            "label": f"the {scenario} case", "status": 200 if ok else 500,
            "head_bytes": 200, "body_bytes": 1024, "ok": ok,
            "reason": None if ok else "status 500, wanted 200"}


def run_record(scenario, server, round_, checked, figures):
    """One wrk run of one second, all of its responses good: `figures` is
    (requests, server CPU seconds, MB read or None where they do not
    matter), or None for a run that failed."""
    record = {"kind": "run", "scenario": scenario, "server": server,
              "round": round_, "label": f"the {scenario} case",
              "connections": 64, "checked": checked, "request": "/x",
              "settle_before_s": 0.3, "load1": 0.5}
    if figures is None:
        record["failed"] = "wrk exit 1: unable to connect"
        return record
    requests, cpu_s, mb = figures
    # What the wrk script prints, its own "checked" over the one above.
    record.update(requests=requests, bytes=int((mb or 1) * 1e6),
                  duration_us=1_000_000, connect=0, read=0, write=0,
                  status=0, timeout=0, p50_us=400, p99_us=1000, max_us=2000,
                  checked=int(checked), matched=requests, unexpected=0,
                  last_unexpected=0)
    record.update(settle_after_s=0.3, wall_s=1.0, server_cpu_s=cpu_s,
                  client_cpu_s=0.9, processes=1)
    return record


def idle_record(server, bytes_per_connection):
    return {"kind": "idle", "server": server, "round": 1, "processes": 1,
            "count": 5000, "base_rss_kib": 4000, "idle_rss_kib": 6000,
            "base_fds": 5, "idle_fds": 5005,
            "bytes_per_connection": bytes_per_connection}


# Scenario, statuses checked (large bodies are not), each server's rounds
# as (requests in 1 s, server CPU seconds, MB read) or "failed" for a failed
# run, and the ratios to the best peer the overview must give: throughput
# (MB/s for large bodies), requests per server-CPU-second. h2o is named to
# the report but has no results at all.
SCENARIOS = [
    # Medians over three rounds: 3000 against nginx's 2000 requests per
    # second, but 6000 against nginx's 8000 per CPU-second.
    ("small", True,
     {"veskara-server": [(2900, 0.5, None), (3000, 0.5, None),
                         (3300, 0.5, None)],
      "nginx": [(2000, 0.25, None), (1900, 0.25, None), (2100, 0.25, None)],
      "lighttpd": [(1500, 1.0, None)] * 3},
     "1.50× (nginx)", "0.75× (nginx)"),
    # Large bodies: MB/s (40 against 100) rather than requests per second
    # (100 against 200); per CPU-second 400 against 200.
    ("big", False,
     {"veskara-server": [(100, 0.25, 40)], "lighttpd": [(200, 1.0, 100)]},
     "0.40× (lighttpd)", "2.00× (lighttpd)"),
    # A peer that answered wrongly (below) is left out, however fast it was.
    ("listing", True,
     {"veskara-server": [(180, 1.0, None)], "nginx": [(900, 1.0, None)],
      "lighttpd": [(120, 1.0, None)]},
     "1.50× (lighttpd)", "1.50× (lighttpd)"),
    # No peer ran this one.
    ("alone", True, {"veskara-server": [(500, 1.0, None)]}, None, None),
    # veskara-server's own runs failed.
    ("broken", True,
     {"veskara-server": "failed", "nginx": [(700, 1.0, None)]}, None, None),
]
ANSWERED_WRONGLY = {("listing", "nginx")}
# Bytes per idle connection: lower is better, so nginx is the best peer.
IDLE = {"veskara-server": 400, "nginx": 500, "lighttpd": 800}
IDLE_RATIO = "0.80× (nginx)"
ABOUT = {"kind": "about", "date": "2026-12-17 09:30:00 UTC",
         "revision": "4095576"}


def results_records():
    records = [ABOUT]
    for scenario, checked, servers, _, _ in SCENARIOS:
        for server, rounds in servers.items():
            records.append(check_record(
                scenario, server, (scenario, server) not in ANSWERED_WRONGLY))
            if rounds == "failed":
                records.append(run_record(scenario, server, 1, checked, None))
            else:
                records += [run_record(scenario, server, i + 1, checked, r)
                            for i, r in enumerate(rounds)]
    records += [idle_record(s, b) for s, b in IDLE.items()]
    return records


def report(records, *options):
    """Runs the report command on the records; returns the Markdown and the
    chart's text, or None when it drew none."""
    with tempfile.TemporaryDirectory() as tmp:
        results = os.path.join(tmp, "results.jsonl")
        chart = os.path.join(tmp, "peers.svg")
        with open(results, "w") as f:
            f.writelines(json.dumps(r) + "\n" for r in records)
        markdown = subprocess.run(
            [sys.executable, HELPER, "report", results, "--servers",
             SERVERS, "--chart", chart, *options],
            check=True, capture_output=True, text=True).stdout
        if not os.path.exists(chart):
            return markdown, None
        with open(chart, encoding="utf-8") as f:
            return markdown, f.read()


def chart_rows(svg):
    """The chart's rows as (name, {bar kind: (value label, bar width in
    units of the distance from a bar's start to the 1.0× line, or None
    where no bar is drawn)})."""
    root = ET.fromstring(svg.encode())
    one = float(root.find(f"{SVG}line[@class='one']").get("x1"))
    rows = []
    for g in root.iter(f"{SVG}g"):
        if g.get("class") != "row":
            continue
        bars = {}
        for text in g.findall(f"{SVG}text"):
            kind, _, key = text.get("class").partition(" ")
            if kind == "value":
                bars[key] = (text.text, None)
        for rect in g.findall(f"{SVG}rect"):
            key = rect.get("class").split()[1]
            start = float(rect.get("x"))
            bars[key] = (bars[key][0],
                         float(rect.get("width")) / (one - start))
        rows.append((g.find(f"{SVG}text[@class='name']").text, bars))
    return root, rows


def table_row(markdown, first):
    """The cells of the first Markdown table row whose first cell starts
    with `first`."""
    line = next(line for line in markdown.splitlines()
                if line.startswith(f"| {first}"))
    return [cell.strip() for cell in line.strip("|").split("|")]


class OverviewTest(unittest.TestCase):
    def test_chart_and_table_give_each_scenario_its_ratios(self):
        markdown, svg = report(results_records(), "--chart-link",
                               "peers.svg")
        root, rows = chart_rows(svg)
        title = root.find(f"{SVG}text").text
        self.assertIn(ABOUT["date"], title)
        self.assertIn(f"git {ABOUT['revision']}", title)

        want = [(name + ("" if checked else " (MB/s)"),
                 {"throughput": throughput, "per_cpu": per_cpu})
                for name, checked, _, throughput, per_cpu in SCENARIOS]
        want.append(("idle", {"idle": IDLE_RATIO}))
        self.assertEqual([name for name, _ in rows],
                         [name for name, _ in want])
        for (name, bars), (_, wanted) in zip(rows, want):
            self.assertEqual(set(bars), set(wanted), name)
            for key, label in wanted.items():
                text, width = bars[key]
                with self.subTest(row=name, bar=key):
                    if label is None:
                        self.assertEqual(text, "no ratio")
                        self.assertIsNone(width)
                    else:
                        self.assertEqual(text, label)
                        ratio = float(label.split("×")[0])
                        self.assertAlmostEqual(width, ratio, delta=0.002)
        self.assertIn("lower is better", "".join(root.itertext()))

        # The table above the scenarios gives the same ratios, and the
        # scenarios' own "/ best peer" rows agree with it: their columns are
        # req/s, per CPU-s, MB/s and p99.
        for name, bars in want:
            self.assertEqual(table_row(markdown, name)[1:],
                             [label or "—" for label in bars.values()]
                             + [""] * (2 - len(bars)))
        for name, checked, _, throughput, per_cpu in SCENARIOS:
            section = markdown.split(f"### {name}:")[1]
            row = table_row(section, "**veskara-server / best peer**")
            self.assertEqual(row[1 if checked else 3], throughput or "—")
            self.assertEqual(row[2], per_cpu or "—")
        self.assertIn("![the overview as a chart](peers.svg)", markdown)

        # The same results draw the same bytes.
        self.assertEqual(report(results_records())[1], svg)

    def test_run_without_peers_idle_or_date(self):
        # As `peers.sh --servers veskara-server --scenarios small` leaves
        # them, and as kept results from before the run's date was
        # recorded.
        records = [check_record("small", "veskara-server"),
                   run_record("small", "veskara-server", 1, True,
                              (3000, 0.5, None))]
        markdown, svg = report(records)
        root, rows = chart_rows(svg)
        self.assertEqual(root.find(f"{SVG}text").text,
                         "veskara-server / best peer")
        self.assertEqual(rows, [("small", {"throughput": ("no ratio", None),
                                           "per_cpu": ("no ratio", None)})])
        self.assertNotIn("lower is better", "".join(root.itertext()))
        self.assertEqual(table_row(markdown, "small"), ["small", "—", "—"])
        self.assertNotIn("![", markdown)


# What `strace -c -f -p PID` writes to its standard error when ^C stops it:
# its own messages, then the table, whose errors column is blank where a
# call never failed and whose last column runs past its dashes for a long
# name.
STRACE_SUMMARY = """\
strace: Process 123 attached with 3 threads
strace: Process 123 detached
strace: Process 125 detached
strace: Process 126 detached
% time     seconds  usecs/call     calls    errors syscall
------ ----------- ----------- --------- --------- ----------------
 61.02    0.412345          20     20012           io_uring_enter
 14.51    0.098043           4     20000           newfstatat
 13.87    0.093712           4     20000       812 openat
 10.59    0.071555           3     19188           close
  0.01    0.000052          52         1           sched_setaffinity
------ ----------- ----------- --------- --------- ----------------
100.00    0.675707           8     79201       812 total
"""
STRACE_CALLS = {"io_uring_enter": (20012, 0), "newfstatat": (20000, 0),
                "openat": (20000, 812), "close": (19188, 0),
                "sched_setaffinity": (1, 0)}


def strace_record(scenario, server, round_, requests, calls):
    """A run under strace of `requests` responses, the system calls
    {name: count}, or None for a run that failed."""
    if calls is None:
        record = run_record(scenario, server, round_, True, None)
        record["failed"] = "strace printed no summary"
    else:
        record = run_record(scenario, server, round_, True,
                            (requests, 1.0, None))
        record.update(syscalls=calls, syscall_errors={},
                      syscalls_total=sum(calls.values()),
                      syscall_errors_total=0)
    record["strace"] = True
    return record


EACH_FILE = {"openat": 1000, "newfstatat": 1000, "close": 1000,
             "sendfile": 1000}
# Scenario, each server's rounds (system calls of 1,000 responses, or None
# for a failed run) and the cell of the table the report must give. brk in
# one round only is 0 in the others' medians: it ranks last whatever its one
# count.
SYSCALL_RUNS = [
    ("small", {
        "veskara-server": [
            dict(EACH_FILE, io_uring_enter=100, read=20, futex=6, madvise=4,
                 mmap=2),
            dict(EACH_FILE, io_uring_enter=140, read=30, futex=8, madvise=2,
                 mmap=2, brk=5000),
            dict(EACH_FILE, io_uring_enter=120, read=10, futex=4, madvise=6,
                 mmap=3)],
        "nginx": [{"writev": 3000}, None, {"writev": 3100}],
        "lighttpd": [{"writev": 4500}]},
     {"veskara-server": "4.14 (4.13–9.18)",
      "nginx": "3.05 (3.00–3.10); 1 run(s) failed", "lighttpd": "4.50",
      "h2o": "—"}),
    ("many", {
        "veskara-server": [{"openat": 1000, "close": 1000, "writev": 2000}],
        "nginx": [None],
        "lighttpd": [{"writev": 9000}]},
     {"veskara-server": "4.00",
      "nginx": "every run failed: strace printed no summary",
      "lighttpd": "left out: status 500, wanted 200", "h2o": "—"}),
    ("close", {"veskara-server": [None], "nginx": [{"close": 6000}]},
     {"veskara-server": "every run failed: strace printed no summary",
      "nginx": "6.00", "lighttpd": "—", "h2o": "—"}),
]
# veskara-server's eight most frequent calls per request where its runs
# went through; ties in name order.
SUBJECT_TOP = {
    "small": "close 1.00, newfstatat 1.00, openat 1.00, sendfile 1.00, "
             "io_uring_enter 0.12, read 0.02, futex 0.01, madvise 0.00",
    "many": "writev 2.00, close 1.00, openat 1.00",
}


class SyscallsTest(unittest.TestCase):
    def test_strace_summary(self):
        # Where the table has nothing to read, nothing is made up.
        messages_only = "\n".join(STRACE_SUMMARY.splitlines()[:4]) + "\n"
        # strace before 5.x left usecs/call blank on the total row, so only
        # the columns tell the calls from the errors there.
        old_total = STRACE_SUMMARY.replace(
            "100.00    0.675707           8     79201       812 total",
            "100.00    0.675707                 79201       812 total")
        cases = [
            ("after strace's own messages", STRACE_SUMMARY,
             (STRACE_CALLS, (79201, 812))),
            ("total without usecs/call", old_total,
             (STRACE_CALLS, (79201, 812))),
            ("no table", messages_only, None),
            ("nothing at all", "", None),
        ]
        for name, text, want in cases:
            with self.subTest(name):
                self.assertEqual(peers_report.parse_strace_summary(text), want)

    def test_table_per_request_in_place_of_throughput(self):
        records = [ABOUT]
        for scenario, servers, _ in SYSCALL_RUNS:
            for server, rounds in servers.items():
                records.append(check_record(scenario, server,
                                            (scenario, server)
                                            != ("many", "lighttpd")))
                records += [strace_record(scenario, server, i + 1, 1000,
                                          calls)
                            for i, calls in enumerate(rounds)]
        markdown, svg = report(records)

        self.assertEqual(table_row(markdown, "scenario"),
                         ["scenario"] + SERVERS.split(","))
        for scenario, _, cells in SYSCALL_RUNS:
            with self.subTest(scenario):
                self.assertEqual(table_row(markdown, scenario),
                                 [scenario] + [cells[s]
                                               for s in SERVERS.split(",")])
        top = dict(line[2:].split(": ", 1) for line in markdown.splitlines()
                   if line.startswith("- "))
        self.assertEqual(top, SUBJECT_TOP)
        # Figures slowed down by strace must not pass for throughput.
        self.assertIsNone(svg)
        for word in ("req/s", "MB/s", "overview", "best peer"):
            self.assertNotIn(word, markdown)


if __name__ == "__main__":
    unittest.main()
