#!/usr/bin/env python3
"""Writes fuzz/sources.cmake: for each library that a fuzz target links, the source files the
linker takes from it, so that the fuzz build compiles only those.

Run after `NORVO_FUZZ_FILES=1 ./build.sh fuzz`, which builds every library's every file, one
object a file, in build/fuzz-files:  fuzz/needed_sources.py [build/fuzz-files]

It links each fuzz target again with lld's --why-extract and keeps the archive members that
were taken. A file the list lacks shows as an undefined symbol when the fuzz build links, the
sign to write the list again; a file it names that no target needs any more is only compiled
for nothing.
"""
import collections
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ARCHIVE = re.compile(r"^(?P<archive>.*/libnorvo_(?P<lib>[A-Za-z0-9_]+)\.a)\((?P<member>[^)]+)\)$")


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build/fuzz-files"))
    with open(os.path.join(build, "compile_commands.json")) as f:
        commands = json.load(f)
    # Each library's objects: (its binary folder, member name) -> the sources that make it.
    objects = collections.defaultdict(list)
    for c in commands:
        m = re.match(r"^(?P<dir>.*)/CMakeFiles/norvo_(?P<lib>[A-Za-z0-9_]+)\.dir/(?P<obj>.+)$", output_of(c))
        if m:
            objects[(m["lib"], os.path.basename(m["obj"]))].append(os.path.realpath(c["file"]))
    bin_dir = os.path.join(build, "bin")
    targets = sorted(t for t in os.listdir(bin_dir) if t.startswith("fuzz_"))
    if not targets:
        sys.exit(f"needed_sources.py: no fuzz target in {bin_dir}")
    needed = collections.defaultdict(set)
    linked = set()
    with tempfile.TemporaryDirectory() as tmp:
        for target in targets:
            link = subprocess.run(["ninja", "-C", build, "-t", "commands", f"bin/{target}"],
                                  check=True, capture_output=True, text=True).stdout.splitlines()[-1]
            why = os.path.join(tmp, f"{target}.tsv")
            step = next(part for part in link.split("&&") if f" -o bin/{target} " in part)
            argv = shlex.split(step)
            argv[argv.index("-o") + 1] = os.path.join(tmp, target)
            argv.append(f"-Wl,--why-extract={why}")
            subprocess.run(argv, check=True, cwd=build)
            linked.update(re.findall(r"libnorvo_([A-Za-z0-9_]+)\.a", link))
            with open(why) as f:
                for line in f.read().splitlines()[1:]:
                    m = ARCHIVE.match(line.split("\t")[1])
                    if not m:
                        continue
                    sources = objects.get((m["lib"], m["member"]))
                    if not sources:
                        sys.exit(f"needed_sources.py: no source makes {m['member']} of norvo_{m['lib']}")
                    needed[m["lib"]].update(sources)
    lines = [
        "# The sources of each library that a fuzz target links, written by fuzz/needed_sources.py:",
        "# the fuzz build compiles only these. Relative to the library's folder.",
    ]
    for lib in sorted(linked):
        folder = lib_folder(commands, lib)
        # A generated file, in the build, is always compiled.
        files = sorted(os.path.relpath(s, folder) for s in needed[lib] if s.startswith(ROOT + "/src/"))
        # An empty list stays set: the library links but the linker takes nothing from it.
        body = "".join(f"\n    {f}" for f in files) if files else ' ""'
        lines.append(f"set(norvo_fuzz_sources_{lib}{body})")
    with open(os.path.join(ROOT, "fuzz/sources.cmake"), "w") as f:
        f.write("\n".join(lines) + "\n")
    print(f"fuzz/sources.cmake: {sum(len(v) for v in needed.values())} files of {len(linked)} libraries")


def output_of(command):
    """The object a compile command writes, relative to the build."""
    return command.get("output") or re.search(r" -o (\S+)", command["command"]).group(1)


def lib_folder(commands, lib):
    """The source folder of norvo_<lib>: the one its objects' binary folder mirrors."""
    for c in commands:
        m = re.match(rf"^(?P<dir>.*)/CMakeFiles/norvo_{lib}\.dir/", output_of(c))
        if m:
            return os.path.join(ROOT, m["dir"])
    sys.exit(f"needed_sources.py: no object of norvo_{lib} in the build")


if __name__ == "__main__":
    main()
