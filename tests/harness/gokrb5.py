"""Builds a Go test peer on gokrb5 (Debian's golang with the packaged Go sources, no module
download): skips the test when go or the gokrb5 package it needs is missing."""

import os
import shutil
import subprocess

import pytest

GOPATH = "/usr/share/gocode"
GOKRB5 = os.path.join(GOPATH, "src/github.com/jcmturner/gokrb5/v8")


def build_go_peer(tmp_path_factory, source, package, timeout=900):
    """Compiles source into a fresh temporary folder; returns the program's path. package is the
    gokrb5 sub-package (e.g. "client") whose presence the peer needs."""
    if shutil.which("go") is None or not os.path.isdir(os.path.join(GOKRB5, package)):
        pytest.skip("go or gokrb5 is not installed")
    d = tmp_path_factory.mktemp("go")
    env = dict(os.environ, GO111MODULE="off", GOPATH=GOPATH, GOCACHE=str(d / "cache"),
               GOFLAGS="", HOME=str(d))
    out = d / os.path.splitext(os.path.basename(source))[0]
    r = subprocess.run(["go", "build", "-o", str(out), source], capture_output=True, text=True,
                       env=env, cwd=str(d), timeout=timeout)
    assert r.returncode == 0, r.stderr
    return str(out)
