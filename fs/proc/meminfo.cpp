/*
 * /proc/meminfo: the memory summary, one "label: value kB" line per
 * counter. Counters are read without locks; a counter caught below zero
 * shows as 0.
 */
#include <varno/atomic.h>
#include <varno/fs.h>
#include <varno/hugetlb.h>
#include <varno/init.h>
#include <varno/mm.h>
#include <varno/mman.h>
#include <varno/mmzone.h>
#include <varno/page_services.h>
#include <varno/proc_fs.h>
#include <varno/seq_file.h>
#include "sysfiles.h"
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/swap.h>
#include <varno/vmstat.h>
#include <uapi/varno/sysinfo.h>
#include <asm/pgtable.h>

extern "C" atomic_long_t num_poisoned_pages;

extern "C" {

/*
 * One line built without formatting: the first 16 bytes of the label (the
 * labels are padded to that width), the value in kB right-aligned in eight
 * columns (longer numbers push on), then " kB\n".
 */
void show_val_kb(struct seq_file *m, const char *s, unsigned long num)
{
	static const char blanks[8] = { ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ' };
	char v[32];
	int len = num_to_str(v, sizeof(v), (unsigned long long)num << (PAGE_SHIFT - 10));

	seq_write(m, s, 16);
	if (len > 0) {
		if (len < 8)
			seq_write(m, blanks, (size_t)(8 - len));
		seq_write(m, v, (size_t)len);
	}
	seq_write(m, " kB\n", 4);
}

} // extern "C"

namespace {

unsigned long positive(long v)
{
	return v < 0 ? 0 : (unsigned long)v;
}

int meminfo_proc_show(struct seq_file *m, void *v)
{
	struct sysinfo i;
	unsigned long committed;
	long cached;
	long available;
	unsigned long pages[NR_LRU_LISTS];
	int lru;

	si_meminfo(&i);
	si_swapinfo(&i);
	const unsigned long swapcache = total_swapcache_pages();
	committed = positive((long)vm_memory_committed());

	cached = (long)global_node_page_state(NR_FILE_PAGES) - (long)swapcache - (long)i.bufferram;
	if (cached < 0)
		cached = 0;

	for (lru = LRU_BASE; lru < NR_LRU_LISTS; lru++)
		pages[lru] = global_node_page_state((enum node_stat_item)(NR_LRU_BASE + lru));

	available = si_mem_available();

	show_val_kb(m, "MemTotal:       ", i.totalram);
	show_val_kb(m, "MemFree:        ", i.freeram);
	show_val_kb(m, "MemAvailable:   ", positive(available));
	show_val_kb(m, "Buffers:        ", i.bufferram);
	show_val_kb(m, "Cached:         ", (unsigned long)cached);
	show_val_kb(m, "SwapCached:     ", swapcache);
	show_val_kb(m, "Active:         ", pages[LRU_ACTIVE_ANON] + pages[LRU_ACTIVE_FILE]);
	show_val_kb(m, "Inactive:       ", pages[LRU_INACTIVE_ANON] + pages[LRU_INACTIVE_FILE]);
	show_val_kb(m, "Active(anon):   ", pages[LRU_ACTIVE_ANON]);
	show_val_kb(m, "Inactive(anon): ", pages[LRU_INACTIVE_ANON]);
	show_val_kb(m, "Active(file):   ", pages[LRU_ACTIVE_FILE]);
	show_val_kb(m, "Inactive(file): ", pages[LRU_INACTIVE_FILE]);
	show_val_kb(m, "Unevictable:    ", pages[LRU_UNEVICTABLE]);
	show_val_kb(m, "Mlocked:        ", global_page_state(NR_MLOCK));
	show_val_kb(m, "SwapTotal:      ", i.totalswap);
	show_val_kb(m, "SwapFree:       ", i.freeswap);
	show_val_kb(m, "Dirty:          ", global_node_page_state(NR_FILE_DIRTY));
	show_val_kb(m, "Writeback:      ", global_node_page_state(NR_WRITEBACK));
	show_val_kb(m, "AnonPages:      ", global_node_page_state(NR_ANON_MAPPED));
	show_val_kb(m, "Mapped:         ", global_node_page_state(NR_FILE_MAPPED));
	show_val_kb(m, "Shmem:          ", i.sharedram);
	show_val_kb(m, "Slab:           ",
		    global_page_state(NR_SLAB_RECLAIMABLE) + global_page_state(NR_SLAB_UNRECLAIMABLE));
	show_val_kb(m, "SReclaimable:   ", global_page_state(NR_SLAB_RECLAIMABLE));
	show_val_kb(m, "SUnreclaim:     ", global_page_state(NR_SLAB_UNRECLAIMABLE));
	seq_printf(m, "KernelStack:    %8lu kB\n", global_page_state(NR_KERNEL_STACK_KB));
	show_val_kb(m, "PageTables:     ", global_page_state(NR_PAGETABLE));
	show_val_kb(m, "NFS_Unstable:   ", global_node_page_state(NR_UNSTABLE_NFS));
	show_val_kb(m, "Bounce:         ", global_page_state(NR_BOUNCE));
	show_val_kb(m, "WritebackTmp:   ", global_node_page_state(NR_WRITEBACK_TEMP));
	show_val_kb(m, "CommitLimit:    ", vm_commit_limit());
	show_val_kb(m, "Committed_AS:   ", committed);
	seq_printf(m, "VmallocTotal:   %8lu kB\n", (unsigned long)(VMALLOC_END - VMALLOC_START) >> 10);
	show_val_kb(m, "VmallocUsed:    ", 0ul);
	show_val_kb(m, "VmallocChunk:   ", 0ul);
	seq_printf(m, "HardwareCorrupted: %5lu kB\n",
		   positive(atomic_long_read(&num_poisoned_pages)) << (PAGE_SHIFT - 10));

	hugetlb_report_meminfo(m);
	arch_report_meminfo(m);
	return 0;
}

int meminfo_proc_open(struct inode *inode, struct file *file)
{
	return single_open(file, meminfo_proc_show, nullptr);
}

constinit const struct file_operations meminfo_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = meminfo_proc_open,
	.release = single_release,
};

} // namespace

extern "C" int __init proc_meminfo_init(void)
{
	proc_create("meminfo", 0, nullptr, &meminfo_proc_fops);
	return 0;
}
fs_initcall(proc_meminfo_init);
