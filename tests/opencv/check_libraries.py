#!/usr/bin/python3
"""Checks the shared libraries a program needs, as its ELF dynamic sections say, recursively.

  check_libraries.py [--allowed FILE] [--allow NAME ...] PROGRAM

Follows DT_NEEDED from the program through every library it names, resolving each name the way
the dynamic loader does for a plain start (the needing object's DT_RUNPATH, else the DT_RPATH of
it and of the program; then the loader's cache, `ldconfig -p`; then the default folders; a name
already loaded is not looked up again). Fails, printing the chain that brought the library in,
when:
  - a needed library is not found;
  - with --allowed, a library's name is not in FILE (one name a line; '#' starts a comment) nor
    given with --allow (the sanitizer build adds its runtimes so);
  - OpenCV's codec module is there twice: the project's build (libdetector_opencv_imgcodecs.so)
    and Debian's (libopencv_imgcodecs.so.*) in one process.
"""

import argparse
import os
import re
import subprocess
import sys

DEFAULT_DIRS = ["/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64", "/usr/lib64",
                "/lib", "/usr/lib"]
PROJECT_CODECS = "libdetector_opencv_imgcodecs.so"
DEBIAN_CODECS = re.compile(r"^libopencv_imgcodecs\.so(\.|$)")


def dynamic_section(path):
    """(needed names, runpath folders, rpath folders) of one ELF file, $ORIGIN expanded."""
    out = subprocess.run(["readelf", "-d", "-W", path], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    if out.returncode != 0:
        raise RuntimeError(f"readelf cannot read {path}: {out.stderr.strip()}")
    origin = os.path.dirname(os.path.realpath(path))
    needed, runpath, rpath = [], [], []
    for line in out.stdout.splitlines():
        m = re.search(r"\((NEEDED|RUNPATH|RPATH)\)\s+\S+.*?\[(.*)\]", line)
        if not m:
            continue
        if m.group(1) == "NEEDED":
            needed.append(m.group(2))
        else:
            dirs = [d.replace("$ORIGIN", origin).replace("${ORIGIN}", origin)
                    for d in m.group(2).split(":") if d]
            (runpath if m.group(1) == "RUNPATH" else rpath).extend(dirs)
    return needed, runpath, rpath


def loader_cache():
    """Library name -> path for this machine's architecture, from `ldconfig -p`."""
    out = subprocess.run(["ldconfig", "-p"], stdout=subprocess.PIPE, text=True, check=True)
    cache = {}
    for line in out.stdout.splitlines():
        m = re.match(r"\s*(\S+) \(([^)]*)\) => (\S+)", line)
        if m and "x86-64" in m.group(2) and m.group(1) not in cache:
            cache[m.group(1)] = m.group(3)
    return cache


def closure(program):
    """Every needed library: name -> (path or None, the chain of names that needs it)."""
    cache = loader_cache()
    _, _, program_rpath = dynamic_section(program)
    found = {}
    queue = [(program, [os.path.basename(program)])]
    while queue:
        path, chain = queue.pop(0)
        needed, runpath, rpath = dynamic_section(path)
        search = runpath if runpath else rpath + program_rpath
        for name in needed:
            if name in found:
                continue
            candidates = [os.path.join(d, name) for d in search]
            if name in cache:
                candidates.append(cache[name])
            candidates += [os.path.join(d, name) for d in DEFAULT_DIRS]
            hit = next((c for c in candidates if os.path.isfile(c)), None)
            found[name] = (hit, chain + [name])
            if hit:
                queue.append((hit, chain + [name]))
    return found


def read_allowed(path):
    with open(path) as f:
        return {line.split("#", 1)[0].strip() for line in f} - {""}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("program")
    parser.add_argument("--allowed", help="file of allowed library names")
    parser.add_argument("--allow", action="append", default=[],
                        help="one more allowed library name (repeatable)")
    args = parser.parse_args(argv)
    libraries = closure(args.program)
    problems = []
    for name, (path, chain) in sorted(libraries.items()):
        if path is None:
            problems.append(f"{name} is not found (needed through {' -> '.join(chain)})")
    if args.allowed:
        allowed = read_allowed(args.allowed) | set(args.allow)
        for name, (_, chain) in sorted(libraries.items()):
            if name not in allowed:
                problems.append(f"{name} is not in {args.allowed} (needed through "
                                f"{' -> '.join(chain)})")
    debian = [n for n in libraries if DEBIAN_CODECS.match(n)]
    if PROJECT_CODECS in libraries and debian:
        problems.append(f"two copies of OpenCV's codec module in one process: {PROJECT_CODECS} "
                        f"(through {' -> '.join(libraries[PROJECT_CODECS][1])}) and {debian[0]} "
                        f"(through {' -> '.join(libraries[debian[0]][1])})")
    print(f"{args.program}: {len(libraries)} libraries")
    for problem in problems:
        print("  " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
