#!/usr/bin/env python3
"""Resident memory of a binary's stack-naming helper: what naming its stacks holds while stacks
come, and that it is all given back once the helper ends.

The service names the stack of a handler that threw in a helper process of its own binary, started
with the first stack after a quiet spell and ended after the next (pkg/base/stack.h). No route of
the service binary throws, so this starts BINARY as such a helper itself, the way the service
does (the variable PORTIX_STACK_NAMER names this process, descriptor 3 is its connection), and
sends it stacks of the sizes given, each of frames spread evenly over the binary's code, all in
the main program as a panic's frames mostly are. It prints the helper's resident memory before
the first stack, after each (the first reads the debugging information), and whether the helper
has ended, within 10 s, once its connection is closed.

  stack_namer_memory.py BINARY [FRAMES ...]     (default: 1 32 1024)
"""

import os
import socket
import struct
import subprocess
import sys
import time


def text_section(path):
    """(offset from the load address, size) of the binary's .text."""
    with open(path, "rb") as f:
        elf = f.read()
    if elf[:4] != b"\x7fELF" or elf[4] != 2:
        sys.exit(f"{path}: not a 64-bit ELF file")
    shoff, = struct.unpack_from("<Q", elf, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", elf, 0x3A)
    def section(i):
        return struct.unpack_from("<IIQQQQIIQQ", elf, shoff + i * shentsize)
    names_at = section(shstrndx)[4]
    for i in range(shnum):
        name, _, _, addr, _, size, *_ = section(i)
        end = elf.index(b"\0", names_at + name)
        if elf[names_at + name:end] == b".text":
            return addr, size
    sys.exit(f"{path}: no .text section")


def resident_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    binary = sys.argv[1]
    sizes = [int(n) for n in sys.argv[2:]] or [1, 32, 1024]
    start, size = text_section(binary)
    ours, theirs = socket.socketpair()

    def as_helper():
        os.dup2(theirs.fileno(), 3)

    env = dict(os.environ, PORTIX_STACK_NAMER=str(os.getpid()))
    helper = subprocess.Popen([binary], env=env, preexec_fn=as_helper, pass_fds=(3,),
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    theirs.close()
    try:
        measure(binary, helper, ours, start, size, sizes)
    finally:
        if helper.poll() is None:
            helper.kill()  # not a helper after all, or one that failed
            helper.wait()


def measure(binary, helper, ours, start, size, sizes):
    time.sleep(0.5)  # its shared libraries loaded, nothing else read
    print(f"helper of {binary} ({os.path.getsize(binary) >> 20} MiB): "
          f"{resident_kib(helper.pid) / 1024:.1f} MiB resident before the first stack")
    named = 0
    for frames in sizes:
        step = size // (frames + 1)
        request = "".join(f"{start + step * (i + 1):x} \n" for i in range(frames)) + "\n"
        began = time.monotonic()
        ours.sendall(request.encode())
        answer = b""
        while answer.count(b"\n") < frames:
            chunk = ours.recv(1 << 20)
            if not chunk:
                sys.exit("the helper ended its connection")
            answer += chunk
        lines = answer.decode(errors="replace").splitlines()
        named += sum(1 for line in lines if line != "?")
        print(f"  after a stack of {frames:5d} frames ({time.monotonic() - began:6.3f} s, "
              f"{sum(1 for line in lines if ' at ' in line)} with file and line): "
              f"{resident_kib(helper.pid) / 1024:.1f} MiB resident")
    ours.close()
    try:
        helper.wait(timeout=10)
        print(f"  connection closed: the helper ended (status {helper.returncode}), "
              f"{resident_kib(helper.pid)} KiB resident")
    except subprocess.TimeoutExpired:
        helper.kill()
        sys.exit("the helper did not end within 10 s of its connection's close")
    if named == 0:
        sys.exit("no frame was named")


if __name__ == "__main__":
    main()
