/*
 * Trace events of the network device layer (system "net"): a buffer
 * queued for a device, handed to its driver and sent; a received buffer at
 * the entry of each receive function (with its headers, tags, checksum
 * state and offload sizes), queued on a backlog and taken by the core
 * receive path. And of NAPI (system "napi"): each poll of a context with
 * its work and budget. Buffers are recorded by address only; a missing
 * device records "(null)", a NAPI context without one "(no_device)".
 */
#include "../trace_event_class.h"

#include <varno/netdevice.h>
#include <varno/skbuff.h>
#include <varno/trace_events_net.h>

namespace {

// Traces buffers on their way through the network device layer and polls of NAPI contexts. A size
// function measures the device name, a fill function takes the buffer's state into a record, and
// an output function later formats that record without touching the buffer again. Size and fill
// must pick the name in the same way, which is why both go through the same helper. Three record
// classes describe buffers in differing detail on transmit and completion or in brief, a fourth
// describes buffers on receive, and several events share a class.
const char NET[] = "net";
const char NAPI[] = "napi";

// This bit of vlan_tci marks that a tag is present and is not part of the tag, so the fill
// functions split it off from the value.
constexpr u16 VLAN_TAG_PRESENT = 0x1000;
// Marks a header position that has not been set. The matching offset is still computed, and a
// separate valid flag tells whether it means anything.
constexpr u16 HEADER_UNSET = 0xffff;

// Hands a null on for a missing device; the size function and the string writer both receive it
// and have to agree on what it stands for.
const char *dev_name_of(const struct net_device *dev) { return dev ? dev->name : nullptr; }

/* A header's position less the data's, as a signed 32-bit value. */
int header_offset(const struct sk_buff *skb, u16 header)
{
	// Positions count from head, while data moves as headers are pulled or pushed. With data at
	// head + 78, a header at 64 gives -14, one already pulled; a header at 98 gives 20, still
	// ahead.
	return (int)(skb->head + header - skb->data);
}

/* ---- a received buffer at a receive function's entry ---- */

struct trace_event_raw_net_dev_rx_verbose_template {
	struct trace_entry ent;
	u32 __data_loc_name;
	unsigned int napi_id;
	u16 queue_mapping;
	const void *skbaddr;
	bool vlan_tagged;
	u16 vlan_proto;
	u16 vlan_tci;
	u16 protocol;
	u8 ip_summed;
	u32 hash;
	bool l4_hash;
	unsigned int len;
	unsigned int data_len;
	unsigned int truesize;
	bool mac_header_valid;
	int mac_header;
	unsigned char nr_frags;
	u16 gso_size;
	u16 gso_type;
	char __data[0];
};
// Since __data starts at 86, inside the tail padding, the size of 88 is not where the name area
// begins. The offsets pinned below also fix the gaps, such as the six bytes before skbaddr.
static_assert(sizeof(trace_event_raw_net_dev_rx_verbose_template) == 88);
static_assert(__builtin_offsetof(trace_event_raw_net_dev_rx_verbose_template, skbaddr) == 32);
static_assert(__builtin_offsetof(trace_event_raw_net_dev_rx_verbose_template, hash) == 52);
static_assert(__builtin_offsetof(trace_event_raw_net_dev_rx_verbose_template, mac_header) == 76);
static_assert(__builtin_offsetof(trace_event_raw_net_dev_rx_verbose_template, __data) == 86);

u32 size_net_dev_rx_verbose_template(const struct sk_buff *skb) { return trace_dyn_strlen(dev_name_of(skb->dev)); }
// The buffer and its shared info are read directly, so skb must be valid for the whole call. Only
// its address and copied values remain in the record.
void fill_net_dev_rx_verbose_template(trace_event_raw_net_dev_rx_verbose_template *e, trace_dyn_writer &w,
				      const struct sk_buff *skb)
{
	const struct skb_shared_info *shinfo = skb_shinfo(skb);

	w.string(e->__data_loc_name, dev_name_of(skb->dev));
	e->napi_id = skb->napi_id;
	e->queue_mapping = skb->queue_mapping;
	// Kept as an identifier for matching events of the same buffer. It must not be followed later,
	// since the buffer may have been freed or reused by then.
	e->skbaddr = skb;
	// Conversion to bool turns 0x1000 into 1; a plain 8-bit integer field would lose the bit and
	// store 0.
	e->vlan_tagged = skb->vlan_tci & VLAN_TAG_PRESENT;
	// Protocol numbers are in network byte order. On a little-endian machine IPv4 reads as 0x0008,
	// and the swap makes it the familiar 0x0800.
	e->vlan_proto = __builtin_bswap16(skb->vlan_proto);
	// Leaves priority and VLAN number: 0x7064 becomes 0x6064, which is priority 3 and VLAN 100.
	e->vlan_tci = skb->vlan_tci & ~VLAN_TAG_PRESENT;
	e->protocol = __builtin_bswap16(skb->protocol);
	e->ip_summed = skb->ip_summed;
	e->hash = skb->hash;
	e->l4_hash = skb->l4_hash;
	e->len = skb->len;
	e->data_len = skb->data_len;
	e->truesize = skb->truesize;
	e->mac_header_valid = skb->mac_header != HEADER_UNSET;
	// Computed even when the header is unset. With data at head + 78 the marker yields 65457, so
	// mac_header counts only if mac_header_valid is 1.
	e->mac_header = header_offset(skb, skb->mac_header);
	e->nr_frags = shinfo->nr_frags;
	e->gso_size = shinfo->gso_size;
	e->gso_type = shinfo->gso_type;
}
// The arguments must stay in the order of the format, which print_fmt_net_dev_rx_verbose_template
// repeats. Narrow fields are promoted to int, so %d and %x fit them.
void output_net_dev_rx_verbose_template(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_net_dev_rx_verbose_template>(ent);
	trace_seq_printf(s,
			 "dev=%s napi_id=%#x queue_mapping=%u skbaddr=%p vlan_tagged=%d vlan_proto=0x%04x "
			 "vlan_tci=0x%04x protocol=0x%04x ip_summed=%d hash=0x%08x l4_hash=%d len=%u data_len=%u "
			 "truesize=%u mac_header_valid=%d mac_header=%d nr_frags=%d gso_size=%d gso_type=%#x\n",
			 trace_event_str(e, e->__data_loc_name), e->napi_id, e->queue_mapping, e->skbaddr,
			 e->vlan_tagged, e->vlan_proto, e->vlan_tci, e->protocol, e->ip_summed, e->hash, e->l4_hash,
			 e->len, e->data_len, e->truesize, e->mac_header_valid, e->mac_header, e->nr_frags,
			 e->gso_size, e->gso_type);
}
// Saves repeating the record type in each row and is undefined right after the table. The type is
// passed as text, so nothing here makes it follow a changed member type.
#define RX_FIELD(type, name, sgn) TRACE_FIELD(trace_event_raw_net_dev_rx_verbose_template, type, name, sgn)
// The last argument marks a signed field. mac_header needs it, because a header that lies before
// the data has a negative offset.
const struct ftrace_event_field net_dev_rx_verbose_template_fields[] = {
	TRACE_FIELD_DYN(trace_event_raw_net_dev_rx_verbose_template, "char", name, 1),
	RX_FIELD("unsigned int", napi_id, 0),
	RX_FIELD("u16", queue_mapping, 0),
	RX_FIELD("const void *", skbaddr, 0),
	RX_FIELD("bool", vlan_tagged, 0),
	RX_FIELD("u16", vlan_proto, 0),
	RX_FIELD("u16", vlan_tci, 0),
	RX_FIELD("u16", protocol, 0),
	RX_FIELD("u8", ip_summed, 0),
	RX_FIELD("u32", hash, 0),
	RX_FIELD("bool", l4_hash, 0),
	RX_FIELD("unsigned int", len, 0),
	RX_FIELD("unsigned int", data_len, 0),
	RX_FIELD("unsigned int", truesize, 0),
	RX_FIELD("bool", mac_header_valid, 0),
	RX_FIELD("int", mac_header, 1),
	RX_FIELD("unsigned char", nr_frags, 0),
	RX_FIELD("u16", gso_size, 0),
	RX_FIELD("u16", gso_type, 0),
};
#undef RX_FIELD
// Describes the same line for readers that format raw records themselves. Field names after REC->
// must match the members and the rows of the table above.
const char print_fmt_net_dev_rx_verbose_template[] =
	"\"dev=%s napi_id=%#x queue_mapping=%u skbaddr=%p vlan_tagged=%d vlan_proto=0x%04x vlan_tci=0x%04x "
	"protocol=0x%04x ip_summed=%d hash=0x%08x l4_hash=%d len=%u data_len=%u truesize=%u mac_header_valid=%d "
	"mac_header=%d nr_frags=%d gso_size=%d gso_type=%#x\", __get_str(name), REC->napi_id, REC->queue_mapping, "
	"REC->skbaddr, REC->vlan_tagged, REC->vlan_proto, REC->vlan_tci, REC->protocol, REC->ip_summed, REC->hash, "
	"REC->l4_hash, REC->len, REC->data_len, REC->truesize, REC->mac_header_valid, REC->mac_header, "
	"REC->nr_frags, REC->gso_size, REC->gso_type";

/* ---- a buffer handed to the driver ---- */

struct trace_event_raw_net_dev_start_xmit {
	struct trace_entry ent;
	u32 __data_loc_name;
	u16 queue_mapping;
	const void *skbaddr;
	bool vlan_tagged;
	u16 vlan_proto;
	u16 vlan_tci;
	u16 protocol;
	u8 ip_summed;
	unsigned int len;
	unsigned int data_len;
	int network_offset;
	// Says whether transport_offset can be used. The network offset has no such flag and is
	// computed from whatever position the buffer holds.
	bool transport_offset_valid;
	int transport_offset;
	u8 tx_flags;
	u16 gso_size;
	u16 gso_segs;
	u16 gso_type;
	char __data[0];
};
// Here the members end on an eight-byte boundary, so size and start of the name area are both 72,
// unlike in the receive record.
static_assert(sizeof(trace_event_raw_net_dev_start_xmit) == 72);
static_assert(__builtin_offsetof(trace_event_raw_net_dev_start_xmit, skbaddr) == 24);
static_assert(__builtin_offsetof(trace_event_raw_net_dev_start_xmit, transport_offset) == 60);
static_assert(__builtin_offsetof(trace_event_raw_net_dev_start_xmit, __data) == 72);

// Takes the same arguments as the fill function, though only the device matters for the size.
u32 size_net_dev_start_xmit(const struct sk_buff *, const struct net_device *dev)
{
	return trace_dyn_strlen(dev_name_of(dev));
}
// Uses the device passed in rather than skb->dev, in step with the size function. Tag and protocol
// are converted as on receive, while offsets are taken for the network and transport headers
// instead of the MAC header.
void fill_net_dev_start_xmit(trace_event_raw_net_dev_start_xmit *e, trace_dyn_writer &w, const struct sk_buff *skb,
			     const struct net_device *dev)
{
	const struct skb_shared_info *shinfo = skb_shinfo(skb);

	w.string(e->__data_loc_name, dev_name_of(dev));
	e->queue_mapping = skb->queue_mapping;
	e->skbaddr = skb;
	e->vlan_tagged = skb->vlan_tci & VLAN_TAG_PRESENT;
	e->vlan_proto = __builtin_bswap16(skb->vlan_proto);
	e->vlan_tci = skb->vlan_tci & ~VLAN_TAG_PRESENT;
	e->protocol = __builtin_bswap16(skb->protocol);
	e->ip_summed = skb->ip_summed;
	e->len = skb->len;
	e->data_len = skb->data_len;
	e->network_offset = header_offset(skb, skb->network_header);
	// The transport header may be unset, and the offset on the next line is then only the marker
	// less the data position.
	e->transport_offset_valid = skb->transport_header != HEADER_UNSET;
	e->transport_offset = header_offset(skb, skb->transport_header);
	e->tx_flags = shinfo->tx_flags;
	e->gso_size = shinfo->gso_size;
	e->gso_segs = shinfo->gso_segs;
	e->gso_type = shinfo->gso_type;
}
void output_net_dev_start_xmit(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_net_dev_start_xmit>(ent);
	trace_seq_printf(s,
			 "dev=%s queue_mapping=%u skbaddr=%p vlan_tagged=%d vlan_proto=0x%04x vlan_tci=0x%04x "
			 "protocol=0x%04x ip_summed=%d len=%u data_len=%u network_offset=%d transport_offset_valid=%d "
			 "transport_offset=%d tx_flags=%d gso_size=%d gso_segs=%d gso_type=%#x\n",
			 trace_event_str(e, e->__data_loc_name), e->queue_mapping, e->skbaddr, e->vlan_tagged,
			 e->vlan_proto, e->vlan_tci, e->protocol, e->ip_summed, e->len, e->data_len, e->network_offset,
			 e->transport_offset_valid, e->transport_offset, e->tx_flags, e->gso_size, e->gso_segs,
			 e->gso_type);
}
#define TX_FIELD(type, name, sgn) TRACE_FIELD(trace_event_raw_net_dev_start_xmit, type, name, sgn)
// Both header offsets are marked signed, since either header can lie before the current data
// pointer.
const struct ftrace_event_field net_dev_start_xmit_fields[] = {
	TRACE_FIELD_DYN(trace_event_raw_net_dev_start_xmit, "char", name, 1),
	TX_FIELD("u16", queue_mapping, 0),
	TX_FIELD("const void *", skbaddr, 0),
	TX_FIELD("bool", vlan_tagged, 0),
	TX_FIELD("u16", vlan_proto, 0),
	TX_FIELD("u16", vlan_tci, 0),
	TX_FIELD("u16", protocol, 0),
	TX_FIELD("u8", ip_summed, 0),
	TX_FIELD("unsigned int", len, 0),
	TX_FIELD("unsigned int", data_len, 0),
	TX_FIELD("int", network_offset, 1),
	TX_FIELD("bool", transport_offset_valid, 0),
	TX_FIELD("int", transport_offset, 1),
	TX_FIELD("u8", tx_flags, 0),
	TX_FIELD("u16", gso_size, 0),
	TX_FIELD("u16", gso_segs, 0),
	TX_FIELD("u16", gso_type, 0),
};
#undef TX_FIELD
const char print_fmt_net_dev_start_xmit[] =
	"\"dev=%s queue_mapping=%u skbaddr=%p vlan_tagged=%d vlan_proto=0x%04x vlan_tci=0x%04x protocol=0x%04x "
	"ip_summed=%d len=%u data_len=%u network_offset=%d transport_offset_valid=%d transport_offset=%d "
	"tx_flags=%d gso_size=%d gso_segs=%d gso_type=%#x\", __get_str(name), REC->queue_mapping, REC->skbaddr, "
	"REC->vlan_tagged, REC->vlan_proto, REC->vlan_tci, REC->protocol, REC->ip_summed, REC->len, "
	"REC->data_len, REC->network_offset, REC->transport_offset_valid, REC->transport_offset, REC->tx_flags, "
	"REC->gso_size, REC->gso_segs, REC->gso_type";

/* ---- a buffer by address, length and device ---- */

struct trace_event_raw_net_dev_template {
	struct trace_entry ent;
	void *skbaddr;
	unsigned int len;
	u32 __data_loc_name;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_net_dev_template) == 32);

// Reads the device from the buffer, as the fill function does; there is no separate device
// argument in this class.
u32 size_net_dev_template(struct sk_buff *skb) { return trace_dyn_strlen(dev_name_of(skb->dev)); }
void fill_net_dev_template(trace_event_raw_net_dev_template *e, trace_dyn_writer &w, struct sk_buff *skb)
{
	e->skbaddr = skb;
	e->len = skb->len;
	w.string(e->__data_loc_name, dev_name_of(skb->dev));
}
void output_net_dev_template(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_net_dev_template>(ent);
	trace_seq_printf(s, "dev=%s skbaddr=%p len=%u\n", trace_event_str(e, e->__data_loc_name), e->skbaddr, e->len);
}
const struct ftrace_event_field net_dev_template_fields[] = {
	TRACE_FIELD(trace_event_raw_net_dev_template, "void *", skbaddr, 0),
	TRACE_FIELD(trace_event_raw_net_dev_template, "unsigned int", len, 0),
	TRACE_FIELD_DYN(trace_event_raw_net_dev_template, "char", name, 1),
};
const char print_fmt_net_dev_template[] = "\"dev=%s skbaddr=%p len=%u\", __get_str(name), REC->skbaddr, REC->len";

struct trace_event_raw_net_dev_xmit {
	struct trace_entry ent;
	void *skbaddr;
	unsigned int len;
	int rc;
	u32 __data_loc_name;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_net_dev_xmit) == 40);
// The name area starts at 36, while alignment to the eight-byte pointer rounds the size up to 40.
static_assert(__builtin_offsetof(trace_event_raw_net_dev_xmit, __data) == 36);

u32 size_net_dev_xmit(struct sk_buff *, int, struct net_device *dev, unsigned int)
{
	return trace_dyn_strlen(dev_name_of(dev));
}
// Stores the address of skb but never reads through it. The driver may already have freed the
// buffer by the time the result is known, so the length comes in as an argument.
void fill_net_dev_xmit(trace_event_raw_net_dev_xmit *e, trace_dyn_writer &w, struct sk_buff *skb, int rc,
		       struct net_device *dev, unsigned int skb_len)
{
	e->skbaddr = skb;
	e->len = skb_len;
	// The transmit result is kept signed, so a negative error code prints as such.
	e->rc = rc;
	w.string(e->__data_loc_name, dev_name_of(dev));
}
void output_net_dev_xmit(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_net_dev_xmit>(ent);
	trace_seq_printf(s, "dev=%s skbaddr=%p len=%u rc=%d\n", trace_event_str(e, e->__data_loc_name), e->skbaddr,
			 e->len, e->rc);
}
const struct ftrace_event_field net_dev_xmit_fields[] = {
	TRACE_FIELD(trace_event_raw_net_dev_xmit, "void *", skbaddr, 0),
	TRACE_FIELD(trace_event_raw_net_dev_xmit, "unsigned int", len, 0),
	TRACE_FIELD(trace_event_raw_net_dev_xmit, "int", rc, 1),
	TRACE_FIELD_DYN(trace_event_raw_net_dev_xmit, "char", name, 1),
};
const char print_fmt_net_dev_xmit[] =
	"\"dev=%s skbaddr=%p len=%u rc=%d\", __get_str(name), REC->skbaddr, REC->len, REC->rc";

/* ---- a poll of a NAPI context ---- */

struct trace_event_raw_napi_poll {
	struct trace_entry ent;
	struct napi_struct *napi;
	u32 __data_loc_dev_name;
	int work;
	int budget;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_napi_poll) == 40);
static_assert(__builtin_offsetof(trace_event_raw_napi_poll, __data) == 36);

// Tests only the device, so napi itself must be valid. Size and fill both call this, which keeps
// the measured and the written string the same, including the substitute text.
const char *napi_dev_name(const struct napi_struct *napi) { return napi->dev ? napi->dev->name : "(no_device)"; }
u32 size_napi_poll(struct napi_struct *napi, int, int) { return trace_dyn_strlen(napi_dev_name(napi)); }
// work and budget are recorded as passed, without comparing them, so a reader can see whether a
// poll used up its budget.
void fill_napi_poll(trace_event_raw_napi_poll *e, trace_dyn_writer &w, struct napi_struct *napi, int work, int budget)
{
	e->napi = napi;
	w.string(e->__data_loc_dev_name, napi_dev_name(napi));
	e->work = work;
	e->budget = budget;
}
void output_napi_poll(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_napi_poll>(ent);
	trace_seq_printf(s, "napi poll on napi struct %p for device %s work %d budget %d\n", e->napi,
			 trace_event_str(e, e->__data_loc_dev_name), e->work, e->budget);
}
const struct ftrace_event_field napi_poll_fields[] = {
	TRACE_FIELD(trace_event_raw_napi_poll, "struct napi_struct *", napi, 0),
	TRACE_FIELD_DYN(trace_event_raw_napi_poll, "char", dev_name, 1),
	TRACE_FIELD(trace_event_raw_napi_poll, "int", work, 1),
	TRACE_FIELD(trace_event_raw_napi_poll, "int", budget, 1),
};
const char print_fmt_napi_poll[] = "\"napi poll on napi struct %p for device %s work %d budget %d\", REC->napi, "
				   "__get_str(dev_name), REC->work, REC->budget";

} // namespace

// Used by the queue event here and by netif_rx and netif_receive_skb further down; a change to
// this record alters all three.
TRACE_EVENT_CLASS_DYN(NET, net_dev_template);
TRACE_EVENT_DEFINE(net_dev_queue, net_dev_template);
TRACE_EVENT_CLASS_DYN(NET, net_dev_start_xmit);
TRACE_EVENT_DEFINE(net_dev_start_xmit, net_dev_start_xmit);
TRACE_EVENT_CLASS_DYN(NET, net_dev_xmit);
TRACE_EVENT_DEFINE(net_dev_xmit, net_dev_xmit);
// One class serves the five entry events that follow, so which receive function was entered shows
// only in the event name.
TRACE_EVENT_CLASS_DYN(NET, net_dev_rx_verbose_template);
TRACE_EVENT_DEFINE(netif_rx_entry, net_dev_rx_verbose_template);
TRACE_EVENT_DEFINE(netif_rx_ni_entry, net_dev_rx_verbose_template);
TRACE_EVENT_DEFINE(netif_receive_skb_entry, net_dev_rx_verbose_template);
TRACE_EVENT_DEFINE(napi_gro_receive_entry, net_dev_rx_verbose_template);
TRACE_EVENT_DEFINE(napi_gro_frags_entry, net_dev_rx_verbose_template);
TRACE_EVENT_DEFINE(netif_rx, net_dev_template);
TRACE_EVENT_DEFINE(netif_receive_skb, net_dev_template);
// The only class here under the separate "napi" system; the others belong to "net".
TRACE_EVENT_CLASS_DYN(NAPI, napi_poll);
TRACE_EVENT_DEFINE(napi_poll, napi_poll);
