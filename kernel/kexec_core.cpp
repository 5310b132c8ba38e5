/*
 * The kexec core: the image record and its segments, the pages an image is
 * built from, the list of page-copy instructions the machine's relocation
 * code follows at jump time, the reboot into a loaded image and the crash
 * region's size.
 *
 * Pages of an image are chosen so that every source page is either its own
 * destination or no destination at all: copying the pages in list order at
 * jump time then never overwrites a page that is still to be copied.
 */
#include <varno/kexec.h>
#include <varno/atomic.h>
#include <varno/capability.h>
#include <varno/cpu.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/mutex.h>
#include <varno/page-flags.h>
#include <varno/printk.h>
#include <varno/reboot.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <asm/page.h>

#undef pr_fmt
#define pr_fmt(fmt) "kexec_core: " fmt

extern "C" {
struct kimage *kexec_image;
struct kimage *kexec_crash_image;
DEFINE_MUTEX(kexec_mutex);
int kexec_load_disabled;
bool kexec_in_progress;

/*
 * 1 while the images are owned: by a loader (beside kexec_mutex) or by the
 * crash path alone. A crash may come in an NMI, a machine check or a hard
 * interrupt, where the sleeping mutex cannot even be tried.
 */
static atomic_t kexec_busy = ATOMIC_INIT(0);

/* A crash path holding it is about to stop this processor: waiting is short or for ever. */
static void kexec_busy_claim(void)
{
	while (atomic_cmpxchg(&kexec_busy, 0, 1) != 0)
		cpu_relax();
}

bool kexec_trylock(void)
{
	if (!mutex_trylock(&kexec_mutex))
		return false;
	kexec_busy_claim();
	return true;
}

void kexec_lock(void)
{
	mutex_lock(&kexec_mutex);
	kexec_busy_claim();
}

void kexec_unlock(void)
{
	smp_mb();
	atomic_set(&kexec_busy, 0);
	mutex_unlock(&kexec_mutex);
}

bool kexec_crash_trylock(void)
{
	return atomic_cmpxchg(&kexec_busy, 0, 1) == 0;
}

void kexec_crash_unlock(void)
{
	smp_mb();
	atomic_set(&kexec_busy, 0);
}

struct resource crashk_res = {
	.start = 0,
	.end = 0,
	.name = "Crash kernel",
	.flags = IORES_F_BUSY | IORES_F_SYSRAM | IORESOURCE_MEM,
	.desc = IORES_DESC_CRASH_KERNEL,
};
struct resource crashk_low_res = {
	.start = 0,
	.end = 0,
	.name = "Crash kernel",
	.flags = IORES_F_BUSY | IORES_F_SYSRAM | IORESOURCE_MEM,
	.desc = IORES_DESC_CRASH_KERNEL,
};
}

namespace {

constexpr kimage_entry_t PAGE_MASK_ENTRY = ~(kimage_entry_t)(PAGE_SIZE - 1);

inline unsigned long page_phys(struct page *page)
{
	return (unsigned long)page_to_pfn(page) << PAGE_SHIFT;
}

/* Pages of an image: reserved while the image holds them, their order kept in private. */
struct page *kimage_alloc_pages(gfp_t gfp_mask, unsigned int order)
{
	struct page *pages = alloc_pages(gfp_mask & ~__GFP_ZERO, order);
	if (!pages)
		return nullptr;
	set_page_private(pages, order);
	for (unsigned long i = 0; i < (1UL << order); i++)
		SetPageReserved(pages + i);
	return pages;
}

void kimage_free_pages(struct page *page)
{
	unsigned int order = (unsigned int)page_private(page);
	for (unsigned long i = 0; i < (1UL << order); i++)
		ClearPageReserved(page + i);
	set_page_private(page, 0);
	__free_pages(page, order);
}

void kimage_free_page_list(struct list_head *list)
{
	struct page *page, *next;
	list_for_each_entry_safe(page, next, list, lru) {
		list_del(&page->lru);
		kimage_free_pages(page);
	}
}

bool ranges_overlap(unsigned long a_start, unsigned long a_end, unsigned long b_start,
		    unsigned long b_end)
{
	/* Half-open ranges. */
	return a_end > b_start && a_start < b_end;
}

struct page *kimage_alloc_normal_control_pages(struct kimage *image, unsigned int order)
{
	struct list_head extra_pages;
	struct page *pages = nullptr;
	unsigned long count = 1UL << order;

	INIT_LIST_HEAD(&extra_pages);
	do {
		pages = kimage_alloc_pages(GFP_KERNEL | __GFP_NORETRY, order);
		if (!pages)
			break;
		unsigned long pfn = page_to_pfn(pages);
		unsigned long epfn = pfn + count;
		unsigned long addr = pfn << PAGE_SHIFT;
		unsigned long eaddr = epfn << PAGE_SHIFT;
		if (epfn >= (KEXEC_CONTROL_MEMORY_LIMIT >> PAGE_SHIFT) ||
		    kimage_is_destination_range(image, addr, eaddr)) {
			list_add(&pages->lru, &extra_pages);
			pages = nullptr;
		}
	} while (!pages);

	if (pages)
		list_add(&pages->lru, &image->control_pages);
	kimage_free_page_list(&extra_pages);
	return pages;
}

struct page *kimage_alloc_crash_control_pages(struct kimage *image, unsigned int order)
{
	unsigned long size = (1UL << order) << PAGE_SHIFT;
	unsigned long hole_start = (image->control_page + (size - 1)) & ~(size - 1);
	unsigned long hole_end = hole_start + size - 1;

	while (hole_end <= crashk_res.end && hole_end <= KEXEC_CONTROL_MEMORY_LIMIT) {
		bool moved = false;
		for (unsigned long i = 0; i < image->nr_segments; i++) {
			unsigned long mstart = image->segment[i].mem;
			unsigned long mend = mstart + image->segment[i].memsz - 1;
			if (hole_end >= mstart && hole_start <= mend) {
				hole_start = (mend + (size - 1)) & ~(size - 1);
				hole_end = hole_start + size - 1;
				moved = true;
				break;
			}
		}
		if (!moved) {
			image->control_page = hole_end;
			return pfn_to_page(hole_start >> PAGE_SHIFT);
		}
	}
	return nullptr;
}

int kimage_add_entry(struct kimage *image, kimage_entry_t entry)
{
	if (*image->entry != 0)
		image->entry++;

	if (image->entry == image->last_entry) {
		struct page *page = kimage_alloc_page(image, GFP_KERNEL, KIMAGE_NO_DEST);
		if (!page)
			return -ENOMEM;
		kimage_entry_t *ind_page = (kimage_entry_t *)page_address(page);
		*image->entry = page_phys(page) | IND_INDIRECTION;
		image->entry = ind_page;
		image->last_entry = ind_page + ((PAGE_SIZE / sizeof(kimage_entry_t)) - 1);
	}
	*image->entry = entry;
	image->entry++;
	*image->entry = 0;
	return 0;
}

int kimage_set_destination(struct kimage *image, unsigned long destination)
{
	return kimage_add_entry(image, (destination & PAGE_MASK_ENTRY) | IND_DESTINATION);
}

int kimage_add_page(struct kimage *image, unsigned long page)
{
	return kimage_add_entry(image, (page & PAGE_MASK_ENTRY) | IND_SOURCE);
}

} // namespace

/* Walks the list: every entry, following indirection pages. */
#define for_each_kimage_entry(image, ptr, entry)                                                        \
	for (ptr = &(image)->head; (entry = *ptr) && !(entry & IND_DONE);                               \
	     ptr = (entry & IND_INDIRECTION) ? (kimage_entry_t *)__va(entry & PAGE_MASK_ENTRY) : ptr + 1)

extern "C" {

struct kimage *do_kimage_alloc_init(void)
{
	struct kimage *image = (struct kimage *)kzalloc(sizeof(*image), GFP_KERNEL);
	if (!image)
		return nullptr;
	image->head = 0;
	image->entry = &image->head;
	image->last_entry = &image->head;
	image->control_page = ~0UL;
	image->type = KEXEC_TYPE_DEFAULT;
	INIT_LIST_HEAD(&image->control_pages);
	INIT_LIST_HEAD(&image->dest_pages);
	INIT_LIST_HEAD(&image->unusable_pages);
	return image;
}

int sanity_check_segment_list(struct kimage *image)
{
	unsigned long nr_segments = image->nr_segments;

	for (unsigned long i = 0; i < nr_segments; i++) {
		unsigned long mstart = image->segment[i].mem;
		unsigned long mend = mstart + image->segment[i].memsz;
		if (mstart > mend)
			return -EADDRNOTAVAIL;
		if ((mstart & ~PAGE_MASK) || (mend & ~PAGE_MASK))
			return -EADDRNOTAVAIL;
		if (mend >= KEXEC_DESTINATION_MEMORY_LIMIT)
			return -EADDRNOTAVAIL;
	}

	for (unsigned long i = 0; i < nr_segments; i++) {
		unsigned long mstart = image->segment[i].mem;
		unsigned long mend = mstart + image->segment[i].memsz;
		for (unsigned long j = 0; j < i; j++) {
			unsigned long pstart = image->segment[j].mem;
			unsigned long pend = pstart + image->segment[j].memsz;
			if (ranges_overlap(mstart, mend, pstart, pend))
				return -EINVAL;
		}
	}

	for (unsigned long i = 0; i < nr_segments; i++)
		if (image->segment[i].bufsz > image->segment[i].memsz)
			return -EINVAL;

	unsigned long total_pages = 0;
	for (unsigned long i = 0; i < nr_segments; i++) {
		unsigned long seg_pages = PAGE_ALIGN(image->segment[i].memsz) >> PAGE_SHIFT;
		if (seg_pages > totalram_pages / 2)
			return -EINVAL;
		total_pages += seg_pages;
	}
	if (total_pages > totalram_pages / 2)
		return -EINVAL;

	if (image->type == KEXEC_TYPE_CRASH) {
		for (unsigned long i = 0; i < nr_segments; i++) {
			unsigned long mstart = image->segment[i].mem;
			unsigned long mend = mstart + image->segment[i].memsz - 1;
			if (mstart < crashk_res.start || mend > crashk_res.end)
				return -EADDRNOTAVAIL;
		}
	}
	return 0;
}

bool kimage_is_destination_range(struct kimage *image, unsigned long start, unsigned long end)
{
	for (unsigned long i = 0; i < image->nr_segments; i++) {
		unsigned long mstart = image->segment[i].mem;
		unsigned long mend = mstart + image->segment[i].memsz;
		if (ranges_overlap(start, end, mstart, mend))
			return true;
	}
	return false;
}

struct page *kimage_alloc_control_pages(struct kimage *image, unsigned int order)
{
	if (image->type == KEXEC_TYPE_CRASH)
		return kimage_alloc_crash_control_pages(image, order);
	return kimage_alloc_normal_control_pages(image, order);
}

/* Looks up the source page that the list copies to destination, or null. */
static kimage_entry_t *kimage_dst_used(struct kimage *image, unsigned long page)
{
	kimage_entry_t *ptr, entry;
	unsigned long destination = 0;

	for_each_kimage_entry(image, ptr, entry) {
		if (entry & IND_DESTINATION) {
			destination = entry & PAGE_MASK_ENTRY;
		} else if (entry & IND_SOURCE) {
			if (page == destination)
				return ptr;
			destination += PAGE_SIZE;
		}
	}
	return nullptr;
}

struct page *kimage_alloc_page(struct kimage *image, gfp_t gfp_mask, unsigned long destination)
{
	struct page *page;

	/* A page parked earlier for exactly this destination. */
	list_for_each_entry(page, &image->dest_pages, lru) {
		if (page_phys(page) == destination) {
			list_del(&page->lru);
			return page;
		}
	}

	for (;;) {
		page = kimage_alloc_pages(gfp_mask, 0);
		if (!page)
			return nullptr;
		if (page_to_pfn(page) > (KEXEC_SOURCE_MEMORY_LIMIT >> PAGE_SHIFT)) {
			list_add(&page->lru, &image->unusable_pages);
			continue;
		}
		unsigned long addr = page_phys(page);

		if (addr == destination)
			break;
		if (!kimage_is_destination_range(image, addr, addr + PAGE_SIZE))
			break;

		/*
		 * Another segment's destination. When a source page is already
		 * queued for it, this page takes over that source's data and the
		 * old source page, which is no destination, is handed out instead.
		 */
		kimage_entry_t *old = kimage_dst_used(image, addr);
		if (old) {
			unsigned long old_addr = *old & PAGE_MASK_ENTRY;
			struct page *old_page = pfn_to_page(old_addr >> PAGE_SHIFT);
			memcpy(page_address(page), page_address(old_page), PAGE_SIZE);
			*old = addr | (*old & ~PAGE_MASK_ENTRY);
			page = old_page;
			break;
		}
		list_add(&page->lru, &image->dest_pages);
	}
	return page;
}

void kimage_terminate(struct kimage *image)
{
	if (*image->entry != 0)
		image->entry++;
	*image->entry = IND_DONE;
}

void kimage_free(struct kimage *image)
{
	kimage_entry_t *ptr, entry;
	kimage_entry_t ind = 0;

	if (!image)
		return;

	kimage_free_page_list(&image->dest_pages);
	kimage_free_page_list(&image->unusable_pages);

	for_each_kimage_entry(image, ptr, entry) {
		if (entry & IND_INDIRECTION) {
			/* The walk has left the previous indirection page. */
			if (ind & IND_INDIRECTION)
				kimage_free_pages(pfn_to_page((ind & PAGE_MASK_ENTRY) >> PAGE_SHIFT));
			ind = entry;
		} else if (entry & IND_SOURCE) {
			kimage_free_pages(pfn_to_page((entry & PAGE_MASK_ENTRY) >> PAGE_SHIFT));
		}
	}
	if (ind & IND_INDIRECTION)
		kimage_free_pages(pfn_to_page((ind & PAGE_MASK_ENTRY) >> PAGE_SHIFT));

	machine_kexec_cleanup(image);
	kimage_free_page_list(&image->control_pages);
	if (image->file_mode)
		kimage_file_post_load_cleanup(image);
	kfree(image);
}

} // extern "C"

namespace {

/*
 * Copies the next uchunk bytes of a segment's source to ptr: from the
 * kernel buffer of a file load, else from user memory. 0 or -EFAULT.
 */
int kimage_copy_chunk(struct kimage *image, unsigned char *ptr, const unsigned char __user **buf,
		      const unsigned char **kbuf, size_t uchunk)
{
	if (image->file_mode) {
		memcpy(ptr, *kbuf, uchunk);
		*kbuf += uchunk;
		return 0;
	}
	if (copy_from_user(ptr, *buf, uchunk))
		return -EFAULT;
	*buf += uchunk;
	return 0;
}

int kimage_load_normal_segment(struct kimage *image, struct kexec_segment_k *segment)
{
	unsigned long maddr = segment->mem;
	size_t ubytes = segment->bufsz;
	size_t mbytes = segment->memsz;
	const unsigned char __user *buf = (const unsigned char __user *)segment->buf;
	const unsigned char *kbuf = (const unsigned char *)segment->kbuf;

	int result = kimage_set_destination(image, maddr);
	if (result < 0)
		return result;

	while (mbytes) {
		struct page *page = kimage_alloc_page(image, GFP_HIGHUSER, maddr);
		if (!page)
			return -ENOMEM;
		result = kimage_add_page(image, page_phys(page));
		if (result < 0) {
			/* Not on the list yet: the image's free would never see it. */
			kimage_free_pages(page);
			return result;
		}

		unsigned char *ptr = (unsigned char *)page_address(page);
		memset(ptr, 0, PAGE_SIZE);
		ptr += maddr & ~PAGE_MASK;
		size_t mchunk = min_t(size_t, mbytes, PAGE_SIZE - (maddr & ~PAGE_MASK));
		size_t uchunk = min(ubytes, mchunk);

		if (uchunk && kimage_copy_chunk(image, ptr, &buf, &kbuf, uchunk))
			return -EFAULT;
		ubytes -= uchunk;
		maddr += mchunk;
		mbytes -= mchunk;
	}
	return 0;
}

int kimage_load_crash_segment(struct kimage *image, struct kexec_segment_k *segment)
{
	unsigned long maddr = segment->mem;
	size_t ubytes = segment->bufsz;
	size_t mbytes = segment->memsz;
	const unsigned char __user *buf = (const unsigned char __user *)segment->buf;
	const unsigned char *kbuf = (const unsigned char *)segment->kbuf;

	while (mbytes) {
		unsigned char *ptr = (unsigned char *)__va(maddr);
		size_t mchunk = min_t(size_t, mbytes, PAGE_SIZE - (maddr & ~PAGE_MASK));
		size_t uchunk = min(ubytes, mchunk);

		if (mchunk > uchunk)
			memset(ptr + uchunk, 0, mchunk - uchunk);
		if (uchunk && kimage_copy_chunk(image, ptr, &buf, &kbuf, uchunk))
			return -EFAULT;
		ubytes -= uchunk;
		maddr += mchunk;
		mbytes -= mchunk;
	}
	return 0;
}

} // namespace

extern "C" {

int kimage_load_segment(struct kimage *image, struct kexec_segment_k *segment)
{
	if (image->type == KEXEC_TYPE_CRASH)
		return kimage_load_crash_segment(image, segment);
	return kimage_load_normal_segment(image, segment);
}

int kexec_crash_loaded(void)
{
	return READ_ONCE(kexec_crash_image) != nullptr;
}

void kexec_install_image(struct kimage **slot, struct kimage *image)
{
	struct kimage *old = __atomic_exchange_n(slot, image, __ATOMIC_SEQ_CST);
	kimage_free(old);
}

int kernel_kexec(void)
{
	if (!kexec_trylock())
		return -EBUSY;
	if (!kexec_image) {
		kexec_unlock();
		return -EINVAL;
	}

	kexec_in_progress = true;
	kernel_restart_prepare(nullptr);
	migrate_to_reboot_cpu();
	/* The shutdown below stops the other processors itself. */
	cpu_hotplug_enable();
	pr_emerg("Starting new kernel\n");
	machine_shutdown();
	machine_kexec(kexec_image);
	/* Only a context-preserving jump comes back, and none is ever loaded. */
	kexec_unlock();
	return 0;
}

size_t crash_get_memory_size(void)
{
	size_t size = 0;
	kexec_lock();
	if (crashk_res.end != crashk_res.start)
		size = (size_t)resource_size(&crashk_res);
	kexec_unlock();
	return size;
}

void crash_free_reserved_phys_range(unsigned long begin, unsigned long end)
{
	for (unsigned long addr = begin; addr < end; addr += PAGE_SIZE) {
		struct page *page = pfn_to_page(addr >> PAGE_SHIFT);
		ClearPageReserved(page);
		init_page_count(page);
		__free_page(page);
		adjust_managed_page_count(page, 1);
	}
}

int crash_shrink_memory(unsigned long new_size)
{
	int ret = 0;

	kexec_lock();
	if (kexec_crash_image) {
		ret = -ENOENT;
		goto unlock;
	}
	{
		unsigned long start = crashk_res.start;
		unsigned long end = crashk_res.end;
		unsigned long old_size = (end == 0) ? 0 : end - start + 1;
		if (new_size >= old_size) {
			ret = (new_size == old_size) ? 0 : -EINVAL;
			goto unlock;
		}

		struct resource *ram_res = (struct resource *)kzalloc(sizeof(*ram_res), GFP_KERNEL);
		if (!ram_res) {
			ret = -ENOMEM;
			goto unlock;
		}

		start = PAGE_ALIGN(start);
		end = PAGE_ALIGN(start + new_size);
		/*
		 * A new size inside the reservation's last page frees nothing: the
		 * page stays whole, and the reservation as it is (an end moved to
		 * the page's end would grow it, the freed range would be empty).
		 */
		if (end > crashk_res.end) {
			kfree(ram_res);
			goto unlock;
		}
		crash_free_reserved_phys_range(end, crashk_res.end);

		if (start == end && crashk_res.parent)
			release_resource(&crashk_res);

		ram_res->start = end;
		ram_res->end = crashk_res.end;
		ram_res->flags = IORES_F_BUSY | IORES_F_SYSRAM | IORESOURCE_MEM;
		ram_res->name = "System RAM";

		crashk_res.end = end - 1;
		insert_resource(&iomem_resource, ram_res);
	}
unlock:
	kexec_unlock();
	return ret;
}

} // extern "C"
