# A WebSocket target for the relay's tests: python3-websockets on loopback,
# its behaviour chosen by the request's path. Usage: ws_target.py PORT LOG
# (PORT 0 picks one). It takes the subprotocols chat and superchat (the first
# the client offers), prints its port, then appends what it saw to LOG, a
# line per event: "close <path> <code> <reason>", "sent <path> <bytes>"; a
# path's query only tells connections apart there.
import asyncio
import sys

import websockets
import websockets.exceptions


def note(line):
    with open(sys.argv[2], "a", encoding="utf-8") as log:
        log.write(line + "\n")


async def closed(ws):
    code = ws.close_code if ws.close_code is not None else 1006
    note("close %s %d %s" % (ws.path, code, ws.close_reason or ""))


async def handler(ws):
    parts = ws.path.split("?")[0].strip("/").split("/")
    mode, args = parts[0], parts[1:]
    try:
        if mode == "echo":
            async for message in ws:
                await ws.send(message)
        elif mode == "hello":  # /hello/N: N text messages at once, then echo
            for i in range(int(args[0])):
                await ws.send("hello %d" % i)
            async for message in ws:
                await ws.send(message)
        elif mode == "sized":  # /sized/N/BYTES: N binary messages of BYTES, then echo
            for i in range(int(args[0])):
                await ws.send(bytes([i % 256]) * int(args[1]))
            async for message in ws:
                await ws.send(message)
        elif mode == "fragments":  # a text and a binary message in fragments, then echo
            await ws.send(["frag", "ment", "ed"])
            await ws.send([b"\x00\x01", b"\x02", b"\x03\x04"])
            async for message in ws:
                await ws.send(message)
        elif mode == "close":  # /close/CODE/REASON
            await ws.close(int(args[0]), args[1] if len(args) > 1 else "")
        elif mode == "abort":  # the connection dropped without a close
            await asyncio.sleep(0.05)
            ws.transport.abort()
        elif mode == "flood":  # /flood/TOTAL: binary messages of 64 KiB until TOTAL bytes went
            total, sent, piece = int(args[0]), 0, b"\x5a" * 65536
            while sent < total:
                await ws.send(piece)
                sent += len(piece)
                if sent % (1 << 20) == 0:
                    note("sent %s %d" % (ws.path, sent))
            await ws.send("done")
            async for message in ws:
                pass
        elif mode == "auth":  # echo, for one that came with the right Authorization
            async for message in ws:
                await ws.send(message)
        else:
            await ws.close(1008, "unknown path")
    except websockets.exceptions.ConnectionClosed:
        pass
    await ws.wait_closed()
    await closed(ws)


async def check(path, headers):
    if path.startswith("/auth") and headers.get("Authorization") != "Bearer s3cret":
        return 401, [("Content-Type", "text/plain"), ("WWW-Authenticate", "Bearer")], b"no entry without the key\n"
    return None


def first_offered(offered, served):
    # The page's first that is served: the library's own choice breaks ties
    # in an order that changes from run to run.
    return next((p for p in offered if p in served), None)


async def main():
    async with websockets.serve(handler, "127.0.0.1", int(sys.argv[1]), max_size=None, max_queue=4,
                                compression=None, ping_interval=None, process_request=check,
                                subprotocols=["chat", "superchat"], select_subprotocol=first_offered) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()


asyncio.run(main())
