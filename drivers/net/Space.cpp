/*
 * Legacy probing of old Ethernet cards by unit number ("eth0" to "eth7"),
 * honouring the "netdev=" boot settings. No such card driver is built, so
 * both probe lists are empty and the pass only consults the settings.
 */
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/netdevice.h>

namespace {

/* One legacy probe: a device for the unit, or an error pointer. */
struct devprobe2 {
	struct net_device *(*probe)(int unit);
	int status; /* the error of the last automatic probe */
};

constinit struct devprobe2 eisa_probes[] = {
	{ nullptr, 0 },
};

constinit struct devprobe2 isa_probes[] = {
	{ nullptr, 0 },
};

int probe_list2(int unit, struct devprobe2 *p, int autoprobe)
{
	for (; p->probe; p++) {
		if (autoprobe && p->status)
			continue;
		struct net_device *dev = p->probe(unit);
		if (!IS_ERR(dev))
			return 0;
		if (autoprobe)
			p->status = (int)PTR_ERR(dev);
	}
	return -ENODEV;
}

int net_olddevs_init(void)
{
	for (int num = 0; num < 8; num++) {
		unsigned long base = netdev_boot_base("eth", num);

		/* 1: a device of that name exists already. */
		if (base == 1)
			continue;
		const int autoprobe = base == 0;
		if (probe_list2(num, eisa_probes, autoprobe))
			probe_list2(num, isa_probes, autoprobe);
	}
	return 0;
}

} // namespace

device_initcall(net_olddevs_init);
