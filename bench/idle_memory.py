#!/usr/bin/env python3
"""Resident memory of the running app over an idle hour.

Starts `quenza --headless --port 0` on a fresh home with the fake claude
runner first on its search path (and every outside service on a loopback
fake), fills one project's memory folder with 49.6 MB of the machine's
packaged changelogs (each file once, files over 2 MB left out: the corpus of
the retrieval benchmarks), re-indexes it, asks 100 phrase questions through
the chat with a one-line edit and re-index after every 25th (3 edits), and
then leaves the app alone, reading its VmRSS and VmHWM from /proc at the
start of the idle time and every `--sample-every` seconds after it.

Prints one JSON line per sample and a summary line at the end:

  python3 bench/idle_memory.py --binary build/release/quenza --idle-minutes 60

The figures that matter: the resident size at the start of the idle time
against the samples after 10, 30 and 60 minutes.
"""

import argparse
import base64
import glob
import gzip
import http.client
import http.server
import json
import os
import random
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

CORPUS_BYTES = 49_600_000
LARGEST_FILE = 2_000_000
QUESTIONS = 100
PHRASE_WORDS = 9


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1])
    return 0


def threads_of(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


class Outside(http.server.BaseHTTPRequestHandler):
    """Every outside service: an empty JSON answer, never the network."""

    def _answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        body = b"{}"
        self.send_response(404)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_POST = do_PUT = do_DELETE = _answer

    def log_message(self, *args):
        pass


class Events:
    """A WebSocket on /events, just enough for listen and receive."""

    def __init__(self, port, token):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=120)
        key = base64.b64encode(os.urandom(16)).decode()
        request = (
            f"GET /events HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
            f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
            f"X-Quenza-Token: {token}\r\n\r\n"
        )
        self.sock.sendall(request.encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise RuntimeError("/events closed during the handshake")
            self.buffer += chunk
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise RuntimeError("/events refused: " + head.decode(errors="replace"))

    def _read(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("/events closed")
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def _send_frame(self, opcode, payload):
        mask = os.urandom(4)
        header = bytes([0x80 | opcode])
        n = len(payload)
        if n < 126:
            header += bytes([0x80 | n])
        elif n < 65536:
            header += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            header += bytes([0x80 | 127]) + struct.pack(">Q", n)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(header + mask + masked)

    def send(self, message):
        self._send_frame(0x1, json.dumps(message).encode())

    def receive(self):
        while True:
            first, second = self._read(2)
            opcode, n = first & 0x0F, second & 0x7F
            if n == 126:
                n = struct.unpack(">H", self._read(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self._read(8))[0]
            payload = self._read(n)
            if opcode == 0x9:  # ping: answer it
                self._send_frame(0xA, payload)
            elif opcode == 0x8:
                raise RuntimeError("/events closed by the app")
            elif opcode == 0x1:
                return json.loads(payload)

    def listen(self, event):
        self.send({"listen": event})
        ack = self.receive()
        if ack != {"ack": "listen", "event": event}:
            raise RuntimeError(f"unexpected answer to listen: {ack}")


class App:
    def __init__(self, binary, home, env):
        self.proc = subprocess.Popen(
            [binary, "--headless", "--port", "0"], stdout=subprocess.PIPE,
            stderr=open(os.path.join(home, "stderr.log"), "wb"), env=env, text=True)
        line = self.proc.stdout.readline()
        prefix = "Quenza is running at http://127.0.0.1:"
        if not line.startswith(prefix):
            raise RuntimeError("no address line: " + line)
        rest = line[len(prefix):].strip()
        self.port = int(rest.split("/", 1)[0])
        code = rest.split("code=", 1)[1]
        self.token = self._post("/page-code", {"code": code}, token=None)["secret"]
        # The printed addresses go on; nobody reads them after this.
        threading.Thread(target=self.proc.stdout.read, daemon=True).start()

    def _post(self, target, body, token):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        headers = {"Content-Type": "application/json"}
        if token:
            headers["X-Quenza-Token"] = token
        connection.request("POST", target, json.dumps(body), headers)
        reply = connection.getresponse()
        text = reply.read()
        connection.close()
        if reply.status != 200:
            raise RuntimeError(f"{target} answered {reply.status}: {text!r}")
        return json.loads(text)

    def ipc(self, cmd, args):
        answer = self._post("/ipc", {"cmd": cmd, "args": args}, self.token)
        if "ok" not in answer:
            raise RuntimeError(f"{cmd}: {answer}")
        return answer["ok"]

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def write_corpus(memory):
    os.makedirs(memory, exist_ok=True)
    total, files, seen = 0, [], set()
    for path in sorted(glob.glob("/usr/share/doc/*/changelog*.gz")):
        if total >= CORPUS_BYTES:
            break
        real = os.path.realpath(path)
        if real in seen:
            continue
        seen.add(real)
        try:
            data = gzip.open(path).read()
            text = data.decode("utf-8")
        except (OSError, UnicodeDecodeError, EOFError):
            continue
        if len(data) < 2000 or len(data) > LARGEST_FILE:
            continue
        name = os.path.basename(os.path.dirname(path)) + "_" + os.path.basename(path)[:-3] + ".md"
        target = os.path.join(memory, name)
        with open(target, "w", encoding="utf-8") as f:
            f.write(text)
        files.append((target, text))
        total += len(data)
    return files, total


def questions_of(files):
    rng = random.Random(2026)
    out = []
    while len(out) < QUESTIONS:
        _, text = files[rng.randrange(len(files))]
        words = text.split()
        if len(words) < PHRASE_WORDS:
            continue
        start = rng.randrange(len(words) - PHRASE_WORDS + 1)
        phrase = " ".join(words[start:start + PHRASE_WORDS])
        if '"' in phrase:
            continue
        out.append(f'What does the changelog say about "{phrase}"?')
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--idle-minutes", type=float, default=60)
    parser.add_argument("--sample-every", type=float, default=60, help="seconds between samples")
    parser.add_argument("--keep-home", action="store_true")
    options = parser.parse_args()
    source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

    home = tempfile.mkdtemp(prefix="quenza-idle-")
    outside = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Outside)
    threading.Thread(target=outside.serve_forever, daemon=True).start()
    outside_url = f"http://127.0.0.1:{outside.server_address[1]}"

    bin_dir = os.path.join(home, "bin")
    os.makedirs(bin_dir)
    os.makedirs(os.path.join(home, "system-bin"))
    shutil.copy(os.path.join(source, "tests", "fakes", "fake_runner.sh"), os.path.join(bin_dir, "claude"))
    os.chmod(os.path.join(bin_dir, "claude"), 0o700)
    login_shell = os.path.join(home, "login-shell")
    with open(login_shell, "w") as f:
        f.write(f"#!/bin/sh\necho '{bin_dir}:/usr/bin:/bin'\n")
    os.chmod(login_shell, 0o700)
    env = {
        "HOME": home, "XDG_DATA_HOME": os.path.join(home, "data"), "PATH": f"{bin_dir}:/usr/bin:/bin",
        "SHELL": login_shell, "QUENZA_SYSTEM_BIN_DIRS": os.path.join(home, "system-bin"),
        "QUENZA_PROBE_TIMEOUT_MS": "20000", "FAKE_RUNNER_DIR": home, "FAKE_RUNNER_SCENARIO": "lines",
    }
    for name in ("QUENZA_ANTHROPIC_BASE_URL", "QUENZA_DOWNLOAD_URL", "QUENZA_GOOGLE_BASE_URL",
                 "QUENZA_MARKET_BASE_URL", "QUENZA_MODEL_HUB_URL", "QUENZA_OPENAI_BASE_URL",
                 "QUENZA_REALTIME_URL", "QUENZA_TAVILY_BASE_URL"):
        env[name] = outside_url

    app = App(options.binary, home, env)
    pid = app.proc.pid
    try:
        started_kib = status_kib(pid, "VmRSS:")
        app.ipc("set_active_org", {"orgId": "org1", "segment": "it"})
        project = app.ipc("add_project", {"project": {"name": "Changelogs", "type": "git_local"}})
        data_dir = os.path.dirname(glob.glob(os.path.join(home, "data", "*", "quenza.lock"))[0])
        memory = os.path.join(data_dir, "projects", project["id"], ".memory")
        files, total = write_corpus(memory)
        questions = questions_of(files)
        t = time.monotonic()
        app.ipc("reindex_rag", {"projectId": project["id"]})
        reindex_s = time.monotonic() - t
        conversation = app.ipc("create_conversation", {"projectId": project["id"], "title": "Idle"})["id"]
        events = Events(app.port, app.token)
        for prefix in ("claude-done-", "claude-error-"):
            events.listen(prefix + conversation)
        answered, failed = 0, 0
        t = time.monotonic()
        for k, question in enumerate(questions):
            if k > 0 and k % 25 == 0:
                path, _ = files[(k * 37) % len(files)]
                with open(path, "a", encoding="utf-8") as f:
                    f.write(f"One more line {k}.\n")
                app.ipc("reindex_rag", {"projectId": project["id"]})
            app.ipc("chat_with_claude", {"projectId": project["id"], "conversationId": conversation, "prompt": question})
            got = events.receive()
            if got["event"].startswith("claude-done-"):
                answered += 1
            else:
                failed += 1
        questions_s = time.monotonic() - t
        print(json.dumps({"corpus_MB": total / 1e6, "files": len(files), "reindex_s": round(reindex_s, 1),
                          "questions_s": round(questions_s, 1), "answered": answered, "failed": failed,
                          "rss_at_exec_MiB": round(started_kib / 1024, 1)}), flush=True)

        samples = []
        idle_start = time.monotonic()
        while True:
            minute = (time.monotonic() - idle_start) / 60
            sample = {"idle_min": round(minute, 2), "rss_MiB": round(status_kib(pid, "VmRSS:") / 1024, 1),
                      "hwm_MiB": round(status_kib(pid, "VmHWM:") / 1024, 1), "threads": threads_of(pid)}
            samples.append(sample)
            print(json.dumps(sample), flush=True)
            if minute >= options.idle_minutes:
                break
            time.sleep(min(options.sample_every, max(0.0, options.idle_minutes * 60 - (time.monotonic() - idle_start))))

        def at(minutes):
            return min(samples, key=lambda s: abs(s["idle_min"] - minutes))["rss_MiB"]

        summary = {"idle_start_MiB": samples[0]["rss_MiB"], "max_MiB": max(s["rss_MiB"] for s in samples),
                   "min_MiB": min(s["rss_MiB"] for s in samples), "end_MiB": samples[-1]["rss_MiB"]}
        for minutes in (10, 30, 60):
            if options.idle_minutes >= minutes:
                summary[f"after_{minutes}_min_MiB"] = at(minutes)
        summary["rise_MiB"] = round(samples[-1]["rss_MiB"] - samples[0]["rss_MiB"], 1)
        print(json.dumps({"summary": summary}), flush=True)
    finally:
        app.stop()
        outside.shutdown()
        if not options.keep_home:
            shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
