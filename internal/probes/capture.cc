#include "internal/probes/capture.h"

#include <dirent.h>
#include <errno.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "internal/probes/probes.h"
#include "internal/base/text.h"

namespace vexa::probes {

using base::Fail;
using base::Result;
using Json = nlohmann::ordered_json;

namespace {

// Characters that continue an account name: a name is replaced only where none of them is next to it.
bool nameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '_' || c == '-';
}

// Characters that continue a host name's label. A "." after a name starts the next label of a longer
// name ("<host-name>.local"); a "." before it makes it the end of another name, which is left alone.
bool labelChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-'; }

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

using Bound = Scrubber::Bound;

// Whether the text around [begin, end) lets a name of this kind stand there.
bool standsAlone(std::string_view text, size_t begin, size_t end, Bound bound) {
  const char before = begin > 0 ? text[begin - 1] : ' ';
  const char after = end < text.size() ? text[end] : ' ';
  switch (bound) {
    case Bound::kAnywhere:
      return true;
    case Bound::kWord:
      return !nameChar(before) && !nameChar(after);
    case Bound::kEndpointName:
      return !labelChar(before) && before != '.' && !labelChar(after);
    case Bound::kHostName:
      // Never a path element: no "/" on either side.
      return !labelChar(before) && before != '.' && before != '/' && !labelChar(after) && after != '/';
  }
  return false;
}

std::string replaceAll(std::string_view text, const std::string& from, const std::string& to, Bound bound,
                       bool any_case) {
  if (from.empty()) return std::string(text);
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    bool hit = i + from.size() <= text.size();
    for (size_t k = 0; hit && k < from.size(); ++k) {
      hit = any_case ? lower(text[i + k]) == lower(from[k]) : text[i + k] == from[k];
    }
    if (hit) hit = standsAlone(text, i, i + from.size(), bound);
    if (hit) {
      out += to;
      i += from.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

// Labels and members whose value is a serial number or a device identifier, in the forms the tools
// print: "Serial Number (system): X", "serial_number": "X", <key>SerialNumber</key><string>X</string>,
// "machineGuid": "X", "edr_machine_id": "X", "org_id": "X".
const RE2& serialPattern() {
  static const RE2 re(
      R"re((?i)(serial[ _-]?(?:number)?(?: \([a-z]+\))?"?\s*(?:[:=]\s*"?|</key>\s*<string>)))re"
      R"re(([A-Za-z0-9][A-Za-z0-9-]{3,}))re");
  return re;
}
const RE2& identifierPattern() {
  static const RE2 re(
      R"re((?i)((?:guid|uuid|machine_?id|org_?id)"?\s*(?:[:=]\s*"?|</key>\s*<string>)))re"
      R"re(([A-Za-z0-9][A-Za-z0-9-]{3,}))re");
  return re;
}

std::string fileSafe(std::string_view s) {
  std::string out;
  for (char c : s) out += (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-') ? c : '_';
  return out.empty() ? "_" : out;
}

std::string baseName(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string twoDigits(size_t n) { return (n < 10 ? "0" : "") + std::to_string(n); }

}  // namespace

Result<std::string> RecordingRunner::Run(const base::Context& ctx, const std::string& path,
                                         const std::vector<std::string>& args, std::string_view input) {
  RunTrace trace;
  return RunTraced(ctx, path, args, input, trace);
}

Result<std::string> RecordingRunner::RunTraced(const base::Context& ctx, const std::string& path,
                                               const std::vector<std::string>& args, std::string_view input,
                                               RunTrace& trace) {
  auto r = inner_.RunTraced(ctx, path, args, input, trace);
  Query q{path, args, std::string(input), trace, std::nullopt};
  if (!r) q.error = r.error().message();
  queries_.push_back(std::move(q));
  return r;
}

Result<std::string> RecordingRunner::ReadProtectedFile(const base::Context& ctx, const std::string& path) {
  auto r = inner_.ReadProtectedFile(ctx, path);
  FileRead f{path, std::nullopt, ""};
  if (r) {
    f.contents = *r;
  } else {
    f.error = r.error().message();
  }
  files_.push_back(std::move(f));
  return r;
}

bool personAccount(std::string_view name, uint32_t uid) {
  // Accounts of people start at 500 on macOS (501 for the first); "nobody" is -2 there, 65534 here.
  if (uid < 500 || name.empty() || name[0] == '_') return false;
  return name != "nobody" && name != "nfsnobody";
}

ScrubSources localScrubSources(std::optional<uint32_t> console_uid) {
  ScrubSources s;
  bool console_listed = false;
  ::setpwent();
  while (struct passwd* pw = ::getpwent()) {
    const std::string name = pw->pw_name != nullptr ? pw->pw_name : "";
    if (!personAccount(name, pw->pw_uid)) continue;
    console_listed |= console_uid && pw->pw_uid == *console_uid;
    s.accounts.push_back(Account{name, pw->pw_dir != nullptr ? pw->pw_dir : "", pw->pw_uid});
  }
  ::endpwent();
  if (console_uid && !console_listed) {
    if (struct passwd* pw = ::getpwuid(*console_uid); pw != nullptr && pw->pw_name != nullptr &&
                                                      personAccount(pw->pw_name, pw->pw_uid)) {
      s.accounts.push_back(Account{pw->pw_name, pw->pw_dir != nullptr ? pw->pw_dir : "", pw->pw_uid});
    }
  }
  char host[256] = {};  // host names are at most 255 bytes
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') {
    std::string h(host);
    s.host_names.push_back(h);
    if (auto dot = h.find('.'); dot != std::string::npos && dot > 0) s.host_names.push_back(h.substr(0, dot));
  }
  return s;
}

Scrubber::Scrubber(ScrubSources sources, std::optional<uint32_t> console_uid) {
  // Longer texts first, so that a name inside a longer one (a key id, a home path, a host name) goes with
  // it.
  std::vector<Replacement> ids, homes, endpoints, hosts, names, uid;
  const EnrolmentNames& e = sources.enrolment;
  // Replaced wherever they occur, so only when long enough to be what they are (a damaged identity file
  // may hold a short text that occurs everywhere).
  constexpr size_t kShortestId = 8;
  if (e.key_id.size() >= kShortestId) ids.push_back({e.key_id, "<key-id>", Bound::kAnywhere, false});
  if (e.agent_id.size() >= kShortestId) ids.push_back({e.agent_id, "<agent-id>", Bound::kAnywhere, false});
  for (const auto& s : e.service_ids) {
    if (s.size() >= kShortestId) ids.push_back({s, "<service-id>", Bound::kAnywhere, false});
  }
  for (const auto& h : e.endpoint_hosts) {
    if (!h.empty()) endpoints.push_back({h, "<endpoint-host>", Bound::kEndpointName, true});
  }
  int n = 0;
  for (const auto& a : sources.accounts) {
    const bool console = console_uid && a.uid == *console_uid;
    if (console && a.home.size() > 1) homes.push_back({a.home, "<console-home>", Bound::kAnywhere, true});
    names.push_back({a.name, console ? "<console-user>" : "<user-" + std::to_string(++n) + ">", Bound::kWord, false});
  }
  for (const auto& h : sources.host_names) {
    if (h.size() >= 2) hosts.push_back({h, "<host-name>", Bound::kHostName, true});
  }
  // Only a person's uid: the login window's root (0) is no one's, and its digits are everywhere.
  if (console_uid && *console_uid >= 500 && *console_uid != kConsoleUidPlaceholder) {
    uid.push_back({std::to_string(*console_uid), std::to_string(kConsoleUidPlaceholder), Bound::kWord, false});
  }
  auto longestFirst = [](const Replacement& a, const Replacement& b) { return a.from.size() > b.from.size(); };
  for (auto* list : {&ids, &homes, &endpoints, &hosts, &names}) {
    std::stable_sort(list->begin(), list->end(), longestFirst);
    replacements_.insert(replacements_.end(), list->begin(), list->end());
  }
  replacements_.insert(replacements_.end(), uid.begin(), uid.end());
}

std::string Scrubber::operator()(std::string_view text) const {
  std::string out(text);
  for (const auto& r : replacements_) out = replaceAll(out, r.from, r.to, r.bound, r.any_case);
  RE2::GlobalReplace(&out, serialPattern(), R"(\1<serial-number>)");
  RE2::GlobalReplace(&out, identifierPattern(), R"(\1<identifier>)");
  return out;
}

std::vector<std::string> Scrubber::placeholders() const {
  std::vector<std::string> out;
  for (const auto& r : replacements_) {
    if (std::find(out.begin(), out.end(), r.to) == out.end()) out.push_back(r.to);
  }
  out.push_back("<serial-number>");
  out.push_back("<identifier>");
  return out;
}

bool isCaptureFileName(std::string_view name) {
  static const RE2 re(R"re((?:q[0-9]{2,}-[A-Za-z0-9._-]+\.(?:stdout|stderr|stdin)|f[0-9]{2,}-[A-Za-z0-9._-]+)\.txt)re");
  return name.size() <= 255 && RE2::FullMatch(name, re);
}

std::optional<uint32_t> consoleUid(const std::vector<RecordingRunner::Query>& queries) {
  for (const auto& q : queries) {
    if (q.path == "/usr/bin/stat" && q.args == std::vector<std::string>{"-f", "%u", "/dev/console"} &&
        !q.error) {
      uint32_t uid = 0;
      if (parseUint32(base::TrimSpace(q.trace.output), uid)) return uid;
    }
  }
  return std::nullopt;
}

Result<CaptureDir> CaptureDir::Create(const std::string& path) {
  if (path.empty()) return Fail("capture directory path is empty");
  if (::mkdir(path.c_str(), 0700) != 0) {
    const int err = errno;
    if (err != EEXIST) return Fail(base::Error::FromErrno("create capture directory " + path, err));
    // For a clear refusal only; what decides is the opened directory below.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return Fail(base::Error::FromErrno(path, errno));
    if (S_ISLNK(st.st_mode)) return Fail("capture directory " + path + " is a symbolic link");
    if (!S_ISDIR(st.st_mode)) return Fail("capture path " + path + " exists and is not a directory");
  }
  auto fd = base::OpenDirectory(path);
  if (!fd) return Fail(fd.error());
  // Whoever could write the directory, or owns it, could replace what the doctor writes there: only a
  // directory of this user's (root's, when the doctor runs as root) that nobody else may write is used,
  // whether it was there before or has just been made (and then perhaps swapped). The checks are made on
  // the open directory, the one the files are created in.
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Fail(base::Error::FromErrno("stat " + path, errno));
  if (!S_ISDIR(st.st_mode)) return Fail("capture path " + path + " exists and is not a directory");
  if (st.st_uid != ::geteuid()) {
    return Fail("capture directory " + path + " is owned by uid " + std::to_string(st.st_uid) + ", not uid " +
                std::to_string(::geteuid()));
  }
  if ((st.st_mode & 022) != 0) return Fail("capture directory " + path + " is writable by group or others");
  // Empty except for "." and "..", read through a copy of the descriptor (closedir closes its own).
  const int copy = ::fcntl(fd->get(), F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return Fail(base::Error::FromErrno("dup", errno));
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    ::close(copy);
    return Fail(base::Error::FromErrno("read capture directory " + path, errno));
  }
  bool empty = true;
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") empty = false;
  }
  ::closedir(d);
  if (!empty) return Fail("capture directory " + path + " exists and is not empty");
  if (::fchmod(fd->get(), 0700) != 0) return Fail(base::Error::FromErrno("chmod " + path, errno));
  return CaptureDir(path, std::move(*fd));
}

Result<void> CaptureDir::Write(const std::string& name, std::string_view data) const {
  auto f = base::CreateExclusiveAt(fd_.get(), name, 0600);
  if (!f) return Fail(f.error());
  if (auto w = base::WriteAll(f->get(), data); !w) return w;
  if (auto s = base::Sync(f->get()); !s) return s;
  return f->Close();
}

Result<void> writeCapture(const CaptureDir& dir, const RecordingRunner& recorded, const Scrubber& scrub,
                          std::string_view doctor_text, std::string_view doctor_json,
                          std::string_view report_json) {
  Json index;
  index["format"] = 1;
  Json queries = Json::array();
  size_t n = 0;
  for (const auto& q : recorded.queries()) {
    const std::string path = scrub(q.path);
    const std::string stem = "q" + twoDigits(++n) + "-" + fileSafe(baseName(path));
    Json e;
    e["path"] = path;
    Json args = Json::array();
    for (const auto& a : q.args) args.push_back(scrub(a));
    e["args"] = std::move(args);
    e["stdin"] = nullptr;
    if (!q.input.empty()) {
      if (auto w = dir.Write(stem + ".stdin.txt", scrub(q.input)); !w) return w;
      e["stdin"] = stem + ".stdin.txt";
    }
    if (auto w = dir.Write(stem + ".stdout.txt", scrub(probedPart(q.path, q.args, q.trace.output))); !w) return w;
    e["stdout"] = stem + ".stdout.txt";
    e["stderr"] = nullptr;
    if (q.trace.error_collected) {
      if (auto w = dir.Write(stem + ".stderr.txt", scrub(q.trace.error_output)); !w) return w;
      e["stderr"] = stem + ".stderr.txt";
    }
    e["started"] = q.trace.started;
    e["exit_status"] = q.trace.exited ? Json(q.trace.exit_code) : Json(nullptr);
    e["signal"] = q.trace.term_signal != 0 ? Json(q.trace.term_signal) : Json(nullptr);
    e["timed_out"] = q.trace.timed_out;
    e["duration_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(q.trace.duration).count();
    e["error"] = q.error ? Json(scrub(*q.error)) : Json(nullptr);
    queries.push_back(std::move(e));
  }
  index["queries"] = std::move(queries);
  Json files = Json::array();
  n = 0;
  for (const auto& f : recorded.files()) {
    Json e;
    const std::string path = scrub(f.path);
    e["path"] = path;
    e["file"] = nullptr;
    e["error"] = nullptr;
    if (f.contents) {
      const std::string name = "f" + twoDigits(++n) + "-" + fileSafe(baseName(path)) + ".txt";
      if (auto w = dir.Write(name, scrub(*f.contents)); !w) return w;
      e["file"] = name;
    } else {
      e["error"] = scrub(f.error);
    }
    files.push_back(std::move(e));
  }
  index["files"] = std::move(files);
  index["placeholders"] = scrub.placeholders();
  if (auto w = dir.Write("index.json", index.dump(2) + "\n"); !w) return w;
  if (auto w = dir.Write("doctor.txt", scrub(doctor_text)); !w) return w;
  if (auto w = dir.Write("doctor.json", scrub(doctor_json)); !w) return w;
  if (!report_json.empty()) {
    if (auto w = dir.Write("report.json", scrub(report_json)); !w) return w;
  }
  static constexpr std::string_view kReadme =
      "What the tools of this Mac printed when vexa-posture -command doctor collected its posture.\n"
      "\n"
      "index.json lists every query (program, arguments, how it ended, how long it took) and names the\n"
      "files holding its standard output (.stdout.txt), standard error (.stderr.txt) and input (.stdin.txt);\n"
      "f*.txt are the files the checks read; doctor.txt and doctor.json are the doctor's checklist;\n"
      "report.json is the posture report the agent made of these answers (as -diagnostics prints it).\n"
      "\n"
      "Before anything was written, account names (local and from a directory), the console user's home\n"
      "directory, the host name, serial numbers, device identifiers, the agent's id and key id, and the\n"
      "service's host name, identity and key id were replaced by the placeholders listed in index.json;\n"
      "the console user's uid is shown as 501. Of the package list only the XProtect receipts are kept,\n"
      "and of Defender's health document only the members the agent reads.\n"
      "The agent's identity file, its keys, the enrolment code and the configuration are not included.\n"
      "Read every file before sending the directory.\n";
  return dir.Write("README.txt", kReadme);
}

}  // namespace vexa::probes
