#!/usr/bin/env python3
"""Checks the lock annotations with clang's thread-safety analysis, without a second build.

Takes the library sources under the given directories from a configured tree's
compile_commands.json, keeps their include paths and definitions, and runs clang with
-fsyntax-only and -Wthread-safety as an error over them, in parallel. The tree is built with GCC:
its precompiled header is GCC's, so clang gets one of its own from the same header list, and the
GCC warning options are left out (clang checks the thread safety only).

Most of what clang spends on a source goes to the headers it includes and the templates they
instantiate, much the same for every source of a library; so a library's unity batch is checked
as the build compiles it, in one clang run. A batch of a test program is not checked as a whole:
its sources other than the tests are, one by one.

It first proves that the check can fail: clang's -verify must find in
internal/base/testdata/thread_safety/refused_accesses.cc each thread-safety error it expects there
and no other.
"""

import argparse
import concurrent.futures
import json
import os
import re
import resource
import shlex
import subprocess
import sys
import tempfile
import time

CHECK_FLAGS = ["-fsyntax-only", "-Wno-everything", "-Wthread-safety", "-Werror=thread-safety"]
REFUSALS = "internal/base/testdata/thread_safety/refused_accesses.cc"
# Each expected error must be raised, and no other error; the notes beside them are not checked.
VERIFY_FLAGS = ["-Xclang", "-verify", "-Xclang", "-verify-ignore-unexpected=note"]


def command_of(entry):
    if "arguments" in entry:
        return list(entry["arguments"])
    return shlex.split(entry["command"])


def is_gcc_pch(header):
    return header.endswith("cmake_pch.hxx")


def clang_flags(args):
    """The entry's include paths, definitions, language level and forced includes."""
    kept = []
    i = 1
    while i < len(args):
        arg = args[i]
        if arg in ("-D", "-U"):
            kept.append(arg + args[i + 1])
            i += 2
            continue
        if arg in ("-isystem", "-iquote", "-idirafter", "-I", "-include"):
            kept += args[i : i + 2]
            i += 2
            continue
        if arg == "-o":
            i += 2
            continue
        if arg.startswith(("-I", "-D", "-U", "-std=")) or arg == "-pthread":
            kept.append(arg)
        i += 1
    return kept


def is_definition(flag):
    return flag.startswith(("-D", "-U"))


def pch_key(flags):
    """The clang PCH that a source shares: one per header list and language level."""
    level = tuple(f for f in flags if f.startswith("-std=") or f == "-pthread")
    return (gcc_pch_of(flags),) + level


def gcc_pch_of(flags):
    for i, flag in enumerate(flags[:-1]):
        if flag == "-include" and is_gcc_pch(flags[i + 1]):
            return flags[i + 1]
    return None


def without_gcc_pch(flags):
    out = []
    i = 0
    while i < len(flags):
        if flags[i] == "-include" and is_gcc_pch(flags[i + 1]):
            i += 2
            continue
        out.append(flags[i])
        i += 1
    return out


UNITY_INCLUDE = re.compile(r'^#include "(.*)"$', re.MULTILINE)


def sources_of(path):
    """The sources a compile step compiles: those a unity batch includes, or the file itself."""
    if not re.search(r"/Unity/unity_\d+_cxx\.cxx$", path):
        return [path]
    with open(path) as f:
        return [os.path.realpath(p) for p in UNITY_INCLUDE.findall(f.read())]


def run(command, cwd):
    done = subprocess.run(command, cwd=cwd, capture_output=True, text=True)
    return done.returncode, done.stderr


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--clang", default="clang++-19")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("dirs", nargs="+", help="source directories, relative to the source dir")
    options = parser.parse_args()
    started = time.monotonic()

    source_dir = os.path.realpath(options.source_dir)
    with open(os.path.join(options.build_dir, "compile_commands.json")) as f:
        entries = json.load(f)

    base_dir = os.path.join(source_dir, "internal", "base") + os.sep
    roots = [os.path.join(source_dir, d.rstrip("/")) + os.sep for d in options.dirs]
    # What each clang run compiles: (file, directory, flags, the sources it stands for).
    units = []
    template = None
    for entry in entries:
        flags = clang_flags(command_of(entry))
        path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
        sources = sources_of(path)
        of_tests = any(source.endswith("_test.cc") for source in sources)
        # The refusals need base's include paths; a library's flags share the libraries' PCH.
        if template is None and not of_tests and any(s.startswith(base_dir) for s in sources):
            template = (entry["directory"], flags)
        if not any(source.startswith(root) for root in roots for source in sources):
            continue
        if not of_tests:
            units.append((path, entry["directory"], flags, sources))
            continue
        for source in sources:
            if source.endswith("_test.cc") or not any(source.startswith(r) for r in roots):
                continue
            units.append((source, entry["directory"], flags, [source]))
    if template is None or not units:
        print("thread-safety: no sources found under", " ".join(options.dirs), file=sys.stderr)
        return 1

    failures = []
    refusals = os.path.join(source_dir, REFUSALS)
    with open(refusals) as f:
        expected = len(re.findall(r"// expected-error", f.read()))
    with tempfile.TemporaryDirectory() as scratch, concurrent.futures.ThreadPoolExecutor(
        options.jobs
    ) as pool:
        # GCC's precompiled header is of no use to clang: each header list gets a clang one,
        # which saves most of each file's parsing. The list holds standard and third-party
        # headers only, so the templates it instantiates are done once in the PCH and none of
        # this tree's code is left unchecked by it. The libraries' definitions differ only in
        # what configures their own code and the libraries outside the list: the PCH is built
        # with the definitions they all have, and clang refuses a source whose definitions
        # contradict it.
        shared = {}
        for directory, flags in [template] + [(d, f) for _, d, f, _ in units]:
            if gcc_pch_of(flags) is None:
                continue
            definitions = [f for f in flags if is_definition(f)]
            first = shared.setdefault(pch_key(flags), (directory, flags, definitions))
            first[2][:] = [d for d in first[2] if d in definitions]
        pchs = {}
        for key, (directory, flags, definitions) in shared.items():
            pch = os.path.join(scratch, f"prefix{len(pchs)}.pch")
            command = [options.clang] + [f for f in without_gcc_pch(flags) if not is_definition(f)]
            command += definitions + ["-fpch-instantiate-templates", "-x", "c++-header"]
            command += [gcc_pch_of(flags), "-o", pch]
            pchs[key] = (pch, pool.submit(run, command, directory))
        for context, (pch, future) in pchs.items():
            code, stderr = future.result()
            if code != 0:
                print(f"thread-safety: cannot build {pch}:\n{stderr}", file=sys.stderr)
                return 1

        def check(directory, flags, path, extra=()):
            pch = pchs.get(pch_key(flags))
            if pch:
                flags = ["-include-pch", pch[0]] + without_gcc_pch(flags)
            return run([options.clang] + flags + CHECK_FLAGS + list(extra) + [path], directory)

        verified = pool.submit(check, *template, refusals, VERIFY_FLAGS)
        checked = [(sources, pool.submit(check, d, f, path)) for path, d, f, sources in units]

        code, stderr = verified.result()
        confirmed = expected if code == 0 else 0
        if not confirmed:
            failures.append(f"{REFUSALS} must raise the errors it expects and no other:\n{stderr}")
        for sources, future in checked:
            code, stderr = future.result()
            if code != 0:
                names = " ".join(os.path.relpath(source, source_dir) for source in sources)
                failures.append(f"{names}:\n{stderr}")

    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    for failure in failures:
        print(failure, file=sys.stderr)
    print(
        f"thread-safety: {sum(len(sources) for sources, _ in checked)} sources checked in "
        f"{len(checked)} clang runs, {usage.ru_utime + usage.ru_stime:.1f} s of compiler CPU "
        f"time, {time.monotonic() - started:.1f} s in all, "
        f"{confirmed} refusals confirmed, {len(failures)} problems"
    )
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
