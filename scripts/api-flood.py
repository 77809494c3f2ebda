#!/usr/bin/env python3
"""Floods a running drovik's monitoring API on loopback and counts how many
requests of a monitor with the right token are answered meanwhile.

  scripts/api-flood.py --port 42330 --token T slow-body
  scripts/api-flood.py --port 42330 --token T wrong-token

slow-body:   64 connections from 4 loopback addresses each send a whole GET
             head with Content-Length: 1000, then one body byte every 0.5 s,
             reconnecting when cut.
wrong-token: 64 threads send wrong tokens from rotating 127.x.y.z addresses,
             each waiting for its answer before the next.

The monitor (127.0.0.1) makes one request before the flood, as one that polls
all along has, then --tries tries during it, one a second, each given 5 s.
Everything is bounded: the flood lasts --warm-up seconds plus the tries, and
only 127.0.0.0/8 is ever used.
"""
import argparse
import random
import socket
import threading
import time


def connect(port, source, timeout):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.settimeout(timeout)
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
    except OSError:
        s.close()
        raise
    return s


def read_status(s):
    """The status code of the reply, or None when the connection ends first."""
    data = b""
    while b"\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            return None
        data += chunk
    parts = data.split(b"\r\n", 1)[0].split(b" ")
    return int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else None


def request(token):
    return ("GET /health HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\n\r\n" % token).encode()


def flood(stop, counts, attempt):
    """Runs `attempt` again and again until `stop`; a failed one is counted as cut."""
    while not stop.is_set():
        try:
            attempt()
        except OSError:
            counts["cut"] += 1
            stop.wait(0.05)


def slow_body(port, index, stop, counts):
    source = "127.0.1.%d" % (1 + index % 4)
    head = b"GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n"

    def attempt():
        with connect(port, source, 2) as s:
            s.sendall(head)
            counts["connections"] += 1
            for _ in range(1000):
                if stop.wait(0.5):
                    break
                s.sendall(b"x")

    flood(stop, counts, attempt)


def wrong_token(port, index, stop, counts):
    rng = random.Random(index)

    def attempt():
        source = "127.%d.%d.%d" % (rng.randint(1, 254), rng.randint(0, 255), rng.randint(1, 254))
        with connect(port, source, 30) as s:
            s.sendall(request("wrong-%d-%d" % (index, rng.randint(0, 1 << 30))))
            counts["refused" if read_status(s) == 401 else "cut"] += 1

    flood(stop, counts, attempt)


def monitor(port, token, tries):
    answered = 0
    for _ in range(tries):
        begin = time.monotonic()
        try:
            s = connect(port, "127.0.0.1", 5)
            s.sendall(request(token))
            if read_status(s) == 200:
                answered += 1
            s.close()
        except OSError:
            pass
        time.sleep(max(0.0, 1.0 - (time.monotonic() - begin)))
    return answered


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    parser.add_argument("mode", choices=["slow-body", "wrong-token"])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--token", required=True)
    parser.add_argument("--threads", type=int, default=64)
    parser.add_argument("--tries", type=int, default=30)
    parser.add_argument("--warm-up", type=float, default=3.0, help="seconds of flood before the monitor starts")
    args = parser.parse_args()
    args.threads = max(1, min(args.threads, 256))
    args.tries = max(1, min(args.tries, 300))

    stop = threading.Event()
    counts = {"connections": 0, "cut": 0, "refused": 0}
    body = slow_body if args.mode == "slow-body" else wrong_token
    threads = [threading.Thread(target=body, args=(args.port, i, stop, counts), daemon=True)
               for i in range(args.threads)]
    # A monitor polls all along: it has shown its token before the flood begins.
    first = monitor(args.port, args.token, 1)
    begin = time.monotonic()
    for t in threads:
        t.start()
    time.sleep(min(args.warm_up, 30.0))
    answered = monitor(args.port, args.token, args.tries)
    stop.set()
    took = time.monotonic() - begin
    for t in threads:
        t.join(35)
    print("before the flood: %d of 1 answered" % first)
    print("%s flood: the right-token monitor got %d of %d answered" % (args.mode, answered, args.tries))
    if args.mode == "wrong-token":
        print("wrong tokens answered: %d in %.0f s (%.2f a second)" % (counts["refused"], took, counts["refused"] / took))
    else:
        print("flood connections: %d" % counts["connections"])


if __name__ == "__main__":
    main()
