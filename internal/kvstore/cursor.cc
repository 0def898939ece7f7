// Cursor: walking a bucket's tree in key order over pages and a writer's changed nodes.
#include <algorithm>
#include <cstring>

#include "internal/kvstore/db.h"
#include "internal/kvstore/node.h"

namespace vexa::kvstore {

using base::Fail;

void Cursor::Reset() {
  stack_.clear();
  leaves_seen_.clear();
  valid_ = false;
}

bool Cursor::Fail(const Error& e) {
  if (!error_) error_ = e;
  bucket_->tx_->Record(e);
  stack_.clear();
  valid_ = false;
  return false;
}

Result<void> Cursor::status() const {
  if (error_) return base::Fail(*error_);
  return {};
}

bool Cursor::Push(PageID id) {
  if (stack_.size() >= static_cast<size_t>(kMaxDepth)) return Fail(Corrupt("tree too deep"));
  for (const Frame& f : stack_) {
    if (f.id == id && !stack_.empty()) return Fail(Corrupt("page " + std::to_string(id) + " refers back to itself"));
  }
  Frame f;
  f.id = id;
  if (Node* n = bucket_->CachedNode(id)) {
    f.node = n;
    f.leaf = n->leaf;
    f.count = static_cast<int>(n->inodes.size());
  } else {
    auto p = bucket_->Page(id);
    if (!p) return Fail(p.error());
    f.data = p->data;
    f.size = p->size;
    f.leaf = p->header.flags == kLeafPage;
    f.count = p->header.count;
  }
  if (!f.leaf && f.count == 0) return Fail(Corrupt("empty branch page " + std::to_string(id)));
  if (f.leaf && !leaves_seen_.insert(id).second) {
    return Fail(Corrupt("page " + std::to_string(id) + " reached twice"));
  }
  stack_.push_back(f);
  return true;
}

bool Cursor::KeyAt(const Frame& f, int i, std::string_view* key) {
  if (f.node != nullptr) {
    *key = f.node->inodes[static_cast<size_t>(i)].key;
    return true;
  }
  auto el = f.leaf ? LeafElement(f.data, f.size, static_cast<size_t>(i))
                   : BranchElement(f.data, f.size, static_cast<size_t>(i));
  if (!el) return Fail(Corrupt("element out of bounds in page " + std::to_string(f.id)));
  *key = el->key;
  return true;
}

// The child under a branch frame's current index.
bool Cursor::ChildAt(const Frame& f, PageID* child) {
  if (f.node != nullptr) {
    *child = f.node->inodes[static_cast<size_t>(f.index)].child;
    return true;
  }
  auto el = BranchElement(f.data, f.size, static_cast<size_t>(f.index));
  if (!el) return Fail(Corrupt("element out of bounds in page " + std::to_string(f.id)));
  *child = el->child;
  return true;
}

// From a branch frame at the top of the stack, follows its current child down to a leaf, taking the
// first (or last) child at every level below.
bool Cursor::Descend(bool to_last) {
  while (!stack_.back().leaf) {
    const Frame& f = stack_.back();
    PageID child;
    if (!ChildAt(f, &child) || !Push(child)) return false;
    Frame& c = stack_.back();
    c.index = to_last ? c.count - 1 : 0;
  }
  return true;
}

// Leaves the cursor on an element, moving on (or back) past empty leaves.
bool Cursor::Settle(bool forward) {
  if (stack_.back().count > 0 && stack_.back().index >= 0 && stack_.back().index < stack_.back().count) {
    return Land();
  }
  return Step(forward);
}

// Takes the element under the cursor as current, checking that it lies inside its page.
bool Cursor::Land() {
  const Frame& f = stack_.back();
  if (f.node != nullptr) {
    const Inode& in = f.node->inodes[static_cast<size_t>(f.index)];
    current_.flags = in.flags;
    current_.key = in.key;
    current_.value = in.value;
  } else {
    auto el = LeafElement(f.data, f.size, static_cast<size_t>(f.index));
    if (!el) return Fail(Corrupt("element out of bounds in page " + std::to_string(f.id)));
    current_ = *el;
  }
  valid_ = true;
  return true;
}

bool Cursor::Step(bool forward) {
  valid_ = false;
  while (true) {
    if (error_ || stack_.empty()) return false;
    int i = static_cast<int>(stack_.size()) - 1;
    for (; i >= 0; i--) {
      const Frame& f = stack_[static_cast<size_t>(i)];
      if (forward ? f.index + 1 < f.count : f.index > 0) break;
    }
    if (i < 0) {
      stack_.clear();
      return false;
    }
    stack_.resize(static_cast<size_t>(i) + 1);
    stack_.back().index += forward ? 1 : -1;
    if (!Descend(!forward)) return false;
    if (stack_.back().count > 0) return Land();
  }
}

bool Cursor::First() {
  Reset();
  if (!Push(bucket_->root_)) return false;
  stack_.back().index = 0;
  if (!Descend(false)) return false;
  return Settle(true);
}

bool Cursor::Last() {
  Reset();
  if (!Push(bucket_->root_)) return false;
  stack_.back().index = stack_.back().count - 1;
  if (!Descend(true)) return false;
  return Settle(false);
}

bool Cursor::Next() {
  if (!valid_) return false;
  return Step(true);
}

bool Cursor::Prev() {
  if (!valid_) return false;
  return Step(false);
}

// Descends to the leaf whose range holds key and stops at the first index at or after key there (which
// may be one past the leaf's last element). Every key in a child is at or after its branch key, and
// before the next branch key, so no other leaf can hold key.
bool Cursor::SeekLeaf(std::string_view key) {
  Reset();
  if (!Push(bucket_->root_)) return false;
  while (true) {
    Frame& f = stack_.back();
    int lo = 0, hi = f.count;
    while (lo < hi) {
      int mid = lo + (hi - lo) / 2;
      std::string_view k;
      if (!KeyAt(f, mid, &k)) return false;
      if (k < key) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (f.leaf) {
      f.index = lo;
      return true;
    }
    // In a branch, follow the last child whose key is at or before `key` (the first when none is).
    int idx = lo;
    if (idx < f.count) {
      std::string_view k;
      if (!KeyAt(f, idx, &k)) return false;
      if (k != key) idx--;
    } else {
      idx--;
    }
    f.index = std::max(idx, 0);
    PageID child;
    if (!ChildAt(f, &child) || !Push(child)) return false;
  }
}

bool Cursor::Seek(std::string_view key) {
  if (!SeekLeaf(key)) return false;
  Frame& f = stack_.back();
  if (f.index < f.count) return Land();
  f.index = f.count - 1;
  return Step(true);
}

std::string_view Cursor::key() const { return valid_ ? current_.key : std::string_view(); }
std::string_view Cursor::RawValue() const { return valid_ ? current_.value : std::string_view(); }
uint32_t Cursor::Flags() const { return valid_ ? current_.flags : 0; }
std::string_view Cursor::value() const { return is_bucket() ? std::string_view() : RawValue(); }
bool Cursor::is_bucket() const { return (Flags() & kBucketFlag) != 0; }

}  // namespace vexa::kvstore
