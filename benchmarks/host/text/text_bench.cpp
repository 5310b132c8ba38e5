/*
 * Number parsing and address formatting against the C library: kstrtoull
 * with strtoull, sscanf with the host's sscanf, "%pI6c" with inet_ntop.
 */
#include <benchmark/benchmark.h>
#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host_prefix.h"
#include <varno/kstrtox.h>
#include <varno/sprintf.h>
#include "host_unprefix.h"

/* The format engine reports misuse through the warning path; nothing here misuses it. */
extern "C" void warn_slowpath_null(const char *, int) {}
extern "C" void warn_slowpath_fmt(const char *, int, const char *, ...) {}

namespace {

// Base 0 lets each string's prefix pick its radix, so the last one parses as hexadecimal.
// 18446744073709551615 is 2^64 - 1, the largest value that fits, so strtoull accepts it without a
// range error.
const char *const numbers[] = {"0", "42", "4294967296", "18446744073709551615", "0x1f2e3d4c"};
const unsigned char addr6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1};

unsigned long long run_varno_strto()
{
	// The sum may wrap modulo 2^64, which is defined for unsigned arithmetic; v is read only after
	// a zero return.
	unsigned long long sum = 0, v;
	for (const char *s : numbers)
		if (!kstrtoull(s, 0, &v))
			sum += v;
	return sum;
}

unsigned long long run_libc_strto()
{
	unsigned long long sum = 0;
	for (const char *s : numbers) {
		char *end;
		// strtoull sets errno on overflow but does not clear it on success, so a stale value would
		// make a good number look failed.
		errno = 0;
		unsigned long long v = strtoull(s, &end, 0);
		// Rejects overflow, a string with no digits, and trailing characters after the number, in
		// that order.
		if (!errno && end != s && !*end)
			sum += v;
	}
	return sum;
}

unsigned long long run_varno_scan()
{
	int a, b;
	unsigned int c;
	// "%15s" stores at most 15 characters plus the terminating NUL, which is exactly this array.
	char s[16];
	return (unsigned long long)varno_sscanf("1234 -56 0x7f name", "%d %d %x %15s", &a, &b, &c, s) + a;
}

unsigned long long run_libc_scan()
{
	int a, b;
	unsigned int c;
	char s[16];
	return (unsigned long long)sscanf("1234 -56 0x7f name", "%d %d %x %15s", &a, &b, &c, s) + a;
}

unsigned long long run_varno_ip6()
{
	char buf[64];
	return (unsigned long long)varno_snprintf(buf, sizeof(buf), "%pI6c", addr6);
}

unsigned long long run_libc_ip6()
{
	char buf[64];
	// 64 bytes hold the longest IPv6 text, so inet_ntop does not return null here. strlen supplies
	// the length that snprintf already returns on the other side.
	return strlen(inet_ntop(AF_INET6, addr6, buf, sizeof(buf)));
}

// The function is a template argument, so each instantiation has its own compile-time target;
// ns_per_call goes through a run-time pointer instead.
template <unsigned long long (*fn)()>
void bench(benchmark::State &state)
{
	for (auto _ : state)
		benchmark::DoNotOptimize(fn());
}

BENCHMARK(bench<run_varno_strto>)->Name("varno_kstrtoull");
BENCHMARK(bench<run_libc_strto>)->Name("libc_strtoull");
BENCHMARK(bench<run_varno_scan>)->Name("varno_sscanf");
BENCHMARK(bench<run_libc_scan>)->Name("libc_sscanf");
BENCHMARK(bench<run_varno_ip6>)->Name("varno_pI6c");
BENCHMARK(bench<run_libc_ip6>)->Name("libc_inet_ntop");

double ns_per_call(unsigned long long (*fn)())
{
	using clock = std::chrono::steady_clock;
	// Summing the results and handing the sum to DoNotOptimize keeps the calls from being
	// discarded as unused.
	unsigned long long sink = 0;
	const int reps = 2000000;
	auto t0 = clock::now();
	for (int i = 0; i < reps; i++)
		sink += fn();
	auto t1 = clock::now();
	benchmark::DoNotOptimize(sink);
	// Total nanoseconds over calls: 0.1 s for 2000000 calls gives 50 ns. A strto call covers all
	// five strings.
	return std::chrono::duration<double, std::nano>(t1 - t0).count() / reps;
}

} // namespace

int main(int argc, char **argv)
{
	// Initialize takes the library's own flags out of argv. The ratios below are timed separately,
	// so a benchmark filter does not affect them.
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	const struct {
		const char *name;
		unsigned long long (*varno)(), (*libc)();
	} pairs[] = {
		{"kstrtoull/strtoull", run_varno_strto, run_libc_strto},
		{"sscanf/libc_sscanf", run_varno_scan, run_libc_scan},
		{"pI6c/inet_ntop", run_varno_ip6, run_libc_ip6},
	};
	/* Time of the kernel's routine over the C library's: below 1 means it is faster. */
	for (const auto &p : pairs)
		std::printf("ratio %s: %.2f\n", p.name, ns_per_call(p.varno) / ns_per_call(p.libc));
	return 0;
}
