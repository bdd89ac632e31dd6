#!/usr/bin/python3
"""Link helpers of the XMPP tests.

  link_tool.py delay --mgmt SOCKET --ms N   sets wirefilter's delay (each direction) through its
                                            management socket and prints the values it reports
  link_tool.py rtt --to ADDR [--port N]     the shortest of three TCP connection attempts, in ms
                                            (a refused port answers at once: one round trip)
  link_tool.py blocked --to ADDR --port N   exit 0 when a connection attempt gets no answer at
                                            all within --timeout seconds
"""

import argparse
import re
import socket
import sys
import time


def mgmt_command(conn, text):
    # An answer ends with a status line: "1000 Success" or an error code; "0000" opens data.
    conn.sendall(text.encode() + b"\n")
    data = b""
    while not re.search(rb"(^|\n)([1-9]\d{3}) ", data):
        chunk = conn.recv(4096)
        if not chunk:
            break
        data += chunk
    return data.decode(errors="replace")


def set_delay(path, ms):
    """One management session: the delay, then what wirefilter reports."""
    conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    conn.settimeout(5)
    try:
        conn.connect(path)
        mgmt_command(conn, "help")  # the banner and prompt come first
        answer = mgmt_command(conn, "delay %d" % ms)
        info = mgmt_command(conn, "showinfo")
        conn.sendall(b"logout\n")
    finally:
        conn.close()
    match = re.search(r"Delay\s+L->R (\d+)\+0U\s+R->L (\d+)\+0U", info)
    if "1000 Success" not in answer or not match:
        raise OSError("wirefilter answered: %s %s" % (answer.strip(), info.strip()))
    return match.groups()


def cmd_delay(args):
    # wirefilter busy with a full delay queue may miss a session; a fresh one gets through.
    error = None
    for _ in range(3):
        try:
            got = set_delay(args.mgmt, args.ms)
        except OSError as err:
            error = err
            time.sleep(1)
            continue
        print("delay L->R %s ms, R->L %s ms" % got)
        return 0 if got == (str(args.ms), str(args.ms)) else 1
    print("error: %s" % error)
    return 1


def cmd_rtt(args):
    best = None
    for _ in range(3):
        begin = time.monotonic()
        try:
            socket.create_connection((args.to, args.port), timeout=args.timeout).close()
        except OSError:
            pass
        took = (time.monotonic() - begin) * 1000
        best = took if best is None else min(best, took)
    print(round(best, 1))
    return 0


def cmd_blocked(args):
    try:
        socket.create_connection((args.to, args.port), timeout=args.timeout).close()
        print("connected")
        return 1
    except socket.timeout:
        print("no answer")
        return 0
    except OSError as err:
        print(err)
        return 1


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("delay")
    p.add_argument("--mgmt", required=True)
    p.add_argument("--ms", type=int, required=True)
    p.set_defaults(func=cmd_delay)
    for name, func in (("rtt", cmd_rtt), ("blocked", cmd_blocked)):
        p = sub.add_parser(name)
        p.add_argument("--to", required=True)
        p.add_argument("--port", type=int, default=9)
        p.add_argument("--timeout", type=float, default=3.0)
        p.set_defaults(func=func)
    args = parser.parse_args()
    try:
        return args.func(args)
    except OSError as err:
        print("error: %s" % err)
        return 1


if __name__ == "__main__":
    sys.exit(main())
