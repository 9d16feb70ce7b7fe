#!/usr/bin/env python3
"""Runs the agent under a steady plugin load for an hour and prints its resident memory.

usage: rss_soak.py AGENT TESTPLUGIN [--minutes M] [--load-plugins N] [--pause-ms P]
                   [--no-arena-cap] [--dir D] [--keep]

AGENT is a `belmoric-agent` and TESTPLUGIN the scriptable test plugin, both best from a Release
build (`cmake --build build/release --target belmoric-agent belmoric-testplugin`). The script
installs, in a fresh directory, N load plugins (6 by default) and one sink plugin, and serves them
with `belmoric-agent serve` for M minutes (60 by default). Each load plugin loops, until the end
of the run: open a short-lived RPC stream, ask the agent for a setting over it, publish a small
and a large message, close the stream, and pause P ms (100 by default). The sink subscribes to
what they publish and drains it. Nothing else runs: the agent reaches no network, and its own
plugin checks are off.

Every minute it samples the agent's VmRSS and thread count from /proc, prints a row every five
minutes, and at the end one line with the RSS at 10, 30 and 60 minutes (those within the run).

--no-arena-cap runs the agent with MALLOC_ARENA_MAX set to glibc's own limit (eight arenas a
core), which replaces the agent's cap, to compare the two. Not part of `make test`: it takes the
whole hour. It needs no root; everything goes under --dir (a temporary directory by default,
removed at the end unless --keep).
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

VERSION = "1.0.0"
REPORT_MINUTES = (10, 30, 60)
SINK = "soak-sink"
DATA_EXCHANGE = "soak.v1.data"


def manifest(name):
    return ("plugin_name: %s\nplugin_version: %s\nplatform: linux_amd64\nentrypoint: plugin\n"
            "start_mode: autostart\nprovides: [%s]\nrequires: []\n" % (name, VERSION, name))


def load_script(name, iterations, pause_ms):
    head = "register name=%s\nready\n" % name
    loop = ("rpc-open\n"
            "rpc-request exchange=config.v1.service method=get meta.X-Config-Key=agent.plugin_dir\n"
            "publish exchange=%s topic=small payload_size=512\n"
            "publish exchange=%s topic=large payload_size=24576\n"
            "rpc-close\n"
            "sleep ms=%d\n" % (DATA_EXCHANGE, DATA_EXCHANGE, pause_ms))
    return head + loop * iterations


def sink_script(minutes):
    # A wait for a text that never comes takes every message for ten minutes and records one line.
    head = ("register name=%s\nsubscribe exchange=%s topic=*\nreceive\nready\n"
            % (SINK, DATA_EXCHANGE))
    wait = "expect-message contains=never-sent timeout_ms=600000\n"
    return head + wait * (minutes // 10 + 2)


def install(root, testplugin, name, script):
    version_dir = os.path.join(root, "plugins", name, VERSION)
    os.makedirs(version_dir)
    with open(os.path.join(version_dir, "manifest.yaml"), "w") as out:
        out.write(manifest(name))
    open(os.path.join(version_dir, "install.complete"), "w").close()
    with open(os.path.join(root, "plugins", name, "active.version"), "w") as out:
        out.write(VERSION + "\n")
    with open(os.path.join(version_dir, "testplugin.script"), "w") as out:
        out.write(script)
    # The test plugin reads its script beside the path it was started by.
    os.symlink(testplugin, os.path.join(version_dir, "plugin"))


def configure(root, plugins):
    os.makedirs(os.path.join(root, "etc"))
    os.makedirs(os.path.join(root, "log"))
    with open(os.path.join(root, "etc", "belmoric.conf"), "w") as out:
        out.write("agent.plugin_dir = %s\n" % os.path.join(root, "plugins"))
        out.write("database.db_file_path = %s\n" % os.path.join(root, "data", "db"))
        out.write("agent.log_file_path = %s\n" % os.path.join(root, "log", "agent.log"))
        out.write("agent.plugin_upgrade_before_start = skip\n")
        out.write("agent.plugin_upgrade_after_start = skip\n")
        out.write("agent.plugin_check_interval = skip\n")
    with open(os.path.join(root, "etc", "belmoric-settings.conf"), "w") as out:
        out.write("[agent]\nplugins = %s\n" % json.dumps(plugins))
        out.write("[logging]\nlevel = \"info\"\n[[logging.outputs]]\ntype = \"file\"\n")
        out.write("[logging.outputs.config]\npath = \"%s\"\n"
                  % os.path.join(root, "log", "agent.log"))


def sample(pid):
    values = {}
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "Threads"):
                values[key] = int(rest.split()[0])
    return values["VmRSS"] / 1024.0, values["Threads"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("agent")
    parser.add_argument("testplugin")
    parser.add_argument("--minutes", type=int, default=60)
    parser.add_argument("--load-plugins", type=int, default=6)
    parser.add_argument("--pause-ms", type=int, default=100)
    parser.add_argument("--no-arena-cap", action="store_true")
    parser.add_argument("--dir")
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()

    root = args.dir or tempfile.mkdtemp(prefix="belmoric-soak-")
    os.makedirs(root, exist_ok=True)
    agent, testplugin = os.path.abspath(args.agent), os.path.abspath(args.testplugin)
    # Each loop takes at least its pause, so the load lasts the run at the least.
    iterations = args.minutes * 60 * 1000 // args.pause_ms
    plugins = [SINK] + ["soak-load-%d" % i for i in range(1, args.load_plugins + 1)]
    install(root, testplugin, SINK, sink_script(args.minutes))
    for name in plugins[1:]:
        install(root, testplugin, name, load_script(name, iterations, args.pause_ms))
    configure(root, plugins)

    env = dict(os.environ)
    env.pop("MALLOC_ARENA_MAX", None)
    cap = "the agent's own"
    if args.no_arena_cap:
        env["MALLOC_ARENA_MAX"] = str(8 * os.cpu_count())
        cap = "none (MALLOC_ARENA_MAX=%s, glibc's limit)" % env["MALLOC_ARENA_MAX"]
    with open(os.path.join(root, "log", "stderr.log"), "w") as stderr:
        agent_process = subprocess.Popen(
            [agent, "serve", "-c", os.path.join(root, "etc", "belmoric.conf")], cwd=root,
            stdin=subprocess.DEVNULL, stdout=stderr, stderr=stderr, env=env)
    print("soak: agent %d in %s, %d load plugins, arena cap: %s, %d minutes"
          % (agent_process.pid, root, args.load_plugins, cap, args.minutes), flush=True)
    print("%7s %9s %8s" % ("minute", "rss_mib", "threads"), flush=True)

    rss_at = {}
    start = time.monotonic()
    try:
        for minute in range(1, args.minutes + 1):
            time.sleep(max(0.0, start + minute * 60 - time.monotonic()))
            if agent_process.poll() is not None:
                print("soak: the agent ended with status %d at minute %d"
                      % (agent_process.returncode, minute), file=sys.stderr)
                return 1
            rss, threads = sample(agent_process.pid)
            rss_at[minute] = rss
            if minute % 5 == 0 or minute == 1:
                print("%7d %9.1f %8d" % (minute, rss, threads), flush=True)
    finally:
        if agent_process.poll() is None:
            agent_process.send_signal(signal.SIGTERM)
            try:
                agent_process.wait(timeout=120)
            except subprocess.TimeoutExpired:
                agent_process.kill()
                agent_process.wait()
        if not args.keep and not args.dir:
            shutil.rmtree(root, ignore_errors=True)

    summary = ", ".join("%d min %.1f MiB" % (m, rss_at[m]) for m in REPORT_MINUTES if m in rss_at)
    print("soak: rss %s" % summary, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
