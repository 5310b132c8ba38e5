/*
 * Costs on the paths every log message and /proc or /sys read takes:
 * formatting a typical log line, decimal conversion of large values, and
 * the word-at-a-time string routines.
 */
#include <varno/ktest.h>
#include <varno/kernel.h>
#include <varno/sprintf.h>
#include <varno/string.h>

/* Keeps the compiler from discarding work whose result is never read. */
static inline void consume(const void *p)
{
	asm volatile("" : : "r"(p) : "memory");
}

static constexpr int kbench_iterations = 20000;

static void bench_log_line(const struct kbench *b)
{
	char buf[128];
	u64 start = kbench_clock_ns();

	for (int i = 0; i < kbench_iterations; i++) {
		snprintf(buf, sizeof(buf), "cpu%d: %s: irq %u at 0x%016lx took %llu ns\n", i & 7, "eth0",
			 (unsigned int)i, (unsigned long)i << 12, (unsigned long long)i * 1000003ULL);
		consume(buf);
	}
	kbench_report(b, "ns/call", (kbench_clock_ns() - start) / kbench_iterations);
}
KBENCH(format_log_line, bench_log_line);

static void bench_u64_decimal(const struct kbench *b)
{
	char buf[32];
	u64 v = 0x9e3779b97f4a7c15ULL;
	u64 start = kbench_clock_ns();

	for (int i = 0; i < kbench_iterations; i++) {
		snprintf(buf, sizeof(buf), "%llu", (unsigned long long)v);
		consume(buf);
		v = v * 6364136223846793005ULL + 1442695040888963407ULL;
	}
	kbench_report(b, "ns/call", (kbench_clock_ns() - start) / kbench_iterations);
}
KBENCH(format_u64_decimal, bench_u64_decimal);

static void bench_strscpy(const struct kbench *b)
{
	static const char src[] = "a device or object name of some sixty-three characters in length";
	char dest[sizeof(src)];
	u64 start = kbench_clock_ns();

	for (int i = 0; i < kbench_iterations; i++) {
		strscpy(dest, src, sizeof(dest));
		consume(dest);
	}
	kbench_report(b, "ns/call", (kbench_clock_ns() - start) / kbench_iterations);
}
KBENCH(string_strscpy_64, bench_strscpy);

static void bench_memchr_inv(const struct kbench *b)
{
	static u8 page[4096];
	u64 start = kbench_clock_ns();

	for (int i = 0; i < kbench_iterations; i++) {
		consume(page);
		consume(memchr_inv(page, 0, sizeof(page)));
	}
	kbench_report(b, "ns/call", (kbench_clock_ns() - start) / kbench_iterations);
}
KBENCH(string_memchr_inv_4k, bench_memchr_inv);
