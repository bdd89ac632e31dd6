#!/usr/bin/python3
"""One FTP download whose data link the test can probe before it is used, and a probe.

get: logs in anonymously at 127.0.0.1:PORT, announces the data connection (PASV: reads where
  the 227 reply points; PORT: listens on 127.0.0.1 and says so), writes one JSON line to
  --ready, waits until the file --go exists, then downloads FILE over that data connection.
hold: logs in and keeps the control connection open until --go exists, then quits.
listen: a service of its own on 127.0.0.1 (port in --ready) that counts the connections it
  gets until --go exists.
probe HOST PORT: tries one TCP connection and prints connected, refused or error: ...
request PORT SEQUENCE: prints the hex text of a data-link connect request for PORT with that
  sequence number, as a contact would write it into the stream.

get, hold and listen print one JSON line and exit 0 on success, 1 otherwise. Every socket has
a timeout and every run a deadline.
"""

import argparse
import json
import os
import re
import signal
import socket
import struct
import sys
import time


def report(ok, **fields):
    fields["ok"] = ok
    print(json.dumps(fields, sort_keys=True), flush=True)
    return 0 if ok else 1


class Control:
    def __init__(self, port, timeout):
        self.conn = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buffer = b""

    def line(self):
        while b"\r\n" not in self.buffer:
            chunk = self.conn.recv(4096)
            if not chunk:
                raise OSError("control connection closed")
            self.buffer += chunk
        line, _, self.buffer = self.buffer.partition(b"\r\n")
        return line.decode("utf-8", "replace")

    def reply(self):
        """The last line of a (possibly multi-line) reply."""
        line = self.line()
        if re.match(r"^\d{3}-", line):
            code = line[:3]
            while not (line.startswith(code) and line[3:4] == " "):
                line = self.line()
        return line

    def command(self, text):
        self.conn.sendall(text.encode() + b"\r\n")
        return self.reply()

    def login(self):
        greeting = self.reply()
        if not greeting.startswith("220"):
            raise OSError("greeting: " + greeting)
        answer = self.command("USER anonymous")
        if answer.startswith("331"):
            answer = self.command("PASS test@example.com")
        if not answer.startswith("230"):
            raise OSError("login: " + answer)
        if not self.command("TYPE I").startswith("200"):
            raise OSError("TYPE I refused")


def wait_for(path, seconds):
    end = time.monotonic() + seconds
    while not os.path.exists(path):
        if time.monotonic() > end:
            raise OSError("no go file " + path)
        time.sleep(0.05)


def write_ready(path, fields):
    with open(path + ".tmp", "w") as f:
        f.write(json.dumps(fields, sort_keys=True) + "\n")
    os.rename(path + ".tmp", path)


def read_all(conn):
    data = bytearray()
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            return bytes(data)
        data.extend(chunk)


def get(args):
    control = Control(args.port, args.timeout)
    control.login()
    listener = None
    if args.mode == "pasv":
        answer = control.command("PASV")
        found = re.match(r"227 [^(]*\((\d+),(\d+),(\d+),(\d+),(\d+),(\d+)\)", answer)
        if not found:
            return report(False, error="PASV: " + answer)
        numbers = [int(n) for n in found.groups()]
        host = "%d.%d.%d.%d" % tuple(numbers[:4])
        port = numbers[4] * 256 + numbers[5]
    else:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(args.timeout)
        host, port = listener.getsockname()
        answer = control.command("PORT 127,0,0,1,%d,%d" % (port // 256, port % 256))
        if not answer.startswith("200"):
            return report(False, error="PORT: " + answer)
    write_ready(args.ready, {"host": host, "port": port, "mode": args.mode})
    wait_for(args.go, args.timeout)
    if listener is None:
        data_conn = socket.create_connection((host, port), timeout=args.timeout)
        control.conn.sendall(b"RETR %s\r\n" % args.file.encode())
    else:
        control.conn.sendall(b"RETR %s\r\n" % args.file.encode())
        data_conn, _ = listener.accept()
    data_conn.settimeout(args.timeout)
    data = read_all(data_conn)
    data_conn.close()
    first = control.reply()
    final = control.reply() if first.startswith("150") else first
    control.command("QUIT")
    with open(args.expect, "rb") as f:
        expected = f.read()
    return report(data == expected and final.startswith("226"), mode=args.mode, host=host,
                  port=port, bytes=len(data), exact=data == expected, final=final)


def hold(args):
    control = Control(args.port, args.timeout)
    control.login()
    write_ready(args.ready, {"held": True})
    wait_for(args.go, args.timeout)
    answer = control.command("NOOP")
    control.command("QUIT")
    return report(answer.startswith("200"), noop=answer)


def listen(args):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    listener.settimeout(0.1)
    write_ready(args.ready, {"port": listener.getsockname()[1]})
    accepted = 0
    end = time.monotonic() + args.timeout
    while not os.path.exists(args.go) and time.monotonic() < end:
        try:
            conn, _ = listener.accept()
            accepted += 1
            conn.close()
        except socket.timeout:
            pass
    return report(True, accepted=accepted)


def request(port, sequence):
    # headerLength, payloadLength, two fixed words, port, kind 2, code 1; sequence at 28.
    header = struct.pack("<HHHHHHH", 40, 0, 2, 1, port, 2, 1) + bytes(14)
    header += struct.pack("<I", sequence) + bytes(8)
    assert len(header) == 40
    print(header.hex())
    return 0


def probe(host, port):
    s = socket.socket()
    s.settimeout(5)
    try:
        s.connect((host, port))
        print("connected")
    except ConnectionRefusedError:
        print("refused")
    except OSError as err:
        print("error: %s" % err)
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=21)
    parser.add_argument("--mode", choices=["pasv", "port"], default="pasv")
    parser.add_argument("--file", default="")
    parser.add_argument("--expect", default="", help="local copy of FILE to compare with")
    parser.add_argument("--ready", default="")
    parser.add_argument("--go", default="")
    parser.add_argument("--timeout", type=float, default=30.0)
    parser.add_argument("--deadline", type=float, default=120.0)
    parser.add_argument("action", choices=["get", "hold", "listen", "probe", "request"])
    parser.add_argument("target", nargs="*")
    args = parser.parse_args()
    if args.action in ("probe", "request"):
        if len(args.target) != 2:
            parser.error(args.action + " takes two arguments")
        if args.action == "request":
            return request(int(args.target[0]), int(args.target[1]))
        return probe(args.target[0], int(args.target[1]))
    if not args.ready or not args.go or (args.action == "get" and not (args.file and args.expect)):
        parser.error("get needs --file, --expect, --ready and --go; hold and listen need "
                     "--ready and --go")
    signal.signal(signal.SIGALRM, lambda *_: (report(False, error="deadline"), sys.exit(1)))
    signal.alarm(int(args.deadline))
    try:
        return {"get": get, "hold": hold, "listen": listen}[args.action](args)
    except OSError as err:
        return report(False, error=str(err))


if __name__ == "__main__":
    sys.exit(main())
