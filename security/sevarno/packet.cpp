/*
 * Packet checks: a packet queued to a local socket, forwarded by the host
 * or leaving it, compared with the socket, the interface, the remote node
 * and its security mark. Which checks run depends on the policy's network
 * capabilities and on whether any rule marks packets or any IPsec policy
 * carries a label; in the common case every packet passes after a few
 * integer tests, before any parsing.
 */
#define pr_fmt(fmt) fmt

#include "include/avc.h"
#include "include/classmap.h"
#include "include/netcache.h"
#include "include/objsec.h"
#include "include/security.h"

#include <net/dst.h>
#include <net/ip.h>
#include <net/ipv6.h>
#include <net/xfrm.h>
#include <uapi/varno/ip.h>
#include <uapi/varno/netfilter.h>
#include <uapi/varno/tcp.h>
#include <uapi/varno/udp.h>
#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/etherdevice.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/inet_connection_sock.h>
#include <varno/lsm_audit.h>
#include <varno/netdevice.h>
#include <varno/netfilter.h>
#include <varno/printk.h>
#include <varno/skbuff.h>
#include <varno/sock.h>
#include <varno/string.h>

extern "C" {
constinit atomic_t sevarno_secmark_refcount = ATOMIC_INIT(0);
}

namespace {

constexpr u16 FAMILY_INET = 2;
constexpr u16 FAMILY_INET6 = 10;
constexpr u8 PROTO_TCP = 6, PROTO_UDP = 17, PROTO_DCCP = 33;

inline bool sevarno_secmark_enabled()
{
	return READ_ONCE(sevarno_policycap_alwaysnetwork) || atomic_read(&sevarno_secmark_refcount);
}

inline bool sevarno_peerlbl_enabled()
{
	return READ_ONCE(sevarno_policycap_alwaysnetwork) || atomic_read(&sevarno_xfrm_refcount) > 0;
}

/*
 * len bytes at off from the packet's data (negative: a header already
 * pulled), copied into buf when they do not lie in the linear part; null
 * when the packet is shorter.
 */
const void *header_at(const struct sk_buff *skb, int off, int len, void *buf)
{
	if (skb->data + off < skb->head)
		return nullptr;
	if (off < 0 || (unsigned)off + (unsigned)len <= skb_headlen(skb))
		return (long)off + len <= (long)skb->len ? skb->data + off : nullptr;
	if ((unsigned)off + (unsigned)len > skb->len)
		return nullptr;
	return skb_copy_bits(skb, off, buf, len) ? nullptr : buf;
}

/* The ports of a transport header: a header that cannot be read leaves them 0. */
void parse_ports(const struct sk_buff *skb, int off, u8 proto, struct lsm_network_audit *ad)
{
	u8 buf[20];
	int len = proto == PROTO_TCP ? 20 : proto == PROTO_UDP ? 8 : proto == PROTO_DCCP ? 12 : 0;
	if (!len)
		return;
	const auto *h = static_cast<const u8 *>(header_at(skb, off, len, buf));
	if (!h)
		return;
	/* TCP, UDP and DCCP all begin with the source and destination ports. */
	memcpy(&ad->sport, h, 2);
	memcpy(&ad->dport, h + 2, 2);
}

int sevarno_parse_skb_ipv4(struct sk_buff *skb, struct lsm_network_audit *ad, u8 *proto)
{
	struct iphdr buf;
	int off = skb_network_offset(skb);
	const auto *ih = static_cast<const struct iphdr *>(header_at(skb, off, sizeof(buf), &buf));
	if (!ih || ih->ihl < 5)
		return -EINVAL;
	ad->fam.v4.saddr = ih->saddr;
	ad->fam.v4.daddr = ih->daddr;
	if (proto)
		*proto = ih->protocol;
	/* A later fragment carries no transport header. */
	if (__builtin_bswap16(ih->frag_off) & 0x1fff)
		return 0;
	parse_ports(skb, off + ih->ihl * 4, ih->protocol, ad);
	return 0;
}

int sevarno_parse_skb_ipv6(struct sk_buff *skb, struct lsm_network_audit *ad, u8 *proto)
{
	struct ipv6hdr buf;
	int off = skb_network_offset(skb);
	const auto *ip6 = static_cast<const struct ipv6hdr *>(header_at(skb, off, sizeof(buf), &buf));
	if (!ip6)
		return -EINVAL;
	memcpy(ad->fam.v6.saddr, &ip6->saddr, 16);
	memcpy(ad->fam.v6.daddr, &ip6->daddr, 16);
	u8 nexthdr = ip6->nexthdr;
	__be16 frag_off;
	off = ipv6_skip_exthdr(skb, off + (int)sizeof(buf), &nexthdr, &frag_off);
	if (off < 0)
		return 0;
	if (proto)
		*proto = nexthdr;
	if (__builtin_bswap16(frag_off) & ~0x7)
		return 0;
	parse_ports(skb, off, nexthdr, ad);
	return 0;
}

} // namespace

extern "C" {

int sevarno_parse_skb(struct sk_buff *skb, struct common_audit_data *ad, const void **addrp, int src, u8 *proto)
{
	struct lsm_network_audit *net = ad->u.net;
	int ret = 0;
	if (addrp)
		*addrp = nullptr;
	switch (net->family) {
	case FAMILY_INET:
		ret = sevarno_parse_skb_ipv4(skb, net, proto);
		if (!ret && addrp)
			*addrp = src ? (const void *)&net->fam.v4.saddr : (const void *)&net->fam.v4.daddr;
		break;
	case FAMILY_INET6:
		ret = sevarno_parse_skb_ipv6(skb, net, proto);
		if (!ret && addrp)
			*addrp = src ? (const void *)net->fam.v6.saddr : (const void *)net->fam.v6.daddr;
		break;
	default:
		break;
	}
	if (ret)
		pr_warn("SEVarno: failure in sevarno_parse_skb(), unable to parse packet\n");
	return ret;
}

int sevarno_inet_sys_rcv_skb(struct net *ns, int ifindex, const void *addrp, u16 family, u32 peer_sid,
			     struct common_audit_data *ad)
{
	u32 if_sid, node_sid;
	int err = sev_netif_sid(ns, ifindex, &if_sid);
	if (err)
		return err;
	err = avc_has_perm(peer_sid, if_sid, SECCLASS_NETIF, NETIF__INGRESS, ad);
	if (err)
		return err;
	err = sev_netnode_sid(addrp, family, &node_sid);
	if (err)
		return err;
	return avc_has_perm(peer_sid, node_sid, SECCLASS_NODE, NODE__RECVFROM, ad);
}

int sevarno_sock_rcv_skb_compat(struct sock *sk, struct sk_buff *skb, u16 family)
{
	const auto *sksec = static_cast<const struct sk_security_struct *>(sk->sk_security);
	struct lsm_network_audit net = {};
	struct common_audit_data ad;
	ad.type = LSM_AUDIT_DATA_NET;
	ad.u.net = &net;
	net.netif = skb->skb_iif;
	net.family = family;
	int err = sevarno_parse_skb(skb, &ad, nullptr, 1, nullptr);
	if (err)
		return err;
	if (sevarno_secmark_enabled()) {
		err = avc_has_perm(sksec->sid, skb->secmark, SECCLASS_PACKET, PACKET__RECV, &ad);
		if (err)
			return err;
	}
	return sevarno_xfrm_sock_rcv_skb(sksec->sid, skb, &ad);
}

int sevarno_socket_sock_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
	u16 family = sk->sk_family;
	if (family != FAMILY_INET && family != FAMILY_INET6)
		return 0;
	/* An IPv6 socket's IPv4 traffic is checked as IPv4. */
	if (family == FAMILY_INET6 && skb->protocol == eth_htons(ETH_P_IP))
		family = FAMILY_INET;
	if (!READ_ONCE(sevarno_policycap_netpeer))
		return sevarno_sock_rcv_skb_compat(sk, skb, family);
	bool secmark_active = sevarno_secmark_enabled();
	bool peerlbl_active = sevarno_peerlbl_enabled();
	if (!secmark_active && !peerlbl_active)
		return 0;

	const auto *sksec = static_cast<const struct sk_security_struct *>(sk->sk_security);
	struct lsm_network_audit net = {};
	struct common_audit_data ad;
	ad.type = LSM_AUDIT_DATA_NET;
	ad.u.net = &net;
	net.netif = skb->skb_iif;
	net.family = family;
	const void *addrp;
	int err = sevarno_parse_skb(skb, &ad, &addrp, 1, nullptr);
	if (err)
		return err;
	if (peerlbl_active) {
		u32 peer_sid;
		err = sevarno_skb_peerlbl_sid(skb, family, &peer_sid);
		if (err)
			return err;
		err = sevarno_inet_sys_rcv_skb(sock_net(sk), skb->skb_iif, addrp, family, peer_sid, &ad);
		if (err)
			return err;
		err = avc_has_perm(sksec->sid, peer_sid, SECCLASS_PEER, PEER__RECV, &ad);
		if (err)
			return err;
	}
	if (secmark_active)
		return avc_has_perm(sksec->sid, skb->secmark, SECCLASS_PACKET, PACKET__RECV, &ad);
	return 0;
}

int sevarno_secmark_relabel_packet(u32 sid)
{
	u32 tsid = static_cast<const struct task_security_struct *>(current_cred()->security)->sid;
	return avc_has_perm(tsid, sid, SECCLASS_PACKET, PACKET__RELABELTO, nullptr);
}

void sevarno_secmark_refcount_inc(void)
{
	atomic_inc(&sevarno_secmark_refcount);
}

void sevarno_secmark_refcount_dec(void)
{
	atomic_dec(&sevarno_secmark_refcount);
}

} // extern "C"

namespace {

unsigned int sevarno_ip_forward(struct sk_buff *skb, const struct net_device *indev, u16 family)
{
	if (!READ_ONCE(sevarno_policycap_netpeer))
		return NF_ACCEPT;
	bool secmark_active = sevarno_secmark_enabled();
	bool peerlbl_active = sevarno_peerlbl_enabled();
	if (!secmark_active && !peerlbl_active)
		return NF_ACCEPT;
	u32 peer_sid;
	if (sevarno_skb_peerlbl_sid(skb, family, &peer_sid))
		return NF_DROP;
	struct lsm_network_audit net = {};
	struct common_audit_data ad;
	ad.type = LSM_AUDIT_DATA_NET;
	ad.u.net = &net;
	net.netif = indev->ifindex;
	net.family = family;
	const void *addrp;
	if (sevarno_parse_skb(skb, &ad, &addrp, 1, nullptr))
		return NF_DROP;
	if (peerlbl_active &&
	    sevarno_inet_sys_rcv_skb(dev_net(indev), indev->ifindex, addrp, family, peer_sid, &ad))
		return NF_DROP;
	if (secmark_active && avc_has_perm(peer_sid, skb->secmark, SECCLASS_PACKET, PACKET__FORWARD_IN, &ad))
		return NF_DROP;
	return NF_ACCEPT;
}

/* The socket a packet leaves for: a connection request's answer is its listener's. */
struct sock *packet_sock(const struct sk_buff *skb)
{
	/* A time-wait socket carries no label: what it sends is the kernel's. */
	return skb_to_full_sk(skb);
}

unsigned int sevarno_ip_postroute_compat(struct sk_buff *skb, int ifindex, u16 family)
{
	struct sock *sk = packet_sock(skb);
	if (!sk)
		return NF_ACCEPT;
	const auto *sksec = static_cast<const struct sk_security_struct *>(sk->sk_security);
	struct lsm_network_audit net = {};
	struct common_audit_data ad;
	ad.type = LSM_AUDIT_DATA_NET;
	ad.u.net = &net;
	net.netif = ifindex;
	net.family = family;
	u8 proto = 0;
	if (sevarno_parse_skb(skb, &ad, nullptr, 0, &proto))
		return NF_DROP;
	if (sevarno_secmark_enabled() && avc_has_perm(sksec->sid, skb->secmark, SECCLASS_PACKET, PACKET__SEND, &ad))
		return NF_DROP_ERR(-ECONNREFUSED);
	if (sevarno_xfrm_postroute_last(sksec->sid, skb, &ad, proto))
		return NF_DROP_ERR(-ECONNREFUSED);
	return NF_ACCEPT;
}

unsigned int sevarno_ip_postroute(struct sk_buff *skb, const struct net_device *outdev, u16 family)
{
	int ifindex = outdev->ifindex;
	if (!READ_ONCE(sevarno_policycap_netpeer))
		return sevarno_ip_postroute_compat(skb, ifindex, family);
	bool secmark_active = sevarno_secmark_enabled();
	bool peerlbl_active = sevarno_peerlbl_enabled();
	if (!secmark_active && !peerlbl_active)
		return NF_ACCEPT;

	struct sock *sk = packet_sock(skb);
	/*
	 * A packet with a transformation still to apply is checked when it
	 * leaves transformed. Answers to connection requests are checked now:
	 * the listener's label is not the connection's.
	 */
	if (sk && sk->sk_state != TCP_LISTEN && skb->sk->sk_state != TCP_NEW_SYN_RECV && dst_xfrm(skb_dst(skb)))
		return NF_ACCEPT;
	u32 peer_sid;
	u32 secmark_perm;
	if (!sk) {
		if (skb->skb_iif) {
			secmark_perm = PACKET__FORWARD_OUT;
			if (sevarno_skb_peerlbl_sid(skb, family, &peer_sid))
				return NF_DROP;
		} else {
			secmark_perm = PACKET__SEND;
			peer_sid = SECINITSID_KERNEL;
		}
	} else if (sk->sk_state == TCP_LISTEN) {
		/* The answer to a connection request carries the connection's label. */
		u32 skb_sid;
		const auto *sksec = static_cast<const struct sk_security_struct *>(sk->sk_security);
		if (sevarno_skb_peerlbl_sid(skb, family, &skb_sid))
			return NF_DROP;
		if (skb_sid == SECSID_NULL) {
			bool transformed = (family == FAMILY_INET && (IPCB(skb)->flags & IPSKB_XFRM_TRANSFORMED)) ||
					   (family == FAMILY_INET6 && (IP6CB(skb)->flags & IP6SKB_XFRM_TRANSFORMED));
			if (transformed)
				return NF_ACCEPT;
			if (family != FAMILY_INET && family != FAMILY_INET6)
				return NF_DROP_ERR(-ECONNREFUSED);
		}
		if (sevarno_conn_sid(sksec->sid, skb_sid, &peer_sid))
			return NF_DROP;
		secmark_perm = PACKET__SEND;
	} else {
		peer_sid = static_cast<const struct sk_security_struct *>(sk->sk_security)->sid;
		secmark_perm = PACKET__SEND;
	}

	struct lsm_network_audit net = {};
	struct common_audit_data ad;
	ad.type = LSM_AUDIT_DATA_NET;
	ad.u.net = &net;
	net.netif = ifindex;
	net.family = family;
	const void *addrp;
	if (sevarno_parse_skb(skb, &ad, &addrp, 0, nullptr))
		return NF_DROP;
	if (secmark_active && avc_has_perm(peer_sid, skb->secmark, SECCLASS_PACKET, secmark_perm, &ad))
		return NF_DROP_ERR(-ECONNREFUSED);
	if (peerlbl_active) {
		u32 if_sid, node_sid;
		if (sev_netif_sid(dev_net(outdev), ifindex, &if_sid))
			return NF_DROP;
		if (avc_has_perm(peer_sid, if_sid, SECCLASS_NETIF, NETIF__EGRESS, &ad))
			return NF_DROP_ERR(-ECONNREFUSED);
		if (sev_netnode_sid(addrp, family, &node_sid))
			return NF_DROP;
		if (avc_has_perm(peer_sid, node_sid, SECCLASS_NODE, NODE__SENDTO, &ad))
			return NF_DROP_ERR(-ECONNREFUSED);
	}
	return NF_ACCEPT;
}

unsigned int sevarno_ipv4_forward(void *, struct sk_buff *skb, const struct nf_hook_state *state)
{
	return sevarno_ip_forward(skb, state->in, FAMILY_INET);
}

unsigned int sevarno_ipv6_forward(void *, struct sk_buff *skb, const struct nf_hook_state *state)
{
	return sevarno_ip_forward(skb, state->in, FAMILY_INET6);
}

unsigned int sevarno_ipv4_postroute(void *, struct sk_buff *skb, const struct nf_hook_state *state)
{
	return sevarno_ip_postroute(skb, state->out, FAMILY_INET);
}

unsigned int sevarno_ipv6_postroute(void *, struct sk_buff *skb, const struct nf_hook_state *state)
{
	return sevarno_ip_postroute(skb, state->out, FAMILY_INET6);
}

unsigned int sevarno_ipv4_output(void *, struct sk_buff *, const struct nf_hook_state *)
{
	return NF_ACCEPT;
}

unsigned int sevarno_ipv6_output(void *, struct sk_buff *, const struct nf_hook_state *)
{
	return NF_ACCEPT;
}

constinit struct nf_hook_ops sevarno_nf_ops[] = {
	{ .hook = sevarno_ipv4_postroute, .pf = NFPROTO_IPV4, .hooknum = NF_INET_POST_ROUTING,
	  .priority = NF_IP_PRI_SEVARNO_LAST },
	{ .hook = sevarno_ipv4_forward, .pf = NFPROTO_IPV4, .hooknum = NF_INET_FORWARD,
	  .priority = NF_IP_PRI_SEVARNO_FIRST },
	{ .hook = sevarno_ipv4_output, .pf = NFPROTO_IPV4, .hooknum = NF_INET_LOCAL_OUT,
	  .priority = NF_IP_PRI_SEVARNO_FIRST },
	{ .hook = sevarno_ipv6_postroute, .pf = NFPROTO_IPV6, .hooknum = NF_INET_POST_ROUTING,
	  .priority = NF_IP_PRI_SEVARNO_LAST },
	{ .hook = sevarno_ipv6_forward, .pf = NFPROTO_IPV6, .hooknum = NF_INET_FORWARD,
	  .priority = NF_IP_PRI_SEVARNO_FIRST },
	{ .hook = sevarno_ipv6_output, .pf = NFPROTO_IPV6, .hooknum = NF_INET_LOCAL_OUT,
	  .priority = NF_IP_PRI_SEVARNO_FIRST },
};

int __init sevarno_nf_ip_init(void)
{
	if (!sevarno_enabled)
		return 0;
	pr_debug("SEVarno:  Registering netfilter hooks\n");
	int err = nf_register_hooks(sevarno_nf_ops, ARRAY_SIZE(sevarno_nf_ops));
	if (err)
		panic("SEVarno: nf_register_hooks: error %d\n", err);
	return 0;
}
device_initcall(sevarno_nf_ip_init);

} // namespace
