/*
 * The 32-bit conversions and entries in the running kernel: records are
 * laid out by hand in the 32-bit form, converted, and compared field by
 * field; the x32 path is taken by marking the saved system-call number.
 */
#include <varno/ktest.h>
#include <varno/compat.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/sched/task.h>
#include <varno/process_calls.h>
#include <varno/cpumask.h>
#include <varno/delay.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <asm/ptrace.h>
#include <asm/thread_struct.h>
#include <uapi/varno/sysinfo.h>
#include <uapi/varno/wait.h>
#include "ktest_child.h"
#include "ktest_user_page.h"

namespace {

using ktest_child::KernelAccess;
using ktest_child::run_in_child;
using ktest_user::UserPage;

/* Marks the current system call as an x32 one for the life of the object. */
class X32Call {
public:
	// The old number is saved before it is overwritten, since the destructor puts it back. The
	// mark sits in the running task's saved registers, so each conversion called while the object
	// lives sees it.
	X32Call() : saved_(current_pt_regs()->orig_ax) { current_pt_regs()->orig_ax = __X32_SYSCALL_BIT | 228; }
	~X32Call() { current_pt_regs()->orig_ax = saved_; }
	// A copy would write the saved number back a second time, possibly while another object still
	// relies on its mark.
	X32Call(const X32Call &) = delete;
	X32Call &operator=(const X32Call &) = delete;

private:
	unsigned long saved_;
};

// Copies the four bytes out, so the offset need not suit the buffer's declared type. The result is
// signed: -3 compares directly, while fill patterns such as 0xcdcdcdcd need a cast to u32 at the
// caller.
s32 word_at(const void *p, size_t off)
{
	s32 v;
	memcpy(&v, static_cast<const u8 *>(p) + off, 4);
	return v;
}

// Each row goes out in the 32-bit form, is read raw, and is read back. The same row is then
// repeated as an x32 call, where nothing may be narrowed.
void timespec_and_timeval_round_trip(struct ktest *t)
{
	static const struct {
		long sec, frac;
		s32 sec32, frac32;
	} cases[] = {
		{ 0, 0, 0, 0 },
		{ -5, 999999999, -5, 999999999 },
		{ 0x7fffffff, 1, 0x7fffffff, 1 },
		{ 0x100000002L, -1, 2, -1 }, /* narrowing keeps the low 32 bits */
		{ -0x80000000L, 500, (s32)0x80000000, 500 },
	};
	u8 buf[16];

	// The records lie on the kernel stack but are passed where a caller's pointer is expected, so
	// this object has to live through all the conversions below.
	KernelAccess ka;
	for (const auto &c : cases) {
		struct timespec ts = { c.sec, c.frac }, back{};
		// The fill makes stray writes visible: the 32-bit record is 8 bytes, so buf[8] must still
		// be 0xee after the put.
		memset(buf, 0xee, sizeof(buf));
		KTEST_CASE_EQ(t, "put ts", compat_put_timespec(&ts, buf), 0);
		KTEST_CASE_EQ(t, "ts sec", word_at(buf, 0), c.sec32);
		KTEST_CASE_EQ(t, "ts nsec", word_at(buf, 4), c.frac32);
		KTEST_CASE_EQ(t, "ts 8 bytes", buf[8], 0xee);
		KTEST_CASE_EQ(t, "get ts", compat_get_timespec(&back, buf), 0);
		// Compared with the narrowed value, not with c.sec: 0x100000002 went out as 2, and its
		// upper half cannot come back.
		KTEST_CASE_EQ(t, "ts sec back", back.tv_sec, c.sec32);
		KTEST_CASE_EQ(t, "ts nsec back", back.tv_nsec, c.frac32);

		struct timeval tv = { c.sec, c.frac }, tvb{};
		KTEST_CASE_EQ(t, "put tv", compat_put_timeval(&tv, buf), 0);
		KTEST_CASE_EQ(t, "tv usec", word_at(buf, 4), c.frac32);
		KTEST_CASE_EQ(t, "get tv", compat_get_timeval(&tvb, buf), 0);
		KTEST_CASE_EQ(t, "tv sec back", tvb.tv_sec, c.sec32);

		/* An x32 caller uses the 64-bit records whole. */
		X32Call x32;
		// The mark lasts to the end of this iteration. It has to come after the 32-bit checks, and
		// the next row starts unmarked again.
		struct timespec wide{};
		KTEST_CASE_EQ(t, "x32 put", compat_put_timespec(&ts, buf), 0);
		KTEST_CASE_EQ(t, "x32 layout", memcmp(buf, &ts, 16), 0);
		KTEST_CASE_EQ(t, "x32 get", compat_get_timespec(&wide, buf), 0);
		// Here the full value must survive: 0x100000002 stays 0x100000002 instead of becoming 2.
		KTEST_CASE_EQ(t, "x32 sec", wide.tv_sec, c.sec);
	}

	struct itimerspec its = { { 1, 2 }, { -3, 4 } }, itb{};
	u8 b16[16];
	KTEST_EXPECT_EQ(t, put_compat_itimerspec(reinterpret_cast<struct compat_itimerspec *>(b16), &its), 0);
	// The interval comes first and takes 8 bytes, so the value's seconds start at byte 8.
	KTEST_EXPECT_EQ(t, word_at(b16, 8), -3);
	KTEST_EXPECT_EQ(t, get_compat_itimerspec(&itb, reinterpret_cast<struct compat_itimerspec *>(b16)), 0);
	KTEST_EXPECT_EQ(t, itb.it_interval.tv_nsec, 2);
	KTEST_EXPECT_EQ(t, itb.it_value.tv_sec, -3);
}

// Places each record so that only its first 4 bytes lie below the address limit. A conversion that
// checks less than the whole record would wrongly succeed here.
void conversions_fault_at_the_range_end(struct ktest *t)
{
	UserPage up;
	KTEST_ASSERT(t, up.ok());
	up.limit_at_end();
	struct timespec ts = { 1, 1 };
	struct timeval tv = { 1, 1 };
	struct timex tx = {};
	struct rusage ru = {};
	unsigned long mask[2] = {};
	void *short4 = up.end() - 4;

	KTEST_EXPECT_EQ(t, compat_put_timespec(&ts, short4), -EFAULT);
	KTEST_EXPECT_EQ(t, compat_get_timespec(&ts, short4), -EFAULT);
	KTEST_EXPECT_EQ(t, compat_put_timeval(&tv, short4), -EFAULT);
	KTEST_EXPECT_EQ(t, compat_get_timex(&tx, static_cast<struct compat_timex *>(short4)), -EFAULT);
	KTEST_EXPECT_EQ(t, compat_put_timex(static_cast<struct compat_timex *>(short4), &tx), -EFAULT);
	KTEST_EXPECT_EQ(t, put_compat_rusage(&ru, static_cast<struct compat_rusage *>(short4)), -EFAULT);
	KTEST_EXPECT_EQ(t, compat_get_bitmap(mask, static_cast<compat_ulong_t *>(short4), 64), -EFAULT);
	// 32 bits are exactly the one word left before the limit, so this succeeds and shows that the
	// failure above comes from the length, not from the address. In the next call 33 bits round up
	// to two words and fault again.
	KTEST_EXPECT_EQ(t, compat_get_bitmap(mask, static_cast<compat_ulong_t *>(short4), 32), 0);
	KTEST_EXPECT_EQ(t, compat_put_bitmap(static_cast<compat_ulong_t *>(short4), mask, 33), -EFAULT);
}

// Reads a 32-bit record into a prefilled native one, then writes that native record over a
// prefilled 32-bit one. The fills tell a field that was set from one that was merely left alone.
void timex_fields(struct ktest *t)
{
	struct compat_timex c;
	memset(&c, 0, sizeof(c));
	c.modes = 0x8001;
	c.offset = -3;
	c.freq = 70000;
	c.status = 0x40;
	c.time.tv_sec = -1;
	c.time.tv_usec = 999;
	c.shift = 4;
	c.stbcnt = -9;
	// Deliberately not zero: the check for 0 in k.tai below would otherwise prove nothing.
	c.tai = 37;
	struct timex k;
	memset(&k, 0x5a, sizeof(k));

	KernelAccess ka;
	KTEST_EXPECT_EQ(t, compat_get_timex(&k, &c), 0);
	KTEST_EXPECT_EQ(t, k.modes, 0x8001);
	KTEST_EXPECT_EQ(t, k.offset, -3);
	KTEST_EXPECT_EQ(t, k.freq, 70000);
	KTEST_EXPECT_EQ(t, k.status, 0x40);
	KTEST_EXPECT_EQ(t, k.time.tv_sec, -1);
	KTEST_EXPECT_EQ(t, k.time.tv_usec, 999);
	KTEST_EXPECT_EQ(t, k.shift, 4);
	KTEST_EXPECT_EQ(t, k.stbcnt, -9);
	/* tai is never read: the record was zeroed first. */
	KTEST_EXPECT_EQ(t, k.tai, 0);
	KTEST_EXPECT_EQ(t, k._reserved[0], 0);

	// The other fields still hold what the read produced, which is why offset -3 and seconds -1
	// are expected again after the write.
	k.tai = 36;
	k.jitter = -77;
	memset(&c, 0xab, sizeof(c));
	KTEST_EXPECT_EQ(t, compat_put_timex(&c, &k), 0);
	KTEST_EXPECT_EQ(t, c.tai, 36);
	KTEST_EXPECT_EQ(t, c.jitter, -77);
	KTEST_EXPECT_EQ(t, c.offset, -3);
	// Byte 36 is time.tv_sec, behind nine 32-bit words. Reading it raw checks the layout without
	// relying on the struct's declaration.
	KTEST_EXPECT_EQ(t, word_at(&c, 36), -1);
	/* The reserved words keep what was there. */
	KTEST_EXPECT_EQ(t, (u32)c._reserved[0], 0xabababab);
	KTEST_EXPECT_EQ(t, (u32)c._reserved[10], 0xabababab);
}

void rusage_layout(struct ktest *t)
{
	struct rusage r;
	// Treats the 14 counters from ru_maxrss onward as one array, which relies on their being
	// consecutive longs. They get the values 100 to 113, so a swapped or skipped counter shows up.
	long *f = &r.ru_maxrss;
	r.ru_utime = { 3, 4 };
	r.ru_stime = { 0x100000005L, 6 };
	for (int i = 0; i < 14; i++)
		f[i] = 100 + i;
	// The 32-bit record is 72 bytes: two 8-byte times and 14 counters of 4 bytes. The last 4 bytes
	// are a guard that must keep its fill.
	u8 out[76];
	memset(out, 0xcd, sizeof(out));

	KernelAccess ka;
	KTEST_EXPECT_EQ(t, put_compat_rusage(&r, reinterpret_cast<struct compat_rusage *>(out)), 0);
	KTEST_EXPECT_EQ(t, word_at(out, 0), 3);
	KTEST_EXPECT_EQ(t, word_at(out, 4), 4);
	// The system time was set to 0x100000005 seconds; only the low 32 bits fit, leaving 5.
	KTEST_EXPECT_EQ(t, word_at(out, 8), 5);
	KTEST_EXPECT_EQ(t, word_at(out, 12), 6);
	for (int i = 0; i < 14; i++)
		KTEST_CASE_EQ(t, "counter", word_at(out, 16 + 4 * (size_t)i), 100 + i);
	KTEST_EXPECT_EQ(t, (u32)word_at(out, 72), 0xcdcdcdcd);
}

void bitmaps(struct ktest *t)
{
	static const struct {
		const char *name;
		unsigned long bits;
		unsigned long want[2];
		// The bit count rounded up to whole 32-bit words: 33 bits need 2, 96 bits need 3. Whole
		// words are copied, so the 33-bit row expects all of 0x22222222 and not just its lowest
		// bit.
		int words_read;
	} gets[] = {
		{ "31 bits", 31, { 0x11111111UL, 0 }, 1 },
		{ "33 bits", 33, { 0x2222222211111111UL, 0 }, 2 },
		{ "64 bits", 64, { 0x2222222211111111UL, 0 }, 2 },
		{ "96 bits", 96, { 0x2222222211111111UL, 0x33333333UL }, 3 },
		{ "128 bits", 128, { 0x2222222211111111UL, 0x4444444433333333UL }, 4 },
	};
	const compat_ulong_t user[4] = { 0x11111111, 0x22222222, 0x33333333, 0x44444444 };

	KernelAccess ka;
	for (const auto &g : gets) {
		// All ones, so that two results can be told apart: the unused upper half of a long that
		// was written becomes 0 (31 and 96 bits), while a long beyond the requested size stays ~0.
		unsigned long mask[3] = { ~0UL, ~0UL, ~0UL };
		KTEST_CASE_EQ(t, g.name, compat_get_bitmap(mask, user, g.bits), 0);
		KTEST_CASE_EQ(t, g.name, mask[0], g.want[0]);
		if (g.bits > 64)
			KTEST_CASE_EQ(t, g.name, mask[1], g.want[1]);
		else
			KTEST_CASE_EQ(t, g.name, mask[1], ~0UL);

		/* Back out: exactly the rounded-up number of 32-bit words. */
		compat_ulong_t out[5] = { 0xdead, 0xdead, 0xdead, 0xdead, 0xdead };
		KTEST_CASE_EQ(t, g.name, compat_put_bitmap(out, mask, g.bits), 0);
		// With 33 bits, out[0] and out[1] must match the input and out[2] to out[4] must still be
		// 0xdead.
		for (int i = 0; i < 5; i++)
			KTEST_CASE_EQ(t, g.name, out[i], i < g.words_read ? user[i] : 0xdead);
	}
}

void sigsets_and_scratch_space(struct ktest *t)
{
	compat_sigset_t c = { { 0x80000001U, 0x40000002U } }, back;
	sigset_t s;
	sigset_from_compat(&s, &c);
	// The first 32-bit word becomes the low half. Its top bit is set on purpose: a sign-extending
	// conversion would spoil the upper half.
	KTEST_EXPECT_EQ(t, s.sig[0], 0x4000000280000001UL);
	sigset_to_compat(&back, &s);
	KTEST_EXPECT_EQ(t, back.sig[0], c.sig[0]);
	KTEST_EXPECT_EQ(t, back.sig[1], c.sig[1]);

	// Runs in a child because it rewrites the saved stack pointer and a thread flag of the current
	// task. The exit code names the first check that failed, 0 meaning none.
	int code = run_in_child([&]() {
		struct pt_regs *regs = current_pt_regs();
		regs->sp = 0x1234500010000UL; /* only the low 32 bits count: 0x10000 */
		KernelAccess ka;
		if (compat_alloc_user_space(0x80000000UL) != nullptr)
			return 1;
		if ((unsigned long)compat_alloc_user_space(64) != 0x10000 - 128 - 64)
			return 2;
		// 128 bytes below the stack pointer are skipped and the result is rounded down to 16:
		// 0x10000 - 128 - 65 is 0xff3f, giving 0xff30. The 64-byte request above lands on 0xff40,
		// which is already aligned.
		if ((unsigned long)compat_alloc_user_space(65) != ((0x10000 - 128 - 65) & ~15UL))
			return 3;
		// With this flag the 128 bytes are not skipped, so 64 bytes end up at 0xffc0. The flag is
		// cleared right after the call so that the last check runs without it.
		set_thread_flag(TIF_IA32);
		unsigned long ia32 = (unsigned long)compat_alloc_user_space(64);
		clear_thread_flag(TIF_IA32);
		if (ia32 != 0x10000 - 64)
			return 4;
		/* The largest area is still computed, and handed out while it fits under the limit. */
		regs->sp = 0xf0000000UL;
		if ((unsigned long)compat_alloc_user_space(0x7fffffffUL) != ((0xf0000000UL - 128 - 0x7fffffffUL) & ~15UL))
			return 5;
		return 0;
	});
	KTEST_EXPECT_EQ(t, code, 0);

	UserPage up;
	KTEST_ASSERT(t, up.ok());
	/* Below the bottom of the address space: the range check refuses it. */
	code = run_in_child([&]() {
		up.limit_at_end();
		current_pt_regs()->sp = 0x10000;
		// The stack pointer is only 0x10000, so subtracting nearly 2 GiB goes below zero, which as
		// an unsigned 64-bit address is far above the limit.
		return compat_alloc_user_space(0x7fffffffUL) == nullptr ? 0 : 1;
	});
	KTEST_EXPECT_EQ(t, code, 0);
}

/* ------------------------------------------------------------ entries */

void compat_limits(struct ktest *t)
{
	struct Step {
		const char *name;
		bool set;
		unsigned int resource;
		compat_ulong_t cur, max;
		long ret;
		unsigned long native_cur, native_max; /* the stored pair after a set, or set up before a get */
	};
	// 0xffffffff means unlimited in both directions, while 0xfffffffe is an ordinary number. A
	// native limit of 0x100000005 must read as 0xffffffff: cutting it to 5 would report a far
	// stricter limit than the real one.
	static const Step steps[] = {
		{ "set unlimited", true, RLIMIT_CORE, 0xffffffffU, 0xffffffffU, 0, RLIM_INFINITY, RLIM_INFINITY },
		{ "set finite", true, RLIMIT_CORE, 0xfffffffeU, 0xffffffffU, 0, 0xfffffffeUL, RLIM_INFINITY },
		{ "get unlimited", false, RLIMIT_CORE, 0xffffffffU, 0xffffffffU, 0, RLIM_INFINITY, RLIM_INFINITY },
		{ "get beyond 32 bits", false, RLIMIT_CORE, 0xffffffffU, 0xffffffffU, 0, 0x100000005UL,
		  0x100000005UL },
		{ "get small", false, RLIMIT_CORE, 5, 6, 0, 5, 6 },
		{ "set resource 16", true, RLIM_NLIMITS, 1, 1, -EINVAL, 0, 0 },
		{ "get resource 16", false, RLIM_NLIMITS, 0, 0, -EINVAL, 0, 0 },
	};
	// Filled in by the child through the lambda's reference capture and judged by the parent once
	// the child has ended.
	struct {
		long ret;
		struct compat_rlimit got;
		struct rlimit stored;
	} out[sizeof(steps) / sizeof(steps[0])] = {};

	int code = run_in_child([&]() {
		KernelAccess ka;
		for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
			const Step &s = steps[i];
			if (s.set) {
				struct compat_rlimit c = { s.cur, s.max };
				out[i].ret = compat_sys_setrlimit(s.resource, &c);
			} else {
				// RLIM_NLIMITS is one past the last valid index, so the rows that test it must not
				// touch the rlim array, here or when the stored pair is copied.
				if (s.resource < RLIM_NLIMITS)
					current->signal->rlim[s.resource] = { s.native_cur, s.native_max };
				out[i].ret = compat_sys_getrlimit(s.resource, &out[i].got);
			}
			if (s.resource < RLIM_NLIMITS)
				out[i].stored = current->signal->rlim[s.resource];
		}
		return 0;
	});
	KTEST_EXPECT_EQ(t, code, 0);
	for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
		const Step &s = steps[i];
		KTEST_CASE_EQ(t, s.name, out[i].ret, s.ret);
		if (s.ret)
			continue;
		if (s.set) {
			KTEST_CASE_EQ(t, s.name, out[i].stored.rlim_cur, s.native_cur);
			KTEST_CASE_EQ(t, s.name, out[i].stored.rlim_max, s.native_max);
		} else {
			KTEST_CASE_EQ(t, s.name, out[i].got.rlim_cur, s.cur);
			KTEST_CASE_EQ(t, s.name, out[i].got.rlim_max, s.max);
		}
	}

	/* The old form caps at 0x7fffffff; faults come after the read. */
	UserPage up;
	KTEST_ASSERT(t, up.ok());
	up.limit_at_end();
	// The last place where the 8-byte record still fits below the limit; moving 4 bytes further,
	// as below, leaves only half of it reachable. The expected cap needs the test task's own CPU
	// limit to be at least 0x7fffffff.
	auto *c = reinterpret_cast<struct compat_rlimit *>(up.end() - 8);
	KTEST_EXPECT_EQ(t, compat_sys_old_getrlimit(RLIMIT_CPU, c), 0);
	KTEST_EXPECT_EQ(t, c->rlim_cur, 0x7fffffffU);
	KTEST_EXPECT_EQ(t, c->rlim_max, 0x7fffffffU);
	auto *half = reinterpret_cast<struct compat_rlimit *>(up.end() - 4);
	KTEST_EXPECT_EQ(t, compat_sys_old_getrlimit(RLIMIT_CPU, half), -EFAULT);
	KTEST_EXPECT_EQ(t, compat_sys_getrlimit(RLIMIT_CPU, half), -EFAULT);
	KTEST_EXPECT_EQ(t, compat_sys_setrlimit(RLIMIT_CPU, half), -EFAULT);
	/* The address limit is the caller's again after the native call. */
	KTEST_EXPECT_EQ(t, get_fs().seg, (unsigned long)up.end());
}

void compat_usage_times_and_summary(struct ktest *t)
{
	u8 ru[72];
	struct compat_tms tms;
	struct compat_sysinfo si;
	struct sysinfo native;

	KernelAccess ka;
	KTEST_EXPECT_EQ(t, compat_sys_getrusage(RUSAGE_SELF, reinterpret_cast<struct compat_rusage *>(ru)), 0);
	KTEST_EXPECT_EQ(t, compat_sys_getrusage(RUSAGE_BOTH, reinterpret_cast<struct compat_rusage *>(ru)), -EINVAL);
	KTEST_EXPECT_EQ(t, compat_sys_getrusage(2, reinterpret_cast<struct compat_rusage *>(ru)), -EINVAL);

	// A null buffer is accepted and the tick count is still returned, which gives a lower bound
	// for the next call.
	long ticks = compat_sys_times(nullptr);
	KTEST_EXPECT(t, ticks > 0);
	KTEST_EXPECT(t, compat_sys_times(&tms) >= ticks);
	KTEST_EXPECT(t, tms.tms_stime >= 0 && tms.tms_utime >= 0);

	KTEST_EXPECT_EQ(t, compat_sys_sysinfo(&si), 0);
	// A second snapshot, taken after the compat one. The comparison of procs holds only if no task
	// is created or ends between the two calls.
	KTEST_EXPECT_EQ(t, do_sysinfo(&native), 0);
	KTEST_EXPECT_EQ(t, si.mem_unit, native.mem_unit);
	KTEST_EXPECT_EQ(t, si.totalram, (u32)native.totalram);
	KTEST_EXPECT_EQ(t, si.procs, native.procs);
}

void compat_sleep_and_affinity(struct ktest *t)
{
	static const struct {
		const char *name;
		s32 sec, nsec;
		long ret;
	} sleeps[] = {
		{ "a billion ns", 0, 1000000000, -EINVAL },
		{ "negative seconds", -1, 0, -EINVAL },
		{ "negative ns", 0, -1, -EINVAL },
		{ "1 us", 0, 1000, 0 },
	};
	KernelAccess ka;
	for (const auto &s : sleeps) {
		struct compat_timespec rq = { s.sec, s.nsec };
		KTEST_CASE_EQ(t, s.name, compat_sys_nanosleep(&rq, nullptr), s.ret);
	}

	compat_ulong_t mask[40];
	memset(mask, 0xee, sizeof(mask));
	// Neither 6 nor 2 bytes is a whole number of 32-bit words. With 128 bytes offered, 64 are
	// written, which is 16 words, so mask[16] is the first that must keep its fill.
	KTEST_EXPECT_EQ(t, compat_sys_sched_getaffinity(0, 6, mask), -EINVAL);
	KTEST_EXPECT_EQ(t, compat_sys_sched_getaffinity(0, 2, mask), -EINVAL);
	KTEST_EXPECT_EQ(t, compat_sys_sched_getaffinity(0, 128, mask), 64);
	KTEST_EXPECT_EQ(t, mask[16], 0xeeeeeeeeU);
	KTEST_EXPECT_EQ(t, mask[0] & 1, 1);

	/* A child moves itself to processor 0 through the 32-bit form and reads it back. */
	compat_ulong_t got[2] = {};
	long set = -1, get = -1;
	// Done in a child so that the test task keeps its own affinity. Only 4 bytes are passed in but
	// 8 are read back: got[1] being 0 shows that the word not supplied counts as empty.
	int code = run_in_child([&]() {
		KernelAccess inner;
		compat_ulong_t one[2] = { 1, 0 };
		set = compat_sys_sched_setaffinity(0, 4, one);
		get = compat_sys_sched_getaffinity(0, 8, got);
		return 0;
	});
	KTEST_EXPECT_EQ(t, code, 0);
	KTEST_EXPECT_EQ(t, set, 0);
	KTEST_EXPECT_EQ(t, get, 8);
	KTEST_EXPECT_EQ(t, got[0], 1);
	KTEST_EXPECT_EQ(t, got[1], 0);
}

/* wait4 and waitid of a 32-bit caller: records converted only when a child was reported. */
void compat_waits(struct ktest *t)
{
	u8 info[128];
	u8 ru[72];
	compat_uint_t status = 0;

	KernelAccess ka;
	/* Nothing to report under WNOHANG: 0 and the caller's records untouched. */
	static volatile int stage;
	// Must be reset before the thread starts: the thread stays alive while this is 0, which
	// guarantees that the WNOHANG calls find a running child with nothing to report.
	stage = 0;
	auto waiter = []() -> int {
		while (READ_ONCE(stage) == 0)
			msleep(1);
		return 5;
	};
	// The thread receives a pointer to a lambda in this stack frame, so it has to be finished
	// before the function returns; the blocking wait4 at the end sees to that.
	pid_t pid = kernel_thread(ktest_child::trampoline<decltype(waiter)>, &waiter, SIGCHLD);
	KTEST_ASSERT(t, pid > 0);
	memset(info, 0x77, sizeof(info));
	memset(ru, 0x77, sizeof(ru));
	KTEST_EXPECT_EQ(t, compat_sys_waitid(P_PID, pid, reinterpret_cast<struct siginfo *>(info),
					     WEXITED | WNOHANG, reinterpret_cast<struct compat_rusage *>(ru)),
			0);
	KTEST_EXPECT_EQ(t, info[0], 0x77);
	KTEST_EXPECT_EQ(t, ru[0], 0x77);
	KTEST_EXPECT_EQ(t, compat_sys_wait4(pid, &status, WNOHANG, reinterpret_cast<struct compat_rusage *>(ru)), 0);
	KTEST_EXPECT_EQ(t, ru[0], 0x77);

	WRITE_ONCE(stage, 1);
	// Blocks until the child exits. WNOWAIT leaves the child waitable, otherwise the wait4 below
	// would have nothing left to collect.
	KTEST_EXPECT_EQ(t, compat_sys_waitid(P_PID, pid, reinterpret_cast<struct siginfo *>(info),
					     WEXITED | 0x01000000 /* WNOWAIT */, reinterpret_cast<struct compat_rusage *>(ru)),
			0);
	KTEST_EXPECT_EQ(t, word_at(info, 0), 17);     /* SIGCHLD */
	KTEST_EXPECT_EQ(t, word_at(info, 8), 1);      /* CLD_EXITED */
	KTEST_EXPECT_EQ(t, word_at(info, 12), pid);   /* the 32-bit pid field */
	KTEST_EXPECT_EQ(t, word_at(info, 20), 5);     /* exit status */
	KTEST_EXPECT(t, ru[0] != 0x77 || ru[1] != 0x77);

	// Filled afresh so that the checks below judge what wait4 wrote and not what waitid left
	// behind.
	memset(ru, 0x77, sizeof(ru));
	KTEST_EXPECT_EQ(t, compat_sys_wait4(pid, &status, 0, reinterpret_cast<struct compat_rusage *>(ru)), pid);
	// wait4 reports the exit code in the second byte, 0x500 for 5, whereas waitid stored the plain
	// 5.
	KTEST_EXPECT_EQ(t, status, 5 << 8);
	KTEST_EXPECT(t, word_at(ru, 64) >= 0); /* voluntary switches */
	// The last of the 14 counters sits at byte 68; a change there shows that the record was
	// written to its end.
	KTEST_EXPECT(t, ru[68] != 0x77 || ru[69] != 0x77 || ru[70] != 0x77 || ru[71] != 0x77);
}

void compat_time_of_day(struct ktest *t)
{
	compat_time_t tloc = 0;
	struct compat_timeval tv = {};
	struct timezone tz = { -1, -1 };

	KernelAccess ka;
	long now = compat_sys_time(&tloc);
	KTEST_EXPECT(t, now > 0);
	KTEST_EXPECT_EQ(t, tloc, now);
	KTEST_EXPECT_EQ(t, compat_sys_gettimeofday(&tv, &tz), 0);
	// The time was read first through the other call, so these seconds cannot be smaller unless
	// the clock is set back in between.
	KTEST_EXPECT(t, tv.tv_sec >= now && tv.tv_usec >= 0 && tv.tv_usec < 1000000);
	KTEST_EXPECT(t, tz.tz_minuteswest != -1 || tz.tz_dsttime != -1);

	// 1000000 microseconds is the first value out of range. Both records must be refused, so the
	// test never changes the running clock.
	struct compat_timeval bad = { 1, 1000000 };
	struct compat_timeval neg = { -1, 0 };
	KTEST_EXPECT_EQ(t, compat_sys_settimeofday(&bad, nullptr), -EINVAL);
	KTEST_EXPECT_EQ(t, compat_sys_settimeofday(&neg, nullptr), -EINVAL);
}

/* The old one-word sigprocmask: low 32 signals only, SIGKILL and SIGSTOP never blocked. */
void compat_sigprocmask_steps(struct ktest *t)
{
	struct Step {
		const char *name;
		int how;
		bool has_nset;
		u32 nset;
		long ret;
		u32 oset;          /* the word written at oset, or 0xdddddddd when none is */
		unsigned long low; /* blocked.sig[0] afterwards, signal 40 included */
	};
	// Signal n is bit n-1, so 40 is bit 39, outside the 32-bit word. Every row expects it to stay
	// blocked. SIGKILL (9) and SIGSTOP (19) are bits 8 and 18 in the next constant.
	constexpr unsigned long SIG40 = 1UL << 39;
	constexpr u32 KILL_STOP = (1U << 8) | (1U << 18);
	// The rows build on each other: oset is the low word the previous row left. After "block 2"
	// leaves 0x3, the next row reports 0x3 and replaces it with 0x4. The last row succeeds despite
	// its bad how, because without a new set how is not looked at.
	static const Step steps[] = {
		{ "block 1 with kill and stop", 0, true, 0x1 | KILL_STOP, 0, 0, SIG40 | 0x1 },
		{ "block 2", 0, true, 0x2, 0, 0x1, SIG40 | 0x3 },
		{ "set mask keeps 33-64", 2, true, 0x4 | KILL_STOP, 0, 0x3, SIG40 | 0x4 },
		{ "unblock", 1, true, 0x4, 0, 0x4, SIG40 },
		{ "bad how", 3, true, 0x8, -EINVAL, 0xdddddddd, SIG40 },
		{ "bad how without a set", 3, false, 0, 0, 0, SIG40 },
	};
	long ret[6] = {};
	u32 oset[6] = {};
	unsigned long low[6] = {};
	long fault = 0;

	int code = run_in_child([&]() {
		current->blocked.sig[0] = SIG40;
		KernelAccess ka;
		// The count 6 is repeated in the result arrays and in the checking loop, so a new row in
		// the table means changing all of them.
		for (int i = 0; i < 6; i++) {
			const Step &s = steps[i];
			compat_old_sigset_t n = s.nset;
			oset[i] = 0xdddddddd;
			ret[i] = compat_sys_sigprocmask(s.how, s.has_nset ? &n : nullptr, &oset[i]);
			low[i] = current->blocked.sig[0];
		}
		// The pointer is close to zero but not null, so it counts as a given set, and reading it
		// has to fail with -EFAULT.
		fault = compat_sys_sigprocmask(0, static_cast<compat_old_sigset_t *>(nullptr) + 2, nullptr);
		current->blocked.sig[0] = 0;
		return 0;
	});
	KTEST_EXPECT_EQ(t, code, 0);
	for (int i = 0; i < 6; i++) {
		KTEST_CASE_EQ(t, steps[i].name, ret[i], steps[i].ret);
		KTEST_CASE_EQ(t, steps[i].name, oset[i], steps[i].oset);
		KTEST_CASE_EQ(t, steps[i].name, low[i], steps[i].low);
	}
	KTEST_EXPECT_EQ(t, fault, -EFAULT);
}

} // namespace

KTEST_SUITE(compat, KTEST_CASE(compat_sigprocmask_steps), KTEST_CASE(timespec_and_timeval_round_trip), KTEST_CASE(conversions_fault_at_the_range_end),
	    KTEST_CASE(timex_fields), KTEST_CASE(rusage_layout), KTEST_CASE(bitmaps),
	    KTEST_CASE(sigsets_and_scratch_space), KTEST_CASE(compat_limits),
	    KTEST_CASE(compat_usage_times_and_summary), KTEST_CASE(compat_sleep_and_affinity),
	    KTEST_CASE(compat_waits), KTEST_CASE(compat_time_of_day));
