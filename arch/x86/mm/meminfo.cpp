/* The DirectMap lines of /proc/meminfo: the direct map's pages of each size, in kB. */
#include <varno/seq_file.h>
#include <asm/pgtable.h>

extern "C" void arch_report_meminfo(struct seq_file *m)
{
	seq_printf(m, "DirectMap4k:    %8lu kB\n", direct_pages_count[PG_LEVEL_4K] << 2);
	seq_printf(m, "DirectMap2M:    %8lu kB\n", direct_pages_count[PG_LEVEL_2M] << 11);
	if (direct_gbpages)
		seq_printf(m, "DirectMap1G:    %8lu kB\n", direct_pages_count[PG_LEVEL_1G] << 20);
}
