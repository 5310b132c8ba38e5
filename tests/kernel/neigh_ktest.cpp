/*
 * Neighbour tables, driven through a table of the test's own (a made-up
 * protocol with four-byte keys in the otherwise unused third slot) on two
 * Ethernet-like test devices: creation, lookup and hash growth, the
 * reachability state machine under its timers, the pending queue, the
 * update rule, forced and periodic collection, device flushes, proxy
 * entries and their queue, the cached header, and the routing-netlink
 * messages through a kernel netlink socket.
 */
#include <varno/ktest.h>
#include <net/addrconf.h>
#include <net/dst.h>
#include "ktest_testnet.h"
#include <varno/neighbour.h>
#include <net/arp.h>
#include <net/ndisc.h>
#include <net/inet_sock.h>
#include <varno/etherdevice.h>
#include <varno/netdevice.h>
#include <varno/rtnetlink.h>
#include <varno/netlink.h>
#include <varno/net.h>
#include <varno/socket.h>
#include <varno/sock.h>
#include <varno/net_namespace.h>
#include <varno/err.h>
#include <varno/delay.h>
#include <varno/string.h>
#include <varno/slab.h>
#include <varno/workqueue.h>
#include <varno/percpu.h>
#include <varno/cpumask.h>
#include <uapi/varno/rtnetlink.h>
#include <uapi/varno/netlink.h>
#include "ktest_procfs.h"
#include "../../net/core/neighbour_internal.h"

namespace {

constexpr int TEST_FAMILY = 12;
constexpr u16 TEST_PROTO = 0x88b5;

/* ---- devices ---- */

atomic_t xmits;
u8 last_dest[ETH_ALEN];

netdev_tx_t nt_xmit(struct sk_buff *skb, struct net_device *)
{
	atomic_inc(&xmits);
	if (skb->len >= ETH_HLEN)
		memcpy(last_dest, skb->data, ETH_ALEN);
	dev_kfree_skb_any(skb);
	return NETDEV_TX_OK;
}

constinit const struct net_device_ops nt_ops = {
	.ndo_start_xmit = nt_xmit,
};

int hh_builds;

int nt_header_cache(const struct neighbour *neigh, struct hh_cache *hh, __be16 type)
{
	auto *eth = (struct ethhdr *)((u8 *)hh->hh_data + HH_DATA_OFF(ETH_HLEN));

	eth->h_proto = type;
	memcpy(eth->h_source, neigh->dev->dev_addr, ETH_ALEN);
	memcpy(eth->h_dest, neigh->ha, ETH_ALEN);
	hh->hh_len = ETH_HLEN;
	hh_builds++;
	return 0;
}

void nt_header_cache_update(struct hh_cache *hh, const struct net_device *, const unsigned char *haddr)
{
	memcpy((u8 *)hh->hh_data + HH_DATA_OFF(ETH_HLEN), haddr, ETH_ALEN);
}

constinit const struct header_ops nt_header_ops = {
	.create = eth_header,
	.parse = eth_header_parse,
	.cache = nt_header_cache,
	.cache_update = nt_header_cache_update,
};

void nt_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &nt_ops;
	dev->header_ops = &nt_header_ops;
}

/* ---- the test protocol ---- */

int solicits;
int error_reports;
int proxy_redos;

void nt_solicit(struct neighbour *, struct sk_buff *)
{
	solicits++;
}

void nt_error_report(struct neighbour *, struct sk_buff *skb)
{
	error_reports++;
	kfree_skb(skb);
}

constinit const struct neigh_ops nt_neigh_ops = {
	.family = TEST_FAMILY,
	.solicit = nt_solicit,
	.error_report = nt_error_report,
	.output = neigh_resolve_output,
	.connected_output = neigh_connected_output,
};

u32 nt_hash(const void *pkey, const struct net_device *dev, u32 *hash_rnd)
{
	u32 k;

	memcpy(&k, pkey, 4);
	return (k ^ (u32)dev->ifindex) * hash_rnd[0];
}

bool nt_key_eq(const struct neighbour *n, const void *pkey)
{
	return !memcmp(n->primary_key, pkey, 4);
}

int nt_constructor(struct neighbour *n)
{
	n->ops = &nt_neigh_ops;
	n->type = 1;
	n->output = n->ops->output;
	return 0;
}

void nt_proxy_redo(struct sk_buff *skb)
{
	proxy_redos++;
	kfree_skb(skb);
}

struct neigh_table nt_tbl;

/* Small parameters so that every timed path runs in a second or two. */
void nt_fill_table()
{
	memset(&nt_tbl, 0, sizeof(nt_tbl));
	nt_tbl.family = TEST_FAMILY;
	nt_tbl.key_len = 4;
	nt_tbl.protocol = eth_htons(TEST_PROTO);
	nt_tbl.hash = nt_hash;
	nt_tbl.key_eq = nt_key_eq;
	nt_tbl.constructor = nt_constructor;
	nt_tbl.proxy_redo = nt_proxy_redo;
	nt_tbl.id = "test_cache";
	nt_tbl.parms.tbl = &nt_tbl;
	nt_tbl.parms.reachable_time = 30 * HZ;
	int *d = nt_tbl.parms.data;
	d[NEIGH_VAR_MCAST_PROBES] = 3;
	d[NEIGH_VAR_UCAST_PROBES] = 3;
	d[NEIGH_VAR_RETRANS_TIME] = HZ / 10; /* below the half-second floor on purpose */
	d[NEIGH_VAR_BASE_REACHABLE_TIME] = 30 * HZ;
	d[NEIGH_VAR_DELAY_PROBE_TIME] = HZ / 10;
	d[NEIGH_VAR_GC_STALETIME] = 60 * HZ;
	d[NEIGH_VAR_QUEUE_LEN_BYTES] = 65536;
	d[NEIGH_VAR_PROXY_QLEN] = 64;
	d[NEIGH_VAR_ANYCAST_DELAY] = HZ;
	d[NEIGH_VAR_PROXY_DELAY] = HZ / 25;
	d[NEIGH_VAR_LOCKTIME] = HZ;
	nt_tbl.gc_interval = 30 * HZ;
	nt_tbl.gc_thresh1 = 128;
	nt_tbl.gc_thresh2 = 512;
	nt_tbl.gc_thresh3 = 1024;
}

/* The table registered in its slot and two running devices; all gone afterwards. */
class [[nodiscard]] Fixture {
public:
	Fixture()
	{
		nt_fill_table();
		neigh_table_init(NEIGH_DN_TABLE, &nt_tbl);
		for (int i = 0; i < 2; i++) {
			dev[i] = alloc_netdev(0, i ? "nt1" : "nt0", NET_NAME_USER, nt_setup);
			if (!dev[i] || register_netdev(dev[i])) {
				if (dev[i])
					free_netdev(dev[i]);
				dev[i] = nullptr;
				continue;
			}
			dev[i]->dev_addr[5] = (u8)(0x10 + i);
			RtnlGuard g;
			testnet_no_ipv6(dev[i]);
			dev_open(dev[i]);
		}
		atomic_set(&xmits, 0);
		solicits = error_reports = proxy_redos = hh_builds = 0;
	}
	~Fixture()
	{
		neigh_table_clear(NEIGH_DN_TABLE, &nt_tbl);
		for (auto *d : dev) {
			if (d) {
				unregister_netdev(d);
				free_netdev(d);
			}
		}
		rcu_barrier();
	}
	Fixture(const Fixture &) = delete;
	Fixture &operator=(const Fixture &) = delete;
	bool ok() const { return dev[0] && dev[1]; }
	struct net_device *dev[2] = {};
};

u32 key(u32 host) { return host; }

unsigned long stat_sum(size_t offset)
{
	unsigned long sum = 0;
	int cpu;

	for_each_possible_cpu(cpu)
		sum += *(unsigned long *)((char *)per_cpu_ptr(nt_tbl.stats, cpu) + offset);
	return sum;
}
#define STAT(field) stat_sum(offsetof(struct neigh_statistics, field))

struct sk_buff *packet(struct net_device *dev, unsigned int len = 100)
{
	struct sk_buff *skb = alloc_skb(len + 64, GFP_KERNEL);

	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	skb_reset_network_header(skb);
	skb_put(skb, len);
	skb->protocol = eth_htons(TEST_PROTO);
	skb->dev = dev;
	return skb;
}

/* Waits up to ms for the state to become want; the state seen last. */
u8 wait_state(struct neighbour *n, u8 want, unsigned int ms)
{
	for (unsigned int waited = 0; READ_ONCE(n->nud_state) != want && waited < ms; waited += 10)
		msleep(10);
	return READ_ONCE(n->nud_state);
}

/* Waits up to a second for the device to have sent want frames; the count seen last. */
int wait_xmits(int want)
{
	for (unsigned int waited = 0; atomic_read(&xmits) < want && waited < 1000; waited += 10)
		msleep(10);
	return atomic_read(&xmits);
}

const u8 mac_a[ETH_ALEN] = { 2, 0, 0, 0, 0, 0xa };
const u8 mac_b[ETH_ALEN] = { 2, 0, 0, 0, 0, 0xb };

/* ---- creation, lookup, hashing ---- */

void create_and_lookup(struct ktest *t)
{
	Fixture f;
	KTEST_ASSERT(t, f.ok());
	u32 k = key(0x0a000001);

	KTEST_EXPECT(t, neigh_lookup(&nt_tbl, &k, f.dev[0]) == nullptr);
	struct neighbour *n = neigh_create(&nt_tbl, &k, f.dev[0]);
	KTEST_ASSERT(t, !IS_ERR(n));
	KTEST_EXPECT_EQ(t, n->nud_state, NUD_NONE);
	KTEST_EXPECT_EQ(t, n->dead, 0);
	KTEST_EXPECT_EQ(t, atomic_read(&n->refcnt), 2); /* the table's and ours */
	KTEST_EXPECT(t, time_before(n->confirmed, jiffies - 59 * HZ));

	struct neighbour *again = neigh_create(&nt_tbl, &k, f.dev[0]);
	KTEST_EXPECT(t, again == n);
	struct neighbour *other = neigh_create(&nt_tbl, &k, f.dev[1]);
	KTEST_EXPECT(t, !IS_ERR(other) && other != n);
	KTEST_EXPECT_EQ(t, atomic_read(&nt_tbl.entries), 2);
	/* The losing allocation of the second create counts in allocs and destroys. */
	KTEST_EXPECT_EQ(t, STAT(allocs), 3);
	KTEST_EXPECT_EQ(t, STAT(destroys), 1);

	unsigned long lookups = STAT(lookups), hits = STAT(hits);
	struct neighbour *found = neigh_lookup(&nt_tbl, &k, f.dev[0]);
	KTEST_EXPECT(t, found == n);
	KTEST_EXPECT_EQ(t, STAT(lookups), lookups + 1);
	KTEST_EXPECT_EQ(t, STAT(hits), hits + 1);
	struct neighbour *any = neigh_lookup_nodev(&nt_tbl, &init_net, &k);
	KTEST_EXPECT(t, any == n || any == other);
	u32 missing = key(0x0a0000ff);
	KTEST_EXPECT(t, neigh_lookup_nodev(&nt_tbl, &init_net, &missing) == nullptr);

	struct neighbour *refs[] = { found, any, again, n, other };
	for (struct neighbour *x : refs)
		if (!IS_ERR_OR_NULL(x))
			neigh_release(x);
}

void hash_growth(struct ktest *t)
{
	Fixture f;
	KTEST_ASSERT(t, f.ok());
	struct neighbour *held[10];

	KTEST_EXPECT_EQ(t, nt_tbl.nht->hash_shift, 3);
	/* A failed growth keeps 8 buckets and still links the entry. */
	neigh_fail_hash_alloc = true;
	for (u32 i = 0; i < 9; i++) {
		u32 k = key(0x0a000100 + i);
		held[i] = neigh_create(&nt_tbl, &k, f.dev[0]);
	}
	neigh_fail_hash_alloc = false;
	KTEST_EXPECT_EQ(t, nt_tbl.nht->hash_shift, 3);
	u32 k8 = key(0x0a000108);
	struct neighbour *n8 = neigh_lookup(&nt_tbl, &k8, f.dev[0]);
	KTEST_EXPECT(t, n8 == held[8]);
	if (n8)
		neigh_release(n8);

	u32 k9 = key(0x0a000109);
	held[9] = neigh_create(&nt_tbl, &k9, f.dev[0]);
	KTEST_EXPECT_EQ(t, nt_tbl.nht->hash_shift, 4);
	/* Every entry is still found after the move. */
	for (u32 i = 0; i < 10; i++) {
		u32 k = key(0x0a000100 + i);
		struct neighbour *n = neigh_lookup(&nt_tbl, &k, f.dev[0]);
		KTEST_CASE_EQ(t, "after growth", n == held[i], 1);
		if (n)
			neigh_release(n);
	}
	KTEST_EXPECT(t, STAT(hash_grows) >= 2);
	for (auto *n : held)
		if (!IS_ERR_OR_NULL(n))
			neigh_release(n);
}

void reach_time_range(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, neigh_rand_reach_time(0), 0);
	for (int i = 0; i < 200; i++) {
		unsigned long v = neigh_rand_reach_time(7500);
		KTEST_EXPECT(t, v >= 3750 && v < 11250);
	}
}

/* ---- resolution and the state machine ---- */

void resolution_releases_queue(struct ktest *t)
{
	Fixture f;
	KTEST_ASSERT(t, f.ok());
	u32 k = key(0x0a000002);
	struct neighbour *n = neigh_create(&nt_tbl, &k, f.dev[0]);
	KTEST_ASSERT(t, !IS_ERR(n));

	/* Output through an unresolved entry queues the packet and probes at once. */
	KTEST_EXPECT_EQ(t, n->output(n, packet(f.dev[0])), 0);
	KTEST_EXPECT_EQ(t, n->output(n, packet(f.dev[0])), 0);
	KTEST_EXPECT_EQ(t, n->nud_state, NUD_INCOMPLETE);
	KTEST_EXPECT_EQ(t, solicits, 1);
	KTEST_EXPECT_EQ(t, skb_queue_len(&n->arp_queue), 2);
	KTEST_EXPECT_EQ(t, atomic_read(&xmits), 0);

	/* The answer arrives: both packets leave with the learnt address. */
	KTEST_EXPECT_EQ(t, neigh_update(n, mac_a, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE), 0);
	KTEST_EXPECT_EQ(t, n->nud_state, NUD_REACHABLE);
	KTEST_EXPECT_EQ(t, wait_xmits(2), 2);
	KTEST_EXPECT_EQ(t, skb_queue_len(&n->arp_queue), 0);
	KTEST_EXPECT_EQ(t, n->arp_queue_len_bytes, 0);
	KTEST_EXPECT(t, n->output == neigh_connected_output);
	KTEST_EXPECT(t, !memcmp(last_dest, mac_a, ETH_ALEN));
	neigh_release(n);
}

void resolution_fails(struct ktest *t)
{
	Fixture f;
	KTEST_ASSERT(t, f.ok());
	u32 k = key(0x0a000003);
	struct neighbour *n = neigh_create(&nt_tbl, &k, f.dev[0]);
	KTEST_ASSERT(t, !IS_ERR(n));

	unsigned long start = jiffies;
	n->output(n, packet(f.dev[0]));
	/* The unicast allowance counts as spent: 3 broadcast probes, at least half a second apart. */
	KTEST_EXPECT_EQ(t, wait_state(n, NUD_FAILED, 4000), NUD_FAILED);
	KTEST_EXPECT(t, time_after_eq(jiffies, start + 3 * (HZ / 2)));
	KTEST_EXPECT_EQ(t, solicits, 3);
	KTEST_EXPECT_EQ(t, error_reports, 1);
	KTEST_EXPECT_EQ(t, STAT(res_failed), 1);
	KTEST_EXPECT_EQ(t, skb_queue_len(&n->arp_queue), 0);

	/* The next packet through the failed entry starts a new round. */
	n->output(n, packet(f.dev[0]));
	KTEST_EXPECT_EQ(t, n->nud_state, NUD_INCOMPLETE);
	KTEST_EXPECT_EQ(t, solicits, 4);
	neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_ADMIN | NEIGH_UPDATE_F_OVERRIDE);
	KTEST_EXPECT_EQ(t, error_reports, 2);
	neigh_release(n);
}

void no_probes_fails_at_once(struct ktest *t)
{
	Fixture f;
	KTEST_ASSERT(t, f.ok());
	NEIGH_VAR(&nt_tbl.parms, MCAST_PROBES) = 0;
	NEIGH_VAR(&nt_tbl.parms, APP_PROBES) = 0;
	u32 k = key(0x0a000004);
	struct neighbour *n = neigh_create(&nt_tbl, &k, f.dev[0]);
	KTEST_ASSERT(t, !IS_ERR(n));

	KTEST_EXPECT_EQ(t, __neigh_event_send(n, packet(f.dev[0])), 1);
	KTEST_EXPECT_EQ(t, n->nud_state, NUD_FAILED);
	KTEST_EXPECT_EQ(t, solicits, 0);
	KTEST_EXPECT_EQ(t, skb_queue_len(&n->arp_queue), 0);
	neigh_release(n);
}

void reachable_stale_delay_probe_failed(struct ktest *t)
{
	Fixture f;
	KTEST_ASSERT(t, f.ok());
	u32 k = key(0x0a000005);
	struct neighbour *n = neigh_create(&nt_tbl, &k, f.dev[0]);
	KTEST_ASSERT(t, !IS_ERR(n));

	n->parms->reachable_time = HZ / 10;
	neigh_update(n, mac_a, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE);
	/* Not used since: the lapsed confirmation makes it STALE, and STALE has no timer. */
	WRITE_ONCE(n->used, jiffies - 10 * HZ);
	KTEST_EXPECT_EQ(t, wait_state(n, NUD_STALE, 2000), NUD_STALE);
	KTEST_EXPECT(t, !timer_pending(&n->timer));
	KTEST_EXPECT(t, n->output == neigh_resolve_output);

	/* Used while stale: the packet goes out on the stale address and a delay starts. */
	int before = atomic_read(&xmits);
	KTEST_EXPECT_EQ(t, n->output(n, packet(f.dev[0])), 0);
	KTEST_EXPECT_EQ(t, n->nud_state, NUD_DELAY);
	KTEST_EXPECT_EQ(t, wait_xmits(before + 1), before + 1);

	/* No confirmation: unicast probes, then failure. */
	KTEST_EXPECT_EQ(t, wait_state(n, NUD_PROBE, 2000), NUD_PROBE);
	KTEST_EXPECT_EQ(t, wait_state(n, NUD_FAILED, 4000), NUD_FAILED);
	KTEST_EXPECT_EQ(t, solicits, 3);
	neigh_release(n);
}

void delay_confirmed_back_to_reachable(struct ktest *t)
{
	Fixture f;
	KTEST_ASSERT(t, f.ok());
	u32 k = key(0x0a000006);
	struct neighbour *n = neigh_create(&nt_tbl, &k, f.dev[0]);
	KTEST_ASSERT(t, !IS_ERR(n));

	NEIGH_VAR(n->parms, DELAY_PROBE_TIME) = HZ;
	neigh_update(n, mac_a, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
	KTEST_EXPECT_EQ(t, n->nud_state, NUD_STALE);
	n->output(n, packet(f.dev[0]));
	KTEST_EXPECT_EQ(t, n->nud_state, NUD_DELAY);
	msleep(400);
	WRITE_ONCE(n->confirmed, jiffies); /* an upper layer confirms while the delay runs */
	KTEST_EXPECT_EQ(t, wait_state(n, NUD_REACHABLE, 3000), NUD_REACHABLE);
	KTEST_EXPECT(t, n->output == neigh_connected_output);
	KTEST_EXPECT_EQ(t, solicits, 0);
	neigh_update(n, nullptr, NUD_NONE, NEIGH_UPDATE_F_ADMIN);
	neigh_release(n);
}

void pending_queue_limit(struct ktest *t)
{
	Fixture f;
	KTEST_ASSERT(t, f.ok());
	u32 k = key(0x0a000007);
	struct neighbour *n = neigh_create(&nt_tbl, &k, f.dev[0]);
	KTEST_ASSERT(t, !IS_ERR(n));

	struct sk_buff *probe = packet(f.dev[0]);
	KTEST_ASSERT(t, probe);
	unsigned int ts = probe->truesize;
	kfree_skb(probe);
	NEIGH_VAR(n->parms, QUEUE_LEN_BYTES) = (int)(3 * ts);

	for (int i = 0; i < 5; i++)
		n->output(n, packet(f.dev[0]));
	KTEST_EXPECT_EQ(t, skb_queue_len(&n->arp_queue), 3);
	KTEST_EXPECT_EQ(t, n->arp_queue_len_bytes, 3 * ts);
	KTEST_EXPECT_EQ(t, STAT(unres_discards), 2);

	/* A packet larger than the whole limit empties the queue and is itself kept. */
	struct sk_buff *big = packet(f.dev[0], 4 * ts);
	KTEST_ASSERT(t, big);
	n->output(n, big);
	KTEST_EXPECT_EQ(t, skb_queue_len(&n->arp_queue), 1);
	KTEST_EXPECT(t, skb_peek_tail(&n->arp_queue) == big);
	KTEST_EXPECT_EQ(t, STAT(unres_discards), 5);
	neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_ADMIN);
	neigh_release(n);
}

/*
 * A queued packet may wait for resolution long after its sender left the
 * read section it borrowed the route in: the queue holds the route with a
 * reference of its own, so the route outlives its last other holder.
 */
void pending_packet_holds_its_route(struct ktest *t)
{
	Fixture f;
	KTEST_ASSERT(t, f.ok());
	CountedRoutes routes("ktest_neigh_dst");
	KTEST_ASSERT(t, routes.ok());

	u32 k = key(0x0a000009);
	struct neighbour *n = neigh_create(&nt_tbl, &k, f.dev[0]);
	KTEST_EXPECT(t, !IS_ERR(n));
	struct dst_entry *dst = routes.alloc(f.dev[0]);
	struct sk_buff *skb = packet(f.dev[0]);
	if (!IS_ERR(n) && dst && skb) {
		rcu_read_lock();
		skb_dst_set_noref(skb, dst);
		n->output(n, skb);
		rcu_read_unlock();
		KTEST_EXPECT_EQ(t, skb_queue_len(&n->arp_queue), 1);

		/* The sender's own reference goes: the queued packet keeps the route. */
		dst_release(dst);
		KTEST_EXPECT_EQ(t, routes.destroyed(), 0);

		/* Resolution fails, the packet is dropped and the route with it. */
		neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_ADMIN);
		KTEST_EXPECT_EQ(t, skb_queue_len(&n->arp_queue), 0);
		KTEST_EXPECT_EQ(t, routes.destroyed(), 1);
	} else {
		kfree_skb(skb);
		if (dst)
			dst_release(dst);
	}
	if (!IS_ERR(n))
		neigh_release(n);
}

/*
 * A borrowed route whose last reference went while the sender still used
 * it is on its way to being freed: the queued packet must not count it
 * back to life, it goes without a route instead.
 */
void pending_packet_drops_a_dying_route(struct ktest *t)
{
	Fixture f;
	KTEST_ASSERT(t, f.ok());
	CountedRoutes routes("ktest_neigh_ddst");
	KTEST_ASSERT(t, routes.ok());

	u32 k = key(0x0a00000a);
	struct neighbour *n = neigh_create(&nt_tbl, &k, f.dev[0]);
	struct dst_entry *dst = routes.alloc(f.dev[0]);
	struct sk_buff *skb = packet(f.dev[0]);
	if (IS_ERR(n) || !dst || !skb) {
		kfree_skb(skb);
		if (dst)
			dst_release(dst);
		if (!IS_ERR(n))
			neigh_release(n);
	}
	KTEST_ASSERT(t, !IS_ERR(n) && dst && skb);

	rcu_read_lock();
	skb_dst_set_noref(skb, dst);
	dst_release(dst); /* the lender lets go: the route is freed after this section */
	n->output(n, skb);
	rcu_read_unlock();
	KTEST_EXPECT_EQ(t, routes.destroyed(), 1);
	struct sk_buff *queued = skb_peek(&n->arp_queue);
	KTEST_EXPECT(t, queued != nullptr);
	if (queued) {
		KTEST_EXPECT(t, skb_dst(queued) == nullptr);
		queued->_skb_refdst = 0; /* freed already: never released again */
	}
	neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_ADMIN);
	KTEST_EXPECT_EQ(t, skb_queue_len(&n->arp_queue), 0);
	neigh_release(n);
}

/* ---- the update rule ---- */

struct UpdateCase {
	const char *name;
	u8 start_state;       /* set administratively with mac_a first (NONE: left new) */
	const u8 *lladdr;
	u8 new_state;
	u32 flags;
	int err;
	u8 end_state;
	const u8 *end_addr;   /* null: not checked */
	bool notified;
};

const UpdateCase update_cases[] = {
	{ "permanent, not admin", NUD_PERMANENT, mac_b, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE, -EPERM, NUD_PERMANENT, mac_a, false },
	{ "permanent, admin", NUD_PERMANENT, mac_b, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0, NUD_REACHABLE, mac_b, true },
	{ "noarp, not admin", NUD_NOARP, mac_b, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE, -EPERM, NUD_NOARP, mac_a, false },
	{ "new addr, no override", NUD_REACHABLE, mac_b, NUD_REACHABLE, 0, 0, NUD_REACHABLE, mac_a, false },
	{ "new addr, weak override", NUD_REACHABLE, mac_b, NUD_REACHABLE, NEIGH_UPDATE_F_WEAK_OVERRIDE, 0, NUD_STALE, mac_a, true },
	{ "new addr, override", NUD_REACHABLE, mac_b, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE, 0, NUD_REACHABLE, mac_b, true },
	{ "same addr, stale, not admin", NUD_REACHABLE, mac_a, NUD_STALE, 0, 0, NUD_REACHABLE, mac_a, false },
	{ "same addr, stale, admin", NUD_REACHABLE, mac_a, NUD_STALE, NEIGH_UPDATE_F_ADMIN, 0, NUD_STALE, mac_a, true },
	{ "no address known", NUD_NONE, nullptr, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE, -EINVAL, NUD_NONE, nullptr, false },
	{ "no address given, known", NUD_STALE, nullptr, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE, 0, NUD_REACHABLE, mac_a, true },
	{ "valid to none", NUD_REACHABLE, nullptr, NUD_NONE, NEIGH_UPDATE_F_ADMIN, 0, NUD_NONE, nullptr, true },
};

int netevents;

int count_netevent(struct notifier_block *, unsigned long event, void *)
{
	if (event == NETEVENT_NEIGH_UPDATE)
		netevents++;
	return 0;
}

void update_rule(struct ktest *t)
{
	Fixture f;
	KTEST_ASSERT(t, f.ok());
	struct notifier_block nb = {};
	nb.notifier_call = count_netevent;
	register_netevent_notifier(&nb);

	u32 i = 0;
	for (const UpdateCase &c : update_cases) {
		u32 k = key(0x0a000200 + i++);
		struct neighbour *n = neigh_create(&nt_tbl, &k, f.dev[0]);
		KTEST_ASSERT(t, !IS_ERR(n));
		if (c.start_state != NUD_NONE)
			neigh_update(n, mac_a, c.start_state, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
		unsigned long updated = n->updated;
		netevents = 0;
		msleep(8);
		KTEST_CASE_EQ(t, c.name, neigh_update(n, c.lladdr, c.new_state, c.flags), c.err);
		KTEST_CASE_EQ(t, c.name, n->nud_state, c.end_state);
		if (c.end_addr)
			KTEST_CASE_EQ(t, c.name, memcmp(n->ha, c.end_addr, ETH_ALEN), 0);
		KTEST_CASE_EQ(t, c.name, netevents > 0, c.notified);
		/* Every accepted update to a known state refreshes the time, also one that changes nothing. */
		if (!c.err && (c.new_state & NUD_VALID))
			KTEST_CASE_EQ(t, c.name, n->updated != updated, 1);
		neigh_update(n, nullptr, NUD_NONE, NEIGH_UPDATE_F_ADMIN);
		neigh_release(n);
	}

	/* The router flag changes only when the update may change it. */
	u32 k = key(0x0a0002ff);
	struct neighbour *n = neigh_create(&nt_tbl, &k, f.dev[0]);
	KTEST_ASSERT(t, !IS_ERR(n));
	neigh_update(n, mac_a, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ISROUTER);
	KTEST_EXPECT_EQ(t, n->flags & NTF_ROUTER, 0);
	neigh_update(n, mac_a, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE_ISROUTER | NEIGH_UPDATE_F_ISROUTER);
	KTEST_EXPECT_EQ(t, n->flags & NTF_ROUTER, NTF_ROUTER);
	neigh_update(n, mac_a, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE_ISROUTER);
	KTEST_EXPECT_EQ(t, n->flags & NTF_ROUTER, 0);
	neigh_release(n);
	unregister_netevent_notifier(&nb);
}

/* ---- collection ---- */

void forced_collection(struct ktest *t)
{
	Fixture f;
	KTEST_ASSERT(t, f.ok());
	nt_tbl.gc_thresh2 = 4;
	nt_tbl.gc_thresh3 = 6;
	struct neighbour *held[6] = {};

	for (u32 i = 0; i < 6; i++) {
		u32 k = key(0x0a000300 + i);
		held[i] = neigh_create(&nt_tbl, &k, f.dev[0]);
		KTEST_ASSERT(t, !IS_ERR(held[i]));
	}
	neigh_update(held[0], mac_a, NUD_PERMANENT, NEIGH_UPDATE_F_ADMIN);
	neigh_update(held[1], mac_a, NUD_STALE, NEIGH_UPDATE_F_ADMIN);

	/* Full, and every entry referenced elsewhere: no room. */
	u32 k = key(0x0a0003ff);
	unsigned long fulls = STAT(table_fulls);
	struct neighbour *n = neigh_create(&nt_tbl, &k, f.dev[0]);
	KTEST_EXPECT(t, IS_ERR(n) && PTR_ERR(n) == -ENOBUFS);
	KTEST_EXPECT_EQ(t, STAT(table_fulls), fulls + 1);
	KTEST_EXPECT_EQ(t, atomic_read(&nt_tbl.entries), 6);

	/* Let go: every unreferenced entry but the permanent one goes, whatever its state or age. */
	for (int i = 0; i < 6; i++)
		neigh_release(held[i]);
	n = neigh_create(&nt_tbl, &k, f.dev[0]);
	KTEST_ASSERT(t, !IS_ERR(n));
	KTEST_EXPECT_EQ(t, atomic_read(&nt_tbl.entries), 2);
	u32 k0 = key(0x0a000300), k1 = key(0x0a000301);
	struct neighbour *perm = neigh_lookup(&nt_tbl, &k0, f.dev[0]);
	KTEST_EXPECT(t, perm != nullptr);
	KTEST_EXPECT(t, neigh_lookup(&nt_tbl, &k1, f.dev[0]) == nullptr);
	if (perm)
		neigh_release(perm);

	/* Between thresh2 and thresh3 a forced pass runs at most once per 5 s; creation succeeds anyway. */
	unsigned long runs = STAT(forced_gc_runs);
	struct neighbour *more[3];
	for (u32 i = 0; i < 3; i++) {
		u32 kk = key(0x0a000310 + i);
		more[i] = neigh_create(&nt_tbl, &kk, f.dev[0]);
		KTEST_EXPECT(t, !IS_ERR(more[i]));
	}
	KTEST_EXPECT_EQ(t, STAT(forced_gc_runs), runs);
	for (auto *m : more)
		if (!IS_ERR(m))
			neigh_release(m);
	neigh_release(n);
}

/*
 * A full table makes room also from entries that only their own timer
 * holds (a reachable entry nobody uses, a resolution nobody waits on):
 * the timer is stopped and the entry goes like any other unreferenced one.
 * The early pass between the two upper thresholds leaves them alone.
 */
void forced_collection_takes_entries_only_their_timer_holds(struct ktest *t)
{
	Fixture f;
	KTEST_ASSERT(t, f.ok());
	nt_tbl.gc_thresh2 = 3;
	nt_tbl.gc_thresh3 = 3;
	/* No timer fires during the case, however slow the machine. */
	NEIGH_VAR(&nt_tbl.parms, RETRANS_TIME) = 100 * HZ;
	NEIGH_VAR(&nt_tbl.parms, DELAY_PROBE_TIME) = 100 * HZ;
	const u8 states[] = { NUD_REACHABLE, NUD_INCOMPLETE, NUD_DELAY };
	u32 keys[3];

	for (u32 i = 0; i < 3; i++) {
		keys[i] = key(0x0a000500 + i);
		struct neighbour *n = neigh_create(&nt_tbl, &keys[i], f.dev[0]);
		KTEST_ASSERT(t, !IS_ERR(n));
		if (states[i] == NUD_INCOMPLETE) {
			n->output(n, packet(f.dev[0]));
		} else {
			neigh_update(n, mac_a, NUD_REACHABLE, NEIGH_UPDATE_F_ADMIN);
			if (states[i] == NUD_DELAY) {
				neigh_update(n, mac_a, NUD_STALE, NEIGH_UPDATE_F_ADMIN);
				neigh_event_send(n, nullptr);
			}
		}
		KTEST_CASE_EQ(t, "state", n->nud_state, states[i]);
		KTEST_EXPECT(t, timer_pending(&n->timer));
		neigh_release(n);
	}
	nt_tbl.gc_thresh3 = 4;
	nt_tbl.last_flush = jiffies - 10 * HZ;
	unsigned long runs = STAT(forced_gc_runs);
	u32 k2 = key(0x0a0005fe);
	struct neighbour *early = neigh_create(&nt_tbl, &k2, f.dev[0]);
	KTEST_EXPECT(t, !IS_ERR(early));
	KTEST_EXPECT_EQ(t, STAT(forced_gc_runs), runs + 1);
	KTEST_EXPECT_EQ(t, atomic_read(&nt_tbl.entries), 4);
	if (!IS_ERR(early))
		neigh_release(early);

	nt_tbl.gc_thresh3 = 3;
	u32 k = key(0x0a0005ff);
	unsigned long fulls = STAT(table_fulls);
	struct neighbour *n = neigh_create(&nt_tbl, &k, f.dev[0]);
	KTEST_EXPECT(t, !IS_ERR(n));
	KTEST_EXPECT_EQ(t, STAT(table_fulls), fulls);
	KTEST_EXPECT_EQ(t, atomic_read(&nt_tbl.entries), IS_ERR(n) ? 3 : 1);
	for (u32 i = 0; i < 3; i++) {
		struct neighbour *old = neigh_lookup(&nt_tbl, &keys[i], f.dev[0]);
		KTEST_CASE_EQ(t, "old entry gone", old == nullptr, true);
		if (old)
			neigh_release(old);
	}
	if (!IS_ERR(n))
		neigh_release(n);
}

void run_periodic_pass()
{
	mod_delayed_work(system_power_efficient_wq, &nt_tbl.gc_work, 0);
	flush_delayed_work(&nt_tbl.gc_work);
}

void periodic_collection(struct ktest *t)
{
	Fixture f;
	KTEST_ASSERT(t, f.ok());
	struct { u8 state; bool stale_use; bool hold; bool removed; } cases[] = {
		{ NUD_FAILED, false, false, true },
		{ NUD_STALE, true, false, true },
		{ NUD_STALE, false, false, false },
		{ NUD_REACHABLE, true, false, false },
		{ NUD_PERMANENT, true, false, false },
		{ NUD_FAILED, false, true, false },
	};
	struct neighbour *ns[ARRAY_SIZE(cases)];
	for (u32 i = 0; i < ARRAY_SIZE(cases); i++) {
		u32 k = key(0x0a000400 + i);
		ns[i] = neigh_create(&nt_tbl, &k, f.dev[0]);
		KTEST_ASSERT(t, !IS_ERR(ns[i]));
		if (cases[i].state == NUD_FAILED)
			ns[i]->nud_state = NUD_FAILED;
		else
			neigh_update(ns[i], mac_a, cases[i].state, NEIGH_UPDATE_F_ADMIN);
		if (cases[i].stale_use)
			ns[i]->used = ns[i]->confirmed = jiffies - 61 * HZ;
	}
	/* Below gc_thresh1 nothing goes, failed entries included. */
	nt_tbl.gc_thresh1 = 100;
	for (u32 i = 0; i < ARRAY_SIZE(cases); i++)
		if (!cases[i].hold)
			neigh_release(ns[i]);
	run_periodic_pass();
	KTEST_EXPECT_EQ(t, atomic_read(&nt_tbl.entries), (int)ARRAY_SIZE(cases));

	nt_tbl.gc_thresh1 = 1;
	unsigned long runs = STAT(periodic_gc_runs);
	run_periodic_pass();
	KTEST_EXPECT(t, STAT(periodic_gc_runs) > runs);
	for (u32 i = 0; i < ARRAY_SIZE(cases); i++) {
		u32 k = key(0x0a000400 + i);
		struct neighbour *n = neigh_lookup(&nt_tbl, &k, f.dev[0]);
		KTEST_CASE_EQ(t, "periodic", n == nullptr, cases[i].removed);
		if (n)
			neigh_release(n);
	}
	ns[5]->nud_state = NUD_NONE;
	neigh_release(ns[5]);
}

/* ---- device flushes ---- */

void flush_on_device_down(struct ktest *t)
{
	Fixture f;
	KTEST_ASSERT(t, f.ok());
	u32 k1 = key(0x0a000501), k2 = key(0x0a000502), k3 = key(0x0a000503), pk = key(0x0a0005ff);
	struct neighbour *kept = neigh_create(&nt_tbl, &k1, f.dev[0]);
	struct neighbour *loose = neigh_create(&nt_tbl, &k2, f.dev[0]);
	struct neighbour *other = neigh_create(&nt_tbl, &k3, f.dev[1]);
	KTEST_ASSERT(t, !IS_ERR(kept) && !IS_ERR(loose) && !IS_ERR(other));
	neigh_update(kept, mac_a, NUD_REACHABLE, NEIGH_UPDATE_F_ADMIN);
	neigh_release(loose);
	{
		RtnlGuard g;
		KTEST_EXPECT(t, pneigh_lookup(&nt_tbl, &init_net, &pk, f.dev[0], 1) != nullptr);
	}

	/* An address change flushes entries but leaves proxy entries alone. */
	neigh_changeaddr(&nt_tbl, f.dev[1]);
	KTEST_EXPECT_EQ(t, other->dead, 1);
	KTEST_EXPECT(t, __pneigh_lookup(&nt_tbl, &init_net, &pk, f.dev[0]) != nullptr);

	KTEST_EXPECT_EQ(t, neigh_ifdown(&nt_tbl, f.dev[0]), 0);
	KTEST_EXPECT(t, neigh_lookup(&nt_tbl, &k1, f.dev[0]) == nullptr);
	KTEST_EXPECT(t, neigh_lookup(&nt_tbl, &k2, f.dev[0]) == nullptr);
	KTEST_EXPECT(t, __pneigh_lookup(&nt_tbl, &init_net, &pk, f.dev[0]) == nullptr);
	/* Still referenced: harmless, not freed. */
	KTEST_EXPECT_EQ(t, kept->dead, 1);
	KTEST_EXPECT_EQ(t, kept->nud_state, NUD_NOARP);
	KTEST_EXPECT_EQ(t, other->nud_state, NUD_NONE);
	KTEST_EXPECT(t, !timer_pending(&kept->timer));
	int before = atomic_read(&xmits);
	KTEST_EXPECT_EQ(t, kept->output(kept, packet(f.dev[0])), -ENETDOWN);
	KTEST_EXPECT_EQ(t, atomic_read(&xmits), before);
	KTEST_EXPECT_EQ(t, atomic_read(&nt_tbl.entries), 2);
	neigh_release(kept);
	neigh_release(other);
	KTEST_EXPECT_EQ(t, atomic_read(&nt_tbl.entries), 0);
}

/* ---- proxy entries and the proxy queue ---- */

void proxy_entries(struct ktest *t)
{
	Fixture f;
	KTEST_ASSERT(t, f.ok());
	u32 ka = key(0x0a000601), kb = key(0x0a000602);
	struct pneigh_entry *any, *one;
	{
		RtnlGuard g;
		any = pneigh_lookup(&nt_tbl, &init_net, &ka, nullptr, 1);
		one = pneigh_lookup(&nt_tbl, &init_net, &kb, f.dev[0], 1);
	}
	KTEST_ASSERT(t, any && one);
	KTEST_EXPECT_EQ(t, any->flags, 0);
	/* An entry without device matches every device; one with a device only its own. */
	KTEST_EXPECT(t, pneigh_lookup(&nt_tbl, &init_net, &ka, f.dev[1], 0) == any);
	KTEST_EXPECT(t, pneigh_lookup(&nt_tbl, &init_net, &kb, f.dev[1], 0) == nullptr);
	KTEST_EXPECT_EQ(t, pneigh_delete(&nt_tbl, &init_net, &ka, f.dev[0]), -ENOENT);
	KTEST_EXPECT_EQ(t, pneigh_delete(&nt_tbl, &init_net, &ka, nullptr), 0);
	KTEST_EXPECT(t, pneigh_lookup(&nt_tbl, &init_net, &ka, f.dev[1], 0) == nullptr);
	KTEST_EXPECT_EQ(t, pneigh_delete(&nt_tbl, &init_net, &kb, f.dev[0]), 0);
}

void proxy_queue(struct ktest *t)
{
	Fixture f;
	KTEST_ASSERT(t, f.ok());
	struct neigh_parms *p = &nt_tbl.parms;

	/*
	 * At most PROXY_QLEN + 1 packets wait. Delays of up to 2^30 ticks keep
	 * the timer from taking one before the fourth comes (it would make room
	 * for it), however slow the machine.
	 */
	NEIGH_VAR(p, PROXY_QLEN) = 2;
	NEIGH_VAR(p, PROXY_DELAY) = 1 << 30;
	for (int i = 0; i < 4; i++)
		pneigh_enqueue(&nt_tbl, p, packet(f.dev[0]));
	KTEST_EXPECT_EQ(t, skb_queue_len(&nt_tbl.proxy_queue), 3);
	KTEST_EXPECT(t, timer_pending(&nt_tbl.proxy_timer));
	/* A device going down drops what waits for it. */
	neigh_ifdown(&nt_tbl, f.dev[0]);
	KTEST_EXPECT_EQ(t, skb_queue_len(&nt_tbl.proxy_queue), 0);
	KTEST_EXPECT_EQ(t, proxy_redos, 0);

	/* The timer, due within the delay, hands each packet back. */
	NEIGH_VAR(p, PROXY_QLEN) = 64;
	NEIGH_VAR(p, PROXY_DELAY) = HZ / 5;
	for (int i = 0; i < 3; i++)
		pneigh_enqueue(&nt_tbl, p, packet(f.dev[0]));
	{
		spin_lock_bh(&nt_tbl.proxy_queue.lock);
		const bool waiting = skb_queue_len(&nt_tbl.proxy_queue) != 0;
		const bool pending = timer_pending(&nt_tbl.proxy_timer);
		const unsigned long expires = nt_tbl.proxy_timer.expires;
		spin_unlock_bh(&nt_tbl.proxy_queue.lock);
		/* Some may be handed back already on a loaded machine; the rest wait for the timer. */
		KTEST_EXPECT(t, !waiting || (pending && time_before_eq(expires, jiffies + HZ / 5)));
	}
	for (unsigned int waited = 0; proxy_redos < 3 && waited < 2000; waited += 10)
		msleep(10);
	KTEST_EXPECT_EQ(t, proxy_redos, 3);
	KTEST_EXPECT_EQ(t, skb_queue_len(&nt_tbl.proxy_queue), 0);

	/*
	 * A delay cleared after the caller found it set (a settings write racing
	 * a proxied request) queues for no wait; it divided by zero.
	 */
	NEIGH_VAR(p, PROXY_DELAY) = 0;
	pneigh_enqueue(&nt_tbl, p, packet(f.dev[0]));
	for (unsigned int waited = 0; proxy_redos < 4 && waited < 2000; waited += 10)
		msleep(10);
	KTEST_EXPECT_EQ(t, proxy_redos, 4);
	KTEST_EXPECT_EQ(t, skb_queue_len(&nt_tbl.proxy_queue), 0);
}

/*
 * A packet waiting on the proxy queue lets go of its route: the route may
 * be gone by the time the packet is handed back, and the re-processing
 * gives it a fresh one.
 */
void proxy_queue_drops_the_route(struct ktest *t)
{
	Fixture f;
	KTEST_ASSERT(t, f.ok());
	CountedRoutes routes("ktest_neigh_pdst");
	KTEST_ASSERT(t, routes.ok());
	struct neigh_parms *p = &nt_tbl.parms;

	NEIGH_VAR(p, PROXY_DELAY) = 1 << 30;
	struct dst_entry *dst = routes.alloc(f.dev[0]);
	struct sk_buff *skb = packet(f.dev[0]);
	if (!dst || !skb) {
		kfree_skb(skb);
		if (dst)
			dst_release(dst);
	}
	KTEST_ASSERT(t, dst && skb);
	skb_dst_set(skb, dst);
	pneigh_enqueue(&nt_tbl, p, skb);
	KTEST_EXPECT_EQ(t, skb_queue_len(&nt_tbl.proxy_queue), 1);
	KTEST_EXPECT_EQ(t, routes.destroyed(), 1);
	neigh_ifdown(&nt_tbl, f.dev[0]);
	KTEST_EXPECT_EQ(t, skb_queue_len(&nt_tbl.proxy_queue), 0);
	KTEST_EXPECT_EQ(t, routes.destroyed(), 1);
}

/* ---- cached header and neigh_xmit ---- */

void cached_header(struct ktest *t)
{
	Fixture f;
	KTEST_ASSERT(t, f.ok());
	u32 k = key(0x0a000701);
	struct neighbour *n = neigh_create(&nt_tbl, &k, f.dev[0]);
	KTEST_ASSERT(t, !IS_ERR(n));
	neigh_update(n, mac_a, NUD_STALE, NEIGH_UPDATE_F_ADMIN);

	KTEST_EXPECT_EQ(t, n->hh.hh_len, 0);
	neigh_resolve_output(n, packet(f.dev[0]));
	neigh_resolve_output(n, packet(f.dev[0]));
	KTEST_EXPECT_EQ(t, n->hh.hh_len, ETH_HLEN);
	KTEST_EXPECT_EQ(t, hh_builds, 1);
	const u8 *cached = (const u8 *)n->hh.hh_data + HH_DATA_OFF(ETH_HLEN);
	KTEST_EXPECT_EQ(t, memcmp(cached, mac_a, ETH_ALEN), 0);

	/* A new address rewrites the cached destination. */
	neigh_update(n, mac_b, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
	KTEST_EXPECT_EQ(t, memcmp(cached, mac_b, ETH_ALEN), 0);
	KTEST_EXPECT_EQ(t, hh_builds, 1);
	neigh_update(n, nullptr, NUD_NONE, NEIGH_UPDATE_F_ADMIN);
	neigh_release(n);

	/* The link pseudo-table needs no table. */
	int before = atomic_read(&xmits);
	KTEST_EXPECT_EQ(t, neigh_xmit(NEIGH_LINK_TABLE, f.dev[0], mac_b, packet(f.dev[0])), 0);
	KTEST_EXPECT_EQ(t, wait_xmits(before + 1), before + 1);
	KTEST_EXPECT_EQ(t, memcmp(last_dest, mac_b, ETH_ALEN), 0);
	/* The neighbour-discovery slot is IPv6's table: a packet for a new address waits while it resolves. */
	u8 k6[16] = { 0xfe, 0x80 };
	k6[15] = 7;
	KTEST_EXPECT_EQ(t, neigh_xmit(NEIGH_ND_TABLE, f.dev[0], k6, packet(f.dev[0])), 0);
	struct neighbour *nd = neigh_lookup(neigh_tables[NEIGH_ND_TABLE], k6, f.dev[0]);
	KTEST_ASSERT(t, nd);
	KTEST_EXPECT_EQ(t, nd->nud_state, NUD_INCOMPLETE);
	KTEST_EXPECT_EQ(t, skb_queue_len(&nd->arp_queue), 1U);
	neigh_release(nd);
	/* Through the test table: the entry is created without a reference and resolution starts. */
	u32 k2 = key(0x0a000702);
	KTEST_EXPECT_EQ(t, neigh_xmit(NEIGH_DN_TABLE, f.dev[0], &k2, packet(f.dev[0])), 0);
	struct neighbour *made = neigh_lookup(&nt_tbl, &k2, f.dev[0]);
	KTEST_ASSERT(t, made);
	KTEST_EXPECT_EQ(t, made->nud_state, NUD_INCOMPLETE);
	KTEST_EXPECT_EQ(t, atomic_read(&made->refcnt), 3); /* table, timer, ours */
	neigh_update(made, nullptr, NUD_FAILED, NEIGH_UPDATE_F_ADMIN);
	neigh_release(made);
}

/* ---- routing-netlink messages ---- */

class [[nodiscard]] RtnlSock {
public:
	RtnlSock()
	{
		if (sock_create_kern(&init_net, PF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &sock_))
			sock_ = nullptr;
	}
	~RtnlSock()
	{
		if (sock_)
			sock_release(sock_);
	}
	RtnlSock(const RtnlSock &) = delete;
	RtnlSock &operator=(const RtnlSock &) = delete;
	bool ok() const { return sock_ != nullptr; }

	int send(const void *buf, size_t len)
	{
		struct sockaddr_nl a = { AF_NETLINK, 0, 0, 0 };
		struct msghdr msg = {};
		struct kvec v = { const_cast<void *>(buf), len };
		msg.msg_name = &a;
		msg.msg_namelen = sizeof(a);
		return kernel_sendmsg(sock_, &msg, &v, 1, len);
	}
	int recv(void *buf, size_t len)
	{
		struct msghdr msg = {};
		struct kvec v = { buf, len };
		return kernel_recvmsg(sock_, &msg, &v, 1, len, MSG_DONTWAIT);
	}
	/* The error code of the acknowledgement that follows a request. */
	int request(const void *buf, size_t len)
	{
		if (send(buf, len) < 0)
			return 1;
		char ans[512];
		int got = recv(ans, sizeof(ans));
		auto *h = (struct nlmsghdr *)ans;
		if (got < (int)NLMSG_LENGTH(sizeof(int)) || h->nlmsg_type != NLMSG_ERROR)
			return 1;
		return *(int *)NLMSG_DATA(h);
	}

private:
	struct socket *sock_ = nullptr;
};

/* A request under construction. */
struct Msg {
	union {
		struct nlmsghdr h;
		char buf[256];
	};
	Msg(u16 type, u16 flags, const void *hdr, size_t hdrlen)
	{
		memset(buf, 0, sizeof(buf));
		h.nlmsg_len = NLMSG_LENGTH(hdrlen);
		h.nlmsg_type = type;
		h.nlmsg_flags = (u16)(NLM_F_REQUEST | NLM_F_ACK | flags);
		h.nlmsg_seq = 1;
		memcpy(NLMSG_DATA(&h), hdr, hdrlen);
	}
	Msg &attr(u16 type, const void *data, size_t len)
	{
		auto *a = (struct nlattr *)(buf + NLMSG_ALIGN(h.nlmsg_len));
		a->nla_type = type;
		a->nla_len = (u16)(NLA_HDRLEN + len);
		memcpy((char *)a + NLA_HDRLEN, data, len);
		h.nlmsg_len = NLMSG_ALIGN(h.nlmsg_len) + NLA_ALIGN(a->nla_len);
		return *this;
	}
	Msg &nest_u32(u16 nest, u16 type, u32 v)
	{
		char inner[8];
		auto *a = (struct nlattr *)inner;
		a->nla_type = type;
		a->nla_len = NLA_HDRLEN + 4;
		memcpy(inner + NLA_HDRLEN, &v, 4);
		return attr((u16)(nest | NLA_F_NESTED), inner, sizeof(inner));
	}
};

struct ndmsg nd(int ifindex, u16 state, u8 flags, u8 family = TEST_FAMILY)
{
	struct ndmsg m = {};
	m.ndm_family = family;
	m.ndm_ifindex = ifindex;
	m.ndm_state = state;
	m.ndm_flags = flags;
	return m;
}

struct DumpResult {
	int entries;
	int proxies;
	int last_state;
	u16 flags;
	bool lladdr_seen;
};

/* Runs a neighbour dump to its end and counts the answers. */
DumpResult dump(RtnlSock &s, Msg &m)
{
	DumpResult r = {};
	m.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	if (s.send(m.buf, m.h.nlmsg_len) < 0)
		return r;
	static char ans[8192];
	for (int rounds = 0; rounds < 32; rounds++) {
		int got = s.recv(ans, sizeof(ans));
		if (got <= 0)
			break;
		for (auto *h = (struct nlmsghdr *)ans; NLMSG_OK(h, got); h = NLMSG_NEXT(h, got)) {
			if (h->nlmsg_type == NLMSG_DONE)
				return r;
			if (h->nlmsg_type != RTM_NEWNEIGH)
				continue;
			auto *ndm = (struct ndmsg *)NLMSG_DATA(h);
			if (ndm->ndm_family != TEST_FAMILY)
				continue;
			r.flags = h->nlmsg_flags;
			if (ndm->ndm_flags & NTF_PROXY) {
				r.proxies++;
				continue;
			}
			r.entries++;
			r.last_state = ndm->ndm_state;
			if (nla_find((struct nlattr *)((char *)ndm + NLMSG_ALIGN(sizeof(*ndm))),
				     (int)(h->nlmsg_len - NLMSG_LENGTH(NLMSG_ALIGN(sizeof(*ndm)))), NDA_LLADDR))
				r.lladdr_seen = true;
		}
	}
	return r;
}

void netlink_entries(struct ktest *t)
{
	Fixture f;
	KTEST_ASSERT(t, f.ok());
	RtnlSock s;
	KTEST_ASSERT(t, s.ok());
	int ifi = f.dev[0]->ifindex;
	u32 k = key(0x0a000801), k2 = key(0x0a000802), short_key = 7;

	struct ndmsg perm = nd(ifi, NUD_PERMANENT, 0);
	struct ndmsg use = nd(ifi, 0, NTF_USE);
	struct ndmsg proxy = nd(ifi, 0, NTF_PROXY);
	struct ndmsg nodev = nd(0, NUD_PERMANENT, 0);
	struct ndmsg baddev = nd(99999, NUD_PERMANENT, 0);
	struct ndmsg otherfam = nd(ifi, NUD_PERMANENT, 0, 4); /* a family with no table and no requests of its own */
	const struct {
		const char *name;
		u16 type, flags;
		const struct ndmsg *hdr;
		const void *dst;
		size_t dst_len;
		const u8 *lladdr;
		size_t ll_len;
		int err;
	} cases[] = {
		{ "no dst", RTM_NEWNEIGH, NLM_F_CREATE, &perm, nullptr, 0, mac_a, 6, -EINVAL },
		{ "short key", RTM_NEWNEIGH, NLM_F_CREATE, &perm, &short_key, 2, mac_a, 6, -EINVAL },
		{ "short lladdr", RTM_NEWNEIGH, NLM_F_CREATE, &perm, &k, 4, mac_a, 3, -EINVAL },
		{ "unknown device", RTM_NEWNEIGH, NLM_F_CREATE, &baddev, &k, 4, mac_a, 6, -ENODEV },
		{ "no table", RTM_NEWNEIGH, NLM_F_CREATE, &otherfam, &k, 4, mac_a, 6, -EAFNOSUPPORT },
		{ "no device", RTM_NEWNEIGH, NLM_F_CREATE, &nodev, &k, 4, mac_a, 6, -EINVAL },
		{ "missing, no create", RTM_NEWNEIGH, 0, &perm, &k, 4, mac_a, 6, -ENOENT },
		{ "create permanent", RTM_NEWNEIGH, NLM_F_CREATE, &perm, &k, 4, mac_a, 6, 0 },
		{ "exclusive on existing", RTM_NEWNEIGH, NLM_F_CREATE | NLM_F_EXCL, &perm, &k, 4, mac_b, 6, -EEXIST },
		{ "no replace keeps address", RTM_NEWNEIGH, 0, &perm, &k, 4, mac_b, 6, 0 },
		{ "use starts resolution", RTM_NEWNEIGH, NLM_F_CREATE, &use, &k2, 4, nullptr, 0, 0 },
		{ "proxy add", RTM_NEWNEIGH, 0, &proxy, &k2, 4, nullptr, 0, 0 },
		{ "delete missing", RTM_DELNEIGH, 0, &perm, &short_key, 4, nullptr, 0, -ENOENT },
	};
	for (const auto &c : cases) {
		Msg m(c.type, c.flags, c.hdr, sizeof(*c.hdr));
		if (c.dst)
			m.attr(NDA_DST, c.dst, c.dst_len);
		if (c.lladdr)
			m.attr(NDA_LLADDR, c.lladdr, c.ll_len);
		KTEST_CASE_EQ(t, c.name, s.request(m.buf, m.h.nlmsg_len), c.err);
	}

	struct neighbour *n = neigh_lookup(&nt_tbl, &k, f.dev[0]);
	KTEST_ASSERT(t, n);
	KTEST_EXPECT_EQ(t, n->nud_state, NUD_PERMANENT);
	KTEST_EXPECT_EQ(t, memcmp(n->ha, mac_a, ETH_ALEN), 0);
	struct neighbour *used = neigh_lookup(&nt_tbl, &k2, f.dev[0]);
	KTEST_ASSERT(t, used);
	KTEST_EXPECT_EQ(t, used->nud_state, NUD_INCOMPLETE);
	KTEST_EXPECT_EQ(t, solicits, 1);
	KTEST_EXPECT_EQ(t, skb_queue_len(&used->arp_queue), 0);

	/* Replace changes the address. */
	Msg rep(RTM_NEWNEIGH, NLM_F_REPLACE, &perm, sizeof(perm));
	rep.attr(NDA_DST, &k, 4).attr(NDA_LLADDR, mac_b, 6);
	KTEST_EXPECT_EQ(t, s.request(rep.buf, rep.h.nlmsg_len), 0);
	KTEST_EXPECT_EQ(t, memcmp(n->ha, mac_b, ETH_ALEN), 0);

	/* Dumps: all entries, proxy entries only (flags exactly proxy), filtered by device. */
	struct ndmsg all = nd(0, 0, 0);
	Msg dall(RTM_GETNEIGH, 0, &all, sizeof(all));
	DumpResult r = dump(s, dall);
	KTEST_EXPECT_EQ(t, r.entries, 2);
	KTEST_EXPECT_EQ(t, r.proxies, 0);
	KTEST_EXPECT(t, r.lladdr_seen);
	struct ndmsg px = nd(0, 0, NTF_PROXY);
	Msg dpx(RTM_GETNEIGH, 0, &px, sizeof(px));
	r = dump(s, dpx);
	KTEST_EXPECT_EQ(t, r.entries, 0);
	KTEST_EXPECT_EQ(t, r.proxies, 1);
	struct ndmsg px88 = nd(0, 0, NTF_PROXY | NTF_ROUTER);
	Msg dpx88(RTM_GETNEIGH, 0, &px88, sizeof(px88));
	r = dump(s, dpx88);
	KTEST_EXPECT_EQ(t, r.entries, 2);
	KTEST_EXPECT_EQ(t, r.proxies, 0);
	KTEST_EXPECT_EQ(t, r.flags & NLM_F_DUMP_FILTERED, 0);
	/* Filters by device index: the filtered flag rides along. */
	for (int i = 0; i < 2; i++) {
		Msg fm(RTM_GETNEIGH, 0, &all, sizeof(all));
		u32 ifindex = (u32)f.dev[i]->ifindex;
		fm.attr(NDA_IFINDEX, &ifindex, 4);
		r = dump(s, fm);
		KTEST_CASE_EQ(t, i ? "other device" : "this device", r.entries, i ? 0 : 2);
		if (!i)
			KTEST_EXPECT(t, r.flags & NLM_F_DUMP_FILTERED);
	}
	/* Filters by master: with the second device the first one's master, its entries are that master's. */
	int linked;
	{
		RtnlGuard g;
		linked = netdev_master_upper_dev_link(f.dev[0], f.dev[1], nullptr, nullptr);
	}
	KTEST_EXPECT_EQ(t, linked, 0);
	for (int i = 0; i < 2; i++) {
		Msg fm(RTM_GETNEIGH, 0, &all, sizeof(all));
		u32 master = (u32)f.dev[1 - i]->ifindex;
		fm.attr(NDA_MASTER, &master, 4);
		r = dump(s, fm);
		KTEST_CASE_EQ(t, i ? "not the master" : "the master", r.entries, i ? 0 : 2);
	}
	if (!linked) {
		RtnlGuard g;
		netdev_upper_dev_unlink(f.dev[0], f.dev[1]);
	}
	/* Delete: a permanent entry becomes FAILED and stays until collected. */
	Msg del(RTM_DELNEIGH, 0, &perm, sizeof(perm));
	del.attr(NDA_DST, &k, 4);
	KTEST_EXPECT_EQ(t, s.request(del.buf, del.h.nlmsg_len), 0);
	KTEST_EXPECT_EQ(t, n->nud_state, NUD_FAILED);
	KTEST_EXPECT_EQ(t, n->dead, 0);
	Msg pdel(RTM_DELNEIGH, 0, &proxy, sizeof(proxy));
	pdel.attr(NDA_DST, &k2, 4);
	KTEST_EXPECT_EQ(t, s.request(pdel.buf, pdel.h.nlmsg_len), 0);
	KTEST_EXPECT_EQ(t, s.request(pdel.buf, pdel.h.nlmsg_len), -ENOENT);

	neigh_update(used, nullptr, NUD_FAILED, NEIGH_UPDATE_F_ADMIN);
	neigh_release(used);
	neigh_release(n);
}

/* One datagram of family from a fresh socket of net to the loopback address given, to its own port. */
int loopback_datagram(struct net *net, int family, const void *to, size_t to_len)
{
	struct socket *sock;
	struct sockaddr_storage ss = {};
	int addrlen = family == AF_INET ? (int)sizeof(struct sockaddr_in) : (int)sizeof(struct sockaddr_in6);
	char text[] = "hop";
	struct kvec v = { text, 3 };
	struct msghdr mh = {};

	if (sock_create_kern(net, family, SOCK_DGRAM, IPPROTO_UDP, &sock))
		return -ENOMEM;
	ss.ss_family = (u16)family;
	int err = kernel_bind(sock, reinterpret_cast<struct sockaddr *>(&ss), addrlen);
	if (!err) {
		/* To its own port: the datagram is received, nothing answers. */
		if (family == AF_INET) {
			auto *sin = reinterpret_cast<struct sockaddr_in *>(&ss);
			memcpy(&sin->sin_addr, to, to_len);
			sin->sin_port = inet_sk(sock->sk)->inet_sport;
		} else {
			auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);
			memcpy(&sin6->sin6_addr, to, to_len);
			sin6->sin6_port = inet_sk(sock->sk)->inet_sport;
		}
		mh.msg_name = &ss;
		mh.msg_namelen = addrlen;
		err = kernel_sendmsg(sock, &mh, &v, 1, 3);
		if (err == 3) {
			struct kvec r = { text, sizeof(text) };
			struct msghdr rh = {};

			err = kernel_recvmsg(sock, &rh, &r, 1, sizeof(text), MSG_DONTWAIT);
		}
	}
	sock_release(sock);
	return err;
}

/*
 * The output to a next hop looks its entry up with bottom halves off and in
 * a read section, whichever of the two its caller already holds, and leaves
 * both counts as it found them, on the sending exit and on the one without
 * an entry; a caller holding both gets no second pair.
 */
void next_hop_output_section(struct ktest *t)
{
	Fixture f;
	KTEST_ASSERT(t, f.ok());
	u32 k = key(0x0a000901);
	struct neighbour *n = neigh_create(&nt_tbl, &k, f.dev[0]);
	KTEST_ASSERT(t, !IS_ERR(n));
	neigh_update(n, mac_a, NUD_PERMANENT, NEIGH_UPDATE_F_ADMIN);

	/* What the caller holds on entry. */
	static const struct {
		bool bh, rcu;
	} cases[] = { { false, false }, { true, false }, { false, true }, { true, true } };
	struct task_struct *const self = current;
	for (const auto &c : cases) {
		/* The sending exit, then the one without an entry. */
		for (int exit = 0; exit < 2; exit++) {
			const bool found = exit == 0;
			if (c.bh)
				local_bh_disable();
			if (c.rcu)
				rcu_read_lock();
			const int bh_before = self->softirq_nestcnt, rcu_before = *rcu_read_lock_nesting_of(self);
			int bh_inside = -1, rcu_inside = -1;
			bool no_entry = false;
			unsigned short pending = 0;
			const int sent_before = atomic_read(&xmits);
			const int res = neigh_output_next_hop(
				&nt_tbl, f.dev[0], &pending, packet(f.dev[0]),
				[&] {
					bh_inside = self->softirq_nestcnt;
					rcu_inside = *rcu_read_lock_nesting_of(self);
					return &k;
				},
				[&](struct net_device *, const u32 *) {
					return found ? n : static_cast<struct neighbour *>(ERR_PTR(-ENOBUFS));
				},
				[&] { no_entry = true; });
			const int bh_after = self->softirq_nestcnt, rcu_after = *rcu_read_lock_nesting_of(self);
			if (c.rcu)
				rcu_read_unlock();
			if (c.bh)
				local_bh_enable();

			KTEST_EXPECT(t, bh_inside > 0);
			KTEST_EXPECT(t, rcu_inside > 0);
			/* Held on entry: nothing opened again. */
			KTEST_EXPECT_EQ(t, bh_inside, c.bh && c.rcu ? bh_before : bh_before + 1);
			KTEST_EXPECT_EQ(t, rcu_inside, c.bh && c.rcu ? rcu_before : rcu_before + 1);
			KTEST_EXPECT_EQ(t, bh_after, bh_before);
			KTEST_EXPECT_EQ(t, rcu_after, rcu_before);
			KTEST_EXPECT_EQ(t, no_entry, !found);
			if (found) {
				KTEST_EXPECT_EQ(t, res, 0);
				KTEST_EXPECT_EQ(t, wait_xmits(sent_before + 1), sent_before + 1);
			} else {
				KTEST_EXPECT_EQ(t, res, -EINVAL);
			}
		}
	}
	neigh_update(n, nullptr, NUD_NONE, NEIGH_UPDATE_F_ADMIN);
	neigh_release(n);
}

/*
 * Traffic over the loopback device goes through a neighbour entry like any
 * other, in the no-ARP state and listed by a neighbour dump (what "ip neigh
 * show nud all" prints), and sends through its cached header once the
 * first packet built it. IPv4 keeps one entry keyed 0.0.0.0 for every next
 * hop of the device; IPv6 keys it by the next hop.
 */
/*
 * An entry whose protocol rewrites its key on creation (ARP keys every
 * next hop of a loopback device as 0) is filed under the key it keeps:
 * creating it with any next hop finds the one entry, and so does a lookup
 * of the key it keeps.
 */
void rewritten_key_filed_once(struct ktest *t)
{
	TestNet tn;
	KTEST_ASSERT(t, tn.net());
	struct net_device *lo = tn.net()->loopback_dev;
	const u32 zero = 0;
	struct neighbour *first = nullptr;
	int created = 0;

	for (u32 host = 2; host < 10; host++) {
		const __be32 k = __builtin_bswap32(0x7f000000 + host);
		struct neighbour *n = neigh_create(&arp_tbl, &k, lo);

		KTEST_EXPECT(t, !IS_ERR(n));
		if (IS_ERR(n))
			continue;
		created++;
		KTEST_CASE_EQ(t, "key kept", *(const u32 *)n->primary_key, 0);
		if (!first)
			first = neigh_clone(n);
		KTEST_CASE_EQ(t, "same entry", n == first, true);
		neigh_release(n);
	}
	KTEST_EXPECT_EQ(t, created, 8);
	struct neighbour *found = neigh_lookup(&arp_tbl, &zero, lo);
	KTEST_EXPECT(t, found != nullptr && found == first);
	if (found)
		neigh_release(found);

	struct LoCount {
		struct net_device *lo;
		int n;
	} count = { lo, 0 };
	neigh_for_each(&arp_tbl, [](struct neighbour *n, void *c) {
		auto *lc = static_cast<LoCount *>(c);
		lc->n += n->dev == lc->lo;
	}, &count);
	KTEST_EXPECT_EQ(t, count.n, 1);
	if (first)
		neigh_release(first);
}

void loopback_traffic_through_a_noarp_entry(struct ktest *t)
{
	static const struct in6_addr v6_lo = { { { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 } } };
	static const __be32 v4_to[] = { __builtin_bswap32(0x7f000001), __builtin_bswap32(0x7f000002) };
	static const u8 v4_key[4] = {};
	const struct {
		const char *name;
		int family;
		struct neigh_table *tbl;
		const void *to[2];
		size_t to_len;
		const void *key;
	} rows[] = {
		{ "ipv4", AF_INET, &arp_tbl, { &v4_to[0], &v4_to[1] }, 4, v4_key },
		{ "ipv6", AF_INET6, &nd_tbl, { &v6_lo, &v6_lo }, 16, &v6_lo },
	};

	for (const auto &row : rows) {
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		struct net *net = tn.net();
		struct net_device *lo = net->loopback_dev;

		for (const void *to : row.to)
			KTEST_CASE_EQ(t, row.name, loopback_datagram(net, row.family, to, row.to_len), 3);
		struct {
			struct nlmsghdr h;
			struct ndmsg ndm;
		} req = {};

		req.h.nlmsg_len = sizeof(req);
		req.h.nlmsg_type = RTM_GETNEIGH;
		req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
		req.ndm.ndm_family = (u8)row.family;
		int on_lo = 0, state = -1;
		bool key_seen = false;

		KTEST_CASE_EQ(t, row.name, rtnl_exchange(net, &req, sizeof(req), [&](const struct nlmsghdr *h) {
			auto *ndm = static_cast<const struct ndmsg *>(NLMSG_DATA(h));

			if (h->nlmsg_type != RTM_NEWNEIGH || ndm->ndm_family != row.family ||
			    ndm->ndm_ifindex != lo->ifindex)
				return;
			on_lo++;
			state = ndm->ndm_state;
			auto *a = nla_find((struct nlattr *)((char *)ndm + NLMSG_ALIGN(sizeof(*ndm))),
					   (int)(h->nlmsg_len - NLMSG_LENGTH(NLMSG_ALIGN(sizeof(*ndm)))), NDA_DST);
			key_seen = a && nla_len(a) == (int)row.to_len && !memcmp(nla_data(a), row.key, row.to_len);
		}), 0);
		KTEST_CASE_EQ(t, row.name, on_lo, 1);
		KTEST_CASE_EQ(t, row.name, key_seen, true);
		KTEST_CASE_EQ(t, row.name, state, NUD_NOARP);
		struct neighbour *n = neigh_lookup(row.tbl, row.key, lo);

		KTEST_ASSERT(t, n);
		KTEST_CASE_EQ(t, row.name, READ_ONCE(n->hh.hh_len), (u16)ETH_HLEN);
		neigh_release(n);
	}
}

void netlink_tables(struct ktest *t)
{
	Fixture f;
	KTEST_ASSERT(t, f.ok());
	RtnlSock s;
	KTEST_ASSERT(t, s.ok());
	struct ndtmsg tm = {};
	tm.ndtm_family = TEST_FAMILY;
	const char name[] = "test_cache";
	u32 v = 77;
	u64 ms = 2000;

	const struct {
		const char *name;
		bool with_name;
		u16 attr;
		const void *val;
		size_t len;
		int err;
	} cases[] = {
		{ "no name", false, NDTA_THRESH1, &v, 4, -EINVAL },
		{ "threshold", true, NDTA_THRESH1, &v, 4, 0 },
		{ "short threshold", true, NDTA_THRESH2, &v, 2, -EINVAL },
		{ "gc interval", true, NDTA_GC_INTERVAL, &ms, 8, 0 },
	};
	for (const auto &c : cases) {
		Msg m(RTM_SETNEIGHTBL, 0, &tm, sizeof(tm));
		if (c.with_name)
			m.attr(NDTA_NAME, name, sizeof(name));
		m.attr(c.attr, c.val, c.len);
		KTEST_CASE_EQ(t, c.name, s.request(m.buf, m.h.nlmsg_len), c.err);
	}
	KTEST_EXPECT_EQ(t, nt_tbl.gc_thresh1, 77);
	KTEST_EXPECT_EQ(t, nt_tbl.gc_interval, 2 * HZ);

	Msg unknown(RTM_SETNEIGHTBL, 0, &tm, sizeof(tm));
	unknown.attr(NDTA_NAME, "arp_cache", 10);
	KTEST_EXPECT_EQ(t, s.request(unknown.buf, unknown.h.nlmsg_len), -ENOENT);

	/* Parameters of the default record: queue length in packets, times in ms. */
	Msg pm(RTM_SETNEIGHTBL, 0, &tm, sizeof(tm));
	pm.attr(NDTA_NAME, name, sizeof(name)).nest_u32(NDTA_PARMS, NDTPA_QUEUE_LEN, 100);
	KTEST_EXPECT_EQ(t, s.request(pm.buf, pm.h.nlmsg_len), 0);
	KTEST_EXPECT_EQ(t, NEIGH_VAR(&nt_tbl.parms, QUEUE_LEN_BYTES), 209000);
	KTEST_EXPECT(t, test_bit(NEIGH_VAR_QUEUE_LEN_BYTES, nt_tbl.parms.data_state));
	/* A count whose bytes would pass the int limit (and 32 bits) stops at the limit. */
	Msg big(RTM_SETNEIGHTBL, 0, &tm, sizeof(tm));
	big.attr(NDTA_NAME, name, sizeof(name)).nest_u32(NDTA_PARMS, NDTPA_QUEUE_LEN, 3000000);
	KTEST_EXPECT_EQ(t, s.request(big.buf, big.h.nlmsg_len), 0);
	KTEST_EXPECT_EQ(t, NEIGH_VAR(&nt_tbl.parms, QUEUE_LEN_BYTES), 2147483647);
	Msg bad(RTM_SETNEIGHTBL, 0, &tm, sizeof(tm));
	bad.attr(NDTA_NAME, name, sizeof(name)).nest_u32(NDTA_PARMS, NDTPA_IFINDEX, 99999);
	KTEST_EXPECT_EQ(t, s.request(bad.buf, bad.h.nlmsg_len), -ENOENT);

	/* The table dump names the table and carries its parameters. */
	Msg d(RTM_GETNEIGHTBL, NLM_F_DUMP, &tm, sizeof(tm));
	d.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	KTEST_EXPECT(t, s.send(d.buf, d.h.nlmsg_len) > 0);
	static char ans[8192];
	int got = s.recv(ans, sizeof(ans));
	bool named = false;
	for (auto *h = (struct nlmsghdr *)ans; NLMSG_OK(h, got); h = NLMSG_NEXT(h, got)) {
		if (h->nlmsg_type != RTM_NEWNEIGHTBL)
			continue;
		auto *a = nla_find((struct nlattr *)((char *)NLMSG_DATA(h) + NLMSG_ALIGN(sizeof(tm))),
				   (int)(h->nlmsg_len - NLMSG_LENGTH(NLMSG_ALIGN(sizeof(tm)))), NDTA_NAME);
		if (a && !strcmp((const char *)nla_data(a), name))
			named = true;
	}
	KTEST_EXPECT(t, named);
}

/* One answer of a table dump: its table's family, table-wide or one record's, its aligned length. */
struct TblMsg {
	u8 family;
	bool table_wide;
	int len;
};

constexpr int TBL_MSGS_MAX = 256;

/*
 * A table dump from a fresh socket whose reads are len bytes long (which
 * sizes every packet of the dump: the first read primes it with an
 * acknowledgement); the answers in order, or -1 when it does not end.
 */
int table_dump(size_t len, TblMsg *out)
{
	static char ans[30000];
	RtnlSock s;
	if (!s.ok() || len > sizeof(ans))
		return -1;
	struct ndtmsg tm = {};
	Msg prime(RTM_SETNEIGHTBL, 0, &tm, sizeof(tm)); /* no name: an error answer */
	if (s.send(prime.buf, prime.h.nlmsg_len) < 0 || s.recv(ans, len) <= 0)
		return -1;
	Msg d(RTM_GETNEIGHTBL, 0, &tm, sizeof(tm));
	d.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	if (s.send(d.buf, d.h.nlmsg_len) < 0)
		return -1;
	int n = 0;
	for (int rounds = 0; rounds < 64; rounds++) {
		int got = s.recv(ans, len);
		if (got <= 0)
			return -1;
		for (auto *h = (struct nlmsghdr *)ans; NLMSG_OK(h, got); h = NLMSG_NEXT(h, got)) {
			if (h->nlmsg_type == NLMSG_DONE)
				return n;
			if (h->nlmsg_type != RTM_NEWNEIGHTBL || n == TBL_MSGS_MAX)
				continue;
			auto *a = (struct nlattr *)((char *)NLMSG_DATA(h) + NLMSG_ALIGN(sizeof(tm)));
			int alen = (int)(h->nlmsg_len - NLMSG_LENGTH(NLMSG_ALIGN(sizeof(tm))));
			out[n++] = { ((struct ndtmsg *)NLMSG_DATA(h))->ndtm_family, nla_find(a, alen, NDTA_CONFIG) != nullptr,
				     (int)NLMSG_ALIGN(h->nlmsg_len) };
		}
	}
	return -1;
}

/*
 * A table dump whose packet fills up just before a table's own message
 * goes on with that table's first record: the records of the table before
 * do not count against it.
 */
void table_dump_resumes_at_a_table_boundary(struct ktest *t)
{
	Fixture f;
	KTEST_ASSERT(t, f.ok());
	/* Enough device records that the first table's part outgrows the smallest packet. */
	struct net_device *pad[24] = {};
	for (auto *&d : pad) {
		d = alloc_netdev(0, "ntp%d", NET_NAME_USER, nt_setup);
		if (d && register_netdev(d)) {
			free_netdev(d);
			d = nullptr;
		}
	}
	static TblMsg whole[TBL_MSGS_MAX], cut[TBL_MSGS_MAX];
	int n = table_dump(30000, whole);
	KTEST_EXPECT(t, n > 0);
	/* The first table-wide message after a record, and the bytes before it. */
	int j = 1, before = n > 0 ? whole[0].len : 0;
	while (j < n && (!whole[j].table_wide || whole[j - 1].table_wide))
		before += whole[j++].len;
	KTEST_EXPECT(t, j < n);
	size_t len = (size_t)before + (size_t)(j < n ? whole[j].len : 0) - 8;
	KTEST_EXPECT(t, len > NLMSG_GOODSIZE);
	if (n > 0 && j < n && len > NLMSG_GOODSIZE) {
		int m = table_dump(len, cut);
		KTEST_EXPECT_EQ(t, m, n);
		for (int i = 0; i < n && i < m; i++) {
			KTEST_CASE_EQ(t, "family", cut[i].family, whole[i].family);
			KTEST_CASE_EQ(t, "kind", cut[i].table_wide, whole[i].table_wide);
		}
	}
	for (auto *d : pad) {
		if (d) {
			unregister_netdev(d);
			free_netdev(d);
		}
	}
}

void stat_file(struct ktest *t)
{
	Fixture f;
	KTEST_ASSERT(t, f.ok());
	static char buf[4096];
	const char *text = ktest_procfs::read("net/stat/test_cache", buf, sizeof(buf), false);
	KTEST_ASSERT(t, text);
	KTEST_EXPECT(t, !strncmp(text, "entries  allocs destroys hash_grows  lookups hits", 49));
	int lines = 0;
	for (const char *p = text; *p; p++)
		lines += *p == '\n';
	KTEST_EXPECT_EQ(t, lines, 1 + (int)num_possible_cpus());
}

} // namespace

KTEST_SUITE(neigh,
	    KTEST_CASE(create_and_lookup),
	    KTEST_CASE(hash_growth),
	    KTEST_CASE(reach_time_range),
	    KTEST_CASE(resolution_releases_queue),
	    KTEST_CASE(resolution_fails),
	    KTEST_CASE(no_probes_fails_at_once),
	    KTEST_CASE(reachable_stale_delay_probe_failed),
	    KTEST_CASE(delay_confirmed_back_to_reachable),
	    KTEST_CASE(pending_queue_limit), KTEST_CASE(pending_packet_holds_its_route),
	    KTEST_CASE(update_rule),
	    KTEST_CASE(forced_collection),
	    KTEST_CASE(periodic_collection),
	    KTEST_CASE(flush_on_device_down),
	    KTEST_CASE(proxy_entries),
	    KTEST_CASE(proxy_queue),
	    KTEST_CASE(cached_header),
	    KTEST_CASE(netlink_entries), KTEST_CASE(loopback_traffic_through_a_noarp_entry),
	    KTEST_CASE(next_hop_output_section),
	    KTEST_CASE(netlink_tables), KTEST_CASE(table_dump_resumes_at_a_table_boundary),
	    KTEST_CASE(stat_file),
	    KTEST_CASE(proxy_queue_drops_the_route), KTEST_CASE(pending_packet_drops_a_dying_route),
	    KTEST_CASE(forced_collection_takes_entries_only_their_timer_holds), KTEST_CASE(rewritten_key_filed_once));
