// Checker: walks a committed state of the file and verifies its structure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/kvstore/db.h"

namespace vexa::kvstore {

class Checker {
 public:
  explicit Checker(Tx& tx) : tx_(tx) {}
  // Walks every tree reachable from the meta page (nested buckets included), checking each page and
  // marking it reached. Fails on the first problem.
  Result<void> Walk();
  // After Walk: checks the freelist page against the reached pages and the high-water mark.
  Result<void> CheckFreelist();
  // After Walk: pages below the high-water mark that were not reached.
  std::vector<PageID> Unreached() const;

 private:
  Result<void> Mark(PageID id, uint64_t span_pages);
  Result<void> WalkTree(PageID root, int depth);
  Result<void> WalkPage(const PageSpan& page, PageID id, bool is_root, const std::string* lower,
                        const std::string* upper, int depth, std::string* first_key);
  Result<void> WalkBucketValue(std::string_view value, int depth);

  Tx& tx_;
  std::vector<uint8_t> seen_;
};

}  // namespace vexa::kvstore
