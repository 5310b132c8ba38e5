/*
 * Address labels: a policy table that gives IPv6 prefixes a label, which
 * source selection compares between a candidate and the destination.  One
 * list serves every namespace, kept longest prefix first (entries for one
 * device before those for any device), read under RCU and changed under
 * its lock; routing netlink adds, deletes, queries and dumps entries.
 */
#include <net/addrconf.h>
#include <net/ipv6.h>
#include <varno/ipv6.h>
#include <varno/netdevice.h>
#include <varno/net_namespace.h>
#include <varno/netlink.h>
#include <varno/rtnetlink.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/spinlock.h>
#include <varno/atomic.h>
#include <varno/slab.h>
#include <varno/sock.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/bug.h>
#include <varno/export.h>
#include <uapi/varno/rtnetlink.h>
#include <uapi/varno/if_addrlabel.h>

namespace {

// One table entry. Everything but the list links and the count is set before the entry is linked
// and stays unchanged afterwards, so readers need no lock; changing a label means linking a new
// entry in place of the old.
struct ip6addrlbl_entry {
	// Held as a bare pointer without a reference; ip6addrlbl_net_exit() unlinks the namespace's
	// entries so that the list does not keep one past its namespace.
	struct net *lbl_net;
	struct in6_addr prefix;
	int prefixlen;
	int ifindex;
	// Zero matches any address type; otherwise it is one of the LABEL_TYPE_MASK bits and must
	// equal the masked type of the address.
	int addrtype;
	u32 label;
	struct list_head list;
	// The table owns one count while the entry is linked, and ip6addrlbl_get() takes another while
	// it builds a reply.
	atomic_t refcnt;
	struct callback_head rcu;
};

struct ip6addrlbl_table {
	struct list_head head;
	spinlock_t lock;
	// Raised under the lock after each successful add and reported to user space in ifal_seq.
	u32 seq;
};

// The zeroed list head is not yet a valid empty list; ipv6_addr_label_init() must run before
// anything walks it.
constinit ip6addrlbl_table ip6addrlbl_table = {};

/* The types a label entry can be bound to. */
constexpr int LABEL_TYPE_MASK = ADDR6T_MAPPED | ADDR6T_COMPATV4 | ADDR6T_LOOPBACK;

// Takes 16-bit words in host order and swaps them to network order: 0x2001, 0x0010 becomes the
// bytes 20 01 00 10. The words not passed stay zero.
struct in6_addr a6(u16 w0, u16 w1, u16 w5, u16 w7)
{
	struct in6_addr a = {};

	a.s6_addr16[0] = __builtin_bswap16(w0);
	a.s6_addr16[1] = __builtin_bswap16(w1);
	a.s6_addr16[5] = __builtin_bswap16(w5);
	a.s6_addr16[7] = __builtin_bswap16(w7);
	return a;
}

/* The built-in entries every namespace starts with, in the order they are added. */
struct default_label {
	u16 w0, w1, w5, w7;
	int prefixlen;
	u32 label;
};

constexpr default_label ip6addrlbl_init_table[] = {
	{ 0, 0, 0, 0, 0, 1 },            /* ::/0 */
	{ 0xfc00, 0, 0, 0, 7, 5 },       /* fc00::/7 */
	{ 0xfec0, 0, 0, 0, 10, 11 },     /* fec0::/10 */
	{ 0x2002, 0, 0, 0, 16, 2 },      /* 2002::/16 */
	{ 0x3ffe, 0, 0, 0, 16, 12 },     /* 3ffe::/16 */
	{ 0x2001, 0, 0, 0, 32, 6 },      /* 2001::/32 */
	{ 0x2001, 0x0010, 0, 0, 28, 7 }, /* 2001:10::/28 */
	{ 0, 0, 0xffff, 0, 96, 4 },      /* ::ffff:0:0/96 */
	{ 0, 0, 0, 0, 96, 3 },           /* ::/96 */
	{ 0, 0, 0, 1, 128, 0 },          /* ::1/128 */
};

void ip6addrlbl_free(ip6addrlbl_entry *p)
{
	kfree(p);
}

// Runs after the grace period, when no reader that could have found the entry on the list is still
// walking it.
void ip6addrlbl_free_rcu(struct callback_head *h)
{
	ip6addrlbl_free(container_of(h, ip6addrlbl_entry, rcu));
}

// Fails once the count has reached zero: a reader may still see an entry that has been unlinked
// and is waiting to be freed, and it must not be revived.
bool ip6addrlbl_hold(ip6addrlbl_entry *p)
{
	return atomic_inc_not_zero(&p->refcnt);
}

void ip6addrlbl_put(ip6addrlbl_entry *p)
{
	if (atomic_dec_and_test(&p->refcnt))
		call_rcu(&p->rcu, ip6addrlbl_free_rcu);
}

// An entry with a zero ifindex or addrtype accepts any value there. The reverse does not hold: a
// lookup with ifindex 0 skips entries bound to a device.
bool __ip6addrlbl_match(struct net *net, const ip6addrlbl_entry *p, const struct in6_addr *addr, int addrtype,
			int ifindex)
{
	if (p->lbl_net != net)
		return false;
	if (p->ifindex && p->ifindex != ifindex)
		return false;
	if (p->addrtype && p->addrtype != addrtype)
		return false;
	return ipv6_prefix_equal(addr, &p->prefix, (unsigned int)p->prefixlen);
}

// The list order makes the first match the most specific one: ::1 meets ::1/128 (label 0) before
// ::/96 (label 3) or ::/0 (label 1). The caller must be in an RCU read section, and the result is
// good only inside it unless ip6addrlbl_hold() succeeds.
ip6addrlbl_entry *__ipv6_addr_label(struct net *net, const struct in6_addr *addr, int type, int ifindex)
{
	ip6addrlbl_entry *p;

	list_for_each_entry_rcu(p, &ip6addrlbl_table.head, list) {
		if (__ip6addrlbl_match(net, p, addr, type, ifindex))
			return p;
	}
	return nullptr;
}

// Returns an entry or an ERR_PTR, never null. The type is bound only where the prefix length fits
// it, since a shorter prefix also covers addresses of other types: ::ffff:0:0/96 is bound to
// ADDR6T_MAPPED, while ::ffff:0:0/64 gets addrtype 0. A mapped prefix longer than 96 is refused.
ip6addrlbl_entry *ip6addrlbl_alloc(struct net *net, const struct in6_addr *prefix, int prefixlen, int ifindex,
				   u32 label)
{
	int addrtype = ipv6_addr_type(prefix) & LABEL_TYPE_MASK;

	switch (addrtype) {
	case ADDR6T_MAPPED:
		if (prefixlen > 96)
			return static_cast<ip6addrlbl_entry *>(ERR_PTR(-EINVAL));
		if (prefixlen < 96)
			addrtype = 0;
		break;
	case ADDR6T_COMPATV4:
		if (prefixlen != 96)
			addrtype = 0;
		break;
	case ADDR6T_LOOPBACK:
		if (prefixlen != 128)
			addrtype = 0;
		break;
	default:
		break;
	}

	auto *p = static_cast<ip6addrlbl_entry *>(kzalloc(sizeof(ip6addrlbl_entry), GFP_ATOMIC));

	if (!p)
		return static_cast<ip6addrlbl_entry *>(ERR_PTR(-ENOMEM));
	// Bits past prefixlen are cleared, so that ip6addrlbl_same() and deletion can compare whole
	// addresses.
	ipv6_addr_prefix(&p->prefix, prefix, prefixlen);
	p->prefixlen = prefixlen;
	p->ifindex = ifindex;
	p->addrtype = addrtype;
	p->label = label;
	INIT_LIST_HEAD(&p->list);
	atomic_set(&p->refcnt, 1);
	p->lbl_net = net;
	return p;
}

// The label is left out on purpose: the same prefix with another label is the case that replace
// decides.
bool ip6addrlbl_same(const ip6addrlbl_entry *p, const ip6addrlbl_entry *q)
{
	return p->prefixlen == q->prefixlen && p->lbl_net == q->lbl_net && p->ifindex == q->ifindex &&
	       ipv6_addr_equal(&p->prefix, &q->prefix);
}

/*
 * Link newp into the table in its place; an entry for the same prefix is
 * replaced or refused.  The list holds every namespace's entries, so the
 * existing one is looked for over the whole list, not only up to newp's place.
 */
int __ip6addrlbl_add(ip6addrlbl_entry *newp, bool replace)
{
	ip6addrlbl_entry *p;

	list_for_each_entry(p, &ip6addrlbl_table.head, list) {
		if (!ip6addrlbl_same(p, newp))
			continue;
		if (!replace)
			return -EEXIST;
		// The new entry goes in just before the old one is unlinked, so a concurrent reader finds
		// one or the other and never a gap.
		list_add_tail_rcu(&newp->list, &p->list);
		list_del_rcu(&p->list);
		ip6addrlbl_put(p);
		return 0;
	}
	list_for_each_entry(p, &ip6addrlbl_table.head, list) {
		// Stops at the first any-device entry of equal length or the first shorter one. With a /96
		// for device 3, a /96 for any device and a /32 in the list, a new /96 lands between the
		// first two, whatever its own ifindex.
		if ((p->prefixlen == newp->prefixlen && !p->ifindex) || p->prefixlen < newp->prefixlen) {
			list_add_tail_rcu(&newp->list, &p->list);
			return 0;
		}
	}
	// Reached when the list is empty or no entry qualified above, so the new one goes last.
	list_add_tail_rcu(&newp->list, &ip6addrlbl_table.head);
	return 0;
}

// The caller holds the table lock and passes a prefix already cut to prefixlen.
int __ip6addrlbl_del(struct net *net, const struct in6_addr *prefix, int prefixlen, int ifindex)
{
	ip6addrlbl_entry *p, *n;

	list_for_each_entry_safe(p, n, &ip6addrlbl_table.head, list) {
		if (p->prefixlen == prefixlen && p->lbl_net == net && p->ifindex == ifindex &&
		    ipv6_addr_equal(&p->prefix, prefix)) {
			list_del_rcu(&p->list);
			ip6addrlbl_put(p);
			return 0;
		}
	}
	return -ESRCH;
}

int ip6addrlbl_del(struct net *net, const struct in6_addr *prefix, int prefixlen, int ifindex)
{
	struct in6_addr prefix_buf;
	unsigned long flags;
	int ret;

	// Cut the same way as stored prefixes, so asking to delete fc00::1/7 finds fc00::/7.
	ipv6_addr_prefix(&prefix_buf, prefix, prefixlen);
	spin_lock_irqsave(&ip6addrlbl_table.lock, flags);
	ret = __ip6addrlbl_del(net, &prefix_buf, prefixlen, ifindex);
	spin_unlock_irqrestore(&ip6addrlbl_table.lock, flags);
	return ret;
}

int ip6addrlbl_net_init(struct net *net)
{
	int err = 0;

	for (const auto &d : ip6addrlbl_init_table) {
		struct in6_addr prefix = a6(d.w0, d.w1, d.w5, d.w7);
		int ret = ip6addrlbl_add(net, &prefix, d.prefixlen, 0, d.label, false);

		/* Entries added before a failure stay; a lack of memory is the error reported. */
		if (ret && (!err || err != -ENOMEM))
			err = ret;
	}
	return err;
}

void ip6addrlbl_net_exit(struct net *net)
{
	ip6addrlbl_entry *p, *n;
	unsigned long flags;

	spin_lock_irqsave(&ip6addrlbl_table.lock, flags);
	list_for_each_entry_safe(p, n, &ip6addrlbl_table.head, list) {
		if (p->lbl_net == net) {
			list_del_rcu(&p->list);
			ip6addrlbl_put(p);
		}
	}
	spin_unlock_irqrestore(&ip6addrlbl_table.lock, flags);
}

constinit struct pernet_operations ipv6_addr_label_ops = {
	.init = ip6addrlbl_net_init,
	.exit = ip6addrlbl_net_exit,
};

// The handlers read a whole address and a u32 from these attributes without checking sizes
// themselves, so the lengths here must match what they read.
constinit const struct nla_policy ifal_policy[IFAL_MAX + 1] = {
	{},                              /* unused */
	{ 0, sizeof(struct in6_addr) },  /* IFAL_ADDRESS */
	{ 0, sizeof(u32) },              /* IFAL_LABEL */
};

// The device is only tested for presence inside the read section; no reference to it is kept.
bool addrlbl_ifindex_exists(struct net *net, int ifindex)
{
	rcu_read_lock();
	bool ok = dev_get_by_index_rcu(net, ifindex) != nullptr;
	rcu_read_unlock();
	return ok;
}

int ip6addrlbl_newdel(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct net *net = sock_net(skb->sk);
	struct nlattr *tb[IFAL_MAX + 1];
	struct in6_addr *pfx;
	u32 label;
	int err;

	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct ifaddrlblmsg)))
		return -EINVAL;
	err = nlmsg_parse(nlh, sizeof(struct ifaddrlblmsg), tb, IFAL_MAX, ifal_policy);
	if (err < 0)
		return err;

	auto *ifal = static_cast<struct ifaddrlblmsg *>(nlmsg_data(nlh));

	if (ifal->ifal_family != AF_INET6 || ifal->ifal_prefixlen > 128)
		return -EINVAL;
	if (!tb[IFAL_ADDRESS] || !tb[IFAL_LABEL])
		return -EINVAL;
	pfx = static_cast<struct in6_addr *>(nla_data(tb[IFAL_ADDRESS]));
	label = nla_get_u32(tb[IFAL_LABEL]);
	// This value is what ipv6_addr_label() returns when nothing matches, so no entry may carry it.
	if (label == IPV6_ADDR_LABEL_DEFAULT)
		return -EINVAL;

	switch (nlh->nlmsg_type) {
	case RTM_NEWADDRLABEL:
		if (ifal->ifal_index && !addrlbl_ifindex_exists(net, (int)ifal->ifal_index))
			return -EINVAL;
		return ip6addrlbl_add(net, pfx, ifal->ifal_prefixlen, (int)ifal->ifal_index, label,
				      (nlh->nlmsg_flags & NLM_F_REPLACE) != 0);
	// The device is not looked up here, so entries for an interface that has gone can still be
	// deleted.
	case RTM_DELADDRLABEL:
		return ip6addrlbl_del(net, pfx, ifal->ifal_prefixlen, (int)ifal->ifal_index);
	default:
		return -EOPNOTSUPP;
	}
}

void ip6addrlbl_putmsg(struct nlmsghdr *nlh, int prefixlen, int ifindex, u32 lseq)
{
	auto *ifal = static_cast<struct ifaddrlblmsg *>(nlmsg_data(nlh));

	ifal->ifal_family = AF_INET6;
	ifal->__ifal_reserved = 0;
	ifal->ifal_prefixlen = (u8)prefixlen;
	ifal->ifal_flags = 0;
	ifal->ifal_index = (u32)ifindex;
	ifal->ifal_seq = lseq;
}

int ip6addrlbl_fill(struct sk_buff *skb, const ip6addrlbl_entry *p, u32 lseq, u32 portid, u32 seq, int event,
		    unsigned int flags)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct ifaddrlblmsg), (int)flags);

	if (!nlh)
		return -EMSGSIZE;
	ip6addrlbl_putmsg(nlh, p->prefixlen, p->ifindex, lseq);
	if (nla_put(skb, IFAL_ADDRESS, sizeof(struct in6_addr), &p->prefix) < 0 ||
	    nla_put_u32(skb, IFAL_LABEL, p->label) < 0) {
		// Drops the half-written message, leaving the buffer with complete entries only.
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	nlmsg_end(skb, nlh);
	return 0;
}

// Resumes by list position, counted over all namespaces. If entry 4 does not fit, the loop stops
// with idx at 4, and the next call skips 0 to 3 and starts by retrying it.
int ip6addrlbl_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net *net = sock_net(skb->sk);
	ip6addrlbl_entry *p;
	int idx = 0, s_idx = (int)cb->args[0];

	rcu_read_lock();
	list_for_each_entry_rcu(p, &ip6addrlbl_table.head, list) {
		if (idx >= s_idx && p->lbl_net == net) {
			if (ip6addrlbl_fill(skb, p, ip6addrlbl_table.seq, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq,
					    RTM_NEWADDRLABEL, NLM_F_MULTI) < 0)
				break;
		}
		idx++;
	}
	rcu_read_unlock();
	cb->args[0] = (long)idx;
	return (int)skb->len;
}

// Must cover everything ip6addrlbl_fill() writes: the attributes take 20 and 8 bytes with their
// headers. An attribute added there needs room here, or the WARN_ON in ip6addrlbl_get() fires.
size_t ip6addrlbl_msgsize()
{
	return NLMSG_ALIGN(sizeof(struct ifaddrlblmsg)) + (size_t)nla_total_size(16) + (size_t)nla_total_size(4);
}

int ip6addrlbl_get(struct sk_buff *in_skb, struct nlmsghdr *nlh)
{
	struct net *net = sock_net(in_skb->sk);
	struct nlattr *tb[IFAL_MAX + 1];
	ip6addrlbl_entry *p;
	struct sk_buff *skb;
	u32 lseq;
	int err;

	err = nlmsg_parse(nlh, sizeof(struct ifaddrlblmsg), tb, IFAL_MAX, ifal_policy);
	if (err < 0)
		return err;

	auto *ifal = static_cast<struct ifaddrlblmsg *>(nlmsg_data(nlh));

	// The query is for one full address, hence 128; the reply carries the prefix length of the
	// entry that matched.
	if (ifal->ifal_family != AF_INET6 || ifal->ifal_prefixlen != 128)
		return -EINVAL;
	if (ifal->ifal_index && !addrlbl_ifindex_exists(net, (int)ifal->ifal_index))
		return -EINVAL;
	if (!tb[IFAL_ADDRESS])
		return -EINVAL;

	auto *addr = static_cast<const struct in6_addr *>(nla_data(tb[IFAL_ADDRESS]));

	rcu_read_lock();
	p = __ipv6_addr_label(net, addr, ipv6_addr_type(addr) & LABEL_TYPE_MASK, (int)ifal->ifal_index);
	// The reference lets the entry outlive the read section, which must end before the GFP_KERNEL
	// allocation below, as that may sleep.
	if (p && !ip6addrlbl_hold(p))
		p = nullptr;
	lseq = ip6addrlbl_table.seq;
	rcu_read_unlock();
	if (!p)
		return -ESRCH;

	skb = nlmsg_new(ip6addrlbl_msgsize(), GFP_KERNEL);
	if (!skb) {
		ip6addrlbl_put(p);
		return -ENOBUFS;
	}
	err = ip6addrlbl_fill(skb, p, lseq, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq, RTM_NEWADDRLABEL, 0);
	ip6addrlbl_put(p);
	if (err < 0) {
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		return err;
	}
	// The buffer is handed over here, whether or not delivery succeeds, so it must not be freed
	// afterwards.
	return rtnl_unicast(skb, net, NETLINK_CB(in_skb).portid);
}

} // namespace

u32 ipv6_addr_label(struct net *net, const struct in6_addr *addr, int type, int ifindex)
{
	u32 label;
	ip6addrlbl_entry *p;

	// Entries compare the type for equality, so the unicast and scope bits must go first; ::1 is
	// reduced to ADDR6T_LOOPBACK alone.
	type &= LABEL_TYPE_MASK;
	rcu_read_lock();
	p = __ipv6_addr_label(net, addr, type, ifindex);
	// The label is copied inside the read section, so no reference is needed.
	label = p ? p->label : IPV6_ADDR_LABEL_DEFAULT;
	rcu_read_unlock();
	return label;
}

int ip6addrlbl_add(struct net *net, const struct in6_addr *prefix, int prefixlen, int ifindex, u32 label,
		   bool replace)
{
	ip6addrlbl_entry *newp;
	unsigned long flags;
	int ret;

	newp = ip6addrlbl_alloc(net, prefix, prefixlen, ifindex, label);
	if (IS_ERR(newp))
		return (int)PTR_ERR(newp);
	spin_lock_irqsave(&ip6addrlbl_table.lock, flags);
	ret = __ip6addrlbl_add(newp, replace);
	if (!ret)
		ip6addrlbl_table.seq++;
	spin_unlock_irqrestore(&ip6addrlbl_table.lock, flags);
	// The entry was never linked, so no reader can hold it and it is freed at once, without a
	// grace period.
	if (ret)
		ip6addrlbl_free(newp);
	return ret;
}

int ip6addrlbl_delete(struct net *net, const struct in6_addr *prefix, int prefixlen, int ifindex)
{
	return ip6addrlbl_del(net, prefix, prefixlen, ifindex);
}

int ipv6_addr_label_init(void)
{
	// The list and lock must be ready before registration, which runs ip6addrlbl_net_init() for
	// the namespaces that already exist.
	INIT_LIST_HEAD(&ip6addrlbl_table.head);
	spin_lock_init(&ip6addrlbl_table.lock);
	return register_pernet_subsys(&ipv6_addr_label_ops);
}

void ipv6_addr_label_cleanup(void)
{
	// Unregistering runs the exit handler for each namespace, which unlinks its entries.
	unregister_pernet_subsys(&ipv6_addr_label_ops);
}

void ipv6_addr_label_rtnl_register(void)
{
	rtnl_register(PF_INET6, RTM_NEWADDRLABEL, ip6addrlbl_newdel, nullptr, nullptr);
	rtnl_register(PF_INET6, RTM_DELADDRLABEL, ip6addrlbl_newdel, nullptr, nullptr);
	rtnl_register(PF_INET6, RTM_GETADDRLABEL, ip6addrlbl_get, ip6addrlbl_dump, nullptr);
}
