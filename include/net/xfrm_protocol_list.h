/*
 * The lists of IPsec receive handlers of one protocol (ESP, AH, IPComp),
 * the same for IPv4 and IPv6: members in descending priority, read under
 * RCU, changed under the family's mutex.
 */
#pragma once

#include <varno/rcupdate.h>
#include <varno/errno.h>

struct sk_buff;

namespace xfrm_protocol_list {

/* Offers the packet to each member until one takes it (anything but -EINVAL); false when none did. */
template <typename P> bool rcv(P __rcu *head, struct sk_buff *skb, int *ret)
{
	for (P *h = rcu_dereference(head); h; h = rcu_dereference(h->next)) {
		*ret = h->handler(skb);
		if (*ret != -EINVAL)
			return true;
	}
	return false;
}

/* An ICMP error goes to the members until one claims it. */
template <typename P, typename... Args> void err(P __rcu *head, struct sk_buff *skb, Args... args)
{
	for (P *h = rcu_dereference(head); h; h = rcu_dereference(h->next))
		if (!h->err_handler(skb, args...))
			break;
}

/* The members' calls after a packet was decapsulated; the first that ends it gives the answer. */
template <typename P> int rcv_cb(P __rcu *head, struct sk_buff *skb, int err)
{
	for (P *h = rcu_dereference(head); h; h = rcu_dereference(h->next)) {
		if (!h->cb_handler)
			continue;
		int ret = h->cb_handler(skb, err);
		if (ret <= 0)
			return ret;
	}
	return 0;
}

/* Under the family's mutex: -EEXIST when the priority is taken. */
template <typename P> int insert(P __rcu **head, P *handler)
{
	P __rcu **pprev = head;
	for (P *t; (t = rcu_dereference_protected(*pprev, 1)) != nullptr; pprev = &t->next) {
		if (t->priority < handler->priority)
			break;
		if (t->priority == handler->priority)
			return -EEXIST;
	}
	handler->next = *pprev;
	rcu_assign_pointer(*pprev, handler);
	return 0;
}

/* Under the family's mutex: -ENOENT when the handler is not a member. */
template <typename P> int remove(P __rcu **head, P *handler)
{
	for (P __rcu **pprev = head, *t; (t = rcu_dereference_protected(*pprev, 1)) != nullptr; pprev = &t->next) {
		if (t == handler) {
			*pprev = handler->next;
			return 0;
		}
	}
	return -ENOENT;
}

} // namespace xfrm_protocol_list
