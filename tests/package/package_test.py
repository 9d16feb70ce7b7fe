#!/usr/bin/env python3
"""The Debian package of the agent, as dpkg sees it and as the agent's own uninstall removes it.

The package is built in this tree (its program the one the tree builds) and installed, served and
removed in a scratch root that the test makes: nothing is installed on the machine itself. dpkg
runs there with --root (or DPKG_ROOT) and the maintainer scripts without a chroot, since the
scratch root has no shell of its own; the program runs on the machine's libraries, which the
scratch database does not list, hence --force-depends for the installation alone.

usage: package_test.py DEB TESTPLUGIN
"""
import configparser
import fcntl
import json
import os
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
DEB, TESTPLUGIN = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
WAIT_SECONDS = 120
# The agent's exit status after it scheduled its own removal.
REMOVAL_SCHEDULED_STATUS = 3

UNIT = "usr/lib/systemd/system/belmoric-agent.service"
WANTS = "etc/systemd/system/multi-user.target.wants/belmoric-agent.service"
MASK = "etc/systemd/system/belmoric-agent.service"
# Left by the package for the next configuration of the unit: an installation after a removal.
MARK = "package-removed"
# What a maintainer script may ask systemctl to change, as against what it asks it to tell.
CHANGING_VERBS = {"enable", "disable", "start", "stop", "restart", "try-restart", "daemon-reload",
                  "mask", "unmask"}
PLUGINS = "usr/lib/belmoric-agent/plugins"
DATA = "var/lib/belmoric-agent/data"
LOGS = "var/log/belmoric-agent"
ETC = "etc/belmoric-agent"

# Every entry of the package: its type and mode, as `dpkg-deb -c` writes them.
CONTENTS = {
    "./": "drwxr-xr-x",
    "./etc/": "drwxr-xr-x",
    "./etc/belmoric-agent/": "drwx------",
    "./usr/": "drwxr-xr-x",
    "./usr/bin/": "drwxr-xr-x",
    "./usr/bin/belmoric-agent": "-rwxr-xr-x",
    "./usr/lib/": "drwxr-xr-x",
    "./usr/lib/belmoric-agent/": "drwxr-xr-x",
    "./usr/lib/belmoric-agent/plugins/": "drwx------",
    "./usr/lib/systemd/": "drwxr-xr-x",
    "./usr/lib/systemd/system/": "drwxr-xr-x",
    "./usr/lib/systemd/system/belmoric-agent.service": "-rw-r--r--",
    "./var/": "drwxr-xr-x",
    "./var/lib/": "drwxr-xr-x",
    "./var/lib/belmoric-agent/": "drwx------",
    "./var/lib/belmoric-agent/data/": "drwx------",
    "./var/log/": "drwxr-xr-x",
    "./var/log/belmoric-agent/": "drwx------",
}


def run(args, **kwargs):
    """The finished run of `args`; one still running after WAIT_SECONDS is killed and fails the
    test with the end of what it wrote."""
    with subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, errors="replace", **kwargs) as child:
        try:
            out, err = child.communicate(timeout=WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            child.kill()
            out, err = child.communicate()
            raise AssertionError("%s still ran after %d s:\n%s" % (args, WAIT_SECONDS, err[-4000:]))
    return subprocess.CompletedProcess(args, child.returncode, out, err)


def checked(args, **kwargs):
    done = run(args, **kwargs)
    if done.returncode != 0:
        raise AssertionError("%s exited with %d:\n%s%s" % (args, done.returncode, done.stdout,
                                                           done.stderr))
    return done.stdout


def packed_agent_version():
    """The version the packed program reports, from a copy of it unpacked apart."""
    with tempfile.TemporaryDirectory() as unpacked:
        checked(["dpkg-deb", "-x", DEB, unpacked])
        out = checked([os.path.join(unpacked, "usr/bin/belmoric-agent"), "version"])
        return out.split("\n", 1)[0].rsplit(" ", 1)[-1]


def mode_of(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def read_unit(path):
    unit = configparser.ConfigParser(strict=False, interpolation=None)
    unit.optionxform = str
    unit.read(path)
    return unit


# Signals after which systemd counts the end of a service as clean, besides those the unit names.
CLEAN_SIGNALS = {signal.SIGHUP, signal.SIGINT, signal.SIGTERM, signal.SIGPIPE}


def statuses(service, setting):
    """The exit codes (positive) and signals (negative) that a unit's setting names."""
    named = set()
    for word in service.get(setting, "").split():
        named.add(-signal.Signals[word] if word.startswith("SIG") else int(word))
    return named


def ended_clean(service, end):
    """Whether systemd counts an end (an exit code, or minus the signal that killed the main
    process) as clean: the unit then ends inactive rather than failed."""
    if end in statuses(service, "SuccessExitStatus"):
        return True
    return end == 0 if end >= 0 else signal.Signals(-end) in CLEAN_SIGNALS


def restarted(service, end, ordered_stop):
    """Whether systemd restarts a service whose main process ended as `end`, by the rules of
    systemd.service(5): never after a stop that the service manager ordered, never for a status
    of RestartPreventExitStatus=, else as Restart= says."""
    if ordered_stop or end in statuses(service, "RestartPreventExitStatus"):
        return False
    clean = ended_clean(service, end)
    unclean_signal = end < 0 and not clean
    return {"no": False, "always": True, "on-success": clean, "on-failure": not clean,
            "on-abnormal": unclean_signal, "on-abort": unclean_signal}[service.get("Restart", "no")]


class PackageContentsTest(unittest.TestCase):
    def test_the_package_holds_the_program_its_unit_and_root_only_stores(self):
        entries = {}
        for line in checked(["dpkg-deb", "-c", DEB]).splitlines():
            mode, owner, _size, _date, _time, name = line.split(None, 5)
            entries[name] = mode
            self.assertEqual(owner, "root/root", name)
        self.assertEqual(entries, CONTENTS)

    def test_the_control_fields_name_the_package_its_version_and_libraries(self):
        fields = {}
        for field in ("Package", "Version", "Architecture", "Depends"):
            fields[field] = checked(["dpkg-deb", "-f", DEB, field]).strip()
        self.assertEqual(fields["Package"], "belmoric-agent")
        self.assertEqual(fields["Version"], packed_agent_version())
        self.assertEqual(fields["Architecture"],
                         checked(["dpkg", "--print-architecture"]).strip())
        # The libraries of the program, found by dpkg-shlibdeps; a few that every build links.
        for library in ("libc6", "libgrpc++", "libprotobuf", "libssl3", "libcurl4"):
            self.assertIn(library, fields["Depends"])
        info = checked(["dpkg-deb", "-I", DEB])
        for script in ("preinst", "postinst", "prerm", "postrm"):
            self.assertRegex(info, r"\n\s+\d+ bytes,\s+\d+ lines\s+\*\s+%s\s" % script)

    def test_the_shipped_directories_are_those_the_agent_uses_by_default(self):
        with tempfile.TemporaryDirectory() as unpacked:
            checked(["dpkg-deb", "-x", DEB, unpacked])
            agent = os.path.join(unpacked, "usr/bin/belmoric-agent")
            empty = os.path.join(unpacked, "empty.conf")
            open(empty, "w").close()

            def default(key):
                line = checked([agent, "config", "get", key, "-c", empty]).strip()
                self.assertTrue(line.startswith(key + "="), line)
                return line[len(key) + 1:]

            self.assertEqual(default("agent.plugin_dir"), "/" + PLUGINS)
            self.assertEqual(os.path.dirname(default("database.db_file_path")), "/" + DATA)
            self.assertRegex(default("logging.outputs"), r"\bpath:/%s/agent\.log\b" % LOGS)
            # Without -c the command reads the default main file, which it names whether this
            # machine has it or not.
            named = run([agent, "config", "get", "agent.config_file_path"], cwd=unpacked)
            self.assertIn("/%s/belmoric.conf" % ETC, named.stdout + named.stderr)


class ServiceUnitTest(unittest.TestCase):
    def test_systemd_accepts_the_unit_with_the_packed_program(self):
        with tempfile.TemporaryDirectory() as root:
            # The unit is checked against the machine's own units (its targets), beside the
            # package's files, so that its program is the packed one.
            shutil.copytree("/usr/lib/systemd/system", os.path.join(root, "usr/lib/systemd/system"),
                            symlinks=True)
            checked(["dpkg-deb", "-x", DEB, root])
            verified = run(["systemd-analyze", "verify", "--root=" + root,
                            "belmoric-agent.service"])
            self.assertEqual((verified.returncode, verified.stdout + verified.stderr), (0, ""))

            unit = read_unit(os.path.join(root, UNIT))
            service = dict(unit["Service"])
            self.assertEqual(service["ExecStart"], "/usr/bin/belmoric-agent serve")
            self.assertEqual(service["KillSignal"], "SIGTERM")
            self.assertEqual(service["KillMode"], "mixed")
            self.assertEqual(unit["Install"]["WantedBy"], "multi-user.target")


class ScratchRootTest(unittest.TestCase):
    """An installation in a scratch root, the agent served from it, and its self-uninstall."""

    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="belmoric-package-")
        self.addCleanup(shutil.rmtree, self.base, ignore_errors=True)
        self.use_new_root("root")
        # Where the stand-in systemd-run writes the job it was given.
        self.scheduled = os.path.join(self.base, "scheduled")

    def use_new_root(self, name):
        """Makes a scratch root of its own, with an empty package database, the one that follows.
        The one before goes: each holds a copy of the program."""
        if getattr(self, "root", None):
            shutil.rmtree(self.root, ignore_errors=True)
        self.root = os.path.join(self.base, name)
        # The scratch database: an empty status file and the directories of half-done changes and
        # of the packages' lists and scripts (dpkg makes what else it needs).
        admin = os.path.join(self.root, "var/lib/dpkg")
        for directory in ("updates", "info"):
            os.makedirs(os.path.join(admin, directory))
        open(os.path.join(admin, "status"), "w").close()
        self.dpkg_env = dict(os.environ, DPKG_ROOT=self.root, DPKG_FORCE="script-chrootless")

    def systemctl(self, *args):
        return checked(["systemctl", "--root=" + self.root] + list(args))

    def path(self, relative):
        return os.path.join(self.root, relative)

    def dpkg(self, *args):
        return checked(["dpkg", "--root=" + self.root, "--force-script-chrootless"] + list(args))

    def status(self):
        return run(["dpkg-query", "--root=" + self.root, "-W", "-f=${db:Status-Abbrev}",
                    "belmoric-agent"]).stdout.strip()

    def install_gateway_plugin(self, steps):
        """An "api-gateway" plugin in the installed plugin store that runs `steps` once it has
        registered and said it is ready."""
        version = self.path(PLUGINS + "/api-gateway/1.0.0")
        os.makedirs(version)
        with open(os.path.join(version, "manifest.yaml"), "w") as f:
            f.write("plugin_name: api-gateway\nplugin_version: 1.0.0\nplatform: linux_amd64\n"
                    "entrypoint: plugin\nstart_mode: autostart\nprovides: [api-gateway]\n"
                    "requires: []\n")
        open(os.path.join(version, "install.complete"), "w").close()
        with open(self.path(PLUGINS + "/api-gateway/active.version"), "w") as f:
            f.write("1.0.0\n")
        with open(os.path.join(version, "testplugin.script"), "w") as f:
            f.write("register name=api-gateway\nready\n" + steps)
        os.symlink(TESTPLUGIN, os.path.join(version, "plugin"))

    def write_settings(self):
        with open(self.path(ETC + "/belmoric.conf"), "w") as f:
            f.write("agent.plugin_dir = %s\n" % self.path(PLUGINS))
            f.write("database.db_file_path = %s\n" % self.path(DATA + "/belmoric_database.db"))
            for key in ("plugin_upgrade_before_start", "plugin_upgrade_after_start",
                        "plugin_check_interval"):
                f.write("agent.%s = skip\n" % key)
        with open(self.path(ETC + "/belmoric-settings.conf"), "w") as f:
            f.write('[agent]\nplugins = ["api-gateway"]\n[logging]\nlevel = "debug"\n'
                    '[[logging.outputs]]\ntype = "stderr"\n'
                    '[[logging.outputs]]\ntype = "file"\n[logging.outputs.config]\n'
                    'path = "%s"\n' % self.path(LOGS + "/agent.log"))

    def test_install_serve_self_uninstall_and_purge(self):
        self.dpkg("--force-depends", "-i", DEB)
        self.assertEqual(self.status(), "ii")
        for directory in (ETC, PLUGINS, "var/lib/belmoric-agent", DATA, LOGS):
            self.assertEqual(mode_of(self.path(directory)), 0o700, directory)
        self.assertEqual(mode_of(self.path("usr/bin/belmoric-agent")), 0o755)
        # Enabled in the scratch root's own unit tree.
        self.assertEqual(os.readlink(self.path(WANTS)), "/" + UNIT)

        self.install_gateway_plugin(
            "rpc-open\nrpc-request exchange=agent.v1.control method=delete timeout_ms=30000\n"
            "receive\n")
        self.write_settings()
        stand_in = os.path.join(HERE, "stand-in")
        path = stand_in + ":/usr/sbin:/usr/bin:/sbin:/bin"
        self.assertIsNone(shutil.which("dnf", path=path), "dnf would be chosen over dpkg")
        dpkg = shutil.which("dpkg", path=path)
        agent = run(
            [self.path("usr/bin/belmoric-agent"), "serve", "-c", self.path(ETC + "/belmoric.conf")],
            env=dict(self.dpkg_env, PATH=path, BELMORIC_TEST_SCHEDULED=self.scheduled),
            cwd=self.base)
        log = agent.stderr
        # The unit neither restarts the agent in the minute before its removal runs nor counts it
        # failed.
        self.assertEqual(agent.returncode, REMOVAL_SCHEDULED_STATUS, log[-4000:])
        service = self.service()
        self.assertFalse(restarted(service, agent.returncode, ordered_stop=False))
        self.assertTrue(ended_clean(service, agent.returncode))
        for record in ("received delete request, shutting down gracefully",
                       "successfully scheduled linux uninstall task with systemd-run",
                       "observing plugin shutdown before final agent exit",
                       "belmoric agent shutdown complete"):
            self.assertIn(record, log)
        with open(self.path(LOGS + "/agent.log")) as f:
            self.assertIn("received delete request", f.read())

        with open(self.scheduled) as f:
            job = f.read().splitlines()
        systemctl = shutil.which("systemctl", path=path)
        self.assertEqual(job, ["--on-active", "1min", "--unit", "belmoric-agent-uninstall",
                               "--description",
                               "Schedules the one-time uninstallation of the Belmoric Agent",
                               shutil.which("sh", path=path), "-c",
                               "%s -r belmoric-agent || %s start belmoric-agent.service"
                               % (shlex.quote(dpkg), shlex.quote(systemctl))])
        # The timer's job, a minute later, while another package manager holds dpkg's lock: the
        # removal fails, and the agent, which its unit does not restart, is started again.
        calls = os.path.join(self.base, "systemctl-calls")
        job_env = dict(self.dpkg_env, BELMORIC_TEST_SYSTEMCTL_CALLS=calls)
        with open(self.path("var/lib/dpkg/lock-frontend"), "w") as lock:
            fcntl.lockf(lock, fcntl.LOCK_EX)
            failed = run(job[6:], env=job_env)
        self.assertEqual((failed.returncode, self.status()), (0, "ii"), failed.stderr)
        with open(calls) as f:
            self.assertEqual(f.read().splitlines(), ["start belmoric-agent.service"])
        # Once the lock is free: the agent has gone by then.
        os.remove(calls)
        checked(job[6:], env=job_env)
        self.assertFalse(os.path.exists(calls))

        self.assertEqual(self.status(), "rc")
        for gone in ("usr/bin/belmoric-agent", UNIT, WANTS, "usr/lib/belmoric-agent"):
            self.assertFalse(os.path.lexists(self.path(gone)), gone)
        # Settings and logs (and data, where there is any) stay until the package is purged.
        for kept in (ETC + "/belmoric.conf", LOGS + "/agent.log"):
            self.assertTrue(os.path.exists(self.path(kept)), kept)

        self.dpkg("--purge", "belmoric-agent")
        self.assertEqual(self.status(), "")
        for gone in (ETC, "var/lib/belmoric-agent", LOGS):
            self.assertFalse(os.path.lexists(self.path(gone)), gone)

    def service(self):
        return dict(read_unit(self.path(UNIT))["Service"])

    def test_a_stop_request_from_a_plugin_ends_the_agent_for_its_unit_to_restart(self):
        """The agent-control "stop" request is no order of the service manager: the agent ends
        with status 0 and its unit brings it back, as after a signal from anyone else."""
        self.dpkg("--force-depends", "-i", DEB)
        self.install_gateway_plugin(
            "rpc-open\nrpc-request exchange=agent.v1.control method=stop timeout_ms=30000\n"
            "receive\n")
        self.write_settings()
        agent = run([self.path("usr/bin/belmoric-agent"), "serve", "-c",
                     self.path(ETC + "/belmoric.conf")], cwd=self.base)
        self.assertEqual(agent.returncode, 0, agent.stderr[-4000:])
        self.assertIn("received shutdown request, shutting down gracefully", agent.stderr)
        self.assertIn("belmoric agent shutdown complete", agent.stderr)
        self.assertTrue(restarted(self.service(), agent.returncode, ordered_stop=False))

    def test_the_unit_brings_the_agent_back_after_any_end_the_service_manager_did_not_order(self):
        """The packed agent ended by each signal as the unit runs it, judged by the unit's
        restart rule. Process 1 of the agent's process namespace is the service manager: its
        SIGTERM is the ordered stop, after which systemd restarts nothing."""
        self.dpkg("--force-depends", "-i", DEB)
        self.install_gateway_plugin("receive\n")
        self.write_settings()
        service = self.service()
        stand_in = os.path.join(HERE, "stand-in", "service-manager")
        agent = [self.path("usr/bin/belmoric-agent"), "serve", "-c",
                 self.path(ETC + "/belmoric.conf")]
        cases = [
            # (sender, signal, ordered stop, the record that names the cause)
            ("service manager", "SIGTERM", True,
             "received shutdown request from service manager, shutting down gracefully"),
            ("user", "SIGTERM", False, "received os signal, shutting down gracefully"),
            ("user", "SIGINT", False, "received os signal, shutting down gracefully"),
            ("user", "SIGHUP", False, "received os signal, shutting down gracefully"),
            ("user", "SIGKILL", False, None),
        ]
        for sender, name, ordered, record in cases:
            with self.subTest(sender=sender, signal=name):
                command = [stand_in, name, "agent running, awaiting stop signal"] + agent
                if sender == "service manager":
                    command = ["unshare", "--pid", "--fork", "--kill-child"] + command
                done = run(command, cwd=self.base)
                self.assertEqual(done.returncode, 0, done.stderr[-4000:])
                ended = json.loads(done.stdout)
                end = ended["exit"] if "exit" in ended else -ended["signal"]
                if record is None:
                    self.assertEqual(end, -signal.Signals[name])
                else:
                    self.assertEqual(end, 0, done.stderr[-4000:])
                    self.assertIn(record, done.stderr)
                    self.assertIn("belmoric agent shutdown complete", done.stderr)
                self.assertEqual(restarted(service, end, ordered), not ordered)

    def immutable(self, relative):
        """Makes a file or directory of the scratch root one that not even root may change or
        remove, as an operator's `chattr +i` does, until `changeable`."""
        done = run(["chattr", "+i", self.path(relative)])
        if done.returncode != 0:
            # Without CAP_LINUX_IMMUTABLE (a container's default) or on a file system without
            # the flag, the case cannot be set up; it says so instead of failing.
            raise unittest.SkipTest("chattr +i refused: " + done.stderr.strip())
        self.addCleanup(run, ["chattr", "-i", self.path(relative)])

    def changeable(self, relative):
        checked(["chattr", "-i", self.path(relative)])

    def test_an_installation_after_a_removal_enables_the_unit_unless_the_operator_masked_it(self):
        """dpkg configures an installation after a removal as it does an upgrade, from the version
        removed; an operator's disable is kept across upgrades only, a mask always. Whatever the
        removal left behind, or could not remove, the next installation runs the agent."""
        state = "var/lib/belmoric-agent"
        stuck_plugin = PLUGINS + "/monitoring/1.0.0/plugin"

        def mask(test):
            test.systemctl("mask", "belmoric-agent.service")

        def state_fixed(test):
            test.immutable(state)

        def state_changeable(test):
            test.changeable(state)

        def state_wiped(test):
            shutil.rmtree(test.path(state))

        def plugin_stuck(test):
            os.makedirs(os.path.dirname(test.path(stuck_plugin)))
            open(test.path(stuck_plugin), "w").close()
            test.immutable(stuck_plugin)

        def plugin_unstuck(test):
            test.changeable(stuck_plugin)

        cases = [
            # (case, removal, what is done before the removal and before the next installation,
            #  enabled by that installation)
            ("removed", "-r", None, None, True),
            ("purged", "--purge", None, None, True),
            ("masked, then removed", "-r", mask, None, False),
            ("masked, then purged", "--purge", mask, None, False),
            # A host removed by a package that kept no record of it, or one whose state directory
            # was cleared before it was enrolled again.
            ("removed, then its state directory wiped", "-r", None, state_wiped, True),
            ("removed while its state directory could not be written", "-r", state_fixed,
             state_changeable, True),
            ("removed with a plugin file that could not be deleted", "-r", plugin_stuck,
             plugin_unstuck, True),
        ]
        for case, removal, before_removal, before_installation, enabled in cases:
            with self.subTest(case):
                self.use_new_root(case)
                self.dpkg("--force-depends", "-i", DEB)
                self.assertTrue(os.path.lexists(self.path(WANTS)))
                self.systemctl("disable", "belmoric-agent.service")
                # The same package over itself: an upgrade, the operator's disable holds.
                self.dpkg("--force-depends", "-i", DEB)
                self.assertFalse(os.path.lexists(self.path(WANTS)))
                if before_removal:
                    before_removal(self)
                self.dpkg(removal, "belmoric-agent")
                self.assertEqual(self.status(), "rc" if removal == "-r" else "")
                self.assertFalse(os.path.lexists(self.path(WANTS)))
                if before_installation:
                    before_installation(self)
                self.dpkg("--force-depends", "-i", DEB)
                self.assertEqual(self.status(), "ii")
                self.assertEqual(os.path.lexists(self.path(WANTS)), enabled)
                if before_removal is mask:
                    self.assertEqual(os.readlink(self.path(MASK)), "/dev/null")


class RunningServiceManagerTest(unittest.TestCase):
    """The maintainer scripts of the package on a host whose service manager runs, which dpkg into
    a scratch root never shows: each script runs in a mount namespace of its own, where /run says
    that systemd runs and /var/lib is a scratch directory, with a stand-in systemctl that records
    what it is asked and answers as the case says."""

    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="belmoric-package-live-")
        self.addCleanup(shutil.rmtree, self.base, ignore_errors=True)
        self.scripts = os.path.join(self.base, "control")
        checked(["dpkg-deb", "-e", DEB, self.scripts])

    def run_script(self, args, unit_state, timer, marker):
        """Runs a maintainer script with `args`; the unit's state is `unit_state` (as `systemctl
        is-enabled` says it), the removal the agent scheduled is pending when `timer`, and the
        mark of a removal is left when `marker`. Returns the script's exit status, the changes it
        asked systemctl for, whether the mark is left afterwards and its standard error."""
        case = tempfile.mkdtemp(dir=self.base)
        run_dir, var_lib = os.path.join(case, "run"), os.path.join(case, "var-lib")
        os.makedirs(os.path.join(run_dir, "systemd/system"))
        os.makedirs(os.path.join(var_lib, "belmoric-agent"))
        mark = os.path.join(var_lib, "belmoric-agent", MARK)
        if marker:
            open(mark, "w").close()
        calls = os.path.join(case, "calls")
        env = {k: v for k, v in os.environ.items() if k != "DPKG_ROOT"}
        env.update(PATH=os.path.join(HERE, "stand-in") + ":/usr/sbin:/usr/bin:/sbin:/bin",
                   BELMORIC_TEST_SYSTEMCTL_CALLS=calls, BELMORIC_TEST_UNIT_STATE=unit_state,
                   BELMORIC_TEST_TIMER="active" if timer else "inactive")
        done = run(["unshare", "--mount", "sh", "-c",
                    'mount --bind "$1" /run && mount --bind "$2" /var/lib && shift 2 && exec "$@"',
                    "sh", run_dir, var_lib, os.path.join(self.scripts, args[0])] + args[1:],
                   env=env)
        changes = []
        if os.path.exists(calls):
            with open(calls) as f:
                changes = [line for line in f.read().splitlines()
                           if line.split()[0] in CHANGING_VERBS]
        return done.returncode, changes, os.path.exists(mark), done.stderr

    def test_postinst_runs_the_agent_after_any_removal_unless_masked_and_ends_a_pending_one(self):
        unit, timer = "belmoric-agent.service", "belmoric-agent-uninstall.timer"
        cases = [
            # (case, arguments, unit state, removal pending, mark left, changes asked for)
            ("first installation", ["postinst", "configure", ""], "disabled", False, False,
             ["enable " + unit, "daemon-reload", "start " + unit]),
            ("installation after a removal", ["postinst", "configure", "1.0.0"], "disabled",
             False, True, ["enable " + unit, "daemon-reload", "start " + unit]),
            ("upgrade", ["postinst", "configure", "1.0.0"], "enabled", False, False,
             ["daemon-reload", "try-restart " + unit]),
            ("installation after a removal of a masked unit", ["postinst", "configure", "1.0.0"],
             "masked", False, True, ["daemon-reload"]),
            ("a removal that failed", ["postinst", "abort-remove"], "disabled", False, False,
             ["enable " + unit, "daemon-reload", "start " + unit]),
            ("a removal of a masked unit that failed", ["postinst", "abort-remove"], "masked",
             False, False, ["daemon-reload"]),
            ("upgrade while the agent's own removal is pending", ["postinst", "configure", "1.0.0"],
             "enabled", True, False, ["daemon-reload", "stop " + timer, "start " + unit]),
            ("installation after a removal while another is pending",
             ["postinst", "configure", "1.0.0"], "disabled", True, True,
             ["enable " + unit, "daemon-reload", "stop " + timer, "start " + unit]),
        ]
        for case, args, unit_state, timer_pending, marker, changes in cases:
            with self.subTest(case):
                status, asked, left, err = self.run_script(args, unit_state, timer_pending, marker)
                self.assertEqual((status, asked), (0, changes), err)
                self.assertFalse(left)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
