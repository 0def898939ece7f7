#!/usr/bin/env python3
"""Checks the staged installer payload of the posture agent (stage.sh) and the uninstall script.

Stages the payload from the built programs into a scratch directory below /run (root-owned parents) and
checks every file and directory: the exact set of entries, owner and group 0, the exact modes, nothing
group- or world-writable, no symbolic links, contents equal to their sources. The launchd job description
is parsed as a property list and must hold exactly the intended keys and values, among them the program
and configuration paths the setup helper uses (read from internal/onboarding/paths.h). The newsyslog rule
must have the fields newsyslog.conf(5) defines. The install scripts must parse. Then the uninstall script
runs against a copy of the installation with a stand-in launchctl, once keeping and once purging the
configuration, identity and queue.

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


def onboarding_paths(source):
    """The fixed paths the setup helper uses, from internal/onboarding/paths.h."""
    text = open(os.path.join(source, "internal/onboarding/paths.h"), encoding="utf-8").read()
    consts = dict(re.findall(r'inline constexpr char (k\w+)\[\] = "([^"]*)";', text))
    return {
        "config": consts["kBaseDir"] + "/" + consts["kConfigName"],
        "program": consts["kAgentProgram"],
        "plist": consts["kJobPlist"],
        "label": consts["kJobTarget"].split("/", 1)[1],
    }


def expected_job(paths):
    return {
        "Label": paths["label"],
        "ProgramArguments": [paths["program"], "-command", "run", "-config", paths["config"]],
        "RunAtLoad": True,
        "KeepAlive": {"SuccessfulExit": False},
        "ThrottleInterval": 300,
        "ProcessType": "Background",
        "LowPriorityIO": True,
        "ExitTimeOut": 300,
        "StandardOutPath": "/dev/null",
        "StandardErrorPath": "/Library/Logs/VEXA/vexa-posture.log",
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


def check_rotation(stage, job):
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
    check(logfile == job["StandardErrorPath"], "rotation rule names %s, not the job's log" % logfile)
    check(re.fullmatch(r"root:(wheel|admin)", owner) is not None, "rotation owner %s" % owner)
    check(re.fullmatch(r"[0-7]{3}", mode) is not None and int(mode, 8) & 0o022 == 0, "rotation mode %s" % mode)
    check(count.isdigit() and 2 <= int(count) <= 10, "rotation count %s: want a few generations" % count)
    check(size.isdigit() and 100 <= int(size) <= 10240, "rotation size %s KiB" % size)
    check(when == "*", "rotation time %s: rotated by size only" % when)
    check(set(flags) <= set("BCGJNUWZ"), "rotation flags %s: unknown flag" % flags)
    check("J" in flags or "Z" in flags, "rotation flags %s: generations not compressed" % flags)
    check("N" in flags, "rotation flags %s: no process to signal (N) is missing" % flags)


def check_scripts(here):
    for name in ("stage.sh", "preinstall", "postinstall", "uninstall.sh", "build-pkg.sh"):
        r = subprocess.run(["sh", "-n", os.path.join(here, name)], capture_output=True, text=True)
        check(r.returncode == 0, "%s does not parse: %s" % (name, r.stderr))


def check_uninstall(stage, here, scratch):
    support = "Library/Application Support/VEXA"
    kept = [support + "/Posture/config.json", support + "/Posture/state/identity.json",
            support + "/Posture/state/pending.db"]
    removed = ["usr/local/libexec/vexa-posture", "usr/local/libexec/vexa-setup-helper",
               "usr/local/libexec/vexa-posture-uninstall", "Library/LaunchDaemons/net.vexa.posture.plist",
               "private/etc/newsyslog.d/net.vexa.posture.conf", "Library/Logs/VEXA"]
    for purge, loaded in ((False, True), (True, False)):
        root = os.path.join(scratch, "install-%d" % purge)
        shutil.copytree(os.path.join(stage, "root"), root, symlinks=True)
        for rel in kept + ["Library/Logs/VEXA/vexa-posture.log", "Library/Logs/VEXA/vexa-posture.log.0.bz2"]:
            os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
            open(os.path.join(root, rel), "w").close()
        calls = os.path.join(scratch, "launchctl-%d.log" % purge)
        os.makedirs(os.path.join(root, "bin"))
        with open(os.path.join(root, "bin/launchctl"), "w") as fh:
            fh.write('#!/bin/sh\necho "$*" >>"%s"\n[ "$1" != print ] || exit %d\n' % (calls, 0 if loaded else 113))
        os.chmod(os.path.join(root, "bin/launchctl"), 0o755)
        args = [os.path.join(root, "usr/local/libexec/vexa-posture-uninstall"), "--root", root]
        if purge:
            args.append("--purge")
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
        check_rotation(stage, job)
        check_scripts(here)
        check_uninstall(stage, here, scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    for f in failures:
        print("FAIL:", f)
    if not failures:
        print("staged payload, job description, rotation rule and uninstall: all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
