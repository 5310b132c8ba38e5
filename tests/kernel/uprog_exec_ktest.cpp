/*
 * Program execution from user programs: the failures that leave the
 * caller running (tests/user/exec_errors.c) and successful execs of
 * tests/user/exec_target.c (tests/user/exec_run.c).
 */
#include <varno/ktest.h>
#include "ktest_uprog.h"
#include <varno/capability.h>

namespace {

using ktest_uprog::check_run;

// check_run gets this list to judge the program's output, so a message changed in
// tests/user/exec_errors.c has to change here too. The null entry ends the list; new lines go
// above it.
const char *const error_lines[] = {
	"exec_errors: files that cannot run",
	"exec_errors: no-exec mount",
	"exec_errors: busy text file",
	"exec_errors: bad pointers",
	"exec_errors: longest string",
	"exec_errors: argument space and the stack limit",
	"exec_errors: nested scripts and their limit",
	"exec_errors: execveat",
	"exec_errors: 32-bit entries",
	"exec_errors: passed",
	nullptr,
};

const char *const run_lines[] = {
	"exec_run: arguments and environment",
	"exec_run: task name",
	"exec_run: close-on-exec descriptors and signal handlers",
	"exec_run: set-user-ID and set-group-ID",
	"exec_run: file capabilities",
	"exec_run: a change of a program ends its file capabilities",
	"exec_run: file capabilities written in a user namespace",
	"exec_run: scripts and nested scripts",
	"exec_run: execveat and the 32-bit entry",
	"exec_run: the process limit after a set-user-ID call",
	"exec_run: exec from a non-leader thread",
	"exec_run: exec events of a tracer",
	"exec_run: passed",
	nullptr,
};

void exec_errors(struct ktest *t) { check_run(t, { "exec_errors", nullptr, error_lines }); }
/* Booted with "no_file_caps", the program checks that exec ignores file capabilities. */
void exec_run(struct ktest *t)
{
	static const char *const no_file_caps[] = { "no_file_caps", nullptr };
	// With file_caps_enabled nonzero the argument pointer is null and the program gets no extra
	// word; with it zero the program is told no_file_caps. run_lines is used in both cases, so the
	// program has to print the same file-capability lines whichever behaviour it checked.
	check_run(t, { "exec_run", file_caps_enabled ? nullptr : no_file_caps, run_lines });
}

} // namespace

KTEST_SUITE(uprog_exec_errors, KTEST_CASE(exec_errors));
KTEST_SUITE(uprog_exec_run, KTEST_CASE(exec_run));
