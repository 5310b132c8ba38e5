/*
 * Flag-name tables for the "%pG" tests, standing in for the memory-management
 * code's: a combined mask ahead of its parts, as the real tables order them.
 */
#include "ktext.h"

extern "C" {
const struct trace_print_flags pageflag_names[] = {
	{1UL << 0, "locked"}, {1UL << 3, "uptodate"}, {1UL << 4, "dirty"}, {0, nullptr}};
const struct trace_print_flags vmaflag_names[] = {
	{0x3UL, "rw"}, {0x1UL, "read"}, {0x2UL, "write"}, {1UL << 40, "high"}, {0, nullptr}};
const struct trace_print_flags gfpflag_names[] = {
	{0xc0UL, "GFP_IOFS"}, {0x40UL, "__GFP_IO"}, {0x10UL, "__GFP_RECLAIMABLE"}, {0, nullptr}};
}
