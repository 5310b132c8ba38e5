/*
 * Route information records: the shared part of routes (priority, scope,
 * preferred source, next hops), validated when a route is created and
 * shared by every route entry with equal content; the route messages of
 * routing netlink; the next-hop state that follows device events; and the
 * choice among several next hops (by weight) and several default routes.
 */
#include <net/ip_fib.h>
#include <net/ip.h>
#include <net/route.h>
#include <varno/rculist.h>
#include <varno/inetdevice.h>
#include <varno/netdevice.h>
#include <varno/net_namespace.h>
#include <varno/rtnetlink.h>
#include <varno/netlink.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/printk.h>
#include <varno/export.h>
#include <varno/tcp.h>
#include <net/dst.h>
#include <net/lwtunnel.h>
#include <net/l3mdev.h>
#include <net/arp.h>
#include <varno/neighbour.h>
#include <varno/random.h>
#include <varno/gfp.h>
#include <varno/flow_dissector.h>

/* Flags that follow a next hop's state rather than its configuration: records are shared regardless. */
#define RTNH_COMPARE_MASK (RTNH_FLAG_DEAD | RTNH_FLAG_LINKDOWN | RTNH_FLAG_OFFLOAD)

const struct fib_prop fib_props[RTN_MAX + 1] = {
	[RTN_UNSPEC] = { 0, RT_SCOPE_NOWHERE },
	[RTN_UNICAST] = { 0, RT_SCOPE_UNIVERSE },
	[RTN_LOCAL] = { 0, RT_SCOPE_HOST },
	[RTN_BROADCAST] = { 0, RT_SCOPE_LINK },
	[RTN_ANYCAST] = { 0, RT_SCOPE_LINK },
	[RTN_MULTICAST] = { 0, RT_SCOPE_UNIVERSE },
	[RTN_BLACKHOLE] = { -EINVAL, RT_SCOPE_UNIVERSE },
	[RTN_UNREACHABLE] = { -EHOSTUNREACH, RT_SCOPE_UNIVERSE },
	[RTN_PROHIBIT] = { -EACCES, RT_SCOPE_UNIVERSE },
	[RTN_THROW] = { -EAGAIN, RT_SCOPE_UNIVERSE },
	[RTN_NAT] = { -EINVAL, RT_SCOPE_NOWHERE },
	[RTN_XRESOLVE] = { -EINVAL, RT_SCOPE_NOWHERE },
};

u32 fib_multipath_secret;

namespace {

/*
 * The live records by content and by preferred source (fib_info_hash_size
 * heads each, doubled as records come), and their next hops by device.
 * Changed under the rtnl lock and fib_info_lock (taken with bottom halves
 * off), read under either.
 */
constexpr unsigned int DEVINDEX_HASHBITS = 8;
constexpr unsigned int DEVINDEX_HASHSIZE = 1u << DEVINDEX_HASHBITS;

constinit struct hlist_head *fib_info_hash;
constinit struct hlist_head *fib_info_laddrhash;
constinit unsigned int fib_info_hash_size;
constinit unsigned int fib_info_cnt;
constinit struct hlist_head fib_info_devhash[DEVINDEX_HASHSIZE];
constinit DEFINE_SPINLOCK(fib_info_lock);
constinit bool fib_multipath_secret_drawn;

unsigned int fib_devindex_hashfn(unsigned int val)
{
	return (val ^ (val >> DEVINDEX_HASHBITS) ^ (val >> (DEVINDEX_HASHBITS * 2))) & (DEVINDEX_HASHSIZE - 1);
}

unsigned int fib_info_hashfn(const struct fib_info *fi)
{
	unsigned int mask = fib_info_hash_size - 1;
	unsigned int val = (unsigned int)fi->fib_nhs;

	val ^= (unsigned int)(fi->fib_protocol << 8) | fi->fib_scope;
	val ^= (u32)fi->fib_prefsrc;
	val ^= fi->fib_priority;
	for (int i = 0; i < fi->fib_nhs; i++)
		val ^= fib_devindex_hashfn((unsigned int)fi->fib_nh[i].nh_oif);
	return (val ^ (val >> 7) ^ (val >> 12)) & mask;
}

unsigned int fib_laddr_hashfn(__be32 val)
{
	unsigned int mask = fib_info_hash_size - 1;

	return ((u32)val ^ ((u32)val >> 7) ^ ((u32)val >> 14)) & mask;
}

/* Tables of up to a page come from the general allocator, larger ones as whole pages. */
struct hlist_head *fib_info_hash_alloc(size_t bytes)
{
	if (bytes <= PAGE_SIZE)
		return static_cast<struct hlist_head *>(kzalloc(bytes, GFP_KERNEL));
	unsigned int order = 0;

	while ((PAGE_SIZE << order) < bytes)
		order++;
	return reinterpret_cast<struct hlist_head *>(__get_free_pages(GFP_KERNEL | __GFP_ZERO, order));
}

void fib_info_hash_free(struct hlist_head *hash, size_t bytes)
{
	if (!hash)
		return;
	if (bytes <= PAGE_SIZE) {
		kfree(hash);
		return;
	}
	unsigned int order = 0;

	while ((PAGE_SIZE << order) < bytes)
		order++;
	free_pages(reinterpret_cast<unsigned long>(hash), order);
}

/* Both tables at twice their size, every record moved over; the old ones stay when memory runs short. */
void fib_info_hash_grow(void)
{
	unsigned int new_size = fib_info_hash_size ? fib_info_hash_size * 2 : 16;
	size_t bytes = new_size * sizeof(struct hlist_head);
	struct hlist_head *new_hash = fib_info_hash_alloc(bytes);
	struct hlist_head *new_laddrhash = fib_info_hash_alloc(bytes);

	if (!new_hash || !new_laddrhash) {
		fib_info_hash_free(new_hash, bytes);
		fib_info_hash_free(new_laddrhash, bytes);
		return;
	}
	struct hlist_head *old_hash = fib_info_hash, *old_laddrhash = fib_info_laddrhash;
	unsigned int old_size = fib_info_hash_size;

	spin_lock_bh(&fib_info_lock);
	fib_info_hash_size = new_size;
	for (unsigned int i = 0; i < old_size; i++) {
		struct hlist_node *n;
		struct fib_info *fi;

		hlist_for_each_entry_safe(fi, n, &old_hash[i], fib_hash)
			hlist_add_head(&fi->fib_hash, &new_hash[fib_info_hashfn(fi)]);
		hlist_for_each_entry_safe(fi, n, &old_laddrhash[i], fib_lhash)
			hlist_add_head(&fi->fib_lhash, &new_laddrhash[fib_laddr_hashfn(fi->fib_prefsrc)]);
	}
	fib_info_hash = new_hash;
	fib_info_laddrhash = new_laddrhash;
	spin_unlock_bh(&fib_info_lock);
	/* Every reader of the tables holds the rtnl lock or fib_info_lock. */
	fib_info_hash_free(old_hash, old_size * sizeof(struct hlist_head));
	fib_info_hash_free(old_laddrhash, old_size * sizeof(struct hlist_head));
}

void free_fib_info_rcu(struct callback_head *head)
{
	struct fib_info *fi = container_of(head, struct fib_info, rcu);

	for (int i = 0; i < fi->fib_nhs; i++) {
		fnhe_free_all(&fi->fib_nh[i]);
		rt_fibinfo_free_cpus(fi->fib_nh[i].nh_pcpu_rth_output);
		fi->fib_nh[i].nh_pcpu_rth_output = nullptr;
		rt_fibinfo_free(&fi->fib_nh[i].nh_rth_input);
		if (fi->fib_nh[i].nh_dev)
			dev_put(fi->fib_nh[i].nh_dev);
		lwtstate_put(fi->fib_nh[i].nh_lwtstate);
	}
	/* Routes made from the record hold their own references on its metrics. */
	if (fi->fib_metrics && fi->fib_metrics != &dst_default_metrics &&
	    atomic_dec_and_test(&fi->fib_metrics->refcnt))
		kfree(fi->fib_metrics);
	kfree(fi);
}

/* The request's metrics nest into fi's block; -EINVAL for a metric this system does not know. */
int fib_convert_metrics(struct fib_info *fi, const struct fib_config *cfg)
{
	u32 *metrics = fi->fib_metrics->metrics;
	bool ecn_ca = false;
	struct nlattr *nla;
	int remaining;

	nla_for_each_attr(nla, cfg->fc_mx, cfg->fc_mx_len, remaining) {
		int type = nla_type(nla);
		u32 val;

		if (!type)
			continue;
		if (type > RTAX_MAX)
			return -EINVAL;
		if (type == RTAX_CC_ALGO) {
			char name[TCP_CA_NAME_MAX];

			nla_strlcpy(name, nla, sizeof(name));
			val = tcp_ca_get_key_by_name(name, &ecn_ca);
			if (val == 0)
				return -EINVAL;
		} else {
			/* A value shorter than its 32 bits would be read past the attribute. */
			if (nla_len(nla) < (int)sizeof(u32))
				return -EINVAL;
			val = nla_get_u32(nla);
		}
		if (type == RTAX_ADVMSS && val > 65535 - 40)
			val = 65535 - 40;
		if (type == RTAX_MTU && val > 65535 - 15)
			val = 65535 - 15;
		if (type == RTAX_HOPLIMIT && val > 255)
			val = 255;
		if (type == RTAX_FEATURES && (val & ~RTAX_FEATURE_MASK))
			return -EINVAL;
		metrics[type - 1] = val;
	}
	if (ecn_ca)
		metrics[RTAX_FEATURES - 1] |= DST_FEATURE_ECN_CA;
	return 0;
}

bool nh_equal(const struct fib_nh *a, const struct fib_nh *b)
{
	return a->nh_oif == b->nh_oif && a->nh_gw == b->nh_gw && a->nh_scope == b->nh_scope &&
	       a->nh_weight == b->nh_weight && a->nh_tclassid == b->nh_tclassid &&
	       ((a->nh_flags ^ b->nh_flags) & ~RTNH_COMPARE_MASK) == 0 &&
	       !lwtunnel_cmp_encap(a->nh_lwtstate, b->nh_lwtstate);
}

struct fib_info *fib_find_info(const struct fib_info *nfi)
{
	struct fib_info *fi;

	hlist_for_each_entry(fi, &fib_info_hash[fib_info_hashfn(nfi)], fib_hash) {
		if (!net_eq(fi->fib_net, nfi->fib_net) || fi->fib_nhs != nfi->fib_nhs)
			continue;
		if (nfi->fib_protocol != fi->fib_protocol || nfi->fib_scope != fi->fib_scope ||
		    nfi->fib_prefsrc != fi->fib_prefsrc || nfi->fib_priority != fi->fib_priority ||
		    nfi->fib_type != fi->fib_type ||
		    ((nfi->fib_flags ^ fi->fib_flags) & ~RTNH_COMPARE_MASK) || fi->fib_dead ||
		    memcmp(nfi->fib_metrics->metrics, fi->fib_metrics->metrics, sizeof(fi->fib_metrics->metrics)))
			continue;
		bool same = true;

		for (int i = 0; i < fi->fib_nhs && same; i++)
			same = nh_equal(&fi->fib_nh[i], &nfi->fib_nh[i]);
		if (same)
			return fi;
	}
	return nullptr;
}

/*
 * Resolve the next hop: its device, and through which scope its gateway is
 * reached. A device without carrier leaves the next hop link-down.
 */
int fib_check_nh(struct fib_config *cfg, struct fib_nh *nh)
{
	struct net *net = cfg->fc_nlinfo.nl_net;
	struct net_device *dev;

	if (nh->nh_gw) {
		struct fib_result res = {};
		struct flowi4 fl4 = {};
		struct fib_table *tbl = nullptr;
		int err = -EAGAIN;

		if (nh->nh_flags & RTNH_FLAG_ONLINK) {
			if (cfg->fc_scope >= RT_SCOPE_LINK)
				return -EINVAL;
			dev = __dev_get_by_index(net, nh->nh_oif);
			if (!dev)
				return -ENODEV;
			if (!(dev->flags & IFF_UP))
				return -ENETDOWN;
			/* An on-link gateway must be some other host, not a local, broadcast or multicast address. */
			if (inet_addr_type_dev_table(net, dev, nh->nh_gw) != RTN_UNICAST)
				return -EINVAL;
			if (!netif_carrier_ok(dev))
				nh->nh_flags |= RTNH_FLAG_LINKDOWN;
			nh->nh_dev = dev;
			dev_hold(dev);
			nh->nh_scope = RT_SCOPE_LINK;
			return 0;
		}
		fl4.daddr = nh->nh_gw;
		fl4.flowi4_scope = (u8)(cfg->fc_scope + 1);
		fl4.flowi4_oif = nh->nh_oif;
		fl4.flowi4_iif = 1; /* as if sent by this host */
		if (fl4.flowi4_scope < RT_SCOPE_LINK)
			fl4.flowi4_scope = RT_SCOPE_LINK;
		rcu_read_lock();
		/*
		 * The route's own table first: a gateway may be reachable only
		 * there. Failing that, every table the rules lead to (the
		 * gateway may sit in the local table, say).
		 */
		if (cfg->fc_table)
			tbl = fib_get_table(net, cfg->fc_table);
		if (tbl)
			err = fib_table_lookup(tbl, &fl4, &res, FIB_LOOKUP_IGNORE_LINKSTATE | FIB_LOOKUP_NOREF);
		if (!tbl || err)
			err = fib_lookup(net, &fl4, &res, FIB_LOOKUP_IGNORE_LINKSTATE);
		if (!err && res.type != RTN_UNICAST && res.type != RTN_LOCAL)
			err = -EINVAL;
		if (!err) {
			nh->nh_scope = res.scope;
			nh->nh_oif = FIB_RES_OIF(res);
			dev = FIB_RES_DEV(res);
			if (!dev)
				err = -EINVAL;
			else
				dev_hold(dev);
			nh->nh_dev = dev;
		}
		rcu_read_unlock();
		if (err)
			return err == -EAGAIN ? -ENETUNREACH : err;
		if (!netif_carrier_ok(nh->nh_dev))
			nh->nh_flags |= RTNH_FLAG_LINKDOWN;
		if (!(nh->nh_dev->flags & IFF_UP))
			return -ENETDOWN;
		return 0;
	}

	if (nh->nh_flags & (RTNH_FLAG_PERVASIVE | RTNH_FLAG_ONLINK))
		return -EINVAL;
	/* A device without IPv4 settings (its MTU too small, say) carries no IPv4 route. */
	struct in_device *in_dev = inetdev_by_index(net, nh->nh_oif);

	if (!in_dev)
		return -ENODEV;
	dev = in_dev->dev;
	if (!(dev->flags & IFF_UP))
		return -ENETDOWN;
	nh->nh_dev = dev;
	dev_hold(dev);
	nh->nh_scope = RT_SCOPE_HOST;
	if (!netif_carrier_ok(dev))
		nh->nh_flags |= RTNH_FLAG_LINKDOWN;
	return 0;
}

size_t fib_nlmsg_size(const struct fib_info *fi)
{
	size_t payload = NLMSG_ALIGN(sizeof(struct rtmsg)) + nla_total_size(4) /* RTA_TABLE */
			 + nla_total_size(4)                                     /* RTA_DST */
			 + nla_total_size(4)                                     /* RTA_PRIORITY */
			 + nla_total_size(4)                                     /* RTA_PREFSRC */
			 + nla_total_size(TCP_CA_NAME_MAX);                      /* RTAX_CC_ALGO */

	payload += nla_total_size(RTAX_MAX * nla_total_size(4)); /* RTA_METRICS */
	/* Each next hop as a record of RTA_MULTIPATH, with its gateway, realm and encapsulation. */
	payload += nla_total_size(0);
	for (int i = 0; i < fi->fib_nhs; i++) {
		payload += RTNH_ALIGN(sizeof(struct rtnexthop)) + nla_total_size(4) /* RTA_GATEWAY */
			   + nla_total_size(4)                                     /* RTA_OIF */
			   + nla_total_size(4)                                     /* RTA_FLOW */
			   + nla_total_size(2)                                     /* RTA_ENCAP_TYPE */
			   + (size_t)lwtunnel_get_encap_size(fi->fib_nh[i].nh_lwtstate);
	}
	return payload;
}

/* A multipath attribute's next-hop records, walked at their aligned length. */
bool rtnh_ok(const struct rtnexthop *rtnh, int remaining)
{
	return remaining >= (int)sizeof(*rtnh) && rtnh->rtnh_len >= sizeof(*rtnh) && rtnh->rtnh_len <= remaining;
}

const struct rtnexthop *rtnh_next(const struct rtnexthop *rtnh, int *remaining)
{
	int totlen = RTNH_ALIGN(rtnh->rtnh_len);

	*remaining -= totlen;
	return reinterpret_cast<const struct rtnexthop *>(reinterpret_cast<const char *>(rtnh) + totlen);
}

struct nlattr *rtnh_attrs(const struct rtnexthop *rtnh)
{
	return reinterpret_cast<struct nlattr *>(const_cast<char *>(reinterpret_cast<const char *>(rtnh)) +
						 RTNH_ALIGN(sizeof(*rtnh)));
}

int rtnh_attrlen(const struct rtnexthop *rtnh)
{
	return rtnh->rtnh_len - RTNH_ALIGN(sizeof(*rtnh));
}

/* The number of next-hop records; 0 when there is none or bytes are left over. */
int fib_count_nexthops(const struct rtnexthop *rtnh, int remaining)
{
	int nhs = 0;

	while (rtnh_ok(rtnh, remaining)) {
		nhs++;
		rtnh = rtnh_next(rtnh, &remaining);
	}
	return remaining > 0 ? 0 : nhs;
}

int fib_build_encap(struct fib_nh *nh, struct fib_config *cfg, struct nlattr *encap, u16 type)
{
	struct lwtunnel_state *lwtstate = nullptr;
	struct net_device *dev = cfg->fc_oif ? __dev_get_by_index(cfg->fc_nlinfo.nl_net, cfg->fc_oif) : nullptr;
	int err = lwtunnel_build_state(dev, type, encap, AF_INET, cfg, &lwtstate);

	if (!err)
		nh->nh_lwtstate = lwtstate_get(lwtstate);
	return err;
}

/* The next hops of a multipath request, one record each. */
int fib_get_nhs(struct fib_info *fi, const struct rtnexthop *rtnh, int remaining, struct fib_config *cfg)
{
	struct net *net = cfg->fc_nlinfo.nl_net;

	for (int i = 0; i < fi->fib_nhs; i++) {
		struct fib_nh *nh = &fi->fib_nh[i];

		if (!rtnh_ok(rtnh, remaining) || (rtnh->rtnh_flags & (RTNH_FLAG_DEAD | RTNH_FLAG_LINKDOWN)))
			return -EINVAL;
		nh->nh_flags = (cfg->fc_flags & ~0xFFu) | rtnh->rtnh_flags;
		nh->nh_oif = rtnh->rtnh_ifindex;
		nh->nh_weight = rtnh->rtnh_hops + 1;
		int attrlen = rtnh_attrlen(rtnh);

		if (attrlen > 0) {
			struct nlattr *attrs = rtnh_attrs(rtnh);
			struct nlattr *nla = nla_find(attrs, attrlen, RTA_GATEWAY);

			nh->nh_gw = nla && nla_len(nla) >= 4 ? (__be32)nla_get_u32(nla) : 0;
			nla = nla_find(attrs, attrlen, RTA_FLOW);
			nh->nh_tclassid = nla && nla_len(nla) >= 4 ? nla_get_u32(nla) : 0;
			if (nh->nh_tclassid)
				net->ipv4.fib_num_tclassid_users++;
			nla = nla_find(attrs, attrlen, RTA_ENCAP);
			if (nla) {
				struct nlattr *nla_type = nla_find(attrs, attrlen, RTA_ENCAP_TYPE);

				if (!nla_type || nla_len(nla_type) < 2)
					return -EINVAL;
				int err = fib_build_encap(nh, cfg, nla, nla_get_u16(nla_type));
				if (err)
					return err;
			}
		}
		rtnh = rtnh_next(rtnh, &remaining);
	}
	/* What the request says outside the records must agree with the first of them. */
	const struct fib_nh *first = &fi->fib_nh[0];

	if ((cfg->fc_oif && first->nh_oif != cfg->fc_oif) || (cfg->fc_gw && first->nh_gw != cfg->fc_gw) ||
	    (cfg->fc_flow && first->nh_tclassid != cfg->fc_flow))
		return -EINVAL;
	return 0;
}

/* Link-down next hops count against a route only where the device says so. */
bool fib_nh_unusable(const struct fib_nh *nh)
{
	if (nh->nh_flags & RTNH_FLAG_DEAD)
		return true;
	if (!(nh->nh_flags & RTNH_FLAG_LINKDOWN) || !nh->nh_dev)
		return false;
	const struct in_device *in_dev = __in_dev_get_rcu(nh->nh_dev);

	return in_dev && IN_DEV_CONF_GET(in_dev, IGNORE_ROUTES_WITH_LINKDOWN);
}

/*
 * Splits the hash space 0 .. 2^31 - 1 between the usable next hops by
 * weight: each gets the top of its interval, the unusable ones -1.
 */
void fib_rebalance(struct fib_info *fi)
{
	if (fi->fib_nhs < 2)
		return;
	int total = 0, w = 0;

	rcu_read_lock();
	for (int i = 0; i < fi->fib_nhs; i++)
		if (!fib_nh_unusable(&fi->fib_nh[i]))
			total += fi->fib_nh[i].nh_weight;
	for (int i = 0; i < fi->fib_nhs; i++) {
		struct fib_nh *nh = &fi->fib_nh[i];
		int upper_bound = -1;

		if (!fib_nh_unusable(nh)) {
			w += nh->nh_weight;
			/* The last one's bound is 2^31 - 1: taken off before the narrowing, not after it. */
			upper_bound = (int)(((((u64)w << 31) + (u64)total / 2) / (u64)total) - 1);
		}
		atomic_set(&nh->nh_upper_bound, upper_bound);
	}
	rcu_read_unlock();
	if (!fib_multipath_secret_drawn) {
		get_random_bytes(&fib_multipath_secret, sizeof(fib_multipath_secret));
		fib_multipath_secret_drawn = true;
	}
}

/* The ARP entry of a next hop's gateway, when one exists: its state (with a reference taken and dropped). */
bool fib_gw_neigh_state(const struct fib_nh *nh, u8 *state)
{
	struct net_device *dev = nh->nh_dev;
	__be32 key = (dev->flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) ? 0 : nh->nh_gw;
	struct neighbour *n = neigh_lookup(&arp_tbl, &key, dev);

	if (!n)
		return false;
	*state = n->nud_state;
	neigh_release(n);
	return true;
}

/* A next hop is good unless its on-link gateway has a neighbour entry known not to work. */
bool fib_good_nh(const struct fib_nh *nh)
{
	u8 state;

	if (nh->nh_scope != RT_SCOPE_LINK || !nh->nh_dev)
		return true;
	if (!fib_gw_neigh_state(nh, &state))
		return true;
	return state & NUD_VALID;
}

/*
 * Whether the default route fi (the order-th candidate) still seems to
 * work by its gateway's neighbour entry: 0 alive, 1 dead. A dead one that
 * may still serve becomes the last resort.
 */
int fib_detect_death(struct fib_info *fi, int order, struct fib_info **last_resort, int *last_idx, int dflt)
{
	u8 state;

	if (!fi->fib_dev || !fib_gw_neigh_state(&fi->fib_nh[0], &state))
		return 0;
	if (state == NUD_REACHABLE)
		return 0;
	if ((state & NUD_VALID) && order != dflt)
		return 0;
	if ((state & NUD_VALID) || (*last_idx < 0 && order > dflt && state != NUD_INCOMPLETE)) {
		*last_resort = fi;
		*last_idx = order;
	}
	return 1;
}

/* Among several default routes of equal standing, one whose gateway answers. */
void fib_select_default(const struct flowi4 *flp, struct fib_result *res)
{
	struct fib_info *fi = nullptr, *last_resort = nullptr;
	struct fib_table *tb = res->table;
	u8 slen = (u8)(32 - res->prefixlen);
	int order = -1, last_idx = -1;
	struct fib_alias *fa, *fa1 = nullptr;
	u32 last_prio = res->fi->fib_priority;
	u8 last_tos = 0;

	if (!res->fa_head || !tb)
		return;
	hlist_for_each_entry_rcu(fa, res->fa_head, fa_list) {
		struct fib_info *next_fi = fa->fa_info;

		if (fa->fa_slen != slen || (fa->fa_tos && fa->fa_tos != flp->flowi4_tos) || fa->tb_id != tb->tb_id)
			continue;
		if (next_fi->fib_priority > last_prio && fa->fa_tos == last_tos) {
			if (last_tos)
				continue;
			break;
		}
		if (next_fi->fib_flags & RTNH_FLAG_DEAD)
			continue;
		last_tos = fa->fa_tos;
		last_prio = next_fi->fib_priority;
		if (next_fi->fib_scope != res->scope || fa->fa_type != RTN_UNICAST)
			continue;
		if (!next_fi->fib_nh[0].nh_gw || next_fi->fib_nh[0].nh_scope != RT_SCOPE_LINK)
			continue;
		if (!(fa->fa_state & FA_S_ACCESSED))
			fa->fa_state |= FA_S_ACCESSED;
		if (!fi) {
			if (next_fi != res->fi)
				break;
			fa1 = fa;
		} else if (!fib_detect_death(fi, order, &last_resort, &last_idx, fa1->fa_default)) {
			res->fi = fi;
			fa1->fa_default = (s16)order;
			return;
		}
		fi = next_fi;
		order++;
	}
	if (order <= 0 || !fi) {
		if (fa1)
			fa1->fa_default = -1;
		return;
	}
	if (!fib_detect_death(fi, order, &last_resort, &last_idx, fa1->fa_default)) {
		res->fi = fi;
		fa1->fa_default = (s16)order;
		return;
	}
	if (last_idx >= 0)
		res->fi = last_resort;
	fa1->fa_default = (s16)last_idx;
}

void fib_unhash_info(struct fib_info *fi)
{
	spin_lock_bh(&fib_info_lock);
	hlist_del(&fi->fib_hash);
	if (fi->fib_prefsrc)
		hlist_del(&fi->fib_lhash);
	for (int i = 0; i < fi->fib_nhs; i++)
		if (fi->fib_nh[i].nh_dev)
			hlist_del(&fi->fib_nh[i].nh_hash);
	spin_unlock_bh(&fib_info_lock);
}

/* A record made but never hashed: its next hops' realm users go with it. */
void fib_discard_info(struct fib_info *fi)
{
	fi->fib_dead = 1;
	for (int i = 0; i < fi->fib_nhs; i++)
		if (fi->fib_nh[i].nh_tclassid)
			fi->fib_net->ipv4.fib_num_tclassid_users--;
	fib_info_cnt--;
	free_fib_info_rcu(&fi->rcu);
}

} // namespace

void free_fib_info(struct fib_info *fi)
{
	if (!fi->fib_dead) {
		pr_warn("Freeing alive fib_info %p\n", fi);
		return;
	}
	fib_info_cnt--;
	for (int i = 0; i < fi->fib_nhs; i++)
		if (fi->fib_nh[i].nh_tclassid)
			fi->fib_net->ipv4.fib_num_tclassid_users--;
	call_rcu(&fi->rcu, free_fib_info_rcu);
}
EXPORT_SYMBOL(free_fib_info);

/* 0 when gw is the gateway of a live next hop through dev of some route, else -1. */
int ip_fib_check_default(__be32 gw, struct net_device *dev)
{
	struct hlist_head *head = &fib_info_devhash[fib_devindex_hashfn((unsigned int)dev->ifindex)];
	struct fib_nh *nh;
	int ret = -1;

	/* Redirects are checked outside the rtnl lock. */
	spin_lock_bh(&fib_info_lock);
	hlist_for_each_entry(nh, head, nh_hash) {
		if (nh->nh_dev == dev && nh->nh_gw == gw && !(nh->nh_flags & RTNH_FLAG_DEAD)) {
			ret = 0;
			break;
		}
	}
	spin_unlock_bh(&fib_info_lock);
	return ret;
}
EXPORT_SYMBOL(ip_fib_check_default);

void fib_release_info(struct fib_info *fi)
{
	ASSERT_RTNL();
	if (fi && --fi->fib_treeref == 0) {
		fib_unhash_info(fi);
		fi->fib_dead = 1;
		fib_info_put(fi);
	}
}

struct fib_info *fib_create_info(struct fib_config *cfg)
{
	struct net *net = cfg->fc_nlinfo.nl_net;
	struct fib_info *fi, *ofi;
	int nhs = 1;
	int err;

	if (cfg->fc_type > RTN_MAX)
		return static_cast<struct fib_info *>(ERR_PTR(-EINVAL));
	/* The route type needs at least this narrow a scope. */
	if (fib_props[cfg->fc_type].scope > cfg->fc_scope)
		return static_cast<struct fib_info *>(ERR_PTR(-EINVAL));
	if (cfg->fc_flags & (RTNH_FLAG_DEAD | RTNH_FLAG_LINKDOWN))
		return static_cast<struct fib_info *>(ERR_PTR(-EINVAL));
	if (cfg->fc_mp) {
		nhs = fib_count_nexthops(cfg->fc_mp, cfg->fc_mp_len);
		if (nhs == 0)
			return static_cast<struct fib_info *>(ERR_PTR(-EINVAL));
	}

	if (fib_info_cnt >= fib_info_hash_size)
		fib_info_hash_grow();
	if (!fib_info_hash_size)
		return static_cast<struct fib_info *>(ERR_PTR(-ENOBUFS));

	fi = static_cast<struct fib_info *>(
		kzalloc(sizeof(*fi) + (size_t)(nhs - 1) * sizeof(struct fib_nh), GFP_KERNEL));
	if (!fi)
		return static_cast<struct fib_info *>(ERR_PTR(-ENOBUFS));
	fib_info_cnt++;
	if (cfg->fc_mx) {
		fi->fib_metrics = static_cast<struct dst_metrics *>(kzalloc(sizeof(*fi->fib_metrics), GFP_KERNEL));
		if (!fi->fib_metrics) {
			fib_info_cnt--;
			kfree(fi);
			return static_cast<struct fib_info *>(ERR_PTR(-ENOBUFS));
		}
		atomic_set(&fi->fib_metrics->refcnt, 1);
	} else {
		fi->fib_metrics = const_cast<struct dst_metrics *>(&dst_default_metrics);
	}
	fi->fib_net = net;
	fi->fib_protocol = cfg->fc_protocol;
	fi->fib_scope = cfg->fc_scope;
	fi->fib_flags = cfg->fc_flags;
	fi->fib_priority = cfg->fc_priority;
	fi->fib_prefsrc = cfg->fc_prefsrc;
	fi->fib_type = cfg->fc_type;
	fi->fib_tb_id = cfg->fc_table;
	fi->fib_nhs = nhs;
	for (int i = 0; i < nhs; i++) {
		fi->fib_nh[i].nh_parent = fi;
		fi->fib_nh[i].nh_pcpu_rth_output = alloc_percpu_gfp(struct rtable *, GFP_KERNEL);
		if (!fi->fib_nh[i].nh_pcpu_rth_output) {
			err = -ENOBUFS;
			goto failure;
		}
	}
	if (cfg->fc_mx) {
		err = fib_convert_metrics(fi, cfg);
		if (err)
			goto failure;
	}

	if (cfg->fc_mp) {
		err = fib_get_nhs(fi, cfg->fc_mp, cfg->fc_mp_len, cfg);
		if (err)
			goto failure;
	} else {
		struct fib_nh *nh = &fi->fib_nh[0];

		if (cfg->fc_encap) {
			err = -EINVAL;
			if (!cfg->fc_encap_type)
				goto failure;
			err = fib_build_encap(nh, cfg, cfg->fc_encap, cfg->fc_encap_type);
			if (err)
				goto failure;
		}
		nh->nh_oif = cfg->fc_oif;
		nh->nh_gw = cfg->fc_gw;
		nh->nh_flags = cfg->fc_flags;
		nh->nh_tclassid = cfg->fc_flow;
		if (nh->nh_tclassid)
			net->ipv4.fib_num_tclassid_users++;
		nh->nh_weight = 1;
	}

	if (fib_props[cfg->fc_type].error) {
		err = -EINVAL;
		if (cfg->fc_gw || cfg->fc_oif || cfg->fc_mp)
			goto failure;
		goto link_it;
	}
	err = -EINVAL;
	switch (cfg->fc_type) {
	case RTN_UNICAST:
	case RTN_LOCAL:
	case RTN_BROADCAST:
	case RTN_ANYCAST:
	case RTN_MULTICAST:
		break;
	default:
		goto failure;
	}
	if (cfg->fc_scope > RT_SCOPE_HOST)
		goto failure;
	if (cfg->fc_scope == RT_SCOPE_HOST) {
		struct fib_nh *nh = &fi->fib_nh[0];

		/* A host route has no gateway; its device is only where it lives. */
		if (nhs != 1 || nh->nh_gw)
			goto failure;
		nh->nh_scope = RT_SCOPE_NOWHERE;
		nh->nh_dev = dev_get_by_index(net, nh->nh_oif);
		err = -ENODEV;
		if (!nh->nh_dev)
			goto failure;
	} else {
		int linkdown = 0;

		for (int i = 0; i < nhs; i++) {
			err = fib_check_nh(cfg, &fi->fib_nh[i]);
			if (err)
				goto failure;
			if (fi->fib_nh[i].nh_flags & RTNH_FLAG_LINKDOWN)
				linkdown++;
		}
		if (linkdown == nhs)
			fi->fib_flags |= RTNH_FLAG_LINKDOWN;
	}
	err = -EINVAL;
	if (fi->fib_prefsrc && !(cfg->fc_type == RTN_LOCAL && cfg->fc_dst && fi->fib_prefsrc == cfg->fc_dst)) {
		/*
		 * Local addresses live in the local table: the main table holds
		 * them too only while the two share one trie, which the first
		 * policy rule ends.
		 */
		const u32 tb_id = cfg->fc_table == RT_TABLE_MAIN ? (u32)RT_TABLE_LOCAL : cfg->fc_table;
		unsigned int type = inet_addr_type_table(net, fi->fib_prefsrc, tb_id);

		if (type != RTN_LOCAL && tb_id != RT_TABLE_LOCAL)
			type = inet_addr_type_table(net, fi->fib_prefsrc, RT_TABLE_LOCAL);
		if (type != RTN_LOCAL)
			goto failure;
	}
	for (int i = 0; i < nhs; i++) {
		fib_info_update_nh_saddr(net, &fi->fib_nh[i]);
		fi->fib_weight += fi->fib_nh[i].nh_weight;
	}
	fib_rebalance(fi);

link_it:
	ofi = fib_find_info(fi);
	if (ofi) {
		fib_discard_info(fi);
		ofi->fib_treeref++;
		return ofi;
	}
	fi->fib_treeref = 1;
	atomic_set(&fi->fib_clntref, 1);
	spin_lock_bh(&fib_info_lock);
	hlist_add_head(&fi->fib_hash, &fib_info_hash[fib_info_hashfn(fi)]);
	if (fi->fib_prefsrc)
		hlist_add_head(&fi->fib_lhash, &fib_info_laddrhash[fib_laddr_hashfn(fi->fib_prefsrc)]);
	for (int i = 0; i < nhs; i++) {
		struct fib_nh *nh = &fi->fib_nh[i];

		if (nh->nh_dev)
			hlist_add_head(&nh->nh_hash,
				       &fib_info_devhash[fib_devindex_hashfn((unsigned int)nh->nh_dev->ifindex)]);
	}
	spin_unlock_bh(&fib_info_lock);
	return fi;

failure:
	fib_discard_info(fi);
	return static_cast<struct fib_info *>(ERR_PTR(err));
}

int fib_nh_match(struct fib_config *cfg, struct fib_info *fi)
{
	if (cfg->fc_priority && cfg->fc_priority != fi->fib_priority)
		return 1;
	if (cfg->fc_oif || cfg->fc_gw) {
		if (cfg->fc_encap && cfg->fc_encap_type) {
			struct lwtunnel_state *lwtstate = nullptr;
			struct net_device *dev = cfg->fc_oif ? __dev_get_by_index(cfg->fc_nlinfo.nl_net, cfg->fc_oif)
							     : nullptr;

			/* An encapsulation that cannot be built counts as equal. */
			if (!lwtunnel_build_state(dev, cfg->fc_encap_type, cfg->fc_encap, AF_INET, cfg, &lwtstate)) {
				const int differs = lwtunnel_cmp_encap(lwtstate, fi->fib_nh[0].nh_lwtstate);

				lwtstate_free(lwtstate);
				if (differs)
					return 1;
			}
		}
		if ((!cfg->fc_oif || cfg->fc_oif == fi->fib_nh[0].nh_oif) &&
		    (!cfg->fc_gw || cfg->fc_gw == fi->fib_nh[0].nh_gw))
			return 0;
		return 1;
	}
	if (!cfg->fc_mp)
		return 0;
	/* The request's next-hop records against the record's next hops, in step. */
	const struct rtnexthop *rtnh = cfg->fc_mp;
	int remaining = cfg->fc_mp_len;

	for (int i = 0; i < fi->fib_nhs; i++) {
		const struct fib_nh *nh = &fi->fib_nh[i];

		if (!rtnh_ok(rtnh, remaining))
			return -EINVAL;
		if (rtnh->rtnh_ifindex && rtnh->rtnh_ifindex != nh->nh_oif)
			return 1;
		int attrlen = rtnh_attrlen(rtnh);

		if (attrlen > 0) {
			struct nlattr *nla = nla_find(rtnh_attrs(rtnh), attrlen, RTA_GATEWAY);

			if (nla && nla_len(nla) >= 4 && (__be32)nla_get_u32(nla) != nh->nh_gw)
				return 1;
			nla = nla_find(rtnh_attrs(rtnh), attrlen, RTA_FLOW);
			if (nla && nla_len(nla) >= 4 && nla_get_u32(nla) != nh->nh_tclassid)
				return 1;
		}
		rtnh = rtnh_next(rtnh, &remaining);
	}
	return 0;
}

namespace {

/* Link-down shows as dead to those whose device ignores link-down routes. */
unsigned int fib_nh_dump_flags(const struct fib_nh *nh)
{
	unsigned int flags = nh->nh_flags & 0xFF;

	if ((nh->nh_flags & RTNH_FLAG_LINKDOWN) && nh->nh_dev) {
		rcu_read_lock();
		const struct in_device *in_dev = __in_dev_get_rcu(nh->nh_dev);

		if (in_dev && IN_DEV_CONF_GET(in_dev, IGNORE_ROUTES_WITH_LINKDOWN))
			flags |= RTNH_FLAG_DEAD;
		rcu_read_unlock();
	}
	return flags;
}

} // namespace

int fib_dump_info(struct sk_buff *skb, u32 portid, u32 seq, int event, u32 tb_id, u8 type, __be32 dst,
		  int dst_len, u8 tos, struct fib_info *fi, unsigned int flags)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct rtmsg), (int)flags);

	if (!nlh)
		return -EMSGSIZE;
	struct rtmsg *rtm = static_cast<struct rtmsg *>(nlmsg_data(nlh));

	rtm->rtm_family = AF_INET;
	rtm->rtm_dst_len = (u8)dst_len;
	rtm->rtm_src_len = 0;
	rtm->rtm_tos = tos;
	rtm->rtm_table = tb_id < 256 ? (u8)tb_id : (u8)RT_TABLE_COMPAT;
	rtm->rtm_type = type;
	rtm->rtm_flags = fi->fib_flags;
	rtm->rtm_scope = fi->fib_scope;
	rtm->rtm_protocol = fi->fib_protocol;
	if (nla_put_u32(skb, RTA_TABLE, tb_id) || (rtm->rtm_dst_len && nla_put_u32(skb, RTA_DST, dst)) ||
	    (fi->fib_priority && nla_put_u32(skb, RTA_PRIORITY, fi->fib_priority)) ||
	    rtnetlink_put_metrics(skb, fi->fib_metrics->metrics) < 0 ||
	    (fi->fib_prefsrc && nla_put_u32(skb, RTA_PREFSRC, fi->fib_prefsrc)))
		goto nla_put_failure;
	if (fi->fib_nhs == 1) {
		const struct fib_nh *nh = &fi->fib_nh[0];

		if (fib_nh_dump_flags(nh) & RTNH_FLAG_DEAD & ~nh->nh_flags)
			rtm->rtm_flags |= RTNH_FLAG_DEAD;
		if ((nh->nh_gw && nla_put_u32(skb, RTA_GATEWAY, nh->nh_gw)) ||
		    (nh->nh_oif && nla_put_u32(skb, RTA_OIF, (u32)nh->nh_oif)) ||
		    (nh->nh_tclassid && nla_put_u32(skb, RTA_FLOW, nh->nh_tclassid)) ||
		    lwtunnel_fill_encap(skb, nh->nh_lwtstate) < 0)
			goto nla_put_failure;
	} else {
		struct nlattr *mp = nla_nest_start(skb, RTA_MULTIPATH);

		if (!mp)
			goto nla_put_failure;
		for (int i = 0; i < fi->fib_nhs; i++) {
			const struct fib_nh *nh = &fi->fib_nh[i];
			auto *rtnh = static_cast<struct rtnexthop *>(nla_reserve_nohdr(skb, sizeof(struct rtnexthop)));

			if (!rtnh)
				goto nla_put_failure;
			rtnh->rtnh_flags = (unsigned char)fib_nh_dump_flags(nh);
			rtnh->rtnh_hops = (unsigned char)(nh->nh_weight - 1);
			rtnh->rtnh_ifindex = nh->nh_oif;
			if ((nh->nh_gw && nla_put_u32(skb, RTA_GATEWAY, nh->nh_gw)) ||
			    (nh->nh_tclassid && nla_put_u32(skb, RTA_FLOW, nh->nh_tclassid)) ||
			    lwtunnel_fill_encap(skb, nh->nh_lwtstate) < 0)
				goto nla_put_failure;
			rtnh->rtnh_len = (unsigned short)(skb_tail_pointer(skb) - reinterpret_cast<unsigned char *>(rtnh));
		}
		nla_nest_end(skb, mp);
	}
	nlmsg_end(skb, nlh);
	return 0;

nla_put_failure:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

void rtmsg_fib(int event, __be32 key, struct fib_alias *fa, int dst_len, u32 tb_id, struct nl_info *info,
	       unsigned int nlm_flags)
{
	u32 seq = info->nlh ? info->nlh->nlmsg_seq : 0;
	struct sk_buff *skb = nlmsg_new(fib_nlmsg_size(fa->fa_info), GFP_KERNEL);
	int err = -ENOBUFS;

	if (!skb)
		goto errout;
	err = fib_dump_info(skb, info->portid, seq, event, tb_id, fa->fa_type, key, dst_len, fa->fa_tos,
			    fa->fa_info, nlm_flags);
	if (err < 0) {
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, info->nl_net, info->portid, RTNLGRP_IPV4_ROUTE, info->nlh, GFP_KERNEL);
	return;
errout:
	rtnl_set_sk_err(info->nl_net, RTNLGRP_IPV4_ROUTE, err);
}

namespace {

/* A next hop's or a route's flags after its device's event: link down, and dead too when it went down or away. */
void mark_down_for_event(unsigned int *flags, unsigned long event)
{
	switch (event) {
	case NETDEV_DOWN:
	case NETDEV_UNREGISTER:
		*flags |= RTNH_FLAG_DEAD;
		[[fallthrough]];
	case NETDEV_CHANGE:
		*flags |= RTNH_FLAG_LINKDOWN;
		break;
	default:
		break;
	}
}

} // namespace

int fib_sync_down_dev(struct net_device *dev, unsigned long event, bool force)
{
	struct hlist_head *head = &fib_info_devhash[fib_devindex_hashfn((unsigned int)dev->ifindex)];
	/* Host-scope next hops outlive their device going down, unless forced. */
	int scope = force ? -1 : RT_SCOPE_NOWHERE;
	struct fib_info *prev_fi = nullptr;
	struct fib_nh *nh;
	int ret = 0;

	ASSERT_RTNL();
	hlist_for_each_entry(nh, head, nh_hash) {
		struct fib_info *fi = nh->nh_parent;
		int dead = 0;

		if (nh->nh_dev != dev || fi == prev_fi)
			continue;
		prev_fi = fi;
		for (int i = 0; i < fi->fib_nhs; i++) {
			struct fib_nh *n = &fi->fib_nh[i];

			if (n->nh_flags & RTNH_FLAG_DEAD) {
				dead++;
			} else if (n->nh_dev == dev && n->nh_scope != scope) {
				mark_down_for_event(&n->nh_flags, event);
				dead++;
			}
			if (event == NETDEV_UNREGISTER && n->nh_dev == dev) {
				dead = fi->fib_nhs;
				break;
			}
		}
		if (dead == fi->fib_nhs) {
			mark_down_for_event(&fi->fib_flags, event);
			ret++;
		}
		fib_rebalance(fi);
	}
	return ret;
}

int fib_sync_down_addr(struct net_device *dev, __be32 local)
{
	struct net *net = dev_net(dev);
	struct fib_info *fi;
	int ret = 0;

	if (!fib_info_laddrhash || !local)
		return 0;
	rcu_read_lock();
	/* Records of the device's own table: its layer-3 master's, else the main one. */
	u32 tb_id = l3mdev_fib_table_rcu(dev) ?: RT_TABLE_MAIN;
	rcu_read_unlock();
	hlist_for_each_entry(fi, &fib_info_laddrhash[fib_laddr_hashfn(local)], fib_lhash) {
		if (!net_eq(fi->fib_net, net) || fi->fib_tb_id != tb_id)
			continue;
		if (fi->fib_prefsrc == local) {
			fi->fib_flags |= RTNH_FLAG_DEAD;
			ret++;
		}
	}
	return ret;
}

int fib_sync_up(struct net_device *dev, unsigned int nh_flags)
{
	struct hlist_head *head = &fib_info_devhash[fib_devindex_hashfn((unsigned int)dev->ifindex)];
	struct fib_info *prev_fi = nullptr;
	struct fib_nh *nh;
	int ret = 0;

	if (!(dev->flags & IFF_UP))
		return 0;
	/* A device coming back with its carrier is no longer link-down either. */
	if ((nh_flags & RTNH_FLAG_DEAD) && (dev_get_flags(dev) & (IFF_RUNNING | IFF_LOWER_UP)))
		nh_flags |= RTNH_FLAG_LINKDOWN;
	hlist_for_each_entry(nh, head, nh_hash) {
		struct fib_info *fi = nh->nh_parent;
		int alive = 0;

		if (nh->nh_dev != dev || fi == prev_fi)
			continue;
		prev_fi = fi;
		for (int i = 0; i < fi->fib_nhs; i++) {
			struct fib_nh *n = &fi->fib_nh[i];

			if (!(n->nh_flags & nh_flags)) {
				alive++;
				continue;
			}
			if (!n->nh_dev || !(n->nh_dev->flags & IFF_UP))
				continue;
			if (n->nh_dev != dev || !__in_dev_get_rtnl(dev))
				continue;
			alive++;
			n->nh_flags &= ~nh_flags;
		}
		if (alive > 0) {
			fi->fib_flags &= ~nh_flags;
			ret++;
		}
		fib_rebalance(fi);
	}
	return ret;
}

__be32 fib_info_update_nh_saddr(struct net *net, struct fib_nh *nh)
{
	nh->nh_saddr = nh->nh_dev ? inet_select_addr(nh->nh_dev, nh->nh_gw, nh->nh_parent->fib_scope) : 0;
	nh->nh_saddr_genid = atomic_read(&net->ipv4.dev_addr_genid);
	return nh->nh_saddr;
}

__be32 __fib_res_prefsrc(struct fib_result *res)
{
	struct fib_nh *nh = &FIB_RES_NH(*res);
	struct net *net = nh->nh_parent->fib_net;

	if (nh->nh_saddr_genid == atomic_read(&net->ipv4.dev_addr_genid))
		return nh->nh_saddr;
	return fib_info_update_nh_saddr(net, nh);
}

void fib_select_multipath(struct fib_result *res, int hash)
{
	struct fib_info *fi = res->fi;
	struct net *net = fi->fib_net;
	bool first = false;

	for (int i = 0; i < fi->fib_nhs; i++) {
		const struct fib_nh *nh = &fi->fib_nh[i];

		if (hash > atomic_read(&nh->nh_upper_bound))
			continue;
		if (!net->ipv4.sysctl_fib_multipath_use_neigh || fib_good_nh(nh)) {
			res->nh_sel = (unsigned char)i;
			return;
		}
		if (!first) {
			res->nh_sel = (unsigned char)i;
			first = true;
		}
	}
}
EXPORT_SYMBOL(fib_select_multipath);

void fib_select_path(struct net *net, struct fib_result *res, struct flowi4 *fl4, int mp_hash)
{
	bool oif_check = !fl4->flowi4_oif || (fl4->flowi4_flags & FLOW_F_SKIP_NEXTHOP_OIF);

	if (res->fi->fib_nhs > 1 && oif_check) {
		if (mp_hash < 0) {
			struct flow_keys keys;

			mp_hash = (int)(__get_hash_from_flowi4(fl4, &keys) >> 1);
		}
		fib_select_multipath(res, mp_hash);
	} else if (!res->prefixlen && res->table && res->table->tb_num_default > 1 && res->type == RTN_UNICAST &&
		   oif_check) {
		fib_select_default(fl4, res);
	}
	if (!fl4->saddr)
		fl4->saddr = FIB_RES_PREFSRC(net, *res);
}
EXPORT_SYMBOL(fib_select_path);
