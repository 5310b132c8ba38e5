/*
 * The "rpm" events of a device without runtime callbacks: a resume of a
 * device already active returns 1, and dropping the last reference idles
 * it, which goes on to suspend it; each start shows the request flags and
 * the device's counts, each return its result.
 */
#include <varno/ktest.h>
#include <varno/device.h>
#include <varno/pm_runtime.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include "ktest_tracefs.h"
#include "../../kernel/trace/trace.h"

namespace {

constexpr size_t SIZE = 65536;

// The device core warns when a device without a release function loses its last reference. The
// device here is static, so there is nothing to free.
void no_release(struct device *) {}

void runtime_operations_start_and_return(struct ktest *t)
{
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(SIZE, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	static struct device dev;
	memset(&dev, 0, sizeof(dev));
	device_initialize(&dev);
	dev.release = no_release;
	dev_set_name(&dev, "kt_rpm_dev");
	KTEST_ASSERT(t, device_add(&dev) == 0);
	pm_runtime_no_callbacks(&dev);
	// The status can be set by hand only while runtime power management is still disabled, so this
	// precedes the enable. Without it the device would start as suspended and the get below would
	// really resume it instead of returning 1.
	pm_runtime_set_active(&dev);
	pm_runtime_enable(&dev);
	int got = -1, put = -1;

	ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);
	KTEST_ASSERT(t, ktest_tracefs::write("events/rpm/enable", "1") == 1);
	got = pm_runtime_get_sync(&dev);
	put = pm_runtime_put_sync(&dev);
	ktest_tracefs::write("events/rpm/enable", "0");
	ktest_tracefs::read("trace", buf, SIZE);
	ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);
	// Read before the disable, because pm_runtime_suspended() is false for a device whose runtime
	// power management is disabled.
	const bool suspended = pm_runtime_suspended(&dev);
	pm_runtime_disable(&dev);
	device_del(&dev);
	put_device(&dev);
	KTEST_EXPECT_EQ(t, got, 1);
	KTEST_EXPECT_EQ(t, put, 0);
	KTEST_EXPECT(t, suspended);

	char l[6][128];
	// The get raises the usage count before the resume is recorded, hence cnt 1 here; the put
	// drops it first, hence cnt 0 in the idle and suspend lines.
	snprintf(l[0], sizeof(l[0]), "rpm_resume: kt_rpm_dev flags-%x cnt-%-2d dep-%-2d auto-%-1d p-%-1d irq-%-1d child-%d\n",
		 RPM_GET_PUT, 1, 0, 1, 0, 0, 0);
	snprintf(l[1], sizeof(l[1]), ":kt_rpm_dev ret=1\n");
	snprintf(l[2], sizeof(l[2]), "rpm_idle: kt_rpm_dev flags-%x cnt-%-2d dep-%-2d auto-%-1d p-%-1d irq-%-1d child-%d\n",
		 RPM_GET_PUT, 0, 0, 1, 0, 0, 0);
	snprintf(l[3], sizeof(l[3]), ":kt_rpm_dev ret=0\n");
	// Idling passes its flags on to the suspend with RPM_AUTO added. Its own return is recorded
	// before the suspend starts, so the pairs follow each other and do not nest.
	snprintf(l[4], sizeof(l[4]), "rpm_suspend: kt_rpm_dev flags-%x cnt-%-2d dep-%-2d auto-%-1d p-%-1d irq-%-1d child-%d\n",
		 RPM_GET_PUT | RPM_AUTO, 0, 0, 1, 0, 0, 0);
	snprintf(l[5], sizeof(l[5]), ":kt_rpm_dev ret=0\n");
	// A return line names a code address between the event's name and the device, so it is matched
	// as two fragments around that part.
	const char *const lines[] = { l[0], "rpm_return_int: ", l[1], l[2], "rpm_return_int: ", l[3], l[4],
				      "rpm_return_int: ", l[5] };
	KTEST_EXPECT(t, ktest_tracefs::in_order(buf, lines, ARRAY_SIZE(lines)));

	ktest_tracefs::read("events/rpm/rpm_return_int/format", buf, SIZE);
	KTEST_EXPECT(t, strstr(buf, "field:unsigned long ip;\toffset:24;\tsize:8;\tsigned:0;") != nullptr);
	KTEST_EXPECT(t, strstr(buf, "print fmt: \"%pS:%s ret=%d\", (void *)REC->ip, __get_str(name), REC->ret") != nullptr);
	kfree(buf);
}

} // namespace

KTEST_SUITE(trace_events_rpm, KTEST_CASE(runtime_operations_start_and_return));
