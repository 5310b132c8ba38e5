/*
 * /proc/driver/rtc: the time, the alarm and the event state of the clock
 * rtc0, followed by its driver's own lines.
 */
#include <varno/rtc_device.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/module.h>
#include <varno/proc_fs.h>
#include <varno/seq_file.h>
#include <varno/string.h>

namespace {

bool is_rtc_hctosys(struct rtc_device *rtc)
{
	return !strcmp(dev_name(&rtc->dev), "rtc0");
}

const char *yes_no(int v) { return v ? "yes" : "no"; }

int rtc_proc_show(struct seq_file *seq, void *offset)
{
	struct rtc_device *rtc = (struct rtc_device *)seq->private_;
	const struct rtc_class_ops *ops = rtc->ops;
	struct rtc_wkalrm alrm;
	struct rtc_time tm;

	if (rtc_read_time(rtc, &tm) == 0)
		seq_printf(seq, "rtc_time\t: %02d:%02d:%02d\nrtc_date\t: %04d-%02d-%02d\n", tm.tm_hour, tm.tm_min,
			   tm.tm_sec, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);

	if (rtc_read_alarm(rtc, &alrm) == 0) {
		const struct rtc_time &a = alrm.time;

		seq_printf(seq, "alrm_time\t: ");
		if ((unsigned int)a.tm_hour <= 24)
			seq_printf(seq, "%02d:", a.tm_hour);
		else
			seq_printf(seq, "**:");
		if ((unsigned int)a.tm_min <= 59)
			seq_printf(seq, "%02d:", a.tm_min);
		else
			seq_printf(seq, "**:");
		if ((unsigned int)a.tm_sec <= 59)
			seq_printf(seq, "%02d\n", a.tm_sec);
		else
			seq_printf(seq, "**\n");

		seq_printf(seq, "alrm_date\t: ");
		if ((unsigned int)a.tm_year <= 200)
			seq_printf(seq, "%04d-", a.tm_year + 1900);
		else
			seq_printf(seq, "****-");
		if ((unsigned int)a.tm_mon <= 11)
			seq_printf(seq, "%02d-", a.tm_mon + 1);
		else
			seq_printf(seq, "**-");
		if (a.tm_mday && (unsigned int)a.tm_mday <= 31)
			seq_printf(seq, "%02d\n", a.tm_mday);
		else
			seq_printf(seq, "**\n");
		seq_printf(seq, "alarm_IRQ\t: %s\n", yes_no(alrm.enabled));
		seq_printf(seq, "alrm_pending\t: %s\n", yes_no(alrm.pending));
		seq_printf(seq, "update IRQ enabled\t: %s\n", yes_no(rtc->uie_rtctimer.enabled));
		seq_printf(seq, "periodic IRQ enabled\t: %s\n", yes_no(rtc->pie_enabled));
		seq_printf(seq, "periodic IRQ frequency\t: %d\n", rtc->irq_freq);
		seq_printf(seq, "max user IRQ frequency\t: %d\n", rtc->max_user_freq);
	}

	seq_printf(seq, "24hr\t\t: yes\n");
	if (ops && ops->proc)
		ops->proc(rtc->dev.parent, seq);
	return 0;
}

int rtc_proc_open(struct inode *inode, struct file *file)
{
	struct rtc_device *rtc = (struct rtc_device *)PDE_DATA(inode);

	if (!try_module_get(rtc->owner))
		return -ENODEV;
	int ret = single_open(file, rtc_proc_show, rtc);
	if (ret)
		module_put(rtc->owner);
	return ret;
}

int rtc_proc_release(struct inode *inode, struct file *file)
{
	struct seq_file *seq = (struct seq_file *)file->private_data;
	struct rtc_device *rtc = (struct rtc_device *)seq->private_;

	int res = single_release(inode, file);
	module_put(rtc->owner);
	return res;
}

const struct file_operations rtc_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = rtc_proc_open,
	.release = rtc_proc_release,
};

} // namespace

extern "C" {

void rtc_proc_add_device(struct rtc_device *rtc)
{
	if (is_rtc_hctosys(rtc))
		proc_create_data("driver/rtc", 0444, nullptr, &rtc_proc_fops, rtc);
}

void rtc_proc_del_device(struct rtc_device *rtc)
{
	if (is_rtc_hctosys(rtc))
		remove_proc_entry("driver/rtc", nullptr);
}

} // extern "C"
