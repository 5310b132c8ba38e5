/*
 * The bytecode machine from user space: maps, a socket filter attached by
 * descriptor, verifier refusals, malformed calls and the unprivileged
 * rules, through tests/user/bpf_sock.c.
 */
#include <varno/ktest.h>
#include "ktest_uprog.h"

namespace {

void user_program_bpf_sock(struct ktest *t)
{
	static const char *const lines[] = {
		"bpf_sock: maps", "bpf_sock: socket filter counts and drops", "bpf_sock: tail calls", "bpf_sock: verifier refusals",
		"bpf_sock: malformed calls", "bpf_sock: pinning", "bpf_sock: unprivileged use", "bpf_sock: passed", nullptr,
	};
	ktest_uprog::check_run(t, { "bpf_sock", nullptr, lines });
}

} // namespace

KTEST_SUITE(bpf, KTEST_CASE(user_program_bpf_sock));
