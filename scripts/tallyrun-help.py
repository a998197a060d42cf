#!/usr/bin/env python3
"""tallyrun's usage text as the guide and the manual page show it.

Usage:
  tallyrun-help.py check TALLYRUN docs/tallyrun.md
      Fails unless the guide's usage block is exactly what `TALLYRUN --help`
      prints and its flag table has one row per flag of that text.
  tallyrun-help.py man TALLYRUN OUT
      Writes the manual page (roff) made from `TALLYRUN --help` and the
      guide's flag table (environment variables and defaults) to OUT.
"""

import os
import re
import subprocess
import sys

MARK = "<!-- tallyrun --help -->"


def usage_text(binary):
    run = subprocess.run([binary, "--help"], capture_output=True, text=True, timeout=30)
    if run.returncode != 0:
        sys.exit("%s --help exited with %d" % (binary, run.returncode))
    return run.stdout


def doc_usage_block(doc):
    at = doc.find(MARK)
    if at < 0:
        sys.exit("the guide has no %s marker" % MARK)
    m = re.compile(r"```text\n(.*?)```", re.S).search(doc, at)
    if not m:
        sys.exit("no ```text block after %s" % MARK)
    return m.group(1)


def flags_of(usage):
    """(names, description, required) per flag, in the usage's order."""
    flags, required, current = [], None, None
    for line in usage.splitlines():
        if line == "Required Flags:":
            required = True
        elif line == "Optional Flags:":
            required = False
        elif line.startswith("  -") or line.startswith("     --"):
            parts = re.split(r"\s{2,}", line.strip(), maxsplit=1)
            names = [n for n in parts[0].split(",") if n]
            current = [names, parts[1] if len(parts) > 1 else "", required]
            flags.append(current)
        elif current is not None and line.startswith(" " * 29):
            current[1] += line[29:]
    return flags


def table_rows(doc):
    """Flag-table rows of the guide: {'-c': {'env': ..., 'default': ...}}."""
    rows = {}
    for line in doc.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) < 4 or not cells[0].startswith("`-"):
            continue
        names = re.findall(r"`(-[^`]+)`", cells[0])
        entry = {"names": names, "env": cells[1].strip("`"), "default": cells[2]}
        for n in names:
            rows[n] = entry
    return rows


def check(binary, doc_path):
    doc = open(doc_path, encoding="utf-8").read()
    usage = usage_text(binary)
    block = doc_usage_block(doc)
    if block != usage:
        sys.stderr.write("docs/tallyrun.md's usage block differs from --help:\n")
        sys.stderr.write("--- guide\n%s--- tallyrun --help\n%s" % (block, usage))
        return 1
    rows = table_rows(doc)
    missing = [f[0] for f in flags_of(usage) if not any(n in rows for n in f[0])]
    if missing:
        sys.stderr.write("flags without a row in the guide's table: %s\n" % missing)
        return 1
    return 0


def roff(text):
    return text.replace("\\", "\\\\").replace("-", "\\-").replace("'", "\\(aq")


def man(binary, out):
    doc_path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "docs", "tallyrun.md")
    rows = table_rows(open(doc_path, encoding="utf-8").read())
    usage = usage_text(binary)
    lines = [
        '.TH TALLYRUN 1 "" "tallyrun" "User Commands"',
        ".SH NAME",
        "tallyrun \\- Generates query reports",
        ".SH SYNOPSIS",
        ".B tallyrun",
        roff(usage.splitlines()[0].split(" ", 1)[1]) if " " in usage.splitlines()[0] else "",
        ".SH DESCRIPTION",
        "Connects to a Halden cluster, runs the workload\\-repository statements over the "
        "snapshots of one or two periods and writes one self\\-contained HTML report.",
    ]
    env = []
    for section, required in (("REQUIRED FLAGS", True), ("OPTIONAL FLAGS", False)):
        lines.append(".SH " + section)
        for names, desc, req in flags_of(usage):
            if req != required:
                continue
            lines += [".TP", ".B " + roff(", ".join(names)), roff(desc)]
            row = next((rows[n] for n in names if n in rows), None)
            if row and not row["env"].startswith(("\u2014", "-")) and row["env"]:
                lines += [".br", "Environment: " + roff(row["env"]) + "."]
                env.append((row["env"], names))
            if row and not row["default"].startswith(("\u2014", "-")) and row["default"]:
                lines += [".br", "Default: " + roff(row["default"].replace("`", "")) + "."]
    if env:
        lines.append(".SH ENVIRONMENT")
        for var, names in env:
            lines += [".TP", ".B " + roff(var), "Used when " + roff("/".join(names)) + " is not given."]
    lines += [
        ".SH EXIT STATUS",
        "0 after a report was written or after \\-h/\\-\\-help; 64 for a command\\-line error; "
        "1 for any failure of the run.",
        ".SH SEE ALSO",
        "docs/tallyrun.md in the source tree.",
    ]
    with open(out, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    return 0


def main(argv):
    if len(argv) == 4 and argv[1] == "check":
        return check(argv[2], argv[3])
    if len(argv) == 4 and argv[1] == "man":
        return man(argv[2], argv[3])
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
