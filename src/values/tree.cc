// Balanced tree: the AVL index of variables, user functions and command keywords.
//
// Nodes are embedded at the start of the records they index; the tree never allocates or
// frees. Keys that compare lower go left, equal or higher go right. Recursion descends through
// a temporary handle holding the child as root, and the caller writes the (possibly rotated)
// subtree root back into its child pointer afterwards. Heights change by at most one per step,
// so the recursion depth is the tree height (O(log n)).
#include <cstring>

#include "velbrin/runtime.h"
#include "velbrin/store.h"
#include "velbrin/tree.h"

namespace {

// Rotate left at the subtree root: its right child becomes the root.
void avl_swl(avl_tree_t *t) {
  avl_t *a = t->root;
  avl_t *b = a->right;
  a->right = b->left;
  b->left = a;
  t->root = b;
}

// Rotate right at the subtree root: its left child becomes the root.
void avl_swr(avl_tree_t *t) {
  avl_t *a = t->root;
  avl_t *b = a->left;
  a->left = b->right;
  b->right = a;
  t->root = b;
}

// Balance fix-up after a double rotation; r is the new subtree root, its old balance tells
// which side of it was the higher one.
void avl_nasty(avl_t *r) {
  switch (r->balance) {
    case 0:
      r->left->balance = 0;
      r->right->balance = 0;
      break;
    case 1:
      r->left->balance = -1;
      r->right->balance = 0;
      break;
    default:
      r->left->balance = 0;
      r->right->balance = 1;
      break;
  }
  r->balance = 0;
}

// Double rotations: first at the child, then at the root, then the fix-up.
void rotate_left_right(avl_tree_t *t) {
  avl_tree_t sub{t->root->left, t->cmp};
  avl_swl(&sub);
  t->root->left = sub.root;
  avl_swr(t);
  avl_nasty(t->root);
}

void rotate_right_left(avl_tree_t *t) {
  avl_tree_t sub{t->root->right, t->cmp};
  avl_swr(&sub);
  t->root->right = sub.root;
  avl_swl(t);
  avl_nasty(t->root);
}

// The left subtree of t's root lost one level; -1 when t lost one too.
int shrunk_left(avl_tree_t *t) {
  avl_t *r = t->root;
  switch (r->balance) {
    case 0:
      r->balance = 1;
      return 0;
    case -1:
      r->balance = 0;
      return -1;
    default:
      break;
  }
  switch (r->right->balance) {
    case 0:
      avl_swl(t);
      t->root->balance = -1;
      t->root->left->balance = 1;
      return 0;
    case 1:
      avl_swl(t);
      t->root->balance = 0;
      t->root->left->balance = 0;
      return -1;
    default:
      rotate_right_left(t);
      return -1;
  }
}

// Mirror image of shrunk_left.
int shrunk_right(avl_tree_t *t) {
  avl_t *r = t->root;
  switch (r->balance) {
    case 0:
      r->balance = -1;
      return 0;
    case 1:
      r->balance = 0;
      return -1;
    default:
      break;
  }
  switch (r->left->balance) {
    case 0:
      avl_swr(t);
      t->root->balance = 1;
      t->root->right->balance = -1;
      return 0;
    case -1:
      avl_swr(t);
      t->root->balance = 0;
      t->root->right->balance = 0;
      return -1;
    default:
      rotate_left_right(t);
      return -1;
  }
}

// Remove the root of t; -1 when t lost one level.
int avl_removeroot(avl_tree_t *t) {
  avl_t *a = t->root;
  if (!a->left || !a->right) {
    t->root = a->left ? a->left : a->right;
    return -1;
  }
  // Take the neighbour from the side that is at least as high, so removing it cannot rotate
  // at a itself.
  avl_t *rep;
  if (a->balance >= 0) {
    for (rep = a->right; rep->left; rep = rep->left) {
    }
  } else {
    for (rep = a->left; rep->right; rep = rep->right) {
    }
  }
  int res = avl_remove(t, rep);
  rep->left = a->left;
  rep->right = a->right;
  rep->balance = a->balance;
  t->root = rep;
  return rep->balance == 0 ? res : 0;
}

}  // namespace

int V_avlcmp(void *a, void *b) {
  return strcmp(static_cast<const char *>(static_cast<avl_t *>(a)->key),
                static_cast<const char *>(static_cast<avl_t *>(b)->key));
}

avl_t *avl_search(avl_tree_t *t, avl_t *a) {
  avl_t *n = t->root;
  if (t->cmp == V_avlcmp) {
    // Every tree of the interpreter compares names: skip the indirect call on the hot path.
    const char *key = static_cast<const char *>(a->key);
    while (n) {
      int c = strcmp(static_cast<const char *>(n->key), key);
      if (c == 0) return n;
      n = c > 0 ? n->left : n->right;
    }
    return nullptr;
  }
  while (n) {
    int c = t->cmp(n, a);
    if (c == 0) return n;
    n = c > 0 ? n->left : n->right;
  }
  return nullptr;
}

int avl_insert(avl_tree_t *t, avl_t *a) {
  avl_t *r = t->root;
  if (!r) {
    t->root = a;
    return 1;
  }
  if (t->cmp(r, a) > 0) {
    if (!r->left) {
      r->left = a;
      return --r->balance != 0;
    }
    avl_tree_t sub{r->left, t->cmp};
    int grew = avl_insert(&sub, a);
    r->left = sub.root;
    if (!grew) return 0;
    switch (r->balance) {
      case 0:
        r->balance = -1;
        return 1;
      case 1:
        r->balance = 0;
        return 0;
      default:
        if (r->left->balance == -1) {
          avl_swr(t);
          r->balance = 0;
          t->root->balance = 0;
        } else {
          rotate_left_right(t);
        }
        return 0;
    }
  }
  if (!r->right) {
    r->right = a;
    return ++r->balance != 0;
  }
  avl_tree_t sub{r->right, t->cmp};
  int grew = avl_insert(&sub, a);
  r->right = sub.root;
  if (!grew) return 0;
  switch (r->balance) {
    case 0:
      r->balance = 1;
      return 1;
    case -1:
      r->balance = 0;
      return 0;
    default:
      if (r->right->balance == 1) {
        avl_swl(t);
        r->balance = 0;
        t->root->balance = 0;
      } else {
        rotate_right_left(t);
      }
      return 0;
  }
}

int avl_remove(avl_tree_t *t, avl_t *a) {
  avl_t *r = t->root;
  if (!r) return 0;
  if (r == a) return avl_removeroot(t);
  int c = t->cmp(r, a);
  if (c >= 0 && r->left) {
    avl_tree_t sub{r->left, t->cmp};
    int res = avl_remove(&sub, a);
    r->left = sub.root;
    if (res) return shrunk_left(t);
    if (c > 0) return 0;
  } else if (c > 0) {
    return 0;
  }
  // Equal keys live on the right; a fruitless search on the left for an equal key ends here.
  if (!r->right) return 0;
  avl_tree_t sub{r->right, t->cmp};
  int res = avl_remove(&sub, a);
  r->right = sub.root;
  return res ? shrunk_right(t) : 0;
}

avl_t *AVL_search(avl_tree_t *tree, void *key) {
  if (Trace) V_trace("AVL_search key: [%s] ", static_cast<const char *>(key));
  avl_t probe{};
  probe.key = key;
  return avl_search(tree, &probe);
}

int AVL_insert(avl_tree_t *t, avl_t *a) {
  if (Trace) V_trace("AVL_insert key: [%s] ", static_cast<const char *>(a->key));
  if (AVL_search(t, a->key)) return -1;
  a->left = nullptr;
  a->right = nullptr;
  a->balance = 0;
  avl_insert(t, a);
  if (t == &v_BUFFERS.vtree) V_store_gen++;
  return 0;
}

int AVL_remove(avl_tree_t *t, void *key) {
  if (Trace) V_trace("AVL_remove key: [%s] ", static_cast<const char *>(key));
  avl_t *a = AVL_search(t, key);
  if (!a) return -1;
  avl_remove(t, a);
  if (t == &v_BUFFERS.vtree) V_store_gen++;
  return 0;
}
