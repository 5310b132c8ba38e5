/*
 * Bit search: whole words are skipped at a time, then the lowest (or
 * highest) set bit of the word that has one is taken with one instruction.
 */
#include <varno/export.h>
#include <varno/bitops.h>
#include <varno/bitmap.h>

namespace {

/* invert is 0 for set-bit search and ~0 for clear-bit search. */
unsigned long next_bit(const unsigned long *addr, unsigned long nbits, unsigned long start,
		       unsigned long invert)
{
	if (!nbits || start >= nbits)
		return nbits;

	unsigned long tmp = addr[start / BITS_PER_LONG] ^ invert;
	tmp &= BITMAP_FIRST_WORD_MASK(start);
	start -= start % BITS_PER_LONG;

	while (!tmp) {
		start += BITS_PER_LONG;
		if (start >= nbits)
			return nbits;
		tmp = addr[start / BITS_PER_LONG] ^ invert;
	}
	const unsigned long pos = start + __ffs(tmp);
	return pos < nbits ? pos : nbits;
}

} // namespace

extern "C" {

unsigned long find_next_bit(const unsigned long *addr, unsigned long size, unsigned long offset)
{
	return next_bit(addr, size, offset, 0UL);
}

unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size, unsigned long offset)
{
	return next_bit(addr, size, offset, ~0UL);
}

unsigned long find_first_bit(const unsigned long *addr, unsigned long size)
{
	for (unsigned long idx = 0; idx * BITS_PER_LONG < size; ++idx) {
		if (addr[idx]) {
			const unsigned long pos = idx * BITS_PER_LONG + __ffs(addr[idx]);
			return pos < size ? pos : size;
		}
	}
	return size;
}

unsigned long find_first_zero_bit(const unsigned long *addr, unsigned long size)
{
	for (unsigned long idx = 0; idx * BITS_PER_LONG < size; ++idx) {
		if (addr[idx] != ~0UL) {
			const unsigned long pos = idx * BITS_PER_LONG + ffz(addr[idx]);
			return pos < size ? pos : size;
		}
	}
	return size;
}

unsigned long find_last_bit(const unsigned long *addr, unsigned long size)
{
	if (size) {
		unsigned long val = BITMAP_LAST_WORD_MASK(size);
		unsigned long idx = (size - 1) / BITS_PER_LONG;

		do {
			val &= addr[idx];
			if (val)
				return idx * BITS_PER_LONG + __fls(val);
			val = ~0UL;
		} while (idx--);
	}
	return size;
}

} // extern "C"
EXPORT_SYMBOL(find_next_bit);
