#include "internal/kvstore/check.h"

#include <algorithm>

#include "internal/kvstore/node.h"

namespace vexa::kvstore {

using base::Fail;

namespace {
std::string P(PageID id) { return "page " + std::to_string(id); }
}  // namespace

Result<void> Checker::Mark(PageID id, uint64_t span_pages) {
  for (uint64_t i = 0; i < span_pages; i++) {
    PageID p = id + i;
    if (p >= seen_.size()) return Fail(Corrupt(P(p) + " beyond the high-water mark"));
    if (seen_[p]) return Fail(Corrupt(P(p) + " reached twice"));
    seen_[p] = 1;
  }
  return {};
}

Result<void> Checker::Walk() {
  const Meta& m = tx_.meta_;
  if (m.high_water < 2 || m.high_water > (uint64_t{1} << 40)) return Fail(Corrupt("absurd high-water mark"));
  seen_.assign(m.high_water, 0);
  seen_[0] = seen_[1] = 1;
  if (m.freelist != kNoFreelist) {
    auto fl = tx_.ReadPage(m.freelist);
    if (!fl) return Fail(fl.error());
    if (fl->header.flags != kFreelistPage) return Fail(Corrupt(P(m.freelist) + " is not a freelist page"));
    if (auto r = Mark(m.freelist, uint64_t{fl->header.overflow} + 1); !r) return r;
  }
  return WalkTree(m.root, 0);
}

Result<void> Checker::WalkTree(PageID root, int depth) {
  if (depth > kMaxDepth) return Fail(Corrupt("tree too deep"));
  auto p = tx_.ReadPage(root);
  if (!p) return Fail(p.error());
  std::string first;
  return WalkPage(*p, root, true, nullptr, nullptr, depth, &first);
}

Result<void> Checker::WalkBucketValue(std::string_view value, int depth) {
  if (value.size() < kBucketHeaderSize) return Fail(Corrupt("bucket value too short"));
  const auto* v = reinterpret_cast<const uint8_t*>(value.data());
  PageID root = Get64(v);
  if (root != 0) {
    if (value.size() != kBucketHeaderSize) return Fail(Corrupt("bucket with pages carries inline data"));
    return WalkTree(root, depth + 1);
  }
  PageSpan inl;
  inl.data = v + kBucketHeaderSize;
  inl.size = value.size() - kBucketHeaderSize;
  if (inl.size < kPageHeaderSize) return Fail(Corrupt("inline bucket too short"));
  inl.header = ReadHeader(inl.data);
  if (inl.header.flags != kLeafPage) return Fail(Corrupt("inline bucket is not a leaf"));
  if (inl.header.overflow != 0) return Fail(Corrupt("inline bucket declares overflow"));
  std::string first;
  return WalkPage(inl, 0, true, nullptr, nullptr, depth + 1, &first);
}

Result<void> Checker::WalkPage(const PageSpan& page, PageID id, bool is_root, const std::string* lower,
                               const std::string* upper, int depth, std::string* first_key) {
  if (depth > kMaxDepth) return Fail(Corrupt("tree too deep"));
  const bool inline_page = id == 0;
  if (!inline_page) {
    if (auto r = Mark(id, uint64_t{page.header.overflow} + 1); !r) return r;
  }
  const uint16_t flags = page.header.flags;
  if (flags != kLeafPage && flags != kBranchPage) return Fail(Corrupt(P(id) + " is not a tree page"));
  const size_t count = page.header.count;
  if (kPageHeaderSize + kElementSize * count > page.size) return Fail(Corrupt(P(id) + " count too large"));
  if (count == 0 && (!is_root || flags == kBranchPage)) return Fail(Corrupt(P(id) + " is empty"));
  std::string prev;
  for (size_t i = 0; i < count; i++) {
    auto el = flags == kLeafPage ? LeafElement(page.data, page.size, i) : BranchElement(page.data, page.size, i);
    if (!el) return Fail(Corrupt(P(id) + " element " + std::to_string(i) + " out of bounds"));
    if (el->key.empty() || el->key.size() > kMaxKeySize) return Fail(Corrupt(P(id) + " key size out of range"));
    if (i > 0 && !(std::string_view(prev) < el->key)) return Fail(Corrupt(P(id) + " keys out of order"));
    if (lower != nullptr && el->key < std::string_view(*lower)) return Fail(Corrupt(P(id) + " key below its range"));
    if (upper != nullptr && !(el->key < std::string_view(*upper))) {
      return Fail(Corrupt(P(id) + " key above its range"));
    }
    prev.assign(el->key);
    if (i == 0) first_key->assign(el->key);
    if (flags == kLeafPage) {
      if (el->flags & ~kBucketFlag) return Fail(Corrupt(P(id) + " unknown element flags"));
      if (el->value.size() > kMaxValueSize) return Fail(Corrupt(P(id) + " value too large"));
      if (el->flags & kBucketFlag) {
        if (auto r = WalkBucketValue(el->value, depth); !r) return r;
      }
      continue;
    }
    std::string next_key;
    const std::string* next = upper;
    if (i + 1 < count) {
      auto nx = BranchElement(page.data, page.size, i + 1);
      if (!nx) return Fail(Corrupt(P(id) + " element out of bounds"));
      next_key.assign(nx->key);
      next = &next_key;
    }
    auto child = tx_.ReadPage(el->child);
    if (!child) return Fail(child.error());
    std::string child_first;
    if (auto r = WalkPage(*child, el->child, false, &prev, next, depth + 1, &child_first); !r) return r;
    if (child_first != prev) return Fail(Corrupt(P(id) + " branch key differs from its child's first key"));
  }
  return {};
}

Result<void> Checker::CheckFreelist() {
  const Meta& m = tx_.meta_;
  if (m.freelist == kNoFreelist) return {};
  auto fl = tx_.ReadPage(m.freelist);
  if (!fl) return Fail(fl.error());
  auto ids = DecodeFreelist(fl->data, fl->size);
  if (!ids) return Fail(Corrupt("freelist count exceeds its pages"));
  std::vector<uint8_t> free(m.high_water, 0);
  for (PageID id : *ids) {
    if (id < 2 || id >= m.high_water) return Fail(Corrupt("free " + P(id) + " out of range"));
    if (free[id]) return Fail(Corrupt("free " + P(id) + " listed twice"));
    if (seen_[id]) return Fail(Corrupt(P(id) + " both free and in use"));
    free[id] = 1;
  }
  for (PageID id = 2; id < m.high_water; id++) {
    if (!seen_[id] && !free[id]) return Fail(Corrupt(P(id) + " neither reachable nor free"));
  }
  return {};
}

std::vector<PageID> Checker::Unreached() const {
  std::vector<PageID> out;
  for (PageID id = 2; id < seen_.size(); id++) {
    if (!seen_[id]) out.push_back(id);
  }
  return out;
}

}  // namespace vexa::kvstore
