// What the end-to-end test support does differently on Linux and macOS.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vexa::e2e {

// A TCP socket (IPv4), close-on-exec; -1 on failure.
int StreamSocket();
// The next connection on `listen_fd`, close-on-exec; -1 on failure.
int AcceptConnection(int listen_fd);
// send() that never raises SIGPIPE when the peer has gone.
ssize_t SendNoSignal(int fd, const void* data, size_t size);
// In a freshly forked child: makes `trust_dir` this process's system trust directory and nobody
// else's (Linux: a private mount namespace with the directory bound over /etc/ssl/certs). Returns a
// distinct exit status for the step that failed, or 0. macOS has no per-process trust store, so
// there it always fails: the programs trust the System keychain there.
int TrustOnlyInThisProcess(const std::string& trust_dir, const char* system_ca_dir);

// In a freshly forked child, after TrustOnlyInThisProcess: stacks the folder `layer` over the folder
// `dir` for this process only, so that a file in `layer` takes the place of `dir`'s file of that name
// (Linux: an overlay mount in the private mount namespace). Returns a distinct exit status for the step
// that failed, or 0; macOS has no such mount, so there it always fails.
int OverlayInThisProcess(const std::string& layer, const std::string& dir);

// The health reasons "status" gives on this platform for a test installation that is otherwise healthy:
// on macOS the test's agent is no launchd job ("job_not_loaded"); elsewhere there is no launchd.
std::vector<std::string> PlatformHealthReasons();

}  // namespace vexa::e2e
