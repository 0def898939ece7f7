#include "testing/capture_replay.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <climits>

#include <nlohmann/json.hpp>

#include "internal/base/file.h"
#include "internal/probes/capture.h"
#include "internal/probes/runner.h"

namespace vexa::testing {
namespace {

using Json = nlohmann::json;

std::string baseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

base::Result<std::string> text(const Json& e, const char* member, const std::string& where) {
  auto it = e.find(member);
  if (it == e.end() || !it->is_string()) return base::Fail(where + ": \"" + member + "\" is not a text");
  return it->get<std::string>();
}

// A member that is null (or absent) or a text.
base::Result<std::optional<std::string>> optionalText(const Json& e, const char* member, const std::string& where) {
  auto it = e.find(member);
  if (it == e.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return base::Fail(where + ": \"" + member + "\" is neither null nor a text");
  return std::optional<std::string>(it->get<std::string>());
}

base::Result<std::optional<std::string>> fileName(const Json& e, const char* member, const std::string& where) {
  auto name = optionalText(e, member, where);
  if (!name) return name;
  if (*name && !probes::isCaptureFileName(**name)) {
    return base::Fail(where + ": \"" + member + "\" names a file a capture does not hold");
  }
  return name;
}

// `name` in the directory `dirfd`: not followed if a link, a regular file of at most `limit` bytes.
base::Result<std::string> readIn(int dirfd, const std::string& name, size_t limit) {
  auto fd = base::OpenAt(dirfd, name, O_RDONLY);
  if (!fd) return base::Fail(base::Error::Prefix("capture file " + name + ": ", fd.error()));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return base::Fail(base::Error::FromErrno("capture file " + name, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail("capture file " + name + " is not a regular file");
  if (static_cast<uint64_t>(st.st_size) > limit) return base::Fail("capture file " + name + " exceeds limit");
  auto data = base::ReadAtMost(fd->get(), limit + 1);
  if (!data) return base::Fail(base::Error::Prefix("capture file " + name + ": ", data.error()));
  if (data->size() > limit) return base::Fail("capture file " + name + " exceeds limit");
  return data;
}

}  // namespace

base::Result<CaptureIndex> ParseCaptureIndex(std::string_view data) {
  const Json index = Json::parse(data.begin(), data.end(), nullptr, false);
  if (!index.is_object()) return base::Fail("capture index is not a JSON object");
  auto format = index.find("format");
  if (format == index.end() || !format->is_number_integer() || format->get<int64_t>() != 1) {
    return base::Fail("capture index: not format 1");
  }
  auto queries = index.find("queries");
  auto files = index.find("files");
  if (queries == index.end() || !queries->is_array() || files == index.end() || !files->is_array()) {
    return base::Fail("capture index: \"queries\" and \"files\" must be lists");
  }
  CaptureIndex out;
  for (size_t i = 0; i < queries->size(); ++i) {
    const Json& q = (*queries)[i];
    const std::string where = "capture index: query " + std::to_string(i + 1);
    if (!q.is_object()) return base::Fail(where + " is not an object");
    CaptureIndex::Query e;
    auto path = text(q, "path", where);
    if (!path) return base::Fail(path.error());
    e.path = std::move(*path);
    auto args = q.find("args");
    if (args == q.end() || !args->is_array()) return base::Fail(where + ": \"args\" is not a list");
    for (const auto& a : *args) {
      if (!a.is_string()) return base::Fail(where + ": an argument is not a text");
      e.args.push_back(a.get<std::string>());
    }
    auto out_file = fileName(q, "stdout", where);
    auto in_file = fileName(q, "stdin", where);
    auto err_file = fileName(q, "stderr", where);
    auto error = optionalText(q, "error", where);
    for (const auto* r : {&out_file, &in_file, &err_file, &error}) {
      if (!*r) return base::Fail(r->error());
    }
    e.stdout_file = *out_file;
    e.stdin_file = *in_file;
    e.error = *error;
    if (auto t = q.find("timed_out"); t != q.end() && !t->is_null()) {
      if (!t->is_boolean()) return base::Fail(where + ": \"timed_out\" is not true or false");
      e.timed_out = t->get<bool>();
    }
    if (auto s = q.find("exit_status"); s != q.end() && !s->is_null()) {
      if (!s->is_number_integer() || s->get<int64_t>() < INT_MIN || s->get<int64_t>() > INT_MAX ||
          (s->is_number_unsigned() && s->get<uint64_t>() > INT_MAX)) {
        return base::Fail(where + ": \"exit_status\" is not a status");
      }
      e.exit_status = static_cast<int>(s->get<int64_t>());
    }
    out.queries.push_back(std::move(e));
  }
  for (size_t i = 0; i < files->size(); ++i) {
    const Json& f = (*files)[i];
    const std::string where = "capture index: file " + std::to_string(i + 1);
    if (!f.is_object()) return base::Fail(where + " is not an object");
    CaptureIndex::File e;
    auto path = text(f, "path", where);
    if (!path) return base::Fail(path.error());
    e.path = std::move(*path);
    auto name = fileName(f, "file", where);
    if (!name) return base::Fail(name.error());
    e.file = *name;
    out.files.push_back(std::move(e));
  }
  return out;
}

base::Result<void> LoadCapture(const std::string& dir, ScriptedRunner& runner) {
  auto dirfd = base::OpenDirectory(dir);
  if (!dirfd) return base::Fail(base::Error::Prefix("capture " + dir + ": ", dirfd.error()));
  auto data = readIn(dirfd->get(), "index.json", kMaxCaptureIndexBytes);
  if (!data) return base::Fail(data.error());
  auto index = ParseCaptureIndex(*data);
  if (!index) return base::Fail(base::Error::Prefix(dir + ": ", index.error()));
  auto contents = [&](const std::optional<std::string>& name) -> base::Result<std::string> {
    if (!name) return std::string();
    return readIn(dirfd->get(), *name, probes::kQueryOutputLimit);
  };
  for (const auto& q : index->queries) {
    auto out = contents(q.stdout_file);
    if (!out) return base::Fail(out.error());
    auto in = contents(q.stdin_file);
    if (!in) return base::Fail(in.error());
    if (!q.error) {
      if (q.stdin_file) {
        runner.AnswerInput(q.path, q.args, *in, *out);
      } else {
        runner.Answer(q.path, q.args, *out);
      }
    } else if (q.timed_out) {
      runner.Fail(q.path, q.args, base::Error("native query " + baseName(q.path) + " timed out"));
    } else if (q.exit_status) {
      runner.Exit(q.path, q.args, *q.exit_status);
    } else {
      runner.Fail(q.path, q.args, base::Error(*q.error));
    }
  }
  for (const auto& f : index->files) {
    if (!f.file) continue;
    auto file = contents(f.file);
    if (!file) return base::Fail(file.error());
    runner.File(f.path, *file);
  }
  return {};
}

}  // namespace vexa::testing
