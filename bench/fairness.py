# The parts of bench/fairness: a health poller, a target, and the cases that
# one page's requests make.
#   fairness.py poll AGENT-PORT           polls health every 10 ms until SIGTERM;
#                                         prints each wait in milliseconds
#   fairness.py target PORT TLS-PORT CERT KEY CLIENT-CA
#   fairness.py drive AGENT-PORT TARGET-PORT TLS-PORT PFX-FILE CA-FILE
import base64
import gzip
import math
import os
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time

TOKEN = "bench"


def read_reply(sock):
    """Reads a reply to its end: the agent closes after it (Connection: close)."""
    buf = bytearray(1 << 20)
    view = memoryview(buf)
    first = b""
    while True:
        n = sock.recv_into(view)
        if n == 0:
            return first
        if len(first) < 64:
            first += bytes(view[: min(n, 64)])


def health_once(port):
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall(b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        reply = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
        if not reply.startswith(b"HTTP/1.1 200"):
            raise RuntimeError("health answered: %r" % reply[:100])


def poll(port):
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    waits = []
    due = time.perf_counter()
    while not stop.is_set():
        start = time.perf_counter()
        health_once(port)
        waits.append((time.perf_counter() - start) * 1e3)
        due = max(due + 0.010, time.perf_counter())
        time.sleep(max(0.0, due - time.perf_counter()))
    print(" ".join("%.3f" % w for w in waits))


# The target: answers by path; reads and drops any body it is sent.
def target(port, tls_port, cert, key, client_ca):
    import asyncio

    listed = "HTTP/1.1 200 OK\r\n" + "".join("a:%d\r\n" % (i % 10) for i in range(9999))
    listed = (listed + "Connection: close\r\nContent-Length: 2\r\n\r\nok").encode()
    member = gzip.compress(b"a" * (1 << 20))
    bomb = member * 1024
    bomb = b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: %d\r\n\r\n" % len(bomb) + bomb
    small = b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"

    async def drain_body(reader, head):
        lower = head.lower()
        if b"transfer-encoding: chunked" in lower:
            while True:
                size = int((await reader.readline()).split(b";")[0], 16)
                await reader.readexactly(size + 2) if size else await reader.readline()
                if size == 0:
                    return
        for line in lower.split(b"\r\n"):
            if line.startswith(b"content-length:"):
                left = int(line.split(b":")[1])
                while left:
                    left -= len(await reader.read(min(left, 1 << 20)))

    async def serve(reader, writer):
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                path = head.split(b" ")[1]
                await drain_body(reader, head)
                if path.endswith(b"/listed"):
                    writer.write(listed)
                    await writer.drain()
                    break
                if path.endswith(b"/bomb"):
                    writer.write(bomb)
                elif path.endswith(b"/stream"):
                    # A line every 50 ms for a second, then the end.
                    writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n")
                    for _ in range(20):
                        writer.write(b"6\r\nline!\n\r\n")
                        await writer.drain()
                        await asyncio.sleep(0.05)
                    writer.write(b"0\r\n\r\n")
                else:
                    writer.write(small)
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError, ValueError, IndexError):
            pass
        writer.close()

    async def main():
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        context.verify_mode = ssl.CERT_OPTIONAL  # asks for the client's certificate
        context.load_verify_locations(client_ca)
        plain = await asyncio.start_server(serve, "127.0.0.1", port, backlog=1024)
        tls = await asyncio.start_server(serve, "127.0.0.1", tls_port, ssl=context, backlog=1024)
        print("ready", flush=True)
        async with plain, tls:
            await asyncio.gather(plain.serve_forever(), tls.serve_forever())

    asyncio.run(main())


# The pages' side.
class Page:
    def __init__(self, agent_port, target_port, tls_port):
        self.agent_port = agent_port
        self.target = "http://127.0.0.1:%d" % target_port
        self.tls_target = "https://127.0.0.1:%d" % tls_port

    def head(self, length=None):
        framing = "Content-Length: %d" % length if length is not None else "Transfer-Encoding: chunked"
        return ("POST /api/proxy HTTP/1.1\r\nHost: 127.0.0.1\r\nX-QV-Token: %s\r\nConnection: close\r\n"
                "Content-Type: application/json\r\n%s\r\n\r\n" % (TOKEN, framing)).encode()

    def post(self, body):
        with socket.create_connection(("127.0.0.1", self.agent_port), timeout=120) as s:
            s.sendall(self.head(len(body)))
            s.sendall(body)
            return read_reply(s)

    def post_chunked(self, start, fill, total, end):
        """Posts start, then fill in 1 MiB chunks, then end: total bytes in all."""
        with socket.create_connection(("127.0.0.1", self.agent_port), timeout=120) as s:
            s.sendall(self.head())
            chunk = lambda data: b"%x\r\n" % len(data) + data + b"\r\n"
            s.sendall(chunk(start))
            left = total - len(start) - len(end)
            piece = chunk(fill * (1 << 20))
            while left >= (1 << 20):
                s.sendall(piece)
                left -= 1 << 20
            if left:
                s.sendall(chunk(fill * left))
            s.sendall(chunk(end) + b"0\r\n\r\n")
            return read_reply(s)

    def at_once(self, count, body):
        replies = [None] * count

        def one(i):
            replies[i] = self.post(body)

        threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return replies


def percentile(sorted_waits, fraction):
    return sorted_waits[max(0, math.ceil(len(sorted_waits) * fraction) - 1)] if sorted_waits else float("nan")


def measured(agent_port, load, seconds=None):
    """Health's waits while load runs (or, without a load, for seconds)."""
    poller = subprocess.Popen([sys.executable, __file__, "poll", str(agent_port)], stdout=subprocess.PIPE, text=True)
    time.sleep(0.3)
    started = time.perf_counter()
    outcome = load() if load else time.sleep(seconds)
    took = time.perf_counter() - started
    time.sleep(0.2)
    poller.send_signal(signal.SIGTERM)
    waits = sorted(float(w) for w in poller.communicate()[0].split())
    return waits, took, outcome


def drive(agent_port, target_port, tls_port, pfx_file, ca_file):
    page = Page(agent_port, target_port, tls_port)
    with open(pfx_file, "rb") as f:
        pfx = base64.b64encode(f.read()).decode()
    with open(ca_file, "rb") as f:
        ca = f.read()
    tls_body = lambda tls: b'{"url":"%s/","tls":%s}' % (page.tls_target.encode(), tls)
    pfx_body = tls_body(b'{"pfx":"%s","passphrase":"bench","verify":false}' % pfx.encode())
    ca_body = tls_body(b'{"ca":"' + ca.replace(b"\n", b"\\n") + b'"}')
    stream_body = lambda path: b'{"url":"%s%s","stream":true}' % (page.target.encode(), path)
    big_header = b'{"url":"%s/small","headers":{"X-Big":"%s"}}' % (page.target.encode(), b"a" * (10 << 20))
    big_post = b'{"url":"%s/sink","method":"POST","body":"%s"}' % (page.target.encode(), b"a" * (100 << 20))
    upload_start = b'{"url":"%s/sink","method":"POST","body":"' % page.target.encode()
    heads_body = lambda path: b'{"url":"%s%s","headerList":true}' % (page.target.encode(), path)

    def rounds(count, step):
        return lambda: [step() for _ in range(count)][-1]

    # Each case: its name, the load, and how many times it runs (enough for
    # the short ones to cover a few hundred polls).
    cases = [
        ("pfx-1m-iterations", rounds(1, lambda: page.post(pfx_body))),
        ("ca-50mb", rounds(2, lambda: page.post(ca_body))),
        ("curl-streams-200", rounds(2, lambda: page.at_once(200, stream_body(b"/a/../stream"))[0])),
        ("direct-streams-200", rounds(2, lambda: page.at_once(200, stream_body(b"/stream"))[0])),
        ("upload-256mib", rounds(1, lambda: page.post_chunked(upload_start, b"a", 256 << 20, b'"}'))),
        ("gzip-bombs-8", rounds(1, lambda: page.at_once(8, b'{"url":"%s/bomb"}' % page.target.encode())[0])),
        ("header-10mb", rounds(5, lambda: page.post(big_header))),
        ("post-100mb", rounds(3, lambda: page.post(big_post))),
        # Verified https with no page CA: each connection is a new one, as
        # the target's certificate is refused (the agent's own trust is read
        # for each unless it was made into a store once).
        ("https-new-connections", rounds(10, lambda: page.at_once(8, b'{"url":"%s/"}' % page.tls_target.encode())[0])),
        ("curl-heads-8x9999", rounds(10, lambda: page.at_once(8, heads_body(b"/a/../listed"))[0])),
        ("direct-heads-8x9999", rounds(10, lambda: page.at_once(8, heads_body(b"/listed"))[0])),
    ]
    only = os.environ.get("QV_FAIRNESS_CASES")
    if only:
        cases = [c for c in cases if c[0] in only.split(",")]

    rest, _, _ = measured(agent_port, None, 4)
    rest_p99, rest_max = percentile(rest, 0.99), rest[-1]
    print("at rest: %d polls, p50 %.2f ms, p99 %.2f ms, max %.2f ms" % (len(rest), percentile(rest, 0.5), rest_p99, rest_max))
    print("%-22s %6s %9s %9s %9s %8s  %s" % ("case", "polls", "p50 ms", "p99 ms", "max ms", "load s", "first reply"))
    results = []
    for name, load in cases:
        waits, took, reply = measured(agent_port, load)
        p99, longest = percentile(waits, 0.99), waits[-1]
        status = (reply or b"").split(b"\r\n")[0].decode(errors="replace")
        print("%-22s %6d %9.2f %9.2f %9.2f %8.2f  %s" % (name, len(waits), percentile(waits, 0.5), p99, longest, took, status),
              flush=True)
        ratio = lambda v, r: "%.2f" % (v / r) if r > 0 else "-"
        results.append("RESULT %s-p99 %.2f ms %.2f %s value<=%.2f" % (name, p99, rest_p99, ratio(p99, rest_p99), rest_p99 + 5))
        results.append("RESULT %s-max %.2f ms %.2f %s value<=%.2f" % (name, longest, rest_max, ratio(longest, rest_max), rest_max + 50))
    print("\n".join(results))


if __name__ == "__main__":
    mode, args = sys.argv[1], sys.argv[2:]
    if mode == "poll":
        poll(int(args[0]))
    elif mode == "target":
        target(int(args[0]), int(args[1]), args[2], args[3], args[4])
    else:
        drive(int(args[0]), int(args[1]), int(args[2]), args[3], args[4])
