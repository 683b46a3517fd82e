#!/usr/bin/env python3
"""Times one run of a program from its launch to its exit and, with --watch,
from its launch to the first byte written into a file below a folder.

    timed_launch.py [--watch DIR] [--out FILE] [--limit SECONDS] -- program args...

The first byte is seen through inotify: a write (IN_MODIFY) on any file
below DIR (what it held before counts for nothing), the folders made during
the run included (a folder is watched as
soon as its creation is seen; a file that was written in it before the watch
was in place is found by a look into the folder then, at that moment, so the
figure can only come out late, never early). Descriptor 3 is handed on to the
program (the NAS login). The program's output goes to FILE. Prints one line:

    seconds=<launch to exit> first_byte=<launch to first byte, or ->  status=<exit status>

A program still running after --limit seconds gets SIGTERM, and SIGKILL ten
seconds later; its status is then 124.
"""
import argparse
import ctypes
import os
import select
import signal
import struct
import subprocess
import sys
import time

IN_MODIFY = 0x002
IN_CREATE = 0x100
IN_MOVED_TO = 0x080
IN_ISDIR = 0x40000000
IN_Q_OVERFLOW = 0x4000

libc = ctypes.CDLL("libc.so.6", use_errno=True)


class Watcher:
    def __init__(self, root):
        self.fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        self.folders = {}
        self.first = None
        self.add_tree(root, note=False)

    def add(self, folder):
        wd = libc.inotify_add_watch(self.fd, os.fsencode(folder), IN_MODIFY | IN_CREATE | IN_MOVED_TO)
        if wd >= 0:
            self.folders[wd] = folder

    def add_tree(self, folder, note=True):
        """Watches `folder` and the folders below it; with `note`, a file
        that already holds bytes there (written before its folder was
        watched) counts as the first byte."""
        self.add(folder)
        try:
            entries = list(os.scandir(folder))
        except OSError:
            return
        for entry in entries:
            try:
                if entry.is_dir(follow_symlinks=False):
                    self.add_tree(entry.path, note)
                elif note and self.first is None and entry.stat(follow_symlinks=False).st_size > 0:
                    self.first = time.monotonic()
            except OSError:
                pass

    def read(self):
        try:
            data = os.read(self.fd, 65536)
        except BlockingIOError:
            return
        at = 0
        while at + 16 <= len(data):
            wd, mask, _cookie, length = struct.unpack_from("iIII", data, at)
            name = data[at + 16:at + 16 + length].rstrip(b"\0")
            at += 16 + length
            if mask & IN_Q_OVERFLOW and self.first is None:
                self.first = time.monotonic()
            folder = self.folders.get(wd)
            if folder is None:
                continue
            path = os.path.join(folder, os.fsdecode(name))
            if mask & IN_ISDIR:
                if mask & (IN_CREATE | IN_MOVED_TO):
                    self.add_tree(path)
            elif mask & IN_MODIFY and self.first is None:
                self.first = time.monotonic()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--watch")
    parser.add_argument("--out", default=os.devnull)
    parser.add_argument("--limit", type=float, default=600)
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no program given")

    watcher = None
    if args.watch:
        os.makedirs(args.watch, exist_ok=True)
        watcher = Watcher(args.watch)

    keep = (3,) if _is_open(3) else ()
    with open(args.out, "wb") as out:
        start = time.monotonic()
        program = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                   pass_fds=keep)
    first = None
    deadline = start + args.limit
    killed = False
    exited = os.pidfd_open(program.pid)
    while program.poll() is None:
        now = time.monotonic()
        if now >= deadline and not killed:
            program.send_signal(signal.SIGTERM)
            killed = True
            deadline = now + 10
        elif now >= deadline:
            program.kill()
            deadline = now + 3600
        fds = [exited]
        if watcher is not None and watcher.first is None:
            fds.append(watcher.fd)
        ready, _, _ = select.select(fds, [], [], max(0.0, deadline - now))
        if watcher is not None and watcher.fd in ready:
            watcher.read()
    status = program.returncode
    end = time.monotonic()
    if watcher is not None:
        watcher.read()
        first = watcher.first
    if killed:
        status = 124
    first_text = f"{first - start:.3f}" if first is not None else "-"
    print(f"seconds={end - start:.3f} first_byte={first_text} status={status}")


def _is_open(fd):
    try:
        os.fstat(fd)
        return True
    except OSError:
        return False


if __name__ == "__main__":
    main()
