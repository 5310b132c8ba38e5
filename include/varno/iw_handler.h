/*
 * Wireless extensions inside the kernel: the handler table a wireless
 * driver hangs on its device (net_device.wireless_handlers), the ioctl entry
 * the device ioctl code calls for the 0x8B00-0x8BFF range, and the events
 * drivers and successful settings send as link messages.
 */
#pragma once
#include <varno/types.h>
#include <varno/errno.h>
#include <uapi/varno/wireless.h>
#include <uapi/varno/sockios.h>

struct net;
struct net_device;

struct iw_request_info {
	u16 cmd;
	u16 flags; /* IW_REQUEST_FLAG_COMPAT for 32-bit callers */
};
#define IW_REQUEST_FLAG_COMPAT 0x0001

/* A handler's answer: the change is made, a commit is needed. */
#define EIWCOMMIT EINPROGRESS

typedef int (*iw_handler)(struct net_device *dev, struct iw_request_info *info, union iwreq_data *wrqu,
			  char *extra);

struct iw_priv_args {
	u32 cmd;
	u16 set_args;
	u16 get_args;
	char name[16];
};

struct iw_handler_def {
	const iw_handler *standard;
	u16 num_standard;
	u16 num_private;
	u16 num_private_args;
	const iw_handler *private_;
	const struct iw_priv_args *private_args;
	struct iw_statistics *(*get_wireless_stats)(struct net_device *dev);
};

/* Header types of the argument descriptors. */
enum {
	IW_HEADER_TYPE_NULL = 0,
	IW_HEADER_TYPE_CHAR = 2,
	IW_HEADER_TYPE_UINT = 4,
	IW_HEADER_TYPE_FREQ = 5,
	IW_HEADER_TYPE_ADDR = 6,
	IW_HEADER_TYPE_POINT = 8,
	IW_HEADER_TYPE_PARAM = 9,
	IW_HEADER_TYPE_QUAL = 10,
};

/* Descriptor flags. */
#define IW_DESCR_FLAG_DUMP	0x0001 /* no effect here */
#define IW_DESCR_FLAG_EVENT	0x0002 /* a successful set sends an event */
#define IW_DESCR_FLAG_RESTRICT	0x0004 /* the event carries no payload */
#define IW_DESCR_FLAG_NOMAX	0x0008 /* a get may return more than max_tokens */

struct iw_ioctl_description {
	u8 header_type;
	u8 token_type;
	u16 token_size;
	u16 min_tokens;
	u16 max_tokens;
	u32 flags;
};

#define IW_MAX_SPY 8

/* A spy request's threshold record, also the payload of threshold events. */
struct iw_thrspy {
	struct sockaddr addr;
	struct iw_quality qual;
	struct iw_quality low;
	struct iw_quality high;
};

/* The link quality a driver records for up to IW_MAX_SPY stations user space named. */
struct iw_spy_data {
	int spy_number;
	u8 spy_address[IW_MAX_SPY][6];
	struct iw_quality spy_stat[IW_MAX_SPY];
	struct iw_quality spy_thr_low;
	struct iw_quality spy_thr_high;
	u8 spy_thr_under[IW_MAX_SPY];
};

/* What a driver shares with the wireless-extension code (net_device.wireless_data). */
struct iw_public_data {
	struct iw_spy_data *spy_data;
	void *libipw;
};

#ifdef __cplusplus
extern "C" {
#endif
int iw_handler_set_spy(struct net_device *dev, struct iw_request_info *info, union iwreq_data *wrqu, char *extra);
int iw_handler_get_spy(struct net_device *dev, struct iw_request_info *info, union iwreq_data *wrqu, char *extra);
int iw_handler_set_thrspy(struct net_device *dev, struct iw_request_info *info, union iwreq_data *wrqu,
			  char *extra);
int iw_handler_get_thrspy(struct net_device *dev, struct iw_request_info *info, union iwreq_data *wrqu,
			  char *extra);
void wireless_spy_update(struct net_device *dev, const unsigned char *address, const struct iw_quality *wstats);
int wext_handle_ioctl(struct net *net, struct iwreq *iwr, unsigned int cmd, void __user *arg);
int compat_wext_handle_ioctl(struct net *net, unsigned int cmd, unsigned long arg);
void wireless_send_event(struct net_device *dev, unsigned int cmd, union iwreq_data *wrqu, const char *extra);
void wireless_nlevent_flush(void);
int wext_proc_init(struct net *net);
void wext_proc_exit(struct net *net);
#ifdef __cplusplus
}
#endif
