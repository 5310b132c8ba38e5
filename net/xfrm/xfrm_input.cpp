/*
 * The input loop of received IPsec packets: for each IPsec header, the
 * association found by SPI is checked (state, replay window, lifetime),
 * its type removes the protection, its mode the encapsulation, and the
 * association joins the packet's security path; then the family finishes
 * a transport-mode packet or re-injects a decapsulated one.
 */
#include "xfrm_internal.h"
#include <net/ip.h>
#include <varno/netdevice.h>
#include <varno/slab.h>
#include <varno/skbuff_free.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/string.h>

namespace {

struct kmem_cache *secpath_cachep;

/* The entry view of the control buffer (after the family's input parameters and the tunnel pointer). */
struct xfrm_spi_skb_cb {
	struct xfrm_tunnel_skb_cb header;
	unsigned int daddroff;
	unsigned int family;
};
#define XFRM_SPI_SKB_CB(skb) (reinterpret_cast<struct xfrm_spi_skb_cb *>((skb)->cb))

static_assert(sizeof(struct inet_skb_parm) <= 24, "the family's input parameters come first");

/* The families' input records, read under RCU. */
struct xfrm_input_afinfo *input_afinfo_table[43];
DEFINE_SPINLOCK(xfrm_input_afinfo_lock);

int xfrm_rcv_cb(struct sk_buff *skb, unsigned int family, u8 protocol, int err)
{
	int ret;

	if (family >= 43)
		return -EAFNOSUPPORT;
	rcu_read_lock();
	struct xfrm_input_afinfo *afinfo = rcu_dereference(input_afinfo_table[family]);

	ret = afinfo ? afinfo->callback(skb, protocol, err) : -EAFNOSUPPORT;
	rcu_read_unlock();
	return ret;
}

} // namespace

int xfrm_input_register_afinfo(struct xfrm_input_afinfo *afinfo)
{
	int err = 0;

	if (unlikely(!afinfo))
		return -EINVAL;
	if (unlikely(afinfo->family >= 43))
		return -EAFNOSUPPORT;
	spin_lock_bh(&xfrm_input_afinfo_lock);
	if (unlikely(input_afinfo_table[afinfo->family]))
		err = -EEXIST;
	else
		rcu_assign_pointer(input_afinfo_table[afinfo->family], afinfo);
	spin_unlock_bh(&xfrm_input_afinfo_lock);
	return err;
}
EXPORT_SYMBOL(xfrm_input_register_afinfo);

int xfrm_input_unregister_afinfo(struct xfrm_input_afinfo *afinfo)
{
	int err = 0;

	if (unlikely(!afinfo))
		return -EINVAL;
	if (unlikely(afinfo->family >= 43))
		return -EAFNOSUPPORT;
	spin_lock_bh(&xfrm_input_afinfo_lock);
	if (likely(input_afinfo_table[afinfo->family])) {
		if (unlikely(input_afinfo_table[afinfo->family] != afinfo))
			err = -EINVAL;
		else
			RCU_INIT_POINTER(input_afinfo_table[afinfo->family], nullptr);
	}
	spin_unlock_bh(&xfrm_input_afinfo_lock);
	synchronize_rcu();
	return err;
}
EXPORT_SYMBOL(xfrm_input_unregister_afinfo);

void xfrm_input_set_entry(struct sk_buff *skb, unsigned int family, unsigned int daddroff)
{
	XFRM_SPI_SKB_CB(skb)->header.tunnel = nullptr;
	XFRM_SPI_SKB_CB(skb)->family = family;
	XFRM_SPI_SKB_CB(skb)->daddroff = daddroff;
}

extern "C" {

struct sec_path *secpath_dup(struct sec_path *src)
{
	auto *sp = static_cast<struct sec_path *>(kmem_cache_alloc(secpath_cachep, GFP_ATOMIC));

	if (!sp)
		return nullptr;
	sp->len = 0;
	if (src) {
		memcpy(sp, src, sizeof(*sp));
		for (int i = 0; i < sp->len; i++)
			xfrm_state_hold(sp->xvec[i]);
	}
	atomic_set(&sp->refcnt, 1);
	return sp;
}
EXPORT_SYMBOL(secpath_dup);

void __secpath_destroy(struct sec_path *sp)
{
	for (int i = 0; i < sp->len; i++)
		xfrm_state_put(sp->xvec[i]);
	kmem_cache_free(secpath_cachep, sp);
}
EXPORT_SYMBOL(__secpath_destroy);

int xfrm_parse_spi(struct sk_buff *skb, u8 nexthdr, __be32 *spi, __be32 *seq)
{
	int offset, offset_seq, hlen;

	switch (nexthdr) {
	case 51:
		hlen = 12;
		offset = 4;
		offset_seq = 8;
		break;
	case 50:
		hlen = 8;
		offset = 0;
		offset_seq = 4;
		break;
	case 108:
		if (!pskb_may_pull(skb, 4))
			return -EINVAL;
		*spi = __builtin_bswap32(__builtin_bswap16(*reinterpret_cast<__be16 *>(skb_transport_header(skb) + 2)));
		*seq = 0;
		return 0;
	default:
		return 1;
	}
	if (!pskb_may_pull(skb, (unsigned)hlen))
		return -EINVAL;
	memcpy(spi, skb_transport_header(skb) + offset, 4);
	memcpy(seq, skb_transport_header(skb) + offset_seq, 4);
	return 0;
}
EXPORT_SYMBOL(xfrm_parse_spi);

int xfrm_prepare_input(struct xfrm_state *x, struct sk_buff *skb)
{
	struct xfrm_mode *inner_mode = x->inner_mode;
	int err = x->outer_mode->afinfo->extract_input(x, skb);

	if (err)
		return err;
	if (x->sel.family == 0) {
		u8 p = XFRM_MODE_SKB_CB(skb)->protocol;
		inner_mode = (p == 4 && x->props.family == 2) || (p == 41 && x->props.family == 10)
				     ? x->inner_mode
				     : x->inner_mode_iaf;
		if (!inner_mode)
			return -EAFNOSUPPORT;
	}
	skb->protocol = inner_mode->afinfo->eth_proto;
	return inner_mode->input2(x, skb);
}
EXPORT_SYMBOL(xfrm_prepare_input);

int xfrm_input(struct sk_buff *skb, int nexthdr, __be32 spi, int encap_type)
{
	struct net *net = dev_net(skb->dev);
	struct xfrm_state *x = nullptr;
	struct xfrm_mode *inner_mode;
	u32 mark = skb->mark;
	unsigned int family = 0;
	__be32 seq = 0;
	xfrm_address_t *daddr;
	bool decaps = false, async = false;
	int err;

	if (encap_type < 0) {
		async = true;
		x = skb->sp->xvec[skb->sp->len - 1];
		seq = XFRM_SKB_CB(skb)->seq.input.low;
		family = x->outer_mode->afinfo->family;
		goto resume;
	}
	daddr = reinterpret_cast<xfrm_address_t *>(skb_network_header(skb) + XFRM_SPI_SKB_CB(skb)->daddroff);
	family = XFRM_SPI_SKB_CB(skb)->family;
	if ((family == 2 || family == 10) && XFRM_SPI_SKB_CB(skb)->header.tunnel)
		goto drop; /* no tunnel device hands packets here in this system */
	if (!skb->sp || atomic_read(&skb->sp->refcnt) != 1) {
		struct sec_path *sp = secpath_dup(skb->sp);
		if (!sp)
			goto drop;
		secpath_put(skb->sp);
		skb->sp = sp;
	}
	if (!spi && xfrm_parse_spi(skb, (u8)nexthdr, &spi, &seq) != 0)
		goto drop;
	do {
		if (skb->sp->len == XFRM_MAX_DEPTH)
			goto drop;
		x = xfrm_state_lookup(net, mark, daddr, spi, (u8)nexthdr, (unsigned short)family);
		if (!x) {
			xfrm_audit_state_notfound(skb, (u16)family, spi, seq);
			goto drop;
		}
		skb->sp->xvec[skb->sp->len++] = x;
		spin_lock(&x->lock);
		/* An association kept for ESP in UDP takes nothing else, and the reverse. */
		if (x->km.state != XFRM_STATE_VALID || (x->encap ? (int)x->encap->encap_type : 0) != encap_type ||
		    x->repl->check(x, skb, seq) ||
		    xfrm_state_check_expire(x)) {
			spin_unlock(&x->lock);
			goto drop;
		}
		/*
		 * The high half of an extended number is taken from the window
		 * the check saw: read after the lock is let go, another CPU's
		 * advance could move the window under it and tear the value.
		 */
		XFRM_SKB_CB(skb)->seq.input.low = seq;
		XFRM_SKB_CB(skb)->seq.input.hi = __builtin_bswap32(xfrm_replay_seqhi(x, seq));
		spin_unlock(&x->lock);
		skb_dst_force(skb);
		dev_hold(skb->dev);
		nexthdr = x->type->input(x, skb);
		if (nexthdr == -EINPROGRESS)
			return 0;
	resume:
		dev_put(skb->dev);
		spin_lock(&x->lock);
		if (nexthdr <= 0) {
			if (nexthdr == -EBADMSG) {
				xfrm_audit_state_icvfail(x, skb, x->type->proto);
				x->stats.integrity_failed++;
			}
			spin_unlock(&x->lock);
			goto drop;
		}
		encap_type = 0;
		/*
		 * The lock was let go while the type worked, on this CPU or
		 * elsewhere, and other packets of x may have moved the window
		 * since the check: test the number again against the window it
		 * is now recorded in (a copy may have got through meanwhile, or
		 * the window left the number behind).
		 */
		if (x->repl->recheck(x, skb, seq)) {
			spin_unlock(&x->lock);
			goto drop;
		}
		x->repl->advance(x, seq);
		x->curlft.bytes += skb->len;
		x->curlft.packets++;
		spin_unlock(&x->lock);
		XFRM_MODE_SKB_CB(skb)->protocol = (u8)nexthdr;
		inner_mode = x->inner_mode;
		if (x->sel.family == 0) {
			inner_mode = (nexthdr == 4 && x->props.family == 2) || (nexthdr == 41 && x->props.family == 10)
					     ? x->inner_mode
					     : x->inner_mode_iaf;
			if (!inner_mode)
				goto drop;
		}
		if (inner_mode->input(x, skb))
			goto drop;
		if (x->outer_mode->flags & XFRM_MODE_FLAG_TUNNEL) {
			decaps = true;
			break;
		}
		daddr = &x->id.daddr;
		family = x->outer_mode->afinfo->family;
		err = xfrm_parse_spi(skb, (u8)nexthdr, &spi, &seq);
		if (err < 0)
			goto drop;
		async = false;
	} while (!err);
	if (xfrm_rcv_cb(skb, family, x->type->proto, 0))
		goto drop;
	/* What connection tracking and bridge filtering learned of the outer packet is not the inner one's. */
	if (unlikely(skb->nfct || skb->nf_bridge))
		skb_drop_netfilter_state(skb);
	if (decaps) {
		skb_dst_drop(skb);
		netif_rx(skb);
		return 0;
	}
	return x->inner_mode->afinfo->transport_finish(skb, async);
drop:
	xfrm_rcv_cb(skb, family, x && x->type ? x->type->proto : (u8)nexthdr, -1);
	kfree_skb(skb);
	return 0;
}
EXPORT_SYMBOL(xfrm_input);

int xfrm_input_resume(struct sk_buff *skb, int nexthdr)
{
	return xfrm_input(skb, nexthdr, 0, -1);
}
EXPORT_SYMBOL(xfrm_input_resume);

} // extern "C"

void xfrm_input_init(void)
{
	secpath_cachep = kmem_cache_create("secpath_cache", sizeof(struct sec_path), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
					   nullptr);
}
