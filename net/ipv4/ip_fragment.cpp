/*
 * IPv4 reassembly over the fragment-queue framework: fragments of one
 * datagram are collected in a queue keyed by identification, addresses,
 * protocol, user and layer-3 master, trimmed where they overlap (old data
 * wins at the front, new data at the back) and glued into one packet with
 * a fragment list once complete. Queues time out with an ICMP
 * time-exceeded to the sender. Also the per-namespace reassembly settings.
 */
#include <net/ip.h>
#include <net/inetpeer.h>
#include <net/icmp.h>
#include <net/route.h>
#include <net/snmp.h>
#include <net/inet_frag.h>
#include <net/inet_ecn.h>
#include <net/l3mdev.h>
#include <varno/inetdevice.h>
#include <varno/netdevice.h>
#include <varno/net_namespace.h>
#include <varno/sysctl.h>
#include <varno/jhash.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/ratelimit.h>
#include <varno/printk.h>
#include <varno/jiffies.h>
#include <varno/err.h>
#include <varno/init.h>
#include <varno/export.h>
#include <varno/etherdevice.h>
#include <varno/user_namespace.h>

namespace {

/* The reassembly control block: the IPv4 one and the fragment's offset in the datagram. */
struct ipfrag_skb_cb {
	struct inet_skb_parm h;
	int offset;
};
static_assert(sizeof(struct ipfrag_skb_cb) <= sizeof(((struct sk_buff *)nullptr)->cb));

inline struct ipfrag_skb_cb *FRAG_CB(struct sk_buff *skb)
{
	return reinterpret_cast<struct ipfrag_skb_cb *>(skb->cb);
}

struct ipq {
	struct inet_frag_queue q;
	u32 user;
	__be32 saddr;
	__be32 daddr;
	__be16 id;
	u8 protocol;
	u8 ecn;
	u16 max_df_size;
	int iif;
	int vif;
	unsigned int rid;		/* the source's fragment counter at this queue's last fragment */
	struct inet_peer *peer;		/* the source, when the disorder check is on */
};

struct ip4_create_arg {
	const struct iphdr *iph;
	u32 user;
	int vif;
};

constinit struct inet_frags ip4_frags;

inline u8 ip4_frag_ecn(u8 tos)
{
	return (u8)(1 << (tos & 3));
}

unsigned int ipqhashfn(__be16 id, __be32 saddr, __be32 daddr, u8 prot)
{
	/* The seed was drawn by the framework's start-up; it may change on a re-seed. */
	const u32 words[3] = { (u32)id << 16 | prot, (u32)saddr, (u32)daddr };

	return jhash2(words, 3, ip4_frags.rnd);
}

unsigned int ip4_hashfn(const struct inet_frag_queue *q)
{
	const struct ipq *ipq = container_of(q, struct ipq, q);

	return ipqhashfn(ipq->id, ipq->saddr, ipq->daddr, ipq->protocol);
}

bool ip4_frag_match(const struct inet_frag_queue *q, const void *a)
{
	const struct ipq *qp = container_of(q, struct ipq, q);
	const auto *arg = static_cast<const struct ip4_create_arg *>(a);

	return qp->id == arg->iph->id && qp->saddr == arg->iph->saddr && qp->daddr == arg->iph->daddr &&
	       qp->protocol == arg->iph->protocol && qp->user == arg->user && qp->vif == arg->vif;
}

void ip4_frag_init(struct inet_frag_queue *q, const void *a)
{
	struct ipq *qp = container_of(q, struct ipq, q);
	const auto *arg = static_cast<const struct ip4_create_arg *>(a);

	qp->protocol = arg->iph->protocol;
	qp->id = arg->iph->id;
	qp->ecn = ip4_frag_ecn(arg->iph->tos);
	qp->saddr = arg->iph->saddr;
	qp->daddr = arg->iph->daddr;
	qp->vif = arg->vif;
	qp->user = arg->user;
	struct net *net = container_of(q->net, struct net, ipv4.frags);
	qp->peer = q->net->max_dist ? inet_getpeer_v4(net->ipv4.peers, arg->iph->saddr, arg->vif, 1) : nullptr;
}

void ip4_frag_free(struct inet_frag_queue *q)
{
	struct ipq *qp = container_of(q, struct ipq, q);

	if (qp->peer)
		inet_putpeer(qp->peer);
	qp->peer = nullptr;
}

inline void ipq_put(struct ipq *ipq)
{
	inet_frag_put(&ipq->q, &ip4_frags);
}

inline void ipq_kill(struct ipq *ipq)
{
	inet_frag_kill(&ipq->q, &ip4_frags);
}

bool frag_expire_skip_icmp(u32 user)
{
	return user == IP_DEFRAG_AF_PACKET ||
	       (user >= IP_DEFRAG_CONNTRACK_IN && user <= __IP_DEFRAG_CONNTRACK_IN_END) ||
	       (user >= IP_DEFRAG_CONNTRACK_BRIDGE_IN && user <= __IP_DEFRAG_CONNTRACK_BRIDGE_IN);
}

void ip_expire(unsigned long arg)
{
	auto *frag = reinterpret_cast<struct inet_frag_queue *>(arg);
	struct ipq *qp = container_of(frag, struct ipq, q);
	struct net *net = container_of(qp->q.net, struct net, ipv4.frags);
	struct sk_buff *clone = nullptr;

	rcu_read_lock();
	spin_lock(&qp->q.lock);
	if (qp->q.flags & INET_FRAG_COMPLETE)
		goto out;
	ipq_kill(qp);
	__IP_INC_STATS(net, IPSTATS_MIB_REASMFAILS);
	if (inet_frag_evicting(&qp->q))
		goto out;
	__IP_INC_STATS(net, IPSTATS_MIB_REASMTIMEOUT);
	if (!(qp->q.flags & INET_FRAG_FIRST_IN) || !qp->q.fragments)
		goto out;
	{
		struct sk_buff *head = qp->q.fragments;
		const struct iphdr *iph;
		int err;

		head->dev = dev_get_by_index_rcu(net, qp->iif);
		if (!head->dev)
			goto out;
		/* The first fragment's route went when it was queued: look it up again for the answer. */
		iph = ip_hdr(head);
		err = ip_route_input_noref(head, iph->daddr, iph->saddr, iph->tos, head->dev);
		if (err)
			goto out;
		if (frag_expire_skip_icmp(qp->user) && skb_rtable(head)->rt_type != RTN_LOCAL)
			goto out;
		clone = skb_clone(head, GFP_ATOMIC);
		if (clone)
			skb_dst_force(clone);
		skb_dst_drop(head);
	}
out:
	spin_unlock(&qp->q.lock);
	if (clone) {
		icmp_send(clone, ICMP_TIME_EXCEEDED, ICMP_EXC_FRAGTIME, 0);
		consume_skb(clone);
	}
	rcu_read_unlock();
	ipq_put(qp);
}

struct ipq *ip_find(struct net *net, const struct iphdr *iph, u32 user, int vif)
{
	struct inet_frag_queue *q;
	struct ip4_create_arg arg = { iph, user, vif };
	unsigned int hash = ipqhashfn(iph->id, iph->saddr, iph->daddr, iph->protocol);

	q = inet_frag_find(&net->ipv4.frags, &ip4_frags, &arg, hash);
	if (IS_ERR_OR_NULL(q)) {
		inet_frag_maybe_warn_overflow(q, "IPv4: ");
		return nullptr;
	}
	return container_of(q, struct ipq, q);
}

/* Glue the fragments into one datagram headed by skb, the fragment that completed it. */
int ip_frag_reasm(struct ipq *qp, struct sk_buff *prev, struct net_device *dev)
{
	struct net *net = container_of(qp->q.net, struct net, ipv4.frags);
	struct iphdr *iph;
	struct sk_buff *fp, *head = qp->q.fragments;
	int len;
	int ihlen;
	int err;
	u8 ecn;

	ipq_kill(qp);
	ecn = ip_frag_ecn_table[qp->ecn];
	if (unlikely(ecn == 0xff)) {
		err = -EINVAL;
		goto out_fail;
	}
	/* Make the one that completed the datagram its head, so the caller's packet is the result. */
	if (prev) {
		head = prev->next;
		fp = skb_clone(head, GFP_ATOMIC);
		if (!fp)
			goto out_nomem;
		fp->next = head->next;
		if (!fp->next)
			qp->q.fragments_tail = fp;
		prev->next = fp;
		skb_morph(head, qp->q.fragments);
		head->next = qp->q.fragments->next;
		consume_skb(qp->q.fragments);
		qp->q.fragments = head;
	}

	ihlen = ip_hdrlen(head);
	len = ihlen + qp->q.len;
	err = -E2BIG;
	if (len > 65535)
		goto out_oversize;

	if (skb_unclone(head, GFP_ATOMIC))
		goto out_nomem;

	/* A head with a fragment list of its own hands it to a new empty buffer first. */
	if (skb_has_frag_list(head)) {
		struct sk_buff *clone;
		unsigned int i, plen = 0;

		clone = alloc_skb(0, GFP_ATOMIC);
		if (!clone)
			goto out_nomem;
		clone->next = head->next;
		head->next = clone;
		skb_shinfo(clone)->frag_list = skb_shinfo(head)->frag_list;
		skb_frag_list_init(head);
		for (i = 0; i < skb_shinfo(head)->nr_frags; i++)
			plen += skb_frag_size(&skb_shinfo(head)->frags[i]);
		clone->len = clone->data_len = head->data_len - plen;
		head->data_len -= clone->len;
		head->len -= clone->len;
		clone->csum = 0;
		clone->ip_summed = head->ip_summed;
		add_frag_mem_limit(qp->q.net, (int)clone->truesize);
	}

	skb_shinfo(head)->frag_list = head->next;
	skb_push(head, (unsigned int)(head->data - skb_network_header(head)));

	for (fp = head->next; fp; fp = fp->next) {
		head->data_len += fp->len;
		head->len += fp->len;
		if (head->ip_summed != fp->ip_summed)
			head->ip_summed = CHECKSUM_NONE;
		else if (head->ip_summed == CHECKSUM_COMPLETE)
			head->csum = csum_add(head->csum, fp->csum);
		head->truesize += fp->truesize;
	}
	sub_frag_mem_limit(qp->q.net, (int)head->truesize);

	head->next = nullptr;
	head->dev = dev;
	head->tstamp = qp->q.stamp;
	IPCB(head)->frag_max_size = (u16)(qp->max_df_size > qp->q.max_size ? qp->max_df_size : qp->q.max_size);

	iph = ip_hdr(head);
	iph->tot_len = __builtin_bswap16((u16)len);
	iph->tos = (u8)(iph->tos | ecn);
	/* The largest fragment had DF: so will the datagram if it is sent on, at that size. */
	if (qp->max_df_size == qp->q.max_size) {
		IPCB(head)->flags |= IPSKB_FRAG_PMTU;
		iph->frag_off = __builtin_bswap16(IP_DF);
	} else {
		iph->frag_off = 0;
	}
	ip_send_check(iph);

	__IP_INC_STATS(net, IPSTATS_MIB_REASMOKS);
	qp->q.fragments = nullptr;
	qp->q.fragments_tail = nullptr;
	return 0;

out_nomem:
	printk_ratelimited(KERN_DEBUG "IPv4: queue_glue: no memory for gluing queue %p\n", qp);
	err = -ENOMEM;
	goto out_fail;
out_oversize:
	pr_info_ratelimited("IPv4: Oversized IP packet from %pI4\n", &qp->saddr);
out_fail:
	__IP_INC_STATS(net, IPSTATS_MIB_REASMFAILS);
	return err;
}

/*
 * Whether more than max_dist other fragments of the same source arrived
 * since this queue's last one: a queue that old is likely to be holding
 * pieces of a datagram whose identifier has come round again.
 */
bool ip_frag_too_far(struct ipq *qp)
{
	struct inet_peer *peer = qp->peer;
	unsigned int max = (unsigned int)qp->q.net->max_dist;

	if (!peer || !max)
		return false;
	unsigned int start = qp->rid, end = (unsigned int)atomic_inc_return(&peer->rid);

	qp->rid = end;
	bool rc = qp->q.fragments && (end - start) > max;
	if (rc)
		__IP_INC_STATS(container_of(qp->q.net, struct net, ipv4.frags), IPSTATS_MIB_REASMFAILS);
	return rc;
}

/* Starts the queue over: its fragments go and the time-out begins again (-ETIMEDOUT if it ran out). */
int ip_frag_reinit(struct ipq *qp)
{
	if (!mod_timer(&qp->q.timer, jiffies + (unsigned long)qp->q.net->timeout)) {
		/* The time-out already fired: the re-armed timer holds a reference the kill gives back. */
		atomic_inc(&qp->q.refcnt);
		return -ETIMEDOUT;
	}
	struct sk_buff *fp = qp->q.fragments;
	unsigned int sum_truesize = 0;

	while (fp) {
		struct sk_buff *next = fp->next;

		sum_truesize += fp->truesize;
		kfree_skb(fp);
		fp = next;
	}
	sub_frag_mem_limit(qp->q.net, (int)sum_truesize);
	qp->q.flags = 0;
	qp->q.len = 0;
	qp->q.meat = 0;
	qp->q.fragments = nullptr;
	qp->q.fragments_tail = nullptr;
	qp->iif = 0;
	qp->ecn = 0;
	return 0;
}

/* Add a fragment to its queue; 0 when it completed the datagram (skb is now the whole). */
int ip_frag_queue(struct ipq *qp, struct sk_buff *skb)
{
	struct sk_buff *prev, *next;
	struct net_device *dev;
	unsigned int fragsize;
	int flags, offset;
	int ihl, end;
	int err = -ENOENT;
	u8 ecn;

	if (qp->q.flags & INET_FRAG_COMPLETE)
		goto err;
	if (!(IPCB(skb)->flags & IPSKB_FRAG_COMPLETE) && unlikely(ip_frag_too_far(qp))) {
		err = ip_frag_reinit(qp);
		if (unlikely(err)) {
			ipq_kill(qp);
			goto err;
		}
	}

	ecn = ip4_frag_ecn(ip_hdr(skb)->tos);
	offset = __builtin_bswap16(ip_hdr(skb)->frag_off);
	flags = offset & ~IP_OFFSET;
	offset &= IP_OFFSET;
	offset <<= 3;
	ihl = (int)ip_hdrlen(skb);

	end = offset + (int)skb->len - (int)skb_network_offset(skb) - ihl;
	err = -EINVAL;

	if ((flags & IP_MF) == 0) {
		/* The last fragment fixes the length; a second one that disagrees is refused. */
		if (end < qp->q.len || ((qp->q.flags & INET_FRAG_LAST_IN) && end != qp->q.len))
			goto err;
		qp->q.flags |= INET_FRAG_LAST_IN;
		qp->q.len = end;
	} else {
		if (end & 7) {
			end &= ~7;
			if (skb->ip_summed != CHECKSUM_UNNECESSARY)
				skb->ip_summed = CHECKSUM_NONE;
		}
		if (end > qp->q.len) {
			if (qp->q.flags & INET_FRAG_LAST_IN)
				goto err;
			qp->q.len = end;
		}
	}
	if (end == offset)
		goto err;

	err = -ENOMEM;
	if (!pskb_pull(skb, (unsigned int)(skb_network_offset(skb) + ihl)))
		goto err;
	err = pskb_trim_rcsum(skb, (unsigned int)(end - offset));
	if (err)
		goto err;

	/* Find the place: usually at the tail, since fragments mostly come in order. */
	prev = qp->q.fragments_tail;
	if (!prev || FRAG_CB(prev)->offset < offset) {
		next = nullptr;
		goto found;
	}
	prev = nullptr;
	for (next = qp->q.fragments; next; next = next->next) {
		if (FRAG_CB(next)->offset >= offset)
			break;
		prev = next;
	}

found:
	/* Old data wins at the front: drop what the predecessor already holds. */
	if (prev) {
		int i = (FRAG_CB(prev)->offset + (int)prev->len) - offset;

		if (i > 0) {
			offset += i;
			err = -EINVAL;
			if (end <= offset)
				goto err;
			err = -ENOMEM;
			if (!pskb_pull(skb, (unsigned int)i))
				goto err;
			if (skb->ip_summed != CHECKSUM_UNNECESSARY)
				skb->ip_summed = CHECKSUM_NONE;
		}
	}

	err = -ENOMEM;
	/* New data wins at the back: trim or drop the fragments it covers. */
	while (next && FRAG_CB(next)->offset < end) {
		int i = end - FRAG_CB(next)->offset;

		if (i < (int)next->len) {
			if (!pskb_pull(next, (unsigned int)i))
				goto err;
			FRAG_CB(next)->offset += i;
			qp->q.meat -= i;
			if (next->ip_summed != CHECKSUM_UNNECESSARY)
				next->ip_summed = CHECKSUM_NONE;
			break;
		} else {
			struct sk_buff *free_it = next;

			next = next->next;
			if (prev)
				prev->next = next;
			else
				qp->q.fragments = next;
			qp->q.meat -= (int)free_it->len;
			sub_frag_mem_limit(qp->q.net, (int)free_it->truesize);
			kfree_skb(free_it);
		}
	}

	FRAG_CB(skb)->offset = offset;
	skb->next = next;
	if (!next)
		qp->q.fragments_tail = skb;
	if (prev)
		prev->next = skb;
	else
		qp->q.fragments = skb;

	dev = skb->dev;
	if (dev) {
		qp->iif = dev->ifindex;
		skb->dev = nullptr;
	}
	qp->q.stamp = skb->tstamp;
	qp->q.meat += (int)skb->len;
	qp->ecn |= ecn;
	add_frag_mem_limit(qp->q.net, (int)skb->truesize);
	if (offset == 0)
		qp->q.flags |= INET_FRAG_FIRST_IN;

	fragsize = skb->len + (unsigned int)ihl;
	if (fragsize > qp->q.max_size)
		qp->q.max_size = (u16)fragsize;
	if (ip_hdr(skb)->frag_off & __builtin_bswap16(IP_DF) && fragsize > qp->max_df_size)
		qp->max_df_size = (u16)fragsize;

	if (qp->q.flags == (INET_FRAG_FIRST_IN | INET_FRAG_LAST_IN) && qp->q.meat == qp->q.len) {
		unsigned long orefdst = skb->_skb_refdst;

		skb->_skb_refdst = 0UL;
		err = ip_frag_reasm(qp, prev, dev);
		skb->_skb_refdst = orefdst;
		return err;
	}
	skb_dst_drop(skb);
	return -EINPROGRESS;

err:
	kfree_skb(skb);
	return err;
}

/* ---- settings ---- */

constinit int zero;

struct ctl_table ip4_frags_ns_ctl_table[] = {
	INET_FRAGS_CTL_ROWS("ipfrag", init_net.ipv4.frags, zero),
	{
		.procname = "ipfrag_max_dist",
		.data = &init_net.ipv4.frags.max_dist,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = &zero,
	},
	{},
};

/* Accepted for compatibility: the seed is changed by the framework, not on an interval. */
constinit int ipfrag_secret_interval_unused;

struct ctl_table ip4_frags_ctl_table[] = {
	{
		.procname = "ipfrag_secret_interval",
		.data = &ipfrag_secret_interval_unused,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_jiffies,
	},
	{},
};

void ip4_frags_ns_ctl_fill(struct net *net, struct ctl_table *table)
{
	inet_frags_ctl_fill(net, table, &net->ipv4.frags, &init_net.ipv4.frags);
	table[3].data = &net->ipv4.frags.max_dist;
}

int ip4_frags_ns_ctl_register(struct net *net)
{
	net->ipv4.frags_hdr = register_net_sysctl_copy(net, "net/ipv4", ip4_frags_ns_ctl_table,
						       sizeof(ip4_frags_ns_ctl_table), ip4_frags_ns_ctl_fill);
	return net->ipv4.frags_hdr ? 0 : -ENOMEM;
}

void ip4_frags_ns_ctl_unregister(struct net *net)
{
	unregister_net_sysctl_copy(net->ipv4.frags_hdr, ip4_frags_ns_ctl_table);
}

} // namespace

int ip_defrag(struct net *net, struct sk_buff *skb, u32 user)
{
	struct net_device *dev = skb->dev ? skb->dev : skb_dst(skb)->dev;
	struct ipq *qp;
	int vif;

	/* Fragments that arrive under different layer-3 masters belong to different datagrams. */
	rcu_read_lock();
	vif = l3mdev_master_ifindex_rcu(dev);
	rcu_read_unlock();
	__IP_INC_STATS(net, IPSTATS_MIB_REASMREQDS);
	skb_orphan(skb);

	qp = ip_find(net, ip_hdr(skb), user, vif);
	if (qp) {
		int ret;

		spin_lock(&qp->q.lock);
		ret = ip_frag_queue(qp, skb);
		spin_unlock(&qp->q.lock);
		ipq_put(qp);
		return ret;
	}
	__IP_INC_STATS(net, IPSTATS_MIB_REASMFAILS);
	kfree_skb(skb);
	return -ENOMEM;
}
EXPORT_SYMBOL(ip_defrag);

struct sk_buff *ip_check_defrag(struct net *net, struct sk_buff *skb, u32 user)
{
	struct iphdr iph;
	int netoff;
	u32 len;

	if (skb->protocol != __builtin_bswap16(ETH_P_IP))
		return skb;
	netoff = skb_network_offset(skb);
	if (skb_copy_bits(skb, netoff, &iph, sizeof(iph)) < 0)
		return skb;
	if (iph.ihl < 5 || iph.version != 4)
		return skb;
	len = __builtin_bswap16(iph.tot_len);
	if (skb->len < (unsigned int)netoff + len || len < (iph.ihl * 4U))
		return skb;
	if (ip_is_fragment(&iph)) {
		skb = skb_share_check(skb, GFP_ATOMIC);
		if (skb) {
			if (!pskb_may_pull(skb, (unsigned int)netoff + iph.ihl * 4U))
				return skb;
			if (pskb_trim_rcsum(skb, (unsigned int)netoff + len))
				return skb;
			memset(IPCB(skb), 0, sizeof(struct inet_skb_parm));
			if (ip_defrag(net, skb, user))
				return nullptr;
			skb_clear_hash(skb);
		}
	}
	return skb;
}
EXPORT_SYMBOL(ip_check_defrag);

int ip_frag_mem(struct net *net)
{
	return frag_mem_limit(&net->ipv4.frags);
}

namespace {

int ipv4_frags_init_net(struct net *net)
{
	/* Above the high threshold no new datagram is started; eviction frees down to the low one. */
	net->ipv4.frags.high_thresh = 4 * 1024 * 1024;
	net->ipv4.frags.low_thresh = 3 * 1024 * 1024;
	net->ipv4.frags.timeout = 30 * HZ;
	net->ipv4.frags.max_dist = 64;
	atomic_set(&net->ipv4.frags.mem, 0);
	return ip4_frags_ns_ctl_register(net);
}

void ipv4_frags_exit_net(struct net *net)
{
	ip4_frags_ns_ctl_unregister(net);
	inet_frags_exit_net(&net->ipv4.frags, &ip4_frags);
}

constinit struct pernet_operations ip4_frags_ops = {
	.init = ipv4_frags_init_net,
	.exit = ipv4_frags_exit_net,
};

} // namespace

void __init ipfrag_init(void)
{
	if (!register_net_sysctl(&init_net, "net/ipv4", ip4_frags_ctl_table))
		pr_err("IPv4: cannot register the reassembly settings\n");
	ip4_frags.hashfn = ip4_hashfn;
	ip4_frags.constructor = ip4_frag_init;
	ip4_frags.destructor = ip4_frag_free;
	ip4_frags.qsize = sizeof(struct ipq);
	ip4_frags.match = ip4_frag_match;
	ip4_frags.frag_expire = ip_expire;
	ip4_frags.frags_cache_name = "ip4-frags";
	if (inet_frags_init(&ip4_frags))
		panic("IP: failed to allocate ip4_frags cache\n");
	register_pernet_subsys(&ip4_frags_ops);
}
