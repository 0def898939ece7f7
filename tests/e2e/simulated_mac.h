// Running an installed program on a simulated Mac: a scratch tree laid out like the Mac's file system
// (/Library, /usr/local/libexec, /bin/launchctl, /tmp, ...) that the program sees as "/".
//
// The programs use the Mac's fixed paths and trust only the system's certificate authorities, so end-to-end
// tests of an installed script (the unattended enrolment) give it the tree as its root: on Linux a private
// mount namespace binds this machine's /usr programs and libraries, /etc, /dev and /proc into the tree,
// replaces the trust directory by one holding only the test CA, and changes the root to the tree. Nothing
// outside that one process sees the change. A real Mac has no such namespaces: there Available() is false
// and the tests skip.
#pragma once

#include <string>
#include <vector>

namespace vexa::e2e {

struct SimulatedRun {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Available says whether this system can run programs on a simulated Mac; otherwise `why` says why not.
bool SimulatedMacAvailable(std::string* why);

// PrepareSimulatedMac makes the mount points and links the run needs in `tree` (a root-owned directory
// whose parents only root can write): usr/{bin,lib,...} folders for this machine's own, etc, dev, proc,
// the links lib, lib64 and sbin into usr, bin/sh and tmp (mode 1777). The tree's own files
// (Library, usr/local/libexec, bin/launchctl) are the test's. A borrowed folder that the test has filled
// before the run (usr/sbin with a Mac's own tool) is the tree's own and is not borrowed.
bool PrepareSimulatedMac(const std::string& tree);

// RunOnSimulatedMac runs argv[0] (a path inside the tree) with `argv`, the environment "PATH=..." and
// "LANG=C" only, `input` as its standard input, with `tree` as its root and `trust_dir` as the system's
// trust directory; it waits for the program and returns its status and output.
SimulatedRun RunOnSimulatedMac(const std::string& tree, const std::string& trust_dir,
                               const std::vector<std::string>& argv, const std::string& input);

}  // namespace vexa::e2e
