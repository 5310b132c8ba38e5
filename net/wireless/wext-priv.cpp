/*
 * Driver-private wireless commands (0x8BE0-0x8BFF): their argument sizes
 * come from the driver's own description list; small fixed-size arguments
 * travel inside the request itself, larger ones through its user pointer.
 */
#include "wext_internal.h"
#include <varno/errno.h>
#include <varno/netdevice.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>

namespace {

/* Bytes of one token, by the type in bits 12-14 of an argument word. */
constexpr int iw_priv_type_size[] = { 0, 1, 1, 0, 4, sizeof(struct iw_freq), sizeof(struct sockaddr), 0 };

int get_priv_size(u16 args)
{
	const int num = args & IW_PRIV_SIZE_MASK;
	const int type = (args & IW_PRIV_TYPE_MASK) >> 12;

	return num * iw_priv_type_size[type];
}

int adjust_priv_size(u16 args, struct iw_point *iwp)
{
	const int num = iwp->length;
	const int max = args & IW_PRIV_SIZE_MASK;
	const int type = (args & IW_PRIV_TYPE_MASK) >> 12;

	return (max < num ? max : num) * iw_priv_type_size[type];
}

/* The size of the buffer the command's arguments need; 0 when they fit in the request. */
int get_priv_descr_and_size(struct net_device *dev, unsigned int cmd, const struct iw_priv_args **descrp)
{
	const struct iw_handler_def *h = dev->wireless_handlers;
	const struct iw_priv_args *descr = nullptr;

	for (int i = 0; h && i < h->num_private_args; i++) {
		if (cmd == h->private_args[i].cmd) {
			descr = &h->private_args[i];
			break;
		}
	}
	*descrp = descr;
	if (!descr)
		return 0;
	int extra_size = 0;
	if (IW_IS_SET(cmd)) {
		/* An entry without a name selects a sub-command with the first word of the data. */
		const int offset = descr->name[0] == '\0' ? (int)sizeof(u32) : 0;
		extra_size = get_priv_size(descr->set_args);
		if ((descr->set_args & IW_PRIV_SIZE_FIXED) && extra_size + offset <= (int)sizeof(union iwreq_data))
			extra_size = 0;
	} else {
		extra_size = get_priv_size(descr->get_args);
		if ((descr->get_args & IW_PRIV_SIZE_FIXED) && extra_size <= (int)sizeof(union iwreq_data))
			extra_size = 0;
	}
	return extra_size;
}

int ioctl_private_iw_point(struct iw_point *iwp, unsigned int cmd, const struct iw_priv_args *descr,
			   iw_handler handler, struct net_device *dev, struct iw_request_info *info, int extra_size)
{
	if (IW_IS_SET(cmd)) {
		if (!iwp->pointer && iwp->length != 0)
			return -EFAULT;
		if (iwp->length > (descr->set_args & IW_PRIV_SIZE_MASK))
			return -E2BIG;
	} else if (!iwp->pointer) {
		return -EFAULT;
	}
	char *extra = static_cast<char *>(kzalloc((size_t)extra_size, GFP_KERNEL));
	if (!extra)
		return -ENOMEM;
	int err = 0;
	/* The whole buffer is read: the handler may look past what the length counts. */
	if (IW_IS_SET(cmd) && iwp->length != 0 &&
	    copy_from_user(extra, (const void __user *)iwp->pointer, (size_t)extra_size)) {
		err = -EFAULT;
		goto out;
	}
	err = handler(dev, info, reinterpret_cast<union iwreq_data *>(iwp), extra);
	if (!err && IW_IS_GET(cmd)) {
		const int size = (descr->get_args & IW_PRIV_SIZE_FIXED) ? extra_size
									 : adjust_priv_size(descr->get_args, iwp);
		if (copy_to_user((void __user *)iwp->pointer, extra, (size_t)size))
			err = -EFAULT;
	}
out:
	kfree(extra);
	return err;
}

} // namespace

int ioctl_private_call(struct net_device *dev, struct iwreq *iwr, unsigned int cmd, struct iw_request_info *info,
		       iw_handler handler)
{
	const struct iw_priv_args *descr;
	const int extra_size = get_priv_descr_and_size(dev, cmd, &descr);
	int ret;

	/* Arguments that fit in the request are the handler's data and extra buffer at once. */
	if (extra_size == 0)
		ret = handler(dev, info, &iwr->u, reinterpret_cast<char *>(&iwr->u));
	else
		ret = ioctl_private_iw_point(&iwr->u.data, cmd, descr, handler, dev, info, extra_size);
	if (ret == -EIWCOMMIT)
		ret = call_commit_handler(dev);
	return ret;
}

int iw_handler_get_private(struct net_device *dev, struct iw_request_info *, union iwreq_data *wrqu, char *extra)
{
	const struct iw_handler_def *h = dev->wireless_handlers;

	if (!h || !h->num_private_args || !h->private_args)
		return -EOPNOTSUPP;
	if (wrqu->data.length < h->num_private_args) {
		wrqu->data.length = h->num_private_args;
		return -E2BIG;
	}
	wrqu->data.length = h->num_private_args;
	memcpy(extra, h->private_args, sizeof(struct iw_priv_args) * h->num_private_args);
	return 0;
}

int compat_private_call(struct net_device *dev, struct iwreq *iwr, unsigned int cmd, struct iw_request_info *info,
			iw_handler handler)
{
	const struct iw_priv_args *descr;
	const int extra_size = get_priv_descr_and_size(dev, cmd, &descr);
	int ret;

	if (extra_size == 0) {
		ret = handler(dev, info, &iwr->u, reinterpret_cast<char *>(&iwr->u));
	} else {
		auto *iwp_compat = reinterpret_cast<struct compat_iw_point *>(&iwr->u.data);
		struct iw_point iwp = { iw_compat_ptr(iwp_compat->pointer), iwp_compat->length, iwp_compat->flags };

		ret = ioctl_private_iw_point(&iwp, cmd, descr, handler, dev, info, extra_size);
		iwp_compat->length = iwp.length;
		iwp_compat->flags = iwp.flags;
	}
	if (ret == -EIWCOMMIT)
		ret = call_commit_handler(dev);
	return ret;
}
