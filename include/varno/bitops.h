/*
 * Single-bit operations on arrays of 64-bit words, and word-level bit
 * queries. Bit n lives in word n / 64 at position n % 64.
 *
 * The plain forms (set_bit, clear_bit, change_bit, test_and_*) are atomic
 * read-modify-writes; the double-underscore forms are ordinary loads and
 * stores for maps the caller already serialises.
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>

#define BITS_PER_LONG       64
#define BITS_PER_BYTE       8
#define BIT(nr)             (1UL << (nr))
#define BIT_MASK(nr)        (1UL << ((nr) % BITS_PER_LONG))
#define BIT_WORD(nr)        ((nr) / BITS_PER_LONG)
#define BITS_TO_LONGS(nr)   (((nr) + BITS_PER_LONG - 1) / BITS_PER_LONG)
#define BITS_TO_U32(nr)     (((nr) + 31) / 32)

/*
 * The word and the mask of bit nr. Bit numbers are never negative; working
 * from the unsigned number makes the word index a shift and the position a
 * mask, and lets the compiler turn an atomic or, and or xor whose old bit is
 * tested into one locked bts, btr or btc on that word (the signed number's
 * division and remainder leave it a compare-and-exchange loop). The word is
 * addressed here, not by the bit instruction's own reach past its operand,
 * so a large bit number means word nr / 64 whatever the operand form.
 */
static __always_inline volatile unsigned long *bitop_word(long nr, volatile unsigned long *addr)
{
	return &addr[(unsigned long)nr / BITS_PER_LONG];
}
static __always_inline unsigned long bitop_mask(long nr)
{
	return 1UL << ((unsigned long)nr % BITS_PER_LONG);
}

static __always_inline void set_bit(long nr, volatile unsigned long *addr)
{
	__atomic_fetch_or(bitop_word(nr, addr), bitop_mask(nr), __ATOMIC_SEQ_CST);
}
static __always_inline void clear_bit(long nr, volatile unsigned long *addr)
{
	__atomic_fetch_and(bitop_word(nr, addr), ~bitop_mask(nr), __ATOMIC_SEQ_CST);
}
static __always_inline void change_bit(long nr, volatile unsigned long *addr)
{
	__atomic_fetch_xor(bitop_word(nr, addr), bitop_mask(nr), __ATOMIC_SEQ_CST);
}
static __always_inline bool test_bit(long nr, const volatile unsigned long *addr)
{
	return (addr[(unsigned long)nr / BITS_PER_LONG] >> ((unsigned long)nr % BITS_PER_LONG)) & 1;
}
/*
 * test_bit() of a bit number known when compiling: one test of the bit's
 * byte in memory. The compiler keeps a volatile load apart from the test
 * that follows it, one instruction more.
 */
#define test_bit_const(nr, addr)                                                         \
	({                                                                               \
		bool __set;                                                              \
		asm volatile("testb %1, %2"                                              \
			     : "=@ccnz"(__set)                                           \
			     : "i"((unsigned char)(1u << ((nr) % BITS_PER_BYTE))),       \
			       "m"(((const volatile unsigned char *)(addr))[(nr) / BITS_PER_BYTE])); \
		__set;                                                                   \
	})
/* The test-and-* forms are full barriers and answer the bit's old value. */
static __always_inline bool test_and_set_bit(long nr, volatile unsigned long *addr)
{
	return __atomic_fetch_or(bitop_word(nr, addr), bitop_mask(nr), __ATOMIC_SEQ_CST) & bitop_mask(nr);
}
static __always_inline bool test_and_clear_bit(long nr, volatile unsigned long *addr)
{
	return __atomic_fetch_and(bitop_word(nr, addr), ~bitop_mask(nr), __ATOMIC_SEQ_CST) & bitop_mask(nr);
}
static __always_inline bool test_and_set_bit_lock(long nr, volatile unsigned long *addr)
{
	return __atomic_fetch_or(bitop_word(nr, addr), bitop_mask(nr), __ATOMIC_ACQUIRE) & bitop_mask(nr);
}
static __always_inline void clear_bit_unlock(long nr, volatile unsigned long *addr)
{
	__atomic_fetch_and(bitop_word(nr, addr), ~bitop_mask(nr), __ATOMIC_RELEASE);
}

static __always_inline void __set_bit(long nr, volatile unsigned long *addr)
{
	volatile unsigned long *word = bitop_word(nr, addr);

	*word = *word | bitop_mask(nr);
}
static __always_inline void __clear_bit(long nr, volatile unsigned long *addr)
{
	volatile unsigned long *word = bitop_word(nr, addr);

	*word = *word & ~bitop_mask(nr);
}
/* One load of the word answers the old bit and makes the new value. */
static __always_inline bool __test_and_set_bit(long nr, volatile unsigned long *addr)
{
	volatile unsigned long *word = bitop_word(nr, addr);
	const unsigned long old = *word;

	*word = old | bitop_mask(nr);
	return old & bitop_mask(nr);
}
static __always_inline bool __test_and_clear_bit(long nr, volatile unsigned long *addr)
{
	volatile unsigned long *word = bitop_word(nr, addr);
	const unsigned long old = *word;

	*word = old & ~bitop_mask(nr);
	return old & bitop_mask(nr);
}

/* Index of the lowest / highest set bit; undefined for 0. */
static __always_inline unsigned long __ffs(unsigned long w) { return (unsigned long)__builtin_ctzl(w); }
static __always_inline unsigned long __fls(unsigned long w) { return 63UL - (unsigned long)__builtin_clzl(w); }
/* Index of the lowest clear bit; undefined for ~0. */
static __always_inline unsigned long ffz(unsigned long w) { return __ffs(~w); }
/* 1-based position of the highest set bit, 0 for 0. */
static __always_inline int fls(unsigned int x) { return x ? 32 - __builtin_clz(x) : 0; }
static __always_inline int fls64(u64 x) { return x ? 64 - __builtin_clzll(x) : 0; }

#ifdef __cplusplus
extern "C" {
#endif
unsigned int __sw_hweight8(unsigned int w);
unsigned int __sw_hweight16(unsigned int w);
unsigned int __sw_hweight32(unsigned int w);
unsigned long __sw_hweight64(u64 w);
size_t memweight(const void *ptr, size_t bytes);
int __clzsi2(int val);
int __clzdi2(long val);
int __ctzsi2(int val);
int __ctzdi2(long val);
#ifdef __cplusplus
}
#endif

/*
 * Set at start-up when the processor has the population-count instruction;
 * until then, and on processors without it, the software counts answer.
 */
#ifdef __cplusplus
extern "C" {
#endif
extern bool hweight_use_popcnt;
#ifdef __cplusplus
}
#endif

static __always_inline unsigned int hweight8(unsigned int w) { return __sw_hweight8(w); }
static __always_inline unsigned int hweight16(unsigned int w) { return __sw_hweight16(w); }
static __always_inline unsigned int hweight32(unsigned int w)
{
	if (likely(hweight_use_popcnt)) {
		unsigned int res;
		asm("popcntl %1, %0" : "=r"(res) : "rm"(w));
		return res;
	}
	return __sw_hweight32(w);
}
static __always_inline unsigned long hweight64(u64 w)
{
	if (likely(hweight_use_popcnt)) {
		unsigned long res;
		asm("popcntq %1, %0" : "=r"(res) : "rm"(w));
		return res;
	}
	return __sw_hweight64(w);
}
static __always_inline unsigned long hweight_long(unsigned long w) { return hweight64(w); }

#define for_each_set_bit(bit, addr, size) \
	for ((bit) = find_first_bit((addr), (size)); (bit) < (size); \
	     (bit) = find_next_bit((addr), (size), (bit) + 1))
#define for_each_clear_bit(bit, addr, size) \
	for ((bit) = find_first_zero_bit((addr), (size)); (bit) < (size); \
	     (bit) = find_next_zero_bit((addr), (size), (bit) + 1))

#ifdef __cplusplus
extern "C" {
#endif
unsigned long find_first_bit(const unsigned long *addr, unsigned long size);
unsigned long find_first_zero_bit(const unsigned long *addr, unsigned long size);
unsigned long find_next_bit(const unsigned long *addr, unsigned long size, unsigned long offset);
unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size, unsigned long offset);
unsigned long find_last_bit(const unsigned long *addr, unsigned long size);
#ifdef __cplusplus
}
#endif
