"""Compiling the suites' Java peers (the JDK is a test peer only)."""

import os
import shutil
import subprocess

import pytest


def compile_java(directory, *sources):
    """Copies the Java source files into directory and compiles them there; returns directory
    (the class path) as a string. Skips the test when no JDK is installed."""
    javac, java = shutil.which("javac"), shutil.which("java")
    if not javac or not java:
        pytest.skip("no JDK")
    names = []
    for src in sources:
        name = os.path.basename(src)
        shutil.copy(src, os.path.join(str(directory), name))
        names.append(os.path.join(str(directory), name))
    r = subprocess.run([javac, "-d", str(directory), *names], capture_output=True, text=True,
                       timeout=600)
    assert r.returncode == 0, r.stderr
    return str(directory)
