/*
 * What the hash table code needs from the rest of the kernel on the host:
 * random seeds and the warning path (the walker lists use the checked list
 * operations; a warning here is a test failure, so it is counted).
 */
#include <atomic>
#include <cstdio>
#include <random>
#include <mutex>
#include "hash_fakes.h"

std::atomic<int> hash_warnings{ 0 };

extern "C" void get_random_bytes(void *buf, int nbytes)
{
	static std::mutex m;
	static std::mt19937 rng(std::random_device{}());
	std::lock_guard<std::mutex> g(m);
	unsigned char *p = (unsigned char *)buf;
	for (int i = 0; i < nbytes; i++)
		p[i] = (unsigned char)rng();
}

extern "C" void warn_slowpath_fmt(const char *file, const int line, const char *fmt, ...)
{
	fprintf(stderr, "warning at %s:%d: %s", file, line, fmt);
	hash_warnings++;
}

extern "C" void warn_slowpath_null(const char *file, const int line)
{
	fprintf(stderr, "warning at %s:%d\n", file, line);
	hash_warnings++;
}

/*
 * The preemption count the bucket locks raise. On the host it is one word
 * for every thread: nothing reads it here, the locks only keep it balanced.
 */
extern "C" int __preempt_count;
int __preempt_count;

/*
 * Bottom-half sections, as the bucket locks open and close them: a depth for
 * each thread, so a test can see whether a callback ran inside one.
 */
thread_local int hash_bh_depth;

extern "C" void __local_bh_disable(void)
{
	hash_bh_depth++;
}

extern "C" void __local_bh_enable(void)
{
	hash_bh_depth--;
}

extern "C" void _local_bh_enable(void)
{
	hash_bh_depth--;
}
