/*
 * Host doubles for what the resource code calls (the log, captured line by line with its level;
 * warnings; stack dumps) and helpers that build and inspect trees in tests.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host_prefix.h"
#include <varno/ioport.h>
#include "host_unprefix.h"

namespace host {

struct LogLine {
	int level; /* 0..7, or -1 when the line carried no level */
	std::string text;
	bool operator==(const LogLine &o) const { return level == o.level && text == o.text; }
};

std::vector<LogLine> log_lines();
int warnings();
int stack_dumps();
void reset_log();

/* The tree below root in pre-order, one "depth:start-end:name" string per node. */
std::vector<std::string> tree_of(const struct resource *root);

} // namespace host

/* A detached node with the given range, name and flags. */
inline struct resource make_res(uint64_t start, uint64_t end, const char *name,
				unsigned long flags = IORES_F_MEM)
{
	struct resource r = {};
	r.start = start;
	r.end = end;
	r.name = name;
	r.flags = flags;
	return r;
}
