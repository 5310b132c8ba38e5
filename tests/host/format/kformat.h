/*
 * The format engine as the host test sees it: the kernel's names that the
 * host C library also has carry the varno_ prefix (host_prefix.h); the rest
 * keep their own.
 */
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host_prefix.h"
#include <varno/sprintf.h>
#include "host_unprefix.h"

/* Everything the kernel's warning slow path was asked to report, in order. */
struct CapturedWarning {
	std::string file;
	int line;
	std::string text; /* empty for a warning without message */
};
const std::vector<CapturedWarning> &captured_warnings();
/* How many captured warnings carry exactly this text. */
size_t count_warnings(const std::string &text);
