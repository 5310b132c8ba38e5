/*
 * Timer queue: a red-black tree of expiry times that caches its earliest
 * node, so the next timer is found in O(1). The user's lock protects it.
 */
#pragma once
#include <varno/rbtree.h>
#include <varno/ktime.h>

struct timerqueue_node {
	struct rb_node node;
	ktime_t expires;
};

struct timerqueue_head {
	struct rb_root head;
	struct timerqueue_node *next;
};

#ifdef __cplusplus
extern "C" {
#endif
/*
 * Insert; true if the node became the earliest. Equal expiries go after the
 * ones already queued.
 */
bool timerqueue_add(struct timerqueue_head *head, struct timerqueue_node *node);
/* Remove; true if the queue still holds a node. */
bool timerqueue_del(struct timerqueue_head *head, struct timerqueue_node *node);
struct timerqueue_node *timerqueue_iterate_next(struct timerqueue_node *node);
/* Reported once each: adding a queued node, removing one that is in no queue. */
__attribute__((__cold__)) void timerqueue_warn_queued(void);
__attribute__((__cold__)) void timerqueue_warn_unqueued(void);
#ifdef __cplusplus
}
#endif

/*
 * timerqueue_add() and timerqueue_del() for the timer hot paths.
 *
 * The node becomes the earliest exactly when the walk down never turns
 * right: it then passed the old earliest node and went left of it. Once it
 * turns right some node at or before it is in the tree, so the rest of the
 * walk need not track that, and no comparison with next is left to make.
 */
static inline bool __timerqueue_add(struct timerqueue_head *head, struct timerqueue_node *node)
{
	struct rb_node **link = &head->head.rb_node;
	struct rb_node *parent = *link;
	const ktime_t expires = node->expires;
	bool leftmost = true;

	if (__builtin_expect(!RB_EMPTY_NODE(&node->node), 0))
		timerqueue_warn_queued();

	if (parent) {
		/* Left of every node so far: still the earliest. */
		while (expires < rb_entry(parent, struct timerqueue_node, node)->expires) {
			link = &parent->rb_left;
			if (!*link)
				goto linked;
			parent = *link;
		}
		/* Turned right once: the rest of the walk need not track it. */
		leftmost = false;
		link = &parent->rb_right;
		while (*link) {
			parent = *link;
			if (expires < rb_entry(parent, struct timerqueue_node, node)->expires)
				link = &parent->rb_left;
			else
				link = &parent->rb_right;
		}
	}
linked:
	rb_link_node(&node->node, parent, link);
	rb_insert_color(&node->node, &head->head);
	if (leftmost)
		head->next = node;
	return leftmost;
}

static inline bool __timerqueue_del(struct timerqueue_head *head, struct timerqueue_node *node)
{
	if (__builtin_expect(RB_EMPTY_NODE(&node->node), 0)) {
		timerqueue_warn_unqueued();
		return head->next != nullptr;
	}

	if (head->next == node) {
		struct rb_node *rbn = rb_next(&node->node);
		head->next = rbn ? rb_entry(rbn, struct timerqueue_node, node) : nullptr;
	}
	rb_erase(&node->node, &head->head);
	RB_CLEAR_NODE(&node->node);
	return head->next != nullptr;
}

static inline struct timerqueue_node *timerqueue_getnext(struct timerqueue_head *head)
{
	return head->next;
}

static inline void timerqueue_init(struct timerqueue_node *node)
{
	RB_CLEAR_NODE(&node->node);
}

static inline void timerqueue_init_head(struct timerqueue_head *head)
{
	head->head = RB_ROOT;
	head->next = nullptr;
}
