/*
 * Directory notification from a user program (tests/user/fd_dnotify.c),
 * on one and four processors, ending with no file and no directory watch
 * left once the program is gone.
 */
#include <varno/delay.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/fsnotify_backend.h>
#include <varno/dnotify.h>
#include "../../fs/internal.h"
#include <varno/ktest.h>
#include "ktest_uprog.h"

namespace {

using ktest_uprog::check_run;

const char *const dnotify_lines[] = {
	"fd_dnotify: errors",
	"fd_dnotify: create, modify, attrib, delete, rename; single-shot and multishot",
	"fd_dnotify: F_SETSIG signal with the descriptor",
	"fd_dnotify: merged requests, duplicates and close",
	"fd_dnotify: passed",
	nullptr,
};

void fd_dnotify(struct ktest *t)
{
	flush_delayed_fput();
	unsigned long files = get_nr_files_exact();
	long marks = dnotify_live_marks();
	check_run(t, { "fd_dnotify", nullptr, dnotify_lines });
	/* The program's last closes and the mark reaper may still be on their way. */
	for (int i = 0; i < 1000 && (get_nr_files_exact() != files || dnotify_live_marks() != marks); i++) {
		flush_delayed_fput();
		fsnotify_mark_destroy_list();
		msleep(10);
	}
	KTEST_EXPECT_EQ(t, (long)get_nr_files_exact(), (long)files);
	KTEST_EXPECT_EQ(t, dnotify_live_marks(), marks);
}

} // namespace

KTEST_SUITE(uprog_fd_dnotify, KTEST_CASE(fd_dnotify));
