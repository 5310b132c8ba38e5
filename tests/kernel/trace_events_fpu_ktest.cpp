/*
 * The "x86_fpu" events on a state of the suite's own (never the registers'
 * owner): activated for writing (reset, then recorded still inactive),
 * dropped (counter and activity cleared), and an inactive parent's state
 * not copied on fork (no copy records); and the running thread's own state
 * saved. The two events without a firing site can be enabled and record
 * nothing.
 */
#include <varno/ktest.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <asm/fpu/internal.h>
#include "ktest_tracefs.h"
#include "../../kernel/trace/trace.h"

namespace {

constexpr size_t SIZE = 65536;

void missing(struct ktest *t, const char *buf, const char *const *frags, size_t n)
{
	const char *at = buf;
	for (size_t i = 0; i < n; i++) {
		const char *hit = strstr(at, frags[i]);
		if (!hit) {
			ktest_fail(t, __FILE__, __LINE__, "missing (in order): %s", frags[i]);
			return;
		}
		at = hit + strlen(frags[i]);
	}
}

void state_steps_and_their_records(struct ktest *t)
{
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(SIZE, GFP_KERNEL));
	auto *fpu = static_cast<struct fpu *>(kzalloc(sizeof(struct fpu), GFP_KERNEL));
	auto *child = static_cast<struct fpu *>(kzalloc(sizeof(struct fpu), GFP_KERNEL));
	KTEST_ASSERT(t, buf && fpu && child);
	fpu->counter = 7;
	fpu->last_cpu = (unsigned int)-1;

	ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);
	KTEST_EXPECT_EQ(t, ktest_tracefs::write("events/x86_fpu/enable", "1"), 1L);
	fpu__activate_fpstate_write(fpu);
	fpu->counter = 200;
	fpu__drop(fpu);
	fpu__copy(child, fpu);
	fpu__save(&current->thread.fpu);
	ktest_tracefs::write("events/x86_fpu/enable", "0");
	ktest_tracefs::read("trace", buf, SIZE);
	ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);

	char init[128], activate[128], dropped[128];
	snprintf(init, sizeof(init), "x86_fpu_init_state: x86/fpu: %p fpregs_active: 0 fpstate_active: 0 counter: 7 ",
		 static_cast<void *>(fpu));
	snprintf(activate, sizeof(activate),
		 "x86_fpu_activate_state: x86/fpu: %p fpregs_active: 0 fpstate_active: 0 counter: 7 ",
		 static_cast<void *>(fpu));
	/* The 8-bit counter as it was before the drop would read 200, not -56: cleared now. */
	snprintf(dropped, sizeof(dropped), "x86_fpu_dropped: x86/fpu: %p fpregs_active: 0 fpstate_active: 0 counter: 0 ",
		 static_cast<void *>(fpu));
	const char *const lines[] = { init, activate, dropped };
	missing(t, buf, lines, ARRAY_SIZE(lines));

	char save[96];
	snprintf(save, sizeof(save), "x86_fpu_before_save: x86/fpu: %p ", static_cast<void *>(&current->thread.fpu));
	const char *const saved[] = { save, "x86_fpu_after_save: x86/fpu: " };
	missing(t, buf, saved, ARRAY_SIZE(saved));

	/* Nothing copied from an inactive state; the two site-less events stay silent. */
	KTEST_EXPECT(t, !strstr(buf, "x86_fpu_copy_src:") && !strstr(buf, "x86_fpu_copy_dst:"));
	KTEST_EXPECT(t, !strstr(buf, "x86_fpu_state:") && !strstr(buf, "x86_fpu_deactivate_state:"));

	ktest_tracefs::read("events/x86_fpu/x86_fpu_dropped/format", buf, SIZE);
	KTEST_EXPECT(t, strstr(buf, "field:bool fpstate_active;\toffset:25;\tsize:1;\tsigned:0;") != nullptr);
	KTEST_EXPECT(t, strstr(buf, "field:int counter;\toffset:28;\tsize:4;\tsigned:1;") != nullptr);
	KTEST_EXPECT(t, strstr(buf, "field:u64 xcomp_bv;\toffset:40;\tsize:8;\tsigned:0;") != nullptr);
	kfree(child);
	kfree(fpu);
	kfree(buf);
}

} // namespace

KTEST_SUITE(trace_events_fpu, KTEST_CASE(state_steps_and_their_records));
