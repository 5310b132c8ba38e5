/*
 * Deferred I/O for frame buffers in ordinary memory: user mappings of
 * /dev/fb are write-notified, the first write to a page records it (once,
 * in page order) and schedules a flush; the flush write-protects the
 * recorded pages again and hands their list to the driver, which pushes
 * them to the device. The device is updated at most once per delay, with
 * only the pages written.
 *
 * Lock order: fbdefio->lock, then a page's lock. The driver's callbacks run
 * under fbdefio->lock and must neither take it nor touch the mapping.
 */
#include <varno/fb.h>
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/jiffies.h>
#include <varno/mm.h>
#include <varno/mm_space.h>
#include <varno/mutex.h>
#include <varno/page-flags.h>
#include <varno/pagemap.h>
#include <varno/printk.h>
#include <varno/rmap.h>
#include <varno/vmalloc.h>
#include <varno/workqueue.h>

namespace {

/* The page behind an offset of the frame-buffer memory. */
struct page *fb_deferred_io_page(struct fb_info *info, unsigned long offs)
{
	void *addr = info->screen_base + offs;
	if (is_vmalloc_addr(addr))
		return vmalloc_to_page(addr);
	return pfn_to_page((info->fix.smem_start + offs) >> PAGE_SHIFT);
}

struct fb_info *info_of(struct vm_area_struct *vma)
{
	return static_cast<struct fb_info *>(vma->vm_private_data);
}

int fb_deferred_io_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	struct fb_info *info = info_of(vma);
	unsigned long offset = vmf->pgoff << PAGE_SHIFT;

	if (offset >= info->fix.smem_len)
		return VM_FAULT_SIGBUS;

	struct page *page = fb_deferred_io_page(info, offset);
	if (!page)
		return VM_FAULT_SIGBUS;

	/*
	 * The write notice and the flush find the page's mappings through the
	 * file's address space: without a file the page cannot be tracked.
	 */
	if (!vma->vm_file) {
		pr_err("no mapping available\n");
		return VM_FAULT_SIGBUS;
	}

	get_page(page);
	page->mapping = vma->vm_file->f_mapping;
	page->index = vmf->pgoff;
	vmf->page = page;
	return 0;
}

int fb_deferred_io_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	struct page *page = vmf->page;
	struct fb_info *info = info_of(vma);
	struct fb_deferred_io *fbdefio = info->fbdefio;

	file_update_time(vma->vm_file);

	mutex_lock(&fbdefio->lock);
	if (fbdefio->first_io && list_empty(&fbdefio->pagelist))
		fbdefio->first_io(info);

	/* Locked until the mapping is writable, so a flush cannot miss this write. */
	lock_page(page);

	/* Kept in page order; a page another mapping wrote already is listed once. */
	struct list_head *pos = &fbdefio->pagelist;
	bool listed = false;
	struct page *cur;
	list_for_each_entry(cur, &fbdefio->pagelist, lru) {
		if (cur == page) {
			listed = true;
			break;
		}
		if (cur->index > page->index)
			break;
		pos = &cur->lru;
	}
	if (!listed)
		list_add(&page->lru, pos);
	mutex_unlock(&fbdefio->lock);

	/* An already scheduled flush keeps its time. */
	schedule_delayed_work(&info->deferred_work, fbdefio->delay);
	return VM_FAULT_LOCKED;
}

int fb_deferred_io_set_page_dirty(struct page *page)
{
	if (!PageDirty(page))
		SetPageDirty(page);
	return 0;
}

void fb_deferred_io_work(struct work_struct *work)
{
	struct fb_info *info = container_of(to_delayed_work(work), struct fb_info, deferred_work);
	struct fb_deferred_io *fbdefio = info->fbdefio;
	struct page *cur;

	MutexGuard guard(fbdefio->lock);
	/* The next write to each page faults again and is recorded for the next flush. */
	list_for_each_entry(cur, &fbdefio->pagelist, lru) {
		lock_page(cur);
		page_mkclean(cur);
		unlock_page(cur);
	}

	fbdefio->deferred_io(info, &fbdefio->pagelist);

	struct list_head *node, *next;
	list_for_each_safe(node, next, &fbdefio->pagelist)
		list_del_init(node);
}

constinit const struct vm_operations_struct fb_deferred_io_vm_ops = {
	.fault = fb_deferred_io_fault,
	.page_mkwrite = fb_deferred_io_mkwrite,
};

constinit const struct address_space_operations fb_deferred_io_aops = {
	.set_page_dirty = fb_deferred_io_set_page_dirty,
};

/* The driver's operations table is its own and writable: the mmap slot is switched here. */
struct fb_ops *writable_ops(struct fb_info *info)
{
	return const_cast<struct fb_ops *>(info->fbops);
}

} // namespace

int fb_deferred_io_mmap(struct fb_info *info, struct vm_area_struct *vma)
{
	vma->vm_ops = &fb_deferred_io_vm_ops;
	vma->vm_flags |= VM_DONTEXPAND | VM_DONTDUMP;
	if (!(info->flags & FB_INFO_VIRTUAL))
		vma->vm_flags |= VM_IO;
	vma->vm_private_data = info;
	return 0;
}
EXPORT_SYMBOL(fb_deferred_io_mmap);

int fb_deferred_io_fsync(struct file *file, loff_t start, loff_t end, int datasync)
{
	struct fb_info *info = static_cast<struct fb_info *>(file->private_data);
	struct inode *inode = file_inode(file);

	int err = filemap_write_and_wait_range(inode->i_mapping, start, end);
	if (err)
		return err;

	/* Frame buffers without deferred I/O have nothing to flush. */
	if (!info || !info->fbdefio)
		return 0;

	inode_lock(inode);
	/* Whatever is pending goes now; the flush itself is not awaited. */
	cancel_delayed_work_sync(&info->deferred_work);
	schedule_delayed_work(&info->deferred_work, 0);
	inode_unlock(inode);
	return 0;
}
EXPORT_SYMBOL(fb_deferred_io_fsync);

void fb_deferred_io_init(struct fb_info *info)
{
	struct fb_deferred_io *fbdefio = info->fbdefio;

	if (WARN_ON(!fbdefio))
		return;
	mutex_init(&fbdefio->lock);
	writable_ops(info)->fb_mmap = fb_deferred_io_mmap;
	INIT_DELAYED_WORK(&info->deferred_work, fb_deferred_io_work);
	INIT_LIST_HEAD(&fbdefio->pagelist);
	if (!fbdefio->delay)
		fbdefio->delay = HZ;
}
EXPORT_SYMBOL(fb_deferred_io_init);

void fb_deferred_io_open(struct fb_info *info, struct inode *inode, struct file *file)
{
	file->f_mapping->a_ops = &fb_deferred_io_aops;
}
EXPORT_SYMBOL(fb_deferred_io_open);

/*
 * A file of the frame buffer is closed. The pages it wrote carry its
 * address space, which goes with the file's inode; a flush still queued
 * would write-protect them through it after it is gone. The pending flush
 * runs now instead, so the writes reach the driver and nothing is left to
 * follow the old address space (the next fault of a page names a live one).
 */
void fb_deferred_io_release(struct fb_info *info)
{
	if (WARN_ON(!info->fbdefio))
		return;
	flush_delayed_work(&info->deferred_work);
}
EXPORT_SYMBOL(fb_deferred_io_release);

void fb_deferred_io_cleanup(struct fb_info *info)
{
	struct fb_deferred_io *fbdefio = info->fbdefio;

	if (WARN_ON(!fbdefio))
		return;
	cancel_delayed_work_sync(&info->deferred_work);

	/* Pending writes are dropped; the pages leave the driver's list before it goes. */
	struct list_head *node, *next;
	mutex_lock(&fbdefio->lock);
	list_for_each_safe(node, next, &fbdefio->pagelist)
		list_del_init(node);
	mutex_unlock(&fbdefio->lock);

	for (unsigned long i = 0; i < info->fix.smem_len; i += PAGE_SIZE) {
		struct page *page = fb_deferred_io_page(info, i);
		page->mapping = nullptr;
	}

	writable_ops(info)->fb_mmap = nullptr;
}
EXPORT_SYMBOL(fb_deferred_io_cleanup);
