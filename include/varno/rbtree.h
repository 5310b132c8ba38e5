/*
 * Intrusive red-black trees.
 *
 * The user embeds an rb_node in its object, walks down from the rb_root with
 * its own comparison, links the new node with rb_link_node() and then calls
 * rb_insert_color(). The library keeps no key and allocates nothing; it only
 * recolours and rotates nodes the caller owns. The colour lives in bit 0 of
 * the parent word (0 red, 1 black), so nodes must be at least 8-byte aligned.
 * All changes of one tree are serialised by its user; every link is written
 * with one word store so that lockless readers never see a torn pointer.
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>
#include <varno/kernel.h>
#include <varno/rcupdate.h>

struct rb_node {
	unsigned long __rb_parent_color;
	struct rb_node *rb_right;
	struct rb_node *rb_left;
} __attribute__((aligned(sizeof(long))));

struct rb_root {
	struct rb_node *rb_node;
};

#define RB_RED   0UL
#define RB_BLACK 1UL

#define rb_parent(r) ((struct rb_node *)((r)->__rb_parent_color & ~3UL))
#define RB_ROOT      (struct rb_root){ nullptr }
#define rb_entry(ptr, type, member) container_of(ptr, type, member)
#define RB_EMPTY_ROOT(root) (READ_ONCE((root)->rb_node) == nullptr)

/* A node in no tree has a parent word pointing at itself. */
#define RB_EMPTY_NODE(node) ((node)->__rb_parent_color == (unsigned long)(node))
#define RB_CLEAR_NODE(node) ((node)->__rb_parent_color = (unsigned long)(node))

#define rb_entry_safe(ptr, type, member) \
	({ __typeof__(ptr) ____ptr = (ptr); ____ptr ? rb_entry(____ptr, type, member) : nullptr; })

#ifdef __cplusplus
extern "C" {
#endif
void rb_insert_color(struct rb_node *node, struct rb_root *root);
void rb_erase(struct rb_node *node, struct rb_root *root);
struct rb_node *rb_next(const struct rb_node *node);
struct rb_node *rb_prev(const struct rb_node *node);
struct rb_node *rb_first(const struct rb_root *root);
struct rb_node *rb_last(const struct rb_root *root);
struct rb_node *rb_first_postorder(const struct rb_root *root);
struct rb_node *rb_next_postorder(const struct rb_node *node);
void rb_replace_node(struct rb_node *victim, struct rb_node *new_node, struct rb_root *root);
void rb_replace_node_rcu(struct rb_node *victim, struct rb_node *new_node, struct rb_root *root);
#ifdef __cplusplus
}
#endif

/* Link a new red leaf under parent at the empty slot *rb_link. */
static inline void rb_link_node(struct rb_node *node, struct rb_node *parent, struct rb_node **rb_link)
{
	node->__rb_parent_color = (unsigned long)parent;
	node->rb_left = node->rb_right = nullptr;
	*rb_link = node;
}

/* The same, publishing the node for readers walking the tree under RCU. */
static inline void rb_link_node_rcu(struct rb_node *node, struct rb_node *parent, struct rb_node **rb_link)
{
	node->__rb_parent_color = (unsigned long)parent;
	node->rb_left = node->rb_right = nullptr;
	rcu_assign_pointer(*rb_link, node);
}
