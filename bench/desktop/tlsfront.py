"""A TLS front for the devserver: takes HTTPS connections and passes their bytes both ways to a
plain HTTP port, so the client's passes can be measured as a player's are, against an HTTPS server.
Prints "connection N" for each connection it takes, and "ready" once it listens.

    python3 tlsfront.py LISTEN_PORT TARGET_PORT CERT KEY
"""
import asyncio
import ssl
import sys

listen_port, target_port, cert, key = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
taken = 0


async def pipe(reader, writer):
    try:
        while True:
            data = await reader.read(1 << 16)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except (ConnectionError, ssl.SSLError):
        pass
    finally:
        writer.close()


async def handle(client_reader, client_writer):
    global taken
    taken += 1
    print("connection", taken, flush=True)
    try:
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target_port)
    except OSError:
        client_writer.close()
        return
    await asyncio.gather(pipe(client_reader, server_writer), pipe(server_reader, client_writer))


async def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server = await asyncio.start_server(handle, "127.0.0.1", listen_port, ssl=context)
    print("ready", flush=True)
    async with server:
        await server.serve_forever()


asyncio.run(main())
