"""The overview that `peers_report.py report` gives of a bench/peers.sh run:
the table at the top of the report and the SVG chart, made from synthetic
results in the records' own format.

  python3 -m unittest bench/test_peers_report.py
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

HELPER = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                      "peers_report.py")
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
    chart's text."""
    with tempfile.TemporaryDirectory() as tmp:
        results = os.path.join(tmp, "results.jsonl")
        chart = os.path.join(tmp, "peers.svg")
        with open(results, "w") as f:
            f.writelines(json.dumps(r) + "\n" for r in records)
        markdown = subprocess.run(
            [sys.executable, HELPER, "report", results, "--servers",
             SERVERS, "--chart", chart, *options],
            check=True, capture_output=True, text=True).stdout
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


if __name__ == "__main__":
    unittest.main()
