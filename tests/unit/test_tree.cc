// Balanced tree: structure after every step of a long random run, ties, replacement choice.
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "velbrin/tree.h"

namespace {

struct Rec {
  avl_t node{};
  char name[16]{};
};

// A pool of records that lives as long as the test's tree.
struct Pool {
  std::deque<Rec> recs;
  Rec *make(const char *name) {
    Rec &r = recs.emplace_back();
    snprintf(r.name, sizeof r.name, "%s", name);
    r.node.key = r.name;
    return &r;
  }
};

const char *key_of(const avl_t *n) { return static_cast<const char *>(n->key); }

// Checks order (left keys strictly lower, right keys equal or higher than every ancestor on the
// way), heights and balance factors; returns the height, or -1000 after a failure.
int check(const avl_t *n, const char *lo, const char *hi, std::vector<std::string> *inorder) {
  if (!n) return 0;
  if (lo && std::string(key_of(n)) < lo) ADD_FAILURE() << key_of(n) << " below " << lo;
  if (hi && !(std::string(key_of(n)) < hi)) ADD_FAILURE() << key_of(n) << " not below " << hi;
  int hl = check(n->left, lo, key_of(n), inorder);
  if (inorder) inorder->push_back(key_of(n));
  int hr = check(n->right, key_of(n), hi, inorder);
  if (n->balance != hr - hl) {
    ADD_FAILURE() << "balance of " << key_of(n) << " is " << int(n->balance) << ", heights " << hl << "/" << hr;
    return -1000;
  }
  if (n->balance < -1 || n->balance > 1) ADD_FAILURE() << "unbalanced at " << key_of(n);
  return 1 + (hl > hr ? hl : hr);
}

std::vector<std::string> checked_keys(const avl_tree_t &t) {
  std::vector<std::string> keys;
  check(t.root, nullptr, nullptr, &keys);
  return keys;
}

TEST(Tree, RandomInsertsAndRemovesKeepOrderHeightsAndBalance) {
  avl_tree_t t{nullptr, V_avlcmp};
  Pool pool;
  std::vector<Rec *> recs;
  for (int i = 0; i < 400; ++i) {
    char name[16];
    snprintf(name, sizeof name, "k%04d", i * 7919 % 400);
    recs.push_back(pool.make(name));
  }
  std::set<std::string> present;
  std::mt19937 rng(20240611);
  for (int step = 0; step < 20000; ++step) {
    Rec *r = recs[rng() % recs.size()];
    bool in = present.count(r->name) != 0;
    if (!in) {
      ASSERT_EQ(AVL_insert(&t, &r->node), 0) << step;
      present.insert(r->name);
    } else if (rng() % 8 == 0) {
      Rec *dup = pool.make(r->name);  // same name, different record: refused
      ASSERT_EQ(AVL_insert(&t, &dup->node), -1) << step;
      ASSERT_EQ(AVL_search(&t, r->name), &r->node) << step;
    } else {
      ASSERT_EQ(AVL_remove(&t, r->name), 0) << step;
      present.erase(r->name);
      ASSERT_EQ(AVL_remove(&t, r->name), -1) << step;
    }
    std::vector<std::string> keys = checked_keys(t);
    ASSERT_EQ(keys, std::vector<std::string>(present.begin(), present.end())) << "step " << step;
    if (HasFailure()) FAIL() << "structure broken at step " << step;
  }
  for (Rec *r : recs) {
    if (present.count(r->name)) {
      ASSERT_EQ(AVL_search(&t, r->name), &r->node);
    }
  }
}

TEST(Tree, AscendingInsertsStayBalanced) {
  avl_tree_t t{nullptr, V_avlcmp};
  Pool pool;
  for (int i = 0; i < 127; ++i) {
    char name[16];
    snprintf(name, sizeof name, "n%03d", i);
    ASSERT_EQ(AVL_insert(&t, &pool.make(name)->node), 0);
    checked_keys(t);
    ASSERT_FALSE(HasFailure()) << i;
  }
  // 2^7 - 1 keys in order end as a perfect tree around the middle key.
  EXPECT_STREQ(key_of(t.root), "n063");
  EXPECT_EQ(check(t.root, nullptr, nullptr, nullptr), 7);
}

TEST(Tree, DuplicateInsertRefusedAndLookupIsCaseSensitive) {
  avl_tree_t t{nullptr, V_avlcmp};
  Pool pool;
  Rec *a = pool.make("Name");
  Rec *b = pool.make("Name");
  ASSERT_EQ(AVL_insert(&t, &a->node), 0);
  b->node.left = &a->node;  // garbage in the refused record must not matter
  EXPECT_EQ(AVL_insert(&t, &b->node), -1);
  EXPECT_EQ(t.root, &a->node);
  EXPECT_EQ(a->node.left, nullptr);
  EXPECT_EQ(a->node.right, nullptr);
  EXPECT_EQ(AVL_search(&t, (void *)"name"), nullptr);
  EXPECT_EQ(AVL_search(&t, (void *)"Name"), &a->node);
  EXPECT_EQ(AVL_remove(&t, (void *)"NAME"), -1);
  EXPECT_EQ(t.root, &a->node);
  EXPECT_EQ(AVL_remove(&t, (void *)"Name"), 0);
  EXPECT_EQ(t.root, nullptr);
}

// Removing a node with two children: successor when its balance is 0 or +1, else predecessor.
TEST(Tree, RemovalReplacementChoice) {
  struct Case {
    std::vector<const char *> keys;  // inserted in this order
    int balance;                     // of the root before removal
    const char *replacement;         // root after removing the old root
  };
  const Case cases[] = {
      {{"b", "a", "c"}, 0, "c"},
      {{"b", "a", "c", "d"}, 1, "c"},
      {{"c", "b", "d", "a"}, -1, "b"},
      {{"d", "b", "f", "a", "c", "e", "g"}, 0, "e"},
      {{"d", "b", "f", "a", "c"}, -1, "c"},
  };
  for (const Case &c : cases) {
    avl_tree_t t{nullptr, V_avlcmp};
    Pool pool;
    for (const char *k : c.keys) ASSERT_EQ(AVL_insert(&t, &pool.make(k)->node), 0);
    const char *old = key_of(t.root);
    ASSERT_EQ(t.root->balance, c.balance) << c.replacement;
    ASSERT_EQ(AVL_remove(&t, (void *)old), 0);
    EXPECT_STREQ(key_of(t.root), c.replacement);
    std::vector<std::string> keys = checked_keys(t);
    EXPECT_EQ(keys.size(), c.keys.size() - 1);
  }
}

TEST(Tree, RotationsOnInsertBothDirections) {
  struct Case {
    std::vector<const char *> keys;
    const char *root, *left, *right;
  };
  const Case cases[] = {
      {{"a", "b", "c"}, "b", "a", "c"},  // single left
      {{"c", "b", "a"}, "b", "a", "c"},  // single right
      {{"a", "c", "b"}, "b", "a", "c"},  // right-left
      {{"c", "a", "b"}, "b", "a", "c"},  // left-right
  };
  for (const Case &c : cases) {
    avl_tree_t t{nullptr, V_avlcmp};
    Pool pool;
    for (const char *k : c.keys) AVL_insert(&t, &pool.make(k)->node);
    EXPECT_STREQ(key_of(t.root), c.root);
    EXPECT_STREQ(key_of(t.root->left), c.left);
    EXPECT_STREQ(key_of(t.root->right), c.right);
    checked_keys(t);
  }
}

// Below the public insertion, equal keys go right; a rotation can then leave an equal key on
// the left, and removal still finds each record by identity.
TEST(Tree, EqualKeysThroughInternalInsertAndIdentityRemoval) {
  avl_tree_t t{nullptr, V_avlcmp};
  Pool pool;
  Rec *x = pool.make("m"), *y = pool.make("m"), *z = pool.make("m");
  avl_insert(&t, &x->node);
  avl_insert(&t, &y->node);
  EXPECT_EQ(x->node.right, &y->node);
  avl_insert(&t, &z->node);  // rotation: y on top, x left, z right
  ASSERT_EQ(t.root, &y->node);
  ASSERT_EQ(t.root->left, &x->node);
  ASSERT_EQ(t.root->right, &z->node);

  EXPECT_EQ(avl_remove(&t, &z->node), 0);  // left searched in vain first, then right
  EXPECT_EQ(t.root, &y->node);
  EXPECT_EQ(t.root->right, nullptr);
  EXPECT_EQ(t.root->left, &x->node);
  EXPECT_EQ(t.root->balance, -1);
  EXPECT_EQ(avl_remove(&t, &x->node), -1);  // found on the left by identity
  EXPECT_EQ(t.root, &y->node);
  EXPECT_EQ(t.root->balance, 0);
  Rec *stranger = pool.make("m");
  EXPECT_EQ(avl_remove(&t, &stranger->node), 0);  // equal key, other record: not removed
  EXPECT_EQ(t.root, &y->node);
}

}  // namespace
