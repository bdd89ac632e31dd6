#!/usr/bin/python3
"""Small TCP programs for the end-to-end tests: services on one side of the tunnel, clients on
the other. Data is a pattern derived from a seed, so each side can check every byte it gets
without the two sharing files. Every socket has a timeout and every program a deadline.

Each program prints one JSON line with its result on standard output and exits 0 on success,
1 on a failed check, 2 on bad arguments.
"""

import argparse
import hashlib
import json
import os
import random
import signal
import socket
import sys
import threading
import time

CHUNK = 65536


def pattern(seed, size):
    return random.Random(seed).randbytes(size)


def report(ok, **fields):
    fields["ok"] = ok
    print(json.dumps(fields, sort_keys=True), flush=True)
    return 0 if ok else 1


def listen(host, port, rcvbuf=0):
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if rcvbuf:
        # Accepted sockets inherit it: a small window makes the sender feel the slow reader.
        server.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    server.bind((host, port))
    server.listen(8)
    return server


def connect(host, port, timeout, rcvbuf=0):
    if not rcvbuf:
        conn = socket.create_connection((host, port), timeout=timeout)
    else:
        conn = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        conn.settimeout(timeout)
        conn.connect((host, port))
    conn.settimeout(timeout)
    return conn


class Receiver:
    """Reads until size bytes or end of stream, comparing with the expected bytes as it goes."""

    def __init__(self, conn, expected, rate=0.0, pauses=(), pause_seconds=0.0, resume_file=""):
        self.conn = conn
        self.resume_file = resume_file
        self.expected = expected
        self.rate = rate
        self.pauses = sorted(pauses)
        self.pause_seconds = pause_seconds
        self.received = 0
        self.first_mismatch = -1
        self.digest = hashlib.sha256()
        self.error = ""
        self.started = None
        self.finished = None

    def run(self):
        try:
            self._loop()
        except OSError as err:
            self.error = "%s after %d bytes" % (err, self.received)
        self.finished = time.monotonic()

    def _loop(self):
        begin = time.monotonic()
        paused = 0.0
        pauses = list(self.pauses)
        size = len(self.expected)
        while self.received < size:
            if pauses and self.received >= pauses[0]:
                pauses.pop(0)
                paused += self._pause()
            want = min(CHUNK, size - self.received)
            if self.rate > 0:
                want = min(want, 4096)
                due = begin + paused + self.received / self.rate
                delay = due - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
            data = self.conn.recv(want)
            if not data:
                self.error = "end of stream after %d of %d bytes" % (self.received, size)
                return
            if self.started is None:
                self.started = time.monotonic()
            self._check(data)
            self.received += len(data)
            self.digest.update(data)

    def _pause(self):
        """Sleeps pause_seconds, or until resume_file exists when one is named (at most
        pause_seconds); returns the time paused."""
        begin = time.monotonic()
        end = begin + self.pause_seconds
        while time.monotonic() < end:
            if self.resume_file and os.path.exists(self.resume_file):
                break
            time.sleep(0.05 if self.resume_file else end - time.monotonic())
        return time.monotonic() - begin

    def _check(self, data):
        if self.first_mismatch >= 0:
            return
        want = self.expected[self.received:self.received + len(data)]
        if data != want:
            for i, (a, b) in enumerate(zip(data, want)):
                if a != b:
                    self.first_mismatch = self.received + i
                    return
            self.first_mismatch = self.received + min(len(data), len(want))

    def ok(self):
        return (not self.error and self.first_mismatch < 0
                and self.received == len(self.expected))

    def rate_seen(self):
        if self.started is None or self.finished is None:
            return 0.0
        return self.received / max(self.finished - self.started, 1e-6)

    def fields(self, prefix):
        return {prefix + "_bytes": self.received,
                prefix + "_sha256": self.digest.hexdigest(),
                prefix + "_mismatch_at": self.first_mismatch,
                prefix + "_error": self.error,
                prefix + "_bytes_per_s": round(self.rate_seen())}


def send_all(conn, data, result):
    try:
        conn.sendall(data)
        result["sent"] = len(data)
    except OSError as err:
        result["send_error"] = str(err)


def duplex(conn, send_seed, recv_seed, size, pause_at=-1, pause_seconds=0.0, resume_file=""):
    """Sends and receives size bytes at once, the reading paused once at pause_at bytes when
    that is not negative; returns (ok, fields)."""
    pauses = [pause_at] if pause_at >= 0 else []
    receiver = Receiver(conn, pattern(recv_seed, size), pauses=pauses,
                        pause_seconds=pause_seconds, resume_file=resume_file)
    thread = threading.Thread(target=receiver.run)
    thread.start()
    sent = {"sent": 0}
    begin = time.monotonic()
    send_all(conn, pattern(send_seed, size), sent)
    thread.join()
    fields = receiver.fields("received")
    fields.update(sent)
    fields["seconds"] = round(time.monotonic() - begin, 3)
    return receiver.ok() and sent["sent"] == size, fields


def cmd_serve_duplex(args):
    server = listen(args.host, args.port, args.rcvbuf)
    ok_all = True
    for index in range(args.count):
        server.settimeout(args.timeout)
        conn, _ = server.accept()
        conn.settimeout(args.timeout)
        ok, fields = duplex(conn, args.send_seed, args.recv_seed, args.size, args.pause_at,
                            args.pause_seconds, args.resume_file)
        conn.close()
        fields["connection"] = index + 1
        report(ok, role="serve-duplex", **fields)
        ok_all = ok_all and ok
    return 0 if ok_all else 1


def cmd_duplex(args):
    conn = connect(args.host, args.port, args.timeout, args.rcvbuf)
    ok, fields = duplex(conn, args.send_seed, args.recv_seed, args.size, args.pause_at,
                        args.pause_seconds, args.resume_file)
    conn.close()
    return report(ok, role="duplex", **fields)


def cmd_serve_slow(args):
    server = listen(args.host, args.port, args.rcvbuf)
    server.settimeout(args.timeout)
    conn, _ = server.accept()
    conn.settimeout(args.timeout)
    pauses = [args.size * (i + 1) // (args.pauses + 1) for i in range(args.pauses)]
    receiver = Receiver(conn, pattern(args.seed, args.size), rate=args.rate, pauses=pauses,
                        pause_seconds=args.pause_seconds)
    receiver.run()
    conn.close()
    return report(receiver.ok(), role="serve-slow", **receiver.fields("received"))


def cmd_send(args):
    conn = connect(args.host, args.port, args.timeout)
    result = {"sent": 0}
    begin = time.monotonic()
    send_all(conn, pattern(args.seed, args.size), result)
    result["send_seconds"] = round(time.monotonic() - begin, 3)
    # The reader closes once it has everything; wait for that so that the data has arrived.
    try:
        while conn.recv(CHUNK):
            pass
        result["peer_closed"] = True
    except OSError as err:
        result["peer_closed"] = False
        result["wait_error"] = str(err)
    conn.close()
    result["seconds"] = round(time.monotonic() - begin, 3)
    return report(result["sent"] == args.size, role="send", **result)


def cmd_expect_closed(args):
    """Connects and expects the listener to accept and then end the connection within the
    timeout (a refused connect is a failure: the listener should be there)."""
    begin = time.monotonic()
    try:
        conn = connect(args.host, args.port, args.timeout)
    except OSError as err:
        return report(False, role="expect-closed", how="connect failed: %s" % err,
                      seconds=round(time.monotonic() - begin, 3))
    try:
        data = conn.recv(CHUNK)
        how = "end of stream" if not data else "unexpected data"
        ok = not data
    except socket.timeout:
        how, ok = "still open after %.0f s" % args.timeout, False
    except OSError as err:
        how, ok = "reset: %s" % err, True
    conn.close()
    return report(ok, role="expect-closed", how=how, seconds=round(time.monotonic() - begin, 3))


def add_pause_arguments(p):
    p.add_argument("--pause-at", type=int, default=-1,
                   help="stop reading once this many bytes came (default: never)")
    p.add_argument("--pause-seconds", type=float, default=0.0)
    p.add_argument("--resume-file", default="",
                   help="end the pause early once this file exists")
    p.add_argument("--rcvbuf", type=int, default=0, help="receive buffer bytes (0: system)")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=2401)
    parser.add_argument("--timeout", type=float, default=60.0, help="per socket operation")
    parser.add_argument("--deadline", type=int, default=600, help="whole program, seconds")
    sub = parser.add_subparsers(dest="command", required=True)

    p = sub.add_parser("serve-duplex", help="accept COUNT connections, each sends and "
                       "receives SIZE bytes at once")
    p.add_argument("--size", type=int, required=True)
    p.add_argument("--send-seed", type=int, default=2)
    p.add_argument("--recv-seed", type=int, default=1)
    p.add_argument("--count", type=int, default=1)
    add_pause_arguments(p)
    p.set_defaults(func=cmd_serve_duplex)

    p = sub.add_parser("duplex", help="connect, send and receive SIZE bytes at once")
    p.add_argument("--size", type=int, required=True)
    p.add_argument("--send-seed", type=int, default=1)
    p.add_argument("--recv-seed", type=int, default=2)
    add_pause_arguments(p)
    p.set_defaults(func=cmd_duplex)

    p = sub.add_parser("serve-slow", help="accept one connection and read SIZE bytes at RATE "
                       "bytes/s with PAUSES pauses")
    p.add_argument("--size", type=int, required=True)
    p.add_argument("--seed", type=int, default=3)
    p.add_argument("--rate", type=float, default=51200.0)
    p.add_argument("--pauses", type=int, default=2)
    p.add_argument("--pause-seconds", type=float, default=3.0)
    p.add_argument("--rcvbuf", type=int, default=0, help="receive buffer bytes (0: system)")
    p.set_defaults(func=cmd_serve_slow)

    p = sub.add_parser("send", help="connect, send SIZE bytes, wait for the peer to close")
    p.add_argument("--size", type=int, required=True)
    p.add_argument("--seed", type=int, default=3)
    p.set_defaults(func=cmd_send)

    p = sub.add_parser("expect-closed", help="connect and expect the connection to end")
    p.set_defaults(func=cmd_expect_closed)

    args = parser.parse_args()
    signal.signal(signal.SIGALRM, lambda *_: (report(False, error="deadline reached"),
                                              os._exit(1)))
    signal.alarm(args.deadline)
    try:
        return args.func(args)
    except OSError as err:
        return report(False, role=args.command, error=str(err))


if __name__ == "__main__":
    sys.exit(main())
