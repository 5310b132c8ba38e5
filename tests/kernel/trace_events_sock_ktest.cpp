/*
 * The "fib", "sock" and "udp" events: datagrams over the loopback device
 * of a namespace of the case's own look up their route in the local
 * table, and a receiver whose buffer holds one datagram drops the second
 * with a full queue and a failed queueing on its port; a reverse-path
 * check without a device and a refused memory charge of a protocol of the
 * case's own are fired by hand. An IPv6 lookup of the loopback address
 * returns the loopback route; a route of no interface, fired by hand,
 * prints an empty device name and its gateway.
 */
#include <varno/ktest.h>
#include <varno/delay.h>
#include <varno/slab.h>
#include <varno/sock.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <net/flow.h>
#include <net/ip6_route.h>
#include <varno/trace_events_fib6.h>
#include <varno/trace_events_fib.h>
#include <varno/trace_events_sock.h>
#include <varno/etherdevice.h>
#include <varno/inetdevice.h>
#include <varno/netdevice.h>
#include <varno/skbuff.h>
#include <net/ip_fib.h>
#include "ktest_testnet.h"
#include "ktest_tracefs.h"
#include "../../kernel/trace/trace.h"

namespace {

constexpr size_t SIZE = 65536;
constexpr u16 PORT = 40127;

template <size_t N, typename Fire>
void record(struct ktest *t, const char *const (&systems)[N], char *buf, Fire fire)
{
	char path[96];
	ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);
	for (const char *sys : systems) {
		snprintf(path, sizeof(path), "events/%s/enable", sys);
		KTEST_CASE_EQ(t, sys, ktest_tracefs::write(path, "1"), 1L);
	}
	fire();
	for (const char *sys : systems) {
		snprintf(path, sizeof(path), "events/%s/enable", sys);
		ktest_tracefs::write(path, "0");
	}
	ktest_tracefs::read("trace", buf, SIZE);
	ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);
}

void full_receiver_over_loopback(struct ktest *t)
{
	static const char *const systems[] = { "fib", "sock", "udp" };
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(SIZE, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	TestNet tn;
	KTEST_ASSERT(t, tn.net());
	const __be32 lo = __builtin_bswap32(0x7f000001);
	struct socket *rx = udp_socket(tn.net(), lo, PORT), *tx = udp_socket(tn.net(), 0, 0);
	KTEST_ASSERT(t, rx && tx);
	/* Room for one datagram's buffer: the second finds the queue full. */
	rx->sk->sk_rcvbuf = 1;
	int sent[2] = { -1, -1 };
	record(t, systems, buf, [&] {
		sent[0] = udp_send(tx, lo, PORT, "first");
		sent[1] = udp_send(tx, lo, PORT, "second");
		msleep(20);
	});
	const int rcvbuf = rx->sk->sk_rcvbuf;
	sock_release(tx);
	sock_release(rx);
	KTEST_EXPECT_EQ(t, sent[0], 5);
	KTEST_EXPECT_EQ(t, sent[1], 6);

	/* Without rules of its own the namespace looks up one table (local and main merged). */
	char l[4][128];
	snprintf(l[0], sizeof(l[0]), " oif 0 iif 1 src 0.0.0.0 dst 127.0.0.1 tos 0 scope 0 flags 0\n");
	snprintf(l[1], sizeof(l[1]), "fib_table_lookup_nh: nexthop dev lo oif ");
	snprintf(l[2], sizeof(l[2]), " sk_rcvbuf=%d\n", rcvbuf);
	snprintf(l[3], sizeof(l[3]), "udp_fail_queue_rcv_skb: rc=%d port=%hu\n", -ENOMEM, PORT);
	const char *const lines[] = { "fib_table_lookup: table ", l[0], l[1], "sock_rcvqueue_full: rmem_alloc=", l[2],
				      l[3] };
	KTEST_EXPECT(t, ktest_tracefs::in_order(buf, lines, ARRAY_SIZE(lines)));

	ktest_tracefs::read("events/fib/fib_table_lookup/format", buf, SIZE);
	KTEST_EXPECT(t, strstr(buf, "field:__u8 dst[4];\toffset:35;\tsize:4;\tsigned:0;") != nullptr);
	ktest_tracefs::read("events/udp/udp_fail_queue_rcv_skb/format", buf, SIZE);
	KTEST_EXPECT(t, strstr(buf, "field:__u16 lport;\toffset:20;\tsize:2;\tsigned:0;") != nullptr);
	kfree(buf);
}

long kt_mem[3] = { 1, 2, 3 };
int kt_rmem[3] = { 4096, 8192, 16384 };

void hand_fired_lines(struct ktest *t)
{
	static const char *const systems[] = { "fib/fib_validate_source", "sock/sock_exceed_buf_limit" };
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(SIZE, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	TestNet tn;
	KTEST_ASSERT(t, tn.net());
	struct socket *sock = udp_socket(tn.net(), 0, 0);
	KTEST_ASSERT(t, sock);
	static struct proto prot;
	prot = {};
	strscpy(prot.name, "KT_PROTO", sizeof(prot.name));
	prot.sysctl_mem = kt_mem;
	prot.sysctl_rmem = kt_rmem;
	struct flowi4 fl4 = {};
	fl4.flowi4_iif = 1;
	fl4.flowi4_tos = 4;
	fl4.saddr = __builtin_bswap32(0x0a000001);
	fl4.daddr = __builtin_bswap32(0x0a000002);
	record(t, systems, buf, [&] {
		trace_fib_validate_source(nullptr, &fl4);
		trace_sock_exceed_buf_limit(sock->sk, &prot, 99);
		/* The limits print as they are when the record is read. */
		kt_mem[2] = 7;
	});
	kt_mem[2] = 3;
	char l[2][160];
	snprintf(l[0], sizeof(l[0]), "fib_validate_source: dev not set oif 0 iif 1 tos 4 src 10.0.0.1 dst 10.0.0.2\n");
	snprintf(l[1], sizeof(l[1]),
		 "sock_exceed_buf_limit: proto:KT_PROTO sysctl_mem=1,2,7 allocated=99 sysctl_rmem=4096 rmem_alloc=%d\n",
		 atomic_read(&sock->sk->sk_rmem_alloc));
	sock_release(sock);
	const char *const lines[] = { l[0], l[1] };
	KTEST_EXPECT(t, ktest_tracefs::in_order(buf, lines, ARRAY_SIZE(lines)));
	kfree(buf);
}

void ipv6_lookups_name_device_and_gateway(struct ktest *t)
{
	static const char *const systems[] = { "fib6" };
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(SIZE, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	TestNet tn;
	KTEST_ASSERT(t, tn.net());
	struct flowi6 fl6 = {};
	fl6.daddr = A6(0, 0, 0, 0, 0, 0, 0, 1);
	/* Traffic class 0x2e in the flow label word. */
	fl6.flowlabel = __builtin_bswap32(0x02e00000);
	static struct rt6_info lone;
	lone = {};
	lone.rt6i_gateway = A6(0x2001, 0xdb8, 0, 0, 0, 0, 0, 5);
	int err = -1;
	record(t, systems, buf, [&] {
		struct dst_entry *dst = ip6_route_output(tn.net(), nullptr, &fl6);
		err = dst->error;
		dst_release(dst);
		trace_fib6_table_lookup(tn.net(), &lone, 77, &fl6);
	});
	KTEST_EXPECT_EQ(t, err, 0);
	/* An output lookup comes in through the loopback interface (1); the table number is padded to three. */
	const char *const lines[] = {
		"fib6_table_lookup: table ", " oif 0 iif 1 src :: dst ::1 tos 46 scope 0 flags 0 ==> dev lo gw ",
		"fib6_table_lookup: table  77 oif 0 iif 1 src :: dst ::1 tos 46 scope 0 flags 0 ==> dev  gw 2001:db8::5\n"
	};
	KTEST_EXPECT(t, ktest_tracefs::in_order(buf, lines, ARRAY_SIZE(lines)));
	ktest_tracefs::read("events/fib6/fib6_table_lookup/format", buf, SIZE);
	KTEST_EXPECT(t, strstr(buf, "field:__data_loc char[] name;\toffset:64;\tsize:4;\tsigned:1;") != nullptr);
	kfree(buf);
}

netdev_tx_t kt_rpf_xmit(struct sk_buff *skb, struct net_device *)
{
	dev_kfree_skb_any(skb);
	return NETDEV_TX_OK;
}

constinit const struct net_device_ops kt_rpf_ops = { .ndo_start_xmit = kt_rpf_xmit };

void kt_rpf_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &kt_rpf_ops;
}

/*
 * The reverse-path check's flow as its event shows it: a packet received
 * on a layer-3 master is checked as coming in on the master; on a device
 * of no master, as coming in on the given interface, or on the loopback
 * interface when none is given.
 */
void reverse_path_flow_names_the_master(struct ktest *t)
{
	static const char *const systems[] = { "fib/fib_validate_source" };
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(SIZE, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	TestNet tn;
	KTEST_ASSERT(t, tn.net());
	struct net_device *dev[2] = {};
	for (auto *&d : dev) {
		d = alloc_netdev(0, "ktrpf%d", NET_NAME_USER, kt_rpf_setup);
		KTEST_ASSERT(t, d);
		dev_net_set(d, tn.net());
		if (register_netdev(d)) {
			free_netdev(d);
			d = nullptr;
		}
		KTEST_ASSERT(t, d);
	}
	struct net_device *master = dev[0], *plain = dev[1];
	master->priv_flags |= IFF_L3MDEV_MASTER;
	struct sk_buff *skb = alloc_skb(0, GFP_KERNEL);
	KTEST_ASSERT(t, skb);

	const struct {
		const char *name;
		struct net_device *dev;
		int oif;
		int iif;
	} cases[] = {
		{ "a layer-3 master: itself", master, 0, master->ifindex },
		{ "a master's own index wins over the given one", master, 7, master->ifindex },
		{ "no master, an interface given: that one", plain, 7, 7 },
		{ "no master, none given: loopback", plain, 0, 1 },
	};
	for (const auto &c : cases) {
		u32 itag = 0;
		record(t, systems, buf, [&] {
			rcu_read_lock();
			struct in_device *idev = __in_dev_get_rcu(c.dev);
			if (idev)
				fib_validate_source(skb, __builtin_bswap32(0x0a010002), __builtin_bswap32(0x0a010001), 0,
						    c.oif, c.dev, idev, &itag);
			rcu_read_unlock();
		});
		char line[128];
		snprintf(line, sizeof(line),
			 "fib_validate_source: dev %s oif 0 iif %d tos 0 src 10.1.0.1 dst 10.1.0.2\n", c.dev->name, c.iif);
		KTEST_CASE_EQ(t, c.name, strstr(buf, line) != nullptr, true);
	}
	kfree_skb(skb);
	master->priv_flags &= ~IFF_L3MDEV_MASTER;
	for (auto *d : dev) {
		unregister_netdev(d);
		free_netdev(d);
	}
	kfree(buf);
}

} // namespace

KTEST_SUITE(trace_events_sock, KTEST_CASE(full_receiver_over_loopback), KTEST_CASE(hand_fired_lines),
	    KTEST_CASE(ipv6_lookups_name_device_and_gateway), KTEST_CASE(reverse_path_flow_names_the_master));
