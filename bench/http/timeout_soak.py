#!/usr/bin/env python3
"""Clients of bench/http/timeout_soak.sh: requests whose handlers straddle the request time-out.

Each connection runs, one after another, cases drawn at random, and times every answer from the
moment the first byte of its request was handed to the socket:

  alone     one request whose handler takes the time-out, give or take 5 %;
  pipelined two requests in one packet, the second timed from that packet;
  behind    a request sent while the one before it on the connection runs, in a packet of its
            own, so that the time from its own first byte straddles the time-out;
  followed  as behind, and a third request sent while the first still runs and the second waits
            unread behind it, in a packet of its own: the second's time counts from its own
            first byte, not the third's;
  pieces    a request whose first bytes come well before the rest.

A time-out answer (503) must not come before the time-out has passed since its request's first
byte, nor an answer 200 well after it (its handler ran past its time); the summary counts both and
shows how late the 503s came.

  timeout_soak.py HOST:PORT SECONDS CONNECTIONS TIMEOUT_MS SEED
"""

import asyncio
import random
import sys
import time


# How long after the time-out an answer 200 may come without counting as past its time: the
# answer of a handler that ends just before the deadline still has to reach this client.
LATE_200_SLACK = 0.02


def request(ms, tag):
    return (f"GET /slow?ms={ms}&c={tag} HTTP/1.1\r\nHost: soak\r\n\r\n").encode()


class Conn:
    def __init__(self, reader, writer):
        self.reader = reader
        self.writer = writer
        self.pending = []  # [first byte sent at, future of (status, answered at)]

    def expect(self, sent_at):
        fut = asyncio.get_running_loop().create_future()
        self.pending.append((sent_at, fut))
        return fut

    async def read_answers(self):
        while True:
            head = await self.reader.readuntil(b"\r\n\r\n")
            answered = time.monotonic()
            status = int(head.split(b" ", 2)[1])
            length = 0
            for line in head.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":", 1)[1])
            if length:
                await self.reader.readexactly(length)
            sent_at, fut = self.pending.pop(0)
            fut.set_result((status, answered - sent_at))

    def send(self, data):
        at = time.monotonic()
        self.writer.write(data)
        return at


async def run_case(conn, rng, timeout_ms, results):
    t = timeout_ms
    case = rng.choice(["alone", "pipelined", "behind", "followed", "pieces"])
    futures = []
    if case == "alone":
        ms = rng.randint(int(t * 0.95), int(t * 1.05))
        futures.append(conn.expect(conn.send(request(ms, case))))
    elif case == "pipelined":
        first = rng.randint(int(t * 0.45), int(t * 0.55))
        second = rng.randint(int(t * 0.40), int(t * 0.60))
        at = conn.send(request(first, case) + request(second, case))
        futures.append(conn.expect(at))
        futures.append(conn.expect(at))
    elif case == "behind":
        first = rng.randint(int(t * 0.25), int(t * 0.75))
        futures.append(conn.expect(conn.send(request(first, case))))
        pause = rng.randint(10, first - 10)
        await asyncio.sleep(pause / 1000)
        # From its own first byte: what is left of the first, then its own handler.
        own = rng.randint(int(t * 0.95), int(t * 1.05)) - (first - pause)
        futures.append(conn.expect(conn.send(request(max(own, 1), case))))
    elif case == "followed":
        first = rng.randint(int(t * 0.5), int(t * 0.75))
        futures.append(conn.expect(conn.send(request(first, case))))
        pause = rng.randint(10, first // 3)
        await asyncio.sleep(pause / 1000)
        own = rng.randint(int(t * 0.95), int(t * 1.05)) - (first - pause)
        futures.append(conn.expect(conn.send(request(max(own, 1), case))))
        # While the first still runs and the second waits unread behind it.
        later = rng.randint(first // 6, first // 2)
        await asyncio.sleep(later / 1000)
        futures.append(conn.expect(conn.send(request(1, case))))
    else:
        pause = rng.randint(20, int(t * 0.2))
        data = request(rng.randint(int(t * 0.95), int(t * 1.05)) - pause, case)
        futures.append(conn.expect(conn.send(data[:9])))
        await asyncio.sleep(pause / 1000)
        conn.send(data[9:])
    for fut in futures:
        status, took = await fut
        results.append((case, status, took))


async def client(host, port, until, timeout_ms, rng, results):
    reader, writer = await asyncio.open_connection(host, port)
    conn = Conn(reader, writer)
    reading = asyncio.create_task(conn.read_answers())
    try:
        while time.monotonic() < until:
            await run_case(conn, rng, timeout_ms, results)
    finally:
        reading.cancel()
        writer.close()


def percentile(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(p / 100 * len(values)))]


async def main():
    address, seconds, connections, timeout_ms, seed = sys.argv[1:6]
    host, port = address.rsplit(":", 1)
    until = time.monotonic() + float(seconds)
    timeout_ms = int(timeout_ms)
    results = []
    await asyncio.gather(*(client(host, int(port), until, timeout_ms, random.Random(int(seed) + i),
                                  results) for i in range(int(connections))))
    timeout_s = timeout_ms / 1000
    print(f"answers: {len(results)}")
    for case in ["alone", "pipelined", "behind", "followed", "pieces", None]:
        mine = [r for r in results if case is None or r[0] == case]
        late = [took - timeout_s for (_, status, took) in mine if status == 503]
        early = [x for x in late if x < 0]
        past = [took - timeout_s for (_, status, took) in mine
                if status == 200 and took > timeout_s + LATE_200_SLACK]
        other = sorted({status for (_, status, _) in mine} - {200, 503})
        print(f"  {case or 'all':9} {len(mine):6} answers, {len(mine) - len(late):6} 200, "
              f"{len(late):6} 503: {len(early)} before the time-out"
              + (f" (the earliest {-min(early) * 1000:.3f} ms before)" if early else "")
              + f"; {len(past)} 200 past the time-out by over {LATE_200_SLACK * 1000:.0f} ms"
              + (f" (the latest {max(past) * 1000:.1f} ms past)" if past else "")
              + (f"; 503 after the time-out (ms) p50 {percentile(late, 50) * 1000:.2f} "
                 f"p99 {percentile(late, 99) * 1000:.2f} max {max(late) * 1000:.2f}" if late else "")
              + (f"; other statuses {other}" if other else ""))


if __name__ == "__main__":
    asyncio.run(main())
