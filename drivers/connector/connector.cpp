/*
 * The kernel connector over netlink protocol 11: the callback queue of
 * identities (cn_queue), messages from user programs to those callbacks,
 * and messages from the kernel to a port or a group.
 *
 * Locks: queue_lock (bottom halves off) guards the callback list; callbacks
 * run without it, kept alive by their entry's reference count. The
 * bottom-half spinlock has no guard type, so the calls are explicit.
 */
#include <varno/connector.h>
#include <varno/lockdep.h>
#include <varno/netlink.h>
#include <varno/skbuff.h>
#include <varno/net_namespace.h>
#include <varno/proc_fs.h>
#include <varno/seq_file.h>
#include <varno/fs.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/errno.h>

namespace {

/* The connector instance. */
constinit struct cn_dev cn_cdev = {};
constinit int cn_already_initialized = 0;

/* Groups asked for by the connector's kernel socket (rounded up to 32). */
constexpr unsigned int CN_NETLINK_GROUPS = 26;

void cn_copy_name(unsigned char *dst, const char *name)
{
	size_t n = strnlen(name, 31);
	memcpy(dst, name, n);
	dst[n] = '\0';
}

/* The entry registered under id, or null; the caller holds queue_lock. */
struct cn_callback_entry *cn_queue_find_locked(struct cn_queue_dev *dev, const struct cb_id *id)
{
	lockdep_assert_held(&dev->queue_lock);
	struct cn_callback_entry *e;
	list_for_each_entry(e, &dev->queue_list, callback_entry) {
		if (cn_cb_equal(&e->id.id, id))
			return e;
	}
	return nullptr;
}

struct cn_callback_entry *cn_queue_alloc_callback_entry(struct cn_queue_dev *dev, const char *name,
							 const struct cb_id *id,
							 void (*callback)(struct cn_msg *, struct netlink_skb_parms *))
{
	auto *cbq = static_cast<struct cn_callback_entry *>(kzalloc(sizeof(struct cn_callback_entry), GFP_KERNEL));
	if (!cbq) {
		pr_err("Failed to create new callback queue.\n");
		return nullptr;
	}
	atomic_set(&cbq->refcnt, 1);
	atomic_inc(&dev->refcnt);
	cbq->pdev = dev;
	cn_copy_name(cbq->id.name, name);
	cbq->id.id = *id;
	cbq->callback = callback;
	return cbq;
}

} // namespace

extern "C" void cn_queue_release_callback(struct cn_callback_entry *cbq)
{
	if (!atomic_dec_and_test(&cbq->refcnt))
		return;
	atomic_dec(&cbq->pdev->refcnt);
	kfree(cbq);
}

extern "C" int cn_queue_add_callback(struct cn_queue_dev *dev, const char *name, const struct cb_id *id,
				     void (*callback)(struct cn_msg *, struct netlink_skb_parms *))
{
	struct cn_callback_entry *cbq = cn_queue_alloc_callback_entry(dev, name, id, callback);
	if (!cbq)
		return -ENOMEM;
	/* Set before the entry is listed: a send that finds it at once uses its group. */
	cbq->seq = 0;
	cbq->group = cbq->id.id.idx;

	spin_lock_bh(&dev->queue_lock);
	bool found = cn_queue_find_locked(dev, id) != nullptr;
	if (!found)
		list_add_tail(&cbq->callback_entry, &dev->queue_list);
	spin_unlock_bh(&dev->queue_lock);

	if (found) {
		cn_queue_release_callback(cbq);
		return -EINVAL;
	}
	return 0;
}

extern "C" void cn_queue_del_callback(struct cn_queue_dev *dev, const struct cb_id *id)
{
	spin_lock_bh(&dev->queue_lock);
	struct cn_callback_entry *cbq = cn_queue_find_locked(dev, id);
	if (cbq)
		list_del(&cbq->callback_entry);
	spin_unlock_bh(&dev->queue_lock);

	if (cbq)
		cn_queue_release_callback(cbq);
}

extern "C" struct cn_queue_dev *cn_queue_alloc_dev(const char *name, struct sock *nls)
{
	auto *dev = static_cast<struct cn_queue_dev *>(kzalloc(sizeof(struct cn_queue_dev), GFP_KERNEL));
	if (!dev)
		return nullptr;
	cn_copy_name(dev->name, name);
	atomic_set(&dev->refcnt, 0);
	INIT_LIST_HEAD(&dev->queue_list);
	spin_lock_init(&dev->queue_lock);
	dev->nls = nls;
	return dev;
}

extern "C" void cn_queue_free_dev(struct cn_queue_dev *dev)
{
	struct cn_callback_entry *cbq, *n;

	spin_lock_bh(&dev->queue_lock);
	list_for_each_entry_safe(cbq, n, &dev->queue_list, callback_entry)
		list_del(&cbq->callback_entry);
	spin_unlock_bh(&dev->queue_lock);
	kfree(dev);
}

extern "C" int cn_netlink_send_mult(struct cn_msg *msg, u16 len, u32 portid, u32 group, gfp_t gfp_mask)
{
	struct cn_dev *dev = &cn_cdev;

	if (!portid && !group) {
		spin_lock_bh(&dev->cbdev->queue_lock);
		struct cn_callback_entry *e = cn_queue_find_locked(dev->cbdev, &msg->id);
		bool found = e != nullptr;
		if (e)
			group = e->group;
		spin_unlock_bh(&dev->cbdev->queue_lock);
		if (!found)
			return -ENODEV;
	}

	if (!portid && !netlink_has_listeners(dev->nls, group))
		return -ESRCH;

	size_t size = sizeof(*msg) + len;
	struct sk_buff *skb = nlmsg_new(size, gfp_mask);
	if (!skb)
		return -ENOMEM;
	struct nlmsghdr *nlh = nlmsg_put(skb, 0, msg->seq, NLMSG_DONE, (int)size, 0);
	if (!nlh) {
		kfree_skb(skb);
		return -EMSGSIZE;
	}
	memcpy(nlmsg_data(nlh), msg, size);
	NETLINK_CB(skb).dst_group = group;

	if (group)
		return netlink_broadcast(dev->nls, skb, portid, group, gfp_mask);
	return netlink_unicast(dev->nls, skb, portid, !(gfp_mask & __GFP_DIRECT_RECLAIM));
}

extern "C" int cn_netlink_send(struct cn_msg *msg, u32 portid, u32 group, gfp_t gfp_mask)
{
	return cn_netlink_send_mult(msg, msg->len, portid, group, gfp_mask);
}

namespace {

int cn_call_callback(struct sk_buff *skb)
{
	struct nlmsghdr *nlh = nlmsg_hdr(skb);
	struct cn_msg *msg = static_cast<struct cn_msg *>(nlmsg_data(nlh));
	struct cn_dev *dev = &cn_cdev;

	/* A message whose data runs past its netlink message is dropped. */
	if (nlh->nlmsg_len < NLMSG_HDRLEN + sizeof(struct cn_msg) + msg->len)
		return -EINVAL;

	spin_lock_bh(&dev->cbdev->queue_lock);
	struct cn_callback_entry *cbq = cn_queue_find_locked(dev->cbdev, &msg->id);
	if (cbq)
		atomic_inc(&cbq->refcnt);
	spin_unlock_bh(&dev->cbdev->queue_lock);
	if (!cbq)
		return -ENODEV;

	cbq->callback(msg, &NETLINK_CB(skb));
	cn_queue_release_callback(cbq);
	return 0;
}

} // namespace

/* Input of the connector's socket, in the sending task's context. */
extern "C" void cn_rx_skb(struct sk_buff *skb)
{
	if (skb->len < NLMSG_HDRLEN)
		return;
	struct nlmsghdr *nlh = nlmsg_hdr(skb);
	u32 len = nlh->nlmsg_len;
	/* The payload (the cn_msg header and its data) is at most CONNECTOR_MAX_MSG_SIZE bytes. */
	if (len < NLMSG_HDRLEN + sizeof(struct cn_msg) || len > NLMSG_HDRLEN + CONNECTOR_MAX_MSG_SIZE || len > skb->len)
		return;

	skb = skb_get(skb);
	cn_call_callback(skb);
	kfree_skb(skb);
}

extern "C" int cn_add_callback(const struct cb_id *id, const char *name,
			       void (*callback)(struct cn_msg *, struct netlink_skb_parms *))
{
	if (!cn_already_initialized)
		return -EAGAIN;
	return cn_queue_add_callback(cn_cdev.cbdev, name, id, callback);
}

extern "C" void cn_del_callback(const struct cb_id *id)
{
	cn_queue_del_callback(cn_cdev.cbdev, id);
}

namespace {

int cn_proc_show(struct seq_file *m, void *v)
{
	struct cn_queue_dev *dev = cn_cdev.cbdev;
	struct cn_callback_entry *cbq;

	seq_printf(m, "Name            ID\n");
	spin_lock_bh(&dev->queue_lock);
	list_for_each_entry(cbq, &dev->queue_list, callback_entry)
		seq_printf(m, "%-15s %u:%u\n", cbq->id.name, cbq->id.id.idx, cbq->id.id.val);
	spin_unlock_bh(&dev->queue_lock);
	return 0;
}

int cn_proc_open(struct inode *inode, struct file *file)
{
	return single_open(file, cn_proc_show, nullptr);
}

constinit const struct file_operations cn_file_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = cn_proc_open,
	.release = single_release,
};

int __init cn_init(void)
{
	struct cn_dev *dev = &cn_cdev;
	struct netlink_kernel_cfg cfg = {
		.groups = CN_NETLINK_GROUPS,
		.flags = 0,
		.input = cn_rx_skb,
		.cb_mutex = nullptr,
		.bind = nullptr,
		.unbind = nullptr,
		.compare = nullptr,
	};

	dev->input = cfg.input;
	dev->nls = netlink_kernel_create(&init_net, NETLINK_CONNECTOR, &cfg);
	if (!dev->nls)
		return -EIO;
	dev->cbdev = cn_queue_alloc_dev("cqueue", dev->nls);
	if (!dev->cbdev) {
		netlink_kernel_release(dev->nls);
		return -EINVAL;
	}
	cn_already_initialized = 1;
	proc_create("connector", 0444, init_net.proc_net, &cn_file_ops);
	return 0;
}

} // namespace

subsys_initcall(cn_init);
