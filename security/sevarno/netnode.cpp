/*
 * The node label cache: the policy's SID of an IPv4 or IPv6 address, kept
 * in 256 buckets of at most 16 entries; lookups under RCU, insertions and
 * flushes under the cache's lock. Emptied on every policy change.
 */
#define pr_fmt(fmt) fmt

#include "include/avc.h"
#include "include/netcache.h"
#include "include/security.h"

#include <varno/bug.h>
#include <varno/init.h>
#include <varno/string.h>
#include <varno/list.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/slab.h>
#include <varno/spinlock.h>

namespace {

constexpr unsigned SEV_NETNODE_HASH_SIZE = 256;
constexpr int SEV_NETNODE_HASH_BKT_LIMIT = 16;

struct netnode_security_struct {
	u8 addr[16]; /* network byte order; 4 bytes used for IPv4 */
	u32 sid;
	u16 family;
};

struct sev_netnode {
	struct netnode_security_struct nsec;
	struct list_head list;
	struct callback_head rcu;
};

inline size_t addr_len(u16 family)
{
	return family == 2 ? 4 : 16;
}

struct sev_netnode_bkt {
	int size;
	struct list_head list;
};

constinit struct sev_netnode_bkt sev_netnode_hash[SEV_NETNODE_HASH_SIZE];
DEFINE_SPINLOCK(sev_netnode_lock);

/* IPv4: the address's first byte; IPv6: the first byte of its last word. */
inline unsigned sev_netnode_hashfn(const u8 *addr, u16 family)
{
	return family == 2 ? addr[0] : addr[12];
}

struct sev_netnode *sev_netnode_find(const u8 *addr, u16 family)
{
	struct sev_netnode *node;
	list_for_each_entry_rcu(node, &sev_netnode_hash[sev_netnode_hashfn(addr, family)].list, list)
		if (node->nsec.family == family && !memcmp(node->nsec.addr, addr, addr_len(family)))
			return node;
	return nullptr;
}

void free_rcu(struct callback_head *head)
{
	kfree(container_of(head, struct sev_netnode, rcu));
}

void sev_netnode_insert(struct sev_netnode *port)
{
	struct sev_netnode_bkt *bkt = &sev_netnode_hash[sev_netnode_hashfn(port->nsec.addr, port->nsec.family)];
	list_add_rcu(&port->list, &bkt->list);
	if (bkt->size == SEV_NETNODE_HASH_BKT_LIMIT) {
		/* A full bucket forgets its oldest entry. */
		struct sev_netnode *tail = list_last_entry(&bkt->list, struct sev_netnode, list);
		list_del_rcu(&tail->list);
		call_rcu(&tail->rcu, free_rcu);
	} else {
		bkt->size++;
	}
}

int sev_netnode_sid_slow(const u8 *addr, u16 family, u32 *sid)
{
	int rc;
	spin_lock_bh(&sev_netnode_lock);
	struct sev_netnode *node = sev_netnode_find(addr, family);
	if (node) {
		*sid = node->nsec.sid;
		spin_unlock_bh(&sev_netnode_lock);
		return 0;
	}
	auto *newn = static_cast<struct sev_netnode *>(kzalloc(sizeof(struct sev_netnode), GFP_ATOMIC));
	u32 node_sid;
	rc = newn ? security_node_sid(family, const_cast<u8 *>(addr), (u32)addr_len(family), &node_sid) : -ENOMEM;
	if (!rc) {
		memcpy(newn->nsec.addr, addr, addr_len(family));
		newn->nsec.family = family;
		newn->nsec.sid = node_sid;
		sev_netnode_insert(newn);
		*sid = node_sid;
	}
	spin_unlock_bh(&sev_netnode_lock);
	if (rc) {
		kfree(newn);
		pr_warn("SEVarno: failure in sev_netnode_sid_slow(), unable to determine network node label\n");
	}
	return rc;
}

int __init sev_netnode_init(void)
{
	if (!sevarno_enabled)
		return 0;
	for (auto &bkt : sev_netnode_hash) {
		INIT_LIST_HEAD(&bkt.list);
		bkt.size = 0;
	}
	return 0;
}
__initcall(sev_netnode_init);

} // namespace

extern "C" int sev_netnode_sid(const void *addr, u16 family, u32 *sid)
{
	BUG_ON(family != 2 && family != 10);
	const u8 *a = static_cast<const u8 *>(addr);
	rcu_read_lock();
	struct sev_netnode *node = sev_netnode_find(a, family);
	if (node) {
		*sid = node->nsec.sid;
		rcu_read_unlock();
		return 0;
	}
	rcu_read_unlock();
	return sev_netnode_sid_slow(a, family, sid);
}

extern "C" void sev_netnode_flush(void)
{
	spin_lock_bh(&sev_netnode_lock);
	for (auto &bkt : sev_netnode_hash) {
		struct sev_netnode *node, *tmp;
		list_for_each_entry_safe(node, tmp, &bkt.list, list) {
			list_del_rcu(&node->list);
			call_rcu(&node->rcu, free_rcu);
		}
		bkt.size = 0;
	}
	spin_unlock_bh(&sev_netnode_lock);
}
