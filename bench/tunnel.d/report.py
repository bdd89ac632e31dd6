#!/usr/bin/python3
"""Turns the figures bench/tunnel collected into tunnel.md, tunnel.json and throughput.png."""

import argparse
import json
import os
import statistics
import subprocess
import sys

CEILING = 512000  # one packet of 10240 payload bytes per 20 ms, per direction
PLOT_BIN = 0.5
GATEWAYS = ("gw-alice", "gw-bob")


def read_lines(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def read_machine(path):
    info = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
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


class Run:
    """One bulk transfer: what each receiver counted."""

    def __init__(self, lines, direction, seconds):
        self.seconds = seconds
        self.client = next((l for l in lines if l.get("role") == "client"), {})
        sink = next((l for l in lines if l.get("role") == "sink"), {})
        self.receivers = {}  # "A->B" / "B->A" -> line with bins
        if direction in ("up", "both"):
            self.receivers["A→B"] = sink
        if direction in ("down", "both"):
            self.receivers["B→A"] = self.client

    def rate(self, way):
        """Bytes per second over the first `seconds` after the receiver's first byte."""
        line = self.receivers[way]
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
        return found

    def series(self, way):
        line = self.receivers[way]
        bins = line.get("bins") or []
        step = max(1, int(round(PLOT_BIN / line.get("bin", 0.1))))
        points = []
        for i in range(0, len(bins) - step + 1, step):
            points.append((i * line.get("bin", 0.1), sum(bins[i:i + step]) / PLOT_BIN))
        return points


def cpu_delta(cpu, label, start, end, clk):
    a = cpu.get((label, start))
    b = cpu.get((label, end))
    if a is None or b is None:
        return None, None
    return (b[1] - a[1]) / clk, b[0] - a[0]


def fmt(value, pattern, missing="—"):
    return missing if value is None else pattern % value


def percent(rate):
    return None if rate is None else 100.0 * rate / CEILING


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--data", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    d = args.data
    machine = read_machine(os.path.join(d, "machine.txt"))
    cpu = read_cpu(os.path.join(d, "cpu.txt"))
    clk = float(machine.get("clk_tck", "100"))
    seconds = int(machine["seconds"])
    paths = ("tunnel", "relay")
    dirs = ("up", "down", "both")
    runs = {(p, r): Run(read_lines(os.path.join(d, "%s-%s.jsonl" % (p, r))), r, seconds)
            for p in paths for r in dirs}
    lat = {p: next(iter(read_lines(os.path.join(d, "%s-latency.jsonl" % p))), {}) for p in paths}
    quick = {p: next(iter(read_lines(os.path.join(d, "%s-back-to-back.jsonl" % p))), {})
             for p in paths}
    problems = []
    for key, run in runs.items():
        problems += ["%s %s: %s" % (key[0], key[1], e) for e in run.errors()]
    for p in paths:
        for what, l in (("latency", lat[p]), ("back-to-back latency", quick[p])):
            if l.get("errors"):
                problems.append("%s %s: %d of %d connections failed (first: %s)" % (
                    p, what, len(l["errors"]), l.get("count", 0), l["errors"][0]))

    figures = {"machine": machine, "ceiling_bytes_per_s": CEILING, "throughput": {}, "latency_ms": {},
               "cpu_ms_per_mb": {}, "peak_rss_kb": {}, "idle_cpu_percent": {}, "hex_bench": [],
               "problems": problems}
    md = []
    md.append("# Tunnel benchmark")
    md.append("")
    md.append("Written by `bench/tunnel` on %s. Machine: %s, %s cores, %s, Linux %s, %s; "
              "commit %s, build %s%s." % (
                  machine.get("date"), machine.get("cpu"), machine.get("cores"),
                  machine.get("memory"), machine.get("kernel"), machine.get("os"),
                  machine.get("commit"), machine.get("build") or "RelWithDebInfo (the default)",
                  ", gateways with their trace console" if machine.get("trace") == "1" else ""))
    md.append("")
    md.append("Load average (1, 5, 15 min): %s." % machine.get("load"))
    md.append("")
    md.append("Path: a client in host A connects to 127.0.0.1:2401; the service in host B is on "
              "127.0.0.1:2401. *Tunnel*: client-mode pontra in A, skypesim, server-mode pontra in B "
              "(both offscreen). *Plain relay*: socat in A → Unix socket → socat in B. "
              "Ceiling of one tunnelled connection: %d B/s per direction." % CEILING)
    md.append("")

    # ---- throughput
    md.append("## Bulk throughput (%d s transfers, one connection)" % seconds)
    md.append("")
    md.append("| transfer | tunnel B/s | tunnel % of ceiling | plain relay B/s | relay ÷ tunnel |")
    md.append("|---|---:|---:|---:|---:|")
    labels = {"up": "A→B alone", "down": "B→A alone", "both": "both at once"}
    for r in dirs:
        for way in runs[("tunnel", r)].receivers:
            t = runs[("tunnel", r)].rate(way)
            s = runs[("relay", r)].rate(way)
            name = labels[r] if r != "both" else "both at once, %s" % way
            figures["throughput"]["%s %s" % (r, way)] = {"tunnel": t, "relay": s,
                                                         "tunnel_percent": percent(t)}
            md.append("| %s | %s | %s | %s | %s |" % (
                name, fmt(t, "%.0f"), fmt(percent(t), "%.1f %%"), fmt(s, "%.0f"),
                fmt(s / t if s and t else None, "%.0f×")))
    md.append("")
    md.append("Rate = bytes the receiver got in the %d s after its first byte, divided by %d." % (
        seconds, seconds))
    md.append("")

    # ---- latency
    md.append("## Connection latency (%s connections, one after another)" % machine.get("count"))
    md.append("")
    pause = float(machine.get("pause", "0.25"))
    md.append("From the connect in A to the first byte echoed back from B; a random %.2f to %.2f s "
              "between connections, so that they meet the 20 ms clocks at every phase." % (
                  0.5 * pause, 1.5 * pause))
    md.append("")
    quick_pause = float(machine.get("quick_pause", "0.05"))
    md.append("Back to back: the same with %.3f to %.3f s between connections. *Failed*: no echo "
              "came (the connection was closed first)." % (0.5 * quick_pause,
                                                               1.5 * quick_pause))
    md.append("")
    md.append("| path | median ms | 95th percentile ms | min ms | max ms | failed |")
    md.append("|---|---:|---:|---:|---:|---:|")
    for p, name, l in (("tunnel", "tunnel", lat["tunnel"]),
                       ("relay", "plain relay", lat["relay"]),
                       ("tunnel-b2b", "tunnel, back to back", quick["tunnel"]),
                       ("relay-b2b", "plain relay, back to back", quick["relay"])):
        times = [1000 * t for t in l.get("times", [])]
        med = 1000 * l["median"] if "median" in l else None
        p95 = 1000 * l["p95"] if "p95" in l else None
        figures["latency_ms"][p] = {"median": med, "p95": p95, "failed": len(l.get("errors", []))}
        md.append("| %s | %s | %s | %s | %s | %d |" % (
            name, fmt(med, "%.1f"), fmt(p95, "%.1f"), fmt(min(times) if times else None, "%.1f"),
            fmt(max(times) if times else None, "%.1f"), len(l.get("errors", []))))
    md.append("")

    # ---- CPU per megabyte
    md.append("## CPU per megabyte relayed (ms of CPU per 10⁶ bytes)")
    md.append("")
    md.append("User + system time from /proc/PID/stat (children included) over each transfer, "
              "divided by the bytes the receivers got (both directions for \"both\").")
    md.append("")
    md.append("| process | A→B alone | B→A alone | both at once | all three |")
    md.append("|---|---:|---:|---:|---:|")
    rows = (("tunnel", "gw-alice", "pontra, alice (client mode)"),
            ("tunnel", "gw-bob", "pontra, bob (server mode)"),
            ("tunnel", "skypesim", "skypesim"),
            ("relay", "relay-a", "socat in A (plain relay)"),
            ("relay", "relay-b", "socat in B (plain relay)"))
    for p, label, name in rows:
        cells = []
        sum_cpu = 0.0
        sum_bytes = 0
        ok = True
        for r in dirs:
            used, _ = cpu_delta(cpu, label, "%s-%s-start" % (p, r), "%s-%s-end" % (p, r), clk)
            moved = runs[(p, r)].total_bytes()
            value = 1000 * used / (moved / 1e6) if used is not None and moved else None
            ok = ok and value is not None
            if value is not None:
                sum_cpu += used
                sum_bytes += moved
            cells.append(value)
        total = 1000 * sum_cpu / (sum_bytes / 1e6) if ok and sum_bytes else None
        figures["cpu_ms_per_mb"][label] = dict(zip(dirs + ("all",), cells + [total]))
        md.append("| %s | %s |" % (name, " | ".join(fmt(v, "%.2f") for v in cells + [total])))
    md.append("")
    md.append("/proc counts CPU in ticks of %s s." % (1 / clk))
    md.append("")

    # ---- memory and idle
    md.append("## Peak resident memory and idle cost")
    md.append("")
    md.append("Idle: the gate open, no connection, for %s s." % machine.get("idle"))
    md.append("")
    md.append("| process | peak resident (VmHWM) MiB | idle CPU, % of one core |")
    md.append("|---|---:|---:|")
    for p, label, name in rows + (("tunnel", "service", "the benchmark service (Python)"),):
        final = cpu.get((label, "%s-final" % p)) or cpu.get((label, "relay-final"))
        hwm = final[2] / 1024 if final else None
        used, wall = cpu_delta(cpu, label, "idle-start", "idle-end", clk)
        idle = 100 * used / wall if used is not None and wall else None
        figures["peak_rss_kb"][label] = final[2] if final else None
        if label in GATEWAYS or label == "skypesim":
            figures["idle_cpu_percent"][label] = idle
        md.append("| %s | %s | %s |" % (name, fmt(hwm, "%.1f"),
                                        fmt(idle if label in GATEWAYS + ("skypesim",) else None,
                                            "%.2f %%")))
    md.append("")
    md.append("socat forks one child per connection; the figure is of the listening parent.")
    md.append("")

    # ---- hex codec
    hex_path = os.path.join(d, "hex_bench.json")
    if os.path.exists(hex_path):
        with open(hex_path, encoding="utf-8") as f:
            bench = json.load(f).get("benchmarks", [])
        md.append("## Hex codec (hex_bench, one packet of 10280 bytes)")
        md.append("")
        md.append("| benchmark | MB/s (10⁶ bytes of packet) | µs per packet | × memcpy time |")
        md.append("|---|---:|---:|---:|")
        memcpy = next((b for b in bench if b["name"] == "BM_Memcpy"), None)
        for b in bench:
            unit = {"ns": 1e-3, "us": 1.0, "ms": 1e3}.get(b.get("time_unit", "ns"), 1e-3)
            us = b["real_time"] * unit
            ratio = b["real_time"] / memcpy["real_time"] if memcpy else None
            figures["hex_bench"].append({"name": b["name"], "bytes_per_second":
                                         b.get("bytes_per_second"), "us_per_packet": us})
            md.append("| %s | %.0f | %.3f | %s |" % (b["name"], b.get("bytes_per_second", 0) / 1e6,
                                                    us, fmt(ratio, "%.1f")))
        md.append("")
        per_tick = next((b for b in bench if b["name"] == "BM_EncodeHex"), None)
        if per_tick:
            unit = {"ns": 1e-3, "us": 1.0, "ms": 1e3}.get(per_tick.get("time_unit", "ns"), 1e-3)
            md.append("At the ceiling a gateway encodes or decodes 50 packets a second per "
                      "direction: %.2f ms of CPU a second for encoding." % (
                          50 * per_tick["real_time"] * unit / 1000))
            md.append("")

    # ---- aims
    md.append("## Aims")
    md.append("")
    md.append("| aim | figure | met |")
    md.append("|---|---|---|")

    def aim(text, value, good, pattern):
        md.append("| %s | %s | %s |" % (text, fmt(value, pattern),
                                        "—" if value is None else ("yes" if good(value) else "**no**")))

    for r in ("up", "down"):
        way = "A→B" if r == "up" else "B→A"
        aim("one direction (%s) ≥ 95 %% of the ceiling" % way,
            percent(runs[("tunnel", r)].rate(way)), lambda v: v >= 95, "%.1f %%")
    for way in ("A→B", "B→A"):
        aim("both at once, %s ≥ 90 %%" % way, percent(runs[("tunnel", "both")].rate(way)),
            lambda v: v >= 90, "%.1f %%")
    aim("median connection latency < 100 ms", figures["latency_ms"]["tunnel"]["median"],
        lambda v: v < 100, "%.1f ms")
    for g in GATEWAYS:
        aim("%s idle with the gate open < 1 %% of a core" % g, figures["idle_cpu_percent"].get(g),
            lambda v: v < 1, "%.2f %%")
    for g in GATEWAYS:
        aim("%s < 20 ms CPU per MB relayed" % g, figures["cpu_ms_per_mb"][g]["all"],
            lambda v: v < 20, "%.2f ms")
    md.append("")
    if problems:
        md.append("## Problems seen in this run")
        md.append("")
        md += ["- %s" % p for p in problems]
        md.append("")
    md.append("Throughput over time: throughput.png. Every figure also in tunnel.json.")

    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "tunnel.md"), "w", encoding="utf-8") as f:
        f.write("\n".join(md) + "\n")
    with open(os.path.join(args.out, "tunnel.json"), "w", encoding="utf-8") as f:
        json.dump(figures, f, indent=1, sort_keys=True, ensure_ascii=False)
        f.write("\n")
    plot(runs, d, args.out, seconds)
    return 0


def plot(runs, data, out, seconds):
    files = {}
    for p in ("tunnel", "relay"):
        for r, ways in (("up", ("A→B",)), ("down", ("B→A",)), ("both", ("A→B", "B→A"))):
            for way in ways:
                name = os.path.join(data, "plot-%s-%s-%s.dat" % (p, r, "ab" if way == "A→B" else "ba"))
                with open(name, "w", encoding="utf-8") as f:
                    for t, rate in runs[(p, r)].series(way):
                        f.write("%.2f %.0f\n" % (t, rate))
                files[(p, r, way)] = name
    title = {("up", "A→B"): "A→B alone", ("down", "B→A"): "B→A alone",
             ("both", "A→B"): "A→B, both at once", ("both", "B→A"): "B→A, both at once"}
    lines = [
        'set terminal pngcairo size 1100,800 font "sans,10"',
        'set output "%s"' % os.path.join(out, "throughput.png"),
        "set multiplot layout 2,1",
        "set grid",
        'set xlabel "seconds from the receiver\'s first byte"',
        'set ylabel "bytes per second (%.1f s bins)"' % PLOT_BIN,
        "set key outside right",
        "set xrange [0:%d]" % (seconds + 5),
        'set title "Tunnel (pontra – skypesim – pontra)"',
        "set yrange [0:%d]" % (CEILING * 1.25),
    ]

    def plot_cmd(p, ceiling):
        parts = ['"%s" using 1:2 with lines lw 1.5 title "%s"' % (files[(p, r, w)], title[(r, w)])
                 for (r, w) in title if os.path.getsize(files[(p, r, w)]) > 0]
        if ceiling:
            parts.append('%d with lines dt 2 lc rgb "black" title "ceiling 512,000 B/s"' % CEILING)
        return "plot " + ", ".join(parts)

    lines.append(plot_cmd("tunnel", True))
    lines += ['set title "Plain relay (socat – Unix socket – socat), same path"', "set yrange [0:*]",
              plot_cmd("relay", False), "unset multiplot"]
    script = os.path.join(data, "throughput.gp")
    with open(script, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    subprocess.run(["gnuplot", script], check=True, timeout=60)


if __name__ == "__main__":
    sys.exit(main())
