#!/usr/bin/env python3
"""The fault suite: Kelvane's archive job on a real Samba server on 127.0.0.1,
reached through the tunnel helper and the SMB session of kelvane-demo, with
the faults users meet injected one scenario at a time. After every scenario an
independent check (below: hashlib and sqlite3 only, nothing of the engine)
compares the server's folder with the catalog.

Prints one line per scenario, "<scenario>: <result>", and exits 1 when any
promise was broken, 77 when this machine cannot run it (not root, outside CI).

  fault_suite.py --demo <kelvane-demo> --molerun <molerun> [--kills N] [--only NAME,...]
"""
import argparse
import hashlib
import os
import random
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
SMB_USER = "kvfault"
SHARE = "photos"
DEST = "Kelvane"
SMB_TIME_LIMIT = 6.0  # seconds per SMB request in the demo runs


REPORT = []  # the lines for --report


def log(text):
    print(text, flush=True)
    REPORT.append(text)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


class Broken(Exception):
    """A promise the archive did not keep."""


# --- The Samba server


class Samba:
    def __init__(self, root, share_bytes=None):
        self.root = root
        self.share_folder = os.path.join(root, "share")
        self.port = free_port()
        self.password = "".join(random.choice("abcdefghjkmnpqrstuvwxyz23456789") for _ in range(20))
        self.proc = None
        self.tmpfs = False
        for sub in ("private", "lock", "state", "cache", "pid", "ncalrpc", "log", "share"):
            os.makedirs(os.path.join(root, sub), exist_ok=True)
        if share_bytes:
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % share_bytes, "tmpfs", self.share_folder],
                           check=True)
            self.tmpfs = True
        subprocess.run(["chown", SMB_USER, self.share_folder], check=True)
        self.conf = os.path.join(root, "smb.conf")
        with open(self.conf, "w") as f:
            f.write(f"""[global]
  smb ports = {self.port}
  interfaces = 127.0.0.1
  bind interfaces only = yes
  private dir = {root}/private
  lock directory = {root}/lock
  state directory = {root}/state
  cache directory = {root}/cache
  pid directory = {root}/pid
  ncalrpc dir = {root}/ncalrpc
  log file = {root}/log/smbd.log
  passdb backend = tdbsam:{root}/passdb.tdb
  server role = standalone server
  map to guest = never
  load printers = no
  disable spoolss = yes
  disable netbios = yes
[{SHARE}]
  path = {self.share_folder}
  read only = no
  valid users = {SMB_USER}
""")
        subprocess.run(["smbpasswd", "-c", self.conf, "-s", "-a", SMB_USER],
                       input=f"{self.password}\n{self.password}\n", text=True, check=True,
                       stdout=subprocess.DEVNULL)

    def start(self):
        out = open(os.path.join(self.root, "log", "smbd.out"), "a")
        # Its own session: smbd signals its whole process group on shutdown.
        self.proc = subprocess.Popen(["/usr/sbin/smbd", "--foreground", "--no-process-group", "--debug-stdout",
                                      "-s", self.conf], stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                     start_new_session=True)
        for _ in range(150):
            if answers(self.port):
                return
            if self.proc.poll() is not None:
                raise RuntimeError("smbd ended at start")
            time.sleep(0.1)
        raise RuntimeError("smbd did not listen within 15 s")

    def _group(self, sig):
        if self.proc and self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, sig)
            except ProcessLookupError:
                pass

    def pause(self):
        self._group(signal.SIGSTOP)

    def resume(self):
        self._group(signal.SIGCONT)

    def kill(self):
        self._group(signal.SIGCONT)
        self._group(signal.SIGKILL)
        if self.proc:
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        # Children serving connections are in the same group; give them a moment.
        for _ in range(50):
            if not answers(self.port):
                break
            time.sleep(0.1)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self._group(signal.SIGCONT)
            self._group(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        self.kill()
        if self.tmpfs:
            subprocess.run(["umount", "-l", self.share_folder], check=False)
            self.tmpfs = False


# --- The sample library


JPEG = b"\xff\xd8\xff\xe0\x00\x10JFIF\x00"
MOV = b"\x00\x00\x00\x14ftypqt  "
DNG = b"II*\x00\x08\x00\x00\x00"


def make_library(folder, stills, live, raw, videos, small=(20_000, 120_000), big=(400_000, 1_500_000), seed=7):
    """Stills, Live Photos (JPG + MOV), RAW + JPEG pairs and videos, each with
    its own random bytes, dated over 2023 and 2024. Returns the file count."""
    rng = random.Random(seed)
    os.makedirs(folder, exist_ok=True)
    n = 0
    base = 1_673_000_000

    def write(name, magic, size, when):
        data = magic + rng.randbytes(size - len(magic))
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(data)
        os.utime(path, (when, when))

    count = 0
    for kind, number in (("still", stills), ("live", live), ("raw", raw), ("video", videos)):
        for _ in range(number):
            n += 1
            when = base + n * 173_000
            stem = "IMG_%04d" % n
            if kind in ("still", "live", "raw"):
                write(stem + ".JPG", JPEG, rng.randint(*small), when)
                count += 1
            if kind == "live":
                write(stem + ".MOV", MOV, rng.randint(*big), when)
                count += 1
            if kind == "raw":
                write(stem + ".DNG", DNG, rng.randint(*big), when)
                count += 1
            if kind == "video":
                write(stem + ".MOV", MOV, rng.randint(*big), when)
                count += 1
    return count


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            piece = f.read(1 << 20)
            if not piece:
                break
            h.update(piece)
    return h.hexdigest()


# --- The independent check


def check(setup, final):
    """Compares the server's folder with the catalog and the library. Returns
    a list of problems. `final`: after the last sync of a scenario, where
    every asset must be complete and no temporary file may be left."""
    problems = []
    archive = os.path.join(setup.samba.share_folder, DEST)
    library = {}
    for name in os.listdir(setup.library):
        p = os.path.join(setup.library, name)
        library[sha256_file(p)] = (name, os.path.getsize(p))
    rows = {}
    earlier = {}  # copies a resource had before its content changed: path -> (size, digest)
    if os.path.exists(setup.catalog):
        db = sqlite3.connect("file:%s?mode=ro" % setup.catalog, uri=True, timeout=20)
        try:
            for path, size, digest, state, err in db.execute(
                    "SELECT relative_path, bytes, sha256, state, last_error FROM resources"):
                rows[path] = (size, digest, state, err)
            tables = {name for (name,) in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
            if "earlier_copies" in tables:
                for path, size, digest in db.execute("SELECT relative_path, bytes, sha256 FROM earlier_copies"):
                    earlier[path] = (size, digest)
        finally:
            db.close()
    seen = {}
    partials = []
    for folder, _, files in os.walk(archive):
        for name in files:
            full = os.path.join(folder, name)
            rel = os.path.relpath(full, archive)
            if rel in setup.foreign:
                continue
            if name.endswith(".partial"):
                partials.append(rel)
                continue
            if name.endswith(".xmp"):
                continue
            digest = sha256_file(full)
            size = os.path.getsize(full)
            if digest in seen:
                problems.append("the same file at two names: %s and %s" % (seen[digest], rel))
            seen[digest] = rel
            row = rows.get(rel)
            if rel in earlier:
                # Kept as it was verified, whatever the library holds now.
                if earlier[rel] != (size, digest) and not setup.damaged:
                    problems.append("the earlier copy %s differs from the catalog" % rel)
                if row:
                    problems.append("%s is both an earlier copy and a resource's copy" % rel)
            elif row and row[2] == "verified":
                if row[0] != size or row[1] != digest:
                    problems.append("%s differs from the catalog (size %d/%s, digest %s…/%s…)" %
                                    (rel, size, row[0], digest[:12], (row[1] or "none")[:12]))
            elif digest not in library or library[digest][1] != size:
                # A file at a final name is a proven copy, even when the
                # catalog has not recorded it yet (killed after the rename).
                problems.append("%s at a final name is no copy of a library file" % rel)
            elif not row and not setup.expect_unrecorded:
                problems.append("%s is not in the catalog" % rel)
    for path, (size, digest, state, err) in rows.items():
        if state == "verified" and path not in seen.values() and not setup.damaged:
            problems.append("%s is verified in the catalog but not on the share" % path)
    for path in earlier:
        if path not in seen.values() and not setup.damaged:
            problems.append("the earlier copy %s is not on the share" % path)
    for rel, content in setup.foreign.items():
        path = os.path.join(archive, rel)
        if not os.path.exists(path) or open(path, "rb").read() != content:
            problems.append("a file that is not ours was removed or changed: " + rel)
    if final:
        if partials:
            problems.append("temporary files left: " + ", ".join(sorted(partials)[:5]))
        spool = os.path.join(setup.work, "spool")
        if os.path.isdir(spool):
            left = [n for n in os.listdir(spool) if n.endswith(".spool")]
            if left:
                problems.append("%d spool files left" % len(left))
        verified = {digest for (_, digest, state, _) in rows.values() if state == "verified"}
        missing = [name for digest, (name, _) in library.items() if digest not in verified or digest not in seen]
        if missing:
            problems.append("%d library files not complete on the share (%s…)" % (len(missing), missing[0]))
        unfinished = [p for p, r in rows.items() if r[2] != "verified"]
        if unfinished:
            problems.append("%d catalog rows not verified (%s: %s)" % (len(unfinished), unfinished[0],
                                                                       rows[unfinished[0]][3]))
    return problems


# --- Runs of the demo


class Run:
    def __init__(self, rc, lines, elapsed, killed, result, marks):
        self.rc = rc
        self.lines = lines
        self.elapsed = elapsed
        self.killed = killed
        self.result = result  # the fields of the "result:" line, or {}
        self.marks = marks  # event name -> time.monotonic() when it happened

    def field(self, key, default=None):
        return self.result.get(key, default)


def parse_result(line):
    text = line[len("result: "):]
    fields = {}
    head, _, rest = text.partition(" ")
    fields["what"] = head
    detail_at = rest.find(" detail=")
    if rest.startswith("detail="):
        detail_at = 0
    if detail_at >= 0:
        fields["detail"] = rest[detail_at + len(" detail="):] if detail_at else rest[len("detail="):]
        rest = rest[:detail_at]
    for part in rest.split():
        k, _, v = part.partition("=")
        fields[k] = v
    return fields


class Setup:
    def __init__(self, args, root, name, samba, library):
        self.args = args
        self.name = name
        self.samba = samba
        self.library = library
        self.work = os.path.join(root, name + "-client")
        os.makedirs(self.work, exist_ok=True)
        os.chmod(self.work, 0o700)
        self.catalog = os.path.join(self.work, "data", "catalog.sqlite")
        self.damaged = False
        self.expect_unrecorded = False
        self.foreign = {}  # files on the share that are not ours: path -> content
        self.log = open(os.path.join(root, name + ".log"), "a")

    def wipe(self):
        self.foreign = {}
        shutil.rmtree(os.path.join(self.samba.share_folder, DEST), ignore_errors=True)
        for suffix in ("", "-wal", "-shm"):
            if os.path.exists(self.catalog + suffix):
                os.remove(self.catalog + suffix)

    def run(self, mode, on_line=None, timeout=240, extra=()):
        """Runs the demo once. `on_line(proc, line, marks)` sees every line as
        it comes (it may signal the process or the server)."""
        local_port = free_port()
        cmd = [self.args.demo, "--molerun", self.args.molerun, "--smb-port", str(self.samba.port),
               "--local-port", str(local_port), "--share", SHARE, "--user", SMB_USER,
               "--share-folder", self.samba.share_folder, "--work", self.work, "--library", self.library,
               "--catalog", self.catalog, "--mode", mode, "--workers", "3",
               "--smb-time-limit", str(SMB_TIME_LIMIT)] + list(extra)
        env = dict(os.environ, KELVANE_DEMO_SMB_PASSWORD=self.samba.password)
        start = time.monotonic()
        # Its own process group, so that a kill reaches the tunnel helper too.
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                env=env, text=True, errors="replace", bufsize=1, start_new_session=True)
        proc.kv_lock = threading.Lock()
        lines, marks, result = [], {}, {}
        killed = [False]
        timer = threading.Timer(timeout, lambda: kill_group(proc))
        timer.start()
        self.log.write("\n$ %s\n" % " ".join(cmd))
        try:
            for line in proc.stdout:
                line = line.rstrip("\n")
                lines.append(line)
                self.log.write(line + "\n")
                if line.startswith("result: "):
                    result = parse_result(line)
                    marks["result"] = time.monotonic()
                if on_line:
                    on_line(proc, line, marks, start)
            rc = reap(proc)
        finally:
            timer.cancel()
            kill_group(proc)
            rc = reap(proc)
        killed[0] = rc == -signal.SIGKILL
        if killed[0]:
            # The tunnel helper runs in a process group of its own.
            stray = stop_helpers(self.args.molerun, local_port=local_port)
            self.log.write("(killed; %d stray tunnel helpers stopped)\n" % stray)
        self.log.flush()
        return Run(rc, lines, time.monotonic() - start, killed[0], result, marks)

    def sync(self, **kw):
        return self.run("sync", **kw)

    def verify(self, **kw):
        return self.run("verify", **kw)

    def require(self, ok, text, run=None):
        if not ok:
            if run is not None:
                tail = "\n".join(run.lines[-15:])
                self.log.write("--- broken: %s\n%s\n" % (text, tail))
                self.log.flush()
                raise Broken("%s (status %s, last lines:\n%s)" % (text, run.rc, tail))
            raise Broken(text)

    def require_complete_sync(self, what):
        run = self.sync()
        self.require(run.rc == 0 and run.field("outcome") == "complete", what + " did not complete", run)
        return run

    def check(self, final):
        problems = check(self, final)
        if problems:
            raise Broken("; ".join(problems[:6]))

    def rows(self, where="1=1"):
        db = sqlite3.connect("file:%s?mode=ro" % self.catalog, uri=True, timeout=20)
        try:
            return db.execute("SELECT relative_path, state, attempts, last_error FROM resources WHERE " +
                              where).fetchall()
        finally:
            db.close()


def kill_group(proc, sig=signal.SIGKILL):
    """Signals the demo's process group while the demo is not reaped yet (so
    that its id cannot belong to anyone else)."""
    with proc.kv_lock:
        if proc.poll() is not None:
            return
        try:
            os.killpg(proc.pid, sig)
        except (ProcessLookupError, PermissionError):
            pass


def stop_helpers(molerun, local_port=None, smb_port=None):
    """Stops tunnel helpers of ours that outlived a killed demo (as the
    application does with stray helpers at its next start): our molerun,
    forwarding from `local_port` or to `smb_port`. Returns how many."""
    ours = os.path.realpath(molerun)
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if len(argv) < 4 or argv[1] != b"forward":
            continue
        try:
            if os.path.realpath(argv[0].decode()) != ours:
                continue
        except UnicodeDecodeError:
            continue
        local, _, remote = argv[3].decode(errors="replace").partition(":")
        if (local_port and local == str(local_port)) or (smb_port and remote == str(smb_port)):
            found.append(int(entry))
    for pid in found:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    for pid in found:
        for _ in range(50):
            if not os.path.exists("/proc/%d" % pid):
                break
            time.sleep(0.05)
        else:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    return len(found)


def reap(proc):
    while True:
        with proc.kv_lock:
            if proc.poll() is not None:
                return proc.returncode
        time.sleep(0.02)


def after(lines_seen, pattern, count=1):
    """An on_line helper: true once `pattern` was seen `count` times."""
    return lines_seen.get(pattern, 0) >= count


# --- Scenarios


def plant_foreign(s):
    """Files of someone else in the archive's folders, with names like ours
    (a sync must never touch them)."""
    for rel in ("2023/02/IMG_9999.JPG.partial", "2023/02/notes.txt", "2023/02/notes.txt.0A1B2C3D.partial"):
        path = os.path.join(s.samba.share_folder, DEST, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        content = os.urandom(100)
        with open(path, "wb") as f:
            f.write(content)
        s.foreign[rel] = content
    subprocess.run(["chown", "-R", SMB_USER, os.path.join(s.samba.share_folder, DEST)], check=True)


def killed_while_copying(s, kills_wanted):
    """SIGKILL at random moments of a first sync, restarted every time."""
    rng = random.Random(int(os.environ.get("KELVANE_FAULT_SEED", time.time())))
    s.wipe()
    s.expect_unrecorded = True
    plant_foreign(s)
    kills = 0
    runs = 0
    moments = {}
    while kills < kills_wanted and runs < kills_wanted * 3:
        runs += 1
        moment = rng.choice(["start", "enumerating", "copying", "copying", "copying", "copying", "sidecars"])
        nth = rng.randint(1, 12)
        delay = rng.uniform(0.0, 0.35)
        wait = rng.uniform(0.05, 1.5)
        counts = {}
        fired = [False]

        def fire(proc):
            if not fired[0]:
                fired[0] = True
                threading.Timer(delay, lambda: kill_group(proc)).start()

        def on_line(proc, line, marks, start, moment=moment, nth=nth):
            if moment == "start" and not fired[0]:
                fired[0] = True
                threading.Timer(wait, lambda: kill_group(proc)).start()
            elif moment == "enumerating" and "[enumerating]" in line:
                fire(proc)
            elif moment == "copying" and "[copying]" in line:
                counts["c"] = counts.get("c", 0) + 1
                if counts["c"] >= nth:
                    fire(proc)
            elif moment == "sidecars" and "[copying] 0 pending" in line:
                fire(proc)

        run = s.sync(on_line=on_line)
        if run.killed:
            kills += 1
            moments[moment] = moments.get(moment, 0) + 1
            s.check(final=False)
        else:
            s.require(run.rc == 0, "a sync between the kills failed", run)
            if run.field("outcome") == "complete" and kills < kills_wanted:
                # Done before enough kills: start the first sync over.
                s.check(final=True)
                s.wipe()
                plant_foreign(s)
    s.require(kills >= kills_wanted, "only %d of %d kills landed" % (kills, kills_wanted))
    s.require_complete_sync("the sync after the kills")
    s.require_complete_sync("the next sync")  # sweeps what the last kill left
    s.expect_unrecorded = False
    s.check(final=True)
    files = len(s.rows("state = 'verified'"))
    where = ", ".join("%s %d" % kv for kv in sorted(moments.items()))
    return "%d SIGKILL runs (%s), %d files complete, nothing lost" % (kills, where, files)


def server_dies_mid_copy(s):
    s.wipe()
    killed_at = {}

    def on_line(proc, line, marks, start):
        if "[copying]" in line and "smbd" not in killed_at and line.count("pending") and "done:" in line:
            killed_at["smbd"] = time.monotonic()
            s.samba.kill()

    run = s.sync(on_line=on_line)
    s.require("smbd" in killed_at, "the sync ended before the server could be killed", run)
    ended = time.monotonic() - killed_at["smbd"]
    s.require(run.field("kind") == "destinationUnavailable",
              "the run did not end with destination unavailable", run)
    s.require(ended < SMB_TIME_LIMIT * 3 + 10, "the run took %.1f s after the server died" % ended, run)
    copying = s.rows("state = 'copying'")
    s.require(not copying, "%d rows left copying" % len(copying))
    pending = len(s.rows("state = 'pending'"))
    s.require(pending > 0, "no row left pending")
    s.check(final=False)
    s.samba.start()
    s.require_complete_sync("the sync after the server came back")
    s.check(final=True)
    return "destination unavailable %.1f s after the server died, %d rows pending, next sync complete" % (
        ended, pending)


def server_hangs(s):
    # Mid-copy: the run ends by the time limit.
    s.wipe()
    stopped = {}

    def stop_after_copies(proc, line, marks, start):
        if "[copying]" in line and "done:" in line and "at" not in stopped:
            stopped["at"] = time.monotonic()
            s.samba.pause()

    run = s.sync(on_line=stop_after_copies)
    s.samba.resume()
    s.require("at" in stopped, "the sync ended before the server could be stopped", run)
    took = time.monotonic() - stopped["at"]
    s.require(run.field("kind") == "destinationUnavailable", "a hang mid-copy did not end the run", run)
    s.require(took < SMB_TIME_LIMIT * 4 + 10, "the run took %.1f s after the server hung" % took, run)
    s.require(not s.rows("state = 'copying'"), "rows left copying")
    s.check(final=False)

    # Mid-copy again, cancelled during the hang.
    cancel = {}

    def cancel_in_hang(proc, line, marks, start):
        if "[copying]" in line and "done:" in line and "stopped" not in cancel:
            cancel["stopped"] = True
            s.samba.pause()

            def signal_demo():
                cancel["at"] = time.monotonic()
                kill_group(proc, signal.SIGTERM)
            threading.Timer(1.0, signal_demo).start()

    run = s.sync(on_line=cancel_in_hang)
    s.samba.resume()
    s.require("at" in cancel, "the sync ended before it could be cancelled", run)
    s.require(run.field("outcome") == "cancelled", "a cancellation during the hang did not cancel the run", run)
    cancel_took = run.marks["result"] - cancel["at"]
    s.require(cancel_took < 3.0, "the cancelled run returned %.1f s after the signal" % cancel_took, run)
    s.check(final=False)
    s.require_complete_sync("the sync after the hangs")
    s.check(final=True)

    # Mid-verify, once to the time limit and once cancelled.
    verified_before = len(s.rows("state = 'verified'"))
    vstop = {}

    def stop_in_verify(proc, line, marks, start):
        if "[verifying]" in line and "at" not in vstop:
            vstop["at"] = time.monotonic()
            s.samba.pause()

    run = s.verify(on_line=stop_in_verify, extra=["--workers", "1"])
    s.samba.resume()
    s.require("at" in vstop, "the verification ended before the server could be stopped", run)
    vtook = time.monotonic() - vstop["at"]
    s.require(run.field("kind") == "destinationUnavailable", "a hang mid-verify did not end the verification", run)
    s.require(len(s.rows("state = 'verified'")) == verified_before, "copies were re-queued because of the hang")

    vcancel = {}

    def cancel_in_verify(proc, line, marks, start):
        if "[verifying]" in line and "stopped" not in vcancel:
            vcancel["stopped"] = True
            s.samba.pause()

            def signal_demo():
                vcancel["at"] = time.monotonic()
                kill_group(proc, signal.SIGTERM)
            threading.Timer(1.0, signal_demo).start()

    run = s.verify(on_line=cancel_in_verify, extra=["--workers", "1"])
    s.samba.resume()
    s.require("at" in vcancel, "the verification ended before it could be cancelled", run)
    s.require(run.field("outcome") == "cancelled", "a cancellation during the hang did not cancel it", run)
    vcancel_took = run.marks["result"] - vcancel["at"]
    s.require(vcancel_took < 3.0, "the cancelled verification returned %.1f s after the signal" % vcancel_took, run)
    s.require(len(s.rows("state = 'verified'")) == verified_before, "copies were re-queued because of the hang")
    s.require_complete_sync("the sync after the verification hangs")
    s.check(final=True)
    return ("mid-copy ended %.1f s after the hang, cancelled in %.1f s; mid-verify ended %.1f s after the hang, "
            "cancelled in %.1f s; nothing re-queued" % (took, cancel_took, vtook, vcancel_took))


def server_dies_mid_verify(s):
    verified_before = len(s.rows("state = 'verified'"))
    died = {}

    def on_line(proc, line, marks, start):
        if "[verifying]" in line and "at" not in died:
            died["at"] = time.monotonic()
            s.samba.kill()

    run = s.verify(on_line=on_line, extra=["--workers", "1"])
    s.require("at" in died, "the verification ended before the server could be killed", run)
    s.require(run.field("kind") == "destinationUnavailable", "the verification did not stop on the outage", run)
    requeued = s.rows("last_error LIKE 'verify archive%'")
    s.require(not requeued and len(s.rows("state = 'verified'")) == verified_before,
              "%d copies re-queued because of the outage" % len(requeued), run)
    s.samba.start()
    run = s.verify()
    s.require(run.field("outcome") == "complete" and run.field("requeued") == "0",
              "the verification after the outage did not find every copy intact", run)
    s.check(final=True)
    return "stopped with destination unavailable, nothing re-queued, %d copies intact afterwards" % verified_before


def copies_damaged_later(s):
    archive = os.path.join(s.samba.share_folder, DEST)
    rows = sorted(r[0] for r in s.rows("state = 'verified'"))
    s.require(len(rows) >= 2, "not enough copies")
    gone, changed = rows[len(rows) // 3], rows[2 * len(rows) // 3]
    os.remove(os.path.join(archive, gone))
    with open(os.path.join(archive, changed), "r+b") as f:
        f.seek(7)
        b = f.read(1)
        f.seek(7)
        f.write(bytes([b[0] ^ 0x01]))
    s.damaged = True
    run = s.verify()
    s.require(run.field("requeued") == "2" and run.field("outcome") == "partial",
              "the verification did not put back exactly two copies", run)
    back = sorted(r[0] for r in s.rows("state = 'pending'"))
    s.require(back == sorted([gone, changed]), "put back %s instead of the two damaged copies" % back)
    reasons = {r[0]: r[3] for r in s.rows("state = 'pending'")}
    s.require("missing" in reasons[gone] and "differs" in reasons[changed],
              "the reasons do not say missing and differs: %s" % reasons)
    run = s.require_complete_sync("the sync after the verification")
    s.require(run.field("verified") == "2", "the sync restored %s copies, not 2" % run.field("verified"), run)
    s.damaged = False
    s.check(final=True)
    run = s.verify()
    s.require(run.field("requeued") == "0", "the restored copies do not verify", run)
    return "verification put back exactly the deleted and the changed copy, next sync restored both"


def the_catalog(s):
    results = []
    # Locked by another process: a clear error, no crash, nothing changed.
    holder = sqlite3.connect(s.catalog, timeout=1, isolation_level=None)
    holder.execute("BEGIN EXCLUSIVE")
    try:
        run = s.sync(timeout=120)
    finally:
        holder.execute("ROLLBACK")
        holder.close()
    s.require(run.rc == 1 and run.field("what") == "error" and "lock" in run.field("detail", "").lower(),
              "a locked catalog did not give a clear error", run)
    s.check(final=True)
    results.append("locked: \"%s\"" % run.field("detail"))

    # Damaged: a clear error; the damaged file is left for the user to see.
    saved = s.catalog + ".saved"
    shutil.copy(s.catalog, saved)
    with open(s.catalog, "r+b") as f:
        f.seek(0)
        f.write(os.urandom(4096))
    run = s.sync(timeout=120)
    s.require(run.rc == 1 and run.field("what") == "error" and run.field("detail"),
              "a damaged catalog did not give a clear error", run)
    results.append("damaged: \"%s\"" % run.field("detail"))
    os.replace(saved, s.catalog)

    # Deleted: rebuilt from the library, every copy adopted, none twice.
    files_before = sorted(os.path.relpath(os.path.join(d, n), s.samba.share_folder)
                          for d, _, ns in os.walk(s.samba.share_folder) for n in ns if not n.endswith(".xmp"))
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(s.catalog + suffix):
            os.remove(s.catalog + suffix)
    run = s.require_complete_sync("the sync with a deleted catalog")
    s.require(run.field("bytes") == "0", "the rebuild copied %s bytes again" % run.field("bytes"), run)
    files_after = sorted(os.path.relpath(os.path.join(d, n), s.samba.share_folder)
                         for d, _, ns in os.walk(s.samba.share_folder) for n in ns if not n.endswith(".xmp"))
    s.require(files_before == files_after, "the rebuild changed the files on the share")
    s.check(final=True)
    results.append("deleted: rebuilt, %s copies adopted, none copied again" % run.field("verified"))
    return "; ".join(results)


def changed_before_read_back(s):
    s.wipe()
    run = s.sync(extra=["--tamper-read-back", "1"])
    s.require(run.rc == 0 and run.field("outcome") == "partial", "a changed read-back did not make the run partial",
              run)
    retried = s.rows("state = 'pending' AND attempts >= 1")
    s.require(len(retried) == 1, "%d rows await a retry, not 1" % len(retried), run)
    path, _, attempts, reason = retried[0]
    s.require(not os.path.exists(os.path.join(s.samba.share_folder, DEST, path)),
              "a file is at the final name of the mismatched copy")
    s.check(final=False)
    # The back-off has passed.
    db = sqlite3.connect(s.catalog, timeout=20)
    db.execute("UPDATE resources SET next_attempt_at = NULL WHERE state = 'pending'")
    db.commit()
    db.close()
    s.require_complete_sync("the retry")
    s.check(final=True)
    return "mismatch (%s), nothing at the final name, retried and verified" % (reason or "no reason")[:60]


def share_full(args, root, library, files):
    # Room for the library and its sidecars, half of it taken by a file of
    # someone else until the space is freed.
    library_bytes = sum(os.path.getsize(os.path.join(library, n)) for n in os.listdir(library))
    share_bytes = library_bytes + 4 * 1024 * 1024
    samba = Samba(os.path.join(root, "full-server"), share_bytes=share_bytes)
    try:
        samba.start()
        s = Setup(args, root, "full", samba, library)
        filler = os.path.join(samba.share_folder, "filler.bin")
        with open(filler, "wb") as f:
            f.write(b"\0" * (share_bytes - library_bytes // 2))
        run = s.sync()
        s.require(run.field("kind") == "shareFull", "a full share did not end the run with shareFull", run)
        needed = int(run.field("needed", "0"))
        db = sqlite3.connect("file:%s?mode=ro" % s.catalog, uri=True)
        pending_bytes = db.execute("SELECT COALESCE(SUM(bytes), 0) FROM resources WHERE state != 'verified'"
                                   ).fetchone()[0]
        db.close()
        s.require(needed >= pending_bytes > 0, "needed %d bytes but %d are pending" % (needed, pending_bytes), run)
        s.check(final=False)
        os.remove(filler)
        s.require_complete_sync("the sync after space was freed")
        s.check(final=True)
        return "shareFull, %.3f GB needed (%d bytes pending), next sync complete after space was freed" % (
            needed / 1e9, pending_bytes)
    finally:
        stop_helpers(args.molerun, smb_port=samba.port)
        samba.stop()


def originals_changed_in_place(s):
    """Library files rewritten in place after a complete sync (as a metadata
    tool or a copy finished late does): the new bytes are archived beside the
    verified copy, which stays as it was; a file only touched stays one copy."""
    s.require_complete_sync("the sync before the changes")
    archive = os.path.join(s.samba.share_folder, DEST)
    before = {}
    for folder, _, names in os.walk(archive):
        for name in names:
            if not name.endswith((".partial", ".xmp")):
                full = os.path.join(folder, name)
                before[os.path.relpath(full, archive)] = sha256_file(full)
    stills = sorted(n for n in os.listdir(s.library) if n.endswith(".JPG"))
    s.require(len(stills) >= 3, "not enough stills")
    rng = random.Random(5)
    rewritten, touched = stills[:2], stills[2]
    for name in rewritten + [touched]:
        path = os.path.join(s.library, name)
        st = os.stat(path)
        if name in rewritten:
            with open(path, "r+b") as f:  # in place: the same inode
                f.seek(64)
                f.write(rng.randbytes(256))
        os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 1_000_000_000))
    run = s.require_complete_sync("the sync after the changes")
    new_bytes = sum(os.path.getsize(os.path.join(s.library, n)) for n in rewritten)
    s.require(run.field("bytes") == str(new_bytes),
              "the sync copied %s bytes, not the %d of the rewritten files" % (run.field("bytes"), new_bytes), run)
    for rel, digest in before.items():
        full = os.path.join(archive, rel)
        s.require(os.path.exists(full) and sha256_file(full) == digest, "%s was overwritten or removed" % rel)
    db = sqlite3.connect("file:%s?mode=ro" % s.catalog, uri=True, timeout=20)
    try:
        earlier = [p for (p,) in db.execute("SELECT relative_path FROM earlier_copies")]
    finally:
        db.close()
    s.require(len(earlier) == 2 and all(p in before for p in earlier),
              "the catalog keeps %s as earlier copies, not the two rewritten files' first copies" % earlier)
    s.check(final=True)
    run = s.verify()
    s.require(run.field("requeued") == "0" and run.field("outcome") == "complete",
              "the verification of current and earlier copies did not come out clean", run)
    return "2 rewritten files archived beside their first copies (%d bytes), the touched one kept as one copy" % (
        new_bytes)


# --- The suite


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--demo", required=True)
    parser.add_argument("--molerun", required=True)
    parser.add_argument("--kills", type=int, default=20)
    parser.add_argument("--only", default="")
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--report", help="also write the scenario lines to this file")
    args = parser.parse_args()
    in_ci = os.environ.get("CI") == "true"
    why = None
    if os.geteuid() != 0:
        why = "the suite makes a Unix user, runs smbd and mounts a tmpfs, which needs root"
    for exe in ("/usr/sbin/smbd", "/usr/bin/smbpasswd", args.demo, args.molerun):
        if not os.access(exe, os.X_OK):
            why = why or "%s is missing" % exe
    if why:
        if in_ci:
            log("fault suite: cannot run in CI: " + why)
            return 1
        log("fault suite: skipped: " + why)
        return SKIP
    if subprocess.run(["id", SMB_USER], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
        subprocess.run(["useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", SMB_USER], check=False)

    only = set(filter(None, args.only.split(",")))
    root = tempfile.mkdtemp(prefix="kelvane-faults.")
    os.chmod(root, 0o755)
    started = time.monotonic()
    failures = 0
    samba = None
    try:
        big_library = os.path.join(root, "library-big")
        big_files = make_library(big_library, stills=260, live=30, raw=20, videos=10,
                                 small=(15_000, 60_000), big=(100_000, 400_000))
        library = os.path.join(root, "library")
        files = make_library(library, stills=30, live=8, raw=6, videos=6, small=(150_000, 400_000),
                             big=(600_000, 1_500_000), seed=11)
        samba = Samba(os.path.join(root, "server"))
        samba.start()
        big = Setup(args, root, "big", samba, big_library)
        small = Setup(args, root, "small", samba, library)

        scenarios = [
            ("killed while copying", lambda: killed_while_copying(big, args.kills)),
            ("server dies mid-verify", lambda: server_dies_mid_verify(big)),
            ("copies damaged later", lambda: copies_damaged_later(big)),
            ("catalog locked, damaged, deleted", lambda: the_catalog(big)),
            ("server dies mid-copy", lambda: server_dies_mid_copy(small)),
            ("server hangs mid-copy and mid-verify", lambda: server_hangs(small)),
            ("copy changed before read-back", lambda: changed_before_read_back(small)),
            ("share full", lambda: share_full(args, root, library, files)),
            ("originals changed in place", lambda: originals_changed_in_place(small)),
        ]
        log("fault suite: %d + %d sample files, smbd on 127.0.0.1:%d, work in %s" % (big_files, files, samba.port,
                                                                                   root))
        for name, body in scenarios:
            if only and not any(o in name for o in only):
                continue
            t = time.monotonic()
            try:
                # The server of the last scenario may have been left stopped.
                samba.resume()
                if samba.proc.poll() is not None:
                    samba.start()
                result = body()
                log("%s: %s (%.0f s)" % (name, result, time.monotonic() - t))
            except Broken as e:
                failures += 1
                log("%s: BROKEN: %s (%.0f s)" % (name, e, time.monotonic() - t))
            except Exception as e:  # a fault of the suite or the machine
                failures += 1
                log("%s: ERROR: %r (%.0f s)" % (name, e, time.monotonic() - t))
    finally:
        if samba:
            left = stop_helpers(args.molerun, smb_port=samba.port)
            if left:
                log("fault suite: %d tunnel helpers were left running" % left)
                failures += 1
            samba.stop()
        if args.keep or failures:
            log("fault suite: kept %s" % root)
        else:
            shutil.rmtree(root, ignore_errors=True)
    log("fault suite: %s in %.0f s" % ("all promises kept" if not failures else "%d scenarios BROKEN" % failures,
                                        time.monotonic() - started))
    if args.report:
        with open(args.report, "w") as f:
            f.write("\n".join(REPORT) + "\n")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
