#!/usr/bin/env python3
"""The CPU that a loopback HTTP exchange costs a server that does nothing but answer.

    exchange_floor.py [--pairs N]

starts a server in this interpreter that reads each request (its head and Content-Length
bytes of body) and answers it with a fixed reply of the simulator's size, then sends it N pairs
of requests of the sizes a web backup of small files sends (a file's description, about 700
bytes, and its block, about 2 KB), one at a time, each after the reply to the one before.
Prints the server's CPU (user and system, from /proc) per pair in ms, as "floor MS".

A web backup makes two such exchanges per file, and both the agent and the simulator pay this
floor for each (the kernel's work for a send, a receive and a wake-up on either side): what
the benchmark's CPU per file holds above it is each side's own work.
"""

import argparse
import os
import socket
import subprocess
import sys

REPLY = (b"HTTP/1.1 200 OK\r\nDate: Sun, 13 Dec 2026 08:00:00 GMT\r\n"
         b"Server: exchange-floor\r\nContent-Type: application/json\r\n"
         b"Content-Length: 16\r\nConnection: keep-alive\r\n\r\n" + b'{"status":"ok"} ')


def request(size):
    head = (b"POST /floor HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n"
            b"Content-Length: %d\r\n\r\n")
    body_length = size - len(head % size)
    return head % body_length + b"x" * body_length


def serve(listener):
    """Answer every request of the one connection until it closes."""
    conn, _ = listener.accept()
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    held = b""
    while True:
        end = held.find(b"\r\n\r\n")
        while end < 0:
            got = conn.recv(1 << 18)
            if not got:
                return
            held += got
            end = held.find(b"\r\n\r\n")
        at = held.find(b"Content-Length: ", 0, end) + 16
        total = end + 4 + int(held[at:held.find(b"\r\n", at)])
        while len(held) < total:
            held += conn.recv(1 << 18)
        held = held[total:]
        conn.sendall(REPLY)


def cpu_seconds(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pairs", type=int, default=30000)
    parser.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve:
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        sys.stdout.write("%d\n" % listener.getsockname()[1])
        sys.stdout.flush()
        serve(listener)
        return
    server = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--serve"],
                              stdout=subprocess.PIPE)
    try:
        client = socket.create_connection(("127.0.0.1", int(server.stdout.readline())))
        client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        pair = (request(700), request(2048))

        def exchange(pairs):
            for _ in range(pairs):
                for sent in pair:
                    client.sendall(sent)
                    got = b""
                    while len(got) < len(REPLY):
                        piece = client.recv(len(REPLY) - len(got))
                        if not piece:
                            sys.exit("exchange_floor.py: the server closed the connection")
                        got += piece

        exchange(min(args.pairs, 2000))  # the interpreter's warm-up, not measured
        before = cpu_seconds(server.pid)
        exchange(args.pairs)
        spent = cpu_seconds(server.pid) - before
        client.close()
    finally:
        # The server ends when the connection closes; one that never got it is stopped.
        try:
            server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
    print("floor %.3f" % (spent * 1000 / args.pairs))


if __name__ == "__main__":
    main()
