#!/usr/bin/env python3
"""Two releases of the game's files for the crash campaign.

    make_releases.py OUTDIR

writes OUTDIR/old and OUTDIR/new, each with java8-windows-x86-64.zip (a
runtime of a few hundred entries in nested folders) and Launcher.jar. The
new release adds, removes and changes entries (at the same size and at
another size), puts a folder where a file was (lib/x becomes lib/x/y) and a
file where a folder was (lib/d/ becomes lib/d); its Launcher.jar keeps most
of the old one's bytes, so that both files get patches when a release is
published with them. The same bytes every time.

The runtime's bin/java is a shell stand-in that appends one line to
$MIREVAULT_LAUNCH_RECORD naming its release and arguments, the launcher's
SHA-256 and the record of accepted releases ($MIREVAULT_LAUNCH_RECORDS) at
the launch: a launch costs no Java start-up, and the record says which
runtime was started how often, with which launcher, under which records.
"""
import io
import random
import sys
import zipfile
from pathlib import Path

ARCHIVE = "java8-windows-x86-64.zip"
LAUNCHER = "Launcher.jar"
STAMP = (2026, 1, 2, 3, 4, 6)

JAVA = """#!/bin/sh
# Stand-in runtime of release {release}: notes the launch and ends. The
# line also holds the SHA-256 of the launcher it was given (the last
# argument) and, when MIREVAULT_LAUNCH_RECORDS names it, the record of
# accepted releases as it stood at the launch.
if [ -n "$MIREVAULT_LAUNCH_RECORD" ]; then
    for jar; do :; done
    jar_sha=$(sha256sum < "$jar" 2>/dev/null | cut -c1-64)
    records=
    if [ -n "$MIREVAULT_LAUNCH_RECORDS" ]; then
        records=$(tr -d '\\n' < "$MIREVAULT_LAUNCH_RECORDS" 2>/dev/null)
    fi
    printf 'release {release}: %s\\tjar %s\\trecords %s\\n' "$*" "$jar_sha" "$records" >> "$MIREVAULT_LAUNCH_RECORD"
fi
exit 0
"""

FOLDERS = ["lib", "lib/security", "lib/ext", "lib/amd64/server", "conf", "conf/security/policy/limited",
           "conf/security/policy/unlimited", "legal/java.base", "legal/java.desktop", "legal/jdk.crypto",
           "include/linux", "jmods/deep/er/still"]


def payload(rng, size):
    # Half text, half noise: both compression paths (stored and deflated).
    if rng.random() < 0.5:
        words = b"runtime class module vault mire "
        return (words * (size // len(words) + 1))[:size]
    return rng.randbytes(size)


def old_files(rng):
    files = {"bin/java": (JAVA.format(release=1).encode(), 0o755),
             "release": (b"Runtime of the Mirevault game client, release 1.\n", 0o644),
             # Over 16 MiB: flushed while it is written, and more than the
             # unpacking ahead keeps waiting, so it reads on from the part.
             "lib/modules": (rng.randbytes(17 * 1024 * 1024), 0o644),
             "lib/x": (b"a file that the next release turns into a folder\n", 0o644),
             "lib/d/a": (b"inside a folder that becomes a file\n", 0o644),
             "lib/d/b": (rng.randbytes(3000), 0o644)}
    for i in range(240):
        folder = FOLDERS[i % len(FOLDERS)]
        mode = 0o755 if i % 17 == 0 else 0o644
        files[f"{folder}/file{i:03}.dat"] = (payload(rng, rng.randint(40, 6000)), mode)
    return files


def new_files(rng, old):
    files = dict(old)
    names = sorted(n for n in old if n.split("/")[-1].startswith("file"))
    rng.shuffle(names)
    removed, same_size, resized = names[:10], names[10:40], names[40:70]
    for name in removed:
        del files[name]
    for name in same_size:
        data, mode = files[name]
        files[name] = (bytes(b ^ 0x5A for b in data), mode)
    for name in resized:
        data, mode = files[name]
        files[name] = (payload(rng, len(data) + rng.choice([-31, 17, 900])), mode)
    for i in range(15):
        files[f"lib/added/deep{i % 3}/new{i:02}.dat"] = (payload(rng, rng.randint(40, 5000)), 0o644)
    files["bin/java"] = (JAVA.format(release=2).encode(), 0o755)
    files["release"] = (b"Runtime of the Mirevault game client, release 2.\n", 0o644)
    # Longer, and mostly the old bytes, so a patch can still be made for it.
    modules = old["lib/modules"][0]
    files["lib/modules"] = (modules[:8 << 20] + rng.randbytes(300 * 1024) + modules[8 << 20:], 0o644)
    del files["lib/x"], files["lib/d/a"], files["lib/d/b"]
    files["lib/x/y"] = (b"where a file stood before\n", 0o644)
    files["lib/x/z/w"] = (rng.randbytes(2000), 0o644)
    files["lib/d"] = (b"a file where a folder stood before\n", 0o644)
    return files


def folders_of(files):
    found = set()
    for name in files:
        parts = name.split("/")[:-1]
        for i in range(1, len(parts) + 1):
            found.add("/".join(parts[:i]))
    return sorted(found)


def write_zip(path, files, rng):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        # Folder entries for some folders only, as archivers differ there.
        for folder in folders_of(files):
            if rng.random() < 0.6:
                info = zipfile.ZipInfo(folder + "/", STAMP)
                info.create_system = 3
                info.external_attr = (0o40755 << 16) | 0x10
                archive.writestr(info, b"")
        for name in sorted(files):
            data, mode = files[name]
            info = zipfile.ZipInfo(name, STAMP)
            info.create_system = 3
            info.external_attr = (0o100000 | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED if rng.random() < 0.7 else zipfile.ZIP_STORED
            archive.writestr(info, data)
    path.write_bytes(buffer.getvalue())


def make_releases(out):
    out = Path(out)
    rng = random.Random(20260102)
    old = old_files(rng)
    new = new_files(rng, old)
    launcher = None
    for name, files in (("old", old), ("new", new)):
        folder = out / name
        folder.mkdir(parents=True, exist_ok=True)
        write_zip(folder / ARCHIVE, files, rng)
        if launcher is None:
            launcher = b"PK\x03\x04" + rng.randbytes(40 * 1024 - 4)
        else:
            # Most of the old launcher kept, in other places: a patch from it
            # is small (scripts/make-patches makes one).
            launcher = launcher[:12 * 1024] + rng.randbytes(8 * 1024) + launcher[16 * 1024:] + launcher[:4 * 1024]
        (folder / LAUNCHER).write_bytes(launcher)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: make_releases.py OUTDIR")
    make_releases(sys.argv[1])
