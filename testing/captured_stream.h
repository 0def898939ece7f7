// A stdio stream held in memory, standing in for standard error where code under test takes the stream
// it reports to: the test reads back exactly what was written.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <string>

namespace vexa::testing {

class CapturedStream {
 public:
  CapturedStream() : file_(::open_memstream(&buf_, &size_)) {}
  ~CapturedStream() {
    std::fclose(file_);
    std::free(buf_);
  }
  CapturedStream(const CapturedStream&) = delete;
  CapturedStream& operator=(const CapturedStream&) = delete;

  std::FILE* file() { return file_; }
  // What has been written so far.
  std::string text() {
    std::fflush(file_);
    return std::string(buf_, size_);
  }

 private:
  char* buf_ = nullptr;
  size_t size_ = 0;
  std::FILE* file_;
};

}  // namespace vexa::testing
