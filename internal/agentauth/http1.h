// HTTP/1.1 message framing for the service client (RFC 9112): the request head the client sends and an
// incremental reader of the answer that arrives.
//
// RequestHead writes the request line, Host, the caller's fields and Content-Length; the fields that
// decide how a message is delimited belong to the transport, so a caller that sets one of them (or any
// malformed field) is refused rather than allowed to smuggle a second message into the stream.
//
// ResponseReader takes the bytes of one answer in whatever pieces the connection delivers them and
// understands interim 1xx answers, Content-Length, chunked transfer coding with trailers, and bodies
// delimited by the end of the connection. Everything it keeps is bounded: the status line and fields
// together (kMaxResponseHead), each chunk-size line, and the body (the limit given to it; a body that
// reaches the limit is complete at the limit and the connection is not used again).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/agentauth/http.h"
#include "internal/base/result.h"

namespace vexa::agentauth {

inline constexpr size_t kMaxResponseHead = 64 * 1024;

// A field name is a token (RFC 9110 section 5.6.2); a value holds no CR, LF or NUL and no other
// control character but horizontal tab.
bool ValidFieldName(std::string_view name);
bool ValidFieldValue(std::string_view value);
// TrimOWS removes HTTP's optional white space (spaces and horizontal tabs) from both ends of a field
// value or list element; nothing else is white space there.
std::string_view TrimOWS(std::string_view s);

// The head of a request: "METHOD target HTTP/1.1", Host, every field of `headers` in order and, for a
// POST or any non-empty body, Content-Length. Fails with "invalid header field" for a malformed field
// or a Host, Content-Length, Transfer-Encoding or Connection field given by the caller.
base::Result<std::string> RequestHead(std::string_view method, std::string_view target,
                                      std::string_view authority, const HeaderList& headers,
                                      size_t body_size);

class ResponseReader {
 public:
  explicit ResponseReader(size_t body_limit) : limit_(body_limit) {}

  // Feed consumes the next bytes of the connection. An error means the answer is malformed; the
  // reader keeps what it had. Bytes after a complete answer are refused (the client sends one request
  // at a time, so a server that sends more is not speaking HTTP/1.1 to us).
  base::Result<void> Feed(std::string_view data);
  // Finish tells the reader that the connection ended. It completes a body delimited by the end of the
  // connection; for any other state it fails with "connection closed before the response was complete".
  base::Result<void> Finish();

  // The status line and fields of the final answer have arrived.
  bool headers_done() const { return state_ > State::kHead; }
  // Nothing of the answer has arrived yet.
  bool empty() const { return !seen_bytes_; }
  // The answer is complete (a body cut at the limit counts as complete).
  bool done() const { return state_ == State::kDone; }
  // Complete, not cut at the limit, and the server allows another exchange on the connection.
  bool reusable() const { return done() && !limit_hit_ && keep_alive_; }

  HttpResponse& response() { return response_; }

 private:
  enum class State { kHead, kFixedBody, kChunkSize, kChunkData, kChunkDataEnd, kTrailer, kCloseBody, kDone };

  base::Result<void> parseHead(std::string_view head);
  base::Result<void> startBody();
  // Appends body bytes through the limit; returns how many of `data` it used.
  size_t takeBody(std::string_view data);
  // Takes one line from the front of the buffer (without its CRLF or LF); false when no whole line
  // is there yet. A line longer than `max` is an error.
  base::Result<bool> takeLine(std::string& line, size_t max);

  size_t limit_;
  State state_ = State::kHead;
  HttpResponse response_;
  std::string buf_;  // bytes received but not yet used
  size_t head_bytes_ = 0;
  uint64_t remaining_ = 0;  // bytes left of a fixed-length body or of the current chunk
  bool keep_alive_ = true;
  bool limit_hit_ = false;
  bool seen_bytes_ = false;
};

}  // namespace vexa::agentauth
