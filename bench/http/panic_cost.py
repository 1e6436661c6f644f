#!/usr/bin/env python3
"""Processor time of a handler that throws: the test server's /throw, side by side with a baseline.

Each run starts a fresh test server (test/support/test_server), sends PANICS requests to /throw,
each on a connection of its own so that they spread over every serving lane, then a /ping, and
reads from /proc how much processor time the process used for them, in all and on its serving
threads ("http-serve*"), and how long the first 500 took. Runs alternate between the two builds
(the baseline first in odd pairs, the service in even ones); the summary gives, for each build,
the median, min and max per panic, and the ratios service/baseline of each pair.

  panic_cost.py SERVICE_TEST_SERVER BASELINE_TEST_SERVER [PANICS] [PAIRS]

A stack is named from the binary's debugging information: the first time that is read, which
costs about half a second of processor time; a build that names on each serving thread pays that
once for each thread that reports a panic (and keeps what it read once for each), one that names
on one thread of its own pays it once for the process, and no serving thread pays it; one that
names in a helper process pays it there, once for each spell of panics, and none of it is counted
here.
"""

import os
import socket
import statistics
import subprocess
import sys
import threading
import time

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(stat_path):
    with open(stat_path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime


def thread_cpu(pid):
    """Processor time of the process and of its serving threads, in seconds."""
    serving = 0.0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            used = cpu_seconds(f"/proc/{pid}/task/{tid}/stat")
        except OSError:
            continue  # the thread ended meanwhile
        if name.startswith("http-serve"):
            serving += used
    return cpu_seconds(f"/proc/{pid}/stat"), serving


def get(port, path):
    """One request on a connection of its own: (status, seconds to the answer)."""
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return int(data.split(b" ", 2)[1]), time.monotonic() - start


def run(binary, panics):
    proc = subprocess.Popen([binary, "-listen", "127.0.0.1:0", "-timeout", "0"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        port = None
        for line in proc.stdout:
            if "http server started on " in line:
                port = int(line.rsplit(":", 1)[1])
                break
        assert port, "the test server did not start"
        # Standard output is read meanwhile, so that the server never waits to write its lines.
        threading.Thread(target=lambda: [None for _ in proc.stdout], daemon=True).start()
        assert get(port, "/ping")[0] == 200
        time.sleep(0.5)
        total0, serving0 = thread_cpu(proc.pid)
        first = None
        for i in range(panics):
            status, took = get(port, f"/throw?i={i}")
            assert status == 500, status
            if first is None:
                first = took
        assert get(port, "/ping")[0] == 200
        # The texts of the panics are written once their stacks are named.
        time.sleep(2)
        total1, serving1 = thread_cpu(proc.pid)
        return ((total1 - total0) / panics, (serving1 - serving0) / panics, first)
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()


def ms(x):
    return f"{x * 1000:8.2f}"


def main():
    service, baseline = sys.argv[1], sys.argv[2]
    panics = int(sys.argv[3]) if len(sys.argv) > 3 else 64
    pairs = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    print(f"load average before: {os.getloadavg()}")
    results = {"service": [], "baseline": []}
    for p in range(pairs):
        order = [("baseline", baseline), ("service", service)]
        if p % 2 == 1:
            order.reverse()
        for name, binary in order:
            r = run(binary, panics)
            results[name].append(r)
            print(f"pair {p + 1} {name:8}: per panic {ms(r[0])} ms in all, {ms(r[1])} ms on "
                  f"serving threads; first 500 after {ms(r[2])} ms")
    print(f"load average after: {os.getloadavg()}")
    labels = ["ms per panic, in all", "ms per panic, serving threads", "ms to the first 500"]
    for k, label in enumerate(labels):
        print(label + ":")
        for name in ("baseline", "service"):
            xs = [r[k] for r in results[name]]
            print(f"  {name:8} median {ms(statistics.median(xs))}  min {ms(min(xs))}  "
                  f"max {ms(max(xs))}")
        ratios = [s[k] / b[k] if b[k] > 0 else float("inf")
                  for s, b in zip(results["service"], results["baseline"])]
        print(f"  ratio service/baseline: median {statistics.median(ratios):.3f}  "
              f"min {min(ratios):.3f}  max {max(ratios):.3f}")


if __name__ == "__main__":
    main()
