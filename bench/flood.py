#!/usr/bin/env python3
"""Floods every machine proxy of a desk with POST heads whose body never
comes, and meanwhile times /api/state, renames a machine and counts the
desk's descriptors and memory. Everything stays on 127.0.0.1.

  flood.py DESK_BINARY MACHINES CONNECTIONS SECONDS [LIMIT] [hang]

The connections come from three processes, each raising its descriptor
limit to 20,000; the desk keeps the limit it inherits, or gets LIMIT (soft
and hard). With `hang`, each connection sends a whole GET that its PC
never answers instead.
"""
import json, os, socket, subprocess, sys, tempfile, threading, time, http.server, resource
import multiprocessing as mp

binary, machines, total, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
limit = int(sys.argv[5]) if len(sys.argv) > 5 and sys.argv[5] != "0" else None
hang = "hang" in sys.argv[6:]

class PC(http.server.BaseHTTPRequestHandler):
    """Answers everything with the health check's JSON."""
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        if hang and self.path != "/api/health":
            time.sleep(3600)
        body = b'{"status":"ok"}'
        self.send_response(200); self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body))); self.end_headers(); self.wfile.write(body)
    do_POST = do_GET
    def log_message(self, *a): pass
    def handle(self):
        try:
            super().handle()
        except OSError:  # the desk's probes close early
            pass

pcs = [http.server.ThreadingHTTPServer(("127.0.0.1", 0), PC) for _ in range(machines)]
for pc in pcs:
    threading.Thread(target=pc.serve_forever, daemon=True).start()

tmp = tempfile.mkdtemp()
env = dict(os.environ, HOME=tmp, XDG_CONFIG_HOME=tmp + "/c", XDG_DATA_HOME=tmp + "/d", TARVEL_PUBLIC_ORIGINS="")
err = open(tmp + "/stderr", "w")
def limited():
    if limit: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
desk = subprocess.Popen([binary, "--no-window"], env=env, stderr=err, preexec_fn=limited)
for _ in range(100):
    try:
        url = open(tmp + "/c/tarvel-desk/desk-url").read().strip(); break
    except OSError: time.sleep(0.1)
host, port = url.split("//")[1].split(":"); port = int(port)

def call(method, path, body=None, timeout=10):
    s = socket.create_connection((host, port), timeout=timeout)
    data = json.dumps(body).encode() if body is not None else b""
    head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\nContent-Length: {len(data)}\r\n\r\n"
    s.sendall(head.encode() + data)
    out = b""
    while True:
        chunk = s.recv(65536)
        if not chunk: break
        out += chunk
    s.close()
    return json.loads(out.split(b"\r\n\r\n", 1)[1])

ids, sessions = [], []
for i in range(machines):
    call("POST", "/api/act", {"op": "add_machine", "origin": f"http://127.0.0.1:{pcs[i].server_address[1]}", "name": f"pc{i}"})
for m in call("GET", "/api/state")["machines"]:
    r = call("POST", "/api/act", {"op": "open", "id": m["id"]})
    ids.append(m["id"]); sessions.append(r["url"].rstrip("/"))
print("desk", url, "sessions", len(sessions), flush=True)

def flood(sessions, n, seconds):
    resource.setrlimit(resource.RLIMIT_NOFILE, (20000, 20000))
    socks = []
    for i in range(n):
        s_url = sessions[i % len(sessions)]
        h, p = s_url.split("//")[1].split(":")
        try:
            s = socket.create_connection((h, int(p)), timeout=2)
            request = f"GET /held HTTP/1.1\r\nHost: {h}:{p}\r\n\r\n" if hang else \
                f"POST /up HTTP/1.1\r\nHost: {h}:{p}\r\nContent-Length: 1000\r\n\r\n"
            s.sendall(request.encode())
            socks.append(s)
        except OSError:
            pass
    time.sleep(seconds)

procs = [mp.Process(target=flood, args=(sessions, total // 3, seconds)) for _ in range(3)]
for p in procs: p.start()
start = time.time(); worst = 0; worst_rename = 0; fds_most = 0; rss_most = 0; renamed = 0; fails = []
while time.time() - start < seconds:
    t = time.time()
    try:
        call("GET", "/api/state", timeout=5); worst = max(worst, time.time() - t)
    except Exception as e:
        fails.append("state: " + repr(e))
    try:
        t = time.time()
        call("POST", "/api/act", {"op": "rename", "id": ids[0], "name": f"renamed {renamed}"}, timeout=5)
        worst_rename = max(worst_rename, time.time() - t)
        renamed += 1
    except Exception as e:
        fails.append("rename: " + repr(e))
    fds_most = max(fds_most, len(os.listdir(f"/proc/{desk.pid}/fd")))
    rss_most = max(rss_most, int(open(f"/proc/{desk.pid}/statm").read().split()[1]) * 4096 // (1 << 20))
    time.sleep(0.3)
saved = json.load(open(tmp + "/c/tarvel-desk/machines.json"))
names = [m["name"] for m in saved["machines"]]
print(f"state worst {worst*1000:.0f} ms; rename worst {worst_rename*1000:.0f} ms; fds most {fds_most}; rss most {rss_most} MiB; renames {renamed}; "
      f"saved name {names[0] if names else None!r}; failures {fails[:5]}", flush=True)
for p in procs: p.join()
desk.terminate(); desk.wait()
lines = open(tmp + "/stderr").read().splitlines()
print(len(lines), "stderr lines; first:", lines[:8])
