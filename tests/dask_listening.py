#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Starts the local cluster of examples/dask-filter-tree.py, as it starts
it, and fails unless every socket that it and its workers listen on, the
dashboard among them, is on 127.0.0.1.

Usage: dask_listening.py EXAMPLE LISTENING_SH
"""
import importlib.util
import os
import subprocess
import sys
from urllib.parse import urlparse


def load(path):
    found = importlib.util.spec_from_file_location("dask_filter_tree", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def main():
    example, listening = sys.argv[1:]
    from dask.distributed import Client

    with load(example).local_cluster(2, "127.0.0.1:0") as cluster, Client(cluster) as client:
        dashboard = urlparse(client.dashboard_link).netloc
        run = subprocess.run(["bash", listening, str(os.getpid())], capture_output=True, text=True)
        sockets = run.stdout.split()
    print("listening:", " ".join(sockets))
    if run.returncode != 0:
        print("FAILED: something listens beyond 127.0.0.1", run.stderr)
        return 1
    # The scheduler, and each worker and its nanny, a socket each at least.
    if dashboard not in sockets or len(sockets) < 5:
        print(f"FAILED: the dashboard {dashboard} or the workers are not among the sockets found")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
