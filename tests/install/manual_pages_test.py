#!/usr/bin/python3
"""The manual pages against the programs' own help: every subcommand (command) and option that
the help lists is documented (the subcommands in the help's order), and nothing is documented that the help does
not list.

    manual_pages_test.py CEDAR_FOLDER CEDAR_GROVE DOC_DIR
"""
import re
import subprocess
import sys
import tempfile

OPTION_IN_HELP = re.compile(r"^(?:  -(\w), |      )--([a-z0-9-]+)")
OPTION_IN_PAGE = re.compile(r"^\t?(?:\*-(\w)\*, )?\*--([a-z0-9-]+)\*")


def run(*command):
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"{' '.join(command)} failed: {result.stdout}{result.stderr}")
    return result.stdout


def block(text, title):
    """The lines of `text` after the line `title` up to the next empty line."""
    lines = text.splitlines()
    start = lines.index(title) + 1
    end = next((i for i in range(start, len(lines)) if not lines[i].strip()), len(lines))
    return lines[start:end]


def option_name(short, long):
    return f"-{short}/--{long}" if short else f"--{long}"


def help_options(lines):
    return [option_name(*m.groups()) for m in map(OPTION_IN_HELP.match, lines) if m]


def page_sections(path):
    """{"# TITLE": lines} and {"## name": lines} of an scdoc page, in order."""
    sections, current = {}, None
    for line in open(path, encoding="utf-8").read().splitlines():
        if line.startswith("#"):
            current = line
            sections[current] = []
        elif current:
            sections[current].append(line)
    return sections


def page_options(lines):
    return [option_name(*m.groups()) for m in map(OPTION_IN_PAGE.match, lines) if m]


def subsections(sections, under):
    """The "## name" sections that follow the "# under" section, up to the next "# " one."""
    names = list(sections)
    found, start = [], names.index(f"# {under}") + 1
    for name in names[start:]:
        if not name.startswith("## "):
            break
        found.append(name[3:])
    return found


failures = []


def same(what, documented, listed, ordered=False):
    if (documented != listed) if ordered else (sorted(documented) != sorted(listed)):
        missing = [x for x in listed if x not in documented]
        extra = [x for x in documented if x not in listed]
        failures.append(f"{what}: the help lists {listed}, the page documents {documented}"
                        f" (undocumented: {missing}; no such thing: {extra})")


def check_cedar_folder(program, page):
    sections = page_sections(page)
    with tempfile.TemporaryDirectory() as nowhere:
        config = ["--config", f"{nowhere}/none"]
        top = run(program, "--help")
        same("cedar-folder global options", page_options(sections["# GLOBAL OPTIONS"]),
             help_options(block(top, "Options:")))
        listed = [line.split()[0] for line in block(top, "Subcommands:")]
        same("cedar-folder subcommands", subsections(sections, "SUBCOMMANDS"), listed, ordered=True)
        for name in listed:
            options = [o for o in help_options(run(program, *config, name, "--help").splitlines())
                       if o != "--help"]
            same(f"cedar-folder {name}", page_options(sections.get(f"## {name}", [])), options)


def check_cedar_grove(program, page):
    sections = page_sections(page)
    commands = [line for line in block(run(program, "--help"), "Commands:") if re.match(r"^  [a-z]", line)]
    listed = [line.split()[0] for line in commands]
    same("cedar-grove commands", subsections(sections, "COMMANDS"), listed, ordered=True)
    for line in commands:
        name = line.split()[0]
        options = [f"--{o}" for o in re.findall(r"\[--([a-z0-9-]+)", line)]
        same(f"cedar-grove {name}", page_options(sections.get(f"## {name}", [])), options)


check_cedar_folder(sys.argv[1], f"{sys.argv[3]}/cedar-folder.1.scd")
check_cedar_grove(sys.argv[2], f"{sys.argv[3]}/cedar-grove.1.scd")
if failures:
    sys.exit("\n".join(failures))
print("the manual pages document exactly what the help lists")
