#!/usr/bin/python3
"""Turns the figures of bench/tunnel's wan rows into wan.md, wan.json and wan.png."""

import argparse
import json
import os
import subprocess
import sys

CARRIERS = (("ssh", "ssh -L (OpenSSH)"), ("relay", "plain relay (socat)"),
            ("direct", "tunnel, SOCKS5 direct"), ("proxy", "tunnel, SOCKS5 via proxy65"),
            ("ibb", "tunnel, IBB, raised limits"))
SHORT = {"ssh": "ssh -L", "relay": "relay", "direct": "SOCKS5 direct", "proxy": "proxy65",
         "ibb": "IBB"}
# What the tunnel over SOCKS5 direct is to reach beside ssh -L on the same path.
AIM_SHARE = 90.0  # % of ssh -L's throughput, each way, on every path of this rate
AIM_SHARE_RATE = 50
AIM_CHECKOUT = 1.3  # × ssh -L's checkout time
AIM_ECHO_MS = 5.0  # ms over ssh -L's median echo


def read_lines(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def read_tsv(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [line.rstrip("\n").split("\t") for line in f if line.strip()]


def read_keyed(path):
    info = {}
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            for line in f:
                key, _, value = line.rstrip("\n").partition("=")
                info[key] = value
    return info


def fmt(value, pattern, missing="—"):
    return missing if value is None else pattern % value


class WanReport:
    def __init__(self, data):
        self.d = data
        self.machine = read_keyed(os.path.join(data, "machine.txt"))
        self.paths = [{"id": p[0], "rate": int(p[1]), "rtt": int(p[2]),
                       "rtt_seen": float(p[3]) if p[3:] and p[3].replace(".", "", 1).isdigit()
                       else None} for p in read_tsv(os.path.join(data, "wan-paths.tsv"))]
        self.rows = {}
        for row, path, kind, carrier, note in (r + [""] * (5 - len(r))
                                               for r in read_tsv(os.path.join(data,
                                                                              "wan-rows.tsv"))):
            unavailable = note.startswith("not available")
            self.rows[(path, carrier)] = {"id": row, "kind": kind,
                                          "note": note if unavailable else "",
                                          "transport": "" if unavailable else note}
        self.problems = []
        self.figures = {"machine": self.machine, "paths": {}, "aims": [], "problems": []}

    def transfer(self, row, way):
        line = next(iter(read_lines(os.path.join(self.d, "%s-transfer-%s.jsonl" % (row, way)))),
                    {})
        if line.get("error"):
            self.problems.append("%s %s: %s" % (row, way, line["error"]))
        return line

    def checkout(self, row, level):
        path = os.path.join(self.d, "%s-z%d-checkout.json" % (row, level))
        c = next(iter(read_lines(path)), {}) if os.path.exists(path) else {}
        if c.get("error"):
            self.problems.append("%s checkout -z%d: %s" % (row, level, c["error"]))
        return c.get("seconds") if c.get("identical") else None

    def echo(self, row):
        e = next(iter(read_lines(os.path.join(self.d, "%s-echo.jsonl" % row))), {})
        if e.get("error"):
            self.problems.append("%s echo: %s" % (row, e["error"]))
        if "median" not in e or e.get("error"):
            return None, None, 0
        return 1000 * e["median"], 1000 * e["p95"], len(e.get("times", []))

    def collect(self):
        for p in self.paths:
            entry = {"rate_mbit": p["rate"], "rtt_ms": p["rtt"], "rtt_seen_ms": p["rtt_seen"],
                     "carriers": {}}
            for carrier, _ in CARRIERS:
                r = self.rows.get((p["id"], carrier))
                if r is None:
                    continue
                c = {"note": r["note"], "transport": r["transport"]}
                if not r["note"]:
                    for way in ("up", "down"):
                        t = self.transfer(r["id"], way)
                        s = t.get("seconds")
                        c[way] = {"seconds": s, "bytes": t.get("bytes"),
                                  "mb_per_s": t["bytes"] / s / 1e6 if s else None}
                    c["checkout_s"] = {"z0": self.checkout(r["id"], 0),
                                       "z6": self.checkout(r["id"], 6)}
                    med, p95, n = self.echo(r["id"])
                    c["echo_ms"] = {"median": med, "p95": p95, "exchanges": n}
                entry["carriers"][carrier] = c
            self.figures["paths"][p["id"]] = entry

    def markdown(self):
        m = self.machine
        md = ["# Tunnel benchmark between two computers: emulated internet paths", "",
              "Written by `bench/tunnel --rows wan` on %s. Machine: %s, %s cores, %s, Linux %s, "
              "%s; commit %s, build %s." % (m.get("date"), m.get("cpu"), m.get("cores"),
                                             m.get("memory"), m.get("kernel"), m.get("os"),
                                             m.get("commit"), m.get("build")), "",
              "Load average (1, 5, 15 min): %s." % m.get("load"), "",
              "Path: host A (the client side) has one link, to host C: two vde switches with a "
              "tap each and a wirefilter between them that delays every frame (half the round "
              "trip each way, whole milliseconds), the rate a tbf qdisc on the egress of both "
              "taps (queue: one round trip at the rate, at least 20 ms). Host B (the server side) "
              "is linked to C by veth; C routes between A and B and runs one Prosody (raised "
              "limits, with its proxy65). So every connection crosses the emulated link once: "
              "ssh, the relay and SOCKS5 direct from A to B, proxy65 and IBB from A to C. "
              "*ssh -L*: OpenSSH's ssh in A with `-L 127.0.0.1:2401:127.0.0.1:2401` to an sshd "
              "in B (defaults, one connection for the run of the row). *Plain relay*: socat in A "
              "→ TCP over the path → socat in B. *Tunnel*: client-mode pontra in A and "
              "server-mode pontra in B, each beside its xmppmessenger (BYTESTREAMS the one "
              "transport named), both with default settings (no PACKETSPERTICK: pace 16).", "",
              "*Transfer*: %s bytes one way on a new connection, timed in A from the connect to "
              "the last byte (A→B: to the service's answer that it has them all); MB/s = bytes / "
              "that time. *Checkout*: `cvs -z0` and `cvs -z6 checkout` of the 3349-file tree "
              "(16 MB) from a pserver in B, start to end less the wait for the clock's next second "
              "with which cvs ends a checkout (up to 1 s whatever the path; measured with "
              "strace), compared file by file. *Echo*: 10-byte "
              "requests on one connection, each sent when the answer to the one before is back "
              "(%s ms worth of round trips of the path, 20 to 1000). *Measured RTT*: the "
              "shortest of five TCP handshakes from A to B." % (m.get("wan_bytes"),
                                                                m.get("wan_echo_ms")), "",
              "MB = 10⁶ bytes."]
        for p in self.paths:
            entry = self.figures["paths"][p["id"]]
            md += ["", "## %d Mbit/s, %d ms round trip (measured %s ms)" % (
                p["rate"], p["rtt"], fmt(p["rtt_seen"], "%.1f")), "",
                   "| carrier | A→B MB/s (s) | B→A MB/s (s) | checkout -z0 s | checkout -z6 s | "
                   "echo median ms (95th) | × ssh -L: A→B, B→A, -z0, -z6 | echo − ssh -L's, ms |",
                   "|---|---:|---:|---:|---:|---:|---|---:|"]
            ssh = entry["carriers"].get("ssh", {})
            for carrier, title in CARRIERS:
                c = entry["carriers"].get(carrier)
                if c is None:
                    continue
                if c["note"]:
                    md.append("| %s | %s | | | | | | |" % (title, c["note"]))
                    continue

                def ratio(a, b):
                    return a / b if a is not None and b else None
                ups, downs = c["up"], c["down"]
                rel = [ratio(ups["mb_per_s"], ssh.get("up", {}).get("mb_per_s")),
                       ratio(downs["mb_per_s"], ssh.get("down", {}).get("mb_per_s")),
                       ratio(c["checkout_s"]["z0"], ssh.get("checkout_s", {}).get("z0")),
                       ratio(c["checkout_s"]["z6"], ssh.get("checkout_s", {}).get("z6"))]
                ssh_echo = ssh.get("echo_ms", {}).get("median")
                med = c["echo_ms"]["median"]
                md.append("| %s | %s (%s) | %s (%s) | %s | %s | %s (%s) | %s | %s |" % (
                    title, fmt(ups["mb_per_s"], "%.2f"), fmt(ups["seconds"], "%.1f"),
                    fmt(downs["mb_per_s"], "%.2f"), fmt(downs["seconds"], "%.1f"),
                    fmt(c["checkout_s"]["z0"], "%.1f"), fmt(c["checkout_s"]["z6"], "%.1f"),
                    fmt(med, "%.1f"), fmt(c["echo_ms"]["p95"], "%.1f"),
                    "—" if carrier == "ssh" else ", ".join(fmt(x, "%.2f") for x in rel),
                    "—" if carrier == "ssh" or med is None or ssh_echo is None
                    else "%+.1f" % (med - ssh_echo)))
            used = [(SHORT[k], v["transport"]) for k, v in entry["carriers"].items()
                    if v.get("transport") and k not in ("ssh", "relay")]
            if used:
                md += ["", "Transports the messengers' logs named: %s." % "; ".join(
                    "%s: %s" % u for u in used)]
        md += self.aims()
        if self.problems:
            md += ["", "## Problems seen in this run", ""] + ["- %s" % p for p in self.problems]
        md += ["", "Plot: wan.png. Every figure also in wan.json."]
        return md

    def aims(self):
        out = ["", "## Aims (the tunnel over SOCKS5 direct, default settings)", "",
               "| aim | figure | met |", "|---|---|---|"]

        def aim(text, value, good, pattern):
            met = "—" if value is None else ("yes" if good(value) else "**no**")
            out.append("| %s | %s | %s |" % (text, fmt(value, pattern), met))
            self.figures["aims"].append({"aim": text, "figure": value,
                                         "met": None if value is None else met == "yes"})

        for p in self.paths:
            entry = self.figures["paths"][p["id"]]
            ssh = entry["carriers"].get("ssh") or {}
            direct = entry["carriers"].get("direct") or {}
            name = "%d Mbit/s, %d ms" % (p["rate"], p["rtt"])
            if ssh.get("note") or direct.get("note") or not ssh or not direct:
                out.append("| %s: no figures (%s) | | |" % (
                    name, direct.get("note") or ssh.get("note") or "a row is missing"))
                continue
            if p["rate"] == AIM_SHARE_RATE:
                for way, arrow in (("up", "A→B"), ("down", "B→A")):
                    a, b = direct[way]["mb_per_s"], ssh[way]["mb_per_s"]
                    aim("%s: %s ≥ %.0f %% of ssh -L's" % (name, arrow, AIM_SHARE),
                        100 * a / b if a is not None and b else None,
                        lambda x: x >= AIM_SHARE, "%.0f %%")
            for level in ("z0", "z6"):
                a, b = direct["checkout_s"][level], ssh["checkout_s"][level]
                aim("%s: checkout -%s ≤ %.1f × ssh -L's time" % (name, level, AIM_CHECKOUT),
                    a / b if a is not None and b else None, lambda x: x <= AIM_CHECKOUT,
                    "%.2f ×")
            a, b = direct["echo_ms"]["median"], ssh["echo_ms"]["median"]
            aim("%s: echo median ≤ ssh -L's + %.0f ms" % (name, AIM_ECHO_MS),
                a - b if a is not None and b is not None else None,
                lambda x: x <= AIM_ECHO_MS, "%+.1f ms")
        return out

    def plot(self, out):
        data = os.path.join(self.d, "wan-plot.dat")
        present = [k for k, _ in CARRIERS
                   if any(k in self.figures["paths"][p["id"]]["carriers"] for p in self.paths)]
        if not present or not self.paths:
            return
        with open(data, "w", encoding="utf-8") as f:
            for p in self.paths:
                cells = []
                for k in present:
                    c = self.figures["paths"][p["id"]]["carriers"].get(k) or {}
                    cells += ["%s" % ((c.get(key1) or {}).get(key2) if isinstance(
                        c.get(key1), dict) and (c.get(key1) or {}).get(key2) is not None
                        else "NaN") for key1, key2 in (("up", "mb_per_s"),
                                                        ("down", "mb_per_s"),
                                                        ("checkout_s", "z0"),
                                                        ("checkout_s", "z6"),
                                                        ("echo_ms", "median"))]
                f.write('"%d Mbit/s\\n%d ms" %s\n' % (p["rate"], p["rtt"], " ".join(cells)))
        panels = (("Transfer A→B, MB/s", 0, False), ("Transfer B→A, MB/s", 1, False),
                  ("Checkout -z0, seconds", 2, False), ("Checkout -z6, seconds", 3, False),
                  ("Echo median, ms (log)", 4, True))
        lines = ['set terminal pngcairo size 1200,1600 font "sans,10"',
                 'set output "%s"' % os.path.join(out, "wan.png"),
                 "set multiplot layout %d,1" % len(panels), "set style data histograms",
                 "set bmargin 4",
                 "set style histogram clustered gap 1", "set style fill solid 0.8 border -1",
                 "set grid ytics", "set key outside right", "set yrange [0:*]"]
        for title, index, log in panels:
            lines += ['set title "%s"' % title,
                      "set logscale y" if log else "unset logscale y",
                      "set yrange [0.1:*]" if log else "set yrange [0:*]"]
            parts = []
            for n, k in enumerate(present):
                col = 2 + n * len(panels) + index
                parts.append('"%s" using %d:xtic(1) title "%s"' % (
                    data if not parts else "", col, SHORT[k]))
            lines.append("plot " + ", ".join(parts))
        lines.append("unset multiplot")
        script = os.path.join(self.d, "wan.gp")
        with open(script, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        subprocess.run(["gnuplot", script], check=True, timeout=60)

    def write(self, out):
        self.collect()
        md = self.markdown()
        self.figures["problems"] = self.problems
        os.makedirs(out, exist_ok=True)
        with open(os.path.join(out, "wan.md"), "w", encoding="utf-8") as f:
            f.write("\n".join(md) + "\n")
        with open(os.path.join(out, "wan.json"), "w", encoding="utf-8") as f:
            json.dump(self.figures, f, indent=1, sort_keys=True, ensure_ascii=False)
            f.write("\n")
        self.plot(out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--data", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    WanReport(args.data).write(args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
