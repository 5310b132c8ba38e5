/*
 * Receive offload with a protocol of the test's own: an offload record for
 * an experimental EtherType merges packets whose first payload byte (the
 * flow) matches, and a handler for that type counts what is dispatched.
 * The cases drive napi_gro_receive and napi_gro_frags on a context of a
 * test device, as its poll would.
 */
#include <varno/ktest.h>
#include <varno/bottom_half.h>
#include <varno/errno.h>
#include <varno/etherdevice.h>
#include <varno/gfp.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/netdevice.h>
#include <varno/skbuff.h>
#include <varno/string.h>
#include <net/gro.h>
#include <net/ip.h>
#include <net/udp.h>
#include <varno/net.h>
#include <varno/socket.h>
#include <varno/net_namespace.h>
#include <uapi/varno/udp.h>
#include <varno/tcp.h>
#include <net/ipv6.h>
#include <varno/ipv6.h>
#include <uapi/varno/in6.h>

namespace {

constexpr u16 GRO_PROTO = 0x88B5; /* the first local experimental EtherType */
constexpr u8 FLUSH_ME = 0xff;     /* second payload byte: never hold */
constexpr u8 COMPLETE_HELD = 0xfe; /* second payload byte: complete the held packet of the flow */

struct Seen {
	int dispatched;
	int completes;
	int last_count;        /* count of the last completed packet */
	u16 gso_sizes[16];     /* gso_size of each dispatched packet, in order */
	u8 flows[16];          /* and its flow */
	int merged_bytes;
};
Seen seen;

u8 flow_of(const struct sk_buff *skb, unsigned int offset)
{
	return skb->data[offset];
}

/* The protocol's two-byte header (flow, mark): in the first fragment when it lies there, else made linear. */
const u8 *test_header(struct sk_buff *skb)
{
	unsigned int off = skb_gro_offset(skb);

	return static_cast<const u8 *>(skb_gro_header(skb, off + 2, off));
}

struct sk_buff **test_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
	const u8 *h = test_header(skb);
	if (!h) {
		NAPI_GRO_CB(skb)->flush = 1;
		return nullptr;
	}
	u8 flow = h[0];
	u8 mark = h[1];

	skb_gro_pull(skb, 2);

	if (mark == FLUSH_ME) {
		NAPI_GRO_CB(skb)->flush = 1;
		return nullptr;
	}
	for (struct sk_buff **pp = head; *pp; pp = &(*pp)->next) {
		struct sk_buff *p = *pp;

		if (!NAPI_GRO_CB(p)->same_flow || flow_of(p, skb_network_offset(p)) != flow)
			continue;
		if (mark == COMPLETE_HELD) {
			NAPI_GRO_CB(skb)->flush = 1;
			return pp;
		}
		/* Merged: the held packet stands for both; the new one's remains are freed. */
		NAPI_GRO_CB(p)->count++;
		seen.merged_bytes += (int)skb_gro_len(skb);
		NAPI_GRO_CB(skb)->same_flow = 1;
		NAPI_GRO_CB(skb)->free = NAPI_GRO_FREE;
		return nullptr;
	}
	return nullptr;
}

int test_gro_complete(struct sk_buff *skb, int)
{
	seen.completes++;
	seen.last_count = NAPI_GRO_CB(skb)->count;
	return 0;
}

constinit struct packet_offload test_offload = {
	.type = (__be16)__builtin_bswap16(GRO_PROTO),
	.priority = 0,
	.callbacks = { nullptr, test_gro_receive, test_gro_complete },
	.list = {},
};

int test_rcv(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
	if (seen.dispatched < 16) {
		seen.gso_sizes[seen.dispatched] = skb_shinfo(skb)->gso_size;
		seen.flows[seen.dispatched] = skb->data[0];
	}
	seen.dispatched++;
	kfree_skb(skb);
	return NET_RX_SUCCESS;
}

constinit struct packet_type test_ptype = {
	.type = (__be16)__builtin_bswap16(GRO_PROTO),
	.dev = nullptr,
	.func = test_rcv,
	.id_match = nullptr,
	.af_packet_priv = nullptr,
	.list = {},
};

int idle_poll(struct napi_struct *, int)
{
	return 0;
}

netdev_tx_t drop_xmit(struct sk_buff *skb, struct net_device *)
{
	dev_kfree_skb_any(skb);
	return NETDEV_TX_OK;
}

constinit const struct net_device_ops gro_dev_ops = {
	.ndo_start_xmit = drop_xmit,
};

void gro_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &gro_dev_ops;
}

/* A registered device with a polling context the test drives, and the test protocol registered. */
class [[nodiscard]] GroDev {
public:
	explicit GroDev(bool gro)
	{
		memset(&seen, 0, sizeof(seen));
		dev_ = alloc_netdev(sizeof(struct napi_struct), "grot%d", NET_NAME_USER, gro_setup);
		if (!dev_)
			return;
		if (gro)
			dev_->hw_features |= NETIF_F_GRO;
		dev_->wanted_features = dev_->features = gro ? NETIF_F_GRO : 0;
		if (register_netdev(dev_)) {
			free_netdev(dev_);
			dev_ = nullptr;
			return;
		}
		netif_napi_add(dev_, napi(), idle_poll, 16);
		dev_add_offload(&test_offload);
		dev_add_pack(&test_ptype);
	}
	~GroDev()
	{
		if (!dev_)
			return;
		{
			BhDisableGuard bh;
			napi_gro_flush(napi(), false);
		}
		dev_remove_pack(&test_ptype);
		dev_remove_offload(&test_offload);
		netif_napi_del(napi());
		unregister_netdev(dev_);
		free_netdev(dev_);
	}
	GroDev(const GroDev &) = delete;
	GroDev &operator=(const GroDev &) = delete;
	bool ok() const { return dev_ != nullptr; }
	struct net_device *dev() const { return dev_; }
	struct napi_struct *napi() const { return static_cast<struct napi_struct *>(netdev_priv(dev_)); }

	/* A frame of flow with a 64-byte payload, as a driver hands it on. */
	struct sk_buff *frame(u8 flow, u8 mark = 0) const
	{
		struct sk_buff *skb = alloc_skb(ETH_HLEN + 64 + 64, GFP_KERNEL);
		if (!skb)
			return nullptr;
		skb_reserve(skb, 32);
		u8 *p = static_cast<u8 *>(skb_put(skb, ETH_HLEN + 64));
		memset(p, 0, ETH_HLEN + 64);
		memcpy(p, dev_->dev_addr, ETH_ALEN);
		p[6] = 0x02;
		p[12] = GRO_PROTO >> 8;
		p[13] = GRO_PROTO & 0xff;
		p[ETH_HLEN] = flow;
		p[ETH_HLEN + 1] = mark;
		skb->protocol = eth_type_trans(skb, dev_);
		skb->hash = flow;
		return skb;
	}
	gro_result_t receive(u8 flow, u8 mark = 0) const
	{
		struct sk_buff *skb = frame(flow, mark);
		if (!skb)
			return GRO_DROP;
		BhDisableGuard bh;
		return napi_gro_receive(napi(), skb);
	}

private:
	struct net_device *dev_ = nullptr;
};

void a_device_without_the_feature_dispatches_at_once(struct ktest *t)
{
	GroDev d(false);
	KTEST_ASSERT(t, d.ok());
	/* Registration turns the software offload on: off again, as "ethtool -K gro off" would. */
	d.dev()->wanted_features &= ~NETIF_F_GRO;
	d.dev()->features &= ~NETIF_F_GRO;
	KTEST_EXPECT_EQ(t, d.receive(1), GRO_NORMAL);
	KTEST_EXPECT_EQ(t, d.receive(1), GRO_NORMAL);
	KTEST_EXPECT_EQ(t, seen.dispatched, 2);
	KTEST_EXPECT(t, d.napi()->gro_list == nullptr);
}

void held_packets_merge_and_complete_by_count(struct ktest *t)
{
	GroDev d(true);
	KTEST_ASSERT(t, d.ok());
	struct napi_struct *n = d.napi();

	/* Eight flows are held; a ninth evicts the oldest, which goes up unmerged. */
	for (u8 f = 0; f < 8; f++)
		KTEST_EXPECT_EQ(t, d.receive(f), GRO_HELD);
	KTEST_EXPECT_EQ(t, n->gro_count, 8u);
	KTEST_EXPECT_EQ(t, seen.dispatched, 0);
	KTEST_EXPECT_EQ(t, d.receive(8), GRO_HELD);
	KTEST_EXPECT_EQ(t, n->gro_count, 8u);
	KTEST_ASSERT(t, seen.dispatched == 1);
	KTEST_EXPECT_EQ(t, seen.flows[0], 0);
	/* Alone, it kept no segment size and its protocol was not asked to finish it. */
	KTEST_EXPECT_EQ(t, seen.gso_sizes[0], 0);
	KTEST_EXPECT_EQ(t, seen.completes, 0);

	/* Two more of flow 3 merge into the held one. */
	KTEST_EXPECT_EQ(t, d.receive(3), GRO_MERGED_FREE);
	KTEST_EXPECT_EQ(t, d.receive(3), GRO_MERGED_FREE);
	KTEST_EXPECT_EQ(t, n->gro_count, 8u);
	KTEST_EXPECT_EQ(t, seen.merged_bytes, 2 * 62);

	/* A packet that must not wait goes up at once; the held ones stay. */
	KTEST_EXPECT_EQ(t, d.receive(5, FLUSH_ME), GRO_NORMAL);
	KTEST_EXPECT_EQ(t, seen.dispatched, 2);
	KTEST_EXPECT_EQ(t, n->gro_count, 8u);

	/* The protocol asks for flow 3's held packet: completed with its count, then the asker goes up. */
	KTEST_EXPECT_EQ(t, d.receive(3, COMPLETE_HELD), GRO_NORMAL);
	KTEST_EXPECT_EQ(t, seen.completes, 1);
	KTEST_EXPECT_EQ(t, seen.last_count, 3);
	KTEST_EXPECT_EQ(t, n->gro_count, 7u);
	KTEST_ASSERT(t, seen.dispatched == 4);
	KTEST_EXPECT_EQ(t, seen.flows[2], 3);
	/* Its segment size is what follows its header. */
	KTEST_EXPECT_EQ(t, seen.gso_sizes[2], 62);

	/* A flush sends the rest up oldest first. */
	{
		BhDisableGuard bh;
		napi_gro_flush(n, false);
	}
	KTEST_EXPECT(t, n->gro_list == nullptr);
	KTEST_EXPECT_EQ(t, n->gro_count, 0u);
	KTEST_ASSERT(t, seen.dispatched == 11);
	static const u8 order[] = { 1, 2, 4, 5, 6, 7, 8 };
	for (size_t i = 0; i < ARRAY_SIZE(order); i++)
		KTEST_CASE_EQ(t, "flush order", seen.flows[4 + i], order[i]);
}

void flushing_only_old_packets_keeps_this_ticks(struct ktest *t)
{
	GroDev d(true);
	KTEST_ASSERT(t, d.ok());
	struct napi_struct *n = d.napi();

	/* The tick may move under the case: then it runs again. */
	for (int attempt = 0; attempt < 5; attempt++) {
		for (u8 f = 0; f < 4; f++)
			KTEST_ASSERT(t, d.receive(f) == GRO_HELD);
		BhDisableGuard bh;
		unsigned long now = jiffies;
		/* The two oldest (flows 0 and 1, last on the list) were held earlier. */
		struct sk_buff *p = n->gro_list;
		for (int i = 0; p; p = p->next, i++)
			NAPI_GRO_CB(p)->age = i >= 2 ? now - 2 : now;
		int before = seen.dispatched;
		napi_gro_flush(n, true);
		if (jiffies != now) {
			napi_gro_flush(n, false);
			continue;
		}
		KTEST_EXPECT_EQ(t, seen.dispatched - before, 2);
		KTEST_EXPECT_EQ(t, n->gro_count, 2u);
		KTEST_EXPECT(t, n->gro_list && n->gro_list->next && !n->gro_list->next->next);
		napi_gro_flush(n, false);
		KTEST_EXPECT_EQ(t, seen.dispatched - before, 4);
		return;
	}
	KTEST_SKIP(t, "the tick moved during every attempt");
}

/* A fragment buffer: len bytes of frame in a page fragment, none in the head. */
bool fill_frags(struct napi_struct *n, struct net_device *dev, unsigned int len, u8 flow)
{
	struct sk_buff *skb = napi_get_frags(n);
	if (!skb)
		return false;
	struct page *page = alloc_page(GFP_KERNEL);
	if (!page)
		return false;
	u8 *p = static_cast<u8 *>(page_address(page));
	memset(p, 0, len);
	if (len >= ETH_HLEN + 2) {
		memcpy(p, dev->dev_addr, ETH_ALEN);
		p[12] = GRO_PROTO >> 8;
		p[13] = GRO_PROTO & 0xff;
		p[ETH_HLEN] = flow;
	}
	skb_add_rx_frag(skb, 0, page, 0, (int)len, PAGE_SIZE);
	skb->hash = flow;
	return true;
}

void fragment_buffers(struct ktest *t)
{
	GroDev d(true);
	KTEST_ASSERT(t, d.ok());
	struct napi_struct *n = d.napi();

	/* Shorter than an Ethernet header: dropped, and the buffer stays the driver's. */
	KTEST_ASSERT(t, fill_frags(n, d.dev(), 10, 0));
	struct sk_buff *first = n->skb;
	{
		BhDisableGuard bh;
		KTEST_EXPECT_EQ(t, napi_gro_frags(n), GRO_DROP);
	}
	KTEST_EXPECT(t, n->skb == first);
	KTEST_EXPECT_EQ(t, first->len, 0u);
	KTEST_EXPECT_EQ(t, skb_shinfo(first)->nr_frags, 0);
	KTEST_EXPECT_EQ(t, seen.dispatched, 0);

	/* A whole frame is held with its headers moved into the head and its type set. */
	struct sk_buff *held = nullptr;
	{
		KTEST_ASSERT(t, fill_frags(n, d.dev(), ETH_HLEN + 100, 9));
		held = n->skb;
		BhDisableGuard bh;
		KTEST_EXPECT_EQ(t, napi_gro_frags(n), GRO_HELD);
	}
	KTEST_EXPECT(t, n->skb == nullptr);
	KTEST_EXPECT(t, n->gro_list == held);
	KTEST_EXPECT_EQ(t, held->protocol, eth_htons(GRO_PROTO));
	KTEST_EXPECT_EQ(t, held->len, 100u);
	/* The protocol looked at two bytes: they moved out of the fragment. */
	KTEST_EXPECT_EQ(t, skb_headlen(held), 2u);
	KTEST_EXPECT_EQ(t, held->data[0], 9);
	KTEST_EXPECT_EQ(t, skb_shinfo(held)->frags[0].page_offset, (u32)ETH_HLEN + 2);
	/* A second frame of the flow merges: its buffer comes back for the next frame. */
	{
		KTEST_ASSERT(t, fill_frags(n, d.dev(), ETH_HLEN + 100, 9));
		struct sk_buff *second = n->skb;
		BhDisableGuard bh;
		KTEST_EXPECT_EQ(t, napi_gro_frags(n), GRO_MERGED_FREE);
		KTEST_EXPECT(t, n->skb == second);
	}
	{
		BhDisableGuard bh;
		napi_gro_flush(n, false);
	}
	KTEST_EXPECT_EQ(t, seen.dispatched, 1);
	KTEST_EXPECT_EQ(t, seen.last_count, 2);
	if (n->skb) {
		kfree_skb(n->skb);
		n->skb = nullptr;
	}
}

/*
 * A frame whose first fragment ends inside the Ethernet header: the header
 * is made linear from both fragments, which uses the first one up. The
 * protocol's header then lies in what was the second fragment and is read
 * from there, not from where the first one was.
 */
void fragment_buffers_split_inside_the_link_header(struct ktest *t)
{
	GroDev d(true);
	KTEST_ASSERT(t, d.ok());
	struct napi_struct *n = d.napi();

	static const struct {
		const char *what;
		unsigned int first; /* frame bytes in the first fragment */
	} cases[] = {
		{ "ten bytes, then the rest", 10 },
		{ "one byte, then the rest", 1 },
		{ "the whole link header, then the rest", ETH_HLEN },
	};
	for (const auto &c : cases) {
		memset(&seen, 0, sizeof(seen));
		struct sk_buff *skb = napi_get_frags(n);
		KTEST_ASSERT(t, skb);
		struct page *a = alloc_page(GFP_KERNEL), *b = alloc_page(GFP_KERNEL);
		KTEST_ASSERT(t, a && b);
		u8 frame[ETH_HLEN + 100] = {};
		memcpy(frame, d.dev()->dev_addr, ETH_ALEN);
		/* Bytes the protocol must never take for its header. */
		memset(frame + ETH_ALEN, 0xee, ETH_ALEN);
		frame[12] = GRO_PROTO >> 8;
		frame[13] = GRO_PROTO & 0xff;
		frame[ETH_HLEN] = 9;
		for (unsigned int i = ETH_HLEN + 2; i < sizeof(frame); i++)
			frame[i] = (u8)i;
		u8 *pa = static_cast<u8 *>(page_address(a)), *pb = static_cast<u8 *>(page_address(b));
		memset(pa, 0xee, 64);
		memcpy(pa, frame, c.first);
		memcpy(pb, frame + c.first, sizeof(frame) - c.first);
		/* The first page outlives its fragment, so that what is read of it stays defined. */
		get_page(a);
		skb_add_rx_frag(skb, 0, a, 0, (int)c.first, PAGE_SIZE);
		skb_add_rx_frag(skb, 1, b, 0, (int)(sizeof(frame) - c.first), PAGE_SIZE);
		skb->hash = 9;
		gro_result_t r;
		{
			BhDisableGuard bh;
			r = napi_gro_frags(n);
		}
		KTEST_CASE_EQ(t, c.what, r, GRO_HELD);
		struct sk_buff *held = n->gro_list;
		KTEST_ASSERT(t, held && !held->next);
		KTEST_CASE_EQ(t, c.what, held->len, 100u);
		KTEST_CASE_EQ(t, c.what, skb_headlen(held) >= 2, true);
		KTEST_CASE_EQ(t, c.what, held->data[0], 9);
		KTEST_CASE_EQ(t, c.what, held->data[1], 0);
		/* Every byte after the header is the frame's, in order. */
		int wrong = 0;
		for (unsigned int i = 2; i < 100; i++) {
			u8 v;
			if (skb_copy_bits(held, (int)i, &v, 1) || v != frame[ETH_HLEN + i])
				wrong++;
		}
		KTEST_CASE_EQ(t, c.what, wrong, 0);
		{
			BhDisableGuard bh;
			napi_gro_flush(n, false);
		}
		KTEST_CASE_EQ(t, c.what, seen.dispatched, 1);
		KTEST_CASE_EQ(t, c.what, seen.flows[0], 9);
		put_page(a);
	}
	if (n->skb) {
		kfree_skb(n->skb);
		n->skb = nullptr;
	}
}

/*
 * A TCP/IPv4 frame of 100 payload bytes at seq, built in the context's
 * fragment buffer as a driver without receive checksumming builds it: the
 * buffer's checksum state is left as the context hands it out. bad: the
 * payload is damaged after the sum was taken.
 */
bool fill_tcp_frags(struct napi_struct *n, struct net_device *dev, u32 seq, bool bad)
{
	struct sk_buff *skb = napi_get_frags(n);
	if (!skb)
		return false;
	struct page *page = alloc_page(GFP_KERNEL);
	if (!page)
		return false;
	constexpr unsigned int len = ETH_HLEN + 20 + 20 + 100;
	u8 *p = static_cast<u8 *>(page_address(page));
	memset(p, 0, len);
	memcpy(p, dev->dev_addr, ETH_ALEN);
	p[6] = 0x02;
	p[12] = 0x08;
	auto *iph = reinterpret_cast<struct iphdr *>(p + ETH_HLEN);
	iph->version = 4;
	iph->ihl = 5;
	iph->ttl = 64;
	iph->protocol = IPPROTO_TCP;
	iph->tot_len = __builtin_bswap16(20 + 20 + 100);
	iph->frag_off = __builtin_bswap16(0x4000);
	iph->saddr = __builtin_bswap32(0x0a520002);
	iph->daddr = __builtin_bswap32(0x0a520001);
	iph->check = ip_fast_csum(reinterpret_cast<const u8 *>(iph), 5);
	auto *th = reinterpret_cast<struct tcphdr *>(iph + 1);
	th->source = __builtin_bswap16(4001);
	th->dest = __builtin_bswap16(80);
	th->seq = __builtin_bswap32(seq);
	th->ack_seq = __builtin_bswap32(1);
	th->doff = 5;
	th->ack = 1;
	th->window = __builtin_bswap16(1000);
	u8 *payload = reinterpret_cast<u8 *>(th + 1);
	for (int i = 0; i < 100; i++)
		payload[i] = (u8)(seq + (u32)i);
	th->check = csum_tcpudp_magic(iph->saddr, iph->daddr, 120, IPPROTO_TCP, csum_partial(th, 120, 0));
	if (bad)
		payload[50] ^= 0x5a;
	skb_add_rx_frag(skb, 0, page, 0, (int)len, PAGE_SIZE);
	return true;
}

/*
 * A fragment buffer that comes back to the context after its frame merged
 * is handed out again as a fresh one would be: what offload found out
 * about the old frame's checksum says nothing about the next one's, whose
 * damage must still be seen.
 */
void a_reused_fragment_buffer_keeps_no_checksum_verdict(struct ktest *t)
{
	GroDev d(true);
	KTEST_ASSERT(t, d.ok());
	struct napi_struct *n = d.napi();
	gro_result_t r[3];

	for (int i = 0; i < 3; i++) {
		KTEST_ASSERT(t, fill_tcp_frags(n, d.dev(), 1000 + 100 * (u32)i, i == 2));
		BhDisableGuard bh;
		r[i] = napi_gro_frags(n);
	}
	KTEST_EXPECT_EQ(t, r[0], GRO_HELD);
	/* Its payload went into the held packet: the buffer came back. */
	KTEST_EXPECT_EQ(t, r[1], GRO_MERGED_FREE);
	/* The damaged one is not merged: it goes up alone, for the transport to refuse. */
	KTEST_EXPECT_EQ(t, r[2], GRO_NORMAL);
	KTEST_EXPECT(t, n->gro_list && NAPI_GRO_CB(n->gro_list)->count == 2);
	{
		BhDisableGuard bh;
		napi_gro_flush(n, false);
	}
	if (n->skb) {
		kfree_skb(n->skb);
		n->skb = nullptr;
	}
}

/* The test protocol's merging without a way to finish a merged packet. */
constinit struct packet_offload receive_only_offload = {
	.type = (__be16)__builtin_bswap16(GRO_PROTO),
	.priority = 0,
	.callbacks = { nullptr, test_gro_receive, nullptr },
	.list = {},
};

/*
 * A merged packet whose protocol cannot finish it is dropped with a
 * warning (named runs only: it warns).
 */
void a_merged_packet_nobody_finishes_is_dropped_with_a_warning(struct ktest *t)
{
	if (!ktest_named("gro_warn"))
		KTEST_SKIP(t, "warns by design; run with ktest=gro_warn");
	GroDev d(true);
	KTEST_ASSERT(t, d.ok());
	const bool tainted_before = test_taint(TAINT_WARN);
	dev_remove_offload(&test_offload);
	dev_add_offload(&receive_only_offload);
	KTEST_EXPECT_EQ(t, d.receive(4), GRO_HELD);
	KTEST_EXPECT_EQ(t, d.receive(4), GRO_MERGED_FREE);
	{
		BhDisableGuard bh;
		napi_gro_flush(d.napi(), false);
	}
	dev_remove_offload(&receive_only_offload);
	dev_add_offload(&test_offload);
	KTEST_EXPECT_EQ(t, seen.dispatched, 0);
	KTEST_EXPECT(t, d.napi()->gro_list == nullptr);
	KTEST_EXPECT_EQ(t, d.napi()->gro_count, 0u);
	if (tainted_before)
		KTEST_SKIP(t, "an earlier warning tainted the kernel: this one cannot be told apart");
	KTEST_EXPECT(t, test_taint(TAINT_WARN));
}

/* What a tunnel socket's offload layer saw of the datagrams the UDP layer handed it. */
struct TunnelSeen {
	int receives, completes;
	unsigned int offset;   /* GRO offset at its layer: behind the UDP header */
	int complete_nhoff;    /* where it was told its header starts */
	unsigned int gso_type; /* of the packet completed */
	u16 ulen;              /* the UDP length written before completion */
	bool hold;             /* keep the next datagram (else: flush it) */
};
TunnelSeen tun;

struct sk_buff **tunnel_gro_receive(struct sock *, struct sk_buff **head, struct sk_buff *skb)
{
	tun.receives++;
	tun.offset = skb_gro_offset(skb);
	if (!tun.hold) {
		NAPI_GRO_CB(skb)->flush = 1;
		return nullptr;
	}
	/* Holding: a later datagram of a held flow counts into it (its bytes are not kept). */
	for (struct sk_buff *p = *head; p; p = p->next) {
		if (!NAPI_GRO_CB(p)->same_flow)
			continue;
		NAPI_GRO_CB(p)->count++;
		NAPI_GRO_CB(skb)->same_flow = 1;
		NAPI_GRO_CB(skb)->free = NAPI_GRO_FREE;
		return nullptr;
	}
	return nullptr;
}

int tunnel_gro_complete(struct sock *, struct sk_buff *skb, int nhoff)
{
	tun.completes++;
	tun.complete_nhoff = nhoff;
	tun.gso_type = skb_shinfo(skb)->gso_type;
	const auto *uh = reinterpret_cast<const struct udphdr *>(skb->data + nhoff - 8);
	tun.ulen = __builtin_bswap16(uh->len);
	return 0;
}

constexpr u16 TUNNEL_PORT = 47999, PLAIN_PORT = 47998;

/*
 * An IPv4 UDP frame to port with 32 payload bytes; the sum good, bad or
 * none; device_checked: the device vouched for it (a zero sum counts as
 * checked only then).
 */
struct sk_buff *udp_frame(const GroDev &d, u16 port, int sum, bool device_checked = false)
{
	struct sk_buff *skb = alloc_skb(ETH_HLEN + 20 + 8 + 32 + 64, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 32);
	u8 *p = static_cast<u8 *>(skb_put(skb, ETH_HLEN + 20 + 8 + 32));
	memset(p, 0, ETH_HLEN + 20 + 8 + 32);
	memcpy(p, d.dev()->dev_addr, ETH_ALEN);
	p[6] = 0x02;
	p[12] = 0x08;
	auto *iph = reinterpret_cast<struct iphdr *>(p + ETH_HLEN);
	iph->version = 4;
	iph->ihl = 5;
	iph->ttl = 64;
	iph->protocol = IPPROTO_UDP;
	iph->tot_len = __builtin_bswap16(20 + 8 + 32);
	iph->saddr = __builtin_bswap32(0x0a4f0002);
	iph->daddr = __builtin_bswap32(0x0a4f0001);
	iph->check = ip_fast_csum(reinterpret_cast<const u8 *>(iph), 5);
	auto *uh = reinterpret_cast<struct udphdr *>(iph + 1);
	uh->source = __builtin_bswap16(5000);
	uh->dest = __builtin_bswap16(port);
	uh->len = __builtin_bswap16(8 + 32);
	for (int i = 0; i < 32; i++)
		p[ETH_HLEN + 28 + i] = (u8)(i * 5 + 1);
	if (sum) {
		__wsum c = csum_partial(uh, 8 + 32, 0);
		uh->check = csum_tcpudp_magic(iph->saddr, iph->daddr, 8 + 32, IPPROTO_UDP, c);
		if (!uh->check)
			uh->check = (__sum16)0xffff;
		if (sum < 0)
			uh->check = (__sum16)(uh->check ^ 0x0101);
	}
	skb->protocol = eth_type_trans(skb, d.dev());
	if (device_checked) {
		skb->ip_summed = CHECKSUM_UNNECESSARY;
		skb->csum_level = 0;
	}
	return skb;
}

/*
 * UDP datagrams under receive offload: only a socket with an offload layer
 * of its own (a tunnel) sees them, behind their UDP header, and only with a
 * good (or no) sum; a held one is completed as a tunnel packet of the right
 * kind with its UDP length set.
 */
void udp_datagrams_reach_only_tunnel_sockets(struct ktest *t)
{
	GroDev d(true);
	KTEST_ASSERT(t, d.ok());
	struct socket *tsock = nullptr, *psock = nullptr;
	struct sockaddr_in sin = {};

	sin.sin_family = AF_INET;
	sin.sin_port = __builtin_bswap16(TUNNEL_PORT);
	KTEST_ASSERT(t, !sock_create_kern(&init_net, PF_INET, SOCK_DGRAM, IPPROTO_UDP, &tsock));
	KTEST_ASSERT(t, !kernel_bind(tsock, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)));
	sin.sin_port = __builtin_bswap16(PLAIN_PORT);
	KTEST_ASSERT(t, !sock_create_kern(&init_net, PF_INET, SOCK_DGRAM, IPPROTO_UDP, &psock));
	KTEST_ASSERT(t, !kernel_bind(psock, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)));
	udp_sk(tsock->sk)->gro_receive = tunnel_gro_receive;
	udp_sk(tsock->sk)->gro_complete = tunnel_gro_complete;
	memset(&tun, 0, sizeof(tun));

	const struct {
		const char *what;
		u16 port;
		int sum;
		bool checked;
		int receives;
	} cases[] = {
		{ "plain socket", PLAIN_PORT, 1, false, 0 },
		{ "tunnel, good sum", TUNNEL_PORT, 1, false, 1 },
		{ "tunnel, no sum, not checked by the device", TUNNEL_PORT, 0, false, 0 },
		{ "tunnel, no sum, checked by the device", TUNNEL_PORT, 0, true, 1 },
		{ "tunnel, bad sum", TUNNEL_PORT, -1, false, 0 },
	};
	for (const auto &c : cases) {
		const int before = tun.receives;
		struct sk_buff *skb = udp_frame(d, c.port, c.sum, c.checked);
		KTEST_ASSERT(t, skb);
		{
			BhDisableGuard bh;
			napi_gro_receive(d.napi(), skb);
		}
		KTEST_CASE_EQ(t, c.what, tun.receives - before, c.receives);
		if (c.receives)
			KTEST_CASE_EQ(t, c.what, tun.offset, (unsigned int)(20 + 8));
		KTEST_CASE_EQ(t, c.what, d.napi()->gro_count, 0u);
	}

	/* Two held by the tunnel's layer as one, then flushed: completed as a tunnel packet, with or without its sum. */
	const struct {
		const char *what;
		int sum;
		unsigned int type;
	} held[] = {
		{ "held with a sum", 1, SKB_GSO_UDP_TUNNEL_CSUM },
		{ "held without a sum", 0, SKB_GSO_UDP_TUNNEL },
	};
	for (const auto &h : held) {
		tun.hold = true;
		struct sk_buff *skb = udp_frame(d, TUNNEL_PORT, h.sum, true);
		struct sk_buff *skb2 = udp_frame(d, TUNNEL_PORT, h.sum, true);
		KTEST_ASSERT(t, skb && skb2);
		const int before = tun.completes;
		{
			BhDisableGuard bh;
			napi_gro_receive(d.napi(), skb);
			napi_gro_receive(d.napi(), skb2);
		}
		KTEST_CASE_EQ(t, h.what, d.napi()->gro_count, 1u);
		{
			BhDisableGuard bh;
			napi_gro_flush(d.napi(), false);
		}
		tun.hold = false;
		KTEST_CASE_EQ(t, h.what, tun.completes - before, 1);
		KTEST_CASE_EQ(t, h.what, tun.complete_nhoff, 20 + 8);
		KTEST_CASE_EQ(t, h.what, tun.gso_type & (SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM), h.type);
		KTEST_CASE_EQ(t, h.what, tun.ulen, 8 + 32);
	}
	sock_release(tsock);
	sock_release(psock);
}

/* An IPv6 UDP frame to port with 32 payload bytes, its sum good, bad or none (as udp_frame). */
struct sk_buff *udp6_frame(const GroDev &d, u16 port, int sum, bool device_checked = false)
{
	struct sk_buff *skb = alloc_skb(ETH_HLEN + 40 + 8 + 32 + 64, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 32);
	u8 *p = static_cast<u8 *>(skb_put(skb, ETH_HLEN + 40 + 8 + 32));
	memset(p, 0, ETH_HLEN + 40 + 8 + 32);
	memcpy(p, d.dev()->dev_addr, ETH_ALEN);
	p[6] = 0x02;
	p[12] = 0x86;
	p[13] = 0xdd;
	auto *ip6 = reinterpret_cast<struct ipv6hdr *>(p + ETH_HLEN);
	ip6->version = 6;
	ip6->payload_len = __builtin_bswap16(8 + 32);
	ip6->nexthdr = IPPROTO_UDP;
	ip6->hop_limit = 64;
	ip6->saddr.s6_addr[0] = ip6->daddr.s6_addr[0] = 0x20;
	ip6->saddr.s6_addr[1] = ip6->daddr.s6_addr[1] = 0x01;
	ip6->saddr.s6_addr[15] = 2;
	ip6->daddr.s6_addr[15] = 1;
	auto *uh = reinterpret_cast<struct udphdr *>(ip6 + 1);
	uh->source = __builtin_bswap16(5000);
	uh->dest = __builtin_bswap16(port);
	uh->len = __builtin_bswap16(8 + 32);
	for (int i = 0; i < 32; i++)
		p[ETH_HLEN + 48 + i] = (u8)(i * 5 + 1);
	if (sum) {
		__wsum c = csum_partial(uh, 8 + 32, 0);
		uh->check = csum_ipv6_magic(&ip6->saddr, &ip6->daddr, 8 + 32, IPPROTO_UDP, c);
		if (!uh->check)
			uh->check = (__sum16)0xffff;
		if (sum < 0)
			uh->check = (__sum16)(uh->check ^ 0x0101);
	}
	skb->protocol = eth_type_trans(skb, d.dev());
	if (device_checked) {
		skb->ip_summed = CHECKSUM_UNNECESSARY;
		skb->csum_level = 0;
	}
	return skb;
}

/*
 * The same over IPv6: only an IPv6 tunnel socket sees datagrams, behind the
 * UDP header, with a good (or no, when vouched for) sum; a held one is
 * completed as a tunnel packet with its sum field the pseudo-header's seed.
 */
void udp6_datagrams_reach_only_tunnel_sockets(struct ktest *t)
{
	GroDev d(true);
	KTEST_ASSERT(t, d.ok());
	struct socket *tsock = nullptr, *psock = nullptr;
	struct sockaddr_in6 sin6 = {};

	sin6.sin6_family = AF_INET6;
	sin6.sin6_port = __builtin_bswap16(TUNNEL_PORT);
	KTEST_ASSERT(t, !sock_create_kern(&init_net, PF_INET6, SOCK_DGRAM, IPPROTO_UDP, &tsock));
	KTEST_ASSERT(t, !kernel_bind(tsock, reinterpret_cast<struct sockaddr *>(&sin6), sizeof(sin6)));
	sin6.sin6_port = __builtin_bswap16(PLAIN_PORT);
	KTEST_ASSERT(t, !sock_create_kern(&init_net, PF_INET6, SOCK_DGRAM, IPPROTO_UDP, &psock));
	KTEST_ASSERT(t, !kernel_bind(psock, reinterpret_cast<struct sockaddr *>(&sin6), sizeof(sin6)));
	udp_sk(tsock->sk)->gro_receive = tunnel_gro_receive;
	udp_sk(tsock->sk)->gro_complete = tunnel_gro_complete;
	memset(&tun, 0, sizeof(tun));

	const struct {
		const char *what;
		u16 port;
		int sum;
		bool checked;
		int receives;
	} cases[] = {
		{ "plain socket", PLAIN_PORT, 1, false, 0 },
		{ "tunnel, good sum", TUNNEL_PORT, 1, false, 1 },
		{ "tunnel, no sum, checked by the device", TUNNEL_PORT, 0, true, 1 },
		{ "tunnel, bad sum", TUNNEL_PORT, -1, false, 0 },
	};
	for (const auto &c : cases) {
		const int before = tun.receives;
		struct sk_buff *skb = udp6_frame(d, c.port, c.sum, c.checked);
		KTEST_ASSERT(t, skb);
		{
			BhDisableGuard bh;
			napi_gro_receive(d.napi(), skb);
		}
		KTEST_CASE_EQ(t, c.what, tun.receives - before, c.receives);
		if (c.receives)
			KTEST_CASE_EQ(t, c.what, tun.offset, (unsigned int)(40 + 8));
		KTEST_CASE_EQ(t, c.what, d.napi()->gro_count, 0u);
	}
	const struct {
		const char *what;
		int sum;
		unsigned int type;
	} held[] = {
		{ "held with a sum", 1, SKB_GSO_UDP_TUNNEL_CSUM },
		{ "held without a sum", 0, SKB_GSO_UDP_TUNNEL },
	};
	for (const auto &h : held) {
		tun.hold = true;
		struct sk_buff *skb = udp6_frame(d, TUNNEL_PORT, h.sum, true);
		struct sk_buff *skb2 = udp6_frame(d, TUNNEL_PORT, h.sum, true);
		KTEST_ASSERT(t, skb && skb2);
		const int before = tun.completes;
		{
			BhDisableGuard bh;
			napi_gro_receive(d.napi(), skb);
			napi_gro_receive(d.napi(), skb2);
		}
		KTEST_CASE_EQ(t, h.what, d.napi()->gro_count, 1u);
		{
			BhDisableGuard bh;
			napi_gro_flush(d.napi(), false);
		}
		tun.hold = false;
		KTEST_CASE_EQ(t, h.what, tun.completes - before, 1);
		KTEST_CASE_EQ(t, h.what, tun.complete_nhoff, 40 + 8);
		KTEST_CASE_EQ(t, h.what, tun.gso_type & (SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM), h.type);
		KTEST_CASE_EQ(t, h.what, tun.ulen, 8 + 32);
	}
	sock_release(tsock);
	sock_release(psock);
}

/*
 * A tunnel socket tied to the receiving device (SO_BINDTODEVICE) is found
 * by the receive offload's lookup, in both families: the lookup runs before
 * the packet's arrival interface is recorded on it, so that interface is
 * the device the packet came in through. Its held datagrams complete
 * through the same lookup.
 */
void a_tunnel_socket_bound_to_its_device_sees_its_datagrams(struct ktest *t)
{
	constexpr u16 BOUND_PORT = 47997;
	GroDev d(true);
	KTEST_ASSERT(t, d.ok());
	static const bool families[] = { false, true };

	for (bool v6 : families) {
		const char *what = v6 ? "IPv6" : "IPv4";
		struct socket *sock = nullptr;
		struct sockaddr_in sin = {};
		struct sockaddr_in6 sin6 = {};
		int err;

		if (v6) {
			sin6.sin6_family = AF_INET6;
			sin6.sin6_port = __builtin_bswap16(BOUND_PORT);
			KTEST_ASSERT(t, !sock_create_kern(&init_net, PF_INET6, SOCK_DGRAM, IPPROTO_UDP, &sock));
			err = kernel_bind(sock, reinterpret_cast<struct sockaddr *>(&sin6), sizeof(sin6));
		} else {
			sin.sin_family = AF_INET;
			sin.sin_port = __builtin_bswap16(BOUND_PORT);
			KTEST_ASSERT(t, !sock_create_kern(&init_net, PF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock));
			err = kernel_bind(sock, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin));
		}
		KTEST_ASSERT(t, !err);
		sock->sk->sk_bound_dev_if = d.dev()->ifindex;
		udp_sk(sock->sk)->gro_receive = tunnel_gro_receive;
		udp_sk(sock->sk)->gro_complete = tunnel_gro_complete;
		memset(&tun, 0, sizeof(tun));
		tun.hold = true;

		struct sk_buff *skb = v6 ? udp6_frame(d, BOUND_PORT, 1, true) : udp_frame(d, BOUND_PORT, 1, true);
		struct sk_buff *skb2 = v6 ? udp6_frame(d, BOUND_PORT, 1, true) : udp_frame(d, BOUND_PORT, 1, true);
		KTEST_ASSERT(t, skb && skb2);
		{
			BhDisableGuard bh;
			napi_gro_receive(d.napi(), skb);
			napi_gro_receive(d.napi(), skb2);
		}
		KTEST_CASE_EQ(t, what, tun.receives, 2);
		KTEST_CASE_EQ(t, what, d.napi()->gro_count, 1u);
		{
			BhDisableGuard bh;
			napi_gro_flush(d.napi(), false);
		}
		tun.hold = false;
		KTEST_CASE_EQ(t, what, tun.completes, 1);
		sock_release(sock);
	}
}

/* The IPv4 packets a GRE test device passed up, as the stack's handlers see them. */
struct GreSeen {
	int packets;
	unsigned int gso_type;
	u16 gso_size;
	unsigned int len;
	bool keep;		/* keep the first packet instead of freeing it */
	struct sk_buff *kept;
};
GreSeen gre_seen;

int gre_seen_rcv(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
	gre_seen.packets++;
	gre_seen.gso_type = skb_shinfo(skb)->gso_type;
	gre_seen.gso_size = skb_shinfo(skb)->gso_size;
	gre_seen.len = skb->len;
	if (gre_seen.keep && !gre_seen.kept) {
		gre_seen.kept = skb;
		return NET_RX_SUCCESS;
	}
	kfree_skb(skb);
	return NET_RX_SUCCESS;
}

/*
 * An IPv4 frame carrying GRE with flags (and a checksum, good or not, and
 * a key where flagged) around an IPv4 TCP segment of payload bytes at seq.
 */
struct sk_buff *gre_frame(const GroDev &d, u16 flags, u32 key, bool bad_sum, u32 seq, unsigned int payload = 100)
{
	const unsigned int grehlen = 4 + ((flags & 0x2000) ? 4 : 0) + ((flags & 0x8000) ? 4 : 0);
	const unsigned int inner = 20 + 20 + payload, total = 20 + grehlen + inner;
	struct sk_buff *skb = alloc_skb(ETH_HLEN + total + 64, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 32);
	u8 *p = static_cast<u8 *>(skb_put(skb, ETH_HLEN + total));
	memset(p, 0, ETH_HLEN + total);
	memcpy(p, d.dev()->dev_addr, ETH_ALEN);
	p[6] = 0x02;
	p[12] = 0x08;
	auto ip = [](u8 *h, u8 proto, unsigned int len, u32 src, u32 dst) {
		auto *iph = reinterpret_cast<struct iphdr *>(h);
		iph->version = 4;
		iph->ihl = 5;
		iph->ttl = 64;
		iph->frag_off = __builtin_bswap16(IP_DF);
		iph->protocol = proto;
		iph->tot_len = __builtin_bswap16((u16)len);
		iph->saddr = __builtin_bswap32(src);
		iph->daddr = __builtin_bswap32(dst);
		iph->check = ip_fast_csum(h, 5);
		return iph;
	};
	ip(p + ETH_HLEN, IPPROTO_GRE, total, 0x0a500002, 0x0a500001);
	u8 *g = p + ETH_HLEN + 20;
	g[0] = (u8)(flags >> 8);
	g[1] = (u8)flags;
	g[2] = 0x08;
	if (flags & 0x2000) {
		const u32 k = __builtin_bswap32(key);
		memcpy(g + 4 + ((flags & 0x8000) ? 4 : 0), &k, 4);
	}
	u8 *in = g + grehlen;
	struct iphdr *iph = ip(in, IPPROTO_TCP, inner, 0x0a510002, 0x0a510001);
	auto *th = reinterpret_cast<struct tcphdr *>(in + 20);
	th->source = __builtin_bswap16(4000);
	th->dest = __builtin_bswap16(80);
	th->seq = __builtin_bswap32(seq);
	th->ack_seq = __builtin_bswap32(1);
	th->doff = 5;
	th->ack = 1;
	th->window = __builtin_bswap16(1000);
	for (unsigned int i = 0; i < payload; i++)
		in[40 + i] = (u8)(seq + i);
	th->check = csum_tcpudp_magic(iph->saddr, iph->daddr, 20 + payload, IPPROTO_TCP, csum_partial(th, (int)(20 + payload), 0));
	if (flags & 0x8000) {
		__sum16 sum = csum_fold(csum_partial(g, (int)(grehlen + inner), 0));
		if (bad_sum)
			sum = (__sum16)(sum ^ 0x0404);
		memcpy(g + 4, &sum, 2);
	}
	skb->protocol = eth_type_trans(skb, d.dev());
	return skb;
}

/*
 * GRE packets under receive offload: two segments of one inner TCP flow
 * merge through the GRE layer when their GRE headers agree (flags,
 * protocol, key) and a GRE checksum, when present, is good; the merged
 * packet goes up as a GRE segmentation packet of the inner flow.
 */
void gre_packets_merge_by_tunnel_flow(struct ktest *t)
{
	GroDev d(true);
	KTEST_ASSERT(t, d.ok());
	struct packet_type seen_ip = {};
	seen_ip.type = (__be16)__builtin_bswap16(ETH_P_IP);
	seen_ip.dev = d.dev();
	seen_ip.func = gre_seen_rcv;
	dev_add_pack(&seen_ip);

	const struct {
		const char *what;
		u16 flags1, flags2;
		u32 key1, key2;
		bool bad;
		gro_result_t second;
		unsigned int held;
	} cases[] = {
		{ "no options", 0, 0, 0, 0, false, GRO_MERGED_FREE, 1 },
		{ "the same key", 0x2000, 0x2000, 7, 7, false, GRO_MERGED_FREE, 1 },
		{ "different keys", 0x2000, 0x2000, 7, 8, false, GRO_HELD, 2 },
		{ "a key in one only", 0, 0x2000, 0, 7, false, GRO_HELD, 2 },
		{ "good sums", 0x8000, 0x8000, 0, 0, false, GRO_MERGED_FREE, 1 },
		{ "sum and key", 0xa000, 0xa000, 9, 9, false, GRO_MERGED_FREE, 1 },
		{ "a bad sum", 0x8000, 0x8000, 0, 0, true, GRO_NORMAL, 1 },
		{ "a sequence number", 0, 0x1000, 0, 0, false, GRO_NORMAL, 1 },
	};
	for (const auto &c : cases) {
		memset(&gre_seen, 0, sizeof(gre_seen));
		struct sk_buff *a = gre_frame(d, c.flags1, c.key1, false, 1000);
		struct sk_buff *b = gre_frame(d, c.flags2, c.key2, c.bad, 1100);
		KTEST_ASSERT(t, a && b);
		gro_result_t ra, rb;
		{
			BhDisableGuard bh;
			ra = napi_gro_receive(d.napi(), a);
			rb = napi_gro_receive(d.napi(), b);
		}
		KTEST_CASE_EQ(t, c.what, ra, GRO_HELD);
		/* Merged with its data kept as a fragment, or its head freed: either way merged. */
		KTEST_CASE_EQ(t, c.what, rb == GRO_MERGED ? GRO_MERGED_FREE : rb, c.second);
		KTEST_CASE_EQ(t, c.what, d.napi()->gro_count, c.held);
		{
			BhDisableGuard bh;
			napi_gro_flush(d.napi(), false);
		}
		KTEST_CASE_EQ(t, c.what, gre_seen.packets, 2 - (c.second == GRO_MERGED_FREE ? 1 : 0));
		if (c.second == GRO_MERGED_FREE) {
			KTEST_CASE_EQ(t, c.what, gre_seen.gso_type & (SKB_GSO_GRE | SKB_GSO_TCPV4),
				      (unsigned int)(SKB_GSO_GRE | SKB_GSO_TCPV4));
			KTEST_CASE_EQ(t, c.what, gre_seen.gso_size, 100);
		}
	}
	dev_remove_pack(&seen_ip);
}

/*
 * Merged GRE packets forwarded on to a device that cannot cut them: cut
 * in software, every segment gets a GRE sum of its own bytes when the
 * tunnel sums (the header's sum was the first packet's, and differs from
 * a shorter one's), and none when it does not.
 */
void merged_gre_packets_are_cut_with_their_sums(struct ktest *t)
{
	GroDev d(true);
	KTEST_ASSERT(t, d.ok());
	struct packet_type seen_ip = {};
	seen_ip.type = (__be16)__builtin_bswap16(ETH_P_IP);
	seen_ip.dev = d.dev();
	seen_ip.func = gre_seen_rcv;
	dev_add_pack(&seen_ip);
	static const struct {
		const char *what;
		u16 flags;
	} cases[] = {
		{ "a summing tunnel", 0x8000 },
		{ "a summing tunnel with a key", 0xa000 },
		{ "a tunnel without sums", 0x2000 },
	};

	for (const auto &c : cases) {
		memset(&gre_seen, 0, sizeof(gre_seen));
		gre_seen.keep = true;
		struct sk_buff *a = gre_frame(d, c.flags, 7, false, 1000);
		struct sk_buff *b = gre_frame(d, c.flags, 7, false, 1100, 60);
		KTEST_ASSERT(t, a && b);
		{
			BhDisableGuard bh;
			napi_gro_receive(d.napi(), a);
			napi_gro_receive(d.napi(), b);
			napi_gro_flush(d.napi(), false);
		}
		struct sk_buff *merged = gre_seen.kept;
		KTEST_CASE_EQ(t, c.what, gre_seen.packets, 1);
		KTEST_ASSERT(t, merged);
		KTEST_CASE_EQ(t, c.what, !!(skb_shinfo(merged)->gso_type & SKB_GSO_GRE_CSUM), !!(c.flags & 0x8000));
		struct sk_buff *segs = skb_gso_segment(merged, 0);
		KTEST_CASE_EQ(t, c.what, IS_ERR_OR_NULL(segs), false);
		if (IS_ERR_OR_NULL(segs)) {
			kfree_skb(merged);
			continue;
		}
		const unsigned int grehlen = 4 + ((c.flags & 0x2000) ? 4 : 0) + ((c.flags & 0x8000) ? 4 : 0);
		int n = 0;
		for (struct sk_buff *seg = segs, *next; seg; seg = next, n++) {
			next = seg->next;
			seg->next = nullptr;
			if (seg->ip_summed == CHECKSUM_PARTIAL)
				skb_checksum_help(seg);
			const unsigned int tcplen = 20 + (n ? 60 : 100);
			KTEST_CASE_EQ(t, c.what, seg->len, 20 + grehlen + 20 + tcplen);
			KTEST_CASE_EQ(t, c.what, skb_headlen(seg), seg->len);
			const u8 *g = seg->data + 20;
			if (c.flags & 0x8000)
				KTEST_CASE_EQ(t, c.what, csum_fold(csum_partial(g, (int)(seg->len - 20), 0)), 0);
			/* The inner TCP segment's own sum holds too. */
			const auto *iph = reinterpret_cast<const struct iphdr *>(g + grehlen);
			KTEST_CASE_EQ(t, c.what,
				      csum_tcpudp_magic(iph->saddr, iph->daddr, tcplen, IPPROTO_TCP,
							csum_partial(g + grehlen + 20, (int)tcplen, 0)),
				      0);
			kfree_skb(seg);
		}
		KTEST_CASE_EQ(t, c.what, n, 2);
		kfree_skb(merged);
	}
	memset(&gre_seen, 0, sizeof(gre_seen));
	dev_remove_pack(&seen_ip);
}

/*
 * An IPv6 frame carrying a 100-byte TCP segment at seq inside IPv4
 * (next header 4) or inside IPv6 (next header 41).
 */
struct sk_buff *ip6_tunnel_frame(const GroDev &d, bool inner_v6, u32 seq)
{
	const unsigned int innerip = inner_v6 ? 40 : 20, inner = innerip + 20 + 100, total = 40 + inner;
	struct sk_buff *skb = alloc_skb(ETH_HLEN + total + 64, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 32);
	u8 *p = static_cast<u8 *>(skb_put(skb, ETH_HLEN + total));
	memset(p, 0, ETH_HLEN + total);
	memcpy(p, d.dev()->dev_addr, ETH_ALEN);
	p[6] = 0x02;
	p[12] = 0x86;
	p[13] = 0xdd;
	auto v6 = [](u8 *h, u8 nexthdr, unsigned int payload, u8 net) {
		auto *ip6 = reinterpret_cast<struct ipv6hdr *>(h);
		ip6->version = 6;
		ip6->payload_len = __builtin_bswap16((u16)payload);
		ip6->nexthdr = nexthdr;
		ip6->hop_limit = 64;
		ip6->saddr.s6_addr[0] = ip6->daddr.s6_addr[0] = 0x20;
		ip6->saddr.s6_addr[1] = ip6->daddr.s6_addr[1] = net;
		ip6->saddr.s6_addr[15] = 2;
		ip6->daddr.s6_addr[15] = 1;
		return ip6;
	};
	v6(p + ETH_HLEN, inner_v6 ? IPPROTO_IPV6 : IPPROTO_IPIP, inner, 0x01);
	u8 *in = p + ETH_HLEN + 40;
	auto *th = reinterpret_cast<struct tcphdr *>(in + innerip);
	th->source = __builtin_bswap16(4000);
	th->dest = __builtin_bswap16(80);
	th->seq = __builtin_bswap32(seq);
	th->ack_seq = __builtin_bswap32(1);
	th->doff = 5;
	th->ack = 1;
	th->window = __builtin_bswap16(1000);
	for (int i = 0; i < 100; i++)
		in[innerip + 20 + i] = (u8)(seq + (u32)i);
	const __wsum body = csum_partial(th, 120, 0);
	if (inner_v6) {
		struct ipv6hdr *ip6 = v6(in, IPPROTO_TCP, 120, 0x02);
		th->check = csum_ipv6_magic(&ip6->saddr, &ip6->daddr, 120, IPPROTO_TCP, body);
	} else {
		auto *iph = reinterpret_cast<struct iphdr *>(in);
		iph->version = 4;
		iph->ihl = 5;
		iph->ttl = 64;
		iph->frag_off = __builtin_bswap16(IP_DF);
		iph->protocol = IPPROTO_TCP;
		iph->tot_len = __builtin_bswap16((u16)inner);
		iph->saddr = __builtin_bswap32(0x0a520002);
		iph->daddr = __builtin_bswap32(0x0a520001);
		iph->check = ip_fast_csum(in, 5);
		th->check = csum_tcpudp_magic(iph->saddr, iph->daddr, 120, IPPROTO_TCP, body);
	}
	skb->protocol = eth_type_trans(skb, d.dev());
	return skb;
}

/*
 * TCP segments inside an IPv6 tunnel (IPv4 or IPv6 inside) merge by their
 * inner flow and go up as an IP-in-IPv6 segmentation packet.
 */
void tcp_inside_ipv6_tunnels_merges(struct ktest *t)
{
	GroDev d(true);
	KTEST_ASSERT(t, d.ok());
	struct packet_type seen_ip6 = {};
	seen_ip6.type = (__be16)__builtin_bswap16(ETH_P_IPV6);
	seen_ip6.dev = d.dev();
	seen_ip6.func = gre_seen_rcv;
	dev_add_pack(&seen_ip6);

	const struct {
		const char *what;
		bool inner_v6;
		unsigned int inner_type;
	} cases[] = {
		{ "IPv4 inside IPv6", false, SKB_GSO_TCPV4 },
		{ "IPv6 inside IPv6", true, SKB_GSO_TCPV6 },
	};
	for (const auto &c : cases) {
		memset(&gre_seen, 0, sizeof(gre_seen));
		struct sk_buff *a = ip6_tunnel_frame(d, c.inner_v6, 1000);
		struct sk_buff *b = ip6_tunnel_frame(d, c.inner_v6, 1100);
		KTEST_ASSERT(t, a && b);
		gro_result_t ra, rb;
		{
			BhDisableGuard bh;
			ra = napi_gro_receive(d.napi(), a);
			rb = napi_gro_receive(d.napi(), b);
		}
		KTEST_CASE_EQ(t, c.what, ra, GRO_HELD);
		KTEST_CASE_EQ(t, c.what, rb == GRO_MERGED ? GRO_MERGED_FREE : rb, GRO_MERGED_FREE);
		KTEST_CASE_EQ(t, c.what, d.napi()->gro_count, 1u);
		{
			BhDisableGuard bh;
			napi_gro_flush(d.napi(), false);
		}
		KTEST_CASE_EQ(t, c.what, gre_seen.packets, 1);
		KTEST_CASE_EQ(t, c.what, gre_seen.gso_type & (SKB_GSO_IPXIP6 | c.inner_type),
			      SKB_GSO_IPXIP6 | c.inner_type);
		KTEST_CASE_EQ(t, c.what, gre_seen.gso_size, 100);
	}
	dev_remove_pack(&seen_ip6);
}

} // namespace

KTEST_SUITE(gro, KTEST_CASE(a_device_without_the_feature_dispatches_at_once),
	    KTEST_CASE(held_packets_merge_and_complete_by_count), KTEST_CASE(flushing_only_old_packets_keeps_this_ticks),
	    KTEST_CASE(fragment_buffers), KTEST_CASE(udp_datagrams_reach_only_tunnel_sockets),
	    KTEST_CASE(udp6_datagrams_reach_only_tunnel_sockets),
	    KTEST_CASE(a_tunnel_socket_bound_to_its_device_sees_its_datagrams),
	    KTEST_CASE(gre_packets_merge_by_tunnel_flow), KTEST_CASE(tcp_inside_ipv6_tunnels_merges),
	    KTEST_CASE(fragment_buffers_split_inside_the_link_header),
	    KTEST_CASE(a_reused_fragment_buffer_keeps_no_checksum_verdict),
	    KTEST_CASE(merged_gre_packets_are_cut_with_their_sums));
KTEST_SUITE(gro_warn, KTEST_CASE(a_merged_packet_nobody_finishes_is_dropped_with_a_warning));
