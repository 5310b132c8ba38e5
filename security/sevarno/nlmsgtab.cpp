/*
 * What a netlink message asks for, by the sending socket's class and the
 * message type: reading state, changing it, relaying a user audit message,
 * reading privileged audit data or changing terminal auditing.
 */
#include "include/classmap.h"
#include "include/nlmsgtab.h"

#include <varno/errno.h>

namespace {

struct nlmsg_perm {
	u16 nlmsg_type;
	u32 perm;
};

constexpr u32 R = NETLINK_ROUTE_SOCKET__NLMSG_READ;
constexpr u32 W = NETLINK_ROUTE_SOCKET__NLMSG_WRITE;

constexpr struct nlmsg_perm nlmsg_route_perms[] = {
	{ 16, W }, { 17, W }, { 18, R }, { 19, W }, { 20, W }, { 21, W }, { 22, R }, { 24, W }, { 25, W },
	{ 26, R }, { 28, W }, { 29, W }, { 30, R }, { 32, W }, { 33, W }, { 34, R }, { 36, W }, { 37, W },
	{ 38, R }, { 40, W }, { 41, W }, { 42, R }, { 44, W }, { 45, W }, { 46, R }, { 48, W }, { 49, W },
	{ 50, R }, { 52, W }, { 58, R }, { 62, R }, { 66, R }, { 67, W }, { 72, W }, { 73, W }, { 74, R },
	{ 78, R }, { 79, W }, { 80, W }, { 82, R }, { 84, W }, { 85, W }, { 86, R }, { 88, W }, { 89, R },
	{ 90, R }, { 92, R }, { 94, R },
};

constexpr struct nlmsg_perm nlmsg_tcpdiag_perms[] = {
	{ 18, R }, { 19, R }, { 20, R }, { 21, W },
};

constexpr struct nlmsg_perm nlmsg_xfrm_perms[] = {
	{ 16, W }, { 17, W }, { 18, R }, { 19, W }, { 20, W }, { 21, R }, { 22, W }, { 23, W },
	{ 24, W }, { 25, W }, { 26, W }, { 27, W }, { 28, W }, { 29, W }, { 30, W }, { 31, R },
	{ 32, R }, { 33, W }, { 34, R }, { 35, R }, { 36, W }, { 37, R }, { 38, R },
};

constexpr u32 RELAY = NETLINK_AUDIT_SOCKET__NLMSG_RELAY;
constexpr u32 READPRIV = NETLINK_AUDIT_SOCKET__NLMSG_READPRIV;
constexpr u32 TTY = NETLINK_AUDIT_SOCKET__NLMSG_TTY_AUDIT;

constexpr struct nlmsg_perm nlmsg_audit_perms[] = {
	{ 1000, R }, { 1001, W }, { 1002, READPRIV }, { 1003, W }, { 1004, W }, { 1013, READPRIV },
	{ 1011, W }, { 1012, W }, { 1005, RELAY }, { 1010, R }, { 1014, W }, { 1015, W },
	{ 1016, R }, { 1017, TTY }, { 1019, R }, { 1018, W },
};

template <size_t N>
int nlmsg_perm(u16 nlmsg_type, u32 *perm, const struct nlmsg_perm (&tab)[N])
{
	for (const auto &row : tab) {
		if (row.nlmsg_type == nlmsg_type) {
			*perm = row.perm;
			return 0;
		}
	}
	return -EINVAL;
}

} // namespace

extern "C" int sevarno_nlmsg_lookup(u16 sclass, u16 nlmsg_type, u32 *perm)
{
	switch (sclass) {
	case SECCLASS_NETLINK_ROUTE_SOCKET:
		return nlmsg_perm(nlmsg_type, perm, nlmsg_route_perms);
	case SECCLASS_NETLINK_TCPDIAG_SOCKET:
		return nlmsg_perm(nlmsg_type, perm, nlmsg_tcpdiag_perms);
	case SECCLASS_NETLINK_XFRM_SOCKET:
		return nlmsg_perm(nlmsg_type, perm, nlmsg_xfrm_perms);
	case SECCLASS_NETLINK_AUDIT_SOCKET:
		/* The two ranges of user audit messages are relayed whatever their type. */
		if ((nlmsg_type >= 1100 && nlmsg_type <= 1199) || (nlmsg_type >= 2100 && nlmsg_type <= 2999)) {
			*perm = RELAY;
			return 0;
		}
		return nlmsg_perm(nlmsg_type, perm, nlmsg_audit_perms);
	}
	return -ENOENT;
}
