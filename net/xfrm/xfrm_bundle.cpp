/*
 * Outbound route resolution: a route looked up for a flow that an outbound
 * policy covers is replaced by a bundle (one route entry per association,
 * each handing the packet to the next, the ordinary route last), by an
 * error when the policy blocks, or by a discarding route while the
 * associations do not exist yet.
 */
#include "xfrm_internal.h"
#include <net/ip.h>
#include <varno/netdevice.h>
#include <varno/slab.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/timekeeping.h>
#include <varno/export.h>

namespace {


u64 now_seconds()
{
	return (u64)ktime_get_real_seconds();
}

/* The policies for the flow: a sub policy brings the main one along. */
int xfrm_expand_policies(const struct flowi *fl, unsigned short family, struct xfrm_policy **pols, int *num_pols,
		    int *num_xfrms)
{
	*num_pols = 0;
	*num_xfrms = 0;
	if (!pols[0])
		return 0;
	if (IS_ERR(pols[0]))
		return (int)PTR_ERR(pols[0]);
	*num_pols = 1;
	*num_xfrms = pols[0]->xfrm_nr;
	if (pols[0]->action == XFRM_POLICY_ALLOW && pols[0]->type != XFRM_POLICY_TYPE_MAIN) {
		pols[1] = xfrm_policy_lookup_main_flow(pols[0]->xp_net, fl, family, XFRM_POLICY_OUT);
		if (IS_ERR(pols[1])) {
			int err = (int)PTR_ERR(pols[1]);
			xfrm_pol_put(pols[0]);
			pols[0] = pols[1] = nullptr;
			*num_pols = 0;
			return err;
		}
		if (pols[1]) {
			(*num_pols)++;
			*num_xfrms += pols[1]->xfrm_nr;
		}
	}
	for (int i = 0; i < *num_pols; i++) {
		if (pols[i]->action != XFRM_POLICY_ALLOW) {
			*num_xfrms = -1;
			break;
		}
	}
	return 0;
}

int tmpl_resolve_one(struct xfrm_policy *policy, const struct flowi *fl, struct xfrm_state **xfrm,
		     unsigned short family)
{
	const struct xfrm_policy_afinfo *afinfo;
	xfrm_address_t daddr, saddr, tmp;
	int nx = 0, error = 0;

	xfrm_flow_addrs(fl, family, &daddr, &saddr);
	for (int i = 0; i < policy->xfrm_nr; i++) {
		const struct xfrm_tmpl *tmpl = &policy->xfrm_vec[i];
		const xfrm_address_t *remote = &daddr, *local = &saddr;

		if (tmpl->mode == XFRM_MODE_TUNNEL || tmpl->mode == XFRM_MODE_BEET) {
			remote = &tmpl->id.daddr;
			local = &tmpl->saddr;
			if (xfrm_addr_any(local, tmpl->encap_family)) {
				afinfo = xfrm_policy_get_afinfo(tmpl->encap_family);
				error = afinfo ? afinfo->get_saddr(policy->xp_net, fl->u.ip4.flowi4_oif, &tmp,
								   const_cast<xfrm_address_t *>(remote))
					       : -EINVAL;
				if (error)
					goto fail;
				local = &tmp;
			}
		}
		struct xfrm_state *x = xfrm_state_find(remote, local, fl, tmpl, policy, &error, family);
		if (x && x->km.state == XFRM_STATE_VALID) {
			xfrm[nx++] = x;
			daddr = *remote;
			saddr = *local;
			continue;
		}
		if (x) {
			error = x->km.state == XFRM_STATE_ERROR ? -EINVAL : -EAGAIN;
			xfrm_state_put(x);
		} else if (error == -ESRCH) {
			error = -EAGAIN;
		}
		if (!tmpl->optional)
			goto fail;
	}
	return nx;
fail:
	for (nx--; nx >= 0; nx--)
		xfrm_state_put(xfrm[nx]);
	return error;
}

int xfrm_tmpl_resolve(struct xfrm_policy **pols, int npols, const struct flowi *fl, struct xfrm_state **xfrm,
		 unsigned short family)
{
	struct xfrm_state *found[XFRM_MAX_DEPTH];
	/* Two policies' associations are gathered apart, then put in the family's outbound order. */
	struct xfrm_state **tpp = npols > 1 ? found : xfrm;
	int cnx = 0, error;

	for (int i = 0; i < npols; i++) {
		if (cnx + pols[i]->xfrm_nr >= XFRM_MAX_DEPTH) {
			error = -ENOBUFS;
			goto fail;
		}
		int ret = tmpl_resolve_one(pols[i], fl, &tpp[cnx], family);
		if (ret < 0) {
			error = ret;
			goto fail;
		}
		cnx += ret;
	}
	if (npols > 1) {
		/* A family without an order of its own keeps the order found. */
		memcpy(xfrm, found, sizeof(*xfrm) * (size_t)cnx);
		xfrm_state_sort(xfrm, found, cnx, family);
	}
	return cnx;
fail:
	for (cnx--; cnx >= 0; cnx--)
		xfrm_state_put(tpp[cnx]);
	return error;
}

/*
 * The bundle's owner (the flow cache, or the maker of one that failed) lets
 * go of it with its reference. A socket's bundle is no-cache and goes with
 * its last release; any other is freed now when nobody else holds it, else
 * by the collector once its last holder lets go.
 */
void free_bundle(struct xfrm_dst *first)
{
	struct dst_entry *dst = &first->u.dst;
	const bool nocache = READ_ONCE(dst->flags) & DST_NOCACHE;

	dst_release(dst);
	if (!nocache)
		dst_free(dst);
}

/* A bundle or placeholder built for policies of which one is dead now. */
bool bundle_policies_dead(const struct xfrm_dst *xdst)
{
	for (int i = 0; i < xdst->num_pols; i++)
		if (READ_ONCE(xdst->pols[i]->walk.dead))
			return true;
	return false;
}

/* What the flow cache passes through to the resolver. */
struct xfrm_flo {
	struct dst_entry *dst_orig;
	u8 flags;
};

/* The namespace's own copy of the family's bundle route operations. */
struct dst_ops *xfrm_dst_ops_of(struct net *net, unsigned short family)
{
	struct dst_ops *ops = nullptr;

	if (family == AF_INET)
		ops = &net_xfrm(net)->xfrm4_dst_ops;
	else if (family == AF_INET6)
		ops = &net_xfrm(net)->xfrm6_dst_ops;
	return ops && ops->kmem_cachep ? ops : nullptr;
}

/* A bundle entry on dev with one reference, zeroed past the route entry; NULL with *errp set. */
struct xfrm_dst *xfrm_alloc_dst(struct net *net, unsigned short family, struct net_device *dev,
				int obsolete, unsigned short flags, int *errp)
{
	struct dst_ops *ops = xfrm_dst_ops_of(net, family);

	if (!ops || !xfrm_policy_get_afinfo(family)) {
		*errp = -EINVAL;
		return nullptr;
	}
	auto *xdst = static_cast<struct xfrm_dst *>(dst_alloc(ops, dev, 1, obsolete, flags));
	if (!xdst) {
		*errp = -ENOBUFS;
		return nullptr;
	}
	memset(reinterpret_cast<char *>(xdst) + sizeof(struct dst_entry), 0,
	       sizeof(*xdst) - sizeof(struct dst_entry));
	xdst->flo.ops = &xfrm_bundle_fc_ops;
	return xdst;
}

/* An entry reads as the route below it: hop limit, features and the route's other metrics go with it. */
void copy_metrics(struct dst_entry *to, const struct dst_entry *from)
{
	const u32 *src = dst_metrics_ptr(from);

	if (src == dst_default_metrics.metrics || !to->ops->cow_metrics)
		return;
	u32 *m = to->ops->cow_metrics(to, to->_metrics);
	if (m)
		memcpy(m, src, sizeof(u32) * RTAX_MAX);
}

/* One entry per association; the ordinary route dst ends the chain. */
struct xfrm_dst *create_bundle(struct net *net, struct xfrm_policy **pols, int npols, struct xfrm_state **xfrm,
			       int nx, const struct flowi *fl, struct dst_entry *dst, int *errp)
{
	const struct xfrm_policy_afinfo *afinfo = xfrm_policy_get_afinfo(dst->ops->family);
	struct xfrm_dst *first = nullptr, *prev = nullptr;
	struct dst_entry *route = dst;
	/* Per entry: the family of the packets it takes and the ordinary route they would take. */
	unsigned short entry_family[XFRM_MAX_DEPTH];
	struct dst_entry *over[XFRM_MAX_DEPTH] = {};
	struct net_device *final_dev;
	u32 header_len = 0, trailer_len = 0;
	int i = 0, err = -EINVAL, tos;
	xfrm_address_t daddr, saddr;

	if (!afinfo)
		goto fail;
	xfrm_flow_addrs(fl, dst->ops->family, &daddr, &saddr);
	/* A tunnel's outer route is chosen with the flow's TOS, as the inner one was. */
	tos = afinfo->get_tos ? afinfo->get_tos(fl) : 0;
	if (tos < 0) {
		err = tos;
		goto fail;
	}
	dst_hold(route);
	for (unsigned short family = dst->ops->family; i < nx; i++) {
		struct xfrm_state *x = xfrm[i];
		struct dst_entry *next_route = route;
		/*
		 * The entry's packets are of the association's inner family: an
		 * association for any family takes its mode for the packets it gets.
		 */
		const struct xfrm_mode *inner_mode = x->inner_mode;
		/*
		 * Past a tunnel of the other family the packets are of that family:
		 * the entry is a route of it, so the packets pass that family's
		 * output hooks on their way to it and are taken apart as such.
		 */
		const unsigned short efamily = family;

		if (x->sel.family == AF_UNSPEC)
			inner_mode = family == x->props.family ? x->inner_mode : x->inner_mode_iaf;
		if (!inner_mode) {
			err = -EAFNOSUPPORT;
			goto fail_route;
		}
		if (x->props.mode != XFRM_MODE_TRANSPORT) {
			family = x->props.family;
			const struct xfrm_policy_afinfo *xa = xfrm_policy_get_afinfo(x->props.family);
			if (!xa) {
				err = -EAFNOSUPPORT;
				goto fail_route;
			}
			next_route = xa->dst_lookup(xfrm_state_net(x), tos, fl->u.ip4.flowi4_oif, &x->props.saddr,
						    &x->id.daddr);
			if (IS_ERR(next_route)) {
				err = (int)PTR_ERR(next_route);
				goto fail_route;
			}
		} else {
			dst_hold(next_route);
		}
		/* Its device comes with its completion, once the final route is known. */
		auto *xdst = xfrm_alloc_dst(net, efamily, nullptr, DST_OBSOLETE_FORCE_CHK,
					    (unsigned short)(DST_HOST | (prev ? DST_NOHASH : 0)), &err);
		if (!xdst) {
			dst_release(next_route);
			goto fail_route;
		}
		entry_family[i] = efamily;
		dst_hold(route);
		over[i] = route;
		copy_metrics(&xdst->u.dst, route);
		xdst->xfrm = x; /* the bundle takes over the resolution's reference */
		xdst->xfrm_genid = x->genid;
		xdst->path = dst;
		xdst->u.dst.input = dst_discard;
		xdst->u.dst.output = inner_mode->afinfo->output;
		xdst->u.dst.lastuse = jiffies;
		header_len += (u32)x->props.header_len;
		trailer_len += (u32)x->props.trailer_len;
		if (prev)
			prev->route = &xdst->u.dst; /* the first one's reference passes to its parent */
		else
			first = xdst;
		prev = xdst;
		dst_release(route);
		route = next_route;
		xfrm[i] = nullptr;
	}
	/*
	 * The last entry hands its packets to the ordinary route (or the
	 * tunnel's route): they leave by that route's device, so every entry
	 * sits on it.
	 */
	prev->route = route;
	final_dev = route->dev;
	route = nullptr;
	if (!final_dev) {
		err = -ENODEV;
		goto fail_bundle;
	}
	if (afinfo->init_path)
		afinfo->init_path(first, dst, 0);
	for (int k = 0; k < nx; k++) {
		struct xfrm_dst *e = k ? xfrm_dst_of(prev->route) : first;
		const struct xfrm_policy_afinfo *ea = xfrm_policy_get_afinfo(entry_family[k]);

		prev = e;
		/* An entry of the other family reads as the route its own packets would take. */
		if (entry_family[k] != dst->ops->family)
			e->path = over[k];
		err = ea ? ea->fill_dst(e, final_dev, fl) : -EAFNOSUPPORT;
		e->path = dst;
		if (err)
			goto fail_bundle;
		e->header_len = header_len;
		e->trailer_len = trailer_len;
		header_len -= (u32)e->xfrm->props.header_len;
		trailer_len -= (u32)e->xfrm->props.trailer_len;
		e->child_mtu_cached = dst_mtu(e->route);
		e->route_mtu_cached = dst_mtu(dst_xfrm(e->route) ? e->path : e->route);
	}
	for (int k = 0; k < nx; k++)
		dst_release(over[k]);
	/* The bundle takes over the caller's policy references. */
	first->num_xfrms = nx;
	first->num_pols = npols;
	for (int p = 0; p < npols; p++)
		first->pols[p] = pols[p];
	first->policy_genid = (u32)atomic_read(&pols[0]->genid);
	return first;
fail_route:
	dst_release(route);
fail_bundle:
	for (int k = 0; k < nx; k++)
		if (over[k])
			dst_release(over[k]);
	for (int k = i; k < nx; k++)
		if (xfrm[k])
			xfrm_state_put(xfrm[k]);
	if (first)
		free_bundle(first);
fail:
	*errp = err;
	return nullptr;
}

/* The bundle for the flow: an entry chain, NULL when nothing applies, or an error. */
/*
 * Built, the bundle owns the policy references; NULL (with *errp 0 when
 * nothing applies, or the error) leaves them with the caller.
 */
struct xfrm_dst *xfrm_resolve_and_create_bundle(struct net *net, struct xfrm_policy **pols, int npols,
						const struct flowi *fl, struct dst_entry *dst_orig, int *errp)
{
	struct xfrm_state *xfrm[XFRM_MAX_DEPTH];
	int nx = xfrm_tmpl_resolve(pols, npols, fl, xfrm, dst_orig->ops->family);

	if (nx <= 0) {
		*errp = nx;
		return nullptr;
	}
	return create_bundle(net, pols, npols, xfrm, nx, fl, dst_orig, errp);
}

void xfrm_pols_put(struct xfrm_policy **pols, int npols)
{
	for (int i = 0; i < npols; i++)
		if (pols[i])
			xfrm_pol_put(pols[i]);
}

/*
 * A bundle with policies and no entries: the flow passes, is blocked, or
 * waits for associations. Waiting with queueing asked for and larval drop
 * off, it holds the flow's packets on the first policy's queue (a
 * queueing bundle over the ordinary route).
 */
struct flow_cache_object *xfrm_dummy_bundle(struct net *net, unsigned short family, struct xfrm_policy **pols,
					    int num_pols, int num_xfrms, const struct flowi *fl,
					    const struct xfrm_flo *xflo)
{
	int err;
	struct dst_entry *dst_orig = xflo->dst_orig;
	bool queue = (xflo->flags & XFRM_LOOKUP_QUEUE) && !net_xfrm(net)->sysctl_larval_drop && num_xfrms > 0;

	if (queue && !dst_orig->dev) {
		xfrm_pols_put(pols, num_pols);
		return static_cast<struct flow_cache_object *>(ERR_PTR(-ENODEV));
	}
	struct xfrm_dst *xdst = queue ? xfrm_alloc_dst(net, family, nullptr, DST_OBSOLETE_FORCE_CHK,
							 DST_HOST | DST_XFRM_QUEUE, &err)
				      : xfrm_alloc_dst(net, family, nullptr, DST_OBSOLETE_NONE, 0, &err);
	if (!xdst) {
		xfrm_pols_put(pols, num_pols);
		return static_cast<struct flow_cache_object *>(ERR_PTR(err));
	}
	if (queue) {
		const struct xfrm_policy_afinfo *afinfo = xfrm_policy_get_afinfo(family);
		struct dst_entry *dst1 = &xdst->u.dst;

		dst_hold(dst_orig);
		xdst->route = dst_orig;
		copy_metrics(dst1, dst_orig);
		xdst->path = dst_orig;
		dst1->lastuse = jiffies;
		dst1->input = dst_discard;
		dst1->output = xdst_queue_output;
		if (afinfo->init_path)
			afinfo->init_path(xdst, dst_orig, 0);
		err = afinfo->fill_dst(xdst, dst_orig->dev, fl);
		if (err) {
			free_bundle(xdst); /* no policies recorded yet */
			xfrm_pols_put(pols, num_pols);
			return static_cast<struct flow_cache_object *>(ERR_PTR(err));
		}
	}
	xdst->num_pols = num_pols;
	xdst->num_xfrms = num_xfrms;
	for (int i = 0; i < num_pols; i++)
		xdst->pols[i] = pols[i];
	/* one reference for the cache (from the allocation), one for the caller */
	dst_hold(&xdst->u.dst);
	return &xdst->flo;
}

/*
 * The flow cache's resolver for outbound flows. oldflo is the cache's
 * stale bundle for the flow (its reference passes to this call), if any.
 * The result carries a reference for the cache and one for the caller.
 */
struct flow_cache_object *xfrm_bundle_lookup(struct net *net, const struct flowi *fl, u16 family, u8 dir,
					     struct flow_cache_object *oldflo, void *ctx)
{
	auto *xflo = static_cast<struct xfrm_flo *>(ctx);
	struct xfrm_policy *pols[2] = {};
	struct xfrm_dst *xdst = nullptr, *new_xdst;
	int num_pols = 0, num_xfrms = 0, err = 0;

	if (oldflo) {
		xdst = container_of(oldflo, struct xfrm_dst, flo);
		num_pols = xdst->num_pols;
		num_xfrms = xdst->num_xfrms;
		for (int i = 0; i < num_pols; i++)
			pols[i] = xdst->pols[i];
		if (!num_pols || bundle_policies_dead(xdst)) {
			free_bundle(xdst);
			xdst = nullptr;
			num_pols = 0;
			pols[0] = pols[1] = nullptr;
		}
	}
	if (!num_pols) {
		pols[0] = __xfrm_policy_lookup(net, fl, family, dir);
		err = xfrm_expand_policies(fl, family, pols, &num_pols, &num_xfrms);
		if (err)
			return static_cast<struct flow_cache_object *>(ERR_PTR(err));
		if (!num_pols)
			return nullptr;
		if (num_xfrms <= 0)
			return xfrm_dummy_bundle(net, family, pols, num_pols, num_xfrms, fl, xflo);
	}

	new_xdst = xfrm_resolve_and_create_bundle(net, pols, num_pols, fl, xflo->dst_orig, &err);
	if (!new_xdst) {
		if (err && err != -EAGAIN) {
			if (xdst)
				free_bundle(xdst); /* the stale bundle still owns the policies */
			else
				xfrm_pols_put(pols, num_pols);
			return static_cast<struct flow_cache_object *>(ERR_PTR(err));
		}
		if (!err)
			num_xfrms = 0;
		if (!xdst)
			return xfrm_dummy_bundle(net, family, pols, num_pols, num_xfrms, fl, xflo);
		xdst->num_xfrms = num_xfrms;
		dst_hold(&xdst->u.dst);
		return oldflo;
	}
	if (xdst) {
		/* its policies moved to the new bundle */
		xdst->num_pols = 0;
		free_bundle(xdst);
	}
	dst_hold(&new_xdst->u.dst);
	return &new_xdst->flo;
}

} // namespace

struct net *xfrm_state_net(const struct xfrm_state *x)
{
	return x->xs_net;
}

extern "C" {

struct xfrm_state *dst_xfrm(const struct dst_entry *dst)
{
	if (!dst || !dst->ops || dst->ops->check != xfrm_dst_check)
		return nullptr;
	return reinterpret_cast<const struct xfrm_dst *>(dst)->xfrm;
}

struct dst_entry *xfrm_lookup(struct net *net, struct dst_entry *dst_orig, const struct flowi *fl,
			      const struct sock *sk, int flags)
{
	unsigned short family = dst_orig->ops->family;
	struct xfrm_policy *pols[2] = {};
	struct xfrm_dst *xdst = nullptr;
	struct dst_entry *dst, *route = nullptr;
	int num_pols = 0, num_xfrms = 0, drop_pols = 0, err = 0;

	/* A request's answer follows its listener's policy; a time-wait socket has none. */
	sk = sk_const_to_full_sk(sk);
	if (sk && !sk_fullsock(sk))
		sk = nullptr;
	if (sk && sk->sk_policy[XFRM_POLICY_OUT]) {
		pols[0] = xfrm_sk_policy_lookup_flow(sk, XFRM_POLICY_OUT, fl, family);
		err = xfrm_expand_policies(fl, family, pols, &num_pols, &num_xfrms);
		if (err)
			goto dropdst;
		if (num_pols) {
			if (num_xfrms <= 0) {
				drop_pols = num_pols;
				goto no_transform;
			}
			xdst = xfrm_resolve_and_create_bundle(net, pols, num_pols, fl, dst_orig, &err);
			if (!xdst && err) {
				/* Still negotiating: the socket's sender hears so (-EAGAIN) whatever larval drop says. */
				xfrm_pols_put(pols, num_pols);
				goto dropdst;
			}
			if (!xdst) {
				num_xfrms = 0;
				drop_pols = num_pols;
				goto no_transform;
			}
			/* A socket's bundle is its own: never in the flow cache. */
			xdst->u.dst.flags |= DST_NOCACHE;
			route = xdst->route;
		}
	}
	if (!xdst) {
		struct xfrm_flo xflo = { dst_orig, (u8)flags };

		if ((dst_orig->flags & DST_NOXFRM) || !net_xfrm(net)->policy_count[XFRM_POLICY_OUT])
			goto nopol;
		struct flow_cache_object *flo =
			flow_cache_lookup(net, fl, family, XFRM_POLICY_OUT, xfrm_bundle_lookup, &xflo);
		if (!flo)
			goto nopol;
		if (IS_ERR(flo)) {
			err = (int)PTR_ERR(flo);
			goto dropdst;
		}
		xdst = container_of(flo, struct xfrm_dst, flo);
		num_pols = xdst->num_pols;
		num_xfrms = xdst->num_xfrms;
		for (int i = 0; i < num_pols; i++)
			pols[i] = xdst->pols[i];
		route = xdst->route;
	}
	if (!route && num_xfrms > 0) {
		/* The associations are being negotiated: no hold queue, the flow fails meanwhile. */
		err = net_xfrm(net)->sysctl_larval_drop ? -EREMOTE : -EAGAIN;
		goto error;
	}
no_transform:
	if (!num_pols)
		goto nopol;
	if ((flags & XFRM_LOOKUP_ICMP) && !(pols[0]->flags & XFRM_POLICY_ICMP)) {
		err = -ENOENT;
		goto error;
	}
	for (int i = 0; i < num_pols; i++)
		pols[i]->curlft.use_time = now_seconds();
	if (num_xfrms < 0) {
		err = -EPERM;
		goto error;
	}
	if (num_xfrms > 0) {
		dst_release(dst_orig);
		dst = &xdst->u.dst;
	} else {
		if (xdst)
			dst_release(&xdst->u.dst);
		dst = dst_orig;
	}
	xfrm_pols_put(pols, drop_pols);
	if (dst_xfrm(dst) && dst_xfrm(dst)->props.mode == XFRM_MODE_TUNNEL)
		dst->flags |= DST_XFRM_TUNNEL;
	return dst;
nopol:
	if (flags & XFRM_LOOKUP_ICMP) {
		err = -ENOENT;
		goto dropdst;
	}
	return dst_orig;
error:
	if (xdst)
		dst_release(&xdst->u.dst);
dropdst:
	if (!(flags & XFRM_LOOKUP_KEEP_DST_REF))
		dst_release(dst_orig);
	xfrm_pols_put(pols, drop_pols);
	return static_cast<struct dst_entry *>(ERR_PTR(err));
}
EXPORT_SYMBOL(xfrm_lookup);

/*
 * A packet forwarded for another host may fall under an outbound policy
 * of this one (a gateway's tunnel): its route becomes the bundle. 1: go
 * on with the new route; 0: drop it (left without a route).
 */
int __xfrm_route_forward(struct sk_buff *skb, unsigned short family)
{
	struct net *net = dev_net(skb->dev);
	struct flowi fl;

	if (__xfrm_decode_session(skb, &fl, family, 0) < 0)
		return 0;
	skb_dst_force(skb);
	if (!skb_dst(skb))
		return 0;
	struct dst_entry *dst = xfrm_lookup(net, skb_dst(skb), &fl, nullptr, XFRM_LOOKUP_QUEUE);
	if (IS_ERR(dst)) {
		skb_dst_set(skb, nullptr);
		return 0;
	}
	skb_dst_set(skb, dst);
	return 1;
}
EXPORT_SYMBOL(__xfrm_route_forward);

struct dst_entry *xfrm_lookup_route(struct net *net, struct dst_entry *dst_orig, const struct flowi *fl,
				    const struct sock *sk, int flags)
{
	struct dst_entry *dst = xfrm_lookup(net, dst_orig, fl, sk, flags | XFRM_LOOKUP_QUEUE | XFRM_LOOKUP_KEEP_DST_REF);

	if (IS_ERR(dst) && PTR_ERR(dst) == -EREMOTE) {
		const struct xfrm_policy_afinfo *afinfo = xfrm_policy_get_afinfo(dst_orig->ops->family);

		dst = afinfo ? afinfo->blackhole_route(net, dst_orig)
			     : static_cast<struct dst_entry *>(ERR_PTR(-EINVAL));
		dst_release(dst_orig);
		return dst;
	}
	if (IS_ERR(dst))
		dst_release(dst_orig);
	return dst;
}
EXPORT_SYMBOL(xfrm_lookup_route);

/* Only an entry marked for checks before every use, of a bundle still valid, stays in use. */
struct dst_entry *xfrm_dst_check(struct dst_entry *dst, u32)
{
	if (dst->obsolete < 0 && xfrm_bundle_ok(xfrm_dst_of(dst)))
		return dst;
	return nullptr;
}

/*
 * Valid while the final route and the device still stand and each entry's
 * association and the first policy are of the generation the bundle was
 * built from; the MTUs seen below each entry are kept up to date.
 */
bool xfrm_bundle_ok(struct xfrm_dst *first)
{
	struct dst_entry *dst = &first->u.dst;
	struct dst_entry *path = first->path;
	struct xfrm_dst *chain[XFRM_MAX_DEPTH];
	int n = 0, last_changed = -1;

	if (!path || (path->obsolete && path->ops->check && !path->ops->check(path, first->path_cookie)))
		return false;
	if (dst->dev && !netif_running(dst->dev))
		return false;
	if (dst->flags & DST_XFRM_QUEUE)
		return true;
	/* Built for a sub and a main policy, it carries the transforms of both: either's end makes it stale. */
	for (int i = 1; i < first->num_pols; i++)
		if (READ_ONCE(first->pols[i]->walk.dead))
			return false;
	for (struct dst_entry *d = dst; dst_xfrm(d) && n < XFRM_MAX_DEPTH; d = xfrm_dst_of(d)->route) {
		struct xfrm_dst *e = xfrm_dst_of(d);
		struct dst_entry *r = e->route;

		if (e->xfrm->km.state != XFRM_STATE_VALID || e->xfrm_genid != e->xfrm->genid)
			return false;
		if (first->num_pols && first->pols[0] &&
		    first->policy_genid != (u32)atomic_read(&first->pols[0]->genid))
			return false;
		if (!r)
			return false;
		u32 mtu = dst_mtu(r);
		if (e->child_mtu_cached != mtu) {
			e->child_mtu_cached = mtu;
			last_changed = n;
		}
		if (!dst_xfrm(r)) {
			if (r->obsolete && r->ops->check && !r->ops->check(r, e->route_cookie))
				return false;
			if (e->route_mtu_cached != mtu) {
				e->route_mtu_cached = mtu;
				last_changed = n;
			}
		}
		chain[n++] = e;
	}
	/* From the lowest change up: each entry's MTU is what its child leaves room for. */
	for (int i = last_changed; i > 0; i--) {
		u32 mtu = xfrm_state_mtu(chain[i]->xfrm, (int)chain[i]->child_mtu_cached);

		if (mtu > chain[i]->route_mtu_cached && chain[i]->route_mtu_cached)
			mtu = chain[i]->route_mtu_cached;
		chain[i - 1]->child_mtu_cached = mtu;
	}
	return true;
}
EXPORT_SYMBOL(xfrm_bundle_ok);

unsigned int xfrm_default_advmss(const struct dst_entry *dst)
{
	const struct dst_entry *path = reinterpret_cast<const struct xfrm_dst *>(dst)->path;

	if (!path)
		return 0;
	unsigned int advmss = dst_metric_raw(path, RTAX_ADVMSS);
	if (!advmss && path->ops->default_advmss)
		advmss = path->ops->default_advmss(path);
	return advmss;
}

void xfrm_link_failure(struct sk_buff *) {}

/* A user had trouble with a bundle: an entry that wants checking is dropped, so the user looks up again. */
struct dst_entry *xfrm_negative_advice(struct dst_entry *dst)
{
	if (dst && dst->obsolete) {
		dst_release(dst);
		return nullptr;
	}
	return dst;
}

/* Packets of a bundle leave through its final route: that route's neighbour. */
struct neighbour *xfrm_neigh_lookup(const struct dst_entry *dst, struct sk_buff *skb, const void *daddr)
{
	const struct dst_entry *path = reinterpret_cast<const struct xfrm_dst *>(dst)->path;

	if (!path || !path->ops->neigh_lookup)
		return nullptr;
	return path->ops->neigh_lookup(path, skb, daddr);
}

unsigned int xfrm_mtu(const struct dst_entry *dst)
{
	const struct xfrm_dst *e = reinterpret_cast<const struct xfrm_dst *>(dst);
	unsigned int mtu = dst_mtu(e->route);

	/* A queueing bundle has no association: the ordinary route's MTU. */
	if (!e->xfrm)
		return mtu;
	mtu = xfrm_state_mtu(e->xfrm, (int)mtu);
	/*
	 * The first entry takes the flow's own packets, which the flow's route
	 * bounds too: below a tunnel the packets leave by another route, whose
	 * room alone would ignore the MTU of the route they were sent to.
	 */
	if (!(dst->flags & DST_NOHASH) && e->path && e->path != e->route) {
		const unsigned int flow_mtu = dst_mtu(e->path);

		if (flow_mtu && flow_mtu < mtu)
			mtu = flow_mtu;
	}
	return mtu;
}

void xfrm_dst_destroy(struct dst_entry *dst)
{
	struct xfrm_dst *e = xfrm_dst_of(dst);

	for (int i = 0; i < e->num_pols; i++)
		xfrm_pol_put(e->pols[i]);
	if (e->route && (e->route->flags & DST_NOHASH)) {
		/*
		 * The next entry of the bundle: this one owned it, so it goes
		 * now when nobody else holds it, else once its holders let go.
		 */
		dst_release(e->route);
		dst_free(e->route);
	} else {
		dst_release(e->route);
	}
	if (e->xfrm)
		xfrm_state_put(e->xfrm);
}

} // extern "C"

/* ---- bundles in the flow cache ---- */

namespace {

/* No object (so the resolver runs) for a bundle still waiting for associations or no longer valid. */
struct flow_cache_object *xfrm_bundle_flo_get(struct flow_cache_object *flo)
{
	struct xfrm_dst *xdst = container_of(flo, struct xfrm_dst, flo);
	struct dst_entry *dst = &xdst->u.dst;

	if (!xdst->route) {
		/*
		 * A placeholder is its policies' verdict (pass in clear, block):
		 * it goes with them, or a deleted policy would still decide the flow.
		 */
		if (xdst->num_xfrms > 0 || bundle_policies_dead(xdst))
			return nullptr;
	} else if ((dst->flags & DST_XFRM_QUEUE) || !xfrm_bundle_ok(xdst)) {
		return nullptr;
	}
	dst_hold(dst);
	return flo;
}

int xfrm_bundle_flo_check(struct flow_cache_object *flo)
{
	struct xfrm_dst *xdst = container_of(flo, struct xfrm_dst, flo);

	return xdst->route && xfrm_bundle_ok(xdst);
}

void xfrm_bundle_flo_delete(struct flow_cache_object *flo)
{
	free_bundle(container_of(flo, struct xfrm_dst, flo));
}

} // namespace

constinit const struct flow_cache_ops xfrm_bundle_fc_ops = {
	.get = xfrm_bundle_flo_get,
	.check = xfrm_bundle_flo_check,
	.delete_ = xfrm_bundle_flo_delete,
};

namespace {

constexpr unsigned int XFRM_MAX_QUEUE_LEN = 100;
constexpr unsigned long XFRM_QUEUE_TMO_MIN = HZ / 10;
constexpr unsigned long XFRM_QUEUE_TMO_MAX = 60 * HZ;

/* skb's fast clone, owned by sk, is still in use: a copy sent before has not been freed yet. */
bool skb_fclone_busy(const struct sock *sk, const struct sk_buff *skb)
{
	if (skb->fclone != SKB_FCLONE_ORIG)
		return false;
	const struct sk_buff_fclones *fclones = container_of(skb, struct sk_buff_fclones, skb1);

	return atomic_read(&fclones->fclone_ref) > 1 && fclones->skb2.sk == sk;
}

void xfrm_hold_queue_purge(struct xfrm_policy *pol)
{
	pol->polq.timeout = 0;
	skb_queue_purge(&pol->polq.hold_queue);
}

} // namespace

/* The output of a queueing bundle: the packet waits on the policy's queue for the associations. */
int xdst_queue_output(struct net *, struct sock *sk, struct sk_buff *skb)
{
	struct xfrm_dst *xdst = xfrm_dst_of(skb_dst(skb));
	struct xfrm_policy *pol = xdst->pols[0];
	struct xfrm_policy_queue *pq = &pol->polq;

	/* Its fast clone, sent before by the same socket, is still in flight (held here already). */
	if (unlikely(skb_fclone_busy(sk, skb))) {
		kfree_skb(skb);
		return 0;
	}
	if (skb_queue_len(&pq->hold_queue) > XFRM_MAX_QUEUE_LEN) {
		kfree_skb(skb);
		return -EAGAIN;
	}
	skb_dst_force(skb);
	spin_lock_bh(&pq->hold_queue.lock);
	if (!pq->timeout)
		pq->timeout = XFRM_QUEUE_TMO_MIN;
	unsigned long sched_next = jiffies + pq->timeout;
	if (del_timer(&pq->hold_timer)) {
		if (time_before(pq->hold_timer.expires, sched_next))
			sched_next = pq->hold_timer.expires;
		xfrm_pol_put(pol);
	}
	__skb_queue_tail(&pq->hold_queue, skb);
	if (!mod_timer(&pq->hold_timer, sched_next))
		xfrm_pol_hold(pol);
	spin_unlock_bh(&pq->hold_queue.lock);
	return 0;
}

/*
 * The hold timer: look the first packet's flow up again. Still waiting:
 * try again after twice the interval, or give up once it reached a
 * minute; resolved: send every held packet through its new route.
 */
void xfrm_policy_queue_process(unsigned long data)
{
	auto *pol = reinterpret_cast<struct xfrm_policy *>(data);
	struct xfrm_policy_queue *pq = &pol->polq;
	struct net *net = pol->xp_net;
	struct sk_buff_head list;
	struct sk_buff *skb;
	struct flowi fl;

	spin_lock(&pq->hold_queue.lock);
	skb = skb_peek(&pq->hold_queue);
	if (!skb) {
		spin_unlock(&pq->hold_queue.lock);
		xfrm_pol_put(pol);
		return;
	}
	struct dst_entry *path = xfrm_dst_of(skb_dst(skb))->path;
	struct sock *sk = skb->sk;
	int err = __xfrm_decode_session(skb, &fl, path->ops->family, 0);
	dst_hold(path);
	spin_unlock(&pq->hold_queue.lock);

	struct dst_entry *dst = err ? static_cast<struct dst_entry *>(ERR_PTR(err)) : xfrm_lookup(net, path, &fl, sk, 0);
	if (err)
		dst_release(path);
	if (IS_ERR(dst)) {
		xfrm_hold_queue_purge(pol);
		xfrm_pol_put(pol);
		return;
	}
	if (dst->flags & DST_XFRM_QUEUE) {
		dst_release(dst);
		if (pq->timeout >= XFRM_QUEUE_TMO_MAX) {
			xfrm_hold_queue_purge(pol);
			xfrm_pol_put(pol);
			return;
		}
		pq->timeout <<= 1;
		if (!mod_timer(&pq->hold_timer, jiffies + pq->timeout))
			xfrm_pol_hold(pol);
		xfrm_pol_put(pol);
		return;
	}
	dst_release(dst);

	skb_queue_head_init(&list);
	spin_lock(&pq->hold_queue.lock);
	pq->timeout = 0;
	while ((skb = __skb_dequeue(&pq->hold_queue)) != nullptr)
		__skb_queue_tail(&list, skb);
	spin_unlock(&pq->hold_queue.lock);
	while ((skb = __skb_dequeue(&list)) != nullptr) {
		path = xfrm_dst_of(skb_dst(skb))->path;
		if (__xfrm_decode_session(skb, &fl, path->ops->family, 0) < 0) {
			kfree_skb(skb);
			continue;
		}
		dst_hold(path);
		dst = xfrm_lookup(net, path, &fl, skb->sk, 0);
		if (IS_ERR(dst)) {
			kfree_skb(skb);
			continue;
		}
		skb_dst_drop(skb);
		skb_dst_set(skb, dst);
		dst_output(net, skb->sk, skb);
	}
	xfrm_pol_put(pol);
}

void xfrm_policy_requeue(struct xfrm_policy *old, struct xfrm_policy *pol)
{
	struct sk_buff_head list;

	struct sk_buff *skb;

	skb_queue_head_init(&list);
	spin_lock_bh(&old->polq.hold_queue.lock);
	while ((skb = __skb_dequeue(&old->polq.hold_queue)) != nullptr)
		__skb_queue_tail(&list, skb);
	if (del_timer(&old->polq.hold_timer))
		xfrm_pol_put(old);
	spin_unlock_bh(&old->polq.hold_queue.lock);
	if (skb_queue_empty(&list))
		return;
	spin_lock_bh(&pol->polq.hold_queue.lock);
	while ((skb = __skb_dequeue(&list)) != nullptr)
		__skb_queue_tail(&pol->polq.hold_queue, skb);
	pol->polq.timeout = HZ / 10;
	if (!mod_timer(&pol->polq.hold_timer, jiffies))
		xfrm_pol_hold(pol);
	spin_unlock_bh(&pol->polq.hold_queue.lock);
}

void xfrm_dst_ifdown(struct dst_entry *dst, struct net_device *dev)
{
	/*
	 * The entries below the first; the plain route at the end (a tunnel's
	 * route, not the bundle's path) belongs to its family.
	 */
	for (struct dst_entry *d = xfrm_dst_of(dst)->route; dst_xfrm(d); d = xfrm_dst_of(d)->route) {
		if (d->dev == dev) {
			struct net_device *lo = dev_net(dev)->loopback_dev;

			if (lo && lo != dev) {
				dev_hold(lo);
				d->dev = lo;
				dev_put(dev);
			}
		}
	}
}
EXPORT_SYMBOL(xfrm_dst_ifdown);
