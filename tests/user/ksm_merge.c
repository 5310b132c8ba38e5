/*
 * Same-page merging seen from a program: N pages with the same contents,
 * marked mergeable, come to share one page once ksmd runs; contents stay
 * right, a write takes just that page out, "run" = 2 and MADV_UNMERGEABLE
 * give every page back its own copy, and the knobs refuse what they must.
 */
#include "uprog.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/mount.h>
#include <time.h>

#define KSM "/sys/kernel/mm/ksm/"
#define NPAGES 32
#define PAGE 4096

/* The number in a file of the directory, or -1. */
static long knob(const char *name)
{
	char path[128], buf[32];
	strcpy(path, KSM);
	strcat(path, name);
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	if (n <= 0)
		return -1;
	buf[n] = 0;
	long v = 0;
	for (char *p = buf; *p >= '0' && *p <= '9'; p++)
		v = v * 10 + (*p - '0');
	return v;
}

/* Writes text to a file of the directory: 0, or the errno of the refusal. */
static int set_knob(const char *name, const char *text)
{
	char path[128];
	strcpy(path, KSM);
	strcat(path, name);
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return errno;
	ssize_t n = write(fd, text, strlen(text));
	int err = n == (ssize_t)strlen(text) ? 0 : errno;
	close(fd);
	return err;
}

/* Waits (10 s at most) until the counter reads want; returns what it read last. */
static long wait_for(const char *name, long want)
{
	long v = -1;
	for (int i = 0; i < 1000; i++) {
		v = knob(name);
		if (v == want)
			break;
		struct timespec ts = { 0, 10 * 1000 * 1000 };
		nanosleep(&ts, 0);
	}
	return v;
}

static void fill(unsigned char *p, unsigned seed)
{
	for (int i = 0; i < PAGE; i++)
		p[i] = (unsigned char)(seed + i * 7);
}

static int holds(const unsigned char *p, unsigned seed)
{
	for (int i = 0; i < PAGE; i++)
		if (p[i] != (unsigned char)(seed + i * 7))
			return 0;
	return 1;
}

int main(void)
{
	struct stat st;
	if (stat("/sys/kernel", &st) != 0) {
		mkdir("/sys", 0555);
		CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, 0), 0);
	}
	CHECK_EQ(knob("run"), 0);
	CHECK_EQ(knob("pages_shared"), 0);
	CHECK_EQ(knob("pages_sharing"), 0);

	/* The knobs' parsing. */
	CHECK_EQ(set_knob("pages_to_scan", "+5\n"), 0);
	CHECK_EQ(knob("pages_to_scan"), 5);
	CHECK_EQ(set_knob("pages_to_scan", "4294967296"), EINVAL);
	CHECK_EQ(set_knob("pages_to_scan", "-1"), EINVAL);
	CHECK_EQ(knob("pages_to_scan"), 5);
	CHECK_EQ(set_knob("run", "3"), EINVAL);
	CHECK_EQ(set_knob("merge_across_nodes", "2"), EINVAL);
	CHECK_EQ(set_knob("pages_to_scan", "1000"), 0);
	CHECK_EQ(set_knob("sleep_millisecs", "5"), 0);
	CHECK_EQ(knob("sleep_millisecs"), 5);
	put("ksm_merge: knobs\n");

	/* NPAGES equal pages and two of their own. */
	unsigned char *a = mmap(0, (NPAGES + 2) * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(a != MAP_FAILED);
	for (int i = 0; i < NPAGES; i++)
		fill(a + i * PAGE, 42);
	fill(a + NPAGES * PAGE, 1);
	fill(a + (NPAGES + 1) * PAGE, 2);
	CHECK_EQ(madvise(a, (NPAGES + 2) * PAGE, MADV_MERGEABLE), 0);
	CHECK_EQ(set_knob("run", "1"), 0);
	CHECK_EQ(wait_for("pages_sharing", NPAGES - 1), NPAGES - 1);
	CHECK_EQ(knob("pages_shared"), 1);
	for (int i = 0; i < NPAGES; i++)
		CHECK(holds(a + i * PAGE, 42));
	CHECK(holds(a + NPAGES * PAGE, 1) && holds(a + (NPAGES + 1) * PAGE, 2));
	/*
	 * A page joins the unstable tree once its checksum held over a whole
	 * scan, so the merges come in the second scan: the first one has ended
	 * (the second may still be running on another processor).
	 */
	CHECK(knob("full_scans") >= 1);
	put("ksm_merge: equal pages merged\n");

	/* A write changes that page alone, and its item leaves the merged page at the next visit. */
	a[5 * PAGE + 100] ^= 0xff;
	CHECK_EQ(a[5 * PAGE + 100], (unsigned char)~(unsigned char)(42 + 700));
	CHECK(holds(a + 4 * PAGE, 42) && holds(a + 6 * PAGE, 42));
	CHECK_EQ(wait_for("pages_sharing", NPAGES - 2), NPAGES - 2);
	CHECK_EQ(knob("pages_shared"), 1);
	put("ksm_merge: a write breaks one page out\n");

	/* Per-node trees cannot be chosen while pages are merged. */
	CHECK_EQ(set_knob("merge_across_nodes", "0"), EBUSY);
	CHECK_EQ(knob("merge_across_nodes"), 1);

	/* Unmerging everything. */
	CHECK_EQ(set_knob("run", "2"), 0);
	CHECK_EQ(knob("run"), 2);
	CHECK_EQ(knob("pages_shared"), 0);
	CHECK_EQ(knob("pages_sharing"), 0);
	CHECK_EQ(knob("full_scans"), 0);
	for (int i = 0; i < NPAGES; i++)
		if (i != 5)
			CHECK(holds(a + i * PAGE, 42));
	/* Private again: a write to one shows in no other. */
	a[7 * PAGE] ^= 0xff;
	CHECK(holds(a + 6 * PAGE, 42) && holds(a + 8 * PAGE, 42));
	a[7 * PAGE] ^= 0xff;
	put("ksm_merge: run 2 unmerged everything\n");

	/*
	 * Trees per node merge equal pages within each node: one merged page
	 * per node that holds some, every other equal page sharing one.
	 */
	CHECK_EQ(set_knob("merge_across_nodes", "0"), 0);
	CHECK_EQ(knob("merge_across_nodes"), 0);
	CHECK_EQ(set_knob("run", "1"), 0);
	long merged = 0;
	for (int i = 0; i < 1000 && merged != NPAGES - 1; i++) {
		merged = knob("pages_shared") + knob("pages_sharing");
		struct timespec ts = { 0, 10 * 1000 * 1000 };
		nanosleep(&ts, 0);
	}
	CHECK_EQ(merged, NPAGES - 1);
	CHECK(knob("pages_shared") >= 1 && knob("pages_shared") <= 8);
	CHECK(holds(a + 4 * PAGE, 42) && holds(a + 6 * PAGE, 42));
	CHECK_EQ(set_knob("merge_across_nodes", "1"), EBUSY);
	CHECK_EQ(set_knob("run", "2"), 0);
	CHECK_EQ(knob("pages_sharing"), 0);
	CHECK_EQ(set_knob("merge_across_nodes", "1"), 0);
	put("ksm_merge: trees per node\n");

	/* Merging starts again from scratch. */
	CHECK_EQ(set_knob("run", "1"), 0);
	CHECK_EQ(wait_for("pages_sharing", NPAGES - 2), NPAGES - 2);
	CHECK_EQ(knob("pages_shared"), 1);

	/* MADV_UNMERGEABLE gives the pages back: the counters fall as the items go. */
	CHECK_EQ(madvise(a, (NPAGES + 2) * PAGE, MADV_UNMERGEABLE), 0);
	CHECK_EQ(wait_for("pages_sharing", 0), 0);
	CHECK_EQ(wait_for("pages_shared", 0), 0);
	for (int i = 0; i < NPAGES; i++)
		if (i != 5)
			CHECK(holds(a + i * PAGE, 42));
	a[9 * PAGE] ^= 0xff;
	CHECK(holds(a + 10 * PAGE, 42) && holds(a + 8 * PAGE, 42));
	put("ksm_merge: unmergeable pages are private\n");

	/* Merged pages in a forked child: its exit leaves the parent's merges in place. */
	for (int i = 0; i < NPAGES; i++)
		fill(a + i * PAGE, 42);
	CHECK_EQ(madvise(a, NPAGES * PAGE, MADV_MERGEABLE), 0);
	CHECK_EQ(wait_for("pages_sharing", NPAGES - 1), NPAGES - 1);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		a[3 * PAGE] ^= 1;
		_exit(holds(a + 4 * PAGE, 42) ? 0 : 1);
	}
	int status = 0;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(status, 0);
	CHECK(holds(a + 3 * PAGE, 42));
	CHECK_EQ(knob("pages_shared"), 1);
	put("ksm_merge: fork and exit\n");

	CHECK_EQ(munmap(a, (NPAGES + 2) * PAGE), 0);
	CHECK_EQ(wait_for("pages_sharing", 0), 0);
	CHECK_EQ(wait_for("pages_shared", 0), 0);
	/* The items of the child that exited go on ksmd's next pass over it. */
	CHECK_EQ(wait_for("pages_volatile", 0), 0);
	CHECK_EQ(set_knob("run", "0"), 0);
	CHECK_EQ(set_knob("sleep_millisecs", "20"), 0);
	CHECK_EQ(set_knob("pages_to_scan", "100"), 0);
	put("ksm_merge: passed\n");
	return 0;
}
