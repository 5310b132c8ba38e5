/*
 * Answers the clock, CMOS and queue calls of the NTP code from plain globals that a test sets
 * beforehand and inspects afterwards. Queued work is only remembered, and runs when the test calls
 * its function. The globals outlive a test, so reset() has to run before the next one.
 */
#include "ntp_env.h"

namespace ntp_env {
bool capable = true;
k::timespec64 now;
int cmos_result;
std::vector<k::timespec64> cmos_writes;
int rtc_result = -ENODEV;
std::vector<k::timespec64> rtc_writes;
k::swork_event *swork;
k::delayed_work *dwork;
k::timespec64 dwork_delay_ts;
unsigned long dwork_delay;
int dwork_queued;

void reset()
{
	capable = true;
	now = {};
	cmos_result = 0;
	cmos_writes.clear();
	rtc_result = -ENODEV;
	rtc_writes.clear();
	swork = nullptr;
	dwork = nullptr;
	dwork_delay_ts = {};
	dwork_delay = 0;
	dwork_queued = 0;
	k::persistent_clock_is_local = 0;
	k::sys_tz = {};
}
} // namespace ntp_env

namespace k {
extern "C" {
struct timezone sys_tz;
int persistent_clock_is_local;
/* Never dereferenced. */
struct workqueue_struct *system_power_efficient_wq = (struct workqueue_struct *)0x2;

bool capable(int cap)
{
	// Any capability number other than 25 is refused, even while the flag is true.
	return cap == 25 && ntp_env::capable;
}

void getnstimeofday64(struct timespec64 *ts)
{
	*ts = ntp_env::now;
}

int update_persistent_clock64(struct timespec64 now)
{
	ntp_env::cmos_writes.push_back(now);
	return ntp_env::cmos_result;
}

int rtc_set_ntp_time(struct timespec64 now)
{
	ntp_env::rtc_writes.push_back(now);
	return ntp_env::rtc_result;
}

/* Keeps the time-out whole so the test can read it back exactly. */
unsigned long timespec64_to_jiffies(const struct timespec64 *value)
{
	ntp_env::dwork_delay_ts = *value;
	// Counts 4 ms jiffies and drops the remainder: 659.998 s gives 164999, not 164999.5.
	return (unsigned long)((value->tv_sec * 1000000000LL + value->tv_nsec) / 4000000);
}

int swork_get(void)
{
	return 0;
}

bool swork_queue(struct swork_event *sev)
{
	ntp_env::swork = sev;
	return true;
}

bool queue_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
	ntp_env::dwork = dwork;
	ntp_env::dwork_delay = delay;
	// Requeuing the same item leaves the pointer unchanged, so only this count shows it.
	ntp_env::dwork_queued++;
	return true;
}
/* Delayed-work set-up: the fake queue never arms the item's timer. */
void init_timer_key(struct timer_list *timer, unsigned int flags, const char *)
{
	timer->entry.next = nullptr;
	timer->entry.pprev = nullptr;
	timer->flags = flags;
}
// Has nothing to do, as no timer is armed.
void delayed_work_timer_fn(unsigned long) {}
} // extern "C"
} // namespace k
