/*
 * The IPv4 receive handlers of ESP, AH and IPComp: per protocol a list in
 * descending priority, tried in turn; the protocol's entry in the IP
 * protocol table exists while its list has members.
 */
#include <net/xfrm.h>
#include <net/xfrm_protocol_list.h>
#include <net/ip.h>
#include <net/icmp.h>
#include <net/protocol.h>
#include <varno/mutex.h>
#include <varno/netdevice.h>
#include <varno/printk.h>
#include <varno/errno.h>
#include <varno/export.h>

namespace {

struct xfrm4_protocol __rcu *esp4_handlers;
struct xfrm4_protocol __rcu *ah4_handlers;
struct xfrm4_protocol __rcu *ipcomp4_handlers;
DEFINE_MUTEX(xfrm4_protocol_mutex);

struct xfrm4_protocol __rcu **proto_handlers(u8 protocol)
{
	switch (protocol) {
	case 50:
		return &esp4_handlers;
	case 51:
		return &ah4_handlers;
	case 108:
		return &ipcomp4_handlers;
	default:
		return nullptr;
	}
}

int rcv_list(struct sk_buff *skb, struct xfrm4_protocol __rcu *head)
{
	int ret;

	xfrm_input_set_entry(skb, AF_INET, __builtin_offsetof(struct iphdr, daddr));
	if (xfrm_protocol_list::rcv(head, skb, &ret))
		return ret;
	icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0);
	kfree_skb(skb);
	return 0;
}

int xfrm4_esp_rcv(struct sk_buff *skb)
{
	return rcv_list(skb, esp4_handlers);
}

int xfrm4_ah_rcv(struct sk_buff *skb)
{
	return rcv_list(skb, ah4_handlers);
}

int xfrm4_ipcomp_rcv(struct sk_buff *skb)
{
	return rcv_list(skb, ipcomp4_handlers);
}

void err_list(struct sk_buff *skb, u32 info, struct xfrm4_protocol __rcu *head)
{
	xfrm_protocol_list::err(head, skb, info);
}

void xfrm4_esp_err(struct sk_buff *skb, u32 info)
{
	err_list(skb, info, esp4_handlers);
}

void xfrm4_ah_err(struct sk_buff *skb, u32 info)
{
	err_list(skb, info, ah4_handlers);
}

void xfrm4_ipcomp_err(struct sk_buff *skb, u32 info)
{
	err_list(skb, info, ipcomp4_handlers);
}

constinit const struct net_protocol esp4_protocol = {
	.handler = xfrm4_esp_rcv,
	.err_handler = xfrm4_esp_err,
	.no_policy = 1,
	.netns_ok = 1,
};

constinit const struct net_protocol ah4_protocol = {
	.handler = xfrm4_ah_rcv,
	.err_handler = xfrm4_ah_err,
	.no_policy = 1,
	.netns_ok = 1,
};

constinit const struct net_protocol ipcomp4_protocol = {
	.handler = xfrm4_ipcomp_rcv,
	.err_handler = xfrm4_ipcomp_err,
	.no_policy = 1,
	.netns_ok = 1,
};

const struct net_protocol *netproto(u8 protocol)
{
	switch (protocol) {
	case 50:
		return &esp4_protocol;
	case 51:
		return &ah4_protocol;
	default:
		return &ipcomp4_protocol;
	}
}

} // namespace

extern "C" {

/* The input path's word on a packet, under RCU: the first member that ends it (0 or below) decides. */
int xfrm4_rcv_cb(struct sk_buff *skb, u8 protocol, int err)
{
	struct xfrm4_protocol __rcu **head = proto_handlers(protocol);

	return head ? xfrm_protocol_list::rcv_cb(*head, skb, err) : 0;
}
EXPORT_SYMBOL(xfrm4_rcv_cb);

/* ESP that came in UDP goes to the protocol's handlers as plain ESP would, with the socket's encapsulation type. */
int xfrm4_rcv_encap(struct sk_buff *skb, int nexthdr, __be32 spi, int encap_type)
{
	struct xfrm4_protocol __rcu **head = proto_handlers((u8)nexthdr);
	int ret = 0;

	xfrm_input_set_entry(skb, AF_INET, __builtin_offsetof(struct iphdr, daddr));
	rcu_read_lock();
	if (head) {
		for (struct xfrm4_protocol *h = rcu_dereference(*head); h; h = rcu_dereference(h->next)) {
			ret = h->input_handler(skb, nexthdr, spi, encap_type);
			if (ret != -EINVAL)
				goto out;
		}
	}
	icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0);
	kfree_skb(skb);
	ret = 0;
out:
	rcu_read_unlock();
	return ret;
}
EXPORT_SYMBOL(xfrm4_rcv_encap);

int xfrm4_protocol_register(struct xfrm4_protocol *handler, unsigned char protocol)
{
	struct xfrm4_protocol __rcu **head = proto_handlers(protocol);

	if (!head)
		return -EINVAL;
	mutex_lock(&xfrm4_protocol_mutex);
	bool first = !rcu_dereference_protected(*head, 1);
	int ret = xfrm_protocol_list::insert(head, handler);
	mutex_unlock(&xfrm4_protocol_mutex);
	if (!ret && first && inet_add_protocol(netproto(protocol), protocol) < 0) {
		pr_err("%s: can't add protocol\n", __func__);
		ret = -EAGAIN;
	}
	return ret;
}
EXPORT_SYMBOL(xfrm4_protocol_register);

int xfrm4_protocol_deregister(struct xfrm4_protocol *handler, unsigned char protocol)
{
	struct xfrm4_protocol __rcu **head = proto_handlers(protocol);

	if (!head)
		return -EINVAL;
	mutex_lock(&xfrm4_protocol_mutex);
	int ret = xfrm_protocol_list::remove(head, handler);
	if (!rcu_dereference_protected(*head, 1) && inet_del_protocol(netproto(protocol), protocol) < 0) {
		pr_err("%s: can't remove protocol\n", __func__);
		ret = -EAGAIN;
	}
	mutex_unlock(&xfrm4_protocol_mutex);
	synchronize_net();
	return ret;
}
EXPORT_SYMBOL(xfrm4_protocol_deregister);

} // extern "C"

namespace {

struct xfrm_input_afinfo xfrm4_input_afinfo = {
	.family = AF_INET,
	.owner = nullptr,
	.callback = xfrm4_rcv_cb,
};

} // namespace

void xfrm4_protocol_init(void)
{
	xfrm_input_register_afinfo(&xfrm4_input_afinfo);
}
