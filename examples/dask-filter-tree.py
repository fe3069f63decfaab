#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Filters every regular file under SOURCE into the same path under DEST
with parclip_stdin, one Dask task per file.

    /usr/bin/python3 dask-filter-tree.py SOURCE DEST [--workers N]
        [--dashboard 127.0.0.1:8787] [--scheduler tcp://HOST:8786]

Without --scheduler it starts a local cluster of N worker processes (one
thread each), the scheduler, the workers and the dashboard all bound to
127.0.0.1.  With --scheduler it uses that cluster instead, whose workers
must see SOURCE and DEST at the same paths (a shared file system) and have
parclip_stdin on their PATH.

The tree is walked here, not on the workers: every folder is made first; a
link to a file is followed; a link to a folder, a dangling link, a FIFO, a
socket or a device is skipped, saying so.  Each task filters one file whole
(it must never be cut) into a temporary name beside its output, renamed
only when parclip_stdin exits 0, and returns the file, the status and the
message.  An empty file gives an empty output without parclip_stdin, which
rejects an empty input.  The failures are listed at the end, and the status
is 1 when any file failed.
"""
import argparse
import os
import signal
import stat
import subprocess
import sys
import uuid


def say(*words):
    """Writes one line to standard error; file names go out as their bytes."""
    line = b" ".join(w if isinstance(w, bytes) else str(w).encode() for w in words)
    sys.stderr.buffer.write(b"dask-filter-tree: " + line + b"\n")
    sys.stderr.buffer.flush()


def why_skipped(path, entry):
    """Why an entry that is not a folder is not filtered, or None to filter it."""
    try:
        mode = os.stat(path).st_mode  # follows a link
    except FileNotFoundError:
        return "a dangling link" if entry.is_symlink() else "gone"
    except OSError as error:
        return None if not entry.is_symlink() else f"a link that cannot be followed: {error.strerror}"
    if stat.S_ISREG(mode):
        return None
    if stat.S_ISDIR(mode):
        return "a link to a folder, not followed"
    if stat.S_ISFIFO(mode):
        return "a FIFO"
    if stat.S_ISSOCK(mode):
        return "a socket"
    return "a device or other special file"


def walk(source, dest, failures, relative=b""):
    """Makes every folder under dest and yields the relative path of each
    file to filter; says what it skips, and adds to failures a folder it
    cannot make or read."""
    try:
        os.makedirs(os.path.join(dest, relative), exist_ok=True)
        entries = sorted(os.scandir(os.path.join(source, relative)), key=lambda e: e.name)
    except OSError as error:
        failures.append((relative, None, f"{error.strerror}: {os.fsdecode(error.filename)}"))
        return
    for entry in entries:
        path = os.path.join(relative, entry.name)
        if entry.is_dir(follow_symlinks=False):
            yield from walk(source, dest, failures, path)
            continue
        reason = why_skipped(entry.path, entry)
        if reason:
            say(b"skipped", os.path.join(source, path) + b":", reason)
        else:
            yield path


def filter_file(source, dest, path):
    """The task: filters SOURCE/path into DEST/path; returns (path, status,
    message), status 0 when it was filtered, the status of parclip_stdin
    (negative for a signal) when it failed, or None when the file could not
    be read or its output not written or put in place."""
    output = os.path.join(dest, path)
    temporary = os.path.join(os.path.dirname(output), b".filter-tree." + uuid.uuid4().hex.encode())
    try:
        with open(os.path.join(source, path), "rb") as text:
            with open(temporary, "xb") as filtered:
                if os.fstat(text.fileno()).st_size == 0:
                    status, message = 0, ""
                else:
                    run = subprocess.run(["parclip_stdin"], stdin=text, stdout=filtered,
                                         stderr=subprocess.PIPE)
                    status, message = run.returncode, run.stderr.decode(errors="replace").strip()
                    if status < 0 and not message:
                        message = f"killed by {signal.Signals(-status).name}"
        if status == 0:
            os.replace(temporary, output)
            return path, 0, ""
    except OSError as error:
        status, message = None, f"{error.strerror}: {os.fsdecode(error.filename or b'')}"
    try:
        os.unlink(temporary)
    except FileNotFoundError:
        pass
    return path, status, message


def run(client, source, dest):
    """Filters the tree on the cluster of client; returns the failures."""
    failures = []
    paths = list(walk(source, dest, failures))
    futures = client.map(filter_file, [source] * len(paths), [dest] * len(paths), paths,
                         pure=False)
    filtered = 0
    for path, status, message in client.gather(futures):
        if status == 0:
            filtered += 1
        else:
            failures.append((path, status, message))
    say(f"{filtered} of {len(paths)} files filtered")
    return failures


def local_cluster(workers, dashboard):
    """A cluster of worker processes on this machine, bound to 127.0.0.1.  The
    host alone would leave the scheduler's dashboard, and the web server of
    every worker, listening on every address."""
    from dask.distributed import LocalCluster

    return LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                        host="127.0.0.1", dashboard_address=dashboard,
                        worker_dashboard_address="127.0.0.1:0")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("source", type=os.fsencode)
    parser.add_argument("dest", type=os.fsencode)
    parser.add_argument("--workers", type=int, default=os.cpu_count())
    parser.add_argument("--dashboard", default="127.0.0.1:8787",
                        help="where the local cluster's dashboard listens")
    parser.add_argument("--scheduler", help="the address of a cluster to use instead")
    args = parser.parse_args()
    if not os.path.isdir(args.source):
        parser.error(f"{os.fsdecode(args.source)}: not a folder")
    source = os.path.abspath(args.source)
    dest = os.path.abspath(args.dest)
    if (os.path.realpath(dest) + b"/").startswith(os.path.realpath(source) + b"/"):
        parser.error("DEST is inside SOURCE: its outputs would be filtered again")

    from dask.distributed import Client

    if args.scheduler:
        with Client(args.scheduler) as client:
            failures = run(client, source, dest)
    else:
        with local_cluster(args.workers, args.dashboard) as cluster, Client(cluster) as client:
            say("dashboard at", client.dashboard_link)
            failures = run(client, source, dest)
    for path, status, message in failures:
        say(b"FAILED", os.path.join(source, path) + b":",
            "could not filter it:" if status is None else f"status {status}:", message)
    if failures:
        say(f"{len(failures)} failed")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
