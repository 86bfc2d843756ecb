#!/usr/bin/env python3
"""What a power cut can leave of a key store, on each file system.

Run by scripts/check-powercut, as root, in a mount namespace of its own.
For each file system and each way the key file can sit on it, a file
system image is served by the FUSE recorder, a loop device is put on it,
and a real registration stores a new key there (inside the device sandbox,
against the reference server).  The recorder's log holds every block write
and every flush.  Replaying the log up to each flush point gives each state
a device that honours flushes can be left in by a power cut; each is
mounted (its journal replayed), read with the library's own getter, then
checked by the file system's own fsck.

A state is good when it holds the old key or the new key and fsck finds it
clean; from the last flush before the store returned on, only the new key
is good, since the caller was told it was stored.  A store without fsync
(the negative control) must show a bad state, or the instrument proves
nothing.
"""
import argparse
import ctypes
import os
import signal
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))

# name, mkfs command (the image appended), image size, mount type and
# options, fsck command (the image appended).  xfs refuses file systems
# under 300 MiB unless told it is a test (the variables below).
EXT4_MKFS = ["mkfs.ext4", "-q", "-F"]
EXT4_FSCK = ["e2fsck", "-fn"]
FILE_SYSTEMS = {
    "ext4": (EXT4_MKFS, "32M", "ext4", "", EXT4_FSCK),
    "ext4-writeback": (EXT4_MKFS, "32M", "ext4", "data=writeback", EXT4_FSCK),
    "ext4-nodelalloc": (EXT4_MKFS, "32M", "ext4", "nodelalloc", EXT4_FSCK),
    "xfs": (["mkfs.xfs", "-q", "-f"], "300M", "xfs", "", ["xfs_repair", "-n"]),
    "btrfs": (["mkfs.btrfs", "-q", "-f"], "256M", "btrfs", "", ["btrfs", "check", "--readonly"]),
    # In the VM (tests/powercut/vm): not in this host's kernel.  vfat keeps
    # no modes: files read as 0600 and directories as 0755, as a device
    # would mount a partition holding its key.
    "f2fs": (["mkfs.f2fs", "-q", "-f"], "128M", "f2fs", "", ["fsck.f2fs", "--dry-run", "-f"]),
    "vfat": (["mkfs.fat"], "64M", "vfat", "fmask=0177,dmask=0022", ["fsck.fat", "-n"]),
}
PATHS = {
    "rename": "rename into place",
    "new-file": "first store into a new file",
    "in-place": "in-place rewrite of a bind-mounted file",
    "in-place-longer": "in-place rewrite with a longer key (the file grows first)",
    "in-place-shorter": "in-place rewrite with a shorter key (the file is cut after)",
}
CONTROL = "control"
# File systems whose every bad state is listed (not just the first five).
VERBOSE = {"vfat"}


class Interrupted(Exception):
    pass


def on_signal(signum, frame):
    raise Interrupted(signal.Signals(signum).name)


def run(argv, timeout=120, check=True, **kw):
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                       timeout=timeout, **kw)
    if check and r.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)}: exit {r.returncode}: {r.stdout.strip()[-2000:]}")
    return r


class Device:
    """The mounts, loop devices and recorder of one run, undone in reverse
    order whatever happens."""

    def __init__(self):
        self.undo = []

    def mount(self, argv, target):
        run(argv)
        self.undo.append(("umount", target))

    def loop(self, image):
        dev = run(["losetup", "--find", "--show", image]).stdout.strip()
        self.undo.append(("losetup", dev))
        return dev

    def recorder(self, argv, mountpoint):
        proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.undo.append(("recorder", (proc, mountpoint)))
        for _ in range(200):
            if os.path.exists(os.path.join(mountpoint, "image")):
                return proc
            if proc.poll() is not None:
                break
            time.sleep(0.02)
        raise RuntimeError(f"the recorder did not start: {proc.stderr.read().decode()}")

    def close(self):
        errors = []
        while self.undo:
            kind, what = self.undo.pop()
            if kind == "umount":
                r = run(["umount", what], check=False)
                if r.returncode != 0:
                    run(["umount", "-l", what], check=False)
            elif kind == "losetup":
                r = run(["losetup", "-d", what], check=False)
                if r.returncode != 0:
                    errors.append(f"losetup -d {what}: {r.stdout.strip()}")
            elif kind == "recorder":
                proc, mountpoint = what
                run(["umount", mountpoint], check=False)
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        return errors


def records(log):
    """The recorder's log: (type, offset, length, data)."""
    with open(log, "rb") as f:
        while True:
            t = f.read(1)
            if not t:
                return
            if t == b"F":
                yield "F", 0, 0, b""
                continue
            off, length = struct.unpack("<QQ", f.read(16))
            data = f.read(length) if t in (b"W", b"M") else b""
            yield t.decode(), off, length, data


def flush_points(log):
    """The number of flushes before the start mark and before the returned
    mark."""
    flushes, at = 0, {}
    for t, _, _, data in records(log):
        if t == "F":
            flushes += 1
        elif t == "M":
            at[data.decode().strip()] = flushes
    if "start" not in at or "returned" not in at:
        raise RuntimeError("the store on the device did not run to its end (no marks in the log)")
    return at["start"], at["returned"]


def states(base, log, workdir, every_write):
    """Each state a power cut can leave from the start mark on: an image
    file, and whether the store had returned by then.  The state at a
    flush is everything written before it."""
    start, returned = flush_points(log)
    work = os.path.join(workdir, "replay.img")
    run(["cp", "--sparse=always", base, work])
    state = os.path.join(workdir, "state.img")
    flushes = 0

    def snapshot():
        img.flush()
        run(["cp", "--sparse=always", work, state])
        return state, flushes >= returned

    with open(work, "r+b") as img:
        if start == 0:
            yield snapshot()
        for t, off, length, data in records(log):
            if t == "W":
                img.seek(off)
                img.write(data)
            elif t == "Z":
                img.seek(off)
                img.write(b"\0" * length)
            elif t == "F":
                flushes += 1
            if t == "F" and flushes >= start:
                yield snapshot()
            elif t in ("W", "Z") and every_write and flushes >= start:
                # A device that writes in the order it is given, cut off
                # after this write.
                yield snapshot()


# What fsck.fat says of every volume a power cut leaves: the dirty bit that
# vfat sets while mounted (and keeps at the next unmount when it was already
# set at mount), which is what that bit is for and no damage.
VFAT_AS_EXPECTED = ("fsck.fat ", "Dirty bit is set", "Automatically removing dirty bit",
                    "Leaving filesystem unchanged")


def fsck_complaints(fs, image, output):
    """The lines of fsck's output that report damage."""
    lines = [l.strip() for l in output.splitlines() if l.strip()]
    if fs != "vfat":
        return lines or ["(no output)"]
    return [l for l in lines if not l.startswith(VFAT_AS_EXPECTED) and not l.startswith(image + ":")]


def read_state(fstype, opts, image, mnt, tools):
    """The key read_key finds on the image once mounted, or None when it
    does not mount (with why)."""
    r = run(["mount", "-t", fstype, "-o", opts, image, mnt], check=False)
    if r.returncode != 0:
        return None, r.stdout.strip()
    try:
        got = run([os.path.join(tools, "read_key"), os.path.join(mnt, "application_key.conf")])
        return got.stdout.strip(), ""
    finally:
        run(["umount", mnt])


def check_state(fs, image, mnt, tools, old, new, returned):
    """'old', 'new' or 'bad: why', and whether fsck had to repair the file
    system (vfat only: a journaling file system must be clean)."""
    _, _, fstype, options, fsck = FILE_SYSTEMS[fs]
    opts = "loop" + ("," + options if options else "")
    got, why = read_state(fstype, opts, image, mnt, tools)
    if got is None:
        return f"bad: does not mount: {why}", False
    r = run(fsck + [image], check=False)
    complaints = fsck_complaints(fs, image, r.stdout)
    repaired = False
    if r.returncode != 0 and complaints:
        if fs != "vfat":
            return f"bad: {fsck[0]} finds it damaged: {'; '.join(complaints)[:300]}", False
        # No journal: what a power cut leaves, the device's fsck at boot
        # repairs (lost clusters, a file longer than its clusters).  The
        # key must be the same before that repair and after it.
        run(["fsck.fat", "-a", image], check=False)
        again, why = read_state(fstype, opts, image, mnt, tools)
        if again != got:
            return f"bad: reads {got!r}, and {again!r} once fsck.fat repaired it", True
        repaired = True
    if got == new:
        return "new", repaired
    if got == old:
        return ("bad: the stored key is lost (the store had returned)" if returned else "old"), repaired
    return f"bad: reads {got!r}", repaired


def store(fs, path, workdir, build, tools, dev):
    """Records one store; returns the old and the new key as read_key
    prints them, the log and the image as it was before."""
    mkfs, size, fstype, options, _ = FILE_SYSTEMS[fs]
    image = os.path.join(workdir, "image")
    base = os.path.join(workdir, "base.img")
    fuse, mnt, out = (os.path.join(workdir, d) for d in ("fuse", "mnt", "out"))
    for d in (fuse, mnt, out):
        os.mkdir(d)
    run(["truncate", "-s", size, image])
    env = dict(os.environ, TEST_DIR="1", TEST_DEV="1", QA_CHECK_FS="1")
    run(mkfs + [image], env=env)
    run(["cp", "--sparse=always", image, base])
    log = os.path.join(workdir, "log")
    dev.recorder([os.path.join(tools, "recorder"), image, log, fuse], fuse)
    loop = dev.loop(os.path.join(fuse, "image"))
    dev.mount(["mount", "-t", fstype] + (["-o", options] if options else []) + [loop, mnt], mnt)
    host = ""
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("ZAVO_API_AUTH_HOST:STRING="):
                host = line.split("=", 1)[1].strip()
    env = dict(os.environ, ZAVO_SANDBOX_RW=":".join([mnt, fuse, out, tools]),
               ZAVO_SANDBOX_NAMES=f"{host} localhost", ZAVO_POWERCUT_BUILD=build,
               ZAVO_POWERCUT_TOOLS=tools)
    run([os.path.join(TOP, "tests/sandbox/zavo-sandbox"), os.path.join(TOP, "tests/sandbox/with-device"),
         os.path.join(HERE, "store-on-device"), path, mnt, os.path.join(fuse, "mark"), out], env=env)
    errors = dev.close()  # unmount (recorded too), loop device, recorder
    if errors:
        raise RuntimeError("; ".join(errors))
    keys = []
    for name in ("old", "new"):
        with open(os.path.join(out, name)) as f:
            k = f.read().strip()
        keys.append(f"key {k}" if k else "none")
    return keys[0], keys[1], log, base


def try_path(fs, path, root, build, tools, every_write):
    workdir = os.path.join(root, f"{fs}-{path}")
    os.mkdir(workdir)
    dev = Device()
    try:
        old, new, log, base = store(fs, path, workdir, build, tools, dev)
    finally:
        dev.close()
    if old == new:
        raise RuntimeError(f"the store kept the old key ({old})")
    counts = {"old": 0, "new": 0, "bad": 0}
    bad = []
    mnt = os.path.join(workdir, "state")
    os.mkdir(mnt)
    repaired = 0
    for n, (image, returned) in enumerate(states(base, log, workdir, every_write)):
        verdict, fixed = check_state(fs, image, mnt, tools, old, new, returned)
        counts[verdict.split(":")[0]] += 1
        repaired += fixed
        if verdict.startswith("bad"):
            bad.append(f"state {n}: {verdict[5:]}")
    run(["rm", "-rf", workdir])
    counts["repaired"] = repaired
    return counts, bad


def line(counts):
    s = counts["old"] + counts["new"] + counts["bad"]
    return f"{s} states, {counts['old']} old key, {counts['new']} new key, {counts['bad']} bad"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--tools", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--flushes-only", action="store_true",
                    help="only the states at flush points, not after every write")
    ap.add_argument("file_systems", nargs="+", choices=list(FILE_SYSTEMS))
    args = ap.parse_args()
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, on_signal)
    # Told to stop when scripts/check-powercut ends, however it ends.
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
    if os.getppid() == 1:
        raise Interrupted("scripts/check-powercut is gone")
    failed = False
    for fs in args.file_systems:
        total = {"old": 0, "new": 0, "bad": 0, "repaired": 0}
        try:
            for path, title in list(PATHS.items()) + [(CONTROL, "negative control, a store without fsync")]:
                counts, bad = try_path(fs, path, args.work, args.build, args.tools, not args.flushes_only)
                print(f"  {fs}, {title}: {line(counts)}", flush=True)
                for b in bad[:5] if fs not in VERBOSE else bad:
                    print(f"    {b}", flush=True)
                if path == CONTROL:
                    control = counts
                else:
                    for k in total:
                        total[k] += counts[k]
        except (RuntimeError, subprocess.TimeoutExpired, OSError) as e:
            print(f"powercut: {fs}: could not be tried: {e}", flush=True)
            failed = True
            continue
        print(f"powercut: {fs}: {line(total)}", flush=True)
        if total["repaired"]:
            print(f"powercut: {fs}: {total['repaired']} of these states needed fsck's repair "
                  "(the key the same before and after it)", flush=True)
        print(f"powercut: {fs} negative control: {line(control)}", flush=True)
        if total["bad"] > 0:
            failed = True
        if control["bad"] == 0:
            print(f"powercut: {fs}: the negative control found no bad state: the instrument "
                  "cannot see a store that is not durable", flush=True)
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Interrupted as e:
        print(f"powercut: interrupted ({e})", file=sys.stderr)
        sys.exit(130)
