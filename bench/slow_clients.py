#!/usr/bin/env python3
"""The editor's server under slow and odd clients, timed from outside.

Starts `grazel serve` (the binary given) on a free loopback port and
measures, each case on a fresh server:

  slow-bodies  N connections each send a request's head and then trickle
               its body a byte every few seconds; meanwhile GET /api/params
               is asked twice a second: its answer times, median and worst.
  slow-readers a 1600x1600 PNG of noise is uploaded, then N connections with
               a 4 KiB receive buffer ask for GET /api/scene (about 10 MB)
               and read nothing; GET /api/params is asked as above.
  chunk        a chunk-size line of -5: time until the answer and the close.
  close        a 414, a 403 and a 400, each asking Connection: close and
               each not: time until the server closes the connection.
  large        a 32 MiB body (a PNG that is not one), plain and in 16 KiB
               chunks, sent as fast as the client can: time until the answer,
               and the server's peak resident memory (VmHWM) after them.
  sigint       SIGINT while an 8192x8192 PNG upload is being decoded: time
               from the signal until the server has exited.

Usage: bench/slow_clients.py BUILD/bin/grazel [--cases slow-bodies,chunk,...]
Run it on two builds one after the other (and pinned, e.g. taskset -c 3) to
compare them.
"""
import argparse
import os
import signal
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time
import zlib


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, grazel):
        self.port = free_port()
        self.proc = subprocess.Popen(
            [grazel, "serve", "--port", str(self.port)],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.proc.stdout.readline()  # "the editor is at ..."
        self.host = "127.0.0.1:%d" % self.port

    def connect(self, timeout=60):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        return s

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def until_closed(s):
    got = b""
    while True:
        try:
            part = s.recv(65536)
        except socket.timeout:
            return got, False
        if not part:
            return got, True
        got += part


def get(server, path):
    """One GET on its own connection; the seconds it took, or None."""
    start = time.monotonic()
    try:
        s = server.connect(timeout=60)
        s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n"
                   % (path, server.host)).encode())
        got, _ = until_closed(s)
        s.close()
    except OSError:
        return None
    return time.monotonic() - start if got.startswith(b"HTTP/1.1 200") else None


def slow_bodies(grazel, count, every, seconds):
    server = Server(grazel)
    stop = threading.Event()
    held = []
    for _ in range(count):
        s = server.connect()
        s.sendall(("POST /api/param HTTP/1.1\r\nHost: %s\r\nContent-Type: "
                   "application/json\r\nContent-Length: 100\r\n\r\n" % server.host).encode())
        held.append(s)

    def trickle():
        while not stop.wait(every):
            for s in held:
                try:
                    s.send(b" ")
                except OSError:
                    pass

    t = threading.Thread(target=trickle)
    t.start()
    time.sleep(0.5)
    times, failed = probe(server, seconds)
    stop.set()
    t.join()
    for s in held:
        s.close()
    server.stop()
    print("slow-bodies: %d connections trickling a byte every %g s; %s"
          % (count, every, summary(times, failed)))


def slow_readers(grazel, count, seconds):
    server = Server(grazel)
    w = h = 1600
    raw = b"".join(b"\0" + os.urandom(3 * w) for _ in range(h))
    image = png_of(w, h, zlib.compress(raw, 1))
    s = server.connect()
    s.sendall(("POST /api/map/map1?name=noise.png HTTP/1.1\r\nHost: %s\r\nContent-Type: "
               "image/png\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
               % (server.host, len(image))).encode() + image)
    until_closed(s)
    s.close()
    held = []
    for _ in range(count):
        c = socket.socket()
        c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        c.connect(("127.0.0.1", server.port))
        c.sendall(("GET /api/scene HTTP/1.1\r\nHost: %s\r\n\r\n" % server.host).encode())
        held.append(c)
    time.sleep(0.5)
    times, failed = probe(server, seconds)
    for c in held:
        c.close()
    server.stop()
    print("slow-readers: %d connections not reading a scene of about 10 MB; %s"
          % (count, summary(times, failed)))


def probe(server, seconds):
    times, failed = [], 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        took = get(server, "/api/params")
        if took is None:
            failed += 1
        else:
            times.append(took)
        time.sleep(0.5)
    return times, failed


def summary(times, failed):
    return ("%d probes of GET /api/params: median %.1f ms, worst %.1f ms, %d unanswered"
            % (len(times) + failed, 1000 * statistics.median(times) if times else -1,
               1000 * max(times) if times else -1, failed))


def timed_close(server, request):
    s = server.connect(timeout=30)
    start = time.monotonic()
    s.sendall(request)
    got, closed = until_closed(s)
    s.close()
    status = got[9:12].decode() if got.startswith(b"HTTP/1.1 ") else "none"
    return status, time.monotonic() - start, closed


def chunk(grazel):
    server = Server(grazel)
    status, took, closed = timed_close(
        server, ("POST /api/param HTTP/1.1\r\nHost: %s\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "-5\r\nhello\r\n" % server.host).encode())
    server.stop()
    print("chunk: a chunk size of -5: answer %s, closed after %.1f ms%s"
          % (status, 1000 * took, "" if closed else " (not closed)"))


def close(grazel):
    server = Server(grazel)
    long_target = "/" + "a" * 9000
    cases = [("414", "GET %s HTTP/1.1\r\nHost: %s\r\n" % (long_target, server.host)),
             ("403", "GET /api/params HTTP/1.1\r\nHost: evil.example\r\n"),
             ("400", "POST /api/param HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\n"
                     "Content-Length: 2\r\n" % server.host)]
    for name, head in cases:
        for ask in ("Connection: close\r\n", ""):
            request = (head + ask + "\r\n" + ("{}" if name == "400" else "")).encode()
            status, took, closed = timed_close(server, request)
            print("close: a %s%s: answer %s, closed after %.1f ms%s"
                  % (name, " asking Connection: close" if ask else " asking nothing", status,
                     1000 * took, "" if closed else " (not closed)"))
    server.stop()


def large(grazel):
    server = Server(grazel)
    body = b"x" * (32 << 20)
    chunks = b"".join(b"4000\r\n" + body[i:i + 0x4000] + b"\r\n"
                      for i in range(0, len(body), 0x4000)) + b"0\r\n\r\n"
    head = ("POST /api/map/map1 HTTP/1.1\r\nHost: %s\r\nContent-Type: image/png\r\n"
            % server.host)
    for name, request in (
            ("plain", (head + "Content-Length: %d\r\n\r\n" % len(body)).encode() + body),
            ("chunked", (head + "Transfer-Encoding: chunked\r\n\r\n").encode() + chunks)):
        s = server.connect()
        start = time.monotonic()
        s.sendall(request)
        got = s.recv(12)
        took = time.monotonic() - start
        s.close()
        print("large: a 32 MiB body, %s: answer %s after %.0f ms"
              % (name, got[9:12].decode(), 1000 * took))
    with open("/proc/%d/status" % server.proc.pid) as status:
        peak = [line.split()[1] for line in status if line.startswith("VmHWM")][0]
    print("large: the server's peak resident memory: %d MB" % (int(peak) // 1000))
    server.stop()


def png_of(width, height, idat):
    """An 8-bit RGB PNG file of the compressed rows `idat`."""
    def part(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + part(b"IHDR", header) + part(b"IDAT", idat) +
            part(b"IEND", b""))


def sigint(grazel, runs):
    image = png_of(8192, 8192, zlib.compress((b"\0" + bytes(3 * 8192)) * 8192, 9))
    times = []
    for _ in range(runs):
        server = Server(grazel)
        s = server.connect()
        s.sendall(("POST /api/map/map1?name=big.png HTTP/1.1\r\nHost: %s\r\nContent-Type: "
                   "image/png\r\nContent-Length: %d\r\n\r\n" % (server.host, len(image))).encode()
                  + image)
        time.sleep(0.15)  # into the decode
        start = time.monotonic()
        server.proc.send_signal(signal.SIGINT)
        server.proc.wait(60)
        times.append(time.monotonic() - start)
        s.close()
    print("sigint: during an 8192x8192 upload's decode (%d KB): exit after median %.0f ms, "
          "worst %.0f ms of %d" % (len(image) // 1000, 1000 * statistics.median(times),
                                   1000 * max(times), runs))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("grazel")
    parser.add_argument("--cases", default="slow-bodies,slow-readers,chunk,close,large,sigint")
    parser.add_argument("--slow", type=int, default=30, help="slow connections")
    parser.add_argument("--every", type=float, default=3, help="seconds between their bytes")
    parser.add_argument("--seconds", type=float, default=12, help="of probing")
    parser.add_argument("--runs", type=int, default=5, help="of the sigint case")
    args = parser.parse_args()
    for case in args.cases.split(","):
        if case == "slow-bodies":
            slow_bodies(args.grazel, args.slow, args.every, args.seconds)
        elif case == "slow-readers":
            slow_readers(args.grazel, args.slow // 2, args.seconds)
        elif case == "chunk":
            chunk(args.grazel)
        elif case == "close":
            close(args.grazel)
        elif case == "large":
            large(args.grazel)
        elif case == "sigint":
            sigint(args.grazel, args.runs)
        else:
            sys.exit("slow_clients.py: no case %r" % case)


if __name__ == "__main__":
    main()
