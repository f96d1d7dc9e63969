#!/usr/bin/python3
"""The status console in a real browser: Debian's headless Chromium driven through Selenium
(python3-selenium, chromedriver), against a server on loopback.

Without the password the console shows nothing; with the manager's, the snapshot shows the
server's TCP port; a second session opened here over the TCP protocol appears by the first refresh
that starts after its login; the log line of a call that fails appears the same way; the page loads
nothing from elsewhere and fits a phone's width. With --screenshot the page is saved as a PNG.
Prints what it found and exits 1 at the first check that fails. Every wait is bounded."""
import argparse
import json
import socket
import struct
import sys
import tempfile
import urllib.parse

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

REFRESH_S = 3          # the console's refresh period (console.js)
WAIT_S = 30            # bound of every wait for the page


class Falha(Exception):
    pass


def check(condition, text):
    if not condition:
        raise Falha(text)
    print("ok:", text, flush=True)


class WireClient:
    """The server's TCP protocol: 4-byte big-endian length, then a JSON object."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)

    def send(self, obj):
        data = json.dumps(obj).encode("utf-8")
        self.sock.sendall(struct.pack(">I", len(data)) + data)

    def recv_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise Falha("the server closed the TCP connection")
            data += chunk
        return data

    def read(self):
        (n,) = struct.unpack(">I", self.recv_exact(4))
        return json.loads(self.recv_exact(n))

    def login(self, user, password, computer):
        self.send({"login": {"user": user, "password": password,
                             "properties": {"client_currentuser": user, "client_computer": computer,
                                            "client_ip": "10.7.7.7"}}})
        return self.read()

    def call(self, ident, cls, method, params):
        self.send({"id": ident, "class": cls, "method": method, "params": params})
        return self.read()


def refreshes(driver):
    return int(driver.find_element(By.ID, "situacao").get_attribute("data-atualizacoes"))


def wait_for(driver, what, find):
    try:
        return WebDriverWait(driver, WAIT_S, poll_frequency=0.1).until(lambda d: find(d))
    except TimeoutException:
        raise Falha(f"{what}: not on the page within {WAIT_S} s")


# Looked up in the page in one step: the console redraws its tables at every refresh, so an
# element found in one call may be gone by the next.
FIND_ROW = """
const [selector, text] = arguments;
for (const e of document.querySelectorAll(selector)) {
  if (e.innerText.includes(text))
    return {text: e.innerText, seen: Number(e.dataset.vistaEm),
            cells: Array.from(e.querySelectorAll('td')).map(td => td.innerText)};
}
return null;
"""


def row_with(driver, table, text):
    return driver.execute_script(FIND_ROW, f"#{table} tbody tr", text)


def log_line(driver, text):
    return driver.execute_script(FIND_ROW, "#log li", text)


def run(args, driver):
    origin = f"http://127.0.0.1:{args.http_port}"
    page = f"{origin}/console/"

    # Without the password: the browser is asked to log in (headless, it shows an empty page).
    driver.get(page)
    shown = driver.page_source
    check("instantaneo" not in shown and "Porta TCP" not in shown and str(args.tcp_port) not in shown,
          f"without the password the console shows nothing ({shown[:200]!r})")

    # The manager's user and password, as a browser sends them after its login dialog.
    login = urllib.parse.quote(args.manager_user, safe="") + ":" + urllib.parse.quote(args.manager_password, safe="")
    driver.get(f"http://{login}@127.0.0.1:{args.http_port}/console/")
    port = wait_for(driver, "the snapshot's TCP port", lambda d: row_with(d, "instantaneo", "Porta TCP"))
    check(port["cells"] == [str(args.tcp_port)], f"the snapshot shows TCP port {port['cells']}")
    check(row_with(driver, "conexoes", "GerenciadorQOR") is not None, "the manager console's connection is listed")

    # A second session: listed by the first refresh that starts after its login was answered.
    client = WireClient(args.tcp_port)
    answer = client.login("maria", args.client_password, "PC-NAVEGADOR")
    check("session" in answer, f"a second session logs in over TCP ({answer})")
    session = answer["session"]
    before = refreshes(driver)
    row = wait_for(driver, "the second session", lambda d: row_with(d, "conexoes", "PC-NAVEGADOR"))
    check(row["seen"] <= before + 2, f"the second session appears at refresh {row['seen']}, {before} done at its login")
    sessions = driver.find_element(By.ID, "sessoes").text
    check("2 TCP" in sessions, f"the sessions by transport say {sessions}")

    # A call that fails: its log line shows the same way.
    answer = client.call(1, "TQOR", "AS_GetRecords", ["naoexiste", -1, "", []])
    check(answer.get("error") == "Provider not exported: naoexiste", f"the call fails ({answer})")
    before = refreshes(driver)
    expected = f"A chamada TQOR.AS_GetRecords da sessão {session} (maria) falhou: Provider not exported: naoexiste"
    line = wait_for(driver, "the failed call's log line", lambda d: log_line(d, expected))
    check(line["seen"] <= before + 2, f"the log line appears at refresh {line['seen']}, {before} done at the call")

    # The worker's row: its runs, failures and the last run's result.
    worker = wait_for(driver, "the test worker", lambda d: row_with(d, "trabalhadores", args.worker))
    cells = worker["cells"]
    check(cells[3:] == ["3", "1"] and cells[2].startswith("OK"), f"the worker's row reads {cells}")

    # The page's own request without the login gets the challenge and no data.
    bare = driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "fetch(location.origin + '/console/estado.json', {credentials: 'omit', cache: 'no-store'})"
        ".then(r => r.text().then(t => done([r.status, r.headers.get('WWW-Authenticate'), t])))"
        ".catch(e => done([0, '', String(e)]));")
    check(bare[0] == 401 and bare[1].startswith("Basic ") and bare[2] == "Authentication required\n",
          f"without the login the data answers {bare}")

    # Nothing came from anywhere but this server's console.
    origins = driver.execute_script(
        "return performance.getEntriesByType('resource').map(e => new URL(e.name).origin)")
    check(origins and set(origins) == {origin}, f"every resource came from {origin}: {sorted(set(origins))}")

    # A phone's width: nothing wider than the screen, the tables scroll inside their boxes.
    driver.set_window_size(390, 844)
    wide = driver.execute_script("return [document.documentElement.scrollWidth, window.innerWidth]")
    check(wide[0] <= wide[1], f"at a phone's width the page is {wide[0]} px for {wide[1]} px")

    if args.screenshot:
        driver.set_window_size(1000, 1300)
        before = refreshes(driver)
        WebDriverWait(driver, WAIT_S).until(lambda d: refreshes(d) > before)
        driver.save_screenshot(args.screenshot)
        print("screenshot:", args.screenshot, flush=True)
    client.sock.close()


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--http-port", type=int, required=True)
    p.add_argument("--tcp-port", type=int, required=True)
    p.add_argument("--manager-user", default="GerenciadorQOR")
    p.add_argument("--manager-password", required=True)
    p.add_argument("--client-password", required=True)
    p.add_argument("--worker", required=True, help="a worker that ran 3 times, the second failing")
    p.add_argument("--screenshot", default="")
    args = p.parse_args()

    with tempfile.TemporaryDirectory(prefix="qor-chromium-") as profile:
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for a in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                  "--window-size=1000,1300", "--no-first-run", "--disable-extensions",
                  "--disable-background-networking", "--disable-sync", "--lang=pt-BR",
                  f"--user-data-dir={profile}"):
            options.add_argument(a)
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        driver.set_page_load_timeout(WAIT_S)
        driver.set_script_timeout(WAIT_S)
        try:
            run(args, driver)
        except Falha as e:
            print("FAILED:", e, flush=True)
            return 1
        finally:
            driver.quit()
    return 0


if __name__ == "__main__":
    sys.exit(main())
