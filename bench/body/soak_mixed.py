#!/usr/bin/env python3
"""Writes the requests of bench/body/soak.sh's mixed load, as sent, into a folder.

    soak_mixed.py FOLDER SIZE...

Every route, every kind of body the routes read (JSON, url-encoded form, multipart, XML), small
requests and large members of each SIZE (bytes). Of the large bodies, four in five have their
large members decoded by the route (one member as large as the body, the same with JSON escapes,
or sixteen members of a sixteenth each), the fifth carries it in a member no field takes, which
the route skips. Each request is a file of its own, in one of three pools that
bench/body/soak_mixed.lua draws from: small/ (every route, a few short members or none), large/
(one large body of each route and kind in turn) and chunked/ (the same, sent chunked). Keys differ
from body to body.
"""

import os
import sys

serial = 0


def text(n):
    """`n` bytes of key text, different in each call."""
    global serial
    serial += 1
    s = f"s{serial}-"
    return s + "x" * max(0, n - len(s))


def escaped(n):
    """About `n` bytes of key text with a JSON escape every 64 bytes."""
    return text(64) + ("x" * 62 + "\\n") * (n // 64)


def json_body(json, _, values, extra):
    pad = f',"padding":"{extra}"' if extra else ""
    return "application/json", '{"%s":[%s]%s}' % (json, ",".join(f'"{v}"' for v in values), pad)


def form_body(_, name, values, extra):
    fields = [f"{name}={v}" for v in values] + ([f"padding={extra}"] if extra else [])
    return "application/x-www-form-urlencoded", "&".join(fields)


def multipart_body(_, name, values, extra):
    parts = [(name, v) for v in values] + ([("padding", extra)] if extra else [])
    body = "".join(
        f'--soak\r\nContent-Disposition: form-data; name="{n}"\r\n\r\n{v}\r\n' for n, v in parts
    )
    return "multipart/form-data; boundary=soak", body + "--soak--\r\n"


def xml_body(_, name, values, extra):
    body = "".join(f"<{name}>{v}</{name}>" for v in values)
    if extra:
        body += f"<Padding>{extra}</Padding>"
    return "application/xml", f"<r>{body}</r>"


KINDS = [json_body, form_body, multipart_body, xml_body]

# The routes that read a list of texts: method, path, JSON member, form and XML member.
LISTS = [
    ("POST", "/calculate/uidnumber", "keys", "Keys"),
    ("POST", "/users/enable", "user_accounts", "UserAccounts"),
    ("POST", "/users/disable", "user_accounts", "UserAccounts"),
    ("DELETE", "/users/batch", "outer_ids", "OuterIds"),
]


def plain(method, path, ctype=None, body=""):
    head = f"{method} {path} HTTP/1.1\r\nHost: soak\r\n"
    if ctype:
        head += f"Content-Type: {ctype}\r\nContent-Length: {len(body.encode())}\r\n"
    return (head + "\r\n").encode() + body.encode()


def chunked(method, path, ctype, body):
    data = body.encode()
    out = [f"{method} {path} HTTP/1.1\r\nHost: soak\r\nContent-Type: {ctype}\r\n"
           "Transfer-Encoding: chunked\r\n\r\n".encode()]
    for at in range(0, len(data), 65536):
        piece = data[at : at + 65536]
        out.append(b"%x\r\n" % len(piece) + piece + b"\r\n")
    return b"".join(out) + b"0\r\n\r\n"


def organizations(n, name_size):
    global serial
    orgs = []
    for _ in range(n):
        serial += 1
        orgs.append(
            '{"name":"%s","outer_id":"soak-org-%d","parent_outer_id":"soak-root"}'
            % (text(name_size), serial % 64)
        )
    return '{"orgs":[' + ",".join(orgs) + "]}"


def large(size, i):
    """The `i`th large body of `size` bytes: routes, kinds and shapes in turn."""
    method, path, json, name = LISTS[i % len(LISTS)]
    kind = KINDS[(i // len(LISTS)) % len(KINDS)]
    shape = i % 5
    extra = None
    if shape == 4:  # not decoded
        values, extra = [text(16)], text(size - 64)
    elif shape == 3:
        values = [text(size // 16 - 64) for _ in range(16)]
    elif shape == 2 and kind is json_body:
        values = [escaped(size - 128)]
    else:
        values = [text(size - 64)]
    ctype, body = kind(json, name, values, extra)
    return method, path, ctype, body


def main():
    folder, sizes = sys.argv[1], [int(a) for a in sys.argv[2:]]
    pools = {p: [] for p in ("small", "large", "chunked")}
    for method, path in (("GET", "/version"), ("GET", "/health"), ("GET", "/metrics")):
        pools["small"].append(plain(method, path))
    pools["small"].append(
        plain("PUT", "/organizations/batch-upsert", "application/json", organizations(3, 24))
    )
    for method, path, json, name in LISTS:
        for kind in KINDS:
            pools["small"].append(plain(method, path, *kind(json, name, [text(20) for _ in range(4)], None)))
    i = 0
    for size in sizes:
        # Five large bodies of each size (one in five not decoded), and one more sent chunked.
        for _ in range(5):
            pools["large"].append(plain(*large(size, i)))
            i += 1
        pools["chunked"].append(chunked(*large(size, i)))
        i += 1
    # The padding of an organization batch, skipped by the route.
    pools["large"].append(
        plain("PUT", "/organizations/batch-upsert", "application/json",
              '{"orgs":[],"padding":"%s"}' % text(1000000))
    )
    for pool, requests in pools.items():
        os.makedirs(os.path.join(folder, pool), exist_ok=True)
        for n, r in enumerate(requests):
            with open(os.path.join(folder, pool, f"{n}.http"), "wb") as f:
                f.write(r)


if __name__ == "__main__":
    main()
