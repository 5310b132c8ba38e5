/* The few kernel services the hash table needs, for the benchmark. */
#include <cstdio>
#include <random>

extern "C" void get_random_bytes(void *buf, int nbytes)
{
	static std::mt19937 rng(12345);
	unsigned char *p = (unsigned char *)buf;
	for (int i = 0; i < nbytes; i++)
		p[i] = (unsigned char)rng();
}

extern "C" void warn_slowpath_fmt(const char *file, const int line, const char *fmt, ...)
{
	fprintf(stderr, "warning at %s:%d: %s", file, line, fmt);
}

extern "C" void warn_slowpath_null(const char *file, const int line)
{
	fprintf(stderr, "warning at %s:%d\n", file, line);
}

extern "C" int __preempt_count;
int __preempt_count;

/* Bucket locks disable bottom halves; the benchmark runs none. */
extern "C" void __local_bh_disable(void)
{
}

extern "C" void __local_bh_enable(void)
{
}
