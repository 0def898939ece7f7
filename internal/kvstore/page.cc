#include "internal/kvstore/page.h"

#include <algorithm>

namespace vexa::kvstore {

namespace {
// Resolves [start, start + len) inside [0, size); all arithmetic in 64 bits so nothing wraps.
bool InBounds(uint64_t start, uint64_t len, uint64_t size) { return start <= size && len <= size - start; }
}  // namespace

std::optional<Element> LeafElement(const uint8_t* data, size_t size, size_t i) {
  uint64_t at = kPageHeaderSize + uint64_t{i} * kElementSize;
  if (!InBounds(at, kElementSize, size)) return std::nullopt;
  const uint8_t* e = data + at;
  uint64_t key_at = at + Get32(e + 4);
  uint64_t ksize = Get32(e + 8), vsize = Get32(e + 12);
  if (!InBounds(key_at, ksize + vsize, size)) return std::nullopt;
  Element el;
  el.flags = Get32(e);
  el.key = std::string_view(reinterpret_cast<const char*>(data + key_at), ksize);
  el.value = std::string_view(reinterpret_cast<const char*>(data + key_at + ksize), vsize);
  return el;
}

std::optional<Element> BranchElement(const uint8_t* data, size_t size, size_t i) {
  uint64_t at = kPageHeaderSize + uint64_t{i} * kElementSize;
  if (!InBounds(at, kElementSize, size)) return std::nullopt;
  const uint8_t* e = data + at;
  uint64_t key_at = at + Get32(e);
  uint64_t ksize = Get32(e + 4);
  if (!InBounds(key_at, ksize, size)) return std::nullopt;
  Element el;
  el.key = std::string_view(reinterpret_cast<const char*>(data + key_at), ksize);
  el.child = Get64(e + 8);
  return el;
}

uint64_t Fnv1a64(const uint8_t* data, size_t size) {
  uint64_t h = 14695981039346656037ull;
  for (size_t i = 0; i < size; i++) {
    h ^= data[i];
    h *= 1099511628211ull;
  }
  return h;
}

void EncodeMeta(const Meta& m, uint8_t* p) {
  WriteHeader(p, PageHeader{m.txid % 2, kMetaPage, 0, 0});
  Put32(p + 16, kMagic);
  Put32(p + 20, kVersion);
  Put32(p + 24, m.page_size);
  Put32(p + 28, m.flags);
  Put64(p + 32, m.root);
  Put64(p + 40, m.root_sequence);
  Put64(p + 48, m.freelist);
  Put64(p + 56, m.high_water);
  Put64(p + 64, m.txid);
  Put64(p + 72, Fnv1a64(p + 16, 56));
}

std::optional<Meta> DecodeMeta(const uint8_t* p, size_t size) {
  if (size < kMetaOffsetEnd) return std::nullopt;
  if (Get32(p + 16) != kMagic || Get32(p + 20) != kVersion) return std::nullopt;
  if (Get64(p + 72) != Fnv1a64(p + 16, 56)) return std::nullopt;
  Meta m;
  m.page_size = Get32(p + 24);
  m.flags = Get32(p + 28);
  m.root = Get64(p + 32);
  m.root_sequence = Get64(p + 40);
  m.freelist = Get64(p + 48);
  m.high_water = Get64(p + 56);
  m.txid = Get64(p + 64);
  return m;
}

uint64_t MapSize(uint64_t size, uint32_t page_size) {
  for (int i = 15; i <= 30; i++) {
    if (size <= (uint64_t{1} << i)) return uint64_t{1} << i;
  }
  if (size >= kMaxMapSize) return kMaxMapSize;
  uint64_t s = size;
  if (s % kMaxMapStep != 0) s += kMaxMapStep - s % kMaxMapStep;
  if (s % page_size != 0) s += page_size - s % page_size;
  return std::min(s, kMaxMapSize);
}

std::optional<PageID> Freelist::Allocate(uint64_t n) {
  if (n == 0 || free.empty()) return std::nullopt;
  size_t run_start = 0;
  for (size_t i = 0; i < free.size(); i++) {
    if (i > 0 && free[i] != free[i - 1] + 1) run_start = i;
    if (i - run_start + 1 == n) {
      PageID first = free[run_start];
      free.erase(free.begin() + static_cast<ptrdiff_t>(run_start),
                 free.begin() + static_cast<ptrdiff_t>(i + 1));
      return first;
    }
  }
  return std::nullopt;
}

void Freelist::Release(TxID below) {
  bool changed = false;
  for (auto it = pending.begin(); it != pending.end() && it->first < below;) {
    free.insert(free.end(), it->second.begin(), it->second.end());
    it = pending.erase(it);
    changed = true;
  }
  if (changed) std::sort(free.begin(), free.end());
}

size_t Freelist::Count() const {
  size_t n = free.size();
  for (const auto& [tx, ids] : pending) n += ids.size();
  return n;
}

std::vector<PageID> Freelist::All() const {
  std::vector<PageID> all = free;
  for (const auto& [tx, ids] : pending) all.insert(all.end(), ids.begin(), ids.end());
  std::sort(all.begin(), all.end());
  return all;
}

size_t Freelist::EncodedSize() const {
  size_t n = Count();
  if (n >= 0xFFFF) n++;
  return kPageHeaderSize + 8 * n;
}

void EncodeFreelist(const std::vector<PageID>& ids, uint8_t* page) {
  Put16(page + 8, kFreelistPage);
  uint8_t* out = page + kPageHeaderSize;
  if (ids.size() < 0xFFFF) {
    Put16(page + 10, static_cast<uint16_t>(ids.size()));
  } else {
    Put16(page + 10, 0xFFFF);
    Put64(out, ids.size());
    out += 8;
  }
  for (PageID id : ids) {
    Put64(out, id);
    out += 8;
  }
}

std::optional<std::vector<PageID>> DecodeFreelist(const uint8_t* data, size_t size) {
  if (size < kPageHeaderSize) return std::nullopt;
  uint64_t n = Get16(data + 10);
  uint64_t at = kPageHeaderSize;
  if (n == 0xFFFF) {
    if (size < at + 8) return std::nullopt;
    n = Get64(data + at);
    at += 8;
  }
  if (n > (size - at) / 8) return std::nullopt;
  std::vector<PageID> ids(n);
  for (uint64_t i = 0; i < n; i++) ids[i] = Get64(data + at + 8 * i);
  return ids;
}

}  // namespace vexa::kvstore
