/*
 * System V IPC and POSIX message queues from user space
 * (tests/user/ipc_*.c): semaphores, message queues, shared memory, POSIX
 * queues with their file system, IPC namespaces with the limits, and the
 * 32-bit entries from an i386 program.
 */
#include <varno/ktest.h>
#include "ktest_uprog.h"

namespace {

void user_program_semaphores(struct ktest *t)
{
	// Expected messages of the program, one for each group of its checks, with a closing line for
	// the whole run. The texts have to match the user program's wording, so a renamed or added
	// group there needs the same change here. The nullptr ends the list, since no count goes along
	// with it.
	static const char *const lines[] = { "ipc_sem: operation table passed", "ipc_sem: undo on exit passed",
					     "ipc_sem: adjustment limits passed", "ipc_sem: undo lists compared passed",
					     "ipc_sem: timed wait passed", "ipc_sem: sleepers passed",
					     "ipc_sem: interrupted passed",
					     "ipc_sem: other user passed", "ipc_sem: group bits passed",
					     "ipc_sem: keys passed",
					     "ipc_sem: whole set passed", "ipc_sem: mixed operations passed",
					     "ipc_sem: proc file passed", "ipc_sem: undo across removal passed",
					     "ipc_sem: large set passed", "ipc_sem: passed",
					     nullptr };
	// The middle nullptr is the argument list: the program runs without options of its own.
	ktest_uprog::check_run(t, { "ipc_sem", nullptr, lines });
}

void user_program_message_queues(struct ktest *t)
{
	static const char *const lines[] = { "ipc_msg: receive table passed", "ipc_msg: sizes and limits passed",
					     "ipc_msg: sleepers passed", "ipc_msg: other user passed",
					     "ipc_msg: passed", nullptr };
	ktest_uprog::check_run(t, { "ipc_msg", nullptr, lines });
}

void user_program_shared_memory(struct ktest *t)
{
	// The refusal's huge-page charge has a line apart from the huge pages themselves, so a missing
	// line tells which of the two broke.
	static const char *const lines[] = { "ipc_shm: attach and share passed", "ipc_shm: remove while attached passed",
					     "ipc_shm: address rules passed", "ipc_shm: other user passed",
					     "ipc_shm: forced removal passed", "ipc_shm: locking passed",
					     "ipc_shm: huge charge on refusal passed",
					     "ipc_shm: huge pages passed", "ipc_shm: passed", nullptr };
	ktest_uprog::check_run(t, { "ipc_shm", nullptr, lines });
}

void user_program_posix_queues(struct ktest *t)
{
	// Three notify lines differ only in the words before "notify", so each must be kept whole to
	// stay distinct.
	static const char *const lines[] = { "ipc_mq: priorities passed", "ipc_mq: errors and time-outs passed",
					     "ipc_mq: notify passed", "ipc_mq: thread notify passed",
					     "ipc_mq: C library thread notify passed", "ipc_mq: hand-over passed",
					     "ipc_mq: deadlines passed", "ipc_mq: time-out races passed",
					     "ipc_mq: passed", nullptr };
	ktest_uprog::check_run(t, { "ipc_mq", nullptr, lines });
}

void user_program_namespaces_and_limits(struct ktest *t)
{
	// Three of these lines state a finding and do not end in "passed", so that word cannot serve
	// as a pattern for the list.
	static const char *const lines[] = { "ipc_ns: limits passed",
					     "ipc_ns: inner namespace saw only its own objects",
					     "ipc_ns: namespace torn down with objects of every kind",
					     "ipc_ns: segments stay in the namespace they were made in",
					     "ipc_ns: namespaces passed", "ipc_ns: passed", nullptr };
	ktest_uprog::check_run(t, { "ipc_ns", nullptr, lines });
}

/* The 32-bit entries from an i386 program on the C library (tests/user/ipc_compat_m32.c). */
void compat_program_i386(struct ktest *t)
{
	// The messages begin with "ipc_compat:", without the "_m32" that the program's name carries
	// below.
	static const char *const lines[] = { "ipc_compat: semaphores passed", "ipc_compat: messages passed",
					     "ipc_compat: shared memory passed", "ipc_compat: posix queues passed",
					     "ipc_compat: passed", nullptr };
	ktest_uprog::check_run(t, { "ipc_compat_m32", nullptr, lines });
}

} // namespace

// A case runs only when it is listed here. The functions have internal linkage, so the suite has
// to stay in the same source file as them.
KTEST_SUITE(ipc_uprog, KTEST_CASE(user_program_semaphores), KTEST_CASE(user_program_message_queues),
	    KTEST_CASE(user_program_shared_memory), KTEST_CASE(user_program_posix_queues),
	    KTEST_CASE(user_program_namespaces_and_limits), KTEST_CASE(compat_program_i386));
