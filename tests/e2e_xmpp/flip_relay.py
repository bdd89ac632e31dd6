#!/usr/bin/python3
"""A TCP relay for the tests that alters what it carries: each connection it takes on --listen
goes on to --to, and the byte at --offset of what the connecting side receives (counted from
the first byte the far end sent) has its lowest bit flipped. Writes --ready once listening and
one JSON line per connection: the bytes each way and whether the flip happened.
"""

import argparse
import asyncio
import json
import sys


def emit(**fields):
    print(json.dumps(fields, sort_keys=True), flush=True)


async def pump(reader, writer, flip_at, stats, key):
    seen = 0
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            if flip_at is not None and seen <= flip_at < seen + len(data):
                data = bytearray(data)
                data[flip_at - seen] ^= 0x01
                data = bytes(data)
                stats["flipped"] = True
            seen += len(data)
            writer.write(data)
            await writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        stats[key] = seen
        try:
            writer.write_eof()
        except (OSError, RuntimeError):
            writer.close()


async def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--listen", required=True, help="HOST:PORT")
    parser.add_argument("--to", required=True, help="HOST:PORT")
    parser.add_argument("--offset", type=int, required=True)
    parser.add_argument("--ready", required=True)
    args = parser.parse_args()
    lhost, _, lport = args.listen.rpartition(":")
    thost, _, tport = args.to.rpartition(":")

    async def serve(client_reader, client_writer):
        stats = {"flipped": False}
        try:
            up_reader, up_writer = await asyncio.open_connection(thost, int(tport))
        except OSError as err:
            emit(ok=False, error=str(err))
            client_writer.close()
            return
        await asyncio.gather(pump(client_reader, up_writer, None, stats, "to_far_end"),
                             pump(up_reader, client_writer, args.offset, stats, "from_far_end"))
        emit(ok=True, **stats)
        client_writer.close()
        up_writer.close()

    server = await asyncio.start_server(serve, lhost, int(lport))
    with open(args.ready, "w", encoding="utf-8") as ready:
        ready.write("ready\n")
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
