/*
 * The stack grows on demand down to RLIMIT_STACK; a touch beyond it is
 * SIGSEGV with SEGV_MAPERR at the address touched, caught on the alternate
 * stack. A write to read-only memory is SIGSEGV with SEGV_ACCERR. A child
 * with a smaller limit dies of the overflow when it has no handler.
 */
#include "uprog.h"

#define P 4096UL

static uintptr_t lowest;

/* Touches the stack down to depth bytes below here, a page at a time. */
static __attribute__((noinline)) void dig(size_t depth)
{
	volatile char frame[2048];
	frame[0] = 1;
	lowest = (uintptr_t)frame;
	if (depth > sizeof(frame))
		dig(depth - sizeof(frame));
	frame[1] = frame[0];
}

static char *stack_here(void)
{
	return (char *)__builtin_frame_address(0);
}

int main(void)
{
	catch_faults();
	struct rlimit lim;
	CHECK_EQ(getrlimit(RLIMIT_STACK, &lim), 0);
	lim.rlim_cur = 1UL << 20;
	CHECK_EQ(setrlimit(RLIMIT_STACK, &lim), 0);

	/* 512 KiB of a 1 MiB limit: fine. */
	dig(512 * 1024);
	CHECK((uintptr_t)stack_here() - lowest >= 500 * 1024);
	put("stack_growth: grew within the limit\n");

	/* Past the limit: the fault names the address below the last page it could grow to. */
	char *top = stack_here();
	char *beyond = top - (2UL << 20);
	CHECK_EQ(probe(beyond, 1), SIGSEGV);
	CHECK_EQ(fault_code, SEGV_MAPERR);
	CHECK_EQ(fault_addr, (uintptr_t)beyond);
	/* Still usable afterwards, and growing again within the limit works. */
	dig(600 * 1024);
	put("stack_growth: beyond the limit is SEGV_MAPERR\n");

	char *ro = mmap(0, P, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(ro != MAP_FAILED);
	CHECK_EQ(probe(ro, 0), 0);
	CHECK_EQ(probe(ro + 17, 1), SIGSEGV);
	CHECK_EQ(fault_code, SEGV_ACCERR);
	CHECK_EQ(fault_addr, (uintptr_t)(ro + 17));
	put("stack_growth: read-only write is SEGV_ACCERR\n");

	/* Without a handler the overflow kills. */
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		signal(SIGSEGV, SIG_DFL);
		lim.rlim_cur = 256 * 1024;
		setrlimit(RLIMIT_STACK, &lim);
		dig(4UL << 20);
		_exit(0);
	}
	int st = wait_status(pid);
	CHECK(WIFSIGNALED(st));
	CHECK_EQ(WTERMSIG(st), SIGSEGV);
	put("stack_growth: overflow without a handler kills\n");
	return 0;
}
