#!/usr/bin/env python3
"""Builds the plugin repository that `make run` serves, with the fixture tool of tests/fixtures.

usage: dev-repo.py VAR TESTPLUGIN

Makes, below VAR, a signing key pair (dev-keys/) and a certificate authority with a server
certificate for 127.0.0.1 (dev-tls/), each once, and the repository (dev-repo/) every time: three
packaged test plugins whose entrypoint puts its steps beside itself and becomes TESTPLUGIN under
its own path. "dev-web" requires the capability of "dev-store"; both start with the agent, and
"dev-tool" is installed but started only on demand. The same inputs give the same packages, so a
second run finds the installed versions current.
"""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "fixtures"))
import repo_tool  # noqa: E402

VERSION = "1.0.0"


def entrypoint(testplugin, name):
    steps = "register name=%s\nready\n" % name
    return ("#!/bin/bash\ncat > \"${0%%/*}/testplugin.script\" <<'STEPS'\n%sSTEPS\n"
            "exec -a \"$0\" %s\n" % (steps, json.dumps(testplugin)))


def main():
    var, testplugin = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    keys, tls = os.path.join(var, "dev-keys"), os.path.join(var, "dev-tls")
    if not os.path.exists(os.path.join(keys, "repo_key.pub.b64")):
        repo_tool.make_keys(keys)
    if not os.path.exists(os.path.join(tls, "server.key")):
        repo_tool.make_cert(tls, [])
    plugins = [
        {"name": "dev-store", "provides": ["dev-storage"]},
        {"name": "dev-web", "requires": ["dev-storage"]},
        {"name": "dev-tool", "start_mode": "on-demand"},
    ]
    for plugin in plugins:
        plugin.update(version=VERSION, script=entrypoint(testplugin, plugin["name"]))
    repo_tool.build_repo({"out": os.path.join(var, "dev-repo"),
                          "key": os.path.join(keys, "repo_key.pem"), "plugins": plugins})


if __name__ == "__main__":
    main()
