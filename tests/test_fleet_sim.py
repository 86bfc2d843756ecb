#!/usr/bin/python3
"""The fleet simulation, small: 20 devices boot into a short outage and all
obtain a key, those the server turns away coming back in the slot it gave
them; the report says what the devices and the server recorded; an
interrupted run leaves no process behind.

  FLEET_SIM_TOOL  the zavo-apikey to boot with
  FLEET_SIM_OUT   a directory for the runs' reports
"""
import collections
import csv
import json
import math
import os
import re
import signal
import subprocess
import sys
import time
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
FLEET_SIM = os.path.join(TOP, "tests", "harness", "fleet-sim")
TOOL = os.environ.get("FLEET_SIM_TOOL", os.path.join(TOP, "build", "zavo-apikey"))
OUT = os.environ.get("FLEET_SIM_OUT", os.path.join(TOP, "build", "fleet-sim-test"))

N = 20
OUTAGE = 5       # long enough that every device's first try meets it, even under load
CAPACITY = 6
LAST_LINE = re.compile(r"^fleet: (\d+) devices, (\d+) with a key, (\d+) registered twice, "
                       r"recovery (\d+\.\d) s, peak (\d+) req/s$")


def sim(out, *extra, **kw):
    return subprocess.Popen([FLEET_SIM, "--devices", str(N), "--outage", str(OUTAGE),
                             "--capacity", str(CAPACITY), "--wait", "300", "--tool", TOOL,
                             "--out", out, *extra], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, **kw)


def processes():
    """{pid: (parent pid, start time, name)} of every process on the machine
    that still runs.  A zombie has ended: what it held is gone, and when it is
    reaped is up to whoever it was reparented to (the run's parent may have
    ended first), not up to the simulation."""
    table = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        if fields[0] in ("Z", "X"):
            continue
        table[int(entry)] = (int(fields[1]), fields[19], name)
    return table


def descendants(root):
    table = processes()
    found, todo = {}, [root]
    while todo:
        parent = todo.pop()
        for pid, (ppid, start, name) in table.items():
            if ppid == parent and pid not in found:
                found[pid] = (start, name)
                todo.append(pid)
    return found


def still_alive(snapshot):
    table = processes()
    return {pid: name for pid, (start, name) in snapshot.items()
            if pid in table and table[pid][1] == start}


class Storm(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.out = os.path.join(OUT, "storm")
        p = sim(cls.out)
        cls.output, _ = p.communicate(timeout=900)
        cls.rc = p.returncode
        with open(os.path.join(cls.out, "summary.json")) as f:
            cls.summary = json.load(f)
        with open(os.path.join(cls.out, "rate.csv")) as f:
            cls.rows = [{k: int(v) for k, v in row.items()} for row in csv.DictReader(f)]
        with open(os.path.join(cls.out, "raw", "requests.json")) as f:
            cls.requests = json.load(f)
        with open(os.path.join(cls.out, "raw", "devices.json")) as f:
            cls.devices = json.load(f)
        with open(os.path.join(cls.out, "raw", "keys.json")) as f:
            cls.keys = json.load(f)
        with open(os.path.join(cls.out, "raw", "run.json")) as f:
            cls.run_ = json.load(f)

    def test_every_device_has_its_own_key_once(self):
        self.assertEqual(self.rc, 0, self.output)
        m = LAST_LINE.match(self.output.rstrip("\n").splitlines()[-1])
        self.assertIsNotNone(m, self.output)
        self.assertEqual(m.group(1, 2, 3), (str(N), str(N), "0"), self.output)
        self.assertEqual(self.summary["with_key"], N)
        self.assertEqual(self.summary["registered_twice"], 0)
        self.assertEqual(self.summary["devices_without_key"], [])
        self.assertEqual(self.summary["devices_whose_wait_did_not_grow"], [])
        # Devices of their own: distinct identities, each printing the key the
        # server holds for its serial, from exactly one answered register.
        self.assertEqual(len({d["serial"] for d in self.devices}), N)
        self.assertEqual(len({d["mac"] for d in self.devices}), N)
        for d in self.devices:
            self.assertEqual(d["status"], 0, d["stderr"])
            self.assertEqual(d["key"], self.keys[d["serial"]])
        answered = [r["serial"] for r in self.requests
                    if r["action"] == "register" and r["status"] != 503]
        self.assertEqual(sorted(answered), sorted(d["serial"] for d in self.devices))

    def test_outage_and_capacity_hold_at_the_server(self):
        boot, listening = self.run_["boot"], self.run_["listening"]
        self.assertGreaterEqual(listening - boot, OUTAGE - 1.0)
        for r in self.requests:
            self.assertGreaterEqual(r["time"], listening)
        # Every device met the outage with its first try and tried again.
        for d in self.devices:
            self.assertGreaterEqual(d["tries"], 2, d["stderr"])
        s = self.summary
        self.assertEqual(s["refused_connections"], s["device_tries"] - s["server_requests"])
        self.assertGreaterEqual(s["refused_connections"], N)
        # No second of the clock holds more answers than the capacity, and
        # the report's own count says the same.
        per_second = collections.Counter(math.floor(r["time"]) for r in self.requests
                                         if r["status"] != 503)
        self.assertLessEqual(max(per_second.values()), CAPACITY)
        self.assertEqual(s["peak_answered_per_s"], max(per_second.values()))

    def test_devices_turned_away_come_back_in_their_slot(self):
        # Every 503 hands out a slot; its device waits for it (and less
        # than a second of jitter more, plus its try's own time), and says so.
        by_serial = {}
        for r in sorted(self.requests, key=lambda r: r["time"]):
            by_serial.setdefault(r["serial"], []).append(r)
        for d in self.devices:
            mine = by_serial.get(d["serial"], [])
            turned_away = [r for r in mine if r["status"] == 503]
            self.assertEqual(len(d["paced"]), len(turned_away), d["stderr"])
            self.assertEqual(d["paced"], [float(r["retry_after"]) for r in turned_away])
            for r, after in zip(mine, mine[1:]):
                if r["status"] != 503:
                    continue
                self.assertGreaterEqual(r["retry_after"], 1)
                waited = after["time"] - r["time"]
                self.assertGreaterEqual(waited, r["retry_after"] - 0.05, d["stderr"])
                self.assertLessEqual(waited, r["retry_after"] + 3.0, d["stderr"])
        self.assertEqual(self.summary["paced_answers"], self.summary["refused_busy"])

    def test_summary_agrees_with_the_csv_and_the_record(self):
        s, rows = self.summary, self.rows
        self.assertEqual([r["second"] for r in rows], list(range(len(rows))))
        self.assertEqual(sum(r["requests"] for r in rows), s["server_requests"])
        self.assertEqual(sum(r["requests"] for r in rows), len(self.requests))
        self.assertEqual(sum(r["answered"] for r in rows), s["answered"])
        self.assertEqual(sum(r["refused"] for r in rows), s["refused_busy"])
        self.assertEqual(s["answered"] + s["refused_busy"], s["server_requests"])
        self.assertEqual(max(r["requests"] for r in rows), s["peak_per_s"])
        # Seconds of the clock, as the server counts its capacity and the
        # report bins.
        per_second = {}
        for r in self.requests:
            second = math.floor(r["time"]) - math.floor(self.run_["boot"])
            per_second[second] = per_second.get(second, 0) + 1
        self.assertEqual(s["requests_in_seconds_over_1_5x_capacity"],
                         sum(c for c in per_second.values() if c > 1.5 * CAPACITY))
        self.assertEqual(sum(r["keys"] for r in rows), N)
        self.assertEqual(rows[-1]["with_key"], N)
        self.assertEqual(s["device_tries"], sum(d["tries"] for d in self.devices))
        last_key = max(d["end"] for d in self.devices) - self.run_["boot"]
        self.assertAlmostEqual(s["last_key_s"], last_key, places=2)
        self.assertAlmostEqual(s["recovery_s"], last_key - s["outage_end_s"], places=2)
        m = LAST_LINE.match(self.output.rstrip("\n").splitlines()[-1])
        self.assertEqual(m.group(4), f"{s['recovery_s']:.1f}")
        self.assertEqual(int(m.group(5)), s["peak_per_s"])
        with open(os.path.join(self.out, "rate.png"), "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")


class Interrupted(unittest.TestCase):
    def test_sigterm_leaves_nothing_behind(self):
        p = sim(os.path.join(OUT, "interrupted"))
        try:
            # Wait until every device runs its boot command, then stop the run.
            deadline = time.monotonic() + 300
            while True:
                snapshot = descendants(p.pid)
                booted = [pid for pid, (_, name) in snapshot.items() if name == "zavo-apikey"]
                if len(booted) == N:
                    break
                if p.poll() is not None:
                    self.fail("the run ended before it was stopped: " + p.stdout.read())
                self.assertLess(time.monotonic(), deadline, "the devices did not boot")
                time.sleep(0.1)
            p.send_signal(signal.SIGTERM)
            output, _ = p.communicate(timeout=120)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.assertEqual(p.returncode, 128 + signal.SIGTERM, output)
        self.assertIn("interrupted", output)
        deadline = time.monotonic() + 30
        while still_alive(snapshot) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(still_alive(snapshot), {})
        # Its bridge lived in namespaces of its own, never in the caller's.
        links = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True).stdout
        self.assertNotIn("fleet0", links)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
