// Field capture: what this Mac's own tools printed to the probes, written as readable files an
// administrator can review and send, and that a developer turns into a scripted-runner fixture.
//
// RecordingRunner wraps the runner a collection uses and keeps every query (path, arguments, input, how
// the tool ended, how long it took, its standard output and error) and every protected file read.
// writeCapture writes them into a capture directory together with an index and the doctor's results,
// after a Scrubber has replaced what identifies people and the machine: account names (the console
// user's and every local account's), the console user's home directory, the host name, serial numbers
// and device identifiers. Nothing else is written: not the identity file, the enrolment code, any key or
// the configuration.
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
// "files" gives "path", "file" (null when the read failed) and "error".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/result.h"
#include "internal/nativeposture/runner.h"

namespace vexa::nativeposture {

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

// What identifies people and the machine in a capture.
struct ScrubSources {
  std::vector<Account> accounts;        // people's accounts (uid 500 and above on macOS)
  std::vector<std::string> host_names;  // the host name as the system gives it, and its first label
};

// The accounts of people on this machine (uid 500 and above, "nobody" excepted) and its host names.
ScrubSources localScrubSources();

// Replaces identifying texts with placeholders: the console user's home directory with "<console-home>",
// the console user's name with "<console-user>", every other account name with "<user-N>" (as a whole
// word: letters, digits, ".", "_" and "-" do not continue it), every host name with "<host-name>" (any
// letter case), and the values of serial numbers and device identifiers (members or labels naming a
// serial number, GUID, UUID, machine or organisation id) with "<serial-number>" / "<identifier>".
class Scrubber {
 public:
  // `console_uid` is the console user's uid when known.
  Scrubber(ScrubSources sources, std::optional<uint32_t> console_uid);
  std::string operator()(std::string_view text) const;
  // The placeholders in use, in the order they are applied, for the index.
  std::vector<std::string> placeholders() const;

 private:
  struct Replacement {
    std::string from, to;
    bool word;  // only where it stands as a whole word
  };
  std::vector<Replacement> replacements_;
};

// The console user's uid from the answer to "stat -f %u /dev/console" among the recorded queries.
std::optional<uint32_t> consoleUid(const std::vector<RecordingRunner::Query>& queries);

// A new private directory for a capture: created with mode 0700, or an existing empty directory (made
// 0700); refused when the path is a symbolic link, not a directory or a directory that is not empty.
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

}  // namespace vexa::nativeposture
