/*
 * The low-mapping limit: the lowest user address a mapping may take
 * without CAP_SYS_RAWIO. The administrator sets dac_mmap_min_addr through
 * /proc/sys/vm/mmap_min_addr; the limit in force, mmap_min_addr, never
 * goes below a fixed floor of 64 KiB, which keeps a null-pointer bug in
 * the kernel from reaching user-mapped memory.
 */
#include <varno/security.h>
#include <varno/capability.h>
#include <varno/init.h>
#include <varno/sysctl.h>

namespace {

constexpr unsigned long MMAP_MIN_ADDR_FLOOR = 65536;

void update_mmap_min_addr(void)
{
	mmap_min_addr = dac_mmap_min_addr > MMAP_MIN_ADDR_FLOOR ? dac_mmap_min_addr : MMAP_MIN_ADDR_FLOOR;
}

} // namespace

extern "C" {

unsigned long dac_mmap_min_addr = MMAP_MIN_ADDR_FLOOR;
unsigned long mmap_min_addr = MMAP_MIN_ADDR_FLOOR;

int mmap_min_addr_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
			  loff_t *ppos)
{
	if (write && !capable(CAP_SYS_RAWIO))
		return -EPERM;
	int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
	update_mmap_min_addr();
	return ret;
}

} // extern "C"

static int __init init_mmap_min_addr(void)
{
	update_mmap_min_addr();
	return 0;
}
pure_initcall(init_mmap_min_addr);
