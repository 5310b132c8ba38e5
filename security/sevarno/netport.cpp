/*
 * The port label cache: the policy's SID of a (protocol, port) pair, kept
 * in 256 buckets of at most 16 entries; lookups under RCU, insertions and
 * flushes under the cache's lock. Emptied on every policy change.
 */
#define pr_fmt(fmt) fmt

#include "include/avc.h"
#include "include/netcache.h"
#include "include/security.h"

#include <varno/init.h>
#include <varno/list.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/slab.h>
#include <varno/spinlock.h>

namespace {

constexpr unsigned SEV_NETPORT_HASH_SIZE = 256;
constexpr int SEV_NETPORT_HASH_BKT_LIMIT = 16;

struct netport_security_struct {
	u32 sid;
	u16 port; /* host byte order */
	u8 protocol;
};

struct sev_netport {
	struct netport_security_struct psec;
	struct list_head list;
	struct callback_head rcu;
};

struct sev_netport_bkt {
	int size;
	struct list_head list;
};

constinit struct sev_netport_bkt sev_netport_hash[SEV_NETPORT_HASH_SIZE];
DEFINE_SPINLOCK(sev_netport_lock);

inline unsigned sev_netport_hashfn(u16 pnum)
{
	return pnum & (SEV_NETPORT_HASH_SIZE - 1);
}

struct sev_netport *sev_netport_find(u8 protocol, u16 pnum)
{
	struct sev_netport *port;
	list_for_each_entry_rcu(port, &sev_netport_hash[sev_netport_hashfn(pnum)].list, list)
		if (port->psec.port == pnum && port->psec.protocol == protocol)
			return port;
	return nullptr;
}

void free_rcu(struct callback_head *head)
{
	kfree(container_of(head, struct sev_netport, rcu));
}

void sev_netport_insert(struct sev_netport *port)
{
	struct sev_netport_bkt *bkt = &sev_netport_hash[sev_netport_hashfn(port->psec.port)];
	list_add_rcu(&port->list, &bkt->list);
	if (bkt->size == SEV_NETPORT_HASH_BKT_LIMIT) {
		/* A full bucket forgets its oldest entry. */
		struct sev_netport *tail = list_last_entry(&bkt->list, struct sev_netport, list);
		list_del_rcu(&tail->list);
		call_rcu(&tail->rcu, free_rcu);
	} else {
		bkt->size++;
	}
}

int sev_netport_sid_slow(u8 protocol, u16 pnum, u32 *sid)
{
	int rc;
	spin_lock_bh(&sev_netport_lock);
	struct sev_netport *port = sev_netport_find(protocol, pnum);
	if (port) {
		*sid = port->psec.sid;
		spin_unlock_bh(&sev_netport_lock);
		return 0;
	}
	auto *newp = static_cast<struct sev_netport *>(kzalloc(sizeof(struct sev_netport), GFP_ATOMIC));
	u32 port_sid;
	rc = newp ? security_port_sid(protocol, pnum, &port_sid) : -ENOMEM;
	if (!rc) {
		newp->psec.port = pnum;
		newp->psec.protocol = protocol;
		newp->psec.sid = port_sid;
		sev_netport_insert(newp);
		*sid = port_sid;
	}
	spin_unlock_bh(&sev_netport_lock);
	if (rc) {
		kfree(newp);
		pr_warn("SEVarno: failure in sev_netport_sid_slow(), unable to determine network port label\n");
	}
	return rc;
}

int __init sev_netport_init(void)
{
	if (!sevarno_enabled)
		return 0;
	for (auto &bkt : sev_netport_hash) {
		INIT_LIST_HEAD(&bkt.list);
		bkt.size = 0;
	}
	return 0;
}
__initcall(sev_netport_init);

} // namespace

extern "C" int sev_netport_sid(u8 protocol, u16 pnum, u32 *sid)
{
	rcu_read_lock();
	struct sev_netport *port = sev_netport_find(protocol, pnum);
	if (port) {
		*sid = port->psec.sid;
		rcu_read_unlock();
		return 0;
	}
	rcu_read_unlock();
	return sev_netport_sid_slow(protocol, pnum, sid);
}

extern "C" void sev_netport_flush(void)
{
	spin_lock_bh(&sev_netport_lock);
	for (auto &bkt : sev_netport_hash) {
		struct sev_netport *port, *tmp;
		list_for_each_entry_safe(port, tmp, &bkt.list, list) {
			list_del_rcu(&port->list);
			call_rcu(&port->rcu, free_rcu);
		}
		bkt.size = 0;
	}
	spin_unlock_bh(&sev_netport_lock);
}
