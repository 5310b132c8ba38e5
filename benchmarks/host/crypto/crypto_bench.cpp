/*
 * Throughput of the generic SHA-256 and AES-128 through the crypto API, in
 * the same shape as the in-kernel benchmarks: 1 MiB per iteration, the
 * digest fed in 4 KiB pieces, the cipher block by block.
 */
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "crypto/crypto_host.h"

namespace {

constexpr unsigned int BYTES = 1u << 20;

/* The registry is set up once for every benchmark of the binary. */
void init_once()
{
	static const bool done = [] {
		if (crypto_host_init() != 0)
			std::abort();
		return true;
	}();
	(void)done;
}

void BM_crypto_sha256(benchmark::State &state)
{
	init_once();
	std::vector<unsigned char> buf(BYTES, 0x5a);
	std::vector<unsigned int> pieces(BYTES / 4096 - 1, 4096);
	unsigned char out[64];
	unsigned int outlen;
	for (auto _ : state) {
		if (crypto_host_hash("sha256", nullptr, 0, buf.data(), BYTES, pieces.data(), (int)pieces.size(), out,
				     &outlen, nullptr))
			state.SkipWithError("sha256 failed");
		benchmark::DoNotOptimize(out);
	}
	state.SetBytesProcessed((int64_t)state.iterations() * BYTES);
}

void BM_crypto_aes128_blocks(benchmark::State &state)
{
	init_once();
	static const unsigned char key[16] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 };
	std::vector<unsigned char> in(BYTES), out(BYTES);
	for (auto _ : state) {
		if (crypto_host_cipher("aes", key, 16, 1, in.data(), out.data(), BYTES, nullptr))
			state.SkipWithError("aes failed");
		benchmark::DoNotOptimize(out.data());
	}
	state.SetBytesProcessed((int64_t)state.iterations() * BYTES);
}

} // namespace

BENCHMARK(BM_crypto_sha256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_crypto_aes128_blocks)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
