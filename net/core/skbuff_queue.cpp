/*
 * Socket buffers: the locked packet queue (sk_buff_head) and the
 * red-black tree of buffers.
 *
 * The queue head is the sentinel of a circular list through the buffers'
 * next/prev links. Each operation holds the queue's lock for the whole
 * change; purging takes it once per buffer, so a long queue never keeps
 * others out for long, and frees outside it.
 */
#include <varno/skbuff.h>
#include <varno/lock_guard.h>
#include <varno/rbtree.h>
#include <varno/export.h>

void skb_queue_head(struct sk_buff_head *list, struct sk_buff *newsk)
{
	SpinLockIrqSave guard(list->lock);

	__skb_queue_head(list, newsk);
}
EXPORT_SYMBOL(skb_queue_head);

void skb_queue_tail(struct sk_buff_head *list, struct sk_buff *newsk)
{
	SpinLockIrqSave guard(list->lock);

	__skb_queue_tail(list, newsk);
}
EXPORT_SYMBOL(skb_queue_tail);

struct sk_buff *skb_dequeue(struct sk_buff_head *list)
{
	SpinLockIrqSave guard(list->lock);

	return __skb_dequeue(list);
}
EXPORT_SYMBOL(skb_dequeue);

struct sk_buff *skb_dequeue_tail(struct sk_buff_head *list)
{
	SpinLockIrqSave guard(list->lock);

	return __skb_dequeue_tail(list);
}
EXPORT_SYMBOL(skb_dequeue_tail);

void skb_unlink(struct sk_buff *skb, struct sk_buff_head *list)
{
	SpinLockIrqSave guard(list->lock);

	__skb_unlink(skb, list);
}
EXPORT_SYMBOL(skb_unlink);

void skb_append(struct sk_buff *old, struct sk_buff *newsk, struct sk_buff_head *list)
{
	SpinLockIrqSave guard(list->lock);

	__skb_queue_after(list, old, newsk);
}
EXPORT_SYMBOL(skb_append);

void skb_insert(struct sk_buff *old, struct sk_buff *newsk, struct sk_buff_head *list)
{
	SpinLockIrqSave guard(list->lock);

	__skb_queue_before(list, old, newsk);
}
EXPORT_SYMBOL(skb_insert);

void skb_queue_purge(struct sk_buff_head *list)
{
	struct sk_buff *skb;

	while ((skb = skb_dequeue(list)) != nullptr)
		kfree_skb(skb);
}
EXPORT_SYMBOL(skb_queue_purge);

void skb_rbtree_purge(struct rb_root *root)
{
	struct rb_node *p = rb_first_postorder(root);

	/* Post-order: a node goes only after both its subtrees. */
	while (p) {
		struct sk_buff *skb = container_of(p, struct sk_buff, rbnode);

		p = rb_next_postorder(p);
		kfree_skb(skb);
	}
	*root = RB_ROOT;
}
