/*
 * Trace events of socket buffers (system "skb"): a buffer dropped, with
 * its protocol and the code that dropped it, a buffer consumed, and one
 * copied to a reader.
 */
#include "../trace_event_class.h"

#include <varno/skbuff.h>
#include <varno/trace_events_skb.h>

namespace {

const char SKB[] = "skb";

struct trace_event_raw_kfree_skb {
	struct trace_entry ent;
	void *skbaddr;
	void *location;
	unsigned short protocol;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_kfree_skb) == 40);
static_assert(__builtin_offsetof(trace_event_raw_kfree_skb, __data) == 34);

void fill_kfree_skb(trace_event_raw_kfree_skb *e, struct sk_buff *skb, void *location)
{
	e->skbaddr = skb;
	e->location = location;
	e->protocol = __builtin_bswap16(skb->protocol); /* network to host order */
}
void output_kfree_skb(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_kfree_skb>(ent);
	trace_seq_printf(s, "skbaddr=%p protocol=%u location=%p\n", e->skbaddr, e->protocol, e->location);
}
const struct ftrace_event_field kfree_skb_fields[] = {
	TRACE_FIELD(trace_event_raw_kfree_skb, "void *", skbaddr, 0),
	TRACE_FIELD(trace_event_raw_kfree_skb, "void *", location, 0),
	TRACE_FIELD(trace_event_raw_kfree_skb, "unsigned short", protocol, 0),
};
const char print_fmt_kfree_skb[] =
	"\"skbaddr=%p protocol=%u location=%p\", REC->skbaddr, REC->protocol, REC->location";

struct trace_event_raw_consume_skb {
	struct trace_entry ent;
	void *skbaddr;
};
static_assert(sizeof(trace_event_raw_consume_skb) == 24);

void fill_consume_skb(trace_event_raw_consume_skb *e, struct sk_buff *skb) { e->skbaddr = skb; }
void output_consume_skb(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_consume_skb>(ent);
	trace_seq_printf(s, "skbaddr=%p\n", e->skbaddr);
}
const struct ftrace_event_field consume_skb_fields[] = {
	TRACE_FIELD(trace_event_raw_consume_skb, "void *", skbaddr, 0),
};
const char print_fmt_consume_skb[] = "\"skbaddr=%p\", REC->skbaddr";

struct trace_event_raw_skb_copy_datagram_iovec {
	struct trace_entry ent;
	const void *skbaddr;
	int len;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_skb_copy_datagram_iovec) == 32);
static_assert(__builtin_offsetof(trace_event_raw_skb_copy_datagram_iovec, __data) == 28);

void fill_skb_copy_datagram_iovec(trace_event_raw_skb_copy_datagram_iovec *e, const struct sk_buff *skb, int len)
{
	e->skbaddr = skb;
	e->len = len;
}
void output_skb_copy_datagram_iovec(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_skb_copy_datagram_iovec>(ent);
	trace_seq_printf(s, "skbaddr=%p len=%d\n", e->skbaddr, e->len);
}
const struct ftrace_event_field skb_copy_datagram_iovec_fields[] = {
	TRACE_FIELD(trace_event_raw_skb_copy_datagram_iovec, "const void *", skbaddr, 0),
	TRACE_FIELD(trace_event_raw_skb_copy_datagram_iovec, "int", len, 1),
};
const char print_fmt_skb_copy_datagram_iovec[] = "\"skbaddr=%p len=%d\", REC->skbaddr, REC->len";

} // namespace

TRACE_EVENT_CLASS(SKB, kfree_skb);
TRACE_EVENT_DEFINE(kfree_skb, kfree_skb);
TRACE_EVENT_CLASS(SKB, consume_skb);
TRACE_EVENT_DEFINE(consume_skb, consume_skb);
TRACE_EVENT_CLASS(SKB, skb_copy_datagram_iovec);
TRACE_EVENT_DEFINE(skb_copy_datagram_iovec, skb_copy_datagram_iovec);
