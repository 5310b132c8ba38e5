/*
 * Vectored, positioned and copying transfers, fallocate, ioctl and their
 * 32-bit forms from a user program (tests/user/fd_rw.c).
 */
#include <varno/ktest.h>
#include "ktest_uprog.h"

namespace {

using ktest_uprog::check_run;

const char *const rw_lines[] = {
	"fd_rw: read and write at the shared position",
	"fd_rw: pread and pwrite keep the position",
	"fd_rw: readv and writev entries and limits",
	"fd_rw: preadv2 and pwritev2 flags and position -1",
	"fd_rw: sendfile and copy_file_range",
	"fd_rw: sendfile and copy_file_range errors",
	"fd_rw: pipes",
	"fd_rw: ioctl switches, queries and unknown commands",
	"fd_rw: ioctl deduplication and space reservation",
	"fd_rw: fallocate modes",
	"fd_rw: attribute calls",
	"fd_rw: 32-bit vectors, offsets, truncation and ioctl",
	"fd_rw: passed",
	nullptr,
};

void fd_rw(struct ktest *t) { check_run(t, { "fd_rw", nullptr, rw_lines }); }

} // namespace

KTEST_SUITE(uprog_fd_rw, KTEST_CASE(fd_rw));
