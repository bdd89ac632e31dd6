#!/usr/bin/python3
"""TCP programs of the tunnel benchmark: one service for host B, clients for host A.

The client names what it wants in its first byte, so one listener in B serves every run:
  E  echo every byte back (connection latency, request/response round trips)
  S  sink: read until end of stream, counting bytes over time
  R  source: send for the given seconds, then close
  D  both: sink and source on one connection
  U  upload: read the given number of bytes, then answer one byte "K"
  W  download: send the given number of bytes, then wait for the client to close
  F  fetch: send the number of bytes asked for, then close
S, R and D are followed by 2 bytes: the sending time in seconds (big-endian); U, W and F by 4
bytes, the size (big-endian).

Receivers count bytes in 0.1 s bins from their first byte and stop at end of stream or at
sending time + 5 s, whichever comes first. Every socket has a timeout and every program a deadline,
so nothing runs unbounded. Results are JSON lines.
"""

import argparse
import json
import os
import random
import signal
import socket
import statistics
import struct
import sys
import threading
import time

CHUNK = 65536
BIN = 0.1
DATA = os.urandom(CHUNK)
TAIL = 5.0  # receivers read this long past the sending time, then stop


def write_line(path, fields):
    line = json.dumps(fields, sort_keys=True) + "\n"
    if path == "-":
        sys.stdout.write(line)
        sys.stdout.flush()
        return
    with open(path, "a", encoding="utf-8") as f:
        f.write(line)


class Counter:
    """Reads until end of stream or a time limit; keeps bytes per bin from the first byte."""

    def __init__(self, conn, limit):
        self.conn = conn
        self.limit = limit
        self.bins = []
        self.total = 0
        self.first = None
        self.last = None
        self.error = ""

    def run(self):
        try:
            self._loop()
        except OSError as err:
            self.error = "%s after %d bytes" % (err, self.total)

    def _loop(self):
        while True:
            if self.first is not None:
                left = self.first + self.limit - time.monotonic()
                if left <= 0:
                    return
                self.conn.settimeout(min(left, 30.0))
            try:
                data = self.conn.recv(CHUNK)
            except socket.timeout:
                if self.first is not None and time.monotonic() >= self.first + self.limit - 0.01:
                    return  # the time limit, not a fault
                raise
            now = time.monotonic()
            if not data:
                return
            if self.first is None:
                self.first = now
            self.last = now
            i = int((now - self.first) / BIN)
            while len(self.bins) <= i:
                self.bins.append(0)
            self.bins[i] += len(data)
            self.total += len(data)

    def fields(self):
        return {"first": self.first, "last": self.last, "bytes": self.total, "bin": BIN,
                "bins": self.bins, "error": self.error}


def send_for(conn, seconds):
    """Sends as fast as the peer takes it for seconds; returns (bytes, error)."""
    end = time.monotonic() + seconds
    sent = 0
    view = memoryview(DATA)
    try:
        while time.monotonic() < end:
            sent += conn.send(view)
    except OSError as err:
        return sent, str(err)
    return sent, ""


def send_size(conn, size):
    """Sends size bytes as fast as the peer takes them; returns (bytes, error)."""
    sent = 0
    view = memoryview(DATA)
    try:
        while sent < size:
            sent += conn.send(view[:min(CHUNK, size - sent)])
    except OSError as err:
        return sent, str(err)
    return sent, ""


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        more = conn.recv(n - len(data))
        if not more:
            raise OSError("end of stream in the header")
        data += more
    return data


# ------------------------------------------------------------------------- service in host B
def serve_one(conn, log):
    try:
        conn.settimeout(30.0)
        mode = read_exact(conn, 1)
        if mode == b"E":
            while True:
                data = conn.recv(CHUNK)
                if not data:
                    return
                conn.sendall(data)
        if mode in (b"U", b"W"):
            serve_sized(conn, mode, struct.unpack(">I", read_exact(conn, 4))[0], log)
            return
        if mode == b"F":
            size = struct.unpack(">I", read_exact(conn, 4))[0]
            sent, err = send_size(conn, size)
            write_line(log, {"role": "source", "mode": "F", "sent": sent, "error": err})
            return
        seconds = struct.unpack(">H", read_exact(conn, 2))[0]
        if mode == b"S":
            counter = Counter(conn, seconds + TAIL)
            counter.run()
            write_line(log, dict(counter.fields(), role="sink", mode="S"))
            return
        if mode == b"R":
            sent, err = send_for(conn, seconds)
            write_line(log, {"role": "source", "mode": "R", "sent": sent, "error": err})
            return
        if mode == b"D":
            counter = Counter(conn, seconds + TAIL)
            reader = threading.Thread(target=counter.run)
            reader.start()
            sent, err = send_for(conn, seconds)
            reader.join(seconds + TAIL + 35)
            write_line(log, dict(counter.fields(), role="sink", mode="D", sent=sent,
                                 send_error=err))
            return
        write_line(log, {"role": "service", "error": "unknown mode %r" % mode})
    except OSError as err:
        write_line(log, {"role": "service", "error": str(err)})
    finally:
        conn.close()


def serve_sized(conn, mode, size, log):
    if mode == b"U":
        got = 0
        while got < size:
            data = conn.recv(min(CHUNK, size - got))
            if not data:
                write_line(log, {"role": "upload", "error": "end of stream after %d of %d bytes"
                                 % (got, size)})
                return
            got += len(data)
        conn.sendall(b"K")
        return
    view = memoryview(DATA)
    left = size
    while left > 0:
        left -= conn.send(view[:min(CHUNK, left)])
    while conn.recv(CHUNK):
        pass


def cmd_serve(args):
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((args.host, args.port))
    server.listen(64)
    server.settimeout(5.0)
    end = time.monotonic() + args.deadline
    while time.monotonic() < end:
        try:
            conn, _ = server.accept()
        except socket.timeout:
            continue
        threading.Thread(target=serve_one, args=(conn, args.log), daemon=True).start()
    return 0


# ------------------------------------------------------------------------- clients in host A
def connect(args):
    conn = socket.create_connection((args.host, args.port), timeout=30.0)
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return conn


def cmd_bulk(args):
    """up: A sends, the sink in B counts; down: the source in B sends, A counts; both: at once."""
    conn = connect(args)
    send_seconds = args.seconds + 3
    result = {"role": "client", "direction": args.direction, "seconds": args.seconds}
    try:
        if args.direction == "up":
            conn.sendall(b"S" + struct.pack(">H", send_seconds))
            result["sent"], result["send_error"] = send_for(conn, send_seconds)
        elif args.direction == "down":
            conn.sendall(b"R" + struct.pack(">H", send_seconds))
            counter = Counter(conn, send_seconds + TAIL)
            counter.run()
            result.update(counter.fields())
        else:
            conn.sendall(b"D" + struct.pack(">H", send_seconds))
            counter = Counter(conn, send_seconds + TAIL)
            reader = threading.Thread(target=counter.run)
            reader.start()
            result["sent"], result["send_error"] = send_for(conn, send_seconds)
            reader.join(send_seconds + TAIL + 35)
            result.update(counter.fields())
    except OSError as err:
        result["error"] = str(err)
    finally:
        conn.close()
    write_line(args.out, result)
    return 0


def cmd_transfer(args):
    """A fixed number of bytes one way, timed from the connect to the last byte (up: to the
    service's answer that it has them all)."""
    result = {"role": "transfer", "direction": args.direction, "bytes": args.bytes}
    began = time.monotonic()
    try:
        conn = connect(args)
        try:
            if args.direction == "up":
                conn.sendall(b"U" + struct.pack(">I", args.bytes))
                view = memoryview(DATA)
                left = args.bytes
                while left > 0:
                    left -= conn.send(view[:min(CHUNK, left)])
                if read_exact(conn, 1) != b"K":
                    raise OSError("the service did not confirm the upload")
            else:
                conn.sendall(b"W" + struct.pack(">I", args.bytes))
                got = 0
                while got < args.bytes:
                    data = conn.recv(CHUNK)
                    if not data:
                        raise OSError("end of stream after %d bytes" % got)
                    if got == 0:
                        result["first_byte"] = time.monotonic() - began
                    got += len(data)
        finally:
            conn.close()
        result["seconds"] = time.monotonic() - began
    except OSError as err:
        result["error"] = str(err)
        result["seconds"] = None
    write_line(args.out, result)
    return 0 if result["seconds"] is not None else 1


def cmd_fetch(args):
    """Asks for SIZE bytes and reads them to the end of the stream: how long from the connect
    (waiting for a free stream included) and from the first byte."""
    result = {"role": "fetch", "label": args.label, "port": args.port, "size": args.size}
    began = time.time()
    first = None
    total = 0
    try:
        conn = connect(args)
        try:
            conn.settimeout(120.0)
            conn.sendall(b"F" + struct.pack(">I", args.size))
            while True:
                data = conn.recv(CHUNK)
                if not data:
                    break
                if first is None:
                    first = time.time()
                total += len(data)
        finally:
            conn.close()
    except OSError as err:
        result["error"] = "%s after %d bytes" % (err, total)
    ended = time.time()
    result.update({"began": began, "first": first, "ended": ended, "bytes": total,
                   "ok": total == args.size and "error" not in result})
    write_line(args.out, result)
    return 0 if result["ok"] else 1


def cmd_latency(args):
    """Connect, send one byte to the echo service, time until it comes back."""
    times = []
    errors = []
    # A connection takes at most its two 30 s socket timeouts; none starts that close to the end.
    stop = time.monotonic() + args.deadline - 61
    for i in range(args.count):
        start = time.monotonic()
        if i > 0 and start > stop:
            errors += ["not tried: the deadline came first"] * (args.count - i)
            break
        try:
            conn = connect(args)
            try:
                conn.sendall(b"Ex")
                if read_exact(conn, 1) != b"x":
                    raise OSError("wrong byte echoed")
                times.append(time.monotonic() - start)
            finally:
                conn.close()
        except OSError as err:
            errors.append(str(err))
        # A random gap, so that the connects fall at every phase of the gateways' 20 ms clocks.
        time.sleep(random.uniform(0.5 * args.pause, 1.5 * args.pause))
    result = {"role": "latency", "count": args.count, "times": times, "errors": errors}
    if times:
        ordered = sorted(times)
        result["median"] = statistics.median(ordered)
        result["p95"] = ordered[min(len(ordered) - 1, int(round(0.95 * len(ordered) + 0.5)) - 1)]
    write_line(args.out, result)
    return 0 if len(times) == args.count else 1


def cmd_echo(args):
    """One connection, COUNT requests of SIZE bytes, each answered before the next is sent."""
    times = []
    result = {"role": "echo", "count": args.count, "size": args.size}
    began = time.monotonic()
    try:
        conn = connect(args)
        try:
            conn.sendall(b"E")
            for i in range(args.count):
                request = struct.pack(">I", i).rjust(args.size, b".")[-args.size:]
                start = time.monotonic()
                conn.sendall(request)
                if read_exact(conn, args.size) != request:
                    raise OSError("exchange %d: the answer is not the request" % i)
                times.append(time.monotonic() - start)
        finally:
            conn.close()
    except OSError as err:
        result["error"] = "%s after %d exchanges" % (err, len(times))
    result["seconds"] = time.monotonic() - began
    result["times"] = times
    if times:
        ordered = sorted(times)
        result["median"] = statistics.median(ordered)
        result["p95"] = ordered[min(len(ordered) - 1, int(round(0.95 * len(ordered) + 0.5)) - 1)]
    write_line(args.out, result)
    return 0 if len(times) == args.count else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=2401)
    parser.add_argument("--deadline", type=float, default=900.0, help="whole-program limit, s")
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("serve")
    p.add_argument("--log", required=True)
    p = sub.add_parser("bulk")
    p.add_argument("--direction", choices=("up", "down", "both"), required=True)
    p.add_argument("--seconds", type=int, default=30)
    p.add_argument("--out", default="-")
    p = sub.add_parser("transfer")
    p.add_argument("--direction", choices=("up", "down"), required=True)
    p.add_argument("--bytes", type=int, default=20000000)
    p.add_argument("--out", default="-")
    p = sub.add_parser("fetch")
    p.add_argument("--size", type=int, default=20971520)
    p.add_argument("--label", default="")
    p.add_argument("--out", default="-")
    p = sub.add_parser("latency")
    p.add_argument("--count", type=int, default=50)
    p.add_argument("--pause", type=float, default=0.25)
    p.add_argument("--out", default="-")
    p = sub.add_parser("echo")
    p.add_argument("--count", type=int, default=2000)
    p.add_argument("--size", type=int, default=10)
    p.add_argument("--out", default="-")
    args = parser.parse_args()
    if not 0 < args.deadline <= 3600:
        parser.error("--deadline takes 1 to 3600 seconds")
    count = getattr(args, "count", 1) if args.command != "echo" else 1
    if getattr(args, "seconds", 1) not in range(1, 601) or count not in range(1, 1001):
        parser.error("--seconds takes 1 to 600, --count 1 to 1000")
    if args.command == "transfer" and not 0 < args.bytes <= 2 ** 32 - 1:
        parser.error("transfer: --bytes takes 1 to 4294967295")
    if args.command == "echo" and not (0 < args.count <= 100000 and 4 <= args.size <= 65536):
        parser.error("echo: --count takes 1 to 100000, --size 4 to 65536")
    signal.signal(signal.SIGALRM, lambda *_: os._exit(3))
    signal.alarm(int(args.deadline) + 1)
    if args.command == "fetch" and not 0 < args.size < 2**32:
        parser.error("fetch: --size takes 1 to 4294967295 bytes")
    return {"serve": cmd_serve, "bulk": cmd_bulk, "latency": cmd_latency,
            "echo": cmd_echo, "transfer": cmd_transfer, "fetch": cmd_fetch}[args.command](args)


if __name__ == "__main__":
    sys.exit(main())
