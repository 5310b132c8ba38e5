/*
 * Socket-level control messages and options as the kernel sees them: the
 * send-side records of the socket level (mark and timestamping), the
 * writer of records into a receiver's control buffer (native and 32-bit),
 * the 32-bit callers' timeouts, descriptor records
 * on a socket of another family, the checks of credential records, the
 * last-packet time, and the forced buffer sizes through the in-kernel
 * option calls.
 */
#include <varno/ktest.h>
#include <varno/sock.h>
#include <varno/sock_opts.h>
#include <varno/scm.h>
#include <varno/fdtable.h>
#include <varno/file.h>
#include <varno/net.h>
#include <varno/socket.h>
#include <varno/net_namespace.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <varno/uaccess.h>
#include <uapi/varno/netlink.h>
#include <uapi/varno/in.h>
#include <varno/tcp.h>
#include <varno/netdevice.h>
#include <varno/rcupdate.h>
#include <varno/cred.h>
#include <varno/pid.h>
#include <varno/sched.h>
#include <varno/user_namespace.h>
#include <varno/compat.h>
#include <asm/current.h>
#include <asm/ptrace.h>
#include <net/dst.h>
#include <varno/kthread.h>
#include <varno/err.h>
#include <varno/bottom_half.h>
#include "ktest_threads.h"
#include "ktest_user_page.h"

namespace {

/* The records are written to and read from kernel buffers here: lift the user-address limit. */
using ktest_user::with_kernel_ds;

/* A control buffer of records, each placed at its aligned offset. */
struct ctl_builder {
	alignas(8) unsigned char buf[128];
	size_t len = 0;

	void add(size_t cmsg_len, int level, int type, u32 value)
	{
		auto *cm = reinterpret_cast<struct cmsghdr *>(buf + len);

		cm->cmsg_len = cmsg_len;
		cm->cmsg_level = level;
		cm->cmsg_type = type;
		if (cmsg_len >= CMSG_LEN(sizeof(u32)))
			memcpy(CMSG_DATA(cm), &value, sizeof(value));
		/* A record claiming more than it holds still takes only its real room. */
		len += CMSG_ALIGN(cmsg_len < sizeof(struct cmsghdr) ? sizeof(struct cmsghdr)
					 : cmsg_len > CMSG_LEN(12) ? CMSG_LEN(12) : cmsg_len);
	}
};

struct kernel_sock {
	struct socket *sock = nullptr;

	kernel_sock(int family, int type, int proto)
	{
		if (sock_create_kern(&init_net, family, type, proto, &sock))
			sock = nullptr;
	}
	~kernel_sock()
	{
		if (sock)
			sock_release(sock);
	}
};

void send_side_control_messages(struct ktest *t)
{
	static const struct {
		const char *name;
		size_t len;
		int level, type;
		u32 value;
		int want;
		u32 want_mark;
		u16 want_tsflags;
	} cases[] = {
		{ "mark", CMSG_LEN(4), SOL_SOCKET, SO_MARK, 9, 0, 9, 0x10 },
		{ "mark with 8 bytes", CMSG_LEN(8), SOL_SOCKET, SO_MARK, 9, -EINVAL, 0, 0x10 },
		{ "transmit stamps", CMSG_LEN(4), SOL_SOCKET, SO_TIMESTAMPING, SOF_TIMESTAMPING_TX_SOFTWARE, 0, 0,
		  0x10 | SOF_TIMESTAMPING_TX_SOFTWARE },
		{ "a receive stamp bit", CMSG_LEN(4), SOL_SOCKET, SO_TIMESTAMPING, SOF_TIMESTAMPING_RX_SOFTWARE, -EINVAL,
		  0, 0x10 },
		{ "descriptors pass through", CMSG_LEN(4), SOL_SOCKET, SCM_RIGHTS, 0, 0, 0, 0x10 },
		{ "credentials pass through", CMSG_LEN(12), SOL_SOCKET, SCM_CREDENTIALS, 0, 0, 0, 0x10 },
		{ "an unknown type", CMSG_LEN(4), SOL_SOCKET, 99, 0, -EINVAL, 0, 0x10 },
		{ "another level is skipped", CMSG_LEN(4), 6, 99, 0, 0, 0, 0x10 },
		{ "a header shorter than itself", 8, SOL_SOCKET, SO_MARK, 0, -EINVAL, 0, 0x10 },
		{ "a length past the end", 200, SOL_SOCKET, SO_MARK, 0, -EINVAL, 0, 0x10 },
	};
	kernel_sock ks(PF_UNIX, SOCK_DGRAM, 0);

	KTEST_ASSERT(t, ks.sock);
	for (const auto &cs : cases) {
		ctl_builder b;
		struct msghdr msg = {};
		struct sockcm_cookie sockc = { 0, 0x10 };

		b.add(cs.len, cs.level, cs.type, cs.value);
		msg.msg_control = b.buf;
		msg.msg_controllen = b.len;
		KTEST_CASE_EQ(t, cs.name, sock_cmsg_send(ks.sock->sk, &msg, &sockc), cs.want);
		KTEST_CASE_EQ(t, cs.name, sockc.mark, cs.want_mark);
		KTEST_CASE_EQ(t, cs.name, (int)sockc.tsflags, (int)cs.want_tsflags);
	}

	/* Less than one header: nothing to parse. */
	struct msghdr msg = {};
	struct sockcm_cookie sockc = { 0, 0 };
	alignas(8) unsigned char small[12] = {};

	msg.msg_control = small;
	msg.msg_controllen = sizeof(small);
	KTEST_EXPECT_EQ(t, sock_cmsg_send(ks.sock->sk, &msg, &sockc), 0);
}

void control_records_written_to_the_receiver(struct ktest *t)
{
	static const struct {
		const char *name;
		size_t room;
		int data_len;
		bool ctrunc;
		size_t header_len; /* the cmsg_len written; 0 when nothing is */
		size_t advance;
	} cases[] = {
		{ "4 bytes of data take 24", 64, 4, false, CMSG_LEN(4), 24 },
		{ "12 bytes of data take 32", 64, 12, false, CMSG_LEN(12), 32 },
		{ "10 bytes left: nothing written", 10, 4, true, 0, 0 },
		{ "a record cut to the room", 20, 8, true, 20, 20 },
		{ "the exact room", 24, 8, false, CMSG_LEN(8), 24 },
	};
	for (const auto &cs : cases) {
		alignas(8) unsigned char buf[64];
		const u32 data[4] = { 0x11111111, 0x22222222, 0x33333333, 0x44444444 };
		struct msghdr msg = {};

		memset(buf, 0xee, sizeof(buf));
		msg.msg_control = buf;
		msg.msg_controllen = cs.room;
		KTEST_CASE_EQ(t, cs.name, with_kernel_ds([&] { return put_cmsg(&msg, SOL_SOCKET, SCM_RIGHTS, cs.data_len, data); }),
			      0);
		KTEST_CASE_EQ(t, cs.name, !!(msg.msg_flags & MSG_CTRUNC), cs.ctrunc);
		KTEST_CASE_EQ(t, cs.name, (size_t)(static_cast<unsigned char *>(msg.msg_control) - buf), cs.advance);
		KTEST_CASE_EQ(t, cs.name, msg.msg_controllen, cs.room - cs.advance);
		if (cs.header_len) {
			auto *cm = reinterpret_cast<struct cmsghdr *>(buf);

			KTEST_CASE_EQ(t, cs.name, cm->cmsg_len, cs.header_len);
			KTEST_CASE_EQ(t, cs.name, cm->cmsg_type, SCM_RIGHTS);
			KTEST_CASE_EQ(t, cs.name, memcmp(CMSG_DATA(cm), data, cs.header_len - CMSG_LEN(0)), 0);
		} else {
			KTEST_CASE_EQ(t, cs.name, (int)buf[0], 0xee);
		}
	}

	/* No control buffer at all: only the flag. */
	struct msghdr msg = {};
	u32 v = 1;

	KTEST_EXPECT_EQ(t, with_kernel_ds([&] { return put_cmsg(&msg, SOL_SOCKET, SO_RXQ_OVFL, sizeof(v), &v); }), 0);
	KTEST_EXPECT(t, msg.msg_flags & MSG_CTRUNC);
}

/*
 * Records written to a 32-bit receiver: 12-byte headers, 4-byte alignment,
 * and the socket level's time values narrowed to 32-bit words (kept whole
 * for an x32 caller, whose time values are 64-bit).
 */
void control_records_written_to_a_32bit_receiver(struct ktest *t)
{
	const struct timespec stamps[3] = { { 5, 7 }, { 6, 8 }, { 9, 10 } };
	const struct timeval tv = { 5, 7 };
	const u32 word = 0x11223344;
	enum { RIGHTS, STAMP, STAMP_NS, STAMPING, ODD };
	static const struct {
		const char *name;
		int what;
		bool x32;
		size_t room;
		bool ctrunc;
		u32 header_len; /* the cmsg_len written; 0 when nothing is */
		size_t advance;
		int words;      /* 32-bit data words compared with want[] */
		s32 want[6];
	} cases[] = {
		{ "a word of data takes 16", RIGHTS, false, 64, false, 16, 16, 1, { 0x11223344 } },
		{ "five bytes take 20", ODD, false, 64, false, 17, 20, 0, {} },
		{ "a stamp in 8 bytes", STAMP, false, 64, false, 20, 20, 2, { 5, 7 } },
		{ "a nanosecond stamp in 8 bytes", STAMP_NS, false, 64, false, 20, 20, 2, { 5, 7 } },
		{ "three stamps in 24 bytes", STAMPING, false, 64, false, 36, 36, 6, { 5, 7, 6, 8, 9, 10 } },
		{ "an x32 stamp stays 16 bytes", STAMP, true, 64, false, 28, 28, 4, { 5, 0, 7, 0 } },
		{ "less than a header: nothing", STAMP, false, 10, true, 0, 0, 0, {} },
		{ "a stamp cut to the room", STAMP, false, 18, true, 18, 18, 1, { 5 } },
	};
	for (const auto &cs : cases) {
		alignas(8) unsigned char buf[64];
		struct msghdr msg = {};
		const void *data = &word;
		int len = sizeof(word), type = SCM_RIGHTS;

		switch (cs.what) {
		case STAMP: data = &tv, len = sizeof(tv), type = SCM_TIMESTAMP; break;
		case STAMP_NS: data = stamps, len = sizeof(stamps[0]), type = SCM_TIMESTAMPNS; break;
		case STAMPING: data = stamps, len = sizeof(stamps), type = SCM_TIMESTAMPING; break;
		case ODD: data = stamps, len = 5, type = SO_RXQ_OVFL; break;
		}
		memset(buf, 0xee, sizeof(buf));
		msg.msg_control = buf;
		msg.msg_controllen = cs.room;
		msg.msg_flags = MSG_CMSG_COMPAT;
		const unsigned long saved = current_pt_regs()->orig_ax;
		if (cs.x32)
			current_pt_regs()->orig_ax = __X32_SYSCALL_BIT | 47;
		const int err = with_kernel_ds([&] { return put_cmsg(&msg, SOL_SOCKET, type, len, data); });
		current_pt_regs()->orig_ax = saved;

		KTEST_CASE_EQ(t, cs.name, err, 0);
		KTEST_CASE_EQ(t, cs.name, !!(msg.msg_flags & MSG_CTRUNC), cs.ctrunc);
		KTEST_CASE_EQ(t, cs.name, (size_t)(static_cast<unsigned char *>(msg.msg_control) - buf), cs.advance);
		KTEST_CASE_EQ(t, cs.name, msg.msg_controllen, cs.room - cs.advance);
		if (!cs.header_len) {
			KTEST_CASE_EQ(t, cs.name, (int)buf[0], 0xee);
			continue;
		}
		u32 hdr[3];
		memcpy(hdr, buf, sizeof(hdr));
		KTEST_CASE_EQ(t, cs.name, hdr[0], cs.header_len);
		KTEST_CASE_EQ(t, cs.name, hdr[1], (u32)SOL_SOCKET);
		KTEST_CASE_EQ(t, cs.name, hdr[2], (u32)type);
		KTEST_CASE_EQ(t, cs.name, memcmp(buf + 12, cs.want, (size_t)cs.words * 4), 0);
		/* Nothing is written past the record. */
		if (cs.header_len < sizeof(buf))
			KTEST_CASE_EQ(t, cs.name, (int)buf[cs.header_len], 0xee);
	}
}

/*
 * The socket level's timeouts for 32-bit callers: two 32-bit words, the
 * seconds sign-extended, a shorter value refused either way.
 */
void timeouts_of_32bit_callers(struct ktest *t)
{
	kernel_sock ks(PF_UNIX, SOCK_DGRAM, 0);
	KTEST_ASSERT(t, ks.sock);
	struct sock *sk = ks.sock->sk;

	static const struct {
		const char *name;
		int optname;
		s32 sec, usec;
		unsigned int len;
		int want;
		long timeo; /* the socket's timeout after the call, in ticks */
	} sets[] = {
		{ "two seconds", SO_RCVTIMEO, 2, 0, 8, 0, 2 * HZ },
		{ "four bytes", SO_RCVTIMEO, 3, 0, 4, -EINVAL, 2 * HZ },
		{ "negative seconds: no wait", SO_SNDTIMEO, -1, 0, 8, 0, 0 },
	};
	for (const auto &c : sets) {
		const s32 v[2] = { c.sec, c.usec };

		KTEST_CASE_EQ(t, c.name, with_kernel_ds([&] {
			return compat_sock_setsockopt(ks.sock, SOL_SOCKET, c.optname, (char __user *)v, c.len);
		}), c.want);
		KTEST_CASE_EQ(t, c.name, c.optname == SO_RCVTIMEO ? sk->sk_rcvtimeo : sk->sk_sndtimeo, c.timeo);
	}

	static const struct {
		const char *name;
		int len;
		int want;
		int len_out;
	} gets[] = {
		{ "room for both words", 16, 0, 8 },
		{ "four bytes of room", 4, -EINVAL, 4 },
	};
	for (const auto &c : gets) {
		s32 v[4] = { -5, -5, -5, -5 };
		int len = c.len;

		KTEST_CASE_EQ(t, c.name, with_kernel_ds([&] {
			return compat_sock_getsockopt(ks.sock, SOL_SOCKET, SO_RCVTIMEO, (char __user *)v, (int __user *)&len);
		}), c.want);
		KTEST_CASE_EQ(t, c.name, len, c.len_out);
		KTEST_CASE_EQ(t, c.name, v[0], c.want ? -5 : 2);
		KTEST_CASE_EQ(t, c.name, v[1], c.want ? -5 : 0);
		KTEST_CASE_EQ(t, c.name, v[2], -5);
	}
}

/*
 * A queued buffer carries the socket's drop count as it was when it was
 * queued, and the reader gets it as a record once it asks for drop counts,
 * even when it asked only after the buffer was queued.
 */
void drop_count_reaches_the_reader(struct ktest *t)
{
	static const struct {
		const char *name;
		bool asked_before; /* drop counts asked for before the buffer was queued */
	} cases[] = {
		{ "asked before queueing", true },
		{ "asked after queueing", false },
	};
	for (const auto &c : cases) {
		kernel_sock nl(PF_NETLINK, SOCK_RAW, NETLINK_USERSOCK);

		KTEST_ASSERT(t, nl.sock);
		struct sock *sk = nl.sock->sk;
		struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
		KTEST_ASSERT(t, skb);
		atomic_set(&sk->sk_drops, 3);
		if (c.asked_before)
			sock_set_flag(sk, SOCK_RXQ_OVFL);
		KTEST_CASE_EQ(t, c.name, __sock_queue_rcv_skb(sk, skb), 0);
		sock_set_flag(sk, SOCK_RXQ_OVFL);
		skb = skb_dequeue(&sk->sk_receive_queue);
		KTEST_ASSERT(t, skb);

		alignas(8) unsigned char buf[64] = {};
		struct msghdr msg = {};
		msg.msg_control = buf;
		msg.msg_controllen = sizeof(buf);
		with_kernel_ds([&] {
			__sock_recv_ts_and_drops(&msg, sk, skb);
			return 0;
		});
		auto *cm = reinterpret_cast<struct cmsghdr *>(buf);
		u32 drops = 0;
		memcpy(&drops, CMSG_DATA(cm), sizeof(drops));
		KTEST_CASE_EQ(t, c.name, cm->cmsg_level, SOL_SOCKET);
		KTEST_CASE_EQ(t, c.name, cm->cmsg_type, SO_RXQ_OVFL);
		KTEST_CASE_EQ(t, c.name, drops, 3U);
		kfree_skb(skb);
		atomic_set(&sk->sk_drops, 0);
	}
}

/* Descriptor records belong to the unix family only; other families refuse them. */
void descriptor_records_need_a_unix_socket(struct ktest *t)
{
	kernel_sock nl(PF_NETLINK, SOCK_RAW, NETLINK_USERSOCK);
	ctl_builder b;
	struct msghdr msg = {};
	struct scm_cookie scm = {};

	KTEST_ASSERT(t, nl.sock);
	b.add(CMSG_LEN(4), SOL_SOCKET, SCM_RIGHTS, 0);
	msg.msg_control = b.buf;
	msg.msg_controllen = b.len;
	KTEST_EXPECT_EQ(t, __scm_send(nl.sock, &msg, &scm), -EINVAL);
	KTEST_EXPECT(t, !scm.fp && !scm.pid);
}

/*
 * Passed descriptors go into the room the receiver's control length claims,
 * however large that length: room past what the list holds changes nothing,
 * every descriptor arrives and the record takes its own space only.
 */
void passed_descriptors_fill_any_claimed_room(struct ktest *t)
{
	static const struct {
		const char *name;
		size_t room;
	} cases[] = {
		{ "room for exactly two", CMSG_SPACE(2 * sizeof(int)) },
		{ "room for 2^32 descriptors", ((size_t)1 << 34) + sizeof(struct cmsghdr) },
		{ "the largest length", SIZE_MAX },
	};
	kernel_sock ks(PF_UNIX, SOCK_DGRAM, 0);
	struct socket *passed = nullptr;

	KTEST_ASSERT(t, ks.sock);
	KTEST_ASSERT(t, sock_create_kern(&init_net, PF_UNIX, SOCK_DGRAM, 0, &passed) == 0);
	int fd = sock_map_fd(passed, 0);
	if (fd < 0)
		sock_release(passed);
	KTEST_ASSERT(t, fd >= 0);
	struct file *file = fget((unsigned int)fd);
	KTEST_ASSERT(t, file);

	for (const auto &cs : cases) {
		alignas(8) unsigned char ctl[CMSG_SPACE(2 * sizeof(int))] = {};
		auto *cm = reinterpret_cast<struct cmsghdr *>(ctl);
		const int two[2] = { fd, fd };
		struct msghdr msg = {};
		struct scm_cookie scm = {};

		cm->cmsg_len = CMSG_LEN(sizeof(two));
		cm->cmsg_level = SOL_SOCKET;
		cm->cmsg_type = SCM_RIGHTS;
		memcpy(CMSG_DATA(cm), two, sizeof(two));
		msg.msg_control = ctl;
		msg.msg_controllen = sizeof(ctl);
		KTEST_CASE_EQ(t, cs.name, __scm_send(ks.sock, &msg, &scm), 0);
		KTEST_ASSERT(t, scm.fp && scm.fp->count == 2);

		alignas(8) unsigned char out[64] = {};
		struct msghdr rmsg = {};

		rmsg.msg_control = out;
		rmsg.msg_controllen = cs.room;
		with_kernel_ds([&] {
			scm_detach_fds(&rmsg, &scm);
			return 0;
		});
		auto *rcm = reinterpret_cast<struct cmsghdr *>(out);
		int got[2] = { -1, -1 };

		memcpy(got, CMSG_DATA(rcm), sizeof(got));
		KTEST_CASE_EQ(t, cs.name, (long)scm.fp, 0L);
		KTEST_CASE_EQ(t, cs.name, rmsg.msg_flags & MSG_CTRUNC, 0U);
		KTEST_CASE_EQ(t, cs.name, rcm->cmsg_type, SCM_RIGHTS);
		KTEST_CASE_EQ(t, cs.name, rcm->cmsg_len, CMSG_LEN(sizeof(got)));
		KTEST_CASE_EQ(t, cs.name, (size_t)(static_cast<unsigned char *>(rmsg.msg_control) - out),
			      CMSG_SPACE(sizeof(got)));
		for (int g : got) {
			struct file *seen = g >= 0 && g != fd ? fget((unsigned int)g) : nullptr;

			KTEST_CASE_EQ(t, cs.name, seen == file, true);
			if (seen) {
				fput(seen);
				sys_close((unsigned int)g);
			}
		}
	}
	fput(file);
	sys_close((unsigned int)fd);
}

/*
 * Credential records: the length must be exact, the ids must map in the
 * sender's user namespace, the pid must exist. This thread holds every
 * capability, so any mapped id and live pid is its to claim; after an
 * error the cookie holds nothing.
 */
void credential_records(struct ktest *t)
{
	const u32 self = (u32)task_tgid_vnr(current);
	const u32 uid = from_kuid(&init_user_ns, current_uid()), gid = from_kgid(&init_user_ns, current_gid());
	static const u32 unmapped = 0xffffffffu;
	const struct {
		const char *name;
		size_t len;
		struct ucred cr;
		int want;
	} cases[] = {
		{ "own credentials", CMSG_LEN(sizeof(struct ucred)), { self, uid, gid }, 0 },
		{ "pid 1 with the capability", CMSG_LEN(sizeof(struct ucred)), { 1, 1000, 1000 }, 0 },
		{ "a 32-byte record", CMSG_LEN(sizeof(struct ucred) + 4), { self, uid, gid }, -EINVAL },
		{ "a uid no namespace maps", CMSG_LEN(sizeof(struct ucred)), { self, unmapped, gid }, -EINVAL },
		{ "a gid no namespace maps", CMSG_LEN(sizeof(struct ucred)), { self, uid, unmapped }, -EINVAL },
		{ "a pid nobody has", CMSG_LEN(sizeof(struct ucred)), { 999999, uid, gid }, -ESRCH },
	};
	kernel_sock ks(PF_UNIX, SOCK_DGRAM, 0);

	KTEST_ASSERT(t, ks.sock);
	for (const auto &cs : cases) {
		alignas(8) unsigned char buf[CMSG_SPACE(sizeof(struct ucred) + 4)] = {};
		auto *cm = reinterpret_cast<struct cmsghdr *>(buf);
		struct msghdr msg = {};
		struct scm_cookie scm = {};

		cm->cmsg_len = cs.len;
		cm->cmsg_level = SOL_SOCKET;
		cm->cmsg_type = SCM_CREDENTIALS;
		memcpy(CMSG_DATA(cm), &cs.cr, sizeof(cs.cr));
		msg.msg_control = buf;
		msg.msg_controllen = CMSG_SPACE(cs.len - CMSG_LEN(0));
		KTEST_CASE_EQ(t, cs.name, __scm_send(ks.sock, &msg, &scm), cs.want);
		if (cs.want) {
			KTEST_CASE_EQ(t, cs.name, (long)scm.pid, 0L);
			KTEST_CASE_EQ(t, cs.name, (long)scm.fp, 0L);
			continue;
		}
		KTEST_CASE_EQ(t, cs.name, (u32)scm.creds.pid, cs.cr.pid);
		KTEST_CASE_EQ(t, cs.name, (u32)pid_vnr(scm.pid), cs.cr.pid);
		KTEST_CASE_EQ(t, cs.name, from_kuid(&init_user_ns, scm.creds.uid), cs.cr.uid);
		KTEST_CASE_EQ(t, cs.name, from_kgid(&init_user_ns, scm.creds.gid), cs.cr.gid);
		put_pid(scm.pid);
	}
}

void last_packet_time(struct ktest *t)
{
	kernel_sock ks(PF_UNIX, SOCK_DGRAM, 0);
	struct timeval tv = { -5, -5 };

	KTEST_ASSERT(t, ks.sock);
	struct sock *sk = ks.sock->sk;

	/* No packet yet: nothing to report, but stamping is on from now. */
	KTEST_EXPECT(t, !sock_flag(sk, SOCK_TIMESTAMP));
	KTEST_EXPECT_EQ(t, with_kernel_ds([&] { return sock_get_timestamp(sk, &tv); }), -ENOENT);
	KTEST_EXPECT(t, sock_flag(sk, SOCK_TIMESTAMP));
	/* A packet without a time: the current time is taken and kept. */
	sk->sk_stamp = 0;
	KTEST_EXPECT_EQ(t, with_kernel_ds([&] { return sock_get_timestamp(sk, &tv); }), 0);
	KTEST_EXPECT(t, tv.tv_sec > 0 && tv.tv_usec >= 0 && tv.tv_usec < 1000000);
	KTEST_EXPECT(t, sk->sk_stamp != 0);
	/* A known time is reported as it is. */
	sk->sk_stamp = ktime_set(1234, 567000);
	KTEST_EXPECT_EQ(t, with_kernel_ds([&] { return sock_get_timestamp(sk, &tv); }), 0);
	KTEST_EXPECT_EQ(t, tv.tv_sec, 1234L);
	KTEST_EXPECT_EQ(t, tv.tv_usec, 567L);
	struct timespec ts;
	KTEST_EXPECT_EQ(t, with_kernel_ds([&] { return sock_get_timestampns(sk, &ts); }), 0);
	KTEST_EXPECT_EQ(t, ts.tv_nsec, 567000L);
	/* The timestamping option's receive bit sets and clears its own flag only. */
	int v = SOF_TIMESTAMPING_RX_SOFTWARE;
	KTEST_EXPECT_EQ(t, kernel_setsockopt(ks.sock, SOL_SOCKET, SO_TIMESTAMPING, (char *)&v, sizeof(v)), 0);
	KTEST_EXPECT(t, sock_flag(sk, SOCK_TIMESTAMPING_RX_SOFTWARE));
	v = 0;
	KTEST_EXPECT_EQ(t, kernel_setsockopt(ks.sock, SOL_SOCKET, SO_TIMESTAMPING, (char *)&v, sizeof(v)), 0);
	KTEST_EXPECT(t, !sock_flag(sk, SOCK_TIMESTAMPING_RX_SOFTWARE));
	KTEST_EXPECT(t, sock_flag(sk, SOCK_TIMESTAMP));
}

/*
 * The forced sizes take no cap. A size whose double is past the int range
 * gets the largest even size, not a wrapped one: never the floor, nor, from
 * a negative size, a huge buffer. The plain sizes double the same way under
 * a cap raised that far (as tuned hosts raise net.core.rmem_max).
 */
void forced_buffer_sizes(struct ktest *t)
{
	static const struct {
		const char *name;
		int opt, val, want;
	} cases[] = {
		{ "forced send buffer", SO_SNDBUFFORCE, 1000000, 2000000 },
		{ "forced receive buffer", SO_RCVBUFFORCE, 1000000, 2000000 },
		{ "forced send buffer, tiny", SO_SNDBUFFORCE, 1, SOCK_MIN_SNDBUF },
		{ "forced send buffer, doubled past the int range", SO_SNDBUFFORCE, 0x7fffffff, 0x7ffffffe },
		{ "forced receive buffer, doubled just past the int range", SO_RCVBUFFORCE, 0x40000000, 0x7ffffffe },
		{ "forced receive buffer, negative", SO_RCVBUFFORCE, -100, SOCK_MIN_RCVBUF },
		{ "forced send buffer, negative, doubled past the int range", SO_SNDBUFFORCE, -1073741825,
		  SOCK_MIN_SNDBUF },
		{ "send buffer under a cap past half the int range", SO_SNDBUF, 0x7fffffff, 0x7ffffffe },
		{ "receive buffer under a cap past half the int range", SO_RCVBUF, 1500000000, 0x7ffffffe },
		{ "receive buffer, negative, under that cap", SO_RCVBUF, -1, 0x7ffffffe },
	};
	kernel_sock ks(PF_UNIX, SOCK_STREAM, 0);
	const u32 wmem_max = sysctl_wmem_max, rmem_max = sysctl_rmem_max;

	KTEST_ASSERT(t, ks.sock);
	sysctl_wmem_max = sysctl_rmem_max = 0x7fffffff;
	for (const auto &cs : cases) {
		int v = cs.val, got = 0, len = sizeof(got);
		int getopt = cs.opt == SO_SNDBUFFORCE || cs.opt == SO_SNDBUF ? SO_SNDBUF : SO_RCVBUF;

		KTEST_CASE_EQ(t, cs.name, kernel_setsockopt(ks.sock, SOL_SOCKET, cs.opt, (char *)&v, sizeof(v)), 0);
		KTEST_CASE_EQ(t, cs.name, kernel_getsockopt(ks.sock, SOL_SOCKET, getopt, (char *)&got, &len), 0);
		KTEST_CASE_EQ(t, cs.name, got, cs.want);
	}
	sysctl_wmem_max = wmem_max;
	sysctl_rmem_max = rmem_max;
	KTEST_EXPECT(t, ks.sock->sk->sk_userlocks & SOCK_SNDBUF_LOCK);
	KTEST_EXPECT(t, ks.sock->sk->sk_userlocks & SOCK_RCVBUF_LOCK);
}

/*
 * A linger time is whole seconds in ticks, however long: a time past what
 * 32 bits of ticks hold must not wrap to a short wait, nor to none at all
 * (a linger of 0 ticks makes close reset the connection, losing its data).
 * It reads back as set.
 */
void linger_time_in_ticks(struct ktest *t)
{
	static const struct {
		const char *name;
		int secs;
		unsigned long ticks;
	} cases[] = {
		{ "five seconds", 5, 5UL * HZ },
		{ "just past 32 bits of ticks", 17179870, 17179870UL * HZ },
		{ "a negative time, a multiple of 2^32 ticks", INT_MIN, 0x80000000UL * HZ },
		{ "a negative time", -1, 0xffffffffUL * HZ },
	};
	kernel_sock ks(PF_INET, SOCK_STREAM, IPPROTO_TCP);

	KTEST_ASSERT(t, ks.sock);
	for (const auto &c : cases) {
		struct linger lg = { .l_onoff = 1, .l_linger = c.secs }, out = {};
		int len = sizeof(out);

		KTEST_CASE_EQ(t, c.name, kernel_setsockopt(ks.sock, SOL_SOCKET, SO_LINGER, (char *)&lg, sizeof(lg)), 0);
		KTEST_CASE_EQ(t, c.name, sock_flag(ks.sock->sk, SOCK_LINGER), true);
		KTEST_CASE_EQ(t, c.name, ks.sock->sk->sk_lingertime, c.ticks);
		KTEST_CASE_EQ(t, c.name, kernel_getsockopt(ks.sock, SOL_SOCKET, SO_LINGER, (char *)&out, &len), 0);
		KTEST_CASE_EQ(t, c.name, out.l_onoff, 1);
		KTEST_CASE_EQ(t, c.name, out.l_linger, c.secs);
	}
}
/* Stamp ids count from 0, or on a TCP stream from its oldest unacknowledged byte, which needs a connection. */
void stamp_ids_start_where_the_stream_is(struct ktest *t)
{
	auto set = [](struct socket *sock, int v) {
		return kernel_setsockopt(sock, SOL_SOCKET, SO_TIMESTAMPING, (char *)&v, sizeof(v));
	};
	const int id = SOF_TIMESTAMPING_OPT_ID | SOF_TIMESTAMPING_TX_SOFTWARE;
	kernel_sock udp(PF_INET, SOCK_DGRAM, IPPROTO_UDP), tcp(PF_INET, SOCK_STREAM, IPPROTO_TCP),
		listener(PF_INET, SOCK_STREAM, IPPROTO_TCP);
	KTEST_ASSERT(t, udp.sock && tcp.sock && listener.sock);

	udp.sock->sk->sk_tskey = 99;
	KTEST_EXPECT_EQ(t, set(udp.sock, id), 0);
	KTEST_EXPECT_EQ(t, udp.sock->sk->sk_tskey, 0u);

	/* Closed and listening streams have no sequence to start from. */
	KTEST_EXPECT_EQ(t, set(tcp.sock, id), -EINVAL);
	KTEST_EXPECT_EQ(t, tcp.sock->sk->sk_tsflags, 0);
	/*
	 * Any address: the boot's loopback is down, and 127.0.0.1 is bindable
	 * only while no address at all made a local table (it then reads as
	 * broadcast); an earlier suite's address makes it a unicast one.
	 */
	struct sockaddr_in a = {};
	a.sin_family = AF_INET;
	KTEST_ASSERT(t, kernel_bind(listener.sock, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) == 0);
	KTEST_ASSERT(t, kernel_listen(listener.sock, 1) == 0);
	KTEST_EXPECT_EQ(t, set(listener.sock, id), -EINVAL);

	/* A stream in any other state: only the state and the sequence are read, so they are set by hand. */
	struct sock *sk = tcp.sock->sk;
	lock_sock(sk);
	sk->sk_state = TCP_ESTABLISHED;
	tcp_sk(sk)->snd_una = 12345;
	release_sock(sk);
	KTEST_EXPECT_EQ(t, set(tcp.sock, id), 0);
	KTEST_EXPECT_EQ(t, sk->sk_tskey, 12345u);
	/* Asking again for what it has keeps the count. */
	tcp_sk(sk)->snd_una = 20000;
	KTEST_EXPECT_EQ(t, set(tcp.sock, id), 0);
	KTEST_EXPECT_EQ(t, sk->sk_tskey, 12345u);
	lock_sock(sk);
	sk->sk_state = TCP_CLOSE;
	release_sock(sk);
}

/* Device-level stamping is on while some socket of a network family wants receive times. */
void device_stamping_follows_the_sockets(struct ktest *t)
{
	auto needed = [] { return atomic_read(&netstamp_needed.key.enabled); };
	auto set = [](struct socket *sock, int opt, int v) {
		return kernel_setsockopt(sock, SOL_SOCKET, opt, (char *)&v, sizeof(v));
	};
	rcu_barrier(); /* earlier sockets freed after a grace period are gone */
	const int base = needed();
	{
		kernel_sock udp(PF_INET, SOCK_DGRAM, IPPROTO_UDP), unx(PF_UNIX, SOCK_DGRAM, 0);
		KTEST_ASSERT(t, udp.sock && unx.sock);
		KTEST_EXPECT_EQ(t, set(unx.sock, SO_TIMESTAMP, 1), 0);
		KTEST_EXPECT_EQ(t, needed(), base); /* local sockets stamp without the devices */
		KTEST_EXPECT_EQ(t, set(udp.sock, SO_TIMESTAMPING, SOF_TIMESTAMPING_RX_SOFTWARE), 0);
		KTEST_EXPECT_EQ(t, needed(), base + 1);
		KTEST_EXPECT_EQ(t, set(udp.sock, SO_TIMESTAMPING, 0), 0);
		KTEST_EXPECT_EQ(t, needed(), base);
		/* Both kinds on one socket count once; the classic kind stays until the socket goes. */
		KTEST_EXPECT_EQ(t, set(udp.sock, SO_TIMESTAMP, 1), 0);
		KTEST_EXPECT_EQ(t, needed(), base + 1);
		KTEST_EXPECT_EQ(t, set(udp.sock, SO_TIMESTAMPING, SOF_TIMESTAMPING_RX_SOFTWARE), 0);
		KTEST_EXPECT_EQ(t, needed(), base + 1);
		KTEST_EXPECT_EQ(t, set(udp.sock, SO_TIMESTAMPING, 0), 0);
		KTEST_EXPECT_EQ(t, set(udp.sock, SO_TIMESTAMP, 0), 0);
		KTEST_EXPECT_EQ(t, needed(), base + 1);
	}
	/* Sockets may be freed after a grace period: wait for their destruction. */
	rcu_barrier();
	/* A socket that goes while stamping gives its count back. */
	KTEST_EXPECT_EQ(t, needed(), base);
}

} // namespace

namespace {

/*
 * A route family's answer to negative advice, with a reader of the
 * socket's route looking in while it runs (as a sender on another
 * processor may): keep the route, or let it go (releasing the socket's
 * reference on it).
 */
struct advice_probe {
	struct sock *sk;
	bool keep;
	bool called;
	struct dst_entry *seen;
};

constinit advice_probe probe;

struct dst_entry *probe_negative_advice(struct dst_entry *dst)
{
	probe.called = true;
	probe.seen = sk_dst_get(probe.sk);
	dst_release(probe.seen);
	if (probe.keep)
		return dst;
	dst_release(dst);
	return nullptr;
}

constinit struct dst_ops probe_ops = {
	.family = AF_INET,
	.negative_advice = probe_negative_advice,
};

/*
 * SO_CNX_ADVICE: the route the operation may release is out of the socket
 * while it runs, so a reader never takes a reference on a route whose last
 * one is gone; a kept route is back afterwards, one let go leaves none
 * and the cached transmit queue reset.
 */
void connection_advice_takes_the_route_out_first(struct ktest *t)
{
	static const struct {
		const char *name;
		bool keep;
	} rows[] = {
		{ "kept", true },
		{ "let go", false },
	};
	static struct dst_entry route;

	for (const auto &r : rows) {
		kernel_sock ks(PF_INET, SOCK_DGRAM, IPPROTO_UDP);
		KTEST_ASSERT(t, ks.sock);
		struct sock *sk = ks.sock->sk;
		/* Not counted, not a no-cache entry: its last release frees nothing. */
		dst_init(&route, &probe_ops, nullptr, 1, DST_OBSOLETE_NONE, DST_NOCOUNT);
		sk_dst_set(sk, &route);
		sk->sk_tx_queue_mapping = 3;
		probe = { sk, r.keep, false, nullptr };
		int one = 1;
		KTEST_CASE_EQ(t, r.name,
			      kernel_setsockopt(ks.sock, SOL_SOCKET, SO_CNX_ADVICE, reinterpret_cast<char *>(&one),
						sizeof(one)),
			      0);
		KTEST_CASE_EQ(t, r.name, probe.called, true);
		KTEST_CASE_EQ(t, r.name, probe.seen == nullptr, true);
		KTEST_CASE_EQ(t, r.name, sk->sk_dst_cache == (r.keep ? &route : nullptr), true);
		KTEST_CASE_EQ(t, r.name, atomic_read(&route.__refcnt), r.keep ? 1 : 0);
		KTEST_CASE_EQ(t, r.name, sk->sk_tx_queue_mapping, r.keep ? 3 : -1);
		/* Out of the socket before it closes (the route is the test's: its release frees nothing). */
		sk_dst_reset(sk);
	}
}

struct peercred_read {
	struct socket *sock;
	struct ucred cr;
	int ret;
	bool done;
};

int read_peercred(void *data)
{
	auto *r = static_cast<peercred_read *>(data);
	int len = sizeof(r->cr);

	r->ret = kernel_getsockopt(r->sock, SOL_SOCKET, SO_PEERCRED, reinterpret_cast<char *>(&r->cr), &len);
	ktest_threads::set_done(r->done);
	return ktest_threads::park_until_stopped();
}

/*
 * A stream socket's peer process and credentials are replaced when it
 * listens again or connects, and the old ones dropped, while another
 * thread may be reading them through SO_PEERCRED: the read takes the
 * callback lock the replacement holds. While a holder keeps that lock,
 * the read waits, and then gives the peer (here the task that made the pair).
 */
void peer_credentials_read_under_the_callback_lock(struct ktest *t)
{
	kernel_sock a(PF_UNIX, SOCK_STREAM, 0), b(PF_UNIX, SOCK_STREAM, 0);
	KTEST_ASSERT(t, a.sock && b.sock);
	KTEST_ASSERT(t, a.sock->ops->socketpair(a.sock, b.sock) == 0);
	struct sock *sk = a.sock->sk;

	local_bh_disable();
	write_lock(&sk->sk_callback_lock);
	peercred_read rd = { a.sock, {}, -1, false };
	struct task_struct *th = kthread_run(read_peercred, &rd, "ktest_peercred");
	KTEST_ASSERT(t, !IS_ERR(th));
	const bool early = ktest_threads::yield_until([&] { return ktest_threads::is_done(rd.done); }, 200000000ULL);
	write_unlock(&sk->sk_callback_lock);
	local_bh_enable();
	KTEST_EXPECT_EQ(t, early, false);
	KTEST_EXPECT_EQ(t, ktest_threads::yield_until([&] { return ktest_threads::is_done(rd.done); }), true);
	kthread_stop(th);
	KTEST_EXPECT_EQ(t, rd.ret, 0);
	KTEST_EXPECT_EQ(t, (int)rd.cr.pid, task_tgid_vnr(current));
	KTEST_EXPECT_EQ(t, rd.cr.uid, from_kuid_munged(current_user_ns(), current_euid()));
	KTEST_EXPECT_EQ(t, rd.cr.gid, from_kgid_munged(current_user_ns(), current_egid()));
}

} // namespace

KTEST_SUITE(sock_opts, KTEST_CASE(send_side_control_messages), KTEST_CASE(control_records_written_to_the_receiver),
	    KTEST_CASE(control_records_written_to_a_32bit_receiver), KTEST_CASE(timeouts_of_32bit_callers),
	    KTEST_CASE(drop_count_reaches_the_reader),
	    KTEST_CASE(descriptor_records_need_a_unix_socket), KTEST_CASE(credential_records), KTEST_CASE(last_packet_time),
	    KTEST_CASE(forced_buffer_sizes), KTEST_CASE(stamp_ids_start_where_the_stream_is),
	    KTEST_CASE(device_stamping_follows_the_sockets),
	    KTEST_CASE(connection_advice_takes_the_route_out_first),
	    KTEST_CASE(peer_credentials_read_under_the_callback_lock),
	    KTEST_CASE(passed_descriptors_fill_any_claimed_room),
	    KTEST_CASE(linger_time_in_ticks));
