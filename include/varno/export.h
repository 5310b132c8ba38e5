/*
 * Exported symbols: what modules may link against. Each export is a 16-byte
 * kernel_symbol in a section of its own, "___ksymtab+<name>", so the link
 * can sort the table by name (the lookups are binary searches); the names
 * live in "__ksymtab_strings".
 * FIXME: the interface checksums ("___kcrctab+<name>") come with the module
 * loader's build tools.
 */
#pragma once
#include <varno/types.h>

struct kernel_symbol {
	unsigned long value;
	const char *name;
};
static_assert(sizeof(struct kernel_symbol) == 16);

#define __EXPORT_SYMBOL(sym, sec)                                                      \
	extern "C" __typeof__(sym) sym;                                                \
	[[gnu::section("__ksymtab_strings"), gnu::aligned(1)]]                         \
	static const char __kstrtab_##sym[] = #sym;                                    \
	[[gnu::used, gnu::retain, gnu::section("___ksymtab" sec "+" #sym), gnu::aligned(8)]] \
	static const struct kernel_symbol __ksymtab_##sym = {                          \
		(unsigned long)&sym, __kstrtab_##sym }

#define EXPORT_SYMBOL(sym)     __EXPORT_SYMBOL(sym, "")
#define EXPORT_SYMBOL_GPL(sym) __EXPORT_SYMBOL(sym, "_gpl")
