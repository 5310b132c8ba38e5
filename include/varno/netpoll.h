/*
 * Netpoll: UDP datagrams sent through a device without the stack, from
 * any context with interrupts off, for clients such as a network console.
 */
#pragma once
#include <varno/netdevice.h>
#include <varno/semaphore.h>
#include <varno/etherdevice.h>
#include <varno/skbuff.h>
#include <varno/workqueue.h>
#include <uapi/varno/in6.h>

union inet_addr {
	__be32 ip;
	struct in6_addr in6;
};

struct netpoll {
	struct net_device *dev;
	char dev_name[IFNAMSIZ];
	const char *name;
	union inet_addr local_ip, remote_ip;
	bool ipv6;
	u16 local_port, remote_port;
	u8 remote_mac[ETH_ALEN];
	struct work_struct cleanup_work;
};

/* A device's netpoll state, shared by its clients. */
struct netpoll_info {
	atomic_t refcnt;
	struct semaphore dev_lock; /* held while the device opens or closes */
	struct sk_buff_head txq;
	struct delayed_work tx_work;
	struct netpoll *netpoll;
	struct rcu_head rcu;
};

#ifdef __cplusplus
extern "C" {
#endif
extern unsigned int carrier_timeout;
int netpoll_parse_options(struct netpoll *np, char *opt);
void netpoll_print_options(struct netpoll *np);
int netpoll_setup(struct netpoll *np);
int __netpoll_setup(struct netpoll *np, struct net_device *ndev);
void netpoll_cleanup(struct netpoll *np);
void __netpoll_cleanup(struct netpoll *np);
void __netpoll_free_async(struct netpoll *np);
void netpoll_send_udp(struct netpoll *np, const char *msg, int len);
void netpoll_send_skb_on_dev(struct netpoll *np, struct sk_buff *skb, struct net_device *dev);
void netpoll_poll_dev(struct net_device *dev);
void netpoll_poll_disable(struct net_device *dev);
void netpoll_poll_enable(struct net_device *dev);
#ifdef __cplusplus
}
#endif
