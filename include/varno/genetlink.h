/*
 * Generic netlink: families multiplexed over NETLINK_GENERIC, each with a
 * name, an identity (its message type), commands with attribute policies,
 * and named multicast groups.
 */
#pragma once
#include <varno/netlink.h>
#include <varno/list.h>
#include <uapi/varno/genetlink.h>

struct genl_info;
struct netlink_callback;

struct genl_multicast_group {
	char name[GENL_NAMSIZ];
};

/* genl_ops.flags */
#define GENL_OP_ADMIN	 GENL_ADMIN_PERM
#define GENL_OP_NS_ADMIN GENL_UNS_ADMIN_PERM

struct genl_ops {
	const struct nla_policy *policy;
	int (*doit)(struct sk_buff *skb, struct genl_info *info);
	int (*start)(struct netlink_callback *cb);
	int (*dumpit)(struct sk_buff *skb, struct netlink_callback *cb);
	int (*done)(struct netlink_callback *cb);
	u8 cmd;
	u8 internal_flags;
	u8 flags;
};

struct genl_family {
	unsigned int id;	/* 0 at registration: generate one */
	unsigned int hdrsize;
	char name[GENL_NAMSIZ];
	unsigned int version;
	unsigned int maxattr;
	bool netnsok;
	bool parallel_ops;
	int (*pre_doit)(const struct genl_ops *ops, struct sk_buff *skb, struct genl_info *info);
	void (*post_doit)(const struct genl_ops *ops, struct sk_buff *skb, struct genl_info *info);
	int (*mcast_bind)(struct net *net, int group);
	void (*mcast_unbind)(struct net *net, int group);
	struct nlattr **attrbuf;
	const struct genl_ops *ops;
	unsigned int n_ops;
	const struct genl_multicast_group *mcgrps;
	unsigned int n_mcgrps;
	unsigned int mcgrp_offset;
	struct list_head family_list;
	struct module *module;
};

struct genl_info {
	u32 snd_seq;
	u32 snd_portid;
	struct nlmsghdr *nlhdr;
	struct genlmsghdr *genlhdr;
	void *userhdr;
	struct nlattr **attrs;
	struct net *_net;
	void *user_ptr[2];
};

static inline struct net *genl_info_net(struct genl_info *info)
{
	return info->_net;
}

#ifdef __cplusplus
extern "C" {
#endif
int __genl_register_family(struct genl_family *family);
int genl_unregister_family(struct genl_family *family);
struct genl_family *genl_family_find_byname(const char *name);
void genl_lock(void);
void genl_unlock(void);
void *genlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, struct genl_family *family, int flags,
		  u8 cmd);
void genl_notify(struct genl_family *family, struct sk_buff *skb, struct genl_info *info, u32 group,
		 gfp_t flags);
int genlmsg_multicast_allns(struct genl_family *family, struct sk_buff *skb, u32 portid,
			    unsigned int group, gfp_t flags);
/* The namespace's NETLINK_GENERIC kernel socket. */
struct sock *genl_sock_of(struct net *net);
#ifdef __cplusplus
}
#endif

static inline int genl_register_family(struct genl_family *family)
{
	family->module = nullptr;
	return __genl_register_family(family);
}

/* The message's length after the generic and the family header. */
static inline void genlmsg_end(struct sk_buff *skb, void *hdr)
{
	nlmsg_end(skb, (struct nlmsghdr *)((unsigned char *)hdr - GENL_HDRLEN - NLMSG_HDRLEN));
}
static inline void genlmsg_cancel(struct sk_buff *skb, void *hdr)
{
	if (hdr)
		nlmsg_cancel(skb, (struct nlmsghdr *)((unsigned char *)hdr - GENL_HDRLEN - NLMSG_HDRLEN));
}
static inline int genlmsg_unicast(struct net *net, struct sk_buff *skb, u32 portid)
{
	return netlink_unicast(genl_sock_of(net), skb, portid, 1 /* MSG_DONTWAIT */);
}
static inline int genlmsg_reply(struct sk_buff *skb, struct genl_info *info)
{
	return genlmsg_unicast(genl_info_net(info), skb, info->snd_portid);
}
static inline struct sk_buff *genlmsg_new(size_t payload, gfp_t flags)
{
	return nlmsg_new(payload + GENL_HDRLEN, flags);
}
