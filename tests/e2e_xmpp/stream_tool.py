#!/usr/bin/python3
"""TCP programs the XMPP tests need beside tests/e2e/tcp_tool.py (whose patterns, receiver and
report they share): a service that sends and a client that receives (one direction, B to A),
and the time from opening the gate to the first byte of a connection.

Each program prints one JSON line with its result and exits 0 on success, 1 on a failed check,
2 on bad arguments.
"""

import argparse
import os
import signal
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import tcp_tool  # noqa: E402  (shared patterns and receiver)


def cmd_serve_send(args):
    server = tcp_tool.listen(args.host, args.port)
    server.settimeout(args.timeout)
    conn, _ = server.accept()
    conn.settimeout(args.timeout)
    result = {"sent": 0}
    begin = time.monotonic()
    tcp_tool.send_all(conn, tcp_tool.pattern(args.seed, args.size), result)
    # Closing at once could reset the connection with data still unread on the far side.
    conn.shutdown(socket.SHUT_WR)
    try:
        while conn.recv(tcp_tool.CHUNK):
            pass
    except OSError:
        pass
    conn.close()
    result["seconds"] = round(time.monotonic() - begin, 3)
    return tcp_tool.report(result["sent"] == args.size, role="serve-send", **result)


def cmd_recv(args):
    conn = tcp_tool.connect(args.host, args.port, args.timeout)
    receiver = tcp_tool.Receiver(conn, tcp_tool.pattern(args.seed, args.size))
    receiver.run()
    conn.close()
    return tcp_tool.report(receiver.ok(), role="recv", **receiver.fields("received"))


def cmd_serve_greet(args):
    """Greets every connection with one byte, then waits for the client to close."""
    server = tcp_tool.listen(args.host, args.port)
    server.settimeout(args.timeout)
    for index in range(args.count):
        conn, _ = server.accept()
        conn.settimeout(args.timeout)
        conn.sendall(b"G")
        try:
            while conn.recv(tcp_tool.CHUNK):
                pass
        except OSError:
            pass
        conn.close()
        tcp_tool.report(True, role="serve-greet", connection=index + 1)
    return 0


def cmd_first_byte(args):
    """Connects as soon as the port listens and reads the service's greeting. Reports when
    (seconds since the epoch), so that the test can count from its own "open"."""
    begin = time.time()
    attempts = 0
    while True:
        attempts += 1
        try:
            conn = tcp_tool.connect(args.host, args.port, args.timeout)
            break
        except ConnectionRefusedError:
            if time.time() - begin > args.timeout:
                return tcp_tool.report(False, role="first-byte", error="never listened",
                                       attempts=attempts)
            time.sleep(0.005)
    listening = time.time()
    try:
        data = conn.recv(1)
    except OSError as err:
        data = b""
        error = str(err)
    else:
        error = "" if data == b"G" else "unexpected %r" % data
    first = time.time()
    conn.close()
    return tcp_tool.report(not error, role="first-byte", error=error, attempts=attempts,
                           started_at=round(begin, 3), listening_at=round(listening, 3),
                           first_byte_at=round(first, 3),
                           connect_to_first_byte_seconds=round(first - listening, 3))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=2401)
    parser.add_argument("--timeout", type=float, default=60.0, help="per socket operation")
    parser.add_argument("--deadline", type=int, default=600, help="whole program, seconds")
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("serve-send", help="accept one connection and send SIZE bytes")
    p.add_argument("--size", type=int, required=True)
    p.add_argument("--seed", type=int, default=4)
    p.set_defaults(func=cmd_serve_send)
    p = sub.add_parser("recv", help="connect and receive SIZE bytes")
    p.add_argument("--size", type=int, required=True)
    p.add_argument("--seed", type=int, default=4)
    p.set_defaults(func=cmd_recv)
    p = sub.add_parser("serve-greet", help="greet COUNT connections with one byte")
    p.add_argument("--count", type=int, default=1)
    p.set_defaults(func=cmd_serve_greet)
    p = sub.add_parser("first-byte", help="connect once the port listens, read one byte")
    p.set_defaults(func=cmd_first_byte)
    args = parser.parse_args()
    signal.signal(signal.SIGALRM, lambda *_: (tcp_tool.report(False, error="deadline reached"),
                                              os._exit(1)))
    signal.alarm(args.deadline)
    try:
        return args.func(args)
    except OSError as err:
        return tcp_tool.report(False, role=args.command, error=str(err))


if __name__ == "__main__":
    sys.exit(main())
