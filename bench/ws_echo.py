#!/usr/bin/env python3
"""Upgrade echo PC and throughput client for the WebSocket figure.

server PORT            answers any request with 101, then echoes bytes
client PORT SECONDS    upgrades, then sends 64 KiB blocks and reads them back
"""
import asyncio, sys, time

async def serve(reader, writer):
    await reader.readuntil(b"\r\n\r\n")
    writer.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n")
    while True:
        data = await reader.read(65536)
        if not data:
            break
        writer.write(data)
        await writer.drain()
    writer.close()

async def client(port, seconds):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n".encode())
    await reader.readuntil(b"\r\n\r\n")
    block = b"x" * 65536
    total, end = 0, time.monotonic() + seconds
    start = time.monotonic()
    while time.monotonic() < end:
        writer.write(block)
        await writer.drain()
        got = 0
        while got < len(block):
            got += len(await reader.read(len(block) - got))
        total += got
    print(f"{total / (time.monotonic() - start) / 1e6:.1f}")
    writer.close()

if sys.argv[1] == "server":
    async def main():
        srv = await asyncio.start_server(serve, "127.0.0.1", int(sys.argv[2]))
        await srv.serve_forever()
    asyncio.run(main())
else:
    asyncio.run(client(int(sys.argv[2]), float(sys.argv[3])))
