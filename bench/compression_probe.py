#!/usr/bin/python3
"""What TCP compression costs and saves on one large fetch, against a running servidorqor.

Fills a table of --rows rows (integer, accented text, NUMERIC(15,2), date) through qorcli, then
fetches it whole with qorcli, alternately plain and with --compress, --runs times each, through a
relay on loopback that counts the bytes each way. Prints `<name> <value> <unit>` lines: bytes on
the wire, the server's CPU (from /proc of --server-pid) and qorcli's CPU per fetch (best run), and
the wall time on loopback. The server's COMPRESSION_LEVEL is whatever it was started with. With
QOR_MANAGER_PASSWORD set, a manager console is kept logged in meanwhile (other users are admitted
only while one is).

  QOR_PASSWORD=... QOR_MANAGER_PASSWORD=... bench/compression_probe.py --port 2110 --server-pid PID \
    [--rows 100000] [--runs 3]
"""
import argparse
import json
import os
import select
import socket
import subprocess
import sys
import threading
import time

TABLE = "QORZIP_FETCH"
TICKS = os.sysconf("SC_CLK_TCK")


class Relay:
    """One connection from a local port to the server's, counting the bytes each way."""

    def __init__(self, port):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.to_server = 0
        self.to_client = 0
        self.thread = threading.Thread(target=self.run, args=(port,), daemon=True)
        self.thread.start()

    def run(self, port):
        self.listener.settimeout(30)
        client, _ = self.listener.accept()
        server = socket.create_connection(("127.0.0.1", port), timeout=30)
        peer = {client: server, server: client}
        deadline = time.monotonic() + 600
        while time.monotonic() < deadline:
            ready, _, _ = select.select([client, server], [], [], 1)
            data = b""
            for s in ready:
                data = s.recv(1 << 16)
                if not data:
                    break
                if s is client:
                    self.to_server += len(data)
                else:
                    self.to_client += len(data)
                peer[s].sendall(data)
            if ready and not data:
                break
        client.close()
        server.close()
        self.listener.close()

    def wait(self):
        self.thread.join(60)


def console(port):
    """A manager console logged in over the framed protocol; None when the server refused it."""
    login = json.dumps({"login": {"user": "GerenciadorQOR", "password": os.environ["QOR_MANAGER_PASSWORD"],
                                  "properties": {"client_currentuser": "GerenciadorQOR",
                                                 "client_computer": socket.gethostname(),
                                                 "client_ip": "127.0.0.1"}}}).encode()
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(len(login).to_bytes(4, "big") + login)
    header = s.recv(4, socket.MSG_WAITALL)
    answer = json.loads(s.recv(int.from_bytes(header, "big"), socket.MSG_WAITALL))
    if "session" not in answer:
        print(f"console not logged in: {answer}", file=sys.stderr)
        s.close()
        return None
    return s


def server_cpu(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime


def qorcli(args, port, extra=(), out=subprocess.DEVNULL):
    """Runs qorcli; returns its exit code, its CPU seconds and its standard error."""
    argv = [args.qorcli, "--port", str(port), "--user", args.user, "--timeout", "600", *extra]
    start = time.monotonic()
    child = subprocess.Popen(argv, stdout=out, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    err = child.stderr.read()
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.monotonic() - start
    return os.waitstatus_to_exitcode(status), usage.ru_utime + usage.ru_stime, wall, err.decode()


def script(args, statements):
    path = f"/tmp/compression_probe_{os.getpid()}.json"
    with open(path, "w") as f:
        json.dump(statements, f)
    code, _, _, err = qorcli(args, args.port, ["script", path])
    os.unlink(path)
    if code != 0:
        sys.exit(f"script failed: {err}")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--server-pid", type=int, required=True)
    p.add_argument("--qorcli", default=os.path.join(os.path.dirname(__file__), "..", "build", "client", "qorcli"))
    p.add_argument("--user", default="maria")
    p.add_argument("--rows", type=int, default=100000)
    p.add_argument("--runs", type=int, default=3)
    args = p.parse_args()
    if "QOR_PASSWORD" not in os.environ:
        sys.exit("set QOR_PASSWORD")
    held = console(args.port) if "QOR_MANAGER_PASSWORD" in os.environ else None

    script(args, [f"recreate table {TABLE} (ID integer not null primary key, NOME varchar(60), "
                  "VALOR numeric(15,2), DATA date)"])
    script(args, [f"execute block as declare i integer = 0; begin while (i < {args.rows}) do begin i = i + 1; "
                  f"insert into {TABLE} values (:i, 'Cliente São João número ' || :i, :i * 1.25, "
                  "dateadd(mod(:i, 3650) day to date '2015-01-01')); end end"])
    fetch = ["fetch", "TQOR", "dspEmpresas", "--sql", f"select ID, NOME, VALOR, DATA from {TABLE}"]
    best = {}
    try:
        for _ in range(args.runs):
            for mode, extra in (("plain", []), ("deflate", ["--compress"])):
                relay = Relay(args.port)
                before = server_cpu(args.server_pid)
                code, cpu, wall, err = qorcli(args, relay.port, extra + fetch)
                relay.wait()
                server = server_cpu(args.server_pid) - before
                if code != 0:
                    sys.exit(f"fetch failed: {err}")
                run = (relay.to_client, relay.to_server, server, cpu, wall)
                if mode not in best or run[2] + run[3] < best[mode][2] + best[mode][3]:
                    best[mode] = run
    finally:
        script(args, [f"drop table {TABLE}"])
        if held:
            held.close()
    for mode, (down, up, server, client, wall) in best.items():
        print(f"{mode}_bytes_to_client {down} bytes")
        print(f"{mode}_bytes_to_server {up} bytes")
        print(f"{mode}_server_cpu {server * 1000:.0f} ms")
        print(f"{mode}_client_cpu {client * 1000:.0f} ms")
        print(f"{mode}_wall {wall * 1000:.0f} ms")
    print(f"ratio bytes_deflate_vs_plain {best['deflate'][0] / best['plain'][0]:.3f}")


if __name__ == "__main__":
    main()
