#!/usr/bin/python3
"""Traffic for the fault tests: a service on one side of the tunnel and a client that makes
connections one after another on the other. Each connection starts with a 16-byte header
(magic, index, bytes up, bytes down); both directions carry a pattern derived from the index, so
each side checks every byte without shared files. The client can watch gateway processes
(descriptors, threads, resident memory) through /proc.

Every socket has a timeout and every program a deadline. Each program prints JSON lines on
standard output: the service one per connection, the client one summary at the end. Exit 0 on
success, 1 on a failed check, 2 on bad arguments.
"""

import argparse
import json
import os
import random
import signal
import socket
import struct
import sys
import threading
import time

MAGIC = b"PFT1"
HEADER = struct.Struct("<4sIII")
CHUNK = 65536


def pattern(seed, size):
    return random.Random(seed).randbytes(size)


def up_seed(index):
    return 2 * index + 1


def down_seed(index):
    return 2 * index + 2


def emit(**fields):
    print(json.dumps(fields, sort_keys=True), flush=True)


def recv_exact(conn, size):
    parts = []
    got = 0
    while got < size:
        data = conn.recv(min(CHUNK, size - got))
        if not data:
            break
        parts.append(data)
        got += len(data)
    return b"".join(parts)


def receive_checked(conn, expected, result, key):
    """Reads len(expected) bytes and compares; result[key] gets the count, *_ok the verdict."""
    got = 0
    ok = True
    try:
        while got < len(expected):
            data = conn.recv(min(CHUNK, len(expected) - got))
            if not data:
                result[key + "_error"] = "end of stream after %d of %d" % (got, len(expected))
                ok = False
                break
            if data != expected[got:got + len(data)]:
                if ok:
                    result[key + "_mismatch_at"] = got
                ok = False
            got += len(data)
    except OSError as err:
        result[key + "_error"] = "%s after %d bytes" % (err, got)
        ok = False
    result[key] = got
    result[key + "_ok"] = ok and got == len(expected)


def exchange(conn, send_bytes, expected, result):
    """Sends and receives at once; True when both were complete and exact."""
    receiver = threading.Thread(target=receive_checked, args=(conn, expected, result, "received"))
    receiver.start()
    try:
        conn.sendall(send_bytes)
        result["sent"] = len(send_bytes)
    except OSError as err:
        result["send_error"] = str(err)
        result["sent"] = 0
    receiver.join()
    return result.get("received_ok", False) and result["sent"] == len(send_bytes)


# ---------------------------------------------------------------- service

def serve_one(conn, timeout):
    conn.settimeout(timeout)
    result = {"role": "serve"}
    try:
        head = recv_exact(conn, HEADER.size)
        if len(head) != HEADER.size:
            result.update(ok=False, error="header cut after %d bytes" % len(head))
            return result
        magic, index, up, down = HEADER.unpack(head)
        if magic != MAGIC:
            result.update(ok=False, error="bad header")
            return result
        result.update(index=index, up=up, down=down)
        ok = exchange(conn, pattern(down_seed(index), down), pattern(up_seed(index), up), result)
        if ok:
            # The client closes first; its end of stream must follow the data exactly.
            tail = conn.recv(1)
            if tail:
                ok = False
                result["error"] = "data after the expected end"
        result["ok"] = ok
    except OSError as err:
        result.update(ok=False, error=str(err))
    finally:
        conn.close()
    return result


def cmd_serve(args):
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((args.host, args.port))
    server.listen(16)
    server.settimeout(1.0)
    served = 0
    lock = threading.Lock()
    threads = []

    def handle(conn):
        emit_result = serve_one(conn, args.timeout)
        with lock:
            emit(**emit_result)

    while args.count == 0 or served < args.count:
        try:
            conn, _ = server.accept()
        except socket.timeout:
            continue
        served += 1
        if args.close_first and served <= args.close_first:
            # A service that accepts and hangs up at once.
            conn.close()
            with lock:
                emit(role="serve", closed_at_once=True, ok=True)
            continue
        if args.hang_ups and served <= args.hang_ups:
            # A service that reads part of the upload and then hangs up.
            conn.settimeout(args.timeout)
            try:
                got = len(recv_exact(conn, HEADER.size + args.hang_up_after))
            except OSError:
                got = -1
            conn.close()
            with lock:
                emit(role="serve", hung_up_after=got, ok=got >= 0)
            continue
        thread = threading.Thread(target=handle, args=(conn,), daemon=True)
        thread.start()
        threads.append(thread)
        threads = [t for t in threads if t.is_alive()]
    for thread in threads:
        thread.join(args.timeout)
    return 0


# ---------------------------------------------------------------- watching a process

def proc_figures(pid):
    try:
        fds = len(os.listdir("/proc/%d/fd" % pid))
        threads = len(os.listdir("/proc/%d/task" % pid))
        rss = 0
        with open("/proc/%d/status" % pid) as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
        return {"fds": fds, "threads": threads, "rss_kb": rss}
    except (OSError, ValueError):
        return None


def settled(pid, quiet=1.5, limit=10.0):
    """Figures once descriptors and threads stayed the same for `quiet` seconds."""
    deadline = time.monotonic() + limit
    last = proc_figures(pid)
    since = time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.1)
        now = proc_figures(pid)
        if now is None:
            return None
        if (now["fds"], now["threads"]) != (last["fds"], last["threads"]):
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            return now
    return last


# ---------------------------------------------------------------- client

class Plan:
    """What connection i moves: fixed sizes, or a seeded mix."""

    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.mix_seed)

    def next(self):
        a = self.args
        if not a.mixed:
            up = a.size if a.up < 0 else a.up
            down = a.size if a.down < 0 else a.down
            return up, down, False
        kind = self.rng.random()
        big = lambda: self.rng.choice([0, 1, 17, 10240, 10241, 65536, 300000, 1048576])
        if kind < 0.3:
            return big(), 0, False
        if kind < 0.6:
            return 0, big(), False
        if kind < 0.92:
            return big(), big(), False
        # The client hangs up in the middle of a large download.
        return 0, 1048576, True


def one_connection(args, index, up, down, abort):
    result = {"index": index, "up": up, "down": down}
    try:
        conn = socket.create_connection((args.host, args.port), timeout=args.timeout)
    except OSError as err:
        result.update(ok=False, error="connect: %s" % err)
        return result
    conn.settimeout(args.timeout)
    try:
        conn.sendall(HEADER.pack(MAGIC, index, up, down))
        if abort:
            got = recv_exact(conn, min(down, 50000))
            result.update(ok=got == pattern(down_seed(index), down)[:len(got)] and len(got) > 0,
                          aborted_after=len(got))
            return result
        ok = exchange(conn, pattern(up_seed(index), up), pattern(down_seed(index), down), result)
        if ok:
            conn.shutdown(socket.SHUT_WR)
            # The service closes once it has seen our end; nothing more may come.
            tail = conn.recv(1)
            if tail:
                ok = False
                result["error"] = "data after the expected end"
        result["ok"] = ok
    except OSError as err:
        result.update(ok=False, error=str(err))
    finally:
        conn.close()
    return result


def cmd_run(args):
    watch = {}
    for item in args.watch:
        name, _, pid = item.partition("=")
        watch[name] = int(pid)
    plan = Plan(args)
    begin = time.monotonic()
    deadline = begin + args.minutes * 60 if args.minutes else 0
    summary = {"role": "run", "connections": 0, "failed": 0, "aborted": 0, "bytes_up": 0,
               "bytes_down": 0, "failures": [], "aborted_indices": []}
    figures = {name: {"start": proc_figures(pid)} for name, pid in watch.items()}
    peak = {name: {"fds": 0, "threads": 0, "rss_kb": 0} for name in watch}
    index = args.first_index
    durations = []
    while True:
        if args.count and summary["connections"] >= args.count:
            break
        if deadline and time.monotonic() >= deadline:
            break
        up, down, abort = plan.next()
        started = time.monotonic()
        result = one_connection(args, index, up, down, abort)
        durations.append(time.monotonic() - started)
        summary["connections"] += 1
        if abort:
            summary["aborted"] += 1
            summary["aborted_indices"].append(index)
        if result.get("ok"):
            summary["bytes_up"] += result.get("sent", 0)
            summary["bytes_down"] += result.get("received", result.get("aborted_after", 0))
        else:
            summary["failed"] += 1
            if len(summary["failures"]) < 5:
                summary["failures"].append(result)
            if args.stop_on_failure:
                break
        for name, pid in watch.items():
            now = proc_figures(pid)
            if now:
                for key in peak[name]:
                    peak[name][key] = max(peak[name][key], now[key])
        if summary["connections"] == 1:
            for name, pid in watch.items():
                figures[name]["after_first"] = settled(pid)
        if args.progress and summary["connections"] % args.progress == 0:
            print("connections %d, failed %d, %.0f s" % (summary["connections"],
                  summary["failed"], time.monotonic() - begin), file=sys.stderr, flush=True)
        index += 1
    for name, pid in watch.items():
        figures[name]["end"] = settled(pid)
        figures[name]["peak"] = peak[name]
    summary["watch"] = figures
    summary["seconds"] = round(time.monotonic() - begin, 1)
    # Whole connections, from connect to the service's end: with small sizes, how long the
    # tunnel takes to carry one.
    if durations:
        ordered = sorted(durations)
        summary["connection_ms"] = {"median": round(ordered[len(ordered) // 2] * 1000, 1),
                                    "max": round(ordered[-1] * 1000, 1)}
    summary["ok"] = summary["failed"] == 0 and summary["connections"] > 0
    emit(**summary)
    return 0 if summary["ok"] else 1


def cmd_hold(args):
    """Connects, sends its header and SIZE bytes, then waits: a transfer in flight for a fault
    to hit. Reports how the connection ended (closed, reset, or still open at the timeout)."""
    begin = time.monotonic()
    result = {"role": "hold"}
    try:
        conn = socket.create_connection((args.host, args.port), timeout=args.timeout)
    except OSError as err:
        emit(ok=False, how="connect failed: %s" % err, **result)
        return 1
    conn.settimeout(args.timeout)
    try:
        conn.sendall(HEADER.pack(MAGIC, 0, args.size * 4, 0))
        conn.sendall(pattern(up_seed(0), args.size))
        if args.ready:
            with open(args.ready, "w") as marker:
                marker.write("sent\n")
        data = conn.recv(CHUNK)
        how = "end of stream" if not data else "unexpected data"
        ok = not data
    except socket.timeout:
        how, ok = "still open after %.0f s" % args.timeout, False
    except OSError as err:
        how, ok = "reset: %s" % err, True
    conn.close()
    emit(ok=ok, how=how, seconds=round(time.monotonic() - begin, 3), **result)
    return 0 if ok else 1


def cmd_served(args):
    """Checks a service's output against a client summary: every connection the client did not
    abort was served exactly."""
    summary = json.loads(args.summary)
    aborted = set(summary.get("aborted_indices", []))
    wanted = set(range(args.first_index, args.first_index + summary["connections"])) - aborted
    good = set()
    with open(args.output) as lines:
        for line in lines:
            try:
                row = json.loads(line)
            except ValueError:
                continue
            if row.get("ok") and "index" in row:
                good.add(row["index"])
    missing = sorted(wanted - good)
    emit(ok=not missing, wanted=len(wanted), served=len(wanted & good), missing=missing[:10])
    return 0 if not missing else 1


def cmd_figures(args):
    emit(**{str(pid): settled(pid) if args.settle else proc_figures(pid) for pid in args.pid})
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=2401)
    parser.add_argument("--timeout", type=float, default=60.0, help="per socket operation")
    parser.add_argument("--deadline", type=int, default=900, help="whole program, seconds")
    sub = parser.add_subparsers(dest="command", required=True)

    p = sub.add_parser("serve", help="serve connections (0: until stopped)")
    p.add_argument("--count", type=int, default=0)
    p.add_argument("--close-first", type=int, default=0,
                   help="hang up at once on the first N connections")
    p.add_argument("--hang-ups", type=int, default=0,
                   help="on the first N connections, read --hang-up-after bytes, then hang up")
    p.add_argument("--hang-up-after", type=int, default=65536)
    p.set_defaults(func=cmd_serve)

    p = sub.add_parser("run", help="connections one after another")
    p.add_argument("--count", type=int, default=0)
    p.add_argument("--minutes", type=float, default=0.0)
    p.add_argument("--size", type=int, default=102400, help="bytes each way (not --mixed)")
    p.add_argument("--up", type=int, default=-1, help="bytes up instead of --size")
    p.add_argument("--down", type=int, default=-1, help="bytes down instead of --size")
    p.add_argument("--mixed", action="store_true", help="seeded mix of sizes and directions")
    p.add_argument("--mix-seed", type=int, default=7)
    p.add_argument("--first-index", type=int, default=0)
    p.add_argument("--watch", action="append", default=[], metavar="NAME=PID")
    p.add_argument("--progress", type=int, default=0, help="a line on stderr every N")
    p.add_argument("--stop-on-failure", action="store_true")
    p.set_defaults(func=cmd_run)

    p = sub.add_parser("hold", help="start a transfer and wait for the connection to end")
    p.add_argument("--size", type=int, default=262144)
    p.add_argument("--ready", default="", help="file written once the data is sent")
    p.set_defaults(func=cmd_hold)

    p = sub.add_parser("served", help="check a service's output against a client summary")
    p.add_argument("--first-index", type=int, default=0)
    p.add_argument("output")
    p.add_argument("summary")
    p.set_defaults(func=cmd_served)

    p = sub.add_parser("figures", help="descriptors, threads and memory of processes")
    p.add_argument("--settle", action="store_true")
    p.add_argument("pid", type=int, nargs="+")
    p.set_defaults(func=cmd_figures)

    args = parser.parse_args()
    if args.command == "run" and not args.count and not args.minutes:
        parser.error("run needs --count or --minutes")
    signal.signal(signal.SIGALRM, lambda *_: (emit(ok=False, error="deadline reached"),
                                              os._exit(1)))
    signal.alarm(args.deadline)
    try:
        return args.func(args)
    except OSError as err:
        emit(ok=False, role=args.command, error=str(err))
        return 1


if __name__ == "__main__":
    sys.exit(main())
