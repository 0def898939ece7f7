#include "internal/agentauth/http1.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "internal/base/json.h"

namespace vexa::agentauth {

using base::EqualFoldASCII;
using base::Fail;
using base::Result;

namespace {

// A chunk-size line holds at most 16 hex digits and a short extension; nothing sensible is longer.
constexpr size_t kMaxChunkLine = 4096;

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The comma-separated elements of every field called `name`, trimmed; empty elements are skipped.
std::vector<std::string> ListValues(const HeaderList& headers, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers.fields()) {
    if (!EqualFoldASCII(n, name)) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view item = TrimOWS(rest.substr(0, comma));
      if (!item.empty()) out.emplace_back(item);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool ValidFieldName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return IsTokenChar(static_cast<unsigned char>(c));
  });
}

bool ValidFieldValue(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7f);
  });
}

Result<std::string> RequestHead(std::string_view method, std::string_view target,
                                std::string_view authority, const HeaderList& headers,
                                size_t body_size) {
  auto plain = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return u > 0x20 && u < 0x7f;
    });
  };
  if (!ValidFieldName(method) || !plain(target) || !plain(authority)) return Fail("invalid request");
  std::string head;
  head.reserve(256);
  head.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  head.append("Host: ").append(authority).append("\r\n");
  for (const auto& [name, value] : headers.fields()) {
    if (!ValidFieldName(name) || !ValidFieldValue(value) || TrimOWS(value).size() != value.size() ||
        EqualFoldASCII(name, "Host") || EqualFoldASCII(name, "Content-Length") ||
        EqualFoldASCII(name, "Transfer-Encoding") || EqualFoldASCII(name, "Connection")) {
      return Fail("invalid header field");
    }
    head.append(name).append(value.empty() ? ":" : ": ").append(value).append("\r\n");
  }
  if (method == "POST" || body_size > 0) {
    head.append("Content-Length: ").append(std::to_string(body_size)).append("\r\n");
  }
  head.append("\r\n");
  return head;
}

Result<bool> ResponseReader::takeLine(std::string& line, size_t max) {
  size_t nl = buf_.find('\n');
  if (nl == std::string::npos) {
    if (buf_.size() > max) return Fail("response line too long");
    return false;
  }
  if (nl > max) return Fail("response line too long");
  size_t end = nl > 0 && buf_[nl - 1] == '\r' ? nl - 1 : nl;
  line.assign(buf_, 0, end);
  buf_.erase(0, nl + 1);
  return true;
}

size_t ResponseReader::takeBody(std::string_view data) {
  std::string& body = response_.body;
  size_t room = limit_ - std::min(limit_, body.size());
  size_t take = std::min(room, data.size());
  body.append(data.substr(0, take));
  if (take < data.size()) limit_hit_ = true;
  return take;
}

Result<void> ResponseReader::parseHead(std::string_view head) {
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    head.remove_prefix(nl + 1);
  }
  if (lines.empty()) return Fail("malformed status line");

  // HTTP/1.x SP 3DIGIT [SP reason-phrase]
  std::string_view status_line = lines[0];
  if (status_line.size() < 12 || status_line.substr(0, 7) != "HTTP/1." || status_line[7] < '0' ||
      status_line[7] > '9' || status_line[8] != ' ' || !AllDigits(status_line.substr(9, 3)) ||
      (status_line.size() > 12 && status_line[12] != ' ')) {
    return Fail("malformed status line");
  }
  const int status = std::stoi(std::string(status_line.substr(9, 3)));
  if (status < 100 || status > 599) return Fail("malformed status line");
  if (status == 101) return Fail("unexpected protocol switch");

  HeaderList fields;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) return Fail("malformed header field");
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !ValidFieldName(line.substr(0, colon))) {
      return Fail("malformed header field");
    }
    std::string_view value = TrimOWS(line.substr(colon + 1));
    if (!ValidFieldValue(value)) return Fail("malformed header field");
    fields.Add(line.substr(0, colon), value);
  }
  if (status < 200) return {};  // an interim answer: the final one follows

  response_.status = status;
  response_.headers = std::move(fields);
  if (status_line[7] == '0') keep_alive_ = false;
  for (const auto& token : ListValues(response_.headers, "Connection")) {
    if (EqualFoldASCII(token, "close")) keep_alive_ = false;
  }
  return startBody();
}

Result<void> ResponseReader::startBody() {
  const int status = response_.status;
  if (status == 204 || status == 304) {
    state_ = State::kDone;
    return {};
  }
  if (response_.headers.Has("Transfer-Encoding")) {
    auto codings = ListValues(response_.headers, "Transfer-Encoding");
    // No content coding is asked for, so "chunked" alone is the only coding that can be undone here.
    if (codings.size() != 1 || !EqualFoldASCII(codings[0], "chunked")) {
      return Fail("unsupported transfer coding");
    }
    state_ = State::kChunkSize;
    return {};
  }
  if (response_.headers.Has("Content-Length")) {
    auto values = ListValues(response_.headers, "Content-Length");
    if (values.empty()) return Fail("invalid Content-Length");
    for (const auto& v : values) {
      if (!AllDigits(v) || v.size() > 18 || v != values[0]) return Fail("invalid Content-Length");
    }
    remaining_ = std::stoull(values[0]);
    state_ = remaining_ == 0 ? State::kDone : State::kFixedBody;
    return {};
  }
  // Neither length nor coding: the body runs to the end of the connection.
  keep_alive_ = false;
  state_ = State::kCloseBody;
  return {};
}

Result<void> ResponseReader::Feed(std::string_view data) {
  if (!data.empty()) seen_bytes_ = true;
  if (state_ == State::kDone) {
    // Bytes after a complete answer: nothing to read them as, and the connection is not trusted with
    // another exchange.
    if (!data.empty()) keep_alive_ = false;
    return {};
  }
  buf_.append(data);
  for (;;) {
    switch (state_) {
      case State::kHead: {
        // The head ends at the first empty line.
        size_t end = std::string::npos;
        size_t skip = 0;
        for (size_t i = buf_.find('\n'); i != std::string::npos; i = buf_.find('\n', i + 1)) {
          if (i + 1 < buf_.size() && buf_[i + 1] == '\n') {
            end = i + 1;
            skip = 1;
            break;
          }
          if (i + 2 < buf_.size() && buf_[i + 1] == '\r' && buf_[i + 2] == '\n') {
            end = i + 1;
            skip = 2;
            break;
          }
        }
        if (end == std::string::npos) {
          if (head_bytes_ + buf_.size() > kMaxResponseHead) return Fail("response header too large");
          return {};
        }
        head_bytes_ += end + skip;
        if (head_bytes_ > kMaxResponseHead) return Fail("response header too large");
        std::string head = buf_.substr(0, end);
        buf_.erase(0, end + skip);
        if (auto r = parseHead(head); !r) return r;
        break;  // still kHead after an interim answer; otherwise the body's state
      }
      case State::kFixedBody:
      case State::kChunkData: {
        if (buf_.empty()) return {};
        size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, buf_.size()));
        size_t used = takeBody(std::string_view(buf_).substr(0, n));
        buf_.erase(0, used);
        remaining_ -= used;
        if (limit_hit_) {
          state_ = State::kDone;
          break;
        }
        if (remaining_ == 0) {
          state_ = state_ == State::kFixedBody ? State::kDone : State::kChunkDataEnd;
        } else if (response_.body.size() >= limit_) {
          limit_hit_ = true;  // more is announced than will be read
          state_ = State::kDone;
        }
        break;
      }
      case State::kChunkSize: {
        std::string line;
        auto got = takeLine(line, kMaxChunkLine);
        if (!got) return Fail(got.error());
        if (!*got) return {};
        size_t digits = 0;
        uint64_t size = 0;
        while (digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits]))) {
          if (digits == 16) return Fail("malformed chunk");
          const char c = line[digits];
          const int v = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
          size = size * 16 + static_cast<uint64_t>(v);
          ++digits;
        }
        std::string_view ext = TrimOWS(std::string_view(line).substr(digits));
        if (digits == 0 || (!ext.empty() && ext[0] != ';')) return Fail("malformed chunk");
        if (size == 0) {
          state_ = State::kTrailer;
        } else {
          remaining_ = size;
          state_ = State::kChunkData;
        }
        break;
      }
      case State::kChunkDataEnd: {
        std::string line;
        auto got = takeLine(line, 2);
        if (!got) return Fail("malformed chunk");
        if (!*got) return {};
        if (!line.empty()) return Fail("malformed chunk");
        if (response_.body.size() >= limit_) {
          limit_hit_ = true;
          state_ = State::kDone;
        } else {
          state_ = State::kChunkSize;
        }
        break;
      }
      case State::kTrailer: {
        std::string line;
        auto got = takeLine(line, kMaxResponseHead);
        if (!got) return Fail(got.error());
        if (!*got) {
          if (head_bytes_ + buf_.size() > kMaxResponseHead) return Fail("response header too large");
          return {};
        }
        head_bytes_ += line.size() + 2;
        if (head_bytes_ > kMaxResponseHead) return Fail("response header too large");
        if (line.empty()) state_ = State::kDone;  // trailer fields carry nothing the client uses
        break;
      }
      case State::kCloseBody: {
        if (buf_.empty()) return {};
        size_t used = takeBody(buf_);
        buf_.erase(0, used);
        if (limit_hit_ || response_.body.size() >= limit_) {
          limit_hit_ = true;
          state_ = State::kDone;
        }
        break;
      }
      case State::kDone:
        if (!buf_.empty()) keep_alive_ = false;
        buf_.clear();
        return {};
    }
  }
}

Result<void> ResponseReader::Finish() {
  if (state_ == State::kCloseBody) state_ = State::kDone;
  if (state_ != State::kDone) return Fail("connection closed before the response was complete");
  keep_alive_ = false;
  return {};
}

}  // namespace vexa::agentauth
