/*
 * The routing-netlink lock: serialises network configuration (devices,
 * namespaces and, later, the routing-netlink requests themselves).
 */
#pragma once
#include <varno/types.h>
#include <varno/lockdep.h>

struct mutex;

#ifdef __cplusplus
extern "C" {
#endif
extern struct mutex rtnl_mutex;
void rtnl_lock(void);
void rtnl_unlock(void);
int rtnl_trylock(void);
int rtnl_is_locked(void);
#ifdef __cplusplus
}
#endif

#define ASSERT_RTNL() lockdep_assert_held(&rtnl_mutex)

#ifdef __cplusplus
/* Holds the routing-netlink lock for a scope. */
class RtnlGuard {
public:
	RtnlGuard() { rtnl_lock(); }
	~RtnlGuard() { rtnl_unlock(); }
	RtnlGuard(const RtnlGuard &) = delete;
	RtnlGuard &operator=(const RtnlGuard &) = delete;
};
#endif
