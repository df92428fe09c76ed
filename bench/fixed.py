#!/usr/bin/env python3
"""A fixed number of GETs over a number of concurrent connections.

  fixed.py URL COUNT CONNECTIONS close|keep-alive

wrk runs for a time; counting a server's system calls per request needs a
known count. "close" asks for one request per connection (Connection: close);
"keep-alive" reuses a connection for as long as the server keeps it open.
Prints the number of 200 answers, then the failures, if any.
"""
import asyncio
import sys
import urllib.parse

url, count, connections, mode = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
parts = urllib.parse.urlsplit(url)
host, port = parts.hostname, parts.port or 80
request = (
    f"GET {parts.path or '/'} HTTP/1.1\r\nHost: {parts.netloc}\r\n"
    + ("Connection: close\r\n" if mode == "close" else "")
    + "\r\n"
).encode()
left = count
ok = 0
failures = {}


async def exchange(reader, writer):
    """One request; whether the connection may carry another."""
    writer.write(request)
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {k.strip().lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:] if line)}
    await reader.readexactly(int(headers.get("content-length", "0")))
    return status, headers.get("connection", "").lower() != "close" and mode != "close"


async def worker():
    global left, ok
    conn = None
    while left > 0:
        left -= 1
        try:
            if conn is None:
                conn = await asyncio.open_connection(host, port)
            status, reusable = await exchange(*conn)
            if status == 200:
                ok += 1
            else:
                failures[str(status)] = failures.get(str(status), 0) + 1
        except (OSError, asyncio.IncompleteReadError, ValueError) as e:
            failures[type(e).__name__] = failures.get(type(e).__name__, 0) + 1
            reusable = False
        if not reusable and conn is not None:
            conn[1].close()
            conn = None
    if conn is not None:
        conn[1].close()


async def main():
    await asyncio.gather(*(worker() for _ in range(connections)))


asyncio.run(main())
print(ok)
for what, n in sorted(failures.items()):
    print(f"{what}: {n}")
