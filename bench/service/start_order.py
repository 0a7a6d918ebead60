#!/usr/bin/env python3
"""Writes cmake/start_order.ld: the functions that `norvo run` calls from its start until it idles
with its TLS link up, in the order first called, which the release link places together.

Run after `./build.sh bench service_bench`:  bench/service/start_order.py [build/bench]

It links a copy of the program with every function on a page of its own, runs service_bench with
that copy in place of the program (the real one is put back after), and records each page of
text the idle run first touches: the program's text starts inaccessible, and a preloaded
handler notes each fault's address before it opens the page again. The list is only a layout:
a name that no longer exists is skipped by the linker, and a new function that start-up calls
is merely placed with the rest until the list is written again.
"""
import bisect
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Records the first touch of each page of the program's text, in the run that has a TLS link
# (the one given --ca-file), as 8-byte file offsets in $START_ORDER_OUT/faults.<pid>.
SHIM = r"""
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
static unsigned long text_a, text_b, text_off;
static int out_fd = -1;
static void on_segv(int sig, siginfo_t* si, void* uc) {
    (void)uc;
    unsigned long a = (unsigned long)si->si_addr;
    if (a >= text_a && a < text_b) {
        unsigned long rec = a - text_a + text_off;
        (void)!write(out_fd, &rec, sizeof rec);
        mprotect((void*)(a & ~4095UL), 4096, PROT_READ | PROT_EXEC);
        return;
    }
    signal(sig, SIG_DFL);
}
__attribute__((constructor)) static void arm(void) {
    char const* out = getenv("START_ORDER_OUT");
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (out == NULL || n <= 0) return;
    exe[n] = 0;
    char buf[8192];
    FILE* c = fopen("/proc/self/cmdline", "r");
    size_t k = c ? fread(buf, 1, sizeof buf - 1, c) : 0;
    if (c) fclose(c);
    buf[k] = 0;
    int tls = 0;
    for (size_t i = 0; i < k; i += strlen(buf + i) + 1) tls |= strcmp(buf + i, "--ca-file") == 0;
    if (!tls) return;
    FILE* f = fopen("/proc/self/maps", "r");
    if (!f) return;
    char line[8192];
    while (fgets(line, sizeof line, f)) {
        unsigned long a, b, off, ino;
        char perm[8], dev[16], path[4096] = "";
        if (sscanf(line, "%lx-%lx %7s %lx %15s %lu %4095s", &a, &b, perm, &off, dev, &ino, path) < 6)
            continue;
        if (strcmp(path, exe) == 0 && perm[2] == 'x') { text_a = a; text_b = b; text_off = off; }
    }
    fclose(f);
    if (!text_a) return;
    char name[4200];
    snprintf(name, sizeof name, "%s/faults.%d", out, getpid());
    out_fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_segv;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigaction(SIGSEGV, &sa, NULL);
    mprotect((void*)text_a, text_b - text_a, PROT_NONE);
}
"""

# Every function on a page of its own, so that each first call is a fault of its own.
SPREAD = """SECTIONS
{
  .text.spread : SUBALIGN(4096)
  {
    *(.text.unlikely .text.*_unlikely .text.unlikely.*)
    *(.text.exit .text.exit.*)
    *(.text.startup .text.startup.*)
    *(.text.hot .text.hot.*)
    *(.text .text.*)
  }
}
INSERT BEFORE .text;
"""

# Clones that link-time optimisation numbers anew in each build match by their kind alone.
CLONE = re.compile(r"\.(lto_priv|constprop|isra|part)\.\d+$")


def link_spread(build, tmp):
    commands = subprocess.run(["ninja", "-C", build, "-t", "commands", "bin/norvo"], check=True,
                              capture_output=True, text=True).stdout.splitlines()
    command = commands[-1].removeprefix(": && ").removesuffix(" && :")
    command = re.sub(r"-Wl,-T,\S*start_order\.ld", "", command)
    command = re.sub(r"-Wl,-Map,\S+", "", command)
    spread = os.path.join(tmp, "spread.ld")
    with open(spread, "w") as f:
        f.write(SPREAD)
    program = os.path.join(tmp, "norvo")
    link_map = os.path.join(tmp, "norvo.map")
    command = command.replace("-o bin/norvo",
                              f"-o {program} -Wl,-T,{spread} -Wl,-Map,{link_map}")
    subprocess.run(command, shell=True, check=True, cwd=build, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return program, link_map


def run_bench(build, tmp, program):
    shim = os.path.join(tmp, "touch.so")
    with open(os.path.join(tmp, "touch.c"), "w") as f:
        f.write(SHIM)
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", shim, os.path.join(tmp, "touch.c")],
                   check=True)
    real = os.path.join(build, "bin", "norvo")
    kept = os.path.join(tmp, "norvo.kept")
    shutil.move(real, kept)
    try:
        with open(real, "w") as f:
            f.write(f'#!/bin/sh\nSTART_ORDER_OUT={tmp} LD_PRELOAD={shim} exec {program} "$@"\n')
        os.chmod(real, 0o755)
        subprocess.run([os.path.join(build, "bin", "service_bench")], check=True,
                       stdout=subprocess.DEVNULL)
    finally:
        shutil.move(kept, real)
    touches = [n for n in os.listdir(tmp) if n.startswith("faults.")]
    if len(touches) != 1:
        sys.exit(f"expected one run with a TLS link, found {len(touches)}")
    data = open(os.path.join(tmp, touches[0]), "rb").read()
    return [int.from_bytes(data[i:i + 8], "little") for i in range(0, len(data), 8)]


def sections_touched(link_map, offsets):
    """The input sections of text that hold the offsets, in the offsets' order."""
    sections, pending = [], None
    with open(link_map) as f:
        for line in f:
            parts = line.split()
            if line.startswith(" .text"):
                if len(parts) >= 3 and parts[1].startswith("0x"):
                    sections.append((int(parts[1], 16), int(parts[2], 16), parts[0]))
                    pending = None
                else:
                    pending = parts[0]
            elif pending and parts and parts[0].startswith("0x") and len(parts) >= 2:
                sections.append((int(parts[0], 16), int(parts[1], 16), pending))
                pending = None
            else:
                pending = None
    sections.sort()
    starts = [s[0] for s in sections]
    # The text lies at the same address as its offset in the file (a position-independent
    # program, laid out from address 0), so a file offset is an address.
    names, seen = [], set()
    for o in offsets:
        i = bisect.bisect_right(starts, o) - 1
        if i >= 0 and o < sections[i][0] + max(sections[i][1], 1):
            name = sections[i][2]
            # A file's whole .text cannot be placed by name.
            if name != ".text" and name not in seen:
                seen.add(name)
                names.append(name)
    return names


def write_script(sections, out):
    lines = [
        "/* Written by bench/service/start_order.py: the functions `norvo run` calls from its",
        "   start until it idles with its link up, in the order first called, placed ahead of",
        "   the rest of the text. */",
        "SECTIONS", "{", "  .text.norvo_start :", "  {"]
    patterns = []
    for section in sections:
        pattern = CLONE.sub(lambda m: f".{m.group(1)}.*", section)
        if pattern not in patterns:
            patterns.append(pattern)
    lines += [f"    *({p})" for p in patterns]
    lines += ["  }", "}", "INSERT BEFORE .text;", ""]
    with open(out, "w") as f:
        f.write("\n".join(lines))
    return len(patterns)


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build/bench"))
    with tempfile.TemporaryDirectory(prefix="norvo-start-order-") as tmp:
        program, link_map = link_spread(build, tmp)
        offsets = run_bench(build, tmp, program)
        sections = sections_touched(link_map, offsets)
    out = os.path.join(ROOT, "cmake", "start_order.ld")
    count = write_script(sections, out)
    print(f"{len(offsets)} pages first touched, {len(sections)} sections, {count} entries: {out}")


if __name__ == "__main__":
    main()
