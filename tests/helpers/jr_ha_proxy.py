#!/usr/bin/env python3
"""A TCP proxy that can cut a machine off from etcd without closing anything.

    jr_ha_proxy.py LISTEN_PORT:TARGET_PORT [...]

Forwards each 127.0.0.1 LISTEN_PORT to 127.0.0.1 TARGET_PORT and prints "ready" once it
listens. SIGUSR1 cuts: from then on nothing is forwarded either way, on open connections and on
new ones, which are accepted and left silent (as a partition does: no refusal, no reset).
SIGUSR2 heals: the silent connections are closed and new ones are forwarded again.
"""
import asyncio
import signal
import sys

cut = False
silent = set()


async def pipe(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            if cut:
                continue  # swallowed: the other side waits for an answer that never comes
            writer.write(data)
            await writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        try:
            writer.close()
        except Exception:
            pass


async def handle(reader, writer, target):
    if cut:
        silent.add(writer)
        return
    try:
        treader, twriter = await asyncio.open_connection("127.0.0.1", target)
    except OSError:
        writer.close()
        return
    silent.add(writer)
    silent.add(twriter)
    await asyncio.gather(pipe(reader, twriter), pipe(treader, writer))
    silent.discard(writer)
    silent.discard(twriter)


def heal():
    global cut
    cut = False
    for w in list(silent):
        try:
            w.close()
        except Exception:
            pass
    silent.clear()


def partition():
    global cut
    cut = True


async def main():
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGUSR1, partition)
    loop.add_signal_handler(signal.SIGUSR2, heal)
    servers = []
    for pair in sys.argv[1:]:
        listen, target = (int(x) for x in pair.split(":"))
        servers.append(await asyncio.start_server(lambda r, w, t=target: handle(r, w, t), "127.0.0.1", listen))
    print("ready", flush=True)
    await asyncio.gather(*(s.serve_forever() for s in servers))


asyncio.run(main())
