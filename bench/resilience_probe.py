#!/usr/bin/python3
"""Hostile-load probe of a running servidorqor: what memory and latency cost a peer that announces
large frames, sends a huge frame, floods wrong passwords, blocks calls on a locked row or never
reads its answers. Prints "<name> <value> <unit>" lines, like qorbench. Loopback only; every loop
is bounded. Run it by hand against a server you started (see docs/performance.md):

  bench/resilience_probe.py --port 211 --password demo [--steps announce,huge,blocked,unread,flood]
"""
import argparse
import json
import os
import socket
import statistics
import struct
import sys
import threading
import time


def frame(obj):
    body = obj if isinstance(obj, bytes) else json.dumps(obj).encode()
    return struct.pack(">I", len(body)) + body


class Client:
    def __init__(self, port, timeout=30.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.next_id = 1

    def send(self, obj):
        self.sock.sendall(frame(obj))

    def read(self):
        header = self._exactly(4)
        return json.loads(self._exactly(struct.unpack(">I", header)[0]))

    def _exactly(self, n):
        chunks, left = [], n
        while left:
            chunk = self.sock.recv(min(left, 1 << 20))
            if not chunk:
                raise ConnectionError("closed by the server")
            chunks.append(chunk)
            left -= len(chunk)
        return b"".join(chunks)

    def login(self, user, password, current=None):
        self.send({"login": {"user": user, "password": password,
                             "properties": {"client_currentuser": current or user, "client_computer": "probe",
                                            "client_ip": "127.0.0.1"}}})
        return self.read()

    def call(self, cls, method, params=()):
        self.next_id += 1
        self.send({"id": self.next_id, "class": cls, "method": method, "params": list(params)})
        return self.read()

    def close(self):
        self.sock.close()


def server_pid(port):
    """The process listening on the port, from /proc (the probe runs on the server's machine)."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                for line in f.readlines()[1:]:
                    parts = line.split()
                    if int(parts[1].split(":")[1], 16) == port and parts[3] == "0A":
                        inodes.add(parts[9])
        except OSError:
            pass
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                if os.readlink(f"/proc/{pid}/fd/{fd}").strip("socket:[]") in inodes:
                    return int(pid)
        except OSError:
            continue
    sys.exit(f"probe: no process listens on port {port}")


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def report(name, value, unit):
    print(f"{name} {value} {unit}", flush=True)


def ping_ms(console):
    start = time.perf_counter()
    answer = console.call("TQORMetodos", "GetTotalTirelsConectadosEFecha")
    if "result" not in answer:
        raise RuntimeError(f"console call failed: {answer}")
    return (time.perf_counter() - start) * 1000


def step_announce(args, pid, console):
    """8 peers announce 64 MiB before login, then wait."""
    before = status_kib(pid, "VmRSS")
    peers = []
    for _ in range(8):
        c = Client(args.port)
        c.sock.sendall(struct.pack(">I", 64 << 20))
        peers.append(c)
    time.sleep(1.0)
    report("announce_prelogin_rss_growth", (status_kib(pid, "VmRSS") - before) // 1024, "MiB")
    answers = []
    for c in peers:
        try:
            answers.append(c.read().get("error", ""))
        except (ConnectionError, OSError, ValueError):
            answers.append("closed")
        c.close()
    report("announce_prelogin_refused", sum(1 for a in answers if "exceeds" in a), "of 8")


def huge(kind, size):
    if kind == "texts":
        item = b'"insert into TTABELA values (1, \'texto\')",'
    else:
        item = b"0,"
    count = size // len(item)
    return b'{"id":1,"class":"DSAdmin","method":"GetPlatformName","params":[' + item * count + b'"x"]}'


def step_huge(args, pid, console):
    """A logged-in 64 MiB frame, of texts and of zeros, while the console keeps calling."""
    for kind in ("texts", "zeros"):
        body = huge(kind, (64 << 20) - 200)
        big = Client(args.port, timeout=120)
        big.login("probe-big", args.password)
        hwm_before = status_kib(pid, "VmHWM")
        rss_before = status_kib(pid, "VmRSS")
        done = threading.Event()
        result = {}

        def send():
            big.sock.sendall(frame(body))
            result["answer"] = big.read()
            done.set()

        t = threading.Thread(target=send)
        t.start()
        pings = []
        deadline = time.time() + 120
        while not done.is_set() and time.time() < deadline:
            pings.append(ping_ms(console))
        t.join(timeout=120)
        big.close()
        answer = result.get("answer", {})
        report(f"huge_{kind}_answer", json.dumps(answer.get("error", answer))[:60].replace(" ", "_"), "")
        report(f"huge_{kind}_console_max", f"{max(pings):.1f}" if pings else "n/a", "ms")
        report(f"huge_{kind}_console_calls", len(pings), "calls")
        report(f"huge_{kind}_peak_growth", max(0, status_kib(pid, "VmHWM") - max(hwm_before, rss_before)) // 1024,
               "MiB (VmHWM over VmRSS before; 0 when under an earlier peak)")


def step_flood(args, pid, console):
    """Wrong passwords from 8 threads for 5 s while the console measures its calls."""
    stop = time.time() + 5
    attempts = [0]
    lock = threading.Lock()

    def guesser():
        while time.time() < stop:
            try:
                c = Client(args.port, timeout=5)
                c.login("maria", "wrong-password")
                c.close()
            except (ConnectionError, OSError, ValueError):
                pass
            with lock:
                attempts[0] += 1

    threads = [threading.Thread(target=guesser) for _ in range(8)]
    for t in threads:
        t.start()
    pings = []
    while time.time() < stop:
        pings.append(ping_ms(console))
        time.sleep(0.01)
    for t in threads:
        t.join()
    report("flood_attempts_per_second", f"{attempts[0] / 5:.0f}", "logins/s")
    report("flood_console_p50", f"{statistics.median(pings):.2f}", "ms")
    report("flood_console_p99", f"{sorted(pings)[int(len(pings) * 0.99) - 1]:.2f}", "ms")


def step_blocked(args, pid, console):
    """64 sessions wait on a row that a client-held transaction keeps locked."""
    holder = Client(args.port)
    holder.login("probe-holder", args.password)
    key = 990000 + os.getpid() % 9000
    holder.call("TQORMetodos", "Executa_Script", [[f"insert into TEMPRESAS (BDCODEMP, BDNOMEMP) values ({key}, 'x')"]])
    holder.call("TQORMetodos", "ExecutaScriptTrans_StartTransaction")
    holder.call("TQORMetodos", "ExecutaScriptTrans", [[f"update TEMPRESAS set BDNOMEMP = 'held' where BDCODEMP = {key}"]])
    blocked = []
    for i in range(64):
        c = Client(args.port, timeout=60)
        c.login(f"probe-b{i}", args.password)
        c.send({"id": 1, "class": "TRHMetodos", "method": "GravarCalculo",
                "params": [key, 0, [f"update TEMPRESAS set BDNOMEMP = 'w' where BDCODEMP = {key}"]]})
        blocked.append(c)
    time.sleep(1.0)
    pings = [ping_ms(console) for _ in range(20)]
    start = time.perf_counter()
    late = Client(args.port)
    ok = "session" in late.login("probe-late", args.password)
    login_ms = (time.perf_counter() - start) * 1000
    holder.call("TQORMetodos", "ExecutaScriptTrans_Rollback")
    finished = sum(1 for c in blocked if "result" in c.read())
    holder.call("TQORMetodos", "Executa_Script", [[f"delete from TEMPRESAS where BDCODEMP = {key}"]])
    for c in blocked + [late, holder]:
        c.close()
    report("blocked_console_p50", f"{statistics.median(pings):.2f}", "ms")
    report("blocked_console_max", f"{max(pings):.2f}", "ms")
    report("blocked_new_login", f"{login_ms:.1f}" if ok else "refused", "ms")
    report("blocked_calls_finished", finished, "of 64")


def step_unread(args, pid, console):
    """30 fetches of 100,000 rows sent without reading the answers."""
    c = Client(args.port, timeout=120)
    c.login("probe-unread", args.password)
    dsp = c.call("TQOR", "GetProviderName", ["TEMPRESAS", ""])["result"][0]
    sql = "select first 100000 a.rdb$field_name, b.rdb$field_name from rdb$fields a, rdb$fields b"
    before = status_kib(pid, "VmRSS")
    for i in range(30):
        c.send({"id": 100 + i, "class": "TQOR", "method": "AS_GetRecords", "params": [dsp, -1, sql, []]})
    last, settled = -1, 0
    for _ in range(120):  # at most a minute for the growth to settle
        now = status_kib(pid, "VmRSS")
        settled = settled + 1 if abs(now - last) < 1024 else 0
        last = now
        if settled >= 4:
            break
        time.sleep(0.5)
    report("unread_rss_growth", (last - before) // 1024, "MiB")
    sizes = [len(json.dumps(c.read())) for _ in range(30)]
    report("unread_answer_size", sum(sizes) // len(sizes) // 1024, "KiB each")
    c.close()


# The flood goes last: it slows down every login from this address for a minute.
STEPS = {"announce": step_announce, "huge": step_huge, "blocked": step_blocked, "unread": step_unread,
         "flood": step_flood}


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--port", type=int, default=211)
    p.add_argument("--password", default=os.environ.get("QOR_PASSWORD", "demo"),
                   help="the client password (the manager's must be the same, as in the demo)")
    p.add_argument("--steps", default=",".join(STEPS))
    args = p.parse_args()
    pid = server_pid(args.port)
    console = Client(args.port)
    answer = console.login("GerenciadorQOR", args.password)
    if "session" not in answer:
        sys.exit(f"probe: the console cannot log in: {answer}")
    for name in args.steps.split(","):
        STEPS[name](args, pid, console)
        report(f"{name}_server_rss", status_kib(pid, "VmRSS") // 1024, "MiB")
    console.close()


if __name__ == "__main__":
    main()
