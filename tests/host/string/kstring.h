/*
 * The string library as the host test sees it: names the host C library
 * also has carry the varno_ prefix (host_prefix.h), the others keep their
 * own. The character tests are inline in the kernel, so a small shim
 * compiled with the kernel sources (and their flags) reports their results.
 */
#pragma once
#include <cstddef>

#include "host_prefix.h"
#include <varno/string.h>
#include <varno/ctype.h>
#include "host_unprefix.h"

extern "C" {
/* Bit i set when character test i (enum CtypeTest) holds for c. */
unsigned int ctype_test_classes(int c);
int ctype_test_tolower(int c);
int ctype_test_toupper(int c);
}

enum CtypeTest : unsigned int {
	T_ALNUM = 1 << 0,
	T_ALPHA = 1 << 1,
	T_CNTRL = 1 << 2,
	T_DIGIT = 1 << 3,
	T_GRAPH = 1 << 4,
	T_LOWER = 1 << 5,
	T_PRINT = 1 << 6,
	T_PUNCT = 1 << 7,
	T_SPACE = 1 << 8,
	T_UPPER = 1 << 9,
	T_XDIGIT = 1 << 10,
};
