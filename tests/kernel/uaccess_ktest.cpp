/*
 * The user-memory routines in the kernel build, over the stand-in user page
 * of ktest_user_page.h (kernel buffers are zeroed after a faulting copy).
 */
#include <varno/ktest.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/irq_work.h>
#include <varno/irqflags.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/timer.h>
#include <varno/uaccess.h>
#include <varno/vmalloc.h>
#include <asm/set_memory.h>
#include "ktest_threads.h"
#include "ktest_user_page.h"

namespace {

constexpr size_t BUF = 8192;
u8 g_dst[BUF + 64];
u8 g_src[BUF + 64];

const void *non_canonical() { return (const void *)0x8000000000001000UL; }

void fill_pattern(u8 *p, size_t n, u8 seed)
{
	for (size_t i = 0; i < n; i++)
		p[i] = (u8)(i * 7 + seed);
}

using ktest_user::UserPage;

using copy_fn = unsigned long (*)(void *, const void *, unsigned);

unsigned long nocache_copy(void *to, const void *from, unsigned len)
{
	return __copy_user_nocache(to, from, len, 0);
}

struct CopyRoutine {
	const char *name;
	copy_fn fn;
};

const CopyRoutine ROUTINES[] = {
	{ "unrolled", copy_user_generic_unrolled },
	{ "string", copy_user_generic_string },
	{ "enhanced", copy_user_enhanced_fast_string },
	{ "nocache", nocache_copy },
};

/* len bytes, of which the first `readable` can be read before the fault. */
struct EdgeCase {
	unsigned len;
	unsigned readable;
	unsigned dst_off;
};

const EdgeCase EDGES[] = {
	{ 0, 0, 0 },     { 1, 0, 0 },     { 5, 3, 0 },      { 7, 7, 1 },      { 8, 2, 3 },
	{ 16, 9, 0 },    { 63, 40, 5 },   { 64, 0, 0 },     { 64, 63, 0 },    { 65, 64, 2 },
	{ 100, 70, 4 },  { 200, 13, 0 },  { 300, 257, 7 },  { 1000, 1000, 0 }, { 4096, 3096, 0 },
	{ 4096, 4095, 1 }, { 4096, 128, 6 },
};

/* Every copy routine stops exactly at the faulting source byte and zeroes the rest. */
void copy_from_faulting_source(struct ktest *t)
{
	UserPage up;
	KTEST_ASSERT(t, up.ok());
	fill_pattern(up.page(), 4096, 3);
	up.limit_after_guard();

	for (const CopyRoutine &r : ROUTINES) {
		for (const EdgeCase &e : EDGES) {
			const u8 *src = up.end() - e.readable;
			u8 *dst = g_dst + e.dst_off;
			unsigned copied = e.len < e.readable ? e.len : e.readable;

			memset(g_dst, 0xee, sizeof(g_dst));
			unsigned long left = r.fn(dst, src, e.len);
			if (left != e.len - copied)
				ktest_fail(t, __FILE__, __LINE__, "%s len %u readable %u: %lu left", r.name,
					   e.len, e.readable, left);
			if (memcmp(dst, src, copied))
				ktest_fail(t, __FILE__, __LINE__, "%s len %u: data", r.name, e.len);
			for (unsigned i = copied; i < e.len; i++) {
				if (dst[i] != 0) {
					ktest_fail(t, __FILE__, __LINE__, "%s len %u: byte %u not zeroed",
						   r.name, e.len, i);
					break;
				}
			}
			if (dst[e.len] != 0xee || (e.dst_off && g_dst[e.dst_off - 1] != 0xee))
				ktest_fail(t, __FILE__, __LINE__, "%s len %u: wrote outside", r.name, e.len);
		}
	}
}

/* A faulting destination: the count left is exact, the source untouched. */
void copy_to_faulting_destination(struct ktest *t)
{
	UserPage up;
	KTEST_ASSERT(t, up.ok());
	up.limit_after_guard();
	fill_pattern(g_src, sizeof(g_src), 11);

	for (const CopyRoutine &r : ROUTINES) {
		for (const EdgeCase &e : EDGES) {
			u8 *dst = up.end() - e.readable;
			unsigned copied = e.len < e.readable ? e.len : e.readable;

			memset(up.page(), 0, 4096);
			unsigned long left = r.fn(dst, g_src + e.dst_off, e.len);
			if (left != e.len - copied)
				ktest_fail(t, __FILE__, __LINE__, "%s len %u writable %u: %lu left", r.name,
					   e.len, e.readable, left);
			if (memcmp(dst, g_src + e.dst_off, copied))
				ktest_fail(t, __FILE__, __LINE__, "%s len %u: data", r.name, e.len);
		}
	}
}

/* Under the kernel limit two kernel buffers copy, and a faulting tail is not zeroed. */
void kernel_limit_copies(struct ktest *t)
{
	UserPage up;
	KTEST_ASSERT(t, up.ok());
	up.kernel_limit();
	fill_pattern(up.page(), 4096, 5);

	memset(g_dst, 0xee, sizeof(g_dst));
	KTEST_EXPECT_EQ(t, copy_from_user(g_dst, up.page(), 4096), 0);
	KTEST_EXPECT(t, !memcmp(g_dst, up.page(), 4096));

	memset(g_dst, 0xee, sizeof(g_dst));
	KTEST_EXPECT_EQ(t, copy_from_user(g_dst, up.end() - 10, 30), 20);
	KTEST_EXPECT(t, !memcmp(g_dst, up.end() - 10, 10));
	KTEST_EXPECT_EQ(t, g_dst[10], 0xee);
	KTEST_EXPECT_EQ(t, g_dst[29], 0xee);

	/* A non-canonical source raises a general protection fault, fixed up the same way. */
	KTEST_EXPECT_EQ(t, copy_from_user(g_dst, non_canonical(), 64), 64);
	KTEST_EXPECT_EQ(t, copy_to_user((void *)non_canonical(), g_src, 3), 3);
	KTEST_EXPECT_EQ(t, clear_user((void *)non_canonical(), 17), 17);
}

/* The range checks: a range may end at the limit, not past it, and never wrap. */
void range_checks(struct ktest *t)
{
	UserPage up;
	KTEST_ASSERT(t, up.ok());
	fill_pattern(up.page(), 4096, 1);
	up.limit_at_end();

	memset(g_dst, 0xee, 64);
	KTEST_EXPECT_EQ(t, copy_from_user(g_dst, up.end() - 16, 16), 0);
	KTEST_EXPECT(t, !memcmp(g_dst, up.end() - 16, 16));

	/* One byte past the limit: nothing copied, the whole buffer zeroed. */
	memset(g_dst, 0xee, 64);
	KTEST_EXPECT_EQ(t, copy_from_user(g_dst, up.end() - 16, 17), 17);
	for (int i = 0; i < 17; i++)
		KTEST_EXPECT_EQ(t, g_dst[i], 0);
	KTEST_EXPECT_EQ(t, g_dst[17], 0xee);

	memset(up.end() - 16, 0x5a, 16);
	KTEST_EXPECT_EQ(t, copy_to_user(up.end() - 16, g_src, 17), 17);
	KTEST_EXPECT_EQ(t, up.end()[-16], 0x5a);
	KTEST_EXPECT_EQ(t, clear_user(up.end() - 16, 17), 17);
	KTEST_EXPECT_EQ(t, up.end()[-1], 0x5a);
	KTEST_EXPECT_EQ(t, copy_in_user(up.page(), up.end() - 16, 17), 17);
	KTEST_EXPECT_EQ(t, copy_in_user(up.end() - 16, up.page(), 17), 17);
	KTEST_EXPECT_EQ(t, up.end()[-1], 0x5a);

	/* Length 0 touches nothing, even at a faulting address. */
	KTEST_EXPECT_EQ(t, copy_to_user(up.end(), g_src, 0), 0);

	/* A range that wraps the top of the address space is refused outright. */
	KTEST_EXPECT(t, !access_ok(VERIFY_READ, (const void *)~0UL, 2));
	KTEST_EXPECT(t, access_ok(VERIFY_READ, up.end() - 1, 1));
	KTEST_EXPECT(t, !access_ok(VERIFY_READ, up.end() - 1, 2));
}

/* The fixed-size routines: every size, the limit edge, wrapping, faults. */
template <typename T>
void fixed_size_case(struct ktest *t, UserPage &up, T pattern)
{
	T val;
	T *last = (T *)(up.end() - sizeof(T)); /* its last byte is the last below the limit */
	T *over = (T *)(up.end() - sizeof(T) + 1);

	up.limit_at_end();
	*last = pattern;
	val = (T)1;
	KTEST_EXPECT_EQ(t, get_user(val, last), 0);
	KTEST_EXPECT_EQ(t, val, pattern);
	val = (T)1;
	KTEST_EXPECT_EQ(t, get_user(val, over), -EFAULT);
	KTEST_EXPECT_EQ(t, val, 0);

	KTEST_EXPECT_EQ(t, put_user((T)~pattern, last), 0);
	KTEST_EXPECT_EQ(t, *last, (T)~pattern);
	KTEST_EXPECT_EQ(t, put_user(pattern, over), -EFAULT);
	KTEST_EXPECT_EQ(t, *last, (T)~pattern);

	/* Under the kernel limit the guard page faults and is fixed up. */
	up.kernel_limit();
	val = (T)1;
	KTEST_EXPECT_EQ(t, get_user(val, over), -EFAULT);
	KTEST_EXPECT_EQ(t, val, 0);
	val = (T)1;
	KTEST_EXPECT_EQ(t, get_user(val, (T *)up.end()), -EFAULT);
	KTEST_EXPECT_EQ(t, val, 0);
	KTEST_EXPECT_EQ(t, put_user(pattern, (T *)up.end()), -EFAULT);
	val = (T)1;
	KTEST_EXPECT_EQ(t, get_user(val, (const T *)non_canonical()), -EFAULT);
	KTEST_EXPECT_EQ(t, val, 0);
	KTEST_EXPECT_EQ(t, put_user(pattern, (T *)non_canonical()), -EFAULT);

	/* Wrapping past the top of the address space is refused before any access. */
	if (sizeof(T) > 1) {
		val = (T)1;
		KTEST_EXPECT_EQ(t, get_user(val, (const T *)(~0UL - sizeof(T) + 2)), -EFAULT);
		KTEST_EXPECT_EQ(t, val, 0);
	}

	/* The unchecked forms: value or -EFAULT with a zero value. */
	val = (T)1;
	KTEST_EXPECT_EQ(t, __get_user(val, last), 0);
	KTEST_EXPECT_EQ(t, val, (T)~pattern);
	KTEST_EXPECT_EQ(t, __put_user(pattern, last), 0);
	KTEST_EXPECT_EQ(t, *last, pattern);
	val = (T)1;
	KTEST_EXPECT_EQ(t, __get_user(val, (T *)up.end()), -EFAULT);
	KTEST_EXPECT_EQ(t, val, 0);
	KTEST_EXPECT_EQ(t, __put_user(pattern, (T *)up.end()), -EFAULT);
}

void fixed_size_routines(struct ktest *t)
{
	UserPage up;
	KTEST_ASSERT(t, up.ok());
	fixed_size_case<u8>(t, up, 0xa5);
	fixed_size_case<u16>(t, up, 0xa55a);
	fixed_size_case<u32>(t, up, 0xa55a1234u);
	fixed_size_case<u64>(t, up, 0xa55a123487654321ull);

	/* Pointers and signed values round-trip through the integer routines. */
	up.kernel_limit();
	void **slot = (void **)up.page();
	*slot = (void *)&g_src;
	void *p = nullptr;
	KTEST_EXPECT_EQ(t, get_user(p, slot), 0);
	KTEST_EXPECT(t, p == (void *)&g_src);
	s8 *sb = (s8 *)up.page();
	*sb = -3;
	s8 sv = 0;
	KTEST_EXPECT_EQ(t, get_user(sv, sb), 0);
	KTEST_EXPECT_EQ(t, sv, -3);
}

/* Clearing stops at the faulting page and reports what was not cleared. */
void clear_user_edges(struct ktest *t)
{
	UserPage up;
	KTEST_ASSERT(t, up.ok());
	up.limit_after_guard();

	static const EdgeCase cases[] = {
		{ 0, 0, 0 }, { 7, 7, 0 }, { 7, 3, 0 }, { 8, 8, 0 }, { 20, 9, 0 }, { 4096, 4096, 0 },
		{ 4096, 1000, 0 }, { 4096, 0, 0 },
	};
	for (const EdgeCase &e : cases) {
		u8 *start = up.end() - e.readable;
		unsigned done = e.len < e.readable ? e.len : e.readable;

		memset(up.page(), 0x77, 4096);
		unsigned long left = clear_user(start, e.len);
		/* Whole words are stored, so a fault inside a word leaves all of it uncleared. */
		unsigned words_end = e.len / 8 * 8, expect;
		if (done >= e.len)
			expect = 0;
		else if (done < words_end)
			expect = e.len - done / 8 * 8;
		else
			expect = e.len - done;
		if (left != expect)
			ktest_fail(t, __FILE__, __LINE__, "len %u writable %u: %lu left, expected %u",
				   e.len, e.readable, left, expect);
		for (unsigned i = 0; i < e.len - left; i++)
			if (start[i] != 0) {
				ktest_fail(t, __FILE__, __LINE__, "len %u: byte %u not cleared", e.len, i);
				break;
			}
	}
}

/* A read-only last page stops clearing and copying the same way as an unmapped one. */
void read_only_page(struct ktest *t)
{
	mm_segment_t old = get_fs();
	u8 *area = (u8 *)vmalloc(8192);
	KTEST_ASSERT(t, area);
	memset(area, 0x77, 8192);
	KTEST_ASSERT(t, set_memory_ro((unsigned long)area + 4096, 1) == 0);
	set_fs(MAKE_MM_SEG((unsigned long)area + 8192));

	/* 40 bytes, 16 of them writable: two whole words cleared, the rest left. */
	KTEST_EXPECT_EQ(t, clear_user(area + 4096 - 16, 40), 24);
	KTEST_EXPECT_EQ(t, area[4096 - 1], 0);
	KTEST_EXPECT_EQ(t, area[4096], 0x77);
	fill_pattern(g_src, 64, 2);
	KTEST_EXPECT_EQ(t, copy_to_user(area + 4096 - 5, g_src, 64), 59);
	KTEST_EXPECT(t, !memcmp(area + 4096 - 5, g_src, 5));
	KTEST_EXPECT_EQ(t, put_user((u32)1, (u32 *)(area + 4096)), -EFAULT);

	set_fs(old);
	set_memory_rw((unsigned long)area + 4096, 1);
	vfree(area);
}

/* The any-context copy measures against the address-space size, not the limit. */
void copy_from_user_nmi_ranges(struct ktest *t)
{
	u8 buf[32];
	UserPage up;
	KTEST_ASSERT(t, up.ok());
	up.kernel_limit();

	memset(buf, 0xee, sizeof(buf));
	/* A kernel address is outside any user address space even under the kernel limit. */
	KTEST_EXPECT_EQ(t, copy_from_user_nmi(buf, up.page(), 16), 16);
	KTEST_EXPECT_EQ(t, buf[0], 0xee);
	KTEST_EXPECT_EQ(t, copy_from_user_nmi(buf, (const void *)(TASK_SIZE_MAX - 8), 16), 16);
	/* No user page is mapped: the fault fails at once and is reported as not copied. */
	KTEST_EXPECT_EQ(t, copy_from_user_nmi(buf, (const void *)0x400000UL, 16), 16);
	KTEST_EXPECT(t, !pagefault_disabled());
}

/* Unmapped user addresses fault through the page-fault path and are fixed up. */
void user_range_faults(struct ktest *t)
{
	mm_segment_t old = get_fs();
	u32 v = 1;

	set_fs(USER_DS);
	KTEST_EXPECT_EQ(t, get_user(v, (u32 *)0x400000UL), -EFAULT);
	KTEST_EXPECT_EQ(t, v, 0);
	KTEST_EXPECT_EQ(t, put_user(v, (u32 *)0x400000UL), -EFAULT);
	memset(g_dst, 0xee, 64);
	KTEST_EXPECT_EQ(t, copy_from_user(g_dst, (const void *)0x400000UL, 64), 64);
	KTEST_EXPECT_EQ(t, g_dst[0], 0);
	KTEST_EXPECT_EQ(t, g_dst[63], 0);
	KTEST_EXPECT_EQ(t, copy_to_user((void *)0x400000UL, g_src, 64), 64);
	KTEST_EXPECT_EQ(t, clear_user((void *)0x400000UL, 64), 64);
	/* A kernel address is beyond the user limit: refused without an access. */
	KTEST_EXPECT_EQ(t, get_user(v, (u32 *)g_src), -EFAULT);
	KTEST_EXPECT_EQ(t, copy_from_user(g_dst, g_src, 8), 8);
	set_fs(old);
}

/* User strings: copy and measure, against faults and the address limit. */
void user_strings(struct ktest *t)
{
	UserPage up;
	KTEST_ASSERT(t, up.ok());
	u8 *page = up.page(); /* page-aligned, so 8-byte aligned */
	char dst[160];
	up.limit_after_guard();

	memset(page, 0, 4096);
	memcpy(page, "abc", 4);
	memset(dst, 0xee, sizeof(dst));
	KTEST_EXPECT_EQ(t, strncpy_from_user(dst, (const char *)page, 10), 3);
	KTEST_EXPECT_STREQ(t, dst, "abc");
	memset(dst, 0xee, sizeof(dst));
	KTEST_EXPECT_EQ(t, strncpy_from_user(dst, (const char *)page, 3), 3);
	KTEST_EXPECT(t, !memcmp(dst, "abc", 3) && (u8)dst[3] == 0xee);
	KTEST_EXPECT_EQ(t, strncpy_from_user(dst, (const char *)page, 0), 0);
	KTEST_EXPECT_EQ(t, strncpy_from_user(dst, (const char *)page, -1), 0);

	KTEST_EXPECT_EQ(t, strnlen_user((const char *)page, 100), 4);
	KTEST_EXPECT_EQ(t, strnlen_user((const char *)page, 2), 4); /* terminator in the first word */
	KTEST_EXPECT_EQ(t, strnlen_user((const char *)page, 0), 0);
	memcpy(page, "abcdefghijkl", 13);
	KTEST_EXPECT_EQ(t, strnlen_user((const char *)page, 2), 3); /* too long */
	KTEST_EXPECT_EQ(t, strlen_user((const char *)page), 13);
	KTEST_EXPECT_EQ(t, strlen_user((const char *)page + 12), 1);

	/* Three bytes before a word boundary, after zero bytes that must not count. */
	memset(page, 0, 64);
	memcpy(page + 5, "hello", 6);
	KTEST_EXPECT_EQ(t, strnlen_user((const char *)page + 5, 50), 6);
	KTEST_EXPECT_EQ(t, strncpy_from_user(dst, (const char *)page + 5, 50), 5);
	KTEST_EXPECT_STREQ(t, dst, "hello");

	/* A long string over many words, from every alignment. */
	for (int off = 0; off < 8; off++) {
		memset(page, 'q', 200);
		page[off + 130] = 0;
		memset(dst, 0xee, sizeof(dst));
		KTEST_EXPECT_EQ(t, strncpy_from_user(dst, (const char *)page + off, 150), 130);
		KTEST_EXPECT_EQ(t, dst[129], 'q');
		KTEST_EXPECT_EQ(t, dst[130], 0);
		KTEST_EXPECT_EQ(t, strnlen_user((const char *)page + off, 150), 131);
		KTEST_EXPECT_EQ(t, strnlen_user((const char *)page + off, 100), 101);
	}

	/* The string runs into the unmapped page. */
	memset(page + 4096 - 16, 'z', 16);
	KTEST_EXPECT_EQ(t, strncpy_from_user(dst, (const char *)up.end() - 13, 40), -EFAULT);
	KTEST_EXPECT_EQ(t, strncpy_from_user(dst, (const char *)up.end() - 13, 10), 10);
	KTEST_EXPECT_EQ(t, strnlen_user((const char *)up.end() - 13, 40), 0);
	KTEST_EXPECT_EQ(t, strnlen_user((const char *)up.end() - 13, 10), 11);
	/* The terminator as the very last mapped byte: a word read past it faults, bytes do not. */
	up.end()[-1] = 0;
	KTEST_EXPECT_EQ(t, strncpy_from_user(dst, (const char *)up.end() - 13, 40), 12);
	KTEST_EXPECT_EQ(t, strnlen_user((const char *)up.end() - 13, 40), 13);
	up.end()[-1] = 'z';

	/* At or above the limit nothing is read; reaching it before count is a fault. */
	up.limit_at_end();
	KTEST_EXPECT_EQ(t, strncpy_from_user(dst, (const char *)up.end(), 4), -EFAULT);
	KTEST_EXPECT_EQ(t, strnlen_user((const char *)up.end(), 4), 0);
	KTEST_EXPECT_EQ(t, strlen_user((const char *)up.end()), 0);
	KTEST_EXPECT_EQ(t, strncpy_from_user(dst, (const char *)up.end() - 5, 20), -EFAULT);
	KTEST_EXPECT_EQ(t, strncpy_from_user(dst, (const char *)up.end() - 5, 5), 5);
	KTEST_EXPECT_EQ(t, strnlen_user((const char *)up.end() - 8, 20), 0);
}

/* check_stack_object's verdicts. */
constexpr int BAD_STACK = -1, NOT_STACK = 0, GOOD_STACK = 2;

struct irq_stack_probe {
	struct irq_work work;
	const u8 *task_buf;
	int task_verdict;
	int own_verdict;
};

void probe_stacks_in_irq(struct irq_work *work)
{
	auto *p = container_of(work, struct irq_stack_probe, work);
	u8 own[32];

	asm volatile("" : : "r"(own) : "memory");
	p->task_verdict = check_stack_object(p->task_buf, 32);
	p->own_verdict = check_stack_object(own, sizeof(own));
}

/*
 * A copy's stack object must lie within the current task's stack, whatever
 * stack the copy runs on: in an interrupt (on the interrupt stack) the
 * interrupted task's buffer is still its stack, and the interrupt's own
 * locals are not.
 */
void stack_objects_are_the_tasks(struct ktest *t)
{
	u8 buf[32];
	const u8 *top = static_cast<const u8 *>(task_stack_page(current)) + THREAD_SIZE;

	asm volatile("" : : "r"(buf) : "memory");
	KTEST_EXPECT_EQ(t, check_stack_object(buf, sizeof(buf)), GOOD_STACK);
	KTEST_EXPECT_EQ(t, check_stack_object(top - 8, 16), BAD_STACK);
	KTEST_EXPECT_EQ(t, check_stack_object(g_dst, 16), NOT_STACK);

	if (!arch_irq_work_has_interrupt())
		KTEST_SKIP(t, "no interrupt for hard-interrupt work");
	struct irq_stack_probe p = {};
	init_irq_work(&p.work, probe_stacks_in_irq);
	p.work.flags = IRQ_WORK_HARD;
	p.task_buf = buf;
	p.task_verdict = p.own_verdict = 99;
	unsigned long flags;
	local_irq_save(flags);
	KTEST_EXPECT(t, irq_work_queue(&p.work));
	local_irq_restore(flags);
	irq_work_sync(&p.work);
	KTEST_EXPECT_EQ(t, p.task_verdict, GOOD_STACK);
	KTEST_EXPECT_EQ(t, p.own_verdict, NOT_STACK);
}

struct limit_probe {
	unsigned long get_fs_seg;
	unsigned long thread_seg;
	bool done;
};

int limit_probe_thread(void *data)
{
	auto *p = static_cast<struct limit_probe *>(data);

	p->get_fs_seg = get_fs().seg;
	p->thread_seg = current->thread.addr_limit.seg;
	ktest_threads::set_done(p->done);
	return ktest_threads::park_until_stopped();
}

/*
 * The address limit is the task's own: its thread state holds it while it
 * runs, it survives a sleep, and another task on the same processor keeps
 * the user limit meanwhile.
 */
void address_limit_is_the_tasks(struct ktest *t)
{
	ktest_threads::OnBootCpu on_cpu0;
	mm_segment_t old = get_fs();

	KTEST_EXPECT_EQ(t, old.seg, USER_DS.seg);
	set_fs(KERNEL_DS);
	KTEST_EXPECT_EQ(t, current->thread.addr_limit.seg, KERNEL_DS.seg);

	struct limit_probe p = {};
	struct task_struct *k = kthread_create(limit_probe_thread, &p, "addr_limit_probe");
	if (!IS_ERR(k)) {
		ktest_threads::OnBootCpu::pin(k);
		wake_up_process(k);
		KTEST_EXPECT(t, ktest_threads::yield_until([&] { return ktest_threads::is_done(p.done); }));
		kthread_stop(k);
	}
	KTEST_EXPECT(t, !IS_ERR(k));
	KTEST_EXPECT_EQ(t, p.get_fs_seg, USER_DS.seg);
	KTEST_EXPECT_EQ(t, p.thread_seg, USER_DS.seg);

	schedule_timeout_uninterruptible(1);
	KTEST_EXPECT_EQ(t, get_fs().seg, KERNEL_DS.seg);
	set_fs(old);
	KTEST_EXPECT_EQ(t, current->thread.addr_limit.seg, USER_DS.seg);
}

/*
 * Kernel reads and writes that may fault, at every length and start up to
 * a vmalloc area's unmapped guard page: whatever stays inside the mapped
 * page copies exactly, anything touching the guard page fails whole.
 */
void probe_copies_up_to_a_guard_page(struct ktest *t)
{
	u8 *page = (u8 *)vmalloc(PAGE_SIZE);
	KTEST_ASSERT(t, page);
	u8 *const guard = page + PAGE_SIZE;
	u8 buf[40], want[40];

	fill_pattern(page, PAGE_SIZE, 7);
	int bad = 0;
	for (size_t len = 1; len <= 32; len++)
		for (size_t back = 1; back <= 40; back++) {
			const u8 *src = guard - back;
			const long expect = back >= len ? 0 : -EFAULT;
			memset(buf, 0xee, sizeof(buf));
			if (probe_kernel_read(buf, src, len) != expect ||
			    (!expect && memcmp(buf, src, len) != 0))
				bad++;
			fill_pattern(want, len, (u8)(len + back));
			if (probe_kernel_write(guard - back, want, len) != expect ||
			    (!expect && memcmp(guard - back, want, len) != 0))
				bad++;
		}
	KTEST_EXPECT_EQ(t, bad, 0);
	vfree(page);
}

} // namespace

KTEST_SUITE(uaccess, KTEST_CASE(probe_copies_up_to_a_guard_page), KTEST_CASE(copy_from_faulting_source), KTEST_CASE(copy_to_faulting_destination),
	    KTEST_CASE(kernel_limit_copies), KTEST_CASE(range_checks), KTEST_CASE(fixed_size_routines),
	    KTEST_CASE(clear_user_edges), KTEST_CASE(read_only_page), KTEST_CASE(copy_from_user_nmi_ranges),
	    KTEST_CASE(user_range_faults), KTEST_CASE(user_strings), KTEST_CASE(stack_objects_are_the_tasks),
	    KTEST_CASE(address_limit_is_the_tasks));
