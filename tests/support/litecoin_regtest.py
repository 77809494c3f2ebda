#!/usr/bin/env python3
"""Two litecoind regtest nodes on loopback and a JSON-RPC relay in front of one.

Usage: litecoin_regtest.py WORKDIR [PATIENCE_SECONDS]

Node B only gives node A a peer (getblocktemplate needs one). Node A has the
wallet: 101 blocks mined to it and one segwit payment waiting in its mempool.
The relay on 127.0.0.1 passes every request to node A unchanged, Authorization
included, except that getblocktemplate gets the "mweb" rule the node insists
on, and the template's target becomes 2^240 - 1 so that candidates come about
once per 65,536 hashes (the node judges the header by its bits alone): nice-19
CPU workers beside busy processes still find one every few seconds, and on an
idle machine the blocks come no faster than the miner fetches new templates.

A test can make the node go away: once WORKDIR/drop_next_submit exists, the
relay drops the next submitblock of a block the node would take (the
connection closes with no answer), and every request after it, until a
getblocktemplate comes while WORKDIR/returning exists; the relay then removes
both files. Candidates the node would refuse as high-hash (its scrypt proof
of work misses the bits) it refuses itself meanwhile. Once back, only the
blocks it dropped reach the node until the node takes one of them; the relay
refuses the others as the node then would. Every block hex dropped is a line
of WORKDIR/dropped.txt.

Every submitblock the relay gets adds a line to WORKDIR/submits.txt: the
tests count the candidates, each about 65,536 hashes of work, as progress.

Each step of the set-up adds a line to WORKDIR/progress.txt as it ends; a
step gives up after PATIENCE_SECONDS (the tests' patience: only a hang
reaches it), as does a call to a running node. When everything runs,
WORKDIR/ready.json names the ports, the node's command line prefix and the
payment's txid. SIGTERM or SIGINT, or the end of the process that started
the script, stops the relay and both nodes; the script then exits.
"""

import hashlib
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

RELAY_TARGET = format(2**240 - 1, "064x")
# Set from the command line: the limit of each step and of each call.
PATIENCE = 120


# A port from free_port() is only free when asked: another socket can take it
# before the node binds it. A node that fails to bind is started again on new
# ports, this many times in all.
START_ATTEMPTS = 5
# What litecoind logs when its P2P port or its RPC port is taken.
BIND_FAILURES = ("Unable to bind", "Binding RPC on address")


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


def tail(path, lines=15):
    try:
        with open(path, "rb") as f:
            f.seek(0, os.SEEK_END)
            f.seek(max(0, f.tell() - 16384))
            text = f.read().decode(errors="replace")
    except OSError:
        return ""
    return "\n".join(text.splitlines()[-lines:])


class Node:
    """One litecoind in regtest: its folder, its ports once started, its logs."""

    def __init__(self, workdir, name, listen, extra_args, rpc_auth):
        self.name = name
        self.listen = listen
        self.extra_args = extra_args
        self.rpc_auth = rpc_auth
        self.datadir = os.path.join(workdir, f"node-{name.lower()}")
        self.out = os.path.join(workdir, f"node-{name.lower()}.out")
        self.debug_log = os.path.join(self.datadir, "regtest", "debug.log")
        self.proc = None
        self.port = None
        self.rpc_port = None
        self.failed_logs = []
        os.makedirs(self.datadir, exist_ok=True)
        # Debian's litecoind wrapper makes ~/.litecoin on its first start with
        # a plain mkdir: nodes starting at once (two tests side by side on a
        # fresh machine) race for it, and the loser exits. Each node gets a
        # home of its own, which also keeps the user's home untouched.
        self.env = dict(os.environ, HOME=os.path.join(workdir, f"home-{name.lower()}"))
        os.makedirs(self.env["HOME"], exist_ok=True)

    def cli(self):
        return ["litecoin-cli", "-regtest", f"-datadir={self.datadir}",
                f"-rpcport={self.rpc_port}", f"-rpcclienttimeout={PATIENCE}"] + self.rpc_auth

    def start(self):
        for attempt in range(1, START_ATTEMPTS + 1):
            self.rpc_port = free_port()
            self.port = free_port() if self.listen else None
            # A listening node also binds a Tor target, by default on the one
            # port of the chain (19444): two nodes at once would fight for it.
            ports = ([f"-port={self.port}", f"-bind=127.0.0.1:{self.port}",
                      f"-bind=127.0.0.1:{free_port()}=onion"] if self.listen else ["-listen=0"])
            with open(self.out, "wb") as out:
                self.proc = subprocess.Popen(
                    ["litecoind", "-regtest", f"-datadir={self.datadir}", "-rpcbind=127.0.0.1",
                     "-rpcallowip=127.0.0.1", f"-rpcport={self.rpc_port}", "-printtoconsole=0"]
                    + ports + self.rpc_auth + self.extra_args,
                    stdout=out, stderr=subprocess.STDOUT, env=self.env)
            if self.wait_started():
                return
            # Kept beside the next attempt's, for the failure text.
            self.failed_logs = []
            for log in (self.out, self.debug_log):
                if os.path.exists(log):
                    os.rename(log, f"{log}.failed-{attempt}")
                    self.failed_logs.append(f"{log}.failed-{attempt}")
            if not self.bind_failed(self.failed_logs):
                raise RuntimeError(f"node {self.name} exited with status {self.proc.returncode} "
                                   f"while starting\n{self.log_tails()}")
        raise RuntimeError(f"node {self.name} found no free port in {START_ATTEMPTS} starts\n"
                           f"{self.log_tails()}")

    @staticmethod
    def bind_failed(logs):
        return any(f in tail(log, 400) for f in BIND_FAILURES for log in logs)

    # True once the node has loaded with every port bound; false when it
    # exited or could not bind (it logs that and loads on without the port),
    # and then it is stopped.
    def wait_started(self):
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline:
            if self.bind_failed([self.out, self.debug_log]):
                self.proc.terminate()
            if self.proc.poll() is not None:
                self.proc.wait()
                return False
            loaded = "init message: Done loading" in tail(self.debug_log, 400)
            if loaded and not self.bind_failed([self.out, self.debug_log]):
                return True
            time.sleep(0.1)
        raise RuntimeError(f"timed out after {PATIENCE} s waiting for node {self.name} "
                           f"to start\n{self.log_tails()}")

    def log_tails(self):
        logs = [self.out, self.debug_log] if self.proc and self.proc.returncode is None else []
        text = ""
        for log in self.failed_logs + logs:
            if os.path.exists(log):
                text += f"--- {os.path.basename(log)} (last lines)\n{tail(log)}\n"
        return text

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            subprocess.run(self.cli() + ["stop"], capture_output=True, timeout=PATIENCE)
        try:
            self.proc.wait(timeout=PATIENCE)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Nodes:
    def __init__(self, workdir):
        self.b = Node(workdir, "B", listen=True, extra_args=[], rpc_auth=[])
        self.a = None
        self.workdir = workdir

    def progress(self, step):
        with open(os.path.join(self.workdir, "progress.txt"), "a") as f:
            f.write(step + "\n")

    def start(self):
        self.b.start()
        self.progress("node B started")
        self.a = Node(self.workdir, "A", listen=False,
                      extra_args=[f"-connect=127.0.0.1:{self.b.port}", "-fallbackfee=0.0001"],
                      rpc_auth=["-rpcuser=u", "-rpcpassword=p"])
        self.a.start()
        self.progress("node A started")
        self.rpc_a = self.a.rpc_port
        self.cli_a = self.a.cli()

    def cli(self, *args, limit=None, what=None):
        limit = limit or PATIENCE
        try:
            out = subprocess.run(self.cli_a + ["-rpcwait"] + list(args), check=True,
                                 capture_output=True, text=True, timeout=limit)
        except subprocess.TimeoutExpired:
            raise RuntimeError(f"timed out after {limit} s waiting for "
                               f"{what or 'node A to answer ' + args[0]}") from None
        return out.stdout.strip()

    def prepare(self):
        self.cli("createwallet", "w", what="node A to create its wallet")
        self.progress("wallet created")
        mined_to = self.cli("getnewaddress")
        self.cli("generatetoaddress", "101", mined_to, what="node A to mine its first 101 blocks")
        self.progress("101 blocks mined")
        wait_for(lambda: int(self.cli("getconnectioncount")) >= 1, PATIENCE,
                 "node A to reach node B")
        self.progress("peer reached")
        paid_to = self.cli("getnewaddress", "", "bech32")
        return self.cli("sendtoaddress", paid_to, "1.0")

    def log_tails(self):
        return "".join(n.log_tails() for n in (self.a, self.b) if n is not None)

    def stop(self):
        for node in (self.a, self.b):
            if node is not None:
                node.stop()


def real_block(block_hex):
    """Whether the node takes the block's header as proof of work (scrypt)."""
    try:
        header = bytes.fromhex(block_hex[:160])
    except (TypeError, ValueError):
        return False
    if len(header) != 80:
        return False
    bits = int.from_bytes(header[72:76], "little")
    target = (bits & 0xFFFFFF) << (8 * ((bits >> 24) - 3))
    digest = hashlib.scrypt(header, salt=header, n=1024, r=1, p=1, dklen=32)
    return int.from_bytes(digest, "little") <= target


def make_relay(node_port, workdir):
    node_url = f"http://127.0.0.1:{node_port}/"
    drop_next = os.path.join(workdir, "drop_next_submit")
    returning = os.path.join(workdir, "returning")
    dropped_file = os.path.join(workdir, "dropped.txt")
    submits_file = os.path.join(workdir, "submits.txt")
    lock = threading.Lock()
    state = {"phase": "up", "dropped": set()}

    # What becomes of one request: None to pass it on, "drop" for no answer,
    # "watch" to pass it on and end the outage once the node takes it, or
    # the submitblock result to answer in the node's stead.
    def route(request):
        method = request.get("method") if isinstance(request, dict) else None
        block = ""
        if method == "submitblock":
            params = request.get("params") or [""]
            block = str(params[0]) if isinstance(params, list) and params else ""
        with lock:
            if method == "submitblock":
                with open(submits_file, "a") as f:
                    f.write("\n")
            phase = state["phase"]
            if phase == "up":
                if method != "submitblock" or not os.path.exists(drop_next):
                    return None
                if not real_block(block):
                    return None
                state["phase"] = phase = "away"
            if phase == "away":
                if method == "getblocktemplate" and os.path.exists(returning):
                    state["phase"] = "returning"
                    for path in (drop_next, returning):
                        os.remove(path)
                    return None
                if method != "submitblock":
                    return "drop"
                if not real_block(block):
                    return "high-hash"
                state["dropped"].add(block)
                with open(dropped_file, "a") as f:
                    f.write(block + "\n")
                return "drop"
            # Back: only the blocks it never saw reach the node, until it
            # takes one; the others it would refuse now.
            if method != "submitblock":
                return None
            if block in state["dropped"]:
                return "watch"
            return "inconclusive" if real_block(block) else "high-hash"

    class Relay(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length)
            is_template = False
            try:
                request = json.loads(body)
            except ValueError:
                request = None
            routed = route(request)
            if routed == "drop":
                self.close_connection = True  # no answer at all
                return
            if routed not in (None, "watch"):
                self.answer(200, json.dumps({"result": routed, "error": None,
                                             "id": request.get("id")}).encode())
                return
            try:
                if isinstance(request, dict) and request.get("method") == "getblocktemplate":
                    is_template = True
                    params = request.get("params") or [{}]
                    rules = params[0].setdefault("rules", [])
                    if "mweb" not in rules:
                        rules.append("mweb")
                    request["params"] = params
                    body = json.dumps(request).encode()
            except (AttributeError, IndexError, TypeError):
                pass
            headers = {"Content-Type": self.headers.get("Content-Type", "application/json")}
            if "Authorization" in self.headers:
                headers["Authorization"] = self.headers["Authorization"]
            forwarded = urllib.request.Request(node_url, data=body, headers=headers,
                                               method="POST")
            try:
                with urllib.request.urlopen(forwarded, timeout=PATIENCE) as reply:
                    status, answer = reply.status, reply.read()
            except urllib.error.HTTPError as e:
                status, answer = e.code, e.read()
            if is_template and status == 200:
                reply_json = json.loads(answer)
                if isinstance(reply_json.get("result"), dict):
                    reply_json["result"]["target"] = RELAY_TARGET
                    answer = json.dumps(reply_json).encode()
            if routed == "watch" and status == 200 and json.loads(answer).get("result") is None:
                with lock:
                    state["phase"] = "up"
            self.answer(status, answer)

        def answer(self, status, body):
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    return http.server.ThreadingHTTPServer(("127.0.0.1", 0), Relay)


def main():
    global PATIENCE
    workdir = sys.argv[1]
    if len(sys.argv) > 2:
        PATIENCE = int(sys.argv[2])
    parent = os.getppid()
    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())

    nodes = Nodes(workdir)
    relay = None
    try:
        nodes.start()
        txid = nodes.prepare()
        relay = make_relay(nodes.rpc_a, workdir)
        threading.Thread(target=relay.serve_forever, daemon=True).start()
        ready = {"relay_port": relay.server_address[1], "rpc_port": nodes.rpc_a,
                 "cli": nodes.cli_a, "txid": txid}
        with open(os.path.join(workdir, "ready.json.tmp"), "w") as f:
            json.dump(ready, f)
        os.rename(os.path.join(workdir, "ready.json.tmp"), os.path.join(workdir, "ready.json"))
        # A test that died cannot stop the nodes: its end does.
        while not stop.wait(1) and os.getppid() == parent:
            pass
    except Exception as e:  # reported to the test through the file
        text = str(e)
        if "(last lines)" not in text:
            text += "\n" + nodes.log_tails()
        with open(os.path.join(workdir, "failed.txt"), "w") as f:
            f.write(text)
    finally:
        if relay is not None:
            relay.shutdown()
        nodes.stop()


if __name__ == "__main__":
    main()
