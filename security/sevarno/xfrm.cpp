/*
 * Labelled IPsec: IPsec policies and associations may carry a security
 * context. A flow uses a labelled policy only when its label may match it,
 * and an association only when the association carries the flow's own
 * label; the receiver learns the sender's label from the association that
 * delivered a packet.
 */
#include "include/avc.h"
#include "include/classmap.h"
#include "include/objsec.h"
#include "include/security.h"

#include <net/dst.h>
#include <net/flow.h>
#include <net/route.h>
#include <net/ip6_fib.h>
#include <net/xfrm.h>
#include <uapi/varno/xfrm.h>
#include <varno/atomic.h>
#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/lsm_audit.h>
#include <varno/net_namespace.h>
#include <varno/rtnetlink.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

/* Context records of this module: other domains or algorithms are not ours to judge. */
constexpr u8 SEV_XFRM_DOI = 1;
constexpr u8 SEV_XFRM_ALG = 1;
/* A context text this long is refused as if memory had run out. */
constexpr u16 SEV_XFRM_CTX_MAX = 4096;
/* The IP protocols of transformed packets. */
constexpr u8 PROTO_ESP = 50, PROTO_AH = 51, PROTO_COMP = 108;

inline bool sevarno_authorizable_ctx(const struct xfrm_sec_ctx *ctx)
{
	return ctx && ctx->ctx_doi == SEV_XFRM_DOI && ctx->ctx_alg == SEV_XFRM_ALG;
}

inline u32 xfrm_current_sid()
{
	return static_cast<const struct task_security_struct *>(current_cred()->security)->sid;
}

/*
 * A record from a netlink request: the text must name a context of the
 * policy, and the caller must be allowed to put that label on IPsec.
 */
int sevarno_xfrm_alloc_user(struct xfrm_sec_ctx **ctxp, const struct xfrm_user_sec_ctx *uctx, gfp_t gfp)
{
	if (!ctxp || !uctx || uctx->ctx_doi != SEV_XFRM_DOI || uctx->ctx_alg != SEV_XFRM_ALG)
		return -EINVAL;
	u16 str_len = uctx->ctx_len;
	if (str_len >= SEV_XFRM_CTX_MAX)
		return -ENOMEM;
	auto *ctx = static_cast<struct xfrm_sec_ctx *>(kmalloc(sizeof(struct xfrm_sec_ctx) + str_len + 1, gfp));
	if (!ctx)
		return -ENOMEM;
	ctx->ctx_doi = SEV_XFRM_DOI;
	ctx->ctx_alg = SEV_XFRM_ALG;
	ctx->ctx_len = str_len;
	memcpy(ctx->ctx_str, uctx + 1, str_len);
	ctx->ctx_str[str_len] = '\0';
	int rc = security_context_to_sid(ctx->ctx_str, str_len, &ctx->ctx_sid, gfp);
	if (!rc)
		rc = avc_has_perm(xfrm_current_sid(), ctx->ctx_sid, SECCLASS_ASSOCIATION, ASSOCIATION__SETCONTEXT,
				  nullptr);
	if (rc) {
		kfree(ctx);
		return rc;
	}
	*ctxp = ctx;
	atomic_inc(&sevarno_xfrm_refcount);
	return 0;
}

void sevarno_xfrm_free(struct xfrm_sec_ctx *ctx)
{
	if (!ctx)
		return;
	atomic_dec(&sevarno_xfrm_refcount);
	kfree(ctx);
}

/* Removing a label from IPsec takes the same right as setting it. */
int sevarno_xfrm_delete(const struct xfrm_sec_ctx *ctx)
{
	if (!ctx)
		return 0;
	return avc_has_perm(xfrm_current_sid(), ctx->ctx_sid, SECCLASS_ASSOCIATION, ASSOCIATION__SETCONTEXT,
			    nullptr);
}

/* The last label applied wins; with ckall every labelled state must agree. */
int sevarno_xfrm_skb_sid_ingress(const struct sk_buff *skb, u32 *sid, int ckall)
{
	u32 sid_session = SECSID_NULL;
	const struct sec_path *sp = skb->sp;
	if (sp) {
		for (int i = sp->len - 1; i >= 0; i--) {
			const struct xfrm_state *x = sp->xvec[i];
			if (!x || !sevarno_authorizable_ctx(x->security))
				continue;
			if (sid_session == SECSID_NULL) {
				sid_session = x->security->ctx_sid;
				if (!ckall)
					break;
			} else if (sid_session != x->security->ctx_sid) {
				*sid = SECSID_NULL;
				return -EINVAL;
			}
		}
	}
	*sid = sid_session;
	return 0;
}

/* The label the packet's route will put on it, if its route applies a labelled association. */
u32 sevarno_xfrm_route_sid(const struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);
	if (!dst)
		return SECSID_NULL;
	const struct xfrm_state *x = dst_xfrm(dst);
	return x && sevarno_authorizable_ctx(x->security) ? x->security->ctx_sid : SECSID_NULL;
}

/* Does any entry of the packet's bundle apply a labelled association? */
bool sevarno_xfrm_route_labelled(const struct sk_buff *skb)
{
	for (struct dst_entry *d = skb_dst(skb); d;) {
		const struct xfrm_state *x = dst_xfrm(d);
		if (!x)
			break;
		if (sevarno_authorizable_ctx(x->security))
			return true;
		d = xfrm_dst_of(d)->route;
	}
	return false;
}

} // namespace

extern "C" {

/* Labelled IPsec records alive: peer labelling of packets is on while any exists. */
constinit atomic_t sevarno_xfrm_refcount = ATOMIC_INIT(0);

/*
 * Bundles and routes cached under the old labels must not be reused after
 * a load or a boolean change: every namespace's IPsec and route
 * generations move on, so each flow is looked up again.
 */
void sevarno_xfrm_notify_policyload(void)
{
	struct net *net;
	rtnl_lock();
	for_each_net(net) {
		atomic_inc(&net_xfrm(net)->flow_cache_genid);
		rt_cache_flush(net);
		fib6_flush_trees(net);
	}
	rtnl_unlock();
}

int sevarno_xfrm_policy_alloc(struct xfrm_sec_ctx **ctxp, struct xfrm_user_sec_ctx *uctx, gfp_t gfp)
{
	return sevarno_xfrm_alloc_user(ctxp, uctx, gfp);
}

/* The copy is terminated like a record made from a request, whatever its source counted. */
int sevarno_xfrm_policy_clone(struct xfrm_sec_ctx *old_ctx, struct xfrm_sec_ctx **new_ctxp)
{
	if (!old_ctx)
		return 0;
	auto *new_ctx = static_cast<struct xfrm_sec_ctx *>(kmalloc(sizeof(*old_ctx) + old_ctx->ctx_len + 1, GFP_ATOMIC));
	if (!new_ctx)
		return -ENOMEM;
	memcpy(new_ctx, old_ctx, sizeof(*old_ctx) + old_ctx->ctx_len);
	new_ctx->ctx_str[new_ctx->ctx_len] = '\0';
	atomic_inc(&sevarno_xfrm_refcount);
	*new_ctxp = new_ctx;
	return 0;
}

void sevarno_xfrm_policy_free(struct xfrm_sec_ctx *ctx)
{
	sevarno_xfrm_free(ctx);
}

int sevarno_xfrm_policy_delete(struct xfrm_sec_ctx *ctx)
{
	return sevarno_xfrm_delete(ctx);
}

int sevarno_xfrm_state_alloc(struct xfrm_state *x, struct xfrm_user_sec_ctx *uctx)
{
	return sevarno_xfrm_alloc_user(&x->security, uctx, GFP_KERNEL);
}

/*
 * A larval association made for a flow under a labelled policy carries the
 * flow's label, so that the daemons negotiate an association for it.
 */
int sevarno_xfrm_state_alloc_acquire(struct xfrm_state *x, struct xfrm_sec_ctx *polsec, u32 secid)
{
	if (!polsec)
		return 0;
	if (secid == SECSID_NULL)
		return -EINVAL;
	char *ctx_str;
	u32 str_len;
	int rc = security_sid_to_context(secid, &ctx_str, &str_len);
	if (rc)
		return rc;
	auto *ctx = static_cast<struct xfrm_sec_ctx *>(kmalloc(sizeof(struct xfrm_sec_ctx) + str_len, GFP_ATOMIC));
	if (!ctx) {
		kfree(ctx_str);
		return -ENOMEM;
	}
	ctx->ctx_doi = SEV_XFRM_DOI;
	ctx->ctx_alg = SEV_XFRM_ALG;
	ctx->ctx_sid = secid;
	ctx->ctx_len = (u16)str_len;
	memcpy(ctx->ctx_str, ctx_str, str_len);
	kfree(ctx_str);
	x->security = ctx;
	atomic_inc(&sevarno_xfrm_refcount);
	return 0;
}

void sevarno_xfrm_state_free(struct xfrm_state *x)
{
	sevarno_xfrm_free(x->security);
}

int sevarno_xfrm_state_delete(struct xfrm_state *x)
{
	return sevarno_xfrm_delete(x->security);
}

/* A refusal means "this policy is not for this flow": the search goes on (-ESRCH). */
int sevarno_xfrm_policy_lookup(struct xfrm_sec_ctx *ctx, u32 fl_secid, u8)
{
	if (!ctx)
		return 0;
	if (!sevarno_authorizable_ctx(ctx))
		return -EINVAL;
	int rc = avc_has_perm(fl_secid, ctx->ctx_sid, SECCLASS_ASSOCIATION, ASSOCIATION__POLMATCH, nullptr);
	return rc == -EACCES ? -ESRCH : rc;
}

/* An association serves a flow only when it carries the flow's own label. */
int sevarno_xfrm_state_pol_flow_match(struct xfrm_state *x, struct xfrm_policy *xp, const struct flowi *fl)
{
	if (!xp->security)
		return x->security ? 0 : 1;
	if (!x->security || !sevarno_authorizable_ctx(x->security))
		return 0;
	u32 flow_sid = fl->u.__fl_common.flowic_secid;
	if (flow_sid != x->security->ctx_sid)
		return 0;
	return avc_has_perm(flow_sid, x->security->ctx_sid, SECCLASS_ASSOCIATION, ASSOCIATION__SENDTO, nullptr) ? 0 : 1;
}

int sevarno_xfrm_decode_session(struct sk_buff *skb, u32 *sid, int ckall)
{
	if (!skb) {
		*sid = SECSID_NULL;
		return 0;
	}
	return sevarno_xfrm_skb_sid_ingress(skb, sid, ckall);
}

/* A packet not yet transformed takes the label its route's association will give it. */
int sevarno_xfrm_skb_sid(struct sk_buff *skb, u32 *sid)
{
	int rc = sevarno_xfrm_skb_sid_ingress(skb, sid, 0);
	if (rc == 0 && *sid == SECSID_NULL)
		*sid = sevarno_xfrm_route_sid(skb);
	return rc;
}

/* The peer of a received packet is the first labelled state it came through, else unlabeled. */
int sevarno_xfrm_sock_rcv_skb(u32 sk_sid, struct sk_buff *skb, struct common_audit_data *ad)
{
	u32 peer_sid = SECINITSID_UNLABELED;
	const struct sec_path *sp = skb->sp;
	if (sp) {
		for (int i = 0; i < sp->len; i++) {
			const struct xfrm_state *x = sp->xvec[i];
			if (x && sevarno_authorizable_ctx(x->security)) {
				peer_sid = x->security->ctx_sid;
				break;
			}
		}
	}
	return avc_has_perm(sk_sid, peer_sid, SECCLASS_ASSOCIATION, ASSOCIATION__RECVFROM, ad);
}

/*
 * Unprotected traffic: a process may send it only when the policy lets it
 * send to "unlabeled". IPsec packets were checked before their
 * transformation, and a packet whose bundle labels it leaves protected.
 */
int sevarno_xfrm_postroute_last(u32 sk_sid, struct sk_buff *skb, struct common_audit_data *ad, u8 proto)
{
	if (proto == PROTO_ESP || proto == PROTO_AH || proto == PROTO_COMP)
		return 0;
	if (sevarno_xfrm_route_labelled(skb))
		return 0;
	return avc_has_perm(sk_sid, SECINITSID_UNLABELED, SECCLASS_ASSOCIATION, ASSOCIATION__SENDTO, ad);
}

} // extern "C"
