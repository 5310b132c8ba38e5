/*
 * The output loop of a packet routed to an IPsec bundle: every bundle entry
 * down to the next tunnel boundary applies its association's mode and
 * type, counts the association's lifetime and numbers the packet; then the
 * packet moves on to the next entry's route.
 */
#include "xfrm_internal.h"
#include <net/ip.h>
#include <net/ipv6.h>
#include <varno/netdevice.h>
#include <varno/netfilter.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/export.h>

namespace {

int make_room(struct dst_entry *dst, struct sk_buff *skb)
{
	struct xfrm_dst *xdst = xfrm_dst_of(dst);
	int nhead = (int)xdst->header_len + (int)(((dst->dev->hard_header_len + dst->dev->needed_headroom) & ~15U) + 16) - (int)skb_headroom(skb);
	int ntail = skb_is_nonlinear(skb) ? 0 : (int)dst->dev->needed_tailroom - (int)skb_tailroom(skb);

	if (nhead <= 0) {
		if (ntail <= 0)
			return 0;
		nhead = 0;
	} else if (ntail < 0) {
		ntail = 0;
	}
	return pskb_expand_head(skb, nhead, ntail, GFP_ATOMIC);
}

int output_one(struct sk_buff *skb, int err)
{
	struct dst_entry *dst = skb_dst(skb);
	struct xfrm_state *x = dst_xfrm(dst);

	if (err <= 0)
		goto resume;
	do {
		err = make_room(dst, skb);
		if (err)
			goto error_nolock;
		err = x->outer_mode->output(x, skb);
		if (err)
			goto error_nolock;
		spin_lock_bh(&x->lock);
		if (x->km.state != XFRM_STATE_VALID) {
			err = -EINVAL;
			goto error;
		}
		err = xfrm_state_check_expire(x);
		if (err)
			goto error;
		err = x->repl->overflow(x, skb);
		if (err)
			goto error;
		x->curlft.bytes += skb->len;
		x->curlft.packets++;
		spin_unlock_bh(&x->lock);
		skb_dst_force(skb);
		skb->encapsulation = 0;
		err = x->type->output(x, skb);
		if (err == -EINPROGRESS)
			return err;
	resume:
		if (err)
			goto error_nolock;
		{
			struct dst_entry *next = xfrm_dst_of(dst)->route;

			if (!next) {
				err = -EHOSTUNREACH;
				goto error_nolock;
			}
			dst_hold(next);
			skb_dst_drop(skb);
			skb_dst_set(skb, next);
			dst = next;
		}
		x = dst_xfrm(dst);
	} while (x && !(x->outer_mode->flags & XFRM_MODE_FLAG_TUNNEL));
	return 0;
error:
	spin_unlock_bh(&x->lock);
error_nolock:
	kfree_skb(skb);
	return err;
}

} // namespace

extern "C" {

int xfrm_output_resume(struct sk_buff *skb, int err)
{
	struct net *net = xfrm_skb_net(skb, skb->sk);

	while (likely((err = output_one(skb, err)) == 0)) {
		struct dst_entry *dst = skb_dst(skb);

		bool v6 = dst->ops->family == 10;

		/* The next route's family runs its local-output hooks (a bundle's inner layers have none of their own). */
		if (dst->ops->local_out)
			err = dst->ops->local_out(net, skb->sk, skb);
		else if (v6)
			err = __ip6_local_out(net, skb->sk, skb);
		else
			err = dst->ops->family == 2 ? __ip_local_out(net, skb->sk, skb) : -EAFNOSUPPORT;
		if (unlikely(err != 1))
			return err;
		if (!dst_xfrm(skb_dst(skb)))
			return dst_output(net, skb->sk, skb);
		err = nf_hook(v6 ? NFPROTO_IPV6 : NFPROTO_IPV4, NF_INET_POST_ROUTING, net, skb->sk, skb, nullptr,
			      skb_dst(skb)->dev, xfrm_output2);
		if (unlikely(err != 1))
			return err;
	}
	if (err == -EINPROGRESS)
		err = 0;
	return err;
}
EXPORT_SYMBOL(xfrm_output_resume);

int xfrm_output2(struct net *, struct sock *, struct sk_buff *skb)
{
	return xfrm_output_resume(skb, 1);
}

int xfrm_output(struct sock *, struct sk_buff *skb)
{
	if (skb_is_gso(skb)) {
		/* No device below a transform sees the packet: each segment is transformed on its own. */
		struct sk_buff *segs = skb_gso_segment(skb, 0);

		kfree_skb(skb);
		if (IS_ERR(segs))
			return (int)PTR_ERR(segs);
		if (!segs)
			return -EINVAL;
		do {
			struct sk_buff *nskb = segs->next;

			segs->next = nullptr;
			const int err = xfrm_output2(nullptr, nullptr, segs);

			if (unlikely(err)) {
				kfree_skb_list(nskb);
				return err;
			}
			segs = nskb;
		} while (segs);
		return 0;
	}
	/* What the device was to sum is summed now: the transform hides it from any device. */
	if (skb->ip_summed == CHECKSUM_PARTIAL) {
		const int err = skb_checksum_help(skb);

		if (err) {
			kfree_skb(skb);
			return err;
		}
	}
	return xfrm_output2(nullptr, nullptr, skb);
}
EXPORT_SYMBOL(xfrm_output);

int xfrm_inner_extract_output(struct xfrm_state *x, struct sk_buff *skb)
{
	struct xfrm_mode *inner_mode = x->inner_mode;

	if (x->sel.family == 0) {
		unsigned short f = skb_dst(skb)->ops->family;
		inner_mode = f == x->props.family ? x->inner_mode : x->inner_mode_iaf;
	}
	if (!inner_mode)
		return -EAFNOSUPPORT;
	return inner_mode->afinfo->extract_output(x, skb);
}
EXPORT_SYMBOL(xfrm_inner_extract_output);

void xfrm_local_error(struct sk_buff *skb, int mtu)
{
	unsigned int family;

	if (skb->protocol == __builtin_bswap16(0x0800))
		family = 2;
	else if (skb->protocol == __builtin_bswap16(0x86DD))
		family = 10;
	else
		return;
	struct xfrm_state_afinfo *afinfo = xfrm_state_get_afinfo(family);
	if (!afinfo)
		return;
	if (afinfo->local_error)
		afinfo->local_error(skb, (u32)mtu);
	xfrm_state_put_afinfo(afinfo);
}
EXPORT_SYMBOL(xfrm_local_error);

} // extern "C"
