// Buckets and cursors: reading a bucket's tree from pages and nodes, and changing it through nodes.
#include <algorithm>
#include <cstring>

#include "internal/kvstore/db.h"
#include "internal/kvstore/node.h"

namespace vexa::kvstore {

using base::Fail;

namespace {

Error Corrupt(const std::string& what) { return Error::Wrap("database corrupted: " + what, ErrCorrupt()); }

Result<void> CheckKey(std::string_view key) {
  if (key.empty()) return Fail(ErrKeyRequired());
  if (key.size() > kMaxKeySize) return Fail(ErrKeyTooLarge());
  return {};
}

std::string BucketValue(PageID root, uint64_t sequence) {
  std::string v(kBucketHeaderSize, '\0');
  Put64(reinterpret_cast<uint8_t*>(v.data()), root);
  Put64(reinterpret_cast<uint8_t*>(v.data()) + 8, sequence);
  return v;
}

}  // namespace

// ---- Cursor ----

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

// From a branch frame at the top of the stack, follows its current child down to a leaf, taking the
// first (or last) child at every level below.
bool Cursor::Descend(bool to_last) {
  while (!stack_.back().leaf) {
    const Frame& f = stack_.back();
    PageID child;
    if (f.node != nullptr) {
      child = f.node->inodes[static_cast<size_t>(f.index)].child;
    } else {
      auto el = BranchElement(f.data, f.size, static_cast<size_t>(f.index));
      if (!el) return Fail(Corrupt("element out of bounds in page " + std::to_string(f.id)));
      child = el->child;
    }
    if (!Push(child)) return false;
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
    if (f.node != nullptr) {
      child = f.node->inodes[static_cast<size_t>(f.index)].child;
    } else {
      auto el = BranchElement(f.data, f.size, static_cast<size_t>(f.index));
      if (!el) return Fail(Corrupt("element out of bounds in page " + std::to_string(f.id)));
      child = el->child;
    }
    if (!Push(child)) return false;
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

// ---- Bucket: reading ----

Bucket::Bucket(Tx* tx, Bucket* parent, PageID root, uint64_t sequence, std::string inline_page)
    : tx_(tx), parent_(parent), root_(root), sequence_(sequence), inline_page_(std::move(inline_page)) {}

Bucket::~Bucket() = default;

bool Bucket::writable() const { return tx_->writable(); }

Result<PageSpan> Bucket::Page(PageID id) {
  PageSpan span;
  if (root_ == 0) {
    if (id != 0) return Fail(Corrupt("inline bucket refers to page " + std::to_string(id)));
    if (inline_page_.size() < kPageHeaderSize) return Fail(Corrupt("inline bucket too short"));
    span.data = reinterpret_cast<const uint8_t*>(inline_page_.data());
    span.size = inline_page_.size();
    span.header = ReadHeader(span.data);
  } else {
    auto p = tx_->ReadPage(id);
    if (!p) return Fail(p.error());
    span = *p;
  }
  if (span.header.flags != kLeafPage && span.header.flags != kBranchPage) {
    return Fail(Corrupt("page " + std::to_string(id) + " is not a tree page"));
  }
  if (root_ == 0 && span.header.flags != kLeafPage) return Fail(Corrupt("inline bucket is not a leaf"));
  if (kPageHeaderSize + kElementSize * uint64_t{span.header.count} > span.size) {
    return Fail(Corrupt("page " + std::to_string(id) + " holds more elements than fit"));
  }
  return span;
}

Node* Bucket::CachedNode(PageID id) {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : it->second;
}

Node* Bucket::NewNode() {
  node_arena_.push_back(std::make_unique<Node>());
  return node_arena_.back().get();
}

Result<Node*> Bucket::NodeFor(PageID id, Node* parent, std::string_view key) {
  if (Node* n = CachedNode(id)) {
    if (n->parent != parent) return Fail(Corrupt("page " + std::to_string(id) + " has two parents"));
    return n;
  }
  auto p = Page(id);
  if (!p) return Fail(p.error());
  Node* n = NewNode();
  n->leaf = p->header.flags == kLeafPage;
  n->pgid = id;
  n->parent = parent;
  n->inodes.resize(p->header.count);
  for (size_t i = 0; i < n->inodes.size(); i++) {
    auto el = n->leaf ? LeafElement(p->data, p->size, i) : BranchElement(p->data, p->size, i);
    if (!el) return Fail(Corrupt("element out of bounds in page " + std::to_string(id)));
    Inode& in = n->inodes[i];
    in.flags = el->flags;
    in.key.assign(el->key);
    in.value.assign(el->value);
    in.child = el->child;
  }
  if (parent != nullptr) {
    n->key.assign(key);
    parent->children.push_back(n);
  } else {
    if (!n->inodes.empty()) n->key = n->inodes[0].key;
    root_node_ = n;
  }
  nodes_[id] = n;
  return n;
}

// Materialises the path of nodes from the root to the cursor's leaf.
Result<Node*> Bucket::PathNode(const Cursor& c) {
  if (c.stack_.empty()) return Fail(Corrupt("cursor has no position"));
  auto n = NodeFor(c.stack_[0].id, nullptr, {});
  if (!n) return n;
  Node* node = *n;
  for (size_t i = 0; i + 1 < c.stack_.size(); i++) {
    size_t idx = static_cast<size_t>(c.stack_[i].index);
    if (node->leaf || idx >= node->inodes.size()) return Fail(Corrupt("tree changed under cursor"));
    const Inode& in = node->inodes[idx];
    auto child = NodeFor(in.child, node, in.key);
    if (!child) return child;
    node = *child;
  }
  return node;
}

void Bucket::Touch() {
  for (Bucket* b = this; b != nullptr; b = b->parent_) b->modified_ = true;
}

// Positions a cursor where key is or would be inserted, telling whether it is there.
Result<Cursor> Bucket::SeekFor(std::string_view key, bool* found) {
  Cursor c(this);
  if (!c.SeekLeaf(key)) return Fail(*c.error_);
  const Cursor::Frame& f = c.stack_.back();
  *found = false;
  if (f.index < f.count) {
    std::string_view k;
    if (!c.KeyAt(f, f.index, &k)) return Fail(*c.error_);
    *found = k == key;
    if (!c.Land()) return Fail(*c.error_);
  }
  return c;
}

std::optional<std::string_view> Bucket::Get(std::string_view key) {
  Cursor c(this);
  if (!c.Seek(key) || c.key() != key || c.is_bucket()) return std::nullopt;
  return c.value();
}

Result<void> Bucket::PutElement(std::string_view key, std::string_view value, uint32_t flags) {
  bool found = false;
  auto c = SeekFor(key, &found);
  if (!c) return Fail(c.error());
  auto n = PathNode(*c);
  if (!n) return Fail(n.error());
  (*n)->Put(key, key, value, 0, flags);
  Touch();
  return {};
}

Result<void> Bucket::Put(std::string_view key, std::string_view value) {
  if (!writable()) return Fail(ErrTxNotWritable());
  if (auto r = CheckKey(key); !r) return r;
  if (value.size() > kMaxValueSize) return Fail(ErrValueTooLarge());
  Cursor c(this);
  if (c.Seek(key) && c.key() == key && c.is_bucket()) return Fail(ErrIncompatible());
  if (auto st = c.status(); !st) return st;
  return PutElement(key, value, 0);
}

Result<void> Bucket::Delete(std::string_view key) {
  if (!writable()) return Fail(ErrTxNotWritable());
  bool found = false;
  auto c = SeekFor(key, &found);
  if (!c) return Fail(c.error());
  if (!found) return {};
  if (c->is_bucket()) return Fail(ErrIncompatible());
  auto n = PathNode(*c);
  if (!n) return Fail(n.error());
  (*n)->Del(key);
  Touch();
  return {};
}

Bucket* Bucket::GetBucket(std::string_view name) {
  if (auto it = children_.find(name); it != children_.end()) return it->second.get();
  Cursor c(this);
  if (!c.Seek(name) || c.key() != name || !c.is_bucket()) return nullptr;
  std::string_view v = c.RawValue();
  if (v.size() < kBucketHeaderSize) {
    tx_->Record(Corrupt("bucket value too short"));
    return nullptr;
  }
  const auto* p = reinterpret_cast<const uint8_t*>(v.data());
  PageID root = Get64(p);
  uint64_t seq = Get64(p + 8);
  std::string inline_page;
  if (root == 0) inline_page.assign(v.substr(kBucketHeaderSize));
  auto child = std::unique_ptr<Bucket>(new Bucket(tx_, this, root, seq, std::move(inline_page)));
  Bucket* raw = child.get();
  children_.emplace(std::string(name), std::move(child));
  return raw;
}

Result<Bucket*> Bucket::CreateBucket(std::string_view name) {
  if (!writable()) return Fail(ErrTxNotWritable());
  if (auto r = CheckKey(name); !r) return Fail(r.error());
  bool found = false;
  auto c = SeekFor(name, &found);
  if (!c) return Fail(c.error());
  if (found) return Fail(c->is_bucket() ? ErrBucketExists() : ErrIncompatible());
  // A new bucket is inline and empty: its header, then an empty leaf page header.
  std::string value = BucketValue(0, 0);
  std::string page(kPageHeaderSize, '\0');
  WriteHeader(reinterpret_cast<uint8_t*>(page.data()), PageHeader{0, kLeafPage, 0, 0});
  value += page;
  auto n = PathNode(*c);
  if (!n) return Fail(n.error());
  (*n)->Put(name, name, value, 0, kBucketFlag);
  Touch();
  Bucket* b = GetBucket(name);
  if (b == nullptr) return Fail(Corrupt("new bucket not found"));
  return b;
}

Result<Bucket*> Bucket::CreateBucketIfNotExists(std::string_view name) {
  if (!writable()) return Fail(ErrTxNotWritable());
  if (Bucket* b = GetBucket(name)) return b;
  if (auto st = tx_->status(); !st) return Fail(st.error());
  return CreateBucket(name);
}

Result<void> Bucket::DeleteBucket(std::string_view name) {
  if (!writable()) return Fail(ErrTxNotWritable());
  bool found = false;
  auto c = SeekFor(name, &found);
  if (!c) return Fail(c.error());
  if (!found) return Fail(ErrBucketNotFound());
  if (!c->is_bucket()) return Fail(ErrIncompatible());
  Bucket* child = GetBucket(name);
  if (child == nullptr) return Fail(Corrupt("bucket cannot be opened"));
  if (auto r = child->FreeAll(0); !r) return r;
  children_.erase(children_.find(name));
  auto c2 = SeekFor(name, &found);
  if (!c2) return Fail(c2.error());
  auto n = PathNode(*c2);
  if (!n) return Fail(n.error());
  (*n)->Del(name);
  Touch();
  return {};
}

// Releases every page of this bucket's tree and of the buckets nested in it.
Result<void> Bucket::FreeAll(int depth) {
  if (depth > kMaxDepth) return Fail(Corrupt("buckets nested too deep"));
  std::vector<std::string> nested;
  Cursor c(this);
  for (bool ok = c.First(); ok; ok = c.Next()) {
    if (c.is_bucket()) nested.emplace_back(c.key());
  }
  if (auto st = c.status(); !st) return st;
  for (const auto& name : nested) {
    Bucket* b = GetBucket(name);
    if (b == nullptr) return Fail(Corrupt("bucket cannot be opened"));
    if (auto r = b->FreeAll(depth + 1); !r) return r;
  }
  if (root_ == 0) return {};
  return FreeTree(root_, 0);
}

Result<void> Bucket::FreeTree(PageID id, int depth) {
  if (depth > kMaxDepth) return Fail(Corrupt("tree too deep"));
  std::vector<PageID> kids;
  if (Node* n = CachedNode(id)) {
    if (n->pgid != 0) {
      if (auto r = tx_->Free(n->pgid); !r) return r;
      n->pgid = 0;
    }
    if (!n->leaf) {
      for (const auto& in : n->inodes) kids.push_back(in.child);
    }
  } else {
    auto p = Page(id);
    if (!p) return Fail(p.error());
    if (auto r = tx_->Free(id); !r) return r;
    if (p->header.flags == kBranchPage) {
      for (size_t i = 0; i < p->header.count; i++) {
        auto el = BranchElement(p->data, p->size, i);
        if (!el) return Fail(Corrupt("element out of bounds in page " + std::to_string(id)));
        kids.push_back(el->child);
      }
    }
  }
  for (PageID k : kids) {
    if (auto r = FreeTree(k, depth + 1); !r) return r;
  }
  return {};
}

Result<void> Bucket::SetSequence(uint64_t v) {
  if (!writable()) return Fail(ErrTxNotWritable());
  sequence_ = v;
  Touch();
  return {};
}

Result<uint64_t> Bucket::NextSequence() {
  if (!writable()) return Fail(ErrTxNotWritable());
  sequence_++;
  Touch();
  return sequence_;
}

void Bucket::StatsWalk(PageID id, int depth, BucketStats* st, std::unordered_set<PageID>* seen) {
  if (depth > kMaxDepth) {
    tx_->Record(Corrupt("tree too deep"));
    return;
  }
  if (!seen->insert(id).second) {
    tx_->Record(Corrupt("page " + std::to_string(id) + " reached twice"));
    return;
  }
  st->depth = std::max<uint64_t>(st->depth, static_cast<uint64_t>(depth) + 1);
  std::vector<PageID> kids;
  if (Node* n = CachedNode(id)) {
    (n->leaf ? st->leaf_pages : st->branch_pages)++;
    if (n->leaf) {
      st->key_n += n->inodes.size();
    } else {
      for (const auto& in : n->inodes) kids.push_back(in.child);
    }
  } else {
    auto p = Page(id);
    if (!p) {
      tx_->Record(p.error());
      return;
    }
    st->overflow_pages += p->header.overflow;
    if (p->header.flags == kLeafPage) {
      st->leaf_pages++;
      st->key_n += p->header.count;
    } else {
      st->branch_pages++;
      for (size_t i = 0; i < p->header.count; i++) {
        auto el = BranchElement(p->data, p->size, i);
        if (!el) {
          tx_->Record(Corrupt("element out of bounds in page " + std::to_string(id)));
          return;
        }
        kids.push_back(el->child);
      }
    }
  }
  for (PageID k : kids) StatsWalk(k, depth + 1, st, seen);
}

BucketStats Bucket::Stats() {
  BucketStats st;
  st.inline_bucket = root_ == 0;
  std::unordered_set<PageID> seen;
  StatsWalk(root_, 0, &st, &seen);
  return st;
}

// ---- Bucket: commit ----

Result<void> Bucket::Rebalance() {
  std::vector<Node*> snapshot;
  for (auto& n : node_arena_) snapshot.push_back(n.get());
  for (Node* n : snapshot) {
    if (auto r = RebalanceNode(n); !r) return r;
  }
  for (auto& [name, child] : children_) {
    if (auto r = child->Rebalance(); !r) return r;
  }
  return {};
}

Result<void> Bucket::RebalanceNode(Node* n) {
  if (n->dead || !n->unbalanced) return {};
  n->unbalanced = false;
  const size_t threshold = tx_->db_->page_size() / 4;
  const size_t min_keys = n->leaf ? 1 : 2;
  if (n->Size() > threshold && n->inodes.size() > min_keys) return {};

  if (n->parent == nullptr) {
    // The root: a branch with one child gives way to that child; an emptied branch becomes an empty leaf.
    while (!n->leaf && n->inodes.size() == 1) {
      auto c = NodeFor(n->inodes[0].child, n, n->inodes[0].key);
      if (!c) return Fail(c.error());
      Node* child = *c;
      n->leaf = child->leaf;
      n->inodes = std::move(child->inodes);
      n->children = std::move(child->children);
      for (Node* g : n->children) g->parent = n;
      nodes_.erase(child->pgid);
      if (child->pgid != 0) {
        if (auto r = tx_->Free(child->pgid); !r) return r;
      }
      child->dead = true;
    }
    if (!n->leaf && n->inodes.empty()) n->leaf = true;
    return {};
  }

  Node* parent = n->parent;
  auto drop = [&](Node* gone) -> Result<void> {
    parent->Del(gone->key);
    parent->RemoveChild(gone);
    nodes_.erase(gone->pgid);
    if (gone->pgid != 0) {
      if (auto r = tx_->Free(gone->pgid); !r) return r;
    }
    gone->dead = true;
    return {};
  };

  if (n->inodes.empty()) {
    if (auto r = drop(n); !r) return r;
    return RebalanceNode(parent);
  }

  size_t idx = parent->Search(n->key);
  if (idx >= parent->inodes.size() || parent->inodes[idx].key != n->key) {
    return Fail(Corrupt("node missing from its parent"));
  }
  if (parent->inodes.size() < 2) {
    // No sibling to merge with; the parent's own rebalancing will lift this node.
    return RebalanceNode(parent);
  }
  bool use_next = idx == 0;
  size_t sib = use_next ? idx + 1 : idx - 1;
  auto s = NodeFor(parent->inodes[sib].child, parent, parent->inodes[sib].key);
  if (!s) return Fail(s.error());
  Node* left = use_next ? n : *s;
  Node* right = use_next ? *s : n;
  if (left->leaf != right->leaf) return Fail(Corrupt("siblings of different kinds"));
  // Move everything from right into left.
  for (auto& in : right->inodes) {
    if (!right->leaf) {
      if (Node* c = CachedNode(in.child)) {
        c->parent = left;
        right->RemoveChild(c);
        left->children.push_back(c);
      }
    }
    left->inodes.push_back(std::move(in));
  }
  right->inodes.clear();
  if (auto r = drop(right); !r) return r;
  return RebalanceNode(parent);
}

bool Bucket::Inlineable() const {
  const Node* n = root_node_;
  if (n == nullptr || !n->leaf) return false;
  for (const auto& in : n->inodes) {
    if (in.flags & kBucketFlag) return false;
  }
  return n->Size() <= tx_->db_->page_size() / 4;
}

std::string Bucket::InlineValue() const {
  std::string v = BucketValue(0, sequence_);
  size_t at = v.size();
  v.resize(at + root_node_->Size());
  root_node_->Write(reinterpret_cast<uint8_t*>(v.data()) + at, 0, 0);
  return v;
}

// Writes the bucket's changed nodes to new pages, after writing the changed nested buckets and storing
// their new values in this bucket.
Result<void> Bucket::Spill() {
  for (auto& [name, child] : children_) {
    if (!child->modified_) continue;
    if (child->root_node_ == nullptr) {
      auto r = child->NodeFor(child->root_, nullptr, {});
      if (!r) return Fail(r.error());
    }
    std::string value;
    if (child->Inlineable()) {
      Node* root = child->root_node_;
      if (root->pgid != 0) {
        if (auto r = tx_->Free(root->pgid); !r) return r;
        child->nodes_.erase(root->pgid);
        root->pgid = 0;
      }
      value = child->InlineValue();
    } else {
      if (auto r = child->Spill(); !r) return r;
      value = BucketValue(child->root_, child->sequence_);
    }
    if (auto r = PutElement(name, value, kBucketFlag); !r) return r;
  }
  if (root_node_ == nullptr) return {};
  if (auto r = SpillNode(root_node_); !r) return r;
  while (root_node_->parent != nullptr) root_node_ = root_node_->parent;
  root_ = root_node_->pgid;
  return {};
}

Result<void> Bucket::SpillNode(Node* n) {
  if (n->spilled) return {};
  std::vector<Node*> kids = n->children;
  std::sort(kids.begin(), kids.end(), [](const Node* a, const Node* b) {
    return a->inodes.empty() || (!b->inodes.empty() && a->inodes[0].key < b->inodes[0].key);
  });
  for (Node* c : kids) {
    if (auto r = SpillNode(c); !r) return r;
  }
  n->children.clear();

  // Split by the fill rule: a node with more than 4 elements whose size reaches a page keeps its
  // elements up to the split index and hands the rest to a new sibling, which is split again the same
  // way. The cuts are found in one pass, then the elements are moved once.
  const size_t ps = tx_->db_->page_size();
  const size_t threshold = ps / 2;
  const size_t count = n->inodes.size();
  std::vector<size_t> suffix(count + 1, 0);  // bytes of the elements from i to the end
  for (size_t i = count; i-- > 0;) {
    suffix[i] = suffix[i + 1] + kElementSize + n->inodes[i].key.size() + n->inodes[i].value.size();
  }
  std::vector<size_t> cuts;
  for (size_t start = 0;;) {
    const size_t left = count - start;
    if (left <= 4 || kPageHeaderSize + suffix[start] < ps) break;
    size_t sz = kPageHeaderSize, index = 0;
    for (size_t i = 0; i + 2 < left; i++) {
      index = i;
      sz += suffix[start + i] - suffix[start + i + 1];
      if (i >= 2 && sz > threshold) break;
    }
    start += index;
    cuts.push_back(start);
  }
  std::vector<Node*> parts{n};
  if (!cuts.empty()) {
    if (n->parent == nullptr) {
      Node* p = NewNode();
      p->leaf = false;
      n->parent = p;
      p->children.push_back(n);
    }
    cuts.push_back(count);
    for (size_t c = 0; c + 1 < cuts.size(); c++) {
      Node* next = NewNode();
      next->leaf = n->leaf;
      next->parent = n->parent;
      n->parent->children.push_back(next);
      next->inodes.assign(std::make_move_iterator(n->inodes.begin() + static_cast<ptrdiff_t>(cuts[c])),
                          std::make_move_iterator(n->inodes.begin() + static_cast<ptrdiff_t>(cuts[c + 1])));
      parts.push_back(next);
    }
    n->inodes.resize(cuts[0]);
  }

  for (Node* part : parts) {
    if (part->pgid != 0) {
      if (auto r = tx_->Free(part->pgid); !r) return r;
      part->pgid = 0;
    }
    if (part->inodes.size() > 0xFFFF) return Fail("node holds too many elements");
    const size_t size = part->Size();
    const uint64_t pages = (size + ps - 1) / ps;
    PageID id = 0;
    uint8_t* buf = tx_->Allocate(pages, &id);
    part->Write(buf, id, static_cast<uint32_t>(pages - 1));
    part->pgid = id;
    part->spilled = true;
    if (part->parent != nullptr) {
      if (part->inodes.empty()) return Fail(Corrupt("empty node below a branch"));
      std::string old = part->key.empty() ? part->inodes[0].key : part->key;
      part->parent->Put(old, part->inodes[0].key, {}, id, 0);
      part->key = part->inodes[0].key;
    }
  }
  if (n->parent != nullptr && n->parent->pgid == 0 && !n->parent->spilled) {
    return SpillNode(n->parent);
  }
  return {};
}

}  // namespace vexa::kvstore
