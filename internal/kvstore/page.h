// The page layout of the store's file, and the small codecs that read and write it.
//
// All integers are little-endian and every field is read with explicit bounds, so a damaged file can
// only make a decoder say no. Page n starts at byte n * page size; a page with overflow k spans k + 1
// pages and only the first carries the 16-byte header:
//   id u64 | flags u16 (0x01 branch, 0x02 leaf, 0x04 meta, 0x10 freelist) | count u16 | overflow u32
// Leaf elements (16 bytes): flags u32 (0x01 nested bucket) | pos u32 | key size u32 | value size u32,
// with the key at element start + pos and the value right after it. Branch elements (16 bytes):
// pos u32 | key size u32 | child page id u64. A nested bucket's value is root u64 | sequence u64,
// followed, when root is 0, by an inline leaf page. The meta page layout is in EncodeMeta.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::kvstore {

using PageID = uint64_t;
using TxID = uint64_t;

inline constexpr size_t kPageHeaderSize = 16;
inline constexpr size_t kElementSize = 16;
inline constexpr size_t kBucketHeaderSize = 16;
inline constexpr uint16_t kBranchPage = 0x01;
inline constexpr uint16_t kLeafPage = 0x02;
inline constexpr uint16_t kMetaPage = 0x04;
inline constexpr uint16_t kFreelistPage = 0x10;
inline constexpr uint32_t kBucketFlag = 0x01;
inline constexpr uint32_t kMagic = 0xED0CDAED;
inline constexpr uint32_t kVersion = 2;
inline constexpr PageID kNoFreelist = ~PageID{0};
inline constexpr uint32_t kMinPageSize = 1024;
inline constexpr uint32_t kMaxPageSize = 1u << 20;
inline constexpr uint64_t kMaxMapSize = (uint64_t{1} << 48) - 1;
inline constexpr uint64_t kMaxMapStep = uint64_t{1} << 30;
inline constexpr uint64_t kAllocStep = uint64_t{16} << 20;
inline constexpr size_t kMetaOffsetEnd = 80;

inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
inline uint64_t Get64(const uint8_t* p) { return uint64_t{Get32(p)} | (uint64_t{Get32(p + 4)} << 32); }
inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

struct PageHeader {
  PageID id = 0;
  uint16_t flags = 0;
  uint16_t count = 0;
  uint32_t overflow = 0;
};
inline PageHeader ReadHeader(const uint8_t* p) {
  return PageHeader{Get64(p), Get16(p + 8), Get16(p + 10), Get32(p + 12)};
}
inline void WriteHeader(uint8_t* p, const PageHeader& h) {
  Put64(p, h.id);
  Put16(p + 8, h.flags);
  Put16(p + 10, h.count);
  Put32(p + 12, h.overflow);
}

// One element of a leaf or branch page, resolved against the page's bounds.
struct Element {
  uint32_t flags = 0;     // leaf only
  std::string_view key;
  std::string_view value; // leaf only
  PageID child = 0;       // branch only
};

// Decodes element i of a page (or inline page) of `size` bytes at `data`; nullopt when the element or
// its key and value reach outside those bytes.
std::optional<Element> LeafElement(const uint8_t* data, size_t size, size_t i);
std::optional<Element> BranchElement(const uint8_t* data, size_t size, size_t i);

// Meta is the decoded content of a meta page.
struct Meta {
  uint32_t page_size = 0;
  uint32_t flags = 0;
  PageID root = 0;
  uint64_t root_sequence = 0;
  PageID freelist = kNoFreelist;
  PageID high_water = 0;
  TxID txid = 0;
};

// 64-bit FNV-1a.
uint64_t Fnv1a64(const uint8_t* data, size_t size);
// Writes the meta page header and fields (80 bytes) for page id txid % 2; the checksum covers bytes
// 16..71 (magic through transaction id).
void EncodeMeta(const Meta& m, uint8_t* page);
// Decodes a meta page from at least 80 bytes; nullopt unless magic, version and checksum hold.
std::optional<Meta> DecodeMeta(const uint8_t* p, size_t size);

// The mapping size for a file of `size` bytes: a power of two from 32 KiB to 1 GiB, then whole GiB
// rounded to the page size, at most 2^48 - 1.
uint64_t MapSize(uint64_t size, uint32_t page_size);

// Freelist tracks free pages and the pages freed by transactions that readers may still see.
struct Freelist {
  std::vector<PageID> free;                     // ascending
  std::map<TxID, std::vector<PageID>> pending;  // freed by the transaction with that id
  // Takes the first run of n consecutive free pages; nullopt when there is none.
  std::optional<PageID> Allocate(uint64_t n);
  // Moves the pending pages of transactions before `below` to free.
  void Release(TxID below);
  size_t Count() const;
  // Free and pending pages, ascending.
  std::vector<PageID> All() const;
  // Bytes of a freelist page for Count() ids.
  size_t EncodedSize() const;
};

// Writes the ids into a freelist page buffer (header fields count and flags; the caller sets id and
// overflow). Below 0xFFFF ids the count field holds their number; otherwise it is 0xFFFF and the number
// is the first 8 bytes after the header.
void EncodeFreelist(const std::vector<PageID>& ids, uint8_t* page);
// Reads the ids of a freelist page spanning size bytes; nullopt when they do not fit.
std::optional<std::vector<PageID>> DecodeFreelist(const uint8_t* data, size_t size);

}  // namespace vexa::kvstore

namespace vexa::kvstore {
// A page (with its overflow) or an inline page, checked to lie inside the file or the value holding it.
struct PageSpan {
  const uint8_t* data = nullptr;
  size_t size = 0;
  PageHeader header;
};
}  // namespace vexa::kvstore
