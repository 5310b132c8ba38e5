/*
 * Ethernet: the frame header, the header operations, the classification of
 * received frames and the defaults of an Ethernet device.
 */
#pragma once
#include <varno/netdevice.h>
#include <varno/skbuff.h>
#include <varno/random.h>

#define ETH_ALEN     6
#define ETH_HLEN     14
#define ETH_ZLEN     60
#define ETH_DATA_LEN 1500
#define ETH_P_802_3  0x0001
#define ETH_P_ALL    0x0003
#define ETH_P_802_2  0x0004
#define ETH_P_TEB    0x6558 /* Ethernet frames inside a tunnel */
#define ETH_P_IP     0x0800
#define ETH_P_ARP    0x0806
#define ETH_P_IPV6   0x86DD
#define ETH_P_802_3_MIN 0x0600

#define ARPHRD_ETHER    1
#define ARPHRD_LOOPBACK 772
#define ARPHRD_NETLINK  824

struct ethhdr {
	unsigned char h_dest[ETH_ALEN];
	unsigned char h_source[ETH_ALEN];
	__be16 h_proto;
} __attribute__((packed));

struct neighbour;
struct hh_cache;

/* Building and reading link-layer headers of one link type. */
struct header_ops {
	int (*create)(struct sk_buff *skb, struct net_device *dev, unsigned short type,
		      const void *daddr, const void *saddr, unsigned int len);
	int (*parse)(const struct sk_buff *skb, unsigned char *haddr);
	/* Fill a neighbour's cached header; 0 on success (sets hh_len). */
	int (*cache)(const struct neighbour *neigh, struct hh_cache *hh, __be16 type);
	/* Rewrite a cached header for a new destination address. */
	void (*cache_update)(struct hh_cache *hh, const struct net_device *dev, const unsigned char *haddr);
	/* Whether a header a sender supplied is acceptable for this link type (none: any is). */
	bool (*validate)(const char *ll_header, unsigned int len);
};

static inline struct ethhdr *eth_hdr(const struct sk_buff *skb)
{
	return (struct ethhdr *)skb_mac_header(skb);
}

static inline bool is_multicast_ether_addr(const u8 *addr)
{
	return addr[0] & 0x01;
}

static inline bool is_zero_ether_addr(const u8 *addr)
{
	return !(addr[0] | addr[1] | addr[2] | addr[3] | addr[4] | addr[5]);
}

static inline bool is_valid_ether_addr(const u8 *addr)
{
	return !is_multicast_ether_addr(addr) && !is_zero_ether_addr(addr);
}

/* Two loads a side, any alignment: every received frame's destination is compared. */
static inline bool ether_addr_equal(const u8 *a, const u8 *b)
{
	u32 a0, b0;
	u16 a1, b1;

	__builtin_memcpy(&a0, a, sizeof(a0));
	__builtin_memcpy(&b0, b, sizeof(b0));
	__builtin_memcpy(&a1, a + 4, sizeof(a1));
	__builtin_memcpy(&b1, b + 4, sizeof(b1));
	return !((a0 ^ b0) | (u32)(a1 ^ b1));
}

/* How a device's address was given (net_device::addr_assign_type). */
#define NET_ADDR_PERM   0
#define NET_ADDR_RANDOM 1
#define NET_ADDR_STOLEN 2
#define NET_ADDR_SET    3

#define alloc_etherdev(sizeof_priv) alloc_etherdev_mqs(sizeof_priv, 1, 1)

static inline __be16 eth_htons(u16 v)
{
	return (__be16)((v >> 8) | (v << 8));
}

/* A random unicast, locally administered address. */
static inline void eth_hw_addr_random(struct net_device *dev)
{
	get_random_bytes(dev->dev_addr, ETH_ALEN);
	dev->dev_addr[0] &= 0xfe;
	dev->dev_addr[0] |= 0x02;
	dev->addr_assign_type = NET_ADDR_RANDOM;
}

#ifdef __cplusplus
extern "C" {
#endif
extern const struct header_ops eth_header_ops;
/* Header bytes of a received frame, for drivers that copy only those into the linear area. */
u32 eth_get_headlen(void *data, unsigned int len);
int eth_platform_get_mac_address(struct device *dev, u8 *mac_addr);
unsigned char *arch_get_platform_mac_address(void);
int eth_header_cache(const struct neighbour *neigh, struct hh_cache *hh, __be16 type);
void eth_header_cache_update(struct hh_cache *hh, const struct net_device *dev, const unsigned char *haddr);
struct sk_buff **eth_gro_receive(struct sk_buff **head, struct sk_buff *skb);
int eth_gro_complete(struct sk_buff *skb, int nhoff);
__be16 eth_type_trans(struct sk_buff *skb, struct net_device *dev);
int eth_header(struct sk_buff *skb, struct net_device *dev, unsigned short type, const void *daddr,
	       const void *saddr, unsigned int len);
int eth_header_parse(const struct sk_buff *skb, unsigned char *haddr);
void ether_setup(struct net_device *dev);
int eth_prepare_mac_addr_change(struct net_device *dev, void *p);
void eth_commit_mac_addr_change(struct net_device *dev, void *p);
int eth_mac_addr(struct net_device *dev, void *p);
int eth_validate_addr(struct net_device *dev);
int eth_change_mtu(struct net_device *dev, int new_mtu);
struct net_device *alloc_etherdev_mqs(int sizeof_priv, unsigned int txqs, unsigned int rxqs);
/* The address as lower-case hexadecimal bytes joined by ':' and a newline (a page-sized buffer). */
ssize_t sysfs_format_mac(char *buf, const unsigned char *addr, int len);
#ifdef __cplusplus
}
#endif
