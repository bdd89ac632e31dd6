#!/usr/bin/python3
"""Turns the figures bench/tunnel collected into tunnel.md, tunnel.json and throughput.png."""

import argparse
import json
import os
import subprocess
import sys

PACKET_RATE = 512000  # one packet of 10240 payload bytes per 20 ms, per direction, at pace 1
PLOT_BIN = 0.5
GATEWAYS = ("gw-alice", "gw-bob")
DIRS = ("up", "down", "both")
WAYS = (("up", "A→B"), ("down", "B→A"), ("both", "A→B"), ("both", "B→A"))
WAY_NAMES = {("up", "A→B"): "A→B alone", ("down", "B→A"): "B→A alone",
             ("both", "A→B"): "both at once, A→B", ("both", "B→A"): "both at once, B→A"}
PROCESSES = (("gw-alice", "pontra alice"), ("gw-bob", "pontra bob"), ("skypesim", "skypesim"),
             ("xm-alice", "xmppmessenger alice"), ("xm-bob", "xmppmessenger bob"),
             ("prosody", "Prosody"), ("relay-a", "socat A"), ("relay-b", "socat B"))
# The figures before this round of work (the run of 2026-12-19, commit 7017999; the default
# settings were pace 1 then, the pace-16 figures are given for the default row), for the user's
# view.
BEFORE_CHECKOUT = {"sim-p1": 33.6, "sim-default": 2.4, "relay": 2.3}
BEFORE_ECHO = {"sim-p1": (176.03, 80.01), "sim-default": (10.17, 5.04), "relay": (0.28, 0.13)}


def read_lines(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def read_keyed(path, sep="="):
    info = {}
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            for line in f:
                key, _, value = line.rstrip("\n").partition(sep)
                info[key] = value
    return info


def read_cpu(path):
    """{(label, snapshot): (uptime_s, ticks, vmhwm_kb)}"""
    cpu = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            label, snap, now, ticks, hwm = line.split()
            cpu[(label, snap)] = (float(now), int(ticks), int(hwm))
    return cpu


def read_rows(path):
    rows = []
    keys = ("id", "group", "kind", "pace", "seconds", "title", "procs", "transport", "note")
    with open(path, encoding="utf-8") as f:
        for line in f:
            row = dict(zip(keys, line.rstrip("\n").split("\t")))
            row["pace"] = int(row["pace"])
            row["seconds"] = int(row["seconds"])
            row["procs"] = [p for p in row["procs"].split(",") if p]
            row["ceiling"] = row["pace"] * PACKET_RATE if row["kind"] != "relay" else None
            rows.append(row)
    return rows


class Run:
    """One bulk transfer: what each receiver counted."""

    def __init__(self, lines, direction, seconds):
        self.seconds = seconds
        self.client = next((l for l in lines if l.get("role") == "client"), {})
        sink = next((l for l in lines if l.get("role") == "sink"), {})
        self.receivers = {}  # "A→B" / "B→A" -> line with bins
        if direction in ("up", "both"):
            self.receivers["A→B"] = sink
        if direction in ("down", "both"):
            self.receivers["B→A"] = self.client

    def rate(self, way):
        """Bytes per second over the first `seconds` after the receiver's first byte."""
        line = self.receivers.get(way) or {}
        bins = line.get("bins") or []
        n = int(round(self.seconds / line.get("bin", 0.1)))
        if len(bins) < n:
            return None  # the stream ended early: no steady figure
        return sum(bins[:n]) / self.seconds

    def total_bytes(self):
        return sum(line.get("bytes", 0) for line in self.receivers.values())

    def errors(self):
        found = []
        for way, line in self.receivers.items():
            if not line:
                found.append("%s: no receiver result" % way)
            elif line.get("error"):
                found.append("%s: %s" % (way, line["error"]))
            elif self.rate(way) is None:
                found.append("%s: the stream ended %.1f s after its first byte" % (
                    way, len(line.get("bins") or []) * line.get("bin", 0.1)))
        return found

    def plot_bin(self, way):
        """PLOT_BIN, or longer where a bin would hold fewer than about three packets."""
        line = self.receivers.get(way) or {}
        bins = line.get("bins") or []
        rate = sum(bins) / (len(bins) * line.get("bin", 0.1)) if bins else 0
        if rate <= 0 or rate * PLOT_BIN >= 3 * 10240:
            return PLOT_BIN
        return float(min(10, max(1, round(3 * 10240 / rate))))

    def series(self, way):
        line = self.receivers.get(way) or {}
        bins = line.get("bins") or []
        width = self.plot_bin(way)
        step = max(1, int(round(width / line.get("bin", 0.1))))
        return [(i * line.get("bin", 0.1), sum(bins[i:i + step]) / width)
                for i in range(0, len(bins) - step + 1, step)]


def fmt(value, pattern, missing="—"):
    return missing if value is None else pattern % value


def rate_text(b):
    if b is None:
        return "—"
    if b >= 1e8:
        return "%.0f MB/s" % (b / 1e6)
    if b >= 1e6:
        return "%.2f MB/s" % (b / 1e6)
    if b >= 1e4:
        return "%.0f kB/s" % (b / 1e3)
    return "%.1f kB/s" % (b / 1e3)


class Report:
    def __init__(self, data):
        self.d = data
        self.machine = read_keyed(os.path.join(data, "machine.txt"))
        self.cpu = read_cpu(os.path.join(data, "cpu.txt"))
        self.clk = float(self.machine.get("clk_tck", "100"))
        self.rows = read_rows(os.path.join(data, "rows.tsv"))
        self.byid = {r["id"]: r for r in self.rows}
        self.runs = {}
        self.lat = {}
        self.problems = []
        for r in self.rows:
            if r["note"]:
                continue
            for dr in DIRS:
                self.runs[(r["id"], dr)] = Run(self.lines("%s-%s" % (r["id"], dr)), dr, r["seconds"])
                self.problems += ["%s %s: %s" % (r["id"], dr, e)
                                  for e in self.runs[(r["id"], dr)].errors()]
            for what in ("latency", "back-to-back"):
                l = next(iter(self.lines("%s-%s" % (r["id"], what))), None)
                if l is None:
                    continue
                self.lat[(r["id"], what)] = l
                if l.get("errors"):
                    self.problems.append("%s %s: %d of %d connections failed (first: %s)" % (
                        r["id"], what, len(l["errors"]), l.get("count", 0), l["errors"][0]))
        self.echo = [(k, v, next(iter(self.lines("%s-echo" % k)), {}))
                     for k, v in read_keyed(os.path.join(data, "echo.tsv"), "\t").items()]
        self.checkout = []
        for k, v in read_keyed(os.path.join(data, "checkout.tsv"), "\t").items():
            result = next(iter(self.lines("%s-checkout" % k, ".json")), None)
            self.checkout.append((k, v, result or {"error": "no result", "files": 0}))
        self.tree = read_lines(os.path.join(data, "tree.json"))
        self.figures = {"machine": self.machine, "packet_rate_bytes_per_s": PACKET_RATE,
                        "rows": {}, "echo": {}, "checkout": {}, "peak_rss_kb": {},
                        "idle_cpu_percent": {}, "hex_bench": [], "aims": [],
                        "problems": self.problems}
        self.md = []

    def lines(self, name, ext=".jsonl"):
        return read_lines(os.path.join(self.d, name + ext))

    def rate(self, row_id, direction, way):
        run = self.runs.get((row_id, direction))
        return run.rate(way) if run else None

    def cpu_ms(self, label, start, end):
        a = self.cpu.get((label, start))
        b = self.cpu.get((label, end))
        if a is None or b is None:
            return None, None
        return (b[1] - a[1]) / self.clk, b[0] - a[0]

    def cpu_per_mb(self, row_id, label, directions=DIRS):
        """ms of CPU per 10^6 bytes received over the given transfers; None if one is missing."""
        used_sum, moved_sum = 0.0, 0
        for dr in directions:
            used, _ = self.cpu_ms(label, "%s-%s-start" % (row_id, dr), "%s-%s-end" % (row_id, dr))
            run = self.runs.get((row_id, dr))
            if used is None or run is None or not run.total_bytes():
                return None
            used_sum += used
            moved_sum += run.total_bytes()
        return 1000 * used_sum / (moved_sum / 1e6)

    # ------------------------------------------------------------------ sections
    def header(self):
        m = self.machine
        self.md += [
            "# Tunnel benchmark", "",
            "Written by `bench/tunnel --rows %s` on %s. Machine: %s, %s cores, %s, Linux %s, %s; "
            "commit %s, build %s%s." % (
                m.get("rows"), m.get("date"), m.get("cpu"), m.get("cores"), m.get("memory"),
                m.get("kernel"), m.get("os"), m.get("commit"),
                m.get("build") or "RelWithDebInfo (the default)",
                ", gateways with their trace console" if m.get("trace") == "1" else ""), "",
            "Load average (1, 5, 15 min): %s." % m.get("load"), "",
            self.path_text(), "", "MB = 10⁶ bytes, kB = 10³ bytes.", ""]

    def path_text(self):
        kinds = {r["kind"] for r in self.rows} | ({"tunnel"} if self.echo or self.checkout else set())
        text = ("Path: a client in host A connects to 127.0.0.1:2401; the service in host B is on "
                "127.0.0.1:2401.")
        if "tunnel" in kinds:
            text += (" *skypesim* rows: client-mode pontra in A, skypesim, server-mode pontra in B "
                     "(both offscreen), `PACKETSPERTICK` (the pace) in both gateways' settings; "
                     "*default settings*: settings that name no pace, as a new user's.")
            if "sim-before-p16" in self.byid:
                text += (" *Before*: the gateways of the build given with `--before` (the tree "
                         "before this round), at pace 16, in the same run.")
        if "xmpp" in kinds:
            text += (" *XMPP* rows: the same gateways at pace %s, each beside its xmppmessenger, "
                     "the two signed in to one Prosody in host C (linked to A and B by veth)." %
                     self.machine.get("xmpp_pace"))
        text += (" *Plain relay*: socat in A → Unix socket → socat in B, the reference. Ceiling "
                 "of one tunnelled connection: pace × %d B/s per direction (pace packets of "
                 "10240 bytes every 20 ms)." % PACKET_RATE)
        return text

    def throughput(self):
        if not self.runs:
            return
        self.md += ["## Bulk throughput (one connection)", "",
                    "Rate = bytes the receiver got in the first N s after its first byte, divided "
                    "by N (N = the row's transfer length); % of the row's ceiling in brackets.",
                    "",
                    "| row | s | ceiling | A→B alone | B→A alone | both at once, A→B | "
                    "both at once, B→A |",
                    "|---|---:|---:|---:|---:|---:|---:|"]
        for r in self.rows:
            if r["group"] not in ("pace", "xmpp"):
                continue
            entry = {"title": r["title"], "pace": r["pace"], "ceiling": r["ceiling"],
                     "transport": r["transport"], "note": r["note"], "seconds": r["seconds"]}
            self.figures["rows"][r["id"]] = entry
            if r["note"]:
                self.md.append("| %s | | %s | %s | | | |" % (r["title"], rate_text(r["ceiling"]),
                                                           r["note"]))
                continue
            cells = []
            for dr, way in WAYS:
                v = self.rate(r["id"], dr, way)
                entry["%s %s" % (dr, way)] = v
                cell = rate_text(v)
                if v is not None and r["ceiling"]:
                    cell += " (%.0f %%)" % (100.0 * v / r["ceiling"])
                cells.append(cell)
            self.md.append("| %s | %d | %s | %s |" % (r["title"], r["seconds"],
                                                      rate_text(r["ceiling"]), " | ".join(cells)))
        self.md.append("")
        paced = [r for r in self.rows if r["kind"] == "tunnel" and r["pace"] > 1 and not r["note"]]
        for r in paced:
            best = max((self.rate(r["id"], dr, w) or 0) for dr, w in WAYS)
            if best <= 1.02 * PACKET_RATE:
                self.problems.append("%s: no figure above %d B/s: the gateways may not take "
                                     "PACKETSPERTICK" % (r["id"], PACKET_RATE))

    def latency(self):
        if not self.lat:
            return
        pause = float(self.machine.get("pause", "0.25"))
        quick = float(self.machine.get("quick_pause", "0.05"))
        self.md += [
            "## Connection latency (%s connections, one after another)" % self.machine.get("count"),
            "",
            "From the connect in A to the first byte echoed back from B; a random %.2f to %.2f s "
            "between connections, so that they meet the 20 ms clocks at every phase. Back to back: "
            "%.3f to %.3f s between connections. *Failed*: no echo came." % (
                0.5 * pause, 1.5 * pause, 0.5 * quick, 1.5 * quick), "",
            "| row | median ms | 95th percentile ms | min ms | max ms | failed |",
            "|---|---:|---:|---:|---:|---:|"]
        for r in self.rows:
            for what, suffix in (("latency", ""), ("back-to-back", ", back to back")):
                l = self.lat.get((r["id"], what))
                if l is None:
                    continue
                times = [1000 * t for t in l.get("times", [])]
                med = 1000 * l["median"] if "median" in l else None
                p95 = 1000 * l["p95"] if "p95" in l else None
                self.figures["rows"].setdefault(r["id"], {})["latency_ms" if not suffix else
                                                             "back_to_back_ms"] = {
                    "median": med, "p95": p95, "failed": len(l.get("errors", []))}
                self.md.append("| %s%s | %s | %s | %s | %s | %d |" % (
                    r["title"], suffix, fmt(med, "%.1f"), fmt(p95, "%.1f"),
                    fmt(min(times) if times else None, "%.1f"),
                    fmt(max(times) if times else None, "%.1f"), len(l.get("errors", []))))
        self.md.append("")

    def cpu_table(self):
        rows = [r for r in self.rows if not r["note"] and (r["id"], "up") in self.runs]
        if not rows:
            return
        used = [(label, name) for label, name in PROCESSES
                if any(label in r["procs"] for r in rows)]
        self.md += ["## CPU per megabyte carried (ms of CPU per 10⁶ bytes)", "",
                    "User + system time from /proc/PID/stat (children included) over the row's "
                    "three transfers, divided by the bytes the receivers got (both directions for "
                    "\"both at once\"). /proc counts CPU in ticks of %s s." % (1 / self.clk), "",
                    "| row | %s |" % " | ".join(name for _, name in used),
                    "|---|%s|" % "|".join("---:" for _ in used)]
        for r in rows:
            cells = []
            for label, _ in used:
                v = self.cpu_per_mb(r["id"], label) if label in r["procs"] else None
                if label in r["procs"]:
                    per = {dr: self.cpu_per_mb(r["id"], label, (dr,)) for dr in DIRS}
                    per["all"] = v
                    self.figures["rows"].setdefault(r["id"], {}).setdefault(
                        "cpu_ms_per_mb", {})[label] = per
                cells.append(fmt(v, "%.2f"))
            self.md.append("| %s | %s |" % (r["title"], " | ".join(cells)))
        self.md.append("")
        detail = [r for r in rows if r["id"] in ("sim-p1", "relay")]
        if detail:
            self.md += ["Each transfer alone, pace 1 and the relay:", "",
                        "| process | A→B alone | B→A alone | both at once |", "|---|---:|---:|---:|"]
            for r in detail:
                for label, name in used:
                    if label not in r["procs"]:
                        continue
                    self.md.append("| %s, %s | %s |" % (r["title"], name, " | ".join(
                        fmt(self.cpu_per_mb(r["id"], label, (dr,)), "%.2f") for dr in DIRS)))
            self.md.append("")

    def transports(self):
        xr = [r for r in self.rows if r["group"] == "xmpp"]
        if not xr:
            return
        self.md += ["## XMPP rows: the transport used", "",
                    "Read from the messengers' log lines for each bytestream opened or taken; a "
                    "row's figures are shown only when every stream used the transport it names.",
                    "*Drained*: after each transfer the next waits until neither messenger "
                    "holds a message of the stream (what a slow server still carries would "
                    "otherwise hold up the next connection on the same stream); seconds waited "
                    "after the three transfers.",
                    "", "| row | transport | drained after, s | figures |", "|---|---|---|---|"]
        drains = {}
        path = os.path.join(self.d, "drain.tsv")
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                for line in f:
                    k, _, v = line.rstrip("\n").partition("\t")
                    drains.setdefault(k, []).append(v)
        for r in xr:
            self.figures["rows"].setdefault(r["id"], {})["drained_after_s"] = [
                int(v) for v in drains.get(r["id"], [])]
            self.md.append("| %s | %s | %s | %s |" % (r["title"], r["transport"] or "—",
                                                      ", ".join(drains.get(r["id"], [])) or "—",
                                                      r["note"] or "shown above"))
        self.md.append("")

    def user_view(self):
        if not self.checkout and not self.echo:
            return
        self.md += ["## The user's view", ""]
        if self.checkout:
            t = self.tree[0] if self.tree else {}
            self.md += [
                "`cvs -z0 checkout` of a tree of %s files (%s binary), %s bytes, in folders up to "
                "four levels deep (bench/tunnel.d/make_tree.py, seeded), from a cvs pserver in B; "
                "timed from the start of the command to its end, less the wait for the clock's "
                "next second with which cvs ends a checkout (up to 1 s whatever the path; "
                "measured with strace), then compared with the tree file by file. *Before*: the "
                "figure measured before this round." % (
                    t.get("files", "?"), t.get("binary_files", "?"), t.get("bytes", "?")), "",
                "| path | seconds | MB/s | files | identical | before, s |",
                "|---|---:|---:|---:|---|---:|"]
            for k, title, c in self.checkout:
                s = c.get("seconds")
                ok = c.get("identical")
                self.figures["checkout"][k] = c
                if c.get("error"):
                    self.problems.append("%s checkout: %s" % (k, c["error"]))
                self.md.append("| %s | %s | %s | %s | %s | %s |" % (
                    title, fmt(s, "%.1f"),
                    fmt(c.get("bytes", 0) / s / 1e6 if s and ok else None, "%.2f"),
                    c.get("files", 0), "yes" if ok else "**no**",
                    fmt(BEFORE_CHECKOUT.get(k), "%.1f")))
            self.md.append("")
        if self.echo:
            self.md += [
                "Request/response on one connection: %s requests of 10 bytes, each sent when the "
                "answer to the one before has come back." % self.machine.get("exchanges"), "",
                "| path | all exchanges, s | median ms | 95th percentile ms | min ms | max ms | "
                "before: s, median ms |", "|---|---:|---:|---:|---:|---:|---:|"]
            for k, title, e in self.echo:
                times = [1000 * t for t in e.get("times", [])]
                med = 1000 * e["median"] if "median" in e else None
                p95 = 1000 * e["p95"] if "p95" in e else None
                self.figures["echo"][k] = {"seconds": e.get("seconds"), "median_ms": med,
                                           "p95_ms": p95, "exchanges": len(times),
                                           "error": e.get("error", "")}
                if e.get("error"):
                    self.problems.append("%s echo: %s" % (k, e["error"]))
                before = BEFORE_ECHO.get(k)
                self.md.append("| %s | %s | %s | %s | %s | %s | %s |" % (
                    title, fmt(e.get("seconds"), "%.2f"), fmt(med, "%.2f"), fmt(p95, "%.2f"),
                    fmt(min(times) if times else None, "%.2f"),
                    fmt(max(times) if times else None, "%.2f"),
                    "—" if not before else "%.1f, %s" % (before[0], fmt(before[1], "%.0f"))))
            self.md.append("")

    def memory_idle(self):
        if ("gw-alice", "idle-start") not in self.cpu:
            return
        self.md += ["## Peak resident memory and idle cost (pace 1)", "",
                    "Idle: the gate open, no connection, for %s s." % self.machine.get("idle"), "",
                    "| process | peak resident (VmHWM) MiB | idle CPU, % of one core |",
                    "|---|---:|---:|"]
        rows = (("sim-p1-final", "gw-alice", "pontra, alice (client mode)"),
                ("sim-p1-final", "gw-bob", "pontra, bob (server mode)"),
                ("sim-p1-final", "skypesim", "skypesim"),
                ("relay-final", "relay-a", "socat in A (plain relay)"),
                ("relay-final", "relay-b", "socat in B (plain relay)"),
                ("sim-p1-final", "service", "the benchmark service (Python)"))
        for snap, label, name in rows:
            final = self.cpu.get((label, snap))
            used, wall = self.cpu_ms(label, "idle-start", "idle-end")
            idle = 100 * used / wall if used is not None and wall else None
            self.figures["peak_rss_kb"][label] = final[2] if final else None
            shown = label in GATEWAYS + ("skypesim",)
            if shown:
                self.figures["idle_cpu_percent"][label] = idle
            self.md.append("| %s | %s | %s |" % (name, fmt(final[2] / 1024 if final else None,
                                                          "%.1f"),
                                                 fmt(idle if shown else None, "%.2f %%")))
        self.md += ["", "socat forks one child per connection; the figure is of the listening "
                    "parent.", ""]

    def hex_codec(self):
        path = os.path.join(self.d, "hex_bench.json")
        if not os.path.exists(path):
            return
        with open(path, encoding="utf-8") as f:
            bench = json.load(f).get("benchmarks", [])
        self.md += ["## Hex codec (hex_bench, one packet of 10280 bytes)", "",
                    "| benchmark | MB/s (10⁶ bytes of packet) | µs per packet | × memcpy time |",
                    "|---|---:|---:|---:|"]
        memcpy = next((b for b in bench if b["name"] == "BM_Memcpy"), None)
        for b in bench:
            unit = {"ns": 1e-3, "us": 1.0, "ms": 1e3}.get(b.get("time_unit", "ns"), 1e-3)
            us = b["real_time"] * unit
            ratio = b["real_time"] / memcpy["real_time"] if memcpy else None
            self.figures["hex_bench"].append({"name": b["name"], "bytes_per_second":
                                              b.get("bytes_per_second"), "us_per_packet": us})
            self.md.append("| %s | %.0f | %.3f | %s |" % (
                b["name"], b.get("bytes_per_second", 0) / 1e6, us, fmt(ratio, "%.1f")))
        self.md.append("")

    # ------------------------------------------------------------------ aims
    def aims(self):
        out = ["## Aims", "", "| aim | figure | met |", "|---|---|---|"]

        def aim(text, value, good, pattern, verdict=None):
            met = "—" if value is None else ("yes" if good(value) else "**no**")
            if verdict is not None and value is not None:
                met = verdict
            out.append("| %s | %s | %s |" % (text, fmt(value, pattern), met))
            self.figures["aims"].append({"aim": text, "figure": value,
                                         "met": None if value is None else met == "yes"})

        if "sim-p16" in self.byid:
            for dr, way in WAYS:
                v = self.rate("sim-p16", dr, way)
                aim("skypesim pace 16, %s ≥ 6 MB/s" % WAY_NAMES[(dr, way)],
                    None if v is None else v / 1e6, lambda x: x >= 6, "%.2f MB/s")
        co = {k: c for k, _, c in self.checkout}
        if "sim-default" in co:
            c = co["sim-default"]
            aim("checkout of the 16 MB tree at default settings < 6 s",
                c.get("seconds") if c.get("identical") else None, lambda x: x < 6, "%.1f s")
        ec = {k: e for k, _, e in self.echo}

        def echo_ms(k):
            e = ec.get(k, {})
            return 1000 * e["median"] if "median" in e and not e.get("error") else None
        if "sim-default" in ec:
            aim("10-byte echo at default settings, median round trip ≤ 2 ms",
                echo_ms("sim-default"), lambda x: x <= 2, "%.2f ms")
        if "sim-p1" in ec:
            aim("10-byte echo at pace 1, median round trip ≤ 80 ms", echo_ms("sim-p1"),
                lambda x: x <= 80.05, "%.2f ms")
        l = self.lat.get(("sim-default", "latency"), {})
        if l:
            aim("default settings, median connect → first echoed byte ≤ 5 ms",
                1000 * l["median"] if "median" in l else None, lambda x: x <= 5, "%.1f ms")
        if "sim-p64" in self.byid:
            for dr, way in WAYS[:2]:
                v = self.rate("sim-p64", dr, way)
                aim("pace 64, %s ≥ 90 %% of its ceiling" % WAY_NAMES[(dr, way)],
                    None if v is None else 100.0 * v / (64 * PACKET_RATE), lambda x: x >= 90,
                    "%.0f %%")
        if "sim-default" in self.byid and "sim-before-p16" in self.byid:
            relay = [self.cpu_per_mb("relay", r) for r in ("relay-a", "relay-b")]
            for g in GATEWAYS:
                now, then = self.cpu_per_mb("sim-default", g), self.cpu_per_mb("sim-before-p16", g)
                aim("%s CPU per MB at default settings no more than before at pace 16 (%s ms; "
                    "the relay: %s ms)" % (g, fmt(then, "%.2f"), " / ".join(
                        fmt(r, "%.2f") for r in relay)),
                    None if now is None or then is None else now,
                    lambda x, then=then: x <= then, "%.2f ms")
            now, then = (self.cpu_per_mb(r, "skypesim") for r in ("sim-default", "sim-before-p16"))
            aim("skypesim CPU per MB at default settings, beside %s ms before at pace 16" %
                fmt(then, "%.2f"), now, lambda x: True, "%.2f ms", verdict="shown")
        xp = self.byid.get("xmpp-proxy-debian")
        same = "sim-p%d" % xp["pace"] if xp else None
        if xp:
            for dr, way in WAYS:
                v = None if xp["note"] else self.rate(xp["id"], dr, way)
                ref = self.rate(same, dr, way) if same in self.byid else None
                share = 100.0 * v / ref if v is not None and ref else None
                aim("SOCKS5 via proxy65, Debian's limits, %s ≥ 90 %% of skypesim at pace %d" % (
                    WAY_NAMES[(dr, way)], xp["pace"]), share, lambda x: x >= 90, "%.0f %%")
            if xp["note"]:
                out.append("| (SOCKS5 via proxy65: %s) | | |" % xp["note"])
        ib = self.byid.get("xmpp-ibb-debian")
        if ib:
            v = None if ib["note"] else self.rate(ib["id"], "up", "A→B")
            aim("IBB with Debian's limits, A→B alone: shown as it is",
                None if v is None else v / 1e3, lambda x: True, "%.1f kB/s", verdict="shown")
        if "sim-p1" in self.byid:
            for dr, way in WAYS:
                v = self.rate("sim-p1", dr, way)
                limit = 95 if dr != "both" else 90
                aim("pace 1, %s ≥ %d %% of 512,000 B/s" % (WAY_NAMES[(dr, way)], limit),
                    None if v is None else 100.0 * v / PACKET_RATE,
                    lambda x, limit=limit: x >= limit, "%.1f %%")
            l = self.lat.get(("sim-p1", "latency"), {})
            aim("pace 1, median connection latency < 100 ms",
                1000 * l["median"] if "median" in l else None, lambda x: x < 100, "%.1f ms")
            for g in GATEWAYS:
                aim("%s idle with the gate open < 1 %% of a core" % g,
                    self.figures["idle_cpu_percent"].get(g), lambda x: x < 1, "%.2f %%")
            for g in GATEWAYS + ("skypesim",):
                limit = 10 if g == "skypesim" else 15
                aim("pace 1, %s < %d ms CPU per MB carried" % (g, limit),
                    self.cpu_per_mb("sim-p1", g), lambda x, limit=limit: x < limit, "%.2f ms")
        if "sim-p1" in self.byid and "sim-p16" in self.byid:
            for g in GATEWAYS + ("skypesim",):
                p1, p16 = self.cpu_per_mb("sim-p1", g), self.cpu_per_mb("sim-p16", g)
                aim("%s CPU per MB at pace 16 no more than at pace 1 (%s ms)" %
                    (g, "—" if p1 is None else "%.2f" % p1),
                    None if p1 is None or p16 is None else p16, lambda x, p1=p1: x <= p1, "%.2f ms")
        if len(out) > 4:
            self.md += out + [""]

    # ------------------------------------------------------------------ all of it
    def write(self, out):
        self.header()
        self.throughput()
        self.latency()
        self.cpu_table()
        self.transports()
        self.user_view()
        self.memory_idle()
        self.hex_codec()
        self.aims()
        if self.problems:
            self.md += ["## Problems seen in this run", ""] + ["- %s" % p for p in self.problems]
            self.md.append("")
        self.md.append("Throughput over time: throughput.png. Every figure also in tunnel.json.")
        os.makedirs(out, exist_ok=True)
        with open(os.path.join(out, "tunnel.md"), "w", encoding="utf-8") as f:
            f.write("\n".join(self.md) + "\n")
        with open(os.path.join(out, "tunnel.json"), "w", encoding="utf-8") as f:
            json.dump(self.figures, f, indent=1, sort_keys=True, ensure_ascii=False)
            f.write("\n")
        self.plot(out)

    def plot(self, out):
        panels = []
        for title, pick in (
                ("Tunnel through skypesim, each pace", lambda r: r["kind"] == "tunnel"),
                ("Tunnel through xmppmessenger and Prosody", lambda r: r["kind"] == "xmpp"),
                ("Plain relay (socat – Unix socket – socat), same path",
                 lambda r: r["kind"] == "relay")):
            parts = []
            for r in self.rows:
                if r["note"] or not pick(r) or (r["id"], "up") not in self.runs:
                    continue
                for dr, way in WAYS:
                    if dr == "both" and r["kind"] != "relay":
                        continue
                    name = os.path.join(self.d, "plot-%s-%s-%s.dat" % (
                        r["id"], dr, "ab" if way == "A→B" else "ba"))
                    with open(name, "w", encoding="utf-8") as f:
                        for t, v in self.runs[(r["id"], dr)].series(way):
                            f.write("%.2f %.0f\n" % (t, max(v, 1)))
                    if os.path.getsize(name) > 0:
                        label = r["title"] if r["kind"] != "relay" else WAY_NAMES[(dr, way)]
                        if r["kind"] != "relay":
                            label += ", " + way
                        width = self.runs[(r["id"], dr)].plot_bin(way)
                        if width != PLOT_BIN:
                            label += " (%.0f s bins)" % width
                        parts.append('"%s" using 1:2 with lines lw 1.5 %s title "%s"' % (
                            name, "dt 1" if way == "A→B" else "dt 3", label))
            paces = sorted({r["pace"] for r in self.rows if pick(r) and r["ceiling"]})
            parts += ['%d with lines dt 2 lc rgb "gray40" title "ceiling, pace %d"' % (
                p * PACKET_RATE, p) for p in paces] if parts else []
            if parts:
                panels.append((title, parts))
        if not panels:
            return
        longest = max(r["seconds"] for r in self.rows) + 5
        lines = ['set terminal pngcairo size 1200,%d font "sans,10"' % (380 * len(panels)),
                 'set output "%s"' % os.path.join(out, "throughput.png"),
                 "set multiplot layout %d,1" % len(panels), "set grid", "set logscale y",
                 'set xlabel "seconds from the receiver\'s first byte"',
                 'set ylabel "bytes per second (%.1f s bins unless named; log)"' % PLOT_BIN,
                 "set key outside right", "set xrange [0:%d]" % longest]
        for title, parts in panels:
            lines += ['set title "%s"' % title, "plot " + ", ".join(parts)]
        lines.append("unset multiplot")
        script = os.path.join(self.d, "throughput.gp")
        with open(script, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        subprocess.run(["gnuplot", script], check=True, timeout=60)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--data", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    Report(args.data).write(args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
