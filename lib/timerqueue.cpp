/*
 * Timer queue: expiry-ordered red-black tree with the earliest node cached.
 * Equal expiry times queue after the ones already there, so timers that
 * expire together fire in the order they were added.
 */
#include <varno/timerqueue.h>
#include <varno/bug.h>
#include <varno/export.h>

namespace {
constexpr const char WARN_FILE[] = "lib/timerqueue.cpp";
constinit bool warned_add = false;
constinit bool warned_del = false;
}

extern "C" {

bool timerqueue_add(struct timerqueue_head *head, struct timerqueue_node *node)
{
	struct rb_node **p = &head->head.rb_node;
	struct rb_node *parent = nullptr;

	/* A node that is still queued somewhere is a caller bug; report it once. */
	if (!RB_EMPTY_NODE(&node->node) && !warned_add) {
		warned_add = true;
		warn_slowpath_null(WARN_FILE, 46);
	}

	while (*p) {
		parent = *p;
		struct timerqueue_node *ptr = rb_entry(parent, struct timerqueue_node, node);
		if (node->expires < ptr->expires)
			p = &(*p)->rb_left;
		else
			p = &(*p)->rb_right;
	}
	rb_link_node(&node->node, parent, p);
	rb_insert_color(&node->node, &head->head);

	if (!head->next || node->expires < head->next->expires) {
		head->next = node;
		return true;
	}
	return false;
}
EXPORT_SYMBOL(timerqueue_add);

bool timerqueue_del(struct timerqueue_head *head, struct timerqueue_node *node)
{
	/*
	 * A node with the empty mark is in no tree: erasing it would follow
	 * whatever its child words hold. Report it once and leave the queue be.
	 */
	if (RB_EMPTY_NODE(&node->node)) {
		if (!warned_del) {
			warned_del = true;
			warn_slowpath_null(WARN_FILE, 77);
		}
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
EXPORT_SYMBOL(timerqueue_del);

struct timerqueue_node *timerqueue_iterate_next(struct timerqueue_node *node)
{
	if (!node)
		return nullptr;
	struct rb_node *next = rb_next(&node->node);
	return next ? rb_entry(next, struct timerqueue_node, node) : nullptr;
}
EXPORT_SYMBOL(timerqueue_iterate_next);

}
