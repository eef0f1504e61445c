#!/usr/bin/python3
"""Runs the README's commands as written: every indented block that follows a line
"<!-- readme-test -->", line by line in bash, in the order of the README, for a new user (a
scratch home directory) with this build's programs first on PATH and a stand-in for
`systemctl --user` (fake_systemctl.py) where no user service manager runs. Any command that
fails fails the test.

    readme_test.py README.md BIN_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile

readme, bin_dir = sys.argv[1], sys.argv[2]
here = os.path.dirname(os.path.abspath(__file__))


def tested_blocks(path):
    lines = open(path, encoding="utf-8").read().splitlines()
    blocks = []
    for i, line in enumerate(lines):
        if line.strip() != "<!-- readme-test -->":
            continue
        j = i + 1
        while j < len(lines) and not lines[j].startswith("    "):
            j += 1
        block = []
        while j < len(lines) and (lines[j].startswith("    ") or not lines[j].strip()):
            if lines[j].strip():
                block.append(lines[j][4:])
            j += 1
        blocks.append(block)
    return blocks


blocks = tested_blocks(readme)
if not blocks:
    sys.exit("no block of the README is marked for the test")

with tempfile.TemporaryDirectory() as scratch:
    home = os.path.join(scratch, "home")
    fake_bin = os.path.join(scratch, "fake-bin")
    runtime = os.path.join(scratch, "runtime")
    for directory in (home, fake_bin, runtime):
        os.makedirs(directory, mode=0o700)
    shutil.copy(os.path.join(here, "fake_systemctl.py"), os.path.join(fake_bin, "systemctl"))
    env = {key: value for key, value in os.environ.items() if not key.startswith("XDG_")}
    env.update(HOME=home, XDG_RUNTIME_DIR=runtime, PATH=f"{fake_bin}:{os.path.abspath(bin_dir)}:{env['PATH']}")
    failed = None
    try:
        for block in blocks:
            for command in block:
                result = subprocess.run(["bash", "-c", command], cwd=home, env=env, capture_output=True,
                                        text=True, timeout=120, stdin=subprocess.DEVNULL)
                print(f"$ {command}\n{result.stdout}{result.stderr}", end="")
                if result.returncode != 0:
                    failed = f"`{command}` ended with status {result.returncode}"
                    raise StopIteration
    except StopIteration:
        pass
    finally:
        # Whatever is still running (a failure half way) is stopped, as the README's own
        # uninstall would.
        subprocess.run([os.path.join(fake_bin, "systemctl"), "--user", "stop", "cedar-folder.service",
                        "cedar-grove.service"], env=env)
    if failed:
        for log in sorted(os.listdir(os.path.join(runtime, "fake-systemd"))):
            if log.endswith(".log"):
                print(f"--- {log}\n" + open(os.path.join(runtime, "fake-systemd", log)).read())
        sys.exit(failed)
print("every tested command of the README works as written")
