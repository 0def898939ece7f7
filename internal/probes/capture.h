// Field capture: what this Mac's own tools printed to the probes, written as readable files an
// administrator can review and send, and that a developer turns into a scripted-runner fixture.
//
// RecordingRunner wraps the runner a collection uses and keeps every query (path, arguments, input, how
// the tool ended, how long it took, its standard output and error) and every protected file read.
// writeCapture writes them into a capture directory together with an index and the doctor's results,
// keeping only what the probes need to reproduce their findings:
// - a Scrubber replaces what identifies people, the machine and its enrolment: account names (the
//   console user's and every other account of a person, local or from a directory), the console user's
//   home directory and uid, the host name, serial numbers and device identifiers, the agent id, its key
//   id, the service's host, identity and key id;
// - of the answers that list more than the probes read, only what they read is kept (probedPart in
//   probes.h): the XProtect receipt lines of the package listing, the Defender members the probe reads.
// Nothing else is written: not the identity file, the enrolment code, any key or the configuration.
//
// Layout of a capture directory (created private, 0700, files 0600):
//   README.txt                  what the files are and how they were cleaned
//   index.json                  {"format": 1, "queries": [...], "files": [...], "placeholders": [...]}
//   q01-fdesetup.stdout.txt     standard output of the first query
//   q01-fdesetup.stderr.txt     its standard error (when collected)
//   q05-plutil.stdin.txt        its standard input (when it had one)
//   f01-Info.plist.txt          a file the probes read
//   doctor.txt, doctor.json     the doctor's checklist
//   report.json                 the posture report the agent made of these answers, diagnostics included
// Each index entry of "queries" names its files ("stdout", "stderr", "stdin", null when absent) and gives
// "path", "args", "started", "exit_status" (null unless it exited), "signal" (null unless a signal ended
// it), "timed_out", "duration_ms" and "error" (the runner's error text, null on success); each entry of
// "files" gives "path", "file" (null when the read failed) and "error". File names have the forms above
// (captureFileName); a capture's reader accepts no other.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/result.h"
#include "internal/probes/runner.h"

namespace vexa::probes {

// Runs queries through `inner` and keeps a record of each. Results are exactly the inner runner's.
class RecordingRunner : public Runner {
 public:
  struct Query {
    std::string path;
    std::vector<std::string> args;
    std::string input;
    RunTrace trace;
    std::optional<std::string> error;  // the runner's error, absent on success
  };
  struct FileRead {
    std::string path;
    std::optional<std::string> contents;  // absent when the read failed
    std::string error;
  };

  explicit RecordingRunner(Runner& inner) : inner_(inner) {}

  base::Result<std::string> Run(const base::Context& ctx, const std::string& path,
                                const std::vector<std::string>& args, std::string_view input) override;
  base::Result<std::string> RunTraced(const base::Context& ctx, const std::string& path,
                                      const std::vector<std::string>& args, std::string_view input,
                                      RunTrace& trace) override;
  base::Result<std::string> ReadProtectedFile(const base::Context& ctx, const std::string& path) override;
  std::optional<std::string> AccountName(uint32_t uid) override { return inner_.AccountName(uid); }

  const std::vector<Query>& queries() const { return queries_; }
  const std::vector<FileRead>& files() const { return files_; }

 private:
  Runner& inner_;
  std::vector<Query> queries_;
  std::vector<FileRead> files_;
};

// A local account as the scrubber knows it.
struct Account {
  std::string name;
  std::string home;
  uint32_t uid = 0;
};

// What the doctor printed about the agent's enrolment and its service, empty texts where unknown.
struct EnrolmentNames {
  std::string agent_id;
  std::string key_id;                       // the whole key id (it embeds the agent id)
  std::vector<std::string> endpoint_hosts;  // the service's host names, without their port
  std::vector<std::string> service_ids;     // the service's identity fingerprints and key ids
};

// What identifies people and the machine in a capture.
struct ScrubSources {
  std::vector<Account> accounts;        // people's accounts (uid 500 and above on macOS)
  std::vector<std::string> host_names;  // the host name as the system gives it, and its first label
  EnrolmentNames enrolment;
};

// Whether an account is a person's: uid 500 and above, of any size (a directory's accounts have uids far
// above 65534), except the system's own accounts there, known by name ("nobody" and the like).
bool personAccount(std::string_view name, uint32_t uid);

// The accounts of people on this machine and its host names. `console_uid`, when given, adds the console
// user's account even where the account list leaves it out (a directory account that is not cached).
ScrubSources localScrubSources(std::optional<uint32_t> console_uid = std::nullopt);

// The number that stands for the console user's uid in a capture.
inline constexpr uint32_t kConsoleUidPlaceholder = 501;

// Replaces identifying texts with placeholders: the whole key id with "<key-id>", the agent id with
// "<agent-id>", the service's identities and key ids with "<service-id>" (anywhere, each when at least 8
// bytes long); the console user's
// home directory with "<console-home>", the console user's name with "<console-user>", every other
// account name with "<user-N>" (as a whole word: letters, digits, ".", "_" and "-" do not continue it);
// the console user's uid with kConsoleUidPlaceholder (as a whole number, same rule); every host name of
// the machine with "<host-name>" and of the service with "<endpoint-host>" (any letter case, as a whole
// name: letters, digits, "_" and "-" do not continue it, nor "/" or a "." before it, so neither a path
// element nor a part of a longer word or name is touched; the machine's names not after "/" either); and
// the values of serial numbers and device identifiers (members or labels naming a serial number, GUID,
// UUID, machine or organisation id) with "<serial-number>" / "<identifier>".
class Scrubber {
 public:
  // Where a text is replaced: anywhere, as a whole word, as a whole host name (of the service, or of the
  // machine and outside paths).
  enum class Bound { kAnywhere, kWord, kEndpointName, kHostName };
  // `console_uid` is the console user's uid when known.
  Scrubber(ScrubSources sources, std::optional<uint32_t> console_uid);
  // One text scrubbed: any output, argument, error or file of a capture.
  std::string operator()(std::string_view text) const;
  // The placeholders in use, in the order they are applied, for the index.
  std::vector<std::string> placeholders() const;

 private:
  struct Replacement {
    std::string from, to;
    Bound bound;
    bool any_case;
  };
  std::vector<Replacement> replacements_;
};

// Whether `name` is one the capture writer gives a file: "q" and its number, "-", a tool's name (letters,
// digits, ".", "_", "-"), then ".stdout.txt", ".stderr.txt" or ".stdin.txt"; or "f", a number, "-", a
// file's name and ".txt". None holds a "/", and none is "." or "..".
bool isCaptureFileName(std::string_view name);

// The console user's uid from the answer to "stat -f %u /dev/console" among the recorded queries.
std::optional<uint32_t> consoleUid(const std::vector<RecordingRunner::Query>& queries);

// A new private directory for a capture: created with mode 0700, or an existing empty directory of the
// running user's (root's, for the doctor) that neither group nor others may write (made 0700). Refused
// when the path is a symbolic link, not a directory, a directory of another owner, writable by group or
// others, or not empty; the checks are made on the opened directory, so the directory checked is the one
// written to.
class CaptureDir {
 public:
  static base::Result<CaptureDir> Create(const std::string& path);
  // Creates `name` exclusively (0600) in the directory and writes `data` to it, flushed.
  base::Result<void> Write(const std::string& name, std::string_view data) const;
  const std::string& path() const { return path_; }

 private:
  CaptureDir(std::string path, base::Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  base::Fd fd_;
};

// Writes the recorded queries and files, the index, a README, the doctor's results and the posture
// report (already rendered; no report.json when `report_json` is empty) into `dir`, every text passed
// through `scrub` first.
base::Result<void> writeCapture(const CaptureDir& dir, const RecordingRunner& recorded, const Scrubber& scrub,
                                std::string_view doctor_text, std::string_view doctor_json,
                                std::string_view report_json);

}  // namespace vexa::probes
