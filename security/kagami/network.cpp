/*
 * Network entries ("network inet" and "network unix" lines) and the checks
 * of bind, listen, connect and sending to an explicit address on Internet
 * and local sockets.
 */
#include "common.h"

#include <varno/errno.h>
#include <uapi/varno/in.h>
#include <uapi/varno/in6.h>
#include <varno/net.h>
#include <varno/net_utils.h>
#include <varno/slab.h>
#include <varno/sock.h>
#include <varno/socket.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <uapi/varno/un.h>

extern "C" {

// Indexed by socket type number: 1 stream, 2 dgram, 3 raw, 5 seqpacket. Slots 0 and 4 hold a blank
// that the writers refuse.
const char *const kagami_proto_keyword[6] = { " ", "stream", "dgram", "raw", " ", "seqpacket" };
// The position is also the bit number in perm: bind 0x1, listen 0x2, connect 0x4, send 0x8.
const char *const kagami_socket_keyword[KAGAMI_MAX_NETWORK_OPERATION] = { "bind", "listen", "connect", "send" };

} // extern "C"

namespace {

// The values must agree with the positions in kagami_proto_keyword and with the rows of both
// tables, which they index directly.
constexpr int SOCK_STREAM_ = 1, SOCK_DGRAM_ = 2, SOCK_RAW_ = 3, SOCK_SEQPACKET_ = 5;

/* The profile index of each protocol and operation; 0 leaves it unchecked. */
const u8 inet2mac[6][KAGAMI_MAX_NETWORK_OPERATION] = {
	{}, { 23, 24, 25, 0 }, { 26, 0, 0, 27 }, { 28, 0, 0, 29 }, {}, {},
};

// Same layout for local sockets. Row 2 reads: bind of a datagram socket uses 33, send uses 34, and
// the two zeroes make unix_entry return without a check.
const u8 unix2mac[6][KAGAMI_MAX_NETWORK_OPERATION] = {
	{}, { 30, 31, 32, 0 }, { 33, 0, 0, 34 }, {}, {}, { 35, 36, 37, 0 },
};

// Carries the row and column for the profile tables. The protocol is a socket type below 6, not an
// IP protocol number; nothing checks the range later on.
struct addr_info {
	u8 protocol;
	u8 operation;
};

// Leaves out perm on purpose of merging: lines that differ just in their operations share one
// entry, and merge_net_acl joins their bits.
bool same_inet_acl(const struct kagami_acl_info *a, const struct kagami_acl_info *b)
{
	const struct kagami_inet_acl *p1 = container_of(a, struct kagami_inet_acl, head);
	const struct kagami_inet_acl *p2 = container_of(b, struct kagami_inet_acl, head);

	return p1->protocol == p2->protocol && !memcmp(p1->address.ip, p2->address.ip, sizeof(p1->address.ip)) &&
	       p1->address.group == p2->address.group && p1->address.is_ipv6 == p2->address.is_ipv6 &&
	       kagami_same_number_union(&p1->port, &p2->port);
}

bool same_unix_acl(const struct kagami_acl_info *a, const struct kagami_acl_info *b)
{
	const struct kagami_unix_acl *p1 = container_of(a, struct kagami_unix_acl, head);
	const struct kagami_unix_acl *p2 = container_of(b, struct kagami_unix_acl, head);

	return p1->protocol == p2->protocol && kagami_same_name_union(&p1->name, &p2->name);
}

// Adds or removes the operations of b in the existing entry a and returns true when none remain.
// Deleting 0x1 from 0x5 leaves 0x4 and gives false; deleting 0x5 leaves 0 and gives true.
template <typename Acl>
bool merge_net_acl(struct kagami_acl_info *a, struct kagami_acl_info *b, const bool is_delete)
{
	u8 *const perm = &container_of(a, Acl, head)->perm;
	u8 p = *perm;
	const u8 b_perm = container_of(b, Acl, head)->perm;

	if (is_delete)
		p &= ~b_perm;
	else
		p |= b_perm;
	*perm = p;
	return !p;
}

// Tests the operation bit and port first, then the address, either through a group or as a range.
bool check_inet_acl(struct kagami_request_info *r, const struct kagami_acl_info *ptr)
{
	const struct kagami_inet_acl *acl = container_of(ptr, struct kagami_inet_acl, head);
	const u8 size = r->param.inet_network.is_ipv6 ? 16 : 4;

	if (!(acl->perm & (1 << r->param.inet_network.operation)) ||
	    !kagami_compare_number_union(r->param.inet_network.port, &acl->port))
		return false;
	// With a group set, the entry's own range is unused, so the answer comes from the members
	// alone.
	if (acl->address.group)
		return kagami_address_matches_group(r->param.inet_network.is_ipv6, r->param.inet_network.address,
						    acl->address.group);
	// The families must agree before bytes are compared, since 4 bytes of an IPv6 address mean
	// nothing as IPv4. Network order makes memcmp a numeric comparison, with both ends included.
	return acl->address.is_ipv6 == r->param.inet_network.is_ipv6 &&
	       memcmp(acl->address.ip[0], r->param.inet_network.address, size) <= 0 &&
	       memcmp(r->param.inet_network.address, acl->address.ip[1], size) <= 0;
}

// The address is a name here, so patterns and path groups work as they do for files.
bool check_unix_acl(struct kagami_request_info *r, const struct kagami_acl_info *ptr)
{
	const struct kagami_unix_acl *acl = container_of(ptr, struct kagami_unix_acl, head);

	return (acl->perm & (1 << r->param.unix_network.operation)) &&
	       kagami_compare_name_union(r->param.unix_network.address, &acl->name);
}

// Returns 6, one past the last row, for an unknown word; callers must reject it before it can be
// used as an index.
u8 parse_protocol(const char *protocol)
{
	for (u8 type = 0; type < 6; type++)
		if (!strcmp(protocol, kagami_proto_keyword[type]))
			return type;
	return 6;
}

// Collects the bits of the operations named: bind and connect together give 0x1 | 0x4 = 0x5. Zero
// means that none was recognized.
u8 parse_operations(const char *operation)
{
	u8 perm = 0;

	for (u8 type = 0; type < KAGAMI_MAX_NETWORK_OPERATION; type++)
		if (kagami_permstr(operation, kagami_socket_keyword[type]))
			perm |= 1 << type;
	return perm;
}

// Checks one Internet operation. The port must be in host order, because it is compared as a
// number with ranges and printed in decimal.
int inet_entry(const struct addr_info *address, const u8 *ip, u16 port, bool is_ipv6)
{
	struct kagami_request_info r;
	int error = 0;
	const u8 type = inet2mac[address->protocol][address->operation];
	int idx;

	// Skips the lock and the profile lookup for combinations that are not checked.
	if (!type)
		return 0;
	idx = kagami_read_lock();
	if (kagami_init_request_info(&r, nullptr, type) != KAGAMI_CONFIG_DISABLED) {
		r.param_type = KAGAMI_TYPE_INET_ACL;
		r.param.inet_network.protocol = address->protocol;
		r.param.inet_network.operation = address->operation;
		r.param.inet_network.address = ip;
		r.param.inet_network.port = port;
		r.param.inet_network.is_ipv6 = is_ipv6;
		do {
			char buf[128];
			// The longest address and port together stay far below 128 bytes, so len can serve as
			// an offset for the port.
			const int len = is_ipv6 ? snprintf(buf, sizeof(buf), "%pI6c", ip)
						: snprintf(buf, sizeof(buf), "%pI4", ip);

			snprintf(buf + len, sizeof(buf) - len, " %u", port);
			kagami_check_acl(&r, check_inet_acl);
			// Without a match this gets the request in the form of a policy line; 1 means search
			// again.
			error = kagami_supervisor(&r, "network %s %s %s %s\n", "inet",
						  kagami_proto_keyword[address->protocol],
						  kagami_socket_keyword[address->operation], buf);
		} while (error == 1);
	}
	kagami_read_unlock(idx);
	return error;
}

// Extracts address and port according to the family in the address itself. An address that is too
// short or of another family returns 0, without a check.
int check_inet_address(const struct sockaddr *addr, const unsigned int addr_len, const u16 protocol,
		       struct addr_info *address)
{
	const u8 *ip;
	u16 port;
	bool is_ipv6;

	// 24 bytes reach through the end of sin6_addr (2 + 2 + 4 + 16); the scope id behind it is
	// optional and not read.
	if (addr->sa_family == AF_INET6 && addr_len >= 24) {
		const struct sockaddr_in6 *a = (const struct sockaddr_in6 *)addr;

		is_ipv6 = true;
		ip = a->sin6_addr.s6_addr;
		port = a->sin6_port;
	} else if (addr->sa_family == AF_INET && addr_len >= 16) {
		const struct sockaddr_in *a = (const struct sockaddr_in *)addr;

		is_ipv6 = false;
		ip = (const u8 *)&a->sin_addr.s_addr;
		port = a->sin_port;
	} else {
		return 0;
	}
	/* Ports arrive in network byte order; a raw socket states its protocol instead. */
	if (address->protocol == SOCK_RAW_)
		return inet_entry(address, ip, protocol, is_ipv6);
	// Port 80 arrives as bytes 00 50, which a little-endian machine reads as 0x5000; the swap
	// restores 0x0050.
	return inet_entry(address, ip, __builtin_bswap16(port), is_ipv6);
}

// Checks one operation on a local socket under its printable name.
int unix_entry(const struct addr_info *address, const struct sockaddr_un *addr, int addr_len)
{
	struct kagami_request_info r;
	int error = 0;
	const u8 type = unix2mac[address->protocol][address->operation];
	int idx;

	if (!type)
		return 0;
	idx = kagami_read_lock();
	if (kagami_init_request_info(&r, nullptr, type) != KAGAMI_CONFIG_DISABLED) {
		const char *name = addr->sun_path;
		// Removes the 2-byte family, leaving the length of the name.
		int len = addr_len - 2;
		char *buf;
		struct kagami_path_info n;

		// An address with just the family, addr_len 2, has no name, so a fixed word stands for it
		// in the policy.
		if (len <= 0) {
			name = "anonymous";
			len = 9;
		} else if (name[0]) {
			// A path may end before the given length or lack a terminator, so the search is
			// bounded. A name that starts with a zero byte keeps its full length, because zero
			// bytes are part of it.
			len = strnlen(name, len);
		}
		// Takes a length, since the name can contain zero bytes; the encoded copy is an ordinary
		// string.
		buf = kagami_encode2(name, len);
		if (!buf) {
			error = -ENOMEM;
		} else {
			n.name = buf;
			kagami_fill_path_info(&n);
			r.param_type = KAGAMI_TYPE_UNIX_ACL;
			r.param.unix_network.protocol = address->protocol;
			r.param.unix_network.operation = address->operation;
			r.param.unix_network.address = &n;
			do {
				kagami_check_acl(&r, check_unix_acl);
				error = kagami_supervisor(&r, "network %s %s %s %s\n", "unix",
							  kagami_proto_keyword[address->protocol],
							  kagami_socket_keyword[address->operation], buf);
			} while (error == 1);
			// Freed after the last round, because n.name points into it.
			kfree(buf);
		}
	}
	kagami_read_unlock(idx);
	return error;
}

/* Sockets the kernel makes for itself, and families other than these three, are not checked. */
bool checked_family(const struct socket *sock)
{
	const struct sock *sk = sock->sk;

	// Tested first, since the family is read through sk.
	if (uaccess_kernel() || !sk)
		return false;
	return sk->sk_family == AF_UNIX || sk->sk_family == AF_INET || sk->sk_family == AF_INET6;
}

// Chooses the check by the socket's family. For Internet sockets the address then decides between
// IPv4 and IPv6, so an IPv6 socket may be checked with an IPv4 address.
int check_address(struct socket *sock, struct sockaddr *addr, int addr_len, struct addr_info *address)
{
	if (sock->sk->sk_family == AF_UNIX) {
		if (addr->sa_family != AF_UNIX)
			return 0;
		return unix_entry(address, (const struct sockaddr_un *)addr, addr_len);
	}
	// The protocol number matters for raw sockets, where it takes the place of the port.
	return check_inet_address(addr, addr_len, sock->sk->sk_protocol, address);
}

} // namespace

extern "C" {

bool kagami_parse_ipaddr_union(struct kagami_acl_param *param, struct kagami_ipaddr_union *ptr)
{
	u8 *const min = ptr->ip[0];
	u8 *const max = ptr->ip[1];
	char *address = kagami_read_token(param);
	const char *end;

	// A colon rules out IPv4, so such text goes straight to the IPv6 parser. The '-' ends the
	// first address, and end then shows whether a second follows.
	if (!strchr(address, ':') && in4_pton(address, -1, min, '-', &end) > 0) {
		ptr->is_ipv6 = false;
		if (!*end)
			ptr->ip[1][0] = 0, memcpy(max, min, 4);
		else if (*end++ != '-' || in4_pton(end, -1, max, '\0', &end) <= 0 || *end)
			return false;
		// Refuses a range whose lower end is above its upper end, which could not match anything.
		return memcmp(min, max, 4) <= 0;
	}
	if (in6_pton(address, -1, min, '-', &end) > 0) {
		ptr->is_ipv6 = true;
		if (!*end)
			memcpy(max, min, 16);
		else if (*end++ != '-' || in6_pton(end, -1, max, '\0', &end) <= 0 || *end)
			return false;
		return memcmp(min, max, 16) <= 0;
	}
	return false;
}

// Writes the form that kagami_parse_ipaddr_union reads, with a single address when both bounds are
// equal.
void kagami_print_ip(char *buf, const unsigned int size, const struct kagami_ipaddr_union *ptr)
{
	const unsigned int n = ptr->is_ipv6 ? 16 : 4;
	const bool same = !memcmp(ptr->ip[0], ptr->ip[1], n);

	if (ptr->is_ipv6) {
		if (same)
			snprintf(buf, size, "%pI6c", ptr->ip[0]);
		else
			snprintf(buf, size, "%pI6c-%pI6c", ptr->ip[0], ptr->ip[1]);
	} else {
		if (same)
			snprintf(buf, size, "%pI4", ptr->ip[0]);
		else
			snprintf(buf, size, "%pI4-%pI4", ptr->ip[0], ptr->ip[1]);
	}
}

int kagami_write_inet_network(struct kagami_acl_param *param)
{
	struct kagami_inet_acl e = {};
	int error = -EINVAL;
	const char *protocol = kagami_read_token(param);
	// Tokens are consumed in line order, so this must follow the protocol.
	const char *operation = kagami_read_token(param);

	e.head.type = KAGAMI_TYPE_INET_ACL;
	e.protocol = parse_protocol(protocol);
	// Refuses unknown words and the blank fillers of the keyword table. No reference is held yet,
	// so a plain return is enough.
	if (e.protocol == 6 || !strcmp(protocol, " "))
		return -EINVAL;
	e.perm = parse_operations(operation);
	if (!e.perm)
		return -EINVAL;
	// A leading '@' introduces a group name; the sign is skipped because groups are stored without
	// it.
	if (param->data[0] == '@') {
		param->data++;
		e.address.group = kagami_get_group(param, KAGAMI_ADDRESS_GROUP);
		if (!e.address.group)
			return -ENOMEM;
	} else if (!kagami_parse_ipaddr_union(param, &e.address)) {
		goto out;
	}
	// The port range ends at its upper value, which must fit 16 bits. For raw sockets the same
	// field holds the protocol number.
	if (!kagami_parse_number_union(param, &e.port) || e.port.values[1] > 65535)
		goto out;
	error = kagami_update_domain(&e.head, sizeof(e), param, same_inet_acl, merge_net_acl<struct kagami_inet_acl>);
out:
	// Accepts null, as when a plain address was given or the update has taken over the reference.
	kagami_put_group(e.address.group);
	kagami_put_number_union(&e.port);
	return error;
}

// Like the Internet version, but a name union replaces the address and there is no port.
int kagami_write_unix_network(struct kagami_acl_param *param)
{
	struct kagami_unix_acl e = {};
	int error;
	const char *protocol = kagami_read_token(param);
	const char *operation = kagami_read_token(param);

	e.head.type = KAGAMI_TYPE_UNIX_ACL;
	e.protocol = parse_protocol(protocol);
	if (e.protocol == 6 || !strcmp(protocol, " "))
		return -EINVAL;
	e.perm = parse_operations(operation);
	if (!e.perm)
		return -EINVAL;
	if (!kagami_parse_name_union(param, &e.name))
		error = -EINVAL;
	else
		error = kagami_update_domain(&e.head, sizeof(e), param, same_unix_acl,
					     merge_net_acl<struct kagami_unix_acl>);
	kagami_put_name_union(&e.name);
	return error;
}

// Checks the address being bound. Socket types outside the four cases pass, which also keeps the
// table index in range.
int kagami_socket_bind_permission(struct socket *sock, struct sockaddr *addr, int addr_len)
{
	struct addr_info address;
	const u8 type = sock->type;

	if (!checked_family(sock))
		return 0;
	switch (type) {
	case SOCK_STREAM_:
	case SOCK_DGRAM_:
	case SOCK_RAW_:
	case SOCK_SEQPACKET_:
		address.protocol = type;
		address.operation = KAGAMI_NETWORK_BIND;
		return check_address(sock, addr, addr_len, &address);
	}
	return 0;
}

// Listening brings no address, so the socket's own name is fetched and checked. Datagram and raw
// sockets cannot listen and are left out.
int kagami_socket_listen_permission(struct socket *sock)
{
	struct sockaddr_storage addr;
	int addr_len;
	const u8 type = sock->type;
	struct addr_info address;
	int error;

	if (!checked_family(sock) || (type != SOCK_STREAM_ && type != SOCK_SEQPACKET_))
		return 0;
	error = sock->ops->getname(sock, (struct sockaddr *)&addr, &addr_len, 0);
	if (error < 0)
		return error;
	// getname may return the length itself, or zero with the length stored in addr_len; both forms
	// are handled.
	if (error > 0)
		addr_len = error;
	address.protocol = type;
	address.operation = KAGAMI_NETWORK_LISTEN;
	return check_address(sock, (struct sockaddr *)&addr, addr_len, &address);
}

// Connecting a datagram or raw socket sets its default destination, so it is checked as a send.
// Their connect columns in the tables are zero for that reason.
int kagami_socket_connect_permission(struct socket *sock, struct sockaddr *addr, int addr_len)
{
	struct addr_info address;
	const u8 type = sock->type;

	if (!checked_family(sock))
		return 0;
	switch (type) {
	case SOCK_DGRAM_:
	case SOCK_RAW_:
		address.operation = KAGAMI_NETWORK_SEND;
		break;
	case SOCK_STREAM_:
	case SOCK_SEQPACKET_:
		address.operation = KAGAMI_NETWORK_CONNECT;
		break;
	default:
		return 0;
	}
	address.protocol = type;
	return check_address(sock, addr, addr_len, &address);
}

// Checks sends that name a destination. Without msg_name the data goes to the connected peer,
// whose address was presented at connect time.
int kagami_socket_sendmsg_permission(struct socket *sock, struct msghdr *msg, int size)
{
	struct addr_info address;
	const u8 type = sock->type;

	if (!msg->msg_name || !checked_family(sock) || (type != SOCK_DGRAM_ && type != SOCK_RAW_))
		return 0;
	address.protocol = type;
	address.operation = KAGAMI_NETWORK_SEND;
	return check_address(sock, (struct sockaddr *)msg->msg_name, msg->msg_namelen, &address);
}

} // extern "C"
