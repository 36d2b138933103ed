#!/usr/bin/env python3
"""Builds murvo-server with AddressSanitizer on the code its shutdown runs
through, cheaply enough for every test run on two cores.

Only that code is compiled again, with -fsanitize=address, in a build folder
of its own (build-asan/, ccache shared): the modules below whole, and of the
handlers only the sources of the channel rounds, the desktop viewers and the
event stream. The server is then linked the way that folder links it, from
those objects and the plain build's objects and archives of everything else.
The sanitizer's allocator takes every allocation and every free of the
process, so memory freed anywhere is caught when the sanitized code touches
it again.

  scripts/check/asan-server.py [PLAIN_BUILD [ASAN_BUILD]]

Prints the path of the sanitized binary as its last line. The plain build
must be built already (scripts/build). MURVO_JOBS sets the compile jobs.
"""
import os
import re
import shlex
import subprocess
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
# Whole modules: the server's start-up and shutdown order, contexts and task
# groups, the HTTP server and its websockets, the event hub and the activity
# writer that drains it, child processes, the desktop takeovers and the
# podman sessions behind a viewer's stream.
WHOLE = ["cmd/server", "pkg/base", "pkg/web", "pkg/logger", "pkg/proc", "internal/events", "internal/activity",
         "internal/desktop", "internal/fleet/podman"]
# Of a large module, the sources on the shutdown's paths (with whatever else
# shares their compile unit in a batched build).
PARTS = {"internal/handlers": ["api.cpp", "agent_turn.cpp", "channel_rounds.cpp", "channels.cpp", "desktop.cpp",
                               "desktop_vnc.cpp", "events.cpp"]}
# -O1 as sanitizer builds usually are: it keeps every load and store the
# sanitizer checks and compiles in about three quarters of -O2's time; line
# tables (-g1) are enough for the report's stack. (CMake's RelWithDebInfo
# level, which the toolchain turns into -g1, is replaced, not followed.)
OPT = "-O1 -g -DNDEBUG"
FLAGS = ("-fsanitize=address -fno-omit-frame-pointer "
         # The sanitizer makes GCC warn of bounds in library headers, which
         # are not this build's question.
         "-Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread -Wno-maybe-uninitialized")


def fail(msg):
    sys.exit("asan-server: " + msg)


def archive(module):
    name = re.sub(r"^(pkg|internal)/", "", module).replace("/", "_").replace("-", "_")
    return f"{module}/libmurvo_{name}.a"


def ninja_inputs(build, target):
    """The object files ninja archives into target."""
    out = subprocess.run(["ninja", "-C", build, "-t", "query", target], capture_output=True, text=True, check=True)
    inputs, section = [], ""
    for line in out.stdout.splitlines():
        if line.strip().startswith(("input:", "outputs:")):
            section = line.strip().split(":")[0]
        elif section == "input" and line.strip().endswith(".o"):
            inputs.append(line.strip())
    return inputs


def sources(build, obj):
    """The source files compiled into one object: a batch's, or its own."""
    module, rest = obj.split("/CMakeFiles/", 1)
    if "/Unity/" in obj:
        # A batch names its sources relative to itself (cmake/batches.cmake).
        batch = os.path.join(build, module, "Unity", rest.split("/Unity/", 1)[1][:-2])
        with open(batch) as f:
            return {os.path.normpath(os.path.join(os.path.dirname(batch), m))
                    for m in re.findall(r'#include "([^"]+)"', f.read())}
    return {os.path.join(ROOT, module, rest.split(".dir/", 1)[1][:-2])}


def split(plain, asan, module, wanted):
    """The sanitized objects to build and the plain objects to keep, so that
    each source of the module is in exactly one of them."""
    target = archive(module)
    mine = {o: sources(asan, o) for o in ninja_inputs(asan, target)}
    theirs = {o: sources(plain, o) for o in ninja_inputs(plain, target)}
    want = {os.path.join(ROOT, module, w) for w in wanted}
    while True:
        built = [o for o, s in mine.items() if s & want]
        covered = set().union(*(mine[o] for o in built))
        dropped = [o for o, s in theirs.items() if s & covered]
        grown = covered.union(*(theirs[o] for o in dropped))
        if grown == want:
            break
        want = grown
    kept = [o for o in theirs if o not in dropped]
    # Every source once: none missing from the link, none defined twice.
    ours = [src for o in built for src in mine[o]] + [src for o in kept for src in theirs[o]]
    everything = set().union(*theirs.values())
    if sorted(ours) != sorted(everything) or len(set(ours)) != len(ours):
        fail(f"{module}: the sanitized and plain objects do not split its sources")
    return built, kept


def main():
    plain = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.environ.get("MURVO_BUILD_DIR", ROOT + "/build"))
    asan = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else
                           os.environ.get("MURVO_ASAN_BUILD_DIR", ROOT + "/build-asan"))
    jobs = os.environ.get("MURVO_JOBS") or str(len(os.sched_getaffinity(0)))
    if not os.path.exists(os.path.join(plain, "build.ninja")):
        fail(f"no plain build in {plain} (run scripts/build)")
    with open(os.path.join(plain, "CMakeCache.txt")) as f:
        home = re.search(r"^CMAKE_HOME_DIRECTORY:INTERNAL=(.*)$", f.read(), re.M)
    if not home or os.path.realpath(home.group(1)) != os.path.realpath(ROOT):
        fail(f"{plain} is the build of another source folder")
    cache = os.path.join(asan, "CMakeCache.txt")
    configured = os.path.exists(os.path.join(asan, "build.ninja")) and os.path.exists(cache)
    if configured:
        # A folder configured with other flags (an earlier version of this
        # script) is configured again, so that its objects are rebuilt.
        with open(cache) as f:
            configured = re.search(r"^CMAKE_CXX_FLAGS_RELWITHDEBINFO:[A-Z]*=(.*)$", f.read(), re.M)
            configured = bool(configured) and configured.group(1) == OPT
    if not configured:
        # Batched units: on few cores they take about a third less processor
        # time. A static library here waits for no other library to be
        # archived, so what is named below is built without the rest.
        subprocess.run(["cmake", "-S", ROOT, "-B", asan, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                        "-DMURVO_UNITY_BUILD=ON", "-DCMAKE_OPTIMIZE_DEPENDENCIES=ON", "-DCMAKE_CXX_FLAGS=" + FLAGS,
                        "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=" + OPT,
                        "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address",
                        "-DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=address"], check=True, stdout=subprocess.DEVNULL)
    # Configures again first when a folder gained or lost sources.
    subprocess.run(["ninja", "-C", asan, "build.ninja"], check=True, stdout=sys.stderr)

    out = subprocess.run(["ninja", "-C", asan, "-t", "commands", "murvo-server"], capture_output=True, text=True,
                         check=True).stdout.splitlines()[-1]
    words = shlex.split(out)
    targets, mixed = [], {}
    for m in WHOLE:
        if archive(m) not in words:
            fail(f"the server's link names no {archive(m)}")
        targets.append(archive(m))
    for m, wanted in PARTS.items():
        if archive(m) not in words:
            fail(f"the server's link names no {archive(m)}")
        built, kept = split(plain, asan, m, wanted)
        targets += built
        mixed[archive(m)] = (built, kept)
    own = [w for w in words if "/murvo-server.dir/" in w and w.endswith(".o")]
    targets += own
    subprocess.run(["ninja", "-C", asan, "-j", jobs] + targets, check=True, stdout=sys.stderr)

    for a, (built, kept) in mixed.items():
        path = os.path.join(asan, a[:-2] + "_mixed.a")
        if os.path.exists(path):
            os.remove(path)
        subprocess.run(["ar", "qcs", path] + [os.path.join(asan, o) for o in built] +
                       [os.path.join(plain, o) for o in kept], check=True)
    link = []
    for w in words:
        if w in mixed:
            w = os.path.join(asan, w[:-2] + "_mixed.a")
        elif w.endswith(".a") and not os.path.isabs(w) and w not in WHOLE_ARCHIVES:
            if not os.path.exists(os.path.join(plain, w)):
                fail(f"the plain build has no {w}")
            w = os.path.join(plain, w)
        link.append(w)
    subprocess.run(" ".join(shlex.quote(w) if w not in (":", "&&") else w for w in link), shell=True, cwd=asan,
                   check=True, stdout=sys.stderr)
    # The server looks for its loadable modules (the PDF reader, the
    # PostgreSQL driver) beside itself first: the plain ones serve.
    for mod in ("murvo-pdf.so", "murvo-pg.so"):
        src, dst = os.path.join(plain, "cmd/server", mod), os.path.join(asan, "cmd/server", mod)
        if os.path.exists(src):
            if os.path.lexists(dst):
                os.remove(dst)
            os.symlink(src, dst)
    print(os.path.join(asan, "cmd/server/murvo-server"))


WHOLE_ARCHIVES = {archive(m) for m in WHOLE}

if __name__ == "__main__":
    main()
