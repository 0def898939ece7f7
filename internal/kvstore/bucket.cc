// Bucket: reading a bucket's tree, and changing it through nodes inside a write transaction.
#include <algorithm>
#include <cstring>

#include "internal/kvstore/db.h"
#include "internal/kvstore/node.h"

namespace vexa::kvstore {

using base::Fail;

namespace {

// Applies to plain keys and bucket names alike; a key of exactly kMaxKeySize bytes is accepted.
Result<void> CheckKey(std::string_view key) {
  if (key.empty()) return Fail(ErrKeyRequired());
  if (key.size() > kMaxKeySize) return Fail(ErrKeyTooLarge());
  return {};
}

}  // namespace

// Encodes the header of a bucket's value: root at byte 0 and sequence at byte 8, the offsets
// GetBucket reads back. For an inline bucket the caller appends the page itself.
std::string BucketValue(PageID root, uint64_t sequence) {
  std::string v(kBucketHeaderSize, '\0');
  Put64(reinterpret_cast<uint8_t*>(v.data()), root);
  Put64(reinterpret_cast<uint8_t*>(v.data()) + 8, sequence);
  return v;
}

Bucket::Bucket(Tx* tx, Bucket* parent, PageID root, uint64_t sequence, std::string inline_page)
    : tx_(tx), parent_(parent), root_(root), sequence_(sequence), inline_page_(std::move(inline_page)) {}

Bucket::~Bucket() = default;

bool Bucket::writable() const { return tx_->writable(); }

// Gives a checked view of one page. An inline bucket, with root_ 0, has only page 0, held in
// inline_page_; otherwise the page comes from the transaction. On success the page is a leaf or a
// branch and its element table fits in the span, but each element's own bounds still have to be
// checked by the reader.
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
  // The product is computed in 64 bits so that a corrupt count cannot wrap it to a small number.
  if (kPageHeaderSize + kElementSize * uint64_t{span.header.count} > span.size) {
    return Fail(Corrupt("page " + std::to_string(id) + " holds more elements than fit"));
  }
  return span;
}

Node* Bucket::CachedNode(PageID id) {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : it->second;
}

// node_arena_ owns the nodes, while nodes_, parent and children hold plain pointers to them. Those
// pointers survive growth of the arena because only the owning pointers move.
Node* Bucket::NewNode() {
  node_arena_.push_back(std::make_unique<Node>());
  return node_arena_.back().get();
}

// Returns the node standing for a page, building it from the page on first request. Later requests
// get the same node, so successive changes accumulate in it. A hit under a different parent means
// two branches refer to one page, which is corruption.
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
    // The node is not yet in nodes_ or its parent's children, so a half-filled one cannot be found
    // later.
    if (!el) return Fail(Corrupt("element out of bounds in page " + std::to_string(id)));
    Inode& in = n->inodes[i];
    in.flags = el->flags;
    in.key.assign(el->key);
    in.value.assign(el->value);
    in.child = el->child;
  }
  if (parent != nullptr) {
    // A child takes the key its parent's entry holds for it; the root has no such entry and uses
    // its own first key.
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
  // The last frame is the leaf itself, so only the frames above it are followed: with three
  // frames, the loop uses those at 0 and 1.
  for (size_t i = 0; i + 1 < c.stack_.size(); i++) {
    size_t idx = static_cast<size_t>(c.stack_[i].index);
    // The cursor's index is checked against the node, as the two can differ if the tree was
    // changed after the cursor was placed.
    if (node->leaf || idx >= node->inodes.size()) return Fail(Corrupt("tree changed under cursor"));
    const Inode& in = node->inodes[idx];
    auto child = NodeFor(in.child, node, in.key);
    if (!child) return child;
    node = *child;
  }
  return node;
}

// Ancestors are marked too, because a bucket's root and sequence are stored in a value inside its
// parent.
void Bucket::Touch() {
  for (Bucket* b = this; b != nullptr; b = b->parent_) b->modified_ = true;
}

// Positions a cursor where key is or would be inserted, telling whether it is there.
Result<Cursor> Bucket::SeekFor(std::string_view key, bool* found) {
  Cursor c(this);
  if (!c.SeekLeaf(key)) return Fail(*c.error_);
  const Cursor::Frame& f = c.stack_.back();
  *found = false;
  // An index equal to count means the key belongs after the leaf's last element, so there is
  // nothing to compare and found stays false.
  if (f.index < f.count) {
    std::string_view k;
    if (!c.KeyAt(f, f.index, &k)) return Fail(*c.error_);
    *found = k == key;
    if (!c.Land()) return Fail(*c.error_);
  }
  return c;
}

// Seek can stop on another key, hence the comparison. nullopt covers a missing key, a nested
// bucket of that name and a failed seek, while a key with an empty value still gives a present
// result.
std::optional<std::string_view> Bucket::Get(std::string_view key) {
  Cursor c(this);
  if (!c.Seek(key) || c.key() != key || c.is_bucket()) return std::nullopt;
  return c.value();
}

// Makes the change in memory: the path down to the leaf is turned into nodes and the leaf's node
// takes the entry. Checks on key, size and existing type are left to the caller.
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
  // Replacing a nested bucket with a plain value would lose its root and leave its pages
  // unreachable.
  if (c.Seek(key) && c.key() == key && c.is_bucket()) return Fail(ErrIncompatible());
  // A failed Seek looks like a missing key above, so the status has to be read before anything is
  // written.
  if (auto st = c.status(); !st) return st;
  return PutElement(key, value, 0);
}

Result<void> Bucket::Delete(std::string_view key) {
  if (!writable()) return Fail(ErrTxNotWritable());
  bool found = false;
  auto c = SeekFor(key, &found);
  if (!c) return Fail(c.error());
  // Deleting an absent key succeeds and leaves the bucket unmarked.
  if (!found) return {};
  if (c->is_bucket()) return Fail(ErrIncompatible());
  auto n = PathNode(*c);
  if (!n) return Fail(n.error());
  (*n)->Del(key);
  Touch();
  return {};
}

// Opens a nested bucket once and keeps it in children_, which owns it, so repeated calls return
// the same object with its pending changes. A null result means no such key, a plain value, or a
// failure.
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
  // A root of 0 marks an inline bucket, whose page is the rest of the value. It is copied so that
  // the child does not depend on the parent's bytes staying in place.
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
  // Parses the value just stored and registers the child in children_.
  Bucket* b = GetBucket(name);
  if (b == nullptr) return Fail(Corrupt("new bucket not found"));
  return b;
}

Result<Bucket*> Bucket::CreateBucketIfNotExists(std::string_view name) {
  if (!writable()) return Fail(ErrTxNotWritable());
  if (Bucket* b = GetBucket(name)) return b;
  // GetBucket also returns null for damage it has recorded, such as a value that is too short;
  // that is reported here and not taken for absence.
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
  // The child's pages are released while its root is still known; the entry naming it is removed
  // afterwards.
  if (auto r = child->FreeAll(0); !r) return r;
  // Destroys the child together with its nodes and nested buckets, so pointers to them obtained
  // earlier dangle from here on.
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
  // The loop ends the same way after the last element and on an error. Stopping here on an error
  // means no page has been released from an incomplete list of names.
  if (auto st = c.status(); !st) return st;
  for (const auto& name : nested) {
    Bucket* b = GetBucket(name);
    if (b == nullptr) return Fail(Corrupt("bucket cannot be opened"));
    if (auto r = b->FreeAll(depth + 1); !r) return r;
  }
  // An inline bucket has no pages of its own; its content goes away with the parent's entry.
  if (root_ == 0) return {};
  return FreeTree(root_, 0);
}

// Releases a page and everything below it. A cached node is preferred over the page because its
// list of children may have changed since it was read.
Result<void> Bucket::FreeTree(PageID id, int depth) {
  if (depth > kMaxDepth) return Fail(Corrupt("tree too deep"));
  std::vector<PageID> kids;
  if (Node* n = CachedNode(id)) {
    // A pgid of 0 means there is no page to release, and clearing it after Free keeps the same
    // page from being released twice.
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
  // The sequence is part of the value stored in the parent, so a change to it alone must mark the
  // chain.
  Touch();
  return {};
}

Result<uint64_t> Bucket::NextSequence() {
  if (!writable()) return Fail(ErrTxNotWritable());
  // The increment comes first: a new bucket starts at 0, so its first call returns 1.
  sequence_++;
  Touch();
  return sequence_;
}

// Adds up one subtree. Problems are recorded in the transaction and end that branch only, so the
// counts can be partial when an error was recorded.
void Bucket::StatsWalk(PageID id, int depth, BucketStats* st, std::unordered_set<PageID>* seen) {
  if (depth > kMaxDepth) {
    tx_->Record(Corrupt("tree too deep"));
    return;
  }
  // The set is shared by the whole walk, so it catches a cycle as well as a page reachable from
  // two branches, which would otherwise be counted twice.
  if (!seen->insert(id).second) {
    tx_->Record(Corrupt("page " + std::to_string(id) + " reached twice"));
    return;
  }
  // The root is walked at depth 0, so a tree of a single leaf reports 1.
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
    // Overflow is counted only for pages read here; the cached-node branch above adds none.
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
  // For an inline bucket this walks page 0, which Page resolves to the inline page. Nested buckets
  // are not entered: each counts as one key.
  StatsWalk(root_, 0, &st, &seen);
  return st;
}

}  // namespace vexa::kvstore
