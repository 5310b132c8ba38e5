/*
 * tmpfs and memfd from user programs (tests/user/tmpfs_*.c): mounts with
 * options, files written and read back, mappings and truncation, a full
 * file system; memfd_create and its seals, shared anonymous memory.
 */
#include <varno/ktest.h>
#include "ktest_uprog.h"

namespace {

using ktest_uprog::check_run;

const char *const files_lines[] = {
	"tmpfs_files: mount options",
	"tmpfs_files: random writes read back",
	"tmpfs_files: sparse file past 4 GiB",
	"tmpfs_files: O_APPEND and O_DIRECT",
	"tmpfs_files: ftruncate of a mapped file",
	"tmpfs_files: shared mappings, read, write and msync",
	"tmpfs_files: full file system",
	"tmpfs_files: passed",
	nullptr,
};
const char *const memfd_lines[] = {
	"tmpfs_memfd: flags and names",
	"tmpfs_memfd: no sealing without MFD_ALLOW_SEALING",
	"tmpfs_memfd: shrink and grow seals",
	"tmpfs_memfd: write seal",
	"tmpfs_memfd: sealing the seals",
	"tmpfs_memfd: shared anonymous memory",
	"tmpfs_memfd: passed",
	nullptr,
};

void tmpfs_files(struct ktest *t) { check_run(t, { "tmpfs_files", nullptr, files_lines }); }
void tmpfs_memfd(struct ktest *t) { check_run(t, { "tmpfs_memfd", nullptr, memfd_lines }); }

} // namespace

KTEST_SUITE(uprog_tmpfs, KTEST_CASE(tmpfs_files), KTEST_CASE(tmpfs_memfd));
