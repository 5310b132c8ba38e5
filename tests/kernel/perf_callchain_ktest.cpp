/*
 * Call chains built in the kernel: a chain taken three calls deep names
 * the two callers in order behind the kernel marker, the event's limit
 * cuts it, a context limit of 0 leaves it empty, a kernel thread has
 * no user part, and the buffers refuse a limit above the tunable.
 */
#include <varno/ktest.h>
#include <varno/perf_event.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include <asm/ptrace.h>
#include <asm/segment.h>

namespace {

struct chain_seen {
	u64 ip, ret_into_middle, ret_into_top;
	u64 nr;
	u64 words[16];
};

struct chain_args {
	u32 max_stack;
	bool user;
};

noinline void chain_leaf(const chain_args *a, chain_seen *seen)
{
	struct pt_regs regs = {};
	regs.ip = ({ __label__ here; here: (unsigned long)&&here; });
	regs.sp = regs.bp = (unsigned long)__builtin_frame_address(0);
	regs.cs = __KERNEL_CS;
	seen->ip = regs.ip;
	seen->ret_into_middle = (u64)__builtin_return_address(0);
	PreemptGuard guard;
	struct perf_callchain_entry *entry = get_perf_callchain(&regs, 0, true, a->user, a->max_stack, false, true);
	seen->nr = entry ? entry->nr : ~0ULL;
	for (u64 i = 0; entry && i < entry->nr && i < 16; i++)
		seen->words[i] = entry->ip[i];
}

noinline void chain_middle(const chain_args *a, chain_seen *seen)
{
	chain_leaf(a, seen);
	seen->ret_into_top = (u64)__builtin_return_address(0);
	barrier();
}

noinline void chain_top(const chain_args *a, chain_seen *seen)
{
	chain_middle(a, seen);
	barrier();
}

int index_of(const chain_seen &s, u64 word)
{
	for (u64 i = 0; i < s.nr && i < 16; i++)
		if (s.words[i] == word)
			return (int)i;
	return -1;
}

void kernel_chain_names_the_callers(struct ktest *t)
{
	KTEST_ASSERT(t, get_callchain_buffers(127) == 0);
	chain_seen s = {};
	chain_args a = { 16, true };
	chain_top(&a, &s);
	KTEST_EXPECT(t, s.nr >= 4 && s.nr <= 1 + 16);
	KTEST_EXPECT_EQ(t, s.words[0], (u64)PERF_CONTEXT_KERNEL);
	KTEST_EXPECT_EQ(t, s.words[1], s.ip);
	int mid = index_of(s, s.ret_into_middle), top = index_of(s, s.ret_into_top);
	if (mid < 2 || top <= mid)
		ktest_fail(t, __FILE__, __LINE__, "callers at %d and %d of %llu", mid, top, (unsigned long long)s.nr);
	/* A kernel thread has no user part: no user marker anywhere. */
	KTEST_EXPECT_EQ(t, index_of(s, PERF_CONTEXT_USER), -1);

	/* The event's limit counts addresses, not the marker. */
	chain_args two = { 2, false };
	chain_top(&two, &s);
	KTEST_EXPECT_EQ(t, s.nr, 3ULL);
	KTEST_EXPECT_EQ(t, s.words[1], s.ip);

	/* No room for the marker: a chain that cannot say whose addresses follow holds none. */
	int saved = sysctl_perf_event_max_contexts_per_stack;
	sysctl_perf_event_max_contexts_per_stack = 0;
	chain_top(&a, &s);
	sysctl_perf_event_max_contexts_per_stack = saved;
	KTEST_EXPECT_EQ(t, s.nr, 0ULL);
	put_callchain_buffers();
}

void buffers_refuse_more_than_the_tunable(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, get_callchain_buffers(sysctl_perf_event_max_stack + 1), -EOVERFLOW);
	/* The refusal took nothing: a second user still gets the buffers, and both go away. */
	KTEST_ASSERT(t, get_callchain_buffers(sysctl_perf_event_max_stack) == 0);
	KTEST_ASSERT(t, get_callchain_buffers(1) == 0);
	KTEST_EXPECT_EQ(t, get_callchain_buffers(sysctl_perf_event_max_stack + 1), -EOVERFLOW);
	put_callchain_buffers();
	put_callchain_buffers();
	/* Without buffers a chain cannot be built. */
	chain_seen s = {};
	chain_args a = { 16, false };
	chain_top(&a, &s);
	KTEST_EXPECT_EQ(t, s.nr, ~0ULL);
}

} // namespace

KTEST_SUITE(perf_callchain, KTEST_CASE(kernel_chain_names_the_callers),
	    KTEST_CASE(buffers_refuse_more_than_the_tunable));
