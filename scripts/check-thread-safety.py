#!/usr/bin/env python3
"""Checks the lock annotations with clang's thread-safety analysis, without a second build.

Takes every library source under the given directories from a configured tree's
compile_commands.json, keeps its include paths and definitions, and runs clang with -fsyntax-only
and -Wthread-safety as an error over each, in parallel. The tree is built with GCC: its
precompiled header is GCC's, so clang gets one of its own from the same header list, and the
GCC warning options are left out (clang checks the thread safety only).

It first proves that the check can fail: internal/base/testdata/thread_safety/refused_accesses.cc
must compile without a case and fail with a thread-safety error in each of its cases.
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

CHECK_FLAGS = ["-fsyntax-only", "-Wno-everything", "-Wthread-safety", "-Werror=thread-safety"]
REFUSALS = "internal/base/testdata/thread_safety/refused_accesses.cc"
THREAD_SAFETY_ERROR = re.compile(r"error: .*\[-Werror,-Wthread-safety")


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
        if arg in ("-isystem", "-iquote", "-idirafter", "-I", "-D", "-U", "-include"):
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


def macro_context(flags):
    """What a precompiled header depends on: the definitions and the language level."""
    return tuple(f for f in flags if f.startswith(("-D", "-U", "-std=")) or f == "-pthread")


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

    source_dir = os.path.realpath(options.source_dir)
    with open(os.path.join(options.build_dir, "compile_commands.json")) as f:
        entries = json.load(f)

    base_dir = os.path.join(source_dir, "internal", "base") + os.sep
    roots = [os.path.join(source_dir, d.rstrip("/")) + os.sep for d in options.dirs]
    selected = []
    template = None
    for entry in entries:
        path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
        flags = clang_flags(command_of(entry))
        if template is None and path.startswith(base_dir):
            template = (entry["directory"], flags)
        if path.endswith("_test.cc") or not any(path.startswith(root) for root in roots):
            continue
        selected.append((path, entry["directory"], flags))
    if template is None or not selected:
        print("thread-safety: no sources found under", " ".join(options.dirs), file=sys.stderr)
        return 1

    failures = []
    refusals = os.path.join(source_dir, REFUSALS)
    with open(refusals) as f:
        cases = re.findall(r"REFUSED_CASE == (\d+)\s*// (.*)", f.read())
    with tempfile.TemporaryDirectory() as scratch, concurrent.futures.ThreadPoolExecutor(
        options.jobs
    ) as pool:
        # GCC's precompiled header is of no use to clang: each set of definitions gets a clang
        # one, built from the same header list, which saves most of each file's parsing.
        pchs = {}
        for directory, flags in [template] + [(d, f) for _, d, f in selected]:
            context = macro_context(flags)
            header = gcc_pch_of(flags)
            if header is None or context in pchs:
                continue
            pch = os.path.join(scratch, f"prefix{len(pchs)}.pch")
            command = [options.clang] + without_gcc_pch(flags)
            command += ["-x", "c++-header", header, "-o", pch]
            pchs[context] = (pch, pool.submit(run, command, directory))
        for context, (pch, future) in pchs.items():
            code, stderr = future.result()
            if code != 0:
                print(f"thread-safety: cannot build {pch}:\n{stderr}", file=sys.stderr)
                return 1

        def check(directory, flags, path, extra=()):
            pch = pchs.get(macro_context(flags))
            if pch:
                flags = ["-include-pch", pch[0]] + without_gcc_pch(flags)
            return run([options.clang] + flags + CHECK_FLAGS + list(extra) + [path], directory)

        accepted = pool.submit(check, *template, refusals)
        refused = [
            (number, what, pool.submit(check, *template, refusals, [f"-DREFUSED_CASE={number}"]))
            for number, what in cases
        ]
        checked = [(path, pool.submit(check, d, f, path)) for path, d, f in selected]

        code, stderr = accepted.result()
        if code != 0:
            failures.append(f"{REFUSALS} without a case must compile:\n{stderr}")
        for number, what, future in refused:
            code, stderr = future.result()
            if code == 0 or not THREAD_SAFETY_ERROR.search(stderr):
                failures.append(
                    f"{REFUSALS} case {number} ({what}) must fail with a thread-safety "
                    f"error:\n{stderr}"
                )
        for path, future in checked:
            code, stderr = future.result()
            if code != 0:
                failures.append(f"{os.path.relpath(path, source_dir)}:\n{stderr}")

    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    for failure in failures:
        print(failure, file=sys.stderr)
    print(
        f"thread-safety: {len(checked)} sources checked in "
        f"{usage.ru_utime + usage.ru_stime:.1f} s of compiler CPU time, "
        f"{len(cases)} refusals confirmed, {len(failures)} problems"
    )
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
