#!/usr/bin/python3
"""A hostile local process on the desktop bus: sends frames of the bus's own layout (or junk)
to one process's bus socket. It can connect first and then drop to another user, so that the
receiver's check of the kernel's credentials is what stands in the way, not the file mode.

Prints one JSON line: what was sent, and for a synchronous copy-data the receiver's answer.
Exit 0 when everything could be sent, 1 otherwise, 2 on bad arguments.
"""

import argparse
import json
import os
import pwd
import random
import socket
import struct
import sys

MAGIC = 0x42444251
VERSION = 1
KIND = {"post": 1, "send": 2, "postcopy": 3, "reply": 4}
# magic version kind seq to from message nameLength reserved wParam lParam number result
# dataLength reserved2
HEADER = struct.Struct("<IHHQQQIHHQqQqII")
assert HEADER.size == 80


def frame(kind, to=0, sender=0, message=0, name=b"", wparam=0, lparam=0, number=0, data=b"",
          seq=1):
    return HEADER.pack(MAGIC, VERSION, KIND[kind], seq, to, sender, message, len(name), 0,
                       wparam, lparam, number, 0, len(data), 0) + name + data


def junk(rng, count):
    """Frames a sound bus never sends: short, wrong magic or version, lengths that disagree."""
    good = frame("post", message=0x4C9)
    out = []
    for i in range(count):
        pick = i % 6
        if pick == 0:
            out.append(rng.randbytes(rng.randrange(0, 80)))
        elif pick == 1:
            out.append(b"\0\0\0\0" + good[4:])
        elif pick == 2:
            out.append(good[:4] + b"\x09\x00" + good[6:])
        elif pick == 3:
            out.append(good[:72] + struct.pack("<I", 999999) + good[76:])
        elif pick == 4:
            out.append(good[:6] + b"\x07\x00" + good[8:])
        else:
            out.append(rng.randbytes(rng.randrange(80, 4096)))
    return out


def drop_to(user):
    entry = pwd.getpwnam(user)
    os.setgroups([])
    os.setresgid(entry.pw_gid, entry.pw_gid, entry.pw_gid)
    os.setresuid(entry.pw_uid, entry.pw_uid, entry.pw_uid)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--socket", required=True, help="the receiver's bus socket")
    parser.add_argument("--bind", default="", help="bind this socket path first (a window of "
                        "our own: its handle is our pid << 20 | 1)")
    parser.add_argument("--as-user", default="", help="connect, then drop to this user")
    parser.add_argument("--kind", choices=sorted(KIND), default="post")
    parser.add_argument("--to", type=lambda v: int(v, 0), default=0)
    parser.add_argument("--from", dest="sender", default="0",
                        help="claimed window (hex or decimal), or 'own'")
    parser.add_argument("--message", type=lambda v: int(v, 0), default=0)
    parser.add_argument("--name", default="")
    parser.add_argument("--wparam", type=lambda v: int(v, 0), default=0)
    parser.add_argument("--lparam", type=lambda v: int(v, 0), default=0)
    parser.add_argument("--text", default=None, help="copy-data text (sent with its NUL)")
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--junk", type=int, default=0, help="also send this many junk frames")
    parser.add_argument("--timeout", type=float, default=5.0, help="wait for a reply")
    args = parser.parse_args()

    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    if args.bind:
        sock.bind(args.bind)
    try:
        sock.connect(args.socket)
    except OSError as err:
        print(json.dumps({"ok": False, "connect_error": err.strerror, "errno": err.errno}))
        return 1
    if args.as_user:
        drop_to(args.as_user)
    sender = (os.getpid() << 20 | 1) if args.sender == "own" else int(args.sender, 0)
    data = b"" if args.text is None else args.text.encode() + b"\0"
    frames = [frame(args.kind, to=args.to, sender=sender, message=args.message,
                    name=args.name.encode(), wparam=args.wparam, lparam=args.lparam,
                    data=data, seq=1000 + i) for i in range(args.repeat)]
    frames += junk(random.Random(5), args.junk)
    sent = 0
    errors = []
    for f in frames:
        try:
            sock.send(f)
            sent += 1
        except OSError as err:
            errors.append(err.strerror)
    result = {"ok": sent == len(frames), "sent": sent, "uid": os.getuid(),
              "errors": sorted(set(errors))}
    if args.kind == "send" and args.bind:
        sock.settimeout(args.timeout)
        try:
            reply = sock.recv(65536)
            fields = HEADER.unpack(reply[:HEADER.size])
            result["reply_kind"] = fields[2]
            result["reply_result"] = fields[12]
        except (OSError, struct.error) as err:
            result["reply_error"] = str(err)
    print(json.dumps(result, sort_keys=True))
    return 0 if result["ok"] else 1


if __name__ == "__main__":
    sys.exit(main())
