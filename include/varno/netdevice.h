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
#include <varno/atomic.h>
#include <varno/list.h>
#include <varno/notifier.h>
#include <varno/percpu.h>
#include <varno/rcupdate.h>
#include <varno/spinlock.h>
#include <asm/current.h>
#include <varno/bitops.h>
#include <varno/hrtimer.h>
#include <varno/timer.h>
#include <varno/kobject.h>
#include <varno/dynamic_queue_limits.h>
#include <varno/jump_label.h>
#include <varno/checksum.h>

#define IFNAMSIZ 16
#define IFALIASZ 256
#define MAX_ADDR_LEN 32

/* reg_state: how far register_netdevice / unregistration have gone. */
enum {
	NETREG_UNINITIALIZED = 0,
	NETREG_REGISTERED,
	NETREG_UNREGISTERING,
	NETREG_UNREGISTERED,
	NETREG_RELEASED,
	NETREG_DUMMY,
};

/* Bits of net_device::state. */
enum netdev_state_t {
	__LINK_STATE_START = 0,
	__LINK_STATE_PRESENT = 1,
	__LINK_STATE_NOCARRIER = 2,
	__LINK_STATE_LINKWATCH_PENDING = 3,
	__LINK_STATE_DORMANT = 4,
};

/* Interface flags (net_device::flags), as users see them. */
enum net_device_flags : unsigned int {
	IFF_UP = 0x1,
	IFF_BROADCAST = 0x2,
	IFF_DEBUG = 0x4,
	IFF_LOOPBACK = 0x8,
	IFF_POINTOPOINT = 0x10,
	IFF_NOTRAILERS = 0x20,
	IFF_RUNNING = 0x40,
	IFF_NOARP = 0x80,
	IFF_PROMISC = 0x100,
	IFF_ALLMULTI = 0x200,
	IFF_MASTER = 0x400,
	IFF_SLAVE = 0x800,
	IFF_MULTICAST = 0x1000,
	IFF_PORTSEL = 0x2000,
	IFF_AUTOMEDIA = 0x4000,
	IFF_DYNAMIC = 0x8000,
	IFF_LOWER_UP = 0x10000,
	IFF_DORMANT = 0x20000,
	IFF_ECHO = 0x40000,
};
#define IFF_VOLATILE (IFF_LOOPBACK | IFF_POINTOPOINT | IFF_BROADCAST | IFF_ECHO | IFF_MASTER | \
		      IFF_SLAVE | IFF_RUNNING | IFF_LOWER_UP | IFF_DORMANT)

/* Private flags (net_device::priv_flags). */
enum netdev_priv_flags : unsigned int {
	IFF_802_1Q_VLAN = 0x1,
	IFF_EBRIDGE = 0x2,
	IFF_BONDING = 0x4,
	IFF_ISATAP = 0x8,
	IFF_WAN_HDLC = 0x10,
	IFF_XMIT_DST_RELEASE = 0x20,
	IFF_DONT_BRIDGE = 0x40,
	IFF_DISABLE_NETPOLL = 0x80,
	IFF_MACVLAN_PORT = 0x100,
	IFF_BRIDGE_PORT = 0x200,
	IFF_OVS_DATAPATH = 0x400,
	IFF_TX_SKB_SHARING = 0x800,
	IFF_UNICAST_FLT = 0x1000,
	IFF_TEAM_PORT = 0x2000,
	IFF_SUPP_NOFCS = 0x4000,
	IFF_LIVE_ADDR_CHANGE = 0x8000,
	IFF_MACVLAN = 0x10000,
	IFF_XMIT_DST_RELEASE_PERM = 0x20000,
	IFF_IPVLAN_MASTER = 0x40000,
	IFF_IPVLAN_SLAVE = 0x80000,
	IFF_L3MDEV_MASTER = 0x100000,
	IFF_NO_QUEUE = 0x200000,
	IFF_OPENVSWITCH = 0x400000,
	IFF_L3MDEV_SLAVE = 0x800000,
	IFF_TEAM = 0x1000000,
	IFF_RXFH_CONFIGURED = 0x2000000,
	IFF_PHONY_HEADROOM = 0x4000000,
	IFF_MACSEC = 0x8000000,
};

/* Operational states (net_device::operstate). */
enum {
	IF_OPER_UNKNOWN,
	IF_OPER_NOTPRESENT,
	IF_OPER_DOWN,
	IF_OPER_LOWERLAYERDOWN,
	IF_OPER_TESTING,
	IF_OPER_DORMANT,
	IF_OPER_UP,
};

/* Offload feature bits; a feature is the mask of its one bit. */
typedef u64 netdev_features_t;
enum {
	NETIF_F_SG_BIT = 0,
	NETIF_F_IP_CSUM_BIT = 1,
	NETIF_F_HW_CSUM_BIT = 3,
	NETIF_F_IPV6_CSUM_BIT = 4,
	NETIF_F_HIGHDMA_BIT = 5,
	NETIF_F_FRAGLIST_BIT = 6,
	NETIF_F_HW_VLAN_CTAG_TX_BIT = 7,
	NETIF_F_HW_VLAN_CTAG_RX_BIT = 8,
	NETIF_F_HW_VLAN_CTAG_FILTER_BIT = 9,
	NETIF_F_VLAN_CHALLENGED_BIT = 10,
	NETIF_F_GSO_BIT = 11,
	NETIF_F_LLTX_BIT = 12,
	NETIF_F_NETNS_LOCAL_BIT = 13,
	NETIF_F_GRO_BIT = 14,
	NETIF_F_LRO_BIT = 15,
	NETIF_F_GSO_SHIFT = 16,
	NETIF_F_TSO_BIT = 16,
	NETIF_F_UFO_BIT = 17,
	NETIF_F_GSO_ROBUST_BIT = 18,
	NETIF_F_TSO_ECN_BIT = 19,
	NETIF_F_TSO_MANGLEID_BIT = 20,
	NETIF_F_TSO6_BIT = 21,
	NETIF_F_FSO_BIT = 22,
	NETIF_F_GSO_GRE_BIT = 23,
	NETIF_F_GSO_GRE_CSUM_BIT = 24,
	NETIF_F_GSO_IPXIP4_BIT = 25,
	NETIF_F_GSO_IPXIP6_BIT = 26,
	NETIF_F_GSO_UDP_TUNNEL_BIT = 27,
	NETIF_F_GSO_UDP_TUNNEL_CSUM_BIT = 28,
	NETIF_F_GSO_PARTIAL_BIT = 29,
	NETIF_F_GSO_TUNNEL_REMCSUM_BIT = 30,
	NETIF_F_GSO_SCTP_BIT = 31,
	NETIF_F_GSO_LAST = 31,
	NETIF_F_FCOE_CRC_BIT = 32,
	NETIF_F_SCTP_CRC_BIT = 33,
	NETIF_F_FCOE_MTU_BIT = 34,
	NETIF_F_NTUPLE_BIT = 35,
	NETIF_F_RXHASH_BIT = 36,
	NETIF_F_RXCSUM_BIT = 37,
	NETIF_F_NOCACHE_COPY_BIT = 38,
	NETIF_F_LOOPBACK_BIT = 39,
	NETIF_F_RXFCS_BIT = 40,
	NETIF_F_RXALL_BIT = 41,
	NETIF_F_HW_VLAN_STAG_TX_BIT = 42,
	NETIF_F_HW_VLAN_STAG_RX_BIT = 43,
	NETIF_F_HW_VLAN_STAG_FILTER_BIT = 44,
	NETIF_F_HW_L2FW_DOFFLOAD_BIT = 45,
	NETIF_F_BUSY_POLL_BIT = 46,
	NETIF_F_HW_TC_BIT = 47,
	NETDEV_FEATURE_COUNT = 48,
};
#define __NETIF_F(name) ((netdev_features_t)1 << NETIF_F_##name##_BIT)
#define NETIF_F_SG __NETIF_F(SG)
#define NETIF_F_HW_CSUM __NETIF_F(HW_CSUM)
#define NETIF_F_HIGHDMA __NETIF_F(HIGHDMA)
#define NETIF_F_FRAGLIST __NETIF_F(FRAGLIST)
#define NETIF_F_HW_VLAN_CTAG_FILTER __NETIF_F(HW_VLAN_CTAG_FILTER)
#define NETIF_F_VLAN_CHALLENGED __NETIF_F(VLAN_CHALLENGED)
#define NETIF_F_GSO __NETIF_F(GSO)
#define NETIF_F_LLTX __NETIF_F(LLTX)
#define NETIF_F_NETNS_LOCAL __NETIF_F(NETNS_LOCAL)
#define NETIF_F_GRO __NETIF_F(GRO)
#define NETIF_F_TSO __NETIF_F(TSO)
#define NETIF_F_UFO __NETIF_F(UFO)
#define NETIF_F_TSO_ECN __NETIF_F(TSO_ECN)
#define NETIF_F_TSO_MANGLEID __NETIF_F(TSO_MANGLEID)
#define NETIF_F_TSO6 __NETIF_F(TSO6)
#define NETIF_F_GSO_PARTIAL __NETIF_F(GSO_PARTIAL)
#define NETIF_F_GSO_SCTP __NETIF_F(GSO_SCTP)
#define NETIF_F_SCTP_CRC __NETIF_F(SCTP_CRC)
#define NETIF_F_RXCSUM __NETIF_F(RXCSUM)
#define NETIF_F_NOCACHE_COPY __NETIF_F(NOCACHE_COPY)
#define NETIF_F_LOOPBACK __NETIF_F(LOOPBACK)
#define NETIF_F_NTUPLE __NETIF_F(NTUPLE)

/* The 23 counters a driver without a statistics operation keeps. */
struct pcpu_sw_netstats;

struct net_device_stats {
	unsigned long rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors,
		rx_dropped, tx_dropped, multicast, collisions, rx_length_errors, rx_over_errors,
		rx_crc_errors, rx_frame_errors, rx_fifo_errors, rx_missed_errors,
		tx_aborted_errors, tx_carrier_errors, tx_fifo_errors, tx_heartbeat_errors,
		tx_window_errors, rx_compressed, tx_compressed;
};

/* The same counters at 64 bits, then the drops for want of a handler. */
struct rtnl_link_stats64 {
	unsigned long long rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped,
		tx_dropped, multicast, collisions, rx_length_errors, rx_over_errors, rx_crc_errors,
		rx_frame_errors, rx_fifo_errors, rx_missed_errors, tx_aborted_errors,
		tx_carrier_errors, tx_fifo_errors, tx_heartbeat_errors, tx_window_errors,
		rx_compressed, tx_compressed, rx_nohandler;
};

/* A device's hardware-address lists (its own addresses, unicast filters, multicast). */
struct netdev_hw_addr {
	struct list_head list;
	unsigned char addr[MAX_ADDR_LEN];
	unsigned char type;
	bool global_use;
	int sync_cnt;
	int refcount;
	int synced;
	struct rcu_head rcu_head;
};

struct netdev_hw_addr_list {
	struct list_head list;
	int count;
};

/* Kinds of hardware addresses. */
#define HWADDR_TYPE_LAN       1
#define HWADDR_TYPE_UNICAST   4
#define HWADDR_TYPE_MULTICAST 5

/* Bits of netdev_queue::state. */
enum {
	__QUEUE_STATE_DRV_XOFF = 0,
	__QUEUE_STATE_STACK_XOFF = 1,
	__QUEUE_STATE_FROZEN = 2,
};

struct Qdisc;
struct net_device;
struct sk_buff;
struct net;
struct ifmap;
struct ifreq;
struct sockaddr;
struct header_ops;
struct neighbour;
struct neigh_parms;
struct ethtool_ops;
struct phy_device;
struct iw_handler_def;
struct iw_public_data;
struct rtnl_link_ops;
struct cpu_rmap;
struct ndmsg;
struct nlattr;
struct netlink_callback;
struct nlmsghdr;
struct ifla_vf_info;
struct ifla_vf_stats;
struct wireless_dev;
struct attribute_group;
struct bpf_prog;
struct netdev_xdp;
struct l3mdev_ops;
struct vlan_info;
struct dcbnl_rtnl_ops;
struct scatterlist;
struct netdev_fcoe_hbainfo;
struct wpan_dev;
struct pcpu_dstats;
struct pcpu_vstats;
struct garp_port;
struct mrp_port;
struct lock_class_key;

/* One transmit queue of a device. */
struct netdev_queue {
	struct net_device *dev;
	struct Qdisc __rcu *qdisc;
	struct Qdisc *qdisc_sleeping;
	struct kobject kobj; /* queues/tx-N */
	int numa_node;
	unsigned long tx_maxrate;
	unsigned long trans_timeout;
	spinlock_t _xmit_lock __attribute__((aligned(64)));
	int xmit_lock_owner;
	/*
	 * The task holding the lock. The lock sleeps and its holder may be
	 * preempted: another task of the same processor must wait for it,
	 * only the holder itself coming back into the driver is a loop.
	 */
	struct task_struct *xmit_lock_task;
	unsigned long trans_start;
	unsigned long state;
	struct dql dql __attribute__((aligned(64))); /* byte queue limits */
} __attribute__((aligned(64)));

/* The queue's transmit lock, taken by this task on cpu: owner and holder are known while it is held. */
static inline void __netif_tx_acquired(struct netdev_queue *txq, int cpu)
{
	txq->xmit_lock_owner = cpu;
	WRITE_ONCE(txq->xmit_lock_task, current);
}

static inline void __netif_tx_lock(struct netdev_queue *txq, int cpu)
{
	spin_lock(&txq->_xmit_lock);
	__netif_tx_acquired(txq, cpu);
}

static inline bool __netif_tx_trylock(struct netdev_queue *txq)
{
	if (!spin_trylock(&txq->_xmit_lock))
		return false;
	__netif_tx_acquired(txq, smp_processor_id());
	return true;
}

static inline void __netif_tx_unlock(struct netdev_queue *txq)
{
	txq->xmit_lock_owner = -1;
	WRITE_ONCE(txq->xmit_lock_task, nullptr);
	spin_unlock(&txq->_xmit_lock);
}

/*
 * The transmit queues packets sent from one processor use. A new map fills
 * one cache line (20 queues after the 24-byte header); a full one is
 * replaced by one with twice the room.
 */
struct xps_map {
	unsigned int len;
	unsigned int alloc_len;
	struct rcu_head rcu;
	u16 queues[];
};
#define XPS_MAP_SIZE(_num) (sizeof(struct xps_map) + ((_num) * sizeof(u16)))
#define XPS_MIN_MAP_ALLOC ((64 - sizeof(struct xps_map)) / sizeof(u16))

/* A device's transmit steering: one map per processor id, or none. */
struct xps_dev_maps {
	struct rcu_head rcu;
	struct xps_map __rcu *cpu_map[];
};

/* The transmit queues of one traffic class: count queues from offset. */
struct netdev_tc_txq {
	u16 count;
	u16 offset;
};
#define TC_MAX_QUEUE 16
#define TC_BITMASK 15

/* The processors a receive queue spreads its packets over. */
struct rps_map {
	unsigned int len;
	struct rcu_head rcu;
	u16 cpus[];
};
#define RPS_MAP_SIZE(_num) (sizeof(struct rps_map) + ((_num) * sizeof(u16)))

/* One flow slot of a receive queue: where the flow goes and when it last queued there. */
struct rps_dev_flow {
	u16 cpu;    /* at or above nr_cpu_ids: none */
	u16 filter; /* hardware filter id, RPS_NO_FILTER for none */
	unsigned int last_qtail;
};
#define RPS_NO_FILTER 0xffff

struct rps_dev_flow_table {
	unsigned int mask;
	struct rcu_head rcu;
	struct rps_dev_flow flows[];
};
#define RPS_DEV_FLOW_TABLE_SIZE(_num) \
	(sizeof(struct rps_dev_flow_table) + ((_num) * sizeof(struct rps_dev_flow)))

/*
 * Where applications last read each flow: the hash's upper bits identify
 * the flow, the low bits (rps_cpu_mask) hold the processor, so one load
 * both checks and answers.
 */
struct rps_sock_flow_table {
	u32 mask;
	u32 ents[] __attribute__((aligned(64)));
};
#define RPS_SOCK_FLOW_TABLE_SIZE(_num) (sizeof(struct rps_sock_flow_table) + (size_t)(_num) * sizeof(u32))

/* The table sizes of flow steering: n rounded up to a power of two (n >= 1). */
static inline unsigned long rps_roundup_pow_of_two(unsigned long n)
{
	return n <= 1 ? 1 : 1UL << (64 - __builtin_clzl(n - 1));
}
#define RPS_NO_CPU 0xffff

/* One receive queue of a device. */
struct netdev_rx_queue {
	struct rps_map __rcu *rps_map;
	struct rps_dev_flow_table __rcu *rps_flow_table;
	struct kobject kobj; /* queues/rx-N */
	struct net_device *dev;
} __attribute__((aligned(64)));

/* What ndo_start_xmit answers. */
typedef int netdev_tx_t;
#define NETDEV_TX_OK   0x00
#define NETDEV_TX_BUSY 0x10

/* A driver's operations; the core checks every slot but ndo_start_xmit for null. */
struct tcf_proto;
struct nf_hook_entry;

/* A physical port's identity as its driver reports it. */
#define MAX_PHYS_ITEM_ID_LEN 32
struct netdev_phys_item_id {
	unsigned char id[MAX_PHYS_ITEM_ID_LEN];
	unsigned char id_len;
};

struct udp_tunnel_info;
struct tc_to_netdev;

struct net_device_ops {
	int (*ndo_init)(struct net_device *dev);
	void (*ndo_uninit)(struct net_device *dev);
	int (*ndo_open)(struct net_device *dev);
	int (*ndo_stop)(struct net_device *dev);
	netdev_tx_t (*ndo_start_xmit)(struct sk_buff *skb, struct net_device *dev);
	netdev_features_t (*ndo_features_check)(struct sk_buff *skb, struct net_device *dev,
						netdev_features_t features);
	u16 (*ndo_select_queue)(struct net_device *dev, struct sk_buff *skb, void *accel_priv,
				u16 (*fallback)(struct net_device *dev, struct sk_buff *skb));
	void (*ndo_change_rx_flags)(struct net_device *dev, int flags);
	void (*ndo_set_rx_mode)(struct net_device *dev);
	int (*ndo_set_mac_address)(struct net_device *dev, void *addr);
	int (*ndo_validate_addr)(struct net_device *dev);
	int (*ndo_do_ioctl)(struct net_device *dev, struct ifreq *ifr, int cmd);
	int (*ndo_set_config)(struct net_device *dev, struct ifmap *map);
	int (*ndo_change_mtu)(struct net_device *dev, int new_mtu);
	void (*ndo_tx_timeout)(struct net_device *dev);
	struct rtnl_link_stats64 *(*ndo_get_stats64)(struct net_device *dev,
						     struct rtnl_link_stats64 *storage);
	struct net_device_stats *(*ndo_get_stats)(struct net_device *dev);
	int (*ndo_vlan_rx_add_vid)(struct net_device *dev, __be16 proto, u16 vid);
	int (*ndo_vlan_rx_kill_vid)(struct net_device *dev, __be16 proto, u16 vid);
	netdev_features_t (*ndo_fix_features)(struct net_device *dev, netdev_features_t features);
	int (*ndo_set_features)(struct net_device *dev, netdev_features_t features);
	int (*ndo_change_carrier)(struct net_device *dev, bool new_carrier);
	int (*ndo_get_phys_port_name)(struct net_device *dev, char *name, size_t len);
	int (*ndo_get_phys_port_id)(struct net_device *dev, struct netdev_phys_item_id *ppid);
	/* A UDP port of a tunnel kind was opened or closed, for a device that parses such tunnels. */
	void (*ndo_udp_tunnel_add)(struct net_device *dev, struct udp_tunnel_info *ti);
	void (*ndo_udp_tunnel_del)(struct net_device *dev, struct udp_tunnel_info *ti);
	int (*ndo_get_iflink)(const struct net_device *dev);
	int (*ndo_change_proto_down)(struct net_device *dev, bool proto_down);
	int (*ndo_neigh_setup)(struct net_device *dev, struct neigh_parms *parms);
	int (*ndo_neigh_construct)(struct net_device *dev, struct neighbour *n);
	void (*ndo_neigh_destroy)(struct net_device *dev, struct neighbour *n);
	/* Runs the driver's interrupt handler with its line disabled (polled operation). */
	void (*ndo_poll_controller)(struct net_device *dev);
	/* Limits one transmit queue's rate, in Mbit/s (0: none). */
	int (*ndo_set_tx_maxrate)(struct net_device *dev, int queue_index, u32 maxrate);
	/* Steers a flow to a receive queue in hardware: the filter id, or a negative error. */
	int (*ndo_rx_flow_steer)(struct net_device *dev, const struct sk_buff *skb, u16 rxq_index,
				 u32 flow_id);
	/* A master takes or releases a slave (IFLA_MASTER). */
	int (*ndo_add_slave)(struct net_device *dev, struct net_device *slave_dev);
	int (*ndo_del_slave)(struct net_device *dev, struct net_device *slave_dev);
	/* The headroom the stack would like in received packets. */
	void (*ndo_set_rx_headroom)(struct net_device *dev, int needed_headroom);
	/* Attaches or detaches an express-data-path program, or reports it. */
	int (*ndo_xdp)(struct net_device *dev, struct netdev_xdp *xdp);
	/* A forwarding accelerator takes a station device on (its private handle) or releases it. */
	void *(*ndo_dfwd_add_station)(struct net_device *pdev, struct net_device *dev);
	void (*ndo_dfwd_del_station)(struct net_device *pdev, void *priv);
	/* A transmit on behalf of a forwarding accelerator (accel_priv) and its queues. */
	netdev_tx_t (*ndo_dfwd_start_xmit)(struct sk_buff *skb, struct net_device *dev, void *priv);
	/* Forwarding-database entries of a switching device. */
	int (*ndo_fdb_add)(struct ndmsg *ndm, struct nlattr *tb[], struct net_device *dev,
			   const unsigned char *addr, u16 vid, u16 flags);
	int (*ndo_fdb_del)(struct ndmsg *ndm, struct nlattr *tb[], struct net_device *dev,
			   const unsigned char *addr, u16 vid);
	int (*ndo_fdb_dump)(struct sk_buff *skb, struct netlink_callback *cb, struct net_device *dev,
			    struct net_device *filter_dev, int *idx);
	int (*ndo_bridge_getlink)(struct sk_buff *skb, u32 pid, u32 seq, struct net_device *dev,
				  u32 filter_mask, int nlflags);
	int (*ndo_bridge_setlink)(struct net_device *dev, struct nlmsghdr *nlh, u16 flags);
	int (*ndo_bridge_dellink)(struct net_device *dev, struct nlmsghdr *nlh, u16 flags);
	/* Virtual functions of the device (link messages' VF blocks and port profiles). */
	int (*ndo_set_vf_mac)(struct net_device *dev, int vf, u8 *mac);
	int (*ndo_set_vf_vlan)(struct net_device *dev, int vf, u16 vlan, u8 qos, __be16 proto);
	int (*ndo_set_vf_rate)(struct net_device *dev, int vf, int min_tx_rate, int max_tx_rate);
	int (*ndo_set_vf_spoofchk)(struct net_device *dev, int vf, bool setting);
	int (*ndo_set_vf_trust)(struct net_device *dev, int vf, bool setting);
	int (*ndo_get_vf_config)(struct net_device *dev, int vf, struct ifla_vf_info *ivf);
	int (*ndo_set_vf_link_state)(struct net_device *dev, int vf, int link_state);
	int (*ndo_get_vf_stats)(struct net_device *dev, int vf, struct ifla_vf_stats *vf_stats);
	int (*ndo_set_vf_port)(struct net_device *dev, int vf, struct nlattr *port[]);
	int (*ndo_get_vf_port)(struct net_device *dev, int vf, struct sk_buff *skb);
	int (*ndo_set_vf_guid)(struct net_device *dev, int vf, u64 guid, int guid_type);
	int (*ndo_set_vf_rss_query_en)(struct net_device *dev, int vf, bool setting);
	/* Traffic classes (and classifiers) offloaded to the device: a request for handle and protocol. */
	int (*ndo_setup_tc)(struct net_device *dev, u32 handle, __be16 protocol, struct tc_to_netdev *tc);
	/* Fibre Channel over Ethernet offload (no FCoE layer is built to call them). */
	int (*ndo_fcoe_enable)(struct net_device *dev);
	int (*ndo_fcoe_disable)(struct net_device *dev);
	int (*ndo_fcoe_ddp_setup)(struct net_device *dev, u16 xid, struct scatterlist *sgl, unsigned int sgc);
	int (*ndo_fcoe_ddp_done)(struct net_device *dev, u16 xid);
	int (*ndo_fcoe_ddp_target)(struct net_device *dev, u16 xid, struct scatterlist *sgl, unsigned int sgc);
	int (*ndo_fcoe_get_hbainfo)(struct net_device *dev, struct netdev_fcoe_hbainfo *hbainfo);
	int (*ndo_fcoe_get_wwn)(struct net_device *dev, u64 *wwn, int type);
	/* Fills in the tunnel metadata of a packet about to be sent (outer addresses, ports). */
	int (*ndo_fill_metadata_dst)(struct net_device *dev, struct sk_buff *skb);
	/* Counters of packets the hardware handled (RTM_GETSTATS offload block). */
	bool (*ndo_has_offload_stats)(const struct net_device *dev, int attr_id);
	int (*ndo_get_offload_stats)(int attr_id, const struct net_device *dev, void *attr_data);
	/* A stacked device's own netpoll state for its lower devices, at the first client and after the last. */
	int (*ndo_netpoll_setup)(struct net_device *dev, struct netpoll_info *info);
	void (*ndo_netpoll_cleanup)(struct net_device *dev);
	/* Polls a context from a busy-polling reader: packets handed up, or -1 to stop. */
	int (*ndo_busy_poll)(struct napi_struct *napi);
	/* The lock-checking nesting level of a stacked device's address-list lock. */
	int (*ndo_get_lock_subclass)(struct net_device *dev);
};

/* What ndo_xdp is asked. */
enum xdp_netdev_command {
	XDP_SETUP_PROG,
	XDP_QUERY_PROG,
};
struct netdev_xdp {
	enum xdp_netdev_command command;
	union {
		struct bpf_prog *prog;   /* XDP_SETUP_PROG: null detaches */
		bool prog_attached;      /* XDP_QUERY_PROG */
	};
};

/* One packet-type handler: a protocol (or every frame, a tap) on one device or all. */
struct packet_type {
	__be16 type;
	struct net_device *dev; /* null: every device */
	int (*func)(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
		    struct net_device *orig_dev);
	bool (*id_match)(struct packet_type *ptype, struct sock *sk);
	void *af_packet_priv;
	struct list_head list;
};

/*
 * One protocol's offload callbacks, found by link-layer protocol number:
 * segmentation on transmit, merging and finishing on receive.
 */
struct offload_callbacks {
	struct sk_buff *(*gso_segment)(struct sk_buff *skb, netdev_features_t features);
	/* The held list and the new packet: the list slot of a held packet to complete, or NULL. */
	struct sk_buff **(*gro_receive)(struct sk_buff **head, struct sk_buff *skb);
	int (*gro_complete)(struct sk_buff *skb, int nhoff);
};

struct packet_offload {
	__be16 type;  /* network byte order */
	u16 priority; /* lower first */
	struct offload_callbacks callbacks;
	struct list_head list;
};

/* What receive offload did with a packet. */
enum gro_result {
	GRO_MERGED,      /* consumed into a held packet */
	GRO_MERGED_FREE, /* merged; what is left of it is to be freed */
	GRO_HELD,        /* held, waiting for more of its flow */
	GRO_NORMAL,      /* to be dispatched as it is */
	GRO_DROP,
};
typedef enum gro_result gro_result_t;


/* What a receive handler tells the dispatcher. */
enum rx_handler_result {
	RX_HANDLER_CONSUMED,
	RX_HANDLER_ANOTHER,
	RX_HANDLER_EXACT,
	RX_HANDLER_PASS,
};
typedef enum rx_handler_result rx_handler_result_t;
typedef rx_handler_result_t rx_handler_func_t(struct sk_buff **pskb);

/* Per-CPU counters of the loopback device and other software devices. */
struct pcpu_lstats {
	u64 packets;
	u64 bytes;
};

struct net_device {
	/* Before registration it may still hold the "%d" pattern to fill in. */
	char name[IFNAMSIZ];
	struct hlist_node name_hlist;
	char *ifalias;
	unsigned long mem_end, mem_start, base_addr;
	int irq;
	atomic_t carrier_changes;
	unsigned long state;
	struct list_head dev_list;
	struct list_head napi_list;
	struct list_head unreg_list;
	struct list_head close_list;
	struct list_head ptype_all;
	struct list_head ptype_specific;
	netdev_features_t features, hw_features, wanted_features, vlan_features, hw_enc_features,
		mpls_features, gso_partial_features;
	int ifindex; /* the interface index messages about the device carry */
	int group;
	unsigned long gro_flush_timeout; /* ns the held packets may wait after a poll; 0: flush at once */
	struct net_device_stats stats;
	atomic_long_t rx_dropped, tx_dropped, rx_nohandler;
	const struct net_device_ops *netdev_ops;
	const struct ethtool_ops *ethtool_ops;
	/* The PHY a driver attached (its statistics, strings, time stamping and module reads). */
	struct phy_device *phydev;
	const struct iw_handler_def *wireless_handlers; /* a wireless driver's extension handlers */
	struct iw_public_data *wireless_data; /* what the driver shares with them (spy records) */
	const struct header_ops *header_ops;
	unsigned int flags;
	unsigned int priv_flags;
	unsigned short gflags;
	unsigned short padded;
	unsigned char operstate;
	unsigned char link_mode;
	unsigned char if_port;
	unsigned char dma;
	unsigned int mtu;
	unsigned short type;
	unsigned short hard_header_len;
	unsigned short min_header_len;
	unsigned short needed_headroom, needed_tailroom;
	unsigned short neigh_priv_len; /* driver bytes after every neighbour entry of the device */
	unsigned char perm_addr[MAX_ADDR_LEN];
	unsigned char addr_assign_type;
	unsigned char addr_len;
	unsigned short dev_id, dev_port;
	spinlock_t addr_list_lock;
	unsigned char name_assign_type;
	bool uc_promisc;
	struct netdev_hw_addr_list uc, mc, dev_addrs;
	unsigned int promiscuity;
	unsigned int allmulti;
	void *ip_ptr, *ip6_ptr, *dn_ptr;
	/* The state of protocols this system does not build: always NULL. */
	void *tipc_ptr, *atalk_ptr, *ax25_ptr, *mpls_ptr;
	struct wpan_dev *ieee802154_ptr;
	struct wireless_dev *ieee80211_ptr; /* a wireless device's state: none is built */
	struct vlan_info __rcu *vlan_info; /* the VLAN devices on this one and its registered ids */
	unsigned long last_rx;
	unsigned char *dev_addr;
	struct netdev_rx_queue *_rx;
	unsigned int num_rx_queues, real_num_rx_queues;
	struct kset *queues_kset; /* the "queues" directory */
	struct cpu_rmap *rx_cpu_rmap; /* processor -> nearest receive queue (hardware steering) */
	const struct attribute_group *sysfs_rx_queue_group; /* extra files of every rx-N */
	rx_handler_func_t __rcu *rx_handler;
	void __rcu *rx_handler_data;
	unsigned char broadcast[MAX_ADDR_LEN];
	struct hlist_node index_hlist;
	struct netdev_queue *_tx;
	unsigned int num_tx_queues, real_num_tx_queues;
	struct xps_dev_maps __rcu *xps_maps; /* transmit steering, read under RCU */
	u8 num_tc;                           /* traffic classes; 0 = none */
	struct netdev_tc_txq tc_to_txq[TC_MAX_QUEUE];
	u8 prio_tc_map[TC_BITMASK + 1];      /* priority -> traffic class */
	struct Qdisc *qdisc;
	struct hlist_head qdisc_hash[16]; /* the non-root disciplines by handle */
	struct netdev_queue __rcu *ingress_queue; /* created by the first ingress discipline */
	/* The classifier chains of an ingress and an egress discipline (none registers here yet). */
	struct tcf_proto __rcu *ingress_cl_list;
	struct tcf_proto __rcu *egress_cl_list;
	/* The netfilter hooks at this device's ingress point. */
	struct nf_hook_entry __rcu *nf_hooks_ingress;
	struct netprio_map __rcu *priomap;        /* priorities by network priority group */
	struct netpoll_info __rcu *npinfo;        /* netpoll clients' shared state */
	unsigned long tx_queue_len;
	spinlock_t tx_global_lock;
	int watchdog_timeo;
	int *pcpu_refcnt; /* per-CPU */
	struct list_head todo_list;
	struct list_head link_watch_list;
	u8 reg_state;
	bool dismantle;
	u16 rtnl_link_state;
	void (*destructor)(struct net_device *dev);
	struct net *nd_net;
	/* A mid layer's private pointer, or a software device's per-CPU counters. */
	union {
		void *ml_priv;
		struct pcpu_lstats *lstats;
		struct pcpu_sw_netstats *tstats; /* a tunnel device's */
		struct pcpu_dstats *dstats;
		struct pcpu_vstats *vstats;
	};
	struct garp_port __rcu *garp_port; /* GARP and MRP applicant state: no applicant is built */
	struct mrp_port __rcu *mrp_port;
	struct device dev;
	/* Extra groups of the sysfs directory: [0] the driver's own, then statistics, wireless. */
	const struct attribute_group *sysfs_groups[4];
	const struct rtnl_link_ops *rtnl_link_ops;
	unsigned int gso_max_size;
	u16 gso_max_segs;
	unsigned int fcoe_ddp_xid; /* the largest FCoE exchange id an offloading driver takes */
	/* Lock classes a stacked device gives its queues' locks (lock validation only). */
	struct lock_class_key *qdisc_tx_busylock;
	struct lock_class_key *qdisc_running_key;
	bool proto_down;
	/* Stacking: the devices directly above and below, and those at any depth. */
	struct {
		struct list_head upper;
		struct list_head lower;
	} adj_list, all_adj_list;
	struct timer_list watchdog_timer; /* the transmit watchdog */
	const struct l3mdev_ops *l3mdev_ops; /* a layer-3 master's table operations */
	const struct ndisc_ops *ndisc_ops; /* a link type's own neighbour discovery options, or NULL */
	const struct dcbnl_rtnl_ops *dcbnl_ops; /* data-centre bridging settings */
};

#define NETDEV_ALIGN 32

/* Notifier events on netdev_chain. */
enum netdev_cmd {
	NETDEV_UP = 1,
	NETDEV_DOWN,
	NETDEV_REBOOT,
	NETDEV_CHANGE,
	NETDEV_REGISTER,
	NETDEV_UNREGISTER,
	NETDEV_CHANGEMTU,
	NETDEV_CHANGEADDR,
	NETDEV_GOING_DOWN,
	NETDEV_CHANGENAME,
	NETDEV_FEAT_CHANGE,
	NETDEV_BONDING_FAILOVER,
	NETDEV_PRE_UP,
	NETDEV_PRE_TYPE_CHANGE,
	NETDEV_POST_TYPE_CHANGE,
	NETDEV_POST_INIT,
	NETDEV_UNREGISTER_FINAL,
	NETDEV_RELEASE,
	NETDEV_NOTIFY_PEERS,
	NETDEV_JOIN,
	NETDEV_CHANGEUPPER,
	NETDEV_RESEND_IGMP,
	NETDEV_PRECHANGEMTU,
	NETDEV_CHANGEINFODATA,
	NETDEV_BONDING_INFO,
	NETDEV_PRECHANGEUPPER,
	NETDEV_CHANGELOWERSTATE,
	NETDEV_UDP_TUNNEL_PUSH_INFO,
	NETDEV_CHANGE_TX_QUEUE_LEN = 30,
};

struct netdev_notifier_info {
	struct net_device *dev;
};

struct netdev_notifier_change_info {
	struct netdev_notifier_info info;
	unsigned int flags_changed;
};

/* NETDEV_PRECHANGEUPPER and NETDEV_CHANGEUPPER: the lower device is info.dev. */
struct netdev_notifier_changeupper_info {
	struct netdev_notifier_info info;
	struct net_device *upper_dev;
	bool master;
	bool linking;
	void *upper_info;
};

/* NETDEV_CHANGELOWERSTATE: the stacking driver's record of the lower device's state. */
struct netdev_notifier_changelowerstate_info {
	struct netdev_notifier_info info;
	void *lower_state_info;
};

/* A bond's state as its slaves announce it (NETDEV_BONDING_INFO). */
struct ifbond {
	s32 bond_mode;
	s32 num_slaves;
	s32 miimon;
};
struct ifslave {
	s32 slave_id;
	char slave_name[IFNAMSIZ];
	s8 link;
	s8 state;
	u32 link_failure_count;
};
struct netdev_bonding_info {
	struct ifslave slave;
	struct ifbond master;
};
struct netdev_notifier_bonding_info {
	struct netdev_notifier_info info;
	struct netdev_bonding_info bonding_info;
};

static inline struct net_device *netdev_notifier_info_to_dev(const void *ptr)
{
	return ((const struct netdev_notifier_info *)ptr)->dev;
}

/* How a name was given (name_assign_type). */
#define NET_NAME_UNKNOWN 0
#define NET_NAME_ENUM    1
#define NET_NAME_PREDICTABLE 2
#define NET_NAME_USER    3
#define NET_NAME_RENAMED 4

/* rtnl_link_state */
enum {
	RTNL_LINK_INITIALIZED,
	RTNL_LINK_INITIALIZING,
};

/*
 * A device's receive polling context. The receive softirq calls poll with
 * a packet budget while the context is scheduled; the driver completes it
 * when it did less than the budget.
 */
struct napi_struct {
	struct list_head poll_list; /* on a processor's poll list while scheduled, else empty */
	unsigned long state;        /* NAPI_STATE_* bits */
	int weight;
	unsigned int gro_count;     /* packets on gro_list */
	int (*poll)(struct napi_struct *, int);
	spinlock_t poll_lock;
	int poll_owner;
	struct net_device *dev;
	struct sk_buff *gro_list;   /* packets held for merging */
	struct sk_buff *skb;        /* the buffer a driver fills with fragments */
	struct hrtimer timer;       /* delayed flush of gro_list */
	struct list_head dev_list;  /* in the device's napi_list, newest first */
	struct hlist_node napi_hash_node;
	unsigned int napi_id;
};

enum {
	NAPI_STATE_SCHED,        /* scheduled, or owned by whoever set it */
	NAPI_STATE_DISABLE,      /* a disable is pending */
	NAPI_STATE_NPSVC,        /* netpoll polls it, or it is disabled */
	NAPI_STATE_HASHED,       /* in the identifier table */
	NAPI_STATE_NO_BUSY_POLL, /* never hashed */
};

/* Packets a context may poll per softirq call without the one-time complaint. */
#define NAPI_POLL_WEIGHT 64
/* Identifiers at or below this are processor numbers + 1 (transmit side). */
#define MIN_NAPI_ID 513

extern "C" {
void netif_napi_add(struct net_device *dev, struct napi_struct *napi,
		    int (*poll)(struct napi_struct *, int), int weight);
void netif_napi_del(struct napi_struct *napi);
void napi_hash_add(struct napi_struct *napi);
bool napi_hash_del(struct napi_struct *napi);
struct napi_struct *napi_by_id(unsigned int napi_id);
void __napi_schedule(struct napi_struct *n);
bool napi_schedule_prep(struct napi_struct *n);
void napi_complete_done(struct napi_struct *n, int work_done);
void __napi_complete(struct napi_struct *n);
void napi_disable(struct napi_struct *n);
void napi_enable(struct napi_struct *n);
void napi_gro_flush(struct napi_struct *napi, bool flush_old);
gro_result_t napi_gro_receive(struct napi_struct *napi, struct sk_buff *skb);
struct sk_buff *napi_get_frags(struct napi_struct *napi);
gro_result_t napi_gro_frags(struct napi_struct *napi);
int napi_gro_complete(struct sk_buff *skb);
void dev_add_offload(struct packet_offload *po);
void dev_remove_offload(struct packet_offload *po);
struct packet_offload *gro_find_receive_by_type(__be16 type);
struct packet_offload *gro_find_complete_by_type(__be16 type);
/* Transmit validation and software segmentation. */
int skb_checksum_help(struct sk_buff *skb);

/* What a device's checksum engine can finish: each bit a kind of packet it takes. */
struct skb_csum_offl_spec {
	u16 ipv4_okay : 1, ipv6_okay : 1, encap_okay : 1, ip_options_okay : 1, ext_hdrs_okay : 1, tcp_okay : 1,
		udp_okay : 1, sctp_okay : 1, vlan_okay : 1, no_encapped_ipv6 : 1, no_not_encapped : 1;
};
bool __skb_csum_offload_chk(struct sk_buff *skb, const struct skb_csum_offl_spec *spec, bool *csum_encapped,
			    bool csum_help);
struct sk_buff *skb_mac_gso_segment(struct sk_buff *skb, netdev_features_t features);
/* Whether a device of features takes segmentation-offload packet skb as it is. */
bool net_gso_ok(netdev_features_t features, unsigned int gso_type);
bool skb_gso_ok(const struct sk_buff *skb, netdev_features_t features);
struct sk_buff *__skb_gso_segment(struct sk_buff *skb, netdev_features_t features, bool tx_path);
netdev_features_t netif_skb_features(struct sk_buff *skb);
struct sk_buff *validate_xmit_skb(struct sk_buff *skb, struct net_device *dev);
struct sk_buff *validate_xmit_skb_list(struct sk_buff *skb, struct net_device *dev);
__sum16 __skb_gro_checksum_complete(struct sk_buff *skb);
int netif_receive_skb_internal(struct sk_buff *skb);
void netdev_rx_csum_fault(struct net_device *dev);
}



/* Schedules the context when nobody owns it and no disable is pending. */
static inline bool napi_schedule(struct napi_struct *n)
{
	if (napi_schedule_prep(n)) {
		__napi_schedule(n);
		return true;
	}
	return false;
}

static inline void napi_complete(struct napi_struct *n)
{
	napi_complete_done(n, 0);
}

static inline bool napi_disable_pending(const struct napi_struct *n)
{
	return test_bit(NAPI_STATE_DISABLE, &n->state);
}

/* Results of netif_rx. */
#define NET_RX_SUCCESS 0
#define NET_RX_DROP    1

/* Results of dev_queue_xmit beside the driver's. */
#define NET_XMIT_SUCCESS 0x00
#define NET_XMIT_DROP    0x01
#define NET_XMIT_CN      0x02
#define NET_XMIT_MASK    0x0f
/* A congestion notice is not a failure of the send. */
#define net_xmit_errno(e) ((e) != NET_XMIT_CN ? -ENOBUFS : 0)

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

/* Allocation and release of the record (with its queues and private area). */
struct net_device *alloc_netdev_mqs(int sizeof_priv, const char *name, unsigned char name_assign_type,
				    void (*setup)(struct net_device *), unsigned int txqs,
				    unsigned int rxqs);
void free_netdev(struct net_device *dev);
void *netdev_freemem(struct net_device *dev);
int init_dummy_netdev(struct net_device *dev);
struct rtnl_link_stats64 *dev_get_stats(struct net_device *dev, struct rtnl_link_stats64 *storage);
void netdev_stats_to_stats64(struct rtnl_link_stats64 *stats64, const struct net_device_stats *stats);
int dev_get_iflink(const struct net_device *dev);
int dev_get_phys_port_name(struct net_device *dev, char *name, size_t len);
int netdev_refcnt_read(const struct net_device *dev);

/* Names, indexes and lookups. */
bool dev_valid_name(const char *name);
int dev_alloc_name(struct net_device *dev, const char *name);
int dev_get_valid_name(struct net *net, struct net_device *dev, const char *name);
int dev_new_index(struct net *net);
struct net_device *__dev_get_by_name(struct net *net, const char *name);
void dev_load(struct net *net, const char *name);
/* A family's handler listing a device's addresses for SIOCGIFCONF: bytes written, or needed without buf. */
typedef int gifconf_func_t(struct net_device *dev, char __user *buf, int len);
int register_gifconf(unsigned int family, gifconf_func_t *gifconf);
void net_enable_timestamp(void);
void net_disable_timestamp(void);
struct net_device *dev_get_by_name_rcu(struct net *net, const char *name);
struct net_device *dev_get_by_name(struct net *net, const char *name);
struct net_device *__dev_get_by_index(struct net *net, int ifindex);
struct net_device *dev_get_by_index_rcu(struct net *net, int ifindex);
struct net_device *dev_get_by_index(struct net *net, int ifindex);
struct net_device *dev_getbyhwaddr_rcu(struct net *net, unsigned short type, const char *ha);
struct net_device *__dev_getfirstbyhwtype(struct net *net, unsigned short type);
struct net_device *dev_getfirstbyhwtype(struct net *net, unsigned short type);
struct net_device *__dev_get_by_flags(struct net *net, unsigned short flags, unsigned short mask);
int netdev_get_name(struct net *net, char *name, int ifindex);
/* Settings by name from the "netdev=" and "ether=" boot options. */
int netdev_boot_setup(char *str);
int netdev_boot_setup_check(struct net_device *dev);
unsigned long netdev_boot_base(const char *prefix, int unit);

/* Registration, unregistration and the notifier chain. */
int register_netdevice(struct net_device *dev);
int register_netdev(struct net_device *dev);
void unregister_netdevice_queue(struct net_device *dev, struct list_head *head);
void unregister_netdevice_many(struct list_head *head);
void unregister_netdev(struct net_device *dev);
void netdev_run_todo(void);
int register_netdevice_notifier(struct notifier_block *nb);
int unregister_netdevice_notifier(struct notifier_block *nb);
int call_netdevice_notifiers(unsigned long val, struct net_device *dev);
int call_netdevice_notifiers_info(unsigned long val, struct net_device *dev,
				  struct netdev_notifier_info *info);
void netdev_state_change(struct net_device *dev);
void netdev_features_change(struct net_device *dev);
void netdev_notify_peers(struct net_device *dev);
void netdev_bonding_info_change(struct net_device *dev, struct netdev_bonding_info *bonding_info);
extern int dev_boot_phase;

/* Mirroring address lists into lower devices' lists or a driver's filter. */
int __hw_addr_sync_one(struct netdev_hw_addr_list *to_list, struct netdev_hw_addr *ha, int addr_len);
void __hw_addr_unsync_one(struct netdev_hw_addr_list *to_list, struct netdev_hw_addr_list *from_list,
			  struct netdev_hw_addr *ha, int addr_len);
int __hw_addr_sync(struct netdev_hw_addr_list *to_list, struct netdev_hw_addr_list *from_list, int addr_len);
int __hw_addr_sync_multiple(struct netdev_hw_addr_list *to_list, struct netdev_hw_addr_list *from_list,
			    int addr_len);
void __hw_addr_unsync(struct netdev_hw_addr_list *to_list, struct netdev_hw_addr_list *from_list, int addr_len);
int __hw_addr_sync_dev(struct netdev_hw_addr_list *list, struct net_device *dev,
		       int (*sync)(struct net_device *, const unsigned char *),
		       int (*unsync)(struct net_device *, const unsigned char *));
void __hw_addr_unsync_dev(struct netdev_hw_addr_list *list, struct net_device *dev,
			  int (*unsync)(struct net_device *, const unsigned char *));
int dev_uc_sync(struct net_device *to, struct net_device *from);
int dev_uc_sync_multiple(struct net_device *to, struct net_device *from);
void dev_uc_unsync(struct net_device *to, struct net_device *from);
int dev_mc_sync(struct net_device *to, struct net_device *from);
int dev_mc_sync_multiple(struct net_device *to, struct net_device *from);
void dev_mc_unsync(struct net_device *to, struct net_device *from);

/* Files directly in /sys/class/net. */
struct class_attribute;
int netdev_class_create_file_ns(struct class_attribute *class_attr, const void *ns);
void netdev_class_remove_file_ns(struct class_attribute *class_attr, const void *ns);

/* Messages about a device, with its name and state (and its bus device) in front. */
struct va_format;
const char *netdev_drivername(const struct net_device *dev);
void __netdev_printk(const char *level, const struct net_device *dev, struct va_format *vaf);
__printf(3, 4) void netdev_printk(const char *level, const struct net_device *dev, const char *format, ...);
__printf(2, 3) void netdev_emerg(const struct net_device *dev, const char *format, ...);
__printf(2, 3) void netdev_alert(const struct net_device *dev, const char *format, ...);
__printf(2, 3) void netdev_crit(const struct net_device *dev, const char *format, ...);
__printf(2, 3) void netdev_err(const struct net_device *dev, const char *format, ...);
__printf(2, 3) void netdev_warn(const struct net_device *dev, const char *format, ...);
__printf(2, 3) void netdev_notice(const struct net_device *dev, const char *format, ...);
__printf(2, 3) void netdev_info(const struct net_device *dev, const char *format, ...);

/* Stacked devices: links to upper devices, under the rtnl lock. */
int netdev_upper_dev_link(struct net_device *dev, struct net_device *upper_dev);
int netdev_master_upper_dev_link(struct net_device *dev, struct net_device *upper_dev, void *upper_priv,
				 void *upper_info);
void netdev_upper_dev_unlink(struct net_device *dev, struct net_device *upper_dev);
bool netdev_has_upper_dev(struct net_device *dev, struct net_device *upper_dev);
bool netdev_has_any_upper_dev(struct net_device *dev);
struct net_device *netdev_master_upper_dev_get(struct net_device *dev);
struct net_device *netdev_master_upper_dev_get_rcu(struct net_device *dev);
void *netdev_lower_get_first_private_rcu(struct net_device *dev);
void *netdev_lower_dev_get_private(struct net_device *dev, struct net_device *lower_dev);
void *netdev_adjacent_get_private(struct list_head *adj_list);
struct net_device *netdev_upper_get_next_dev_rcu(struct net_device *dev, struct list_head **iter);
struct net_device *netdev_all_upper_get_next_dev_rcu(struct net_device *dev, struct list_head **iter);
void *netdev_lower_get_next_private_rcu(struct net_device *dev, struct list_head **iter);
struct net_device *netdev_all_lower_get_next_rcu(struct net_device *dev, struct list_head **iter);
struct net_device *netdev_lower_get_next(struct net_device *dev, struct list_head **iter);
void *netdev_lower_get_next_private(struct net_device *dev, struct list_head **iter);
struct net_device *netdev_all_lower_get_next(struct net_device *dev, struct list_head **iter);
int dev_get_nest_level(struct net_device *dev);
void netdev_lower_state_changed(struct net_device *lower_dev, void *lower_state_info);
int netdev_default_l2upper_neigh_construct(struct net_device *dev, struct neighbour *n);
void netdev_default_l2upper_neigh_destroy(struct net_device *dev, struct neighbour *n);
int netdev_adjacent_sysfs_add(struct net_device *dev, struct net_device *adj_dev,
			      struct list_head *dev_list);
void netdev_adjacent_sysfs_del(struct net_device *dev, const char *name, struct list_head *dev_list);
void netdev_adjacent_rename_links(struct net_device *dev, const char *oldname);
void netdev_adjacent_del_links(struct net_device *dev);
void netdev_adjacent_add_links(struct net_device *dev);

/* Open, close, flags and attributes. */
int dev_open(struct net_device *dev);
int dev_close(struct net_device *dev);
void dev_close_many(struct list_head *head, bool unlink);
unsigned int dev_get_flags(const struct net_device *dev);
int __dev_change_flags(struct net_device *dev, unsigned int flags);
int dev_change_flags(struct net_device *dev, unsigned int flags);
void __dev_notify_flags(struct net_device *dev, unsigned int old_flags, unsigned int gchanges);
int dev_set_promiscuity(struct net_device *dev, int inc);
int dev_set_allmulti(struct net_device *dev, int inc);
int dev_set_mtu(struct net_device *dev, int new_mtu);
int dev_change_name(struct net_device *dev, const char *newname);
int dev_set_alias(struct net_device *dev, const char *alias, size_t len);
void dev_set_group(struct net_device *dev, int new_group);
int dev_set_mac_address(struct net_device *dev, struct sockaddr *sa);
int dev_change_carrier(struct net_device *dev, bool new_carrier);
int dev_change_proto_down(struct net_device *dev, bool proto_down);
/* Switch the receive path's ingress step (classification and netfilter's ingress hooks) on and off. */
void net_inc_ingress_queue(void);
void net_dec_ingress_queue(void);
void net_inc_egress_queue(void);
void net_dec_egress_queue(void);
int dev_get_phys_port_id(struct net_device *dev, struct netdev_phys_item_id *ppid);
int dev_change_net_namespace(struct net_device *dev, struct net *net, const char *pat);

/* Feature negotiation. */
int __netdev_update_features(struct net_device *dev);
void netdev_update_features(struct net_device *dev);
void netdev_change_features(struct net_device *dev);
netdev_features_t netdev_increment_features(netdev_features_t all, netdev_features_t one,
					    netdev_features_t mask);
void dev_disable_lro(struct net_device *dev);

/* Carrier and operational state. */
void netif_carrier_on(struct net_device *dev);
void netif_carrier_off(struct net_device *dev);
void netif_stacked_transfer_operstate(const struct net_device *rootdev, struct net_device *dev);
/* A driver's presence switch: a detached device's queues stay stopped. */
void netif_device_detach(struct net_device *dev);
void netif_device_attach(struct net_device *dev);
/* Transmit queues and the watchdog that finds one stuck. */
void netif_schedule_queue(struct netdev_queue *txq);
void netif_tx_stop_all_queues(struct net_device *dev);
void netif_tx_wake_all_queues(struct net_device *dev);
unsigned long dev_trans_start(struct net_device *dev);
void __netdev_watchdog_up(struct net_device *dev);
int dev_queue_xmit_accel(struct sk_buff *skb, void *accel_priv);
int dev_fill_metadata_dst(struct net_device *dev, struct sk_buff *skb);
netdev_features_t passthru_features_check(struct sk_buff *skb, struct net_device *dev,
					  netdev_features_t features);
/* Installs a settings table while the device still has the empty default. */
void netdev_set_default_ethtool_ops(struct net_device *dev, const struct ethtool_ops *ops);
int dev_change_xdp_fd(struct net_device *dev, int fd);
bool netdev_is_rx_handler_busy(struct net_device *dev);
void linkwatch_fire_event(struct net_device *dev);

/* Receive. */
int netif_rx(struct sk_buff *skb);
int netif_rx_ni(struct sk_buff *skb);
int netif_receive_skb(struct sk_buff *skb);
void dev_add_pack(struct packet_type *pt);
void __dev_remove_pack(struct packet_type *pt);
void dev_remove_pack(struct packet_type *pt);
int netdev_rx_handler_register(struct net_device *dev, rx_handler_func_t *rx_handler,
			       void *rx_handler_data);
void netdev_rx_handler_unregister(struct net_device *dev);
extern int netdev_max_backlog;
extern int netdev_budget; /* packets per receive-softirq run */
extern int netdev_tstamp_prequeue; /* stamp received packets when queued (1) or dispatched (0) */
extern int weight_p;      /* backlog poll weight and queue run quota */

/* Receive packet and flow steering. */
extern struct static_key_false rps_needed;
extern struct static_key_false netstamp_needed; /* some socket wants receive times */
extern struct rps_sock_flow_table __rcu *rps_sock_flow_table;
extern u32 rps_cpu_mask;
/* Records that a flow of this hash is read on this processor (socket reads). */
void sock_rps_record_flow_hash(u32 hash);
/* The processor whose backlog takes a received packet, or -1 for this one (RCU, task pinned). */
int get_rps_cpu(struct net_device *dev, struct sk_buff *skb, struct rps_dev_flow **rflowp);
bool rps_may_expire_flow(struct net_device *dev, u16 rxq_index, u32 flow_id, u16 filter_id);
int netif_set_real_num_rx_queues(struct net_device *dev, unsigned int rxq);
int netif_set_real_num_tx_queues(struct net_device *dev, unsigned int txq);
int netif_set_xps_queue(struct net_device *dev, const struct cpumask *mask, u16 index);
void netif_reset_xps_queues_gt(struct net_device *dev, u16 index);
int netif_get_num_default_rss_queues(void);
u16 __netdev_pick_tx(struct net_device *dev, struct sk_buff *skb);
/* The transmit queue a packet leaves by; recorded in its queue_mapping. */
struct netdev_queue *netdev_pick_tx(struct net_device *dev, struct sk_buff *skb);
u16 __skb_tx_hash(const struct net_device *dev, struct sk_buff *skb, unsigned int num_tx_queues);

/* Transmit. */
int dev_queue_xmit(struct sk_buff *skb);
int dev_loopback_xmit(struct net *net, struct sock *sk, struct sk_buff *skb);
int dev_xmit_recursion(void);
struct sk_buff *dev_hard_start_xmit(struct sk_buff *skb, struct net_device *dev,
				    struct netdev_queue *txq, int *ret);
int dev_forward_skb(struct net_device *dev, struct sk_buff *skb);
int __dev_forward_skb(struct net_device *dev, struct sk_buff *skb);
bool is_skb_forwardable(const struct net_device *dev, const struct sk_buff *skb);

/* Hardware-address lists. */
void __hw_addr_init(struct netdev_hw_addr_list *list);
int dev_addr_init(struct net_device *dev);
void dev_addr_flush(struct net_device *dev);
int dev_addr_add(struct net_device *dev, const unsigned char *addr, unsigned char addr_type);
int dev_addr_del(struct net_device *dev, const unsigned char *addr, unsigned char addr_type);
int dev_uc_add(struct net_device *dev, const unsigned char *addr);
int dev_uc_del(struct net_device *dev, const unsigned char *addr);
int dev_uc_add_excl(struct net_device *dev, const unsigned char *addr);
int dev_mc_add(struct net_device *dev, const unsigned char *addr);
int dev_mc_del(struct net_device *dev, const unsigned char *addr);
int dev_mc_add_global(struct net_device *dev, const unsigned char *addr);
int dev_mc_del_global(struct net_device *dev, const unsigned char *addr);
int dev_mc_add_excl(struct net_device *dev, const unsigned char *addr);
void dev_uc_init(struct net_device *dev);
void dev_mc_init(struct net_device *dev);
void dev_uc_flush(struct net_device *dev);
void dev_mc_flush(struct net_device *dev);

/* Device ioctls reached from sockets. */
int dev_ioctl(struct net *net, unsigned int cmd, void __user *arg);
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

static inline void *netdev_priv(const struct net_device *dev)
{
	return (char *)dev + ((sizeof(struct net_device) + NETDEV_ALIGN - 1) & ~(NETDEV_ALIGN - 1));
}

/* References: a per-CPU count, no atomic instruction; netdev_refcnt_read sums them. */
static inline void dev_hold(struct net_device *dev)
{
	this_cpu_inc(*dev->pcpu_refcnt);
}

static inline void dev_put(struct net_device *dev)
{
	this_cpu_dec(*dev->pcpu_refcnt);
}

static inline struct net *dev_net(const struct net_device *dev)
{
	return dev->nd_net;
}

static inline void dev_net_set(struct net_device *dev, struct net *net)
{
	dev->nd_net = net;
}

static inline bool netif_running(const struct net_device *dev)
{
	return test_bit(__LINK_STATE_START, &dev->state);
}

static inline bool netif_device_present(const struct net_device *dev)
{
	return test_bit(__LINK_STATE_PRESENT, &dev->state);
}

static inline bool netif_carrier_ok(const struct net_device *dev)
{
	return !test_bit(__LINK_STATE_NOCARRIER, &dev->state);
}

static inline bool netif_dormant(const struct net_device *dev)
{
	return test_bit(__LINK_STATE_DORMANT, &dev->state);
}

/* The dormant switches: an event only when the state changes. */
static inline void netif_dormant_on(struct net_device *dev)
{
	if (!test_and_set_bit(__LINK_STATE_DORMANT, &dev->state))
		linkwatch_fire_event(dev);
}

static inline void netif_dormant_off(struct net_device *dev)
{
	if (test_and_clear_bit(__LINK_STATE_DORMANT, &dev->state))
		linkwatch_fire_event(dev);
}

static inline bool netif_oper_up(const struct net_device *dev)
{
	return dev->operstate == IF_OPER_UP || dev->operstate == IF_OPER_UNKNOWN;
}

static inline struct netdev_queue *netdev_get_tx_queue(const struct net_device *dev, unsigned int index)
{
	return &dev->_tx[index];
}

static inline struct net_device *alloc_netdev(int sizeof_priv, const char *name,
					      unsigned char name_assign_type,
					      void (*setup)(struct net_device *))
{
	return alloc_netdev_mqs(sizeof_priv, name, name_assign_type, setup, 1, 1);
}

static inline void unregister_netdevice(struct net_device *dev)
{
	unregister_netdevice_queue(dev, nullptr);
}

#define for_each_netdev(net, d) list_for_each_entry(d, &(net)->dev_base_head, dev_list)
#define for_each_netdev_safe(net, d, n) list_for_each_entry_safe(d, n, &(net)->dev_base_head, dev_list)
#define for_each_netdev_rcu(net, d) list_for_each_entry_rcu(d, &(net)->dev_base_head, dev_list)

/* Segments of a packet on the transmit path, NULL when it needs none, or an error pointer. */
static inline struct sk_buff *skb_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
	return __skb_gso_segment(skb, features, true);
}

/* Feature bits of the segmentation types. */
#define NETIF_F_GSO_MASK 0xFFFF0000ull
#define NETIF_F_IP_CSUM __NETIF_F(IP_CSUM)
#define NETIF_F_IPV6_CSUM __NETIF_F(IPV6_CSUM)
#define NETIF_F_GSO_ROBUST __NETIF_F(GSO_ROBUST)
#define NETIF_F_CSUM_MASK (NETIF_F_IP_CSUM | NETIF_F_HW_CSUM | NETIF_F_IPV6_CSUM)
