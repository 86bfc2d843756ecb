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
import concurrent.futures
import ctypes
import hashlib
import os
import queue
import random
import signal
import struct
import subprocess
import sys
import threading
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
    "ext4-journal": (EXT4_MKFS, "32M", "ext4", "data=journal", EXT4_FSCK),
    "xfs": (["mkfs.xfs", "-q", "-f"], "300M", "xfs", "", ["xfs_repair", "-n"]),
    "btrfs": (["mkfs.btrfs", "-q", "-f"], "256M", "btrfs", "", ["btrfs", "check", "--readonly"]),
    # In the VM (tests/powercut/vm): not in this host's kernel.  vfat keeps
    # no modes: files read as 0600 and directories as 0755, as a device
    # would mount a partition holding its key.
    "f2fs": (["mkfs.f2fs", "-q", "-f"], "128M", "f2fs", "", ["fsck.f2fs", "--dry-run", "-f"]),
    "vfat": (["mkfs.fat"], "64M", "vfat", "fmask=0177,dmask=0022", ["fsck.fat", "-n"]),
    # Not in the default list: mount modes and layouts devices may have.
    # ext2 has no journal (a device repairs it at boot, as vfat); ext3 is
    # ext4's driver on a file system without extents; the asynchronous
    # commit writes the commit block without waiting for the journal's
    # blocks, trusting their checksums; xfs with its smallest log.
    "ext2": (["mkfs.ext2", "-q", "-F"], "32M", "ext2", "", EXT4_FSCK),
    "ext3": (["mkfs.ext3", "-q", "-F"], "32M", "ext3", "", EXT4_FSCK),
    # (which ext4 allows with data=writeback only)
    "ext4-asynccommit": (EXT4_MKFS, "32M", "ext4", "data=writeback,journal_checksum,journal_async_commit",
                         EXT4_FSCK),
    "xfs-smalllog": (["mkfs.xfs", "-q", "-f", "-l", "size=1368b"], "300M", "xfs", "", ["xfs_repair", "-n"]),
}
# The file systems without a journal: the repair a device runs on them at
# boot, before mounting, and whether the key must read the same before it.
# vfat's must (its dirty state mounts and reads as it stands); ext2 may
# show a directory entry whose inode a power cut kept from the disk, which
# only the repair takes away, so ext2 is judged as the device finds it
# after the repair.
REPAIRED_AT_BOOT = {"vfat": (["fsck.fat", "-a"], True), "ext2": (["e2fsck", "-fy"], False)}
# The primary superblock of the file systems that keep it in more than one
# 512-byte sector ([start, end) bytes), and what a device runs at boot to
# recover from one torn there (the image appended): e2fsck falls back on a
# backup superblock by itself; btrfs must be told to restore it from a
# mirror.  A torn superblock is the file system's matter, not the store's:
# it is reported apart.  (xfs and vfat keep theirs in one sector; f2fs
# keeps two copies and mounts from the good one.)
SUPERBLOCKS = {
    "ext4": ((1024, 2048), ["e2fsck", "-fy"]),
    "ext3": ((1024, 2048), ["e2fsck", "-fy"]),
    "ext2": ((1024, 2048), ["e2fsck", "-fy"]),
    "btrfs": ((65536, 69632), ["btrfs", "rescue", "super-recover", "-y"]),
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

    def mapper(self, name, table):
        """The mapped device's node: no udev names it here, the kernel's
        devtmpfs does as dm-MINOR."""
        run(["dmsetup", "create", "--noudevsync", name, "--table", table])
        self.undo.append(("dmsetup", name))
        minor = run(["dmsetup", "info", "-c", "--noheadings", "-o", "minor", name]).stdout.strip()
        return f"/dev/dm-{minor}"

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
            elif kind == "dmsetup":
                # Removing it logs what it still holds and closes the log.
                r = run(["dmsetup", "remove", "--noudevsync", what], check=False)
                if r.returncode != 0:
                    errors.append(f"dmsetup remove {what}: {r.stdout.strip()}")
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


def fuse_records(log):
    """The FUSE recorder's log, as events: ("W", offset, data, FUA), ("F",)
    and ("M", text).  A zeroed range (a discard) is a write of zeroes.  The
    loop device turns a FUA write into a write and a flush: no write here
    is durable before the next flush."""
    with open(log, "rb") as f:
        while True:
            t = f.read(1)
            if not t:
                return
            if t == b"F":
                yield ("F",)
                continue
            off, length = struct.unpack("<QQ", f.read(16))
            if t == b"W":
                yield ("W", off, f.read(length), False)
            elif t == b"Z":
                yield ("W", off, b"\0" * length, False)
            else:
                yield ("M", f.read(length).decode().strip())


# dm-log-writes: a super block in sector 0, then one entry a sector (its
# header, or a mark's text after the header) followed by its data.
DM_MAGIC = 0x6A736677736872
DM_FLUSH, DM_FUA, DM_DISCARD, DM_MARK = 1, 2, 4, 8


def dm_records(log):
    """The log device of dm-log-writes, as the same events.  The block layer
    logs a FUA write (durable once complete) when it completes, and a flush
    when it completes, with the other writes that had completed before the
    flush was sent in front of it: a write the flush did not cover comes
    after it.  A flush with data (a pre-flush) flushes first, then writes.
    A write logged after a FUA write is taken as sent after the FUA write
    completed (as a journal's commit is waited for before what depends on
    it), so no state holds it without the FUA write."""
    with open(log, "rb") as f:
        magic, _, entries, sector = struct.unpack("<QQQI", f.read(28))
        if magic != DM_MAGIC:
            raise RuntimeError(f"{log}: not a dm-log-writes log")
        pos = sector
        for _ in range(entries):
            f.seek(pos)
            head = f.read(sector)
            at, count, flags, length = struct.unpack("<QQQQ", head[:32])
            pos += sector
            if flags & DM_MARK:
                yield ("M", head[32:32 + length].decode(errors="replace"))
                continue
            if flags & DM_FLUSH:
                yield ("F",)
            if flags & DM_DISCARD:
                yield ("W", at * sector, b"\0" * (count * sector), False)
            elif count:
                f.seek(pos)
                yield ("W", at * sector, f.read(count * sector), bool(flags & DM_FUA))
                pos += count * sector


class Epoch:
    """The writes between two flushes: a disk's cache may put any subset of
    them on the platter before the second flush completes, but a FUA write
    from its completion on.  The store had returned before this epoch began
    (every power cut in it comes after that), or returned within it
    (returned_at: how many of its writes were logged by then), or later."""

    def __init__(self, writes, fua, returned_before, returned_at):
        self.writes = writes
        self.fua = fua
        self.returned_before = returned_before
        self.returned_at = returned_at

    def returned(self, chosen):
        """Whether a power cut that left the writes chosen (indices) may
        have come after the store returned: once it had, the FUA writes
        completed before it are on the device."""
        if self.returned_before:
            return True
        if self.returned_at is None:
            return False
        return all(i in chosen for i in self.fua if i < self.returned_at)


def epochs(events):
    """The epochs from the one holding the start mark to the end of the log
    (the last one may end with the log rather than a flush), and the writes
    before them."""
    before, found = [], []
    writes, fua, returned_at = [], [], None
    marks = set()
    for ev in events:
        if ev[0] == "W":
            if ev[3]:
                fua.append(len(writes))
            writes.append((ev[1], ev[2]))
        elif ev[0] == "M":
            if ev[1] == "start":
                before += [w for e in found for w in e.writes] + writes
                found, writes, fua = [], [], []
            elif ev[1] == "returned" and "returned" not in marks:
                returned_at = len(writes)
            marks.add(ev[1])
        elif ev[0] == "F":
            found.append(Epoch(writes, fua, "returned" in marks and returned_at is None, returned_at))
            writes, fua, returned_at = [], [], None
    found.append(Epoch(writes, fua, "returned" in marks and returned_at is None, returned_at))
    if "start" not in marks or "returned" not in marks:
        raise RuntimeError("the store on the device did not run to its end (no marks in the log)")
    return before, found


SECTOR = 512


class Bounds:
    """How far the models go: every subset of an epoch of at most
    all_subsets_up_to writes, and of a longer one its prefixes, each write
    left out alone and random_subsets random subsets; a write torn after
    each of its sectors, or after torn_cuts of them spread out."""

    def __init__(self, all_subsets_up_to=10, random_subsets=300, torn_cuts=16):
        self.all_subsets_up_to = all_subsets_up_to
        self.random_subsets = random_subsets
        self.torn_cuts = torn_cuts


def subsets(n, rng, bounds):
    """The subsets (as sorted index tuples) of an epoch of n writes that the
    reordering model tries."""
    if n <= bounds.all_subsets_up_to:
        for bits in range(1 << n):
            yield tuple(i for i in range(n) if bits >> i & 1)
        return
    for k in range(n + 1):
        yield tuple(range(k))
    for skip in range(n):
        yield tuple(i for i in range(n) if i != skip)
    for _ in range(bounds.random_subsets):
        yield tuple(i for i in range(n) if rng.random() < 0.5)


def torn_lengths(length, most):
    """Where one write may be torn: after each of its 512-byte sectors but
    the last, or for a long write after at most `most` of them, spread out
    (the first and the last among them)."""
    n = length // SECTOR
    cuts = range(1, n)
    if len(cuts) > most:
        step = (n - 2) / max(most - 1, 1)
        cuts = sorted({1, n - 1} | {1 + round(i * step) for i in range(most - 1)})
    return [k * SECTOR for k in cuts]


def overlay(writes):
    """What the writes change, sector by sector: {sector: data}."""
    out = {}
    for off, data in writes:
        for i in range(0, len(data), SECTOR):
            out[(off + i) // SECTOR] = data[i:i + SECTOR]
    return out


def torn_in(superblock, off, cut):
    """Whether a write at off cut after cut bytes tears the superblock."""
    return superblock is not None and off < superblock[1] and superblock[0] < off + cut < superblock[1]


def states(base, events, workdir, models, bounds, seed, superblock=None):
    """Each state a power cut can leave from the start mark on, under each
    model asked for, an epoch's at a time: lists of (model, what the image
    holds, whether the store had returned, a function that writes the image
    to a path given).  A list's functions must have run before the next
    list is asked for.  Each model gives a state once; what the image holds
    (a digest) lets states of the same bytes be checked once."""
    before, found = epochs(events)
    rng = random.Random(seed)
    work = os.path.join(workdir, "replay.img")
    run(["cp", "--sparse=always", base, work])
    with open(work, "r+b") as img:
        for off, data in before:
            img.seek(off)
            img.write(data)
    # Every sector written since base, so that a state is known by what it
    # changes over the start of its epoch (known by its digest in turn).
    content = overlay(before)
    epoch_digest = b""
    seen = set()

    def digest_of(writes):
        changed = [(s, d) for s, d in sorted(overlay(writes).items()) if content.get(s) != d]
        if not changed:
            return epoch_digest
        return hashlib.sha256(epoch_digest + b"".join(struct.pack("<Q", s) + d for s, d in changed)).digest()

    def builder(writes):
        def build(state):
            run(["cp", "--sparse=always", work, state])
            with open(state, "r+b") as f:
                for off, data in writes:
                    f.seek(off)
                    f.write(data)
            return state
        return build

    for epoch in found:
        w = epoch.writes
        candidates = []
        # (model, the writes left whole (indices), the writes as left)
        candidates = []
        if "in-order" in models:
            candidates += [("in-order", range(k), w[:k]) for k in range(len(w) + 1)]
        if "reordered" in models:
            for s in subsets(len(w), rng, bounds):
                s = sorted(set(s) | {f for f in epoch.fua if s and f < max(s)})
                candidates.append(("reordered", s, [w[i] for i in s]))
        if "torn" in models:
            for k, (off, data) in enumerate(w):
                candidates += [("torn superblock" if torn_in(superblock, off, cut) else "torn",
                                range(k), w[:k] + [(off, data[:cut])])
                               for cut in torn_lengths(len(data), bounds.torn_cuts)]
        batch = []
        for model, chosen, writes in candidates:
            digest = digest_of(writes)
            returned = epoch.returned(set(chosen))
            if (model, digest, returned) in seen:
                continue
            seen.add((model, digest, returned))
            batch.append((model, digest, returned, builder(writes)))
        yield batch
        epoch_digest = digest_of(w)
        with open(work, "r+b") as img:
            for off, data in w:
                img.seek(off)
                img.write(data)
        content.update(overlay(w))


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


def observe(fs, image, mnt, tools):
    """What a device finds on the image: ("key", what read_key prints,
    whether fsck had to repair it: vfat only, a journaling file system must
    be clean) or ("bad", why)."""
    _, _, fstype, options, fsck = FILE_SYSTEMS[fs]
    # States are checked side by side: xfs must be told that they share
    # their file system's identity.
    opts = ",".join(["loop"] + (["nouuid"] if fstype == "xfs" else []) + ([options] if options else []))
    got, why = read_state(fstype, opts, image, mnt, tools)
    if got is None:
        return "bad", f"does not mount: {why}"
    r = run(fsck + [image], check=False)
    complaints = fsck_complaints(fs, image, r.stdout)
    if r.returncode == 0 or not complaints:
        return "key", got, False
    if fs not in REPAIRED_AT_BOOT:
        return "bad", f"{fsck[0]} finds it damaged: {'; '.join(complaints)[:300]}"
    # No journal: what a power cut leaves, the device's fsck at boot
    # repairs (lost clusters, a file longer than its clusters).  The key
    # must be the same before that repair and after it.
    repair, same_before = REPAIRED_AT_BOOT[fs]
    run(repair + [image], check=False)
    again, why = read_state(fstype, opts, image, mnt, tools)
    if again is None:
        return "bad", f"does not mount once {repair[0]} repaired it: {why}"
    if same_before and again != got:
        return "bad", f"reads {got!r}, and {again!r} once {repair[0]} repaired it"
    return "key", again, True


def judge(seen, old, new, returned):
    """'old', 'new' or 'bad: why' for what observe saw."""
    if seen[0] == "bad":
        return "bad: " + seen[1]
    got = seen[1]
    if got == new:
        return "new"
    if got == old:
        return "bad: the stored key is lost (the store had returned)" if returned else "old"
    return f"bad: reads {got!r}"


# How the key file sits on the file system: the link or the bind mount
# store-on-device makes.  A mark ("start", "returned") must reach the log
# in order with the writes: the FUSE recorder takes it as a write to its
# "mark" file; for dm-log-writes the store's side writes it into a FIFO,
# this side sends it to the device mapper and answers on a second FIFO.
class DmMarks(threading.Thread):
    def __init__(self, name, fifo):
        super().__init__(daemon=True)
        self.name_, self.fifo = name, fifo
        os.mkfifo(fifo)
        os.mkfifo(fifo + ".ack")
        self.error = None

    def run(self):
        try:
            for _ in range(2):
                with open(self.fifo) as f:
                    text = f.read().strip()
                run(["dmsetup", "message", self.name_, "0", "mark", text])
                with open(self.fifo + ".ack", "w") as f:
                    f.write("logged\n")
        except Exception as e:  # reported by store(); the store then waits no more
            self.error = e


def store(fs, path, workdir, build, tools, dev, recorder):
    """Records one store; returns the old and the new key as read_key
    prints them, the log's events and the image as it was before."""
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
    marks = None
    if recorder == "fuse":
        dev.recorder([os.path.join(tools, "recorder"), image, log, fuse], fuse)
        target = dev.loop(os.path.join(fuse, "image"))
        mark = os.path.join(fuse, "mark")
    else:
        # The log device holds every write again, and a sector a write.
        run(["truncate", "-s", str(2 * os.path.getsize(image)), log])
        data = dev.loop(image)
        log_dev = dev.loop(log)
        name = f"powercut-{os.getpid()}"
        sectors = os.path.getsize(image) // SECTOR
        target = dev.mapper(name, f"0 {sectors} log-writes {data} {log_dev}")
        mark = os.path.join(out, "mark")
        marks = DmMarks(name, mark)
        marks.start()
    dev.mount(["mount", "-t", fstype] + (["-o", options] if options else []) + [target, mnt], mnt)
    host = ""
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("ZAVO_API_AUTH_HOST:STRING="):
                host = line.split("=", 1)[1].strip()
    env = dict(os.environ, ZAVO_SANDBOX_RW=":".join([mnt, fuse, out, tools]),
               ZAVO_SANDBOX_NAMES=f"{host} localhost", ZAVO_POWERCUT_BUILD=build,
               ZAVO_POWERCUT_TOOLS=tools)
    try:
        run([os.path.join(TOP, "tests/sandbox/zavo-sandbox"), os.path.join(TOP, "tests/sandbox/with-device"),
             os.path.join(HERE, "store-on-device"), path, mnt, mark, out], env=env)
    finally:
        if marks is not None and marks.is_alive():
            # Whatever the store did, the thread must not wait on a FIFO
            # nobody opens any more.
            for end, how in ((mark, os.O_WRONLY), (mark + ".ack", os.O_RDONLY)):
                try:
                    os.close(os.open(end, how | os.O_NONBLOCK))
                except OSError:
                    pass
    errors = dev.close()  # unmount (recorded too), device mapper, loop devices, recorder
    if errors:
        raise RuntimeError("; ".join(errors))
    if marks is not None and marks.error:
        raise RuntimeError(f"a mark did not reach the log: {marks.error}")
    keys = []
    for name in ("old", "new"):
        with open(os.path.join(out, name)) as f:
            k = f.read().strip()
        keys.append(f"key {k}" if k else "none")
    events = list(fuse_records(log) if recorder == "fuse" else dm_records(log))
    return keys[0], keys[1], events, base


MODELS = ("in-order", "reordered", "torn")
TORN_SUPERBLOCK = "torn superblock"


def try_path(fs, path, root, build, tools, args):
    workdir = os.path.join(root, f"{fs}-{path}")
    os.mkdir(workdir)
    dev = Device()
    try:
        old, new, events, base = store(fs, path, workdir, build, tools, dev, args.recorder)
    finally:
        dev.close()
    if old == new:
        raise RuntimeError(f"the store kept the old key ({old})")
    counts = {m: {"old": 0, "new": 0, "bad": 0} for m in MODELS + (TORN_SUPERBLOCK,)}
    counts[TORN_SUPERBLOCK]["recovered"] = 0
    bad = []
    superblock, recover = SUPERBLOCKS.get(fs.split("-")[0], (None, None))
    # Each state is mounted and checked apart (a state image and a mount
    # point a worker), as many at once as this run has CPUs.  btrfs before
    # Linux 6.7 takes two devices of the same identity for one file system:
    # there one at a time.
    release = tuple(int(x) for x in os.uname().release.split("-")[0].split(".")[:2])
    jobs = 1 if fs == "btrfs" and release < (6, 7) else args.jobs
    slots = queue.Queue()
    for i in range(jobs):
        slot = (os.path.join(workdir, f"state{i}.img"), os.path.join(workdir, f"state{i}"))
        os.mkdir(slot[1])
        slots.put(slot)

    def check(model, digest, returned, build_image):
        image, mnt = slots.get()
        try:
            seen = observe(fs, build_image(image), mnt, tools)
            verdict = judge(seen, old, new, returned)
            recovered = False
            if model == TORN_SUPERBLOCK and verdict.startswith("bad"):
                # What the device's boot makes of it.
                build_image(image)
                r = run(recover + [image], check=False)
                then = observe(fs, image, mnt, tools)
                after = judge(then, old, new, returned)
                # Whole, but the superblock it went back to may be a commit
                # behind: the key stored last can be lost with it.
                recovered = after in ("old", "new") or \
                    (judge(then, old, new, False) in ("old", "new") and "lost") or \
                    f"{verdict[5:]}; after {recover[0]} (exit {r.returncode}): {after}"
            return seen, verdict, recovered
        finally:
            slots.put((image, mnt))

    repaired, observed, n, apart = 0, {}, 0, []
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for batch in states(base, events, workdir, args.models, args.bounds, f"{fs}-{path}", superblock):
            # A state of bytes already seen is judged on what they showed.
            # A torn superblock is checked each time, with its recovery.
            firsts, torn = {}, {}
            for i, item in enumerate(batch):
                if item[0] == TORN_SUPERBLOCK:
                    torn[i] = pool.submit(check, *item)
                elif item[1] not in observed and item[1] not in firsts:
                    firsts[item[1]] = pool.submit(check, *item)
            for digest, future in firsts.items():
                seen, _, _ = future.result()
                observed[digest] = seen
                repaired += seen[0] == "key" and seen[2]
            for i, (model, digest, returned, build_image) in enumerate(batch):
                if i in torn:
                    verdict, recovered = torn[i].result()[1:]
                else:
                    verdict = judge(observed[digest], old, new, returned)
                    recovered = False
                counts[model][verdict.split(":")[0]] += 1
                if model == TORN_SUPERBLOCK:
                    counts[model]["recovered"] += recovered is True or recovered == "lost"
                    counts[model]["lost"] = counts[model].get("lost", 0) + (recovered == "lost")
                    if isinstance(recovered, str) and recovered != "lost":
                        apart.append(f"state {n} (torn superblock): {recovered}")
                elif verdict.startswith("bad"):
                    bad.append(f"state {n} ({model}): {verdict[5:]}")
                n += 1
    run(["rm", "-rf", workdir])
    return counts, bad + apart[:2], repaired, len(observed)


def line(counts):
    s = counts["old"] + counts["new"] + counts["bad"]
    return f"{s} states, {counts['old']} old key, {counts['new']} new key, {counts['bad']} bad"


def add(total, counts):
    for model, c in counts.items():
        for k, v in c.items():
            total[model][k] = total[model].get(k, 0) + v


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--tools", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--recorder", choices=("fuse", "dm"), default="fuse",
                    help="fuse: the FUSE recorder below a loop device; dm: dm-log-writes, "
                    "the block layer's own order")
    ap.add_argument("--models", default=",".join(MODELS),
                    help="the crash models, of: " + ", ".join(MODELS))
    ap.add_argument("--all-subsets-up-to", type=int, default=10,
                    help="every subset of an epoch of at most this many writes")
    ap.add_argument("--random-subsets", type=int, default=300,
                    help="random subsets of each longer epoch")
    ap.add_argument("--torn-cuts", type=int, default=16,
                    help="at most this many places a write is torn at")
    ap.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)),
                    help="states checked at once")
    ap.add_argument("file_systems", nargs="+", choices=list(FILE_SYSTEMS))
    args = ap.parse_args()
    args.models = [m for m in args.models.split(",") if m]
    args.bounds = Bounds(args.all_subsets_up_to, args.random_subsets, args.torn_cuts)
    if not args.models or set(args.models) - set(MODELS):
        ap.error("--models: of " + ", ".join(MODELS))
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, on_signal)
    # Told to stop when scripts/check-powercut ends, however it ends.
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
    if os.getppid() == 1:
        raise Interrupted("scripts/check-powercut is gone")
    failed = False
    for fs in args.file_systems:
        total = {m: {"old": 0, "new": 0, "bad": 0} for m in MODELS + (TORN_SUPERBLOCK,)}
        repaired = checked = 0
        started = time.monotonic()
        try:
            for path, title in list(PATHS.items()) + [(CONTROL, "negative control, a store without fsync")]:
                counts, bad, fixed, images = try_path(fs, path, args.work, args.build, args.tools, args)
                print(f"  {fs}, {title}: " + "; ".join(f"{m}: {line(counts[m])}" for m in args.models),
                      flush=True)
                for b in bad[:5] if fs not in VERBOSE else bad:
                    print(f"    {b}", flush=True)
                if path == CONTROL:
                    control = counts
                else:
                    add(total, counts)
                    repaired += fixed
                checked += images
        except (RuntimeError, subprocess.TimeoutExpired, OSError) as e:
            print(f"powercut: {fs}: could not be tried: {e}", flush=True)
            failed = True
            continue
        for m in args.models:
            print(f"powercut: {fs} ({args.recorder}), {m}: {line(total[m])}; "
                  f"negative control: {line(control[m])}", flush=True)
            if total[m]["bad"] > 0:
                failed = True
            if m == "torn" and not sum(total[m].values()) + sum(control[m].values()):
                print(f"powercut: {fs}, torn: no write of more than one sector, none to tear", flush=True)
            elif control[m]["bad"] == 0:
                print(f"powercut: {fs}, {m}: the negative control found no bad state: the "
                      "instrument cannot see a store that is not durable", flush=True)
                failed = True
        torn = total[TORN_SUPERBLOCK]
        if sum(torn[k] for k in ("old", "new", "bad")):
            print(f"powercut: {fs}: apart, a torn superblock: {line(torn)}; after "
                  f"`{' '.join(SUPERBLOCKS[fs.split('-')[0]][1])}` {torn['recovered']} of the bad mount "
                  f"whole, {torn.get('lost', 0)} of them with the old key after the store had returned",
                  flush=True)
        print(f"powercut: {fs}: {checked} distinct images checked in {time.monotonic() - started:.0f} s",
              flush=True)
        if repaired:
            judged = ("the key the same before and after it" if REPAIRED_AT_BOOT[fs][1]
                      else "each judged as the repair left it")
            print(f"powercut: {fs}: {repaired} of these images needed fsck's repair ({judged})",
                  flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Interrupted as e:
        print(f"powercut: interrupted ({e})", file=sys.stderr)
        sys.exit(130)
