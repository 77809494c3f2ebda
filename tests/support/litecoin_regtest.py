#!/usr/bin/env python3
"""Two litecoind regtest nodes on loopback and a JSON-RPC relay in front of one.

Usage: litecoin_regtest.py WORKDIR [LIFETIME_SECONDS]

Node B only gives node A a peer (getblocktemplate needs one). Node A has the
wallet: 101 blocks mined to it and one segwit payment waiting in its mempool.
The relay on 127.0.0.1 passes every request to node A unchanged, Authorization
included, except that getblocktemplate gets the "mweb" rule the node insists
on, and the template's target becomes 2^236 - 1 so that candidates come about
once per million hashes (the node judges the header by its bits alone).

When everything runs, WORKDIR/ready.json names the ports, the node's command
line prefix and the payment's txid. SIGTERM or SIGINT, or the end of the
lifetime, stops the relay and both nodes; the script then exits.
"""

import http.server
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

RELAY_TARGET = format(2**236 - 1, "064x")
NODE_TIMEOUT = 30
# A node's start-up (and the wallet and block set-up after it) on a loaded
# two-core machine takes far longer than a call on a running node.
STARTUP_TIMEOUT = 240


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, limit, what):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.1)
    raise RuntimeError(f"timed out waiting for {what}")


class Nodes:
    def __init__(self, workdir):
        self.workdir = workdir
        self.port_b = free_port()
        self.rpc_b = free_port()
        self.rpc_a = free_port()
        self.dir_a = os.path.join(workdir, "node-a")
        self.dir_b = os.path.join(workdir, "node-b")
        os.makedirs(self.dir_a, exist_ok=True)
        os.makedirs(self.dir_b, exist_ok=True)
        self.cli_a = ["litecoin-cli", "-regtest", f"-datadir={self.dir_a}",
                      f"-rpcport={self.rpc_a}", "-rpcuser=u", "-rpcpassword=p",
                      f"-rpcclienttimeout={STARTUP_TIMEOUT}"]
        self.cli_b = ["litecoin-cli", "-regtest", f"-datadir={self.dir_b}",
                      f"-rpcport={self.rpc_b}", f"-rpcclienttimeout={STARTUP_TIMEOUT}"]
        self.procs = []

    def start(self):
        log_b = open(os.path.join(self.workdir, "node-b.out"), "wb")
        log_a = open(os.path.join(self.workdir, "node-a.out"), "wb")
        self.procs.append(subprocess.Popen(
            ["litecoind", "-regtest", f"-datadir={self.dir_b}", f"-port={self.port_b}",
             "-bind=127.0.0.1", f"-rpcport={self.rpc_b}", "-rpcbind=127.0.0.1",
             "-rpcallowip=127.0.0.1", "-printtoconsole=0"],
            stdout=log_b, stderr=subprocess.STDOUT))
        self.procs.append(subprocess.Popen(
            ["litecoind", "-regtest", f"-datadir={self.dir_a}", "-listen=0",
             f"-connect=127.0.0.1:{self.port_b}", "-rpcbind=127.0.0.1",
             "-rpcallowip=127.0.0.1", f"-rpcport={self.rpc_a}", "-rpcuser=u",
             "-rpcpassword=p", "-fallbackfee=0.0001", "-printtoconsole=0"],
            stdout=log_a, stderr=subprocess.STDOUT))

    def cli(self, *args, limit=NODE_TIMEOUT, what=None):
        try:
            out = subprocess.run(self.cli_a + ["-rpcwait"] + list(args), check=True,
                                 capture_output=True, text=True, timeout=limit)
        except subprocess.TimeoutExpired:
            raise RuntimeError(f"timed out after {limit} s waiting for "
                               f"{what or 'node A to answer ' + args[0]}") from None
        return out.stdout.strip()

    def prepare(self):
        # -rpcwait: the first call also waits for node A's RPC to come up.
        self.cli("createwallet", "w", limit=STARTUP_TIMEOUT,
                 what="node A to start and create its wallet (see node-a.out)")
        mined_to = self.cli("getnewaddress")
        self.cli("generatetoaddress", "101", mined_to, limit=STARTUP_TIMEOUT,
                 what="node A to mine its first 101 blocks")
        wait_for(lambda: int(self.cli("getconnectioncount")) >= 1, STARTUP_TIMEOUT,
                 "node A to reach node B")
        paid_to = self.cli("getnewaddress", "", "bech32")
        return self.cli("sendtoaddress", paid_to, "1.0")

    def stop(self):
        for cli in (self.cli_a, self.cli_b):
            subprocess.run(cli + ["stop"], capture_output=True, timeout=NODE_TIMEOUT)
        for proc in self.procs:
            try:
                proc.wait(timeout=NODE_TIMEOUT)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


def make_relay(node_port):
    node_url = f"http://127.0.0.1:{node_port}/"

    class Relay(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length)
            is_template = False
            try:
                request = json.loads(body)
                if isinstance(request, dict) and request.get("method") == "getblocktemplate":
                    is_template = True
                    params = request.get("params") or [{}]
                    rules = params[0].setdefault("rules", [])
                    if "mweb" not in rules:
                        rules.append("mweb")
                    request["params"] = params
                    body = json.dumps(request).encode()
            except (ValueError, AttributeError, IndexError, TypeError):
                pass
            headers = {"Content-Type": self.headers.get("Content-Type", "application/json")}
            if "Authorization" in self.headers:
                headers["Authorization"] = self.headers["Authorization"]
            forwarded = urllib.request.Request(node_url, data=body, headers=headers,
                                               method="POST")
            try:
                with urllib.request.urlopen(forwarded, timeout=NODE_TIMEOUT) as reply:
                    status, answer = reply.status, reply.read()
            except urllib.error.HTTPError as e:
                status, answer = e.code, e.read()
            if is_template and status == 200:
                reply_json = json.loads(answer)
                if isinstance(reply_json.get("result"), dict):
                    reply_json["result"]["target"] = RELAY_TARGET
                    answer = json.dumps(reply_json).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(answer)))
            self.end_headers()
            self.wfile.write(answer)

    return http.server.ThreadingHTTPServer(("127.0.0.1", 0), Relay)


def main():
    workdir = sys.argv[1]
    lifetime = float(sys.argv[2]) if len(sys.argv) > 2 else 300.0
    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())

    nodes = Nodes(workdir)
    relay = None
    try:
        nodes.start()
        txid = nodes.prepare()
        relay = make_relay(nodes.rpc_a)
        threading.Thread(target=relay.serve_forever, daemon=True).start()
        ready = {"relay_port": relay.server_address[1], "rpc_port": nodes.rpc_a,
                 "cli": nodes.cli_a, "txid": txid}
        with open(os.path.join(workdir, "ready.json.tmp"), "w") as f:
            json.dump(ready, f)
        os.rename(os.path.join(workdir, "ready.json.tmp"), os.path.join(workdir, "ready.json"))
        stop.wait(lifetime)
    except Exception as e:  # reported to the test through the file
        with open(os.path.join(workdir, "failed.txt"), "w") as f:
            f.write(str(e))
    finally:
        if relay is not None:
            relay.shutdown()
        nodes.stop()


if __name__ == "__main__":
    main()
