/*
 * Timer queue: expiry-ordered red-black tree with the earliest node cached.
 * Equal expiry times queue after the ones already there, so timers that
 * expire together fire in the order they were added. The insert and erase
 * themselves are inline (varno/timerqueue.h); here are their exported forms
 * and the reports of misuse.
 */
#include <varno/timerqueue.h>
#include <varno/bug.h>
#include <varno/export.h>

namespace {
/* The reports name the file and the lines where the checks were first written. */
constexpr const char WARN_FILE[] = "lib/timerqueue.cpp";
constexpr int WARN_LINE_ADD = 46;
constexpr int WARN_LINE_DEL = 77;
constinit bool warned_add = false;
constinit bool warned_del = false;
}

extern "C" {

/* A node that is still queued somewhere is a caller bug; report it once. */
void timerqueue_warn_queued(void)
{
	if (!warned_add) {
		warned_add = true;
		warn_slowpath_null(WARN_FILE, WARN_LINE_ADD);
	}
}

/*
 * A node with the empty mark is in no tree: erasing it would follow
 * whatever its child words hold. Report it once; the queue is left be.
 */
void timerqueue_warn_unqueued(void)
{
	if (!warned_del) {
		warned_del = true;
		warn_slowpath_null(WARN_FILE, WARN_LINE_DEL);
	}
}

bool timerqueue_add(struct timerqueue_head *head, struct timerqueue_node *node)
{
	return __timerqueue_add(head, node);
}
EXPORT_SYMBOL(timerqueue_add);

bool timerqueue_del(struct timerqueue_head *head, struct timerqueue_node *node)
{
	return __timerqueue_del(head, node);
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
