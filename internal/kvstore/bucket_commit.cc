// Bucket, at commit: merging underfull nodes, then writing changed nodes and nested buckets to new pages.
#include <algorithm>
#include <cstring>

#include "internal/kvstore/db.h"
#include "internal/kvstore/node.h"

namespace vexa::kvstore {

using base::Fail;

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
