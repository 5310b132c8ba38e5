/*
 * IPv6 multicast group membership and multicast listener discovery.
 *
 * Every device keeps the groups it listens to (ifmcaddr6), joined by
 * sockets and by the system itself (all-nodes, solicited-node groups of
 * its addresses, all-routers while it forwards). A group sums its
 * listeners' source filters into per-source include and exclude counts;
 * the receive path asks ipv6_chk_mcast_addr whether a device wants a
 * packet, and the transports ask inet6_mc_check whether a socket does.
 *
 * The filter state is announced to routers with version 2 reports
 * (current-state reports answering queries, state-change reports when a
 * filter changes, retransmitted robustness times, and records of left
 * groups and sources kept until they were reported), or, while a version 1
 * querier was heard, with version 1 reports and done messages.
 *
 * Lock order: RTNL, then the socket's lock, then the device's lock, then
 * mc_lock or a group's mca_lock. Socket lists are read under RCU.
 */
#include <net/addrconf.h>
#include <net/mld.h>
#include <net/ndisc.h>
#include <net/ip6_route.h>
#include <net/ipv6.h>
#include <net/transp_v6.h>
#include <varno/etherdevice.h>
#include <varno/ipv6.h>
#include <varno/netdevice.h>
#include <varno/net_namespace.h>
#include <varno/rtnetlink.h>
#include <varno/netfilter.h>
#include <varno/checksum.h>
#include <varno/proc_fs.h>
#include <varno/seq_file.h>
#include <varno/seq_file_net.h>
#include <varno/fs.h>
#include <varno/sock.h>
#include <varno/net.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/random.h>
#include <varno/jiffies.h>
#include <varno/timer.h>
#include <varno/uaccess.h>
#include <varno/err.h>
#include <varno/export.h>
#include <uapi/varno/in.h>
#include <uapi/varno/in6.h>

namespace {

// Done messages go to this address, and ipv6_mc_destroy_dev gives up membership in it on a device
// that forwards.
constexpr struct in6_addr in6addr_ll_all_routers = { { { 0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2 } } };
constexpr struct in6_addr in6addr_if_all_nodes = { { { 0xff, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 } } };
constexpr struct in6_addr in6addr_ll_all_nodes = { { { 0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 } } };
/* Version 2 reports go to all MLDv2-capable routers. */
constexpr struct in6_addr mld2_all_mcr = { { { 0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x16 } } };

/* The largest report buffer: its header room, the packet and the device's tail room. */
constexpr unsigned int MLD_MAX_SKB_SIZE = 3776;
/* A version 1 query carried in a longer message has its delay capped to this (ms). */
constexpr unsigned int MLDV1_MRD_MAX_COMPAT = 32767;

// The scope is the low half of the address's second byte: ff02::16 gives 2, link-local, and
// ff01::1 gives 1. Groups below link-local scope are neither put into the device's hardware filter
// nor reported.
inline int mc_scope(const struct in6_addr *a)
{
	return a->s6_addr[1] & 0x0f;
}

// Rounds the link-layer header room up to the next multiple of 16, with at least one spare byte:
// 14 gives 16, and 16 gives 32.
inline unsigned int ll_reserved_space(const struct net_device *dev)
{
	return ((dev->hard_header_len + dev->needed_headroom) & ~15U) + 16;
}

// An armed mca_timer owns one reference, taken when mod_timer finds the timer idle. Code that
// cancels the timer gives it back with a plain atomic_dec, which cannot be the last one because
// the list or the caller still holds the group.
void ma_hold(struct ifmcaddr6 *mc)
{
	atomic_inc(&mc->mca_refcnt);
}

// The last put also returns the group's reference on the device. It does not free source lists, so
// whoever takes a group off the list runs ip6_mc_clear_src before putting it.
void ma_put(struct ifmcaddr6 *mc)
{
	if (atomic_dec_and_test(&mc->mca_refcnt)) {
		in6_dev_put(mc->idev);
		kfree(mc);
	}
}

/* ---- version selection and timers ---- */

int mld_force_version(const struct inet6_dev *idev)
{
	const struct ipv6_devconf *all = dev_net(idev->dev)->ipv6.devconf_all;
	int v = all ? READ_ONCE(all->force_mld_version) : 0;

	// A nonzero namespace-wide setting overrides the device's own, and 0 leaves the choice to the
	// device: all 0 with device 1 gives 1, all 2 with device 1 gives 2. A result of 0 means
	// nothing is forced.
	return v ? v : READ_ONCE(idev->cnf.force_mld_version);
}

bool mld_in_v2_mode_only(const struct inet6_dev *idev)
{
	return mld_force_version(idev) == 2;
}

bool mld_in_v1_mode_only(const struct inet6_dev *idev)
{
	return mld_force_version(idev) == 1;
}

// A forced version decides first. Otherwise mc_v1_seen counts: it is the deadline up to which a
// version 1 querier is assumed present, not the time it was heard. Once the deadline passes the
// device is back in version 2 without any further event.
bool mld_in_v1_mode(const struct inet6_dev *idev)
{
	if (mld_in_v2_mode_only(idev))
		return false;
	if (mld_in_v1_mode_only(idev))
		return true;
	return idev->mc_v1_seen && time_before(jiffies, idev->mc_v1_seen);
}

unsigned long unsolicited_report_interval(const struct inet6_dev *idev)
{
	int iv = mld_in_v1_mode(idev) ? READ_ONCE(idev->cnf.mldv1_unsolicited_report_interval)
				      : READ_ONCE(idev->cnf.mldv2_unsolicited_report_interval);

	// Never 0, because igmp6_join_group takes a random number modulo this value.
	return iv > 0 ? (unsigned long)iv : 1;
}

/* Arm a device timer at a random point below bound, two ticks on; a newly armed one holds the device. */
void mld_dev_timer_start(struct inet6_dev *idev, struct timer_list *t, unsigned long bound)
{
	// A bound of 0 must not reach the modulo. With bound 100 the timer fires 2 to 101 ticks from
	// now.
	unsigned long tv = bound ? get_random_u32() % bound : 0;

	if (!mod_timer(t, jiffies + tv + 2))
		in6_dev_hold(idev);
}

// When del_timer finds the timer pending, its handler will not run, so the device reference it
// held is dropped here. Otherwise the timer was idle or its handler has already started, and the
// handler drops the reference itself.
void mld_dev_timer_stop(struct inet6_dev *idev, struct timer_list *t)
{
	if (del_timer(t))
		in6_dev_put(idev);
}

// The delay is drawn below the maximum response delay of the last version 2 query. Another general
// query while one is pending moves the same timer and takes no second device reference.
void mld_gq_start_timer(struct inet6_dev *idev)
{
	idev->mc_gq_running = 1;
	mld_dev_timer_start(idev, &idev->mc_gq_timer, idev->mc_maxdelay);
}

void mld_gq_stop_timer(struct inet6_dev *idev)
{
	idev->mc_gq_running = 0;
	mld_dev_timer_stop(idev, &idev->mc_gq_timer);
}

void mld_ifc_start_timer(struct inet6_dev *idev, unsigned long bound)
{
	mld_dev_timer_start(idev, &idev->mc_ifc_timer, bound);
}

void mld_ifc_stop_timer(struct inet6_dev *idev)
{
	// Cleared before the timer is stopped, so that a handler which reads the count after this
	// finds 0 and does not arm the timer again.
	idev->mc_ifc_count = 0;
	mld_dev_timer_stop(idev, &idev->mc_ifc_timer);
}

void mld_dad_start_timer(struct inet6_dev *idev, unsigned long bound)
{
	mld_dev_timer_start(idev, &idev->mc_dad_timer, bound);
}

void mld_dad_stop_timer(struct inet6_dev *idev)
{
	mld_dev_timer_stop(idev, &idev->mc_dad_timer);
}

// Schedules the state-change reports. Bound 1 makes the random part 0, so the first goes out two
// ticks from now and changes made in between share it. With robustness 2, mld_ifc_timer_expire
// then sends one more after a random delay. Each new change starts the count over. In version 1
// mode there are no such reports.
void mld_ifc_event(struct inet6_dev *idev)
{
	if (mld_in_v1_mode(idev))
		return;
	idev->mc_ifc_count = idev->mc_qrv;
	mld_ifc_start_timer(idev, 1);
}

/* ---- sending ---- */

/* The source of listener discovery messages: a usable link-local address, else the unspecified one. */
void mld_source(struct net_device *dev, struct in6_addr *saddr)
{
	if (ipv6_get_lladdr(dev, saddr, IFA6F_TENTATIVE))
		*saddr = {};
}

/* The IPv6 header and the hop-by-hop header with the router alert of every message. */
void ip6_mc_hdr(struct sock *sk, struct sk_buff *skb, const struct in6_addr *saddr, const struct in6_addr *daddr,
		unsigned int len)
{
	skb_reset_network_header(skb);
	auto *hdr = reinterpret_cast<struct ipv6hdr *>(skb_put(skb, sizeof(struct ipv6hdr)));

	ip6_flow_hdr(hdr, 0, 0);
	hdr->payload_len = __builtin_bswap16((u16)len);
	hdr->nexthdr = IPPROTO_HOPOPTS;
	// The control socket's hop limit was set to 1 by mld_ctl_sock_create, so with or without a
	// socket the message stays on the link. Receivers check for that value, as igmp6_event_query
	// does.
	hdr->hop_limit = sk ? (u8)inet6_sk(sk)->hop_limit : 1;
	hdr->saddr = *saddr;
	hdr->daddr = *daddr;

	// Eight bytes in all: the next header, a length of 0 (which stands for 8 bytes), the router
	// alert option with the listener-discovery value 0, and an empty two-byte pad that fills the
	// header up.
	static constexpr u8 ra[8] = { IPPROTO_ICMPV6, 0, IPV6_TLV_ROUTERALERT, 2, 0, 0, IPV6_TLV_PADN, 0 };

	memcpy(skb_put(skb, sizeof(ra)), ra, sizeof(ra));
}

/*
 * A message counted as sent with its octets, or (octets 0) as discarded, on
 * the device's IPv6 data (when it has any) and its namespace's.
 */
void mld_count(struct net_device *dev, unsigned int octets)
{
	struct inet6_dev *idev = in6_dev_get(dev);

	if (octets) {
		IP6_INC_STATS(dev_net(dev), idev, IPSTATS_MIB_OUTREQUESTS);
		IP6_ADD_STATS(dev_net(dev), idev, IPSTATS_MIB_OUTOCTETS, octets);
	} else {
		IP6_INC_STATS(dev_net(dev), idev, IPSTATS_MIB_OUTDISCARDS);
	}
	if (idev)
		in6_dev_put(idev);
}

/* Route and send a finished message of ICMPv6 type; counted as sent or discarded. */
void mld_xmit(struct net *net, struct sock *sk, struct sk_buff *skb, u8 type)
{
	struct ipv6hdr *hdr = ipv6_hdr(skb);
	/* The device's data must outlive the send, which may end the device's last reference. */
	struct inet6_dev *idev = in6_dev_get(skb->dev);
	struct flowi6 fl6 = {};
	struct dst_entry *dst;
	int err;

	icmpv6_flow_init(sk, &fl6, type, &hdr->saddr, &hdr->daddr, skb->dev->ifindex);
	dst = icmp6_dst_alloc(skb->dev, &fl6);
	// Without a route the buffer still belongs to this function and is freed here. After
	// ip6_local_out it is consumed whatever the result, so only the device's data may be used
	// then.
	if (IS_ERR(dst)) {
		IP6_INC_STATS(net, idev, IPSTATS_MIB_OUTDISCARDS);
		kfree_skb(skb);
		goto out;
	}
	skb_dst_set(skb, dst);
	err = ip6_local_out(net, sk, skb);
	// A positive result is a congestion notice from the queue rather than an error, so the message
	// counts as sent.
	if (err > 0)
		err = 0;
	if (!err)
		icmp6_out_count(net, type, idev);
	else
		IP6_INC_STATS(net, idev, IPSTATS_MIB_OUTDISCARDS);
out:
	if (idev)
		in6_dev_put(idev);
}

/* A version 1 report (to the group) or done message (to all routers). */
void igmp6_send(const struct in6_addr *addr, struct net_device *dev, u8 type)
{
	struct net *net = dev_net(dev);
	struct sock *sk = net->ipv6.igmp_sk;
	// A report goes to the group itself so that its other listeners hear it and cancel their own
	// answers, as igmp6_event_report does here. A done message concerns only the routers.
	const struct in6_addr *snd_addr = type == ICMPV6_MGM_REDUCTION ? &in6addr_ll_all_routers : addr;
	// The 8 is the hop-by-hop header. With the 24-byte message the payload is 32 bytes, and 72
	// with the IPv6 header.
	constexpr unsigned int payload_len = 8 + sizeof(struct mld_msg);
	unsigned int hlen = ll_reserved_space(dev), tlen = dev->needed_tailroom;
	struct in6_addr saddr;
	struct sk_buff *skb;

	mld_count(dev, sizeof(struct ipv6hdr) + payload_len);
	skb = alloc_skb(hlen + tlen + sizeof(struct ipv6hdr) + payload_len, GFP_ATOMIC);
	if (!skb) {
		mld_count(dev, 0);
		return;
	}
	if (sk)
		skb_set_owner_w(skb, sk);
	skb->priority = 7; /* control */
	skb->dev = dev;
	skb->protocol = __builtin_bswap16(ETH_P_IPV6);
	skb_reserve(skb, (int)hlen);
	mld_source(dev, &saddr);
	ip6_mc_hdr(sk, skb, &saddr, snd_addr, payload_len);
	skb_set_transport_header(skb, (int)(skb->len));
	auto *hdr = reinterpret_cast<struct mld_msg *>(skb_put(skb, sizeof(struct mld_msg)));

	memset(hdr, 0, sizeof(*hdr));
	hdr->mld_type = type;
	hdr->mld_mca = *addr;
	// The checksum covers the message and the pseudo header but not the hop-by-hop header, hence
	// the message's size and not payload_len.
	hdr->mld_cksum = csum_ipv6_magic(&saddr, snd_addr, sizeof(*hdr), IPPROTO_ICMPV6,
					 csum_partial(hdr, sizeof(*hdr), 0));
	mld_xmit(net, sk, skb, type);
}

// The room left for records, without the part mld_newpack set aside. No buffer counts as no room,
// which sends add_grec down the path that starts a new packet.
inline unsigned int mld_availroom(const struct sk_buff *skb)
{
	return skb ? (unsigned int)skb_tailroom(skb) - skb->reserved_tailroom : 0;
}

inline struct mld2_report *mld_report_of(struct sk_buff *skb)
{
	return reinterpret_cast<struct mld2_report *>(skb_transport_header(skb));
}

/* An empty version 2 report for the device, of at most mtu bytes; none when out of memory. */
struct sk_buff *mld_newpack(struct inet6_dev *idev, unsigned int mtu)
{
	struct net_device *dev = idev->dev;
	struct net *net = dev_net(dev);
	struct sock *sk = net->ipv6.igmp_sk;
	unsigned int hlen = ll_reserved_space(dev), tlen = dev->needed_tailroom;
	unsigned int size = mtu + hlen + tlen;
	struct in6_addr saddr;
	struct sk_buff *skb;

	// On a device with mtu 9000 the buffer is still only 3776 bytes. add_grec spreads what does
	// not fit over further packets.
	if (size > MLD_MAX_SKB_SIZE)
		size = MLD_MAX_SKB_SIZE;
	skb = alloc_skb(size, GFP_ATOMIC);
	if (!skb)
		return nullptr;
	if (sk)
		skb_set_owner_w(skb, sk);
	skb->priority = 7; /* control */
	skb->dev = dev;
	skb->protocol = __builtin_bswap16(ETH_P_IPV6);
	skb_reserve(skb, (int)hlen);
	{
		unsigned int room = (unsigned int)skb_tailroom(skb);
		unsigned int usable = room > tlen ? room - tlen : 0;

		if (usable > mtu)
			usable = mtu;
		// The allocator may hand out more room than was asked for, and a report must not outgrow
		// the mtu, so the surplus is marked as reserved. With mtu 1500, no tail room needed and
		// 1700 bytes free, usable is 1500 and 200 are reserved. Of the 1500, the three headers
		// take 56, which leaves 1444 for records.
		skb->reserved_tailroom = room - usable;
	}
	mld_source(dev, &saddr);
	// The payload length is not known until the records are in, so 0 stands here until
	// mld_sendpack writes the real one.
	ip6_mc_hdr(sk, skb, &saddr, &mld2_all_mcr, 0);
	skb_set_transport_header(skb, (int)skb->len);
	auto *pmr = reinterpret_cast<struct mld2_report *>(skb_put(skb, sizeof(struct mld2_report)));

	memset(pmr, 0, sizeof(*pmr));
	pmr->mld2r_type = ICMPV6_MLD2_REPORT;
	return skb;
}

// Completes the lengths and the checksum and gives the buffer away, so the caller must not use skb
// afterwards. The two lengths differ by the hop-by-hop header: a report with one record and no
// sources has 8 + 20 = 28 bytes under the checksum and a payload length of 36.
void mld_sendpack(struct sk_buff *skb)
{
	struct net *net = dev_net(skb->dev);
	struct ipv6hdr *hdr = ipv6_hdr(skb);
	struct mld2_report *pmr = mld_report_of(skb);
	unsigned int mldlen = (unsigned int)(skb_tail_pointer(skb) - skb_transport_header(skb));

	mld_count(skb->dev, skb->len);
	skb->reserved_tailroom = 0; /* shares its word with the mark */
	hdr->payload_len = __builtin_bswap16((u16)(skb->len - sizeof(struct ipv6hdr)));
	pmr->mld2r_cksum = 0;
	pmr->mld2r_cksum = csum_ipv6_magic(&hdr->saddr, &hdr->daddr, mldlen, IPPROTO_ICMPV6,
					   csum_partial(pmr, (int)mldlen, 0));
	mld_xmit(net, net->ipv6.igmp_sk, skb, ICMPV6_MLD2_REPORT);
}

/* Whether source psf belongs in a record of type for the group (deleted group, deleted sources). */
bool is_in(const struct ifmcaddr6 *pmc, const struct ip6_sf_list *psf, int type, bool gdeleted, bool sdeleted)
{
	switch (type) {
	case MLD2_MODE_IS_INCLUDE:
	case MLD2_MODE_IS_EXCLUDE:
		if (gdeleted || sdeleted)
			return false;
		// After a group-and-source query only the sources marked by mld_marksources are part of
		// the answer.
		if ((pmc->mca_flags & MAF_GSQUERY) && !psf->sf_gsresp)
			return false;
		if (pmc->mca_sfmode == MCAST_INCLUDE)
			return true;
		/* In exclude mode a source listed by an includer only goes into "is include" records. */
		if (psf->sf_count[MCAST_INCLUDE])
			return type == MLD2_MODE_IS_INCLUDE;
		// In exclude mode a source is blocked only when all excluding listeners list it. With one
		// listener excluding A and B and another excluding B and C, the group's exclude count is
		// 2, B has 2 and is listed, while A and C have 1 and are not.
		return pmc->mca_sfcount[MCAST_EXCLUDE] == psf->sf_count[MCAST_EXCLUDE];
	case MLD2_CHANGE_TO_INCLUDE:
		if (gdeleted || sdeleted)
			return false;
		return psf->sf_count[MCAST_INCLUDE] != 0;
	case MLD2_CHANGE_TO_EXCLUDE:
		if (gdeleted || sdeleted)
			return false;
		if (pmc->mca_sfcount[MCAST_EXCLUDE] == 0 || psf->sf_count[MCAST_INCLUDE])
			return false;
		return pmc->mca_sfcount[MCAST_EXCLUDE] == psf->sf_count[MCAST_EXCLUDE];
	case MLD2_ALLOW_NEW_SOURCES:
		if (gdeleted || !psf->sf_crcount)
			return false;
		// In include mode the newly allowed sources are in the group's source list. In exclude
		// mode they are the ones no longer excluded, which sit in the tomb. The comparison picks
		// exactly one of the two lists for each mode.
		return (pmc->mca_sfmode == MCAST_INCLUDE) != sdeleted;
	case MLD2_BLOCK_OLD_SOURCES:
		// The mirror of the case above: an including group blocks the sources in its tomb, an
		// excluding one those it newly excludes. A left including group blocks all it had,
		// whatever their retransmission counts.
		if (pmc->mca_sfmode == MCAST_INCLUDE)
			return gdeleted || (psf->sf_crcount && sdeleted);
		return psf->sf_crcount && !gdeleted && !sdeleted;
	default:
		return false;
	}
}

// The bytes a whole record would take, found with the same test add_grec applies to each source:
// 20 for the head and 16 per source, so 68 with three sources.
unsigned int grec_size(const struct ifmcaddr6 *pmc, int type, bool gdel, bool sdel)
{
	unsigned int scount = 0;

	for (const struct ip6_sf_list *psf = sdel ? pmc->mca_tomb : pmc->mca_sources; psf; psf = psf->sf_next)
		if (is_in(pmc, psf, type, gdel, sdel))
			scount++;
	return sizeof(struct mld2_grec) + scount * sizeof(struct in6_addr);
}

// Opens a record, in a new packet when there is none yet. With an existing packet the caller must
// have checked that the head fits. The source count stays 0 until add_grec has added the sources
// and fills it in through ppgr. When no packet can be allocated, ppgr is left untouched.
struct sk_buff *add_grhead(struct sk_buff *skb, struct ifmcaddr6 *pmc, int type, struct mld2_grec **ppgr,
			   unsigned int mtu)
{
	if (!skb) {
		skb = mld_newpack(pmc->idev, mtu);
		if (!skb)
			return nullptr;
	}
	auto *pgr = reinterpret_cast<struct mld2_grec *>(skb_put(skb, sizeof(struct mld2_grec)));

	pgr->grec_type = (u8)type;
	pgr->grec_auxwords = 0;
	pgr->grec_nsrcs = 0;
	pgr->grec_mca = pmc->mca_addr;
	struct mld2_report *pmr = mld_report_of(skb);

	pmr->mld2r_ngrec = __builtin_bswap16((u16)(__builtin_bswap16(pmr->mld2r_ngrec) + 1));
	*ppgr = pgr;
	return skb;
}

/* Add the group's record of type to the report being filled: the report now being filled, or none. */
struct sk_buff *add_grec(struct sk_buff *skb, struct ifmcaddr6 *pmc, int type, bool gdeleted, bool sdeleted,
			 bool crsend)
{
	// The buffer passed in is used up here: it may be sent and replaced by another, so callers
	// carry on only with the returned one. None is valid both as argument and as result. The
	// caller holds the lock that protects the group's source lists.
	struct inet6_dev *idev = pmc->idev;
	struct mld2_grec *pgr = nullptr;
	struct ip6_sf_list *psf, *psf_next, *psf_prev, **psf_list;
	unsigned int scount = 0, mtu;
	bool first = true, isquery, truncate;

	if (pmc->mca_flags & MAF_NOREPORT)
		return skb;
	mtu = READ_ONCE(idev->dev->mtu);
	// A device below the IPv6 minimum mtu sends no reports, and the sources' retransmission counts
	// stay as they are.
	if (mtu < IPV6_MIN_MTU)
		return skb;
	isquery = type == MLD2_MODE_IS_INCLUDE || type == MLD2_MODE_IS_EXCLUDE;
	truncate = type == MLD2_MODE_IS_EXCLUDE || type == MLD2_CHANGE_TO_EXCLUDE;
	psf_list = sdeleted ? &pmc->mca_tomb : &pmc->mca_sources;

	if (*psf_list) {
		/* A record that may be cut short starts a packet of its own when it does not fit whole. */
		if (truncate && skb && mld_report_of(skb)->mld2r_ngrec &&
		    mld_availroom(skb) < grec_size(pmc, type, gdeleted, sdeleted)) {
			mld_sendpack(skb);
			skb = mld_newpack(idev, mtu);
		}
		psf_prev = nullptr;
		for (psf = *psf_list; psf; psf = psf_next) {
			bool change = type == MLD2_ALLOW_NEW_SOURCES || type == MLD2_BLOCK_OLD_SOURCES;

			psf_next = psf->sf_next;
			if (!is_in(pmc, psf, type, gdeleted, sdeleted)) {
				psf_prev = psf;
				continue;
			}
			/* While the filter mode changes, sources whose change is still being reported are not listed. */
			bool listed = !(change && psf->sf_crcount &&
					((gdeleted && pmc->mca_sfmode == MCAST_EXCLUDE) || (!gdeleted && pmc->mca_crcount)));

			// A source that is not listed still reaches the countdown further down, so its pending
			// change runs out along with the mode change that covers it.
			if (listed) {
				if (isquery)
					psf->sf_gsresp = 0;
				// The first source also needs the record's head, 36 bytes, later ones 16. With mtu
				// 1280, 1224 bytes remain after the headers, so 20 + 75 * 16 = 1220 fit and the
				// 76th source does not. An exclude list is then cut, which only makes routers
				// forward more. The other types go on in a new packet with a second record for the
				// group.
				if (mld_availroom(skb) < sizeof(struct in6_addr) + (first ? sizeof(struct mld2_grec) : 0)) {
					if (truncate && !first)
						break; /* the rest is cut off */
					if (pgr)
						pgr->grec_nsrcs = __builtin_bswap16((u16)scount);
					if (skb)
						mld_sendpack(skb);
					skb = mld_newpack(idev, mtu);
					pgr = nullptr;
					first = true;
					scount = 0;
				}
				if (first) {
					skb = add_grhead(skb, pmc, type, &pgr, mtu);
					first = false;
				}
				if (!skb)
					return nullptr;
				memcpy(skb_put(skb, sizeof(struct in6_addr)), &psf->sf_addr, sizeof(struct in6_addr));
				scount++;
			}
			// One change report used up one retransmission of this source. At 0 a source of the
			// tomb or of a left group has served its purpose and is freed. psf_prev stays where it
			// is then, since psf is no longer in the list. Sources of a current group stay,
			// because they still carry the filter.
			if (change && psf->sf_crcount) {
				psf->sf_crcount--;
				if ((sdeleted || gdeleted) && psf->sf_crcount == 0) {
					if (psf_prev)
						psf_prev->sf_next = psf_next;
					else
						*psf_list = psf_next;
					kfree(psf);
					continue;
				}
			}
			psf_prev = psf;
		}
	}
	if (!scount) {
		// A change record without sources says nothing and is omitted. A mode record without
		// sources does have a meaning: excluding nothing is a plain join, and including nothing is
		// a leave.
		if (type == MLD2_ALLOW_NEW_SOURCES || type == MLD2_BLOCK_OLD_SOURCES)
			return skb;
		if (pmc->mca_crcount || isquery || crsend) {
			if (skb && mld_availroom(skb) < sizeof(struct mld2_grec)) {
				mld_sendpack(skb);
				skb = nullptr;
			}
			skb = add_grhead(skb, pmc, type, &pgr, mtu);
		}
	}
	if (pgr)
		pgr->grec_nsrcs = __builtin_bswap16((u16)scount);
	// The marked sources have been answered, so the next report lists the group's whole filter
	// again.
	if (isquery)
		pmc->mca_flags &= ~MAF_GSQUERY;
	return skb;
}

/* Current-state report of one group, or of every reportable group when pmc is none. */
void mld_send_report(struct inet6_dev *idev, struct ifmcaddr6 *pmc)
{
	struct sk_buff *skb = nullptr;
	unsigned long flags;

	read_lock_irqsave(&idev->lock, flags);
	for (struct ifmcaddr6 *m = pmc ? pmc : idev->mc_list; m; m = pmc ? nullptr : m->next) {
		if (m->mca_flags & MAF_NOREPORT)
			continue;
		spin_lock_bh(&m->mca_lock);
		// The exclude count decides the type: a single excluding listener makes the whole group an
		// exclude one, as it wants sources nobody named.
		int type = m->mca_sfcount[MCAST_EXCLUDE] ? MLD2_MODE_IS_EXCLUDE : MLD2_MODE_IS_INCLUDE;

		skb = add_grec(skb, m, type, false, false, false);
		spin_unlock_bh(&m->mca_lock);
	}
	read_unlock_irqrestore(&idev->lock, flags);
	if (skb)
		mld_sendpack(skb);
}

/* Drop the sources whose change records are all sent. */
void mld_clear_zeros(struct ip6_sf_list **ppsf)
{
	struct ip6_sf_list *psf_prev = nullptr, *psf, *psf_next;

	for (psf = *ppsf; psf; psf = psf_next) {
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

/* State-change report: left groups and sources, then the changes of current groups. */
void mld_send_cr(struct inet6_dev *idev)
{
	// One round of state-change reports, called from mld_ifc_timer_expire. Each pass uses up one
	// retransmission of every pending change. The order matters for the shared buffer only:
	// records of many groups are collected in skb and sent whenever it is full.
	struct ifmcaddr6 *pmc, *pmc_prev = nullptr, *pmc_next;
	struct sk_buff *skb = nullptr;
	unsigned long flags;

	read_lock_irqsave(&idev->lock, flags);
	spin_lock_bh(&idev->mc_lock);
	for (pmc = idev->mc_tomb; pmc; pmc = pmc_next) {
		pmc_next = pmc->next;
		// A group left in include mode stops wanting each source it had, and also those whose
		// removal was still being reported, so both lists go out as blocked.
		if (pmc->mca_sfmode == MCAST_INCLUDE) {
			skb = add_grec(skb, pmc, MLD2_BLOCK_OLD_SOURCES, true, false, false);
			skb = add_grec(skb, pmc, MLD2_BLOCK_OLD_SOURCES, true, true, false);
		}
		if (pmc->mca_crcount) {
			// Leaving an exclude group is a change to "include nothing". is_in refuses every
			// source of a deleted group, so the record is empty, and the nonzero mca_crcount makes
			// add_grec write it all the same.
			if (pmc->mca_sfmode == MCAST_EXCLUDE)
				skb = add_grec(skb, pmc, MLD2_CHANGE_TO_INCLUDE, true, false, false);
			pmc->mca_crcount--;
			if (pmc->mca_crcount == 0) {
				mld_clear_zeros(&pmc->mca_tomb);
				mld_clear_zeros(&pmc->mca_sources);
			}
		}
		// The record stays until its own count is used up and both source lists are empty. Only
		// then does it give back its device reference.
		if (pmc->mca_crcount == 0 && !pmc->mca_tomb && !pmc->mca_sources) {
			if (pmc_prev)
				pmc_prev->next = pmc_next;
			else
				idev->mc_tomb = pmc_next;
			in6_dev_put(pmc->idev);
			kfree(pmc);
		} else {
			pmc_prev = pmc;
		}
	}
	spin_unlock_bh(&idev->mc_lock);

	for (pmc = idev->mc_list; pmc; pmc = pmc->next) {
		spin_lock_bh(&pmc->mca_lock);
		int type, dtype;

		// In exclude mode the listed sources with a pending change are newly blocked, and those in
		// the tomb are wanted again. In include mode it is the other way round.
		if (pmc->mca_sfcount[MCAST_EXCLUDE]) {
			type = MLD2_BLOCK_OLD_SOURCES;
			dtype = MLD2_ALLOW_NEW_SOURCES;
		} else {
			type = MLD2_ALLOW_NEW_SOURCES;
			dtype = MLD2_BLOCK_OLD_SOURCES;
		}
		skb = add_grec(skb, pmc, type, false, false, false);
		skb = add_grec(skb, pmc, dtype, false, true, false);
		if (pmc->mca_crcount) {
			type = pmc->mca_sfmode == MCAST_EXCLUDE ? MLD2_CHANGE_TO_EXCLUDE : MLD2_CHANGE_TO_INCLUDE;
			// mca_crcount is lowered only after the record is built, because add_grec writes a
			// record without sources only while the count is nonzero, and it also uses the count
			// to hold back source changes.
			skb = add_grec(skb, pmc, type, false, false, false);
			pmc->mca_crcount--;
		}
		spin_unlock_bh(&pmc->mca_lock);
	}
	read_unlock_irqrestore(&idev->lock, flags);
	if (skb)
		mld_sendpack(skb);
}

/* The filter of every group as a change, even when it lists nothing: after address detection. */
void mld_send_initial_cr(struct inet6_dev *idev)
{
	struct sk_buff *skb = nullptr;
	unsigned long flags;

	if (mld_in_v1_mode(idev))
		return;
	read_lock_irqsave(&idev->lock, flags);
	for (struct ifmcaddr6 *pmc = idev->mc_list; pmc; pmc = pmc->next) {
		spin_lock_bh(&pmc->mca_lock);
		int type = pmc->mca_sfcount[MCAST_EXCLUDE] ? MLD2_CHANGE_TO_EXCLUDE : MLD2_CHANGE_TO_INCLUDE;

		// The last argument forces a record even when the group lists no source and has no change
		// pending. The group's own retransmission count is not touched: the repeats are counted in
		// mc_dad_count.
		skb = add_grec(skb, pmc, type, false, false, true);
		spin_unlock_bh(&pmc->mca_lock);
	}
	read_unlock_irqrestore(&idev->lock, flags);
	if (skb)
		mld_sendpack(skb);
}

/* ---- left groups ---- */

/* Keep a record of a group being left, to report it robustness times. */
void mld_add_delrec(struct inet6_dev *idev, struct ifmcaddr6 *im)
{
	auto *pmc = static_cast<struct ifmcaddr6 *>(kzalloc(sizeof(*im), GFP_ATOMIC));

	// Without memory for the record the group is simply left and no state-change report tells of
	// it.
	if (!pmc)
		return;
	spin_lock_init(&pmc->mca_lock);
	spin_lock_bh(&im->mca_lock);
	pmc->idev = im->idev;
	in6_dev_hold(idev);
	pmc->mca_addr = im->mca_addr;
	pmc->mca_crcount = idev->mc_qrv;
	pmc->mca_sfmode = im->mca_sfmode;
	// The source lists move to the record, and the group's pointers are cleared so that its
	// ip6_mc_clear_src does not free them. In exclude mode the lists stay with the group, because
	// that kind of leave is reported without sources.
	if (pmc->mca_sfmode == MCAST_INCLUDE) {
		pmc->mca_tomb = im->mca_tomb;
		pmc->mca_sources = im->mca_sources;
		im->mca_tomb = im->mca_sources = nullptr;
		// Each source needs a count of its own: add_grec lowers it with each blocked record and
		// frees the source at 0.
		for (struct ip6_sf_list *psf = pmc->mca_sources; psf; psf = psf->sf_next)
			psf->sf_crcount = pmc->mca_crcount;
	}
	spin_unlock_bh(&im->mca_lock);
	spin_lock_bh(&idev->mc_lock);
	pmc->next = idev->mc_tomb;
	idev->mc_tomb = pmc;
	spin_unlock_bh(&idev->mc_lock);
}

void ip6_mc_clear_src(struct ifmcaddr6 *pmc);

/* A group joined again while its leaving was still being reported: take the record back. */
void mld_del_delrec(struct inet6_dev *idev, struct ifmcaddr6 *im)
{
	struct ifmcaddr6 *pmc, *pmc_prev = nullptr;

	spin_lock_bh(&idev->mc_lock);
	for (pmc = idev->mc_tomb; pmc; pmc_prev = pmc, pmc = pmc->next) {
		if (ipv6_addr_equal(&pmc->mca_addr, &im->mca_addr))
			break;
	}
	// Once off the tomb list the record is reachable from here only, so the rest of the work on it
	// needs no mc_lock.
	if (pmc) {
		if (pmc_prev)
			pmc_prev->next = pmc->next;
		else
			idev->mc_tomb = pmc->next;
	}
	spin_unlock_bh(&idev->mc_lock);

	spin_lock_bh(&im->mca_lock);
	if (pmc) {
		im->mca_crcount = idev->mc_qrv;
		im->mca_sfmode = pmc->mca_sfmode;
		if (pmc->mca_sfmode == MCAST_INCLUDE) {
			// The lists are exchanged, not overwritten: whatever the group held goes to the old
			// record and is freed with it by ip6_mc_clear_src below.
			struct ip6_sf_list *t = im->mca_tomb;

			im->mca_tomb = pmc->mca_tomb;
			pmc->mca_tomb = t;
			t = im->mca_sources;
			im->mca_sources = pmc->mca_sources;
			pmc->mca_sources = t;
			for (struct ip6_sf_list *psf = im->mca_sources; psf; psf = psf->sf_next)
				psf->sf_crcount = idev->mc_qrv;
		}
	}
	spin_unlock_bh(&im->mca_lock);
	if (pmc) {
		ip6_mc_clear_src(pmc);
		in6_dev_put(pmc->idev);
		kfree(pmc);
	}
}

/* Forget every left group and source still to be reported. */
void mld_clear_delrec(struct inet6_dev *idev)
{
	struct ifmcaddr6 *pmc, *nextpmc;
	unsigned long flags;

	spin_lock_bh(&idev->mc_lock);
	pmc = idev->mc_tomb;
	// The whole list is detached under the lock and can then be freed at leisure, as no report can
	// find it any more.
	idev->mc_tomb = nullptr;
	spin_unlock_bh(&idev->mc_lock);
	for (; pmc; pmc = nextpmc) {
		nextpmc = pmc->next;
		ip6_mc_clear_src(pmc);
		in6_dev_put(pmc->idev);
		kfree(pmc);
	}
	read_lock_irqsave(&idev->lock, flags);
	for (pmc = idev->mc_list; pmc; pmc = pmc->next) {
		spin_lock_bh(&pmc->mca_lock);
		struct ip6_sf_list *psf = pmc->mca_tomb, *next;

		// A current group loses only its removed sources. Its live sources and counts stay, since
		// they still filter what is received.
		pmc->mca_tomb = nullptr;
		spin_unlock_bh(&pmc->mca_lock);
		for (; psf; psf = next) {
			next = psf->sf_next;
			kfree(psf);
		}
	}
	read_unlock_irqrestore(&idev->lock, flags);
}

/* ---- joining and leaving on the wire ---- */

void igmp6_join_group(struct ifmcaddr6 *ma)
{
	unsigned long delay;

	if (ma->mca_flags & MAF_NOREPORT)
		return;
	// A version 1 join is announced at once and once more after a random part of the unsolicited
	// interval, in case the first report is lost.
	igmp6_send(&ma->mca_addr, ma->idev->dev, ICMPV6_MGM_REPORT);
	delay = get_random_u32() % unsolicited_report_interval(ma->idev);
	spin_lock_bh(&ma->mca_lock);
	// If an answer was already pending, its remaining time is kept. Its reference is dropped here
	// because mod_timer finds the stopped timer idle and takes a new one.
	if (del_timer(&ma->mca_timer)) {
		atomic_dec(&ma->mca_refcnt);
		delay = ma->mca_timer.expires - jiffies;
	}
	if (!mod_timer(&ma->mca_timer, jiffies + delay))
		ma_hold(ma);
	// Counting as the last reporter from the first report on lets igmp6_leave_group send a done
	// message.
	ma->mca_flags |= MAF_TIMER_RUNNING | MAF_LAST_REPORTER;
	spin_unlock_bh(&ma->mca_lock);
}

void igmp6_leave_group(struct ifmcaddr6 *ma)
{
	if (mld_in_v1_mode(ma->idev)) {
		/* Only the last reporter says it leaves: the others were never heard. */
		if (ma->mca_flags & MAF_LAST_REPORTER)
			igmp6_send(&ma->mca_addr, ma->idev->dev, ICMPV6_MGM_REDUCTION);
	} else {
		// Nothing is sent from here: the record goes to the tomb list, and the timer armed by
		// mld_ifc_event reports it from mld_send_cr.
		mld_add_delrec(ma->idev, ma);
		mld_ifc_event(ma->idev);
	}
}

void igmp6_group_added(struct ifmcaddr6 *mc)
{
	struct net_device *dev = mc->idev->dev;
	char buf[MAX_ADDR_LEN];

	if (mc_scope(&mc->mca_addr) < IPV6_ADDR_SCOPE_LINKLOCAL)
		return;
	spin_lock_bh(&mc->mca_lock);
	// This function runs again for the same group in ipv6_mc_up. The flag makes the link-layer
	// address go into the device's list once, and igmp6_group_dropped takes it out once.
	if (!(mc->mca_flags & MAF_LOADED)) {
		mc->mca_flags |= MAF_LOADED;
		if (ndisc_mc_map(&mc->mca_addr, buf, dev, 0) == 0)
			dev_mc_add(dev, reinterpret_cast<unsigned char *>(buf));
	}
	spin_unlock_bh(&mc->mca_lock);
	// On a device that is not up the group is only put into its filter. ipv6_mc_up comes back here
	// and announces it.
	if (!(dev->flags & IFF_UP) || (mc->mca_flags & MAF_NOREPORT))
		return;
	if (mld_in_v1_mode(mc->idev)) {
		igmp6_join_group(mc);
		return;
	}
	/* A version 2 join is a change of the group's filter from "include nothing". */
	mc->mca_crcount = mc->idev->mc_qrv;
	mld_ifc_event(mc->idev);
}

void igmp6_group_dropped(struct ifmcaddr6 *mc)
{
	struct net_device *dev = mc->idev->dev;
	char buf[MAX_ADDR_LEN];

	if (mc_scope(&mc->mca_addr) < IPV6_ADDR_SCOPE_LINKLOCAL)
		return;
	spin_lock_bh(&mc->mca_lock);
	if (mc->mca_flags & MAF_LOADED) {
		mc->mca_flags &= ~MAF_LOADED;
		if (ndisc_mc_map(&mc->mca_addr, buf, dev, 0) == 0)
			dev_mc_del(dev, reinterpret_cast<unsigned char *>(buf));
	}
	spin_unlock_bh(&mc->mca_lock);
	// A device marked dead announces nothing any more, and neither do groups that are never
	// reported.
	if (!(mc->mca_flags & MAF_NOREPORT) && !mc->idev->dead)
		igmp6_leave_group(mc);
	spin_lock_bh(&mc->mca_lock);
	// An answer still pending for the dropped group is cancelled. The reference given back is
	// never the last, since the list or __ipv6_dev_mc_dec still holds one.
	if (del_timer(&mc->mca_timer))
		atomic_dec(&mc->mca_refcnt);
	spin_unlock_bh(&mc->mca_lock);
}

/* A query for the group: answer after a random delay below resptime, or sooner if already due. */
void igmp6_group_queried(struct ifmcaddr6 *ma, unsigned long resptime)
{
	// The caller holds mca_lock. With a resptime of 100, an answer already due in 30 ticks stays
	// at 30, one due in 500 is drawn again below 100, and a group without a pending answer starts
	// at 100 and so gets a random delay too.
	unsigned long delay = resptime;

	if (ipv6_addr_is_ll_all_nodes(&ma->mca_addr) || mc_scope(&ma->mca_addr) < IPV6_ADDR_SCOPE_LINKLOCAL)
		return;
	if (del_timer(&ma->mca_timer)) {
		atomic_dec(&ma->mca_refcnt);
		delay = ma->mca_timer.expires - jiffies;
	}
	if (delay >= resptime)
		delay = resptime ? get_random_u32() % resptime : 0;
	if (!mod_timer(&ma->mca_timer, jiffies + delay))
		ma_hold(ma);
	ma->mca_flags |= MAF_TIMER_RUNNING;
}

/* ---- timers ---- */

void igmp6_timer_handler(struct timer_list *t)
{
	struct ifmcaddr6 *ma = from_timer(ma, t, mca_timer);

	// Sent before mca_lock is taken, because mld_send_report takes that lock itself.
	if (mld_in_v1_mode(ma->idev))
		igmp6_send(&ma->mca_addr, ma->idev->dev, ICMPV6_MGM_REPORT);
	else
		mld_send_report(ma->idev, ma);
	spin_lock_bh(&ma->mca_lock);
	ma->mca_flags |= MAF_LAST_REPORTER;
	ma->mca_flags &= ~MAF_TIMER_RUNNING;
	spin_unlock_bh(&ma->mca_lock);
	// Gives back the timer's reference. If the group was dropped meanwhile, this may free it, so
	// nothing may use ma afterwards.
	ma_put(ma);
}

void mld_gq_timer_expire(struct timer_list *t)
{
	struct inet6_dev *idev = from_timer(idev, t, mc_gq_timer);

	idev->mc_gq_running = 0;
	mld_send_report(idev, nullptr);
	in6_dev_put(idev);
}

void mld_ifc_timer_expire(struct timer_list *t)
{
	struct inet6_dev *idev = from_timer(idev, t, mc_ifc_timer);

	mld_send_cr(idev);
	// With mc_ifc_count 3 the report just sent was the first of three: the count goes to 2, then
	// 1, arming the timer each time, and the third run brings it to 0 and stops. A new arming
	// takes its own device reference before this run's is dropped below.
	if (idev->mc_ifc_count) {
		idev->mc_ifc_count--;
		if (idev->mc_ifc_count)
			mld_ifc_start_timer(idev, idev->mc_maxdelay);
	}
	in6_dev_put(idev);
}

void mld_dad_timer_expire(struct timer_list *t)
{
	struct inet6_dev *idev = from_timer(idev, t, mc_dad_timer);

	mld_send_initial_cr(idev);
	// ipv6_mc_dad_complete sent the first report itself and already took it off the count, so only
	// the repeats are counted here.
	if (idev->mc_dad_count) {
		idev->mc_dad_count--;
		if (idev->mc_dad_count)
			mld_dad_start_timer(idev, idev->mc_maxdelay);
	}
	in6_dev_put(idev);
}

/* ---- the device's group filter ---- */

void ip6_mc_clear_src(struct ifmcaddr6 *pmc)
{
	struct ip6_sf_list *psf, *nextpsf;

	spin_lock_bh(&pmc->mca_lock);
	for (psf = pmc->mca_tomb; psf; psf = nextpsf) {
		nextpsf = psf->sf_next;
		kfree(psf);
	}
	pmc->mca_tomb = nullptr;
	for (psf = pmc->mca_sources; psf; psf = nextpsf) {
		nextpsf = psf->sf_next;
		kfree(psf);
	}
	pmc->mca_sources = nullptr;
	// The group is left as ipv6_dev_mc_inc creates it: one listener that excludes nothing.
	pmc->mca_sfmode = MCAST_EXCLUDE;
	pmc->mca_sfcount[MCAST_INCLUDE] = 0;
	pmc->mca_sfcount[MCAST_EXCLUDE] = 1;
	spin_unlock_bh(&pmc->mca_lock);
}

/* Whether a source gets the group's packets with the counts as they are. */
bool sf_in(const struct ifmcaddr6 *pmc, const struct ip6_sf_list *psf)
{
	// True when the source belongs in the filter the group reports, which means opposite things by
	// mode. In include mode some listener asks for it. In exclude mode every excluding listener
	// lists it and no including one does, so its packets are the unwanted ones. With three
	// excluders, a source counted 3 is in, and one counted 2 is not.
	unsigned long xcount = pmc->mca_sfcount[MCAST_EXCLUDE];

	if (xcount)
		return xcount == psf->sf_count[MCAST_EXCLUDE] && !psf->sf_count[MCAST_INCLUDE];
	return psf->sf_count[MCAST_INCLUDE] != 0;
}

// Must run before any count changes: sf_setstate compares the new state with the one noted here,
// and ip6_mc_del1_src uses it to tell whether the removal of a source has to be reported. A source
// added afterwards starts zeroed, that is, as not in.
void sf_markstate(struct ifmcaddr6 *pmc)
{
	for (struct ip6_sf_list *psf = pmc->mca_sources; psf; psf = psf->sf_next)
		psf->sf_oldin = sf_in(pmc, psf);
}

/* After a change without a mode change: schedule the reports of sources that went in or out. */
int sf_setstate(struct ifmcaddr6 *pmc)
{
	u8 qrv = pmc->idev->mc_qrv;
	int rv = 0;

	for (struct ip6_sf_list *psf = pmc->mca_sources; psf; psf = psf->sf_next) {
		struct ip6_sf_list *dpsf, *prev = nullptr;
		bool new_in = sf_in(pmc, psf);

		for (dpsf = pmc->mca_tomb; dpsf; prev = dpsf, dpsf = dpsf->sf_next)
			if (ipv6_addr_equal(&dpsf->sf_addr, &psf->sf_addr))
				break;
		if (new_in) {
			if (psf->sf_oldin)
				continue;
			/* It is back: no longer to be reported as blocked. */
			if (dpsf) {
				if (prev)
					prev->sf_next = dpsf->sf_next;
				else
					pmc->mca_tomb = dpsf->sf_next;
				kfree(dpsf);
			}
			// The source came into the filter, to be reported robustness times from the live list:
			// as allowed in include mode, as blocked in exclude mode.
			psf->sf_crcount = qrv;
			rv++;
		} else if (psf->sf_oldin) {
			// The source went out. A report of its coming in, if still pending, is dropped, and
			// the opposite one is carried by an entry in the tomb. That has to be a copy, because
			// other listeners' counts still keep the source itself in the live list.
			psf->sf_crcount = 0;
			if (!dpsf) {
				dpsf = static_cast<struct ip6_sf_list *>(kmalloc(sizeof(*dpsf), GFP_ATOMIC));
				// Without memory for the copy the change goes unreported, and rv does not count
				// it.
				if (!dpsf)
					continue;
				*dpsf = *psf;
				dpsf->sf_next = pmc->mca_tomb;
				pmc->mca_tomb = dpsf;
			}
			dpsf->sf_crcount = qrv;
			rv++;
		}
	}
	return rv;
}

// Finds the source or appends a zeroed one, then counts one more listener of sfmode for it. On
// failure nothing was counted, so ip6_mc_add_src undoes just the sources before it.
int ip6_mc_add1_src(struct ifmcaddr6 *pmc, int sfmode, const struct in6_addr *psfsrc)
{
	struct ip6_sf_list *psf, *psf_prev = nullptr;

	for (psf = pmc->mca_sources; psf; psf_prev = psf, psf = psf->sf_next)
		if (ipv6_addr_equal(&psf->sf_addr, psfsrc))
			break;
	if (!psf) {
		psf = static_cast<struct ip6_sf_list *>(kzalloc(sizeof(*psf), GFP_ATOMIC));
		if (!psf)
			return -ENOBUFS;
		psf->sf_addr = *psfsrc;
		if (psf_prev)
			psf_prev->sf_next = psf;
		else
			pmc->mca_sources = psf;
	}
	psf->sf_count[sfmode]++;
	return 0;
}

/* One listener of sfmode less for the source: 1 when it went to the tomb, 0, or -ESRCH. */
int ip6_mc_del1_src(struct ifmcaddr6 *pmc, int sfmode, const struct in6_addr *psfsrc)
{
	struct ip6_sf_list *psf, *psf_prev = nullptr;
	int rv = 0;

	for (psf = pmc->mca_sources; psf; psf_prev = psf, psf = psf->sf_next)
		if (ipv6_addr_equal(&psf->sf_addr, psfsrc))
			break;
	if (!psf || psf->sf_count[sfmode] == 0)
		return -ESRCH;
	psf->sf_count[sfmode]--;
	// The entry goes only when neither an including nor an excluding listener names it.
	if (!psf->sf_count[MCAST_INCLUDE] && !psf->sf_count[MCAST_EXCLUDE]) {
		struct inet6_dev *idev = pmc->idev;

		if (psf_prev)
			psf_prev->sf_next = psf->sf_next;
		else
			pmc->mca_sources = psf->sf_next;
		// A source that was in the reported filter must be announced as removed, so it moves to
		// the tomb with a full count. One the routers never had to know about is freed at once.
		if (psf->sf_oldin && !(pmc->mca_flags & MAF_NOREPORT) && !mld_in_v1_mode(idev)) {
			psf->sf_crcount = idev->mc_qrv;
			psf->sf_next = pmc->mca_tomb;
			pmc->mca_tomb = psf;
			rv = 1;
		} else {
			kfree(psf);
		}
	}
	return rv;
}

struct ifmcaddr6 *find_group(struct inet6_dev *idev, const struct in6_addr *addr)
{
	for (struct ifmcaddr6 *pmc = idev->mc_list; pmc; pmc = pmc->next)
		if (ipv6_addr_equal(addr, &pmc->mca_addr))
			return pmc;
	return nullptr;
}

/* The filter mode changed: report it robustness times, and no source changes meanwhile. */
void mode_changed(struct inet6_dev *idev, struct ifmcaddr6 *pmc)
{
	// Called with mca_lock held and mca_sfmode already set. The mode record carries the complete
	// source list, which makes the separate source changes still pending redundant, so their
	// counts are cleared.
	pmc->mca_crcount = idev->mc_qrv;
	idev->mc_ifc_count = pmc->mca_crcount;
	for (struct ip6_sf_list *psf = pmc->mca_sources; psf; psf = psf->sf_next)
		psf->sf_crcount = 0;
	mld_ifc_event(idev);
}

/* One listener in sfmode with sfcount sources (delta: sources of a listener already counted). */
int ip6_mc_add_src(struct inet6_dev *idev, const struct in6_addr *pmca, int sfmode, int sfcount,
		   const struct in6_addr *psfsrc, int delta)
{
	struct ifmcaddr6 *pmc;
	unsigned long flags;
	int i, err = 0;

	if (!idev)
		return -ENODEV;
	read_lock_irqsave(&idev->lock, flags);
	pmc = find_group(idev, pmca);
	if (!pmc) {
		read_unlock_irqrestore(&idev->lock, flags);
		return -ESRCH;
	}
	spin_lock_bh(&pmc->mca_lock);
	sf_markstate(pmc);
	bool isexclude = pmc->mca_sfmode == MCAST_EXCLUDE;

	// With delta the listener is already counted in its mode and only its sources change. Without
	// it a whole listener comes in, and the mode may change.
	if (!delta)
		pmc->mca_sfcount[sfmode]++;
	for (i = 0; i < sfcount; i++) {
		err = ip6_mc_add1_src(pmc, sfmode, &psfsrc[i]);
		if (err)
			break;
	}
	if (err) {
		if (!delta)
			pmc->mca_sfcount[sfmode]--;
		// Only the sources added before the failing one are taken back. Those that were new in
		// this call were not in the filter before, so ip6_mc_del1_src frees them and nothing is
		// reported.
		for (int j = 0; j < i; j++)
			ip6_mc_del1_src(pmc, sfmode, &psfsrc[j]);
	} else if (isexclude != (pmc->mca_sfcount[MCAST_EXCLUDE] != 0)) {
		// For example, a group with one including listener gets an excluding one: the exclude
		// count goes from 0 to 1 and the group turns to exclude mode. A second excluder changes no
		// mode, and sf_setstate then looks for sources that went in or out.
		if (pmc->mca_sfcount[MCAST_EXCLUDE])
			pmc->mca_sfmode = MCAST_EXCLUDE;
		else if (pmc->mca_sfcount[MCAST_INCLUDE])
			pmc->mca_sfmode = MCAST_INCLUDE;
		mode_changed(idev, pmc);
	} else if (sf_setstate(pmc)) {
		mld_ifc_event(idev);
	}
	spin_unlock_bh(&pmc->mca_lock);
	read_unlock_irqrestore(&idev->lock, flags);
	return err;
}

int ip6_mc_del_src(struct inet6_dev *idev, const struct in6_addr *pmca, int sfmode, int sfcount,
		   const struct in6_addr *psfsrc, int delta)
{
	struct ifmcaddr6 *pmc;
	unsigned long flags;
	int err = 0;
	bool changerec = false;

	if (!idev)
		return -ENODEV;
	read_lock_irqsave(&idev->lock, flags);
	pmc = find_group(idev, pmca);
	if (!pmc) {
		read_unlock_irqrestore(&idev->lock, flags);
		return -ESRCH;
	}
	spin_lock_bh(&pmc->mca_lock);
	sf_markstate(pmc);
	if (!delta) {
		// No listener of this mode is counted. Refusing here keeps the unsigned count from
		// wrapping below 0.
		if (!pmc->mca_sfcount[sfmode]) {
			spin_unlock_bh(&pmc->mca_lock);
			read_unlock_irqrestore(&idev->lock, flags);
			return -EINVAL;
		}
		pmc->mca_sfcount[sfmode]--;
	}
	for (int i = 0; i < sfcount; i++) {
		int rv = ip6_mc_del1_src(pmc, sfmode, &psfsrc[i]);

		changerec |= rv > 0;
		// The first error is remembered but the loop goes on, so one missing source does not keep
		// the others from being taken out.
		if (!err && rv < 0)
			err = rv;
	}
	// With one excluding and two including listeners, losing the excluder turns the group to
	// include mode. When no listener is left at all the mode stays, and the group's own leave
	// follows from its user count.
	if (pmc->mca_sfmode == MCAST_EXCLUDE && pmc->mca_sfcount[MCAST_EXCLUDE] == 0 &&
	    pmc->mca_sfcount[MCAST_INCLUDE]) {
		pmc->mca_sfmode = MCAST_INCLUDE;
		mode_changed(idev, pmc);
	} else if (sf_setstate(pmc) || changerec) {
		// changerec is needed besides sf_setstate: a source that ip6_mc_del1_src moved to the tomb
		// is no longer in the live list, where sf_setstate looks.
		mld_ifc_event(idev);
	}
	spin_unlock_bh(&pmc->mca_lock);
	read_unlock_irqrestore(&idev->lock, flags);
	return err;
}

/* ---- sockets ---- */

void ipv6_mc_socklist_free(struct sock *sk, struct ipv6_mc_socklist *mc)
{
	// The socket's memory charge is returned at once, but the entry itself is freed only after a
	// grace period, since inet6_mc_check may still be walking the list under RCU.
	atomic_sub((int)sizeof(*mc), &sk->sk_omem_alloc);
	kfree_rcu(mc, rcu);
}

/* The device of a socket operation: by index, or (0) the one the group routes through; its IPv6 state. */
struct inet6_dev *ip6_mc_find_dev_rcu(struct net *net, const struct in6_addr *group, int ifindex)
{
	struct net_device *dev = nullptr;
	struct inet6_dev *idev;

	// The caller must be in an RCU read section and may use the result only within it: neither
	// branch keeps a reference to the device. A device that is going away counts as not found.
	if (ifindex == 0) {
		struct rt6_info *rt = rt6_lookup(net, group, nullptr, 0, 0);

		if (rt) {
			dev = rt->dst.dev;
			ip6_rt_put(rt);
		}
	} else {
		dev = dev_get_by_index_rcu(net, ifindex);
	}
	if (!dev)
		return nullptr;
	idev = __in6_dev_get(dev);
	if (!idev || idev->dead)
		return nullptr;
	return idev;
}

/* Take the socket membership's filter out of the device group. */
int ip6_mc_leave_src(struct sock *sk, struct ipv6_mc_socklist *iml, struct inet6_dev *idev)
{
	int err;

	write_lock(&iml->sflock);
	if (!iml->sflist) {
		err = ip6_mc_del_src(idev, &iml->addr, (int)iml->sfmode, 0, nullptr, 0);
	} else {
		// Without idev, when the device or its IPv6 state is gone, this returns -ENODEV, yet the
		// socket's list is still freed below. The device's counts are lowered with the very list
		// the socket added, so they stay in balance.
		err = ip6_mc_del_src(idev, &iml->addr, (int)iml->sfmode, (int)iml->sflist->sl_count,
				     iml->sflist->sl_addr, 0);
		sock_kfree_s(sk, iml->sflist, (int)IP6_SFLSIZE(iml->sflist->sl_max));
		iml->sflist = nullptr;
	}
	write_unlock(&iml->sflock);
	return err;
}

struct ipv6_mc_socklist *find_membership(struct ipv6_pinfo *np, const struct in6_addr *group, int ifindex)
{
	// Callers hold the RCU read lock. Index 0 matches the first membership of the group on any
	// device.
	for (struct ipv6_mc_socklist *pmc = rcu_dereference(np->ipv6_mc_list); pmc; pmc = rcu_dereference(pmc->next))
		if ((ifindex == 0 || pmc->ifindex == ifindex) && ipv6_addr_equal(&pmc->addr, group))
			return pmc;
	return nullptr;
}

} // namespace

/* ---- /proc/net/igmp6 and /proc/net/mcfilter6 ---- */

int igmp6_mc_seq_show(struct seq_file *seq, void *)
{
	struct net *net = seq_file_single_net(seq);
	struct net_device *dev;

	rcu_read_lock();
	for_each_netdev_rcu(net, dev) {
		struct inet6_dev *idev = __in6_dev_get(dev);
		unsigned long flags;

		if (!idev)
			continue;
		read_lock_irqsave(&idev->lock, flags);
		for (struct ifmcaddr6 *im = idev->mc_list; im; im = im->next) {
			long left = 0;

			if (im->mca_flags & MAF_TIMER_RUNNING) {
				// The signed difference turns an expiry already past, with the handler not
				// finished yet, into 0 instead of a huge number.
				long d = (long)(im->mca_timer.expires - jiffies);

				left = d > 0 ? (long)jiffies_to_clock_t((unsigned long)d) : 0;
			}
			seq_printf(seq, "%-4d %-15s %pi6 %5d %08X %ld\n", dev->ifindex, dev->name, &im->mca_addr,
				   im->mca_users, im->mca_flags, left);
		}
		read_unlock_irqrestore(&idev->lock, flags);
	}
	rcu_read_unlock();
	return 0;
}

namespace {

int igmp6_mc_seq_open(struct inode *inode, struct file *file)
{
	return single_open_net(inode, file, igmp6_mc_seq_show);
}

constinit const struct file_operations igmp6_mc_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = igmp6_mc_seq_open,
	.release = single_release_net,
};

} // namespace

int igmp6_mcf_seq_show(struct seq_file *seq, void *)
{
	struct net *net = seq_file_single_net(seq);
	struct net_device *dev;

	seq_puts(seq, "Idx Device                Multicast Address                   Source Address    INC    EXC\n");
	rcu_read_lock();
	for_each_netdev_rcu(net, dev) {
		struct inet6_dev *idev = __in6_dev_get(dev);
		unsigned long flags;

		if (!idev)
			continue;
		read_lock_irqsave(&idev->lock, flags);
		for (struct ifmcaddr6 *im = idev->mc_list; im; im = im->next) {
			spin_lock_bh(&im->mca_lock);
			// One line per source, so a group that lists no sources does not appear in this file.
			for (struct ip6_sf_list *psf = im->mca_sources; psf; psf = psf->sf_next)
				seq_printf(seq, "%3d %6.6s %pi6 %pi6 %6lu %6lu\n", dev->ifindex, dev->name,
					   &im->mca_addr, &psf->sf_addr, psf->sf_count[MCAST_INCLUDE],
					   psf->sf_count[MCAST_EXCLUDE]);
			spin_unlock_bh(&im->mca_lock);
		}
		read_unlock_irqrestore(&idev->lock, flags);
	}
	rcu_read_unlock();
	return 0;
}

namespace {

int igmp6_mcf_seq_open(struct inode *inode, struct file *file)
{
	return single_open_net(inode, file, igmp6_mcf_seq_show);
}

constinit const struct file_operations igmp6_mcf_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = igmp6_mcf_seq_open,
	.release = single_release_net,
};

/* ---- per namespace ---- */

int mld_ctl_sock_create(struct net *net, struct sock **skp)
{
	struct socket *sock;
	int err = sock_create_kern(net, PF_INET6, SOCK_RAW, IPPROTO_ICMPV6, &sock);

	if (err)
		return err;
	/* It only sends: out of the raw table, it never gets a copy of what arrives. */
	sock->sk->sk_prot->unhash(sock->sk);
	// ip6_mc_hdr reads this value for each message it builds.
	inet6_sk(sock->sk)->hop_limit = 1;
	inet6_sk(sock->sk)->mcast_hops = 1;
	*skp = sock->sk;
	return 0;
}

void mld_ctl_sock_release(struct sock **skp)
{
	if (*skp) {
		sock_release((*skp)->sk_socket);
		*skp = nullptr;
	}
}

int igmp6_net_init(struct net *net)
{
	int err;

	err = mld_ctl_sock_create(net, &net->ipv6.igmp_sk);
	if (err < 0) {
		pr_err("Failed to initialize the IGMP6 control socket (err %d)\n", err);
		return err;
	}
	err = mld_ctl_sock_create(net, &net->ipv6.mc_autojoin_sk);
	if (err < 0) {
		pr_err("Failed to initialize the IGMP6 autojoin socket (err %d)\n", err);
		mld_ctl_sock_release(&net->ipv6.igmp_sk);
		return err;
	}
	if (!proc_create("igmp6", 0444, net->proc_net, &igmp6_mc_seq_fops))
		goto out_socks;
	if (!proc_create("mcfilter6", 0444, net->proc_net, &igmp6_mcf_seq_fops)) {
		remove_proc_entry("igmp6", net->proc_net);
		goto out_socks;
	}
	return 0;
out_socks:
	// Both sockets exist whenever this label is reached. An earlier failure has already undone its
	// own part and returned.
	mld_ctl_sock_release(&net->ipv6.mc_autojoin_sk);
	mld_ctl_sock_release(&net->ipv6.igmp_sk);
	return -ENOMEM;
}

void igmp6_net_exit(struct net *net)
{
	mld_ctl_sock_release(&net->ipv6.igmp_sk);
	mld_ctl_sock_release(&net->ipv6.mc_autojoin_sk);
	remove_proc_entry("mcfilter6", net->proc_net);
	remove_proc_entry("igmp6", net->proc_net);
}

constinit struct pernet_operations igmp6_net_ops = {
	.init = igmp6_net_init,
	.exit = igmp6_net_exit,
};

} // namespace

/* ---- socket memberships ---- */

int ipv6_sock_mc_join(struct sock *sk, int ifindex, const struct in6_addr *addr)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct net *net = sock_net(sk);
	struct ipv6_mc_socklist *mc_lst;
	struct net_device *dev = nullptr;
	int err;

	ASSERT_RTNL();
	if (!ipv6_addr_is_multicast(addr))
		return -EINVAL;
	rcu_read_lock();
	// One membership per group and device. With index 0 a membership of the group on any device
	// already counts as a duplicate.
	if (find_membership(np, addr, ifindex)) {
		rcu_read_unlock();
		return -EADDRINUSE;
	}
	rcu_read_unlock();
	mc_lst = static_cast<struct ipv6_mc_socklist *>(sock_kmalloc(sk, sizeof(*mc_lst), GFP_KERNEL));
	if (!mc_lst)
		return -ENOMEM;
	mc_lst->next = nullptr;
	mc_lst->addr = *addr;
	if (ifindex == 0) {
		struct rt6_info *rt = rt6_lookup(net, addr, nullptr, 0, 0);

		if (rt) {
			dev = rt->dst.dev;
			ip6_rt_put(rt);
		}
	} else {
		dev = __dev_get_by_index(net, ifindex);
	}
	if (!dev) {
		sock_kfree_s(sk, mc_lst, sizeof(*mc_lst));
		return -ENODEV;
	}
	// The device found is stored, never 0, so that leaving works on the same device even if the
	// route for the group has changed since.
	mc_lst->ifindex = dev->ifindex;
	// A plain join excludes nothing, that is, it accepts every source. ipv6_dev_mc_inc below
	// counts just such a listener on the device.
	mc_lst->sfmode = MCAST_EXCLUDE;
	rwlock_init(&mc_lst->sflock);
	mc_lst->sflist = nullptr;
	err = ipv6_dev_mc_inc(dev, addr);
	if (err) {
		sock_kfree_s(sk, mc_lst, sizeof(*mc_lst));
		return err;
	}
	// Linked only after the device has joined, so a failure needs no unlinking. The pointer is
	// published last, when the entry is complete, because receivers read the list without the
	// socket lock.
	mc_lst->next = np->ipv6_mc_list;
	rcu_assign_pointer(np->ipv6_mc_list, mc_lst);
	return 0;
}
EXPORT_SYMBOL(ipv6_sock_mc_join);

int ipv6_sock_mc_drop(struct sock *sk, int ifindex, const struct in6_addr *addr)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct net *net = sock_net(sk);
	struct ipv6_mc_socklist *mc_lst, __rcu **lnk;

	ASSERT_RTNL();
	if (!ipv6_addr_is_multicast(addr))
		return -EINVAL;
	for (lnk = &np->ipv6_mc_list; (mc_lst = rcu_dereference_protected(*lnk, 1)) != nullptr; lnk = &mc_lst->next) {
		if ((ifindex == 0 || mc_lst->ifindex == ifindex) && ipv6_addr_equal(&mc_lst->addr, addr)) {
			struct net_device *dev;

			*lnk = mc_lst->next;
			dev = __dev_get_by_index(net, mc_lst->ifindex);
			if (dev) {
				struct inet6_dev *idev = __in6_dev_get(dev);

				// The filter comes out before the user count drops: ip6_mc_del_src looks the group
				// up in the device's list, where it is gone once its last user has left.
				ip6_mc_leave_src(sk, mc_lst, idev);
				if (idev)
					__ipv6_dev_mc_dec(idev, &mc_lst->addr);
			} else {
				ip6_mc_leave_src(sk, mc_lst, nullptr);
			}
			ipv6_mc_socklist_free(sk, mc_lst);
			return 0;
		}
	}
	return -EADDRNOTAVAIL;
}
EXPORT_SYMBOL(ipv6_sock_mc_drop);

void __ipv6_sock_mc_close(struct sock *sk)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct net *net = sock_net(sk);
	struct ipv6_mc_socklist *mc_lst;

	ASSERT_RTNL();
	while ((mc_lst = rcu_dereference_protected(np->ipv6_mc_list, 1)) != nullptr) {
		struct net_device *dev;

		// Each entry is unlinked before it is torn down, so the loop always takes the new head and
		// ends with an empty list.
		np->ipv6_mc_list = mc_lst->next;
		dev = __dev_get_by_index(net, mc_lst->ifindex);
		if (dev) {
			struct inet6_dev *idev = __in6_dev_get(dev);

			ip6_mc_leave_src(sk, mc_lst, idev);
			if (idev)
				__ipv6_dev_mc_dec(idev, &mc_lst->addr);
		} else {
			ip6_mc_leave_src(sk, mc_lst, nullptr);
		}
		ipv6_mc_socklist_free(sk, mc_lst);
	}
}

void ipv6_sock_mc_close(struct sock *sk)
{
	struct ipv6_pinfo *np = inet6_sk(sk);

	// Most sockets never join a group. Looking first spares them the RTNL lock.
	if (!np || !rcu_access_pointer(np->ipv6_mc_list))
		return;
	rtnl_lock();
	__ipv6_sock_mc_close(sk);
	rtnl_unlock();
}
EXPORT_SYMBOL(ipv6_sock_mc_close);

int ip6_mc_source(int add, int omode, struct sock *sk, struct group_source_req *pgsr)
{
	auto *source = &reinterpret_cast<struct sockaddr_in6 *>(&pgsr->gsr_source)->sin6_addr;
	auto *group = &reinterpret_cast<struct sockaddr_in6 *>(&pgsr->gsr_group)->sin6_addr;
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct net *net = sock_net(sk);
	struct ipv6_mc_socklist *pmc;
	struct ip6_sf_socklist *psl;
	struct inet6_dev *idev;
	bool leavegroup = false;
	unsigned long flags;
	int i, j, rv, err;

	ASSERT_RTNL();
	if (!ipv6_addr_is_multicast(group))
		return -EINVAL;
	rcu_read_lock();
	idev = ip6_mc_find_dev_rcu(net, group, (int)pgsr->gsr_interface);
	if (!idev) {
		rcu_read_unlock();
		return -ENODEV;
	}
	pmc = find_membership(np, group, (int)pgsr->gsr_interface);
	if (!pmc) {
		rcu_read_unlock();
		return -EINVAL;
	}
	/*
	 * Interface 0 finds the membership on any device, which need not be
	 * the one the group routes through: its filter is counted on its own.
	 */
	if (pmc->ifindex != idev->dev->ifindex) {
		idev = ip6_mc_find_dev_rcu(net, group, pmc->ifindex);
		if (!idev) {
			rcu_read_unlock();
			return -ENODEV;
		}
	}
	read_lock_irqsave(&idev->lock, flags);
	err = -EADDRNOTAVAIL;
	if (pmc->sflist) {
		if (pmc->sfmode != (unsigned int)omode) {
			err = -EINVAL;
			goto done;
		}
	} else if (pmc->sfmode != (unsigned int)omode) {
		/* Without sources of its own the listener just moves to the other mode. */
		ip6_mc_add_src(idev, group, omode, 0, nullptr, 0);
		// The new mode was added just above, before the old one goes. Moving a lone listener from
		// exclude to include, the counts go from 1 and 0 over 1 and 1 to 0 and 1. Removing the
		// excluder then finds an includer left, which is what ip6_mc_del_src requires to change
		// the group's mode.
		ip6_mc_del_src(idev, group, (int)pmc->sfmode, 0, nullptr, 0);
		pmc->sfmode = (unsigned int)omode;
	}
	write_lock(&pmc->sflock);
	psl = pmc->sflist;
	if (!add) {
		if (!psl)
			goto done_unlock;
		rv = !0;
		for (i = 0; i < (int)psl->sl_count; i++) {
			rv = !ipv6_addr_equal(&psl->sl_addr[i], source);
			if (rv == 0)
				break;
		}
		if (rv)
			goto done_unlock;
		/* The last source of an include filter: nothing is wanted any more, so the group is left. */
		if (psl->sl_count == 1 && omode == MCAST_INCLUDE) {
			// Only noted here: dropping the membership takes the device's lock for writing, which
			// would deadlock while it is held for reading. The drop follows after both locks are
			// released.
			leavegroup = true;
			goto done_unlock;
		}
		ip6_mc_del_src(idev, group, omode, 1, source, 1);
		for (j = i + 1; j < (int)psl->sl_count; j++)
			psl->sl_addr[j - 1] = psl->sl_addr[j];
		psl->sl_count--;
		err = 0;
		goto done_unlock;
	}
	if (psl && psl->sl_count >= (unsigned int)READ_ONCE(sysctl_mld_max_msf)) {
		err = -ENOBUFS;
		goto done_unlock;
	}
	if (!psl || psl->sl_count == psl->sl_max) {
		// Room grows by IP6_SFBLOCK sources at a time. Without a list sl_count starts at 0. A list
		// is replaced only when full, so its old sl_max, which becomes the new sl_count, is also
		// the number of sources to copy.
		unsigned int count = IP6_SFBLOCK;
		struct ip6_sf_socklist *newpsl;

		if (psl)
			count += psl->sl_max;
		newpsl = static_cast<struct ip6_sf_socklist *>(sock_kmalloc(sk, (int)IP6_SFLSIZE(count), GFP_ATOMIC));
		if (!newpsl) {
			err = -ENOBUFS;
			goto done_unlock;
		}
		newpsl->sl_max = count;
		newpsl->sl_count = count - IP6_SFBLOCK;
		if (psl) {
			for (unsigned int k = 0; k < psl->sl_count; k++)
				newpsl->sl_addr[k] = psl->sl_addr[k];
			sock_kfree_s(sk, psl, (int)IP6_SFLSIZE(psl->sl_max));
		}
		pmc->sflist = psl = newpsl;
	}
	rv = 1;
	for (i = 0; i < (int)psl->sl_count; i++) {
		rv = !ipv6_addr_equal(&psl->sl_addr[i], source);
		if (rv == 0)
			break;
	}
	// The result is then still the -EADDRNOTAVAIL set at the start, and the source is not counted
	// a second time on the device.
	if (rv == 0) /* already there */
		goto done_unlock;
	psl->sl_addr[psl->sl_count++] = *source;
	ip6_mc_add_src(idev, group, omode, 1, source, 1);
	err = 0;
done_unlock:
	write_unlock(&pmc->sflock);
done:
	read_unlock_irqrestore(&idev->lock, flags);
	rcu_read_unlock();
	// Runs without the RCU read lock, the device's lock and the filter's lock, under the RTNL lock
	// the caller holds, which ipv6_sock_mc_drop asserts.
	if (leavegroup)
		err = ipv6_sock_mc_drop(sk, (int)pgsr->gsr_interface, group);
	return err;
}

int ip6_mc_msfilter(struct sock *sk, struct group_filter *gsf)
{
	auto *group = &reinterpret_cast<struct sockaddr_in6 *>(&gsf->gf_group)->sin6_addr;
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct net *net = sock_net(sk);
	struct ip6_sf_socklist *newpsl, *psl;
	struct ipv6_mc_socklist *pmc;
	struct inet6_dev *idev;
	bool leavegroup = false;
	unsigned long flags;
	int err;

	ASSERT_RTNL();
	if (!ipv6_addr_is_multicast(group))
		return -EINVAL;
	if (gsf->gf_fmode != MCAST_INCLUDE && gsf->gf_fmode != MCAST_EXCLUDE)
		return -EINVAL;
	rcu_read_lock();
	idev = ip6_mc_find_dev_rcu(net, group, (int)gsf->gf_interface);
	if (!idev) {
		rcu_read_unlock();
		return -ENODEV;
	}
	read_lock_irqsave(&idev->lock, flags);
	err = 0;
	// Including no source at all means wanting nothing, so the membership is dropped, again only
	// after the locks are released.
	if (gsf->gf_fmode == MCAST_INCLUDE && gsf->gf_numsrc == 0) {
		leavegroup = true;
		goto done;
	}
	pmc = nullptr;
	for (struct ipv6_mc_socklist *p = rcu_dereference(np->ipv6_mc_list); p; p = rcu_dereference(p->next)) {
		if (p->ifindex == (int)gsf->gf_interface && ipv6_addr_equal(&p->addr, group)) {
			pmc = p;
			break;
		}
	}
	if (!pmc) {
		err = -EINVAL;
		goto done;
	}
	if (gsf->gf_numsrc) {
		newpsl = static_cast<struct ip6_sf_socklist *>(
			sock_kmalloc(sk, (int)IP6_SFLSIZE(gsf->gf_numsrc), GFP_ATOMIC));
		if (!newpsl) {
			err = -ENOBUFS;
			goto done;
		}
		newpsl->sl_max = newpsl->sl_count = gsf->gf_numsrc;
		for (unsigned int i = 0; i < newpsl->sl_count; i++)
			newpsl->sl_addr[i] = reinterpret_cast<struct sockaddr_in6 *>(&gsf->gf_slist[i])->sin6_addr;
		// The new filter is counted as a second listener before the old one is taken out. If it
		// cannot be added, the old filter is still in force and only the new list has to be freed.
		err = ip6_mc_add_src(idev, group, (int)gsf->gf_fmode, (int)newpsl->sl_count, newpsl->sl_addr, 0);
		if (err) {
			sock_kfree_s(sk, newpsl, (int)IP6_SFLSIZE(newpsl->sl_max));
			goto done;
		}
	} else {
		newpsl = nullptr;
		ip6_mc_add_src(idev, group, (int)gsf->gf_fmode, 0, nullptr, 0);
	}
	// inet6_mc_check reads list and mode under this lock, so it never pairs the new list with the
	// old mode or walks a list being freed.
	write_lock(&pmc->sflock);
	psl = pmc->sflist;
	if (psl) {
		ip6_mc_del_src(idev, group, (int)pmc->sfmode, (int)psl->sl_count, psl->sl_addr, 0);
		sock_kfree_s(sk, psl, (int)IP6_SFLSIZE(psl->sl_max));
	} else {
		ip6_mc_del_src(idev, group, (int)pmc->sfmode, 0, nullptr, 0);
	}
	pmc->sflist = newpsl;
	pmc->sfmode = gsf->gf_fmode;
	write_unlock(&pmc->sflock);
	err = 0;
done:
	read_unlock_irqrestore(&idev->lock, flags);
	rcu_read_unlock();
	if (leavegroup)
		err = ipv6_sock_mc_drop(sk, (int)gsf->gf_interface, group);
	return err;
}

int ip6_mc_msfget(struct sock *sk, struct group_filter *gsf, struct group_filter __user *optval,
		  int __user *optlen)
{
	auto *group = &reinterpret_cast<struct sockaddr_in6 *>(&gsf->gf_group)->sin6_addr;
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct net *net = sock_net(sk);
	struct ipv6_mc_socklist *pmc = nullptr;
	struct ip6_sf_socklist *psl;
	struct inet6_dev *idev;
	unsigned long flags;
	unsigned int count, copycount;
	int err;

	if (!ipv6_addr_is_multicast(group))
		return -EINVAL;
	rcu_read_lock();
	idev = ip6_mc_find_dev_rcu(net, group, (int)gsf->gf_interface);
	if (!idev) {
		rcu_read_unlock();
		return -ENODEV;
	}
	read_lock_irqsave(&idev->lock, flags);
	err = -EADDRNOTAVAIL;
	for (struct ipv6_mc_socklist *p = rcu_dereference(np->ipv6_mc_list); p; p = rcu_dereference(p->next)) {
		if (p->ifindex == (int)gsf->gf_interface && ipv6_addr_equal(group, &p->addr)) {
			pmc = p;
			break;
		}
	}
	read_unlock_irqrestore(&idev->lock, flags);
	rcu_read_unlock();
	if (!pmc)
		return err;
	/* The caller holds the socket lock and RTNL: the list stays as it is while it is copied out. */
	gsf->gf_fmode = pmc->sfmode;
	psl = pmc->sflist;
	count = psl ? psl->sl_count : 0;
	/* The caller's room is an unsigned count: a large one takes every source there is. */
	copycount = count < gsf->gf_numsrc ? count : gsf->gf_numsrc;
	// The caller learns how many sources there are, not how many were copied: with 5 sources and
	// room for 3, the count says 5, three are copied, and optlen gets the size for three.
	gsf->gf_numsrc = count;
	if (put_user((int)GROUP_FILTER_SIZE(copycount), optlen) ||
	    copy_to_user(optval, gsf, GROUP_FILTER_SIZE(0)))
		return -EFAULT;
	for (unsigned int i = 0; i < copycount; i++) {
		// Cleared for each source, since the whole structure goes to user space and the address
		// fills only part of it.
		struct sockaddr_storage ss = {};
		auto *psin6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);

		psin6->sin6_family = AF_INET6;
		psin6->sin6_addr = psl->sl_addr[i];
		if (copy_to_user(&optval->gf_slist[i], &ss, sizeof(ss)))
			return -EFAULT;
	}
	return 0;
}

bool inet6_mc_check(struct sock *sk, const struct in6_addr *mc_addr, const struct in6_addr *src_addr)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct ipv6_mc_socklist *mc;
	bool rv = true;

	if (!np)
		return true;
	rcu_read_lock();
	// Memberships are matched by group address alone, whatever device they are on, and the first
	// one decides.
	for (mc = rcu_dereference(np->ipv6_mc_list); mc; mc = rcu_dereference(mc->next))
		if (ipv6_addr_equal(&mc->addr, mc_addr))
			break;
	// A socket that did not join the group is not filtered: the packet is accepted.
	if (!mc) {
		rcu_read_unlock();
		return true;
	}
	read_lock(&mc->sflock);
	struct ip6_sf_socklist *psl = mc->sflist;

	if (!psl) {
		// Without a list an excluding socket takes every source and an including one takes none.
		rv = mc->sfmode == MCAST_EXCLUDE;
	} else {
		unsigned int i;

		// The loop ends with i equal to sl_count when the source is not listed. Include mode then
		// refuses the packet, and exclude mode refuses it in the opposite case.
		for (i = 0; i < psl->sl_count; i++)
			if (ipv6_addr_equal(&psl->sl_addr[i], src_addr))
				break;
		if (mc->sfmode == MCAST_INCLUDE && i >= psl->sl_count)
			rv = false;
		if (mc->sfmode == MCAST_EXCLUDE && i < psl->sl_count)
			rv = false;
	}
	read_unlock(&mc->sflock);
	rcu_read_unlock();
	return rv;
}
EXPORT_SYMBOL(inet6_mc_check);

bool ipv6_chk_mcast_addr(struct net_device *dev, const struct in6_addr *group, const struct in6_addr *src_addr)
{
	struct inet6_dev *idev;
	bool rv = false;

	rcu_read_lock();
	idev = __in6_dev_get(dev);
	if (idev) {
		unsigned long flags;

		read_lock_irqsave(&idev->lock, flags);
		struct ifmcaddr6 *mc = find_group(idev, group);

		if (mc) {
			// Without a source to judge by, membership in the group is enough.
			if (src_addr && !ipv6_addr_any(src_addr)) {
				struct ip6_sf_list *psf;

				spin_lock_bh(&mc->mca_lock);
				for (psf = mc->mca_sources; psf; psf = psf->sf_next)
					if (ipv6_addr_equal(&psf->sf_addr, src_addr))
						break;
				// A listed source is wanted if someone includes it or at least one excluding
				// listener does not exclude it: with 3 excluders and a count of 2, the third still
				// wants it. A source not listed is wanted by any excluder.
				if (psf)
					rv = psf->sf_count[MCAST_INCLUDE] ||
					     psf->sf_count[MCAST_EXCLUDE] != mc->mca_sfcount[MCAST_EXCLUDE];
				else
					rv = mc->mca_sfcount[MCAST_EXCLUDE] != 0;
				spin_unlock_bh(&mc->mca_lock);
			} else {
				rv = true;
			}
		}
		read_unlock_irqrestore(&idev->lock, flags);
	}
	rcu_read_unlock();
	return rv;
}
EXPORT_SYMBOL(ipv6_chk_mcast_addr);

/* ---- device groups ---- */

int ipv6_dev_mc_inc(struct net_device *dev, const struct in6_addr *addr)
{
	struct ifmcaddr6 *mc;
	struct inet6_dev *idev;
	unsigned long flags;

	ASSERT_RTNL();
	idev = in6_dev_get(dev);
	if (!idev)
		return -EINVAL;
	write_lock_irqsave(&idev->lock, flags);
	if (idev->dead) {
		write_unlock_irqrestore(&idev->lock, flags);
		in6_dev_put(idev);
		return -ENODEV;
	}
	mc = find_group(idev, addr);
	if (mc) {
		mc->mca_users++;
		write_unlock_irqrestore(&idev->lock, flags);
		// Another user counts as one more listener that excludes nothing, which may turn an
		// including group to exclude mode.
		ip6_mc_add_src(idev, &mc->mca_addr, MCAST_EXCLUDE, 0, nullptr, 0);
		in6_dev_put(idev);
		return 0;
	}
	mc = static_cast<struct ifmcaddr6 *>(kzalloc(sizeof(*mc), GFP_ATOMIC));
	if (!mc) {
		write_unlock_irqrestore(&idev->lock, flags);
		in6_dev_put(idev);
		return -ENOMEM;
	}
	timer_setup(&mc->mca_timer, igmp6_timer_handler, 0);
	mc->mca_addr = *addr;
	mc->idev = idev; /* the reference taken above is the record's */
	mc->mca_users = 1;
	/* One reference for the list, one for this call. */
	atomic_set(&mc->mca_refcnt, 2);
	spin_lock_init(&mc->mca_lock);
	mc->mca_cstamp = mc->mca_tstamp = jiffies;
	mc->mca_sfmode = MCAST_EXCLUDE;
	mc->mca_sfcount[MCAST_EXCLUDE] = 1;
	// The all-nodes group and groups confined to the host are known without reports, so they are
	// never announced.
	if (ipv6_addr_is_ll_all_nodes(&mc->mca_addr) || mc_scope(&mc->mca_addr) < IPV6_ADDR_SCOPE_LINKLOCAL)
		mc->mca_flags |= MAF_NOREPORT;
	mc->next = idev->mc_list;
	idev->mc_list = mc;
	write_unlock_irqrestore(&idev->lock, flags);

	// Must come before the join is announced: a record of an earlier leave left in the tomb list
	// would still be sent by mld_send_cr, after the group has been joined again.
	mld_del_delrec(idev, mc);
	igmp6_group_added(mc);
	ma_put(mc);
	return 0;
}
EXPORT_SYMBOL(ipv6_dev_mc_inc);

int __ipv6_dev_mc_dec(struct inet6_dev *idev, const struct in6_addr *addr)
{
	struct ifmcaddr6 *ma, **map;
	unsigned long flags;

	ASSERT_RTNL();
	write_lock_irqsave(&idev->lock, flags);
	for (map = &idev->mc_list; (ma = *map) != nullptr; map = &ma->next) {
		if (!ipv6_addr_equal(&ma->mca_addr, addr))
			continue;
		// The group first leaves the list under the write lock, so receivers stop finding it. Then
		// the leave is scheduled, which may move the source lists to the tomb record, and
		// ip6_mc_clear_src frees what is left. The final put drops the list's reference, and a
		// timer handler still running keeps the group until its own put.
		if (--ma->mca_users == 0) {
			*map = ma->next;
			write_unlock_irqrestore(&idev->lock, flags);
			igmp6_group_dropped(ma);
			ip6_mc_clear_src(ma);
			ma_put(ma);
			return 0;
		}
		write_unlock_irqrestore(&idev->lock, flags);
		return 0;
	}
	write_unlock_irqrestore(&idev->lock, flags);
	return -ENOENT;
}

int ipv6_dev_mc_dec(struct net_device *dev, const struct in6_addr *addr)
{
	struct inet6_dev *idev;
	int err;

	ASSERT_RTNL();
	idev = in6_dev_get(dev);
	if (!idev)
		return -ENODEV;
	err = __ipv6_dev_mc_dec(idev, addr);
	in6_dev_put(idev);
	return err;
}
EXPORT_SYMBOL(ipv6_dev_mc_dec);

/* ---- queries and reports received ---- */

namespace {

unsigned long mldv2_mrc(const struct mld2_query *mlh2)
{
	unsigned int c = __builtin_bswap16(mlh2->mld2q_mrc);

	if (c < 32768)
		return c;
	// Larger delays are a 12-bit fraction with a 3-bit exponent, in milliseconds. 0x8000 gives
	// 0x1000 << 3 = 32768, following on from the plain range, 0x9001 gives 0x1001 << 4 = 65552,
	// and 0xffff gives 8387584.
	return (unsigned long)(0x1000 | (c & 0xfff)) << (((c >> 12) & 7) + 3);
}

unsigned long mldv2_qqi(u8 q)
{
	if (q < 128)
		return q;
	// The same kind of code in one byte, in seconds, with a 4-bit fraction: 0x80 gives 16 << 3 =
	// 128, 0x8f gives 31 << 3 = 248, and 0xff gives 31744.
	return (unsigned long)((q & 0xf) | 0x10) << (((q >> 4) & 7) + 3);
}

int mld_process_v1(struct inet6_dev *idev, const struct mld_msg *mld, unsigned long *max_delay, bool v1_query)
{
	unsigned long md;

	if (mld_in_v2_mode_only(idev))
		return -EINVAL;
	md = __builtin_bswap16(mld->mld_maxdelay);
	// In version 1 mode a version 2 query is read as a version 1 message, and its delay field may
	// then hold the coded form, which is not a plain number.
	if (!v1_query && md > MLDV1_MRD_MAX_COMPAT)
		md = MLDV1_MRD_MAX_COMPAT;
	*max_delay = msecs_to_jiffies((unsigned int)md);
	if (*max_delay < 1)
		*max_delay = 1;
	// Only a real version 1 query extends the time in version 1 mode. With robustness 2, a query
	// interval of 125 seconds and a response interval of 10, the device stays in it for 260
	// seconds after the last such query.
	if (v1_query)
		idev->mc_v1_seen = jiffies + idev->mc_qrv * idev->mc_qi + idev->mc_qri;
	/* A version 1 querier hears no state-change records: forget them. */
	mld_gq_stop_timer(idev);
	mld_ifc_stop_timer(idev);
	mld_clear_delrec(idev);
	return 0;
}

int mld_process_v2(struct inet6_dev *idev, const struct mld2_query *mlh2, unsigned long *max_delay)
{
	unsigned long mrc = mldv2_mrc(mlh2);
	int sys_qrv = READ_ONCE(sysctl_mld_qrv);
	// The lower of the setting and the default, so a setting of 1 lets a querier bring robustness
	// down to 1, while a setting above the default does not raise the floor.
	unsigned int min_qrv = (unsigned int)(sys_qrv < MLD_QRV_DEFAULT ? sys_qrv : MLD_QRV_DEFAULT);

	*max_delay = msecs_to_jiffies((unsigned int)mrc);
	if (*max_delay < 1)
		*max_delay = 1;
	/* A reset never leaves robustness 0. */
	WARN_ON(idev->mc_qrv == 0);
	// A querier that sends 0 states no value, and the current one is kept.
	if (mlh2->mld2q_qrv)
		idev->mc_qrv = mlh2->mld2q_qrv;
	if (idev->mc_qrv < min_qrv) {
		pr_warn_ratelimited("IPv6: MLD: clamping QRV from %u to %u!\n", idev->mc_qrv, min_qrv);
		idev->mc_qrv = (unsigned char)min_qrv;
	}
	idev->mc_qi = mldv2_qqi(mlh2->mld2q_qqic) * HZ;
	idev->mc_qri = msecs_to_jiffies((unsigned int)mrc);
	idev->mc_maxdelay = *max_delay;
	return 0;
}

/* Mark the group's sources that a group-and-source query names: whether to answer. */
bool mld_xmarksources(struct ifmcaddr6 *pmc, int nsrcs, const struct in6_addr *srcs)
{
	int scount = 0;

	for (struct ip6_sf_list *psf = pmc->mca_sources; psf; psf = psf->sf_next) {
		if (scount == nsrcs)
			break;
		for (int i = 0; i < nsrcs; i++) {
			/* Only sources every listener excludes count. */
			if (psf->sf_count[MCAST_INCLUDE] ||
			    pmc->mca_sfcount[MCAST_EXCLUDE] != psf->sf_count[MCAST_EXCLUDE])
				break;
			if (ipv6_addr_equal(&srcs[i], &psf->sf_addr)) {
				scount++;
				break;
			}
		}
	}
	// Exclude mode never answers for single sources: if it answers at all, it sends its complete
	// exclude list. It stays silent only if every source asked about is blocked. Asked about A and
	// B with only A blocked, scount is 1 of 2 and the group answers.
	pmc->mca_flags &= ~MAF_GSQUERY;
	return scount != nsrcs;
}

bool mld_marksources(struct ifmcaddr6 *pmc, int nsrcs, const struct in6_addr *srcs)
{
	int scount = 0;

	if (pmc->mca_sfmode == MCAST_EXCLUDE)
		return mld_xmarksources(pmc, nsrcs, srcs);
	for (struct ip6_sf_list *psf = pmc->mca_sources; psf; psf = psf->sf_next) {
		if (scount == nsrcs)
			break;
		for (int i = 0; i < nsrcs; i++) {
			if (ipv6_addr_equal(&srcs[i], &psf->sf_addr)) {
				// is_in lets only sources with this mark into the answer, and add_grec clears it
				// as it lists them.
				psf->sf_gsresp = 1;
				scount++;
				break;
			}
		}
	}
	// None of the sources asked about is wanted here, so no answer is due.
	if (!scount) {
		pmc->mca_flags &= ~MAF_GSQUERY;
		return false;
	}
	pmc->mca_flags |= MAF_GSQUERY;
	return true;
}

} // namespace

int igmp6_event_query(struct sk_buff *skb)
{
	struct mld2_query *mlh2 = nullptr;
	const struct in6_addr *group;
	unsigned long max_delay;
	struct inet6_dev *idev;
	struct mld_msg *mld;
	int group_type, len, err;
	bool mark = false;

	if (!pskb_may_pull(skb, sizeof(struct mld_msg)))
		return -EINVAL;
	/* The ICMPv6 part: the payload without the extension headers. */
	len = (int)__builtin_bswap16(ipv6_hdr(skb)->payload_len) + (int)sizeof(struct ipv6hdr) -
	      ((int)skb->transport_header - (int)skb->network_header);
	/* Only a querier on the link may ask, with hop limit 1 and a listener-discovery router alert. */
	if (!(ipv6_addr_type(&ipv6_hdr(skb)->saddr) & ADDR6T_LINKLOCAL) || ipv6_hdr(skb)->hop_limit != 1 ||
	    !(IP6CB(skb)->flags & IP6SKB_ROUTERALERT) ||
	    IP6CB(skb)->ra != __builtin_bswap16(IPV6_OPT_ROUTERALERT_MLD))
		return -EINVAL;
	idev = __in6_dev_get(skb->dev);
	if (!idev)
		return 0;
	mld = reinterpret_cast<struct mld_msg *>(skb_transport_header(skb));
	group = &mld->mld_mca;
	group_type = ipv6_addr_type(group);
	if (group_type != ADDR6T_ANY && !(group_type & ADDR6T_MULTICAST))
		return -EINVAL;
	if (len < (int)sizeof(struct mld_msg))
		return -EINVAL;
	// A query of exactly 24 bytes is version 1. Longer ones are version 2, unless the device is in
	// version 1 mode. A length between the two message sizes is refused.
	if (len == (int)sizeof(struct mld_msg) || mld_in_v1_mode(idev)) {
		err = mld_process_v1(idev, mld, &max_delay, len == (int)sizeof(struct mld_msg));
		if (err < 0)
			return err;
	} else if (len >= (int)sizeof(struct mld2_query)) {
		unsigned int srcs_offset = (unsigned int)(skb_transport_header(skb) - skb->data);

		if (!pskb_may_pull(skb, srcs_offset + sizeof(struct mld2_query)))
			return -EINVAL;
		mlh2 = reinterpret_cast<struct mld2_query *>(skb_transport_header(skb));
		mld_process_v2(idev, mlh2, &max_delay);
		group = &mlh2->mld2q_mca;
		if (group_type == ADDR6T_ANY) {
			if (mlh2->mld2q_nsrcs)
				return -EINVAL; /* a general query names no sources */
			// A version 2 general query is answered by one timer for the whole device, which
			// reports all groups together.
			mld_gq_start_timer(idev);
			return 0;
		}
		if (mlh2->mld2q_nsrcs != 0) {
			unsigned int n = __builtin_bswap16(mlh2->mld2q_nsrcs);

			if (!pskb_may_pull(skb, srcs_offset + sizeof(struct mld2_query) + n * sizeof(struct in6_addr)))
				return -EINVAL;
			// Pulling more of the packet may move its data, so every pointer into it is taken
			// again.
			mlh2 = reinterpret_cast<struct mld2_query *>(skb_transport_header(skb));
			group = &mlh2->mld2q_mca;
			mark = true;
		}
	} else {
		return -EINVAL;
	}

	unsigned long flags;
	read_lock_irqsave(&idev->lock, flags);
	if (group_type == ADDR6T_ANY) {
		// Only queries handled as version 1 arrive here, since the version 2 general query has
		// returned above. Each group draws its own delay, which spreads the reports.
		for (struct ifmcaddr6 *ma = idev->mc_list; ma; ma = ma->next) {
			spin_lock_bh(&ma->mca_lock);
			igmp6_group_queried(ma, max_delay);
			spin_unlock_bh(&ma->mca_lock);
		}
	} else if (struct ifmcaddr6 *ma = find_group(idev, group)) {
		spin_lock_bh(&ma->mca_lock);
		if (ma->mca_flags & MAF_TIMER_RUNNING) {
			/* A pending answer stays source-specific only while every query asks about sources. */
			if (!mark)
				ma->mca_flags &= ~MAF_GSQUERY;
		} else {
			if (mark)
				ma->mca_flags |= MAF_GSQUERY;
			else
				ma->mca_flags &= ~MAF_GSQUERY;
		}
		// If the flag is still set here, mark is true: both branches above clear it for a query
		// without sources. mlh2 is therefore set whenever its sources are read.
		if (!(ma->mca_flags & MAF_GSQUERY) ||
		    mld_marksources(ma, __builtin_bswap16(mlh2->mld2q_nsrcs), mlh2->mld2q_srcs))
			igmp6_group_queried(ma, max_delay);
		spin_unlock_bh(&ma->mca_lock);
	}
	read_unlock_irqrestore(&idev->lock, flags);
	return 0;
}

int igmp6_event_report(struct sk_buff *skb)
{
	struct inet6_dev *idev;
	struct mld_msg *mld;
	int addr_type;

	/* Our own reports looped back, and reports sent to this host alone, say nothing about the link. */
	if (skb->pkt_type == PACKET_LOOPBACK)
		return 0;
	if (skb->pkt_type != PACKET_MULTICAST && skb->pkt_type != PACKET_BROADCAST)
		return 0;
	if (!pskb_may_pull(skb, (unsigned int)(skb_transport_header(skb) - skb->data) + sizeof(struct mld_msg)))
		return -EINVAL;
	mld = reinterpret_cast<struct mld_msg *>(skb_transport_header(skb));
	addr_type = ipv6_addr_type(&ipv6_hdr(skb)->saddr);
	// An unspecified source is accepted, because a host may report groups before it has a usable
	// address; mld_source here does the same.
	if (addr_type != ADDR6T_ANY && !(addr_type & ADDR6T_LINKLOCAL))
		return -EINVAL;
	idev = __in6_dev_get(skb->dev);
	if (!idev)
		return -ENODEV;
	unsigned long flags;
	read_lock_irqsave(&idev->lock, flags);
	if (struct ifmcaddr6 *ma = find_group(idev, &mld->mld_mca)) {
		/* Another listener answered: this host need not. */
		spin_lock_bh(&ma->mca_lock);
		if (del_timer(&ma->mca_timer))
			atomic_dec(&ma->mca_refcnt);
		// Another host is now the last reporter, so leaving the group sends no done message from
		// here.
		ma->mca_flags &= ~(MAF_LAST_REPORTER | MAF_TIMER_RUNNING);
		spin_unlock_bh(&ma->mca_lock);
	}
	read_unlock_irqrestore(&idev->lock, flags);
	return 0;
}

/* ---- device hooks ---- */

namespace {

void ipv6_mc_reset(struct inet6_dev *idev)
{
	int qrv = READ_ONCE(sysctl_mld_qrv);

	/* The setting has no upper bound; cut to the byte it is kept in, 256 must not become 0. */
	idev->mc_qrv = (unsigned char)(qrv > 255 ? 255 : qrv);
	idev->mc_qi = MLD_QI_DEFAULT * HZ;
	idev->mc_qri = MLD_QRI_DEFAULT * HZ;
	idev->mc_v1_seen = 0;
	// Computed after mc_v1_seen is cleared, because the interval depends on the version in use.
	idev->mc_maxdelay = unsolicited_report_interval(idev);
}

} // namespace

void ipv6_mc_init_dev(struct inet6_dev *idev)
{
	unsigned long flags;

	write_lock_irqsave(&idev->lock, flags);
	spin_lock_init(&idev->mc_lock);
	idev->mc_gq_running = 0;
	timer_setup(&idev->mc_gq_timer, mld_gq_timer_expire, 0);
	idev->mc_tomb = nullptr;
	idev->mc_ifc_count = 0;
	timer_setup(&idev->mc_ifc_timer, mld_ifc_timer_expire, 0);
	timer_setup(&idev->mc_dad_timer, mld_dad_timer_expire, 0);
	ipv6_mc_reset(idev);
	write_unlock_irqrestore(&idev->lock, flags);
}

void ipv6_mc_up(struct inet6_dev *idev)
{
	unsigned long flags;

	read_lock_irqsave(&idev->lock, flags);
	ipv6_mc_reset(idev);
	for (struct ifmcaddr6 *i = idev->mc_list; i; i = i->next) {
		// Bringing the device down moved the groups' source lists to tomb records. They are taken
		// back before the join is announced, so filters survive a down and up.
		mld_del_delrec(idev, i);
		igmp6_group_added(i);
	}
	read_unlock_irqrestore(&idev->lock, flags);
}

void ipv6_mc_remap(struct inet6_dev *idev)
{
	ipv6_mc_up(idev);
}

void ipv6_mc_unmap(struct inet6_dev *idev)
{
	unsigned long flags;

	read_lock_irqsave(&idev->lock, flags);
	for (struct ifmcaddr6 *i = idev->mc_list; i; i = i->next)
		igmp6_group_dropped(i);
	read_unlock_irqrestore(&idev->lock, flags);
}

void ipv6_mc_down(struct inet6_dev *idev)
{
	ipv6_mc_unmap(idev);
	// The timers are stopped after the groups are dropped, since each drop may arm the change
	// timer again through mld_ifc_event. The reports of those leaves are thus not sent, and their
	// records wait for ipv6_mc_up or mld_clear_delrec.
	mld_ifc_stop_timer(idev);
	mld_gq_stop_timer(idev);
	mld_dad_stop_timer(idev);
}

void ipv6_mc_destroy_dev(struct inet6_dev *idev)
{
	struct ifmcaddr6 *i;
	unsigned long flags;

	/* Anycast entries hold solicited-node groups of their own: they go first. */
	ipv6_ac_destroy_dev(idev);
	ipv6_mc_down(idev);
	// Has to follow ipv6_mc_down, whose leaves put new records into the tomb list.
	mld_clear_delrec(idev);
	__ipv6_dev_mc_dec(idev, &in6addr_ll_all_nodes);
	if (idev->cnf.forwarding)
		__ipv6_dev_mc_dec(idev, &in6addr_ll_all_routers);
	write_lock_irqsave(&idev->lock, flags);
	while ((i = idev->mc_list) != nullptr) {
		idev->mc_list = i->next;
		// The lock is let go while each group is freed, and the list head is read anew each time
		// round, so no pointer into the list is kept across the gap.
		write_unlock_irqrestore(&idev->lock, flags);
		ip6_mc_clear_src(i);
		ma_put(i);
		write_lock_irqsave(&idev->lock, flags);
	}
	write_unlock_irqrestore(&idev->lock, flags);
}

void ipv6_mc_dad_complete(struct inet6_dev *idev)
{
	// With robustness 2 one report goes out right here and one more from the timer. Until address
	// detection ended, messages could only carry the unspecified source, so the groups are
	// announced again from the usable address.
	idev->mc_dad_count = idev->mc_qrv;
	if (idev->mc_dad_count) {
		mld_send_initial_cr(idev);
		idev->mc_dad_count--;
		if (idev->mc_dad_count)
			mld_dad_start_timer(idev, idev->mc_maxdelay);
	}
}

int igmp6_init(void)
{
	// Runs igmp6_net_init for the namespaces that exist now and for each one created later.
	return register_pernet_subsys(&igmp6_net_ops);
}

void igmp6_cleanup(void)
{
	unregister_pernet_subsys(&igmp6_net_ops);
}
