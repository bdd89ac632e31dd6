#!/usr/bin/python3
"""Turns the figures of bench/tunnel's team group into team.md and team.json."""

import argparse
import json
import os
import sys

MB = 1000000.0
MIB = 1048576.0
KEYS = ("id", "kind", "contacts", "connections", "pace", "size", "title", "note")


def read_rows(path):
    rows = []
    if not os.path.exists(path):
        return rows
    with open(path, encoding="utf-8") as f:
        for line in f:
            row = dict(zip(KEYS, line.rstrip("\n").split("\t")))
            for key in ("contacts", "connections", "pace", "size"):
                row[key] = int(row[key])
            rows.append(row)
    return rows


def read_lines(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def read_cpu(path):
    """{(label, snapshot): (ticks, vmhwm_kb)}"""
    cpu = {}
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            for line in f:
                label, snap, _, ticks, hwm = line.split()
                cpu[(label, snap)] = (int(ticks), int(hwm))
    return cpu


def read_keyed(path):
    info = {}
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            for line in f:
                key, _, value = line.rstrip("\n").partition("=")
                info[key] = value
    return info


def figures(row, data, cpu, clk_tck):
    """What one row measured; None values where nothing was measured."""
    lines = [l for l in read_lines(os.path.join(data, row["id"] + ".jsonl"))
             if l.get("role") == "fetch"]
    out = {"id": row["id"], "title": row["title"], "kind": row["kind"],
           "contacts": row["contacts"], "connections": row["connections"], "pace": row["pace"],
           "size": row["size"], "note": row["note"], "fetches": len(lines),
           "ok": sum(1 for l in lines if l.get("ok"))}
    if row["note"] or not lines:
        return out
    rates = [l["bytes"] / max(l["ended"] - l["began"], 1e-6) / MB for l in lines]
    span = max(l["ended"] for l in lines) - min(l["began"] for l in lines)
    total = sum(l["bytes"] for l in lines)
    out.update({"rates_mb_s": [round(r, 3) for r in rates],
                "slowest_mb_s": round(min(rates), 3), "fastest_mb_s": round(max(rates), 3),
                "ratio": round(min(rates) / max(rates), 3) if max(rates) > 0 else None,
                "aggregate_mb_s": round(total / max(span, 1e-6) / MB, 3),
                "seconds": round(span, 2)})
    start = cpu.get(("team-srv", row["id"] + "-start"))
    end = cpu.get(("team-srv", row["id"] + "-end"))
    if start and end and total > 0:
        ms = (end[0] - start[0]) * 1000.0 / clk_tck
        out["server_cpu_ms_per_mb"] = round(ms / (total / MB), 2)
        out["server_peak_kib"] = end[1]
    return out


def fmt(value, pattern="%.2f"):
    return "—" if value is None else pattern % value


def aims(results):
    by_id = {r["id"]: r for r in results}
    lines = []

    def aim(text, value, good, shown):
        if value is None:
            lines.append("- %s: not measured" % text)
        else:
            lines.append("- %s: %s — %s" % (text, shown, "met" if good else "**not met**"))

    one = by_id.get("team-sim-1", {}).get("aggregate_mb_s")
    slow16 = by_id.get("team-sim-16", {}).get("slowest_mb_s")
    share = slow16 / one if one and slow16 is not None else None
    aim("16 contacts each at least 80 % of what one alone gets", share,
        share is not None and share >= 0.8,
        "the slowest of 16 got %s of one alone (%s of %s MB/s)" % (
            fmt(share * 100 if share is not None else None, "%.0f %%"), fmt(slow16), fmt(one)))
    c1 = by_id.get("team-conn-1", {}).get("aggregate_mb_s")
    c4 = by_id.get("team-conn-4", {}).get("aggregate_mb_s")
    times = c4 / c1 if c1 and c4 is not None else None
    aim("4 connections of one contact together at least 3 times one connection", times,
        times is not None and times >= 3.0, "%s times (%s against %s MB/s)" % (
            fmt(times), fmt(c4), fmt(c1)))
    m1 = by_id.get("team-sim-1", {}).get("server_peak_kib")
    for n in (16, 4):
        mn = by_id.get("team-sim-%d" % n, {}).get("server_peak_kib")
        if m1 is not None and mn is not None:
            per = (mn - m1) * 1024.0 / (n - 1) / MIB
            aim("memory per extra contact at most 2 MiB", per, per <= 2.0,
                "%.2f MiB (the server gateway's peak: %d KiB with 1 contact, %d KiB with %d)" % (
                    per, m1, mn, n))
            break
    else:
        aim("memory per extra contact at most 2 MiB", None, False, "")
    return lines


def write(results, info, out):
    md = ["# Tunnel benchmark: a team",
          "",
          "One server-mode gateway (pontra-headless in host B, in front of the benchmark's "
          "service on 127.0.0.1:2401) and a client-mode gateway per contact in host A; every "
          "contact (or every connection of one contact) fetches %s bytes at once. Rates are "
          "MB/s (1,000,000 bytes per second) from the connect to the last byte, the wait for "
          "a stream included." % (results[0]["size"] if results else "—"),
          "",
          "Machine: %s, %s cores, %s; %s; load %s; commit %s." % (
              info.get("cpu", "?"), info.get("cores", "?"), info.get("memory", "?"),
              info.get("os", "?"), info.get("load", "?"), info.get("commit", "?")),
          "",
          "| Row | Pace | Contacts | Connections | Fetches whole | Aggregate MB/s | Slowest "
          "MB/s | Fastest MB/s | Slowest/fastest | Server CPU ms/MB | Server peak KiB |",
          "|---|---|---|---|---|---|---|---|---|---|---|"]
    for r in results:
        if r["note"]:
            md.append("| %s | %d | %d | %d | %s | | | | | | |" % (
                r["title"], r["pace"], r["contacts"], r["connections"], r["note"]))
            continue
        md.append("| %s | %d | %d | %d | %d of %d | %s | %s | %s | %s | %s | %s |" % (
            r["title"], r["pace"], r["contacts"], r["connections"], r["ok"], r["fetches"],
            fmt(r.get("aggregate_mb_s")), fmt(r.get("slowest_mb_s")), fmt(r.get("fastest_mb_s")),
            fmt(r.get("ratio")), fmt(r.get("server_cpu_ms_per_mb")),
            fmt(r.get("server_peak_kib"), "%d")))
    md += ["", "## Aims", ""] + aims(results) + [""]
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "team.md"), "w", encoding="utf-8") as f:
        f.write("\n".join(md))
    with open(os.path.join(out, "team.json"), "w", encoding="utf-8") as f:
        json.dump({"machine": info, "rows": results}, f, indent=1, sort_keys=True)
        f.write("\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--data", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    info = read_keyed(os.path.join(args.data, "machine.txt"))
    clk_tck = int(info.get("clk_tck", "100") or 100)
    cpu = read_cpu(os.path.join(args.data, "cpu.txt"))
    rows = read_rows(os.path.join(args.data, "team.tsv"))
    if not rows:
        print("no team rows", file=sys.stderr)
        return 1
    write([figures(r, args.data, cpu, clk_tck) for r in rows], info, args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
