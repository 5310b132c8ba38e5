/*
 * Fork and copy-on-write: the child sees the parent's memory as it was at
 * the fork (data, bss, heap, stack, anonymous mappings); writes on either
 * side after the fork stay private to that side, even when the other side
 * never writes; nested forks; a read-only private mapping stays readable in
 * the child and still refuses writes.
 */
#include "uprog.h"

#define PAGES 16

static unsigned long data_word = 0x1234;
static unsigned char bss_buf[PAGES * 4096];
static volatile sig_atomic_t go;

static void on_usr1(int sig)
{
	(void)sig;
	go = 1;
}

static void fill(unsigned char *p, size_t n, unsigned char seed)
{
	for (size_t i = 0; i < n; i++)
		p[i] = (unsigned char)(seed + i * 7);
}

static int same(const unsigned char *p, size_t n, unsigned char seed)
{
	for (size_t i = 0; i < n; i++)
		if (p[i] != (unsigned char)(seed + i * 7))
			return 0;
	return 1;
}

int main(void)
{
	unsigned char stack_buf[2 * 4096];
	unsigned char *anon = mmap(0, PAGES * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	unsigned char *heap = (unsigned char *)grow_brk(4 * 4096);
	CHECK(anon != MAP_FAILED && heap);
	fill(anon, PAGES * 4096, 1);
	fill(bss_buf, sizeof(bss_buf), 2);
	fill(heap, 4 * 4096, 3);
	fill(stack_buf, sizeof(stack_buf), 4);
	unsigned char *ro = mmap(0, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(ro != MAP_FAILED);

	/* 1: the child writes everything; the parent's copy stays. */
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		CHECK(same(anon, PAGES * 4096, 1) && same(bss_buf, sizeof(bss_buf), 2));
		CHECK(same(heap, 4 * 4096, 3) && same(stack_buf, sizeof(stack_buf), 4));
		CHECK_EQ(data_word, 0x1234);
		fill(anon, PAGES * 4096, 11);
		fill(bss_buf, sizeof(bss_buf), 12);
		fill(heap, 4 * 4096, 13);
		fill(stack_buf, sizeof(stack_buf), 14);
		data_word = 0x5678;
		CHECK(same(anon, PAGES * 4096, 11) && same(stack_buf, sizeof(stack_buf), 14));
		catch_faults();
		CHECK_EQ(probe((volatile char *)ro, 0), 0);
		CHECK_EQ(probe((volatile char *)ro, 1), SIGSEGV);
		CHECK_EQ(fault_code, SEGV_ACCERR);
		_exit(0);
	}
	CHECK_EQ(wait_status(pid), 0);
	CHECK(same(anon, PAGES * 4096, 1) && same(bss_buf, sizeof(bss_buf), 2));
	CHECK(same(heap, 4 * 4096, 3) && same(stack_buf, sizeof(stack_buf), 4));
	CHECK_EQ(data_word, 0x1234);
	put("fork_cow: child writes stay in the child\n");

	/* 2: the parent writes while the child waits, then the child looks. */
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_usr1;
	sigaction(SIGUSR1, &sa, 0);
	sigset_t block, old;
	sigemptyset(&block);
	sigaddset(&block, SIGUSR1);
	sigprocmask(SIG_BLOCK, &block, &old);
	pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		while (!go)
			sigsuspend(&old);
		CHECK(same(anon, PAGES * 4096, 1) && same(bss_buf, sizeof(bss_buf), 2));
		CHECK(same(heap, 4 * 4096, 3));
		CHECK_EQ(data_word, 0x1234);
		_exit(0);
	}
	fill(anon, PAGES * 4096, 21);
	fill(bss_buf, sizeof(bss_buf), 22);
	fill(heap, 4 * 4096, 23);
	data_word = 0x9abc;
	CHECK_EQ(kill(pid, SIGUSR1), 0);
	CHECK_EQ(wait_status(pid), 0);
	sigprocmask(SIG_SETMASK, &old, 0);
	put("fork_cow: parent writes stay in the parent\n");

	/* 3: three generations; each fills a page before its fork and again after it. */
	int depth = 0;
	for (; depth < 3; depth++) {
		fill(anon, 4096, (unsigned char)(40 + depth));
		pid = fork();
		CHECK(pid >= 0);
		if (pid) {
			fill(anon, 4096, (unsigned char)(60 + depth));
			int st = wait_status(pid);
			CHECK(same(anon, 4096, (unsigned char)(60 + depth)));
			if (depth)
				_exit(WIFEXITED(st) ? WEXITSTATUS(st) : 2);
			CHECK_EQ(st, 0);
			break;
		}
		CHECK(same(anon, 4096, (unsigned char)(40 + depth)));
	}
	if (depth == 3)
		_exit(0);
	put("fork_cow: nested forks keep their own copies\n");
	return 0;
}
