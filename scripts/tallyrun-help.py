#!/usr/bin/env python3
"""tallyrun's usage text as the guide and the manual page show it.

Usage:
  tallyrun-help.py check TALLYRUN docs/tallyrun.md
      Fails unless the guide's usage block is exactly what `TALLYRUN --help`
      prints and its flag table has one row per flag of that text.
  tallyrun-help.py man PAGE_DATA OUT
      Writes the manual page (roff) to OUT, its flags and environment
      variables as `PAGE_DATA` (tallyrun_page_data) prints them from the code
      that defines them.
  tallyrun-help.py check-page PAGE_DATA SOURCES
      Fails unless the page's ENVIRONMENT section lists exactly the variables
      that the sources under SOURCES (tallyrun/) read, and groff -ww and
      man --warnings stay silent on it.
"""

import json
import os
import re
import subprocess
import sys
import tempfile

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
    """Text as roff shows it: backslashes, dashes and quotes escaped, and a
    leading dot or quote kept from reading as a request."""
    out = text.replace("\\", "\\e").replace("-", "\\-").replace("'", "\\(aq")
    return "\\&" + out if out.startswith(".") else out


def page_data(binary):
    run = subprocess.run([binary], capture_output=True, text=True, timeout=30)
    if run.returncode != 0:
        sys.exit("%s exited with %d" % (binary, run.returncode))
    return json.loads(run.stdout)


# What the flags' one-line descriptions leave out, by the flag's first name.
FLAG_NOTES = {
    "-c": [
        "The cluster manager's address with its scheme: \\fBhalden://\\fIHOST\\fR[\\fB:\\fIPORT\\fR], "
        "or \\fBhaldens://\\fIHOST\\fR[\\fB:\\fIPORT\\fR] for TLS. These two schemes are the ones "
        "that work: the scheme of \\-c is also that of the connection to the data service, which "
        "refuses http; a value without a scheme ends after the cluster manager has answered with "
        "\"failed to get scheme from host\". Without a port, halden:// uses 8091 and haldens:// "
        "18091, and haldens:// takes the port 8091 as 18091. Several hosts may be listed, "
        "separated by \",\" or \";\"; they are tried in turn. For example: "
        "\\fB\\-c haldens://10.0.0.1,10.0.0.2\\fR. An IPv6 address goes in brackets, as in "
        "\\fBhalden://[::1]:8091\\fR; a host that holds \":\" outside brackets, such as "
        "::1:8091, is refused with exit status 64 before anything is dialled.",
        "A usage error that quotes a value typed onto the flag's name, as in "
        "\\-c\\fBhalden://\\fIUSER\\fB:\\fIPASSWORD\\fB@\\fIHOST\\fR, shows the password as ***.",
    ],
    "-u": ["The user names @clustermgr and @backup are special; see USERS."],
    "-p": [
        "The password is accepted as \\fB\\-p\\fR \\fIPASSWORD\\fR, \\fB\\-\\-password\\fR "
        "\\fIPASSWORD\\fR or \\fB\\-\\-password=\\fIPASSWORD\\fR. Typed onto the short name "
        "(\\-p\\fIPASSWORD\\fR or \\-p=\\fIPASSWORD\\fR) it is refused as an unknown flag, "
        "exit status 64, and the message shows the flag's name followed by *** in place of the "
        "password. A password that holds \"=\" goes as its own argument. The same holds behind "
        "one\\-letter switches: \\-vp\\fIPASSWORD\\fR shows \\-vp***.",
        "Given without a value, or with a value that begins with \"\\-\", the password is read: "
        "on a terminal after the prompt \"Password for \\-p: \", without echo; otherwise as one "
        "line of standard input, so that it can be piped in. At most 512 bytes are read; a longer "
        "password ends the run with \"maximum byte limit (512) exceeded\" and exit status 64, and "
        "what was not read of it is discarded from the terminal. The prompt comes even when "
        "HD_PASSWORD is set.",
        "Prefer the prompt or HD_PASSWORD to \\-p \\fIPASSWORD\\fR: the tool overwrites the value "
        "in its argument list as soon as it has read it, but other local users may read it there "
        "before, and the shell may keep it in its history. A value after \\-\\-password= that "
        "begins with \"\\-\" is overwritten too, before the password is prompted for.",
        "The prompt comes only once the whole command line has been checked, so a usage error "
        "never waits for the password. The argument right after a prompting \\-p may be a "
        "password that begins with \"\\-\" (read as a flag): every usage error shows it as "
        "\\-***.",
    ],
    "-k": ["\\fIbucket\\fB.\\fIscope\\fB.\\fIcollection\\fR, for example awr.stats.snapshots."],
    "-t1": [
        "A period is \\fISTART\\fB,\\fIEND\\fR, each time YYYY\\-MM\\-DDTHH:MM:SS, optionally "
        "with a fraction of a second, in the time zone of TZ."
    ],
    "-l": [
        "0, the default, means no limit. The limit applies to the eight ranked sections of "
        "statements, never to the summary. Without a limit a large workload makes a report that "
        "a browser cannot open (50,000 statements per period make 189 MB): for big periods give a "
        "limit, such as \\fB\\-l 100\\fR.",
        "With two periods a section lists every statement that either period ranks in its top "
        "\\fILIMIT\\fR, each period with its own figures: those of a statement that a period "
        "ranks lower are read with one more statement per section, restricted to those "
        "statement ids. Only a statement that did not run in a period shows 0 there, with a "
        "0.00% difference.",
    ],
    "-o": [
        "It is replaced only once the report is complete. A pipe, terminal or device (such as "
        "/dev/stdout) is written in place; a file you may not write is refused and left as it is.",
    ],
    "-v": ["The client's work is logged on standard error."],
}

USERS = [
    (".B @clustermgr",
     "The password for each host comes from the cluster manager's authentication client, which "
     "the cluster manager reaches through HDAUTH_REVRPC_URL when it starts the tool; for a host "
     "it does not know, the password of \\-p is used."),
    (".B @backup",
     "The credentials for each host come from the backup service's credential service over gRPC "
     "with TLS. The tool then reads KEY=VALUE lines from standard input, once: "
     "HD_HDBS_GRPC_HOST (base64 of the service's endpoint, \"@\" and its bearer token) and "
     "HD_HDBS_GRPC_CERT_PATH (a PEM file of the authorities that sign the service's certificate) "
     "are required; HD_HDBS_GRPC_CLIENT_CERT_PATH, HD_HDBS_GRPC_CLIENT_KEY_PATH and "
     "HD_HDBS_GRPC_CLIENT_KEY_PASSWORD (base64) give a client certificate. For a host the "
     "service does not answer, the credentials last received are used."),
]


def page_lines(data):
    """The manual page (roff) from the page data of the program."""
    flags = data["flags"]
    lines = [
        '.TH TALLYRUN 1 "" "tallyrun" "User Commands"',
        ".SH NAME",
        "tallyrun \\- " + roff(data["desc"]),
        ".SH SYNOPSIS",
        ".B tallyrun",
        "\\fB\\-c\\fR \\fICLUSTER\\fR \\fB\\-u\\fR \\fIUSER\\fR \\fB\\-p\\fR [\\fIPASSWORD\\fR] "
        "\\fB\\-k\\fR \\fIKEYSPACE\\fR \\fB\\-t1\\fR \\fIPERIOD\\fR [\\fB\\-t2\\fR \\fIPERIOD\\fR] "
        "[\\fB\\-l\\fR \\fILIMIT\\fR] \\fB\\-o\\fR \\fIFILE\\fR [\\fB\\-v\\fR]",
        ".SH DESCRIPTION",
        "Connects to a Halden cluster, runs the workload\\-repository statements over the "
        "snapshots of one or two periods and writes one self\\-contained HTML report.",
        ".PP",
        "Each flag is given as \\-\\fIx VALUE\\fR or \\-\\-\\fIname VALUE\\fR; long names also take "
        "\\-\\-\\fIname\\fB=\\fIVALUE\\fR. A value that begins with \"\\-\" can only come from an "
        "environment variable. A flag given on the command line overrides its variable.",
    ]
    for section, required in (("REQUIRED FLAGS", True), ("OPTIONAL FLAGS", False)):
        lines.append(".SH " + section)
        for f in flags:
            if f["required"] != required:
                continue
            lines += [".TP", ".B " + roff(", ".join(f["names"])), roff(f["desc"])]
            for note in FLAG_NOTES.get(f["names"][0], []):
                lines += [".IP", note]
            if f["env"]:
                lines += [".IP", "Environment: " + roff(f["env"]) + "."]
            if not f["switch"] and f["default"] not in ("", "0"):
                lines += [".IP", "Default: " + roff(f["default"]) + "."]
    lines += [".SH ENVIRONMENT",
              "A variable set to the empty text counts as unset."]
    for v in data["environment"]:
        lines += [".TP", ".B " + roff(v["name"])]
        if "flag" in v:
            lines.append("Used when " + roff("/".join(v["flag"])) + " is not given.")
        else:
            lines.append(roff(v["meaning"]))
    lines += [".SH USERS",
              "The user name of \\-u selects where the credentials come from. Any other name is "
              "used with the password of \\-p for every host."]
    for tag, text in USERS:
        lines += [".TP", tag, text]
    lines += [
        ".SH EXIT STATUS",
        ".TP", ".B 0",
        "The report was written; or the usage text was printed, for \\-h or \\-\\-help, or "
        "because the tool was run without arguments and without HD_CLUSTER, HD_USERNAME and "
        "HD_PASSWORD.",
        ".TP", ".B 64",
        "A command\\-line error. The message and the usage text go to standard output.",
        ".TP", ".B 1",
        "Any failure after the command line was accepted. The cause is on standard error.",
        ".SH EXAMPLES",
        "One period, the password prompted:",
        ".PP",
        ".nf",
        ".RS",
        "tallyrun \\-c halden://10.0.0.1:8091 \\-u Administrator \\-p \\e",
        "  \\-k awr.stats.snapshots \\-t1 2024\\-03\\-01T09:00:00,2024\\-03\\-01T11:00:00 \\e",
        "  \\-o report.html",
        ".RE",
        ".fi",
        ".PP",
        "Two periods compared over TLS, the top 100 rows of each section, the password from "
        "the environment:",
        ".PP",
        ".nf",
        ".RS",
        "HD_PASSWORD=... tallyrun \\-c haldens://10.0.0.1 \\-u Administrator \\e",
        "  \\-k awr.stats.snapshots \\-l 100 \\e",
        "  \\-t1 2024\\-03\\-01T09:00:00,2024\\-03\\-01T11:00:00 \\e",
        "  \\-t2 2024\\-03\\-02T09:00:00,2024\\-03\\-02T11:00:00 \\-o compare.html",
        ".RE",
        ".fi",
        ".SH SEE ALSO",
        "docs/tallyrun.md in the source tree.",
    ]
    return lines


def man(binary, out):
    with open(out, "w", encoding="utf-8") as f:
        f.write("\n".join(page_lines(page_data(binary))) + "\n")
    return 0


def page_variables(lines):
    """The names the page's ENVIRONMENT section lists."""
    names, section = [], None
    for i, line in enumerate(lines):
        if line.startswith(".SH "):
            section = line[4:]
        elif section == "ENVIRONMENT" and line == ".TP" and lines[i + 1].startswith(".B "):
            names.append(lines[i + 1][3:].replace("\\-", "-").replace("\\e", "\\"))
    return names


# Read for tallyrun by the C library, where no source of ours names them.
LIBRARY_READS = {"TZ"}
# Sources that do not run in tallyrun, or read variables named elsewhere.
SKIPPED_SOURCES = [
    re.compile(p) for p in (
        r"_test\.cc$", r"_testutil\.h$", r"/testdata/", r"zone_for_testing\.h$",
        # test support that runs the binary
        r"backup/cmd/tallyrun/tallyrun_process\.cc$",
        # the flags' variables, which the page lists from the flag table
        r"hdflag/command\.cc$",
        # PATH, to start the manual viewer; tallyrun has no page of its own to show
        r"hdflag/man/man\.cc$",
    )
]
# Calls that read the variable their first argument names.
READERS = r"(?:std::)?(?:secure_getenv|getenv|GetInt|GetDurationBC|GetDuration|GetHTTPTimeouts|" \
          r"Setting|TelemetryProxyEnv)"
CALL = re.compile(r"\b" + READERS + r"\(\s*([^,()]*)")
LITERAL = re.compile(r'"([A-Za-z_][A-Za-z0-9_]*)"\s*$')
CONSTANT_USE = re.compile(r"(k[A-Z]\w*)\s*$")
CONSTANT = re.compile(r'constexpr\s+char\s+(k\w+)\[\]\s*=\s*"([^"]+)"')
# A reader's own parameter, passed on: its callers name the variable.
FORWARDED = re.compile(r"(?:const\s+char\s*\*\s*)?(?:name|upper|lower)\s*$")


def source_variables(root):
    """Every variable that tallyrun's sources read, upper-cased: the names
    passed as text or as a named constant to a reading call; and the calls
    whose variable cannot be told."""
    texts = {}
    for dirpath, _, files in os.walk(root):
        for name in files:
            path = os.path.join(dirpath, name)
            if not name.endswith((".cc", ".h")) or any(p.search(path) for p in SKIPPED_SOURCES):
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                texts[path] = f.read()
    constants = {}
    for text in texts.values():
        constants.update(CONSTANT.findall(text))
    found, unknown = set(), []
    for path, text in texts.items():
        for call in CALL.finditer(text):
            arg = call.group(1).strip()
            literal, constant = LITERAL.match(arg), CONSTANT_USE.match(arg)
            if literal:
                found.add(literal.group(1).upper())
            elif constant and constant.group(1) in constants:
                found.add(constants[constant.group(1)].upper())
            elif not FORWARDED.match(arg):
                unknown.append("%s: %s" % (os.path.relpath(path, root), call.group(0)))
    return found, unknown


def check_page(binary, root):
    data = page_data(binary)
    lines = page_lines(data)
    status = 0
    listed = page_variables(lines)
    if len(listed) != len(set(listed)):
        sys.stderr.write("the page lists a variable twice: %s\n" % listed)
        status = 1
    read, unknown = source_variables(root)
    for u in unknown:
        sys.stderr.write("cannot tell which variable this reads: %s\n" % u)
        status = 1
    flag_vars = {f["env"] for f in data["flags"] if f["env"]}
    want = read | flag_vars | LIBRARY_READS
    if set(listed) != want:
        sys.stderr.write("the page's variables differ from those tallyrun reads:\n"
                         "  read but not on the page: %s\n  on the page but not read: %s\n"
                         % (sorted(want - set(listed)), sorted(set(listed) - want)))
        status = 1
    with tempfile.TemporaryDirectory() as tmp:
        page = os.path.join(tmp, "tallyrun.1")
        with open(page, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        for command in (["groff", "-ww", "-man", "-z", page],
                        ["man", "--warnings", "-l", page]):
            run = subprocess.run(command, capture_output=True, text=True, timeout=60,
                                 env=dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING="0"))
            if run.returncode != 0 or run.stderr:
                sys.stderr.write("%s: exit %d\n%s" % (" ".join(command[:2]), run.returncode,
                                                      run.stderr))
                status = 1
    return status


def main(argv):
    if len(argv) == 4 and argv[1] == "check":
        return check(argv[2], argv[3])
    if len(argv) == 4 and argv[1] == "man":
        return man(argv[2], argv[3])
    if len(argv) == 4 and argv[1] == "check-page":
        return check_page(argv[2], argv[3])
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
