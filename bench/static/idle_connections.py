#!/usr/bin/python3
"""Opens N keep-alive connections to host:port, makes one request on each so that the server
holds a served connection, then keeps them all open and idle until stdin closes.

Usage: idle_connections.py HOST PORT N PATH"""

import resource
import select
import socket
import sys


def main():
    host, port, n, path = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    req = ("GET %s HTTP/1.1\r\nHost: bench\r\n\r\n" % path).encode()
    socks = []
    for i in range(n):
        s = socket.create_connection((host, port))
        socks.append(s)
    # Send on all, then read each answer (Content-Length framed, small body).
    for s in socks:
        s.sendall(req)
    for s in socks:
        data = b""
        while b"\r\n\r\n" not in data:
            data += s.recv(65536)
        head, _, body = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n"):
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        while len(body) < length:
            body += s.recv(65536)
    print("ready", flush=True)
    select.select([sys.stdin], [], [])
    for s in socks:
        s.close()


if __name__ == "__main__":
    main()
