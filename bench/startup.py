#!/usr/bin/env python3
"""Start-up time of the headless desk: from exec to the first 200 of /api/state.

  startup.py DESK_BINARY STARTS

Each start gets fresh configuration, data and home directories. The desk's
address is read from desk-url as soon as it appears; /api/state is then asked
until it answers 200. Prints the median, the lowest and the highest, in ms.
"""
import http.client
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

binary, starts = sys.argv[1], int(sys.argv[2])


def first_answer(work, started):
    url_file = os.path.join(work, "cfg", "tarvel-desk", "desk-url")
    deadline = started + 10
    origin = None
    while time.monotonic() < deadline:
        if origin is None:
            try:
                with open(url_file) as f:
                    origin = f.read().strip() or None
            except FileNotFoundError:
                pass
            if origin is None:
                time.sleep(0.0005)
                continue
        host = origin.removeprefix("http://")
        try:
            conn = http.client.HTTPConnection(host, timeout=5)
            conn.request("GET", "/api/state", headers={"Host": host})
            status = conn.getresponse().status
            conn.close()
            if status == 200:
                return time.monotonic() - started
        except OSError:
            pass
        time.sleep(0.0005)
    raise SystemExit("the desk did not answer within 10 s")


times = []
for _ in range(starts):
    work = tempfile.mkdtemp(prefix="desk-start-")
    env = dict(os.environ, XDG_CONFIG_HOME=work + "/cfg", XDG_DATA_HOME=work + "/data", HOME=work)
    started = time.monotonic()
    desk = subprocess.Popen([binary, "--no-window"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        times.append(first_answer(work, started))
    finally:
        desk.send_signal(signal.SIGINT)
        try:
            desk.wait(timeout=10)
        except subprocess.TimeoutExpired:
            desk.kill()
            desk.wait()
        shutil.rmtree(work, ignore_errors=True)

ms = sorted(t * 1000 for t in times)
print(f"median {statistics.median(ms):.1f} ms (lowest {ms[0]:.1f}, highest {ms[-1]:.1f}; {len(ms)} starts)")
