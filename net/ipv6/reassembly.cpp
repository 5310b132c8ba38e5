/*
 * IPv6 reassembly of datagrams addressed to this host, over the shared
 * fragment-queue framework: one queue per identification, addresses and
 * (for link-local and multicast destinations) arrival interface. Unlike
 * IPv4, any overlap discards the whole datagram: overlapping fragments are
 * a known way of slipping data past filters. The packet that completes a
 * datagram carries it on, without its fragment header. Queues that do
 * not complete in time answer time-exceeded when their first fragment
 * was seen. Also the per-namespace "ip6frag_*" settings.
 */
#include <net/ipv6.h>
#include <net/transp_v6.h>
#include <net/addrconf.h>
#include <net/ip6_route.h>
#include <net/inet_frag.h>
#include <net/ipv6_frag.h>
#include <net/inet_ecn.h>
#include <varno/ipv6.h>
#include <varno/netdevice.h>
#include <varno/net_namespace.h>
#include <varno/user_namespace.h>
#include <varno/sysctl.h>
#include <varno/inet_hashtables.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/ratelimit.h>
#include <varno/printk.h>
#include <varno/jiffies.h>
#include <varno/err.h>
#include <varno/export.h>
#include <uapi/varno/icmpv6.h>

namespace {

/* The queued fragment's place in the fragmentable part, behind the IPv6 control block. */
struct ip6frag_skb_cb {
	struct inet6_skb_parm h;
	int offset;
};
static_assert(sizeof(struct ip6frag_skb_cb) <= sizeof(((struct sk_buff *)nullptr)->cb));

inline struct ip6frag_skb_cb *FRAG6_CB(struct sk_buff *skb)
{
	return reinterpret_cast<struct ip6frag_skb_cb *>(skb->cb);
}

constinit struct inet_frags ip6_frags;

inline u8 ip6_frag_ecn(const struct ipv6hdr *ipv6h)
{
	return (u8)(1 << ((__builtin_bswap32(*(const __be32 *)ipv6h) >> 20) & INET_ECN_MASK));
}

inline u32 fold_addr(const struct in6_addr *a)
{
	return a->s6_addr32[0] ^ a->s6_addr32[1] ^ a->s6_addr32[2] ^ a->s6_addr32[3];
}

} // namespace

unsigned int inet6_hash_frag(__be32 id, const struct in6_addr *saddr, const struct in6_addr *daddr)
{
	/* The framework drew the seed at start-up; it may change when a chain grows too long. */
	return jhash_3words(fold_addr(saddr), fold_addr(daddr), (u32)id, ip6_frags.rnd);
}
EXPORT_SYMBOL(inet6_hash_frag);

namespace {

unsigned int ip6_hashfn(const struct inet_frag_queue *q)
{
	const struct frag_queue *fq = container_of(q, struct frag_queue, q);

	return inet6_hash_frag(fq->id, &fq->saddr, &fq->daddr);
}

} // namespace

bool ip6_frag_match(const struct inet_frag_queue *q, const void *a)
{
	const struct frag_queue *fq = container_of(q, struct frag_queue, q);
	const auto *arg = static_cast<const struct ip6_create_arg *>(a);

	/* Link-local and multicast destinations mean different datagrams on different links. */
	return fq->id == arg->id && fq->user == arg->user && ipv6_addr_equal(&fq->saddr, arg->src) &&
	       ipv6_addr_equal(&fq->daddr, arg->dst) &&
	       (arg->iif == fq->iif ||
		!(ipv6_addr_type(arg->dst) & (ADDR6T_MULTICAST | ADDR6T_LINKLOCAL)));
}
EXPORT_SYMBOL(ip6_frag_match);

void ip6_frag_init(struct inet_frag_queue *q, const void *a)
{
	struct frag_queue *fq = container_of(q, struct frag_queue, q);
	const auto *arg = static_cast<const struct ip6_create_arg *>(a);

	fq->id = arg->id;
	fq->user = arg->user;
	fq->saddr = *arg->src;
	fq->daddr = *arg->dst;
	fq->ecn = arg->ecn;
}
EXPORT_SYMBOL(ip6_frag_init);

void ip6_expire_frag_queue(struct net *net, struct frag_queue *fq, struct inet_frags *frags)
{
	struct sk_buff *clone = nullptr;
	struct net_device *dev;

	rcu_read_lock();
	spin_lock(&fq->q.lock);
	if (fq->q.flags & INET_FRAG_COMPLETE)
		goto out;
	inet_frag_kill(&fq->q, frags);
	dev = dev_get_by_index_rcu(net, fq->iif);
	if (!dev)
		goto out;
	__IP6_INC_STATS(net, __in6_dev_get(dev), IPSTATS_MIB_REASMFAILS);
	/* Freed for memory, not for time: nothing to tell the sender. */
	if (inet_frag_evicting(&fq->q))
		goto out;
	__IP6_INC_STATS(net, __in6_dev_get(dev), IPSTATS_MIB_REASMTIMEOUT);
	if (!(fq->q.flags & INET_FRAG_FIRST_IN) || !fq->q.fragments)
		goto out;
	/* The answer quotes the first fragment; it leaves after the lock, as it may loop back here. */
	fq->q.fragments->dev = dev;
	clone = skb_clone(fq->q.fragments, GFP_ATOMIC);
out:
	spin_unlock(&fq->q.lock);
	if (clone) {
		icmpv6_send(clone, ICMPV6_TIME_EXCEED, ICMPV6_EXC_FRAGTIME, 0);
		consume_skb(clone);
	}
	rcu_read_unlock();
	inet_frag_put(&fq->q, frags);
}
EXPORT_SYMBOL(ip6_expire_frag_queue);

namespace {

void ip6_frag_expire(unsigned long data)
{
	auto *q = reinterpret_cast<struct inet_frag_queue *>(data);
	struct frag_queue *fq = container_of(q, struct frag_queue, q);
	struct net *net = container_of(fq->q.net, struct net, ipv6.frags);

	ip6_expire_frag_queue(net, fq, &ip6_frags);
}

struct frag_queue *fq_find(struct net *net, __be32 id, const struct in6_addr *src, const struct in6_addr *dst,
			   int iif, u8 ecn)
{
	struct ip6_create_arg arg = { id, IP6_DEFRAG_LOCAL_DELIVER, src, dst, iif, ecn };
	unsigned int hash = inet6_hash_frag(id, src, dst);
	struct inet_frag_queue *q = inet_frag_find(&net->ipv6.frags, &ip6_frags, &arg, hash);

	if (IS_ERR_OR_NULL(q)) {
		inet_frag_maybe_warn_overflow(q, "IPv6: ");
		return nullptr;
	}
	return container_of(q, struct frag_queue, q);
}

/* Offset of the fragment header from the IPv6 header: where the answers to bad fragments point. */
inline int fhdr_off(const struct sk_buff *skb)
{
	return (int)skb->transport_header - (int)skb->network_header;
}

/* Glue the queue's fragments into skb, the one that completed it; 1 then, -1 on failure. */
int ip6_frag_reasm(struct frag_queue *fq, struct sk_buff *prev, struct net_device *dev)
{
	struct net *net = container_of(fq->q.net, struct net, ipv6.frags);
	/* Completion and failure count on the device of the most recent fragment. */
	struct inet6_dev *idev = dev ? __in6_dev_get(dev) : nullptr;
	struct sk_buff *fp, *head = fq->q.fragments;
	int payload_len;
	unsigned int nhoff;
	u8 ecn;

	inet_frag_kill(&fq->q, &ip6_frags);
	ecn = ip_frag_ecn_table[fq->ecn];
	if (unlikely(ecn == 0xff))
		goto out_fail;

	/* The caller's buffer becomes the head, so that it carries the datagram on. */
	if (prev) {
		head = prev->next;
		fp = skb_clone(head, GFP_ATOMIC);
		if (!fp)
			goto out_oom;
		fp->next = head->next;
		if (!fp->next)
			fq->q.fragments_tail = fp;
		prev->next = fp;
		skb_morph(head, fq->q.fragments);
		head->next = fq->q.fragments->next;
		consume_skb(fq->q.fragments);
		fq->q.fragments = head;
	}

	payload_len = (int)(head->data - skb_network_header(head)) - (int)sizeof(struct ipv6hdr) + fq->q.len -
		      (int)sizeof(struct frag_hdr);
	if (payload_len > 0xFFFF) {
		printk_ratelimited(KERN_DEBUG "IPv6: ip6_frag_reasm: payload len = %d\n", payload_len);
		goto out_fail;
	}
	if (skb_unclone(head, GFP_ATOMIC))
		goto out_oom;

	/* A head with a fragment list of its own hands it to a new empty buffer first. */
	if (skb_has_frag_list(head)) {
		struct sk_buff *clone = alloc_skb(0, GFP_ATOMIC);
		unsigned int plen = 0;

		if (!clone)
			goto out_oom;
		clone->next = head->next;
		head->next = clone;
		skb_shinfo(clone)->frag_list = skb_shinfo(head)->frag_list;
		skb_frag_list_init(head);
		for (unsigned int i = 0; i < skb_shinfo(head)->nr_frags; i++)
			plen += skb_frag_size(&skb_shinfo(head)->frags[i]);
		clone->len = clone->data_len = head->data_len - plen;
		head->data_len -= clone->len;
		head->len -= clone->len;
		clone->csum = 0;
		clone->ip_summed = head->ip_summed;
		add_frag_mem_limit(fq->q.net, (int)clone->truesize);
	}

	/* Take the fragment header out: what lies in front of it moves up over it. */
	nhoff = fq->nhoffset;
	skb_network_header(head)[nhoff] = skb_transport_header(head)[0];
	memmove(head->head + sizeof(struct frag_hdr), head->head,
		(size_t)(head->data - head->head) - sizeof(struct frag_hdr));
	if (skb_mac_header_was_set(head))
		head->mac_header = (u16)(head->mac_header + sizeof(struct frag_hdr));
	head->network_header = (u16)(head->network_header + sizeof(struct frag_hdr));
	skb_reset_transport_header(head);
	skb_push(head, (unsigned int)(head->data - skb_network_header(head)));

	{
		unsigned int sum_truesize = head->truesize;

		skb_shinfo(head)->frag_list = head->next;
		for (fp = head->next; fp; fp = fp->next) {
			sum_truesize += fp->truesize;
			head->data_len += fp->len;
			head->len += fp->len;
			if (head->ip_summed != fp->ip_summed)
				head->ip_summed = CHECKSUM_NONE;
			else if (head->ip_summed == CHECKSUM_COMPLETE)
				head->csum = csum_add(head->csum, fp->csum);
			head->truesize += fp->truesize;
		}
		sub_frag_mem_limit(fq->q.net, (int)sum_truesize);
	}

	head->next = nullptr;
	head->dev = dev;
	head->tstamp = fq->q.stamp;
	ipv6_hdr(head)->payload_len = __builtin_bswap16((u16)payload_len);
	if (ecn)
		*(__be32 *)ipv6_hdr(head) |= __builtin_bswap32((u32)ecn << 20);
	IP6CB(head)->nhoff = (u16)nhoff;
	IP6CB(head)->flags |= IP6SKB_FRAGMENTED;
	if (head->ip_summed == CHECKSUM_COMPLETE)
		head->csum = csum_partial(skb_network_header(head), fhdr_off(head), head->csum);

	__IP6_INC_STATS(net, idev, IPSTATS_MIB_REASMOKS);
	fq->q.fragments = nullptr;
	fq->q.fragments_tail = nullptr;
	return 1;

out_oom:
	printk_ratelimited(KERN_DEBUG "IPv6: ip6_frag_reasm: no memory for reassembly\n");
out_fail:
	__IP6_INC_STATS(net, idev, IPSTATS_MIB_REASMFAILS);
	return -1;
}

/* Add skb to its queue (under the queue's lock). 1 when it completed the datagram, else -1. */
int ip6_frag_queue(struct frag_queue *fq, struct sk_buff *skb, struct frag_hdr *fhdr, int nhoff)
{
	struct net *net = container_of(fq->q.net, struct net, ipv6.frags);
	/* A refused fragment counts on its route's device (the route goes with the fragment). */
	struct inet6_dev *idev = skb_dst(skb) ? ip6_dst_idev(skb_dst(skb)) : nullptr;
	struct sk_buff *prev, *next;
	struct net_device *dev;
	int offset, end, fragsize;
	u8 ecn;

	if (fq->q.flags & INET_FRAG_COMPLETE)
		goto err;

	offset = __builtin_bswap16(fhdr->frag_off) & ~0x7;
	end = offset + (__builtin_bswap16(ipv6_hdr(skb)->payload_len) -
			(int)((u8 *)(fhdr + 1) - (u8 *)(ipv6_hdr(skb) + 1)));
	if ((unsigned int)end > 0xFFFF) {
		__IP6_INC_STATS(net, idev, IPSTATS_MIB_INHDRERRORS);
		icmpv6_param_prob(skb, ICMPV6_HDR_FIELD, fhdr_off(skb) + (int)offsetof(struct frag_hdr, frag_off));
		return -1;
	}
	ecn = ip6_frag_ecn(ipv6_hdr(skb));
	if (skb->ip_summed == CHECKSUM_COMPLETE) {
		const unsigned char *nh = skb_network_header(skb);

		skb->csum = csum_sub(skb->csum, csum_partial(nh, (int)((u8 *)(fhdr + 1) - nh), 0));
	}

	if (!(fhdr->frag_off & __builtin_bswap16(IP6_MF))) {
		/* The last fragment fixes the length; one that disagrees is refused. */
		if (end < fq->q.len || ((fq->q.flags & INET_FRAG_LAST_IN) && end != fq->q.len))
			goto err;
		fq->q.flags |= INET_FRAG_LAST_IN;
		fq->q.len = end;
	} else {
		/* Every fragment but the last is a multiple of 8 long. */
		if (end & 0x7) {
			__IP6_INC_STATS(net, idev, IPSTATS_MIB_INHDRERRORS);
			icmpv6_param_prob(skb, ICMPV6_HDR_FIELD, (int)offsetof(struct ipv6hdr, payload_len));
			return -1;
		}
		if (end > fq->q.len) {
			if (fq->q.flags & INET_FRAG_LAST_IN)
				goto err;
			fq->q.len = end;
		}
	}
	if (end == offset)
		goto err;
	if (!pskb_pull(skb, (unsigned int)((u8 *)(fhdr + 1) - skb->data)))
		goto err;
	if (pskb_trim_rcsum(skb, (unsigned int)(end - offset)))
		goto err;

	/* Usually at the tail: fragments mostly come in order. */
	prev = fq->q.fragments_tail;
	if (!prev || FRAG6_CB(prev)->offset < offset) {
		next = nullptr;
		goto found;
	}
	prev = nullptr;
	for (next = fq->q.fragments; next; next = next->next) {
		if (FRAG6_CB(next)->offset >= offset)
			break;
		prev = next;
	}
found:
	/* Any overlap, a duplicate included, throws the whole datagram away. */
	if (prev && FRAG6_CB(prev)->offset + (int)prev->len > offset)
		goto discard_fq;
	if (next && FRAG6_CB(next)->offset < end)
		goto discard_fq;

	FRAG6_CB(skb)->offset = offset;
	skb->next = next;
	if (!next)
		fq->q.fragments_tail = skb;
	if (prev)
		prev->next = skb;
	else
		fq->q.fragments = skb;

	dev = skb->dev;
	if (dev) {
		fq->iif = dev->ifindex;
		skb->dev = nullptr;
	}
	fq->q.stamp = skb->tstamp;
	fq->q.meat += (int)skb->len;
	fq->ecn |= ecn;
	add_frag_mem_limit(fq->q.net, (int)skb->truesize);
	fragsize = (int)(-skb_network_offset(skb) + (int)skb->len);
	if (fragsize > fq->q.max_size)
		fq->q.max_size = (u16)fragsize;
	if (offset == 0) {
		fq->nhoffset = (u16)nhoff;
		fq->q.flags |= INET_FRAG_FIRST_IN;
	}
	if (fq->q.flags == (INET_FRAG_FIRST_IN | INET_FRAG_LAST_IN) && fq->q.meat == fq->q.len) {
		unsigned long orefdst = skb->_skb_refdst;
		int res;

		skb->_skb_refdst = 0UL;
		res = ip6_frag_reasm(fq, prev, dev);
		skb->_skb_refdst = orefdst;
		return res;
	}
	skb_dst_drop(skb);
	return -1;

discard_fq:
	inet_frag_kill(&fq->q, &ip6_frags);
err:
	__IP6_INC_STATS(net, idev, IPSTATS_MIB_REASMFAILS);
	kfree_skb(skb);
	return -1;
}

} // namespace

int ipv6_frag_rcv(struct sk_buff *skb)
{
	struct net *net = dev_net(skb_dst(skb) ? skb_dst(skb)->dev : skb->dev);
	struct inet6_dev *idev = skb_dst(skb) ? ip6_dst_idev(skb_dst(skb)) : nullptr;
	const struct ipv6hdr *hdr = ipv6_hdr(skb);
	struct frag_hdr *fhdr;
	struct frag_queue *fq;

	/* One fragment header per datagram: a second one is malformed. */
	if (IP6CB(skb)->flags & IP6SKB_FRAGMENTED)
		goto fail_hdr;
	__IP6_INC_STATS(net, idev, IPSTATS_MIB_REASMREQDS);
	/* A jumbogram cannot be fragmented. */
	if (hdr->payload_len == 0)
		goto fail_hdr;
	if (!pskb_may_pull(skb, (unsigned int)((int)(skb->transport_header - (skb->data - skb->head)) +
					       (int)sizeof(struct frag_hdr))))
		goto fail_hdr;
	hdr = ipv6_hdr(skb);
	fhdr = reinterpret_cast<struct frag_hdr *>(skb_transport_header(skb));

	if (!(fhdr->frag_off & __builtin_bswap16(IP6_OFFSET | IP6_MF))) {
		/* An atomic fragment is the whole datagram. */
		skb->transport_header = (u16)(skb->transport_header + sizeof(struct frag_hdr));
		__IP6_INC_STATS(net, idev, IPSTATS_MIB_REASMOKS);
		IP6CB(skb)->nhoff = (u16)((u8 *)fhdr - skb_network_header(skb));
		IP6CB(skb)->flags |= IP6SKB_FRAGMENTED;
		return 1;
	}

	fq = fq_find(net, fhdr->identification, &hdr->saddr, &hdr->daddr, skb->dev ? skb->dev->ifindex : 0,
		     ip6_frag_ecn(hdr));
	if (fq) {
		int ret;

		spin_lock(&fq->q.lock);
		ret = ip6_frag_queue(fq, skb, fhdr, IP6CB(skb)->nhoff);
		spin_unlock(&fq->q.lock);
		inet_frag_put(&fq->q, &ip6_frags);
		return ret;
	}
	__IP6_INC_STATS(net, idev, IPSTATS_MIB_REASMFAILS);
	kfree_skb(skb);
	return -1;

fail_hdr:
	__IP6_INC_STATS(net, idev, IPSTATS_MIB_INHDRERRORS);
	icmpv6_param_prob(skb, ICMPV6_HDR_FIELD, fhdr_off(skb));
	return -1;
}
EXPORT_SYMBOL(ipv6_frag_rcv);

namespace {

constinit const struct inet6_protocol frag_protocol = {
	.handler = ipv6_frag_rcv,
	.flags = INET6_PROTO_NOPOLICY,
};

/* ---- settings ---- */

constinit int zero;

struct ctl_table ip6_frags_ns_ctl_table[] = {
	INET_FRAGS_CTL_ROWS("ip6frag", init_net.ipv6.frags, zero),
	{},
};

/* Accepted for compatibility: the framework re-seeds its hash itself. */
constinit int ip6frag_secret_interval_unused;

struct ctl_table ip6_frags_ctl_table[] = {
	{
		.procname = "ip6frag_secret_interval",
		.data = &ip6frag_secret_interval_unused,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_jiffies,
	},
	{},
};

struct ctl_table_header *ip6_ctl_header;

void ip6_frags_ns_sysctl_fill(struct net *net, struct ctl_table *table)
{
	inet_frags_ctl_fill(net, table, &net->ipv6.frags, &init_net.ipv6.frags);
}

int ip6_frags_ns_sysctl_register(struct net *net)
{
	net->ipv6.frags_hdr = register_net_sysctl_copy(net, "net/ipv6", ip6_frags_ns_ctl_table,
						       sizeof(ip6_frags_ns_ctl_table), ip6_frags_ns_sysctl_fill);
	return net->ipv6.frags_hdr ? 0 : -ENOMEM;
}

void ip6_frags_ns_sysctl_unregister(struct net *net)
{
	unregister_net_sysctl_copy(net->ipv6.frags_hdr, ip6_frags_ns_ctl_table);
}

int ipv6_frags_init_net(struct net *net)
{
	net->ipv6.frags.high_thresh = 4 * 1024 * 1024;
	net->ipv6.frags.low_thresh = 3 * 1024 * 1024;
	net->ipv6.frags.timeout = 60 * HZ;
	atomic_set(&net->ipv6.frags.mem, 0);
	return ip6_frags_ns_sysctl_register(net);
}

void ipv6_frags_exit_net(struct net *net)
{
	ip6_frags_ns_sysctl_unregister(net);
	inet_frags_exit_net(&net->ipv6.frags, &ip6_frags);
}

constinit struct pernet_operations ip6_frags_ops = {
	.init = ipv6_frags_init_net,
	.exit = ipv6_frags_exit_net,
};

} // namespace

int ipv6_frag_init(void)
{
	int ret;

	ret = inet6_add_protocol(&frag_protocol, IPPROTO_FRAGMENT);
	if (ret)
		return -1;
	ip6_ctl_header = register_net_sysctl(&init_net, "net/ipv6", ip6_frags_ctl_table);
	if (!ip6_ctl_header) {
		ret = -ENOMEM;
		goto err_sysctl;
	}
	ret = register_pernet_subsys(&ip6_frags_ops);
	if (ret)
		goto err_pernet;
	ip6_frags.hashfn = ip6_hashfn;
	ip6_frags.constructor = ip6_frag_init;
	ip6_frags.destructor = nullptr;
	ip6_frags.qsize = sizeof(struct frag_queue);
	ip6_frags.match = ip6_frag_match;
	ip6_frags.frag_expire = ip6_frag_expire;
	ip6_frags.frags_cache_name = "ip6-frags";
	ret = inet_frags_init(&ip6_frags);
	if (ret)
		goto err_init;
	return 0;

err_init:
	unregister_pernet_subsys(&ip6_frags_ops);
err_pernet:
	unregister_net_sysctl_table(ip6_ctl_header);
err_sysctl:
	inet6_del_protocol(&frag_protocol, IPPROTO_FRAGMENT);
	return ret;
}

void ipv6_frag_exit(void)
{
	inet_frags_fini(&ip6_frags);
	unregister_net_sysctl_table(ip6_ctl_header);
	unregister_pernet_subsys(&ip6_frags_ops);
	inet6_del_protocol(&frag_protocol, IPPROTO_FRAGMENT);
}
