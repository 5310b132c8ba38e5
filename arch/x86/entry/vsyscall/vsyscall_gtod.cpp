/*
 * The writer of the vvar page's clock record. The time-keeping core calls
 * update_vsyscall with its lock held after every clock update, so there is
 * one writer at a time; the vDSO's readers on any CPU follow the sequence
 * count and never use values read while it was odd or changed.
 */
#include <varno/types.h>
#include <varno/compiler.h>
#include <varno/clocksource.h>
#include <varno/time.h>
#include <varno/timekeeper_internal.h>
#include <asm/vgtod.h>

/* Page-sized and page-aligned: the page that processes map holds nothing else. */
alignas(4096) constinit struct vvar_page __vvar_page;
constinit u32 vclocks_used;

namespace {

constexpr u64 NSEC_PER_SEC_U = 1000000000ULL;

inline void gtod_write_begin(struct vsyscall_gtod_data *g)
{
	WRITE_ONCE(g->seq, g->seq + 1);
	/* x86 keeps stores in order; only the compiler must not move them. */
	barrier();
}

inline void gtod_write_end(struct vsyscall_gtod_data *g)
{
	barrier();
	WRITE_ONCE(g->seq, g->seq + 1);
}

} // namespace

extern "C" void update_vsyscall(struct timekeeper *tk)
{
	struct vsyscall_gtod_data *g = vsyscall_gtod();
	const struct tk_read_base *tkr = &tk->tkr_mono;
	int mode = tkr->clock->archdata.vclock_mode;
	u32 shift = tkr->shift;

	gtod_write_begin(g);
	WRITE_ONCE(vclocks_used, READ_ONCE(vclocks_used) | (1U << mode));

	WRITE_ONCE(g->vclock_mode, mode);
	WRITE_ONCE(g->cycle_last, tkr->cycle_last);
	WRITE_ONCE(g->mask, tkr->mask);
	WRITE_ONCE(g->mult, tkr->mult);
	WRITE_ONCE(g->shift, shift);

	WRITE_ONCE(g->wall_time_sec, (s64)tk->xtime_sec);
	WRITE_ONCE(g->wall_time_snsec, tkr->xtime_nsec);

	s64 mono_sec = (s64)tk->xtime_sec + tk->wall_to_monotonic.tv_sec;
	u64 mono_snsec = tkr->xtime_nsec + ((u64)tk->wall_to_monotonic.tv_nsec << shift);
	while (mono_snsec >= (NSEC_PER_SEC_U << shift)) {
		mono_snsec -= NSEC_PER_SEC_U << shift;
		mono_sec++;
	}
	WRITE_ONCE(g->monotonic_time_sec, mono_sec);
	WRITE_ONCE(g->monotonic_time_snsec, mono_snsec);

	s64 coarse_nsec = (s64)(tkr->xtime_nsec >> shift);
	WRITE_ONCE(g->wall_time_coarse_sec, (s64)tk->xtime_sec);
	WRITE_ONCE(g->wall_time_coarse_nsec, coarse_nsec);
	s64 mono_coarse_sec = (s64)tk->xtime_sec + tk->wall_to_monotonic.tv_sec;
	s64 mono_coarse_nsec = coarse_nsec + tk->wall_to_monotonic.tv_nsec;
	while (mono_coarse_nsec >= (s64)NSEC_PER_SEC_U) {
		mono_coarse_nsec -= (s64)NSEC_PER_SEC_U;
		mono_coarse_sec++;
	}
	WRITE_ONCE(g->monotonic_time_coarse_sec, mono_coarse_sec);
	WRITE_ONCE(g->monotonic_time_coarse_nsec, mono_coarse_nsec);

	gtod_write_end(g);
}

/* Read without the sequence count: the zone is two independent words. */
extern "C" void update_vsyscall_tz(void)
{
	struct vsyscall_gtod_data *g = vsyscall_gtod();
	WRITE_ONCE(g->tz_minuteswest, sys_tz.tz_minuteswest);
	WRITE_ONCE(g->tz_dsttime, sys_tz.tz_dsttime);
}
