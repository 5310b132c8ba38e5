/*
 * The system clock and the reference clock rtc0: the system time is set
 * from rtc0 at start-up, and the network-time discipline writes it back.
 */
#include <varno/rtc_device.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/timekeeping.h>

namespace {

constexpr const char HCTOSYS_DEVICE[] = "rtc0";

int __init rtc_hctosys(void)
{
	int err = -ENODEV;
	struct rtc_time tm;
	struct timespec64 tv64 = {};

	struct rtc_device *rtc = rtc_class_open(HCTOSYS_DEVICE);
	if (rtc == nullptr) {
		pr_info("hctosys: unable to open rtc device (%s)\n", HCTOSYS_DEVICE);
		goto err_open;
	}

	err = rtc_read_time(rtc, &tm);
	if (err) {
		dev_err(rtc->dev.parent, "hctosys: unable to read the hardware clock\n");
		goto err_read;
	}

	/* The clock's present second is taken to be half over. */
	tv64.tv_sec = rtc_tm_to_time64(&tm);
	tv64.tv_nsec = NSEC_PER_SEC >> 1;
	err = do_settimeofday64(&tv64);

	dev_info(rtc->dev.parent, "setting system clock to %d-%02d-%02d %02d:%02d:%02d UTC (%lld)\n",
		 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
		 (long long)tv64.tv_sec);

err_read:
	rtc_class_close(rtc);
err_open:
	rtc_hctosys_ret = err;
	return err;
}
late_initcall(rtc_hctosys);

} // namespace

extern "C" int rtc_set_ntp_time(struct timespec64 now)
{
	struct rtc_time tm;
	int err = -ENODEV;

	if (now.tv_nsec < (long)(NSEC_PER_SEC >> 1))
		rtc_time64_to_tm(now.tv_sec, &tm);
	else
		rtc_time64_to_tm(now.tv_sec + 1, &tm);

	struct rtc_device *rtc = rtc_class_open(HCTOSYS_DEVICE);
	if (rtc) {
		if (rtc->ops && (rtc->ops->set_time || rtc->ops->set_mmss64 || rtc->ops->set_mmss))
			err = rtc_set_time(rtc, &tm);
		rtc_class_close(rtc);
	}
	return err;
}
