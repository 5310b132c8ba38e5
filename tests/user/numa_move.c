/*
 * Moving pages between the two nodes of the test machine from user space.
 *
 *   numa_move pages     move_pages: queries, moves, per-page statuses, errors
 *   numa_move migrate   migrate_pages: all pages of the process from one node set to another
 *   numa_move huge      move_pages on huge pages: one mapped by a child too stays unless all
 *                       pages may move, a private one moves (needs a pool on both nodes)
 *   numa_move bench     time to move 64 MiB between the nodes and back
 *
 * Page contents are checked by hash after every move. Each failed check
 * prints a "FAIL" line; the exit status is the number of failures.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define PAGE 4096UL
#define MOVE_OWN 0x2
#define MOVE_ALL 0x4

static int failures;

#define CHECK(cond, ...)                                                       \
	do {                                                                   \
		if (!(cond)) {                                                 \
			printf("FAIL %s:%d: ", __func__, __LINE__);            \
			printf(__VA_ARGS__);                                   \
			printf("\n");                                          \
			failures++;                                            \
		}                                                              \
	} while (0)

static long move_pages(int pid, unsigned long n, void **pages, const int *nodes, int *status, int flags)
{
	long rc = syscall(SYS_move_pages, pid, n, pages, nodes, status, flags);
	return rc < 0 ? -errno : rc;
}

static long migrate_pages(int pid, unsigned long maxnode, unsigned long from, unsigned long to)
{
	long rc = syscall(SYS_migrate_pages, pid, maxnode, &from, &to);
	return rc < 0 ? -errno : rc;
}

static uint64_t hash(const unsigned char *p, unsigned long len)
{
	uint64_t h = 0xcbf29ce484222325ULL;
	for (unsigned long i = 0; i < len; i++)
		h = (h ^ p[i]) * 0x100000001b3ULL;
	return h;
}

static char *map_filled(unsigned long n, unsigned seed)
{
	char *p = mmap(NULL, n * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (p == MAP_FAILED)
		return NULL;
	for (unsigned long i = 0; i < n * PAGE; i++)
		p[i] = (char)(i * 7 + seed + (i >> 12) * 31);
	return p;
}

/* Statuses of the n pages at p (the query form). */
static long query(char *p, unsigned long n, int *status)
{
	void **pages = malloc(n * sizeof(void *));
	for (unsigned long i = 0; i < n; i++)
		pages[i] = p + i * PAGE;
	long rc = move_pages(0, n, pages, NULL, status, 0);
	free(pages);
	return rc;
}

static long move_all(char *p, unsigned long n, int node, int *status, int flags)
{
	void **pages = malloc(n * sizeof(void *));
	int *nodes = malloc(n * sizeof(int));
	for (unsigned long i = 0; i < n; i++) {
		pages[i] = p + i * PAGE;
		nodes[i] = node;
	}
	long rc = move_pages(0, n, pages, nodes, status, flags);
	free(pages);
	free(nodes);
	return rc;
}

static int all_equal(const int *status, unsigned long n, int v)
{
	for (unsigned long i = 0; i < n; i++)
		if (status[i] != v)
			return 0;
	return 1;
}

static void check_pages(void)
{
	/* 400 pages: more than two chunks of requests. */
	const unsigned long n = 400;
	int *status = calloc(n, sizeof(int));
	char *p = map_filled(n, 1);
	CHECK(p, "mmap");
	if (!p)
		return;
	const uint64_t h = hash((unsigned char *)p, n * PAGE);

	CHECK(query(p, n, status) == 0, "query");
	CHECK(status[0] == 0 || status[0] == 1, "first page on node %d", status[0]);

	/* Move to node 1 and back to node 0: statuses name the node, contents stay. */
	for (int node = 1; node >= 0; node--) {
		memset(status, 0x7f, n * sizeof(int));
		long rc = move_all(p, n, node, status, MOVE_OWN);
		CHECK(rc == 0, "move to node %d: %ld", node, rc);
		CHECK(all_equal(status, n, node), "move statuses to node %d (first %d, last %d)", node, status[0],
		      status[n - 1]);
		CHECK(query(p, n, status) == 0 && all_equal(status, n, node), "query after the move to node %d", node);
		CHECK(hash((unsigned char *)p, n * PAGE) == h, "contents after the move to node %d", node);
	}
	/* Already there: reported, nothing to move. */
	CHECK(move_all(p, 4, 0, status, 0) == 0 && all_equal(status, 4, 0), "pages already on node 0");

	/*
	 * Per-page errors: an untouched page of a file mapping is not there
	 * (-ENOENT); an untouched anonymous page and an address in no mapping
	 * cannot be looked up (-EFAULT).
	 */
	char *untouched = mmap(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	char *untouched_shared = mmap(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	void *odd[4] = { p, untouched_shared, untouched, (void *)0x1000 };
	int nodes[4] = { 1, 1, 1, 1 };
	int st[4] = { 99, 99, 99, 99 };
	CHECK(move_pages(0, 4, odd, NULL, st, 0) == 0, "query of odd pages");
	CHECK(st[0] == 0 && st[1] == -ENOENT && st[2] == -EFAULT && st[3] == -EFAULT, "query statuses %d %d %d %d",
	      st[0], st[1], st[2], st[3]);
	st[0] = st[1] = st[2] = st[3] = 99;
	CHECK(move_pages(0, 4, odd, nodes, st, 0) == 0, "move of odd pages returns 0");
	CHECK(st[0] == 1 && st[1] == -ENOENT && st[2] == -EFAULT && st[3] == -EFAULT, "move statuses %d %d %d %d",
	      st[0], st[1], st[2], st[3]);

	/* Whole-call errors: bad node numbers refuse the chunk before anything moves. */
	struct {
		const char *what;
		int node;
		int flags;
		long expect;
	} bad[] = {
		{ "node 64", 64, 0, -ENODEV },
		{ "negative node", -1, 0, -ENODEV },
		{ "node without memory", 5, 0, -ENODEV },
		{ "unknown flag", 0, 0x1, -EINVAL },
		{ "flag 0x8", 0, 0x8, -EINVAL },
	};
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		void *pg[2] = { p + PAGE, p + 2 * PAGE };
		int nd[2] = { 0, bad[i].node };
		int s2[2] = { 77, 77 };
		long rc = move_pages(0, 2, pg, nd, s2, bad[i].flags);
		CHECK(rc == bad[i].expect, "%s: %ld, expected %ld", bad[i].what, rc, bad[i].expect);
		CHECK(s2[0] == 77 && s2[1] == 77, "%s: statuses written", bad[i].what);
	}
	/* The page moved to node 1 above stays there; p + PAGE is still on node 0. */
	CHECK(query(p, 2, status) == 0 && status[0] == 1 && status[1] == 0, "nothing moved by refused calls");
	CHECK(move_pages(999999, 1, odd, NULL, st, 0) == -ESRCH, "no such process");

	/* A page shared with a child moves only with the move-all flag. */
	char *shared = map_filled(1, 5);
	const uint64_t hs = hash((unsigned char *)shared, PAGE);
	int first_node[1];
	CHECK(move_all(shared, 1, 0, first_node, 0) == 0 && first_node[0] == 0, "shared page starts on node 0");
	pid_t child = fork();
	if (child == 0) {
		pause();
		_exit(0);
	}
	void *sp[1] = { shared };
	int sn[1] = { 1 };
	int ss[1] = { 99 };
	CHECK(move_pages(0, 1, sp, sn, ss, MOVE_OWN) == 0 && ss[0] == -EACCES, "shared page, own pages only: %d",
	      ss[0]);
	CHECK(move_pages(0, 1, sp, sn, ss, MOVE_ALL) == 0 && ss[0] == 1, "shared page, all pages: %d", ss[0]);
	CHECK(hash((unsigned char *)shared, PAGE) == hs, "shared page contents");
	kill(child, SIGKILL);
	waitpid(child, NULL, 0);

	/* Another process's pages: queried through its pid. */
	CHECK(move_pages(getpid(), 1, sp, NULL, ss, 0) == 0 && ss[0] == 1, "query by own pid: %d", ss[0]);
	free(status);
}

static void check_migrate(void)
{
	const unsigned long n = 64;
	int status[64];
	char *p = map_filled(n, 3);
	CHECK(p, "mmap");
	if (!p)
		return;
	const uint64_t h = hash((unsigned char *)p, n * PAGE);
	CHECK(move_all(p, n, 0, status, 0) == 0, "start on node 0");

	/* Pages the process cannot move (of its program file, say) are counted, not errors. */
	long rc = migrate_pages(0, 64, 1UL << 0, 1UL << 1);
	CHECK(rc >= 0, "migrate_pages 0 -> 1: %ld", rc);
	CHECK(query(p, n, status) == 0 && all_equal(status, n, 1), "on node 1 after migrate_pages (first %d)",
	      status[0]);
	CHECK(hash((unsigned char *)p, n * PAGE) == h, "contents after migrate_pages");

	rc = migrate_pages(0, 64, 1UL << 1, 1UL << 0);
	CHECK(rc >= 0, "migrate_pages 1 -> 0: %ld", rc);
	CHECK(query(p, n, status) == 0 && all_equal(status, n, 0), "back on node 0 (first %d)", status[0]);
	CHECK(hash((unsigned char *)p, n * PAGE) == h, "contents after moving back");

	CHECK(migrate_pages(0, 64, 1UL << 0, 1UL << 5) == -EINVAL, "to a node without memory");
	CHECK(migrate_pages(999999, 64, 1, 2) == -ESRCH, "no such process");
}

#define HUGE (2UL << 20)

static char *map_huge(int flags, unsigned seed)
{
	char *p = mmap(NULL, HUGE, PROT_READ | PROT_WRITE, flags | MAP_ANONYMOUS | MAP_HUGETLB, -1, 0);
	if (p == MAP_FAILED)
		return NULL;
	for (unsigned long i = 0; i < HUGE; i += 64)
		p[i] = (char)(i * 13 + seed + (i >> 12));
	return p;
}

static int node_of(char *p)
{
	void *pg[1] = { p };
	int st[1] = { 99 };
	long rc = move_pages(0, 1, pg, NULL, st, 0);
	return rc ? (int)rc : st[0];
}

static int move_one(char *p, int node, int flags)
{
	void *pg[1] = { p };
	int nd[1] = { node };
	int st[1] = { 99 };
	long rc = move_pages(0, 1, pg, nd, st, flags);
	return rc ? (int)rc : st[0];
}

static void check_huge(void)
{
	/* A shared huge page that a child maps as well: the whole page's map count decides. */
	char *shared = map_huge(MAP_SHARED, 7);
	CHECK(shared, "mmap of a shared huge page: %d", errno);
	if (!shared)
		return;
	const uint64_t hs = hash((unsigned char *)shared, HUGE);
	const int home = node_of(shared);
	CHECK(home == 0 || home == 1, "shared huge page on node %d", home);
	const int other = 1 - home;

	int ready[2];
	CHECK(pipe(ready) == 0, "pipe");
	pid_t child = fork();
	if (child == 0) {
		/* Map the page in this process too (a fault on the shared file), then wait. */
		volatile char c = shared[HUGE - 64];
		(void)c;
		char one = 1;
		if (write(ready[1], &one, 1) != 1)
			_exit(1);
		pause();
		_exit(0);
	}
	char got;
	CHECK(read(ready[0], &got, 1) == 1, "child ready");
	CHECK(move_one(shared, other, MOVE_OWN) == -EACCES, "shared huge page, own pages only");
	CHECK(node_of(shared) == home, "shared huge page stayed on node %d (now %d)", home, node_of(shared));
	CHECK(move_one(shared, other, 0) == -EACCES, "shared huge page, no flags");
	CHECK(move_one(shared, other, MOVE_ALL) == other, "shared huge page, all pages");
	CHECK(node_of(shared) == other, "shared huge page on node %d after the move (now %d)", other,
	      node_of(shared));
	CHECK(hash((unsigned char *)shared, HUGE) == hs, "shared huge page contents");
	kill(child, SIGKILL);
	waitpid(child, NULL, 0);
	close(ready[0]);
	close(ready[1]);
	munmap(shared, HUGE);

	/* Mapped by this process alone: it moves with the own-pages flag. */
	char *priv = map_huge(MAP_PRIVATE, 11);
	CHECK(priv, "mmap of a private huge page: %d", errno);
	if (!priv)
		return;
	const uint64_t hp = hash((unsigned char *)priv, HUGE);
	const int from = node_of(priv);
	CHECK(from == 0 || from == 1, "private huge page on node %d", from);
	CHECK(move_one(priv, 1 - from, MOVE_OWN) == 1 - from, "private huge page, own pages only");
	CHECK(node_of(priv) == 1 - from, "private huge page on node %d after the move", 1 - from);
	CHECK(hash((unsigned char *)priv, HUGE) == hp, "private huge page contents");
	munmap(priv, HUGE);
}

static double now(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

static void bench(void)
{
	const unsigned long n = (64UL << 20) / PAGE;
	int *status = calloc(n, sizeof(int));
	char *p = map_filled(n, 9);
	if (!p || !status) {
		printf("FAIL bench: no memory\n");
		failures++;
		return;
	}
	const uint64_t h = hash((unsigned char *)p, n * PAGE);
	move_all(p, n, 0, status, 0);
	for (int round = 0; round < 2; round++) {
		const int node = round == 0 ? 1 : 0;
		double t0 = now();
		long rc = move_all(p, n, node, status, 0);
		double dt = now() - t0;
		CHECK(rc == 0 && all_equal(status, n, node), "bench move to node %d", node);
		printf("numa_move: 64 MiB to node %d in %.3f s (%.1f MiB/s)\n", node, dt, 64 / dt);
	}
	CHECK(hash((unsigned char *)p, n * PAGE) == h, "bench contents");
	free(status);
}

int main(int argc, char **argv)
{
	const char *what = argc > 1 ? argv[1] : "pages";
	setvbuf(stdout, NULL, _IONBF, 0);
	if (!strcmp(what, "pages"))
		check_pages();
	else if (!strcmp(what, "migrate"))
		check_migrate();
	else if (!strcmp(what, "huge"))
		check_huge();
	else if (!strcmp(what, "bench"))
		bench();
	else
		return 100;
	if (!failures)
		printf("numa_move %s ok\n", what);
	return failures;
}
