#!/usr/bin/env python3
"""The fault suite: Kelvane's archive job on a real Samba server on 127.0.0.1,
reached through the tunnel helper and the SMB session of kelvane-demo, with
the faults users meet injected one scenario at a time. After every scenario an
independent check (below: hashlib and sqlite3 only, nothing of the engine)
compares the server's folder with the catalog, the library and the
sidecars. Every scenario starts from a clean state of its own (no archive, no
catalog) and builds what it needs.

Prints one line per scenario, "<scenario>: <result>", and exits 1 when any
promise was broken, 77 when this machine cannot run it (not root, outside CI).
It runs the tunnel helper from a copy of its own, so that it never stops the
helpers of anything running beside it.

  fault_suite.py --demo <kelvane-demo> --molerun <molerun> [--kills N] [--only NAME,...]
"""
import argparse
import hashlib
import json
import math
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
import unicodedata
import xml.etree.ElementTree as ET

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


# --- A TCP proxy between the tunnel and the server


class Proxy:
    """Forwards 127.0.0.1:<port> to the server's port, byte for byte, with
    two faults of the network between: a black hole (nothing is forwarded any
    more, in either direction, and nothing is closed) and a slow link (every
    byte shares one budget of `rate` bytes per second)."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.flowing = threading.Event()
        self.flowing.set()
        self.lock = threading.Lock()
        self.rate = None  # bytes per second, or None
        self.allowance = 0.0
        self.last = time.monotonic()
        self.forwarded = 0
        self.sockets = []
        self.closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def black_hole(self):
        self.flowing.clear()

    def limit(self, rate):
        with self.lock:
            self.rate = rate
            self.allowance = 0.0
            self.last = time.monotonic()

    def restore(self):
        with self.lock:
            self.rate = None
        self.flowing.set()

    def close(self):
        self.closed = True
        self.flowing.set()
        for s in [self.listener] + self.sockets:
            try:
                s.close()
            except OSError:
                pass

    def _accept(self):
        while not self.closed:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            try:
                server = socket.create_connection(("127.0.0.1", self.target_port), timeout=5)
                server.settimeout(None)
            except OSError:
                client.close()
                continue
            self.sockets += [client, server]
            for a, b in ((client, server), (server, client)):
                threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    def _wait_for_budget(self, n):
        while True:
            with self.lock:
                if self.rate is None:
                    return
                now = time.monotonic()
                self.allowance = min(self.allowance + (now - self.last) * self.rate, self.rate)
                self.last = now
                if self.allowance >= n:
                    self.allowance -= n
                    return
                wait = (n - self.allowance) / self.rate
            time.sleep(min(wait, 0.05))

    def _pump(self, source, sink):
        try:
            while True:
                self.flowing.wait()
                data = source.recv(16384)
                if not data:
                    break
                self._wait_for_budget(len(data))
                # A black hole that began meanwhile keeps what was read.
                self.flowing.wait()
                sink.sendall(data)
                with self.lock:
                    self.forwarded += len(data)
        except OSError:
            pass
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


# --- The independent check

STILL = {".jpg", ".jpeg", ".heic", ".png"}
VIDEO = {".mov", ".mp4"}
RAW = {".dng", ".cr2", ".nef", ".arw", ".raf", ".orf"}

_library_indexes = {}


def library_index(library):
    """What the demo's folder source makes of a flat library folder, worked
    out here on its own: (asset identifier, catalog type) -> (file name,
    digest, size). Files are grouped by stem; a still is the original, a video
    beside it the Live Photo's video, a RAW beside it the alternate; a RAW or
    a video alone is itself the original; the first file of each kind counts
    (names in byte order). Read again whenever a file of the library changed
    (a library moved away for a moment keeps its last index)."""
    try:
        signature = tuple(sorted((e.name, e.stat().st_size, e.stat().st_mtime_ns) for e in os.scandir(library)))
    except FileNotFoundError:
        return _library_indexes[library][1]  # moved away for a moment: as it was
    if library in _library_indexes and _library_indexes[library][0] == signature:
        return _library_indexes[library][1]
    groups = {}
    for name in sorted(os.listdir(library), key=lambda n: n.encode()):
        if name.startswith("."):
            continue
        stem, ext = os.path.splitext(name)
        kind = "still" if ext.lower() in STILL else "video" if ext.lower() in VIDEO else \
            "raw" if ext.lower() in RAW else None
        if kind is None or stem.endswith("_edited"):
            continue
        groups.setdefault(stem, {}).setdefault(kind, name)
    index = {}
    for stem, g in groups.items():
        asset = "folder:" + stem
        if "still" in g:
            chosen = [("original", g["still"])]
            if "video" in g:
                chosen.append(("live_video", g["video"]))
            if "raw" in g:
                chosen.append(("raw_alt", g["raw"]))
        elif "raw" in g:
            chosen = [("original", g["raw"])]
        else:
            chosen = [("original", g["video"])]
        for kind, name in chosen:
            path = os.path.join(library, name)
            index[(asset, kind)] = (name, sha256_file(path), os.path.getsize(path))
    _library_indexes[library] = (signature, index)
    return index


XMP_NS = {
    "x": "adobe:ns:meta/",
    "rdf": "http://www.w3.org/1999/02/22-rdf-syntax-ns#",
    "dc": "http://purl.org/dc/elements/1.1/",
    "exif": "http://ns.adobe.com/exif/1.0/",
    "lr": "http://ns.adobe.com/lightroom/1.0/",
    "photoshop": "http://ns.adobe.com/photoshop/1.0/",
    "xmp": "http://ns.adobe.com/xap/1.0/",
}


def _normalized(items):
    return sorted({unicodedata.normalize("NFC", i.strip()) for i in items if i and i.strip()})


def sidecar_problems(rel, text, asset):
    """What a sidecar's text says that the catalog's record of its asset does
    not: the capture time (to the second, UTC), the favourite mark, the
    location, the title, caption, keywords and albums."""
    try:
        root = ET.fromstring(text)
    except ET.ParseError as e:
        return ["the sidecar %s is no XMP (%s)" % (rel, e)]
    d = root.find("rdf:RDF/rdf:Description", XMP_NS)
    if d is None:
        return ["the sidecar %s has no description" % rel]
    created_at, favorite, lat, lon, title, caption, keywords_json, albums_json, fetched = asset
    want = {
        "date": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(math.floor(created_at))),
        "rating": "5" if favorite else None,
        "location": lat is not None and lon is not None,
        "title": title.strip() if fetched is not None and title and title.strip() else None,
        "caption": caption.strip() if fetched is not None and caption and caption.strip() else None,
        "keywords": _normalized(json.loads(keywords_json)) if fetched is not None and keywords_json else [],
        "albums": ["Albums|" + a for a in _normalized(json.loads(albums_json or "[]"))],
    }
    have = {
        "date": d.findtext("xmp:CreateDate", None, XMP_NS),
        "rating": d.findtext("xmp:Rating", None, XMP_NS),
        "location": d.find("exif:GPSLatitude", XMP_NS) is not None and d.find("exif:GPSLongitude", XMP_NS) is not None,
        "title": d.findtext("dc:title/rdf:Alt/rdf:li", None, XMP_NS),
        "caption": d.findtext("dc:description/rdf:Alt/rdf:li", None, XMP_NS),
        "keywords": sorted(li.text or "" for li in d.findall("dc:subject/rdf:Bag/rdf:li", XMP_NS)),
        "albums": sorted(li.text or "" for li in d.findall("lr:hierarchicalSubject/rdf:Bag/rdf:li", XMP_NS)),
    }
    problems = ["the sidecar %s says %s %r, the catalog %r" % (rel, k, have[k], want[k])
                for k in want if have[k] != want[k]]
    if d.findtext("photoshop:DateCreated", None, XMP_NS) != want["date"]:
        problems.append("the sidecar %s has two capture times" % rel)
    return problems


def read_catalog(path):
    rows, assets, sidecars, earlier = {}, {}, {}, {}
    if not os.path.exists(path):
        return rows, assets, sidecars, earlier
    db = sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=20)
    try:
        for row in db.execute("SELECT relative_path, bytes, sha256, state, last_error, asset_id, type, "
                              "next_attempt_at, attempts FROM resources"):
            rows[row[0]] = row[1:]
        for row in db.execute("SELECT local_id, created_at, is_favorite, lat, lon, title, caption, keywords_json, "
                              "albums_json, meta_fetched_at, deleted_in_photos_at FROM assets"):
            assets[row[0]] = row[1:]
        for asset, rel, inputs in db.execute("SELECT asset_id, relative_path, inputs_hash FROM sidecars"):
            sidecars[asset] = (rel, inputs)
        tables = {name for (name,) in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
        if "earlier_copies" in tables:
            # Copies a resource had before its content changed: path -> (size, digest).
            for rel, size, digest in db.execute("SELECT relative_path, bytes, sha256 FROM earlier_copies"):
                earlier[rel] = (size, digest)
    finally:
        db.close()
    return rows, assets, sidecars, earlier


def check(setup, final):
    """Compares the server's folder with the catalog and the library. Returns
    a list of problems.

    Always: every file at a final name holds its own bytes: those the catalog
    proved for that name, and those of the library file of the asset and
    type the catalog gives that name (a file no row names must still be a
    copy of a library file, and only where a kill may have come between the
    rename and its record); a proven row's digest is its library file's; an
    earlier copy (of a file since changed in the library) holds the bytes the
    catalog proved for it; no two names hold the same bytes; every sidecar on the share sits beside an
    original the catalog names and says what the catalog knows of that asset;
    a recorded sidecar is there; no file of someone else was removed or
    changed.
    `final` (after the last sync of a scenario, with nothing left to retry):
    every library file is proven on the share, every row verified, every
    proven original has its recorded sidecar, no temporary or spool file is
    left."""
    problems = []
    archive = os.path.join(setup.samba.share_folder, DEST)
    library = library_index(setup.library)
    library_digests = {digest: name for (name, digest, _) in library.values()}
    rows, assets, sidecars, earlier = read_catalog(setup.catalog)
    seen = {}  # digest -> name on the share
    on_share = set()
    sidecar_files = {}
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
                with open(full, "rb") as f:
                    sidecar_files[rel] = f.read()
                continue
            on_share.add(rel)
            digest = sha256_file(full)
            size = os.path.getsize(full)
            if digest in seen:
                problems.append("the same file at two names: %s and %s" % (seen[digest], rel))
            seen[digest] = rel
            row = rows.get(rel)
            if rel in earlier:
                # Kept as it was proven, whatever the library holds now.
                if earlier[rel] != (size, digest) and not setup.damaged:
                    problems.append("the earlier copy %s differs from the catalog" % rel)
                if row:
                    problems.append("%s is both an earlier copy and a resource's copy" % rel)
            elif row:
                size_row, digest_row, state, _, asset, kind = row[:6]
                own = library.get((asset, kind))
                if own is None:
                    problems.append("%s is named for %s %s, which the library does not hold" % (rel, asset, kind))
                elif digest != own[1]:
                    problems.append("%s holds %s, not its own %s" % (
                        rel, library_digests.get(digest, "bytes of no library file"), own[0]))
                if state == "verified" and (size_row != size or digest_row != digest):
                    problems.append("%s differs from the catalog (size %d/%s, digest %s…/%s…)" %
                                    (rel, size, size_row, digest[:12], (digest_row or "none")[:12]))
            elif digest not in library_digests:
                problems.append("%s at a final name is no copy of a library file" % rel)
            elif not setup.expect_unrecorded:
                problems.append("%s is not in the catalog" % rel)
    for path, (size, digest, state, err, asset, kind, _, _) in rows.items():
        if state != "verified":
            continue
        own = library.get((asset, kind))
        if own and digest != own[1]:
            problems.append("the catalog proved %s with the digest of another file" % path)
        if path not in on_share and not setup.damaged:
            problems.append("%s is verified in the catalog but not on the share" % path)
    for path in earlier:
        if path not in on_share and not setup.damaged:
            problems.append("the earlier copy %s is not on the share" % path)
    for rel, content in sidecar_files.items():
        if rel[:-len(".xmp")] in earlier:
            continue  # written for the earlier copy, and kept with it
        original = rows.get(rel[:-len(".xmp")])
        if not original:
            if not setup.expect_unrecorded:
                problems.append("the sidecar %s is beside no original of the catalog" % rel)
            continue
        asset = assets.get(original[4])
        if asset:
            problems += sidecar_problems(rel, content.decode("utf-8", "replace"), asset[:9])
    for asset, (rel, inputs) in sidecars.items():
        if inputs is not None and rel not in sidecar_files and not setup.damaged:
            problems.append("the sidecar %s is recorded but not on the share" % rel)
    for rel, content in setup.foreign.items():
        path = os.path.join(archive, rel)
        if not os.path.exists(path) or (content is not None and open(path, "rb").read() != content):
            problems.append("a file that is not ours was removed or changed: " + rel)
    if final:
        if partials:
            problems.append("temporary files left: " + ", ".join(sorted(partials)[:5]))
        spool = os.path.join(setup.work, "spool")
        if os.path.isdir(spool):
            left = [n for n in os.listdir(spool) if n.endswith(".spool")]
            if left:
                problems.append("%d spool files left" % len(left))
        proven = {(r[4], r[5]) for r in rows.values() if r[2] == "verified"}
        missing = [name for key, (name, _, _) in library.items() if key not in proven]
        if missing:
            problems.append("%d library files not complete on the share (%s…)" % (len(missing), sorted(missing)[0]))
        unfinished = [p for p, r in rows.items() if r[2] != "verified"]
        if unfinished:
            problems.append("%d catalog rows not verified (%s: %s)" % (len(unfinished), unfinished[0],
                                                                       rows[unfinished[0]][3]))
        for path, row in rows.items():
            if row[2] == "verified" and row[5] == "original":
                recorded = sidecars.get(row[4])
                if not recorded or recorded[1] is None or recorded[0] != path + ".xmp":
                    problems.append("the original %s has no recorded sidecar" % path)
                    break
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


# After a run with rows in back-off, the next run is made this much later on
# the demo's clock (beyond the longest back-off, one day).
PAST_EVERY_BACKOFF = 90_000


class Setup:
    """One client of the suite's server: its library, catalog and work folder.
    `smb_port` is where its tunnel forwards to (the server, or a proxy in
    front of it)."""

    def __init__(self, args, root, name, samba, library, catalog=None):
        self.args = args
        self.name = name
        self.samba = samba
        self.smb_port = samba.port
        self.library = library
        library_index(library)
        self.work = os.path.join(root, name + "-client")
        os.makedirs(self.work, exist_ok=True)
        os.chmod(self.work, 0o700)
        self.catalog = catalog or os.path.join(self.work, "data", "catalog.sqlite")
        self.damaged = False
        self.expect_unrecorded = False
        self.foreign = {}  # things on the share that are not ours: path -> content (None: a folder)
        self.log = open(os.path.join(root, name + ".log"), "a")

    def fresh(self):
        """A clean start: no archive on the share, no catalog, nothing left of
        earlier scenarios."""
        self.foreign = {}
        self.damaged = False
        self.expect_unrecorded = False
        shutil.rmtree(os.path.join(self.samba.share_folder, DEST), ignore_errors=True)
        folder = os.path.dirname(self.catalog)
        if os.path.isdir(folder):
            for name in os.listdir(folder):
                if name.startswith(os.path.basename(self.catalog).split(".")[0]):
                    os.remove(os.path.join(folder, name))
        shutil.rmtree(os.path.join(self.work, "spool"), ignore_errors=True)

    def archived(self):
        """A clean start with the whole library archived."""
        self.fresh()
        self.require_complete_sync("the first sync")
        self.check(final=True)

    def run(self, mode, on_line=None, timeout=240, extra=(), catalog=None):
        """Runs the demo once. `on_line(proc, line, marks, start)` sees every
        line as it comes (it may signal the process or the server)."""
        local_port = free_port()
        cmd = [self.args.demo, "--molerun", self.args.molerun, "--smb-port", str(self.smb_port),
               "--local-port", str(local_port), "--share", SHARE, "--user", SMB_USER,
               "--share-folder", self.samba.share_folder, "--work", self.work, "--library", self.library,
               "--catalog", catalog or self.catalog, "--mode", mode, "--workers", "3",
               "--smb-time-limit", str(SMB_TIME_LIMIT)] + list(extra)
        env = dict(os.environ, KELVANE_DEMO_SMB_PASSWORD=self.samba.password)
        start = time.monotonic()
        # Its own process group, so that a kill reaches the tunnel helper too.
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                env=env, text=True, errors="replace", bufsize=1, start_new_session=True)
        proc.kv_lock = threading.Lock()
        proc.kv_local_port = local_port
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

    def require_complete_sync(self, what, extra=()):
        run = self.sync(extra=extra)
        self.require(run.rc == 0 and run.field("outcome") == "complete", what + " did not complete", run)
        return run

    def finish(self, what):
        """Syncs until nothing is left: a complete sync, and, when rows wait
        for their back-off after it (a complete run leaves them alone), one
        more a day later on the demo's clock. Then the final check."""
        run = self.require_complete_sync(what)
        if self.rows("state != 'verified'"):
            run = self.require_complete_sync(what + " (a day later)", extra=["--clock-offset", str(PAST_EVERY_BACKOFF)])
        self.check(final=True)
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

    def copying(self, nth=1):
        """An on_line test: true at the `nth` finished copy."""
        count = [0]

        def seen(line):
            if "[copying]" in line and "done:" in line:
                count[0] += 1
                return count[0] == nth
            return False
        return seen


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


def helpers(molerun, local_port=None, smb_port=None):
    """Tunnel helpers of this suite's own molerun (the copy it made for its
    run, so that a suite or test running beside it is never touched),
    forwarding from `local_port` or to `smb_port`."""
    ours = os.path.realpath(molerun)
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.path.realpath("/proc/%s/exe" % entry) != ours:
                continue
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                argv = [a.decode(errors="replace") for a in f.read().split(b"\0")]
        except OSError:
            continue
        for arg in argv[1:]:
            local, colon, remote = arg.partition(":")
            if not colon or not local.isdigit():
                continue
            if (local_port and local == str(local_port)) or (smb_port and remote.endswith(str(smb_port))):
                found.append(int(entry))
                break
    return found


def stop_helpers(molerun, local_port=None, smb_port=None):
    """Stops tunnel helpers of ours that outlived a killed demo (as the
    application does with stray helpers at its next start). Returns how
    many."""
    found = helpers(molerun, local_port, smb_port)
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


# --- Scenarios


def plant_foreign(s):
    """Files of someone else in the archive's folders, with names like ours
    (a sync must never touch them)."""
    for rel in ("2023/02/IMG_9999.JPG.partial", "2023/02/notes.txt", "2023/02/notes.txt.0A1B2C3D.partial"):
        write_foreign(s, rel, os.urandom(100))


def write_foreign(s, rel, content):
    path = os.path.join(s.samba.share_folder, DEST, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(content)
    s.foreign[rel] = content
    subprocess.run(["chown", "-R", SMB_USER, os.path.join(s.samba.share_folder, DEST)], check=True)


def the_checker(s):
    """The checker itself: on an archive it passes, each fault a sync could
    leave behind must be found. Each fault is undone before the next."""
    s.archived()
    archive = os.path.join(s.samba.share_folder, DEST)
    copies = sorted(r[0] for r in s.rows("state = 'verified'"))
    sidecars = sorted(os.path.relpath(os.path.join(d, n), archive)
                      for d, _, ns in os.walk(archive) for n in ns if n.endswith(".xmp"))
    s.require(len(copies) >= 2 and len(sidecars) >= 2, "too small an archive")
    a, b = copies[0], copies[-1]

    def swap_with_catalog_agreeing():
        pa, pb = os.path.join(archive, a), os.path.join(archive, b)
        os.rename(pa, pa + ".tmp")
        os.rename(pb, pa)
        os.rename(pa + ".tmp", pb)
        db = sqlite3.connect(s.catalog)
        da, db_ = (db.execute("SELECT sha256, bytes FROM resources WHERE relative_path = ?", (p,)).fetchone()
                   for p in (a, b))
        db.execute("UPDATE resources SET sha256 = ?, bytes = ? WHERE relative_path = ?", (db_[0], db_[1], a))
        db.execute("UPDATE resources SET sha256 = ?, bytes = ? WHERE relative_path = ?", (da[0], da[1], b))
        db.commit()
        db.close()

    def remove_sidecars():
        for rel in sidecars:
            os.remove(os.path.join(archive, rel))

    def empty_one_sidecar():
        open(os.path.join(archive, sidecars[0]), "w").close()

    def another_date_in_a_sidecar():
        path = os.path.join(archive, sidecars[-1])
        text = open(path).read()
        text = text.replace("<xmp:CreateDate>2", "<xmp:CreateDate>1", 1)
        open(path, "w").write(text)

    def sidecars_swapped():
        pa, pb = os.path.join(archive, sidecars[0]), os.path.join(archive, sidecars[-1])
        ta, tb = open(pa).read(), open(pb).read()
        open(pa, "w").write(tb)
        open(pb, "w").write(ta)

    faults = [("two copies swapped, the catalog agreeing", swap_with_catalog_agreeing),
              ("every sidecar deleted", remove_sidecars), ("one sidecar emptied", empty_one_sidecar),
              ("a sidecar with another date", another_date_in_a_sidecar), ("two sidecars swapped", sidecars_swapped)]
    saved = os.path.join(s.work, "saved")
    for name, fault in faults:
        shutil.rmtree(saved, ignore_errors=True)
        shutil.copytree(archive, os.path.join(saved, "share"))
        shutil.copy(s.catalog, os.path.join(saved, "catalog"))
        fault()
        problems = check(s, final=True)
        shutil.rmtree(archive)
        shutil.copytree(os.path.join(saved, "share"), archive)
        shutil.copy(os.path.join(saved, "catalog"), s.catalog)
        s.require(problems, "the checker missed: " + name)
    s.check(final=True)
    return "found each of: " + ", ".join(name for name, _ in faults)


def killed_while_copying(s, kills_wanted):
    """SIGKILL at random moments of a first sync, restarted every time."""
    rng = random.Random(int(os.environ.get("KELVANE_FAULT_SEED", time.time())))
    s.fresh()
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
                s.fresh()
                s.expect_unrecorded = True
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
    s.fresh()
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
    s.finish("the sync after the server came back")
    return "destination unavailable %.1f s after the server died, %d rows pending, next sync complete" % (
        ended, pending)


def server_hangs(s):
    # Mid-copy: the run ends by the time limit.
    s.fresh()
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
    s.finish("the sync after the hangs")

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
    s.finish("the sync after the verification hangs")
    return ("mid-copy ended %.1f s after the hang, cancelled in %.1f s; mid-verify ended %.1f s after the hang, "
            "cancelled in %.1f s; nothing re-queued" % (took, cancel_took, vtook, vcancel_took))


def server_dies_mid_verify(s):
    s.archived()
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
    s.archived()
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
    s.archived()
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

    # Its header damaged: set aside, made afresh, every copy adopted again.
    with open(s.catalog, "r+b") as f:
        f.seek(0)
        f.write(os.urandom(4096))
    run = rebuilt_from_the_share(s, "a catalog with a damaged header")
    results.append("damaged header: set aside, %s copies adopted, none copied again" % run.field("verified"))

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
    s.fresh()
    run = s.sync(extra=["--tamper-read-back", "1"])
    s.require(run.rc == 0 and run.field("outcome") == "partial", "a changed read-back did not make the run partial",
              run)
    retried = s.rows("state = 'pending' AND attempts >= 1")
    s.require(len(retried) == 1, "%d rows await a retry, not 1" % len(retried), run)
    path, _, attempts, reason = retried[0]
    s.require(not os.path.exists(os.path.join(s.samba.share_folder, DEST, path)),
              "a file is at the final name of the mismatched copy")
    s.check(final=False)
    s.finish("the retry")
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
        s.finish("the sync after space was freed")
        return "shareFull, %.3f GB needed (%d bytes pending), next sync complete after space was freed" % (
            needed / 1e9, pending_bytes)
    finally:
        stop_helpers(args.molerun, smb_port=samba.port)
        samba.stop()




def rebuilt_from_the_share(s, what):
    """The next sync after the catalog was damaged: it says the catalog was
    set aside, keeps the damaged file beside, adopts every copy on the share
    (nothing copied again, no file on the share changed) and completes."""
    archive = os.path.join(s.samba.share_folder, DEST)
    files_before = {os.path.relpath(os.path.join(d, n), archive): sha256_file(os.path.join(d, n))
                    for d, _, ns in os.walk(archive) for n in ns if not n.endswith(".xmp")}
    aside_before = set(n for n in os.listdir(os.path.dirname(s.catalog)) if ".damaged-" in n)
    run = s.require_complete_sync("the sync after " + what)
    said = [line for line in run.lines if line.startswith("catalog: damaged")]
    s.require(said, "the sync after %s did not say it set the catalog aside" % what, run)
    aside = set(n for n in os.listdir(os.path.dirname(s.catalog)) if ".damaged-" in n) - aside_before
    s.require(any(n.endswith(".sqlite") for n in aside), "the damaged catalog was not kept beside: %s" % aside)
    s.require(run.field("bytes") == "0", "the rebuild copied %s bytes again" % run.field("bytes"), run)
    files_after = {os.path.relpath(os.path.join(d, n), archive): sha256_file(os.path.join(d, n))
                   for d, _, ns in os.walk(archive) for n in ns if not n.endswith(".xmp")}
    s.require(files_before == files_after, "the rebuild changed the files on the share")
    s.check(final=True)
    run_again = s.sync()
    s.require(not [line for line in run_again.lines if line.startswith("catalog: damaged")],
              "the rebuild was told again at the next sync", run_again)
    return run


def damage_inside_the_catalog(s):
    """A page of the catalog's resources table (not its header) overwritten
    while no sync runs."""
    s.archived()
    db = sqlite3.connect("file:%s?mode=ro" % s.catalog, uri=True)
    page = db.execute("SELECT rootpage FROM sqlite_schema WHERE name = 'resources'").fetchone()[0]
    size = db.execute("PRAGMA page_size").fetchone()[0]
    db.close()
    s.require(not os.path.exists(s.catalog + "-wal") or os.path.getsize(s.catalog + "-wal") == 0,
              "the catalog's log was not written back when the sync ended")
    with open(s.catalog, "r+b") as f:
        f.seek((page - 1) * size)
        f.write(os.urandom(size))
    run = rebuilt_from_the_share(s, "damage inside the catalog")
    reason = [line for line in run.lines if line.startswith("catalog: damaged")][0]
    return "set aside (%s), %s copies adopted, none copied again, told once" % (
        reason[len("catalog: damaged ("):reason.find(")")], run.field("verified"))


def two_processes(s):
    """A second sync on the same catalog while the first one copies."""
    s.fresh()
    second = {}

    def on_line(proc, line, marks, start):
        if "[copying]" in line and "done:" in line and "run" not in second:
            second["run"] = None
            second["run"] = s.sync()

    first = s.sync(on_line=on_line)
    s.require("run" in second and second["run"], "the first sync ended before a second could start", first)
    other = second["run"]
    s.require(other.rc == 1 and other.field("kind") == "catalog" and "in use" in other.field("detail", ""),
              "a second process on the catalog was not refused with a clear message", other)
    s.require(first.rc == 0 and first.field("outcome") == "complete", "the first sync did not complete", first)
    s.check(final=True)
    return "the second refused (\"%s\"), the first complete" % other.field("detail")


def tunnel_helper_killed(s):
    """The tunnel helper killed (SIGKILL) while files are being copied."""
    s.fresh()
    killed = {}
    third = s.copying(3)

    def on_line(proc, line, marks, start):
        if third(line) and "at" not in killed:
            found = helpers(s.args.molerun, local_port=proc.kv_local_port)
            for pid in found:
                os.kill(pid, signal.SIGKILL)
            killed["at"] = time.monotonic()
            killed["n"] = len(found)

    run = s.sync(on_line=on_line)
    s.require(killed.get("n") == 1, "the tunnel helper of the run was not found (%s)" % killed.get("n"), run)
    took = run.marks.get("result", time.monotonic()) - killed["at"]
    s.require(run.field("kind") == "destinationUnavailable" and run.field("situation") == "nasUnreachable",
              "a killed tunnel did not end the run as NAS unreachable", run)
    s.require(took < SMB_TIME_LIMIT * 2 + 5, "the run took %.1f s after the tunnel died" % took, run)
    s.require(not s.rows("state = 'copying'"), "rows left copying")
    s.check(final=False)
    s.finish("the sync after the tunnel died")
    return "NAS unreachable %.1f s after the tunnel died, next sync complete" % took


def photo_folder_vanishes(s):
    """The photo folder moved away while files are copied, then back."""
    s.fresh()
    away = s.library + ".away"
    moved = {}
    second = s.copying(2)

    def on_line(proc, line, marks, start):
        if second(line) and "at" not in moved:
            os.rename(s.library, away)
            moved["at"] = time.monotonic()

    try:
        run = s.sync(on_line=on_line)
    finally:
        if os.path.exists(away):
            os.rename(away, s.library)
    s.require("at" in moved, "the sync ended before the folder could be moved", run)
    s.require(run.rc == 0 or run.field("kind") == "downloadFailed", "the run did not end as downloads failing", run)
    failed = s.rows("state = 'failed'")
    s.require(not failed, "%d rows failed for good because the folder was away" % len(failed))
    db = sqlite3.connect("file:%s?mode=ro" % s.catalog, uri=True)
    deleted = db.execute("SELECT COUNT(*) FROM assets WHERE deleted_in_photos_at IS NOT NULL").fetchone()[0]
    db.close()
    s.require(deleted == 0, "%d assets marked deleted while the folder was away" % deleted)
    waiting = len(s.rows("state = 'pending' AND attempts > 0"))
    s.check(final=False)
    s.finish("the sync after the folder came back")
    return "%s, %d files waiting to be retried, none failed for good or marked deleted; complete once back" % (
        run.field("outcome") or run.field("kind"), waiting)


def catalog_disk_full(args, root, samba, library):
    """The catalog's disk fills up during a sync; then space is freed."""
    disk = os.path.join(root, "catalog-disk")
    os.makedirs(disk, exist_ok=True)
    # Room for the catalog and its write-ahead log once the filler is gone.
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", disk], check=True)
    try:
        s = Setup(args, root, "catalog-full", samba, library, catalog=os.path.join(disk, "catalog.sqlite"))
        s.fresh()
        filler = os.path.join(disk, "filler.bin")
        free = os.statvfs(disk).f_bavail * os.statvfs(disk).f_frsize
        with open(filler, "wb") as f:
            f.write(b"\0" * (free - 400 * 1024))
        run = s.sync()
        s.require(run.rc == 1 and "full" in run.field("detail", ""),
                  "a full disk under the catalog did not give a clear error", run)
        s.require(not [n for n in os.listdir(disk) if ".damaged" in n], "a full disk was taken for damage")
        s.expect_unrecorded = True
        s.check(final=False)
        os.remove(filler)
        s.expect_unrecorded = False
        s.finish("the sync after space was freed")
        return "\"%s\"; nothing damaged, next sync complete once space was freed" % run.field("detail")
    finally:
        subprocess.run(["umount", "-l", disk], check=False)


def clock_jumps(s):
    """Copies that failed while the clock was a year ahead are retried once
    it is set right; copies failed now are retried when it jumps a day on."""
    s.fresh()
    year = 365 * 86400
    run = s.sync(extra=["--tamper-read-back", "2", "--clock-offset", str(year)])
    s.require(run.field("outcome") == "partial", "the changed read-backs did not make the run partial", run)
    waiting = s.rows("state = 'pending' AND attempts = 1")
    s.require(len(waiting) == 2, "%d rows wait for a retry, not 2" % len(waiting), run)
    run = s.require_complete_sync("the sync after the clock was set back")
    s.require(run.field("verified") == "2", "after the clock was set back %s copies were retried, not the 2" %
              run.field("verified"), run)
    s.check(final=True)
    # A copy that fails now waits for its back-off: a complete sync leaves it
    # waiting, and the clock a day on takes it up.
    s.fresh()
    run = s.sync(extra=["--tamper-read-back", "1"])
    s.require(len(s.rows("state = 'pending' AND attempts = 1")) == 1, "the changed read-back left no retry", run)
    run = s.require_complete_sync("the sync within the back-off")
    s.require(run.field("verified") == "0" and len(s.rows("state = 'pending'")) == 1,
              "the copy in its back-off was not left waiting", run)
    run = s.require_complete_sync("the sync a day later", extra=["--clock-offset", str(PAST_EVERY_BACKOFF)])
    s.require(run.field("verified") == "1", "a day later %s copies were retried, not 1" % run.field("verified"), run)
    s.check(final=True)
    return "failed a year ahead: retried at once when set back; failed now: retried a day on"


def black_hole(s, proxy):
    """The network stops forwarding in the middle of a sync, without closing
    anything."""
    s.fresh()
    s.smb_port = proxy.port
    holed = {}
    second = s.copying(2)

    def on_line(proc, line, marks, start):
        if second(line) and "at" not in holed:
            proxy.black_hole()
            holed["at"] = time.monotonic()

    try:
        run = s.sync(on_line=on_line)
    finally:
        proxy.restore()
    s.require("at" in holed, "the sync ended before the network could stop", run)
    took = run.marks.get("result", time.monotonic()) - holed["at"]
    s.require(run.field("kind") == "destinationUnavailable", "a black hole did not end the run as unavailable", run)
    s.require(took < SMB_TIME_LIMIT * 3 + 10, "the run took %.1f s after the network stopped" % took, run)
    s.require(not s.rows("state = 'copying'"), "rows left copying")
    s.check(final=False)
    s.finish("the sync after the network came back")
    return "destination unavailable %.1f s after the network stopped forwarding, next sync complete" % took


def slow_link(s, proxy, slow_for):
    """A 20 MB video over a link held to 200 KB/s for longer than the SMB
    time limit (then at full speed again, to keep the suite short)."""
    s.fresh()
    s.smb_port = proxy.port
    proxy.limit(200_000)
    lifted = threading.Timer(slow_for, proxy.restore)
    lifted.start()
    try:
        run = s.sync()
    finally:
        lifted.cancel()
        proxy.restore()
    left = s.rows("state != 'verified'")
    s.require(run.rc == 0 and run.field("outcome") == "complete",
              "the copy over the slow link did not complete (%s)" % "; ".join(
                  "%s: %s" % (r[0], r[3]) for r in left[:2]), run)
    s.check(final=True)
    return "complete after %.0f s at 200 KB/s (the SMB time limit is %.0f s), no request cut" % (
        slow_for, SMB_TIME_LIMIT)


def foreign_before_the_move(s):
    """A file of someone else appears at a copy's final name after the copy
    looked there and before it moves its temporary file in."""
    s.fresh()
    run = s.sync(extra=["--foreign-before-move", "3"])
    planted = [line[len("  [foreign] "):] for line in run.lines if line.startswith("  [foreign] ")]
    s.require(len(planted) == 3, "%d foreign files were placed, not 3" % len(planted), run)
    archive = os.path.join(s.samba.share_folder, DEST)
    for rel in planted:
        with open(os.path.join(archive, rel), "rb") as f:
            s.foreign[rel] = f.read()
    s.require(run.rc == 0 and run.field("outcome") == "complete", "the sync did not complete", run)
    for rel in planted:
        s.require(not s.rows("relative_path = '%s'" % rel.replace("'", "''")),
                  "a copy was recorded at the name a foreign file holds: " + rel)
    s.check(final=True)
    return "3 foreign files left as they were, their copies moved to the next free names, complete"


def originals_changed_in_place(s):
    """Library files rewritten in place after a complete sync (as a metadata
    tool or a copy finished late does): the new bytes are archived beside the
    verified copy, which stays as it was; a file only touched stays one copy."""
    s.archived()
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
    # A tunnel helper of this run's own: the helpers the suite stops (and
    # those the demo's tunnel stops as strays) are only ever this copy's, so
    # a suite, test or bench running beside this one keeps its own.
    os.makedirs(os.path.join(root, "bin"))
    args.molerun = shutil.copy2(args.molerun, os.path.join(root, "bin", "molerun"))
    started = time.monotonic()
    failures = 0
    samba = None
    proxy = None
    try:
        big_library = os.path.join(root, "library-big")
        big_files = make_library(big_library, stills=160, live=20, raw=12, videos=8,
                                 small=(15_000, 60_000), big=(100_000, 400_000))
        library = os.path.join(root, "library")
        files = make_library(library, stills=30, live=8, raw=6, videos=6, small=(150_000, 400_000),
                             big=(600_000, 1_500_000), seed=11)
        video_library = os.path.join(root, "library-video")
        make_library(video_library, stills=2, live=0, raw=0, videos=0, seed=5)
        with open(os.path.join(video_library, "IMG_0100.MOV"), "wb") as f:
            f.write(MOV + random.Random(100).randbytes(20_000_000 - len(MOV)))
        samba = Samba(os.path.join(root, "server"))
        samba.start()
        proxy = Proxy(samba.port)
        big = Setup(args, root, "big", samba, big_library)
        small = Setup(args, root, "small", samba, library)
        proxied = Setup(args, root, "proxied", samba, library)
        video = Setup(args, root, "video", samba, video_library)
        # A library of its own: its files are rewritten.
        changing_library = os.path.join(root, "library-changing")
        shutil.copytree(library, changing_library)
        changing = Setup(args, root, "changing", samba, changing_library)

        scenarios = [
            ("the checker finds what it must", lambda: the_checker(small)),
            ("killed while copying", lambda: killed_while_copying(big, args.kills)),
            ("server dies mid-verify", lambda: server_dies_mid_verify(small)),
            ("copies damaged later", lambda: copies_damaged_later(small)),
            ("catalog locked, damaged, deleted", lambda: the_catalog(small)),
            ("damage inside the catalog", lambda: damage_inside_the_catalog(small)),
            ("two processes on one catalog", lambda: two_processes(small)),
            ("catalog's disk full", lambda: catalog_disk_full(args, root, samba, library)),
            ("server dies mid-copy", lambda: server_dies_mid_copy(small)),
            ("server hangs mid-copy and mid-verify", lambda: server_hangs(small)),
            ("tunnel helper killed mid-run", lambda: tunnel_helper_killed(small)),
            ("network black hole", lambda: black_hole(proxied, proxy)),
            ("slow link", lambda: slow_link(video, proxy, slow_for=15.0)),
            ("photo folder vanishes mid-sync", lambda: photo_folder_vanishes(small)),
            ("clock jumps forward and back", lambda: clock_jumps(small)),
            ("copy changed before read-back", lambda: changed_before_read_back(small)),
            ("foreign file before the move", lambda: foreign_before_the_move(small)),
            ("share full", lambda: share_full(args, root, library, files)),
            ("originals changed in place", lambda: originals_changed_in_place(changing)),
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
                proxy.restore()
                result = body()
                log("%s: %s (%.0f s)" % (name, result, time.monotonic() - t))
            except Broken as e:
                failures += 1
                log("%s: BROKEN: %s (%.0f s)" % (name, e, time.monotonic() - t))
            except Exception as e:  # a fault of the suite or the machine
                failures += 1
                log("%s: ERROR: %r (%.0f s)" % (name, e, time.monotonic() - t))
    finally:
        if proxy:
            proxy.close()
        if samba:
            left = stop_helpers(args.molerun, smb_port=samba.port) + stop_helpers(args.molerun, smb_port=proxy.port)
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
