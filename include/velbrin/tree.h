// Balanced tree: the AVL index embedded at the start of indexed records (src/values/tree.cc).
#pragma once
#include <cstdint>

struct avl {
  avl *left;       // keys that compare lower
  avl *right;      // keys that compare equal or higher
  int8_t balance;  // height(right) - height(left)
  void *key;       // the record's name string
  void *data;      // payload; never touched by the tree
};
using avl_t = avl;

using avl_cmp_t = int (*)(void *in_tree, void *probe);

struct avl_tree {
  avl_t *root;
  avl_cmp_t cmp;
};
using avl_tree_t = avl_tree;

int V_avlcmp(void *a, void *b);
avl_t *AVL_search(avl_tree_t *tree, void *key);
int AVL_insert(avl_tree_t *t, avl_t *a);
int AVL_remove(avl_tree_t *t, void *key);

// Internals, exposed for the tree's unit tests.
avl_t *avl_search(avl_tree_t *t, avl_t *a);
int avl_insert(avl_tree_t *t, avl_t *a);
int avl_remove(avl_tree_t *t, avl_t *a);
