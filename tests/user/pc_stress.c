/*
 * Page-cache stress on the root file system: writers, readers, truncaters
 * and mappers work on the same few files from processes spread over the
 * processors for a while (argument: seconds, default 3).
 *
 * Every 8-byte word anyone writes is stamped with the file it belongs to,
 * its own offset in that file and the writer's generation, so any word read
 * back can be judged on its own: it must be zero (a hole, or cut away by a
 * truncation) or stamped for exactly that file and offset. Copies and the
 * zeroing of a partial page go byte by byte, so a word read while another
 * process writes or cuts it may mix the bytes of both: each fixed byte is
 * then either zero or its stamped value, and the generation bytes are free.
 *
 * Below FLOOR no truncation ever cuts, and each file there is split into
 * slices owned by one process each: the owner keeps a copy of what it wrote
 * and checks the slice against it exactly, through read and, for the
 * mappers, through the mapping too. Above FLOOR everyone writes, reads,
 * maps and cuts at once.
 *
 * A final pass with nothing else running writes known content, reads it back
 * through read and a mapping and compares it exactly; then the files go.
 */
#include "uprog.h"
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#define DIR "/pc_stress"
#define NFILES 3
#define PAGE 4096L
#define MAXSZ (64 * PAGE)
#define FLOOR (16 * PAGE)
#define NWRITERS 2
#define NMAPPERS 2
#define NREADERS 2
#define NTRUNCATERS 1
#define NOWNERS (NWRITERS + NMAPPERS)
#define SLICE (FLOOR / NOWNERS)
#define FINAL_GEN 0xffff

/* What the processes share: the stop flag and their counts. */
struct shared {
	volatile int stop;
	volatile long writes, reads, truncations, mapped, syncs, bus_errors, torn;
};
static struct shared *sh;

static int fds[NFILES];
static char names[NFILES][32];

/*
 * The stamp of the word at byte offset off of file f, little-endian bytes:
 * 0xa5, 0x5a, the word index in three bytes of seven bits with the top bit
 * set, 0x40 | f, and the generation in the last two. No fixed byte is zero.
 */
static uint64_t stamp(int f, long off, unsigned gen)
{
	uint64_t i = (uint64_t)off / 8;
	return 0xa5ULL | 0x5aULL << 8 | (0x80 | (i & 0x7f)) << 16 | (0x80 | ((i >> 7) & 0x7f)) << 24 |
	       (0x80 | ((i >> 14) & 0x7f)) << 32 | (uint64_t)(0x40 | f) << 40 | (uint64_t)(gen & 0xffff) << 48;
}

/* 0: a valid word; 1: a word torn between zero and a stamp; -1: a word that does not belong there. */
static int judge(int f, long off, uint64_t w)
{
	if (w == 0)
		return 0;
	uint64_t want = stamp(f, off, 0);
	if ((w & 0xffffffffffffULL) == want)
		return 0;
	for (int b = 0; b < 6; b++) {
		uint64_t got = (w >> (8 * b)) & 0xff;
		if (got != 0 && got != ((want >> (8 * b)) & 0xff))
			return -1;
	}
	return 1;
}

static void bad_word(const char *who, int f, long off, uint64_t w)
{
	char line[160] = "FAIL ";
	char *p = line + strlen(line);
	memcpy(p, who, strlen(who));
	p += strlen(who);
	memcpy(p, ": file ", 7);
	p = fmt_num(p + 7, (unsigned long)f, 0);
	memcpy(p, " offset ", 8);
	p = fmt_num(p + 8, (unsigned long)off, 0);
	memcpy(p, " holds ", 7);
	p = fmt_num(p + 7, w, 1);
	memcpy(p, " want 0 or ", 11);
	p = fmt_num(p + 11, stamp(f, off, 0), 1);
	*p++ = '\n';
	*p = 0;
	put(line);
	_exit(1);
}

/* Judges n words read from byte offset off of file f. */
static void check_words(const char *who, int f, long off, const uint64_t *w, long n)
{
	for (long i = 0; i < n; i++) {
		int v = judge(f, off + 8 * i, w[i]);
		if (v < 0)
			bad_word(who, f, off + 8 * i, w[i]);
		if (v > 0)
			__sync_fetch_and_add(&sh->torn, 1);
	}
}

static uint64_t rnd_state;
static uint64_t rnd(void)
{
	rnd_state ^= rnd_state << 13;
	rnd_state ^= rnd_state >> 7;
	rnd_state ^= rnd_state << 17;
	return rnd_state;
}
/* A random 8-aligned offset in [lo, hi). */
static long rnd_off(long lo, long hi)
{
	return lo + (long)(rnd() % (uint64_t)((hi - lo) / 8)) * 8;
}

static void fail_errno(const char *what)
{
	char line[128] = "FAIL ";
	size_t n = strlen(what);
	if (n > 80)
		n = 80;
	memcpy(line + 5, what, n);
	memcpy(line + 5 + n, ": errno ", 9);
	say(line, errno, "");
	_exit(1);
}

/*
 * Positioned transfers: a seek and a read or write on a descriptor of the
 * process's own (each process opens the files itself, so no other one
 * moves its offset).
 */
static void seek_to(int fd, long off)
{
	if (lseek(fd, off, SEEK_SET) != off)
		fail_errno("lseek");
}

static void write_at(int fd, const void *buf, long len, long off)
{
	long done = 0;
	seek_to(fd, off);
	while (done < len) {
		ssize_t w = write(fd, (const char *)buf + done, (size_t)(len - done));
		if (w <= 0)
			fail_errno("write");
		done += w;
	}
}

/* Reads what is there of [off, off + len): the bytes read (short at end of file). */
static long read_at(int fd, void *buf, long len, long off)
{
	long done = 0;
	seek_to(fd, off);
	while (done < len) {
		ssize_t r = read(fd, (char *)buf + done, (size_t)(len - done));
		if (r < 0)
			fail_errno("read");
		if (r == 0)
			break;
		done += r;
	}
	return done;
}

static uint64_t buf[3 * PAGE / 8];

/* The slice of file f that owner o keeps, and its copy of it. */
static uint64_t own_copy[NFILES][SLICE / 8];
static long slice_start(int o) { return (long)o * SLICE; }

static void check_slice_read(const char *who, int f, int o)
{
	static uint64_t got[SLICE / 8];
	long n = read_at(fds[f], got, SLICE, slice_start(o));
	if (n != SLICE) {
		say("FAIL owned slice read short: ", n, " bytes");
		_exit(1);
	}
	for (long i = 0; i < SLICE / 8; i++)
		if (got[i] != own_copy[f][i]) {
			put("FAIL lost data in an owned slice\n");
			bad_word(who, f, slice_start(o) + 8 * i, got[i]);
		}
}

static void writer(int id)
{
	unsigned gen = (unsigned)id << 12;
	long n = 0;
	for (; !sh->stop; n++) {
		int f = (int)(rnd() % NFILES);
		gen = (gen & 0xf000) | ((gen + 1) & 0xfff);
		if (n & 1) {
			/* Its own slice: words written here stay until it writes them again. */
			long start = slice_start(id), off = rnd_off(start, start + SLICE);
			long words = 1 + (long)(rnd() % ((start + SLICE - off) / 8));
			if (words > (long)(sizeof(buf) / 8))
				words = sizeof(buf) / 8;
			for (long i = 0; i < words; i++) {
				buf[i] = stamp(f, off + 8 * i, gen);
				own_copy[f][(off - start) / 8 + i] = buf[i];
			}
			write_at(fds[f], buf, words * 8, off);
			if (n % 16 == 1)
				check_slice_read("writer slice", f, id);
		} else {
			/* Anywhere above the floor, growing the file as it goes. */
			long off = rnd_off(FLOOR, MAXSZ);
			long words = 1 + (long)(rnd() % ((MAXSZ - off) / 8));
			if (words > (long)(sizeof(buf) / 8))
				words = sizeof(buf) / 8;
			for (long i = 0; i < words; i++)
				buf[i] = stamp(f, off + 8 * i, gen);
			write_at(fds[f], buf, words * 8, off);
		}
		if (n % 64 == 63) {
			if ((n & 64 ? fsync(fds[f]) : fdatasync(fds[f])) != 0)
				fail_errno("fsync");
			__sync_fetch_and_add(&sh->syncs, 1);
		}
	}
	for (int f = 0; f < NFILES; f++)
		check_slice_read("writer slice", f, id);
	__sync_fetch_and_add(&sh->writes, n);
}

static void reader(void)
{
	long n = 0;
	for (; !sh->stop; n++) {
		int f = (int)(rnd() % NFILES);
		long off = rnd_off(0, MAXSZ);
		long len = 8 + (long)(rnd() % (uint64_t)(sizeof(buf) - 8));
		len &= ~7L;
		if (off + len > MAXSZ)
			len = MAXSZ - off;
		long got = read_at(fds[f], buf, len, off);
		check_words("reader", f, off, buf, got / 8);
	}
	__sync_fetch_and_add(&sh->reads, n);
}

static void truncater(void)
{
	long n = 0;
	for (; !sh->stop; n++) {
		int f = (int)(rnd() % NFILES);
		/* Down to anywhere above the floor, word-aligned or not, then up again. */
		long down = FLOOR + (long)(rnd() % (uint64_t)(MAXSZ - FLOOR));
		long up = down + (long)(rnd() % (uint64_t)(MAXSZ - down + 1));
		if (ftruncate(fds[f], down) != 0)
			fail_errno("ftruncate down");
		if (rnd() & 1) {
			struct timespec nap = { 0, (long)(rnd() % 1000000) };
			nanosleep(&nap, 0);
		}
		if (ftruncate(fds[f], up) != 0)
			fail_errno("ftruncate up");
	}
	__sync_fetch_and_add(&sh->truncations, n);
}

/*
 * One pass of mapper id over file f mapped at m: checks its own slice
 * through the mapping and through read, writes part of it again, then
 * reads and writes a range above the floor, where the file may end under
 * it (a bus error ends the pass there).
 */
static void mapper_pass(int id, int f, volatile uint64_t *m, unsigned gen)
{
	int o = NWRITERS + id;
	long start = slice_start(o);

	if (sigsetjmp(fault_jmp, 1)) {
		uintptr_t a = fault_addr, base = (uintptr_t)m;
		if (fault_sig != SIGBUS || a < base + FLOOR || a >= base + MAXSZ) {
			say("FAIL mapper: signal ", fault_sig, "");
			say_hex("  at ", a);
			say_hex("  mapping ", base);
			_exit(1);
		}
		__sync_fetch_and_add(&sh->bus_errors, 1);
		return;
	}
	for (long i = 0; i < SLICE / 8; i++)
		if (m[start / 8 + i] != own_copy[f][i]) {
			put("FAIL lost data in an owned slice (through the mapping)\n");
			bad_word("mapper slice", f, start + 8 * i, m[start / 8 + i]);
		}
	long off = rnd_off(start, start + SLICE), words = 1 + (long)(rnd() % ((start + SLICE - off) / 8));
	for (long i = 0; i < words; i++) {
		uint64_t w = stamp(f, off + 8 * i, gen);
		m[off / 8 + i] = w;
		own_copy[f][(off - start) / 8 + i] = w;
	}
	if (rnd() % 8 == 0)
		check_slice_read("mapper slice (read)", f, o);

	off = rnd_off(FLOOR, MAXSZ);
	words = 1 + (long)(rnd() % ((MAXSZ - off) / 8));
	if (words > 3 * PAGE / 8)
		words = 3 * PAGE / 8;
	for (long i = 0; i < words; i++) {
		uint64_t w = m[off / 8 + i];
		int v = judge(f, off + 8 * i, w);
		if (v < 0)
			bad_word("mapper", f, off + 8 * i, w);
		if (v > 0)
			__sync_fetch_and_add(&sh->torn, 1);
		if (rnd() & 1)
			m[off / 8 + i] = stamp(f, off + 8 * i, gen);
	}
}

static void mapper(int id)
{
	volatile uint64_t *maps[NFILES];
	unsigned gen = (unsigned)(NWRITERS + id) << 12;
	long n = 0;

	catch_faults();
	for (int f = 0; f < NFILES; f++) {
		void *p = mmap(0, MAXSZ, PROT_READ | PROT_WRITE, MAP_SHARED, fds[f], 0);
		if (p == MAP_FAILED)
			fail_errno("mmap");
		maps[f] = p;
	}
	for (; !sh->stop; n++) {
		int f = (int)(rnd() % NFILES);
		gen = (gen & 0xf000) | ((gen + 1) & 0xfff);
		mapper_pass(id, f, maps[f], gen);
		if (n % 32 == 31) {
			long off = rnd_off(0, MAXSZ) & ~(PAGE - 1);
			if (msync((void *)(maps[f] + off / 8), (size_t)(MAXSZ - off), MS_SYNC) != 0)
				fail_errno("msync");
			__sync_fetch_and_add(&sh->syncs, 1);
		}
	}
	for (int f = 0; f < NFILES; f++) {
		check_slice_read("mapper slice (read)", f, NWRITERS + id);
		munmap((void *)maps[f], MAXSZ);
	}
	__sync_fetch_and_add(&sh->mapped, n);
}

/* Known content, no one else running: read and a mapping must give back exactly what was written. */
static void final_pass(void)
{
	static uint64_t want[MAXSZ / 8], got[MAXSZ / 8];
	for (int f = 0; f < NFILES; f++) {
		long size = MAXSZ - 3 * PAGE + 1000 + 3 * f; /* ends inside a page and inside a word */
		for (long i = 0; i < MAXSZ / 8; i++)
			want[i] = stamp(f, 8 * i, FINAL_GEN);
		memset((char *)want + size, 0, (size_t)(MAXSZ - size));
		CHECK_EQ(ftruncate(fds[f], 0), 0);
		/* In pieces that start and end inside pages. */
		long cut1 = 5 * PAGE + 123, cut2 = 20 * PAGE + 4001;
		write_at(fds[f], want, cut1, 0);
		write_at(fds[f], (char *)want + cut2, size - cut2, cut2);
		write_at(fds[f], (char *)want + cut1, cut2 - cut1, cut1);
		CHECK_EQ(fsync(fds[f]), 0);
		struct stat st;
		CHECK_EQ(fstat(fds[f], &st), 0);
		CHECK_EQ(st.st_size, size);

		memset(got, 0xee, sizeof(got));
		CHECK_EQ(lseek(fds[f], 0, SEEK_SET), 0);
		long total = 0;
		for (;;) {
			ssize_t r = read(fds[f], (char *)got + total, 5000);
			CHECK(r >= 0);
			if (r == 0)
				break;
			total += r;
		}
		CHECK_EQ(total, size);
		if (memcmp(got, want, (size_t)size) != 0) {
			for (long i = 0; i < size / 8; i++)
				if (got[i] != want[i])
					bad_word("final read", f, 8 * i, got[i]);
			CHECK(!"final read: tail differs");
		}

		long mlen = (size + PAGE - 1) & ~(PAGE - 1);
		char *m = mmap(0, (size_t)mlen, PROT_READ, MAP_SHARED, fds[f], 0);
		CHECK(m != MAP_FAILED);
		if (memcmp(m, want, (size_t)mlen) != 0) {
			const uint64_t *mw = (const uint64_t *)m;
			for (long i = 0; i < mlen / 8; i++)
				if (mw[i] != want[i])
					bad_word("final mapping", f, 8 * i, mw[i]);
		}
		CHECK_EQ(munmap(m, (size_t)mlen), 0);
	}
	put("pc_stress: final pass read back exactly\n");
}

int main(int argc, char **argv)
{
	long seconds = argc > 1 ? atol(argv[1]) : 3;
	cpu_set_t cpus;
	int ncpu;

	CHECK_EQ(sched_getaffinity(0, sizeof(cpus), &cpus), 0);
	ncpu = CPU_COUNT(&cpus);
	CHECK(ncpu > 0);
	sh = mmap(0, sizeof(*sh), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	CHECK(sh != MAP_FAILED);

	CHECK_EQ(mkdir(DIR, 0755), 0);
	for (int f = 0; f < NFILES; f++) {
		char *p = names[f];
		memcpy(p, DIR "/f", sizeof(DIR "/f"));
		fmt_num(p + strlen(p), (unsigned long)f, 0);
		fds[f] = open(p, O_CREAT | O_EXCL | O_RDWR, 0644);
		CHECK(fds[f] >= 0);
		/* The owned slices start stamped; the rest starts as a hole. */
		for (long i = 0; i < FLOOR / 8; i++) {
			uint64_t w = stamp(f, 8 * i, 0);
			write_at(fds[f], &w, 8, 8 * i);
		}
		CHECK_EQ(ftruncate(fds[f], MAXSZ / 2), 0);
	}

	/* Writers, mappers, readers and the truncater, spread over the processors. */
	pid_t pids[NWRITERS + NMAPPERS + NREADERS + NTRUNCATERS];
	int np = 0;
	for (int role = 0; role < 4; role++) {
		static const int count[4] = { NWRITERS, NMAPPERS, NREADERS, NTRUNCATERS };
		for (int id = 0; id < count[role]; id++, np++) {
			pid_t pid = fork();
			CHECK(pid >= 0);
			if (pid) {
				pids[np] = pid;
				continue;
			}
			cpu_set_t one;
			CPU_ZERO(&one);
			int nth = np % ncpu, cpu = -1;
			for (int c = 0; c < CPU_SETSIZE && nth >= 0; c++)
				if (CPU_ISSET(c, &cpus) && nth-- == 0)
					cpu = c;
			CPU_SET(cpu, &one);
			CHECK_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
			for (int f = 0; f < NFILES; f++) {
				CHECK_EQ(close(fds[f]), 0);
				fds[f] = open(names[f], O_RDWR);
				CHECK(fds[f] >= 0);
			}
			rnd_state = 0x9e3779b97f4a7c15ULL * (uint64_t)(np + 1);
			/* Each owner's copy of its slice, as the set-up stamped it. */
			for (int f = 0; f < NFILES; f++)
				for (long i = 0; i < SLICE / 8; i++)
					own_copy[f][i] = stamp(f, slice_start(role == 0 ? id : NWRITERS + id) + 8 * i, 0);
			if (role == 0)
				writer(id);
			else if (role == 1)
				mapper(id);
			else if (role == 2)
				reader();
			else
				truncater();
			_exit(0);
		}
	}

	struct timespec end, now;
	clock_gettime(CLOCK_MONOTONIC, &end);
	end.tv_sec += seconds;
	do {
		struct timespec nap = { 0, 50 * 1000 * 1000 };
		nanosleep(&nap, 0);
		clock_gettime(CLOCK_MONOTONIC, &now);
	} while (now.tv_sec < end.tv_sec || (now.tv_sec == end.tv_sec && now.tv_nsec < end.tv_nsec));
	sh->stop = 1;
	int failed = 0;
	for (int i = 0; i < np; i++) {
		int status = wait_status(pids[i]);
		if (status != 0) {
			say("FAIL a stress process ended with status ", status, "");
			failed = 1;
		}
	}
	CHECK(!failed);

	say("pc_stress: writes ", sh->writes, "");
	say("pc_stress: reads ", sh->reads, "");
	say("pc_stress: truncations ", sh->truncations, "");
	say("pc_stress: mapped passes ", sh->mapped, "");
	say("pc_stress: syncs ", sh->syncs, "");
	say("pc_stress: bus errors beyond the end ", sh->bus_errors, "");
	say("pc_stress: words seen half-written ", sh->torn, "");
	CHECK(sh->writes > 0 && sh->reads > 0 && sh->truncations > 0 && sh->mapped > 0);

	final_pass();

	for (int f = 0; f < NFILES; f++) {
		CHECK_EQ(close(fds[f]), 0);
		CHECK_EQ(unlink(names[f]), 0);
	}
	CHECK_EQ(rmdir(DIR), 0);
	CHECK_EQ(munmap((void *)sh, sizeof(*sh)), 0);
	put("pc_stress: passed\n");
	return 0;
}
