#!/usr/bin/env python3
"""Slow and vanishing clients of bench/body/soak.sh's mixed load, for SECONDS seconds.

    slow_clients.py PORT SECONDS [CLIENTS]

Each of CLIENTS threads (default 4) repeats, at random: a request whose body trickles in (4 KiB
every 50 ms) and is then answered; one that stops in the middle of a large body and resets the
connection; and one that sends a large body whose members the route decodes and resets the
connection before reading the answer. Prints how many of each it made.
"""

import random
import socket
import struct
import sys
import threading
import time


def request_head(length):
    return (
        "POST /calculate/uidnumber HTTP/1.1\r\nHost: soak\r\nContent-Type: application/json\r\n"
        f"Content-Length: {length}\r\n\r\n"
    ).encode()


def body(size, serial):
    head = f'{{"keys":["slow-{serial}-'.encode()
    tail = b'"]}'
    return head + b"x" * (size - len(head) - len(tail)) + tail


def reset(sock):
    # Closing with a zero linger sends a reset: the client is gone, not done.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def slow(port, deadline, serial):
    data = body(256 * 1024, serial)
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall(request_head(len(data)))
        for at in range(0, len(data), 4096):
            if time.monotonic() > deadline:
                reset(s)
                return
            s.sendall(data[at : at + 4096])
            time.sleep(0.05)
        # The answer's first bytes; the rest is left unread when the connection closes.
        s.recv(65536)


def vanish_mid_body(port, serial):
    size = random.choice([1_100_000, 2_500_000, 4_000_000])
    data = body(size, serial)
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    s.sendall(request_head(len(data)) + data[: random.randrange(size // 4, size)])
    reset(s)


def vanish_before_answer(port, serial):
    size = random.choice([1_100_000, 4_000_000, 7_800_000])
    data = body(size, serial)
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    s.sendall(request_head(len(data)) + data)
    time.sleep(random.random() * 0.05)
    reset(s)


def client(port, deadline, index, counts, lock):
    serial = index * 1_000_000
    while time.monotonic() < deadline:
        serial += 1
        kind = random.choice(["slow", "mid-body", "before-answer"])
        try:
            if kind == "slow":
                slow(port, deadline, serial)
            elif kind == "mid-body":
                vanish_mid_body(port, serial)
            else:
                vanish_before_answer(port, serial)
        except OSError:
            kind += " (failed)"
        with lock:
            counts[kind] = counts.get(kind, 0) + 1


def main():
    port, seconds = int(sys.argv[1]), float(sys.argv[2])
    clients = int(sys.argv[3]) if len(sys.argv) > 3 else 4
    deadline = time.monotonic() + seconds
    counts, lock = {}, threading.Lock()
    threads = [
        threading.Thread(target=client, args=(port, deadline, i, counts, lock), daemon=True)
        for i in range(clients)
    ]
    for t in threads:
        t.start()
    for t in threads:
        t.join(seconds + 120)
    print("slow clients: " + ", ".join(f"{k} {v}" for k, v in sorted(counts.items())))


if __name__ == "__main__":
    main()
