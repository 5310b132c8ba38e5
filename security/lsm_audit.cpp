/*
 * The common part of the security modules' access-vector audit records:
 * the acting process, then the object of the decision in key=value form,
 * between whatever the module writes before and after it.
 */
#include <varno/lsm_audit.h>
#include <varno/af_unix.h>
#include <varno/audit.h>
#include <varno/dcache.h>
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/sched.h>
#include <varno/sock.h>
#include <varno/string.h>
#include <varno/skbuff.h>
#include <varno/export.h>
#include <varno/netdevice.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/ipv6.h>

namespace {

/* Address families the record names. */
constexpr u16 FAMILY_UNIX = 1;
constexpr u16 FAMILY_INET = 2;
constexpr u16 FAMILY_INET6 = 10;

// Ports are kept in network byte order and swapped only for printing. Port 80 is stored as the
// bytes 0x00 0x50, which a little-endian machine reads as 20480; the swap gives 80 again.
inline int port_of(__be16 port)
{
	return __builtin_bswap16(port);
}

// The device name goes through the untrusted-string call, which encodes unusual characters so that
// they cannot break up the key=value form.
void log_inode_triple(struct audit_buffer *ab, struct inode *inode)
{
	audit_log_format(ab, " dev=");
	audit_log_untrustedstring(ab, inode->i_sb->s_id);
	audit_log_format(ab, " ino=%lu", inode->i_ino);
}

void log_dentry_inode(struct audit_buffer *ab, struct dentry *dentry)
{
	struct inode *inode = d_backing_inode(dentry);

	// A negative dentry has no inode, and its record then simply lacks the device and inode
	// fields.
	if (inode)
		log_inode_triple(ab, inode);
}

/* " path=" and the path, then its inode's triple. */
void log_path(struct audit_buffer *ab, const struct path *path)
{
	audit_log_d_path(ab, " path=", path);
	log_dentry_inode(ab, path->dentry);
}

void log_addr(struct audit_buffer *ab, const char *name, __be32 addr)
{
	if (addr)
		audit_log_format(ab, " %s=%pI4", name, &addr);
}

// The IPv6 counterpart, chosen by the argument's type. Taking the array by reference fixes its
// size at 16 bytes, which the comparison with the all-zero address relies on.
void log_addr(struct audit_buffer *ab, const char *name, const u8 (&addr)[16])
{
	static const u8 zero[16] = {};

	if (memcmp(addr, zero, sizeof(zero)))
		audit_log_format(ab, " %s=%pI6c", name, addr);
}

void log_port(struct audit_buffer *ab, const char *name, __be16 port)
{
	if (port)
		audit_log_format(ab, " %s=%d", name, port_of(port));
}

/* The packet's addresses and ports, each only when set. */
template <typename Addr>
void log_addresses(struct audit_buffer *ab, const Addr &saddr, const Addr &daddr, const struct lsm_network_audit *net)
{
	// The type of Addr selects the IPv4 or IPv6 log_addr, so both families share one field order:
	// saddr, src, daddr, dest.
	log_addr(ab, "saddr", saddr);
	log_port(ab, "src", net->sport);
	log_addr(ab, "daddr", daddr);
	log_port(ab, "dest", net->dport);
}

void log_unix_socket(struct audit_buffer *ab, struct sock *sk)
{
	struct unix_sock *u = unix_sk(sk);

	/* The bound path alone: the socket's own inode is no file the record names. */
	if (u->path.dentry) {
		audit_log_d_path(ab, " path=", &u->path);
		return;
	}
	if (!u->addr)
		return;
	// The stored length includes the 2-byte family field, which is not part of the name.
	int len = u->addr->len - 2;
	const char *p = u->addr->name[0].sun_path;
	audit_log_format(ab, " path=");
	// A leading zero byte marks an abstract name, which may hold further zero bytes and has to be
	// written by length, in hex. A zero byte followed by "ab" has a stored length of 5, so 3 bytes
	// are printed as 006162. Other names are printed as strings.
	if (*p)
		audit_log_untrustedstring(ab, p);
	else if (len > 0)
		audit_log_n_hex(ab, reinterpret_cast<const unsigned char *>(p), (size_t)len);
}

/* The socket's own end, then its peer's, each only when set. */
void log_inet_socket(struct audit_buffer *ab, struct sock *sk)
{
	struct inet_sock *inet = inet_sk(sk);

	// log_network calls this for the two internet families only, so the other branch is always
	// IPv6. The ports are in the same fields for both.
	if (sk->sk_family == FAMILY_INET) {
		log_addr(ab, "laddr", inet->inet_rcv_saddr);
		log_port(ab, "lport", inet->inet_sport);
		log_addr(ab, "faddr", inet->inet_daddr);
	} else {
		log_addr(ab, "laddr", sk->sk_v6_rcv_saddr.in6_u.u6_addr8);
		log_port(ab, "lport", inet->inet_sport);
		log_addr(ab, "faddr", sk->sk_v6_daddr.in6_u.u6_addr8);
	}
	log_port(ab, "fport", inet->inet_dport);
}

void log_network(struct audit_buffer *ab, struct lsm_network_audit *net)
{
	// The socket and the packet are independent parts: a record may carry either, both or neither.
	// Socket families not listed here add nothing.
	if (net->sk) {
		switch (net->sk->sk_family) {
		case FAMILY_UNIX:
			log_unix_socket(ab, net->sk);
			break;
		case FAMILY_INET:
		case FAMILY_INET6:
			log_inet_socket(ab, net->sk);
			break;
		}
	}

	// This is the family of the recorded packet addresses and says which member of the fam union
	// is valid; it need not come from the socket.
	switch (net->family) {
	case FAMILY_INET:
		log_addresses(ab, net->fam.v4.saddr, net->fam.v4.daddr, net);
		break;
	case FAMILY_INET6:
		log_addresses(ab, net->fam.v6.saddr, net->fam.v6.daddr, net);
		break;
	}
	if (net->netif > 0) {
		// The lookup returns a referenced device, which must be put once its name is written. An
		// interface that has gone by now is left out.
		struct net_device *dev = dev_get_by_index(&init_net, net->netif);

		if (dev) {
			audit_log_format(ab, " netif=%s", dev->name);
			dev_put(dev);
		}
	}
}

// Writes the acting process for every record, then the part that a->type selects. The type also
// decides which member of the union a->u may be read, so a caller must set the two together. An
// unknown type leaves just the process fields.
void dump_common_audit_data(struct audit_buffer *ab, struct common_audit_data *a)
{
	char comm[sizeof(current->comm)];

	/* A copy: a concurrent rename must not tear the name. */
	memcpy(comm, current->comm, sizeof(comm));
	// Ends the string even if the copy caught the name in the middle of a change.
	comm[sizeof(comm) - 1] = '\0';
	audit_log_format(ab, " pid=%d comm=", task_tgid_nr(current));
	audit_log_untrustedstring(ab, comm);

	switch (a->type) {
	case LSM_AUDIT_DATA_PATH:
		log_path(ab, a->u.path);
		break;
	case LSM_AUDIT_DATA_NET:
		log_network(ab, a->u.net);
		break;
	case LSM_AUDIT_DATA_CAP:
		audit_log_format(ab, " capability=%d ", a->u.cap);
		break;
	case LSM_AUDIT_DATA_IPC:
		audit_log_format(ab, " key=%d ", a->u.ipc_id);
		break;
	case LSM_AUDIT_DATA_TASK: {
		struct task_struct *tsk = a->u.tsk;
		if (tsk) {
			pid_t pid = task_tgid_nr(tsk);
			// A task whose process id is 0 is not named in the record.
			if (pid) {
				char ocomm[sizeof(tsk->comm)];
				memcpy(ocomm, tsk->comm, sizeof(ocomm));
				ocomm[sizeof(ocomm) - 1] = '\0';
				audit_log_format(ab, " opid=%d ocomm=", pid);
				audit_log_untrustedstring(ab, ocomm);
			}
		}
		break;
	}
	case LSM_AUDIT_DATA_KEY:
		audit_log_format(ab, " key_serial=%u", (unsigned int)a->u.key_struct.key);
		if (a->u.key_struct.key_desc) {
			audit_log_format(ab, " key_desc=");
			audit_log_untrustedstring(ab, a->u.key_struct.key_desc);
		}
		break;
	case LSM_AUDIT_DATA_KMOD:
		audit_log_format(ab, " kmod=");
		audit_log_untrustedstring(ab, a->u.kmod_name);
		break;
	case LSM_AUDIT_DATA_INODE: {
		struct inode *inode = a->u.inode;
		// An inode may have no name in the cache, in which case only its device and number are
		// recorded. A dentry that is found comes with a reference, dropped after its name is
		// written.
		struct dentry *dentry = d_find_alias(inode);
		if (dentry) {
			audit_log_format(ab, " name=");
			audit_log_untrustedstring(ab, (const char *)dentry->d_name.name);
			dput(dentry);
		}
		log_inode_triple(ab, inode);
		break;
	}
	case LSM_AUDIT_DATA_DENTRY:
		audit_log_format(ab, " name=");
		audit_log_untrustedstring(ab, (const char *)a->u.dentry->d_name.name);
		log_dentry_inode(ab, a->u.dentry);
		break;
	case LSM_AUDIT_DATA_IOCTL_OP:
		// An ioctl record is a path record with the command number added, printed as 16 bits in
		// hex.
		log_path(ab, a->u.op->path);
		audit_log_format(ab, " ioctlcmd=0x%hx", a->u.op->cmd);
		break;
	case LSM_AUDIT_DATA_FILE:
		log_path(ab, &a->u.file->f_path);
		break;
	default:
		break;
	}
}

} // namespace

// Builds one record: the module's text before, the common fields, the module's text after. Both
// callbacks are optional and get the same data pointer, so a module can keep its own state behind
// it.
extern "C" void common_lsm_audit(struct common_audit_data *a, void (*pre_audit)(struct audit_buffer *, void *),
				 void (*post_audit)(struct audit_buffer *, void *))
{
	if (!a)
		return;
	// The allocation may not sleep, so this can be called from atomic context. When no buffer is
	// obtained the record is dropped silently, and neither callback runs.
	struct audit_buffer *ab = audit_log_start(current->audit_context, GFP_ATOMIC | __GFP_NOWARN, AUDIT_AVC);
	if (!ab)
		return;
	if (pre_audit)
		pre_audit(ab, a);
	dump_common_audit_data(ab, a);
	if (post_audit)
		post_audit(ab, a);
	audit_log_end(ab);
}

namespace {

/* The protocols whose first two 16-bit fields are the source and destination ports. */
bool has_ports(u8 proto) { return proto == IPPROTO_TCP || proto == IPPROTO_UDP || proto == IPPROTO_DCCP || proto == IPPROTO_SCTP; }

/* How much of each such header must be readable for its ports (the header's fixed part). */
int port_header_len(u8 proto) { return proto == IPPROTO_TCP ? 20 : proto == IPPROTO_UDP ? 8 : 12; }

} // namespace

extern "C" {

// Fills in the addresses, protocol and ports of an IPv4 packet for log_network. ad->u.net must
// already point to a structure. -EINVAL means there is no network header or the protocol has no
// ports; in the second case the addresses and *proto have been stored all the same.
int ipv4_skb_to_auditdata(struct sk_buff *skb, struct common_audit_data *ad, u8 *proto)
{
	// All ones is the mark of a header offset that was never set.
	if (skb->network_header == (u16)~0U)
		return -EINVAL;
	const struct iphdr *ih = ip_hdr(skb);
	ad->u.net->fam.v4.saddr = ih->saddr;
	ad->u.net->fam.v4.daddr = ih->daddr;
	if (proto)
		*proto = ih->protocol;
	/* A later fragment carries no transport header. */
	if (ih->frag_off & __builtin_bswap16(IP_OFFSET))
		return 0;
	if (!has_ports(ih->protocol))
		return -EINVAL;
	// Without a transport header the port fields keep what the caller put there; if that was zero,
	// log_port omits them.
	if (skb->transport_header != (u16)~0U) {
		const __be16 *ports = reinterpret_cast<const __be16 *>(skb_transport_header(skb));
		ad->u.net->sport = ports[0];
		ad->u.net->dport = ports[1];
	}
	return 0;
}
EXPORT_SYMBOL(ipv4_skb_to_auditdata);

// The IPv6 counterpart has to walk the extension headers to find the protocol, and can also gather
// a transport header that is not in the linear part of the buffer.
int ipv6_skb_to_auditdata(struct sk_buff *skb, struct common_audit_data *ad, u8 *proto)
{
	if (skb->network_header == (u16)~0U)
		return -EINVAL;
	const struct ipv6hdr *ip6 = ipv6_hdr(skb);
	memcpy(ad->u.net->fam.v6.saddr, &ip6->saddr, 16);
	memcpy(ad->u.net->fam.v6.daddr, &ip6->daddr, 16);

	u8 nexthdr = ip6->nexthdr;
	__be16 frag_off;
	// The walk starts just past the 40-byte fixed header and replaces nexthdr with the protocol it
	// ends at. With a network offset of 0 and no extension headers the result is 40.
	int offset = ipv6_skip_exthdr(skb, skb_network_offset(skb) + (int)sizeof(struct ipv6hdr), &nexthdr, &frag_off);
	// If the chain cannot be followed, the addresses still count as a success, but *proto is left
	// unwritten.
	if (offset < 0)
		return 0;
	if (proto)
		*proto = nexthdr;
	if (!has_ports(nexthdr))
		return -EINVAL;
	int len = port_header_len(nexthdr);
	// Large enough for the longest length port_header_len returns, the 20 bytes for TCP.
	u8 buf[20];
	const u8 *hdr = skb->data + offset;
	// A TCP header at offset 40 needs 60 linear bytes. With fewer, it is copied together from the
	// buffer's fragments, and a packet too short for that keeps its addresses but gets no ports.
	if (offset + len > (int)skb_headlen(skb)) {
		if (skb_copy_bits(skb, offset, buf, len) < 0)
			return 0;
		hdr = buf;
	}
	// Copied bytewise because the header may lie at an unaligned address. The values stay in
	// network byte order, as log_port expects.
	memcpy(&ad->u.net->sport, hdr, sizeof(__be16));
	memcpy(&ad->u.net->dport, hdr + 2, sizeof(__be16));
	return 0;
}
EXPORT_SYMBOL(ipv6_skb_to_auditdata);

} // extern "C"
