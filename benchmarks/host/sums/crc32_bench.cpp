/* The kernel's CRC-32 against zlib's, on page-sized and larger buffers. */
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "host_prefix.h"
#include <varno/crc32.h>
#include "host_unprefix.h"

namespace {

std::vector<uint8_t> buffer(size_t n)
{
	std::vector<uint8_t> v(n);
	uint32_t x = 0x12345678;
	for (auto &b : v) {
		x = x * 1103515245 + 12345;
		b = uint8_t(x >> 16);
	}
	return v;
}

void BM_varno_crc32_le(benchmark::State &state)
{
	auto buf = buffer(size_t(state.range(0)));
	for (auto _ : state)
		benchmark::DoNotOptimize(crc32_le(~0u, buf.data(), buf.size()) ^ ~0u);
	state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_zlib_crc32(benchmark::State &state)
{
	auto buf = buffer(size_t(state.range(0)));
	for (auto _ : state)
		benchmark::DoNotOptimize(crc32(0L, buf.data(), uInt(buf.size())));
	state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

BENCHMARK(BM_varno_crc32_le)->Arg(4096)->Arg(65536);
BENCHMARK(BM_zlib_crc32)->Arg(4096)->Arg(65536);

uint32_t run_varno(const std::vector<uint8_t> &b) { return crc32_le(~0u, b.data(), b.size()); }
uint32_t run_zlib(const std::vector<uint8_t> &b) { return uint32_t(crc32(0L, b.data(), uInt(b.size()))); }

/* Time of one call of fn, over a batch of 4 MiB worth of calls. */
double batch_ns(uint32_t (*fn)(const std::vector<uint8_t> &), const std::vector<uint8_t> &buf)
{
	using clock = std::chrono::steady_clock;
	uint32_t sink = 0;
	int reps = int(4 * 1024 * 1024 / buf.size());
	auto t0 = clock::now();
	for (int i = 0; i < reps; i++)
		sink ^= fn(buf);
	auto t1 = clock::now();
	benchmark::DoNotOptimize(sink);
	return std::chrono::duration<double, std::nano>(t1 - t0).count() / reps;
}

/*
 * Batches of each in turn, keeping each one's best, for the ratio lines: a
 * busy machine then slows both alike instead of whichever ran second.
 */
double ratio_varno_over_zlib(const std::vector<uint8_t> &buf)
{
	double k = 1e30, z = 1e30;
	for (int i = 0; i < 32; i++) {
		k = std::min(k, batch_ns(run_varno, buf));
		z = std::min(z, batch_ns(run_zlib, buf));
	}
	return k / z;
}

} // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	for (size_t n : { size_t(4096), size_t(65536) }) {
		/* Time of the kernel's routine over zlib's: below 1 means it is faster. */
		std::printf("ratio crc32_le/zlib_crc32 %zu: %.2f\n", n, ratio_varno_over_zlib(buffer(n)));
	}
	return 0;
}
