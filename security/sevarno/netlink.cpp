/*
 * Notices on the module's netlink protocol: a 20-byte message multicast to
 * group 1 for every enforcement switch and every policy load or boolean
 * commit. They are best-effort; with no listener they are dropped.
 */
#define pr_fmt(fmt) fmt

#include "include/status.h"

#include <varno/bug.h>
#include <varno/init.h>
#include <varno/netlink.h>
#include <varno/printk.h>
#include <varno/skbuff.h>
#include <varno/string.h>
#include <varno/net_namespace.h>
#include <uapi/varno/netlink.h>

namespace {

constinit struct sock *sevnl;

void sevnl_notify(int msgtype, const void *data)
{
	BUG_ON(msgtype != SEVNL_MSG_SETENFORCE && msgtype != SEVNL_MSG_POLICYLOAD);
	const int len = msgtype == SEVNL_MSG_SETENFORCE ? (int)sizeof(struct sevnl_msg_setenforce)
							: (int)sizeof(struct sevnl_msg_policyload);
	struct sk_buff *skb = nlmsg_new(len, GFP_USER);
	if (!skb)
		goto oom;
	{
		struct nlmsghdr *nlh = nlmsg_put(skb, 0, 0, msgtype, len, 0);
		if (!nlh) {
			kfree_skb(skb);
			goto oom;
		}
		memset(nlmsg_data(nlh), 0, len);
		memcpy(nlmsg_data(nlh), data, len);
		nlmsg_end(skb, nlh);
	}
	NETLINK_CB(skb).dst_group = SEVNLGRP_AVC;
	netlink_broadcast(sevnl, skb, 0, SEVNLGRP_AVC, GFP_USER);
	return;
oom:
	pr_err("SEVarno:  OOM in %s\n", "sevnl_notify");
}

int __init sevnl_init(void)
{
	struct netlink_kernel_cfg cfg = {};
	cfg.groups = SEVNLGRP_AVC;
	cfg.flags = NL_CFG_USER_RECV;
	sevnl = netlink_kernel_create(&init_net, NETLINK_SEVARNO, &cfg);
	if (!sevnl)
		panic("SEVarno:  Cannot create netlink socket.");
	return 0;
}
device_initcall(sevnl_init);

} // namespace

extern "C" void sevnl_notify_setenforce(int val)
{
	struct sevnl_msg_setenforce msg = { val };
	if (sevnl)
		sevnl_notify(SEVNL_MSG_SETENFORCE, &msg);
}

extern "C" void sevnl_notify_policyload(u32 seqno)
{
	struct sevnl_msg_policyload msg = { seqno };
	if (sevnl)
		sevnl_notify(SEVNL_MSG_POLICYLOAD, &msg);
}
