// The agent's command-line flags.
//
// A flag is written after one or two dashes, its value either as the next argument or after "="; a boolean
// flag also stands alone to mean true. Parsing stops at the first argument that is not a flag, or after
// "--"; remaining arguments are never read. "-h" and "-help" ask for the usage text.
#pragma once

#include <string>
#include <vector>

namespace vexa::posture {

struct Options {
  std::string command = "report";
  std::string config;
  bool diagnostics = false;
  // The log file for the one line per failed command or cycle; empty: standard error.
  std::string log;
  // "text" or "json"; read by "doctor" only, ignored by the other commands.
  std::string format = "text";
  // A new directory for a field capture; only "doctor" takes it (with any other command it is a
  // command-line error).
  std::string capture;
  // The agent's name in its enrolment profile; only "enroll" takes it.
  std::string name;
};

struct ParsedFlags {
  enum class Outcome { kOk, kHelp, kError };
  Outcome outcome = Outcome::kOk;
  Options options;
  // The diagnostic line for kError, such as "flag provided but not defined: -x".
  std::string error;
};

// Parses the arguments that follow the program name.
ParsedFlags ParseFlags(const std::vector<std::string>& args);

// The usage text: a heading, then each flag with its type, help text and default.
std::string Usage();

}  // namespace vexa::posture
