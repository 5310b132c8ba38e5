/*
 * Quota warnings over generic netlink: every warning is broadcast on the
 * "events" group of the "VFS_DQUOT" family, so that a daemon can tell users
 * who have no terminal. The family receives nothing.
 */
#include <varno/quota.h>
#include <varno/cred.h>
#include <varno/sched.h>
#include <varno/export.h>
#include <varno/genetlink.h>
#include <varno/init.h>
#include <varno/kdev_t.h>
#include <varno/net_namespace.h>
#include <varno/netlink.h>
#include <varno/printk.h>
#include <varno/skbuff.h>
#include <varno/user_namespace.h>

namespace {

const struct genl_multicast_group quota_mcgrps[] = {
	{ .name = "events" },
};

constexpr int QUOTA_NL_A_MAX = QUOTA_NL_A_PAD;

struct genl_family quota_genl_family = {
	.id = GENL_ID_VFS_DQUOT,
	.hdrsize = 0,
	.name = "VFS_DQUOT",
	.version = 1,
	.maxattr = QUOTA_NL_A_MAX,
	.netnsok = false,
	.parallel_ops = false,
	.pre_doit = nullptr,
	.post_doit = nullptr,
	.mcast_bind = nullptr,
	.mcast_unbind = nullptr,
	.attrbuf = nullptr,
	.ops = nullptr,
	.n_ops = 0,
	.mcgrps = quota_mcgrps,
	.n_mcgrps = 1,
	.mcgrp_offset = 0,
	.family_list = {},
	.module = nullptr,
};

constinit atomic_t seq = ATOMIC_INIT(0);

} // namespace

extern "C" void quota_send_warning(struct kqid qid, dev_t dev, const char warntype)
{
	struct sk_buff *skb;
	void *msg_head;
	int ret;
	/* Six attributes: three u32, a u64 id, two u32 device halves, a u64 causer. */
	int msg_size = 4 * nla_total_size(sizeof(u32)) + 2 * nla_total_size(sizeof(u64));

	/* The caller is inside a file-system operation. */
	skb = genlmsg_new(msg_size, GFP_NOFS);
	if (!skb) {
		printk(KERN_ERR "VFS: Not enough memory to send quota warning.\n");
		return;
	}
	msg_head = genlmsg_put(skb, 0, (u32)atomic_add_return(1, &seq), &quota_genl_family, 0, QUOTA_NL_C_WARNING);
	if (!msg_head) {
		printk(KERN_ERR "VFS: Cannot store netlink header in quota warning.\n");
		goto err_out;
	}
	ret = nla_put_u32(skb, QUOTA_NL_A_QTYPE, qid.type);
	if (ret)
		goto attr_err_out;
	ret = nla_put_u64_64bit(skb, QUOTA_NL_A_EXCESS_ID, from_kqid_munged(&init_user_ns, qid), QUOTA_NL_A_PAD);
	if (ret)
		goto attr_err_out;
	ret = nla_put_u32(skb, QUOTA_NL_A_WARNING, (u32)warntype);
	if (ret)
		goto attr_err_out;
	ret = nla_put_u32(skb, QUOTA_NL_A_DEV_MAJOR, MAJOR(dev));
	if (ret)
		goto attr_err_out;
	ret = nla_put_u32(skb, QUOTA_NL_A_DEV_MINOR, MINOR(dev));
	if (ret)
		goto attr_err_out;
	ret = nla_put_u64_64bit(skb, QUOTA_NL_A_CAUSED_ID, from_kuid_munged(&init_user_ns, current_uid()),
				QUOTA_NL_A_PAD);
	if (ret)
		goto attr_err_out;
	genlmsg_end(skb, msg_head);

	/* The initial namespace's listeners; nobody listening is no error. */
	NETLINK_CB(skb).dst_group = quota_genl_family.mcgrp_offset;
	netlink_broadcast(genl_sock_of(&init_net), skb, 0, quota_genl_family.mcgrp_offset, GFP_NOFS);
	return;
attr_err_out:
	printk(KERN_ERR "VFS: Not enough space to compose quota message!\n");
err_out:
	kfree_skb(skb);
}
EXPORT_SYMBOL(quota_send_warning);

namespace {

int __init quota_init(void)
{
	if (genl_register_family(&quota_genl_family) != 0)
		printk(KERN_ERR "VFS: Failed to create quota netlink interface.\n");
	return 0;
}
fs_initcall(quota_init);

} // namespace
