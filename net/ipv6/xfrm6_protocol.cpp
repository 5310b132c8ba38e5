/*
 * The IPv6 receive handlers of ESP, AH and IPComp: per protocol a list in
 * descending priority, tried in turn; the protocol's entry in the IPv6
 * protocol table exists while its list has members.
 */
#include <net/xfrm.h>
#include <net/xfrm_protocol_list.h>
#include <net/ipv6.h>
#include <net/transp_v6.h>
#include <varno/mutex.h>
#include <varno/netdevice.h>
#include <varno/printk.h>
#include <varno/errno.h>
#include <varno/export.h>

namespace {

// Each head is null while its protocol has no handler. Registering and deregistering use that
// emptiness to decide when the protocol table entry comes and goes.
struct xfrm6_protocol __rcu *esp6_handlers;
struct xfrm6_protocol __rcu *ah6_handlers;
struct xfrm6_protocol __rcu *ipcomp6_handlers;
// Serialises changes to the three lists. The receive and error paths walk them without it, so it
// gives those readers no protection.
DEFINE_MUTEX(xfrm6_protocol_mutex);

// Returns the address of the head rather than its value, so that insertion and removal can replace
// the first member. A null result means the protocol has no list, which registration turns into
// -EINVAL.
struct xfrm6_protocol __rcu **proto_handlers(u8 protocol)
{
	switch (protocol) {
	case 50:
		return &esp6_handlers;
	case 51:
		return &ah6_handlers;
	case 108:
		return &ipcomp6_handlers;
	default:
		return nullptr;
	}
}

int rcv_list(struct sk_buff *skb, struct xfrm6_protocol __rcu *head)
{
	int ret;

	// Notes the family and where the destination address lies in the header (byte 24) before a
	// handler runs, since the handlers are given only the packet.
	xfrm_input_set_entry(skb, AF_INET6, __builtin_offsetof(struct ipv6hdr, daddr));
	if (xfrm_protocol_list::rcv(head, skb, &ret))
		return ret;
	// No handler took the packet. The ICMPv6 error quotes from it, so it must be sent before the
	// packet is freed.
	icmpv6_send(skb, ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 0);
	kfree_skb(skb);
	return 0;
}

int xfrm6_esp_rcv(struct sk_buff *skb)
{
	return rcv_list(skb, esp6_handlers);
}

int xfrm6_ah_rcv(struct sk_buff *skb)
{
	return rcv_list(skb, ah6_handlers);
}

int xfrm6_ipcomp_rcv(struct sk_buff *skb)
{
	return rcv_list(skb, ipcomp6_handlers);
}

void err_list(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset, __be32 info,
	      struct xfrm6_protocol __rcu *head)
{
	xfrm_protocol_list::err(head, skb, opt, type, code, offset, info);
}

void xfrm6_esp_err(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset, __be32 info)
{
	err_list(skb, opt, type, code, offset, info, esp6_handlers);
}

void xfrm6_ah_err(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset, __be32 info)
{
	err_list(skb, opt, type, code, offset, info, ah6_handlers);
}

void xfrm6_ipcomp_err(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset, __be32 info)
{
	err_list(skb, opt, type, code, offset, info, ipcomp6_handlers);
}

// INET6_PROTO_NOPOLICY keeps IPv6 input from making its policy check before the handler runs,
// while the packet is still in its protected form.
constinit const struct inet6_protocol esp6_protocol = {
	.handler = xfrm6_esp_rcv,
	.err_handler = xfrm6_esp_err,
	.flags = INET6_PROTO_NOPOLICY,
};

constinit const struct inet6_protocol ah6_protocol = {
	.handler = xfrm6_ah_rcv,
	.err_handler = xfrm6_ah_err,
	.flags = INET6_PROTO_NOPOLICY,
};

constinit const struct inet6_protocol ipcomp6_protocol = {
	.handler = xfrm6_ipcomp_rcv,
	.err_handler = xfrm6_ipcomp_err,
	.flags = INET6_PROTO_NOPOLICY,
};

// The default stands for 108 alone: callers have already had other numbers turned away by
// proto_handlers().
const struct inet6_protocol *netproto(u8 protocol)
{
	switch (protocol) {
	case 50:
		return &esp6_protocol;
	case 51:
		return &ah6_protocol;
	default:
		return &ipcomp6_protocol;
	}
}

} // namespace

extern "C" {

/* The input path's word on a packet, under RCU: the first member that ends it (0 or below) decides. */
int xfrm6_rcv_cb(struct sk_buff *skb, u8 protocol, int err)
{
	struct xfrm6_protocol __rcu **head = proto_handlers(protocol);

	return head ? xfrm_protocol_list::rcv_cb(*head, skb, err) : 0;
}
EXPORT_SYMBOL(xfrm6_rcv_cb);

int xfrm6_protocol_register(struct xfrm6_protocol *handler, unsigned char protocol)
{
	struct xfrm6_protocol __rcu **head = proto_handlers(protocol);

	if (!head)
		return -EINVAL;
	mutex_lock(&xfrm6_protocol_mutex);
	// Must be read before the insertion, after which the head is no longer null. A second ESP
	// handler finds it set and leaves the protocol table alone.
	bool first = !rcu_dereference_protected(*head, 1);
	int ret = xfrm_protocol_list::insert(head, handler);
	mutex_unlock(&xfrm6_protocol_mutex);
	// The table entry comes after the list is filled, so the first packet it delivers already
	// finds a handler.
	if (!ret && first && inet6_add_protocol(netproto(protocol), protocol) < 0) {
		pr_err("%s: can't add protocol\n", __func__);
		ret = -EAGAIN;
	}
	return ret;
}
EXPORT_SYMBOL(xfrm6_protocol_register);

int xfrm6_protocol_deregister(struct xfrm6_protocol *handler, unsigned char protocol)
{
	struct xfrm6_protocol __rcu **head = proto_handlers(protocol);

	if (!head)
		return -EINVAL;
	mutex_lock(&xfrm6_protocol_mutex);
	int ret = xfrm_protocol_list::remove(head, handler);
	// Looks at the list after the removal: with two ESP handlers, taking one out keeps the table
	// entry and taking out the other deletes it.
	if (!rcu_dereference_protected(*head, 1) && inet6_del_protocol(netproto(protocol), protocol) < 0) {
		pr_err("%s: can't remove protocol\n", __func__);
		ret = -EAGAIN;
	}
	mutex_unlock(&xfrm6_protocol_mutex);
	// Waits for receivers that may still be walking the list, so the handler's memory may be
	// reused once this returns. It sleeps, so callers need process context, and it runs after the
	// unlock so as not to hold up other changes.
	synchronize_net();
	return ret;
}
EXPORT_SYMBOL(xfrm6_protocol_deregister);

} // extern "C"

namespace {

// Ties AF_INET6 to xfrm6_rcv_cb(), so the input code shared by both families reaches these lists
// without naming them.
struct xfrm_input_afinfo xfrm6_input_afinfo = {
	.family = AF_INET6,
	.owner = nullptr,
	.callback = xfrm6_rcv_cb,
};

} // namespace

void xfrm6_protocol_init(void)
{
	xfrm_input_register_afinfo(&xfrm6_input_afinfo);
}

void xfrm6_protocol_fini(void)
{
	xfrm_input_unregister_afinfo(&xfrm6_input_afinfo);
}
