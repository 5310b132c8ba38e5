/*
 * Wireless extensions: requests of the 0x8B00-0x8BFF range go, after a
 * permission check, to the handler a wireless driver's table gives for
 * them, with their arguments copied in and out as a fixed descriptor table
 * says; successful settings and driver notifications become wireless events,
 * queued per namespace and broadcast as link messages on the link group of
 * routing netlink.
 *
 * No driver of this system provides a handler table; the descriptors are
 * the guard between what a program asks and what a driver's handler sees.
 */
#include "wext_internal.h"
#include <varno/capability.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/netlink.h>
#include <varno/notifier.h>
#include <varno/printk.h>
#include <varno/rtnetlink.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/workqueue.h>
#include <uapi/varno/rtnetlink.h>

struct iw_statistics *get_wireless_stats(struct net_device *dev)
{
	/*
	 * FIXME: a device's wireless-hardware descriptor (ieee80211_ptr) and its
	 * handler table are not built; once they are, its statistics serve a
	 * driver whose own table has none.
	 */
	if (dev->wireless_handlers && dev->wireless_handlers->get_wireless_stats)
		return dev->wireless_handlers->get_wireless_stats(dev);
	return nullptr;
}

int call_commit_handler(struct net_device *dev)
{
	if (netif_running(dev) && dev->wireless_handlers && dev->wireless_handlers->num_standard > 0 &&
	    dev->wireless_handlers->standard[0])
		return dev->wireless_handlers->standard[0](dev, nullptr, nullptr, nullptr);
	return 0;
}

namespace {

constexpr iw_ioctl_description P(u16 token, u16 min, u16 max, u32 flags = 0)
{
	return { IW_HEADER_TYPE_POINT, 0, token, min, max, flags };
}
constexpr iw_ioctl_description H(u8 header, u32 flags = 0)
{
	return { header, 0, 0, 0, 0, flags };
}

constexpr u32 EV = IW_DESCR_FLAG_EVENT, DUMP = IW_DESCR_FLAG_DUMP, NOMAX = IW_DESCR_FLAG_NOMAX,
	      RESTRICT = IW_DESCR_FLAG_RESTRICT;

/* Indexed by command - 0x8B00. */
constexpr iw_ioctl_description standard_ioctl[] = {
	/* 0x8B00 */ H(IW_HEADER_TYPE_NULL),
	/* 0x8B01 */ H(IW_HEADER_TYPE_CHAR, DUMP),
	/* 0x8B02 */ H(IW_HEADER_TYPE_PARAM, EV),
	/* 0x8B03 */ H(IW_HEADER_TYPE_PARAM, DUMP),
	/* 0x8B04 */ H(IW_HEADER_TYPE_FREQ, EV),
	/* 0x8B05 */ H(IW_HEADER_TYPE_FREQ, DUMP),
	/* 0x8B06 */ H(IW_HEADER_TYPE_UINT, EV),
	/* 0x8B07 */ H(IW_HEADER_TYPE_UINT, DUMP),
	/* 0x8B08 */ H(IW_HEADER_TYPE_PARAM),
	/* 0x8B09 */ H(IW_HEADER_TYPE_PARAM),
	/* 0x8B0A */ H(IW_HEADER_TYPE_NULL),
	/* 0x8B0B */ P(1, 0, 568, DUMP),
	/* 0x8B0C */ H(IW_HEADER_TYPE_NULL),
	/* 0x8B0D */ P(24, 0, 16, NOMAX),
	/* 0x8B0E */ H(IW_HEADER_TYPE_NULL),
	/* 0x8B0F */ P(1, 0, sizeof(struct iw_statistics), DUMP),
	/* 0x8B10 */ P(16, 0, 8),
	/* 0x8B11 */ P(20, 0, 8),
	/* 0x8B12 */ P(28, 1, 1),
	/* 0x8B13 */ P(28, 1, 1),
	/* 0x8B14 */ H(IW_HEADER_TYPE_ADDR),
	/* 0x8B15 */ H(IW_HEADER_TYPE_ADDR, DUMP),
	/* 0x8B16 */ P(1, 20, 20),
	/* 0x8B17 */ P(20, 0, 64, NOMAX),
	/* 0x8B18 */ P(1, 0, 316),
	/* 0x8B19 */ P(1, 0, 4096, NOMAX),
	/* 0x8B1A */ P(1, 0, IW_ESSID_MAX_SIZE, EV),
	/* 0x8B1B */ P(1, 0, IW_ESSID_MAX_SIZE, DUMP),
	/* 0x8B1C */ P(1, 0, IW_ESSID_MAX_SIZE),
	/* 0x8B1D */ P(1, 0, IW_ESSID_MAX_SIZE),
	/* 0x8B1E */ H(IW_HEADER_TYPE_NULL),
	/* 0x8B1F */ H(IW_HEADER_TYPE_NULL),
	/* 0x8B20 */ H(IW_HEADER_TYPE_PARAM),
	/* 0x8B21 */ H(IW_HEADER_TYPE_PARAM),
	/* 0x8B22 */ H(IW_HEADER_TYPE_PARAM),
	/* 0x8B23 */ H(IW_HEADER_TYPE_PARAM),
	/* 0x8B24 */ H(IW_HEADER_TYPE_PARAM),
	/* 0x8B25 */ H(IW_HEADER_TYPE_PARAM),
	/* 0x8B26 */ H(IW_HEADER_TYPE_PARAM),
	/* 0x8B27 */ H(IW_HEADER_TYPE_PARAM),
	/* 0x8B28 */ H(IW_HEADER_TYPE_PARAM),
	/* 0x8B29 */ H(IW_HEADER_TYPE_PARAM),
	/* 0x8B2A */ P(1, 0, IW_ENCODING_TOKEN_MAX, EV | RESTRICT),
	/* 0x8B2B */ P(1, 0, IW_ENCODING_TOKEN_MAX, DUMP | RESTRICT),
	/* 0x8B2C */ H(IW_HEADER_TYPE_PARAM),
	/* 0x8B2D */ H(IW_HEADER_TYPE_PARAM),
	/* 0x8B2E */ H(IW_HEADER_TYPE_NULL),
	/* 0x8B2F */ H(IW_HEADER_TYPE_NULL),
	/* 0x8B30 */ P(1, 0, 1024),
	/* 0x8B31 */ P(1, 0, 1024),
	/* 0x8B32 */ H(IW_HEADER_TYPE_PARAM),
	/* 0x8B33 */ H(IW_HEADER_TYPE_PARAM),
	/* 0x8B34 */ P(1, 40, 104),
	/* 0x8B35 */ P(1, 40, 104),
	/* 0x8B36 */ P(1, 36, 36),
};
static_assert(sizeof(standard_ioctl) / sizeof(standard_ioctl[0]) == 55);

/* Indexed by event - 0x8C00. */
constexpr iw_ioctl_description standard_event[] = {
	/* 0x8C00 */ H(IW_HEADER_TYPE_ADDR),
	/* 0x8C01 */ H(IW_HEADER_TYPE_QUAL),
	/* 0x8C02 */ P(1, 0, 256),
	/* 0x8C03 */ H(IW_HEADER_TYPE_ADDR),
	/* 0x8C04 */ H(IW_HEADER_TYPE_ADDR),
	/* 0x8C05 */ P(1, 0, 1024),
	/* 0x8C06 */ P(1, 0, 28),
	/* 0x8C07 */ P(1, 0, 1024),
	/* 0x8C08 */ P(1, 0, 1024),
	/* 0x8C09 */ P(1, 0, 24),
};
static_assert(sizeof(standard_event) / sizeof(standard_event[0]) == 10);

constexpr unsigned int STANDARD_IOCTL_NUM = 55, STANDARD_EVENT_NUM = 10;

/* Header bytes of an event by header type (native form). */
constexpr int event_type_size[] = {
	8,  /* NULL */
	0,
	24, /* CHAR */
	0,
	12, /* UINT */
	16, /* FREQ */
	24, /* ADDR */
	0,
	16, /* POINT */
	16, /* PARAM */
	12, /* QUAL */
};
static_assert((size_t)event_type_size[IW_HEADER_TYPE_NULL] == IW_EV_LCP_LEN);
static_assert((size_t)event_type_size[IW_HEADER_TYPE_POINT] ==
	      IW_EV_LCP_LEN + sizeof(struct iw_point) - IW_EV_POINT_OFF);

/* The same in the 32-bit form, whose header has no padding and whose point has no pointer. */
constexpr int compat_event_type_size[] = {
	4,  /* NULL */
	0,
	20, /* CHAR */
	0,
	8,  /* UINT */
	12, /* FREQ */
	20, /* ADDR */
	0,
	8,  /* POINT */
	12, /* PARAM */
	8,  /* QUAL */
};
constexpr int COMPAT_EV_LCP_LEN = offsetof(struct __compat_iw_event, pointer);
static_assert(compat_event_type_size[IW_HEADER_TYPE_NULL] == COMPAT_EV_LCP_LEN);

/* Room for one event message. */
constexpr size_t WEXT_EVENT_SIZE = 3776;

int wext_net_id;

struct sk_buff_head *wext_nlevents(struct net *net)
{
	return static_cast<struct sk_buff_head *>(net_generic(net, wext_net_id));
}

using wext_ioctl_func = int (*)(struct net_device *dev, struct iwreq *iwr, unsigned int cmd,
				struct iw_request_info *info, iw_handler handler);

/* Settings, and the two reads that return keys, need the administrator's capability. */
int wext_permission_check(unsigned int cmd)
{
	if ((IW_IS_SET(cmd) || cmd == SIOCGIWENCODE || cmd == SIOCGIWENCODEEXT) && !capable(CAP_NET_ADMIN))
		return -EPERM;
	return 0;
}

int iw_handler_get_iwstats(struct net_device *dev, struct iw_request_info *, union iwreq_data *wrqu, char *extra)
{
	struct iw_statistics *stats = get_wireless_stats(dev);

	if (!stats)
		return -EOPNOTSUPP;
	memcpy(extra, stats, sizeof(*stats));
	wrqu->data.length = sizeof(*stats);
	/* A reader that asks for it marks the figures as seen. */
	if (wrqu->data.flags != 0)
		stats->qual.updated &= (u8)~IW_QUAL_ALL_UPDATED;
	return 0;
}

iw_handler get_handler(struct net_device *dev, unsigned int cmd)
{
	const struct iw_handler_def *handlers = dev->wireless_handlers;

	if (!handlers)
		return nullptr;
	unsigned int index = cmd - SIOCIWFIRST;
	if (index < handlers->num_standard)
		return handlers->standard[index];
	index = cmd - SIOCIWFIRSTPRIV;
	if (index < handlers->num_private)
		return handlers->private_[index];
	return nullptr;
}

bool is_name_cmd(unsigned int cmd)
{
	return cmd == SIOCSIWESSID || cmd == SIOCGIWESSID || cmd == SIOCSIWNICKN || cmd == SIOCGIWNICKN;
}

int ioctl_standard_iw_point(struct iw_point *iwp, unsigned int cmd, const struct iw_ioctl_description *descr,
			    iw_handler handler, struct net_device *dev, struct iw_request_info *info)
{
	int extra_size = descr->max_tokens * descr->token_size;
	int essid_compat = 0;
	int user_length = 0;

	if (is_name_cmd(cmd)) {
		/* Older tools count the terminating zero of a name; what the handler sees never does. */
		if (iwp->length == descr->max_tokens + 1) {
			essid_compat = 1;
		} else if (IW_IS_SET(cmd) && iwp->length != 0) {
			char essid[IW_ESSID_MAX_SIZE + 1];
			unsigned int len = iwp->length * descr->token_size;

			if (len > IW_ESSID_MAX_SIZE)
				return -EFAULT;
			if (copy_from_user(essid, (const void __user *)iwp->pointer, len))
				return -EFAULT;
			if (essid[iwp->length - 1] == '\0')
				essid_compat = 1;
		}
	}
	iwp->length = (u16)(iwp->length - essid_compat);

	if (IW_IS_SET(cmd)) {
		if (!iwp->pointer && iwp->length != 0)
			return -EFAULT;
		if (iwp->length > descr->max_tokens)
			return -E2BIG;
		if (iwp->length < descr->min_tokens)
			return -EINVAL;
	} else {
		if (!iwp->pointer)
			return -EFAULT;
		user_length = iwp->length;
		/* A get that may return more than its maximum takes the room the caller gives. */
		if ((descr->flags & IW_DESCR_FLAG_NOMAX) && user_length > descr->max_tokens)
			extra_size = user_length * descr->token_size;
		/*
		 * A name read into the maximum plus one returns the terminator
		 * too: the caller's room is what it gave, and the zeroed buffer
		 * has the byte after a full-length name.
		 */
		if (essid_compat) {
			user_length += essid_compat;
			extra_size += essid_compat * descr->token_size;
		}
	}

	char *extra = static_cast<char *>(kzalloc((size_t)extra_size, GFP_KERNEL));
	if (!extra)
		return -ENOMEM;

	int err = 0;
	if (IW_IS_SET(cmd) && iwp->length != 0) {
		if (copy_from_user(extra, (const void __user *)iwp->pointer, (size_t)iwp->length * descr->token_size)) {
			err = -EFAULT;
			goto out;
		}
		if (cmd == SIOCSIWENCODEEXT) {
			/* The fixed part (40 bytes) names the length of the key that follows it. */
			const u16 key_len = (u16)((u8)extra[38] | ((u8)extra[39] << 8));
			if (iwp->length < 40 + key_len) {
				err = -EFAULT;
				goto out;
			}
		}
	}
	if (IW_IS_GET(cmd) && !(descr->flags & IW_DESCR_FLAG_NOMAX))
		iwp->length = descr->max_tokens;

	err = handler(dev, info, reinterpret_cast<union iwreq_data *>(iwp), extra);
	iwp->length = (u16)(iwp->length + essid_compat);

	if (!err && IW_IS_GET(cmd)) {
		if (user_length < iwp->length) {
			err = -E2BIG;
			goto out;
		}
		if (copy_to_user((void __user *)iwp->pointer, extra, (size_t)iwp->length * descr->token_size)) {
			err = -EFAULT;
			goto out;
		}
	}

	if ((descr->flags & IW_DESCR_FLAG_EVENT) && (err == 0 || err == -EIWCOMMIT)) {
		union iwreq_data *data = reinterpret_cast<union iwreq_data *>(iwp);
		/*
		 * A full-length name counted with its terminator is announced with
		 * the bytes the handler took: the buffer holds no more, and a
		 * length past the maximum would have the event dropped.
		 */
		union iwreq_data named;
		if (essid_compat && iwp->length > descr->max_tokens) {
			named.data = *iwp;
			named.data.length = descr->max_tokens;
			data = &named;
		}
		if (descr->flags & IW_DESCR_FLAG_RESTRICT)
			wireless_send_event(dev, cmd, data, nullptr);
		else
			wireless_send_event(dev, cmd, data, extra);
	}
out:
	kfree(extra);
	return err;
}

int ioctl_standard_call(struct net_device *dev, struct iwreq *iwr, unsigned int cmd, struct iw_request_info *info,
			iw_handler handler)
{
	const unsigned int index = cmd - SIOCIWFIRST;

	if (index >= STANDARD_IOCTL_NUM)
		return -EOPNOTSUPP;
	const struct iw_ioctl_description *descr = &standard_ioctl[index];
	int ret;
	if (descr->header_type != IW_HEADER_TYPE_POINT) {
		ret = handler(dev, info, &iwr->u, nullptr);
		if ((descr->flags & IW_DESCR_FLAG_EVENT) && (ret == 0 || ret == -EIWCOMMIT))
			wireless_send_event(dev, cmd, &iwr->u, nullptr);
	} else {
		ret = ioctl_standard_iw_point(&iwr->u.data, cmd, descr, handler, dev, info);
	}
	/* The handler asked for its changes to be committed. */
	if (ret == -EIWCOMMIT)
		ret = call_commit_handler(dev);
	return ret;
}

int compat_standard_call(struct net_device *dev, struct iwreq *iwr, unsigned int cmd, struct iw_request_info *info,
			 iw_handler handler)
{
	const unsigned int index = cmd - SIOCIWFIRST;

	if (index >= STANDARD_IOCTL_NUM)
		return -EOPNOTSUPP;
	const struct iw_ioctl_description *descr = &standard_ioctl[index];
	if (descr->header_type != IW_HEADER_TYPE_POINT)
		return ioctl_standard_call(dev, iwr, cmd, info, handler);

	auto *iwp_compat = reinterpret_cast<struct compat_iw_point *>(&iwr->u.data);
	struct iw_point iwp = { iw_compat_ptr(iwp_compat->pointer), iwp_compat->length, iwp_compat->flags };
	int err = ioctl_standard_iw_point(&iwp, cmd, descr, handler, dev, info);
	iwp_compat->length = iwp.length;
	iwp_compat->flags = iwp.flags;
	/* A 32-bit caller's change is committed as a native caller's is. */
	if (err == -EIWCOMMIT)
		err = call_commit_handler(dev);
	return err;
}

int wireless_process_ioctl(struct net *net, struct iwreq *iwr, unsigned int cmd, struct iw_request_info *info,
			   wext_ioctl_func standard, wext_ioctl_func private_call)
{
	struct net_device *dev = __dev_get_by_name(net, iwr->ifr_ifrn.ifrn_name);

	if (!dev)
		return -ENODEV;
	if (cmd == SIOCGIWSTATS)
		return standard(dev, iwr, cmd, info, &iw_handler_get_iwstats);
	if (cmd == SIOCGIWPRIV && dev->wireless_handlers)
		return standard(dev, iwr, cmd, info, &iw_handler_get_private);
	if (!netif_device_present(dev))
		return -ENODEV;
	iw_handler handler = get_handler(dev, cmd);
	if (handler) {
		if (cmd < SIOCIWFIRSTPRIV)
			return standard(dev, iwr, cmd, info, handler);
		if (private_call)
			return private_call(dev, iwr, cmd, info, handler);
	}
	if (dev->netdev_ops && dev->netdev_ops->ndo_do_ioctl)
		return dev->netdev_ops->ndo_do_ioctl(dev, reinterpret_cast<struct ifreq *>(iwr), (int)cmd);
	return -EOPNOTSUPP;
}

int wext_ioctl_dispatch(struct net *net, struct iwreq *iwr, unsigned int cmd, struct iw_request_info *info,
			wext_ioctl_func standard, wext_ioctl_func private_call)
{
	iwr->ifr_ifrn.ifrn_name[IFNAMSIZ - 1] = 0;
	int ret = wext_permission_check(cmd);
	if (ret)
		return ret;
	dev_load(net, iwr->ifr_ifrn.ifrn_name);
	rtnl_lock();
	ret = wireless_process_ioctl(net, iwr, cmd, info, standard, private_call);
	rtnl_unlock();
	return ret;
}

/* The link message an event travels in: the device's type, index, flags and name. */
struct nlmsghdr *rtnetlink_ifinfo_prep(struct net_device *dev, struct sk_buff *skb)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, 0, 0, RTM_NEWLINK, sizeof(struct ifinfomsg), 0);

	if (!nlh)
		return nullptr;
	auto *r = static_cast<struct ifinfomsg *>(nlmsg_data(nlh));
	r->ifi_family = AF_UNSPEC;
	r->__ifi_pad = 0;
	r->ifi_type = dev->type;
	r->ifi_index = dev->ifindex;
	r->ifi_flags = dev_get_flags(dev);
	r->ifi_change = 0;
	if (nla_put_string(skb, IFLA_IFNAME, dev->name)) {
		nlmsg_cancel(skb, nlh);
		return nullptr;
	}
	return nlh;
}

void wireless_nlevent_process(struct work_struct *)
{
	rtnl_lock();
	wireless_nlevent_flush();
	rtnl_unlock();
}

DECLARE_WORK(wireless_nlevent_work, wireless_nlevent_process);

int wext_netdev_notifier_call(struct notifier_block *, unsigned long, void *)
{
	/* Events of a device reach listeners before news of its change does. */
	wireless_nlevent_flush();
	return NOTIFIER_RESULT_OK;
}

struct notifier_block wext_netdev_notifier = {
	.notifier_call = wext_netdev_notifier_call,
	.next = nullptr,
	.priority = 0,
};

int wext_pernet_init(struct net *net)
{
	skb_queue_head_init(wext_nlevents(net));
	return 0;
}

void wext_pernet_exit(struct net *net)
{
	skb_queue_purge(wext_nlevents(net));
}

struct pernet_operations wext_pernet_ops = {
	.init = wext_pernet_init,
	.exit = wext_pernet_exit,
	.id = &wext_net_id,
	.size = sizeof(struct sk_buff_head),
};

} // namespace

extern "C" {

int wext_handle_ioctl(struct net *net, struct iwreq *iwr, unsigned int cmd, void __user *arg)
{
	struct iw_request_info info = { (u16)cmd, 0 };
	int ret = wext_ioctl_dispatch(net, iwr, cmd, &info, ioctl_standard_call, ioctl_private_call);

	if (ret >= 0 && IW_IS_GET(cmd) && copy_to_user(arg, iwr, sizeof(struct iwreq)))
		return -EFAULT;
	return ret;
}

/* The 32-bit entry: the request is read here, its pointer argument is 32 bits wide. */
int compat_wext_handle_ioctl(struct net *net, unsigned int cmd, unsigned long arg)
{
	void __user *argp = (void __user *)(unsigned long)(u32)arg;
	struct iwreq iwr;

	if (copy_from_user(&iwr, argp, sizeof(iwr)))
		return -EFAULT;
	iwr.ifr_ifrn.ifrn_name[IFNAMSIZ - 1] = 0;
	char *colon = strchr(iwr.ifr_ifrn.ifrn_name, ':');
	if (colon)
		*colon = 0;
	struct iw_request_info info = { (u16)cmd, IW_REQUEST_FLAG_COMPAT };
	int ret = wext_ioctl_dispatch(net, &iwr, cmd, &info, compat_standard_call, compat_private_call);
	if (ret >= 0 && IW_IS_GET(cmd) && copy_to_user(argp, &iwr, sizeof(iwr)))
		return -EFAULT;
	return ret;
}

void wireless_nlevent_flush(void)
{
	struct net *net;

	ASSERT_RTNL();
	for_each_net(net) {
		struct sk_buff *skb;
		while ((skb = skb_dequeue(wext_nlevents(net))))
			rtnl_notify(skb, net, 0, RTNLGRP_LINK, nullptr, GFP_KERNEL);
	}
}
EXPORT_SYMBOL_GPL(wireless_nlevent_flush);

/* Never fails to its caller: an event that cannot be built is dropped. */
void wireless_send_event(struct net_device *dev, unsigned int cmd, union iwreq_data *wrqu, const char *extra)
{
	const struct iw_ioctl_description *descr = nullptr;

	if (WARN_ON(cmd == SIOCGIWSCAN && extra))
		extra = nullptr;
	if (cmd <= SIOCIWLAST) {
		if (cmd - SIOCIWFIRST < STANDARD_IOCTL_NUM)
			descr = &standard_ioctl[cmd - SIOCIWFIRST];
	} else if (cmd >= IWEVFIRST && cmd - IWEVFIRST < STANDARD_EVENT_NUM) {
		descr = &standard_event[cmd - IWEVFIRST];
	}
	if (!descr) {
		pr_err("%s: (WE) : Invalid/Unknown Wireless Event (0x%04X)\n", dev->name, cmd);
		return;
	}

	int extra_len = 0;
	const int hdr_len = event_type_size[descr->header_type];
	const char *payload = reinterpret_cast<const char *>(wrqu);
	size_t payload_len = (size_t)hdr_len - IW_EV_LCP_LEN;
	if (descr->header_type == IW_HEADER_TYPE_POINT) {
		if (wrqu->data.length > descr->max_tokens) {
			pr_err("%s: (WE) : Wireless Event (cmd=0x%04X) too big (%d)\n", dev->name, cmd, wrqu->data.length);
			return;
		}
		if (wrqu->data.length < descr->min_tokens) {
			pr_err("%s: (WE) : Wireless Event (cmd=0x%04X) too small (%d)\n", dev->name, cmd, wrqu->data.length);
			return;
		}
		if (extra)
			extra_len = wrqu->data.length * descr->token_size;
		/*
		 * Only the point's length and flags: its padding stays zero. A
		 * point built on a caller's stack (the 32-bit entry's, a driver's)
		 * holds whatever was there, and every listener reads the event.
		 */
		payload += IW_EV_POINT_OFF;
		payload_len = sizeof(wrqu->data.length) + sizeof(wrqu->data.flags);
	}

	struct sk_buff *skb = nlmsg_new(WEXT_EVENT_SIZE, GFP_ATOMIC);
	if (!skb)
		return;
	struct nlmsghdr *nlh = rtnetlink_ifinfo_prep(dev, skb);
	if (WARN_ON(!nlh)) {
		kfree_skb(skb);
		return;
	}
	struct nlattr *nla = nla_reserve(skb, IFLA_WIRELESS, hdr_len + extra_len);
	if (!nla) {
		kfree_skb(skb);
		return;
	}
	auto *event = static_cast<struct iw_event *>(nla_data(nla));
	memset(event, 0, (size_t)hdr_len);
	event->len = (u16)(hdr_len + extra_len);
	event->cmd = (u16)cmd;
	memcpy(reinterpret_cast<char *>(event) + IW_EV_LCP_LEN, payload, payload_len);
	if (extra_len)
		memcpy(reinterpret_cast<char *>(event) + hdr_len, extra, (size_t)extra_len);
	nlmsg_end(skb, nlh);

	/* The 32-bit form travels with it for 32-bit readers: a point is given from its length on. */
	struct sk_buff *compskb = nlmsg_new(WEXT_EVENT_SIZE, GFP_ATOMIC);
	if (!compskb) {
		kfree_skb(skb);
		return;
	}
	nlh = rtnetlink_ifinfo_prep(dev, compskb);
	const int compat_hdr_len = compat_event_type_size[descr->header_type];
	nla = nlh ? nla_reserve(compskb, IFLA_WIRELESS, compat_hdr_len + extra_len) : nullptr;
	if (!nla) {
		kfree_skb(skb);
		kfree_skb(compskb);
		return;
	}
	auto *compat_event = static_cast<struct __compat_iw_event *>(nla_data(nla));
	compat_event->len = (u16)(compat_hdr_len + extra_len);
	compat_event->cmd = (u16)cmd;
	const char *compat_payload = descr->header_type == IW_HEADER_TYPE_POINT
					     ? reinterpret_cast<const char *>(&wrqu->data.length)
					     : reinterpret_cast<const char *>(wrqu);
	memcpy(reinterpret_cast<char *>(compat_event) + COMPAT_EV_LCP_LEN, compat_payload,
	       (size_t)(compat_hdr_len - COMPAT_EV_LCP_LEN));
	if (extra_len)
		memcpy(reinterpret_cast<char *>(compat_event) + compat_hdr_len, extra, (size_t)extra_len);
	nlmsg_end(compskb, nlh);
	skb_shinfo(skb)->frag_list = compskb;

	skb_queue_tail(wext_nlevents(dev_net(dev)), skb);
	schedule_work(&wireless_nlevent_work);
}
EXPORT_SYMBOL(wireless_send_event);

} // extern "C"

static int __init wireless_nlevent_init(void)
{
	int err = register_pernet_subsys(&wext_pernet_ops);

	if (err)
		return err;
	err = register_netdevice_notifier(&wext_netdev_notifier);
	if (err)
		unregister_pernet_subsys(&wext_pernet_ops);
	return err;
}
subsys_initcall(wireless_nlevent_init);
