// Node: a write transaction's in-memory copy of one page of a bucket's tree.
//
// A write transaction copies each page it changes, and the pages on the path to it, into a Node; the
// Nodes are merged when underfull, split when too large and written to new pages when the transaction
// commits. Pages that were not changed stay where they are.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/kvstore/page.h"

namespace vexa::kvstore {

// The deepest tree a reader follows; a balanced tree of this file's limits is far shallower, so
// anything deeper is a damaged file (for instance one whose pages refer to each other in a loop).
inline constexpr int kMaxDepth = 128;

// An error wrapping ErrCorrupt: "database corrupted: " and what was found.
base::Error Corrupt(const std::string& what);

// The value of a nested bucket that has pages of its own (or, with root 0, the header of an inline one).
std::string BucketValue(PageID root, uint64_t sequence);

struct Inode {
  uint32_t flags = 0;
  std::string key;
  std::string value;  // leaf only
  PageID child = 0;   // branch only
};

struct Node {
  bool leaf = true;
  bool unbalanced = false;
  bool spilled = false;
  bool dead = false;       // merged away or removed during rebalancing
  PageID pgid = 0;         // the page it was read from; 0 when new or inline
  std::string key;         // the key under which the parent refers to it
  Node* parent = nullptr;
  std::vector<Node*> children;  // the materialised children
  std::vector<Inode> inodes;

  // 16 + the sum over the elements of 16 + key size + value size.
  size_t Size() const {
    size_t n = kPageHeaderSize;
    for (const auto& in : inodes) n += kElementSize + in.key.size() + in.value.size();
    return n;
  }
  // The first index whose key is at or after key.
  size_t Search(std::string_view key) const {
    auto it = std::lower_bound(inodes.begin(), inodes.end(), key,
                               [](const Inode& in, std::string_view k) { return in.key < k; });
    return static_cast<size_t>(it - inodes.begin());
  }
  // Replaces the element under old_key (or inserts one) with new_key and the given content.
  void Put(std::string_view old_key, std::string_view new_key, std::string_view value, PageID child,
           uint32_t flags) {
    size_t i = Search(old_key);
    if (i == inodes.size() || inodes[i].key != old_key) {
      inodes.insert(inodes.begin() + static_cast<ptrdiff_t>(i), Inode{});
    }
    Inode& in = inodes[i];
    in.flags = flags;
    in.key.assign(new_key);
    in.value.assign(value);
    in.child = child;
  }
  void Del(std::string_view key) {
    size_t i = Search(key);
    if (i == inodes.size() || inodes[i].key != key) return;
    inodes.erase(inodes.begin() + static_cast<ptrdiff_t>(i));
    unbalanced = true;
  }
  void RemoveChild(Node* c) {
    children.erase(std::remove(children.begin(), children.end(), c), children.end());
  }
  // Encodes the node as a page at p (which has room for Size() bytes). id and overflow go into the
  // header as given.
  void Write(uint8_t* p, PageID id, uint32_t overflow) const {
    WriteHeader(p, PageHeader{id, leaf ? kLeafPage : kBranchPage, static_cast<uint16_t>(inodes.size()),
                              overflow});
    size_t data = kPageHeaderSize + kElementSize * inodes.size();
    for (size_t i = 0; i < inodes.size(); i++) {
      const Inode& in = inodes[i];
      uint8_t* e = p + kPageHeaderSize + kElementSize * i;
      uint32_t pos = static_cast<uint32_t>(data - (kPageHeaderSize + kElementSize * i));
      if (leaf) {
        Put32(e, in.flags);
        Put32(e + 4, pos);
        Put32(e + 8, static_cast<uint32_t>(in.key.size()));
        Put32(e + 12, static_cast<uint32_t>(in.value.size()));
      } else {
        Put32(e, pos);
        Put32(e + 4, static_cast<uint32_t>(in.key.size()));
        Put64(e + 8, in.child);
      }
      std::memcpy(p + data, in.key.data(), in.key.size());
      data += in.key.size();
      if (leaf) {
        if (!in.value.empty()) std::memcpy(p + data, in.value.data(), in.value.size());
        data += in.value.size();
      }
    }
  }
};

}  // namespace vexa::kvstore
