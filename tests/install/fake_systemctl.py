#!/usr/bin/python3
"""A stand-in for `systemctl --user` where no user service manager runs (a container, CI), for
the README test: it runs the user units written in ~/.config/systemd/user as the manager would
(ExecStartPre= in turn, then ExecStart= in the background with standard input /dev/null,
stopped with SIGTERM), which is enough for `cedar-folder service install|uninstall` and the
README's systemctl commands. State and logs go to $XDG_RUNTIME_DIR/fake-systemd.

    systemctl --user daemon-reload | enable --now UNIT... | disable --now UNIT... |
                     start UNIT... | stop UNIT...
"""
import os
import shlex
import signal
import subprocess
import sys
import time

UNITS = os.path.join(os.environ["HOME"], ".config", "systemd", "user")
STATE = os.path.join(os.environ["XDG_RUNTIME_DIR"], "fake-systemd")


def commands(unit, key):
    """The command lines of `key=` in the unit, with systemd's quoting and "$$" undone; a
    leading "-" (failure ignored) is dropped."""
    found = []
    for line in open(os.path.join(UNITS, unit), encoding="utf-8"):
        if line.startswith(key + "="):
            words = shlex.split(line[len(key) + 1:].replace("$$", "$").replace("%%", "%"))
            words[0] = words[0].lstrip("-")
            found.append(words)
    return found


def pid_file(unit):
    return os.path.join(STATE, unit + ".pid")


def running(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie counts as gone: its parent (an earlier call of this script) is no more.
    with open(f"/proc/{pid}/stat") as stat:
        return stat.read().split(")")[-1].split()[0] != "Z"


def start(unit):
    if os.path.exists(pid_file(unit)):
        return
    for command in commands(unit, "ExecStartPre"):
        subprocess.run(command, stdin=subprocess.DEVNULL, timeout=60)
    log = open(os.path.join(STATE, unit + ".log"), "a")
    (command,) = commands(unit, "ExecStart")
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                               start_new_session=True)
    with open(pid_file(unit), "w") as out:
        out.write(str(process.pid))


def stop(unit):
    if not os.path.exists(pid_file(unit)):
        return
    pid = int(open(pid_file(unit)).read())
    os.remove(pid_file(unit))
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + 30
    while running(pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    if running(pid):
        os.kill(pid, signal.SIGKILL)


def main(arguments):
    if arguments[:1] != ["--user"]:
        sys.exit("fake systemctl: only --user")
    action, rest = arguments[1], arguments[2:]
    os.makedirs(STATE, exist_ok=True)
    units = [word for word in rest if word != "--now"]
    if action == "daemon-reload":
        return
    if action in ("start", "enable"):
        if action == "start" or "--now" in rest:
            for unit in units:
                start(unit)
    elif action in ("stop", "disable"):
        if action == "stop" or "--now" in rest:
            for unit in units:
                stop(unit)
    else:
        sys.exit(f"fake systemctl: no {action}")


main(sys.argv[1:])
