/*
 * The AMD IOMMU driver proper: commands on each IOMMU's ring with the
 * completion-wait protocol, the event log's messages, protection domains
 * with their IO page tables, attaching devices by their device-table
 * entries, and the DMA-mapping operations on a domain per device.
 */
#define pr_fmt(fmt) "AMD-Vi: " fmt

#include <varno/types.h>
#include <varno/amd-iommu.h>
#include <varno/bitmap.h>
#include <varno/bug.h>
#include <varno/delay.h>
#include <varno/device.h>
#include <varno/dma-mapping.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/iommu-helper.h>
#include <varno/iova.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/percpu.h>
#include <varno/jiffies.h>
#include <varno/timer.h>
#include <varno/atomic.h>
#include <varno/pci.h>
#include <varno/acpi_bus.h>
#include <varno/export.h>
#include <varno/platform_device.h>
#include <asm/irq_remapping.h>
#include <varno/printk.h>
#include <varno/scatterlist.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <asm/io.h>
#include <asm/iommu.h>

namespace {

// Rounds of a one-microsecond delay, so roughly 100 ms. It bounds both the wait for a completion
// store and the wait for an event entry to appear.
constexpr int LOOP_TIMEOUT = 100000;
// The last page frame below 4 GiB, as an inclusive limit: 4 GiB / 4 KiB - 1 = 0xfffff.
constexpr unsigned long DMA_32BIT_PFN = 0xfffff;

LIST_HEAD(amd_iommu_pd_list);
// Guards amd_iommu_pd_list. It nests inside the device table's lock and a domain's lock in
// do_detach, and inside a flush queue's lock in __queue_flush, so none of those may be taken while
// it is held.
DEFINE_SPINLOCK(amd_iommu_pd_lock);
LIST_HEAD(dev_data_list);
/* Busy-waiting: remapped interrupts look their device up with a descriptor's lock held. */
DEFINE_RAW_SPINLOCK(dev_data_list_lock);

constexpr bool is_power_of_2(unsigned long n)
{
	return n != 0 && (n & (n - 1)) == 0;
}

// The smallest power of two not below n: 5 gives 8, 8 stays 8, and both 0 and 1 give 1.
constexpr unsigned long __roundup_pow_of_two(unsigned long n)
{
	unsigned long r = 1;
	while (r < n)
		r <<= 1;
	return r;
}

int get_order(size_t size)
{
	int order = 0;
	while ((PAGE_SIZE << order) < size)
		order++;
	return order;
}

/* 4 KiB pages touched by (addr, len), counting the offset into the first. */
constexpr unsigned long iommu_num_pages(unsigned long addr, unsigned long len, unsigned long io_page_size)
{
	// The offset into the first page counts as length: 0x20 bytes at 0xff0 make 0x1010, which
	// rounds up to two pages although the data would fit in one.
	const unsigned long size = (addr & (io_page_size - 1)) + len;
	return (size + io_page_size - 1) / io_page_size;
}

void *phys_to_virt(u64 phys)
{
	return __va(phys);
}

struct amd_iommu *rlookup_amd_iommu(u16 devid)
{
	return amd_iommu_rlookup_table[devid];
}

/* ---- commands ---- */

void CMD_SET_TYPE(struct iommu_cmd *cmd, u32 type)
{
	// The type is ORed into the top four bits and keeps what the word already holds. The builders
	// therefore zero the command first, and may fill the low bits before or after this call.
	cmd->data[1] |= type << 28;
}

// Asks the IOMMU to store the value 1 at a physical address once it gets to this command. The low
// address bits share their word with command flags, hence the check for eight-byte alignment.
void build_completion_wait(struct iommu_cmd *cmd, u64 address)
{
	WARN_ON(address & 0x7ULL);
	memset(cmd, 0, sizeof(*cmd));
	cmd->data[0] = lower_32_bits(address) | CMD_COMPL_WAIT_STORE_MASK;
	cmd->data[1] = upper_32_bits(address) & 0xfffff;
	cmd->data[2] = 1;
	CMD_SET_TYPE(cmd, CMD_COMPL_WAIT);
}

void build_inv_dte(struct iommu_cmd *cmd, u16 devid)
{
	memset(cmd, 0, sizeof(*cmd));
	cmd->data[0] = devid;
	CMD_SET_TYPE(cmd, CMD_INV_DEV_ENTRY);
}

void build_inv_irt(struct iommu_cmd *cmd, u16 devid)
{
	memset(cmd, 0, sizeof(*cmd));
	cmd->data[0] = devid;
	CMD_SET_TYPE(cmd, CMD_INV_IRT);
}

// The tag is cut to nine bits and the status is placed above it in the same word. Without gn the
// pasid argument is ignored and its word carries nothing but the command type.
void build_complete_ppr(struct iommu_cmd *cmd, u16 devid, int pasid, int status, int tag, bool gn)
{
	memset(cmd, 0, sizeof(*cmd));
	cmd->data[0] = devid;
	if (gn) {
		cmd->data[1] = static_cast<u32>(pasid);
		cmd->data[2] = CMD_INV_IOMMU_PAGES_GN_MASK;
	}
	cmd->data[3] = static_cast<u32>(tag) & 0x1ff;
	cmd->data[3] |= (static_cast<u32>(status) & PPR_STATUS_MASK) << PPR_STATUS_SHIFT;
	CMD_SET_TYPE(cmd, CMD_COMPLETE_PPR);
}

void build_inv_all(struct iommu_cmd *cmd)
{
	memset(cmd, 0, sizeof(*cmd));
	CMD_SET_TYPE(cmd, CMD_INV_ALL);
}

// Polls the word that a completion-wait command fills in. It changes behind the compiler's back,
// so it is read through a volatile pointer; -EIO means the IOMMU did not store within LOOP_TIMEOUT
// rounds.
int wait_on_sem(volatile u64 *sem)
{
	int i = 0;
	while (*sem == 0 && i < LOOP_TIMEOUT) {
		udelay(1);
		i += 1;
	}
	if (i == LOOP_TIMEOUT) {
		pr_alert("Completion-Wait loop timed out\n");
		return -EIO;
	}
	return 0;
}

// The tail is a byte offset into the ring. The command must be in the buffer before the tail
// register moves past it, because that write is what hands the slot to the IOMMU.
void copy_cmd_to_buffer(struct amd_iommu *iommu, struct iommu_cmd *cmd, u32 tail)
{
	memcpy(iommu->cmd_buf + tail, cmd, sizeof(*cmd));
	tail = (tail + sizeof(*cmd)) % CMD_BUFFER_SIZE;
	writel(tail, iommu->mmio_base + MMIO_CMD_TAIL_OFFSET);
}

// Caller holds iommu->lock: the tail register, the ring slot and cmd_sem are shared by everyone
// who queues. The command is only queued here; its execution is waited for in
// iommu_completion_wait.
int __iommu_queue_command_sync(struct amd_iommu *iommu, struct iommu_cmd *cmd, bool sync)
{
	u32 head, tail, left, next_tail;

again:
	head = readl(iommu->mmio_base + MMIO_CMD_HEAD_OFFSET);
	tail = readl(iommu->mmio_base + MMIO_CMD_TAIL_OFFSET);
	next_tail = (tail + sizeof(*cmd)) % CMD_BUFFER_SIZE;
	// Bytes from the slot after ours up to the head. The subtraction may wrap as an unsigned
	// number, which the remainder corrects only while CMD_BUFFER_SIZE is a power of two. With head
	// 0 and next_tail 0x40 the result is the buffer size less 0x40.
	left = (head - next_tail) % CMD_BUFFER_SIZE;

	if (left <= 0x20) {
		/* Nearly full: let the IOMMU catch up before adding more. */
		struct iommu_cmd sync_cmd;
		// Cleared before the wait command is queued, or the 1 left by an earlier wait would end
		// this one at once.
		iommu->cmd_sem = 0;
		build_completion_wait(&sync_cmd, __pa(&iommu->cmd_sem));
		copy_cmd_to_buffer(iommu, &sync_cmd, tail);
		const int ret = wait_on_sem(&iommu->cmd_sem);
		if (ret)
			return ret;
		// Head and tail are both read afresh, since the wait command took a slot and the IOMMU has
		// moved its head.
		goto again;
	}

	copy_cmd_to_buffer(iommu, cmd, tail);
	// Tells iommu_completion_wait that something is queued which nobody has waited for yet.
	iommu->need_sync = sync;
	return 0;
}

int iommu_queue_command_sync(struct amd_iommu *iommu, struct iommu_cmd *cmd, bool sync)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&iommu->lock, flags);
	const int ret = __iommu_queue_command_sync(iommu, cmd, sync);
	raw_spin_unlock_irqrestore(&iommu->lock, flags);
	return ret;
}

void amd_iommu_flush_dte_all(struct amd_iommu *iommu)
{
	// The counter is wider than the id: a u16 could not exceed 0xffff and the loop would not end.
	for (u32 devid = 0; devid <= 0xffff; ++devid)
		iommu_flush_dte(iommu, static_cast<u16>(devid));
	iommu_completion_wait(iommu);
}

void amd_iommu_flush_tlb_all(struct amd_iommu *iommu)
{
	// Goes through each possible domain id, used or not, with the directory-entry bit set, so that
	// nothing cached under an old id is left behind.
	for (u32 dom_id = 0; dom_id <= 0xffff; ++dom_id) {
		struct iommu_cmd cmd;
		build_inv_iommu_pages(&cmd, 0, CMD_INV_IOMMU_ALL_PAGES_ADDRESS, static_cast<u16>(dom_id), 1);
		iommu_queue_command(iommu, &cmd);
	}
	iommu_completion_wait(iommu);
}

void amd_iommu_flush_irt_all(struct amd_iommu *iommu)
{
	for (u32 devid = 0; devid <= 0xffff; devid++)
		iommu_flush_irt(iommu, static_cast<u16>(devid));
	iommu_completion_wait(iommu);
}

// Queues the invalidations and does not wait for them. Whoever needs the old translations gone,
// for instance before reusing an address, calls domain_flush_complete afterwards. With pde set,
// cached directory entries are dropped along with the leaf entries.
void __domain_flush_pages(struct protection_domain *domain, u64 address, size_t size, int pde)
{
	struct iommu_cmd cmd;
	int ret = 0;

	build_inv_iommu_pages(&cmd, address, size, domain->id, pde);
	for (int i = 0; i < amd_iommus_present; ++i) {
		if (!domain->dev_iommu[i])
			continue;
		/* Only IOMMUs that serve a device of the domain can cache its entries. */
		ret |= iommu_queue_command(amd_iommus[i], &cmd);
	}
	/* Devices with ATS may hold the old translations too. */
	struct iommu_dev_data *dev_data;
	list_for_each_entry (dev_data, &domain->dev_list, list) {
		if (!dev_data->ats.enabled)
			continue;
		ret |= device_flush_iotlb(dev_data, address, size);
	}
	WARN_ON(ret);
}

void domain_flush_pages(struct protection_domain *domain, u64 address, size_t size)
{
	__domain_flush_pages(domain, address, size, 0);
}

void domain_flush_tlb(struct protection_domain *domain)
{
	__domain_flush_pages(domain, 0, CMD_INV_IOMMU_ALL_PAGES_ADDRESS, 0);
}

// The alias has a device-table entry of its own, so it needs a command of its own. Commands are
// only queued here, and the first queueing error ends the sequence.
int device_flush_dte(struct iommu_dev_data *dev_data)
{
	struct amd_iommu *iommu = rlookup_amd_iommu(dev_data->devid);
	int ret = iommu_flush_dte(iommu, dev_data->devid);
	if (ret)
		return ret;
	if (dev_data->alias != dev_data->devid) {
		ret = iommu_flush_dte(iommu, dev_data->alias);
		if (ret)
			return ret;
	}
	/* A new device-table entry: nothing the device cached before may survive. */
	if (dev_data->ats.enabled)
		ret = device_flush_iotlb(dev_data, 0, CMD_INV_IOMMU_ALL_PAGES_ADDRESS);
	return ret;
}

void domain_flush_devices(struct protection_domain *domain)
{
	struct iommu_dev_data *dev_data;
	list_for_each_entry (dev_data, &domain->dev_list, list)
		device_flush_dte(dev_data);
}

/* ---- the event log ---- */

void dump_dte_entry(u16 devid)
{
	/* The IOMMU reports ids past the table too: they have no entry to show. */
	if (devid > amd_iommu_last_bdf)
		return;
	// Four 64-bit words make up one device-table entry.
	for (int i = 0; i < 4; ++i)
		pr_err("DTE[%d]: %016llx\n", i, (unsigned long long)amd_iommu_dev_table[devid].data[i]);
}

void dump_command(unsigned long phys_addr)
{
	auto *cmd = static_cast<struct iommu_cmd *>(phys_to_virt(phys_addr));
	for (int i = 0; i < 4; ++i)
		pr_err("CMD[%d]: %08x\n", i, cmd->data[i]);
}

/* ---- protection domains ---- */

u16 domain_id_alloc()
{
	// The id bitmap has no lock of its own and shares the device table's. Id 0 stands for failure:
	// it is returned when the bitmap is full and is not handed out even when its bit is clear.
	unsigned long flags;
	write_lock_irqsave(&amd_iommu_devtable_lock, flags);
	unsigned int id = find_first_zero_bit(amd_iommu_pd_alloc_bitmap, MAX_DOMAIN_ID);
	if (id > 0 && id < MAX_DOMAIN_ID)
		__set_bit(id, amd_iommu_pd_alloc_bitmap);
	else
		id = 0;
	write_unlock_irqrestore(&amd_iommu_devtable_lock, flags);
	return static_cast<u16>(id);
}

// Id 0 and ids out of range are ignored, so the failure value of domain_id_alloc can be passed
// back without harm to the bitmap.
void domain_id_free(int id)
{
	unsigned long flags;
	write_lock_irqsave(&amd_iommu_devtable_lock, flags);
	if (id > 0 && id < MAX_DOMAIN_ID)
		__clear_bit(id, amd_iommu_pd_alloc_bitmap);
	write_unlock_irqrestore(&amd_iommu_devtable_lock, flags);
}

int protection_domain_init(struct protection_domain *domain)
{
	spin_lock_init(&domain->lock);
	mutex_init(&domain->api_lock);
	seqcount_init(&domain->pt_seq);
	// The id is the one resource taken here. On failure the caller just frees the structure; after
	// success it owes a domain_id_free.
	domain->id = domain_id_alloc();
	if (!domain->id)
		return -ENOMEM;
	INIT_LIST_HEAD(&domain->dev_list);
	return 0;
}

void add_domain_to_list(struct protection_domain *domain)
{
	unsigned long flags;
	spin_lock_irqsave(&amd_iommu_pd_lock, flags);
	list_add(&domain->list, &amd_iommu_pd_list);
	spin_unlock_irqrestore(&amd_iommu_pd_lock, flags);
}

void del_domain_from_list(struct protection_domain *domain)
{
	unsigned long flags;
	spin_lock_irqsave(&amd_iommu_pd_lock, flags);
	list_del(&domain->list);
	spin_unlock_irqrestore(&amd_iommu_pd_lock, flags);
}

u64 *iommu_pte_page(u64 pte)
{
	return static_cast<u64 *>(phys_to_virt(pte & IOMMU_PAGE_MASK));
}

// The level stored in an entry is the depth of the table it leads to, where 1 is a table whose
// entries map pages. Walkers compare it with the level they are at, so both alloc_pte and
// increase_address_space must write it in this sense.
u64 pm_level_pde(int level, u64 *page)
{
	return __pa(page) | IOMMU_PTE_P | IOMMU_PTE_IR | IOMMU_PTE_IW | PM_LEVEL_ENC(static_cast<u64>(level));
}

/* A page of a size that is no level's natural size: the low zero bit of the address field tells the size. */
u64 pm_lpte(u64 phys, u64 size)
{
	// A 32 KiB page at 0x100000: ORing in 0x7fff gives 0x107fff, clearing bit 14 gives 0x103fff,
	// and the page mask leaves 0x103000. Bits 12 and 13 set with bit 14 clear is what
	// pte_page_size reads back.
	return (((phys | (size - 1)) & ~(size >> 1)) & IOMMU_PAGE_MASK) | PM_LEVEL_ENC(7ULL) | IOMMU_PTE_P |
	       IOMMU_PTE_FC;
}

unsigned long pte_page_size(u64 pte)
{
	// The inverse of pm_lpte. For the address field 0x103000 the low twelve bits are filled in,
	// the lowest zero is bit 14, and 1 << 15 is 32 KiB.
	return 1UL << (1 + __ffs(~(pte | 0xfffULL)));
}

int page_size_level(unsigned long size)
{
	// The table level whose entries are the largest natural size not above the page's: 4 KiB and
	// 32 KiB give 0, 2 MiB gives 1, 1 GiB gives 2.
	return (__ffs(size) - 12) / 9;
}

int page_size_pte_count(unsigned long size)
{
	// The number of neighbouring entries that one page occupies at its level: 32 KiB is 2^15, so
	// 2^(15-12) = 8 entries, while 4 KiB and 2 MiB take a single one.
	return 1 << ((__ffs(size) - 12) % 9);
}

u64 *alloc_zeroed_table(gfp_t gfp)
{
	return reinterpret_cast<u64 *>(get_zeroed_page(gfp));
}

/*
 * The top table and its mode as one pair. Mappers and lookups walk without
 * the domain's lock while another mapper may raise the mode: a root of one
 * level taken with the mode of another would be walked at the wrong levels.
 */
int pt_snapshot(const struct protection_domain *domain, u64 **root)
{
	unsigned int seq;
	int mode;
	do {
		// A writer that was active during the two reads makes the retry check fail, and both
		// values are read again together.
		seq = read_seqcount_begin(&domain->pt_seq);
		mode = READ_ONCE(domain->mode);
		*root = READ_ONCE(domain->pt_root);
	} while (read_seqcount_retry(&domain->pt_seq, seq));
	return mode;
}

/* The domain's lock held. Interrupts stay off so no walker on this processor spins on a change half made. */
void set_pt_root(struct protection_domain *domain, u64 *root, int mode)
{
	unsigned long flags;
	local_irq_save(flags);
	write_seqcount_begin(&domain->pt_seq);
	WRITE_ONCE(domain->pt_root, root);
	WRITE_ONCE(domain->mode, mode);
	write_seqcount_end(&domain->pt_seq);
	local_irq_restore(flags);
}

/*
 * Raise the domain's reach until it covers the address; false at the top
 * or without memory. Mappers that found it short together raise it once:
 * the reach is looked at again under the lock.
 */
bool increase_address_space(struct protection_domain *domain, unsigned long address, gfp_t gfp)
{
	unsigned long flags;
	spin_lock_irqsave(&domain->lock, flags);
	bool ok = true;
	// PM_LEVEL_SIZE is compared as the last address in reach. A mapper that waited for the lock
	// while another raised the mode finds the condition false and leaves with true, allocating
	// nothing.
	while (address > PM_LEVEL_SIZE(domain->mode)) {
		u64 *pte = domain->mode < PAGE_MODE_6_LEVEL ? alloc_zeroed_table(gfp) : nullptr;
		if (!pte) {
			ok = false;
			break;
		}
		*pte = pm_level_pde(domain->mode, domain->pt_root);
		// The old root is already linked into slot 0 of the new one when the new root is
		// published, so addresses mapped before keep their translation at every moment.
		set_pt_root(domain, pte, domain->mode + 1);
		// The device-table entries still name the old root and mode. iommu_map_page sees this flag
		// once its mapping is written and brings them up to date.
		domain->updated = true;
	}
	spin_unlock_irqrestore(&domain->lock, flags);
	return ok;
}

// Walks down to the level that fits page_size, adding directories on the way, and returns the
// first of the page's entries without writing it. Directories made before a failure stay in place
// for later mappings.
u64 *alloc_pte(struct protection_domain *domain, unsigned long address, unsigned long page_size, gfp_t gfp)
{
	BUG_ON(!is_power_of_2(page_size));

	/* The whole page must be in reach: a 1 TiB page at 0 needs a fourth level to sit at. */
	const unsigned long last = address + (page_size - 1);
	u64 *root;
	int mode = pt_snapshot(domain, &root);
	if (last > PM_LEVEL_SIZE(mode)) {
		if (!increase_address_space(domain, last, gfp))
			return nullptr;
		mode = pt_snapshot(domain, &root);
	}

	// Levels here count from 0 for the table that maps 4 KiB pages, so the root of a three-level
	// domain is indexed at level 2.
	int level = mode - 1;
	u64 *pte = &root[PM_LEVEL_INDEX(level, address)];
	const int end_lvl = page_size_level(page_size);

	while (level > end_lvl) {
		// One read serves both the test and the compare-and-swap: the slot is filled only if it
		// still holds what was tested.
		u64 __pte = READ_ONCE(*pte);
		if (!IOMMU_PTE_PRESENT(__pte)) {
			u64 *page = alloc_zeroed_table(gfp);
			if (!page)
				return nullptr;
			const u64 __npte = pm_level_pde(level, page);
			/* Two mappers may race for the same directory slot: the loser frees its page. */
			if (__sync_val_compare_and_swap(pte, __pte, __npte) != __pte)
				free_page(reinterpret_cast<unsigned long>(page));
			// The same slot is read again, so winner and loser both go on with whichever directory
			// ended up there.
			continue;
		}
		// The slot holds something other than a directory of the next level, such as a larger page
		// mapped over this address. The walk gives up, and iommu_map_page reports it as -ENOMEM.
		if (PM_PTE_LEVEL(__pte) != static_cast<u64>(level))
			return nullptr;
		level -= 1;
		pte = iommu_pte_page(__pte);
		pte = &pte[PM_LEVEL_INDEX(level, address)];
	}
	return pte;
}

/*
 * Freeing a page-table subtree, one function per depth: the entries of a
 * level-n table lead to level n-1 tables, except leaf and large-page
 * entries, which are not followed.
 */
template <void (*Lower)(u64 *)>
void free_pt_below(u64 *table)
{
	for (int i = 0; i < 512; ++i) {
		const u64 e = table[i];
		if (!IOMMU_PTE_PRESENT(e))
			continue;
		// Level 0 marks a page of a natural size and level 7 one written by pm_lpte. Their
		// addresses are mapped memory, not tables, and must not be freed here.
		const u64 lvl = PM_PTE_LEVEL(e);
		if (lvl == 0 || lvl == 7)
			continue;
		Lower(iommu_pte_page(e));
	}
	free_page(reinterpret_cast<unsigned long>(table));
}

void free_pt_page(u64 *table)
{
	free_page(reinterpret_cast<unsigned long>(table));
}

// Each depth instantiates the template with the one below it, so the recursion is bounded at
// compile time and ends in free_pt_page, which does not look at the entries.
void free_pt_l2(u64 *table) { free_pt_below<free_pt_page>(table); }
void free_pt_l3(u64 *table) { free_pt_below<free_pt_l2>(table); }
void free_pt_l4(u64 *table) { free_pt_below<free_pt_l3>(table); }
void free_pt_l5(u64 *table) { free_pt_below<free_pt_l4>(table); }
void free_pt_l6(u64 *table) { free_pt_below<free_pt_l5>(table); }

/* level: the depth of the table (1 = its entries map pages). */
void free_pt_level(u64 *table, int level)
{
	switch (level) {
	case 1:
		free_pt_page(table);
		break;
	case 2:
		free_pt_l2(table);
		break;
	case 3:
		free_pt_l3(table);
		break;
	case 4:
		free_pt_l4(table);
		break;
	case 5:
		free_pt_l5(table);
		break;
	case 6:
		free_pt_l6(table);
		break;
	default:
		// A mode of 0 or above 6 is no table depth. free_pagetable filters out domains without a
		// table before coming here.
		BUG();
	}
}

// Builds the entry from the domain's current mode, root, id and, for an IOMMUv2 domain, its GCR3
// table. The caller keeps those fields still, and flushes the entry afterwards, as nothing is
// invalidated here.
void set_dte_entry(u16 devid, struct protection_domain *domain, bool ats)
{
	u64 pte_root = 0;
	if (domain->mode != PAGE_MODE_NONE)
		pte_root = __pa(domain->pt_root);
	pte_root |= (static_cast<u64>(domain->mode) & DEV_ENTRY_MODE_MASK) << DEV_ENTRY_MODE_SHIFT;
	pte_root |= DTE_FLAG_IR | DTE_FLAG_IW | (1ULL << DEV_ENTRY_VALID) | (1ULL << DEV_ENTRY_TRANSLATION);

	// Starts from the present contents because the second word also holds settings that are not
	// the domain's and must survive a change of domain.
	u64 flags = amd_iommu_dev_table[devid].data[1];
	if (ats)
		flags |= DTE_FLAG_IOTLB;

	if (domain->flags & PD_IOMMUV2_MASK) {
		const u64 gcr3 = __pa(domain->gcr3_tbl);
		const u64 glx = static_cast<u64>(domain->glx);

		pte_root |= DTE_FLAG_GV;
		pte_root |= (glx & DTE_GLX_MASK) << DTE_GLX_SHIFT;
		pte_root |= DTE_GCR3_VAL_A(gcr3) << DTE_GCR3_SHIFT_A;

		// The GCR3 address is spread over three fields in both words. The two in this word are
		// cleared first, or bits of an earlier table's address would mix with the new ones.
		flags &= ~((0xffffULL << DTE_GCR3_SHIFT_B) | (0xfffffULL << DTE_GCR3_SHIFT_C));
		flags |= DTE_GCR3_VAL_B(gcr3) << DTE_GCR3_SHIFT_B;
		flags |= DTE_GCR3_VAL_C(gcr3) << DTE_GCR3_SHIFT_C;
	}
	flags &= ~DEV_DOMID_MASK;
	flags |= domain->id;

	// The word with the valid bit and the table root is stored last, after the domain id and the
	// rest of the GCR3 address that go with it.
	amd_iommu_dev_table[devid].data[1] = flags;
	amd_iommu_dev_table[devid].data[0] = pte_root;
}

void clear_dte_entry(u16 devid)
{
	/* Valid and translated with no page table: the device reaches nothing. */
	amd_iommu_dev_table[devid].data[0] = (1ULL << DEV_ENTRY_VALID) | (1ULL << DEV_ENTRY_TRANSLATION);
	// Only the bits in DTE_FLAG_MASK outlive the domain; everything else in the second word is
	// dropped.
	amd_iommu_dev_table[devid].data[1] &= DTE_FLAG_MASK;
	amd_iommu_apply_erratum_63(devid);
}

// Caller holds the domain's lock. The entries are rewritten first, then the cached entries are
// invalidated, then the translations made through them; flushing earlier would let the IOMMU cache
// the old root again. Completion is left to the caller.
void update_domain(struct protection_domain *domain)
{
	if (!domain->updated)
		return;
	struct iommu_dev_data *dev_data;
	list_for_each_entry (dev_data, &domain->dev_list, list) {
		set_dte_entry(dev_data->devid, domain, dev_data->ats.enabled);
		if (dev_data->alias != dev_data->devid)
			set_dte_entry(dev_data->alias, domain, dev_data->ats.enabled);
	}
	domain_flush_devices(domain);
	domain_flush_tlb_pde(domain);
	// Cleared last, so that a mapper testing the flag without the lock does not skip the update
	// while entries are still being rewritten.
	domain->updated = false;
}

// Runs under the device table's lock and the domain's. The device is listed and its IOMMU counted
// before the entry goes live, so a domain flush from then on includes this IOMMU.
void do_attach(struct iommu_dev_data *dev_data, struct protection_domain *domain)
{
	struct amd_iommu *iommu = rlookup_amd_iommu(dev_data->devid);
	dev_data->domain = domain;
	list_add(&dev_data->list, &domain->dev_list);
	domain->dev_iommu[iommu->index] += 1;
	domain->dev_cnt += 1;
	set_dte_entry(dev_data->devid, domain, dev_data->ats.enabled);
	if (dev_data->alias != dev_data->devid)
		set_dte_entry(dev_data->alias, domain, dev_data->ats.enabled);
	device_flush_dte(dev_data);
}

/*
 * Another attached device whose requests carry this alias (a sibling behind
 * the same PCIe-to-PCI bridge, or the device the alias is the id of), none
 * when there is none. amd_iommu_devtable_lock held for writing.
 */
struct iommu_dev_data *attached_alias_user(const struct iommu_dev_data *dev_data)
{
	struct iommu_dev_data *found = nullptr;
	unsigned long flags;
	spin_lock_irqsave(&amd_iommu_pd_lock, flags);
	struct protection_domain *domain;
	// Goes over the device lists of all listed domains, because the other user of an alias may sit
	// in a different domain. The device being detached must already be off its list or be skipped
	// by the pointer comparison.
	list_for_each_entry (domain, &amd_iommu_pd_list, list) {
		struct iommu_dev_data *other;
		list_for_each_entry (other, &domain->dev_list, list) {
			if (other != dev_data && (other->alias == dev_data->alias || other->devid == dev_data->alias)) {
				found = other;
				goto out;
			}
		}
	}
out:
	spin_unlock_irqrestore(&amd_iommu_pd_lock, flags);
	return found;
}

/* Both locks held: the device table's for writing, then the device's domain's. */
void do_detach(struct iommu_dev_data *dev_data)
{
	struct amd_iommu *iommu = rlookup_amd_iommu(dev_data->devid);
	struct protection_domain *domain = dev_data->domain;
	// The domain was saved above, since the rest of the function still needs it. The device leaves
	// the list before its alias is looked up, so it cannot count as a user of its own.
	dev_data->domain = nullptr;
	list_del(&dev_data->list);
	clear_dte_entry(dev_data->devid);
	if (dev_data->alias != dev_data->devid) {
		/* The alias's entry is shared: while another device uses it, it stays that device's. */
		struct iommu_dev_data *other = attached_alias_user(dev_data);
		if (!other) {
			clear_dte_entry(dev_data->alias);
		} else if (other->domain == domain) {
			set_dte_entry(dev_data->alias, domain, other->ats.enabled);
		} else {
			/* No path holds two domains' locks but this one, under the device table's lock. */
			spin_lock_nested(&other->domain->lock, 1);
			set_dte_entry(dev_data->alias, other->domain, other->ats.enabled);
			spin_unlock(&other->domain->lock);
		}
	}
	device_flush_dte(dev_data);
	/*
	 * Nothing of the domain may stay cached for the device: its tables may
	 * be freed next, and its id handed to a new domain. The counts still
	 * name this device's IOMMU, so the flush and the wait reach it.
	 */
	domain_flush_tlb_pde(domain);
	domain_flush_complete(domain);
	domain->dev_iommu[iommu->index] -= 1;
	domain->dev_cnt -= 1;
}

// Creates a zeroed record and lists it by device id. The alias is the firmware table's for now;
// iommu_init_device replaces it with the one get_alias settles on.
struct iommu_dev_data *alloc_dev_data(u16 devid)
{
	auto *dev_data = static_cast<struct iommu_dev_data *>(kzalloc(sizeof(struct iommu_dev_data), GFP_KERNEL));
	if (!dev_data)
		return nullptr;
	dev_data->devid = devid;
	dev_data->alias = amd_iommu_alias_table[devid];
	unsigned long flags;
	raw_spin_lock_irqsave(&dev_data_list_lock, flags);
	list_add_tail(&dev_data->dev_data_list, &dev_data_list);
	raw_spin_unlock_irqrestore(&dev_data_list_lock, flags);
	return dev_data;
}

/* ---- DMA-ops domains ---- */

bool check_device(struct device *dev)
{
	if (!dev || !dev->dma_mask)
		return false;
	const int devid = get_device_id(dev);
	if (devid < 0 || devid > amd_iommu_last_bdf)
		return false;
	return amd_iommu_rlookup_table[devid] != nullptr;
}

// Valid only for a domain embedded in a dma_ops_domain, that is, one made by dma_ops_domain_alloc.
// One from protection_domain_alloc has no allocator around it.
struct dma_ops_domain *to_dma_ops_domain(struct protection_domain *domain)
{
	return container_of(domain, struct dma_ops_domain, domain);
}

/*
 * Addresses a device must never be given: the MSI window, the
 * HyperTransport range, and every memory BAR (a DMA to a BAR's address
 * would reach that device, peer to peer, instead of memory).
 */
struct iova_domain reserved_iova_ranges;

int init_reserved_iova_ranges()
{
	// Frames start at 1, so bus address 0 is not allocated and can serve as the error value in the
	// mapping functions.
	init_iova_domain(&reserved_iova_ranges, PAGE_SIZE, 1, DMA_32BIT_PFN);
	// Frames, not addresses, with both ends included: 0xfee00 to 0xfeeff covers 0xfee00000 to
	// 0xfeefffff, one MiB.
	if (!reserve_iova(&reserved_iova_ranges, 0xfee00, 0xfeeff)) {
		pr_err("Reserving MSI range failed\n");
		return -ENOMEM;
	}
	// In bytes this is 0xfd00000000 to 0xffffffffff, the last 12 GiB below 1 TiB, reachable only
	// for devices with a mask wider than 32 bits.
	if (!reserve_iova(&reserved_iova_ranges, 0xfd00000, 0xfffffff)) {
		pr_err("Reserving HT range failed\n");
		return -ENOMEM;
	}

	struct pci_dev *pdev = nullptr;
	while ((pdev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, pdev)) != nullptr) {
		for (int i = 0; i < PCI_NUM_RESOURCES; ++i) {
			struct resource *r = &pdev->resource[i];
			// Skips I/O ports and BARs that have no address assigned.
			if (!(r->flags & IORESOURCE_MEM) || !r->start)
				continue;
			if (!reserve_iova(&reserved_iova_ranges, r->start >> PAGE_SHIFT, r->end >> PAGE_SHIFT)) {
				pr_err("Reserve pci-resource range failed\n");
				// pci_get_device drops the reference to the previous device as it moves on;
				// leaving the loop early means dropping the current one by hand.
				pci_dev_put(pdev);
				return -ENOMEM;
			}
		}
	}
	return 0;
}

void reserve_special_ranges(struct iova_domain *iovad)
{
	copy_reserved_iova(&reserved_iova_ranges, iovad);
}

// Builds a domain with its own page table and address allocator. Each failure path gives back what
// was taken before it, and the domain is listed last, once it is complete enough for __queue_flush
// to visit.
struct dma_ops_domain *dma_ops_domain_alloc()
{
	auto *dma_dom = static_cast<struct dma_ops_domain *>(kzalloc(sizeof(struct dma_ops_domain), GFP_KERNEL));
	if (!dma_dom)
		return nullptr;
	if (protection_domain_init(&dma_dom->domain)) {
		kfree(dma_dom);
		return nullptr;
	}
	dma_dom->domain.mode = PAGE_MODE_3_LEVEL;
	dma_dom->domain.pt_root = alloc_zeroed_table(GFP_KERNEL);
	dma_dom->domain.flags = PD_DMA_OPS_MASK;
	if (!dma_dom->domain.pt_root) {
		domain_id_free(dma_dom->domain.id);
		kfree(dma_dom);
		return nullptr;
	}
	// The reserved ranges must be copied in before the first allocation, or a device could be
	// handed one of those addresses.
	init_iova_domain(&dma_dom->iovad, PAGE_SIZE, 1, DMA_32BIT_PFN);
	reserve_special_ranges(&dma_dom->iovad);
	add_domain_to_list(&dma_dom->domain);
	return dma_dom;
}

// Returns a bus address, or 0 when the space is exhausted. Because a mask above 32 bits gets a
// first try below 4 GiB, the high part of the address space is used only when the low part has no
// room.
unsigned long dma_ops_alloc_iova(struct device *dev, struct dma_ops_domain *dma_dom, unsigned int pages, u64 dma_mask)
{
	unsigned long pfn = 0;
	// dma_ops_free_iova, queue_add and the error path of map_sg round in the same way. The sizes
	// must agree, since free_iova_fast is told the size and files the range by it: 5 pages are
	// taken as 8 and must go back as 8.
	pages = __roundup_pow_of_two(pages);
	if (dma_mask > DMA_BIT_MASK(32))
		pfn = alloc_iova_fast(&dma_dom->iovad, pages, DMA_32BIT_PFN);
	if (!pfn)
		pfn = alloc_iova_fast(&dma_dom->iovad, pages, static_cast<unsigned long>(dma_mask >> PAGE_SHIFT));
	return pfn << PAGE_SHIFT;
}

void dma_ops_free_iova(struct dma_ops_domain *dma_dom, unsigned long address, unsigned int pages)
{
	pages = __roundup_pow_of_two(pages);
	free_iova_fast(&dma_dom->iovad, address >> PAGE_SHIFT, pages);
}

// Directions are seen from memory, permissions from the device: data going to the device is
// something it reads, hence IR.
int dir2prot(enum dma_data_direction direction)
{
	if (direction == DMA_TO_DEVICE)
		return IOMMU_PROT_IR;
	if (direction == DMA_FROM_DEVICE)
		return IOMMU_PROT_IW;
	if (direction == DMA_BIDIRECTIONAL)
		return IOMMU_PROT_IW | IOMMU_PROT_IR;
	return 0;
}

unsigned int pages_spanned(phys_addr_t addr, size_t size)
{
	// 0x200 bytes starting at offset 0xf00 span two pages: 0xf00 + 0x200 + 0xfff = 0x20ff, shifted
	// down to 2.
	return static_cast<unsigned int>(((addr & ~PAGE_MASK) + size + PAGE_SIZE - 1) >> PAGE_SHIFT);
}

// Maps a physically contiguous range page by page and returns the bus address with the original
// offset, or 0 on failure. Allocations are atomic because the DMA API may be called where sleeping
// is forbidden.
dma_addr_t __map_single(struct device *dev, struct dma_ops_domain *dma_dom, phys_addr_t paddr, size_t size,
			enum dma_data_direction direction, u64 dma_mask)
{
	const dma_addr_t offset = paddr & ~PAGE_MASK;
	const unsigned int pages = pages_spanned(paddr, size);
	paddr &= PAGE_MASK;

	const dma_addr_t address = dma_ops_alloc_iova(dev, dma_dom, pages, dma_mask);
	if (!address)
		return 0;

	const int prot = dir2prot(direction);
	dma_addr_t start = address;
	unsigned int i;
	for (i = 0; i < pages; ++i) {
		if (iommu_map_page(&dma_dom->domain, start, paddr, PAGE_SIZE, prot, GFP_ATOMIC))
			goto out_unmap;
		paddr += PAGE_SIZE;
		start += PAGE_SIZE;
	}

	// An IOMMU that also caches non-present entries may remember that these addresses were
	// unmapped, so even a fresh mapping needs an invalidation before the device uses it.
	if (unlikely(amd_iommu_np_cache)) {
		/* The range as mapped: its offset can carry it into one more page. */
		domain_flush_pages(&dma_dom->domain, address + offset, size);
		domain_flush_complete(&dma_dom->domain);
	}
	return address + offset;

out_unmap:
	// The page at index i failed, so only those before it are taken back. The counter is unsigned,
	// and the cast is what lets the loop stop after 0.
	for (--i; static_cast<int>(i) >= 0; --i) {
		start -= PAGE_SIZE;
		iommu_unmap_page(&dma_dom->domain, start, PAGE_SIZE);
	}
	domain_flush_tlb(&dma_dom->domain);
	domain_flush_complete(&dma_dom->domain);
	// The address goes back to the allocator only after the flush has completed; a new owner could
	// otherwise meet the old translation.
	dma_ops_free_iova(dma_dom, address, pages);
	return 0;
}

/* ---- deferred flushing ---- */

constinit atomic_t queue_timer_on = ATOMIC_INIT(0);
struct timer_list queue_timer;

/* The queue's lock held: one flush of every domain and one wait per IOMMU cover all its entries. */
void __queue_flush(struct flush_queue *queue)
{
	unsigned long flags;
	spin_lock_irqsave(&amd_iommu_pd_lock, flags);
	struct protection_domain *domain;
	// Flushes are only queued under the spinlock. The waiting is done once afterwards, outside
	// this lock.
	list_for_each_entry (domain, &amd_iommu_pd_list, list)
		domain_flush_tlb(domain);
	spin_unlock_irqrestore(&amd_iommu_pd_lock, flags);

	domain_flush_complete(nullptr);

	for (unsigned int idx = 0; idx < queue->next; ++idx) {
		struct flush_queue_entry *entry = queue->entries + idx;
		// Only now may the addresses be handed out again: each entry was queued after its
		// page-table entries were cleared, and the wait above has ended any cached use.
		free_iova_fast(&entry->dma_dom->iovad, entry->iova_pfn, entry->pages);
		entry->dma_dom = nullptr;
	}
	queue->next = 0;
}

void queue_flush_timeout(unsigned long)
{
	// Cleared before the flush. An unmap queued on a processor whose queue has already been
	// drained then arms the timer again instead of waiting for some later flush.
	atomic_set(&queue_timer_on, 0);
	queue_flush_all();
}

// Parks an address range whose page-table entries are already cleared. It stays allocated until
// the queue is flushed, either by the timer or because the queue is full.
void queue_add(struct dma_ops_domain *dma_dom, unsigned long address, unsigned long pages)
{
	address >>= PAGE_SHIFT;
	pages = __roundup_pow_of_two(pages);

	/* Any processor's queue will do: a migration between choosing and locking is harmless. */
	struct flush_queue *queue = per_cpu_ptr(&flush_queue, raw_smp_processor_id());
	unsigned long flags;
	spin_lock_irqsave(&queue->lock, flags);
	// Room is made before the entry is stored, so next stays within the array and the new entry
	// waits for the following flush.
	if (queue->next == FLUSH_QUEUE_SIZE)
		__queue_flush(queue);
	struct flush_queue_entry *entry = queue->entries + queue->next++;
	entry->iova_pfn = address;
	entry->pages = pages;
	entry->dma_dom = dma_dom;
	spin_unlock_irqrestore(&queue->lock, flags);

	// Of several processors queueing at once, the one that changes the flag from 0 to 1 arms the
	// timer. The others rely on that timer, since its handler goes through all queues.
	if (atomic_cmpxchg(&queue_timer_on, 0, 1) == 0)
		mod_timer(&queue_timer, jiffies + msecs_to_jiffies(10));
}

// Clears the entries first, then either flushes and frees the address at once or leaves both to
// the queue. In the second case the device may still reach the pages through cached translations
// for a short while.
void __unmap_single(struct dma_ops_domain *dma_dom, dma_addr_t dma_addr, size_t size)
{
	const unsigned int pages = pages_spanned(dma_addr, size);
	dma_addr &= PAGE_MASK;
	dma_addr_t start = dma_addr;
	for (unsigned int i = 0; i < pages; ++i) {
		iommu_unmap_page(&dma_dom->domain, start, PAGE_SIZE);
		start += PAGE_SIZE;
	}
	if (amd_iommu_unmap_flush) {
		domain_flush_tlb(&dma_dom->domain);
		domain_flush_complete(&dma_dom->domain);
		dma_ops_free_iova(dma_dom, dma_addr, pages);
	} else {
		queue_add(dma_dom, dma_addr, pages);
	}
}

// Gives two answers. handled is false for a device that is not behind an IOMMU of this driver,
// which callers may serve with plain physical addresses; handled with a null result means the
// device is translated but not through a DMA-ops domain, and must be refused.
struct protection_domain *get_domain(struct device *dev, bool *handled)
{
	*handled = check_device(dev);
	if (!*handled)
		return nullptr;
	struct iommu_dev_data *dev_data = get_dev_data(dev);
	struct protection_domain *domain = dev_data ? dev_data->domain : nullptr;
	// Compared for equality rather than tested as a bit, so a DMA-ops domain that has gained the
	// IOMMUv2 flag is refused too.
	if (!domain || domain->flags != PD_DMA_OPS_MASK)
		return nullptr;
	return domain;
}

dma_addr_t map_page(struct device *dev, struct page *page, unsigned long offset, size_t size,
		    enum dma_data_direction dir, unsigned long)
{
	const phys_addr_t paddr = page_to_phys(page) + offset;
	bool handled;
	struct protection_domain *domain = get_domain(dev, &handled);
	if (!handled)
		return paddr;
	if (!domain)
		return 0;
	// The mask is read through the pointer without a test because check_device has already refused
	// devices that have none.
	return __map_single(dev, to_dma_ops_domain(domain), paddr, size, dir, *dev->dma_mask);
}

void unmap_page(struct device *dev, dma_addr_t dma_addr, size_t size, enum dma_data_direction, unsigned long)
{
	bool handled;
	struct protection_domain *domain = get_domain(dev, &handled);
	if (!domain)
		return;
	__unmap_single(to_dma_ops_domain(domain), dma_addr, size);
}

// Lays the list out in one bus range: each entry's dma_address becomes its offset from the start
// of that range, and the result is the length in pages, gaps included. map_sg and unmap_sg both
// depend on getting the same layout for the same list.
int sg_num_pages(struct device *dev, struct scatterlist *sglist, int nelems)
{
	const unsigned long mask = dma_get_seg_boundary(dev);
	struct scatterlist *s;
	int i;
	unsigned long npages = 0;

	/* In pages; a boundary of 8 TiB or more (a mask of all ones too) does not fit an int. */
	const unsigned long boundary_size =
		mask + 1 ? ALIGN(mask + 1, PAGE_SIZE) >> PAGE_SHIFT : 1UL << (BITS_PER_LONG - PAGE_SHIFT);

	for_each_sg (sglist, s, nelems, i) {
		// With a boundary of 16 pages, 14 used and 4 wanted, 14 + 4 exceeds 16: two pages are
		// skipped and the entry starts at page 16.
		const unsigned long p = npages % boundary_size;
		const unsigned long n = iommu_num_pages(sg_phys(s), s->length, PAGE_SIZE);
		/*
		 * An entry that would straddle a boundary starts at the next one
		 * instead; one that starts at a boundary and is larger stays.
		 */
		if (p && p + n > boundary_size)
			npages += boundary_size - p;
		// An offset for now, not yet a bus address; map_sg adds the base once it is known.
		s->dma_address = static_cast<dma_addr_t>(npages) << PAGE_SHIFT;
		npages += n;
	}
	return static_cast<int>(npages);
}

int map_sg(struct device *dev, struct scatterlist *sglist, int nelems, enum dma_data_direction direction,
	   unsigned long)
{
	bool handled;
	struct protection_domain *domain = get_domain(dev, &handled);
	if (!domain)
		return 0;
	struct dma_ops_domain *dma_dom = to_dma_ops_domain(domain);
	const int npages = sg_num_pages(dev, sglist, nelems);
	// One allocation covers the whole list, so unmap_sg can release it from the first entry's
	// address and the page count alone.
	const unsigned long address = dma_ops_alloc_iova(dev, dma_dom, npages, *dev->dma_mask);
	if (!address)
		return 0;

	const int prot = dir2prot(direction);
	struct scatterlist *s;
	int mapped_pages = 0, i;

	for_each_sg (sglist, s, nelems, i) {
		const int pages = static_cast<int>(iommu_num_pages(sg_phys(s), s->length, PAGE_SIZE));
		for (int j = 0; j < pages; ++j) {
			const unsigned long bus_addr = address + s->dma_address + (j << PAGE_SHIFT);
			// The page containing the start of the entry; the offset inside it is left out of the
			// mapping and added to the bus address at the end.
			const phys_addr_t phys_addr = (sg_phys(s) & PAGE_MASK) + (j << PAGE_SHIFT);
			if (iommu_map_page(domain, bus_addr, phys_addr, PAGE_SIZE, prot, GFP_ATOMIC))
				goto out_unmap;
			mapped_pages += 1;
		}
	}

	// Done in a second pass, after all pages are mapped, because the error path still needs the
	// plain offsets in dma_address to find what to unmap.
	for_each_sg (sglist, s, nelems, i) {
		s->dma_address += address + s->offset;
		s->dma_length = s->length;
	}
	if (unlikely(amd_iommu_np_cache)) {
		domain_flush_tlb(domain);
		domain_flush_complete(domain);
	}
	return nelems;

out_unmap:
	pr_err("%s: IOMMU mapping error in map_sg (io-pages: %d)\n", dev_name(dev), npages);
	// Repeats the mapping loops in the same order and stops when as many pages have been taken
	// back as were mapped, which is exactly where the failure happened.
	for_each_sg (sglist, s, nelems, i) {
		const int pages = static_cast<int>(iommu_num_pages(sg_phys(s), s->length, PAGE_SIZE));
		for (int j = 0; j < pages; ++j) {
			if (mapped_pages == 0)
				goto out_free_iova;
			iommu_unmap_page(domain, address + s->dma_address + (j << PAGE_SHIFT), PAGE_SIZE);
			mapped_pages -= 1;
		}
	}
out_free_iova:
	domain_flush_tlb(domain);
	domain_flush_complete(domain);
	free_iova_fast(&dma_dom->iovad, address >> PAGE_SHIFT, __roundup_pow_of_two(npages));
	return 0;
}

void unmap_sg(struct device *dev, struct scatterlist *sglist, int nelems, enum dma_data_direction, unsigned long)
{
	bool handled;
	struct protection_domain *domain = get_domain(dev, &handled);
	if (!domain)
		return;
	// Must be read before sg_num_pages runs, as that call overwrites dma_address with offsets
	// again.
	const dma_addr_t startaddr = sglist->dma_address & PAGE_MASK;
	const int npages = sg_num_pages(dev, sglist, nelems);
	// The length includes the gaps left for segment boundaries. Unmapping a page that was not
	// mapped changes nothing, and the range goes back to the allocator in the size it was taken.
	__unmap_single(to_dma_ops_domain(domain), startaddr, static_cast<size_t>(npages) << PAGE_SHIFT);
}

// Without an IOMMU the pages' physical address is the bus address. Otherwise the pages may lie
// anywhere, and __map_single finds them a bus address the device can reach.
void *alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_addr, gfp_t flag, unsigned long)
{
	bool handled;
	struct protection_domain *domain = get_domain(dev, &handled);
	if (!handled) {
		struct page *page = alloc_pages(flag, get_order(size));
		*dma_addr = page ? page_to_phys(page) : 0;
		return page ? page_address(page) : nullptr;
	}
	if (!domain)
		return nullptr;

	size = PAGE_ALIGN(size);
	// The zone limits are lifted because the device sees the mapped address, not the physical one.
	flag &= ~(__GFP_DMA | __GFP_HIGHMEM | __GFP_DMA32);
	flag |= __GFP_ZERO | __GFP_NOWARN;
	struct page *page = alloc_pages(flag, get_order(size));
	if (!page)
		return nullptr;

	// The coherent mask limits the bus address; the streaming mask stands in when none was set.
	u64 dma_mask = dev->coherent_dma_mask;
	if (!dma_mask)
		dma_mask = *dev->dma_mask;
	*dma_addr = __map_single(dev, to_dma_ops_domain(domain), page_to_phys(page), size, DMA_BIDIRECTIONAL, dma_mask);
	if (*dma_addr == 0) {
		__free_pages(page, get_order(size));
		return nullptr;
	}
	return page_address(page);
}

// The unmapping is skipped for devices that are not translated, but the pages are freed either
// way, in the same order of pages that alloc_coherent took.
void free_coherent(struct device *dev, size_t size, void *virt_addr, dma_addr_t dma_addr, unsigned long)
{
	bool handled;
	struct protection_domain *domain = get_domain(dev, &handled);
	size = PAGE_ALIGN(size);
	if (domain)
		__unmap_single(to_dma_ops_domain(domain), dma_addr, size);
	free_pages(reinterpret_cast<unsigned long>(virt_addr), get_order(size));
}

// The requested mask is not looked at; the answer depends only on whether the device is behind an
// IOMMU.
int amd_iommu_dma_supported(struct device *dev, u64)
{
	return check_device(dev);
}

/*
 * The id of a device without a PCI id: its ACPI companion's HID (and UID,
 * when both it and the map entry have one) names an entry of acpihid_map.
 */
int match_hid_uid(struct device *dev, struct acpihid_map_entry *entry)
{
	struct acpi_device *adev = ACPI_COMPANION(dev);
	if (!adev)
		return -ENODEV;
	const char *hid = adev->hid;
	const char *uid = acpi_device_uid(adev);
	if (!hid || !*hid)
		return -ENODEV;
	// Returns 0 for a match, as strcmp does. A UID missing on either side leaves the HID alone to
	// decide.
	if (!uid || !*uid || !entry->uid[0])
		return strcmp(hid, reinterpret_cast<const char *>(entry->hid));
	return strcmp(hid, reinterpret_cast<const char *>(entry->hid)) ||
	       strcmp(uid, reinterpret_cast<const char *>(entry->uid));
}

// The first matching entry wins and its id is returned. entry may be null when the caller wants
// only the id; it is left untouched when nothing matches.
int get_acpihid_device_id(struct device *dev, struct acpihid_map_entry **entry)
{
	struct acpihid_map_entry *p;
	list_for_each_entry (p, &acpihid_map, list) {
		if (!match_hid_uid(dev, p)) {
			if (entry)
				*entry = p;
			return p->devid;
		}
	}
	return -EINVAL;
}

} // namespace

extern "C" {

DEFINE_PER_CPU(struct flush_queue, flush_queue);

void queue_flush_all(void)
{
	unsigned int cpu;
	// Possible processors rather than online ones, so that entries queued on a processor that has
	// since gone offline are flushed too.
	for_each_possible_cpu (cpu) {
		struct flush_queue *queue = per_cpu_ptr(&flush_queue, cpu);
		unsigned long flags;
		spin_lock_irqsave(&queue->lock, flags);
		if (queue->next > 0)
			__queue_flush(queue);
		spin_unlock_irqrestore(&queue->lock, flags);
	}
}

const struct dma_map_ops amd_iommu_dma_ops = {
	.alloc = alloc_coherent,
	.free = free_coherent,
	.map_page = map_page,
	.unmap_page = unmap_page,
	.map_sg = map_sg,
	.unmap_sg = unmap_sg,
	.dma_supported = amd_iommu_dma_supported,
};

// The usual way to queue. It marks the IOMMU as needing a wait, so a later iommu_completion_wait
// will not return early.
int iommu_queue_command(struct amd_iommu *iommu, struct iommu_cmd *cmd)
{
	return iommu_queue_command_sync(iommu, cmd, true);
}

// Returns once all commands queued before the call have been executed, or with an error on a
// timeout, in which case need_sync stays set and the next caller waits again.
int iommu_completion_wait(struct amd_iommu *iommu)
{
	if (!READ_ONCE(iommu->need_sync))
		return 0;

	struct iommu_cmd cmd;
	build_completion_wait(&cmd, __pa(&iommu->cmd_sem));

	unsigned long flags;
	raw_spin_lock_irqsave(&iommu->lock, flags);
	// Reset under the lock, since all waiters on this IOMMU share the one word and a reset from
	// outside could wipe out another waiter's result.
	iommu->cmd_sem = 0;
	/*
	 * need_sync stays set until the wait is over: a caller that finds it
	 * clear (without the lock) must be able to rely on its own commands
	 * having been executed, not merely on a wait being under way.
	 */
	int ret = __iommu_queue_command_sync(iommu, &cmd, true);
	if (!ret)
		ret = wait_on_sem(&iommu->cmd_sem);
	if (!ret)
		WRITE_ONCE(iommu->need_sync, false);
	raw_spin_unlock_irqrestore(&iommu->lock, flags);
	return ret;
}

DEFINE_RWLOCK(amd_iommu_devtable_lock);

// A linear search by device id. The lock is taken with interrupts off because the search is also
// made from interrupt code.
struct iommu_dev_data *search_dev_data(u16 devid)
{
	struct iommu_dev_data *dev_data;
	unsigned long flags;
	raw_spin_lock_irqsave(&dev_data_list_lock, flags);
	list_for_each_entry (dev_data, &dev_data_list, dev_data_list) {
		if (dev_data->devid == devid) {
			raw_spin_unlock_irqrestore(&dev_data_list_lock, flags);
			return dev_data;
		}
	}
	raw_spin_unlock_irqrestore(&dev_data_list_lock, flags);
	return nullptr;
}

int iommu_flush_irt(struct amd_iommu *iommu, u16 devid)
{
	struct iommu_cmd cmd;
	build_inv_irt(&cmd, devid);
	return iommu_queue_command(iommu, &cmd);
}

/* The answer to a device's page request, with the PASID when the device sent one. */
int amd_iommu_complete_ppr(struct pci_dev *pdev, int pasid, int status, int tag)
{
	struct iommu_dev_data *dev_data = get_dev_data(&pdev->dev);
	if (!dev_data)
		return -ENODEV;
	struct amd_iommu *iommu = amd_iommu_rlookup_table[dev_data->devid];
	// The table has a null slot for an id that no IOMMU translates, for instance after
	// iommu_ignore_device.
	if (!iommu)
		return -ENODEV;
	struct iommu_cmd cmd;
	build_complete_ppr(&cmd, dev_data->devid, pasid, status, tag, dev_data->pri_tlp);
	return iommu_queue_command(iommu, &cmd);
}
EXPORT_SYMBOL(amd_iommu_complete_ppr);

int iommu_flush_dte(struct amd_iommu *iommu, u16 devid)
{
	struct iommu_cmd cmd;
	build_inv_dte(&cmd, devid);
	return iommu_queue_command(iommu, &cmd);
}

void iommu_flush_all_caches(struct amd_iommu *iommu)
{
	// With the feature one command empties everything. Without it each cache is emptied id by id,
	// with one wait at the end of each round.
	if (iommu->features & FEATURE_IA) {
		struct iommu_cmd cmd;
		build_inv_all(&cmd);
		iommu_queue_command(iommu, &cmd);
		iommu_completion_wait(iommu);
	} else {
		amd_iommu_flush_dte_all(iommu);
		amd_iommu_flush_irt_all(iommu);
		amd_iommu_flush_tlb_all(iommu);
	}
}

/*
 * The address an invalidation command names for a range: its page, or the
 * all-pages address with the size bit (*all) when it touches more than one.
 */
static u64 inv_range_address(u64 address, size_t size, bool *all)
{
	*all = iommu_num_pages(address, size, PAGE_SIZE) > 1;
	// 0x1000 bytes at 0x5000 touch one page and give 0x5000 with *all false; the same length at
	// 0x5800 touches two and gives the all-pages address.
	return (*all ? CMD_INV_IOMMU_ALL_PAGES_ADDRESS : address) & PAGE_MASK;
}

void build_inv_iommu_pages(struct iommu_cmd *cmd, u64 address, size_t size, u16 domid, int pde)
{
	bool s;
	/* More than one page: the whole domain. */
	address = inv_range_address(address, size, &s);

	memset(cmd, 0, sizeof(*cmd));
	cmd->data[1] |= domid;
	cmd->data[2] = lower_32_bits(address);
	cmd->data[3] = upper_32_bits(address);
	CMD_SET_TYPE(cmd, CMD_INV_IOMMU_PAGES);
	if (s)
		cmd->data[2] |= CMD_INV_IOMMU_PAGES_SIZE_MASK;
	if (pde)
		cmd->data[2] |= CMD_INV_IOMMU_PAGES_PDE_MASK;
}

/*
 * A device's own translation cache (ATS): the page, or the device's whole
 * IOTLB when the range touches more than one page; the device's queue
 * depth goes along.
 */
void build_inv_iotlb_pages(struct iommu_cmd *cmd, u16 devid, int qdep, u64 address, size_t size)
{
	bool s;
	address = inv_range_address(address, size, &s);

	memset(cmd, 0, sizeof(*cmd));
	cmd->data[0] = devid;
	// The queue depth takes the top eight bits of the first word, above the device id.
	cmd->data[0] |= (static_cast<u32>(qdep) & 0xff) << 24;
	cmd->data[1] = devid;
	cmd->data[2] = lower_32_bits(address);
	cmd->data[3] = upper_32_bits(address);
	CMD_SET_TYPE(cmd, CMD_INV_IOTLB_PAGES);
	if (s)
		cmd->data[2] |= CMD_INV_IOMMU_PAGES_SIZE_MASK;
}

// Queues the command on the IOMMU that serves the device, which passes it on; the caller waits for
// completion. -EINVAL means no IOMMU is recorded for the id.
int device_flush_iotlb(struct iommu_dev_data *dev_data, u64 address, size_t size)
{
	struct amd_iommu *iommu = amd_iommu_rlookup_table[dev_data->devid];
	if (!iommu)
		return -EINVAL;
	struct iommu_cmd cmd;
	build_inv_iotlb_pages(&cmd, dev_data->devid, dev_data->ats.qdep, address, size);
	return iommu_queue_command(iommu, &cmd);
}

/*
 * An IOMMUv2 device in a PASID domain: PASIDs (without execute or
 * privileged requests), page requests from a reset state (a single
 * outstanding one with the erratum), then ATS. On failure page requests
 * and PASIDs are switched off again.
 */
int pdev_iommuv2_enable(struct pci_dev *pdev, u32 errata)
{
	constexpr int pri_ctrl = 0x04;
	constexpr u16 pri_ctrl_reset = 0x0002;
	/* Erratum bit 0: reset page requests again once enabled; bit 1: one outstanding request. */
	const bool reset_enable = errata & 1u;
	const u32 reqs = (errata & 2u) ? 1 : 32;

	int ret = pci_enable_pasid(pdev, 0);
	if (ret)
		goto out_err;
	ret = pci_reset_pri(pdev);
	if (ret)
		goto out_err;
	ret = pci_enable_pri(pdev, reqs);
	if (ret)
		goto out_err;
	if (reset_enable) {
		/* These devices only take the reset while page requests are enabled. */
		const int pos = pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_PRI);
		u16 control;
		pci_read_config_word(pdev, pos + pri_ctrl, &control);
		pci_write_config_word(pdev, pos + pri_ctrl, static_cast<u16>(control | pri_ctrl_reset));
	}
	ret = pci_enable_ats(pdev, PAGE_SHIFT);
	if (ret)
		goto out_err;
	return 0;

out_err:
	pci_disable_pri(pdev);
	pci_disable_pasid(pdev);
	return ret;
}

// ATS goes first, the reverse of the order of enabling, and only if it is on.
void pdev_iommuv2_disable(struct pci_dev *pdev)
{
	if (pdev->ats_enabled)
		pci_disable_ats(pdev);
	pci_disable_pri(pdev);
	pci_disable_pasid(pdev);
}

/* Whether the device wants the PASID in the answers to its page requests (PRI status bit 15). */
bool pdev_pri_needs_pasid(struct pci_dev *pdev)
{
	constexpr int pri_status = 0x06;
	const int pos = pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_PRI);
	if (!pos)
		return false;
	u16 status;
	pci_read_config_word(pdev, pos + pri_status, &status);
	return (status & 0x8000) != 0;
}

void domain_flush_tlb_pde(struct protection_domain *domain)
{
	__domain_flush_pages(domain, 0, CMD_INV_IOMMU_ALL_PAGES_ADDRESS, 1);
}

// Waits on the IOMMUs that serve a device of the domain, or on all of them for a null domain, as
// __queue_flush needs after flushing many domains.
void domain_flush_complete(struct protection_domain *domain)
{
	for (int i = 0; i < amd_iommus_present; ++i) {
		if (domain && !domain->dev_iommu[i])
			continue;
		iommu_completion_wait(amd_iommus[i]);
	}
}

// Decodes one log entry, prints it and clears it. The entry is read through a volatile pointer, as
// the IOMMU may still be writing it when the loop first looks.
void iommu_print_event(struct amd_iommu *iommu, void *__evt)
{
	int count = 0;
	auto *event = static_cast<volatile u32 *>(__evt);

retry:
	const int type = (event[1] >> 28) & 0xf;
	const int devid = event[0] & 0xffff;
	const int domid = event[1] & 0xffff;
	const int flags = (event[1] >> 16) & 0xfff;
	const u64 address = static_cast<u64>(event[3]) << 32 | event[2];

	if (type == 0) {
		/* The interrupt can overtake the entry's write. */
		if (++count == LOOP_TIMEOUT) {
			pr_err("No event written to event log\n");
			return;
		}
		udelay(1);
		goto retry;
	}

	// A requester id splits into bus, slot and function: 0x00a3 is bus 0, slot 0x14, function 3.
	const int bus = (devid >> 8) & 0xff, slot = (devid >> 3) & 0x1f, fn = devid & 7;
	const unsigned long long addr = address;
	switch (type) {
	case EVENT_TYPE_ILL_DEV:
		pr_err("Event logged [ILLEGAL_DEV_TABLE_ENTRY device=%02x:%02x.%x address=0x%016llx flags=0x%04x]\n",
		       bus, slot, fn, addr, flags);
		dump_dte_entry(static_cast<u16>(devid));
		break;
	case EVENT_TYPE_IO_FAULT:
		pr_err("Event logged [IO_PAGE_FAULT device=%02x:%02x.%x domain=0x%04x address=0x%016llx flags=0x%04x]\n",
		       bus, slot, fn, domid, addr, flags);
		break;
	case EVENT_TYPE_DEV_TAB_ERR:
		pr_err("Event logged [DEV_TAB_HARDWARE_ERROR device=%02x:%02x.%x address=0x%016llx flags=0x%04x]\n",
		       bus, slot, fn, addr, flags);
		break;
	case EVENT_TYPE_PAGE_TAB_ERR:
		pr_err("Event logged [PAGE_TAB_HARDWARE_ERROR device=%02x:%02x.%x domain=0x%04x address=0x%016llx flags=0x%04x]\n",
		       bus, slot, fn, domid, addr, flags);
		break;
	case EVENT_TYPE_ILL_CMD:
		pr_err("Event logged [ILLEGAL_COMMAND_ERROR address=0x%016llx]\n", addr);
		dump_command(static_cast<unsigned long>(address));
		break;
	case EVENT_TYPE_CMD_HARD_ERR:
		pr_err("Event logged [COMMAND_HARDWARE_ERROR address=0x%016llx flags=0x%04x]\n", addr, flags);
		break;
	case EVENT_TYPE_IOTLB_INV_TO:
		pr_err("Event logged [IOTLB_INV_TIMEOUT device=%02x:%02x.%x address=0x%016llx]\n", bus, slot, fn, addr);
		break;
	case EVENT_TYPE_INV_DEV_REQ:
		pr_err("Event logged [INVALID_DEVICE_REQUEST device=%02x:%02x.%x address=0x%016llx flags=0x%04x]\n",
		       bus, slot, fn, addr, flags);
		break;
	default:
		pr_err("Event logged [UNKNOWN type=0x%02x]\n", type);
		break;
	}
	// A type of 0 means not yet written. Clearing the slot is what lets the next event that lands
	// here, after the ring has gone round, be told from this one.
	memset(__evt, 0, 4 * sizeof(u32));
}

// Head and tail are byte offsets. The tail is read once, so events arriving meanwhile are left for
// the next call, and the head register is written after the last entry has been printed and
// cleared, which returns the slots to the IOMMU.
void iommu_poll_events(struct amd_iommu *iommu)
{
	u32 head = readl(iommu->mmio_base + MMIO_EVT_HEAD_OFFSET);
	const u32 tail = readl(iommu->mmio_base + MMIO_EVT_TAIL_OFFSET);
	while (head != tail) {
		iommu_print_event(iommu, iommu->evt_buf + head);
		head = (head + EVENT_ENTRY_SIZE) % EVT_BUFFER_SIZE;
	}
	writel(head, iommu->mmio_base + MMIO_EVT_HEAD_OFFSET);
}

// The domain starts without a page table, as its memory is zeroed; amd_iommu_domain_alloc sets the
// mode and root that suit its type.
struct protection_domain *protection_domain_alloc(void)
{
	auto *domain = static_cast<struct protection_domain *>(kzalloc(sizeof(struct protection_domain), GFP_KERNEL));
	if (!domain)
		return nullptr;
	if (protection_domain_init(domain)) {
		kfree(domain);
		return nullptr;
	}
	add_domain_to_list(domain);
	return domain;
}

// Frees the structure and its id but not a page table, which has to be released before through
// free_pagetable.
void protection_domain_free(struct protection_domain *domain)
{
	if (!domain)
		return;
	del_domain_from_list(domain);
	if (domain->id)
		domain_id_free(domain->id);
	kfree(domain);
}

// Maps one page of any supported size. -EINVAL is for a mapping with neither read nor write,
// -ENOMEM for an entry that could not be reached, and -EBUSY for one already in use; an existing
// mapping is not replaced.
int iommu_map_page(struct protection_domain *dom, unsigned long bus_addr, unsigned long phys_addr,
		   unsigned long page_size, int prot, gfp_t gfp)
{
	BUG_ON(!IS_ALIGNED(bus_addr, page_size));
	BUG_ON(!IS_ALIGNED(phys_addr, page_size));

	if (!(prot & IOMMU_PROT_IR) && !(prot & IOMMU_PROT_IW))
		return -EINVAL;

	const int count = page_size_pte_count(page_size);
	u64 *pte = alloc_pte(dom, bus_addr, page_size, gfp);
	if (!pte)
		return -ENOMEM;

	// All the page's entries are checked before the first is written, so a refusal leaves the
	// table's mappings as they were.
	for (int i = 0; i < count; ++i)
		if (IOMMU_PTE_PRESENT(pte[i]))
			return -EBUSY;

	u64 __pte;
	// A page of a natural size, such as 4 KiB or 2 MiB, is a single plain entry. Others repeat one
	// size-encoded entry: 32 KiB fills eight entries with the same value, so each of them alone
	// tells the whole page.
	if (count > 1)
		__pte = pm_lpte(phys_addr, page_size);
	else
		__pte = phys_addr | IOMMU_PTE_P | IOMMU_PTE_FC;
	if (prot & IOMMU_PROT_IR)
		__pte |= IOMMU_PTE_IR;
	if (prot & IOMMU_PROT_IW)
		__pte |= IOMMU_PTE_IW;

	for (int i = 0; i < count; ++i)
		pte[i] = __pte;

	/*
	 * A raised mode reaches the devices' entries under the domain's lock,
	 * which attach and detach hold while they change the device list: an
	 * entry rewritten outside it could give a detached device its domain
	 * back. Mappers that find nothing to update take no lock.
	 */
	if (READ_ONCE(dom->updated)) {
		unsigned long flags;
		spin_lock_irqsave(&dom->lock, flags);
		update_domain(dom);
		spin_unlock_irqrestore(&dom->lock, flags);
	}
	return 0;
}

// Finds the entry that covers an address and the size it covers. A null result with a size means a
// hole of that size, which lets iommu_unmap_page step over it; a null result with size 0 lies
// outside the table. The entry returned at the lowest level may itself be empty.
u64 *fetch_pte(struct protection_domain *domain, unsigned long address, unsigned long *page_size)
{
	u64 *root;
	const int mode = pt_snapshot(domain, &root);
	/* Beyond the domain's reach: no entry, and no unit either. */
	if (address > PM_LEVEL_SIZE(mode)) {
		*page_size = 0;
		return nullptr;
	}

	int level = mode - 1;
	u64 *pte = &root[PM_LEVEL_INDEX(level, address)];
	*page_size = PTE_LEVEL_PAGE_SIZE(level);

	while (level > 0) {
		if (!IOMMU_PTE_PRESENT(*pte))
			return nullptr;
		// A mapping can end above the lowest level: 0 is a page of this level's natural size, 7 a
		// size-encoded one.
		if (PM_PTE_LEVEL(*pte) == 7 || PM_PTE_LEVEL(*pte) == 0)
			break;
		if (PM_PTE_LEVEL(*pte) != static_cast<u64>(level))
			return nullptr;
		level -= 1;
		pte = iommu_pte_page(*pte);
		pte = &pte[PM_LEVEL_INDEX(level, address)];
		*page_size = PTE_LEVEL_PAGE_SIZE(level);
	}

	if (PM_PTE_LEVEL(*pte) == 7) {
		*page_size = pte_page_size(*pte);
		const unsigned long count = page_size_pte_count(*page_size);
		// The address may fall on any of the page's repeated entries, so the pointer is moved back
		// to the first. Eight entries of 8 bytes take 64 bytes, and the low six bits of the
		// pointer are cleared.
		pte = reinterpret_cast<u64 *>(reinterpret_cast<unsigned long>(pte) & ~((count << 3) - 1));
	}
	return pte;
}

// Clears the entries of a range and flushes nothing; callers invalidate the caches before the
// address or the memory is reused. The result can exceed page_size, because a larger page or hole
// that covers the address is counted whole.
unsigned long iommu_unmap_page(struct protection_domain *dom, unsigned long bus_addr, unsigned long page_size)
{
	BUG_ON(!is_power_of_2(page_size));

	unsigned long unmapped = 0;
	while (unmapped < page_size) {
		unsigned long unmap_size;
		u64 *pte = fetch_pte(dom, bus_addr, &unmap_size);
		if (pte) {
			const int count = page_size_pte_count(unmap_size);
			for (int i = 0; i < count; i++)
				pte[i] = 0ULL;
		}
		/* Nothing is mapped beyond the domain's reach: the rest of the range counts as unmapped. */
		if (!unmap_size) {
			unmapped = page_size;
			break;
		}
		// Goes to the end of the unit just handled, not one unit on from the address: from
		// 0x203000 inside a 2 MiB page at 0x200000 the next address is 0x400000.
		bus_addr = (bus_addr & ~(unmap_size - 1)) + unmap_size;
		unmapped += unmap_size;
	}
	BUG_ON(unmapped && !is_power_of_2(unmapped));
	return unmapped;
}


// Bus number in the high byte, slot and function in the low one: bus 3, slot 2, function 1 gives
// 0x0311. Devices that are not PCI get their id from the ACPI map, or a negative error.
int get_device_id(struct device *dev)
{
	if (dev_is_pci(dev)) {
		struct pci_dev *pdev = to_pci_dev(dev);
		return (pdev->bus->number << 8) | pdev->devfn;
	}
	return get_acpihid_device_id(dev, nullptr);
}

struct iommu_dev_data *get_dev_data(struct device *dev)
{
	return static_cast<struct iommu_dev_data *>(dev->archdata.iommu);
}

/* The device table and the domain's device list, both locks held; a device in a domain stays there. */
int __attach_device(struct iommu_dev_data *dev_data, struct protection_domain *domain)
{
	unsigned long flags;
	write_lock_irqsave(&amd_iommu_devtable_lock, flags);
	int ret = 0;
	// The device table's lock comes first, then the domain's, and the same order holds in
	// __detach_device and cleanup_domain. Interrupts are already off from the outer lock.
	spin_lock(&domain->lock);
	if (dev_data->domain)
		ret = -EBUSY;
	else
		do_attach(dev_data, domain);
	spin_unlock(&domain->lock);
	write_unlock_irqrestore(&amd_iommu_devtable_lock, flags);
	return ret;
}

void __detach_device(struct iommu_dev_data *dev_data)
{
	// Read before the locks because it names the lock to take. The caller has made sure that it is
	// not null.
	struct protection_domain *domain = dev_data->domain;
	unsigned long flags;

	write_lock_irqsave(&amd_iommu_devtable_lock, flags);
	spin_lock(&domain->lock);
	do_detach(dev_data);
	spin_unlock(&domain->lock);
	write_unlock_irqrestore(&amd_iommu_devtable_lock, flags);
}

int attach_device(struct device *dev, struct protection_domain *domain)
{
	struct iommu_dev_data *dev_data = get_dev_data(dev);
	if (!dev_data)
		return -EINVAL;
	if (dev_is_pci(dev)) {
		struct pci_dev *pdev = to_pci_dev(dev);
		if (domain->flags & PD_IOMMUV2_MASK) {
			/* PASID translation replaces the host tables: only a device left untranslated may take it. */
			if (!dev_data->passthrough)
				return -EINVAL;
			if (dev_data->iommu_v2) {
				if (pdev_iommuv2_enable(pdev, dev_data->errata))
					return -EINVAL;
				dev_data->ats.enabled = true;
				dev_data->ats.qdep = pci_ats_queue_depth(pdev);
				dev_data->pri_tlp = pdev_pri_needs_pasid(pdev);
			}
		} else if (amd_iommu_iotlb_sup && !pdev->ats_enabled && pci_enable_ats(pdev, PAGE_SHIFT) == 0) {
			/* A device that caches its translations itself (ATS), when every IOMMU can invalidate them. */
			dev_data->ats.enabled = true;
			dev_data->ats.qdep = pci_ats_queue_depth(pdev);
		}
	}

	const int ret = __attach_device(dev_data, domain);
	domain_flush_tlb_pde(domain);
	return ret;
}

void detach_device(struct device *dev)
{
	struct iommu_dev_data *dev_data = get_dev_data(dev);
	if (!dev_data)
		return;
	// Kept in a local because __detach_device clears the device's pointer, while the flags are
	// still needed to choose how to switch the device off.
	struct protection_domain *domain = dev_data->domain;
	if (WARN_ON(!domain))
		return;

	// Comes before ATS is switched off: the flush inside do_detach still has to empty the device's
	// own cache, and it does so only while ats.enabled is true.
	__detach_device(dev_data);
	if (dev_is_pci(dev)) {
		struct pci_dev *pdev = to_pci_dev(dev);
		if ((domain->flags & PD_IOMMUV2_MASK) && dev_data->iommu_v2)
			pdev_iommuv2_disable(pdev);
		else if (dev_data->ats.enabled)
			pci_disable_ats(pdev);
	}
	dev_data->ats.enabled = false;
}

/*
 * The IOMMU API: the reserved ranges every DMA domain copies, the per-CPU
 * flush queues, and the operations registered for the PCI and platform
 * buses, whose add_device sets up every device present now and later.
 */
int amd_iommu_init_api(void)
{
	int err = iova_cache_get();
	if (err)
		return err;
	err = init_reserved_iova_ranges();
	if (err)
		return err;
	unsigned int cpu;
	// The queues must exist before the buses are registered, since registering sets up devices
	// that may start unmapping at once.
	for_each_possible_cpu (cpu) {
		struct flush_queue *queue = per_cpu_ptr(&flush_queue, cpu);
		queue->entries = static_cast<struct flush_queue_entry *>(
			kcalloc(FLUSH_QUEUE_SIZE, sizeof(struct flush_queue_entry), GFP_KERNEL));
		if (!queue->entries)
			goto out_free;
		spin_lock_init(&queue->lock);
	}
	err = bus_set_iommu(&pci_bus_type, &amd_iommu_ops);
	if (err)
		return err;
	return bus_set_iommu(&platform_bus_type, &amd_iommu_ops);

out_free:
	// Processors that were not reached still have a null pointer, which kfree accepts.
	for_each_possible_cpu (cpu) {
		struct flush_queue *queue = per_cpu_ptr(&flush_queue, cpu);
		kfree(queue->entries);
		queue->entries = nullptr;
	}
	return -ENOMEM;
}

int amd_iommu_init_dma_ops(void)
{
	setup_timer(&queue_timer, queue_flush_timeout, 0);
	// The timer is set up but not armed; the first queue_add does that.
	atomic_set(&queue_timer_on, 0);
	// Software bounce buffering is kept only when devices are passed through untranslated, as the
	// IOMMU then cannot bring high memory into their reach.
	swiotlb = iommu_pass_through ? 1 : 0;
	iommu_detected = 1;
	/* The bounce pool is given back: devices this driver does not handle map directly. */
	if (!swiotlb)
		dma_ops = &nommu_dma_ops;
	if (amd_iommu_unmap_flush)
		pr_info("IO/TLB flush on unmap enabled\n");
	else
		pr_info("Lazy IO/TLB flushing enabled\n");
	return 0;
}

} // extern "C"

// Frees the tables and marks the domain as having none, so a second call does nothing. It does not
// touch the device table or the caches: the devices must be detached, or their entries changed and
// flushed, beforehand.
void free_pagetable(struct protection_domain *domain)
{
	if (domain->mode == PAGE_MODE_NONE || !domain->pt_root)
		return;
	free_pt_level(domain->pt_root, domain->mode);
	domain->pt_root = nullptr;
	domain->mode = PAGE_MODE_NONE;
}

/* ---- the IOMMU-API operations ---- */

namespace {

struct protection_domain *to_pdomain(struct iommu_domain *dom)
{
	return container_of(dom, struct protection_domain, domain);
}

// The domain leaves the list first, so no flush finds it half taken down, and its id is released
// last, after the tables that were cached under it.
void dma_ops_domain_free(struct dma_ops_domain *dom)
{
	if (!dom)
		return;
	del_domain_from_list(&dom->domain);
	put_iova_domain(&dom->iovad);
	free_pagetable(&dom->domain);
	if (dom->domain.id)
		domain_id_free(dom->domain.id);
	kfree(dom);
}

/* Detaches every device still in the domain. */
void cleanup_domain(struct protection_domain *domain)
{
	unsigned long flags;
	write_lock_irqsave(&amd_iommu_devtable_lock, flags);
	// do_detach removes the entry from the list, so the first one is taken afresh each time until
	// none is left.
	while (!list_empty(&domain->dev_list)) {
		auto *entry = list_first_entry(&domain->dev_list, struct iommu_dev_data, list);
		spin_lock(&domain->lock);
		do_detach(entry);
		spin_unlock(&domain->lock);
	}
	write_unlock_irqrestore(&amd_iommu_devtable_lock, flags);
}

/* The record of a device id: kept across unplugs, so a re-plugged function finds its own again. */
struct iommu_dev_data *find_dev_data(u16 devid)
{
	struct iommu_dev_data *dev_data = search_dev_data(devid);
	return dev_data ? dev_data : alloc_dev_data(devid);
}

// Returning 0 lets the walk go on, and each call overwrites the last, so the caller ends up with
// the final alias, the id seen at the top of the path.
int __last_alias(struct pci_dev *, u16 alias, void *data)
{
	*static_cast<u16 *>(data) = alias;
	return 0;
}

/*
 * The id a device's requests may carry besides its own: what the IVRS table
 * says, reconciled with what the PCI layer knows (a conventional PCI device
 * behind a bridge requests with the bridge's id).
 */
u16 get_alias(struct device *dev)
{
	const int devid = get_device_id(dev);
	const u16 ivrs_alias = amd_iommu_alias_table[devid];
	if (!dev_is_pci(dev))
		return ivrs_alias;

	struct pci_dev *pdev = to_pci_dev(dev);
	u16 pci_alias;
	pci_for_each_dma_alias(pdev, __last_alias, &pci_alias);
	if (ivrs_alias == pci_alias)
		return ivrs_alias;

	if (ivrs_alias == devid) {
		/* An id the tables do not reach cannot be given an entry. */
		if (pci_alias > amd_iommu_last_bdf)
			return ivrs_alias;
		/* No IVRS alias: the PCI one inherits the device's IOMMU and entry. */
		if (!amd_iommu_rlookup_table[pci_alias]) {
			amd_iommu_rlookup_table[pci_alias] = amd_iommu_rlookup_table[devid];
			memcpy(amd_iommu_dev_table[pci_alias].data, amd_iommu_dev_table[devid].data,
			       sizeof(amd_iommu_dev_table[pci_alias].data));
		}
		return pci_alias;
	}

	pr_info("Using IVRS reported alias %02x:%02x.%d for device %s[%04x:%04x], kernel reported alias "
		"%02x:%02x.%d\n",
		PCI_BUS_NUM(ivrs_alias), PCI_SLOT(ivrs_alias), PCI_FUNC(ivrs_alias), dev_name(dev), pdev->vendor,
		pdev->device, PCI_BUS_NUM(pci_alias), PCI_SLOT(pci_alias), PCI_FUNC(pci_alias));

	/* An IVRS alias on the device's own bus that the PCI layer does not know becomes one of its aliases. */
	if (pci_alias == devid && PCI_BUS_NUM(ivrs_alias) == pdev->bus->number) {
		// The PCI layer wants only slot and function, the low eight bits, as the bus was just
		// found to be the device's own.
		pci_add_dma_alias(pdev, ivrs_alias & 0xff);
		pr_info("Added PCI DMA alias %02x.%d for %s\n", PCI_SLOT(ivrs_alias), PCI_FUNC(ivrs_alias),
			dev_name(dev));
	}
	return ivrs_alias;
}

bool pci_iommuv2_capable(struct pci_dev *pdev)
{
	static const int caps[] = { PCI_EXT_CAP_ID_ATS, PCI_EXT_CAP_ID_PRI, PCI_EXT_CAP_ID_PASID };
	for (int cap : caps)
		if (!pci_find_ext_capability(pdev, cap))
			return false;
	return true;
}

// Ties the device to its record, which may be an older one for the same id. The archdata pointer
// is the mark that this has been done, and a second call returns at once.
int iommu_init_device(struct device *dev)
{
	if (dev->archdata.iommu)
		return 0;
	const int devid = get_device_id(dev);
	if (devid < 0)
		return devid;
	struct amd_iommu *iommu = amd_iommu_rlookup_table[devid];

	struct iommu_dev_data *dev_data = find_dev_data(static_cast<u16>(devid));
	if (!dev_data)
		return -ENOMEM;
	dev_data->alias = get_alias(dev);
	// The device being capable is not enough: its IOMMU must support version 2 as well.
	if (dev_is_pci(dev) && pci_iommuv2_capable(to_pci_dev(dev)))
		dev_data->iommu_v2 = iommu->is_iommu_v2;

	dev->archdata.iommu = dev_data;
	iommu_device_link(iommu->iommu_dev, dev);
	return 0;
}

/* Takes a device out of IOMMU control: its entries (and its alias's) reach memory untranslated. */
void iommu_ignore_device(struct device *dev)
{
	const int devid = get_device_id(dev);
	if (devid < 0)
		return;
	// Worked out before the tables are cleared, because get_alias may copy the device's IOMMU to
	// its alias.
	const u16 alias = get_alias(dev);
	memset(&amd_iommu_dev_table[devid], 0, sizeof(struct dev_table_entry));
	memset(&amd_iommu_dev_table[alias], 0, sizeof(struct dev_table_entry));
	amd_iommu_rlookup_table[devid] = nullptr;
	amd_iommu_rlookup_table[alias] = nullptr;
}

// Leaves the domain, then the sysfs link and the group, and clears the pointers last, since
// detach_device finds the record through archdata. The record itself is not freed.
void iommu_uninit_device(struct device *dev)
{
	const int devid = get_device_id(dev);
	if (devid < 0)
		return;
	struct amd_iommu *iommu = amd_iommu_rlookup_table[devid];
	struct iommu_dev_data *dev_data = search_dev_data(static_cast<u16>(devid));
	if (!dev_data)
		return;
	if (dev_data->domain)
		detach_device(dev);
	iommu_device_unlink(iommu->iommu_dev, dev);
	iommu_group_remove_device(dev);
	dev->archdata.iommu = nullptr;
	dev->archdata.dma_ops = nullptr;
}

struct iommu_group *acpihid_device_group(struct device *dev)
{
	struct acpihid_map_entry *entry = nullptr;
	const int devid = get_acpihid_device_id(dev, &entry);
	if (devid < 0)
		return static_cast<struct iommu_group *>(ERR_PTR(devid));

	/* Devices listed with one id cannot be told apart: they share a group. */
	struct acpihid_map_entry *p;
	list_for_each_entry (p, &acpihid_map, list) {
		if (devid == p->devid && p->group)
			entry->group = p->group;
	}
	// A new group comes with a reference for the caller; a shared one needs another taken here, so
	// that both cases return the same ownership.
	if (!entry->group)
		entry->group = generic_device_group(dev);
	else
		kobject_get(entry->group->devices_kobj);
	return entry->group;
}

bool amd_iommu_capable(enum iommu_cap cap)
{
	switch (cap) {
	case IOMMU_CAP_CACHE_COHERENCY:
		return true;
	case IOMMU_CAP_INTR_REMAP:
		return irq_remapping_enabled == 1;
	case IOMMU_CAP_NOEXEC:
		return false;
	}
	return false;
}

// Three kinds: an unmanaged domain with an empty three-level table that its user fills, a DMA
// domain with an address allocator as well, and an identity domain without a table, in which
// addresses pass through unchanged.
struct iommu_domain *amd_iommu_domain_alloc(unsigned int type)
{
	struct protection_domain *pdomain;

	switch (type) {
	case IOMMU_DOMAIN_UNMANAGED:
		pdomain = protection_domain_alloc();
		if (!pdomain)
			return nullptr;
		pdomain->mode = PAGE_MODE_3_LEVEL;
		pdomain->pt_root = alloc_zeroed_table(GFP_KERNEL);
		if (!pdomain->pt_root) {
			protection_domain_free(pdomain);
			return nullptr;
		}
		pdomain->domain.geometry.aperture_start = 0;
		pdomain->domain.geometry.aperture_end = ~0ULL;
		pdomain->domain.geometry.force_aperture = true;
		break;
	case IOMMU_DOMAIN_DMA: {
		struct dma_ops_domain *dma_domain = dma_ops_domain_alloc();
		if (!dma_domain) {
			pr_err("Failed to allocate\n");
			return nullptr;
		}
		pdomain = &dma_domain->domain;
		break;
	}
	case IOMMU_DOMAIN_IDENTITY:
		pdomain = protection_domain_alloc();
		if (!pdomain)
			return nullptr;
		pdomain->mode = PAGE_MODE_NONE;
		break;
	default:
		return nullptr;
	}
	return &pdomain->domain;
}

// The devices go first, then the queued unmaps, and then the tables. In the other order a device
// could still walk freed tables, or a queue entry point at a freed allocator.
void amd_iommu_domain_free(struct iommu_domain *dom)
{
	struct protection_domain *domain = to_pdomain(dom);

	if (domain->dev_cnt > 0)
		cleanup_domain(domain);
	BUG_ON(domain->dev_cnt != 0);

	if (domain->flags & PD_IOMMUV2_MASK)
		free_gcr3_table(domain);

	if (dom->type == IOMMU_DOMAIN_DMA) {
		/* Unmaps still queued name this domain's addresses. */
		queue_flush_all();
		dma_ops_domain_free(to_dma_ops_domain(domain));
		return;
	}
	if (domain->mode != PAGE_MODE_NONE)
		free_pagetable(domain);
	protection_domain_free(domain);
}

// Moves the device over from whatever domain it is in, since __attach_device refuses one that
// still has a domain. The wait at the end makes the new entry effective before the caller goes on,
// also when attaching failed.
int amd_iommu_attach_device(struct iommu_domain *dom, struct device *dev)
{
	struct protection_domain *domain = to_pdomain(dom);

	if (!check_device(dev))
		return -EINVAL;
	struct iommu_dev_data *dev_data = get_dev_data(dev);
	if (!dev_data)
		return -EINVAL;
	struct amd_iommu *iommu = amd_iommu_rlookup_table[dev_data->devid];
	if (!iommu)
		return -EINVAL;

	if (dev_data->domain)
		detach_device(dev);
	const int ret = attach_device(dev, domain);
	/* Interrupts are posted only for devices given to a guest, i.e. in an unmanaged domain. */
	if (AMD_IOMMU_GUEST_IR_VAPIC_MODE(amd_iommu_guest_ir))
		dev_data->use_vapic = dom->type == IOMMU_DOMAIN_UNMANAGED;
	iommu_completion_wait(iommu);
	return ret;
}

// After this the device belongs to no domain and its entry has no page table, so its DMA is
// blocked until it is attached again.
void amd_iommu_detach_device(struct iommu_domain *dom, struct device *dev)
{
	if (!check_device(dev))
		return;
	struct iommu_dev_data *dev_data = get_dev_data(dev);
	if (!dev_data)
		return;
	if (dev_data->domain)
		detach_device(dev);
	struct amd_iommu *iommu = amd_iommu_rlookup_table[dev_data->devid];
	if (!iommu)
		return;
	if (AMD_IOMMU_GUEST_IR_VAPIC_MODE(amd_iommu_guest_ir) && dom && dom->type == IOMMU_DOMAIN_UNMANAGED)
		dev_data->use_vapic = false;
	iommu_completion_wait(iommu);
}

int amd_iommu_map(struct iommu_domain *dom, unsigned long iova, phys_addr_t paddr, size_t page_size, int iommu_prot)
{
	struct protection_domain *domain = to_pdomain(dom);
	if (domain->mode == PAGE_MODE_NONE)
		return -EINVAL;

	int prot = 0;
	if (iommu_prot & IOMMU_READ)
		prot |= IOMMU_PROT_IR;
	if (iommu_prot & IOMMU_WRITE)
		prot |= IOMMU_PROT_IW;

	// A mutex, so the table pages may be allocated with sleeping. It keeps API maps and unmaps of
	// one domain apart; the DMA-ops path does not take it.
	mutex_lock(&domain->api_lock);
	const int ret = iommu_map_page(domain, iova, paddr, page_size, prot, GFP_KERNEL);
	mutex_unlock(&domain->api_lock);
	return ret;
}

size_t amd_iommu_unmap(struct iommu_domain *dom, unsigned long iova, size_t page_size)
{
	struct protection_domain *domain = to_pdomain(dom);
	if (domain->mode == PAGE_MODE_NONE)
		return static_cast<size_t>(-EINVAL);

	mutex_lock(&domain->api_lock);
	const size_t unmap_size = iommu_unmap_page(domain, iova, page_size);
	mutex_unlock(&domain->api_lock);

	// The caller may give the memory away as soon as this returns, so the invalidation is both
	// queued and waited for here.
	domain_flush_tlb_pde(domain);
	domain_flush_complete(domain);
	return unmap_size;
}

phys_addr_t amd_iommu_iova_to_phys(struct iommu_domain *dom, dma_addr_t iova)
{
	struct protection_domain *domain = to_pdomain(dom);
	if (domain->mode == PAGE_MODE_NONE)
		return iova;

	unsigned long pte_pgsize;
	u64 *pte = fetch_pte(domain, iova, &pte_pgsize);
	if (!pte || !IOMMU_PTE_PRESENT(*pte))
		return 0;
	const u64 offset_mask = pte_pgsize - 1;
	// The low address bits of a size-encoded entry tell its size and must not end up in the
	// result. With the field 0x103000 of a 32 KiB page, clearing 0x7fff leaves 0x100000, and the
	// same bits of iova are put in their place.
	return ((*pte & IOMMU_PAGE_MASK) & ~offset_mask) | (iova & offset_mask);
}

int amd_iommu_add_device(struct device *dev)
{
	if (!check_device(dev) || get_dev_data(dev))
		return 0;
	const int devid = get_device_id(dev);
	// Fetched before the setup, because iommu_ignore_device clears the lookup slot and the wait at
	// the end still needs the IOMMU.
	struct amd_iommu *iommu = amd_iommu_rlookup_table[devid];

	if (iommu_init_device(dev)) {
		pr_err("Failed to initialize device %s - trying to proceed anyway\n", dev_name(dev));
		iommu_ignore_device(dev);
		dev->archdata.dma_ops = &nommu_dma_ops;
	} else {
		// Looking up the group also attaches the device to the group's default domain. The
		// reference is dropped at once, as the device holds one of its own.
		struct iommu_group *group = iommu_group_get_for_dev(dev);
		if (!IS_ERR(group))
			iommu_group_put(group);

		struct iommu_dev_data *dev_data = get_dev_data(dev);
		if (iommu_pass_through || dev_data->iommu_v2)
			iommu_request_dm_for_dev(dev);

		// Asked for again after the request above, which may have replaced the default domain. An
		// identity domain needs no DMA operations of ours; any other one routes the device's
		// mappings through amd_iommu_dma_ops.
		struct iommu_domain *domain = iommu_get_domain_for_dev(dev);
		if (domain && domain->type == IOMMU_DOMAIN_IDENTITY)
			dev_data->passthrough = true;
		else
			dev->archdata.dma_ops = &amd_iommu_dma_ops;
	}
	iommu_completion_wait(iommu);
	return 0;
}

void amd_iommu_remove_device(struct device *dev)
{
	if (!check_device(dev))
		return;
	const int devid = get_device_id(dev);
	// Looked up before the device is taken down, so that the invalidations queued on the way can
	// be waited for afterwards.
	struct amd_iommu *iommu = amd_iommu_rlookup_table[devid];
	iommu_uninit_device(dev);
	iommu_completion_wait(iommu);
}

struct iommu_group *amd_iommu_device_group(struct device *dev)
{
	if (dev_is_pci(dev))
		return pci_device_group(dev);
	return acpihid_device_group(dev);
}

// Turns the firmware's unity mappings that cover this device id into regions for the IOMMU core.
// When memory runs out the regions collected so far stay on the list; amd_iommu_put_dm_regions
// frees them.
void amd_iommu_get_dm_regions(struct device *dev, struct list_head *head)
{
	const int devid = get_device_id(dev);
	if (devid < 0)
		return;

	struct unity_map_entry *entry;
	list_for_each_entry (entry, &amd_iommu_unity_map, list) {
		if (devid < entry->devid_start || devid > entry->devid_end)
			continue;
		auto *region = static_cast<struct iommu_dm_region *>(kzalloc(sizeof(struct iommu_dm_region), GFP_KERNEL));
		if (!region) {
			pr_err("Out of memory allocating dm-regions for %s\n", dev_name(dev));
			return;
		}
		region->start = entry->address_start;
		region->length = entry->address_end - entry->address_start;
		if (entry->prot & IOMMU_PROT_IR)
			region->prot |= IOMMU_READ;
		if (entry->prot & IOMMU_PROT_IW)
			region->prot |= IOMMU_WRITE;
		list_add_tail(&region->list, head);
	}
}

void amd_iommu_put_dm_regions(struct device *, struct list_head *head)
{
	struct iommu_dm_region *entry, *next;
	// The safe form of the loop is needed because each entry is freed while walking.
	list_for_each_entry_safe (entry, next, head, list)
		kfree(entry);
}

void amd_iommu_apply_dm_region(struct device *, struct iommu_domain *domain, struct iommu_dm_region *region)
{
	/* Regions are applied to default DMA domains only: keep the allocator off them. */
	struct dma_ops_domain *dma_dom = to_dma_ops_domain(to_pdomain(domain));
	const unsigned long start = region->start >> PAGE_SHIFT;
	const unsigned long end = (region->start + region->length) >> PAGE_SHIFT;
	WARN_ON_ONCE(reserve_iova(&dma_dom->iovad, start, end) == nullptr);
}

} // namespace

extern "C" {

const struct iommu_ops amd_iommu_ops = {
	.capable = amd_iommu_capable,
	.domain_alloc = amd_iommu_domain_alloc,
	.domain_free = amd_iommu_domain_free,
	.attach_dev = amd_iommu_attach_device,
	.detach_dev = amd_iommu_detach_device,
	.map = amd_iommu_map,
	.unmap = amd_iommu_unmap,
	.map_sg = default_iommu_map_sg,
	.iova_to_phys = amd_iommu_iova_to_phys,
	.add_device = amd_iommu_add_device,
	.remove_device = amd_iommu_remove_device,
	.device_group = amd_iommu_device_group,
	.domain_get_attr = nullptr,
	.domain_set_attr = nullptr,
	.get_dm_regions = amd_iommu_get_dm_regions,
	.put_dm_regions = amd_iommu_put_dm_regions,
	.apply_dm_region = amd_iommu_apply_dm_region,
	.domain_window_enable = nullptr,
	.domain_window_disable = nullptr,
	.domain_set_windows = nullptr,
	.domain_get_windows = nullptr,
	.of_xlate = nullptr,
	.pgsize_bitmap = AMD_IOMMU_PGSIZES,
};

int amd_iommu_device_info(struct pci_dev *pdev, struct amd_iommu_device_info *info)
{
	if (!pdev || !info || !amd_iommu_v2_supported())
		return -EINVAL;

	memset(info, 0, sizeof(*info));
	if (pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_ATS))
		info->flags |= AMD_IOMMU_DEVICE_FLAG_ATS_SUP;
	if (pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_PRI))
		info->flags |= AMD_IOMMU_DEVICE_FLAG_PRI_SUP;
	if (pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_PASID)) {
		info->flags |= AMD_IOMMU_DEVICE_FLAG_PASID_SUP;
		/* Each GCR3 level indexes 9 bits of the PASID; the table walks at most 20. */
		const int shift = min(9 * (amd_iommu_max_glx_val + 1), 20);
		// With amd_iommu_max_glx_val at 0 the limit is 2^9 = 512 PASIDs; at 2 the 27 bits are cut
		// to 20. The device's own maximum applies if it is lower.
		info->max_pasids = min(pci_max_pasids(pdev), 1 << shift);
		const int features = pci_pasid_features(pdev);
		if (features & PCI_PASID_CAP_EXEC)
			info->flags |= AMD_IOMMU_DEVICE_FLAG_EXEC_SUP;
		if (features & PCI_PASID_CAP_PRIV)
			info->flags |= AMD_IOMMU_DEVICE_FLAG_PRIV_SUP;
	}
	return 0;
}
EXPORT_SYMBOL(amd_iommu_device_info);

} // extern "C"

/* ---- IOMMUv2: PASIDs of a domain, each pointed at a process page table ---- */

namespace {

/* The guest form of a page invalidation: one PASID's translations, PDE and GN always set. */
void build_inv_iommu_pasid(struct iommu_cmd *cmd, u16 domid, int pasid, u64 address, bool size)
{
	memset(cmd, 0, sizeof(*cmd));
	address &= ~0xfffULL;
	cmd->data[0] = static_cast<u32>(pasid);
	cmd->data[1] = domid;
	cmd->data[2] = lower_32_bits(address);
	cmd->data[3] = upper_32_bits(address);
	cmd->data[2] |= CMD_INV_IOMMU_PAGES_PDE_MASK | CMD_INV_IOMMU_PAGES_GN_MASK;
	if (size)
		cmd->data[2] |= CMD_INV_IOMMU_PAGES_SIZE_MASK;
	CMD_SET_TYPE(cmd, CMD_INV_IOMMU_PAGES);
}

void build_inv_iotlb_pasid(struct iommu_cmd *cmd, u16 devid, int pasid, int qdep, u64 address, bool size)
{
	memset(cmd, 0, sizeof(*cmd));
	address &= ~0xfffULL;
	cmd->data[0] = devid;
	// The PASID is split over two words: for 0x1234 the high byte 0x12 lands in bits 16 to 23 of
	// this word, and the low byte 0x34 in the same bits of the next.
	cmd->data[0] |= (static_cast<u32>(pasid) & 0xff00) << 8;
	cmd->data[0] |= (static_cast<u32>(qdep) & 0xff) << 24;
	cmd->data[1] = devid;
	cmd->data[1] |= (static_cast<u32>(pasid) & 0xff) << 16;
	cmd->data[2] = lower_32_bits(address);
	cmd->data[2] |= CMD_INV_IOMMU_PAGES_GN_MASK;
	cmd->data[3] = upper_32_bits(address);
	if (size)
		cmd->data[2] |= CMD_INV_IOMMU_PAGES_SIZE_MASK;
	CMD_SET_TYPE(cmd, CMD_INV_IOTLB_PAGES);
}

// Caller holds the domain's lock, which keeps the device list still. With size set all of the
// PASID's translations go, otherwise the one page. Queueing errors do not stop the rest, and the
// first one is returned.
int __flush_pasid(struct protection_domain *domain, int pasid, u64 address, bool size)
{
	if (!(domain->flags & PD_IOMMUV2_MASK))
		return -EINVAL;

	struct iommu_cmd cmd;
	int ret = 0;
	build_inv_iommu_pasid(&cmd, domain->id, pasid, address, size);
	for (int i = 0; i < amd_iommus_present; ++i) {
		if (!domain->dev_iommu[i])
			continue;
		const int r = iommu_queue_command(amd_iommus[i], &cmd);
		if (r && !ret)
			ret = r;
	}
	/* The IOMMUs' own translations go before the devices may refetch them. */
	domain_flush_complete(domain);

	struct iommu_dev_data *dev_data;
	list_for_each_entry (dev_data, &domain->dev_list, list) {
		if (!dev_data->ats.enabled)
			continue;
		struct amd_iommu *iommu = amd_iommu_rlookup_table[dev_data->devid];
		build_inv_iotlb_pasid(&cmd, dev_data->devid, pasid, dev_data->ats.qdep, address, size);
		const int r = iommu_queue_command(iommu, &cmd);
		if (r && !ret)
			ret = r;
	}
	// The second wait covers the devices' own caches, so on return neither side is left with a
	// pending invalidation.
	domain_flush_complete(domain);
	return ret;
}

/*
 * Whether a PASID has an entry of its own in a table of glx + 1 levels: a
 * larger one would be cut to its low bits and name another PASID's entry.
 */
bool gcr3_has_pasid(const struct protection_domain *domain, int pasid)
{
	// 512 PASIDs with glx 0, 262144 with glx 1.
	return pasid >= 0 && pasid < (1 << (9 * (domain->glx + 1)));
}

/* The GCR3 entry of a PASID, the missing levels made when asked. */
u64 *__get_gcr3_pte(u64 *root, int level, int pasid, bool alloc)
{
	while (true) {
		// Nine bits per level. PASID 0x345 with a two-level table takes slot 1 of the root and
		// slot 0x145 of the table below.
		const int index = (pasid >> (9 * level)) & 0x1ff;
		u64 *pte = &root[index];
		if (level == 0)
			return pte;
		if (!(*pte & GCR3_VALID)) {
			if (!alloc)
				return nullptr;
			// Atomic because the callers hold the domain's spinlock with interrupts off.
			root = reinterpret_cast<u64 *>(get_zeroed_page(GFP_ATOMIC));
			if (!root)
				return nullptr;
			*pte = __pa(root) | GCR3_VALID;
		}
		root = static_cast<u64 *>(__va(*pte & PAGE_MASK));
		--level;
	}
}

// Frees the tables one step below tbl but does not look into them: their entries point at process
// page tables, which are not ours to free.
void free_gcr3_tbl_level1(u64 *tbl)
{
	for (int i = 0; i < 512; ++i)
		if (tbl[i] & GCR3_VALID)
			free_page(reinterpret_cast<unsigned long>(__va(tbl[i] & PAGE_MASK)));
}

void free_gcr3_tbl_level2(u64 *tbl)
{
	for (int i = 0; i < 512; ++i) {
		if (!(tbl[i] & GCR3_VALID))
			continue;
		u64 *ptr = static_cast<u64 *>(__va(tbl[i] & PAGE_MASK));
		free_gcr3_tbl_level1(ptr);
		free_page(reinterpret_cast<unsigned long>(ptr));
	}
}

} // namespace

extern "C" {

// glx is the number of directory levels above the last table. With 0 the root holds the PASID
// entries itself, and only its own page is freed.
void free_gcr3_table(struct protection_domain *domain)
{
	if (!domain->gcr3_tbl)
		return;
	if (domain->glx == 2)
		free_gcr3_tbl_level2(domain->gcr3_tbl);
	else if (domain->glx == 1)
		free_gcr3_tbl_level1(domain->gcr3_tbl);
	else
		BUG_ON(domain->glx != 0);
	free_page(reinterpret_cast<unsigned long>(domain->gcr3_tbl));
	domain->gcr3_tbl = nullptr;
}

int amd_iommu_domain_enable_v2(struct iommu_domain *dom, int pasids)
{
	if (pasids <= 0 || pasids > (1 << 16))
		return -EINVAL;

	int levels = 0;
	// Counts the directory levels needed for the highest PASID: 512 PASIDs need none, as 511 fits
	// nine bits, while 513 need one, and so do 65536.
	for (int n = pasids - 1; n & ~0x1ff; n >>= 9)
		++levels;
	if (levels > amd_iommu_max_glx_val)
		return -EINVAL;

	struct protection_domain *domain = to_pdomain(dom);
	unsigned long flags;
	int ret = -EBUSY;
	spin_lock_irqsave(&domain->lock, flags);
	/* Devices attached already have entries without the table; a second table would leak the first. */
	if (domain->dev_cnt > 0 || (domain->flags & PD_IOMMUV2_MASK))
		goto out;
	ret = -ENOMEM;
	domain->gcr3_tbl = reinterpret_cast<u64 *>(get_zeroed_page(GFP_ATOMIC));
	if (!domain->gcr3_tbl)
		goto out;
	domain->glx = levels;
	domain->flags |= PD_IOMMUV2_MASK;
	domain->updated = true;
	// The checks above have made sure that no device is attached, so this rewrites no entry; it
	// leaves the domain with its updated flag cleared.
	update_domain(domain);
	ret = 0;
out:
	spin_unlock_irqrestore(&domain->lock, flags);
	return ret;
}
EXPORT_SYMBOL(amd_iommu_domain_enable_v2);

// Points a PASID at a process page table. The domain must have been switched to direct mapping and
// given a GCR3 table before, or the call fails with -EINVAL.
int amd_iommu_domain_set_gcr3(struct iommu_domain *dom, int pasid, unsigned long cr3)
{
	struct protection_domain *domain = to_pdomain(dom);
	unsigned long flags;
	int ret = -EINVAL;
	spin_lock_irqsave(&domain->lock, flags);
	/* A PASID's table replaces the host translation: only a direct-mapped domain has them. */
	if (domain->mode != PAGE_MODE_NONE || !domain->gcr3_tbl || !gcr3_has_pasid(domain, pasid))
		goto out;
	{
		u64 *pte = __get_gcr3_pte(domain->gcr3_tbl, domain->glx, pasid, true);
		ret = -ENOMEM;
		if (!pte)
			goto out;
		*pte = (cr3 & PAGE_MASK) | GCR3_VALID;
	}
	// The entry may have named another table until now, so whatever was cached for the PASID goes
	// before the caller relies on the new one.
	ret = __flush_pasid(domain, pasid, 0, true);
out:
	spin_unlock_irqrestore(&domain->lock, flags);
	return ret;
}
EXPORT_SYMBOL(amd_iommu_domain_set_gcr3);

int amd_iommu_domain_clear_gcr3(struct iommu_domain *dom, int pasid)
{
	struct protection_domain *domain = to_pdomain(dom);
	unsigned long flags;
	int ret = -EINVAL;
	spin_lock_irqsave(&domain->lock, flags);
	if (domain->mode != PAGE_MODE_NONE || !domain->gcr3_tbl || !gcr3_has_pasid(domain, pasid))
		goto out;
	{
		u64 *pte = __get_gcr3_pte(domain->gcr3_tbl, domain->glx, pasid, false);
		ret = 0;
		// No table on the way down means the PASID was not set, so there is nothing to clear or
		// flush and the call succeeds.
		if (!pte)
			goto out;
		*pte = 0;
	}
	ret = __flush_pasid(domain, pasid, 0, true);
out:
	spin_unlock_irqrestore(&domain->lock, flags);
	return ret;
}
EXPORT_SYMBOL(amd_iommu_domain_clear_gcr3);

// Drops the host page table of a domain so that its addresses pass through unchanged, the state
// the PASID functions require.
void amd_iommu_domain_direct_map(struct iommu_domain *dom)
{
	struct protection_domain *domain = to_pdomain(dom);
	unsigned long flags;
	spin_lock_irqsave(&domain->lock, flags);
	/* The entries lose the table root first, then the table goes. */
	const int mode = domain->mode;
	u64 *root = domain->pt_root;
	domain->mode = PAGE_MODE_NONE;
	domain->updated = true;
	update_domain(domain);
	/* The IOMMUs may walk the old tables until the flushes are done. */
	domain_flush_complete(domain);
	// Put back just for free_pagetable, which needs the old depth to walk the table and returns at
	// once for PAGE_MODE_NONE. It ends by setting the mode to none and the root to null again.
	domain->mode = mode;
	domain->pt_root = root;
	free_pagetable(domain);
	spin_unlock_irqrestore(&domain->lock, flags);
}
EXPORT_SYMBOL(amd_iommu_domain_direct_map);

int amd_iommu_flush_page(struct iommu_domain *dom, int pasid, u64 address)
{
	struct protection_domain *domain = to_pdomain(dom);
	unsigned long flags;
	spin_lock_irqsave(&domain->lock, flags);
	const int ret = __flush_pasid(domain, pasid, address, false);
	spin_unlock_irqrestore(&domain->lock, flags);
	return ret;
}
EXPORT_SYMBOL(amd_iommu_flush_page);

// The size flag makes this drop every translation of the PASID, unlike amd_iommu_flush_page, which
// names a single address.
int amd_iommu_flush_tlb(struct iommu_domain *dom, int pasid)
{
	struct protection_domain *domain = to_pdomain(dom);
	unsigned long flags;
	spin_lock_irqsave(&domain->lock, flags);
	const int ret = __flush_pasid(domain, pasid, 0, true);
	spin_unlock_irqrestore(&domain->lock, flags);
	return ret;
}
EXPORT_SYMBOL(amd_iommu_flush_tlb);

// Returns the device's current domain if it carries both the DMA-ops and the IOMMUv2 flag, and
// null otherwise. No reference is taken.
struct iommu_domain *amd_iommu_get_v2_domain(struct pci_dev *pdev)
{
	struct iommu_dev_data *dev_data = get_dev_data(&pdev->dev);
	if (!dev_data)
		return nullptr;
	struct protection_domain *domain = dev_data->domain;
	if (!domain || !(domain->flags & PD_DMA_OPS_MASK) || !(domain->flags & PD_IOMMUV2_MASK))
		return nullptr;
	return &domain->domain;
}
EXPORT_SYMBOL(amd_iommu_get_v2_domain);

// erratum is a bit number: 0 and 1 are the bits that pdev_iommuv2_enable tests. They are read
// while attaching to an IOMMUv2 domain, so a call made later has no effect until the next attach.
void amd_iommu_enable_device_erratum(struct pci_dev *pdev, u32 erratum)
{
	if (!amd_iommu_v2_supported())
		return;
	struct iommu_dev_data *dev_data = get_dev_data(&pdev->dev);
	if (dev_data)
		dev_data->errata |= 1u << erratum;
}
EXPORT_SYMBOL(amd_iommu_enable_device_erratum);
} // extern "C"
