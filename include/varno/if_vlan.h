/*
 * VLAN devices as the core sees them: the per-real-device group of VLAN
 * devices by tag protocol and id, the register of ids that programs a
 * device's hardware filter, and the private record of a VLAN device, which
 * a VLAN device driver fills.
 */
#pragma once
#include <varno/etherdevice.h>
#include <varno/netdevice.h>
#include <varno/rcupdate.h>
#include <varno/seqlock.h>
#include <varno/skbuff.h>

#define ETH_P_8021Q  0x8100
#define ETH_P_8021AD 0x88A8
#define ETH_P_MPLS_UC 0x8847
#define ETH_P_MPLS_MC 0x8848

#define VLAN_HLEN        4
#define VLAN_ETH_HLEN    18
#define VLAN_PRIO_MASK   0xe000
#define VLAN_PRIO_SHIFT  13
#define VLAN_TAG_PRESENT 0x1000
#define VLAN_VID_MASK    0x0fff
#define VLAN_N_VID       4096

#define VLAN_GROUP_ARRAY_SPLIT_PARTS 8
#define VLAN_GROUP_ARRAY_PART_LEN    (VLAN_N_VID / VLAN_GROUP_ARRAY_SPLIT_PARTS)

enum vlan_protos {
	VLAN_PROTO_8021Q = 0,
	VLAN_PROTO_8021AD,
	VLAN_PROTO_NUM,
};

/* The flag a VLAN device's private record carries when it takes frames with the tag taken out. */
#define VLAN_FLAG_REORDER_HDR 0x1

struct vlan_group {
	unsigned int nr_vlan_devs;
	struct hlist_node hlist;
	struct net_device **vlan_devices_arrays[VLAN_PROTO_NUM][VLAN_GROUP_ARRAY_SPLIT_PARTS];
};

/* One registered id: how many users asked for this protocol and id. */
struct vlan_vid_info {
	struct list_head list;
	__be16 proto;
	u16 vid;
	int refcount;
};

struct vlan_info {
	struct net_device *real_dev;
	struct vlan_group grp;
	struct list_head vid_list;
	unsigned int nr_vids;
	struct rcu_head rcu;
};

struct vlan_pcpu_stats {
	u64 rx_packets;
	u64 rx_bytes;
	u64 rx_multicast;
	u64 tx_packets;
	u64 tx_bytes;
	seqcount_t syncp;
	u32 rx_errors;
	u32 tx_dropped;
};

struct vlan_priority_tci_mapping {
	u32 priority;
	u16 vlan_qos;
	struct vlan_priority_tci_mapping *next;
};

struct proc_dir_entry;
struct netpoll;

/* The private area of a VLAN device. */
struct vlan_dev_priv {
	unsigned int nr_ingress_mappings;
	u32 ingress_priority_map[8];
	unsigned int nr_egress_mappings;
	struct vlan_priority_tci_mapping *egress_priority_map[16];
	__be16 vlan_proto;
	u16 vlan_id;
	u16 flags;
	struct net_device *real_dev;
	unsigned char real_dev_addr[ETH_ALEN];
	struct proc_dir_entry *dent;
	struct vlan_pcpu_stats *vlan_pcpu_stats; /* per-CPU */
	struct netpoll *netpoll;
	unsigned int nest_level;
};

static inline struct vlan_dev_priv *vlan_dev_priv(const struct net_device *dev)
{
	return (struct vlan_dev_priv *)netdev_priv(dev);
}

static inline bool is_vlan_dev(const struct net_device *dev)
{
	return dev->priv_flags & IFF_802_1Q_VLAN;
}

static inline bool skb_vlan_tag_present(const struct sk_buff *skb)
{
	return skb->vlan_tci & VLAN_TAG_PRESENT;
}

static inline u16 skb_vlan_tag_get_id(const struct sk_buff *skb)
{
	return skb->vlan_tci & VLAN_VID_MASK;
}

static inline bool eth_type_vlan(__be16 ethertype)
{
	return ethertype == eth_htons(ETH_P_8021Q) || ethertype == eth_htons(ETH_P_8021AD);
}

static inline int vlan_proto_idx(__be16 proto)
{
	return proto == eth_htons(ETH_P_8021AD) ? VLAN_PROTO_8021AD : VLAN_PROTO_8021Q;
}

static inline struct net_device *vlan_group_get_device(const struct vlan_group *vg, __be16 vlan_proto,
						       u16 vlan_id)
{
	struct net_device **array =
		vg->vlan_devices_arrays[vlan_proto_idx(vlan_proto)][vlan_id / VLAN_GROUP_ARRAY_PART_LEN];

	return array ? array[vlan_id % VLAN_GROUP_ARRAY_PART_LEN] : nullptr;
}

extern "C" {
bool vlan_do_receive(struct sk_buff **skbp);
struct net_device *__vlan_find_dev_deep_rcu(struct net_device *dev, __be16 vlan_proto, u16 vlan_id);
struct net_device *vlan_dev_real_dev(const struct net_device *dev);
u16 vlan_dev_vlan_id(const struct net_device *dev);
__be16 vlan_dev_vlan_proto(const struct net_device *dev);
int vlan_vid_add(struct net_device *dev, __be16 proto, u16 vid);
void vlan_vid_del(struct net_device *dev, __be16 proto, u16 vid);
int vlan_vids_add_by_dev(struct net_device *dev, const struct net_device *by_dev);
void vlan_vids_del_by_dev(struct net_device *dev, const struct net_device *by_dev);
bool vlan_uses_dev(const struct net_device *dev);
}
