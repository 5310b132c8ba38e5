/*
 * What IPv4 and IPv6 multicast routing share: the limits of a table's
 * forwarding cache, the flags of static interfaces and entries, the next-hop
 * record of their route messages and the guards of their table locks.
 */
#pragma once
#include <varno/types.h>
#include <varno/rwlock.h>
#include <varno/bottom_half.h>

constexpr int MFC_LINES = 64;
constexpr int MFC_MAX_UNRES = 10;		/* unresolved entries per table */
constexpr u32 MFC_MAX_UNRES_SKBS = 4;		/* packets waiting in one */
constexpr unsigned long MFC_UNRES_LIFE = 2500;	/* ticks: 10 s */
constexpr unsigned long MFC_ASSERT_THRESH = 750; /* ticks between wrong-interface reports: 3 s */
constexpr int MRT_VERSION_NUMBER = 0x0305;

#define VIFF_STATIC	0x8000	/* added by someone other than the daemon socket */
#define MFC_STATIC	1

/* One next hop of a route message's RTA_MULTIPATH. */
struct mfc_nexthop {
	u16 rtnh_len;
	u8 rtnh_flags;
	u8 rtnh_hops;
	int rtnh_ifindex;
};
static_assert(sizeof(struct mfc_nexthop) == 8);

namespace mroute {

/* Writers of interface slots and entry parameters keep the receive path out. */
template <rwlock_t &Lock>
class [[nodiscard]] WriteGuard {
public:
	WriteGuard()
	{
		local_bh_disable();
		write_lock(&Lock);
	}
	~WriteGuard()
	{
		write_unlock(&Lock);
		local_bh_enable();
	}
	WriteGuard(const WriteGuard &) = delete;
	WriteGuard &operator=(const WriteGuard &) = delete;
};

template <rwlock_t &Lock>
class [[nodiscard]] ReadGuard {
public:
	ReadGuard() { read_lock(&Lock); }
	~ReadGuard() { read_unlock(&Lock); }
	ReadGuard(const ReadGuard &) = delete;
	ReadGuard &operator=(const ReadGuard &) = delete;
};

} // namespace mroute
