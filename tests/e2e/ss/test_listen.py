"""The request library's prompt loop, driven through a pseudo-terminal with ss_demo."""
import os
import signal
import subprocess
import tempfile

import pexpect
import pytest

BUILD = os.environ.get("RIV5_BUILD_DIR", os.path.join(os.path.dirname(__file__), "../../../build"))
PROG = os.path.join(BUILD, "bin", "ss_demo")
PROMPT = "ssdemo:  "
UP = "\x1b[A"
CTRL_A = "\x01"
CTRL_C = "\x03"
CTRL_D = "\x04"
BACKSPACE = "\x7f"


@pytest.fixture
def inputrc():
    # Keep the terminal output plain: no bracketed-paste sequences around each line.
    with tempfile.NamedTemporaryFile("w", suffix=".inputrc", delete=False) as f:
        f.write("set enable-bracketed-paste off\n")
    yield f.name
    os.unlink(f.name)


@pytest.fixture
def demo(inputrc):
    env = dict(os.environ, TERM="xterm", PAGER="cat", INPUTRC=inputrc)
    child = pexpect.spawn(PROG, env=env, encoding="utf-8", timeout=20, dimensions=(24, 200))
    child.expect_exact(PROMPT)
    yield child
    if child.isalive():
        child.terminate(force=True)


def run(child, line, *expected):
    child.sendline(line)
    for text in expected:
        child.expect_exact(text)
    child.expect_exact(PROMPT)
    return child.before


def test_prompt_request_and_quit(demo):
    run(demo, 'echo one "two words" ""', "echo: [one] [two words] []")
    run(demo, "say x\\y", "echo: [x\\y]")
    demo.sendline("quit")
    demo.expect_exact("ssdemo: listen returned 0")
    demo.expect(pexpect.EOF)
    demo.close()
    assert demo.exitstatus == 0


def test_line_editing_and_history(demo):
    # Typing mistakes corrected with backspace, and the start of the line reached with Ctrl-A.
    demo.send("cx" + BACKSPACE + "ho edited")
    demo.send(CTRL_A + "e" + "\r")
    demo.expect_exact("echo: [edited]")
    demo.expect_exact(PROMPT)
    # The previous line comes back with the up arrow.
    demo.send(UP + "\r")
    demo.expect_exact("echo: [edited]")
    demo.expect_exact(PROMPT)


def test_unknown_request(demo):
    run(demo, "frob a b", 'ssdemo: Unknown request "frob".  Type "?" for a request list.')
    # A quoted first word is reported up to its first blank.
    run(demo, '  "frob nicate" x', 'ssdemo: Unknown request "frob".  Type "?" for a request list.')
    # Unbalanced quotes are reported and nothing runs.
    out = run(demo, 'echo "open', "ssdemo: Unbalanced quotes in command line")
    assert "echo:" not in out


def test_failure_reported_under_request_name(demo):
    run(demo, "f", "ssdemo (fail): Sorry, this request is not yet implemented while failing")


def test_listing_through_pager(demo):
    out = run(demo, "?", "Available ssdemo requests:")
    demo.sendline("lr")
    demo.expect_exact("Available ssdemo requests:")
    demo.expect_exact(PROMPT)
    listing = demo.before.replace("\r\n", "\n")
    assert "echo, say                Echo the words.\n" in listing
    assert "list_requests, lr, ?     List available requests.\n" in listing
    assert "quit, exit, q            Exit program.\n" in listing
    assert "secret" not in listing
    # Not listed, but it still runs.
    run(demo, "secret", "secret ran")


def test_listing_when_pager_is_missing(inputrc):
    env = dict(os.environ, TERM="xterm", PAGER="/nonexistent/pager", INPUTRC=inputrc)
    child = pexpect.spawn(PROG, env=env, encoding="utf-8", timeout=20)
    child.expect_exact(PROMPT)
    run(child, "?", "Available ssdemo requests:", "Exit program.")
    child.terminate(force=True)


def test_shell_escape(demo):
    run(demo, "!echo shell-$((40+2))", "shell-42")
    run(demo, "   !exit 3")
    run(demo, "echo still here", "echo: [still] [here]")


def test_ctrl_c_at_prompt(demo):
    demo.send("echo partial")
    demo.expect_exact("partial")
    demo.send(CTRL_C)
    demo.expect_exact(PROMPT)
    out = run(demo, "echo after", "echo: [after]")
    assert "[partial]" not in demo.before + out
    assert demo.isalive()


def test_ctrl_c_during_request(demo):
    demo.sendline("wait")
    demo.expect_exact("wait: blocking")
    demo.send(CTRL_C)
    # The request ends through its own clean-up, then a fresh prompt appears.
    demo.expect_exact("wait: interrupted (EINTR), flag 1")
    demo.expect_exact("wait: cleanup done")
    demo.expect_exact(PROMPT)
    run(demo, "echo alive", "echo: [alive]")
    # The loop still answers Ctrl-C at the prompt afterwards.
    demo.send("echo gone")
    demo.send(CTRL_C)
    demo.expect_exact(PROMPT)
    run(demo, "echo ok", "echo: [ok]")


def test_nested_loop(demo):
    demo.sendline("nest")
    demo.expect_exact("inner:  ")
    demo.sendline("echo in")
    demo.expect_exact("echo: [in]")
    demo.expect_exact("inner:  ")
    # Ctrl-C at the inner prompt stays in the inner loop.
    demo.send("echo lost")
    demo.send(CTRL_C)
    demo.expect_exact("inner:  ")
    demo.sendline("q")
    demo.expect_exact("nest: inner loop returned 0")
    demo.expect_exact(PROMPT)
    # The outer loop has its own jump point and prompt back.
    demo.send("echo lost again")
    demo.send(CTRL_C)
    demo.expect_exact(PROMPT)
    run(demo, "echo outer", "echo: [outer]")
    # End of input in the inner loop returns to the outer one.
    demo.sendline("nest")
    demo.expect_exact("inner:  ")
    demo.send(CTRL_D)
    demo.expect_exact("nest: inner loop returned 748806")
    demo.expect_exact(PROMPT)
    run(demo, "echo done", "echo: [done]")


def test_sigcont_redraws_prompt(demo):
    os.kill(demo.pid, signal.SIGCONT)
    demo.expect_exact(PROMPT)
    run(demo, "echo continued", "echo: [continued]")


def test_end_of_input(demo):
    demo.send(CTRL_D)
    demo.expect_exact("ssdemo: listen returned 748806")
    demo.expect(pexpect.EOF)
    demo.close()
    assert demo.exitstatus == 0


def test_single_query():
    ok = subprocess.run([PROG, "-q", 'echo "a b" c'], capture_output=True, text=True, timeout=20)
    assert ok.returncode == 0
    assert ok.stdout == "echo: [a b] [c]\n"
    bad = subprocess.run([PROG, "-q", "frob x"], capture_output=True, text=True, timeout=20)
    assert bad.returncode == 1
    assert bad.stderr == "ssdemo: Command not found frob x\n"
