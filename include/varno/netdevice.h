/*
 * Network devices: only what the library's debug messages and the socket
 * buffers read of one so far -- its name, how far its registration has gone,
 * the device it is attributed to (the parent of the embedded dev), the
 * device a polling context belongs to, and the any-context buffer free. The
 * device layer joins the other members when it is built.
 */
#pragma once
#include <varno/types.h>
#include <varno/bug.h>
#include <varno/device.h>
#include <varno/string.h>

#define IFNAMSIZ 16

/* reg_state: how far register_netdevice / unregistration have gone. */
enum {
	NETREG_UNINITIALIZED = 0,
	NETREG_REGISTERED,
	NETREG_UNREGISTERING,
	NETREG_UNREGISTERED,
	NETREG_RELEASED,
	NETREG_DUMMY,
};

struct net_device {
	/* Before registration it may still hold the "%d" pattern to fill in. */
	char name[IFNAMSIZ];
	u8 reg_state;
	int ifindex; /* the interface index messages about the device carry */
	unsigned short type; /* the hardware type (ARPHRD_*) */
	struct device dev;
};

/* A device's receive polling context. */
struct napi_struct {
	struct net_device *dev;
};

struct sk_buff;

/* Why a buffer is freed: the drop and consume trace events tell them apart. */
enum skb_free_reason {
	SKB_REASON_CONSUMED,
	SKB_REASON_DROPPED,
};

#ifdef __cplusplus
extern "C" {
#endif
/*
 * Free a buffer from any context: at once where freeing may sleep, else
 * handed to the transmit softirq of this processor.
 */
void __dev_kfree_skb_any(struct sk_buff *skb, enum skb_free_reason reason);
/* The deferred half: park the buffer for the transmit softirq (any context). */
void __dev_kfree_skb_irq(struct sk_buff *skb, enum skb_free_reason reason);
/* Waits for a grace period of the network's RCU readers (process context). */
void synchronize_net(void);
#ifdef __cplusplus
}
#endif

static inline void dev_kfree_skb_any(struct sk_buff *skb)
{
	__dev_kfree_skb_any(skb, SKB_REASON_DROPPED);
}
static inline void dev_consume_skb_any(struct sk_buff *skb)
{
	__dev_kfree_skb_any(skb, SKB_REASON_CONSUMED);
}

static inline const char *netdev_name(const struct net_device *dev)
{
	if (!dev->name[0] || strchr(dev->name, '%'))
		return "(unnamed net_device)";
	return dev->name;
}

/* The state as a suffix for messages: " (unregistering)", or empty once registered. */
static inline const char *netdev_reg_state(const struct net_device *dev)
{
	switch (dev->reg_state) {
	case NETREG_UNINITIALIZED: return " (uninitialized)";
	case NETREG_REGISTERED: return "";
	case NETREG_UNREGISTERING: return " (unregistering)";
	case NETREG_UNREGISTERED: return " (unregistered)";
	case NETREG_RELEASED: return " (released)";
	case NETREG_DUMMY: return " (dummy)";
	}
	WARN_ONCE(1, "%s: unknown reg_state %d\n", dev->name, dev->reg_state);
	return " (unknown)";
}
