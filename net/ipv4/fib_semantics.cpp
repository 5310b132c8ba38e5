/*
 * Route information records: the shared part of routes (priority, scope,
 * preferred source, next hop), validated when a route is created and shared
 * by every route entry with equal content; the route messages of routing
 * netlink; and the next-hop state that follows device events.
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

namespace {

/*
 * Every live record: changed under the rtnl lock and fib_info_lock (taken
 * with bottom halves off), read under either or RCU.
 */
constinit struct hlist_head fib_info_list;
constinit DEFINE_SPINLOCK(fib_info_lock);

void free_fib_info_rcu(struct callback_head *head)
{
	struct fib_info *fi = container_of(head, struct fib_info, rcu);

	for (int i = 0; i < fi->fib_nhs; i++) {
		fnhe_free_all(&fi->fib_nh[i]);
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
	       ((a->nh_flags ^ b->nh_flags) & ~RTNH_F_LINKDOWN) == 0 && a->nh_dev == b->nh_dev &&
	       !lwtunnel_cmp_encap(a->nh_lwtstate, b->nh_lwtstate);
}

struct fib_info *fib_find_info(const struct fib_info *nfi)
{
	struct fib_info *fi;

	hlist_for_each_entry(fi, &fib_info_list, fib_hash) {
		if (!net_eq(fi->fib_net, nfi->fib_net) || fi->fib_nhs != nfi->fib_nhs)
			continue;
		if (nfi->fib_protocol == fi->fib_protocol && nfi->fib_scope == fi->fib_scope &&
		    nfi->fib_prefsrc == fi->fib_prefsrc && nfi->fib_priority == fi->fib_priority &&
		    nfi->fib_type == fi->fib_type && nfi->fib_tb_id == fi->fib_tb_id &&
		    ((nfi->fib_flags ^ fi->fib_flags) & ~RTNH_F_DEAD) == 0 && !fi->fib_dead &&
		    !memcmp(nfi->fib_metrics->metrics, fi->fib_metrics->metrics, sizeof(fi->fib_metrics->metrics)) &&
		    nh_equal(&fi->fib_nh[0], &nfi->fib_nh[0]))
			return fi;
	}
	return nullptr;
}

/* Resolve the next hop: its device, and through which scope its gateway is reached. */
int fib_check_nh(struct fib_config *cfg, struct fib_nh *nh)
{
	struct net *net = cfg->fc_nlinfo.nl_net;
	struct net_device *dev;

	if (nh->nh_gw) {
		struct fib_result res = {};
		struct flowi4 fl4 = {};
		int err;

		if (nh->nh_flags & RTNH_F_ONLINK) {
			if (cfg->fc_scope >= RT_SCOPE_LINK)
				return -EINVAL;
			dev = __dev_get_by_index(net, nh->nh_oif);
			if (!dev)
				return -ENODEV;
			if (!(dev->flags & IFF_UP))
				return -ENETDOWN;
			nh->nh_dev = dev;
			dev_hold(dev);
			nh->nh_scope = RT_SCOPE_LINK;
			return 0;
		}
		fl4.daddr = nh->nh_gw;
		fl4.flowi4_scope = (u8)(cfg->fc_scope + 1);
		fl4.flowi4_oif = nh->nh_oif;
		if (fl4.flowi4_scope < RT_SCOPE_LINK)
			fl4.flowi4_scope = RT_SCOPE_LINK;
		rcu_read_lock();
		err = fib_lookup(net, &fl4, &res, FIB_LOOKUP_IGNORE_LINKSTATE);
		if (!err && res.type != RTN_UNICAST && res.type != RTN_LOCAL)
			err = -EINVAL;
		if (!err) {
			nh->nh_scope = res.scope;
			nh->nh_oif = FIB_RES_OIF(res);
			dev = FIB_RES_DEV(res);
			if (!dev)
				err = -ENODEV;
			else
				dev_hold(dev);
			nh->nh_dev = dev;
		}
		rcu_read_unlock();
		if (err)
			return err == -EAGAIN ? -ENETUNREACH : err;
		if (!(nh->nh_dev->flags & IFF_UP))
			return -ENETDOWN;
		return 0;
	}

	if (nh->nh_flags & (RTNH_F_PERVASIVE | RTNH_F_ONLINK))
		return -EINVAL;
	dev = __dev_get_by_index(net, nh->nh_oif);
	if (!dev)
		return -ENODEV;
	if (!(dev->flags & IFF_UP))
		return -ENETDOWN;
	nh->nh_dev = dev;
	dev_hold(dev);
	nh->nh_scope = RT_SCOPE_HOST;
	return 0;
}

size_t fib_nlmsg_size(const struct fib_info *fi)
{
	return NLMSG_ALIGN(sizeof(struct rtmsg)) + nla_total_size(4) /* RTA_TABLE */
	       + nla_total_size(4)                                     /* RTA_DST */
	       + nla_total_size(4)                                     /* RTA_PRIORITY */
	       + nla_total_size(4)                                     /* RTA_PREFSRC */
	       + nla_total_size(4)                                     /* RTA_GATEWAY */
	       + nla_total_size(4)                                     /* RTA_OIF */
	       + nla_total_size((RTAX_MAX - 1) * nla_total_size(4)    /* RTA_METRICS */
				+ nla_total_size(TCP_CA_NAME_MAX))
	       + nla_total_size(2)                                     /* RTA_ENCAP_TYPE */
	       + (size_t)lwtunnel_get_encap_size(fi->fib_nh[0].nh_lwtstate);
}

} // namespace

void free_fib_info(struct fib_info *fi)
{
	if (!fi->fib_dead) {
		pr_warn("Freeing alive fib_info %p\n", fi);
		return;
	}
	call_rcu(&fi->rcu, free_fib_info_rcu);
}
EXPORT_SYMBOL(free_fib_info);

/* 0 when gw is the gateway of a live next hop through dev of some route, else -1. */
int ip_fib_check_default(__be32 gw, struct net_device *dev)
{
	struct fib_info *fi;
	int ret = -1;

	/* Redirects are checked outside the rtnl lock. */
	spin_lock_bh(&fib_info_lock);
	hlist_for_each_entry(fi, &fib_info_list, fib_hash) {
		if (fi->fib_dead)
			continue;
		for (int i = 0; i < fi->fib_nhs; i++) {
			const struct fib_nh *nh = &fi->fib_nh[i];

			if (nh->nh_dev == dev && nh->nh_gw == gw && !(nh->nh_flags & RTNH_F_DEAD)) {
				ret = 0;
				goto out;
			}
		}
	}
out:
	spin_unlock_bh(&fib_info_lock);
	return ret;
}
EXPORT_SYMBOL(ip_fib_check_default);

void fib_release_info(struct fib_info *fi)
{
	ASSERT_RTNL();
	if (fi && --fi->fib_treeref == 0) {
		spin_lock_bh(&fib_info_lock);
		hlist_del_rcu(&fi->fib_hash);
		spin_unlock_bh(&fib_info_lock);
		fi->fib_dead = 1;
		fib_info_put(fi);
	}
}

struct fib_info *fib_create_info(struct fib_config *cfg)
{
	struct net *net = cfg->fc_nlinfo.nl_net;
	struct fib_info *fi, *ofi;
	struct fib_nh *nh;
	int err;

	if (cfg->fc_type > RTN_MAX)
		return static_cast<struct fib_info *>(ERR_PTR(-EINVAL));
	/* The route type needs at least this narrow a scope. */
	if (fib_props[cfg->fc_type].scope > cfg->fc_scope)
		return static_cast<struct fib_info *>(ERR_PTR(-EINVAL));
	/* FIXME: routes with several next hops are refused until built. */
	if (cfg->fc_mp)
		return static_cast<struct fib_info *>(ERR_PTR(-EOPNOTSUPP));

	fi = static_cast<struct fib_info *>(kzalloc(sizeof(*fi), GFP_KERNEL));
	if (!fi)
		return static_cast<struct fib_info *>(ERR_PTR(-ENOBUFS));
	if (cfg->fc_mx) {
		fi->fib_metrics = static_cast<struct dst_metrics *>(kzalloc(sizeof(*fi->fib_metrics), GFP_KERNEL));
		if (!fi->fib_metrics) {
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
	fi->fib_nhs = 1;
	nh = &fi->fib_nh[0];
	nh->nh_parent = fi;
	nh->nh_oif = cfg->fc_oif;
	nh->nh_gw = cfg->fc_gw;
	nh->nh_flags = cfg->fc_flags;
	nh->nh_weight = 1;
	if (cfg->fc_encap) {
		struct lwtunnel_state *lwtstate = nullptr;
		struct net_device *dev = cfg->fc_oif ? __dev_get_by_index(net, cfg->fc_oif) : nullptr;

		err = -EINVAL;
		if (!cfg->fc_encap_type)
			goto failure;
		err = lwtunnel_build_state(dev, cfg->fc_encap_type, cfg->fc_encap, AF_INET, cfg, &lwtstate);
		if (err)
			goto failure;
		nh->nh_lwtstate = lwtstate_get(lwtstate);
	}
	if (cfg->fc_mx) {
		err = fib_convert_metrics(fi, cfg);
		if (err)
			goto failure;
	}

	if (fib_props[cfg->fc_type].error) {
		err = -EINVAL;
		if (cfg->fc_gw || cfg->fc_oif || cfg->fc_mp)
			goto failure;
		goto link_it;
	}
	err = -EINVAL;
	if (cfg->fc_scope > RT_SCOPE_HOST)
		goto failure;
	if (cfg->fc_scope == RT_SCOPE_HOST) {
		/* A host route has no gateway; its device is only where it lives. */
		if (nh->nh_gw)
			goto failure;
		nh->nh_scope = RT_SCOPE_NOWHERE;
		nh->nh_dev = dev_get_by_index(net, nh->nh_oif);
		err = -ENODEV;
		if (!nh->nh_dev)
			goto failure;
	} else {
		err = fib_check_nh(cfg, nh);
		if (err)
			goto failure;
	}
	err = -EINVAL;
	if (fi->fib_prefsrc && !(cfg->fc_type == RTN_LOCAL && fi->fib_prefsrc == cfg->fc_dst)) {
		if (inet_addr_type_table(net, fi->fib_prefsrc, cfg->fc_table) != RTN_LOCAL)
			goto failure;
	}

link_it:
	ofi = fib_find_info(fi);
	if (ofi) {
		fi->fib_dead = 1;
		free_fib_info_rcu(&fi->rcu);
		ofi->fib_treeref++;
		return ofi;
	}
	fi->fib_treeref = 1;
	atomic_set(&fi->fib_clntref, 1);
	spin_lock_bh(&fib_info_lock);
	hlist_add_head_rcu(&fi->fib_hash, &fib_info_list);
	spin_unlock_bh(&fib_info_lock);
	return fi;

failure:
	fi->fib_dead = 1;
	free_fib_info_rcu(&fi->rcu);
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
	return 0;
}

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
	if (fi->fib_nh[0].nh_flags & RTNH_F_LINKDOWN)
		rtm->rtm_flags |= RTNH_F_LINKDOWN;
	if (nla_put_u32(skb, RTA_TABLE, tb_id) || (rtm->rtm_dst_len && nla_put_u32(skb, RTA_DST, dst)) ||
	    (fi->fib_priority && nla_put_u32(skb, RTA_PRIORITY, fi->fib_priority)) ||
	    rtnetlink_put_metrics(skb, fi->fib_metrics->metrics) < 0 || (fi->fib_prefsrc && nla_put_u32(skb, RTA_PREFSRC, fi->fib_prefsrc)) ||
	    (fi->fib_nh[0].nh_gw && nla_put_u32(skb, RTA_GATEWAY, fi->fib_nh[0].nh_gw)) ||
	    (fi->fib_nh[0].nh_oif && nla_put_u32(skb, RTA_OIF, (u32)fi->fib_nh[0].nh_oif)) ||
	    lwtunnel_fill_encap(skb, fi->fib_nh[0].nh_lwtstate) < 0) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	nlmsg_end(skb, nlh);
	return 0;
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

int fib_sync_down_dev(struct net_device *dev, unsigned long event, bool force)
{
	int scope = force ? -1 : RT_SCOPE_NOWHERE;
	struct fib_info *fi;
	int ret = 0;

	hlist_for_each_entry(fi, &fib_info_list, fib_hash) {
		struct fib_nh *nh = &fi->fib_nh[0];

		if (fi->fib_dead || nh->nh_dev != dev)
			continue;
		if (event == NETDEV_CHANGE) {
			nh->nh_flags |= RTNH_F_LINKDOWN;
			continue;
		}
		if (nh->nh_scope == scope)
			continue;
		if (!(nh->nh_flags & RTNH_F_DEAD)) {
			nh->nh_flags |= RTNH_F_DEAD;
			if (event == NETDEV_UNREGISTER)
				nh->nh_flags |= RTNH_F_LINKDOWN;
		}
		fi->fib_flags |= RTNH_F_DEAD;
		ret++;
	}
	return ret;
}

int fib_sync_down_addr(struct net_device *dev, __be32 local)
{
	struct net *net = dev_net(dev);
	struct fib_info *fi;
	int ret = 0;

	if (!local)
		return 0;
	hlist_for_each_entry(fi, &fib_info_list, fib_hash) {
		if (!net_eq(fi->fib_net, net))
			continue;
		if (fi->fib_prefsrc == local) {
			fi->fib_flags |= RTNH_F_DEAD;
			ret++;
		}
	}
	return ret;
}

int fib_sync_up(struct net_device *dev, unsigned int nh_flags)
{
	struct fib_info *fi;
	int ret = 0;

	if (!(dev->flags & IFF_UP))
		return 0;
	hlist_for_each_entry(fi, &fib_info_list, fib_hash) {
		struct fib_nh *nh = &fi->fib_nh[0];

		if (fi->fib_dead || nh->nh_dev != dev || !(nh->nh_flags & nh_flags))
			continue;
		nh->nh_flags &= ~nh_flags;
		if (nh_flags & RTNH_F_DEAD)
			fi->fib_flags &= ~RTNH_F_DEAD;
		ret++;
	}
	return ret;
}

__be32 __fib_res_prefsrc(struct fib_result *res)
{
	struct fib_nh *nh = &FIB_RES_NH(*res);
	struct net *net = dev_net(nh->nh_dev);
	int genid = atomic_read(&net->ipv4.dev_addr_genid);

	if (nh->nh_saddr_genid == genid && nh->nh_saddr)
		return nh->nh_saddr;
	nh->nh_saddr = inet_select_addr(nh->nh_dev, nh->nh_gw, res->scope);
	nh->nh_saddr_genid = genid;
	return nh->nh_saddr;
}
