/*
 * Socket buffers: the elementary edits of the linear data at head and tail.
 *
 * An overrun here means a caller wrote past the end of the data area it was
 * given, into the shared information behind it, or before its start; nothing
 * can be trusted after that, so it stops the system with a report of the
 * buffer's layout.
 */
#include <varno/skbuff.h>
#include <varno/netdevice.h>
#include <varno/printk.h>
#include <varno/bug.h>
#include <varno/export.h>

void skb_panic(struct sk_buff *skb, unsigned int sz, void *addr, const char msg[])
{
	printk(KERN_EMERG "skbuff: %s: text:%p len:%d put:%d head:%p data:%p tail:%#lx end:%#lx dev:%s\n",
	       msg, addr, skb->len, sz, skb->head, skb->data, (unsigned long)skb->tail,
	       (unsigned long)skb->end, skb->dev ? skb->dev->name : "<NULL>");
	BUG();
}

unsigned char *skb_put(struct sk_buff *skb, unsigned int len)
{
	unsigned char *tmp = skb_tail_pointer(skb);
	/* Measured wide, so a huge len cannot wrap the tail back below the end. */
	u64 new_tail = (u64)skb->tail + len;

	/* Paged data follows the linear part: the tail cannot grow under it. */
	BUG_ON(skb_is_nonlinear(skb));
	skb->tail += len;
	skb->len += len;
	if (unlikely(new_tail > skb->end))
		skb_panic(skb, len, __builtin_return_address(0), "skb_over_panic");
	return tmp;
}
EXPORT_SYMBOL(skb_put);

unsigned char *pskb_put(struct sk_buff *skb, struct sk_buff *tail, unsigned int len)
{
	if (tail != skb) {
		skb->data_len += len;
		skb->len += len;
	}
	return skb_put(tail, len);
}
EXPORT_SYMBOL_GPL(pskb_put);

/* skb_push found len beyond the headroom: the report shows the buffer as the push would have left it. */
void skb_under_panic(struct sk_buff *skb, unsigned int len, void *addr)
{
	skb->data -= len;
	skb->len += len;
	skb_panic(skb, len, addr, "skb_under_panic");
}

/* skb_push is in line in the header; this is its entry for callers by address. */
EXPORT_SYMBOL(skb_push);

unsigned char *skb_pull(struct sk_buff *skb, unsigned int len)
{
	if (unlikely(len > skb->len))
		return nullptr;
	skb->len -= len;
	/* The paged part cannot be pulled from here: the caller must linearise first. */
	BUG_ON(skb->len < skb->data_len);
	skb->data += len;
	return skb->data;
}
EXPORT_SYMBOL(skb_pull);

void skb_trim(struct sk_buff *skb, unsigned int len)
{
	if (skb->len <= len)
		return;
	if (WARN(skb_is_nonlinear(skb), "skb_trim: the buffer holds paged data\n"))
		return;
	__skb_trim(skb, len);
}
EXPORT_SYMBOL(skb_trim);
