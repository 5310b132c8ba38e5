/*
 * Test segments for the iterator tests: one page-aligned buffer described as
 * each kind of vector. Included after the kernel headers (uio.h, mm.h).
 */
#pragma once
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <utility>
#include <vector>

namespace {

enum Kind { USER, KERN, PAGES };
inline const char *kind_name(Kind k) { return k == USER ? "user" : k == KERN ? "kvec" : "bvec"; }

/*
 * Segments of the given lengths laid out in one page-aligned buffer (a gap
 * of 7 bytes between segments), described as each kind of vector.
 */
struct Segments {
	Kind kind;
	std::vector<size_t> lens;
	unsigned char *mem;
	std::vector<size_t> starts;
	std::vector<iovec> iov;
	std::vector<kvec> kv;
	std::vector<bio_vec> bv;
	size_t total = 0;

	Segments(Kind k, std::vector<size_t> l, size_t first_offset = 0) : kind(k), lens(std::move(l))
	{
		mem = static_cast<unsigned char *>(aligned_alloc(4096, 4 * 4096 * 4));
		memset(mem, 0, 4 * 4096 * 4);
		size_t at = first_offset;
		for (size_t len : lens) {
			starts.push_back(at);
			iov.push_back({ mem + at, len });
			kv.push_back({ mem + at, len });
			bv.push_back({ virt_to_page(mem + at), (unsigned)len,
				       (unsigned)((unsigned long)(mem + at) & 4095) });
			at += len + 7;
			total += len;
		}
	}
	~Segments() { free(mem); }

	iov_iter iter(int dir) const
	{
		iov_iter i;
		if (kind == USER)
			iov_iter_init(&i, dir, iov.data(), iov.size(), total);
		else if (kind == KERN)
			iov_iter_kvec(&i, dir | ITER_KVEC, kv.data(), kv.size(), total);
		else
			iov_iter_bvec(&i, dir | ITER_BVEC, bv.data(), bv.size(), total);
		return i;
	}
	/* (current segment, offset in it, segments left, bytes left) */
	std::tuple<long, size_t, unsigned long, size_t> where(const iov_iter &i) const
	{
		long seg = kind == USER ? i.iov - iov.data() : kind == KERN ? i.kvec - kv.data()
									     : i.bvec - bv.data();
		return { seg, i.iov_offset, i.nr_segs, i.count };
	}
	unsigned char *seg(size_t n) const { return mem + starts[n]; }
	/* The bytes the segments hold, in iterator order. */
	std::vector<uint8_t> gather() const
	{
		std::vector<uint8_t> out;
		for (size_t n = 0; n < lens.size(); n++)
			out.insert(out.end(), seg(n), seg(n) + lens[n]);
		return out;
	}
	void scatter(const std::vector<uint8_t> &src)
	{
		size_t b = 0;
		for (size_t n = 0; n < lens.size(); n++)
			for (size_t o = 0; o < lens[n] && b < src.size(); o++)
				seg(n)[o] = src[b++];
	}
};

} // namespace
