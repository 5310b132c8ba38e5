/* What the parts of the wireless-extension code share. */
#pragma once
#include <varno/iw_handler.h>

struct net_device;

/* The argument words of a private command's description. */
#define IW_PRIV_TYPE_MASK	0x7000
#define IW_PRIV_SIZE_FIXED	0x0800
#define IW_PRIV_SIZE_MASK	0x07FF

int call_commit_handler(struct net_device *dev);
struct iw_statistics *get_wireless_stats(struct net_device *dev);
int ioctl_private_call(struct net_device *dev, struct iwreq *iwr, unsigned int cmd, struct iw_request_info *info,
		       iw_handler handler);
int iw_handler_get_private(struct net_device *dev, struct iw_request_info *info, union iwreq_data *wrqu,
			   char *extra);

/* The 32-bit form of a request's pointer argument. */
struct compat_iw_point {
	u32 pointer;
	u16 length;
	u16 flags;
};

/* A wireless event as 32-bit readers get it: no padding after the header; the payload starts at pointer. */
struct __compat_iw_event {
	u16 len;
	u16 cmd;
	u32 pointer;
};

int compat_private_call(struct net_device *dev, struct iwreq *iwr, unsigned int cmd, struct iw_request_info *info,
			iw_handler handler);

static inline void *iw_compat_ptr(u32 p)
{
	return (void *)(unsigned long)p;
}
