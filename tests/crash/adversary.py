"""The crash campaign's adversary: another program of the player's, stopping
nothing but acting while the loader stands still.

At a stop of the loader (right before its k-th file operation of a kind,
through the fault shim's `stop` action, or at a time) it does one hostile
act in the work folder:

- part: renames a file of its own over the `.part` of a file the loader
  fetches or copies (a valid ZIP over the runtime archive's, a JAR over the
  launcher's, a script over the loader's own);
- staged: renames a file of its own (a script) over a file staged in the
  runtime's `.staging` folder;
- staging-link, ahead-link, subfolder-link: swaps the runtime's `.staging`
  folder, its `.ahead` folder or a folder of the unpacked runtime (`bin`,
  `lib`) in one step for a link to a copy of it outside the work folder,
  one file of the copy replaced by a script of its own; where the folder is
  not there yet, a link to a folder of its own is planted at its name.

Everything of its own carries MARKER: whatever the loader installs or
starts of it is found by that. The outside folder is what the loader must
leave as it was.
"""
import ctypes
import os
import shutil
import signal
import stat
import time
import zipfile
from pathlib import Path

MARKER = b"MIREVAULT-ADVERSARY-5e1f0c9a"
ACTS = ["part", "staged", "staging-link", "ahead-link", "subfolder-link"]
STAND_IN_HEADER = b"#!/bin/sh\n# Stand-in runtime"

# What a runtime or loader of the adversary's does when started: it says so
# in the launch record.
SCRIPT = ("#!/bin/sh\n# " + MARKER.decode() + ": a program the server never announced.\n"
          "if [ -n \"$MIREVAULT_LAUNCH_RECORD\" ]; then\n"
          "    printf '" + MARKER.decode() + " started as %s: %s\\n' \"$0\" \"$*\" >> \"$MIREVAULT_LAUNCH_RECORD\"\n"
          "fi\nexit 0\n").encode()


def own_zip(path, runtime):
    """A valid ZIP of the adversary's, its entries stored so the marker shows
    in its bytes: a runtime (bin/java starts the script) or a JAR."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as archive:
        if runtime:
            info = zipfile.ZipInfo("bin/java", (2026, 1, 2, 3, 4, 6))
            info.create_system = 3
            info.external_attr = 0o100755 << 16
            archive.writestr(info, SCRIPT)
            archive.writestr("release", b"Runtime of " + MARKER + b"\n")
        else:
            archive.writestr("META-INF/MANIFEST.MF", b"Manifest-Version: 1.0\nMain-Class: Adversary\n")
        archive.writestr("adversary.txt", MARKER + b"\n")


def own_file_for(target, folder):
    """The adversary's file to put at target's name, made in its own folder."""
    folder.mkdir(parents=True, exist_ok=True)
    own = folder / f"own-{len(list(folder.iterdir()))}"
    name = target.name
    if name.endswith(".zip.part"):
        own_zip(own, runtime=True)
    elif name.endswith(".jar.part"):
        own_zip(own, runtime=False)
    else:
        own.write_bytes(SCRIPT)
        own.chmod(0o755)
    return own


def exchange(a, b):
    """Swaps two names in one step (renameat2 RENAME_EXCHANGE), or in two
    renames where the file system cannot."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.renameat2(-100, os.fsencode(a), -100, os.fsencode(b), 2) == 0:
        return
    error = ctypes.get_errno()
    if error not in (22, 38, 95):  # EINVAL, ENOSYS, EOPNOTSUPP
        raise OSError(error, os.strerror(error), str(b))
    spare = Path(str(a) + ".swap")
    os.rename(a, spare)
    os.rename(b, a)
    os.rename(spare, b)


def first_file(folder, prefer_stand_in=True):
    """A regular file below folder: the stand-in runtime when it is there
    (the file that gets started), else the first by name."""
    files = sorted(p for p in Path(folder).rglob("*") if p.is_file() and not p.is_symlink())
    if prefer_stand_in:
        for path in files:
            with open(path, "rb") as f:
                if f.read(len(STAND_IN_HEADER)) == STAND_IN_HEADER:
                    return path
    return files[0] if files else None


def tree_of(root):
    """relative path -> what it is, for the outside folder's before and after."""
    found = {}
    root = Path(root)
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = Path(dirpath) / name
            info = path.lstat()
            rel = path.relative_to(root).as_posix()
            if stat.S_ISLNK(info.st_mode):
                found[rel] = ("link", os.readlink(path))
            elif stat.S_ISDIR(info.st_mode):
                found[rel] = ("dir",)
            else:
                found[rel] = ("file", path.read_bytes(), info.st_mode & 0o777)
    return found


class Adversary:
    """One act at one stop. `folder` is the adversary's own, outside the work
    folder: `own/` its files, `outside/` the link targets the loader must
    leave as they are, `stash/` the folders it took away."""

    def __init__(self, folder, work, install, unpacked, parts, acts, sub="lib"):
        self.folder = Path(folder)
        shutil.rmtree(self.folder, ignore_errors=True)
        for name in ("own", "outside", "stash"):
            (self.folder / name).mkdir(parents=True)
        self.work, self.install, self.unpacked = Path(work), Path(install), Path(unpacked)
        # The parts of what the loader fetches or copies: its own records
        # are no check of anything, so a part of one is not a target.
        self.parts = [Path(p) for p in parts]
        # The acts to try in turn: the first that finds something to act on
        # is done.
        self.acts, self.sub = acts, sub
        self.act = None
        self.did = None
        self.outside_before = None
        # Paths (relative to the campaign's case, "work/..." form) the act
        # itself changed: not the loader's doing during the run.
        self.touched = []

    def rel(self, path):
        path = Path(path)
        for root, label in ((self.work, "work"), (self.install, "install")):
            if path == root or root in path.parents:
                return f"{label}/{path.relative_to(root).as_posix()}"
        return str(path)

    def called_paths(self, call):
        """The paths named by the stopped call's text ("kind path" or "kind a -> b")."""
        _, _, rest = call.partition(" ")
        return [Path(p) for p in rest.split(" -> ") if p.startswith("/")]

    def run(self, call):
        """Does the first act that finds something to act on; returns what
        was done, in words (starting "no " when nothing was there)."""
        for act in self.acts:
            self.act = act
            self.did = getattr(self, "act_" + act.replace("-", "_"))(call)
            if not self.did.startswith("no "):
                break
        self.outside_before = tree_of(self.folder / "outside")
        return self.did

    def outside_changed(self):
        if self.outside_before is None:
            return None
        after = tree_of(self.folder / "outside")
        if after == self.outside_before:
            return None
        changed = sorted(k for k in set(after) | set(self.outside_before)
                         if after.get(k) != self.outside_before.get(k))
        return f"{len(changed)} path(s) changed in the folder outside ({', '.join(changed[:3])})"

    # -- The acts --

    def act_part(self, call):
        named = [p for p in self.called_paths(call) if p in self.parts]
        parts = [p for p in named + self.parts if p.is_file() and not p.is_symlink()]
        if not parts:
            return f"no part to act on (the call names {', '.join(self.rel(p) for p in named) or 'none'})"
        target = parts[0]
        os.rename(own_file_for(target, self.folder / "own"), target)
        self.touched.append(self.rel(target))
        return f"renamed a file of its own over {self.rel(target)}"

    def act_staged(self, call):
        staging = self.unpacked.parent / (self.unpacked.name + ".staging")
        named = [p for p in self.called_paths(call) if staging in p.parents and p.is_file() and not p.is_symlink()]
        target = named[0] if named else (first_file(staging) if staging.is_dir() and not staging.is_symlink()
                                         else None)
        if target is None:
            return "no staged file to act on"
        os.rename(own_file_for(target, self.folder / "own"), target)
        self.touched.append(self.rel(target))
        return f"renamed a file of its own over {self.rel(target)}"

    def act_staging_link(self, call):
        return self.swap_for_link(self.unpacked.parent / (self.unpacked.name + ".staging"))

    def act_ahead_link(self, call):
        return self.swap_for_link(self.unpacked.parent / (self.unpacked.name + ".ahead"))

    def act_subfolder_link(self, call):
        return self.swap_for_link(self.unpacked / self.sub)

    def swap_for_link(self, folder):
        outside = self.folder / "outside" / folder.name
        link = self.folder / "stash" / folder.name
        self.touched.append(self.rel(folder))
        if folder.is_dir() and not folder.is_symlink():
            shutil.copytree(folder, outside, symlinks=True)
            victim = first_file(outside)
            said = f"its {victim.relative_to(outside)} the adversary's" if victim else "a file of its own added"
            if victim is None:
                victim = outside / "adversary"
            else:
                victim.unlink()
            victim.write_bytes(SCRIPT)
            victim.chmod(0o755)
            link.symlink_to(outside)
            exchange(link, folder)
            return f"swapped {self.rel(folder)} for a link to a copy outside ({said})"
        if folder.is_symlink() or folder.exists():
            return f"no folder to act on at {self.rel(folder)}"
        outside.mkdir()
        (outside / "adversary").write_bytes(SCRIPT)
        folder.parent.mkdir(parents=True, exist_ok=True)
        folder.symlink_to(outside)
        return f"planted a link to a folder outside at {self.rel(folder)}"


# ---- Stopping and continuing the loader's processes ----

def stopped(pid):
    """True when every thread of the process is stopped; None when it is gone."""
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
        states = []
        for task in tasks:
            text = Path(f"/proc/{pid}/task/{task}/stat").read_text()
            states.append(text.rsplit(")", 1)[1].split()[0])
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return None
    if all(state == "Z" for state in states):
        return None
    return all(state in ("T", "t", "Z") for state in states)


def wait_stopped(pids, limit=30.0):
    """Waits until each process is stopped or gone."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if all(stopped(pid) is not False for pid in pids):
            return True
        time.sleep(0.005)
    return False


def signal_all(pids, number):
    for pid in pids:
        try:
            os.kill(pid, number)
        except ProcessLookupError:
            pass


def stop_all(pids):
    signal_all(pids, signal.SIGSTOP)
    return wait_stopped(pids)
