/*
 * Names of the memory-area flags for "%pGv" reports. An area's flags print
 * as these names joined by "|"; bits without an entry print in hexadecimal
 * after them.
 */
#include <varno/mmdebug.h>

extern "C" {
const struct trace_print_flags vmaflag_names[] = {
	{ 0x00000001UL, "read" },
	{ 0x00000002UL, "write" },
	{ 0x00000004UL, "exec" },
	{ 0x00000008UL, "shared" },
	{ 0x00000010UL, "mayread" },
	{ 0x00000020UL, "maywrite" },
	{ 0x00000040UL, "mayexec" },
	{ 0x00000080UL, "mayshare" },
	{ 0x00000100UL, "growsdown" },
	{ 0x00000200UL, "uffd_missing" },
	{ 0x00000400UL, "pfnmap" },
	{ 0x00000800UL, "denywrite" },
	{ 0x00001000UL, "uffd_wp" },
	{ 0x00002000UL, "locked" },
	{ 0x00004000UL, "io" },
	{ 0x00008000UL, "seqread" },
	{ 0x00010000UL, "randread" },
	{ 0x00020000UL, "dontcopy" },
	{ 0x00040000UL, "dontexpand" },
	{ 0x00080000UL, "lockonfault" },
	{ 0x00100000UL, "account" },
	{ 0x00200000UL, "noreserve" },
	{ 0x00400000UL, "hugetlb" },
	{ 0x01000000UL, "pat" },
	{ 0x02000000UL, "mpx" },
	{ 0x04000000UL, "dontdump" },
	{ 0x08000000UL, "softdirty" },
	{ 0x10000000UL, "mixedmap" },
	{ 0x20000000UL, "hugepage" },
	{ 0x40000000UL, "nohugepage" },
	{ 0x80000000UL, "mergeable" },
	{ 0, nullptr },
};
}
static_assert(sizeof(vmaflag_names) / sizeof(vmaflag_names[0]) == 32, "31 named flags");
