/*
 * The "net", "napi" and datagram-copy events: a UDP datagram over the
 * loopback device of a namespace of the case's own, from the queue to the
 * reader, tells each step with the device's name; a buffer without a
 * device, VLAN-tagged and without a MAC header, and a NAPI context
 * without a device, fired by hand, show the records' edge values.
 */
#include <varno/ktest.h>
#include <varno/delay.h>
#include <varno/sched.h>
#include <varno/sched/policy.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/trace_events_net.h>
#include <uapi/varno/sched.h>
#include "ktest_testnet.h"
#include "ktest_tracefs.h"
#include "../../kernel/trace/trace.h"

namespace {

constexpr size_t SIZE = 65536;
constexpr u16 PORT = 40123;

/* The trace's text after fire() with the named events ("system/event") on. */
template <size_t N, typename Fire>
void record(struct ktest *t, const char *const (&events)[N], char *buf, Fire fire)
{
	char path[96];
	ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);
	for (const char *ev : events) {
		snprintf(path, sizeof(path), "events/%s/enable", ev);
		KTEST_CASE_EQ(t, ev, ktest_tracefs::write(path, "1"), 1L);
	}
	fire();
	for (const char *ev : events) {
		snprintf(path, sizeof(path), "events/%s/enable", ev);
		ktest_tracefs::write(path, "0");
	}
	ktest_tracefs::read("trace", buf, SIZE);
	ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);
}

void datagram_over_loopback_tells_each_step(struct ktest *t)
{
	static const char *const events[] = { "net", "napi", "skb/skb_copy_datagram_iovec" };
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(SIZE, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	TestNet tn;
	KTEST_ASSERT(t, tn.net());
	const __be32 lo = __builtin_bswap32(0x7f000001);
	struct socket *rx = udp_socket(tn.net(), lo, PORT), *tx = udp_socket(tn.net(), 0, 0);
	KTEST_ASSERT(t, rx && tx);
	struct sk_buff_head *queue = &rx->sk->sk_receive_queue;
	const struct sk_buff *ours = nullptr;
	int sent = -1, got = -1, fifo = -1;
	char in[16] = {};
	record(t, events, buf, [&] {
		/*
		 * The transmit's bottom-half-disabled section stays preemptible,
		 * and the receive softirq that the loopback driver raises in it
		 * belongs to "ksoftirqd" as much as to the sender: an interrupt
		 * there wakes the thread, which may take the processor and
		 * receive the datagram before the driver has returned. As a
		 * real-time task the sender keeps the processor and receives it
		 * itself on leaving the section, after the transmit's last step.
		 */
		struct sched_param rt = { .sched_priority = 1 }, normal = { .sched_priority = 0 };
		fifo = sched_setscheduler_nocheck(current, SCHED_FIFO, &rt);
		sent = udp_send(tx, lo, PORT, "hello");
		sched_setscheduler_nocheck(current, SCHED_NORMAL, &normal);
		/* The datagram's buffer as the reader's socket holds it names its lines. */
		for (int i = 0; i < 1000 && skb_queue_empty(queue); i++)
			msleep(1);
		{
			SpinLockIrqSave g(queue->lock);
			ours = skb_peek(queue);
		}
		struct msghdr mh = {};
		struct kvec v = { in, sizeof(in) };
		got = kernel_recvmsg(rx, &mh, &v, 1, sizeof(in), MSG_DONTWAIT);
	});
	sock_release(tx);
	sock_release(rx);
	KTEST_EXPECT_EQ(t, fifo, 0);
	KTEST_EXPECT_EQ(t, sent, 5);
	KTEST_EXPECT_EQ(t, got, 5);
	KTEST_EXPECT(t, ours != nullptr);

	/* Ethernet, IPv4 and UDP headers before the five bytes. */
	const unsigned int len = 14 + 20 + 8 + 5;
	/*
	 * Each step on a line of its own with this buffer's address: other
	 * namespaces' traffic on their loopback devices may come between.
	 * The loopback driver hands the buffer back to the receive side
	 * before it returns.
	 */
	char skb[40], qlen[16], xlen[16];
	snprintf(skb, sizeof(skb), "skbaddr=%p", ours);
	snprintf(qlen, sizeof(qlen), " len=%u\n", len);
	snprintf(xlen, sizeof(xlen), " len=%u rc=0\n", len);
	const struct ktest_tracefs::line_step steps[] = {
		{ { "net_dev_queue: dev=lo ", skb, qlen } },
		{ { "net_dev_start_xmit: dev=lo queue_mapping=0 ", skb, " protocol=0x0800 " } },
		{ { "netif_rx_entry: dev=lo napi_id=", skb } },
		{ { "netif_rx: dev=lo ", skb } },
		{ { "net_dev_xmit: dev=lo ", skb, xlen } },
		{ { "netif_receive_skb: dev=lo ", skb } },
		{ { "skb_copy_datagram_iovec: ", skb, " len=5\n" } },
	};
	KTEST_EXPECT(t, ktest_tracefs::lines_in_order(buf, steps, ARRAY_SIZE(steps)));
	KTEST_EXPECT(t, strstr(buf, " len=5\n") != nullptr);
	/* The backlog's context belongs to no device; it is polled with the default weight. */
	KTEST_EXPECT(t, strstr(buf, " for device (no_device) work 1 budget 64\n") != nullptr);

	ktest_tracefs::read("events/net/netif_rx_entry/format", buf, SIZE);
	KTEST_EXPECT(t, strstr(buf, "field:int mac_header;\toffset:76;\tsize:4;\tsigned:1;") != nullptr);
	KTEST_EXPECT(t, strstr(buf, "field:u16 gso_type;\toffset:84;\tsize:2;\tsigned:0;") != nullptr);
	ktest_tracefs::read("events/net/net_dev_xmit/format", buf, SIZE);
	KTEST_EXPECT(t, strstr(buf, "field:__data_loc char[] name;\toffset:32;\tsize:4;\tsigned:1;") != nullptr);
	kfree(buf);
}

void lines_at_the_edges(struct ktest *t)
{
	static const char *const events[] = { "net/netif_receive_skb_entry", "net/net_dev_start_xmit", "napi" };
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(SIZE, GFP_KERNEL));
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	KTEST_ASSERT(t, buf && skb);
	static struct napi_struct lone;
	lone = {};
	skb_reserve(skb, 16);
	skb_put(skb, 60);
	skb->protocol = __builtin_bswap16(0x0800);
	skb->vlan_proto = __builtin_bswap16(0x8100);
	skb->vlan_tci = 0x1005;
	skb_reset_network_header(skb);
	/* The unset header's offset is still computed: 0xffff less the headroom. */
	const int mac = (int)(skb->head + skb->mac_header - skb->data);
	record(t, events, buf, [&] {
		trace_netif_receive_skb_entry(skb);
		/* No device: nothing here reads the device beyond its name. */
		trace_net_dev_start_xmit(skb, nullptr);
		trace_napi_poll(&lone, 3, 0);
	});

	char l[3][400];
	snprintf(l[0], sizeof(l[0]),
		 "netif_receive_skb_entry: dev=(null) napi_id=%#x queue_mapping=0 skbaddr=%p vlan_tagged=1 "
		 "vlan_proto=0x8100 vlan_tci=0x0005 protocol=0x0800 ip_summed=0 hash=0x00000000 l4_hash=0 len=60 "
		 "data_len=0 truesize=%u mac_header_valid=0 mac_header=%d nr_frags=0 gso_size=0 gso_type=%#x\n",
		 0U, skb, skb->truesize, mac, 0U);
	snprintf(l[1], sizeof(l[1]),
		 "net_dev_start_xmit: dev=(null) queue_mapping=0 skbaddr=%p vlan_tagged=1 vlan_proto=0x8100 "
		 "vlan_tci=0x0005 protocol=0x0800 ip_summed=0 len=60 data_len=0 network_offset=0 "
		 "transport_offset_valid=0 transport_offset=%d tx_flags=0 gso_size=0 gso_segs=0 gso_type=%#x\n",
		 skb, (int)(skb->head + skb->transport_header - skb->data), 0U);
	snprintf(l[2], sizeof(l[2]), "napi_poll: napi poll on napi struct %p for device (no_device) work 3 budget 0\n",
		 &lone);
	const char *const lines[] = { l[0], l[1], l[2] };
	KTEST_EXPECT(t, ktest_tracefs::in_order(buf, lines, ARRAY_SIZE(lines)));
	kfree_skb(skb);
	kfree(buf);
}

} // namespace

KTEST_SUITE(trace_events_net, KTEST_CASE(datagram_over_loopback_tells_each_step), KTEST_CASE(lines_at_the_edges));
