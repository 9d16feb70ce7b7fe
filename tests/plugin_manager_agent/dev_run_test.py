#!/usr/bin/env python3
"""`make run`'s set-up (scripts/dev-run.sh) from nothing, twice, in a temporary directory in place
of ./var: the first run installs the development plugins from the repository it serves and starts
the two autostart ones in dependency order, the second finds them current. Both log at info. The
first run ends on SIGTERM, as a service manager stops it; the second on SIGINT to its whole process
group, as Ctrl-C on a terminal does. Each ends with exit code 0, quietly, and its repository
server with it.

usage: dev_run_test.py AGENT TESTPLUGIN
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
AGENT, TESTPLUGIN = sys.argv[1], sys.argv[2]
WAIT_SECONDS = 120


class DevRun:
    """One run of the set-up script, its standard error collected line by line."""

    def __init__(self, var):
        self.lines = []
        self.changed = threading.Condition()
        self.process = subprocess.Popen(
            ["bash", os.path.join(ROOT, "scripts", "dev-run.sh"), AGENT, TESTPLUGIN, var],
            cwd=ROOT, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE, text=True, errors="replace", process_group=0)
        self.reader = threading.Thread(target=self.read)
        self.reader.start()

    def read(self):
        for line in self.process.stderr:
            with self.changed:
                self.lines.append(line.rstrip("\n"))
                self.changed.notify_all()
        with self.changed:
            self.lines.append(None)
            self.changed.notify_all()

    def wait_for(self, text):
        """True once a line holds `text`; false when the output ended or the time passed first."""
        def seen():
            return any(line is None or text in line for line in self.lines)
        with self.changed:
            self.changed.wait_for(seen, WAIT_SECONDS)
            return any(line is not None and text in line for line in self.lines)

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        return self.finish()

    def interrupt(self):
        """Ctrl-C: the interrupt goes to every process of the run's process group."""
        os.killpg(self.process.pid, signal.SIGINT)
        return self.finish()

    def finish(self):
        code = self.process.wait(WAIT_SECONDS)
        self.reader.join()
        return code

    def log(self):
        with self.changed:
            return [line for line in self.lines if line is not None]

    def index(self, *parts):
        """The number of the first line holding every one of `parts`, or -1."""
        for number, line in enumerate(self.log()):
            if all(part in line for part in parts):
                return number
        return -1


class DevRunTest(unittest.TestCase):
    def setUp(self):
        self.var = tempfile.mkdtemp(prefix="belmoric-dev-run-")
        self.addCleanup(shutil.rmtree, self.var, ignore_errors=True)

    def run_once(self):
        run = DevRun(self.var)
        self.addCleanup(lambda: run.process.poll() is None and run.stop())
        self.assertTrue(run.wait_for("autostart complete"), "\n".join(run.log()))
        return run

    def assert_stops(self, run, stop, signal_text):
        self.assertEqual(stop(), 0, "\n".join(run.log()[-40:]))
        self.assertNotEqual(run.index("received os signal, shutting down gracefully",
                                      "signal=" + signal_text), -1)
        self.assertNotEqual(run.index("belmoric agent shutdown complete"), -1)
        self.assertEqual([line for line in run.log() if "Traceback" in line
                          or "KeyboardInterrupt" in line], [], "\n".join(run.log()[-40:]))
        with open(os.path.join(self.var, "dev", "belmoric.conf")) as conf:
            port = int(re.search(r"https://127\.0\.0\.1:(\d+)/", conf.read()).group(1))
        with self.assertRaises(ConnectionRefusedError, msg="the repository ends with the run"):
            socket.create_connection(("127.0.0.1", port), timeout=5).close()

    def test_first_run_installs_and_starts_and_the_second_finds_them_current(self):
        first = self.run_once()
        for name in ("dev-store", "dev-web", "dev-tool"):
            self.assertNotEqual(first.index("plugin installed", "plugin=%s " % name), -1, name)
        self.assertNotEqual(first.index("autostart complete", "started=[dev-store dev-web]",
                                        "failed_count=0"), -1)
        self.assertEqual([line for line in first.log() if "[ERROR]" in line], [])
        # The level comes from the configuration: only the lines before it is loaded are at debug.
        log = first.log()
        loaded = next(i for i, line in enumerate(log) if "configuration loaded" in line)
        self.assertEqual([line for line in log[loaded + 1:] if "[DEBUG]" in line], [])
        tool = os.path.join(self.var, "plugins", "dev-tool", "1.0.0")
        self.assertTrue(os.path.exists(os.path.join(tool, "dev-tool")))
        self.assertFalse(os.path.exists(os.path.join(tool, "testplugin.script")),
                         "the on-demand plugin was started")
        self.assert_stops(first, first.stop, "terminated")

        second = self.run_once()
        self.assertEqual(second.index("plugin installed"), -1)
        self.assertNotEqual(second.index("autostart complete", "started=[dev-store dev-web]"), -1)
        # Ctrl-C reaches the agent itself as well as the script, which passes it on as SIGTERM;
        # whichever comes first stops it.
        self.assert_stops(second, second.interrupt, "")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
