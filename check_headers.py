#!/usr/bin/env python3
"""check_headers.py BUILD_DIR: compiles every tracked header under src/ on its own, in parallel.

The test and fuzz builds compile files in batches behind a precompiled header, so a header that
forgets an include still builds there. Each header here is compiled alone, with the flags of the
target whose folder holds it and without the precompiled header; any that fails is printed with
the compiler's first lines and the run exits 1.
"""
import concurrent.futures
import json
import os
import shlex
import subprocess
import sys
import tempfile

root = os.path.dirname(os.path.abspath(__file__))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build", "test"))
src = os.path.join(root, "src")


def target_folder(entry):
    """The source folder of the target that an entry of compile_commands.json compiles for."""
    path = entry["file"]
    if path.startswith(build + os.sep) and "/CMakeFiles/" in path:
        return os.path.join(root, os.path.relpath(path.split("/CMakeFiles/")[0], build))
    return os.path.dirname(path)


def header_flags(arguments):
    """The compiler and its flags without the output, the input and the precompiled header."""
    kept = []
    skip = False
    for argument in arguments:
        if skip:
            skip = False
            continue
        if argument in ("-o", "-c", "-include", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if argument in ("-Winvalid-pch", "-MD", "-MMD") or argument.startswith("-fsanitize"):
            continue
        kept.append(argument)
    return kept


def main():
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)
    # Each folder's targets, the test targets first for a header under tests/.
    flags = {}
    for entry in entries:
        arguments = entry.get("arguments") or shlex.split(entry["command"])
        kept = header_flags(arguments)
        known = flags.setdefault(target_folder(entry), [])
        if kept not in known:
            known.append(kept)
    headers = subprocess.run(["git", "-C", root, "ls-files", "-z", "src/*.hpp"], check=True,
                             capture_output=True).stdout.decode().split("\0")
    headers = [h for h in headers if h and not h.endswith("_macos.hpp")]

    def flags_for(header):
        folder = os.path.dirname(os.path.join(root, header))
        while folder.startswith(src):
            if folder in flags:
                tests_first = "/tests/" in header
                return sorted(flags[folder], key=lambda f: ("test" in " ".join(f)) != tests_first)
            folder = os.path.dirname(folder)
        return []

    with tempfile.TemporaryDirectory() as scratch:
        def check(header):
            commands = flags_for(header)
            if not commands:
                return header, "no target compiles a file in this header's folder"
            unit = os.path.join(scratch, header.replace("/", "_") + ".cpp")
            with open(unit, "w") as f:
                f.write('#include "%s"\n' % os.path.join(root, header))
            # A header is sound when the flags of one target that may include it are enough.
            first_error = None
            for command in commands:
                done = subprocess.run(command + ["-fsyntax-only", unit], capture_output=True,
                                      text=True)
                if done.returncode == 0:
                    return header, None
                first_error = first_error or "\n".join(done.stderr.splitlines()[:12])
            return header, first_error

        with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
            failed = [(h, e) for h, e in pool.map(check, headers) if e is not None]
    for header, error in failed:
        print(f"{header} does not compile on its own:\n{error}\n")
    print(f"check_headers: {len(headers) - len(failed)} of {len(headers)} headers compile on their own")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
