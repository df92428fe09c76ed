#!/usr/bin/env python3
"""Upgrade echo PC and throughput client for the WebSocket figure.

server PORT            answers an upgrade request with 101, then echoes bytes;
                       any other request (the desk's health probe) with 200
client HOST:PORT SECONDS
                       upgrades, then streams 64 KiB blocks while reading the echo
                       back, with at most 1 MiB in flight
"""
import asyncio, sys, time

HEALTH = b'{"status":"ok","version":"bench"}'

async def serve(reader, writer):
    head = await reader.readuntil(b"\r\n\r\n")
    if b"upgrade: websocket" not in head.lower():
        # A healthy route, so that the desk's route watcher keeps it in use.
        writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                     b"Content-Length: %d\r\n\r\n%s" % (len(HEALTH), HEALTH))
        await writer.drain()
        writer.close()
        return
    writer.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n")
    while True:
        data = await reader.read(65536)
        if not data:
            break
        writer.write(data)
        await writer.drain()
    writer.close()

async def client(authority, seconds):
    host, port = authority.rsplit(":", 1)
    reader, writer = await asyncio.open_connection(host, int(port))
    writer.write(f"GET /ws HTTP/1.1\r\nHost: {authority}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n".encode())
    await reader.readuntil(b"\r\n\r\n")
    block = b"x" * 65536
    window = 16 * len(block)  # bytes sent but not yet echoed back
    sent = received = 0
    room = asyncio.Event()
    room.set()
    end = time.monotonic() + seconds
    start = time.monotonic()

    async def send():
        nonlocal sent
        while time.monotonic() < end:
            await room.wait()
            writer.write(block)
            sent += len(block)
            if sent - received >= window:
                room.clear()
            await writer.drain()

    sender = asyncio.create_task(send())
    while not (sender.done() and received >= sent):
        try:
            data = await asyncio.wait_for(reader.read(1 << 20), 1)
        except asyncio.TimeoutError:
            continue  # the sender may have just stopped with nothing in flight
        if not data:
            break
        received += len(data)
        if sent - received < window:
            room.set()
    await sender
    print(f"{received / (time.monotonic() - start) / 1e6:.1f}")
    writer.close()

if sys.argv[1] == "server":
    async def main():
        srv = await asyncio.start_server(serve, "127.0.0.1", int(sys.argv[2]))
        await srv.serve_forever()
    asyncio.run(main())
else:
    asyncio.run(client(sys.argv[2], float(sys.argv[3])))
