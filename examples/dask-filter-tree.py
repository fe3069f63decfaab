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

DEST may not be SOURCE, lie inside it or hold it, nor may a folder link
under DEST lead into SOURCE (links followed, and a folder mounted at two
places counts as one): such a run is refused, with status 2, before
anything is made.  The tree is walked here, not on the workers: every
folder is made first; a link to a file is followed; a link to a folder, a
dangling link, a link loop, a FIFO, a socket or a device is skipped, saying
so.  Each task filters one file whole (it must never be cut) into a
temporary name beside its output, renamed only when parclip_stdin exits 0,
and returns the file, the status and the message; a file that fails loses
any output of an earlier run.  No output replaces a file that the run reads,
as links can arrange (a link under SOURCE to a file under DEST): that file
fails and what is there is left as it is.  An empty file gives an empty
output without parclip_stdin, which rejects an empty input.  The failures
are listed at the end, and the status is 1 when any file failed.
"""
import argparse
import errno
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
    """Why an entry that is not a folder is not filtered, or None to filter
    it; and the (device, inode) of what it reads when it is filtered."""
    try:
        found = os.stat(path)  # follows a link
    except FileNotFoundError:
        return ("a dangling link" if entry.is_symlink() else "gone"), None
    except OSError as error:
        if not entry.is_symlink():
            return None, None  # opening it will say why it fails
        if error.errno == errno.ELOOP:
            return "a link loop", None
        return f"a link that cannot be followed: {error.strerror}", None
    if stat.S_ISREG(found.st_mode):
        return None, (found.st_dev, found.st_ino)
    if stat.S_ISDIR(found.st_mode):
        return "a link to a folder, not followed", None
    if stat.S_ISFIFO(found.st_mode):
        return "a FIFO", None
    if stat.S_ISSOCK(found.st_mode):
        return "a socket", None
    return "a device or other special file", None


def walk(source, failures, folders, paths, inputs, relative=b""):
    """Adds to folders every folder under source (relative, each before
    those inside it), to paths the relative path of each file to filter and
    to inputs the (device, inode) of each, and to failures a folder it
    cannot read; returns the lines that say what it skips."""
    folders.append(relative)
    skipped = []
    try:
        entries = sorted(os.scandir(os.path.join(source, relative)), key=lambda e: e.name)
    except OSError as error:
        failures.append((relative, None, f"{error.strerror}: {os.fsdecode(error.filename)}"))
        return skipped
    for entry in entries:
        path = os.path.join(relative, entry.name)
        if entry.is_dir(follow_symlinks=False):
            skipped += walk(source, failures, folders, paths, inputs, path)
            continue
        reason, file_id = why_skipped(entry.path, entry)
        if reason:
            skipped.append((b"skipped", os.path.join(source, path) + b":", reason))
        else:
            paths.append(path)
            if file_id:
                inputs.add(file_id)
    return skipped


def within(path, folder):
    """Whether the absolute path is folder or lies inside it, compared as
    files, so that links and a folder mounted at two places are seen
    through."""
    while True:
        try:
            if os.path.samefile(path, folder):
                return True
        except OSError:
            pass  # not there yet
        parent = os.path.dirname(path)
        if parent == path:
            return False
        path = parent


def refusal(source, dest):
    """Why the outputs may not go from SOURCE to DEST, or None."""
    real_dest = os.path.realpath(dest)
    if os.path.exists(real_dest) and os.path.samefile(real_dest, source):
        return "DEST is SOURCE: its outputs would replace the files it reads"
    if within(real_dest, source):
        return "DEST is inside SOURCE: its outputs would be filtered again"
    if within(os.path.realpath(source), real_dest):
        return "SOURCE is inside DEST: its outputs could replace the files it reads"
    return None


def folder_link_into(source, dest, folders):
    """The first folder of DEST that is a link leading into SOURCE, where
    the outputs would land among the inputs, or None."""
    for relative in folders:
        folder = os.path.join(dest, relative)
        if relative and os.path.islink(folder) and within(os.path.realpath(folder), source):
            return folder
    return None


def output_is_input(dest, path, inputs):
    """Whether the output of path is already there and is a file the run
    reads (through a link, or a link to one)."""
    try:
        found = os.stat(os.path.join(dest, path))
    except OSError:
        return False
    return (found.st_dev, found.st_ino) in inputs


def remove_earlier(output):
    """Removes the output of an earlier run for a file that failed; says
    so when it cannot."""
    try:
        if not os.path.isdir(output):
            os.unlink(output)
    except FileNotFoundError:
        pass
    except OSError as error:
        return f"; the output of an earlier run could not be removed: {error.strerror}"
    return ""


def filter_file(source, dest, path):
    """The task: filters SOURCE/path into DEST/path; returns (path, status,
    message), status 0 when it was filtered, the status of parclip_stdin
    (negative for a signal) when it failed, or None when the file could not
    be read or its output not written or put in place.  A file that fails
    loses any output of an earlier run."""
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
    return path, status, message + remove_earlier(output)


def make_folders(dest, folders, failures):
    """Makes every folder under dest; adds to failures one it cannot make."""
    for relative in folders:
        try:
            os.makedirs(os.path.join(dest, relative), exist_ok=True)
        except OSError as error:
            failures.append((relative, None, f"{error.strerror}: {os.fsdecode(error.filename)}"))


def run(client, source, dest, failures, paths, inputs):
    """Filters the files of paths on the cluster of client; adds to
    failures those that fail."""
    tasks = []
    for path in paths:
        if output_is_input(dest, path, inputs):
            output = os.fsdecode(os.path.join(dest, path))
            failures.append((path, None, f"its output {output} is a file this run reads: left as it is"))
        else:
            tasks.append(path)
    futures = client.map(filter_file, [source] * len(tasks), [dest] * len(tasks), tasks, pure=False)
    filtered = 0
    for path, status, message in client.gather(futures):
        if status == 0:
            filtered += 1
        else:
            failures.append((path, status, message))
    say(f"{filtered} of {len(paths)} files filtered")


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
    why = refusal(source, dest)
    if why:
        parser.error(why)
    failures, folders, paths, inputs = [], [], [], set()
    skipped = walk(source, failures, folders, paths, inputs)
    linked = folder_link_into(source, dest, folders)
    if linked:
        parser.error(f"{os.fsdecode(linked)} is a link into SOURCE: its outputs would land among the files it reads")
    for line in skipped:
        say(*line)
    make_folders(dest, folders, failures)

    from dask.distributed import Client

    if args.scheduler:
        with Client(args.scheduler) as client:
            run(client, source, dest, failures, paths, inputs)
    else:
        with local_cluster(args.workers, args.dashboard) as cluster, Client(cluster) as client:
            say("dashboard at", client.dashboard_link)
            run(client, source, dest, failures, paths, inputs)
    for path, status, message in failures:
        say(b"FAILED", os.path.join(source, path) + b":",
            "could not filter it:" if status is None else f"status {status}:", message)
    if failures:
        say(f"{len(failures)} failed")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
