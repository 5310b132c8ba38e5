/*
 * Exported symbols: what modules may link against. Each export is a 16-byte
 * kernel_symbol in a section of its own, "___ksymtab+<name>", so the link
 * can sort the table by name (the lookups are binary searches); the names
 * live in "__ksymtab_strings".
 *
 * Each export also carries its interface checksum in "___kcrctab+<name>"
 * (sorted the same way, so the two tables run in parallel): a 32-bit CRC of
 * the compiler's spelling of the symbol's declared type. A module file
 * records the checksums it was built against (tools/modpost.py reads them
 * from the image and from other module files), and the loader refuses a
 * symbol whose checksum differs.
 */
#pragma once
#include <varno/types.h>

struct kernel_symbol {
	unsigned long value;
	const char *name;
};
static_assert(sizeof(struct kernel_symbol) == 16);

#ifdef __cplusplus
/* CRC-32 of the compiler's spelling of T (its name in __PRETTY_FUNCTION__). */
template <typename T>
constexpr unsigned long __export_crc()
{
	const char *s = __PRETTY_FUNCTION__;
	unsigned int c = 0xffffffffu;
	for (; *s; s++) {
		c ^= (unsigned char)*s;
		for (int k = 0; k < 8; k++)
			c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
	}
	return ~c;
}
#endif

#define __EXPORT_SYMBOL_CRC(sym, sec, crc)                                             \
	[[gnu::used, gnu::retain, gnu::section("___kcrctab" sec "+" #sym), gnu::aligned(8)]] \
	static const unsigned long __kcrctab_##sym = (crc)

#define __EXPORT_SYMBOL(sym, sec)                                                      \
	extern "C" __typeof__(sym) sym;                                                \
	[[gnu::section("__ksymtab_strings"), gnu::aligned(1)]]                         \
	static const char __kstrtab_##sym[] = #sym;                                    \
	[[gnu::used, gnu::retain, gnu::section("___ksymtab" sec "+" #sym), gnu::aligned(8)]] \
	static const struct kernel_symbol __ksymtab_##sym = {                          \
		(unsigned long)&sym, __kstrtab_##sym };                                \
	__EXPORT_SYMBOL_CRC(sym, sec, __export_crc<__typeof__(sym)>())

#define EXPORT_SYMBOL(sym)     __EXPORT_SYMBOL(sym, "")
#define EXPORT_SYMBOL_GPL(sym) __EXPORT_SYMBOL(sym, "_gpl")
