/*
 * Audit records, their delivery and the control protocol.
 *
 * A record is one netlink message built in a socket buffer: a 16-byte
 * header, then the text "audit(sec.msec:serial): fields...". Closing it
 * multicasts a copy to the read-log group, then queues it for the delivery
 * thread kauditd when a daemon is registered, or prints it to the kernel
 * log (and holds it for a later daemon when "audit=1" was given).
 *
 * User space talks to the kernel audit socket of its network namespace
 * (protocol NETLINK_AUDIT): status, daemon registration, rules, signal
 * information, terminal auditing, features and its own user messages.
 */
#include "audit.h"
#include <varno/atomic.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/file.h>
#include <varno/freezer.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/kthread.h>
#include <varno/lock_guard.h>
#include <varno/namei.h>
#include <varno/net_namespace.h>
#include <varno/netlink.h>
#include <varno/nsproxy.h>
#include <varno/pid.h>
#include <varno/process_calls.h>
#include <varno/pid_namespace.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/sched/mm.h>
#include <varno/sched/signal.h>
#include <varno/security.h>
#include <varno/slab.h>
#include <varno/sock.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/tty.h>
#include <varno/tty_audit.h>
#include <varno/user_namespace.h>
#include <varno/wait.h>
#include <stdarg.h>

#define NETLINK_AUDIT 9

/* Text room of a new record. */
#define AUDIT_BUFSIZ 1024
/* Spare record buffers kept: at most AUDIT_MAXFREE + 1. */
#define AUDIT_MAXFREE 1024
/* Longest text of a user message in its record. */
#define MAX_AUDIT_MESSAGE_LENGTH 8560
/* Room for a resolved path name. */
#define AUDIT_PATH_ROOM (PATH_MAX + 11)

// The order of the values matters: audit_set_status() rejects a failure mode above
// AUDIT_FAIL_PANIC, so a new mode has to stay within that range check.
enum { AUDIT_FAIL_SILENT, AUDIT_FAIL_PRINTK, AUDIT_FAIL_PANIC };
// AUDIT_LOCKED must stay the largest value, since audit_set_enabled() uses it as the upper bound.
// Tests elsewhere rely on AUDIT_OFF being zero.
enum { AUDIT_OFF, AUDIT_ON, AUDIT_LOCKED };

// One record under construction. audit_log_start() hands it out and audit_log_end() takes it back.
// In between, the caller that started it appends text without any lock.
struct audit_buffer {
	// Links the buffer into audit_freelist while it is spare; it has no meaning while a record is
	// being built.
	struct list_head list;
	// Owned by the buffer until audit_log_end() passes it to delivery and sets this to null, so
	// that audit_buffer_free() does not drop it as well.
	struct sk_buff *skb;
	struct audit_context *ctx;
	// Kept for allocations made later on behalf of the same record: growing the text, the path
	// buffer and the multicast copy. For the daemon's own records it is the mask with direct
	// reclaim already removed.
	gfp_t gfp_mask;
};

namespace {

// Per-namespace data, reached through audit_net_id; its size is given in audit_net_ops.
struct audit_net {
	struct sock *nlsk;
};

/* A reply or a rule list on its way to the requester. */
struct audit_reply {
	// A counted reference, so the namespace outlives the sender thread; audit_send_reply_thread()
	// drops it after the last message.
	struct net *net;
	u32 portid;
	// Owned by the reply. Messages are moved here from the caller's queue, which may live on a
	// stack that is gone by the time the thread runs.
	struct sk_buff_head queue;
};

// Three states: 0 before audit_init(), 1 when records may be made, and -1 when the boot parameter
// turned auditing off. audit_log_start() returns null in any state but 1.
constinit int audit_initialized = 0;
constinit u32 audit_default = 0;
constinit u32 audit_failure = AUDIT_FAIL_PRINTK;
// Netlink port of the registered daemon. Together with audit_sock it forms the address that
// kauditd_send_skb() and audit_replace() send to, so both are set along with audit_pid.
constinit u32 audit_nlk_portid = 0;
// Borrowed from the daemon's network namespace without a reference, which is why audit_net_exit()
// clears it when that namespace goes away.
constinit struct sock *audit_sock = nullptr;
// Zero means no limit, both here and for audit_backlog_limit.
constinit u32 audit_rate_limit = 0;
constinit u32 audit_backlog_limit = 64;
#define AUDIT_BACKLOG_WAIT_TIME (60 * HZ)
constinit u32 audit_backlog_wait_time_master = AUDIT_BACKLOG_WAIT_TIME;
// The wait time in force, in jiffies. An overflow sets it to zero so that later callers fail at
// once instead of each sleeping in turn; audit_log_start() reloads it from the master value after
// the queue has recovered.
constinit u32 audit_backlog_wait_time = AUDIT_BACKLOG_WAIT_TIME;
constinit atomic_t audit_lost = ATOMIC_INIT(0);
constinit atomic_t serial_counter = ATOMIC_INIT(0);
constinit int audit_net_id = 0;

// Records waiting for kauditd to send them to the daemon; its length is what the backlog limit is
// measured against.
constinit struct sk_buff_head audit_skb_queue = {};
// Records kept for a daemon that is not there yet or has gone. It fills only when audit_default is
// set, and flush_hold_queue() empties it before newer records are sent.
constinit struct sk_buff_head audit_skb_hold_queue = {};
constinit struct task_struct *kauditd_task = nullptr;
// kauditd sleeps here; woken when a record is queued and when a daemon registers, the latter so
// that held records go out without waiting for a new one.
DECLARE_WAIT_QUEUE_HEAD(kauditd_wait);
// Callers of audit_log_start() sleep here, as exclusive waiters, while the queue is over its
// limit.
DECLARE_WAIT_QUEUE_HEAD(audit_backlog_wait);

DEFINE_SPINLOCK(audit_freelist_lock);
constinit int audit_freelist_count = 0;
constinit struct list_head audit_freelist = LIST_HEAD_INIT(audit_freelist);

DEFINE_SPINLOCK(audit_rate_lock);
DEFINE_SPINLOCK(audit_lost_lock);

// The feature bits now in force and their locks. It also serves unchanged as the payload of an
// AUDIT_GET_FEATURE reply.
constinit struct audit_features af = { .vers = 1, .mask = ~0U, .features = 0, .lock = 0 };
// Indexed by feature bit number, so it needs an entry for each number up to AUDIT_LAST_FEATURE.
const char *const audit_feature_names[2] = { "only_unset_loginuid", "loginuid_immutable" };

} // namespace

// Holds AUDIT_OFF, AUDIT_ON or AUDIT_LOCKED. Once locked, audit_do_config_change() refuses every
// change made through it, including one to this variable.
constinit u32 audit_enabled = 0;
// Set when auditing is turned on and left set when it is turned off again at run time.
constinit u32 audit_ever_enabled = 0;
// Thread group id of the registered daemon; zero means none, and records then go to the kernel
// log.
constinit int audit_pid = 0;
constinit kuid_t audit_sig_uid = INVALID_UID;
constinit pid_t audit_sig_pid = -1;
constinit u32 audit_sig_sid = 0;
constinit struct list_head audit_inode_hash[AUDIT_INODE_BUCKETS] = {};
// Held by audit_receive() for a whole batch of commands. It serialises configuration changes, and
// reply threads use it to wait until the command that made them has finished.
DEFINE_MUTEX(audit_cmd_mutex);
// Optional hook that sees each finished record which passed the rate check, before it is
// delivered; null when nobody watches.
constinit audit_capture_fn audit_record_watch = nullptr;

EXPORT_SYMBOL(audit_enabled);

/* ---- failure handling ---- */

extern "C" void audit_panic(const char *message)
{
	// The reaction to a failure is configurable through AUDIT_SET. A caller must be ready for this
	// to return, because only one mode can stop the system.
	switch (audit_failure) {
	case AUDIT_FAIL_SILENT:
		break;
	case AUDIT_FAIL_PRINTK:
		if (printk_ratelimit())
			pr_err("audit: %s\n", message);
		break;
	case AUDIT_FAIL_PANIC:
		// Without a registered daemon, records were only bound for the kernel log, so losing one
		// does not bring the system down even in this mode.
		if (audit_pid)
			panic("audit: %s\n", message);
		break;
	}
}

namespace {

/* Records per second: passes while under the limit, and then once per second. */
bool audit_rate_check(void)
{
	// Start of the current window. It moves only when the limit has been reached and over a second
	// has passed, not at each tick of a second.
	static constinit unsigned long last_check = 0;
	static constinit u32 messages = 0;
	unsigned long now;
	bool retval = false;

	// Checked before the lock is taken, so an unlimited system pays nothing here and its message
	// count stands still.
	if (!audit_rate_limit)
		return true;
	SpinLockIrqSave guard(audit_rate_lock);
	/* Unsigned like the limit, which takes any value. */
	if (++messages < audit_rate_limit) {
		// With a limit of 3, counts 1 and 2 pass here. The third goes to the other branch, where
		// it passes and resets the count only if the last reset is more than a second old;
		// otherwise it is refused, and so are the following ones until then.
		retval = true;
	} else {
		now = jiffies;
		if (time_after(now, last_check + HZ)) {
			last_check = now;
			messages = 0;
			retval = true;
		}
	}
	return retval;
}

} // namespace

// Counts a lost record and applies the failure policy. The count always rises, but the message and
// audit_panic() are held to about one a second when a rate limit is set, unless the policy is to
// panic, which must not be skipped.
extern "C" void audit_log_lost(const char *message)
{
	static constinit unsigned long last_msg = 0;
	bool print;

	atomic_inc(&audit_lost);
	print = (audit_failure == AUDIT_FAIL_PANIC || !audit_rate_limit);
	if (!print) {
		SpinLockIrqSave guard(audit_lost_lock);
		unsigned long now = jiffies;
		// time_after() compares by signed difference, so the test still holds when jiffies wraps.
		if (time_after(now, last_msg + HZ)) {
			print = true;
			last_msg = now;
		}
	}
	if (print) {
		if (printk_ratelimit())
			pr_warn("audit: audit_lost=%u audit_rate_limit=%u audit_backlog_limit=%u\n",
				(unsigned int)atomic_read(&audit_lost), audit_rate_limit, audit_backlog_limit);
		// Runs even if printk_ratelimit() suppressed the warning above, so the failure policy does
		// not depend on log traffic.
		audit_panic(message);
	}
}

/* ---- record buffers ---- */

extern "C" unsigned int audit_serial(void)
{
	// The counter starts at 0, so the first serial is 1; it wraps after 2^32 records. Being
	// atomic, it gives concurrent callers different numbers without a lock.
	return (unsigned int)atomic_add_return(1, &serial_counter);
}

namespace {

// Releases the socket buffer, if the record still has one, and keeps the small structure for
// reuse. It accepts a half-built record from audit_buffer_alloc() as well as a finished one.
void audit_buffer_free(struct audit_buffer *ab)
{
	if (!ab)
		return;
	kfree_skb(ab->skb);
	{
		SpinLockIrqSave guard(audit_freelist_lock);
		// Tested before the increment: at a count of 1024 one more is still taken, which gives the
		// maximum of 1025 spare buffers.
		if (audit_freelist_count <= AUDIT_MAXFREE) {
			audit_freelist_count++;
			list_add(&ab->list, &audit_freelist);
			return;
		}
	}
	kfree(ab);
}

// Returns a record with its netlink header in place and no text yet, or null. A spare structure is
// preferred over a new allocation, but the socket buffer is always new since delivery consumes it.
struct audit_buffer *audit_buffer_alloc(struct audit_context *ctx, gfp_t gfp_mask, int type)
{
	struct audit_buffer *ab = nullptr;

	{
		SpinLockIrqSave guard(audit_freelist_lock);
		if (!list_empty(&audit_freelist)) {
			ab = list_entry(audit_freelist.next, struct audit_buffer, list);
			list_del(&ab->list);
			--audit_freelist_count;
		}
	}
	if (!ab) {
		ab = static_cast<struct audit_buffer *>(kmalloc(sizeof(*ab), gfp_mask));
		if (!ab)
			return nullptr;
	}
	// A structure from the free list still carries its former values, so each field used later
	// must be set here.
	ab->ctx = ctx;
	ab->gfp_mask = gfp_mask;
	ab->skb = nlmsg_new(AUDIT_BUFSIZ, gfp_mask);
	// The error path hands a null skb to audit_buffer_free(), which is why skb has to be assigned
	// before the jump, even on failure.
	if (!ab->skb)
		goto err;
	if (!nlmsg_put(ab->skb, 0, 0, type, 0, 0))
		goto err;
	return ab;
err:
	audit_buffer_free(ab);
	return nullptr;
}

/* Grows the text room by `extra` bytes: the room left, or 0 on failure. */
int audit_expand(struct audit_buffer *ab, int extra)
{
	struct sk_buff *skb = ab->skb;
	// Room is measured before and after, because the allocator may round up and give more than was
	// asked for.
	int oldtail = skb_tailroom(skb);
	int ret = pskb_expand_head(skb, 0, extra, ab->gfp_mask);
	int newtail = skb_tailroom(skb);

	if (ret < 0) {
		audit_log_lost("out of memory in audit_expand");
		return 0;
	}
	// Charges the buffer for the room actually gained, so that socket memory accounting follows
	// its real size.
	skb->truesize += newtail - oldtail;
	return newtail;
}

void audit_get_stamp(struct audit_context *ctx, struct timespec64 *t, unsigned int *serial)
{
	// A context that supplies its own time and serial gives the same stamp to each record started
	// with it, which ties the records of one event together. Otherwise the record gets the present
	// time and a fresh serial.
	if (!ctx || !auditsc_get_stamp(ctx, t, serial)) {
		ktime_get_real_ts64(t);
		*serial = audit_serial();
	}
}

bool audit_is_daemon(void)
{
	// The test for zero comes first so that a task group id of 0 does not count as the daemon when
	// none is registered.
	return audit_pid && audit_pid == task_tgid_nr(current);
}

} // namespace

// Opens a record of the given type and writes its stamp. Returns null when auditing is not ready,
// a filter drops the type, the backlog is full or memory is short. The append functions and
// audit_log_end() accept null, so callers need not check. May sleep if gfp_mask allows blocking.
extern "C" struct audit_buffer *audit_log_start(struct audit_context *ctx, gfp_t gfp_mask, int type)
{
	struct audit_buffer *ab;
	struct timespec64 t;
	unsigned int serial;
	// Extra queue places for callers that cannot wait. With a limit of 64, a caller that can sleep
	// is held up from 65 queued records on, while one that cannot is still served at 69 and
	// refused at 70.
	int reserve = 5;
	unsigned long timeout_start = jiffies;

	if (audit_initialized != 1)
		return nullptr;
	if (unlikely(!audit_filter(type, AUDIT_FILTER_TYPE)))
		return nullptr;

	if (gfpflags_allow_blocking(gfp_mask)) {
		// The daemon drains the queue, so putting it to sleep until the queue shrinks would have
		// it wait for itself. It loses the right to block and keeps the reserve instead.
		if (audit_is_daemon())
			gfp_mask &= ~__GFP_DIRECT_RECLAIM;
		else
			reserve = 0;
	}
	/* Summed wide: the limit takes any value, and the largest must not wrap to a small one. */
	while (audit_backlog_limit && skb_queue_len(&audit_skb_queue) > (u64)audit_backlog_limit + (u64)reserve) {
		if (gfpflags_allow_blocking(gfp_mask) && audit_backlog_wait_time) {
			// Measured from the first entry, not from the latest wakeup, so repeated wakeups do
			// not stretch the total wait beyond the configured time.
			long sleep_time = (long)(timeout_start + audit_backlog_wait_time - jiffies);
			if (sleep_time > 0) {
				DEFINE_WAIT(wait);
				prepare_to_wait_exclusive(&audit_backlog_wait, &wait, TASK_UNINTERRUPTIBLE);
				// Checked again after joining the wait queue: if kauditd drained the queue in
				// between, its wakeup may already be over, and sleeping now would last until the
				// timeout. When the sleep is skipped, sleep_time stays positive and the loop tests
				// the limit anew.
				if (audit_backlog_limit && skb_queue_len(&audit_skb_queue) > audit_backlog_limit)
					sleep_time = schedule_timeout(sleep_time);
				finish_wait(&audit_backlog_wait, &wait);
				if (sleep_time > 0)
					continue;
			}
		}
		if (audit_rate_check() && printk_ratelimit())
			pr_warn("audit: audit_backlog=%d > audit_backlog_limit=%d\n",
				(int)skb_queue_len(&audit_skb_queue), (int)audit_backlog_limit);
		audit_log_lost("backlog limit exceeded");
		// From here on callers do not wait for a queue that is not moving. The sleepers are all
		// woken too; those that still find the queue full see the zero and give up.
		audit_backlog_wait_time = 0;
		wake_up_all(&audit_backlog_wait);
		return nullptr;
	}
	// A caller that may block has passed the limit check, so the queue has drained and waiting
	// makes sense again. The reserve is zero only for such callers.
	if (!reserve && !audit_backlog_wait_time)
		audit_backlog_wait_time = audit_backlog_wait_time_master;

	ab = audit_buffer_alloc(ctx, gfp_mask, type);
	if (!ab) {
		audit_log_lost("out of memory in audit_log_start");
		return nullptr;
	}
	audit_get_stamp(ab->ctx, &t, &serial);
	// Milliseconds are padded to three digits: 12 s and 5,000,000 ns with serial 42 give
	// "audit(12.005:42): ". This prefix is part of the record text that readers parse.
	audit_log_format(ab, "audit(%llu.%03lu:%u): ", (unsigned long long)t.tv_sec,
			 (unsigned long)(t.tv_nsec / 1000000), serial);
	return ab;
}
EXPORT_SYMBOL(audit_log_start);

namespace {

// Appends formatted text at the tail. It first prints into the room there is; if that was too
// small, it grows the buffer and prints again from the same place, since the tail moves only at
// the end. On failure to grow, this piece is left out and the record stays usable.
__printf(2, 0) void audit_log_vformat(struct audit_buffer *ab, const char *fmt, va_list args)
{
	struct sk_buff *skb = ab->skb;
	int avail = skb_tailroom(skb);
	int len;
	va_list args2;

	if (avail == 0) {
		avail = audit_expand(ab, AUDIT_BUFSIZ);
		if (!avail)
			return;
	}
	// The first vsnprintf() uses up args, so a second pass needs a copy taken beforehand.
	va_copy(args2, args);
	len = vsnprintf((char *)skb_tail_pointer(skb), (size_t)avail, fmt, args);
	// vsnprintf() returns the length the full text would have, without the terminator. With 1000
	// bytes of room and a length of 3000 the extra is 2001, enough for 3001 bytes; a small
	// shortage still adds AUDIT_BUFSIZ to spare later calls from growing again.
	if (len >= avail) {
		/* The terminator needs a byte that the record never keeps. */
		avail = audit_expand(ab, max(AUDIT_BUFSIZ, 1 + len - avail));
		if (!avail) {
			va_end(args2);
			return;
		}
		// The tail pointer is fetched anew because growing the buffer may have moved its data.
		len = vsnprintf((char *)skb_tail_pointer(skb), (size_t)avail, fmt, args2);
	}
	va_end(args2);
	// Counts the text but not the terminator, so the next piece overwrites the zero byte and the
	// record reads as one string.
	if (len > 0)
		skb_put(skb, (unsigned int)len);
}

} // namespace

extern "C" void audit_log_format(struct audit_buffer *ab, const char *fmt, ...)
{
	va_list args;

	if (!ab)
		return;
	va_start(args, fmt);
	audit_log_vformat(ab, fmt, args);
	va_end(args);
}
EXPORT_SYMBOL(audit_log_format);

// Writes each byte as two upper-case digits with no quotes or prefix. The bytes "a b" become
// 612062.
extern "C" void audit_log_n_hex(struct audit_buffer *ab, const unsigned char *buf, size_t len)
{
	static const char hex[] = "0123456789ABCDEF";

	if (!ab)
		return;
	struct sk_buff *skb = ab->skb;
	int avail = skb_tailroom(skb);
	size_t new_len = len << 1;
	// With 100 bytes of room and 60 bytes of input, 120 digits are needed. The shortage of 20 is
	// less than one unit, so the room grows by 1024.
	if (new_len >= (size_t)avail) {
		/* Rounded up to whole units of the initial room. */
		new_len = AUDIT_BUFSIZ * (((new_len - (size_t)avail) / AUDIT_BUFSIZ) + 1);
		avail = audit_expand(ab, (int)new_len);
		if (!avail)
			return;
	}
	char *ptr = (char *)skb_tail_pointer(skb);
	for (size_t i = 0; i < len; i++) {
		*ptr++ = hex[buf[i] >> 4];
		*ptr++ = hex[buf[i] & 0xf];
	}
	skb_put(skb, (unsigned int)(len << 1));
}

// Writes the bytes between double quotes without escaping anything. The input must therefore hold
// no quote or control byte; text from outside goes through audit_log_n_untrustedstring(), which
// checks that first.
extern "C" void audit_log_n_string(struct audit_buffer *ab, const char *string, size_t slen)
{
	if (!ab)
		return;
	struct sk_buff *skb = ab->skb;
	int avail = skb_tailroom(skb);
	size_t new_len = slen + 3; /* two quotes and the terminator */
	if (new_len > (size_t)avail) {
		avail = audit_expand(ab, (int)new_len);
		if (!avail)
			return;
	}
	char *ptr = (char *)skb_tail_pointer(skb);
	*ptr++ = '"';
	memcpy(ptr, string, slen);
	ptr[slen] = '"';
	// Both quotes are counted; the terminator's byte was only reserved.
	skb_put(skb, (unsigned int)slen + 2);
}

// True if the text cannot stand between quotes in a record: a double quote would end it early, and
// a space, a control byte or a byte above 0x7e would confuse a reader that splits fields on
// spaces.
extern "C" bool audit_string_contains_control(const char *string, size_t len)
{
	for (size_t i = 0; i < len; i++) {
		unsigned char c = (unsigned char)string[i];
		if (c == '"' || c < 0x21 || c > 0x7e)
			return true;
	}
	return false;
}

// Writes text that user space may have chosen so that it cannot forge other fields. Plain text is
// quoted and the rest is written in hex, so a reader tells the two apart by the leading quote: ls
// becomes "ls", while a name with a space becomes digits.
extern "C" void audit_log_n_untrustedstring(struct audit_buffer *ab, const char *string, size_t len)
{
	if (audit_string_contains_control(string, len))
		audit_log_n_hex(ab, (const unsigned char *)string, len);
	else
		audit_log_n_string(ab, string, len);
}

extern "C" void audit_log_untrustedstring(struct audit_buffer *ab, const char *string)
{
	audit_log_n_untrustedstring(ab, string, strlen(string));
}

namespace {

void audit_log_string(struct audit_buffer *ab, const char *string)
{
	audit_log_n_string(ab, string, strlen(string));
}

} // namespace

// Writes a path as an escaped field. If the path cannot be resolved, a fixed marker takes its
// place, so the field is still present in the record.
extern "C" void audit_log_d_path(struct audit_buffer *ab, const char *prefix, const struct path *path)
{
	if (!ab)
		return;
	if (prefix)
		audit_log_format(ab, "%s", prefix);
	char *buf = static_cast<char *>(kmalloc(AUDIT_PATH_ROOM, ab->gfp_mask));
	if (!buf) {
		audit_log_string(ab, "<no_memory>");
		return;
	}
	// d_path() builds the name from the end of the buffer and returns a pointer into it, so it is
	// buf, not p, that must be freed.
	char *p = d_path(path, buf, AUDIT_PATH_ROOM - 1);
	if (IS_ERR(p))
		audit_log_string(ab, "<too_long>");
	else
		audit_log_untrustedstring(ab, p);
	kfree(buf);
}

extern "C" void audit_log_session_info(struct audit_buffer *ab)
{
	unsigned int sessionid = audit_get_sessionid(current);
	uid_t auid = from_kuid(&init_user_ns, audit_get_loginuid(current));

	audit_log_format(ab, " auid=%u ses=%u", auid, sessionid);
}

// A missing key is written as (null) without quotes, which sets it apart from a key whose text is
// "(null)".
extern "C" void audit_log_key(struct audit_buffer *ab, const char *key)
{
	audit_log_format(ab, " key=");
	if (key)
		audit_log_untrustedstring(ab, key);
	else
		audit_log_format(ab, "(null)");
}

// The high word comes first, so the two read as one 64-bit number: cap[1] = 0x3f and cap[0] =
// 0xffffffff give 0000003fffffffff.
extern "C" void audit_log_cap(struct audit_buffer *ab, const char *prefix, const kernel_cap_t *cap)
{
	audit_log_format(ab, " %s=%08x%08x", prefix, cap->cap[1], cap->cap[0]);
}

/*
 * The subject's security context, when a security module gave the task an
 * id. A module that has no context for it (-EINVAL) leaves nothing to write.
 */
extern "C" int audit_log_task_context(struct audit_buffer *ab)
{
	char *ctx = nullptr;
	u32 sid, len;

	// A zero id means there is no context to report, which counts as success.
	security_task_getsecid(current, &sid);
	if (!sid)
		return 0;
	int error = security_secid_to_secctx(sid, &ctx, &len);
	if (error) {
		if (error != -EINVAL) {
			audit_panic("error in audit_log_task_context");
			return error;
		}
		return 0;
	}
	audit_log_format(ab, " subj=%s", ctx);
	security_release_secctx(ctx, len);
	return 0;
}
EXPORT_SYMBOL(audit_log_task_context);

/* The object's security context; a security id without one is a failure of its own. */
extern "C" void audit_log_secctx(struct audit_buffer *ab, u32 secid)
{
	char *secctx;
	u32 len;

	if (security_secid_to_secctx(secid, &secctx, &len)) {
		audit_panic("Cannot convert secid to context");
		return;
	}
	audit_log_format(ab, " obj=%s", secctx);
	security_release_secctx(secctx, len);
}
EXPORT_SYMBOL(audit_log_secctx);

// Writes the program file behind an address space. A task without one, such as a kernel thread,
// gets (null), so the field is there in either case.
extern "C" void audit_log_d_path_exe(struct audit_buffer *ab, struct mm_struct *mm)
{
	struct file *exe_file;

	if (!mm)
		goto out_null;
	exe_file = get_mm_exe_file(mm);
	if (!exe_file)
		goto out_null;
	audit_log_d_path(ab, " exe=", &exe_file->f_path);
	// get_mm_exe_file() returned a counted reference, which may be dropped only after the path has
	// been printed.
	fput(exe_file);
	return;
out_null:
	audit_log_format(ab, " exe=(null)");
}

// Appends the identity fields that many record types share. Ids are translated to the initial user
// namespace, so a record means the same whichever namespace the task lives in.
extern "C" void audit_log_task_info(struct audit_buffer *ab, struct task_struct *tsk)
{
	const struct cred *cred;
	char comm[TASK_COMM_LEN];
	struct tty_struct *tty;
	pid_t ppid;

	if (!ab)
		return;
	cred = current_cred();
	// The parent may exit or change at any time; the RCU section keeps its task structure valid
	// while the id is read, and pid_alive() guards against a task already detached from it.
	rcu_read_lock();
	ppid = pid_alive(tsk) ? task_tgid_nr(rcu_dereference(tsk->real_parent)) : 0;
	rcu_read_unlock();
	// The terminal is looked up for the calling task only; for another task the field says (none).
	// The reference is held until the name has been formatted.
	tty = (tsk == current) ? get_current_tty() : nullptr;
	audit_log_format(ab,
			 " ppid=%d pid=%d auid=%u uid=%u gid=%u euid=%u suid=%u fsuid=%u egid=%u sgid=%u "
			 "fsgid=%u tty=%s ses=%u",
			 ppid, task_tgid_nr(tsk), from_kuid(&init_user_ns, audit_get_loginuid(tsk)),
			 from_kuid(&init_user_ns, cred->uid), from_kgid(&init_user_ns, cred->gid),
			 from_kuid(&init_user_ns, cred->euid), from_kuid(&init_user_ns, cred->suid),
			 from_kuid(&init_user_ns, cred->fsuid), from_kgid(&init_user_ns, cred->egid),
			 from_kgid(&init_user_ns, cred->sgid), from_kgid(&init_user_ns, cred->fsgid),
			 tty ? tty_name(tty) : "(none)", audit_get_sessionid(tsk));
	tty_kref_put(tty);
	audit_log_format(ab, " comm=");
	audit_log_untrustedstring(ab, get_task_comm(comm, tsk));
	audit_log_d_path_exe(ab, tsk->mm);
	audit_log_task_context(ab);
}
EXPORT_SYMBOL(audit_log_task_info);

// Makes two records for a refused link: the operation with the task's identity, then the path of
// the link. The name is allocated first, so that with no memory for it neither record is made.
extern "C" void audit_log_link_denied(const char *operation, const struct path *link)
{
	struct audit_buffer *ab;
	struct audit_names *name;

	name = static_cast<struct audit_names *>(kzalloc(sizeof(*name), GFP_NOFS));
	if (!name)
		return;
	ab = audit_log_start(current->audit_context, GFP_KERNEL, AUDIT_ANOM_LINK);
	if (!ab)
		goto out;
	audit_log_format(ab, "op=%s", operation);
	audit_log_task_info(ab, current);
	audit_log_format(ab, " res=0");
	audit_log_end(ab);

	/* The link's own path record. */
	name->ino = AUDIT_INO_UNSET;
	name->type = AUDIT_TYPE_NORMAL;
	if (d_backing_inode(link->dentry))
		audit_copy_inode(name, link->dentry, d_backing_inode(link->dentry));
	audit_log_name(current->audit_context, name, link, 0, nullptr);
out:
	kfree(name);
}

/* ---- delivery ---- */

namespace {

struct sock *audit_get_sk(const struct net *net)
{
	if (!net)
		return nullptr;
	auto *aunet = static_cast<struct audit_net *>(net_generic(net, audit_net_id));
	return aunet->nlsk;
}

// Takes ownership of skb. It is kept for a later daemon if auditing was requested at boot and
// there is room, and freed otherwise; a backlog limit of zero lets the hold queue grow without
// bound.
void audit_hold_skb(struct sk_buff *skb)
{
	if (audit_default && (!audit_backlog_limit || skb_queue_len(&audit_skb_hold_queue) < audit_backlog_limit))
		skb_queue_tail(&audit_skb_hold_queue, skb);
	else
		kfree_skb(skb);
}

void audit_printk_skb(struct sk_buff *skb)
{
	struct nlmsghdr *nlh = nlmsg_hdr(skb);
	char *data = (char *)nlmsg_data(nlh);

	// The end-of-event marker carries nothing worth printing, but it is still held so that a later
	// daemon can see where the event ends.
	if (nlh->nlmsg_type != AUDIT_EOE) {
		if (printk_ratelimit())
			pr_notice("audit: type=%d %.*s\n", nlh->nlmsg_type, (int)(skb->len - NLMSG_HDRLEN), data);
		else
			audit_log_lost("printk limit exceeded");
	}
	audit_hold_skb(skb);
}

// Sends one record to the daemon and takes ownership of it. A failed send is retried up to a total
// of five attempts, except when the port is gone or refuses; then the daemon is considered dead
// and unregistered, and the record is held.
void kauditd_send_skb(struct sk_buff *skb)
{
	int err;
	int attempts = 0;

restart:
	// netlink_unicast() consumes one reference even when it fails. The extra one keeps the record
	// alive for a retry or for the hold queue, and is dropped after success.
	skb_get(skb);
	err = netlink_unicast(audit_sock, skb, audit_nlk_portid, 0);
	if (err < 0) {
		pr_err("audit: netlink_unicast sending to audit_pid=%d returned error: %d\n", audit_pid, err);
		if (audit_pid) {
			if (err == -ECONNREFUSED || err == -EPERM || ++attempts >= 5) {
				char s[32];
				snprintf(s, sizeof(s), "audit_pid=%d reset", audit_pid);
				audit_log_lost(s);
				// Clearing the pid sends the following records to the kernel log, until a daemon
				// registers again.
				audit_pid = 0;
				audit_sock = nullptr;
			} else {
				pr_warn("audit: re-scheduling(#%d) write to audit_pid=%d\n", attempts, audit_pid);
				/* Nothing wakes this pause: bounded. */
				schedule_timeout_interruptible(HZ / 50 + 1);
				goto restart;
			}
		}
		audit_hold_skb(skb);
	} else {
		consume_skb(skb);
	}
}

void flush_hold_queue(void)
{
	struct sk_buff *skb;

	// Held records exist only with audit_default set, and without a daemon there is nobody to send
	// them to.
	if (!audit_default || !audit_pid)
		return;
	while ((skb = skb_dequeue(&audit_skb_hold_queue))) {
		if (audit_pid)
			kauditd_send_skb(skb);
		else
			kfree_skb(skb);
	}
}

// The only consumer of audit_skb_queue. In each round held records go first because they are
// older, then one queued record; it sleeps when the queue is empty.
int kauditd_thread(void *)
{
	set_freezable();
	while (!kthread_should_stop()) {
		struct sk_buff *skb;

		flush_hold_queue();
		skb = skb_dequeue(&audit_skb_queue);
		if (skb) {
			// Wakes one exclusive waiter per record taken out, and only once the queue is back
			// within its limit, so sleepers do not all rush for a single free place.
			if (!audit_backlog_limit || skb_queue_len(&audit_skb_queue) <= audit_backlog_limit)
				wake_up(&audit_backlog_wait);
			// Decided per record: the daemon may have gone since this one was queued, and then it
			// goes to the log.
			if (audit_pid)
				kauditd_send_skb(skb);
			else
				audit_printk_skb(skb);
			continue;
		}
		wait_event_freezable(kauditd_wait, skb_queue_len(&audit_skb_queue) || kthread_should_stop());
	}
	return 0;
}

void kauditd_send_multicast_skb(struct sk_buff *skb, gfp_t gfp_mask)
{
	struct sock *sock = audit_get_sk(&init_net);

	// Looks for listeners first, so that without readers no copy is made.
	if (!sock || !netlink_has_listeners(sock, AUDIT_NLGRP_READLOG))
		return;
	/* A copy of its own: the daemon's copy gets a shorter length field. */
	struct sk_buff *copy = skb_copy(skb, gfp_mask);
	if (!copy)
		return;
	netlink_broadcast(sock, copy, 0, AUDIT_NLGRP_READLOG, gfp_mask);
}

} // namespace

// Finishes a record and releases the buffer, which the caller must not touch afterwards. A record
// over the rate limit is counted as lost and freed with its buffer; otherwise its skb goes to
// kauditd or to the log.
extern "C" void audit_log_end(struct audit_buffer *ab)
{
	if (!ab)
		return;
	if (!audit_rate_check()) {
		audit_log_lost("rate limit exceeded");
	} else {
		struct nlmsghdr *nlh = nlmsg_hdr(ab->skb);

		// The text was appended without touching the header, so the total length is filled in
		// here, in time for the hook and the multicast copy, which expect the standard length
		// including the header.
		nlh->nlmsg_len = ab->skb->len;
		if (audit_record_watch)
			audit_record_watch(nlh->nlmsg_type, (const char *)nlmsg_data(nlh), nlmsg_len(nlh));
		kauditd_send_multicast_skb(ab->skb, ab->gfp_mask);
		/* The daemon's protocol counts the payload only. */
		nlh->nlmsg_len -= NLMSG_HDRLEN;
		if (audit_pid) {
			skb_queue_tail(&audit_skb_queue, ab->skb);
			wake_up_interruptible(&kauditd_wait);
		} else {
			audit_printk_skb(ab->skb);
		}
		// The queue or the log path now owns the skb, and kauditd may already have freed it.
		ab->skb = nullptr;
	}
	audit_buffer_free(ab);
}
EXPORT_SYMBOL(audit_log_end);

extern "C" void audit_log(struct audit_context *ctx, gfp_t gfp_mask, int type, const char *fmt, ...)
{
	struct audit_buffer *ab = audit_log_start(ctx, gfp_mask, type);
	va_list args;

	if (ab) {
		va_start(args, fmt);
		audit_log_vformat(ab, fmt, args);
		va_end(args);
		audit_log_end(ab);
	}
}
EXPORT_SYMBOL(audit_log);

/* ---- replies ---- */

extern "C" struct sk_buff *audit_make_reply(u32 portid, int seq, int type, int done, int multi,
					    const void *payload, int size)
{
	struct sk_buff *skb;
	struct nlmsghdr *nlh;
	int flags = multi ? NLM_F_MULTI : 0;
	int t = done ? NLMSG_DONE : type;

	// May sleep, so replies cannot be built in atomic context. The payload is copied, which lets
	// callers pass stack data or free it right afterwards.
	skb = nlmsg_new((size_t)size, GFP_KERNEL);
	if (!skb)
		return nullptr;
	nlh = nlmsg_put(skb, portid, (u32)seq, t, size, flags);
	if (!nlh) {
		kfree_skb(skb);
		return nullptr;
	}
	if (size)
		memcpy(nlmsg_data(nlh), payload, (size_t)size);
	return skb;
}

namespace {

/* Sends once the command that queued the messages has released the mutex. */
int audit_send_reply_thread(void *arg)
{
	auto *reply = static_cast<struct audit_reply *>(arg);
	struct sock *sk = audit_get_sk(reply->net);
	struct sk_buff *skb;

	// Taken and released at once, purely to wait: audit_receive() holds this mutex until its batch
	// is handled, so the answers cannot block on a full receiver while configuration is locked.
	mutex_lock(&audit_cmd_mutex);
	mutex_unlock(&audit_cmd_mutex);
	while ((skb = skb_dequeue(&reply->queue))) {
		if (sk)
			netlink_unicast(sk, skb, reply->portid, 0);
		else
			kfree_skb(skb);
	}
	put_net(reply->net);
	kfree(reply);
	return 0;
}

// Moves the messages of a queue to a new thread that sends them. The queue is empty on return
// whether this succeeds or not, so the caller never has to clean it up.
int audit_start_sender(struct sk_buff_head *queue, struct net *net, u32 portid, const char *name)
{
	auto *reply = static_cast<struct audit_reply *>(kmalloc(sizeof(struct audit_reply), GFP_KERNEL));
	if (!reply) {
		skb_queue_purge(queue);
		return -ENOMEM;
	}
	reply->net = get_net(net);
	reply->portid = portid;
	skb_queue_head_init(&reply->queue);
	struct sk_buff *skb;
	while ((skb = skb_dequeue(queue)))
		skb_queue_tail(&reply->queue, skb);
	struct task_struct *tsk = kthread_run(audit_send_reply_thread, reply, "%s", name);
	if (IS_ERR(tsk)) {
		skb_queue_purge(&reply->queue);
		put_net(reply->net);
		kfree(reply);
		return (int)PTR_ERR(tsk);
	}
	return 0;
}

/*
 * The namespace a request came from is that of the socket it was sent on:
 * the sender may have moved to another namespace since it opened it.
 */
struct net *audit_request_net(struct sk_buff *request_skb)
{
	return sock_net(NETLINK_CB(request_skb).sk);
}

// Answers a request with one message. Nothing is reported if memory or the thread cannot be had;
// the requester then simply gets no reply.
void audit_send_reply(struct sk_buff *request_skb, int seq, int type, int done, int multi, const void *payload,
		      int size)
{
	u32 portid = NETLINK_CB(request_skb).portid;
	struct sk_buff_head queue;
	struct sk_buff *skb = audit_make_reply(portid, seq, type, done, multi, payload, size);

	if (!skb)
		return;
	skb_queue_head_init(&queue);
	skb_queue_tail(&queue, skb);
	audit_start_sender(&queue, audit_request_net(request_skb), portid, "audit_send_reply");
}

} // namespace

extern "C" int audit_send_list_queue(struct sk_buff_head *queue, struct sk_buff *request_skb)
{
	return audit_start_sender(queue, audit_request_net(request_skb), NETLINK_CB(request_skb).portid,
				  "audit_send_list");
}

/* ---- control messages ---- */

extern "C" bool is_audit_feature_set(int which)
{
	return af.features & (1U << which);
}

namespace {

// Decides whether the sender may issue this message type, before anything is acted on. Control
// messages need the initial pid namespace and CAP_AUDIT_CONTROL, whereas user records need only
// CAP_AUDIT_WRITE, so that services can log from a container's pid namespace.
int audit_netlink_ok(struct sk_buff *skb, u16 msg_type)
{
	if (current_user_ns() != &init_user_ns)
		return -ECONNREFUSED;

	switch (msg_type) {
	// The old rule format is recognised but no longer served, which gives it a different error
	// from an unknown type.
	case AUDIT_LIST:
	case AUDIT_ADD:
	case AUDIT_DEL:
		return -EOPNOTSUPP;
	case AUDIT_GET:
	case AUDIT_SET:
	case AUDIT_GET_FEATURE:
	case AUDIT_SET_FEATURE:
	case AUDIT_LIST_RULES:
	case AUDIT_ADD_RULE:
	case AUDIT_DEL_RULE:
	case AUDIT_SIGNAL_INFO:
	case AUDIT_TTY_GET:
	case AUDIT_TTY_SET:
	case AUDIT_TRIM:
	case AUDIT_MAKE_EQUIV:
		if (task_active_pid_ns(current) != &init_pid_ns)
			return -EPERM;
		if (!netlink_capable(skb, CAP_AUDIT_CONTROL))
			return -EPERM;
		return 0;
	case AUDIT_USER:
	case AUDIT_FIRST_USER_MSG ... AUDIT_LAST_USER_MSG:
	case AUDIT_FIRST_USER_MSG2 ... AUDIT_LAST_USER_MSG2:
		if (!netlink_capable(skb, CAP_AUDIT_WRITE))
			return -EPERM;
		return 0;
	default:
		return -EINVAL;
	}
}

/* The config-change record; the subject-context error, which refuses the change. */
int audit_log_config_change(const char *function_name, u32 new_v, u32 old, int allow_changes)
{
	struct audit_buffer *ab = audit_log_start(nullptr, GFP_KERNEL, AUDIT_CONFIG_CHANGE);
	int rc;

	if (unlikely(!ab))
		return 0;
	audit_log_format(ab, "%s=%u old=%u", function_name, new_v, old);
	audit_log_session_info(ab);
	rc = audit_log_task_context(ab);
	if (rc)
		allow_changes = 0;
	audit_log_format(ab, " res=%d", allow_changes);
	audit_log_end(ab);
	return rc;
}

// Common path for the numeric settings. The attempt is recorded before the value changes, and also
// when it is refused because the configuration is locked. If the subject's context cannot be
// obtained, the change is refused with that error; a plain refusal gives -EPERM.
int audit_do_config_change(const char *function_name, u32 *to_change, u32 new_v)
{
	int allow_changes = audit_enabled != AUDIT_LOCKED;
	int rc = 0;

	if (audit_enabled != AUDIT_OFF) {
		rc = audit_log_config_change(function_name, new_v, *to_change, allow_changes);
		if (rc)
			allow_changes = 0;
	}
	if (allow_changes == 1)
		*to_change = new_v;
	else if (rc == 0)
		rc = -EPERM;
	return rc;
}

int audit_set_enabled(u32 state)
{
	if (state > AUDIT_LOCKED)
		return -EINVAL;
	int rc = audit_do_config_change("audit_enabled", &audit_enabled, state);
	if (!rc && state)
		audit_ever_enabled = 1;
	return rc;
}

// Probes the registered daemon by sending it the id of the one that wants to take over. The result
// matters more than the message: -ECONNREFUSED shows that nobody listens on the port any more.
int audit_replace(pid_t pid)
{
	struct sk_buff *skb = audit_make_reply(0, 0, AUDIT_REPLACE, 0, 0, &pid, sizeof(pid));

	if (!skb)
		return -ENOMEM;
	return netlink_unicast(audit_sock, skb, audit_nlk_portid, 0);
}

// Applies the fields selected by the mask, in a fixed order, and stops at the first error; fields
// already applied stay changed. Enabling comes first, so a request that locks the configuration
// and sets a rate limit gets the lock and then -EPERM for the limit.
int audit_set_status(struct sk_buff *skb, const struct audit_status *s, int payload_len)
{
	int err;

	if (s->mask & AUDIT_STATUS_ENABLED) {
		err = audit_set_enabled(s->enabled);
		if (err < 0)
			return err;
	}
	if (s->mask & AUDIT_STATUS_FAILURE) {
		if (s->failure > AUDIT_FAIL_PANIC)
			return -EINVAL;
		err = audit_do_config_change("audit_failure", &audit_failure, s->failure);
		if (err < 0)
			return err;
	}
	if (s->mask & AUDIT_STATUS_PID) {
		int new_pid = (int)s->pid;
		pid_t requesting_pid = task_tgid_nr(current);

		// Zero unregisters the daemon, which only the daemon itself may do.
		if (!new_pid && requesting_pid != audit_pid) {
			audit_log_config_change("audit_pid", (u32)new_pid, (u32)audit_pid, 0);
			return -EACCES;
		}
		// A living daemon is not displaced: any result but -ECONNREFUSED, including a delivered
		// probe, keeps the old registration. A daemon that died without unregistering can be
		// replaced this way.
		if (audit_pid && new_pid && audit_replace(requesting_pid) != -ECONNREFUSED) {
			audit_log_config_change("audit_pid", (u32)new_pid, (u32)audit_pid, 0);
			return -EEXIST;
		}
		if (audit_enabled != AUDIT_OFF)
			audit_log_config_change("audit_pid", (u32)new_pid, (u32)audit_pid, 1);
		audit_pid = new_pid;
		audit_nlk_portid = NETLINK_CB(skb).portid;
		audit_sock = audit_get_sk(sock_net(NETLINK_CB(skb).sk));
		if (audit_pid)
			wake_up_interruptible(&kauditd_wait);
	}
	if (s->mask & AUDIT_STATUS_RATE_LIMIT) {
		err = audit_do_config_change("audit_rate_limit", &audit_rate_limit, s->rate_limit);
		if (err < 0)
			return err;
	}
	if (s->mask & AUDIT_STATUS_BACKLOG_LIMIT) {
		err = audit_do_config_change("audit_backlog_limit", &audit_backlog_limit, s->backlog_limit);
		if (err < 0)
			return err;
	}
	if (s->mask & AUDIT_STATUS_BACKLOG_WAIT_TIME) {
		// A shorter, older structure was padded with zeros, and without this test the padding
		// would look like a request for a wait time of zero.
		if (payload_len < (int)sizeof(struct audit_status))
			return -EINVAL;
		if (s->backlog_wait_time > 10 * AUDIT_BACKLOG_WAIT_TIME)
			return -EINVAL;
		err = audit_do_config_change("audit_backlog_wait_time", &audit_backlog_wait_time_master,
					     s->backlog_wait_time);
		if (err < 0)
			return err;
	}
	return 0;
}

void audit_log_feature_change(int which, u32 old_feature, u32 new_feature, u32 old_lock, u32 new_lock, int res)
{
	struct audit_buffer *ab;

	if (audit_enabled == AUDIT_OFF)
		return;
	ab = audit_log_start(nullptr, GFP_KERNEL, AUDIT_FEATURE_CHANGE);
	if (!ab)
		return;
	audit_log_task_info(ab, current);
	audit_log_format(ab, " feature=%s old=%u new=%u old_lock=%u new_lock=%u res=%d",
			 audit_feature_names[which], !!old_feature, !!new_feature, !!old_lock, !!new_lock, res);
	audit_log_end(ab);
}

/* One feature's bit before and after a request, and its lock before and after. */
struct feature_change {
	u32 old_feature, new_feature, old_lock, new_lock;
};

feature_change audit_feature_change_of(const struct audit_features *uaf, u32 feature)
{
	// The new lock is the old one joined with the requested one, so a request can add a lock but
	// not remove it. With bit 2 set in both features and lock, asking for it to be cleared gives
	// old 2 and new 0, which audit_set_feature() refuses.
	return { af.features & feature, uaf->features & feature, af.lock & feature, (uaf->lock | af.lock) & feature };
}

int audit_set_feature(const struct audit_features *uaf)
{
	/* Locked features may not change: nothing changes then. */
	for (int i = 0; i <= AUDIT_LAST_FEATURE; i++) {
		if (!((1U << i) & uaf->mask))
			continue;
		feature_change c = audit_feature_change_of(uaf, 1U << i);
		if (c.old_lock && c.new_feature != c.old_feature) {
			audit_log_feature_change(i, c.old_feature, c.new_feature, c.old_lock, c.new_lock, 0);
			return -EPERM;
		}
	}
	// Changes begin only after the whole request has passed the lock check, so a refused request
	// leaves no feature half applied.
	for (int i = 0; i <= AUDIT_LAST_FEATURE; i++) {
		u32 feature = 1U << i;
		if (!(feature & uaf->mask))
			continue;
		feature_change c = audit_feature_change_of(uaf, feature);
		if (c.new_feature != c.old_feature)
			audit_log_feature_change(i, c.old_feature, c.new_feature, c.old_lock, c.new_lock, 1);
		if (c.new_feature)
			af.features |= feature;
		else
			af.features &= ~feature;
		af.lock |= c.new_lock;
	}
	return 0;
}

int audit_start_kauditd(void)
{
	// The thread is started by the first permitted control message rather than at boot, and a
	// failed start is tried again with the next one. Callers hold audit_cmd_mutex, so two threads
	// cannot be started.
	if (kauditd_task)
		return 0;
	struct task_struct *t = kthread_run(kauditd_thread, nullptr, "kauditd");
	if (IS_ERR(t))
		return (int)PTR_ERR(t);
	kauditd_task = t;
	return 0;
}

} // namespace

extern "C" void audit_log_common_recv_msg(struct audit_buffer **abp, u16 msg_type)
{
	pid_t pid = task_tgid_nr(current);
	uid_t uid = from_kuid(&init_user_ns, current_uid());

	// While auditing is off, messages are dropped except AUDIT_USER_AVC. The null stored here is
	// accepted by the functions that append to and end a record.
	if (!audit_enabled && msg_type != AUDIT_USER_AVC) {
		*abp = nullptr;
		return;
	}
	*abp = audit_log_start(nullptr, GFP_KERNEL, msg_type);
	if (unlikely(!*abp))
		return;
	audit_log_format(*abp, "pid=%d uid=%u", pid, uid);
	audit_log_session_info(*abp);
	audit_log_task_context(*abp);
}

namespace {

// Turns a user message into a record. Called with audit_cmd_mutex held and returns with it held,
// but releases it in between. A message dropped by the filter, or while auditing is off, counts as
// success.
int audit_user_msg(struct sk_buff *skb, struct nlmsghdr *nlh, u16 msg_type)
{
	struct audit_buffer *ab;
	char *data = (char *)nlmsg_data(nlh);
	int data_len = nlmsg_len(nlh);
	int err = 0;

	if (!audit_enabled && msg_type != AUDIT_USER_AVC)
		return 0;
	if (!audit_filter(msg_type, AUDIT_FILTER_USER))
		return 0;
	if (msg_type == AUDIT_USER_TTY) {
		err = tty_audit_push();
		if (err)
			return err;
	}
	// audit_log_start() may sleep until the queue drains. Holding the mutex meanwhile would block
	// every other command, including those of the daemon that is to drain it.
	mutex_unlock(&audit_cmd_mutex);
	audit_log_common_recv_msg(&ab, msg_type);
	if (ab) {
		if (msg_type != AUDIT_USER_TTY) {
			int n = 0;
			// Stops at the first zero byte, at the end of the payload or at the length cap, so a
			// message without a terminator is not read past its end.
			while (n < data_len && n < MAX_AUDIT_MESSAGE_LENGTH && data[n])
				n++;
			audit_log_format(ab, " msg='%.*s'", n, data);
		} else {
			audit_log_format(ab, " data=");
			// One trailing zero is dropped; left in, it would count as a control byte and force
			// otherwise plain text into hex.
			if (data_len > 0 && data[data_len - 1] == '\0')
				data_len--;
			audit_log_n_untrustedstring(ab, data, (size_t)data_len);
		}
		nlmsg_hdr(ab->skb)->nlmsg_pid = NETLINK_CB(skb).portid;
		audit_log_end(ab);
	}
	mutex_lock(&audit_cmd_mutex);
	return 0;
}

// Checks and carries out one command. A negative result goes back to the sender as an error; data
// is answered separately through audit_send_reply().
int audit_receive_msg(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	u16 msg_type = nlh->nlmsg_type;
	int seq = (int)nlh->nlmsg_seq;
	void *data = nlmsg_data(nlh);
	int data_len = nlmsg_len(nlh);
	int err;

	err = audit_netlink_ok(skb, msg_type);
	if (err)
		return err;
	err = audit_start_kauditd();
	if (err)
		return err;

	switch (msg_type) {
	case AUDIT_GET: {
		struct audit_status s;
		memset(&s, 0, sizeof(s));
		s.enabled = audit_enabled;
		s.failure = audit_failure;
		s.pid = (u32)audit_pid;
		s.rate_limit = audit_rate_limit;
		s.backlog_limit = audit_backlog_limit;
		s.lost = (u32)atomic_read(&audit_lost);
		s.backlog = skb_queue_len(&audit_skb_queue);
		s.feature_bitmap = AUDIT_FEATURE_BITMAP_ALL;
		s.backlog_wait_time = audit_backlog_wait_time_master;
		audit_send_reply(skb, seq, AUDIT_GET, 0, 0, &s, sizeof(s));
		return 0;
	}
	case AUDIT_SET: {
		struct audit_status s;
		memset(&s, 0, sizeof(s));
		// Copies at most what was sent, so fields missing from a shorter structure read as zero.
		// The real length is passed on for the one field where missing and zero must differ.
		memcpy(&s, data, min(sizeof(s), (size_t)max(data_len, 0)));
		return audit_set_status(skb, &s, data_len);
	}
	case AUDIT_GET_FEATURE:
		audit_send_reply(skb, seq, AUDIT_GET_FEATURE, 0, 0, &af, sizeof(af));
		return 0;
	case AUDIT_SET_FEATURE: {
		/* A short request reads as zeros past its end. */
		struct audit_features uaf;
		memset(&uaf, 0, sizeof(uaf));
		memcpy(&uaf, data, min(sizeof(uaf), (size_t)max(data_len, 0)));
		return audit_set_feature(&uaf);
	}
	case AUDIT_USER:
	case AUDIT_FIRST_USER_MSG ... AUDIT_LAST_USER_MSG:
	case AUDIT_FIRST_USER_MSG2 ... AUDIT_LAST_USER_MSG2:
		return audit_user_msg(skb, nlh, msg_type);
	case AUDIT_ADD_RULE:
	case AUDIT_DEL_RULE:
		if (data_len < (int)sizeof(struct audit_rule_data))
			return -EINVAL;
		// A locked configuration refuses rule changes too, but the attempt leaves a record.
		if (audit_enabled == AUDIT_LOCKED) {
			struct audit_buffer *ab;
			audit_log_common_recv_msg(&ab, AUDIT_CONFIG_CHANGE);
			audit_log_format(ab, " audit_enabled=%d res=0", audit_enabled);
			audit_log_end(ab);
			return -EPERM;
		}
		return audit_rule_change(msg_type, NETLINK_CB(skb).portid, seq, data, (size_t)data_len);
	case AUDIT_LIST_RULES:
		return audit_list_rules_send(skb, seq);
	case AUDIT_TRIM: {
		struct audit_buffer *ab;
		audit_trim_trees();
		audit_log_common_recv_msg(&ab, AUDIT_CONFIG_CHANGE);
		audit_log_format(ab, " op=trim res=1");
		audit_log_end(ab);
		return 0;
	}
	case AUDIT_MAKE_EQUIV: {
		struct audit_buffer *ab;
		void *bufp = data;
		size_t remain;
		u32 sizes[2];

		// The payload is two 32-bit lengths followed by the two strings, without terminators to
		// rely on; remain tracks how much of the payload is still unread.
		if (data_len < (int)sizeof(sizes))
			return -EINVAL;
		memcpy(sizes, data, sizeof(sizes));
		bufp = static_cast<char *>(bufp) + sizeof(sizes);
		remain = (size_t)data_len - sizeof(sizes);
		char *old = audit_unpack_string(&bufp, &remain, sizes[0]);
		if (IS_ERR(old))
			return (int)PTR_ERR(old);
		char *new_ = audit_unpack_string(&bufp, &remain, sizes[1]);
		if (IS_ERR(new_)) {
			kfree(old);
			return (int)PTR_ERR(new_);
		}
		int err = audit_tag_tree(old, new_);
		audit_log_common_recv_msg(&ab, AUDIT_CONFIG_CHANGE);
		if (ab) {
			audit_log_format(ab, " op=make_equiv old=");
			audit_log_untrustedstring(ab, old);
			audit_log_format(ab, " new=");
			audit_log_untrustedstring(ab, new_);
			audit_log_format(ab, " res=%d", !err);
			audit_log_end(ab);
		}
		kfree(old);
		kfree(new_);
		return err;
	}
	case AUDIT_SIGNAL_INFO: {
		char *ctx = nullptr;
		u32 len = 0;
		// With no id recorded, ctx stays null and len zero, and the reply holds the fixed part
		// only.
		if (audit_sig_sid) {
			int err = security_secid_to_secctx(audit_sig_sid, &ctx, &len);
			if (err)
				return err;
		}
		auto *sig_data = static_cast<struct audit_sig_info *>(kmalloc(sizeof(struct audit_sig_info) + len, GFP_KERNEL));
		if (!sig_data) {
			if (ctx)
				security_release_secctx(ctx, len);
			return -ENOMEM;
		}
		sig_data->uid = from_kuid(&init_user_ns, audit_sig_uid);
		sig_data->pid = (u32)audit_sig_pid;
		if (ctx) {
			memcpy(sig_data->ctx, ctx, len);
			security_release_secctx(ctx, len);
		}
		audit_send_reply(skb, seq, AUDIT_SIGNAL_INFO, 0, 0, sig_data, (int)(sizeof(*sig_data) + len));
		// Can be freed at once, as the reply holds its own copy.
		kfree(sig_data);
		return 0;
	}
	case AUDIT_TTY_GET: {
		struct audit_tty_status s;
		unsigned int t = READ_ONCE(current->signal->audit_tty);
		s.enabled = t & AUDIT_TTY_ENABLE;
		s.log_passwd = !!(t & AUDIT_TTY_LOG_PASSWD);
		audit_send_reply(skb, seq, AUDIT_TTY_GET, 0, 0, &s, sizeof(s));
		return 0;
	}
	case AUDIT_TTY_SET: {
		struct audit_tty_status s, old;
		struct audit_buffer *ab;
		unsigned int t;
		memset(&s, 0, sizeof(s));
		memcpy(&s, data, min(sizeof(s), (size_t)max(data_len, 0)));
		// Bad values change nothing, but the attempt is still recorded, with the current settings
		// as the old ones and res=0.
		if (s.enabled > 1 || s.log_passwd > 1) {
			err = -EINVAL;
			t = READ_ONCE(current->signal->audit_tty);
		} else {
			// Negating 1 gives all ones, so the mask leaves the password bit; negating 0 leaves
			// nothing. The exchange on the next line returns the old flags and stores the new ones
			// in one step, so the record shows exactly what was replaced.
			t = s.enabled | (-s.log_passwd & AUDIT_TTY_LOG_PASSWD);
			t = __atomic_exchange_n(&current->signal->audit_tty, t, __ATOMIC_SEQ_CST);
		}
		old.enabled = t & AUDIT_TTY_ENABLE;
		old.log_passwd = !!(t & AUDIT_TTY_LOG_PASSWD);
		audit_log_common_recv_msg(&ab, AUDIT_CONFIG_CHANGE);
		audit_log_format(ab,
				 " op=tty_set old-enabled=%d new-enabled=%d old-log_passwd=%d new-log_passwd=%d "
				 "res=%d",
				 old.enabled, s.enabled, old.log_passwd, s.log_passwd, !err);
		audit_log_end(ab);
		return err;
	}
	default:
		return -EINVAL;
	}
}

// Input callback of the audit sockets. One buffer may hold several messages, which are handled in
// order under the mutex; a failed one is answered and does not stop the rest, while a malformed
// length ends the batch.
void audit_receive(struct sk_buff *skb)
{
	MutexGuard guard(audit_cmd_mutex);
	unsigned char *data = skb->data;
	int len = (int)skb->len;

	while (len >= NLMSG_HDRLEN) {
		auto *nlh = reinterpret_cast<struct nlmsghdr *>(data);
		/* Compared unsigned: a length above 2 GiB is not a negative one that fits. */
		if (nlh->nlmsg_len < NLMSG_HDRLEN || nlh->nlmsg_len > (u32)len)
			return;
		int err = audit_receive_msg(skb, nlh);
		if (err > 0)
			err = 0;
		// Errors are reported without being asked for, success only when the sender set NLM_F_ACK.
		if (err || (nlh->nlmsg_flags & NLM_F_ACK))
			netlink_ack(skb, nlh, err);
		// Messages start at multiples of four: one of 17 bytes moves the position by 20. The last
		// one may lack its padding, so the step is cut to what is left, and len cannot turn
		// negative.
		int rlen = (int)NLMSG_ALIGN(nlh->nlmsg_len);
		if (rlen > len)
			rlen = len;
		data += rlen;
		len -= rlen;
	}
}

// Joining the read-log group needs CAP_AUDIT_READ, because its members receive a copy of the
// records without being the registered daemon.
int audit_bind(struct net *, int)
{
	if (!capable(CAP_AUDIT_READ))
		return -EPERM;
	return 0;
}

int audit_net_init(struct net *net)
{
	struct netlink_kernel_cfg cfg = {
		.groups = AUDIT_NLGRP_READLOG,
		.flags = NL_CFG_USER_RECV,
		.input = audit_receive,
		.cb_mutex = nullptr,
		.bind = audit_bind,
		.unbind = nullptr,
		.compare = nullptr,
	};
	auto *aunet = static_cast<struct audit_net *>(net_generic(net, audit_net_id));

	aunet->nlsk = netlink_kernel_create(net, NETLINK_AUDIT, &cfg);
	if (!aunet->nlsk) {
		audit_panic("cannot initialize netlink socket in namespace");
		return -ENOMEM;
	}
	// Sends from this socket wait for a slow receiver for as long as it takes instead of timing
	// out, so records are not dropped because the daemon is briefly busy.
	aunet->nlsk->sk_sndtimeo = MAX_SCHEDULE_TIMEOUT;
	return 0;
}

void audit_net_exit(struct net *net)
{
	auto *aunet = static_cast<struct audit_net *>(net_generic(net, audit_net_id));
	struct sock *sock = aunet->nlsk;

	// If the daemon was registered through this namespace's socket, it is unregistered first, so
	// that kauditd does not send through a socket about to be released.
	if (sock == audit_sock) {
		audit_pid = 0;
		audit_sock = nullptr;
	}
	aunet->nlsk = nullptr;
	netlink_kernel_release(sock);
}

constinit struct pernet_operations audit_net_ops = {
	.list = {},
	.init = audit_net_init,
	.exit = audit_net_exit,
	.exit_batch = nullptr,
	.id = &audit_net_id,
	.size = sizeof(struct audit_net),
};

// Sets up the shared state at boot. The queues and the hash are ready before audit_initialized
// becomes 1, as from then on records can arrive; the first one announces the start.
int __init audit_init(void)
{
	if (audit_initialized == -1)
		return 0;
	pr_info("audit: initializing netlink subsys (%s)\n", audit_default ? "enabled" : "disabled");
	for (auto &h : audit_inode_hash)
		INIT_LIST_HEAD(&h);
	skb_queue_head_init(&audit_skb_queue);
	skb_queue_head_init(&audit_skb_hold_queue);
	register_pernet_subsys(&audit_net_ops);
	audit_initialized = 1;
	audit_log(nullptr, GFP_KERNEL, AUDIT_KERNEL, "initialized");
	return 0;
}

// Parses "audit=". A value that is not a number counts as 0. Zero also stops audit_init() from
// setting anything up, so auditing cannot be enabled later without a reboot.
int __init audit_enable(char *str)
{
	long val;

	if (kstrtol(str, 0, &val))
		val = 0;
	audit_default = val ? 1 : 0;
	audit_enabled = audit_default;
	audit_ever_enabled = audit_default;
	if (!audit_default)
		audit_initialized = -1;
	pr_info("audit: %s\n", audit_default ? "enabled (after initialization)" : "disabled (until reboot)");
	return 1;
}

int __init audit_backlog_limit_set(char *str)
{
	u32 limit;

	pr_info("audit: audit_backlog_limit: ");
	// An unreadable value leaves the limit as it was. The return value of 1 marks the parameter as
	// handled in either case.
	if (kstrtouint(str, 0, &limit)) {
		pr_cont("using default of %u, unable to parse %s\n", audit_backlog_limit, str);
		return 1;
	}
	audit_backlog_limit = limit;
	pr_cont("%d\n", limit);
	return 1;
}

} // namespace

__setup("audit=", audit_enable);
__setup("audit_backlog_limit=", audit_backlog_limit_set);
__initcall(audit_init);
