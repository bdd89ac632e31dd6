#!/usr/bin/python3
"""A minimal FTP server and client that load the control connection and a passive data
connection at the same time, for the data-link flow-control step of the FTP end-to-end test.

serve: on 127.0.0.1:PORT answers the first PASV with a 227 reply that lacks its port numbers,
  the next with its own passive socket, and RETR with DATA bytes on the data connection while
  it floods the control connection with a long "150-" reply.
client: asks PASV twice (the first reply must arrive as an error reply: nothing it could
  connect to), connects where the (rewritten) 227 reply points, reads the data at full speed
  and the control connection slowly, sending a NOOP line now and then so that its side keeps
  reporting its queues to the far side. Checks every byte of both.

Each prints one JSON line and exits 0 on success, 1 on a failed check. Every socket has a
timeout and every program a deadline.
"""

import argparse
import json
import random
import re
import signal
import socket
import sys
import threading
import time

FLOOD_LINE = "150-flood line %07d of the control connection, keeping it busy\r\n"
# The first PASV gets a reply without its port numbers: it must reach the client refused.
BROKEN_227 = b"227 Entering Passive Mode (127,0,0,1).\r\n"


def pattern(seed, size):
    return random.Random(seed).randbytes(size)


def flood_text(lines):
    return "".join(FLOOD_LINE % i for i in range(lines)).encode() + b"150 flood done\r\n"


def report(ok, **fields):
    fields["ok"] = ok
    print(json.dumps(fields, sort_keys=True), flush=True)
    return 0 if ok else 1


def read_line(conn, buffer):
    while b"\r\n" not in buffer:
        chunk = conn.recv(4096)
        if not chunk:
            raise OSError("control connection closed")
        buffer += chunk
    line, _, rest = buffer.partition(b"\r\n")
    return line.decode("utf-8", "replace"), rest


def serve(args):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(1)
    listener.settimeout(args.timeout)
    conn, _ = listener.accept()
    conn.settimeout(args.timeout)
    conn.sendall(b"220 flow fixture\r\n")
    buffer = b""
    passive = None
    broken_sent = False
    data = pattern(args.seed, args.size)
    while True:
        line, buffer = read_line(conn, buffer)
        verb = line.split(" ", 1)[0].upper()
        if verb == "PASV" and not broken_sent:
            conn.sendall(BROKEN_227)
            broken_sent = True
        elif verb == "PASV":
            passive = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            passive.bind(("127.0.0.1", 0))
            passive.listen(1)
            passive.settimeout(args.timeout)
            port = passive.getsockname()[1]
            conn.sendall(b"227 Entering Passive Mode (127,0,0,1,%d,%d).\r\n" % (port // 256, port % 256))
        elif verb == "RETR" and passive is not None:
            break
        elif verb == "QUIT":
            return report(False, error="QUIT before RETR")
        else:
            conn.sendall(b"200 ok\r\n")
    data_conn, _ = passive.accept()
    data_conn.settimeout(args.timeout)

    # NOOP lines arrive during the transfer; they are read and answered only at the end.
    noops = [0]

    def drain():
        rest = buffer
        try:
            while True:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                rest += chunk
                while b"\r\n" in rest:
                    line, _, rest = rest.partition(b"\r\n")
                    if line.upper().startswith(b"NOOP"):
                        noops[0] += 1
                    elif line.upper().startswith(b"QUIT"):
                        return
        except OSError:
            return

    drainer = threading.Thread(target=drain, daemon=True)
    drainer.start()
    sender = threading.Thread(target=lambda: (data_conn.sendall(data), data_conn.shutdown(socket.SHUT_WR)))
    sender.start()
    conn.sendall(flood_text(args.flood_lines))
    sender.join(args.timeout)
    data_conn.close()
    conn.sendall(b"226 transfer done\r\n")
    drainer.join(args.timeout)
    conn.close()
    return report(not sender.is_alive(), sent_bytes=len(data), noops=noops[0])


def client(args):
    conn = socket.create_connection(("127.0.0.1", args.port), timeout=args.timeout)
    conn.settimeout(args.timeout)
    buffer = b""
    line, buffer = read_line(conn, buffer)
    if not line.startswith("220"):
        return report(False, error="greeting: " + line)
    conn.sendall(b"PASV\r\n")
    line, buffer = read_line(conn, buffer)
    if not line.startswith("425 "):
        return report(False, error="the malformed 227 reply was not refused: " + line)
    conn.sendall(b"PASV\r\n")
    line, buffer = read_line(conn, buffer)
    found = re.match(r"227 [^(]*\((\d+),(\d+),(\d+),(\d+),(\d+),(\d+)\)", line)
    if not found:
        return report(False, error="no 227 reply: " + line)
    numbers = [int(n) for n in found.groups()]
    host = "%d.%d.%d.%d" % tuple(numbers[:4])
    port = numbers[4] * 256 + numbers[5]
    data_conn = socket.create_connection((host, port), timeout=args.timeout)
    data_conn.settimeout(args.timeout)
    conn.sendall(b"RETR flow.bin\r\n")

    received = bytearray()

    def read_data():
        try:
            while True:
                chunk = data_conn.recv(65536)
                if not chunk:
                    return
                received.extend(chunk)
        except OSError:
            return

    reader = threading.Thread(target=read_data, daemon=True)
    reader.start()
    # The control connection is read slowly, a NOOP sent every round.
    expected_control = flood_text(args.flood_lines) + b"226 transfer done\r\n"
    control = bytearray(buffer)
    begin = time.monotonic()
    noops = 0
    while len(control) < len(expected_control):
        chunk = conn.recv(args.control_chunk)
        if not chunk:
            break
        control.extend(chunk)
        if reader.is_alive():
            conn.sendall(b"NOOP\r\n")
            noops += 1
        time.sleep(args.control_pause)
    reader.join(args.timeout)
    seconds = time.monotonic() - begin
    conn.sendall(b"QUIT\r\n")
    conn.close()
    data = pattern(args.seed, args.size)
    ok = bytes(received) == data and bytes(control) == expected_control
    return report(ok, data_bytes=len(received), data_exact=bytes(received) == data,
                  control_bytes=len(control), control_exact=bytes(control) == expected_control,
                  noops=noops, seconds=round(seconds, 2), host=host)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=21)
    parser.add_argument("--size", type=int, default=2097152)
    parser.add_argument("--seed", type=int, default=4711)
    parser.add_argument("--flood-lines", type=int, default=8000)
    parser.add_argument("--control-chunk", type=int, default=2048)
    parser.add_argument("--control-pause", type=float, default=0.05)
    parser.add_argument("--timeout", type=float, default=60.0)
    parser.add_argument("--deadline", type=float, default=300.0)
    parser.add_argument("mode", choices=["serve", "client"])
    args = parser.parse_args()
    if args.size < 1 or args.flood_lines < 1 or args.control_chunk < 1:
        parser.error("sizes must be positive")
    signal.signal(signal.SIGALRM, lambda *_: (report(False, error="deadline"), sys.exit(1)))
    signal.alarm(int(args.deadline))
    try:
        return serve(args) if args.mode == "serve" else client(args)
    except OSError as err:
        return report(False, error=str(err))


if __name__ == "__main__":
    sys.exit(main())
