#!/usr/bin/python3
"""The emulated link of bench/tunnel's wan rows.

  wan_tool.py delay --mgmt SOCKET --lr N --rl N   sets wirefilter's delay of each direction (whole
                                                  milliseconds) and prints what it reports
  wan_tool.py rtt --to ADDR --port N              the shortest of five TCP handshakes, in ms
"""

import argparse
import re
import socket
import sys
import time


def mgmt_command(conn, text):
    # An answer ends with a status line: "1000 Success" or an error code.
    conn.sendall(text.encode() + b"\n")
    data = b""
    while not re.search(rb"(^|\n)([1-9]\d{3}) ", data):
        chunk = conn.recv(4096)
        if not chunk:
            break
        data += chunk
    return data.decode(errors="replace")


def set_delay(path, lr, rl):
    conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    conn.settimeout(5)
    try:
        conn.connect(path)
        mgmt_command(conn, "help")  # the banner and prompt come first
        answers = [mgmt_command(conn, "delay LR %d" % lr), mgmt_command(conn, "delay RL %d" % rl)]
        info = mgmt_command(conn, "showinfo")
        conn.sendall(b"logout\n")
    finally:
        conn.close()
    match = re.search(r"Delay\s+L->R (\d+)\+0U\s+R->L (\d+)\+0U", info)
    if any("1000 Success" not in a for a in answers) or not match:
        raise OSError("wirefilter answered: %s %s" % (" ".join(a.strip() for a in answers),
                                                      info.strip()))
    return match.groups()


def cmd_delay(args):
    # wirefilter busy with a full delay queue may miss a session; a fresh one gets through.
    error = None
    for _ in range(3):
        try:
            got = set_delay(args.mgmt, args.lr, args.rl)
        except OSError as err:
            error = err
            time.sleep(1)
            continue
        print("delay L->R %s ms, R->L %s ms" % got)
        return 0 if got == (str(args.lr), str(args.rl)) else 1
    print("error: %s" % error)
    return 1


def cmd_rtt(args):
    best = None
    for _ in range(5):
        begin = time.monotonic()
        try:
            socket.create_connection((args.to, args.port), timeout=5).close()
        except OSError as err:
            print("error: %s" % err)
            return 1
        took = (time.monotonic() - begin) * 1000
        best = took if best is None else min(best, took)
    print(round(best, 2))
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("delay")
    p.add_argument("--mgmt", required=True)
    p.add_argument("--lr", type=int, required=True)
    p.add_argument("--rl", type=int, required=True)
    p = sub.add_parser("rtt")
    p.add_argument("--to", required=True)
    p.add_argument("--port", type=int, required=True)
    args = parser.parse_args()
    return {"delay": cmd_delay, "rtt": cmd_rtt}[args.command](args)


if __name__ == "__main__":
    sys.exit(main())
