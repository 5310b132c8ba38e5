/*
 * The common part of the security modules' audit records: the process
 * items, then each kind of object as text, captured from the record side;
 * the packet decoders that fill a network record's addresses and ports.
 */
#include <varno/ktest.h>
#include <varno/lsm_audit.h>
#include <varno/audit.h>
#include <varno/dcache.h>
#include <varno/fs.h>
#include <varno/fs_struct.h>
#include <varno/sched.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/printk.h>
#include <varno/skbuff.h>
#include <varno/netdevice.h>
#include <net/ip.h>
#include <net/ipv6.h>
#include <varno/net.h>
#include <uapi/varno/in.h>
#include <uapi/varno/in6.h>
#include <varno/fs_name_calls.h>
#include <uapi/varno/un.h>
#include "ktest_testnet.h"
#include "ktest_kernel_pointers.h"

namespace {

// Text of the latest captured record, cut to 511 bytes and a terminator. record_of returns a
// pointer into it, so a result has to be used before the next record is captured.
char record[512];
int record_type;
// Records seen since the last reset. Whoever installs capture sets this to 0 first, so leftovers
// of an earlier check don't count.
int records;

/* Only the modules' records (other tasks may be audited meanwhile), without the stamp "audit(sec.msec:serial): ". */
void capture(int type, const char *text, size_t len)
{
	if (type != AUDIT_AVC)
		return;
	// In "audit(1.002:3):  pid=9" the match is at the closing parenthesis and three bytes are
	// dropped from there. The second space stays, which is why the expected texts start with "
	// pid=". The length has to shrink before text moves, as the subtraction needs the old start.
	const char *end = strnstr(text, "): ", len);
	if (!strncmp(text, "audit(", 6) && end) {
		len -= (size_t)(end + 3 - text);
		text = end + 3;
	}
	record_type = type;
	records++;
	// The text comes with a length, so it is copied by length and terminated here; a longer one is
	// truncated to leave room for the zero byte.
	if (len >= sizeof(record))
		len = sizeof(record) - 1;
	memcpy(record, text, len);
	record[len] = '\0';
}

/* The record common_lsm_audit writes for a, or null when it writes none. */
const char *record_of(struct common_audit_data *a)
{
	// The switch and the hook are both put back before returning, so a caller's KTEST_ASSERT on a
	// null result leaves neither changed.
	int saved = audit_enabled;

	records = 0;
	record[0] = '\0';
	audit_enabled = 1;
	audit_record_watch = capture;
	common_lsm_audit(a, nullptr, nullptr);
	audit_record_watch = nullptr;
	audit_enabled = saved;
	// Exactly one record counts as success: none, or two for a single call, gives null.
	return records == 1 && record_type == AUDIT_AVC ? record : nullptr;
}

// The texts differ in spacing on purpose of the checks below: "before" has no trailing space
// because " pid=" brings its own, while " after" brings a leading one.
void pre(struct audit_buffer *ab, void *) { audit_log_format(ab, "before"); }
void post(struct audit_buffer *ab, void *) { audit_log_format(ab, " after"); }

void objects_as_text(struct ktest *t)
{
	// The start shared by the expected records. The running task is the one reported, so its
	// thread-group id and name can be filled in ahead.
	char prefix[64];
	snprintf(prefix, sizeof(prefix), " pid=%d comm=\"%s\"", task_tgid_nr(current), current->comm);
	char desc[] = "token", kmod[] = "fs-ext9";
	struct lsm_network_audit v4 = {}, v6 = {};
	v4.family = 2;
	v4.fam.v4.daddr = 0x0100007f; /* 127.0.0.1 in network order */
	// Ports are kept in network order: 4000 is 0x0fa0 and is stored swapped as 0xa00f. The fields
	// left zero here, the source address and destination port, must not show up in the text.
	v4.sport = __builtin_bswap16(4000);
	v6.family = 10;
	v6.fam.v6.saddr[15] = 1; /* ::1 */
	v6.dport = __builtin_bswap16(22);
	/* The interface by its index: named when it exists, left out when not. */
	struct net_device *lo = dev_get_by_name(&init_net, "lo");
	KTEST_ASSERT(t, lo);
	struct lsm_network_audit on_lo = {}, on_none = {};
	on_lo.netif = lo->ifindex;
	// Only the index is needed from here on, so the reference taken by the lookup is dropped at
	// once.
	dev_put(lo);
	on_none.netif = 0x7ffffff0;
	// Borrowed from the running task's fs without a reference of its own. The dentry, inode and
	// path rows all describe this one root, so they share the device and inode text and differ
	// only in "name=" against "path=".
	struct dentry *root = current->fs->root.dentry;
	char root_triple[80];
	snprintf(root_triple, sizeof(root_triple), " dev=\"%s\" ino=%lu", root->d_sb->s_id, d_inode(root)->i_ino);
	char dentry_text[96];
	snprintf(dentry_text, sizeof(dentry_text), " name=\"/\"%s", root_triple);
	char path_text[96];
	snprintf(path_text, sizeof(path_text), " path=\"/\"%s", root_triple);

	struct {
		const char *what;
		common_audit_data data;
		const char *object;
	} cases[] = {
		{ "capability", { .type = LSM_AUDIT_DATA_CAP, .u = { .cap = 21 } }, " capability=21 " },
		{ "IPC object", { .type = LSM_AUDIT_DATA_IPC, .u = { .ipc_id = 7 } }, " key=7 " },
		{ "key with a description", {}, " key_serial=12345 key_desc=\"token\"" },
		{ "key without", {}, " key_serial=4294967295" },
		{ "module name", { .type = LSM_AUDIT_DATA_KMOD, .u = { .kmod_name = kmod } }, " kmod=\"fs-ext9\"" },
		{ "IPv4 addresses: zero ones left out", { .type = LSM_AUDIT_DATA_NET, .u = { .net = &v4 } },
		  " src=4000 daddr=127.0.0.1" },
		{ "IPv6 addresses compressed", { .type = LSM_AUDIT_DATA_NET, .u = { .net = &v6 } },
		  " saddr=::1 dest=22" },
		{ "an interface that exists", { .type = LSM_AUDIT_DATA_NET, .u = { .net = &on_lo } }, " netif=lo" },
		{ "an interface that does not", { .type = LSM_AUDIT_DATA_NET, .u = { .net = &on_none } }, "" },
		{ "dentry", { .type = LSM_AUDIT_DATA_DENTRY, .u = { .dentry = root } }, dentry_text },
		{ "inode", { .type = LSM_AUDIT_DATA_INODE, .u = { .inode = d_inode(root) } }, dentry_text },
		{ "path", { .type = LSM_AUDIT_DATA_PATH, .u = { .path = &current->fs->root } }, path_text },
		{ "none", { .type = LSM_AUDIT_DATA_NONE }, "" },
		{ "an unknown tag", { .type = 13 }, "" },
		{ "task with no thread-group id", { .type = LSM_AUDIT_DATA_TASK, .u = { .tsk = &init_task } }, "" },
	};
	// The two key rows are filled in by position, so a row added ahead of them means changing
	// these indexes as well.
	cases[2].data.type = LSM_AUDIT_DATA_KEY;
	cases[2].data.u.key_struct.key = 12345;
	cases[2].data.u.key_struct.key_desc = desc;
	cases[3].data.type = LSM_AUDIT_DATA_KEY;
	// The serial is printed unsigned, so -1 reads 4294967295. No description is set, and the
	// key_desc item is expected to be absent.
	cases[3].data.u.key_struct.key = -1;

	for (auto &c : cases) {
		char want[256];
		snprintf(want, sizeof(want), "%s%s", prefix, c.object);
		const char *got = record_of(&c.data);
		KTEST_ASSERT(t, got);
		// The string comparison below doesn't carry the row's name, so a mismatch is logged with
		// it first.
		if (strcmp(got, want))
			pr_info("lsm_audit: %s: got '%s', want '%s'\n", c.what, got, want);
		KTEST_EXPECT_STREQ(t, got, want);
	}

	/* Another task: its thread-group id and name. */
	struct common_audit_data task = { .type = LSM_AUDIT_DATA_TASK, .u = { .tsk = current } };
	// The task named is also the one running, so both pairs carry the same values: for id 57 the
	// text has pid=57 and later opid=57.
	char want[128];
	snprintf(want, sizeof(want), "%s opid=%d ocomm=\"%s\"", prefix, task_tgid_nr(current), current->comm);
	const char *got = record_of(&task);
	KTEST_ASSERT(t, got);
	KTEST_EXPECT_STREQ(t, got, want);
}

void module_text_around_it(struct ktest *t)
{
	struct common_audit_data cap = { .type = LSM_AUDIT_DATA_CAP, .u = { .cap = 1 } };
	int saved = audit_enabled;

	records = 0;
	audit_enabled = 1;
	audit_record_watch = capture;
	common_lsm_audit(&cap, pre, post);
	// No data means no record, even with both callbacks given; the count of 1 below covers both
	// calls.
	common_lsm_audit(nullptr, pre, post);
	audit_record_watch = nullptr;
	audit_enabled = saved;
	KTEST_EXPECT_EQ(t, records, 1);
	KTEST_EXPECT(t, strncmp(record, "before pid=", 11) == 0);
	size_t len = strlen(record);
	// The tail is 20 characters: " capability=1 " is 14 and " after" is 6, which explains the two
	// spaces. The length test comes first so that the pointer can't land before the buffer.
	KTEST_EXPECT(t, len > 20 && !strcmp(record + len - 20, " capability=1  after"));

	/* The run-time switch does not gate them: only "audit=0" at boot silences every record. */
	records = 0;
	// record_of can't be used for this, since it turns the switch on itself.
	audit_enabled = 0;
	audit_record_watch = capture;
	common_lsm_audit(&cap, nullptr, nullptr);
	audit_record_watch = nullptr;
	audit_enabled = saved;
	KTEST_EXPECT_EQ(t, records, 1);
}

/* An IPv4 or IPv6 packet of hand-made headers; `transport` is the byte offset of the ports' header, or -1. */
struct packet_case {
	const char *what;
	bool v6;
	u8 bytes[80];
	// Bytes placed in the packet. It may exceed the bytes spelled out in the row; the remainder is
	// zero, as in "v4 tcp" with 24 given out of 40.
	int len;
	int transport;
	int want_ret;
	// Checked for failing rows too: ICMP returns -EINVAL but still reports protocol 1.
	int want_proto;
	// In host order; 0 where the decoder is expected to leave the port unset.
	u16 want_sport, want_dport;
};

/* 10.0.0.1 -> 10.0.0.2 and 2001:db8::1 -> 2001:db8::2 in every case. */
#define IP4(proto, f0, f1) 0x45, 0, 0, 40, 0, 0, f0, f1, 64, proto, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2
// A 40-byte header with the payload length in one byte. In the hop-by-hop row the payload is 28: 8
// bytes of options, then a 20-byte TCP header, so the ports sit at offset 48 and the packet is 68
// bytes long.
#define IP6(next, plen) 0x60, 0, 0, 0, 0, plen, next, 64, 0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, \
	0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2
#define PORTS 0x30, 0x39, 0x00, 0x50 /* 12345 -> 80 */

// The fragment rows differ in the offset's low byte: 0x20, 0x01 is offset 1, a later piece without
// ports, while 0x20, 0x00 is the first piece and has them. Missing or truncated ports are not an
// error: the result is 0 with both ports zero.
const packet_case PACKETS[] = {
	{ "v4 tcp", false, { IP4(6, 0, 0), PORTS }, 40, 20, 0, 6, 12345, 80 },
	{ "v4 udp", false, { IP4(17, 0, 0), PORTS }, 28, 20, 0, 17, 12345, 80 },
	{ "v4 sctp", false, { IP4(132, 0, 0), PORTS }, 32, 20, 0, 132, 12345, 80 },
	{ "v4 icmp has no ports", false, { IP4(1, 0, 0), 8, 0, 0, 0 }, 28, 20, -EINVAL, 1, 0, 0 },
	{ "v4 later fragment", false, { IP4(6, 0x20, 0x01), PORTS }, 40, 20, 0, 6, 0, 0 },
	{ "v4 first fragment", false, { IP4(6, 0x20, 0x00), PORTS }, 40, 20, 0, 6, 12345, 80 },
	{ "v4 no transport header", false, { IP4(6, 0, 0), PORTS }, 40, -1, 0, 6, 0, 0 },
	{ "v6 udp", true, { IP6(17, 8), PORTS, 0, 8, 0, 0 }, 48, -1, 0, 17, 12345, 80 },
	{ "v6 hop-by-hop then tcp", true, { IP6(0, 28), 6, 0, 1, 4, 0, 0, 0, 0, PORTS, 0, 0, 0, 0, 0, 0, 0, 0, 0x50, 0,
					    0, 0, 0, 0, 0, 0 }, 68, -1, 0, 6, 12345, 80 },
	{ "v6 icmpv6 has no ports", true, { IP6(58, 8), 128, 0, 0, 0, 0, 0, 0, 0 }, 48, -1, -EINVAL, 58, 0, 0 },
	{ "v6 tcp cut short", true, { IP6(6, 4), PORTS }, 44, -1, 0, 6, 0, 0 },
};

void packets_as_audit_data(struct ktest *t)
{
	for (const packet_case &c : PACKETS) {
		struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
		KTEST_ASSERT(t, skb);
		// The headroom and the longest packet come to 16 + 68 = 84 bytes, within the 128
		// allocated.
		skb_reserve(skb, 16);
		memcpy(skb_put(skb, (unsigned int)c.len), c.bytes, (size_t)c.len);
		skb_reset_network_header(skb);
		// The offset counts from the packet's first byte. With -1 the header stays unset; the IPv6
		// rows use that and still expect ports, so that decoder has to find the header by walking
		// the chain.
		if (c.transport >= 0)
			skb_set_transport_header(skb, c.transport);

		struct lsm_network_audit net = {};
		struct common_audit_data ad = { .type = LSM_AUDIT_DATA_NET, .u = { .net = &net } };
		// A value no row expects, so a decoder that leaves the protocol unwritten is noticed.
		u8 proto = 0xff;
		int ret = c.v6 ? ipv6_skb_to_auditdata(skb, &ad, &proto) : ipv4_skb_to_auditdata(skb, &ad, &proto);
		KTEST_CASE_EQ(t, c.what, ret, c.want_ret);
		KTEST_CASE_EQ(t, c.what, (int)proto, c.want_proto);
		KTEST_CASE_EQ(t, c.what, __builtin_bswap16(net.sport), c.want_sport);
		KTEST_CASE_EQ(t, c.what, __builtin_bswap16(net.dport), c.want_dport);
		if (c.v6) {
			// Both last address bytes in one comparison: source 1 in the low byte, destination 2
			// in the high byte.
			KTEST_CASE_EQ(t, c.what, (int)net.fam.v6.saddr[15] | net.fam.v6.daddr[15] << 8, 0x0201);
			KTEST_CASE_EQ(t, c.what, net.fam.v6.saddr[0], 0x20);
		} else {
			KTEST_CASE_EQ(t, c.what, net.fam.v4.saddr, __builtin_bswap32(0x0a000001u));
			KTEST_CASE_EQ(t, c.what, net.fam.v4.daddr, __builtin_bswap32(0x0a000002u));
		}
		/* The protocol out-parameter is optional. */
		KTEST_CASE_EQ(t, c.what, c.v6 ? ipv6_skb_to_auditdata(skb, &ad, nullptr)
					      : ipv4_skb_to_auditdata(skb, &ad, nullptr), c.want_ret);

		/* A packet without a network header is refused before anything is read. */
		skb->network_header = (u16)~0U;
		// Cleared so that the ports of the successful decode above can't be mistaken for something
		// written by the refused one.
		net = {};
		KTEST_CASE_EQ(t, c.what, c.v6 ? ipv6_skb_to_auditdata(skb, &ad, &proto)
					      : ipv4_skb_to_auditdata(skb, &ad, &proto), -EINVAL);
		KTEST_CASE_EQ(t, c.what, net.sport, 0);
		kfree_skb(skb);
	}
}

/* An inet socket named in a record: its own address and port, then its peer's, from the socket itself. */
void inet_socket_ends(struct ktest *t)
{
	TestNet tn;
	KTEST_ASSERT(t, tn.net());
	char prefix[64];
	snprintf(prefix, sizeof(prefix), " pid=%d comm=\"%s\"", task_tgid_nr(current), current->comm);

	struct sockaddr_in v4 = {};
	v4.sin_family = AF_INET;
	v4.sin_addr.s_addr = __builtin_bswap32(0x7f000001);
	struct sockaddr_in6 v6 = {};
	v6.sin6_family = AF_INET6;
	v6.sin6_addr.in6_u.u6_addr8[15] = 1;
	static const struct {
		const char *what;
		bool v6;
		bool connect;
		const char *object;
	} cases[] = {
		{ "IPv4 bound", false, false, " laddr=127.0.0.1 lport=4100" },
		{ "IPv4 connected", false, true, " laddr=127.0.0.1 lport=4100 faddr=127.0.0.1 fport=4101" },
		{ "IPv6 bound", true, false, " laddr=::1 lport=4100" },
		{ "IPv6 connected", true, true, " laddr=::1 lport=4100 faddr=::1 fport=4101" },
	};
	for (const auto &c : cases) {
		struct socket *sock;
		KTEST_ASSERT(t, sock_create_kern(tn.net(), c.v6 ? PF_INET6 : PF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock) == 0);
		struct sockaddr *a = c.v6 ? (struct sockaddr *)&v6 : (struct sockaddr *)&v4;
		int len = c.v6 ? (int)sizeof(v6) : (int)sizeof(v4);
		// One address structure serves both calls: port 4100 for the bind, then 4101 for the peer,
		// so the second store must follow the bind. For UDP, connecting only records the peer;
		// nothing has to listen on 4101.
		v4.sin_port = v6.sin6_port = __builtin_bswap16(4100);
		KTEST_CASE_EQ(t, c.what, kernel_bind(sock, a, len), 0);
		v4.sin_port = v6.sin6_port = __builtin_bswap16(4101);
		if (c.connect)
			KTEST_CASE_EQ(t, c.what, kernel_connect(sock, a, len, 0), 0);

		/* No packet addresses: only the socket's part. */
		struct lsm_network_audit net = {};
		net.sk = sock->sk;
		struct common_audit_data ad = { .type = LSM_AUDIT_DATA_NET, .u = { .net = &net } };
		char want[160];
		snprintf(want, sizeof(want), "%s%s", prefix, c.object);
		const char *got = record_of(&ad);
		KTEST_ASSERT(t, got);
		if (strcmp(got, want))
			pr_info("lsm_audit: %s: got '%s', want '%s'\n", c.what, got, want);
		KTEST_CASE_EQ(t, c.what, strcmp(got, want), 0);
		// Released after the record is made, because the audit data borrows sock->sk. It also
		// frees port 4100, which the next row binds again.
		sock_release(sock);
	}
}

/*
 * A unix socket named in a record: the path it is bound to and nothing of
 * the socket's inode; an abstract name in hexadecimal, without its leading
 * zero byte.
 */
void unix_socket_names(struct ktest *t)
{
	char prefix[64];
	snprintf(prefix, sizeof(prefix), " pid=%d comm=\"%s\"", task_tgid_nr(current), current->comm);
	static const struct {
		const char *what;
		const char name[12];
		// Given explicitly because the abstract name starts with a zero byte, where strlen would
		// stop at 0. Its other bytes, "lsm", are 6C 73 6D in the expected text.
		int name_len;
		const char *object;
	} cases[] = {
		{ "bound to a path", "/lsmaudit.s", 11, " path=\"/lsmaudit.s\"" },
		{ "abstract", "\0lsm", 4, " path=006C736D" },
	};
	for (const auto &c : cases) {
		struct socket *sock;
		KTEST_ASSERT(t, sock_create_kern(&init_net, PF_UNIX, SOCK_DGRAM, 0, &sock) == 0);
		struct sockaddr_un a = {};
		a.sun_family = AF_UNIX;
		memcpy(a.sun_path, c.name, (size_t)c.name_len);
		// The address length covers the name without a terminator; for the abstract name it
		// decides how many bytes belong to the name.
		int len = (int)offsetof(struct sockaddr_un, sun_path) + c.name_len;
		KTEST_CASE_EQ(t, c.what, kernel_bind(sock, (struct sockaddr *)&a, len), 0);

		struct lsm_network_audit net = {};
		net.sk = sock->sk;
		struct common_audit_data ad = { .type = LSM_AUDIT_DATA_NET, .u = { .net = &net } };
		char want[160];
		snprintf(want, sizeof(want), "%s%s", prefix, c.object);
		const char *got = record_of(&ad);
		KTEST_ASSERT(t, got);
		if (strcmp(got, want))
			pr_info("lsm_audit: %s: got '%s', want '%s'\n", c.what, got, want);
		KTEST_CASE_EQ(t, c.what, strcmp(got, want), 0);
		sock_release(sock);
		// Binding to a path creates a file that outlives the socket, and a later bind to the same
		// path would fail. An abstract name leaves nothing to remove.
		if (c.name[0]) {
			KernelPointers kp;
			KTEST_CASE_EQ(t, c.what, sys_unlink(c.name), 0);
		}
	}
}

} // namespace

// The cases share one capture buffer, one counter and one audit hook, so they depend on running
// one after another.
KTEST_SUITE(lsm_audit, KTEST_CASE(objects_as_text), KTEST_CASE(module_text_around_it),
	    KTEST_CASE(packets_as_audit_data), KTEST_CASE(inet_socket_ends), KTEST_CASE(unix_socket_names));
