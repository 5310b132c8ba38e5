/*
 * Netpoll: configuration strings, attaching to a device of the test's own
 * that records what its driver is handed, the UDP frames built for IPv4
 * and IPv6, and a busy driver whose frames wait for the work item.
 */
#include "ktest_testnet.h"
#include <varno/ktest.h>
#include <varno/delay.h>
#include <varno/etherdevice.h>
#include <varno/if_vlan.h>
#include <varno/irqflags.h>
#include <varno/netdevice.h>
#include <varno/netpoll.h>
#include <varno/moduleparam.h>
#include <varno/rtnetlink.h>
#include <varno/skbuff.h>
#include <varno/string.h>
#include <net/ip.h>
#include <net/ipv6.h>
#include <asm/checksum_64.h>
#include <uapi/varno/ip.h>
#include <uapi/varno/udp.h>

namespace {

void parse_table(struct ktest *t)
{
	static const u8 keep[6] = { 0xfe, 0xfe, 0xfe, 0xfe, 0xfe, 0xfe };
	static const struct {
		const char *config;
		int expect;
		u16 local_port, remote_port;
		const char *dev;
		bool ipv6;
		u32 remote_ip; /* IPv4, network order bytes a.b.c.d as 0xddccbbaa */
		u8 mac[6];
	} cases[] = {
		{ "6665@10.0.0.1/eth0,6666@10.0.0.2/00:11:22:33:44:55", 0, 6665, 6666, "eth0", false, 0x0200000a,
		  { 0, 0x11, 0x22, 0x33, 0x44, 0x55 } },
		{ "@/eth1,514@192.168.1.9/", 0, 0, 514, "eth1", false, 0x0901a8c0, { 0xfe, 0xfe, 0xfe, 0xfe, 0xfe, 0xfe } },
		{ "@fe80::2/eth0,6666@fe80::1/", 0, 0, 6666, "eth0", true, 0, { 0xfe, 0xfe, 0xfe, 0xfe, 0xfe, 0xfe } },
		{ "@10.0.0.1/eth0,6666@fe80::1/", -1, 0, 0, "", false, 0, {} },
		{ "@/eth0, 6666@10.0.0.2/", -1, 0, 0, "", false, 0, {} },
		{ "@/eth0,6666@10.0.0.2", -1, 0, 0, "", false, 0, {} },
		{ "@/eth0,1@1.2.3.4/zz", -1, 0, 0, "", false, 0, {} },
		{ "x@/eth0,1@1.2.3.4/", -1, 0, 0, "", false, 0, {} },
		{ "@1.2.3/eth0,1@1.2.3.4/", -1, 0, 0, "", false, 0, {} },
	};
	for (const auto &c : cases) {
		struct netpoll np = {};
		np.name = "ktnp";
		memcpy(np.remote_mac, keep, 6);
		char buf[96];
		strscpy(buf, c.config, sizeof(buf));
		int r = netpoll_parse_options(&np, buf);
		KTEST_CASE_EQ(t, c.config, r, c.expect);
		if (r)
			continue;
		KTEST_CASE_EQ(t, c.config, np.local_port, c.local_port);
		KTEST_CASE_EQ(t, c.config, np.remote_port, c.remote_port);
		KTEST_CASE_EQ(t, c.config, strcmp(np.dev_name, c.dev), 0);
		KTEST_CASE_EQ(t, c.config, np.ipv6, c.ipv6);
		if (!c.ipv6)
			KTEST_CASE_EQ(t, c.config, np.remote_ip.ip, c.remote_ip);
		KTEST_CASE_EQ(t, c.config, memcmp(np.remote_mac, c.mac, 6), 0);
	}
}

/* ---- a device whose driver keeps the last frame, or refuses while busy ---- */

struct sk_buff *last_frame;
atomic_t handed, polls;
bool busy;

netdev_tx_t keep_xmit(struct sk_buff *skb, struct net_device *)
{
	if (READ_ONCE(busy))
		return NETDEV_TX_BUSY;
	atomic_inc(&handed);
	struct sk_buff *old = last_frame;
	last_frame = skb;
	if (old)
		dev_kfree_skb_any(old);
	return NETDEV_TX_OK;
}

/* 1 while the destructor of a frame sleeps, 2 once it returned. */
atomic_t destructor_state;

void slow_destructor(struct sk_buff *)
{
	atomic_set(&destructor_state, 1);
	msleep(200);
	atomic_set(&destructor_state, 2);
}

void keep_poll(struct net_device *)
{
	atomic_inc(&polls);
}

constinit const struct net_device_ops keep_ops = {
	.ndo_start_xmit = keep_xmit,
	.ndo_poll_controller = keep_poll,
};

constinit const struct net_device_ops nopoll_ops = {
	.ndo_start_xmit = keep_xmit,
};

void keep_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &keep_ops;
}

struct net_device *new_dev(const char *name, const struct net_device_ops *ops)
{
	struct net_device *dev = alloc_netdev(0, name, NET_NAME_USER, keep_setup);

	if (!dev)
		return nullptr;
	dev->netdev_ops = ops;
	eth_hw_addr_random(dev);
	if (register_netdev(dev)) {
		free_netdev(dev);
		return nullptr;
	}
	testnet_no_ipv6(dev);
	RtnlGuard g;
	dev_open(dev);
	return dev;
}

void send(struct netpoll *np, const char *msg)
{
	unsigned long flags;

	local_irq_save(flags);
	netpoll_send_udp(np, msg, (int)strlen(msg));
	local_irq_restore(flags);
}

void setup_and_frames(struct ktest *t)
{
	struct net_device *dev = new_dev("ktnp%d", &keep_ops);
	KTEST_ASSERT(t, dev);
	struct net_device *nopoll = new_dev("ktnq%d", &nopoll_ops);
	KTEST_ASSERT(t, nopoll);

	/* Attaching: no such device, a driver without polling, then the device itself. */
	static const struct {
		const char *name;
		int expect;
	} setups[] = { { "nosuchnp0", -ENODEV }, { nullptr, -ENOTSUPP } };
	for (const auto &s : setups) {
		struct netpoll np = {};
		np.name = "ktnp";
		np.local_ip.ip = 0x0100000a;
		strscpy(np.dev_name, s.name ? s.name : nopoll->name, IFNAMSIZ);
		KTEST_CASE_EQ(t, s.name ? s.name : "no poll controller", netpoll_setup(&np), s.expect);
	}
	/* A device enslaved to a master is the master's to drive. */
	{
		struct netpoll np = {};
		np.name = "ktnp";
		np.local_ip.ip = 0x0100000a;
		strscpy(np.dev_name, dev->name, IFNAMSIZ);
		int linked;
		{
			RtnlGuard g;
			linked = netdev_master_upper_dev_link(dev, nopoll, nullptr, nullptr);
		}
		KTEST_ASSERT(t, linked == 0);
		const int err = netpoll_setup(&np);
		KTEST_EXPECT_EQ(t, err, -EBUSY);
		if (!err)
			netpoll_cleanup(&np);
		RtnlGuard g;
		netdev_upper_dev_unlink(dev, nopoll);
	}
	struct netpoll np = {};
	np.name = "ktnp";
	char config[64];
	snprintf(config, sizeof(config), "6665@10.0.0.1/%s,6666@10.0.0.2/02:00:00:00:00:07", dev->name);
	KTEST_ASSERT(t, netpoll_parse_options(&np, config) == 0);
	KTEST_ASSERT(t, netpoll_setup(&np) == 0);
	KTEST_EXPECT(t, np.dev == dev && rcu_access_pointer(dev->npinfo) != nullptr);

	/* IPv4: every header field as built, both checksums right. */
	atomic_set(&handed, 0);
	send(&np, "hello");
	KTEST_ASSERT(t, atomic_read(&handed) == 1 && last_frame);
	{
		const u8 *p = last_frame->data;
		auto *eth = (const struct ethhdr *)p;
		auto *iph = (const struct iphdr *)(p + ETH_HLEN);
		auto *udph = (const struct udphdr *)(p + ETH_HLEN + 20);
		static const u8 dest[6] = { 2, 0, 0, 0, 0, 7 };
		KTEST_EXPECT_EQ(t, last_frame->len, 14u + 20 + 8 + 5);
		KTEST_EXPECT(t, !memcmp(eth->h_dest, dest, 6) && !memcmp(eth->h_source, dev->dev_addr, 6));
		KTEST_EXPECT_EQ(t, eth->h_proto, eth_htons(ETH_P_IP));
		KTEST_EXPECT(t, iph->version == 4 && iph->ihl == 5 && iph->ttl == 64 && iph->protocol == 17);
		KTEST_EXPECT_EQ(t, iph->tot_len, eth_htons(20 + 8 + 5));
		KTEST_EXPECT_EQ(t, ip_fast_csum(iph, 5), 0);
		KTEST_EXPECT(t, iph->saddr == 0x0100000a && iph->daddr == 0x0200000a);
		KTEST_EXPECT(t, udph->source == eth_htons(6665) && udph->dest == eth_htons(6666));
		KTEST_EXPECT_EQ(t, udph->len, eth_htons(8 + 5));
		KTEST_EXPECT_EQ(t, csum_tcpudp_magic(iph->saddr, iph->daddr, 13, 17, csum_partial(udph, 13, 0)), 0);
		KTEST_EXPECT(t, !memcmp(p + ETH_HLEN + 28, "hello", 5));
		u16 id1 = iph->id;
		send(&np, "again");
		iph = (const struct iphdr *)(last_frame->data + ETH_HLEN);
		KTEST_EXPECT_EQ(t, eth_htons(iph->id), (u16)(eth_htons(id1) + 1));
	}

	/*
	 * A frame tagged in its fields: a driver that cannot insert the tag is
	 * handed it in the bytes; one that can gets the fields as they are.
	 */
	static const struct {
		const char *name;
		bool hw_insert;
		unsigned int len;
	} tagged[] = { { "tag into the bytes", false, 64 }, { "tag left to the driver", true, 60 } };
	for (const auto &c : tagged) {
		struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
		KTEST_ASSERT(t, skb);
		skb_reserve(skb, 32);
		u8 *p = (u8 *)skb_put(skb, 60);
		memset(p, 0, 60);
		memset(p, 0xff, 6);
		memcpy(p + 6, dev->dev_addr, 6);
		p[12] = 0x08;
		skb_reset_mac_header(skb);
		skb->protocol = eth_htons(ETH_P_IP);
		skb->dev = dev;
		skb->vlan_proto = eth_htons(ETH_P_8021Q);
		skb->vlan_tci = VLAN_TAG_PRESENT | 5;
		const netdev_features_t saved = dev->features;
		if (c.hw_insert)
			dev->features |= __NETIF_F(HW_VLAN_CTAG_TX);
		atomic_set(&handed, 0);
		unsigned long flags;
		local_irq_save(flags);
		netpoll_send_skb_on_dev(&np, skb, dev);
		local_irq_restore(flags);
		dev->features = saved;
		KTEST_CASE_EQ(t, c.name, atomic_read(&handed), 1);
		KTEST_ASSERT(t, last_frame);
		KTEST_CASE_EQ(t, c.name, last_frame->len, c.len);
		const u8 *f = last_frame->data;
		if (c.hw_insert) {
			KTEST_CASE_EQ(t, c.name, skb_vlan_tag_present(last_frame), true);
			KTEST_CASE_EQ(t, c.name, f[12], 0x08);
		} else {
			KTEST_CASE_EQ(t, c.name, skb_vlan_tag_present(last_frame), false);
			KTEST_CASE_EQ(t, c.name, f[12] << 8 | f[13], 0x8100);
			KTEST_CASE_EQ(t, c.name, f[14] << 8 | f[15], 5);
			KTEST_CASE_EQ(t, c.name, f[16], 0x08);
		}
	}

	/* A busy driver: the frame waits for the work item, which sends it once the driver takes it. */
	WRITE_ONCE(busy, true);
	atomic_set(&handed, 0);
	atomic_set(&polls, 0);
	send(&np, "later");
	KTEST_EXPECT_EQ(t, atomic_read(&handed), 0);
	KTEST_EXPECT(t, atomic_read(&polls) > 0);
	WRITE_ONCE(busy, false);
	for (int i = 0; i < 200 && atomic_read(&handed) == 0; i++)
		msleep(10);
	KTEST_EXPECT_EQ(t, atomic_read(&handed), 1);
	KTEST_EXPECT(t, last_frame && !memcmp(last_frame->data + ETH_HLEN + 28, "later", 5));

	/*
	 * The work item may be running when the last client detaches: here it
	 * frees a queued frame of a device that went down, and the frame's
	 * destructor sleeps. The detach must wait for it before the state goes.
	 */
	{
		struct netpoll late = {};
		late.name = "ktnpl";
		late.local_ip.ip = 0x0100000a;
		struct net_device *slow = new_dev("ktnw%d", &keep_ops);
		KTEST_ASSERT(t, slow);
		strscpy(late.dev_name, slow->name, IFNAMSIZ);
		KTEST_ASSERT(t, netpoll_setup(&late) == 0);
		struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
		KTEST_ASSERT(t, skb);
		skb_put(skb, 60);
		skb->dev = slow;
		skb->destructor = slow_destructor;
		atomic_set(&destructor_state, 0);
		WRITE_ONCE(busy, true);
		unsigned long flags;
		local_irq_save(flags);
		netpoll_send_skb_on_dev(&late, skb, slow);
		local_irq_restore(flags);
		{
			RtnlGuard g;
			dev_close(slow);
		}
		WRITE_ONCE(busy, false);
		for (int i = 0; i < 200 && atomic_read(&destructor_state) == 0; i++)
			msleep(5);
		KTEST_EXPECT_EQ(t, atomic_read(&destructor_state), 1);
		netpoll_cleanup(&late);
		KTEST_EXPECT_EQ(t, atomic_read(&destructor_state), 2);
		for (int i = 0; i < 100 && atomic_read(&destructor_state) != 2; i++)
			msleep(5);
		unregister_netdev(slow);
		free_netdev(slow);
	}

	/* IPv6 from a second client of the same device. */
	struct netpoll np6 = {};
	np6.name = "ktnp6";
	snprintf(config, sizeof(config), "7000@fd00::1/%s,7001@fd00::2/02:00:00:00:00:08", dev->name);
	KTEST_ASSERT(t, netpoll_parse_options(&np6, config) == 0);
	KTEST_ASSERT(t, netpoll_setup(&np6) == 0);
	send(&np6, "six");
	{
		const u8 *p = last_frame->data;
		auto *ip6h = (const struct ipv6hdr *)(p + ETH_HLEN);
		auto *udph = (const struct udphdr *)(p + ETH_HLEN + 40);
		KTEST_EXPECT_EQ(t, ((const struct ethhdr *)p)->h_proto, eth_htons(ETH_P_IPV6));
		KTEST_EXPECT(t, ip6h->version == 6 && ip6h->nexthdr == 17 && ip6h->hop_limit == 32);
		KTEST_EXPECT_EQ(t, ip6h->payload_len, eth_htons(8 + 3));
		KTEST_EXPECT_EQ(t, csum_ipv6_magic(&ip6h->saddr, &ip6h->daddr, 11, 17, csum_partial(udph, 11, 0)), 0);
	}

	/* Detaching: the state stays while a client remains, and goes with the last. */
	netpoll_cleanup(&np6);
	KTEST_EXPECT(t, rcu_access_pointer(dev->npinfo) != nullptr);
	netpoll_cleanup(&np);
	KTEST_EXPECT(t, rcu_access_pointer(dev->npinfo) == nullptr && np.dev == nullptr);
	/* A frame for a device without netpoll state is dropped. */
	atomic_set(&handed, 0);
	np.dev = dev;
	send(&np, "gone");
	np.dev = nullptr;
	KTEST_EXPECT_EQ(t, atomic_read(&handed), 0);

	struct sk_buff *old = last_frame;
	last_frame = nullptr;
	if (old)
		kfree_skb(old);
	unregister_netdev(dev);
	free_netdev(dev);
	unregister_netdev(nopoll);
	free_netdev(nopoll);
}

/* ---- a stacked device's own netpoll hooks ---- */

atomic_t hook_setups, hook_cleanups;
int hook_err;

int hook_netpoll_setup(struct net_device *, struct netpoll_info *info)
{
	atomic_inc(&hook_setups);
	return info ? hook_err : -EINVAL;
}

void hook_netpoll_cleanup(struct net_device *)
{
	atomic_inc(&hook_cleanups);
}

constinit const struct net_device_ops hook_ops = {
	.ndo_start_xmit = keep_xmit,
	.ndo_poll_controller = keep_poll,
	.ndo_netpoll_setup = hook_netpoll_setup,
	.ndo_netpoll_cleanup = hook_netpoll_cleanup,
};

/* The driver's hooks run with the first client and after the last; a refusal leaves no state. */
void stacked_device_hooks(struct ktest *t)
{
	struct net_device *dev = new_dev("ktns%d", &hook_ops);
	KTEST_ASSERT(t, dev);
	atomic_set(&hook_setups, 0);
	atomic_set(&hook_cleanups, 0);
	struct netpoll np[2] = {};
	for (auto &p : np) {
		char config[64]; /* parsing cuts the text up: one copy per client */

		snprintf(config, sizeof(config), "6665@10.0.0.1/%s,6666@10.0.0.2/02:00:00:00:00:07", dev->name);
		p.name = "ktns";
		KTEST_ASSERT(t, netpoll_parse_options(&p, config) == 0);
	}

	hook_err = -EBUSY;
	KTEST_EXPECT_EQ(t, netpoll_setup(&np[0]), -EBUSY);
	KTEST_EXPECT(t, rcu_access_pointer(dev->npinfo) == nullptr);
	KTEST_EXPECT_EQ(t, atomic_read(&hook_setups), 1);
	KTEST_EXPECT(t, np[0].dev == nullptr);

	hook_err = 0;
	KTEST_ASSERT(t, netpoll_setup(&np[0]) == 0);

	/*
	 * A second client refused by a device that has a state: not attached,
	 * so the clean-up a client does after a failed setup leaves the first
	 * client's share (and the device's references) alone.
	 */
	dev->priv_flags |= IFF_DISABLE_NETPOLL;
	KTEST_EXPECT_EQ(t, netpoll_setup(&np[1]), -ENOTSUPP);
	dev->priv_flags &= ~IFF_DISABLE_NETPOLL;
	KTEST_EXPECT(t, np[1].dev == nullptr);
	netpoll_cleanup(&np[1]);
	struct netpoll_info *shared = rcu_access_pointer(dev->npinfo);
	KTEST_ASSERT(t, shared);
	KTEST_EXPECT_EQ(t, atomic_read(&shared->refcnt), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&hook_cleanups), 0);

	KTEST_ASSERT(t, netpoll_setup(&np[1]) == 0);
	KTEST_EXPECT_EQ(t, atomic_read(&hook_setups), 2); /* the second client shares the state */
	netpoll_cleanup(&np[1]);
	KTEST_EXPECT_EQ(t, atomic_read(&hook_cleanups), 0);
	netpoll_cleanup(&np[0]);
	KTEST_EXPECT_EQ(t, atomic_read(&hook_cleanups), 1);
	KTEST_EXPECT(t, rcu_access_pointer(dev->npinfo) == nullptr);
	/* Opening and closing take the netpoll lock only while a state exists: none now. */
	{
		RtnlGuard g;
		dev_close(dev);
		dev_open(dev);
	}
	unregister_netdev(dev);
	free_netdev(dev);
}

/* The carrier wait is the boot parameter "netpoll.carrier_timeout". */
void carrier_timeout_parameter(struct ktest *t)
{
	const struct kernel_param *kp = nullptr;

	for (const struct kernel_param *p = __start___param; p < __stop___param; p++)
		if (strcmp(p->name, "netpoll.carrier_timeout") == 0)
			kp = p;
	KTEST_ASSERT(t, kp);
	const unsigned int saved = carrier_timeout;
	char val[8];
	strscpy(val, "9", sizeof(val));
	KTEST_EXPECT_EQ(t, kp->ops->set(val, kp), 0);
	KTEST_EXPECT_EQ(t, carrier_timeout, 9u);
	strscpy(val, "x", sizeof(val));
	KTEST_EXPECT(t, kp->ops->set(val, kp) < 0);
	KTEST_EXPECT_EQ(t, carrier_timeout, 9u);
	carrier_timeout = saved;
}

} // namespace

KTEST_SUITE(netpoll, KTEST_CASE(parse_table), KTEST_CASE(setup_and_frames), KTEST_CASE(stacked_device_hooks),
	    KTEST_CASE(carrier_timeout_parameter));
