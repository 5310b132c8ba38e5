// SPDX-License-Identifier: GPL-2.0
/*
 * IPv4 multicast group membership.
 *
 * Every interface keeps the groups joined on it (by sockets and by the
 * kernel itself, which joins 224.0.0.1 while the interface is up); a group's
 * first join installs the device's link-layer multicast filter entry and its
 * last leave removes it. Sockets join through IP_ADD_MEMBERSHIP; the receive
 * path asks ip_check_mc_rcu whether an interface wants a group, and UDP asks
 * ip_mc_sf_allow whether a socket does.
 *
 * Memberships carry source filters: each socket includes or excludes a list
 * of sources, and every interface group sums its listeners' filters into
 * per-source counts, from which its own filter and the version 3 records
 * announcing its changes are derived.
 *
 * Lists change only under the rtnl lock and are read under RCU; records are
 * freed after a grace period.
 */

#include <varno/igmp.h>
#include <net/ipmr.h>
#include <net/arp.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/inet_sock.h>
#include <varno/inetdevice.h>
#include <varno/netdevice.h>
#include <varno/net_namespace.h>
#include <varno/rtnetlink.h>
#include <varno/seq_file.h>
#include <varno/seq_file_net.h>
#include <varno/proc_fs.h>
#include <varno/sock.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/printk.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/err.h>
#include <varno/fs.h>
#include <varno/skbuff.h>
#include <varno/random.h>
#include <varno/jiffies.h>
#include <net/protocol.h>
#include <varno/sysctl.h>
#include <varno/notifier.h>
#include <varno/uaccess.h>
#include <varno/net.h>

namespace {

constexpr __be32 all_hosts_group = __builtin_bswap32(IGMP_ALL_HOSTS);
constexpr u32 mc_hash_size = 1U << IP_MC_HASH_BITS;

/* The top bits of a multiplicative hash of the address as stored. */
constexpr u32 ip_mc_hash(__be32 addr)
{
	return (u32)(addr * 0x61C88647U) >> (32 - IP_MC_HASH_BITS);
}

void ip_ma_put(struct ip_mc_list *im)
{
	if (atomic_dec_and_test(&im->refcnt)) {
		in_dev_put(im->interface);
		kfree_rcu(im, rcu);
	}
}

/* The device's own filter entry for the group, through the link layer's mapping. */
void ip_mc_filter_add(struct in_device *in_dev, __be32 addr)
{
	u8 buf[MAX_ADDR_LEN];

	if (arp_mc_map(addr, buf, in_dev->dev, 0) == 0)
		dev_mc_add(in_dev->dev, buf);
}

void ip_mc_filter_del(struct in_device *in_dev, __be32 addr)
{
	u8 buf[MAX_ADDR_LEN];

	if (arp_mc_map(addr, buf, in_dev->dev, 0) == 0)
		dev_mc_del(in_dev->dev, buf);
}

/* Whether the querier heard last speaks version 1 or 2, or none does (version 3). */
int igmp_version(const struct in_device *in_dev)
{
	const struct net *net = dev_net(in_dev->dev);
	int all = IPV4_DEVCONF_ALL(net, FORCE_IGMP_VERSION);
	int own = IPV4_DEVCONF(in_dev->cnf, FORCE_IGMP_VERSION);

	if (all == 1 || own == 1 || (in_dev->mr_v1_seen && time_before(jiffies, in_dev->mr_v1_seen)))
		return 1;
	if (all == 2 || own == 2 || (in_dev->mr_v2_seen && time_before(jiffies, in_dev->mr_v2_seen)))
		return 2;
	return 3;
}

/*
 * The namespace's robustness setting as the byte the counts are kept in: a
 * larger setting counts as 255, where cut to a byte 256 would be 0 and no
 * change would ever be reported.
 */
unsigned char igmp_sysctl_qrv(const struct net *net)
{
	int qrv = READ_ONCE(net->ipv4.sysctl_igmp_qrv);

	return (unsigned char)(qrv > 255 ? 255 : qrv);
}

/* The robustness variable: the querier's, else the namespace setting. */
unsigned char igmp_qrv(const struct in_device *in_dev)
{
	unsigned char qrv = READ_ONCE(in_dev->mr_qrv);

	return qrv ? qrv : igmp_sysctl_qrv(dev_net(in_dev->dev));
}

/* 224.0.0.1 is never reported, nor link-local groups when the setting says so. */
bool igmp_unreported(const struct in_device *in_dev, __be32 group)
{
	return group == all_hosts_group ||
	       (ipv4_is_local_multicast(group) && !dev_net(in_dev->dev)->ipv4.sysctl_igmp_llm_reports);
}

unsigned long unsolicited_report_interval(const struct in_device *in_dev)
{
	int ms = igmp_version(in_dev) < 3 ? IPV4_DEVCONF(in_dev->cnf, IGMPV2_UNSOLICITED_REPORT_INTERVAL)
					   : IPV4_DEVCONF(in_dev->cnf, IGMPV3_UNSOLICITED_REPORT_INTERVAL);
	unsigned long j = msecs_to_jiffies((unsigned int)(ms > 0 ? ms : 0));

	return j ? j : 1;
}

void igmp_ifc_start_timer(struct in_device *in_dev, unsigned long limit)
{
	unsigned long delay = get_random_u32() % limit + 2;

	/* A timer going from idle to pending holds the interface. */
	if (!mod_timer(&in_dev->mr_ifc_timer, jiffies + delay))
		in_dev_hold(in_dev);
}

void igmp_ifc_event(struct in_device *in_dev)
{
	if (igmp_version(in_dev) < 3)
		return;
	WRITE_ONCE(in_dev->mr_ifc_count, igmp_qrv(in_dev));
	igmp_ifc_start_timer(in_dev, 1);
}

/* Version 1 and 2 times, in ticks. */
constexpr unsigned long IGMP_ROUTER_PRESENT_TIMEOUT = 400 * HZ;
constexpr unsigned long IGMP_V1_QUERY_RESPONSE = 10 * HZ;
/* Tenths of a second in a query's response code. */
constexpr unsigned long IGMP_TIMER_SCALE = HZ / 10;

/*
 * A group's report timer: random in [0, limit) plus two ticks; a newly
 * pending timer holds the group. A query handled under RCU can still reach
 * a group whose last reference has gone (left, its free waiting for the
 * grace period): it gets no timer, which would outlive the record.
 */
void igmp_start_timer(struct ip_mc_list *im, unsigned long limit)
{
	unsigned long tv = get_random_u32() % limit;

	if (!atomic_inc_not_zero(&im->refcnt))
		return;
	im->tm_running = 1;
	/* A timer already pending holds its reference: the one just taken goes back. */
	if (mod_timer(&im->timer, jiffies + tv + 2))
		atomic_dec(&im->refcnt);
}

void igmp_gq_start_timer(struct in_device *in_dev)
{
	unsigned long tv = get_random_u32() % (in_dev->mr_maxdelay ? in_dev->mr_maxdelay : 1);
	unsigned long exp = jiffies + tv + 2;

	if (in_dev->mr_gq_running && time_after_eq(exp, in_dev->mr_gq_timer.expires))
		return;
	in_dev->mr_gq_running = 1;
	if (!mod_timer(&in_dev->mr_gq_timer, exp))
		in_dev_hold(in_dev);
}

/* No more reports for the group: its timer stops and its unsolicited reports are off. */
void igmp_stop_timer(struct ip_mc_list *im)
{
	spin_lock_bh(&im->lock);
	bool cancelled = del_timer(&im->timer);

	im->tm_running = 0;
	im->reporter = 0;
	im->unsolicit_count = 0;
	spin_unlock_bh(&im->lock);
	/* The timer may have held the last reference (a group already left, reached under RCU). */
	if (cancelled)
		ip_ma_put(im);
}

/* Answer within max_delay: a pending timer that would fire sooner is left as it is. */
void igmp_mod_timer(struct ip_mc_list *im, unsigned long max_delay)
{
	spin_lock_bh(&im->lock);
	im->unsolicit_count = 0;
	if (del_timer(&im->timer)) {
		if ((long)(im->timer.expires - jiffies) < (long)max_delay) {
			add_timer(&im->timer);
			im->tm_running = 1;
			spin_unlock_bh(&im->lock);
			return;
		}
		/* The new timer takes its reference before the cancelled one's goes: the count never passes zero. */
		igmp_start_timer(im, max_delay);
		atomic_dec(&im->refcnt);
	} else {
		igmp_start_timer(im, max_delay);
	}
	spin_unlock_bh(&im->lock);
}

/* The IPv4 header and router alert every IGMP message carries. */
void igmp_put_iphdr(struct sk_buff *skb, __be32 saddr, __be32 daddr)
{
	skb_reset_network_header(skb);
	auto *iph = reinterpret_cast<struct iphdr *>(skb_put(skb, 24));

	memset(iph, 0, 24);
	iph->version = 4;
	iph->ihl = 6;
	iph->tos = 0xc0;
	iph->frag_off = __builtin_bswap16(IP_DF);
	iph->ttl = 1;
	iph->protocol = IPPROTO_IGMP;
	iph->saddr = saddr;
	iph->daddr = daddr;
	/* Router alert, so that routers look at the message although it is not addressed to them. */
	auto *opt = reinterpret_cast<u8 *>(iph + 1);
	opt[0] = 0x94;
	opt[1] = 4;
}

/* A version 3 report being filled: records are packed up to the device MTU. */
struct igmpv3_builder {
	struct in_device *in_dev;
	struct sk_buff *skb;
	struct igmpv3_report *rep;
	unsigned int mtu;
};

void igmpv3_sendpack(struct igmpv3_builder *b)
{
	struct sk_buff *skb = b->skb;
	const unsigned int iplen = 24;

	b->skb = nullptr;
	b->rep->csum = ip_compute_csum(b->rep, (int)(skb->len - iplen));
	ip_local_out(dev_net(skb->dev), nullptr, skb);
}

bool igmpv3_newpack(struct igmpv3_builder *b)
{
	struct net_device *dev = b->in_dev->dev;
	struct net *net = dev_net(dev);
	unsigned int hlen = ((dev->hard_header_len + dev->needed_headroom) & ~15U) + 16, tlen = dev->needed_tailroom;
	unsigned int size = b->mtu;
	struct sk_buff *skb;

	for (;;) {
		skb = alloc_skb(size + hlen + tlen, GFP_ATOMIC);
		if (skb)
			break;
		size >>= 1;
		if (size < 256)
			return false;
	}
	struct flowi4 fl4 = {};

	fl4.daddr = __builtin_bswap32(IGMPV3_ALL_MCR);
	fl4.flowi4_oif = dev->ifindex;
	fl4.flowi4_proto = IPPROTO_IGMP;
	struct rtable *rt = ip_route_output_key(net, &fl4);

	if (IS_ERR(rt)) {
		kfree_skb(skb);
		return false;
	}
	skb_dst_set(skb, &rt->dst);
	skb->dev = dev;
	skb->priority = 7; /* control */
	skb_reserve(skb, (int)hlen);
	b->mtu = size;

	__be32 saddr = 0;

	for (struct in_ifaddr *ifa = b->in_dev->ifa_list; ifa; ifa = ifa->ifa_next)
		if (ifa->ifa_local == fl4.saddr)
			saddr = fl4.saddr;
	igmp_put_iphdr(skb, saddr, fl4.daddr);
	b->rep = reinterpret_cast<struct igmpv3_report *>(skb_put(skb, sizeof(struct igmpv3_report)));
	memset(b->rep, 0, sizeof(*b->rep));
	b->rep->type = IGMPV3_HOST_MEMBERSHIP_REPORT;
	b->skb = skb;
	return true;
}

/* Whether a source is in the group's interface filter: blocked by every exclude listener, else accepted by one. */
bool sf_in_filter(const struct ip_mc_list *pmc, const struct ip_sf_list *psf)
{
	if (pmc->sfcount[MCAST_EXCLUDE])
		return psf->sf_count[MCAST_EXCLUDE] == pmc->sfcount[MCAST_EXCLUDE] && !psf->sf_count[MCAST_INCLUDE];
	return psf->sf_count[MCAST_INCLUDE] != 0;
}

/*
 * Whether a source goes into a record of type; gdeleted: the group is a
 * delete record, sdeleted: the source is one of its removed ones.
 */
bool is_in(const struct ip_mc_list *pmc, const struct ip_sf_list *psf, int type, bool gdeleted, bool sdeleted)
{
	switch (type) {
	case IGMPV3_MODE_IS_INCLUDE:
	case IGMPV3_MODE_IS_EXCLUDE:
		if (gdeleted || sdeleted)
			return false;
		/* A group-and-source query asks about its sources only. */
		if (pmc->gsquery && !psf->sf_gsresp)
			return false;
		if (pmc->sfmode == MCAST_INCLUDE)
			return true;
		if (psf->sf_count[MCAST_INCLUDE])
			return type == IGMPV3_MODE_IS_INCLUDE;
		return pmc->sfcount[MCAST_EXCLUDE] == psf->sf_count[MCAST_EXCLUDE];
	case IGMPV3_CHANGE_TO_INCLUDE:
		if (gdeleted || sdeleted)
			return false;
		return psf->sf_count[MCAST_INCLUDE] != 0;
	case IGMPV3_CHANGE_TO_EXCLUDE:
		if (gdeleted || sdeleted)
			return false;
		if (!pmc->sfcount[MCAST_EXCLUDE] || psf->sf_count[MCAST_INCLUDE])
			return false;
		return pmc->sfcount[MCAST_EXCLUDE] == psf->sf_count[MCAST_EXCLUDE];
	case IGMPV3_ALLOW_NEW_SOURCES:
		if (gdeleted || !psf->sf_crcount)
			return false;
		return (pmc->sfmode == MCAST_INCLUDE) != sdeleted;
	case IGMPV3_BLOCK_OLD_SOURCES:
		if (pmc->sfmode == MCAST_INCLUDE)
			return gdeleted || (psf->sf_crcount && sdeleted);
		return psf->sf_crcount && !gdeleted && !sdeleted;
	default:
		return false;
	}
}

/* Room left in the packet being filled (none without one). */
unsigned int igmpv3_room(const struct igmpv3_builder *b)
{
	return b->skb ? b->mtu - b->skb->len : 0;
}

/* A record header with no sources yet, in a new packet when there is none. */
struct igmpv3_grec *add_grhead(struct igmpv3_builder *b, __be32 group, int type)
{
	if (!b->skb && !igmpv3_newpack(b))
		return nullptr;
	auto *g = reinterpret_cast<struct igmpv3_grec *>(skb_put(b->skb, sizeof(struct igmpv3_grec)));

	g->grec_type = (u8)type;
	g->grec_auxwords = 0;
	g->grec_nsrcs = 0;
	g->grec_mca = group;
	b->rep->ngrec = __builtin_bswap16((u16)(__builtin_bswap16(b->rep->ngrec) + 1));
	return g;
}

/*
 * One record of type for the group (or delete record) with the sources it
 * takes, split over packets as the MTU requires. The group's lock, or the
 * interface's delete-record lock, is held.
 */
void add_grec(struct igmpv3_builder *b, struct ip_mc_list *pmc, int type, bool gdeleted, bool sdeleted)
{
	struct in_device *in_dev = b->in_dev;
	const bool isquery = type == IGMPV3_MODE_IS_INCLUDE || type == IGMPV3_MODE_IS_EXCLUDE;
	const bool truncate = type == IGMPV3_MODE_IS_EXCLUDE || type == IGMPV3_CHANGE_TO_EXCLUDE;
	const bool change = type == IGMPV3_ALLOW_NEW_SOURCES || type == IGMPV3_BLOCK_OLD_SOURCES;
	struct ip_sf_list **psf_list = sdeleted ? &pmc->tomb : &pmc->sources;
	struct igmpv3_grec *pgr = nullptr;
	unsigned int scount = 0, stotal = 0;

	if (in_dev->dev->mtu < 68 || igmp_unreported(in_dev, pmc->multiaddr))
		return;
	if (*psf_list) {
		/* An exclude record cut short changes its meaning less than one split: it starts a packet. */
		if (truncate && b->skb && b->rep->ngrec) {
			unsigned int n = 0;

			for (struct ip_sf_list *psf = pmc->sources; psf; psf = psf->sf_next)
				if (is_in(pmc, psf, type, gdeleted, sdeleted))
					n++;
			if (igmpv3_room(b) < sizeof(struct igmpv3_grec) + 4 * n)
				igmpv3_sendpack(b);
		}
		bool first = true;
		struct ip_sf_list *psf_prev = nullptr, *psf_next;

		for (struct ip_sf_list *psf = *psf_list; psf; psf = psf_next) {
			psf_next = psf->sf_next;
			if (!is_in(pmc, psf, type, gdeleted, sdeleted)) {
				psf_prev = psf;
				continue;
			}
			/* While the mode change itself is being repeated it carries the sources. */
			bool skip = change && psf->sf_crcount &&
				    ((gdeleted && pmc->sfmode == MCAST_EXCLUDE) || (!gdeleted && pmc->crcount));
			if (!skip) {
				if (isquery)
					psf->sf_gsresp = 0;
				if (igmpv3_room(b) < 4 + (first ? sizeof(struct igmpv3_grec) : 0)) {
					if (truncate && !first)
						break;
					if (pgr)
						pgr->grec_nsrcs = __builtin_bswap16((u16)scount);
					if (b->skb)
						igmpv3_sendpack(b);
					first = true;
					scount = 0;
				}
				if (first) {
					pgr = add_grhead(b, pmc->multiaddr, type);
					if (!pgr)
						return;
					first = false;
				}
				auto *src = reinterpret_cast<__be32 *>(skb_put(b->skb, sizeof(__be32)));
				*src = psf->sf_inaddr;
				scount++;
				stotal++;
			}
			if (change && psf->sf_crcount && --psf->sf_crcount == 0 && (sdeleted || gdeleted)) {
				/* Its change has been told often enough: a removed source is forgotten. */
				if (psf_prev)
					psf_prev->sf_next = psf_next;
				else
					*psf_list = psf_next;
				kfree(psf);
				continue;
			}
			psf_prev = psf;
		}
	}
	if (!stotal) {
		if (change)
			return;
		if (pmc->crcount || isquery) {
			if (b->skb && igmpv3_room(b) < sizeof(struct igmpv3_grec))
				igmpv3_sendpack(b);
			pgr = add_grhead(b, pmc->multiaddr, type);
			scount = 0;
		}
	}
	if (pgr)
		pgr->grec_nsrcs = __builtin_bswap16((u16)scount);
	if (isquery)
		pmc->gsquery = 0;
}

/* Frees the removed sources whose changes have all been sent. */
void igmpv3_clear_zeros(struct ip_sf_list **ppsf)
{
	struct ip_sf_list *psf_prev = nullptr, *psf_next;

	for (struct ip_sf_list *psf = *ppsf; psf; psf = psf_next) {
		psf_next = psf->sf_next;
		if (psf->sf_crcount == 0) {
			if (psf_prev)
				psf_prev->sf_next = psf_next;
			else
				*ppsf = psf_next;
			kfree(psf);
		} else {
			psf_prev = psf;
		}
	}
}

void ip_sf_list_clear_all(struct ip_sf_list *psf)
{
	while (psf) {
		struct ip_sf_list *next = psf->sf_next;

		kfree(psf);
		psf = next;
	}
}

/*
 * The state-change report: for groups left, the sources they no longer
 * want and their change to include mode; for every group, the sources
 * allowed and blocked since the last change and its mode change, each
 * sent the robustness number of times.
 */
void igmpv3_send_cr(struct in_device *in_dev)
{
	struct igmpv3_builder b = { in_dev, nullptr, nullptr, in_dev->dev->mtu };
	struct ip_mc_list *pmc, **pp;

	spin_lock_bh(&in_dev->mc_tomb_lock);
	for (pp = &in_dev->mc_tomb; (pmc = *pp) != nullptr;) {
		if (pmc->sfmode == MCAST_INCLUDE) {
			add_grec(&b, pmc, IGMPV3_BLOCK_OLD_SOURCES, true, false);
			add_grec(&b, pmc, IGMPV3_BLOCK_OLD_SOURCES, true, true);
		}
		if (pmc->crcount) {
			if (pmc->sfmode == MCAST_EXCLUDE)
				add_grec(&b, pmc, IGMPV3_CHANGE_TO_INCLUDE, true, false);
			if (--pmc->crcount == 0) {
				igmpv3_clear_zeros(&pmc->tomb);
				igmpv3_clear_zeros(&pmc->sources);
			}
		}
		if (!pmc->crcount && !pmc->tomb && !pmc->sources) {
			*pp = pmc->next;
			in_dev_put(pmc->interface);
			kfree(pmc);
			continue;
		}
		pp = &pmc->next;
	}
	spin_unlock_bh(&in_dev->mc_tomb_lock);

	rcu_read_lock();
	for (pmc = rcu_dereference(in_dev->mc_list); pmc; pmc = rcu_dereference(pmc->next_rcu)) {
		spin_lock_bh(&pmc->lock);
		if (pmc->sfcount[MCAST_EXCLUDE]) {
			add_grec(&b, pmc, IGMPV3_BLOCK_OLD_SOURCES, false, false);
			add_grec(&b, pmc, IGMPV3_ALLOW_NEW_SOURCES, false, true);
		} else {
			add_grec(&b, pmc, IGMPV3_ALLOW_NEW_SOURCES, false, false);
			add_grec(&b, pmc, IGMPV3_BLOCK_OLD_SOURCES, false, true);
		}
		if (pmc->crcount) {
			add_grec(&b, pmc, pmc->sfmode == MCAST_EXCLUDE ? IGMPV3_CHANGE_TO_EXCLUDE : IGMPV3_CHANGE_TO_INCLUDE,
				 false, false);
			pmc->crcount--;
		}
		spin_unlock_bh(&pmc->lock);
	}
	rcu_read_unlock();
	if (b.skb)
		igmpv3_sendpack(&b);
}

/* The current state of one group, or of every reported group, with the sources of its filter. */
void igmpv3_send_report(struct in_device *in_dev, struct ip_mc_list *only)
{
	struct igmpv3_builder b = { in_dev, nullptr, nullptr, in_dev->dev->mtu };

	rcu_read_lock();
	for (struct ip_mc_list *pmc = rcu_dereference(in_dev->mc_list); pmc; pmc = rcu_dereference(pmc->next_rcu)) {
		if (only && pmc != only)
			continue;
		spin_lock_bh(&pmc->lock);
		add_grec(&b, pmc, pmc->sfcount[MCAST_EXCLUDE] ? IGMPV3_MODE_IS_EXCLUDE : IGMPV3_MODE_IS_INCLUDE, false,
			 false);
		spin_unlock_bh(&pmc->lock);
	}
	rcu_read_unlock();
	if (b.skb)
		igmpv3_sendpack(&b);
}

int igmp_send_report(struct in_device *in_dev, struct ip_mc_list *pmc, int type)
{
	struct net_device *dev = in_dev->dev;
	struct net *net = dev_net(dev);
	__be32 group = pmc ? pmc->multiaddr : 0;

	if (type == IGMPV3_HOST_MEMBERSHIP_REPORT) {
		igmpv3_send_report(in_dev, pmc);
		return 0;
	}
	if (ipv4_is_local_multicast(group) && !net->ipv4.sysctl_igmp_llm_reports)
		return 0;
	__be32 dst = type == IGMP_HOST_LEAVE_MESSAGE ? __builtin_bswap32(IGMP_ALL_ROUTER) : group;
	struct flowi4 fl4 = {};

	fl4.daddr = dst;
	fl4.flowi4_oif = dev->ifindex;
	fl4.flowi4_proto = IPPROTO_IGMP;
	struct rtable *rt = ip_route_output_key(net, &fl4);
	if (IS_ERR(rt))
		return -1;
	unsigned int hlen = ((dev->hard_header_len + dev->needed_headroom) & ~15U) + 16, tlen = dev->needed_tailroom;
	struct sk_buff *skb = alloc_skb(32 + hlen + tlen, GFP_ATOMIC);
	if (!skb) {
		ip_rt_put(rt);
		return -1;
	}
	skb->priority = 7; /* control */
	skb_dst_set(skb, &rt->dst);
	skb->dev = dev;
	skb_reserve(skb, (int)hlen);
	igmp_put_iphdr(skb, fl4.saddr, dst);
	auto *ih = reinterpret_cast<struct igmphdr *>(skb_put(skb, sizeof(struct igmphdr)));
	ih->type = (u8)type;
	ih->code = 0;
	ih->csum = 0;
	ih->group = group;
	ih->csum = ip_compute_csum(ih, sizeof(struct igmphdr));
	return ip_local_out(net, nullptr, skb);
}

/* A group's report is due: the version in force decides its form; unsolicited ones repeat. */
void igmp_timer_expire(struct timer_list *t)
{
	struct ip_mc_list *im = from_timer(im, t, timer);
	struct in_device *in_dev = im->interface;

	spin_lock(&im->lock);
	im->tm_running = 0;
	if (im->unsolicit_count > 0) {
		im->unsolicit_count--;
		igmp_start_timer(im, unsolicited_report_interval(in_dev));
	}
	im->reporter = 1;
	spin_unlock(&im->lock);

	int version = igmp_version(in_dev);
	igmp_send_report(in_dev, im, version == 1 ? IGMP_HOST_MEMBERSHIP_REPORT
				     : version == 2 ? IGMPV2_HOST_MEMBERSHIP_REPORT
						    : IGMPV3_HOST_MEMBERSHIP_REPORT);
	ip_ma_put(im);
}

void igmp_gq_timer_expire(struct timer_list *t)
{
	struct in_device *in_dev = from_timer(in_dev, t, mr_gq_timer);

	in_dev->mr_gq_running = 0;
	igmpv3_send_report(in_dev, nullptr);
	in_dev_put(in_dev);
}

void igmp_ifc_timer_expire(struct timer_list *t)
{
	struct in_device *in_dev = from_timer(in_dev, t, mr_ifc_timer);
	unsigned char left = READ_ONCE(in_dev->mr_ifc_count);

	igmpv3_send_cr(in_dev);
	if (left) {
		WRITE_ONCE(in_dev->mr_ifc_count, (unsigned char)(left - 1));
		igmp_ifc_start_timer(in_dev, unsolicited_report_interval(in_dev));
	}
	in_dev_put(in_dev);
}

/* A left group is remembered so that its leave (and in include mode its sources' removal) is retransmitted. */
void igmpv3_add_delrec(struct in_device *in_dev, struct ip_mc_list *im)
{
	auto *pmc = static_cast<struct ip_mc_list *>(kzalloc(sizeof(*im), GFP_KERNEL));

	if (!pmc)
		return;
	spin_lock_bh(&im->lock);
	pmc->interface = im->interface;
	in_dev_hold(in_dev);
	pmc->multiaddr = im->multiaddr;
	pmc->sfmode = im->sfmode;
	pmc->crcount = igmp_qrv(in_dev);
	if (pmc->sfmode == MCAST_INCLUDE) {
		pmc->tomb = im->tomb;
		pmc->sources = im->sources;
		im->tomb = im->sources = nullptr;
		for (struct ip_sf_list *psf = pmc->tomb; psf; psf = psf->sf_next)
			psf->sf_crcount = pmc->crcount;
		for (struct ip_sf_list *psf = pmc->sources; psf; psf = psf->sf_next)
			psf->sf_crcount = pmc->crcount;
	}
	spin_unlock_bh(&im->lock);
	spin_lock_bh(&in_dev->mc_tomb_lock);
	pmc->next = in_dev->mc_tomb;
	in_dev->mc_tomb = pmc;
	spin_unlock_bh(&in_dev->mc_tomb_lock);
}

/* A group joined again takes its delete record back. */
void igmpv3_del_delrec(struct in_device *in_dev, struct ip_mc_list *im)
{
	struct ip_mc_list *pmc, **pp;

	spin_lock_bh(&in_dev->mc_tomb_lock);
	for (pp = &in_dev->mc_tomb; (pmc = *pp) != nullptr; pp = &pmc->next)
		if (pmc->multiaddr == im->multiaddr)
			break;
	if (pmc)
		*pp = pmc->next;
	spin_unlock_bh(&in_dev->mc_tomb_lock);
	if (!pmc)
		return;
	/*
	 * The group's mode stays what its listeners make it: a group left in
	 * include mode and joined again by a plain join is in exclude mode, and
	 * reporting it as include (with no source) would tell the routers it
	 * wants nothing.
	 */
	spin_lock_bh(&im->lock);
	im->crcount = igmp_qrv(in_dev);
	if (pmc->sfmode == MCAST_INCLUDE) {
		struct ip_sf_list **tail = &im->tomb;

		while (*tail)
			tail = &(*tail)->sf_next;
		*tail = pmc->tomb;
		tail = &im->sources;
		while (*tail)
			tail = &(*tail)->sf_next;
		*tail = pmc->sources;
		pmc->tomb = pmc->sources = nullptr;
		for (struct ip_sf_list *psf = im->tomb; psf; psf = psf->sf_next)
			psf->sf_crcount = im->crcount;
		for (struct ip_sf_list *psf = im->sources; psf; psf = psf->sf_next)
			psf->sf_crcount = im->crcount;
	}
	spin_unlock_bh(&im->lock);
	in_dev_put(pmc->interface);
	ip_sf_list_clear_all(pmc->tomb);
	ip_sf_list_clear_all(pmc->sources);
	kfree(pmc);
}

void igmpv3_clear_delrec(struct in_device *in_dev)
{
	struct ip_mc_list *pmc;

	spin_lock_bh(&in_dev->mc_tomb_lock);
	pmc = in_dev->mc_tomb;
	in_dev->mc_tomb = nullptr;
	spin_unlock_bh(&in_dev->mc_tomb_lock);
	while (pmc) {
		struct ip_mc_list *next = pmc->next;

		ip_sf_list_clear_all(pmc->tomb);
		ip_sf_list_clear_all(pmc->sources);
		in_dev_put(pmc->interface);
		kfree(pmc);
		pmc = next;
	}
	/* The groups' removed sources go with them. */
	rcu_read_lock();
	for (pmc = rcu_dereference(in_dev->mc_list); pmc; pmc = rcu_dereference(pmc->next_rcu)) {
		spin_lock_bh(&pmc->lock);
		struct ip_sf_list *psf = pmc->tomb;
		pmc->tomb = nullptr;
		spin_unlock_bh(&pmc->lock);
		ip_sf_list_clear_all(psf);
	}
	rcu_read_unlock();
}

void igmp_group_added(struct ip_mc_list *im)
{
	struct in_device *in_dev = im->interface;

	if (!im->loaded) {
		im->loaded = 1;
		ip_mc_filter_add(in_dev, im->multiaddr);
	}
	if (in_dev->dead || igmp_unreported(in_dev, im->multiaddr))
		return;
	if (igmp_version(in_dev) < 3) {
		spin_lock_bh(&im->lock);
		igmp_start_timer(im, 1);
		spin_unlock_bh(&im->lock);
		return;
	}
	spin_lock_bh(&im->lock);
	im->crcount = igmp_qrv(in_dev);
	spin_unlock_bh(&im->lock);
	igmp_ifc_event(in_dev);
}

void igmp_group_dropped(struct ip_mc_list *im)
{
	struct in_device *in_dev = im->interface;

	if (im->loaded) {
		im->loaded = 0;
		ip_mc_filter_del(in_dev, im->multiaddr);
	}
	if (igmp_unreported(in_dev, im->multiaddr))
		return;
	bool reporter = im->reporter;
	igmp_stop_timer(im);
	if (in_dev->dead)
		return;
	int version = igmp_version(in_dev);
	if (version == 1)
		return;
	if (version == 2) {
		/* The last to report says it leaves; another member's report would have been heard. */
		if (reporter)
			igmp_send_report(in_dev, im, IGMP_HOST_LEAVE_MESSAGE);
		return;
	}
	igmpv3_add_delrec(in_dev, im);
	igmp_ifc_event(in_dev);
}

/* Another member reported the group: this host's own report is not needed. */
void igmp_heard_report(struct in_device *in_dev, __be32 group)
{
	if (igmp_unreported(in_dev, group))
		return;
	rcu_read_lock();
	for (struct ip_mc_list *im = rcu_dereference(in_dev->mc_list); im; im = rcu_dereference(im->next_rcu)) {
		if (im->multiaddr == group) {
			igmp_stop_timer(im);
			break;
		}
	}
	rcu_read_unlock();
}

/*
 * Marks the sources of an exclude-mode group that a group-and-source query
 * names; false (nothing to answer) when every one is blocked by all.
 */
bool igmp_xmarksources(struct ip_mc_list *pmc, unsigned int nsrcs, const __be32 *srcs)
{
	unsigned int scount = 0;

	for (struct ip_sf_list *psf = pmc->sources; psf && scount < nsrcs; psf = psf->sf_next) {
		if (psf->sf_count[MCAST_INCLUDE] || pmc->sfcount[MCAST_EXCLUDE] != psf->sf_count[MCAST_EXCLUDE])
			continue;
		for (unsigned int i = 0; i < nsrcs; i++) {
			if (srcs[i] == psf->sf_inaddr) {
				scount++;
				break;
			}
		}
	}
	pmc->gsquery = 0;
	return scount != nsrcs;
}

/* Marks the group's sources the query names; false when it names none this host wants. */
bool igmp_marksources(struct ip_mc_list *pmc, unsigned int nsrcs, const __be32 *srcs)
{
	if (pmc->sfmode == MCAST_EXCLUDE)
		return igmp_xmarksources(pmc, nsrcs, srcs);
	unsigned int scount = 0;

	for (struct ip_sf_list *psf = pmc->sources; psf && scount < nsrcs; psf = psf->sf_next) {
		for (unsigned int i = 0; i < nsrcs; i++) {
			if (srcs[i] == psf->sf_inaddr) {
				psf->sf_gsresp = 1;
				scount++;
				break;
			}
		}
	}
	if (!scount) {
		pmc->gsquery = 0;
		return false;
	}
	pmc->gsquery = 1;
	return true;
}

/* A query's maximum response code in ticks: small values as they stand, large ones as a float. */
unsigned long igmpv3_mrt(u8 code)
{
	unsigned long v = code < 128 ? code : (unsigned long)((code & 0x0f) | 0x10) << (((code >> 4) & 7) + 3);

	return v * IGMP_TIMER_SCALE;
}

/* false when the query is to be dropped, true when it was taken. */
bool igmp_heard_query(struct in_device *in_dev, struct sk_buff *skb, unsigned int len)
{
	const auto *ih = reinterpret_cast<const struct igmphdr *>(skb->data);
	__be32 group = ih->group;
	unsigned long max_delay;
	bool mark = false;
	const struct igmpv3_query *ih3 = nullptr;
	unsigned int nsrcs = 0;

	if (len == 8) {
		if (ih->code == 0) {
			/* A version 1 router: it waits ten seconds, and asks about every group. */
			max_delay = IGMP_V1_QUERY_RESPONSE;
			in_dev->mr_v1_seen = jiffies + IGMP_ROUTER_PRESENT_TIMEOUT;
			group = 0;
		} else {
			max_delay = (unsigned long)ih->code * IGMP_TIMER_SCALE;
			in_dev->mr_v2_seen = jiffies + IGMP_ROUTER_PRESENT_TIMEOUT;
		}
		/* An older router does not understand state changes: they stop. */
		WRITE_ONCE(in_dev->mr_ifc_count, 0);
		if (del_timer(&in_dev->mr_ifc_timer))
			in_dev_put(in_dev);
		igmpv3_clear_delrec(in_dev);
	} else if (len < 12) {
		return false;
	} else if (igmp_version(in_dev) == 1) {
		max_delay = IGMP_V1_QUERY_RESPONSE;
		group = 0;
	} else if (igmp_version(in_dev) == 2) {
		max_delay = igmpv3_mrt(ih->code);
		if (!max_delay)
			max_delay = 1;
	} else {
		if (!pskb_may_pull(skb, sizeof(struct igmpv3_query)))
			return false;
		ih3 = reinterpret_cast<const struct igmpv3_query *>(skb->data);
		nsrcs = __builtin_bswap16(ih3->nsrcs);
		if (nsrcs) {
			if (!pskb_may_pull(skb, sizeof(struct igmpv3_query) + nsrcs * 4))
				return false;
			ih3 = reinterpret_cast<const struct igmpv3_query *>(skb->data);
		}
		max_delay = igmpv3_mrt(ih3->code);
		if (!max_delay)
			max_delay = 1;
		in_dev->mr_maxdelay = max_delay;
		if (ih3->qrv)
			in_dev->mr_qrv = ih3->qrv;
		if (!group) {
			/* A general query is answered with one report of every group. */
			if (nsrcs)
				return false;
			igmp_gq_start_timer(in_dev);
			return true;
		}
		mark = nsrcs != 0;
	}

	rcu_read_lock();
	for (struct ip_mc_list *im = rcu_dereference(in_dev->mc_list); im; im = rcu_dereference(im->next_rcu)) {
		if (group && group != im->multiaddr)
			continue;
		if (igmp_unreported(in_dev, im->multiaddr))
			continue;
		spin_lock_bh(&im->lock);
		im->gsquery = im->tm_running ? (im->gsquery && mark) : mark;
		bool changed = !im->gsquery || igmp_marksources(im, nsrcs, ih3->srcs);
		spin_unlock_bh(&im->lock);
		if (changed)
			igmp_mod_timer(im, max_delay);
	}
	rcu_read_unlock();
	return true;
}

/* Received IGMP: queries are answered after a delay, other members' reports spare our own. */
int igmp_rcv(struct sk_buff *skb)
{
	struct in_device *in_dev = __in_dev_get_rcu(skb->dev);
	unsigned int len = skb->len;

	/* The message may lie partly outside the linear head (reassembled, or in pages): the checksum reads it all. */
	if (!in_dev || !pskb_may_pull(skb, sizeof(struct igmphdr)) ||
	    (skb->ip_summed != CHECKSUM_UNNECESSARY && csum_fold(skb_checksum(skb, 0, (int)len, 0)))) {
		kfree_skb(skb);
		return 0;
	}
	const auto *ih = reinterpret_cast<const struct igmphdr *>(skb->data);
	bool taken = false;

	switch (ih->type) {
	case IGMP_HOST_MEMBERSHIP_QUERY:
		taken = igmp_heard_query(in_dev, skb, len);
		break;
	case IGMP_HOST_MEMBERSHIP_REPORT:
	case IGMPV2_HOST_MEMBERSHIP_REPORT:
		/* Our own report, looped back, says nothing about other members. */
		if (skb_rtable(skb) && rt_is_output_route(skb_rtable(skb)))
			break;
		if (skb->pkt_type == PACKET_MULTICAST || skb->pkt_type == PACKET_BROADCAST) {
			igmp_heard_report(in_dev, ih->group);
			taken = true;
		}
		break;
	case IGMP_PIM:
		/* A PIM version 1 register, for multicast routing to unwrap. */
		return pim_rcv_v1(skb);
	default:
		break;
	}
	if (taken)
		consume_skb(skb);
	else
		kfree_skb(skb);
	return 0;
}

constinit const struct net_protocol igmp_protocol = {
	.handler = igmp_rcv,
	.netns_ok = 1,
};

void ip_mc_hash_add(struct in_device *in_dev, struct ip_mc_list *im)
{
	struct ip_mc_list **mc_hash = in_dev->mc_hash;

	if (mc_hash) {
		u32 h = ip_mc_hash(im->multiaddr);

		im->next_hash = mc_hash[h];
		rcu_assign_pointer(mc_hash[h], im);
		return;
	}
	if (in_dev->mc_count < 4)
		return;
	/* Busy interfaces get a hash so that receive does not walk a long list; it is never taken down. */
	mc_hash = static_cast<struct ip_mc_list **>(kzalloc(sizeof(*mc_hash) * mc_hash_size, GFP_KERNEL));
	if (!mc_hash)
		return;
	for (struct ip_mc_list *i = in_dev->mc_list; i; i = i->next) {
		u32 h = ip_mc_hash(i->multiaddr);

		i->next_hash = mc_hash[h];
		mc_hash[h] = i;
	}
	rcu_assign_pointer(in_dev->mc_hash, mc_hash);
}

void ip_mc_hash_remove(struct in_device *in_dev, struct ip_mc_list *im)
{
	struct ip_mc_list **mc_hash = in_dev->mc_hash;

	if (!mc_hash)
		return;
	struct ip_mc_list **pp = &mc_hash[ip_mc_hash(im->multiaddr)];

	while (*pp != im)
		pp = &(*pp)->next_hash;
	*pp = im->next_hash;
}

struct ip_mc_list *ip_mc_find_group(struct in_device *in_dev, __be32 addr)
{
	struct ip_mc_list **mc_hash = rcu_dereference(in_dev->mc_hash);
	struct ip_mc_list *im;

	if (mc_hash) {
		for (im = rcu_dereference(mc_hash[ip_mc_hash(addr)]); im; im = rcu_dereference(im->next_hash))
			if (im->multiaddr == addr)
				return im;
		return nullptr;
	}
	for (im = rcu_dereference(in_dev->mc_list); im; im = rcu_dereference(im->next_rcu))
		if (im->multiaddr == addr)
			return im;
	return nullptr;
}

/* The interface a request names: by index, else by local address, else by the route to the group. */
struct in_device *ip_mc_find_dev(struct net *net, struct ip_mreqn *imr)
{
	struct net_device *dev = nullptr;

	if (imr->imr_ifindex)
		return inetdev_by_index(net, imr->imr_ifindex);
	if (imr->imr_address.s_addr) {
		dev = __ip_dev_find(net, imr->imr_address.s_addr, false);
		if (!dev)
			return nullptr;
	}
	if (!dev) {
		struct flowi4 fl4 = {};

		fl4.daddr = imr->imr_multiaddr.s_addr;
		struct rtable *rt = ip_route_output_key(net, &fl4);

		if (!IS_ERR(rt)) {
			dev = rt->dst.dev;
			ip_rt_put(rt);
		}
	}
	if (!dev)
		return nullptr;
	imr->imr_ifindex = dev->ifindex;
	return __in_dev_get_rtnl(dev);
}

void ip_mc_socklist_free(struct sock *sk, struct ip_mc_socklist *iml)
{
	atomic_sub((int)sizeof(*iml), &sk->sk_omem_alloc);
	kfree_rcu(iml, rcu);
}

/* --- interface source filters: the listeners' filters summed per source --- */

/* Remembers which sources are in the filter before a change; the group's lock is held. */
void sf_markstate(struct ip_mc_list *pmc)
{
	for (struct ip_sf_list *psf = pmc->sources; psf; psf = psf->sf_next)
		psf->sf_oldin = sf_in_filter(pmc, psf);
}

/*
 * After a change of counts: sources that entered the filter are to be
 * announced, sources that left it go to the removed list to be announced
 * there. Returns how many changed; the group's lock is held.
 */
int sf_setstate(struct ip_mc_list *pmc)
{
	const unsigned char qrv = pmc->interface->mr_qrv;
	int rv = 0;

	for (struct ip_sf_list *psf = pmc->sources; psf; psf = psf->sf_next) {
		bool now_in = sf_in_filter(pmc, psf);

		if (now_in && !psf->sf_oldin) {
			struct ip_sf_list *prev = nullptr, *dpsf;

			for (dpsf = pmc->tomb; dpsf; prev = dpsf, dpsf = dpsf->sf_next)
				if (dpsf->sf_inaddr == psf->sf_inaddr)
					break;
			if (dpsf) {
				if (prev)
					prev->sf_next = dpsf->sf_next;
				else
					pmc->tomb = dpsf->sf_next;
				kfree(dpsf);
			}
			psf->sf_crcount = qrv;
			rv++;
		} else if (!now_in && psf->sf_oldin) {
			struct ip_sf_list *dpsf;

			psf->sf_crcount = 0;
			for (dpsf = pmc->tomb; dpsf; dpsf = dpsf->sf_next)
				if (dpsf->sf_inaddr == psf->sf_inaddr)
					break;
			if (!dpsf) {
				dpsf = static_cast<struct ip_sf_list *>(kmalloc(sizeof(*dpsf), GFP_ATOMIC));
				if (!dpsf)
					continue;
				*dpsf = *psf;
				dpsf->sf_next = pmc->tomb;
				pmc->tomb = dpsf;
			}
			dpsf->sf_crcount = qrv;
			rv++;
		}
	}
	return rv;
}

/* One listener of sfmode less for the source; 1 when the source went to the removed list. */
int ip_mc_del1_src(struct ip_mc_list *pmc, int sfmode, const __be32 *psfsrc)
{
	struct ip_sf_list *psf, *psf_prev = nullptr;
	struct in_device *in_dev = pmc->interface;

	for (psf = pmc->sources; psf; psf_prev = psf, psf = psf->sf_next)
		if (psf->sf_inaddr == *psfsrc)
			break;
	if (!psf || psf->sf_count[sfmode] == 0)
		return -ESRCH;
	if (--psf->sf_count[sfmode] == 0)
		ip_rt_multicast_event(in_dev);
	if (psf->sf_count[MCAST_INCLUDE] || psf->sf_count[MCAST_EXCLUDE])
		return 0;
	if (psf_prev)
		psf_prev->sf_next = psf->sf_next;
	else
		pmc->sources = psf->sf_next;
	if (psf->sf_oldin && igmp_version(in_dev) == 3) {
		psf->sf_crcount = igmp_qrv(in_dev);
		psf->sf_next = pmc->tomb;
		pmc->tomb = psf;
		return 1;
	}
	kfree(psf);
	return 0;
}

/* One listener of sfmode more for the source, whose record is made at the end of the list if needed. */
int ip_mc_add1_src(struct ip_mc_list *pmc, int sfmode, const __be32 *psfsrc)
{
	struct ip_sf_list *psf, *psf_prev = nullptr;

	for (psf = pmc->sources; psf; psf_prev = psf, psf = psf->sf_next)
		if (psf->sf_inaddr == *psfsrc)
			break;
	if (!psf) {
		psf = static_cast<struct ip_sf_list *>(kzalloc(sizeof(*psf), GFP_ATOMIC));
		if (!psf)
			return -ENOBUFS;
		psf->sf_inaddr = *psfsrc;
		if (psf_prev)
			psf_prev->sf_next = psf;
		else
			pmc->sources = psf;
	}
	if (++psf->sf_count[sfmode] == 1)
		ip_rt_multicast_event(pmc->interface);
	return 0;
}

/* The group's filter mode follows its listeners; the change is announced the robustness number of times. */
void ip_mc_mode_changed(struct in_device *in_dev, struct ip_mc_list *pmc)
{
	if (pmc->sfcount[MCAST_EXCLUDE])
		pmc->sfmode = MCAST_EXCLUDE;
	else if (pmc->sfcount[MCAST_INCLUDE])
		pmc->sfmode = MCAST_INCLUDE;
	pmc->crcount = igmp_qrv(in_dev);
	WRITE_ONCE(in_dev->mr_ifc_count, pmc->crcount);
	for (struct ip_sf_list *psf = pmc->sources; psf; psf = psf->sf_next)
		psf->sf_crcount = 0;
	igmp_ifc_event(in_dev);
}

/* The group joined on the interface, locked; none gives -ESRCH. */
struct ip_mc_list *ip_mc_lock_group(struct in_device *in_dev, __be32 group)
{
	rcu_read_lock();
	struct ip_mc_list *pmc = ip_mc_find_group(in_dev, group);

	if (pmc)
		spin_lock_bh(&pmc->lock);
	rcu_read_unlock();
	return pmc;
}

/*
 * Adds a listener of sfmode with its sources (delta 0) or sources to an
 * existing listener (delta 1); a partial add is undone.
 */
int ip_mc_add_src(struct in_device *in_dev, const __be32 *pmca, int sfmode, unsigned int sfcount,
		  const __be32 *psfsrc, int delta)
{
	if (!in_dev)
		return -ENODEV;
	struct ip_mc_list *pmc = ip_mc_lock_group(in_dev, *pmca);
	if (!pmc)
		return -ESRCH;
	sf_markstate(pmc);
	bool was_exclude = pmc->sfmode == MCAST_EXCLUDE;
	if (!delta)
		pmc->sfcount[sfmode]++;
	int err = 0;
	unsigned int i;

	for (i = 0; i < sfcount; i++) {
		err = ip_mc_add1_src(pmc, sfmode, &psfsrc[i]);
		if (err)
			break;
	}
	if (err) {
		if (!delta)
			pmc->sfcount[sfmode]--;
		for (unsigned int j = 0; j < i; j++)
			ip_mc_del1_src(pmc, sfmode, &psfsrc[j]);
	} else if (was_exclude != (pmc->sfcount[MCAST_EXCLUDE] != 0)) {
		ip_mc_mode_changed(in_dev, pmc);
	} else if (sf_setstate(pmc)) {
		igmp_ifc_event(in_dev);
	}
	spin_unlock_bh(&pmc->lock);
	return err;
}

/* Removes a listener of sfmode with its sources (delta 0) or sources of an existing listener (delta 1). */
int ip_mc_del_src(struct in_device *in_dev, const __be32 *pmca, int sfmode, unsigned int sfcount,
		  const __be32 *psfsrc, int delta)
{
	if (!in_dev)
		return -ENODEV;
	struct ip_mc_list *pmc = ip_mc_lock_group(in_dev, *pmca);
	if (!pmc)
		return -ESRCH;
	sf_markstate(pmc);
	if (!delta) {
		if (!pmc->sfcount[sfmode]) {
			spin_unlock_bh(&pmc->lock);
			return -EINVAL;
		}
		pmc->sfcount[sfmode]--;
	}
	int err = 0;
	bool changerec = false;

	for (unsigned int i = 0; i < sfcount; i++) {
		int rv = ip_mc_del1_src(pmc, sfmode, &psfsrc[i]);

		changerec |= rv > 0;
		if (!err && rv < 0)
			err = rv;
	}
	if (pmc->sfmode == MCAST_EXCLUDE && !pmc->sfcount[MCAST_EXCLUDE] && pmc->sfcount[MCAST_INCLUDE])
		ip_mc_mode_changed(in_dev, pmc);
	else if (sf_setstate(pmc) || changerec)
		igmp_ifc_event(in_dev);
	spin_unlock_bh(&pmc->lock);
	return err;
}

/* A group's source records go; it is back to one exclude listener. */
void ip_mc_clear_src(struct ip_mc_list *pmc)
{
	spin_lock_bh(&pmc->lock);
	struct ip_sf_list *tomb = pmc->tomb, *sources = pmc->sources;

	pmc->tomb = pmc->sources = nullptr;
	pmc->sfmode = MCAST_EXCLUDE;
	pmc->sfcount[MCAST_INCLUDE] = 0;
	pmc->sfcount[MCAST_EXCLUDE] = 1;
	spin_unlock_bh(&pmc->lock);
	ip_sf_list_clear_all(tomb);
	ip_sf_list_clear_all(sources);
}

/* --- socket source filters --- */

void ip_sf_socklist_free(struct sock *sk, struct ip_sf_socklist *psl)
{
	atomic_sub((int)IP_SFLSIZE(psl->sl_max), &sk->sk_omem_alloc);
	kfree_rcu(psl, rcu);
}

/* Withdraws the membership's filter from the interface and frees its list. */
int ip_mc_leave_src(struct sock *sk, struct ip_mc_socklist *iml, struct in_device *in_dev)
{
	struct ip_sf_socklist *psl = iml->sflist;
	int err;

	if (!psl)
		return ip_mc_del_src(in_dev, &iml->multi.imr_multiaddr.s_addr, (int)iml->sfmode, 0, nullptr, 0);
	err = ip_mc_del_src(in_dev, &iml->multi.imr_multiaddr.s_addr, (int)iml->sfmode, psl->sl_count, psl->sl_addr,
			    0);
	RCU_INIT_POINTER(iml->sflist, nullptr);
	ip_sf_socklist_free(sk, psl);
	return err;
}

/* The socket's membership of the group on the interface index, or none. */
struct ip_mc_socklist *ip_mc_membership(struct sock *sk, __be32 group, int ifindex)
{
	for (struct ip_mc_socklist *pmc = inet_sk(sk)->mc_list; pmc; pmc = pmc->next_rcu)
		if (pmc->multi.imr_multiaddr.s_addr == group && pmc->multi.imr_ifindex == ifindex)
			return pmc;
	return nullptr;
}

} // namespace

void ip_mc_inc_group(struct in_device *in_dev, __be32 addr)
{
	struct ip_mc_list *im;

	ASSERT_RTNL();
	for (im = in_dev->mc_list; im; im = im->next) {
		if (im->multiaddr == addr) {
			im->users++;
			/* A further listener in exclude mode with no sources. */
			ip_mc_add_src(in_dev, &addr, MCAST_EXCLUDE, 0, nullptr, 0);
			return;
		}
	}
	im = static_cast<struct ip_mc_list *>(kzalloc(sizeof(*im), GFP_KERNEL));
	if (!im)
		return;
	im->users = 1;
	im->interface = in_dev;
	in_dev_hold(in_dev);
	im->multiaddr = addr;
	im->sfmode = 0;
	im->sfcount[0] = 1;
	atomic_set(&im->refcnt, 1);
	spin_lock_init(&im->lock);
	timer_setup(&im->timer, igmp_timer_expire, 0);
	/* The count is a signed byte: a larger robustness repeats the report as often as it holds. */
	unsigned char qrv = igmp_sysctl_qrv(dev_net(in_dev->dev));
	im->unsolicit_count = (char)(qrv > 127 ? 127 : qrv);
	im->next_rcu = in_dev->mc_list;
	in_dev->mc_count++;
	rcu_assign_pointer(in_dev->mc_list, im);
	ip_mc_hash_add(in_dev, im);
	igmpv3_del_delrec(in_dev, im);
	igmp_group_added(im);
	if (!in_dev->dead)
		ip_rt_multicast_event(in_dev);
}
EXPORT_SYMBOL(ip_mc_inc_group);

void ip_mc_dec_group(struct in_device *in_dev, __be32 addr)
{
	struct ip_mc_list *i, **ip;

	ASSERT_RTNL();
	for (ip = &in_dev->mc_list; (i = *ip) != nullptr; ip = &i->next) {
		if (i->multiaddr != addr)
			continue;
		/* The listener's filter was withdrawn by its owner (ip_mc_leave_src). */
		if (--i->users == 0) {
			ip_mc_hash_remove(in_dev, i);
			*ip = i->next_rcu;
			in_dev->mc_count--;
			igmp_group_dropped(i);
			ip_mc_clear_src(i);
			if (!in_dev->dead)
				ip_rt_multicast_event(in_dev);
			ip_ma_put(i);
		}
		return;
	}
}
EXPORT_SYMBOL(ip_mc_dec_group);

int ip_mc_join_group(struct sock *sk, struct ip_mreqn *imr)
{
	__be32 addr = imr->imr_multiaddr.s_addr;
	struct inet_sock *inet = inet_sk(sk);
	struct net *net = sock_net(sk);
	struct ip_mc_socklist *iml, *i;
	struct in_device *in_dev;
	int count = 0;

	ASSERT_RTNL();
	if (!ipv4_is_multicast(addr))
		return -EINVAL;
	in_dev = ip_mc_find_dev(net, imr);
	if (!in_dev)
		return -ENODEV;
	for (i = inet->mc_list; i; i = i->next_rcu) {
		if (i->multi.imr_multiaddr.s_addr == addr && i->multi.imr_ifindex == imr->imr_ifindex)
			return -EADDRINUSE;
		count++;
	}
	if (count >= net->ipv4.sysctl_igmp_max_memberships)
		return -ENOBUFS;
	iml = static_cast<struct ip_mc_socklist *>(sock_kmalloc(sk, sizeof(*iml), GFP_KERNEL));
	if (!iml)
		return -ENOBUFS;
	memset(iml, 0, sizeof(*iml));
	memcpy(&iml->multi, imr, sizeof(*imr));
	iml->next_rcu = inet->mc_list;
	iml->sfmode = 0;
	rcu_assign_pointer(inet->mc_list, iml);
	ip_mc_inc_group(in_dev, addr);
	return 0;
}
EXPORT_SYMBOL(ip_mc_join_group);

int ip_mc_leave_group(struct sock *sk, struct ip_mreqn *imr)
{
	struct inet_sock *inet = inet_sk(sk);
	struct ip_mc_socklist *iml, **imlp;
	struct in_device *in_dev;
	__be32 group = imr->imr_multiaddr.s_addr;
	int ifindex;

	ASSERT_RTNL();
	in_dev = ip_mc_find_dev(sock_net(sk), imr);
	if (!imr->imr_ifindex && !imr->imr_address.s_addr && !in_dev)
		return -ENODEV;
	ifindex = imr->imr_ifindex;
	for (imlp = &inet->mc_list; (iml = *imlp) != nullptr; imlp = &iml->next_rcu) {
		if (iml->multi.imr_multiaddr.s_addr != group)
			continue;
		if (ifindex) {
			if (iml->multi.imr_ifindex != ifindex)
				continue;
		} else if (imr->imr_address.s_addr && imr->imr_address.s_addr != iml->multi.imr_address.s_addr) {
			continue;
		}
		/*
		 * A request naming an address that has since gone finds no interface:
		 * the membership's own interface is left, not kept joined for good.
		 */
		if (!in_dev)
			in_dev = inetdev_by_index(sock_net(sk), iml->multi.imr_ifindex);
		(void)ip_mc_leave_src(sk, iml, in_dev);
		*imlp = iml->next_rcu;
		if (in_dev)
			ip_mc_dec_group(in_dev, group);
		ip_mc_socklist_free(sk, iml);
		return 0;
	}
	return -EADDRNOTAVAIL;
}
EXPORT_SYMBOL(ip_mc_leave_group);

void ip_mc_drop_socket(struct sock *sk)
{
	struct inet_sock *inet = inet_sk(sk);
	struct ip_mc_socklist *iml;

	if (!inet->mc_list)
		return;
	RtnlGuard rtnl;
	while ((iml = inet->mc_list) != nullptr) {
		struct in_device *in_dev;

		inet->mc_list = iml->next_rcu;
		in_dev = inetdev_by_index(sock_net(sk), iml->multi.imr_ifindex);
		(void)ip_mc_leave_src(sk, iml, in_dev);
		if (in_dev)
			ip_mc_dec_group(in_dev, iml->multi.imr_multiaddr.s_addr);
		ip_mc_socklist_free(sk, iml);
	}
}

int ip_check_mc_rcu(struct in_device *in_dev, __be32 mc_addr, __be32 src_addr, u8 proto)
{
	struct ip_mc_list *im = ip_mc_find_group(in_dev, mc_addr);

	if (!im)
		return 0;
	if (proto == IPPROTO_IGMP || !src_addr)
		return 1;
	int rv;

	spin_lock_bh(&im->lock);
	struct ip_sf_list *psf;
	for (psf = im->sources; psf; psf = psf->sf_next)
		if (psf->sf_inaddr == src_addr)
			break;
	/* Wanted unless every exclude listener blocks it and nobody includes it, or nobody asked for it. */
	if (psf)
		rv = psf->sf_count[MCAST_INCLUDE] || psf->sf_count[MCAST_EXCLUDE] != im->sfcount[MCAST_EXCLUDE];
	else
		rv = im->sfcount[MCAST_EXCLUDE] != 0;
	spin_unlock_bh(&im->lock);
	return rv;
}

int ip_mc_sf_allow(struct sock *sk, __be32 loc_addr, __be32 rmt_addr, int dif)
{
	struct inet_sock *inet = inet_sk(sk);
	struct ip_mc_socklist *pmc;
	int ret = inet->mc_all;

	if (!ipv4_is_multicast(loc_addr))
		return 1;
	rcu_read_lock();
	for (pmc = rcu_dereference(inet->mc_list); pmc; pmc = rcu_dereference(pmc->next_rcu))
		if (pmc->multi.imr_multiaddr.s_addr == loc_addr && pmc->multi.imr_ifindex == dif)
			break;
	if (pmc) {
		struct ip_sf_socklist *psl = rcu_dereference(pmc->sflist);
		unsigned int mode = READ_ONCE(pmc->sfmode);

		/* Without a source list a member in exclude mode takes every source, in include mode none. */
		ret = mode == MCAST_EXCLUDE;
		if (psl) {
			unsigned int n = READ_ONCE(psl->sl_count), i;

			if (n > psl->sl_max)
				n = psl->sl_max;
			for (i = 0; i < n; i++)
				if (READ_ONCE(psl->sl_addr[i]) == rmt_addr)
					break;
			ret = mode == MCAST_INCLUDE ? i < n : i >= n;
		}
	}
	rcu_read_unlock();
	return ret;
}

int ip_mc_source(int add, int omode, struct sock *sk, struct ip_mreq_source *mreqs, int ifindex)
{
	struct net *net = sock_net(sk);
	__be32 addr = mreqs->imr_multiaddr, source = mreqs->imr_sourceaddr;
	struct ip_mreqn imr = {};

	ASSERT_RTNL();
	if (!ipv4_is_multicast(addr))
		return -EINVAL;
	imr.imr_multiaddr.s_addr = addr;
	imr.imr_address.s_addr = mreqs->imr_interface;
	imr.imr_ifindex = ifindex;
	struct in_device *in_dev = ip_mc_find_dev(net, &imr);
	if (!in_dev)
		return -ENODEV;
	struct ip_mc_socklist *pmc = ip_mc_membership(sk, addr, imr.imr_ifindex);
	if (!pmc)
		return -EINVAL;
	struct ip_sf_socklist *psl = pmc->sflist;

	if (psl) {
		if ((int)pmc->sfmode != omode)
			return -EINVAL;
	} else if ((int)pmc->sfmode != omode) {
		/* A filter with no source may change its mode: the interface counts the listener anew. */
		ip_mc_add_src(in_dev, &addr, omode, 0, nullptr, 0);
		ip_mc_del_src(in_dev, &addr, (int)pmc->sfmode, 0, nullptr, 0);
		WRITE_ONCE(pmc->sfmode, (unsigned int)omode);
	}

	if (!add) {
		if (!psl)
			return -EADDRNOTAVAIL;
		unsigned int i;
		for (i = 0; i < psl->sl_count; i++)
			if (psl->sl_addr[i] == source)
				break;
		if (i == psl->sl_count)
			return -EADDRNOTAVAIL;
		/* Including nothing is not being a member. */
		if (psl->sl_count == 1 && omode == MCAST_INCLUDE)
			return ip_mc_leave_group(sk, &imr);
		ip_mc_del_src(in_dev, &addr, omode, 1, &source, 1);
		for (unsigned int j = i + 1; j < psl->sl_count; j++)
			WRITE_ONCE(psl->sl_addr[j - 1], psl->sl_addr[j]);
		WRITE_ONCE(psl->sl_count, psl->sl_count - 1);
		return 0;
	}

	if (psl && psl->sl_count >= (unsigned int)net->ipv4.sysctl_igmp_max_msf)
		return -ENOBUFS;
	if (!psl || psl->sl_count == psl->sl_max) {
		unsigned int count = IP_SFBLOCK + (psl ? psl->sl_max : 0);
		auto *newpsl = static_cast<struct ip_sf_socklist *>(sock_kmalloc(sk, (int)IP_SFLSIZE(count), GFP_KERNEL));

		if (!newpsl)
			return -ENOBUFS;
		newpsl->sl_max = count;
		newpsl->sl_count = 0;
		if (psl) {
			memcpy(newpsl->sl_addr, psl->sl_addr, psl->sl_count * sizeof(__be32));
			newpsl->sl_count = psl->sl_count;
			ip_sf_socklist_free(sk, psl);
		}
		rcu_assign_pointer(pmc->sflist, newpsl);
		psl = newpsl;
	}
	for (unsigned int i = 0; i < psl->sl_count; i++)
		if (psl->sl_addr[i] == source)
			return -EADDRNOTAVAIL;
	WRITE_ONCE(psl->sl_addr[psl->sl_count], source);
	/* The address is in place before a reader may count it. */
	smp_wmb();
	WRITE_ONCE(psl->sl_count, psl->sl_count + 1);
	/* The interface may lack the memory for the source: the socket's filter stands all the same. */
	(void)ip_mc_add_src(in_dev, &addr, omode, 1, &source, 1);
	return 0;
}
EXPORT_SYMBOL(ip_mc_source);

int ip_mc_msfilter(struct sock *sk, struct ip_msfilter *msf, int ifindex)
{
	struct net *net = sock_net(sk);
	__be32 addr = msf->imsf_multiaddr;
	struct ip_mreqn imr = {};

	ASSERT_RTNL();
	if (!ipv4_is_multicast(addr))
		return -EINVAL;
	if (msf->imsf_fmode != MCAST_INCLUDE && msf->imsf_fmode != MCAST_EXCLUDE)
		return -EINVAL;
	imr.imr_multiaddr.s_addr = addr;
	imr.imr_address.s_addr = msf->imsf_interface;
	imr.imr_ifindex = ifindex;
	struct in_device *in_dev = ip_mc_find_dev(net, &imr);
	if (!in_dev)
		return -ENODEV;
	if (msf->imsf_fmode == MCAST_INCLUDE && msf->imsf_numsrc == 0)
		return ip_mc_leave_group(sk, &imr);
	struct ip_mc_socklist *pmc = ip_mc_membership(sk, addr, imr.imr_ifindex);
	if (!pmc)
		return -EINVAL;
	struct ip_sf_socklist *newpsl = nullptr;

	if (msf->imsf_numsrc) {
		newpsl = static_cast<struct ip_sf_socklist *>(
			sock_kmalloc(sk, (int)IP_SFLSIZE(msf->imsf_numsrc), GFP_KERNEL));
		if (!newpsl)
			return -ENOBUFS;
		newpsl->sl_max = newpsl->sl_count = msf->imsf_numsrc;
		memcpy(newpsl->sl_addr, msf->imsf_slist, msf->imsf_numsrc * sizeof(__be32));
		int err = ip_mc_add_src(in_dev, &addr, (int)msf->imsf_fmode, newpsl->sl_count, newpsl->sl_addr, 0);
		if (err) {
			sock_kfree_s(sk, newpsl, (int)IP_SFLSIZE(newpsl->sl_max));
			return err;
		}
	} else {
		(void)ip_mc_add_src(in_dev, &addr, (int)msf->imsf_fmode, 0, nullptr, 0);
	}
	struct ip_sf_socklist *psl = pmc->sflist;

	if (psl) {
		(void)ip_mc_del_src(in_dev, &addr, (int)pmc->sfmode, psl->sl_count, psl->sl_addr, 0);
		ip_sf_socklist_free(sk, psl);
	} else {
		(void)ip_mc_del_src(in_dev, &addr, (int)pmc->sfmode, 0, nullptr, 0);
	}
	rcu_assign_pointer(pmc->sflist, newpsl);
	WRITE_ONCE(pmc->sfmode, msf->imsf_fmode);
	return 0;
}
EXPORT_SYMBOL(ip_mc_msfilter);

int ip_mc_msfget(struct sock *sk, struct ip_msfilter *msf, struct ip_msfilter __user *optval, int __user *optlen)
{
	__be32 addr = msf->imsf_multiaddr;
	struct ip_mreqn imr = {};

	ASSERT_RTNL();
	if (!ipv4_is_multicast(addr))
		return -EINVAL;
	imr.imr_multiaddr.s_addr = addr;
	imr.imr_address.s_addr = msf->imsf_interface;
	struct in_device *in_dev = ip_mc_find_dev(sock_net(sk), &imr);
	if (!in_dev)
		return -ENODEV;
	struct ip_mc_socklist *pmc = ip_mc_membership(sk, addr, imr.imr_ifindex);
	if (!pmc)
		return -EADDRNOTAVAIL;
	struct ip_sf_socklist *psl = pmc->sflist;
	unsigned int count = psl ? psl->sl_count : 0;
	unsigned int copycount = count < msf->imsf_numsrc ? count : msf->imsf_numsrc;

	msf->imsf_fmode = pmc->sfmode;
	msf->imsf_numsrc = count;
	if (put_user((int)IP_MSFILTER_SIZE(copycount), optlen) || copy_to_user(optval, msf, IP_MSFILTER_SIZE(0)))
		return -EFAULT;
	if (copycount && copy_to_user(&optval->imsf_slist[0], psl->sl_addr, copycount * sizeof(__be32)))
		return -EFAULT;
	return 0;
}
EXPORT_SYMBOL(ip_mc_msfget);

int ip_mc_gsfget(struct sock *sk, struct group_filter *gsf, struct group_filter __user *optval, int __user *optlen)
{
	const auto *psin = reinterpret_cast<const struct sockaddr_in *>(&gsf->gf_group);

	ASSERT_RTNL();
	if (psin->sin_family != AF_INET || !ipv4_is_multicast(psin->sin_addr.s_addr))
		return -EINVAL;
	struct ip_mc_socklist *pmc = ip_mc_membership(sk, psin->sin_addr.s_addr, (int)gsf->gf_interface);
	if (!pmc)
		return -EADDRNOTAVAIL;
	struct ip_sf_socklist *psl = pmc->sflist;
	unsigned int count = psl ? psl->sl_count : 0;
	unsigned int copycount = count < gsf->gf_numsrc ? count : gsf->gf_numsrc;

	gsf->gf_fmode = pmc->sfmode;
	gsf->gf_numsrc = count;
	if (put_user((int)GROUP_FILTER_SIZE(copycount), optlen) ||
	    copy_to_user(optval, gsf, __builtin_offsetof(struct group_filter, gf_slist)))
		return -EFAULT;
	for (unsigned int i = 0; i < copycount; i++) {
		struct sockaddr_storage ss;

		memset(&ss, 0, sizeof(ss));
		auto *sin = reinterpret_cast<struct sockaddr_in *>(&ss);
		sin->sin_family = AF_INET;
		sin->sin_addr.s_addr = psl->sl_addr[i];
		if (copy_to_user(&optval->gf_slist[i], &ss, sizeof(ss)))
			return -EFAULT;
	}
	return 0;
}
EXPORT_SYMBOL(ip_mc_gsfget);

void ip_mc_init_dev(struct in_device *in_dev)
{
	ASSERT_RTNL();
	timer_setup(&in_dev->mr_gq_timer, igmp_gq_timer_expire, 0);
	timer_setup(&in_dev->mr_ifc_timer, igmp_ifc_timer_expire, 0);
	in_dev->mr_qrv = igmp_sysctl_qrv(dev_net(in_dev->dev));
	spin_lock_init(&in_dev->mc_tomb_lock);
}

void ip_mc_up(struct in_device *in_dev)
{
	ASSERT_RTNL();
	in_dev->mr_qrv = igmp_sysctl_qrv(dev_net(in_dev->dev));
	ip_mc_inc_group(in_dev, all_hosts_group);
	for (struct ip_mc_list *pmc = in_dev->mc_list; pmc; pmc = pmc->next) {
		igmpv3_del_delrec(in_dev, pmc);
		igmp_group_added(pmc);
	}
}

void ip_mc_down(struct in_device *in_dev)
{
	ASSERT_RTNL();
	for (struct ip_mc_list *pmc = in_dev->mc_list; pmc; pmc = pmc->next)
		igmp_group_dropped(pmc);
	WRITE_ONCE(in_dev->mr_ifc_count, 0);
	if (del_timer_sync(&in_dev->mr_ifc_timer))
		in_dev_put(in_dev);
	in_dev->mr_gq_running = 0;
	if (del_timer_sync(&in_dev->mr_gq_timer))
		in_dev_put(in_dev);
	ip_mc_dec_group(in_dev, all_hosts_group);
}

/* Around a change of the device type: the groups leave the old link layer and join the new one. */
void ip_mc_unmap(struct in_device *in_dev)
{
	ASSERT_RTNL();
	for (struct ip_mc_list *pmc = in_dev->mc_list; pmc; pmc = pmc->next)
		igmp_group_dropped(pmc);
}

void ip_mc_remap(struct in_device *in_dev)
{
	ASSERT_RTNL();
	for (struct ip_mc_list *pmc = in_dev->mc_list; pmc; pmc = pmc->next) {
		igmpv3_del_delrec(in_dev, pmc);
		igmp_group_added(pmc);
	}
}

void ip_mc_destroy_dev(struct in_device *in_dev)
{
	struct ip_mc_list *i;

	ASSERT_RTNL();
	ip_mc_down(in_dev);
	igmpv3_clear_delrec(in_dev);
	while ((i = in_dev->mc_list) != nullptr) {
		/* Readers of the hash may still come by until the interface is gone: none finds a freed group. */
		ip_mc_hash_remove(in_dev, i);
		in_dev->mc_list = i->next_rcu;
		in_dev->mc_count--;
		ip_mc_clear_src(i);
		ip_ma_put(i);
	}
}

namespace {

/* /proc/net/igmp: every interface that has groups, then its groups in list order. */
int igmp_mc_seq_show(struct seq_file *seq, void *)
{
	struct net *net = seq_file_single_net(seq);
	struct net_device *dev;

	seq_puts(seq, "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n");
	rcu_read_lock();
	for_each_netdev_rcu(net, dev) {
		struct in_device *in_dev = __in_dev_get_rcu(dev);
		struct ip_mc_list *im;

		if (!in_dev || !rcu_dereference(in_dev->mc_list))
			continue;
		static constexpr const char *querier[] = {"", "V1", "V2", "V3"};

		seq_printf(seq, "%d\t%-10s: %5d %7s\n", dev->ifindex, dev->name, (int)in_dev->mc_count,
			   querier[igmp_version(in_dev)]);
		for (im = rcu_dereference(in_dev->mc_list); im; im = rcu_dereference(im->next_rcu)) {
			long left = (long)(READ_ONCE(im->timer.expires) - jiffies);
			/* Hundredths of a second until the report, 0 when none is due. */
			unsigned long cs = im->tm_running && left > 0 ? jiffies_to_clock_t((unsigned long)left) : 0;

			seq_printf(seq, "\t\t\t\t%08X %5d %d:%08lX\t\t%d\n", im->multiaddr, im->users, im->tm_running,
				   cs, im->reporter);
		}
	}
	rcu_read_unlock();
	return 0;
}

int igmp_mc_seq_open(struct inode *inode, struct file *file)
{
	return single_open_net(inode, file, igmp_mc_seq_show);
}

constinit const struct file_operations igmp_mc_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = igmp_mc_seq_open,
	.release = single_release_net,
};

/* /proc/net/mcfilter: the source records of every group of every interface, in list order. */
int igmp_mcf_seq_show(struct seq_file *seq, void *)
{
	struct net *net = seq_file_single_net(seq);
	struct net_device *dev;

	seq_puts(seq, "Idx Device        MCA        SRC    INC    EXC\n");
	rcu_read_lock();
	for_each_netdev_rcu(net, dev) {
		struct in_device *in_dev = __in_dev_get_rcu(dev);

		if (!in_dev)
			continue;
		for (struct ip_mc_list *im = rcu_dereference(in_dev->mc_list); im; im = rcu_dereference(im->next_rcu)) {
			spin_lock_bh(&im->lock);
			for (struct ip_sf_list *psf = im->sources; psf; psf = psf->sf_next)
				seq_printf(seq, "%3d %6.6s 0x%08x 0x%08x %6lu %6lu\n", dev->ifindex, dev->name,
					   __builtin_bswap32(im->multiaddr), __builtin_bswap32(psf->sf_inaddr),
					   psf->sf_count[MCAST_INCLUDE], psf->sf_count[MCAST_EXCLUDE]);
			spin_unlock_bh(&im->lock);
		}
	}
	rcu_read_unlock();
	return 0;
}

int igmp_mcf_seq_open(struct inode *inode, struct file *file)
{
	return single_open_net(inode, file, igmp_mcf_seq_show);
}

constinit const struct file_operations igmp_mcf_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = igmp_mcf_seq_open,
	.release = single_release_net,
};

/* A bonding or failover change asks for every group to be reported again at once. */
int igmp_netdev_event(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);

	if (event != NETDEV_RESEND_IGMP)
		return NOTIFIER_RESULT_DONE;
	struct in_device *in_dev = __in_dev_get_rtnl(dev);
	if (!in_dev)
		return NOTIFIER_RESULT_DONE;
	int version = igmp_version(in_dev);
	for (struct ip_mc_list *im = in_dev->mc_list; im; im = im->next) {
		if (igmp_unreported(in_dev, im->multiaddr))
			continue;
		igmp_send_report(in_dev, im, version == 1 ? IGMP_HOST_MEMBERSHIP_REPORT
					     : version == 2 ? IGMPV2_HOST_MEMBERSHIP_REPORT
							    : IGMPV3_HOST_MEMBERSHIP_REPORT);
	}
	return NOTIFIER_RESULT_DONE;
}

constinit struct notifier_block igmp_notifier = {
	.notifier_call = igmp_netdev_event,
	.next = nullptr,
	.priority = 0,
};

constinit int igmp_qrv_min = 1;

#define IGMP_INT_ROW(name, field, lo)                                                                        \
	{                                                                                                    \
		.procname = name, .data = &init_net.ipv4.field, .maxlen = sizeof(int), .mode = 0644,        \
		.child = nullptr, .proc_handler = proc_dointvec_minmax, .poll = nullptr, .extra1 = lo,     \
		.extra2 = nullptr,                                                                           \
	}

/* The namespace's IGMP settings, in the order of igmp_fields. */
constinit struct ctl_table igmp_table[] = {
	IGMP_INT_ROW("igmp_max_memberships", sysctl_igmp_max_memberships, nullptr),
	IGMP_INT_ROW("igmp_max_msf", sysctl_igmp_max_msf, nullptr),
	IGMP_INT_ROW("igmp_qrv", sysctl_igmp_qrv, &igmp_qrv_min),
	IGMP_INT_ROW("igmp_link_local_mcast_reports", sysctl_igmp_llm_reports, nullptr),
	{},
};

int *igmp_field(struct net *net, unsigned int i)
{
	int *fields[] = { &net->ipv4.sysctl_igmp_max_memberships, &net->ipv4.sysctl_igmp_max_msf,
			  &net->ipv4.sysctl_igmp_qrv, &net->ipv4.sysctl_igmp_llm_reports };
	return fields[i];
}

int igmp_sysctl_init(struct net *net)
{
	struct ctl_table *table = igmp_table;

	if (!net_eq(net, &init_net)) {
		table = static_cast<struct ctl_table *>(kmemdup(igmp_table, sizeof(igmp_table), GFP_KERNEL));
		if (!table)
			return -ENOMEM;
		for (unsigned int i = 0; i + 1 < ARRAY_SIZE(igmp_table); i++)
			table[i].data = igmp_field(net, i);
	}
	net->ipv4.igmp_hdr = register_net_sysctl(net, "net/ipv4", table);
	if (!net->ipv4.igmp_hdr) {
		if (table != igmp_table)
			kfree(table);
		return -ENOMEM;
	}
	return 0;
}

void igmp_sysctl_exit(struct net *net)
{
	struct ctl_table *table = net->ipv4.igmp_hdr->ctl_table_arg;

	unregister_net_sysctl_table(net->ipv4.igmp_hdr);
	if (table != igmp_table)
		kfree(table);
}

int igmp_net_init(struct net *net)
{
	if (!proc_create("igmp", 0444, net->proc_net, &igmp_mc_seq_fops))
		return -ENOMEM;
	if (!proc_create("mcfilter", 0444, net->proc_net, &igmp_mcf_seq_fops)) {
		remove_proc_entry("igmp", net->proc_net);
		return -ENOMEM;
	}
	struct socket *sock;
	int err = sock_create_kern(net, PF_INET, SOCK_DGRAM, 0, &sock);

	if (err) {
		pr_err("Failed to initialize the IGMP autojoin socket (err %d)\n", err);
		remove_proc_entry("mcfilter", net->proc_net);
		remove_proc_entry("igmp", net->proc_net);
		return -ENOMEM;
	}
	net->ipv4.mc_autojoin_sk = sock->sk;
	if (igmp_sysctl_init(net)) {
		sock_release(sock);
		net->ipv4.mc_autojoin_sk = nullptr;
		remove_proc_entry("mcfilter", net->proc_net);
		remove_proc_entry("igmp", net->proc_net);
		return -ENOMEM;
	}
	return 0;
}

void igmp_net_exit(struct net *net)
{
	igmp_sysctl_exit(net);
	remove_proc_entry("mcfilter", net->proc_net);
	remove_proc_entry("igmp", net->proc_net);
	if (net->ipv4.mc_autojoin_sk) {
		sock_release(net->ipv4.mc_autojoin_sk->sk_socket);
		net->ipv4.mc_autojoin_sk = nullptr;
	}
}

constinit struct pernet_operations igmp_net_ops = {
	.init = igmp_net_init,
	.exit = igmp_net_exit,
};

} // namespace

int __init igmp_mc_init(void)
{
	if (inet_add_protocol(&igmp_protocol, IPPROTO_IGMP) < 0)
		pr_crit("IPv4: %s: Cannot add IGMP protocol\n", __func__);
	int err = register_pernet_subsys(&igmp_net_ops);
	if (err)
		return err;
	err = register_netdevice_notifier(&igmp_notifier);
	if (err)
		unregister_pernet_subsys(&igmp_net_ops);
	return err;
}

/*
 * For snooping code: 0 when skb holds a well-formed IGMP message, -EINVAL
 * when it is IGMP but malformed, -ENOMSG when it is something else.
 */
int ip_mc_check_igmp(struct sk_buff *skb, struct sk_buff **skb_trimmed)
{
	if (!pskb_may_pull(skb, skb_network_offset(skb) + sizeof(struct iphdr)))
		return -EINVAL;
	const struct iphdr *iph = reinterpret_cast<const struct iphdr *>(skb_network_header(skb));
	unsigned int ihl = iph->ihl * 4u;
	if (iph->version != 4 || ihl < sizeof(struct iphdr))
		return -EINVAL;
	if (!pskb_may_pull(skb, skb_network_offset(skb) + ihl))
		return -EINVAL;
	iph = reinterpret_cast<const struct iphdr *>(skb_network_header(skb));
	if (ip_fast_csum(iph, iph->ihl))
		return -EINVAL;
	unsigned int tot_len = __builtin_bswap16(iph->tot_len);
	unsigned int offset = (unsigned int)skb_network_offset(skb);
	if (skb->len < offset + tot_len || tot_len < ihl)
		return -EINVAL;
	skb_set_transport_header(skb, (int)(offset + ihl));
	if (iph->protocol != IPPROTO_IGMP)
		return -ENOMSG;

	/* The message is exactly what the IP header says: a longer packet is looked at trimmed. */
	unsigned int igmp_len = tot_len - ihl, transport = offset + ihl;
	struct sk_buff *skb_chk = skb;
	if (skb->len > transport + igmp_len) {
		skb_chk = skb_clone(skb, GFP_ATOMIC);
		if (!skb_chk)
			return -ENOMEM;
		if (pskb_trim(skb_chk, transport + igmp_len)) {
			kfree_skb(skb_chk);
			return -ENOMEM;
		}
	}
	int ret = -EINVAL;
	if (pskb_may_pull(skb_chk, transport + sizeof(struct igmphdr)) &&
	    !csum_fold(skb_checksum(skb_chk, (int)transport, (int)igmp_len, 0))) {
		const auto *ih = reinterpret_cast<const struct igmphdr *>(skb_chk->data + transport);

		switch (ih->type) {
		case IGMP_HOST_MEMBERSHIP_REPORT:
		case IGMPV2_HOST_MEMBERSHIP_REPORT:
		case IGMP_HOST_LEAVE_MESSAGE:
			ret = 0;
			break;
		case IGMPV3_HOST_MEMBERSHIP_REPORT:
			ret = pskb_may_pull(skb_chk, transport + sizeof(struct igmpv3_report)) ? 0 : -EINVAL;
			break;
		case IGMP_HOST_MEMBERSHIP_QUERY:
			if (igmp_len == sizeof(struct igmphdr)) {
				ret = 0;
			} else if (igmp_len >= sizeof(struct igmpv3_query) &&
				   pskb_may_pull(skb_chk, transport + sizeof(struct igmpv3_query))) {
				ret = 0;
			}
			if (!ret) {
				/* A general query goes to all hosts. */
				const auto *q = reinterpret_cast<const struct igmphdr *>(skb_chk->data + transport);
				const auto *h = reinterpret_cast<const struct iphdr *>(skb_network_header(skb_chk));
				if (!q->group && h->daddr != all_hosts_group)
					ret = -EINVAL;
			}
			break;
		default:
			ret = -ENOMSG;
			break;
		}
	}
	if (skb_chk != skb) {
		if (!ret && skb_trimmed)
			*skb_trimmed = skb_chk;
		else
			kfree_skb(skb_chk);
	} else if (!ret && skb_trimmed) {
		*skb_trimmed = skb;
	}
	return ret;
}
EXPORT_SYMBOL(ip_mc_check_igmp);
