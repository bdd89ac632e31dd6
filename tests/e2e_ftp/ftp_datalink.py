#!/usr/bin/python3
"""One FTP download whose data link the test can probe before it is used, and a probe.

get: logs in anonymously at 127.0.0.1:PORT, announces the data connection (PASV: reads where
  the 227 reply points; PORT: listens on 127.0.0.1 and says so), writes one JSON line to
  --ready, waits until the file --go exists, then downloads FILE over that data connection.
hold: logs in and keeps the control connection open until --go exists, then quits.
listen: a service of its own on 127.0.0.1 (port in --ready) that counts the connections it
  gets and the bytes they bring until --go exists.
bounce TARGET: a contact's own FTP client: logs in and names 127.0.0.1:TARGET as its data
  address in every form (PORT after another command in one write, PORT split over two writes,
  EPRT, EPRT for IPv6, PASV then PORT in one write), each followed by LIST, and in a name the
  server lists with line feeds in a STAT reply; reports the replies.
probe HOST PORT: tries one TCP connection and prints connected, refused or error: ...
request PORT SEQUENCE: prints the hex text of a data-link connect request for PORT with that
  sequence number, as a contact would write it into the stream.
forge SEQUENCE COUNT FIRSTPORT: prints COUNT pairs of hex texts from that sequence number on,
  each a data-link connect request for the next port from FIRSTPORT on and a main connect
  reply nobody asked for.

get, hold, listen and bounce print one JSON line and exit 0 on success, 1 otherwise. Every
socket has a timeout and every run a deadline.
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
    received = 0
    end = time.monotonic() + args.timeout
    while not os.path.exists(args.go) and time.monotonic() < end:
        try:
            conn, _ = listener.accept()
            accepted += 1
            conn.settimeout(0.5)
            try:
                received += len(conn.recv(65536))
            except OSError:
                pass
            conn.close()
        except socket.timeout:
            pass
    return report(True, accepted=accepted, received=received)


def control_packet(port, kind, code, result, sequence):
    # headerLength, payloadLength, two fixed words, port, kind, code, a reserved word, result;
    # sequence at 28.
    header = struct.pack("<HHHHHHHHH", 40, 0, 2, 1, port, kind, code, 0, result) + bytes(10)
    header += struct.pack("<I", sequence) + bytes(8)
    assert len(header) == 40
    return header.hex()


def request(port, sequence):
    print(control_packet(port, 2, 1, 0, sequence))
    return 0


def forge(sequence, count, first_port):
    for i in range(count):
        print(control_packet(first_port + i, 2, 1, 0, sequence + 2 * i))
        print(control_packet(21, 1, 2, 1, sequence + 2 * i + 1))
    return 0


def bounce(args):
    """Each attempt names the target as the data address; what LIST answers is recorded."""
    target = int(args.target[0])
    h, l = target // 256, target % 256
    port_text = b"PORT 127,0,0,1,%d,%d\r\n" % (h, l)
    control = Control(args.port, args.timeout)
    control.login()
    replies = {}

    def listing(name):
        first = control.command("LIST")
        final = control.reply() if first.startswith("150") else first
        replies[name + " LIST"] = final

    control.conn.sendall(b"NOOP\r\n" + port_text)
    control.reply()
    replies["NOOP+PORT"] = control.reply()
    listing("NOOP+PORT")
    control.conn.sendall(port_text[:2])
    time.sleep(0.3)  # several ticks: the two halves go in two packets
    control.conn.sendall(port_text[2:])
    replies["PO|RT"] = control.reply()
    listing("PO|RT")
    replies["EPRT"] = control.command("EPRT |1|127.0.0.1|%d|" % target)
    listing("EPRT")
    replies["EPRT |2|"] = control.command("EPRT |2|::1|%d|" % target)
    control.conn.sendall(b"PASV\r\n" + port_text)
    control.reply()
    replies["PASV+PORT"] = control.reply()
    listing("PASV+PORT")
    # A name the server reads with line feeds for its zero bytes and shows raw in STAT: after a
    # passive-mode command it answered with an error, its last line passes for the server's 227.
    replies["EPSV 2"] = control.command("EPSV 2")
    replies["MKD"] = control.command("MKD up/q\0" "213 x\0" "227 x (127,0,0,1,%d,%d)" % (h, l))
    control.conn.sendall(b"STAT up\r\n")
    status = [control.line()]
    while re.match(r"^\d{3}-", status[0]) and not re.match(r"^%s " % status[0][:3], status[-1]):
        status.append(control.line())
    replies["STAT"] = status[-1]
    for found in re.finditer(r"\(127,0,0,1,(\d+),(\d+)\)", "\n".join(status)):
        try:
            with socket.create_connection(("127.0.0.1", int(found[1]) * 256 + int(found[2])), 5) as d:
                d.sendall(b"CONFIG GET *\r\n")
                d.settimeout(2)
                d.recv(4096)
        except OSError:
            pass
    control.command("QUIT")
    return report(True, replies=replies)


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
    parser.add_argument("action",
                        choices=["get", "hold", "listen", "bounce", "probe", "request", "forge"])
    parser.add_argument("target", nargs="*")
    args = parser.parse_args()
    if args.action == "forge":
        if len(args.target) != 3:
            parser.error("forge takes three arguments")
        return forge(*(int(t) for t in args.target))
    if args.action in ("probe", "request"):
        if len(args.target) != 2:
            parser.error(args.action + " takes two arguments")
        if args.action == "request":
            return request(int(args.target[0]), int(args.target[1]))
        return probe(args.target[0], int(args.target[1]))
    if args.action == "bounce":
        if len(args.target) != 1:
            parser.error("bounce takes the target port")
        signal.signal(signal.SIGALRM, lambda *_: (report(False, error="deadline"), sys.exit(1)))
        signal.alarm(int(args.deadline))
        try:
            return bounce(args)
        except OSError as err:
            return report(False, error=str(err))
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
