#!/usr/bin/env python3
"""GETs at a steady rate through a machine proxy whose route in use hangs.

  hang.py PROXY_URL SECONDS RATE

Each request runs in a thread of its own with a 70-second limit. The route
in use is read from /__desk/status every 100 ms; once it changes (the route
watcher moved), every request still open or started later is timed from the
later of its start and the move. Prints the move's time, the longest of
those times, and the errors seen.
"""
import json
import sys
import threading
import time
import urllib.request

proxy, seconds, rate = sys.argv[1].rstrip("/"), float(sys.argv[2]), float(sys.argv[3])
results = []  # (start, end, ok, what)
lock = threading.Lock()


def one(start):
    try:
        with urllib.request.urlopen(proxy + "/1k", timeout=70) as r:
            r.read()
            ok, what = r.status == 200, str(r.status)
    except Exception as e:  # an HTTP error status or a failed connection
        ok, what = False, type(e).__name__ + ": " + str(e)[:80]
    with lock:
        results.append((start, time.monotonic(), ok, what))


def active():
    """The route in use; None while the status cannot be had (it waits for a
    connection permit like any request, and the hanging ones hold them)."""
    try:
        with urllib.request.urlopen(proxy + "/__desk/status", timeout=5) as r:
            return json.load(r)["active"]
    except OSError:
        return None


first = active()
moved = None
t0 = time.monotonic()
threads = []
n = 0
while time.monotonic() - t0 < seconds:
    now = time.monotonic()
    while n < (now - t0) * rate:
        t = threading.Thread(target=one, args=(time.monotonic(),), daemon=True)
        t.start()
        threads.append(t)
        n += 1
    if moved is None and active() not in (None, first):
        moved = time.monotonic()
    time.sleep(0.1)
for t in threads:
    t.join(75)

if moved is None:
    print("the watcher did not move within %.0f s; %d requests" % (seconds, n))
    sys.exit(0)
after = [end - max(start, moved) for start, end, _, _ in results if end >= moved]
errors = [what for _, _, ok, what in results if not ok]
print("moved after %.1f s; longest request once moved %.3f s (%d requests open then or later); "
      "%d requests, %d errors%s" % (moved - t0, max(after) if after else 0.0, len(after), len(results), len(errors),
                                    (": " + "; ".join(sorted(set(errors))[:3])) if errors else ""))
