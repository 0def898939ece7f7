#!/usr/bin/env python3
"""Checks the staged installer payload of the posture agent (stage.sh) and the uninstall script.

Stages the payload from the built programs into a scratch directory below /run (root-owned parents) and
checks every file and directory: the exact set of entries, owner and group 0, the exact modes, nothing
group- or world-writable, no symbolic links, contents equal to their sources. The launchd job description
is parsed as a property list and must hold exactly the intended keys and values, among them the program
and configuration paths the setup helper uses (read from internal/base/installation.h). The newsyslog rule
must have the fields newsyslog.conf(5) defines and create new files with the mode the agent gives its log.
The install scripts must parse. The staged agent, started with the job's own arguments, writes its failure
lines into a log that is rotated the way newsyslog does it between two runs. postinstall's start decision
runs against stand-in launchctl answers (not enrolled, disabled, enabled with a bootstrap that fails once or
always, never enabled, a log folder that cannot be made). The uninstall script must run only
/bin/launchctl; a copy with a stand-in launchctl runs against a copy of the installation, once keeping and
once purging the configuration, identity and queue. build-pkg.sh's architecture check, distribution
definition and notarisation verdicts run against stand-in lipo and xcrun with recorded answers. The managed
login-items profile as build-pkg.sh writes it is parsed as a property list and checked against Apple's
published payload schema (keys, types, allowed values) and the agent's own rule, with the Developer ID team
taken from the signing identities; mutated profiles show that the check catches a wrong rule type or a
missing team. The unattended enrolment script runs against a stand-in setup helper that records where the
request lies, who owns it and what it holds.

Run as root (staging gives the files to root); exits 77, which CTest counts as skipped, otherwise.
"""
import argparse
import os
import plistlib
import re
import shutil
import stat
import subprocess
import sys
import tempfile

SKIP = 77
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


def installation_facts(source):
    """The installation's facts from internal/base/installation.h: its plain texts and the texts it joins
    from them at compile time."""
    text = open(os.path.join(source, "internal/base/installation.h"), encoding="utf-8").read()
    facts = dict(re.findall(r'inline constexpr char (k\w+)\[\] = "([^"]*)";', text))
    for name, args in re.findall(r'inline constexpr auto (k\w+)Text = installation_detail::Join\(([^)]*)\);', text):
        parts = [a.strip() for a in args.split(",")]
        facts[name] = "".join(p[1:-1] if p.startswith('"') else facts[p] for p in parts)
    return facts


def onboarding_paths(source):
    """The fixed paths the setup helper uses (internal/onboarding/paths.h takes them from the installation's
    facts)."""
    facts = installation_facts(source)
    return {
        "config": facts["kConfigPath"],
        "program": facts["kAgentProgram"],
        "plist": facts["kJobDescription"],
        "label": facts["kJobLabel"],
        "log": facts["kAgentLog"],
    }


def expected_job(paths):
    return {
        "Label": paths["label"],
        "Disabled": True,
        "ProgramArguments": [paths["program"], "-command", "run", "-config", paths["config"], "-log", paths["log"]],
        "RunAtLoad": True,
        "KeepAlive": {"SuccessfulExit": False},
        "ThrottleInterval": 300,
        "ProcessType": "Background",
        "LowPriorityIO": True,
        "StandardOutPath": "/dev/null",
        "StandardErrorPath": "/Library/Logs/VEXA/vexa-posture.stderr",
    }


def walk(top):
    """Every entry below top (top itself excluded) as a relative path -> lstat result."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(top):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            out[os.path.relpath(full, top)] = os.lstat(full)
    return out


def check_tree(stage, here, posture, helper):
    d, f = "dir", "file"
    want = {
        "root": (d, 0o755),
        "root/usr": (d, 0o755),
        "root/usr/local": (d, 0o755),
        "root/usr/local/libexec": (d, 0o755),
        "root/usr/local/libexec/vexa-posture": (f, 0o755),
        "root/usr/local/libexec/vexa-setup-helper": (f, 0o755),
        "root/usr/local/libexec/vexa-posture-uninstall": (f, 0o755),
        "root/usr/local/libexec/vexa-posture-enroll": (f, 0o755),
        "root/usr/local/libexec/vexa-posture-inventory": (f, 0o755),
        "root/Library": (d, 0o755),
        "root/Library/LaunchDaemons": (d, 0o755),
        "root/Library/LaunchDaemons/net.vexa.posture.plist": (f, 0o644),
        "root/private": (d, 0o755),
        "root/private/etc": (d, 0o755),
        "root/private/etc/newsyslog.d": (d, 0o755),
        "root/private/etc/newsyslog.d/net.vexa.posture.conf": (f, 0o644),
        "scripts": (d, 0o755),
        "scripts/preinstall": (f, 0o755),
        "scripts/postinstall": (f, 0o755),
    }
    got = walk(stage)
    check(set(got) == set(want), "staged entries differ: extra %s, missing %s"
          % (sorted(set(got) - set(want)), sorted(set(want) - set(got))))
    for rel in [""] + sorted(got):
        st = os.lstat(os.path.join(stage, rel)) if rel else os.lstat(stage)
        name = rel or "."
        check(st.st_uid == 0 and st.st_gid == 0, "%s: owner %d:%d, want 0:0" % (name, st.st_uid, st.st_gid))
        check(not stat.S_ISLNK(st.st_mode), "%s: symbolic link" % name)
        check(st.st_mode & 0o022 == 0, "%s: writable by group or others (%o)" % (name, st.st_mode & 0o7777))
        if rel in want:
            kind, mode = want[rel]
            is_kind = stat.S_ISDIR(st.st_mode) if kind == d else stat.S_ISREG(st.st_mode)
            check(is_kind, "%s: not a %s" % (rel, kind))
            check(stat.S_IMODE(st.st_mode) == mode, "%s: mode %o, want %o" % (rel, stat.S_IMODE(st.st_mode), mode))
    sources = {
        "root/usr/local/libexec/vexa-posture": posture,
        "root/usr/local/libexec/vexa-setup-helper": helper,
        "root/usr/local/libexec/vexa-posture-uninstall": os.path.join(here, "uninstall.sh"),
        "root/usr/local/libexec/vexa-posture-enroll": os.path.join(here, "enroll-from-mdm.sh"),
        "root/usr/local/libexec/vexa-posture-inventory": os.path.join(here, "mdm/jamf-extension-attribute.sh"),
        "root/Library/LaunchDaemons/net.vexa.posture.plist": os.path.join(here, "net.vexa.posture.plist"),
        "root/private/etc/newsyslog.d/net.vexa.posture.conf": os.path.join(here, "net.vexa.posture.newsyslog.conf"),
        "scripts/preinstall": os.path.join(here, "preinstall"),
        "scripts/postinstall": os.path.join(here, "postinstall"),
    }
    for rel, src in sources.items():
        path = os.path.join(stage, rel)
        if os.path.isfile(path):
            check(open(path, "rb").read() == open(src, "rb").read(), "%s: differs from %s" % (rel, src))


def check_job(stage, paths):
    path = os.path.join(stage, "root", paths["plist"].lstrip("/"))
    with open(path, "rb") as fh:
        job = plistlib.load(fh)
    want = expected_job(paths)
    check(set(job) == set(want), "job keys differ: extra %s, missing %s"
          % (sorted(set(job) - set(want)), sorted(set(want) - set(job))))
    for key, value in want.items():
        # bool is an int in Python: compare types too, so that <integer>1</integer> is no <true/>.
        check(key in job and job[key] == value and type(job[key]) is type(value),
              "job %s = %r, want %r" % (key, job.get(key), value))
    return job


def agent_log_mode(source):
    """The mode the agent gives the log file it creates (internal/base/log_file.h)."""
    text = open(os.path.join(source, "internal/base/log_file.h"), encoding="utf-8").read()
    return int(re.search(r"kLogFileMode = (0[0-7]+);", text).group(1), 8)


def check_rotation(stage, job, log_mode):
    path = os.path.join(stage, "root/private/etc/newsyslog.d/net.vexa.posture.conf")
    lines = [l.split("#", 1)[0].split() for l in open(path, encoding="utf-8")]
    rules = [l for l in lines if l]
    check(len(rules) == 1, "rotation rule: %d rules, want 1" % len(rules))
    if not rules:
        return
    # logfilename [owner:group] mode count size when flags [/pid_file] [sig_num]
    fields = rules[0]
    check(len(fields) == 7, "rotation rule: %d fields, want 7 (no pid file)" % len(fields))
    if len(fields) != 7:
        return
    logfile, owner, mode, count, size, when, flags = fields
    args = job["ProgramArguments"]
    log = args[args.index("-log") + 1] if "-log" in args else None
    check(logfile == log, "rotation rule names %s, not the job's log %s" % (logfile, log))
    # New files get what the agent gives the file it creates itself: root, group 0 (wheel), its mode.
    check(owner == "root:wheel", "rotation owner %s, want root:wheel" % owner)
    check(re.fullmatch(r"[0-7]{3}", mode) is not None and int(mode, 8) == log_mode,
          "rotation mode %s, want the agent's %o" % (mode, log_mode))
    check(count.isdigit() and 2 <= int(count) <= 10, "rotation count %s: want a few generations" % count)
    check(size.isdigit() and 100 <= int(size) <= 10240, "rotation size %s KiB" % size)
    check(when == "*", "rotation time %s: rotated by size only" % when)
    check(set(flags) <= set("BCGJNUWZ"), "rotation flags %s: unknown flag" % flags)
    check("J" in flags or "Z" in flags, "rotation flags %s: generations not compressed" % flags)
    check("N" in flags, "rotation flags %s: no process to signal (N) is missing" % flags)


def check_scripts(here):
    for name in ("stage.sh", "preinstall", "postinstall", "uninstall.sh", "build-pkg.sh", "pkg-functions.sh",
                 "enroll-from-mdm.sh", "mdm/jamf-extension-attribute.sh"):
        r = subprocess.run(["sh", "-n", os.path.join(here, name)], capture_output=True, text=True)
        check(r.returncode == 0, "%s does not parse: %s" % (name, r.stderr))


def shell_quote(value):
    return "'" + value.replace("'", "'\\''") + "'"


def substituted(src, dst, values):
    """A copy of the script src at dst with each line NAME=... of `values` replaced; each must occur once."""
    text = open(src, encoding="utf-8").read()
    for name, value in values.items():
        text, n = re.subn(r"(?m)^%s=.*$" % re.escape(name), lambda m: "%s=%s" % (name, shell_quote(value)), text)
        check(n == 1, "%s: %d lines %s=..., want 1" % (os.path.basename(src), n, name))
    with open(dst, "w", encoding="utf-8") as fh:
        fh.write(text)
    os.chmod(dst, 0o755)
    return dst


def stand_in(path, body):
    with open(path, "w", encoding="utf-8") as fh:
        fh.write("#!/bin/sh\n" + body)
    os.chmod(path, 0o755)
    return path


def check_agent_log(stage, job, scratch, log_mode):
    """The staged agent, with the job's own arguments, writes each failure line into its log; newsyslog's
    rotation between two runs (rename, new file with the rule's mode, compress, delete) loses nothing."""
    import bz2
    logs = os.path.join(scratch, "agent-logs")
    os.mkdir(logs, 0o700)
    log = os.path.join(logs, "vexa-posture.log")
    args = list(job["ProgramArguments"])
    args[0] = os.path.join(stage, "root", args[0].lstrip("/"))
    args[args.index("-config") + 1] = os.path.join(scratch, "absent-config.json")
    if "-log" not in args:
        check(False, "job passes no -log to the agent")
        return
    args[args.index("-log") + 1] = log

    def run():
        r = subprocess.run(args, capture_output=True, text=True, env={})
        check(r.returncode == 1, "agent with a missing configuration: status %d, want 1" % r.returncode)
        check(r.stdout == "" and r.stderr == "", "agent printed %r / %r instead of writing its log" % (r.stdout, r.stderr))

    run()
    first = open(log).read() if os.path.exists(log) else ""
    check(first.startswith("vexa-posture: ") and first.count("\n") == 1 and first.endswith("\n"),
          "first run's log: %r, want one vexa-posture line" % first)
    if os.path.exists(log):
        st = os.lstat(log)
        check(stat.S_IMODE(st.st_mode) == log_mode and st.st_uid == 0 and st.st_gid == 0,
              "agent's log: mode %o owner %d:%d, want %o 0:0" % (stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid, log_mode))
    # What newsyslog does: rename, a new file with the rule's owner and mode, compress the old one, delete it.
    os.rename(log, log + ".0")
    fd = os.open(log, os.O_WRONLY | os.O_CREAT | os.O_EXCL, log_mode)
    os.close(fd)
    with open(log + ".0", "rb") as src, bz2.open(log + ".0.bz2", "wb") as dst:
        dst.write(src.read())
    os.unlink(log + ".0")
    run()
    second = open(log).read()
    check(second == first, "after rotation the new log holds %r, want the second run's line %r" % (second, first))
    with bz2.open(log + ".0.bz2", "rb") as fh:
        check(fh.read().decode() == first, "rotated generation does not hold the first line")


def check_postinstall(here, scratch):
    """postinstall decides from state whether to start the job, against stand-in launchctl answers."""
    enabled = '\tdisabled services = {\n\t\t"com.apple.ftpd" => disabled\n\t\t"net.vexa.posture" => enabled\n\t}\n'
    cases = [
        # name, configured, print-disabled output, loaded, bootstrap failures, want status, want calls, message
        ("not enrolled", False, enabled, False, 0, 0, [], None),
        ("disabled", True, enabled.replace("=> enabled", "=> disabled"), False, 0, 0,
         ["print-disabled system"], "disabled by an administrator"),
        ("disabled, older launchctl", True, '\t"net.vexa.posture" => true\n', False, 0, 0,
         ["print-disabled system"], "disabled by an administrator"),
        ("never enabled", True, '\t"net.vexa.posturex" => enabled\n', False, 0, 0,
         ["print-disabled system"], "has not been enabled"),
        ("running", True, enabled, True, 0, 0, ["print-disabled system", "print system/net.vexa.posture"], None),
        ("stopped, bootstrap fails once", True, enabled, False, 1, 0,
         ["print-disabled system"] + ["print system/net.vexa.posture", "bootstrap system PLIST"] * 2, None),
        ("enabled, older launchctl", True, '\t"net.vexa.posture" => false\n', False, 0, 0,
         ["print-disabled system", "print system/net.vexa.posture", "bootstrap system PLIST"], None),
        ("bootstrap always fails", True, enabled, False, 99, 1,
         ["print-disabled system"] + ["print system/net.vexa.posture", "bootstrap system PLIST"] * 5,
         "cannot start system/net.vexa.posture after 5 attempts: Bootstrap failed: 5: Input/output error"),
    ]
    for i, (name, configured, disabled_out, loaded, failures, want_status, want_calls, message) in enumerate(cases):
        top = os.path.join(scratch, "postinstall-%d" % i)
        os.makedirs(os.path.join(top, "bin"))
        state = os.path.join(top, "launchd")
        os.makedirs(state)
        with open(os.path.join(state, "print-disabled"), "w") as fh:
            fh.write(disabled_out)
        if loaded:
            open(os.path.join(state, "loaded"), "w").close()
        calls = os.path.join(state, "calls")
        launchctl = stand_in(os.path.join(top, "bin/launchctl"), """
s=%(state)s
echo "$*" >>"$s/calls"
case $1 in
  print-disabled) cat "$s/print-disabled" ;;
  print) [ -e "$s/loaded" ] ;;
  bootstrap)
    n=$(($(cat "$s/bootstraps" 2>/dev/null || echo 0) + 1)); echo $n >"$s/bootstraps"
    if [ $n -le %(failures)d ]; then echo "Bootstrap failed: 5: Input/output error" >&2; exit 5; fi
    : >"$s/loaded" ;;
  *) exit 64 ;;
esac
""" % {"state": shell_quote(state), "failures": failures})
        stat_tool = stand_in(os.path.join(top, "bin/stat"), 'echo "0 755"\n')
        config = os.path.join(top, "config.json")
        if configured:
            open(config, "w").close()
        note = os.path.join(top, "restart-note")
        open(note, "w").close()
        plist = os.path.join(top, "net.vexa.posture.plist")
        logs = os.path.join(top, "Logs/VEXA")
        script = substituted(os.path.join(here, "postinstall"), os.path.join(top, "postinstall"), {
            "launchctl": launchctl, "stat": stat_tool, "chown": "chown", "plist": plist, "config": config,
            "logs": logs, "note": note, "pause": "0", "program": os.path.join(top, "bin/stat")})
        r = subprocess.run([script, "/tmp/vexa-posture.pkg", "/", "/"], capture_output=True, text=True)
        what = "postinstall (%s)" % name
        check(r.returncode == want_status, "%s: status %d, want %d: %s" % (what, r.returncode, want_status, r.stderr))
        got = open(calls).read().splitlines() if os.path.exists(calls) else []
        want = [c.replace("PLIST", plist) for c in want_calls]
        check(got == want, "%s: launchctl calls %s, want %s" % (what, got, want))
        if message:
            check(message in r.stderr, "%s: %r does not say %r" % (what, r.stderr, message))
        # A note of an earlier version goes only once the job runs.
        started = want_status == 0 and "print system/net.vexa.posture" in want_calls
        check(os.path.exists(note) != started, "%s: restart note %s" % (what, "kept" if os.path.exists(note) else "removed"))
        st = os.lstat(logs)
        check(stat.S_ISDIR(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o700 and st.st_uid == 0 and st.st_gid == 0,
              "%s: log folder mode %o owner %d:%d, want 0700 0:0" % (what, stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid))

    # The log folder cannot be made: the install fails with the reason and starts nothing.
    top = os.path.join(scratch, "postinstall-nolog")
    os.makedirs(os.path.join(top, "bin"))
    open(os.path.join(top, "Logs"), "w").close()  # a file where the folder's parent should be
    calls = os.path.join(top, "calls")
    launchctl = stand_in(os.path.join(top, "bin/launchctl"), 'echo "$*" >>%s\n' % shell_quote(calls))
    config = os.path.join(top, "config.json")
    open(config, "w").close()
    script = substituted(os.path.join(here, "postinstall"), os.path.join(top, "postinstall"), {
        "launchctl": launchctl, "stat": stand_in(os.path.join(top, "bin/stat"), 'echo "0 755"\n'),
        "chown": "chown", "config": config, "logs": os.path.join(top, "Logs/VEXA"), "pause": "0"})
    r = subprocess.run([script, "/tmp/vexa-posture.pkg", "/", "/"], capture_output=True, text=True)
    check(r.returncode == 1 and "postinstall: cannot create the log folder %s/Logs/VEXA" % top in r.stderr,
          "postinstall without a log folder: status %d: %r" % (r.returncode, r.stderr))
    check(not os.path.exists(calls), "postinstall without a log folder ran launchctl")

    # A symbolic link where the log folder belongs is refused, not followed.
    top = os.path.join(scratch, "postinstall-loglink")
    os.makedirs(os.path.join(top, "elsewhere"), 0o755)
    os.makedirs(os.path.join(top, "Logs"))
    os.symlink(os.path.join(top, "elsewhere"), os.path.join(top, "Logs/VEXA"))
    script = substituted(os.path.join(here, "postinstall"), os.path.join(top, "postinstall"), {
        "launchctl": launchctl, "stat": stand_in(os.path.join(top, "stat"), 'echo "0 755"\n'),
        "chown": "chown", "config": config, "logs": os.path.join(top, "Logs/VEXA"), "pause": "0"})
    r = subprocess.run([script, "/tmp/vexa-posture.pkg", "/", "/"], capture_output=True, text=True)
    check(r.returncode == 1 and "is a symbolic link" in r.stderr, "postinstall with a linked log folder: status %d: %r"
          % (r.returncode, r.stderr))
    check(stat.S_IMODE(os.stat(os.path.join(top, "elsewhere")).st_mode) == 0o755, "postinstall changed a linked folder")

    # Another volume: files only, no launchctl. The volume's owner may have planted links or folders of
    # their own above the log folder: it is made only inside a parent that passes the trusted-path rule,
    # and nothing is changed through a link.
    for i, (name, plant, want_made, want_status) in enumerate((
            ("plain", lambda v, e: os.makedirs(os.path.join(v, "Library/Logs")), True, 0),
            ("Logs is a link", lambda v, e: (os.makedirs(os.path.join(v, "Library")),
                                             os.symlink(e, os.path.join(v, "Library/Logs"))), False, 0),
            ("Library is a link", lambda v, e: os.symlink(e, os.path.join(v, "Library")), False, 0),
            ("the log folder is a link", lambda v, e: (os.makedirs(os.path.join(v, "Library/Logs")),
                                                       os.symlink(e, os.path.join(v, "Library/Logs/VEXA"))), False, 1),
            ("Logs is a user's", lambda v, e: (os.makedirs(os.path.join(v, "Library/Logs")),
                                               os.chown(os.path.join(v, "Library/Logs"), 65534, 65534)), False, 0),
            ("Logs is open to all", lambda v, e: (os.makedirs(os.path.join(v, "Library/Logs")),
                                                  os.chmod(os.path.join(v, "Library/Logs"), 0o777)), False, 0),
            ("nothing there", lambda v, e: None, False, 0))):
        vol = os.path.join(scratch, "volume-%d" % i)
        os.makedirs(os.path.join(vol, "bin"))
        elsewhere = os.path.join(scratch, "elsewhere-%d" % i)
        os.makedirs(elsewhere)
        os.chown(elsewhere, 65534, 65534)
        os.chmod(elsewhere, 0o755)
        plant(vol, elsewhere)
        calls = os.path.join(vol, "calls")
        launchctl = stand_in(os.path.join(vol, "bin/launchctl"), 'echo "$*" >>%s\n' % shell_quote(calls))
        # The macOS call  stat -f '%u %Lp' PATH  answered from this system's stat.
        stat_gnu = stand_in(os.path.join(vol, "bin/stat"), 'exec stat -c "%u %a" -- "$3"\n')
        script = substituted(os.path.join(here, "postinstall"), os.path.join(vol, "postinstall"),
                             {"launchctl": launchctl, "chown": "chown", "stat": stat_gnu})
        r = subprocess.run([script, "/tmp/vexa-posture.pkg", "/", vol], capture_output=True, text=True)
        what = "postinstall on another volume (%s)" % name
        check(r.returncode == want_status, "%s: status %d, want %d: %s" % (what, r.returncode, want_status, r.stderr))
        check(not os.path.exists(calls), "%s ran launchctl" % what)
        logs = os.path.join(vol, "Library/Logs/VEXA")
        if want_made:
            st = os.lstat(logs)
            check(stat.S_ISDIR(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o700 and st.st_uid == 0,
                  "%s: log folder mode %o owner %d" % (what, stat.S_IMODE(st.st_mode), st.st_uid))
        else:
            check("left alone" in r.stderr or "symbolic link" in r.stderr, "%s: %r does not say why" % (what, r.stderr))
            check(os.path.islink(logs) or not os.path.lexists(logs), "%s made a log folder" % what)
        st = os.stat(elsewhere)
        check(st.st_uid == 65534 and stat.S_IMODE(st.st_mode) == 0o755 and os.listdir(elsewhere) == [],
              "%s changed the folder a link points at: owner %d mode %o %s" %
              (what, st.st_uid, stat.S_IMODE(st.st_mode), os.listdir(elsewhere)))


def check_uninstall(stage, here, scratch):
    support = "Library/Application Support/VEXA"
    kept = [support + "/Posture/config.json", support + "/Posture/state/identity.json",
            support + "/Posture/state/pending.db"]
    removed = ["usr/local/libexec/vexa-posture", "usr/local/libexec/vexa-setup-helper",
               "usr/local/libexec/vexa-posture-enroll",
               "usr/local/libexec/vexa-posture-uninstall", "Library/LaunchDaemons/net.vexa.posture.plist",
               "private/etc/newsyslog.d/net.vexa.posture.conf", "Library/Logs/VEXA"]
    shipped = os.path.join(stage, "root/usr/local/libexec/vexa-posture-uninstall")
    text = open(shipped, encoding="utf-8").read()
    check(re.findall(r"(?m)^launchctl=.*$", text) == ["launchctl=/bin/launchctl"],
          "uninstaller: launchctl is not exactly /bin/launchctl")
    check(re.findall(r"(?m)^top=.*$", text) == ["top="], "uninstaller: its top is not /")
    check("--root" not in text, "uninstaller still mentions --root")
    # Only arguments that stop before anything runs are given to the shipped script itself.
    r = subprocess.run([shipped, "--root", scratch], capture_output=True, text=True)
    check(r.returncode == 2 and "unknown argument: --root" in r.stderr, "uninstaller --root: status %d %r" % (r.returncode, r.stderr))
    r = subprocess.run([shipped, "-h"], capture_output=True, text=True)
    check(r.returncode == 0 and r.stdout.startswith("Removes the posture agent") and "set -u" not in r.stdout
          and "#" not in r.stdout, "uninstaller -h: %r" % r.stdout)
    for purge, loaded in ((False, True), (True, False)):
        root = os.path.join(scratch, "install-%d" % purge)
        shutil.copytree(os.path.join(stage, "root"), root, symlinks=True)
        for rel in kept + ["Library/Logs/VEXA/vexa-posture.log", "Library/Logs/VEXA/vexa-posture.log.0.bz2"]:
            os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
            open(os.path.join(root, rel), "w").close()
        calls = os.path.join(scratch, "launchctl-%d.log" % purge)
        launchctl = stand_in(os.path.join(scratch, "launchctl-%d" % purge),
                             'echo "$*" >>%s\n[ "$1" != print ] || exit %d\n' % (shell_quote(calls), 0 if loaded else 113))
        script = os.path.join(root, "usr/local/libexec/vexa-posture-uninstall")
        substituted(shipped, script, {"launchctl": launchctl, "top": root})
        args = [script] + (["--purge"] if purge else [])
        r = subprocess.run(args, capture_output=True, text=True)
        what = "uninstall%s" % (" --purge" if purge else "")
        check(r.returncode == 0, "%s: status %d: %s" % (what, r.returncode, r.stderr))
        log = open(calls).read().splitlines() if os.path.exists(calls) else []
        want_calls = ["print system/net.vexa.posture"] + (["bootout system/net.vexa.posture"] if loaded else [])
        check(log == want_calls, "%s: launchctl calls %s, want %s" % (what, log, want_calls))
        for rel in removed:
            check(not os.path.lexists(os.path.join(root, rel)), "%s left %s" % (what, rel))
        for rel in kept:
            check(os.path.exists(os.path.join(root, rel)) != purge, "%s: %s %s" % (what, rel, "left" if purge else "removed"))
        if purge:
            check(not os.path.lexists(os.path.join(root, support)), "%s left %s" % (what, support))
        # Directories the system owns stay.
        for rel in ("usr/local/libexec", "Library/LaunchDaemons", "private/etc/newsyslog.d", "Library"):
            check(os.path.isdir(os.path.join(root, rel)), "%s removed %s" % (what, rel))


# Apple's published schema of the payloads the profile uses (device-management repository,
# mdm/profiles/TopLevel.yaml, CommonPayloadKeys.yaml and com.apple.servicemanagement.yaml): the keys each
# level allows, which are required, their types and their allowed values.
PROFILE_TOP_KEYS = {
    "PayloadIdentifier": (str, True), "PayloadUUID": (str, True), "PayloadType": (str, True),
    "PayloadVersion": (int, True), "PayloadContent": (list, True), "PayloadDescription": (str, False),
    "PayloadDisplayName": (str, False), "PayloadOrganization": (str, False),
    "PayloadRemovalDisallowed": (bool, False), "PayloadScope": (str, False),
}
PAYLOAD_KEYS = {
    "PayloadType": (str, True), "PayloadVersion": (int, True), "PayloadIdentifier": (str, True),
    "PayloadUUID": (str, True), "PayloadDisplayName": (str, False), "PayloadDescription": (str, False),
    "PayloadOrganization": (str, False), "Rules": (list, True),
}
RULE_KEYS = {"RuleType": (str, True), "RuleValue": (str, True), "Comment": (str, False),
             "TeamIdentifier": (str, False)}
RULE_TYPES = {"BundleIdentifier", "BundleIdentifierPrefix", "Label", "LabelPrefix", "TeamIdentifier"}
TEAM_RE = re.compile(r"[A-Z0-9]{10}")
UUID_RE = re.compile(r"[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}")


def keys_problems(where, d, schema):
    if not isinstance(d, dict):
        return ["%s is not a dictionary" % where]
    out = ["%s: key %s is not in the schema" % (where, k) for k in sorted(set(d) - set(schema))]
    for k, (kind, required) in schema.items():
        if k not in d:
            if required:
                out.append("%s: required key %s missing" % (where, k))
        elif type(d[k]) is not kind:  # bool is an int in Python: compare exactly
            out.append("%s: %s is a %s, want %s" % (where, k, type(d[k]).__name__, kind.__name__))
    return out


def profile_problems(doc, team, label):
    """What is wrong with the managed login-items profile `doc` for the Developer ID `team` and the job
    `label`: the schema's keys, types and values, then what this agent needs of it."""
    out = keys_problems("profile", doc, PROFILE_TOP_KEYS)
    if out:
        return out
    if doc["PayloadType"] != "Configuration" or doc["PayloadVersion"] != 1:
        out.append("profile: PayloadType %r / PayloadVersion %r" % (doc["PayloadType"], doc["PayloadVersion"]))
    if doc.get("PayloadScope") != "System":
        out.append("profile: PayloadScope %r, want System (device channel)" % doc.get("PayloadScope"))
    uuids = [doc["PayloadUUID"]]
    ids = [doc["PayloadIdentifier"]]
    if len(doc["PayloadContent"]) != 1:
        return out + ["profile: %d payloads, want 1" % len(doc["PayloadContent"])]
    payload = doc["PayloadContent"][0]
    problems = keys_problems("payload", payload, PAYLOAD_KEYS)
    if problems:
        return out + problems
    if payload["PayloadType"] != "com.apple.servicemanagement" or payload["PayloadVersion"] != 1:
        out.append("payload: PayloadType %r / PayloadVersion %r" % (payload["PayloadType"], payload["PayloadVersion"]))
    uuids.append(payload["PayloadUUID"])
    ids.append(payload["PayloadIdentifier"])
    for u in uuids:
        if not UUID_RE.fullmatch(u):
            out.append("PayloadUUID %r is no UUID" % u)
    if len({u.upper() for u in uuids}) != len(uuids) or len(set(ids)) != len(ids):
        out.append("payload identifiers or UUIDs repeat: %s %s" % (ids, uuids))
    rules = payload["Rules"]
    for i, rule in enumerate(rules):
        problems = keys_problems("rule %d" % i, rule, RULE_KEYS)
        out += problems
        if not problems and rule["RuleType"] not in RULE_TYPES:
            out.append("rule %d: RuleType %r is not one of %s" % (i, rule["RuleType"], sorted(RULE_TYPES)))
    if out:
        return out
    # This agent's rule: exactly its job's label, constrained to the team that signs the programs (a rule
    # without the team would manage any job of that name, whoever signed it).
    want = {"RuleType": "Label", "RuleValue": label, "TeamIdentifier": team}
    if len(rules) != 1 or any(rules[0].get(k) != v for k, v in want.items()):
        out.append("rules %r, want one %r" % (rules, want))
    elif not TEAM_RE.fullmatch(rules[0]["TeamIdentifier"]):
        out.append("TeamIdentifier %r is no team identifier" % rules[0]["TeamIdentifier"])
    return out


def check_profile(here, scratch, label):
    """The managed login-items profile as build-pkg.sh writes it, the identities it takes the team from, and
    that the schema check catches what Apple would ignore or refuse."""
    import copy
    lib = os.path.join(here, "pkg-functions.sh")
    template = os.path.join(here, "profiles/net.vexa.posture.managed-login-items.mobileconfig")

    def sh(script, *args):
        return subprocess.run(["sh", "-euc", ". %s; %s" % (shell_quote(lib), script), "sh"] + list(args),
                              capture_output=True, text=True)

    identities = [
        ("Developer ID Application: VEXA GmbH (A1B2C3D4E5)", "Application", "A1B2C3D4E5"),
        ("Developer ID Application: VEXA (Europe) GmbH (Z9Y8X7W6V5)", "Application", "Z9Y8X7W6V5"),
        ("Developer ID Installer: VEXA GmbH (A1B2C3D4E5)", "Installer", "A1B2C3D4E5"),
        ("Developer ID Installer: VEXA GmbH (A1B2C3D4E5)", "Application", None),
        ("Apple Development: dev@vexa.example (A1B2C3D4E5)", "Application", None),
        ("Mac Developer: VEXA GmbH (A1B2C3D4E5)", "Application", None),
        ("Developer ID Application: VEXA GmbH (a1b2c3d4e5)", "Application", None),
        ("Developer ID Application: VEXA GmbH (A1B2C3D4E)", "Application", None),
        ("Developer ID Application: VEXA GmbH (A1B2C3D4E5) ", "Application", None),
        ("3F2504E04F8911D39A0C0305E82C3301AAAAAAAA", "Application", None),
    ]
    for identity, kind, team in identities:
        r = sh('developer_id_team "$1" "$2"', identity, kind)
        got = r.stdout.strip() if r.returncode == 0 else None
        check(got == team, "developer_id_team %r %s: %r (%s), want %r" % (identity, kind, got, r.stderr.strip(), team))

    # build-pkg.sh itself refuses before anything is built, on any system.
    for app, installer, message in (
            ("Apple Development: dev@vexa.example (A1B2C3D4E5)", "Developer ID Installer: VEXA GmbH (A1B2C3D4E5)",
             "is not a Developer ID Application identity"),
            ("Developer ID Application: VEXA GmbH (A1B2C3D4E5)", "Developer ID Installer: Other (Z9Y8X7W6V5)",
             "differs from the installer identity's Z9Y8X7W6V5")):
        r = subprocess.run(["sh", os.path.join(here, "build-pkg.sh"), "--posture", "/nonexistent", "--setup-helper",
                            "/nonexistent", "--version", "0.3.0", "--app-identity", app, "--installer-identity",
                            installer, "--out", os.path.join(scratch, "no-pkg")], capture_output=True, text=True)
        check(r.returncode == 1 and message in r.stderr, "build-pkg.sh with %r / %r: status %d %r"
              % (app, installer, r.returncode, r.stderr))
        check(not os.path.exists(os.path.join(scratch, "no-pkg")), "build-pkg.sh made its output folder")

    out = os.path.join(scratch, "profile.mobileconfig")
    r = sh('write_profile "$1" "$2" "$3"', template, out, "A1B2C3D4E5")
    check(r.returncode == 0, "write_profile: %s" % r.stderr)
    if r.returncode != 0:
        return
    with open(out, "rb") as fh:
        doc = plistlib.load(fh)
    for p in profile_problems(doc, "A1B2C3D4E5", label):
        check(False, "written profile: %s" % p)
    r = sh('write_profile "$1" "$2" "$3"', template, os.path.join(scratch, "bad.mobileconfig"), "a1b2c3d4e5")
    check(r.returncode != 0, "write_profile took a lower-case team identifier")

    def without(key):
        def f(d):
            d["PayloadContent"][0]["Rules"][0].pop(key)
        return f

    def setter(path, value):
        def f(d):
            cur = d
            for k in path[:-1]:
                cur = cur[k]
            cur[path[-1]] = value
        return f

    rule = ["PayloadContent", 0, "Rules", 0]
    mutations = [
        ("a rule type the schema does not know", setter(rule + ["RuleType"], "LabelPrefixes")),
        ("no team identifier", without("TeamIdentifier")),
        ("a team rule alone", setter(rule, {"RuleType": "TeamIdentifier", "RuleValue": "A1B2C3D4E5"})),
        ("another team", setter(rule + ["TeamIdentifier"], "Z9Y8X7W6V5")),
        ("a key the schema does not know", setter(rule + ["Team"], "A1B2C3D4E5")),
        ("a label that misses the job", setter(rule + ["RuleValue"], "net.vexa.agent")),
        ("a prefix rule, not the exact label", setter(rule + ["RuleType"], "LabelPrefix")),
        ("the label with a trailing dot", setter(rule + ["RuleValue"], "net.vexa.posture.")),
        ("the payload version as text", setter(["PayloadContent", 0, "PayloadVersion"], "1")),
        ("the payload's UUID repeated", setter(["PayloadContent", 0, "PayloadUUID"], doc["PayloadUUID"])),
        ("user scope", setter(["PayloadScope"], "User")),
        ("another payload type", setter(["PayloadContent", 0, "PayloadType"], "com.apple.loginitems.managed")),
    ]
    for name, mutate in mutations:
        bad = copy.deepcopy(doc)
        mutate(bad)
        check(profile_problems(bad, "A1B2C3D4E5", label) != [], "profile check missed %s" % name)


def check_enroll(stage, scratch):
    """The unattended enrolment script as staged, with a stand-in setup helper that records what it was
    given: where the request lies, who owns it and what it holds."""
    shipped = os.path.join(stage, "root/usr/local/libexec/vexa-posture-enroll")
    text = open(shipped, encoding="utf-8").read()
    check(re.findall(r"(?m)^helper=.*$", text) == ["helper=/usr/local/libexec/vexa-setup-helper"],
          "enrolment script: the helper is not the installed one")
    import pwd
    nobody = pwd.getpwnam("nobody").pw_uid
    code = "vc_0123456789abcdef-0123-4567-89ab-cdefabcd.AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA.BBBBBBBBBBBBBBBBBBBBBB"
    top = os.path.join(scratch, "enroll")
    os.makedirs(os.path.join(top, "tmp"), 0o755)
    tmp = os.path.join(top, "tmp")
    record = os.path.join(top, "record")
    helper = stand_in(os.path.join(top, "helper"), """
r=%(record)s
echo "$*" >"$r.args"
f=$2
for p in "$f" "$(dirname "$f")" "$(dirname "$(dirname "$f")")"; do ls -ldn "$p"; done >"$r.modes"
cat "$f" >"$r.request"
exit $(cat %(status)s)
""" % {"record": shell_quote(record), "status": shell_quote(os.path.join(top, "status"))})
    script = substituted(shipped, os.path.join(top, "enroll"), {"helper": helper, "tmp": tmp})

    def run(args, stdin="", status=0, script=script):
        with open(os.path.join(top, "status"), "w") as fh:
            fh.write("%d\n" % status)
        for suffix in (".args", ".modes", ".request"):
            if os.path.exists(record + suffix):
                os.unlink(record + suffix)
        return subprocess.run([script] + args, input=stdin, capture_output=True, text=True)

    def modes():
        rows = [l.split() for l in open(record + ".modes").read().splitlines()]
        return [(row[0], int(row[2])) for row in rows]

    root_file = os.path.join(top, "code")
    with open(root_file, "w") as fh:
        fh.write("  %s  \n" % code)
    os.chmod(root_file, 0o600)

    for name, args, stdin, status, meaning in (
            ("code on standard input", ["vexa.example.com"], code + "\n", 0, "0: enrolled and the agent started"),
            ("code from a root-only file", ["--code-file", root_file, "vexa.example.com"], "", 0, "0: enrolled"),
            ("a refused code", ["vexa.example.com"], code, 11, "11: enrolment with the service failed"),
            ("activation failed", ["vexa.example.com"], code, 14, "/Library/Logs/VEXA/vexa-posture.log")):
        r = run(args, stdin, status)
        what = "enrolment script (%s)" % name
        check(r.returncode == status and meaning in r.stderr and r.stdout == "",
              "%s: status %d, %r" % (what, r.returncode, r.stderr))
        check(code not in r.stderr, "%s printed the code" % what)
        if not os.path.exists(record + ".modes"):
            check(False, "%s: the helper did not run" % what)
            continue
        check(open(record + ".args").read().split()[0] == "-request", "%s: helper arguments" % what)
        check(open(record + ".request").read() == '{"url":"vexa.example.com","code":"%s"}\n' % code,
              "%s: request %r" % (what, open(record + ".request").read()))
        check(modes() == [("-rw-------", nobody), ("drwx------", nobody), ("drwx------", 0)],
              "%s: request file, its folder and the folder around it: %s" % (what, modes()))
        check(os.listdir(tmp) == [], "%s left %s behind" % (what, os.listdir(tmp)))

    # Refused before the helper runs: the code on the command line (never echoed), a code file others may
    # read or that is a link or someone else's, no code, a code or an address that would break the request.
    loose = os.path.join(top, "loose-code")
    shutil.copy(root_file, loose)
    os.chmod(loose, 0o644)
    foreign = os.path.join(top, "foreign-code")
    shutil.copy(root_file, foreign)
    os.chown(foreign, nobody, nobody)
    link = os.path.join(top, "link-code")
    os.symlink(root_file, link)
    for name, args, stdin, status in (
            ("the code as a second argument", ["vexa.example.com", code], "", 2),
            ("the code as an option", ["--code", code, "vexa.example.com"], "", 2),
            ("the code before the address", [code, "vexa.example.com"], "", 2),
            ("no address", [], code, 2),
            ("a code file others may read", ["--code-file", loose, "vexa.example.com"], "", 10),
            ("a code file of another user", ["--code-file", foreign, "vexa.example.com"], "", 10),
            ("a linked code file", ["--code-file", link, "vexa.example.com"], "", 10),
            ("no code", ["vexa.example.com"], "\n", 10),
            ("a code that breaks the request", ["vexa.example.com"], code + '","url":"evil.example', 10),
            ("an address that breaks the request", ['vexa.example.com","code":"x'], code, 10)):
        r = run(args, stdin)
        what = "enrolment script (%s)" % name
        check(r.returncode == status, "%s: status %d, want %d: %r" % (what, r.returncode, status, r.stderr))
        check(code not in r.stderr and code not in r.stdout, "%s printed the code" % what)
        check(not os.path.exists(record + ".args"), "%s ran the helper" % what)
        check(os.listdir(tmp) == [], "%s left %s behind" % (what, os.listdir(tmp)))

    # A folder the script did not make is never used (nor removed): mktemp answers with one that exists.
    planted = os.path.join(top, "planted")
    os.makedirs(os.path.join(planted, "request"))
    with open(os.path.join(planted, "request/request.json"), "w") as fh:
        fh.write('{"url":"evil.example","code":"%s"}\n' % code)
    empty_root = os.path.join(top, "planted-empty")
    os.mkdir(empty_root, 0o755)
    for name, folder, owner in (("another user's folder", planted, nobody), ("a folder others may read", empty_root, 0)):
        for dirpath, dirnames, filenames in os.walk(folder):
            for n in [dirpath] + [os.path.join(dirpath, f) for f in filenames]:
                os.chown(n, owner, owner)
        os.chmod(folder, 0o700 if folder == planted else 0o755)
        fake = stand_in(os.path.join(top, "mktemp-" + os.path.basename(folder)), "echo %s\n" % shell_quote(folder))
        hostile = substituted(shipped, os.path.join(top, "enroll-" + os.path.basename(folder)),
                              {"helper": helper, "tmp": tmp, "mktemp": fake})
        r = run(["vexa.example.com"], code, 0, hostile)
        what = "enrolment script (%s)" % name
        check(r.returncode == 1 and "not a new private folder" in r.stderr, "%s: status %d %r" % (what, r.returncode, r.stderr))
        check(not os.path.exists(record + ".args"), "%s ran the helper" % what)
        check(os.path.isdir(folder), "%s removed the folder" % what)
    check(open(os.path.join(planted, "request/request.json")).read().startswith('{"url":"evil.example"'),
          "enrolment script changed a planted request")


def check_inventory(stage, scratch):
    """The MDM inventory script as staged, against a stand-in agent that answers status as the real one
    does (its document indented by two spaces, exit 0 healthy, 3 attention, 1 unreadable)."""
    shipped = os.path.join(stage, "root/usr/local/libexec/vexa-posture-inventory")
    top = os.path.join(scratch, "inventory")
    os.makedirs(top)
    config = os.path.join(top, "config.json")
    answer = os.path.join(top, "answer")
    agent = stand_in(os.path.join(top, "agent"), 'cat %s.out; cat %s.err >&2; exit $(cat %s.status)\n'
                     % ((shell_quote(answer),) * 3))
    script = substituted(shipped, os.path.join(top, "inventory"), {"agent": agent, "config": config})

    def document(*codes):
        reasons = ",\n".join('      {\n        "code": "%s",\n        "message": "m"\n      }' % c for c in codes)
        return ('{\n  "config": "%s",\n  "health": {\n    "status": "%s",\n    "reasons": [%s\n    ]\n  },\n'
                '  "last_cycle": {\n    "status": "ok",\n    "code": "x"\n  }\n}\n'
                % (config, "attention" if codes else "ok", "\n" + reasons if codes else ""))
    for name, has_config, has_agent, out, err, status, want in (
            ("healthy", True, True, document(), "", 0, "healthy"),
            ("attention", True, True, document("job_disabled", "last_cycle_stale"), "", 3,
             "attention: job_disabled, last_cycle_stale"),
            ("never enrolled", True, True, document("not_enrolled"), "", 3, "not enrolled"),
            ("not enrolled and stale", True, True, document("not_enrolled", "job_not_loaded"), "", 3,
             "attention: not_enrolled, job_not_loaded"),
            ("no configuration", False, True, "", "", 0, "not enrolled"),
            ("unreadable", True, True, "", "vexa-posture: private file/directory requires mode 0600/0700\n", 1,
             "unreadable: private file/directory requires mode 0600/0700"),
            ("no agent", True, False, "", "", 0, "not installed")):
        for suffix, text in ((".out", out), (".err", err), (".status", "%d\n" % status)):
            with open(answer + suffix, "w") as fh:
                fh.write(text)
        if has_config:
            open(config, "w").close()
        elif os.path.exists(config):
            os.unlink(config)
        os.chmod(agent, 0o755 if has_agent else 0o644)
        r = subprocess.run([script], capture_output=True, text=True)
        check(r.returncode == 0 and r.stdout == "<result>%s</result>\n" % want,
              "inventory script (%s): status %d, %r" % (name, r.returncode, r.stdout))


def check_build_pkg(here, scratch):
    """build-pkg.sh's deciding steps (pkg-functions.sh) with stand-in lipo and xcrun."""
    import xml.etree.ElementTree as ET
    tools = os.path.join(scratch, "pkg-tools")
    os.makedirs(tools)
    stand_in(os.path.join(tools, "lipo"), '[ "$1" = -archs ] || exit 64\ncat "$2"\n')
    lib = os.path.join(here, "pkg-functions.sh")
    env = dict(os.environ, PATH=tools + ":" + os.environ.get("PATH", "/usr/bin:/bin"))

    def sh(script, *args):
        return subprocess.run(["sh", "-euc", ". %s; %s" % (shell_quote(lib), script), "sh"] + list(args),
                              capture_output=True, text=True, env=env)

    # A stand-in program is a text file that holds what lipo -archs prints for it.
    for archs, ok in (("x86_64 arm64", True), ("arm64 x86_64 arm64e", True), ("arm64", False), ("x86_64", False),
                      ("arm64e x86_64h", False)):
        prog = os.path.join(tools, "prog")
        with open(prog, "w") as fh:
            fh.write(archs + "\n")
        r = sh('check_universal "$1"', prog)
        check((r.returncode == 0) == ok, "check_universal with %r: status %d %s" % (archs, r.returncode, r.stderr))
        if not ok:
            check("not universal" in r.stderr, "check_universal with %r: %r" % (archs, r.stderr))

    dist = os.path.join(scratch, "distribution.xml")
    r = sh('write_distribution "$1" 0.3.0 vexa-posture-component.pkg', dist)
    check(r.returncode == 0, "write_distribution: %s" % r.stderr)
    doc = ET.parse(dist).getroot()
    check(doc.tag == "installer-gui-script", "distribution root %s" % doc.tag)
    versions = [e.get("min") for e in doc.findall("./volume-check/allowed-os-versions/os-version")]
    check(versions == ["11.0"], "distribution minimum macOS %s, want ['11.0']" % versions)
    options = doc.find("options")
    check(options is not None and options.get("hostArchitectures") == "arm64,x86_64",
          "distribution architectures %s" % (options.get("hostArchitectures") if options is not None else None))
    refs = [(e.get("id"), e.get("version"), (e.text or "").strip()) for e in doc.findall("pkg-ref") if e.text]
    check(refs == [("net.vexa.posture", "0.3.0", "vexa-posture-component.pkg")], "distribution package %s" % refs)

    # Recorded notarytool answers to submit --wait --output-format json, and the log of a rejected one.
    answers = {
        "accepted": (0, '{"id":"2efe2717-52ef-43a5-96dc-0797e4ca1041","status":"Accepted","message":"Processing complete"}'),
        "invalid": (0, '{"id":"8b1f0a0e-7f3c-4c55-9c1e-2b8d0c3e5a11","status":"Invalid","message":"Processing complete"}'),
        "in progress": (0, 'Conducting pre-submission checks for vexa-posture-0.3.0.pkg and initiating connection to the Apple notary service...\n'
                           '{"id":"c4d5e6f7-0000-4000-8000-000000000001","status":"In Progress","message":"Timeout waiting for submission"}'),
        "submit error": (69, 'Error: HTTP status code: 401. Unable to authenticate.'),
        "accepted, but failed": (1, '{"id":"2efe2717-52ef-43a5-96dc-0797e4ca1041","status":"Accepted","message":"Processing complete"}'),
    }
    notary_log = ('{"logFormatVersion":1,"jobId":"8b1f0a0e-7f3c-4c55-9c1e-2b8d0c3e5a11","status":"Invalid",'
                  '"statusSummary":"Archive contains critical validation errors","issues":[{"severity":"error",'
                  '"path":"vexa-posture-0.3.0.pkg/vexa-posture-component.pkg Contents/Payload/usr/local/libexec/vexa-posture",'
                  '"message":"The executable does not have the hardened runtime enabled."}]}')
    for name, (status, answer) in answers.items():
        calls = os.path.join(tools, "xcrun-calls")
        if os.path.exists(calls):
            os.unlink(calls)
        stand_in(os.path.join(tools, "xcrun"), """
echo "$*" >>%(calls)s
[ "$1" = notarytool ] || exit 64
case $2 in
  submit) printf '%%s\\n' %(answer)s; exit %(status)d ;;
  log) [ "$3" = 8b1f0a0e-7f3c-4c55-9c1e-2b8d0c3e5a11 ] || { echo "Error: log not found" >&2; exit 69; }
       printf '%%s\\n' %(log)s ;;
  *) exit 64 ;;
esac
""" % {"calls": shell_quote(calls), "answer": shell_quote(answer), "status": status, "log": shell_quote(notary_log)})
        r = sh('notarise "$1" vexa-notary', "/tmp/vexa-posture-0.3.0.pkg")
        got = open(calls).read().splitlines() if os.path.exists(calls) else []
        submit = "notarytool submit /tmp/vexa-posture-0.3.0.pkg --keychain-profile vexa-notary --wait --output-format json"
        what = "notarise (%s)" % name
        check(got[:1] == [submit], "%s: xcrun calls %s" % (what, got))
        if name == "accepted":
            check(r.returncode == 0 and got == [submit], "%s: status %d, calls %s: %s" % (what, r.returncode, got, r.stderr))
            continue
        check(r.returncode != 0, "%s: accepted" % what)
        if name == "invalid":
            check("status 'Invalid'" in r.stderr and "hardened runtime" in r.stderr,
                  "%s: Apple's reason not shown: %r" % (what, r.stderr))
        if name == "in progress":
            check("status 'In Progress'" in r.stderr, "%s: %r" % (what, r.stderr))
        if name == "submit error":
            check("Unable to authenticate" in r.stderr and len(got) == 1, "%s: %r, calls %s" % (what, r.stderr, got))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--posture", required=True)
    ap.add_argument("--setup-helper", required=True)
    ap.add_argument("--source", required=True)
    a = ap.parse_args()
    if os.geteuid() != 0:
        print("skipped: staging gives the payload to root; run as root")
        return SKIP
    here = os.path.join(a.source, "packaging/macos")
    paths = onboarding_paths(a.source)
    scratch = tempfile.mkdtemp(prefix="vexa-test-", dir="/run")
    try:
        stage = os.path.join(scratch, "stage")
        r = subprocess.run(["sh", os.path.join(here, "stage.sh"), "--posture", a.posture,
                            "--setup-helper", a.setup_helper, "--out", stage], capture_output=True, text=True)
        if r.returncode != 0:
            print("stage.sh failed (%d): %s" % (r.returncode, r.stderr))
            return 1
        check_tree(stage, here, a.posture, a.setup_helper)
        job = check_job(stage, paths)
        log_mode = agent_log_mode(a.source)
        check_rotation(stage, job, log_mode)
        check_scripts(here)
        check_agent_log(stage, job, scratch, log_mode)
        check_postinstall(here, scratch)
        check_uninstall(stage, here, scratch)
        check_build_pkg(here, scratch)
        check_profile(here, scratch, paths["label"])
        check_enroll(stage, scratch)
        check_inventory(stage, scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    for f in failures:
        print("FAIL:", f)
    if not failures:
        print("staged payload, job description, rotation rule, agent log, postinstall, uninstall, "
              "package building, login-items profile and unattended enrolment: all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
