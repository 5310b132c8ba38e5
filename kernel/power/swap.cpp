/*
 * The hibernation image in a swap area: the writer takes swap pages one by
 * one, stores the image stream in them (plain pages, or LZO records of up
 * to 32 pages with a CRC32 over the uncompressed data), links them through
 * chains of map pages and finally stamps the swap header with "S1SUSPEND";
 * the checker finds and consumes that signature at boot and the reader
 * loads the stream back into the snapshot machinery.
 */
#include "power.h"
#include <varno/atomic.h>
#include <varno/bio.h>
#include <varno/blkdev.h>
#include <varno/crc32.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/genhd.h>
#include <varno/init.h>
#include <varno/kthread.h>
#include <varno/cpumask.h>
#include <varno/kdev_t.h>
#include <varno/lzo.h>
#include <varno/mm.h>
#include <varno/printk.h>
#include <varno/rbtree.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/swap.h>
#include <varno/vmalloc.h>
#include <varno/vmstat.h>
#include <varno/wait.h>

// Stores a hibernation image through a chain of map pages that list the swap blocks of its stream,
// and loads it back. swsusp_write() feeds the snapshot stream through save_image() or
// save_image_lzo() into swap_write_page(), and the header is marked only once the data and map
// pages are written. At boot swsusp_check() must succeed before swsusp_read(), since it leaves the
// open device and the header buffer that the reader uses. Allocated swap pages are tracked in one
// tree of extents, from which a failed write or swsusp_unmark() gives them back.
#define HIBERNATE_SIG "S1SUSPEND"

/* Block numbers of the data blocks, then the next map page. */
#define MAP_PAGE_ENTRIES (PAGE_SIZE / sizeof(sector_t) - 1)

namespace {

// With 4096-byte pages and 8-byte sector numbers, a map page lists 511 data blocks and one link. A
// zero entry ends the data and a zero next_swap ends the chain, so a map page must be cleared
// before it is filled.
struct swap_map_page {
	sector_t entries[MAP_PAGE_ENTRIES];
	sector_t next_swap;
};
static_assert(sizeof(struct swap_map_page) == PAGE_SIZE, "a map page is one page");

// The reader keeps the whole chain in memory, one node for each map page, and frees nodes as it
// uses them up.
struct swap_map_page_list {
	struct swap_map_page *map;
	struct swap_map_page_list *next;
};

// Used by writer and reader alike: cur is the map page being filled or read, and k the next entry
// in it. The writer owns cur and frees it in release_swap_writer(). For the reader, cur points
// into the first node of maps and is freed with that node.
struct swap_map_handle {
	struct swap_map_page *cur;
	struct swap_map_page_list *maps;
	sector_t cur_swap;
	sector_t first_sector;
	unsigned int k;
	// Floor of free memory; at or below it the writer waits for its queued writes, which gives
	// their page copies back.
	unsigned long reqd_free_pages;
	u32 crc32;
};

// The fields lie at the end of the page so that sig covers its last 10 bytes, where the swap
// signature is. With 4096-byte pages crc32 is at 4060, image at 4064, flags at 4072, orig_sig at
// 4076 and sig at 4086. This is an on-disk layout: moving a field makes stored images unreadable.
struct swsusp_header {
	char reserved[PAGE_SIZE - 20 - sizeof(sector_t) - sizeof(int) - sizeof(u32)];
	u32 crc32;
	sector_t image;
	unsigned int flags;
	char orig_sig[10];
	char sig[10];
} __attribute__((packed));
static_assert(sizeof(struct swsusp_header) == PAGE_SIZE, "the swap header is one page");
static_assert(__builtin_offsetof(struct swsusp_header, crc32) == 4060, "swap header layout");

constinit struct swsusp_header *swsusp_header;
constinit struct block_device *hib_resume_bdev;
// 0xFFFF means that no swap area has been chosen yet, in which case swsusp_free_image_swap() does
// nothing.
constinit unsigned int root_swap = 0xFFFF;

/* Every swap page the image holds, as extents of offsets. */
struct swsusp_extent {
	struct rb_node node;
	unsigned long start;
	unsigned long end;
};

constinit struct rb_root swsusp_extents = RB_ROOT;

unsigned long free_pages_now(void)
{
	return global_page_state(NR_FREE_PAGES);
}

// Grows an extent when the offset touches its edge, otherwise adds a node. With 5 to 7 stored, 8
// turns it into 5 to 8, while 10 starts an extent of its own. Extents that come to touch each
// other are not merged, which costs only a node. An offset already covered gives -EINVAL.
int swsusp_extents_insert(unsigned long swap_offset)
{
	struct rb_node **new_node = &swsusp_extents.rb_node;
	struct rb_node *parent = nullptr;

	while (*new_node) {
		struct swsusp_extent *ext = rb_entry(*new_node, struct swsusp_extent, node);

		parent = *new_node;
		if (swap_offset < ext->start) {
			if (swap_offset == ext->start - 1) {
				ext->start--;
				return 0;
			}
			new_node = &((*new_node)->rb_left);
		} else if (swap_offset > ext->end) {
			if (swap_offset == ext->end + 1) {
				ext->end++;
				return 0;
			}
			new_node = &((*new_node)->rb_right);
		} else {
			return -EINVAL;
		}
	}
	struct swsusp_extent *ext = (struct swsusp_extent *)kzalloc(sizeof(*ext), GFP_KERNEL);
	if (!ext)
		return -ENOMEM;
	ext->start = swap_offset;
	ext->end = swap_offset;
	rb_link_node(&ext->node, parent, new_node);
	rb_insert_color(&ext->node, &swsusp_extents);
	return 0;
}

} // namespace

// Returns 0 on failure, which write_page() turns into -ENOSPC. A page that could not be recorded
// goes back at once, because free_all_swap_pages() finds pages only through the tree.
sector_t alloc_swapdev_block(int swap)
{
	const swp_entry_t entry = get_swap_page_of_type(swap);
	const unsigned long offset = swp_offset(entry);

	if (offset) {
		if (swsusp_extents_insert(offset))
			swap_free(entry);
		else
			return swapdev_block(swap, offset);
	}
	return 0;
}

// Takes the root until the tree is empty, so a repeated call finds nothing to do. Both ends of an
// extent are included: 5 to 8 frees four pages.
void free_all_swap_pages(int swap)
{
	struct rb_node *node;

	while ((node = swsusp_extents.rb_node)) {
		struct swsusp_extent *ext = rb_entry(node, struct swsusp_extent, node);

		rb_erase(node, &swsusp_extents);
		for (unsigned long offset = ext->start; offset <= ext->end; offset++)
			swap_free(swp_entry((unsigned long)swap, offset));
		kfree(ext);
	}
}

void swsusp_free_image_swap(void)
{
	if (root_swap != 0xFFFF)
		free_all_swap_pages((int)root_swap);
}

int swsusp_swap_in_use(void)
{
	return swsusp_extents.rb_node != nullptr;
}

/* ---- block I/O ---- */

namespace {

// I/O in flight for one submitter: count drops to 0 when all of it has completed, and error keeps
// the first failure. The batches here live on the stack of the save and load functions, which must
// therefore call hib_wait_io() before they return.
struct hib_bio_batch {
	atomic_t count;
	wait_queue_head_t wait;
	int error;
};

void hib_init_batch(struct hib_bio_batch *hb)
{
	atomic_set(&hb->count, 0);
	init_waitqueue_head(&hb->wait);
	hb->error = 0;
}

void hib_end_io(struct bio *bio)
{
	struct hib_bio_batch *hb = (struct hib_bio_batch *)bio->bi_private;
	struct page *page = bio->bi_io_vec[0].bv_page;

	if (bio->bi_error) {
		pr_alert("Read-error on swap-device (%u:%u:%Lu)\n", MAJOR(bio->bi_bdev->bd_dev),
			 MINOR(bio->bi_bdev->bd_dev), (unsigned long long)bio->bi_iter.bi_sector);
	}
	// A batched write carries the private copy made by write_page(), and its reference ends here.
	// A read fills a page that still belongs to the caller.
	if (bio_op(bio) == REQ_OP_WRITE)
		put_page(page);
	if (bio->bi_error && !hb->error)
		hb->error = bio->bi_error;
	// The error is stored before the count drops, since a waiter may read it as soon as it sees 0.
	if (atomic_dec_and_test(&hb->count))
		wake_up(&hb->wait);
	bio_put(bio);
}

// With a batch this returns once the I/O is queued, and a device error shows up later in
// hib_wait_io(). Without one it waits and returns the result itself. A batched write also hands
// over the page at addr, which hib_end_io() releases, so the caller must not pass a page it wants
// to keep.
int hib_submit_io(unsigned int op, unsigned int op_flags, sector_t page_off, void *addr, struct hib_bio_batch *hb)
{
	struct page *page = virt_to_page(addr);
	struct bio *bio = bio_alloc(GFP_NOIO | __GFP_HIGH, 1);
	int error = 0;

	// Block numbers count pages while a bio counts 512-byte sectors: with 4096-byte pages, block
	// 10 starts at sector 80.
	bio->bi_iter.bi_sector = page_off * (PAGE_SIZE >> 9);
	bio->bi_bdev = hib_resume_bdev;
	bio_set_op_attrs(bio, op, op_flags);
	if (bio_add_page(bio, page, PAGE_SIZE, 0) < (int)PAGE_SIZE) {
		pr_err("PM: Adding page to bio failed at %llu\n", (unsigned long long)bio->bi_iter.bi_sector);
		bio_put(bio);
		return -EFAULT;
	}
	if (hb) {
		bio->bi_end_io = hib_end_io;
		bio->bi_private = hb;
		// Counted before submission, because the completion may run and decrement before
		// submit_bio() returns.
		atomic_inc(&hb->count);
		submit_bio(bio);
	} else {
		error = submit_bio_wait(bio);
		bio_put(bio);
	}
	return error;
}

// May be called again on the same batch, as the writer does when memory runs low. The error is
// never cleared, so later waits report it too.
int hib_wait_io(struct hib_bio_batch *hb)
{
	wait_event(hb->wait, atomic_read(&hb->count) == 0);
	return hb->error;
}

/* ---- the writer ---- */

int mark_swapfiles(sector_t start, unsigned int flags, u32 crc)
{
	/* Unread, the buffer holds an older header: written back, it would replace the area's own. */
	const int error = hib_submit_io(REQ_OP_READ, 0, swsusp_resume_block, swsusp_header, nullptr);
	if (error)
		return error;
	// Either swap signature is accepted. The one found is kept in orig_sig, from which
	// swsusp_check() or swsusp_unmark() turns the area back into ordinary swap.
	if (!memcmp("SWAP-SPACE", swsusp_header->sig, 10) || !memcmp("SWAPSPACE2", swsusp_header->sig, 10)) {
		memcpy(swsusp_header->orig_sig, swsusp_header->sig, 10);
		memcpy(swsusp_header->sig, HIBERNATE_SIG, 10);
		swsusp_header->image = start;
		swsusp_header->flags = flags;
		if (flags & SF_CRC32_MODE)
			swsusp_header->crc32 = crc;
		// This write is what makes the image visible to the next boot, so it must come after all
		// the data and the last map page.
		return hib_submit_io(REQ_OP_WRITE, REQ_SYNC, swsusp_resume_block, swsusp_header, nullptr);
	}
	pr_err("PM: Swap header not found!\n");
	return -ENODEV;
}

// On success the device stays open for writing until swsusp_close().
int swsusp_swap_check(void)
{
	const int res = swap_type_of(swsusp_resume_device, swsusp_resume_block, &hib_resume_bdev);

	if (res < 0)
		return res;
	root_swap = (unsigned int)res;
	int error = blkdev_get(hib_resume_bdev, FMODE_WRITE, nullptr);
	if (error)
		return error;
	error = set_blocksize(hib_resume_bdev, PAGE_SIZE);
	if (error < 0)
		blkdev_put(hib_resume_bdev, FMODE_WRITE);
	/* The device actually used, whatever number named it. */
	swsusp_resume_device = hib_resume_bdev->bd_dev;
	return error;
}

int write_page(void *buf, sector_t offset, struct hib_bio_batch *hb)
{
	if (!offset)
		return -ENOSPC;
	if (hb) {
		// The caller reuses buf as soon as this returns, so a queued write needs its own copy. If
		// no page is free, waiting for the batch releases earlier copies and the allocation is
		// tried once more. If that fails too, the write is done synchronously straight from buf.
		void *src = (void *)__get_free_page(GFP_NOIO | __GFP_NOWARN | __GFP_NORETRY);
		if (!src) {
			const int ret = hib_wait_io(hb);
			if (ret)
				return ret;
			src = (void *)__get_free_page(GFP_NOIO | __GFP_NOWARN | __GFP_NORETRY);
		}
		if (src) {
			memcpy(src, buf, PAGE_SIZE);
			return hib_submit_io(REQ_OP_WRITE, REQ_SYNC, offset, src, hb);
		}
		WARN_ON_ONCE(1);
		hb = nullptr;
	}
	return hib_submit_io(REQ_OP_WRITE, REQ_SYNC, offset, buf, hb);
}

void release_swap_writer(struct swap_map_handle *handle)
{
	if (handle->cur)
		free_page((unsigned long)handle->cur);
	handle->cur = nullptr;
}

int get_swap_writer(struct swap_map_handle *handle)
{
	int ret = swsusp_swap_check();

	if (ret) {
		if (ret != -ENOSPC)
			pr_err("PM: Cannot find swap device, try swapon -a.\n");
		pr_err("PM: Cannot get swap writer\n");
		return ret;
	}
	handle->cur = (struct swap_map_page *)get_zeroed_page(GFP_KERNEL);
	if (!handle->cur) {
		ret = -ENOMEM;
		goto err_close;
	}
	// The block of the first map page is reserved before any data, because its number becomes the
	// image start that the header records.
	handle->cur_swap = alloc_swapdev_block((int)root_swap);
	if (!handle->cur_swap) {
		ret = -ENOSPC;
		goto err_rel;
	}
	handle->k = 0;
	handle->reqd_free_pages = free_pages_now() / 2;
	handle->first_sector = handle->cur_swap;
	return 0;
err_rel:
	release_swap_writer(handle);
err_close:
	swsusp_close(FMODE_WRITE);
	pr_err("PM: Cannot get swap writer\n");
	return ret;
}

int swap_write_page(struct swap_map_handle *handle, void *buf, struct hib_bio_batch *hb)
{
	if (!handle->cur)
		return -EINVAL;
	sector_t offset = alloc_swapdev_block((int)root_swap);
	int error = write_page(buf, offset, hb);
	if (error)
		return error;
	// The block is listed only after write_page() accepted the page, so a failed submission leaves
	// no entry behind.
	handle->cur->entries[handle->k++] = offset;
	// After 511 entries the map page is full. Its successor's block is reserved now because the
	// link must be in the page before it is written. Clearing the page right afterwards does no
	// harm, since write_page() has either copied it or waited for the write.
	if (handle->k >= MAP_PAGE_ENTRIES) {
		offset = alloc_swapdev_block((int)root_swap);
		if (!offset)
			return -ENOSPC;
		handle->cur->next_swap = offset;
		error = write_page(handle->cur, handle->cur_swap, hb);
		if (error)
			return error;
		memset(handle->cur, 0, PAGE_SIZE);
		handle->cur_swap = offset;
		handle->k = 0;
		// Each queued write holds a page copy, so memory shrinks as the batch grows. With 80000
		// pages free at the start the floor is 40000; once it is reached the batch is drained and
		// a new floor is set from what is free then. The test runs once for each full map page.
		if (hb && free_pages_now() <= handle->reqd_free_pages) {
			error = hib_wait_io(hb);
			if (error)
				return error;
			handle->reqd_free_pages = free_pages_now() / 2;
		}
	}
	return 0;
}

// Writes the last map page, which may be partly filled or even empty. Its zero entries are what
// tells the reader that the data has ended.
int flush_swap_writer(struct swap_map_handle *handle)
{
	if (handle->cur && handle->cur_swap)
		return write_page(handle->cur, handle->cur_swap, nullptr);
	return -EINVAL;
}

// Flushes and marks only if the writing succeeded; after any error the swap pages are given back.
// The map page is freed and the device closed either way.
int swap_writer_finish(struct swap_map_handle *handle, unsigned int flags, int error)
{
	if (!error) {
		error = flush_swap_writer(handle);
		if (!error) {
			pr_info("PM: S");
			error = mark_swapfiles(handle->first_sector, flags, handle->crc32);
			pr_cont("|\n");
		}
	}
	if (error)
		free_all_swap_pages((int)root_swap);
	release_swap_writer(handle);
	swsusp_close(FMODE_WRITE);
	return error;
}

/* Runs of up to 32 pages, each stored as an 8-byte length and the compressed bytes. */
#define LZO_HEADER sizeof(size_t)
#define LZO_UNC_PAGES 32
#define LZO_UNC_SIZE (LZO_UNC_PAGES * PAGE_SIZE)
// Incompressible data grows, so the buffer allows for the worst case plus the length field. It is
// rounded up to whole pages because records are copied page by page.
#define LZO_CMP_PAGES DIV_ROUND_UP(lzo1x_worst_compress(LZO_UNC_SIZE) + LZO_HEADER, PAGE_SIZE)
#define LZO_CMP_SIZE (LZO_CMP_PAGES * PAGE_SIZE)
// With 4096-byte pages the read-ahead ring is held between 4 MiB and 32 MiB.
#define LZO_MIN_RD_PAGES 1024
#define LZO_MAX_RD_PAGES 8192

// Only the uncompressed mode asks, as its size is known in advance; a compressed image that runs
// out of swap fails in write_page() instead. An image of 10000 pages needs at least 11025 free
// ones.
bool enough_swap(unsigned int nr_pages)
{
	const unsigned int free_swap = count_swap_pages((int)root_swap, 1);

	pr_debug("PM: Free swap pages: %u\n", free_swap);
	return free_swap > nr_pages + 1024;
}

int save_image(struct swap_map_handle *handle, struct snapshot_handle *snapshot, unsigned int nr_to_write)
{
	struct hib_bio_batch hb;
	int ret = 0, err2;
	unsigned int nr_pages = 0;
	// Progress is printed about every tenth of the image, for 25000 pages every 2500. Below 10
	// pages the step would be 0, and the remainder taken with it would divide by zero, so it is
	// raised to 1.
	unsigned int m = nr_to_write / 10;

	hib_init_batch(&hb);
	pr_info("PM: Saving image data pages (%u pages)...\n", nr_to_write);
	if (!m)
		m = 1;
	const ktime_t start = ktime_get();
	for (;;) {
		ret = snapshot_read_next(snapshot);
		if (ret <= 0)
			break;
		ret = swap_write_page(handle, data_of(*snapshot), &hb);
		if (ret)
			break;
		if (!(nr_pages % m))
			pr_info("PM: Image saving progress: %3d%%\n", nr_pages / m * 10);
		nr_pages++;
	}
	// Needed after an error as well, because queued writes still point at hb on this stack. Their
	// error counts only if nothing failed earlier.
	err2 = hib_wait_io(&hb);
	const ktime_t stop = ktime_get();
	if (!ret)
		ret = err2;
	if (!ret)
		pr_info("PM: Image saving done.\n");
	swsusp_show_speed(start, stop, nr_to_write, "Wrote");
	return ret;
}

/* ---- compression and checksum workers ---- */

/* Compression threads: one less than the processors online, 1 to 3. */
#define LZO_THREADS 3
/* Pages one record may take on disk. */
#define LZO_CMP_RECORD_PAGES DIV_ROUND_UP(LZO_HEADER + lzo1x_worst_compress(LZO_UNC_SIZE), PAGE_SIZE)

// One processor gives 0, which is raised to 1; two give 1; eight give 7, which is cut to 3.
unsigned int lzo_threads(void)
{
	unsigned int nr = num_online_cpus() - 1;

	if (nr < 1)
		nr = 1;
	return nr > LZO_THREADS ? LZO_THREADS : nr;
}

/* One worker's run: up to 32 stream pages and their compressed record. */
struct cmp_data {
	struct task_struct *thr;
	// The submitter sets ready and the thread clears it. Despite its name, stop means that a run
	// is finished: the thread sets it and the waiter clears it before the next run.
	atomic_t ready;
	atomic_t stop;
	int ret;
	wait_queue_head_t go;
	wait_queue_head_t done;
	size_t unc_len;
	size_t cmp_len;
	unsigned char unc[LZO_UNC_SIZE];
	// Begins with the length field; the compressed bytes follow at LZO_HEADER.
	unsigned char cmp[LZO_CMP_SIZE];
	unsigned char wrk[LZO1X_1_MEM_COMPRESS];
};

/* The same for decompression, without the work memory. */
struct dec_data {
	struct task_struct *thr;
	atomic_t ready;
	atomic_t stop;
	int ret;
	wait_queue_head_t go;
	wait_queue_head_t done;
	size_t unc_len;
	size_t cmp_len;
	unsigned char unc[LZO_UNC_SIZE];
	unsigned char cmp[LZO_CMP_SIZE];
};

/* The checksum thread folds the workers' uncompressed runs in worker order. */
struct crc_data {
	struct task_struct *thr;
	atomic_t ready;
	atomic_t stop;
	// Runs to fold in the current pass, which can be fewer than there are workers when the stream
	// ends.
	unsigned int run_threads;
	wait_queue_head_t go;
	wait_queue_head_t done;
	u32 *crc32;
	// Pointers rather than values, since the lengths change with each pass.
	size_t *unc_len[LZO_THREADS];
	unsigned char *unc[LZO_THREADS];
};

/*
 * A pipeline thread: waits until it is handed a buffer (ready) or told to
 * stop, does its work and reports it done (stop, done). Stopped, it leaves
 * failed() to mark the record and reports once more, so that a waiter sees it.
 */
template <typename D, typename Work, typename Failed>
int pipeline_thread(D *d, Work work, Failed failed)
{
	for (;;) {
		wait_event(d->go, atomic_read(&d->ready) || kthread_should_stop());
		// Tested before ready, so a buffer handed over along with a stop request is not processed
		// and the record is marked failed.
		if (kthread_should_stop()) {
			d->thr = nullptr;
			failed();
			atomic_set(&d->stop, 1);
			wake_up(&d->done);
			break;
		}
		// Cleared before the work starts; the submitter sets it again only after it has seen stop,
		// so no hand-over is lost.
		atomic_set(&d->ready, 0);
		work();
		atomic_set(&d->stop, 1);
		wake_up(&d->done);
	}
	return 0;
}

int crc32_threadfn(void *data)
{
	struct crc_data *d = (struct crc_data *)data;

	return pipeline_thread(
		d,
		[d] {
			// Continues from the sum of the previous pass. A CRC depends on byte order, so the
			// runs are taken by index, which is stream order, and not as workers finish.
			for (unsigned int i = 0; i < d->run_threads; i++)
				*d->crc32 = crc32_le(*d->crc32, d->unc[i], *d->unc_len[i]);
		},
		[] {});
}

int lzo_compress_threadfn(void *data)
{
	struct cmp_data *d = (struct cmp_data *)data;

	return pipeline_thread(
		d,
		[d] {
			unsigned long len = 0;
			d->ret = lzo1x_1_compress(d->unc, d->unc_len, d->cmp + LZO_HEADER, &len, d->wrk);
			d->cmp_len = len;
		},
		[d] { d->ret = -1; });
}

int lzo_decompress_threadfn(void *data)
{
	struct dec_data *d = (struct dec_data *)data;

	return pipeline_thread(
		d,
		[d] {
			// Goes in as the room available in unc and comes out as the number of bytes produced,
			// so a damaged record cannot write beyond the buffer.
			unsigned long len = LZO_UNC_SIZE;
			d->ret = lzo1x_decompress_safe(d->cmp + LZO_HEADER, d->cmp_len, d->unc, &len, nullptr);
			d->unc_len = len;
		},
		[d] { d->ret = -1; });
}

/* Starts the checksum thread over the workers' buffers (cmp or dec records). */
template <typename W>
int start_crc(struct crc_data *crc, W *data, unsigned int nr_threads, u32 *sum)
{
	init_waitqueue_head(&crc->go);
	init_waitqueue_head(&crc->done);
	sum[0] = 0;
	crc->crc32 = sum;
	for (unsigned int thr = 0; thr < nr_threads; thr++) {
		crc->unc[thr] = data[thr].unc;
		crc->unc_len[thr] = &data[thr].unc_len;
	}
	crc->thr = kthread_run(crc32_threadfn, crc, "image_crc32");
	// kthread_run() reports failure as an error pointer. The cleanup code tests only for null, so
	// the pointer is replaced here.
	if (IS_ERR(crc->thr)) {
		crc->thr = nullptr;
		return -ENOMEM;
	}
	return 0;
}

/*
 * Starts the workers ("image_<verb>/N") and the checksum thread behind them:
 * 0, or -ENOMEM with the threads that did start left for the caller to stop.
 */
template <typename W>
int start_pipeline(W *data, unsigned int nr_threads, int (*fn)(void *), const char *verb, const char *noun,
		   struct crc_data *crc, u32 *sum)
{
	for (unsigned int thr = 0; thr < nr_threads; thr++) {
		init_waitqueue_head(&data[thr].go);
		init_waitqueue_head(&data[thr].done);
		data[thr].thr = kthread_run(fn, &data[thr], "image_%s/%u", verb, thr);
		if (IS_ERR(data[thr].thr)) {
			data[thr].thr = nullptr;
			pr_err("PM: Cannot start %s threads\n", noun);
			return -ENOMEM;
		}
	}
	if (start_crc(crc, data, nr_threads, sum)) {
		pr_err("PM: Cannot start CRC32 thread\n");
		return -ENOMEM;
	}
	return 0;
}

// Steps through the thr pointers inside an array of larger records, stride bytes apart, so that
// one function serves both cmp_data and dec_data. A null entry is a worker that was not started or
// has already left.
void stop_threads(struct task_struct *const *thr, unsigned int stride, unsigned int nr)
{
	for (unsigned int i = 0; i < nr; i++) {
		struct task_struct *const t = *(struct task_struct *const *)((const char *)thr + (size_t)i * stride);
		if (t)
			kthread_stop(t);
	}
}

/*
 * Compressed: the stream in runs of 32 pages, one per worker and pass,
 * compressed in parallel and stored as records; the checksum thread folds
 * the runs of a pass while they are compressed.
 */
int save_image_lzo(struct swap_map_handle *handle, struct snapshot_handle *snapshot, unsigned int nr_to_write)
{
	struct hib_bio_batch hb;
	int ret = 0;
	unsigned int nr_pages = 0;
	unsigned int m = nr_to_write / 10;
	const unsigned int nr_threads = lzo_threads();
	struct cmp_data *data = nullptr;
	struct crc_data *crc = nullptr;
	ktime_t start, stop;

	hib_init_batch(&hb);
	void *page = (void *)__get_free_page(GFP_NOIO | __GFP_HIGH);
	if (!page) {
		pr_err("PM: Failed to allocate LZO page\n");
		ret = -ENOMEM;
		goto out_clean;
	}
	// Zeroed memory lets out_clean tell workers that never started by their null thr.
	data = (struct cmp_data *)vzalloc(sizeof(*data) * nr_threads);
	if (!data) {
		pr_err("PM: Failed to allocate LZO data\n");
		ret = -ENOMEM;
		goto out_clean;
	}
	crc = (struct crc_data *)kzalloc(sizeof(*crc), GFP_KERNEL);
	if (!crc) {
		pr_err("PM: Failed to allocate crc\n");
		ret = -ENOMEM;
		goto out_clean;
	}
	ret = start_pipeline(data, nr_threads, lzo_compress_threadfn, "compress", "compression", crc, &handle->crc32);
	if (ret)
		goto out_clean;
	handle->reqd_free_pages = free_pages_now() / 2;
	pr_info("PM: Using %u thread(s) for compression.\nPM: Compressing and saving image data (%u pages)...\n",
		nr_threads, nr_to_write);
	if (!m)
		m = 1;

	start = ktime_get();
	for (;;) {
		unsigned int thr;

		// Each worker starts as soon as its run is filled, so it compresses while the next run is
		// being read. With three workers, a stream of 70 pages gives runs of 32, 32 and 6.
		for (thr = 0; thr < nr_threads; thr++) {
			size_t off;

			for (off = 0; off < LZO_UNC_SIZE; off += PAGE_SIZE) {
				ret = snapshot_read_next(snapshot);
				if (ret < 0)
					goto out_finish;
				if (!ret)
					break;
				memcpy(data[thr].unc + off, data_of(*snapshot), PAGE_SIZE);
				if (!(nr_pages % m))
					pr_info("PM: Image saving progress: %3d%%\n", nr_pages / m * 10);
				nr_pages++;
			}
			// Nothing was left for this worker. If that happens to the first one, thr stays 0 and
			// the whole loop ends.
			if (!off)
				break;
			data[thr].unc_len = off;
			atomic_set(&data[thr].ready, 1);
			wake_up(&data[thr].go);
		}
		if (!thr)
			break;

		// The checksum thread and the workers only read unc, so they can run side by side. The
		// wait at the end of the pass keeps the next pass from refilling the buffers while they
		// are still being folded.
		crc->run_threads = thr;
		atomic_set(&crc->ready, 1);
		wake_up(&crc->go);

		// Workers are waited for by index and not as they finish, because the records must reach
		// the swap area in stream order.
		for (unsigned int run = 0; run < thr; run++) {
			wait_event(data[run].done, atomic_read(&data[run].stop));
			atomic_set(&data[run].stop, 0);
			ret = data[run].ret;
			if (ret < 0) {
				pr_err("PM: LZO compression failed\n");
				goto out_finish;
			}
			if (!data[run].cmp_len ||
			    data[run].cmp_len > lzo1x_worst_compress(data[run].unc_len)) {
				pr_err("PM: Invalid LZO compressed length\n");
				ret = -1;
				goto out_finish;
			}
			*(u64 *)data[run].cmp = data[run].cmp_len;
			/* Whole blocks through the bounce page; the tail of the last is undefined. */
			for (size_t off = 0; off < LZO_HEADER + data[run].cmp_len; off += PAGE_SIZE) {
				// The reader takes the record's size from its length field, so the page count must
				// follow from it: 5000 compressed bytes and the 8-byte length fill two pages.
				memcpy(page, data[run].cmp + off, PAGE_SIZE);
				ret = swap_write_page(handle, page, &hb);
				if (ret)
					goto out_finish;
			}
		}
		wait_event(crc->done, atomic_read(&crc->stop));
		atomic_set(&crc->stop, 0);
	}

out_finish:
	{
		const int err2 = hib_wait_io(&hb);
		stop = ktime_get();
		if (!ret)
			ret = err2;
	}
	if (!ret)
		pr_info("PM: Image saving done.\n");
	swsusp_show_speed(start, stop, nr_to_write, "Wrote");
out_clean:
	// The checksum thread is stopped first because it reads the workers' buffers. kthread_stop()
	// returns only once the thread has ended, so the memory can be freed after it.
	if (crc) {
		if (crc->thr)
			kthread_stop(crc->thr);
		kfree(crc);
	}
	if (data) {
		stop_threads(&data[0].thr, sizeof(*data), nr_threads);
		vfree(data);
	}
	if (page)
		free_page((unsigned long)page);
	return ret;
}

} // namespace

int swsusp_write(unsigned int flags)
{
	struct swap_map_handle handle = {};
	struct snapshot_handle snapshot = {};
	struct swsusp_info *header;
	const unsigned long pages = snapshot_get_image_size();
	int error = get_swap_writer(&handle);

	if (error)
		return error;
	if (flags & SF_NOCOMPRESS_MODE) {
		if (!enough_swap((unsigned int)pages)) {
			pr_err("PM: Not enough free swap\n");
			error = -ENOSPC;
			goto out_finish;
		}
	}
	error = snapshot_read_next(&snapshot);
	// The stream must open with a full page of image information; a shorter result is a failure
	// even if it is not negative.
	if (error < (int)PAGE_SIZE) {
		if (error >= 0)
			error = -EFAULT;
		goto out_finish;
	}
	header = (struct swsusp_info *)data_of(snapshot);
	// Written plain in both modes, because swsusp_read() takes the page count from it before
	// either loader runs. The count passed on is one less for the same reason.
	error = swap_write_page(&handle, header, nullptr);
	if (!error) {
		error = (flags & SF_NOCOMPRESS_MODE) ? save_image(&handle, &snapshot, (unsigned int)pages - 1)
						     : save_image_lzo(&handle, &snapshot, (unsigned int)pages - 1);
	}
out_finish:
	return swap_writer_finish(&handle, flags, error);
}

/* ---- the reader ---- */

namespace {

/* Blocks of the resume device, 0 when its size is not known. */
sector_t hib_device_blocks(void)
{
	return (sector_t)(READ_ONCE(hib_resume_bdev->bd_inode->i_size) >> PAGE_SHIFT);
}

/*
 * Whether a block number read from the device lies on it. One of unknown
 * size takes any block whose sector number does not wrap (a wrapped one
 * would name a block near the start instead).
 */
bool hib_block_on_device(sector_t block)
{
	const sector_t blocks = hib_device_blocks();

	// On a device of 1000 blocks, 999 is the last one accepted. With 4096-byte pages the shift is
	// 3, matching the factor of 8 in hib_submit_io().
	return blocks ? block < blocks : block <= (~(sector_t)0 >> (PAGE_SHIFT - 9));
}

// Copes with a list that is only partly built or partly used up, including a last node that has no
// map page yet.
void release_swap_reader(struct swap_map_handle *handle)
{
	while (handle->maps) {
		struct swap_map_page_list *tmp = handle->maps;

		if (tmp->map)
			free_page((unsigned long)tmp->map);
		handle->maps = tmp->next;
		kfree(tmp);
	}
	handle->cur = nullptr;
}

int get_swap_reader(struct swap_map_handle *handle, unsigned int *flags_p)
{
	struct swap_map_page_list *tmp, *last = nullptr;
	sector_t offset;
	int error;

	*flags_p = swsusp_header->flags;
	if (!swsusp_header->image)
		return -EINVAL;
	handle->cur = nullptr;
	handle->maps = nullptr;
	offset = swsusp_header->image;
	/* A chain that leaves the device, or is longer than it has blocks, loops or is not a map chain. */
	const sector_t max_maps = hib_device_blocks();
	sector_t nr_maps = 0;
	while (offset) {
		if (!hib_block_on_device(offset) || (max_maps && ++nr_maps > max_maps)) {
			release_swap_reader(handle);
			return -EFAULT;
		}
		tmp = (struct swap_map_page_list *)kzalloc(sizeof(*tmp), GFP_KERNEL);
		if (!tmp) {
			release_swap_reader(handle);
			return -ENOMEM;
		}
		// The node joins the list before its page is allocated, so that release_swap_reader()
		// finds it if a later step fails.
		if (!handle->maps)
			handle->maps = tmp;
		if (last)
			last->next = tmp;
		last = tmp;
		tmp->map = (struct swap_map_page *)__get_free_page(GFP_NOIO | __GFP_HIGH);
		if (!tmp->map) {
			release_swap_reader(handle);
			return -ENOMEM;
		}
		// Map pages are read synchronously, since the link to the next one is needed at once.
		error = hib_submit_io(REQ_OP_READ, 0, offset, tmp->map, nullptr);
		if (error) {
			release_swap_reader(handle);
			return error;
		}
		offset = tmp->map->next_swap;
	}
	handle->k = 0;
	handle->cur = handle->maps->map;
	return 0;
}

// Hands out the blocks in the order they were written and moves on only when the read was
// accepted. A zero entry gives -EFAULT, which is also the ordinary end of the data;
// load_image_lzo() tells the cases apart by looking at the entry again. Once the last map page is
// used up cur is null and the result is -EINVAL.
int swap_read_page(struct swap_map_handle *handle, void *buf, struct hib_bio_batch *hb)
{
	if (!handle->cur)
		return -EINVAL;
	const sector_t offset = handle->cur->entries[handle->k];
	if (!offset || !hib_block_on_device(offset))
		return -EFAULT;
	const int error = hib_submit_io(REQ_OP_READ, 0, offset, buf, hb);
	if (error)
		return error;
	// The map page can go while the read just queued is still in flight, because that read fills
	// buf and no longer needs the entry.
	if (++handle->k >= MAP_PAGE_ENTRIES) {
		handle->k = 0;
		free_page((unsigned long)handle->maps->map);
		struct swap_map_page_list *tmp = handle->maps;
		handle->maps = handle->maps->next;
		kfree(tmp);
		if (!handle->maps)
			release_swap_reader(handle);
		else
			handle->cur = handle->maps->map;
	}
	return error;
}

int load_image(struct swap_map_handle *handle, struct snapshot_handle *snapshot, unsigned int nr_to_read)
{
	struct hib_bio_batch hb;
	int ret = 0, err2;
	unsigned int nr_pages = 0;
	unsigned int m = nr_to_read / 10;

	hib_init_batch(&hb);
	pr_info("PM: Loading image data pages (%u pages)...\n", nr_to_read);
	if (!m)
		m = 1;
	const ktime_t start = ktime_get();
	for (;;) {
		ret = snapshot_write_next(snapshot);
		if (ret <= 0)
			break;
		ret = swap_read_page(handle, data_of(*snapshot), &hb);
		if (ret)
			break;
		// The snapshot code asks for this when the page's contents must be there before its next
		// call.
		if (snapshot->sync_read)
			ret = hib_wait_io(&hb);
		if (ret)
			break;
		if (!(nr_pages % m))
			pr_info("PM: Image loading progress: %3d%%\n", nr_pages / m * 10);
		nr_pages++;
	}
	err2 = hib_wait_io(&hb);
	const ktime_t stop = ktime_get();
	if (!ret)
		ret = err2;
	if (!ret) {
		pr_info("PM: Image loading done.\n");
		snapshot_write_finalize(snapshot);
		// Running out of stream without an error is not enough: the snapshot code must also
		// confirm that the image is complete.
		if (!snapshot_image_loaded(snapshot))
			ret = -ENODATA;
	}
	swsusp_show_speed(start, stop, nr_to_read, "Read");
	return ret;
}

/*
 * Compressed: the records are read ahead into a ring of pages while the
 * workers decompress the previous ones; each pass feeds every worker one
 * whole record, copies their pages into the stream in order and lets the
 * checksum thread fold them.
 */
int load_image_lzo(struct swap_map_handle *handle, struct snapshot_handle *snapshot, unsigned int nr_to_read)
{
	struct hib_bio_batch hb;
	// eof is 0 while blocks may remain, 1 when none are left but reads are in flight, and 2 when
	// all the data is in the ring.
	int ret = 0, eof = 0;
	unsigned int nr_pages = 0;
	unsigned int m = nr_to_read / 10;
	const unsigned int nr_threads = lzo_threads();
	struct dec_data *data = nullptr;
	struct crc_data *crc = nullptr;
	unsigned char **page = nullptr;
	// Every ring page is in one of three groups: want pages are free, asked pages have reads
	// queued, and have pages hold data. The three add up to ring_size. ring is the next slot to
	// read into and pg the next one to consume.
	unsigned int ring_size = 0, ring = 0, pg = 0, want, have = 0, asked = 0;
	unsigned long read_pages;
	ktime_t start, stop;

	hib_init_batch(&hb);
	page = (unsigned char **)vzalloc(sizeof(*page) * LZO_MAX_RD_PAGES);
	if (!page) {
		pr_err("PM: Failed to allocate LZO page\n");
		ret = -ENOMEM;
		goto out_clean;
	}
	data = (struct dec_data *)vzalloc(sizeof(*data) * nr_threads);
	if (!data) {
		pr_err("PM: Failed to allocate LZO data\n");
		ret = -ENOMEM;
		goto out_clean;
	}
	crc = (struct crc_data *)kzalloc(sizeof(*crc), GFP_KERNEL);
	if (!crc) {
		pr_err("PM: Failed to allocate crc\n");
		ret = -ENOMEM;
		goto out_clean;
	}
	ret = start_pipeline(data, nr_threads, lzo_decompress_threadfn, "decompress", "decompression", crc, &handle->crc32);
	if (ret)
		goto out_clean;

	/* Read-ahead: half of what the image leaves free, 1024 to 8192 pages; one worst-case record at least. */
	{
		const unsigned long free = free_pages_now();
		// With 50000 pages free and 40000 to read this gives 5000. With 41000 free the result of
		// 500 is raised to the minimum.
		read_pages = free > nr_to_read ? (free - nr_to_read) / 2 : 0;
		if (read_pages < LZO_MIN_RD_PAGES)
			read_pages = LZO_MIN_RD_PAGES;
		if (read_pages > LZO_MAX_RD_PAGES)
			read_pages = LZO_MAX_RD_PAGES;
	}
	for (unsigned long i = 0; i < read_pages; i++) {
		// The first pages, enough for one worst-case record, are required and may draw on
		// reserves. The others are optional, and the first failure among them just fixes the ring
		// size. In a smaller ring a large record could never be complete.
		page[i] = (unsigned char *)__get_free_page(i < LZO_CMP_RECORD_PAGES ? GFP_NOIO | __GFP_HIGH
										   : GFP_NOIO | __GFP_NOWARN | __GFP_NORETRY);
		if (!page[i]) {
			if (i < LZO_CMP_RECORD_PAGES) {
				ring_size = (unsigned int)i;
				pr_err("PM: Failed to allocate LZO pages\n");
				ret = -ENOMEM;
				goto out_clean;
			}
			break;
		}
		ring_size = (unsigned int)i + 1;
	}
	want = ring_size;

	pr_info("PM: Using %u thread(s) for decompression.\nPM: Loading and decompressing image data (%u pages)...\n",
		nr_threads, nr_to_read);
	if (!m)
		m = 1;

	start = ktime_get();
	// Fetches the first destination page in advance; the copy loop below asks for the next one
	// after each page it fills.
	ret = snapshot_write_next(snapshot);
	if (ret <= 0)
		goto out_finish;

	for (;;) {
		unsigned int thr;
		int read_err = 0;

		/* Issue reads into the free pages of the ring until the data ends. */
		while (!eof && want) {
			ret = swap_read_page(handle, page[ring], &hb);
			if (ret) {
				/* A failed read of a listed block is an error; no block left is the end. */
				if (handle->cur && handle->cur->entries[handle->k])
					goto out_finish;
				/* With no read in flight every page of the data is in the ring already. */
				eof = asked ? 1 : 2;
				read_err = ret;
				ret = 0;
				break;
			}
			if (++ring >= ring_size)
				ring = 0;
			want--;
			asked++;
		}

		if (!have) {
			if (!asked) {
				/* The data ended before the image was complete. */
				ret = read_err ? read_err : -ENODATA;
				if (ret == -EFAULT || ret == -EINVAL)
					ret = -ENODATA;
				goto out_finish;
			}
			ret = hib_wait_io(&hb);
			if (ret)
				goto out_finish;
			have += asked;
			asked = 0;
			if (eof)
				eof = 2;
		}

		/* A whole record for each worker, while there are pages read. */
		for (thr = 0; have && thr < nr_threads; thr++) {
			// pg is at the start of a record here, because records begin on a page boundary and
			// are consumed in whole pages.
			data[thr].cmp_len = (size_t)*(u64 *)page[pg];
			if (!data[thr].cmp_len || data[thr].cmp_len > lzo1x_worst_compress(LZO_UNC_SIZE)) {
				pr_err("PM: Invalid LZO compressed length\n");
				ret = -1;
				goto out_finish;
			}
			const unsigned int need = (unsigned int)DIV_ROUND_UP(LZO_HEADER + data[thr].cmp_len, PAGE_SIZE);
			if (need > have) {
				if (eof > 1) {
					/* All the data is in and the record is cut. */
					ret = -1;
					goto out_finish;
				}
				// The record is not all in yet. The workers already started carry on, and this one
				// is tried again in the next pass.
				break;
			}
			for (unsigned int off = 0; off < need * PAGE_SIZE; off += PAGE_SIZE) {
				memcpy(data[thr].cmp + off, page[pg], PAGE_SIZE);
				// Once copied into cmp, the slot is free for a new read.
				have--;
				want++;
				if (++pg >= ring_size)
					pg = 0;
			}
			atomic_set(&data[thr].ready, 1);
			wake_up(&data[thr].go);
		}

		/* Not one worst-case record in the ring: wait for the reads in flight. */
		if (have < LZO_CMP_RECORD_PAGES && asked) {
			ret = hib_wait_io(&hb);
			if (ret)
				goto out_finish;
			have += asked;
			asked = 0;
			if (eof)
				eof = 2;
		}

		for (unsigned int run = 0; run < thr; run++) {
			wait_event(data[run].done, atomic_read(&data[run].stop));
			atomic_set(&data[run].stop, 0);
			ret = data[run].ret;
			if (ret < 0) {
				pr_err("PM: LZO decompression failed\n");
				goto out_finish;
			}
			// Runs were built from whole pages, so any other length means a bad record, and the
			// page-wise copy below would go past its end.
			if (!data[run].unc_len || data[run].unc_len > LZO_UNC_SIZE ||
			    data[run].unc_len & (PAGE_SIZE - 1)) {
				pr_err("PM: Invalid LZO uncompressed length\n");
				ret = -1;
				goto out_finish;
			}
			for (size_t off = 0; off < data[run].unc_len; off += PAGE_SIZE) {
				memcpy(data_of(*snapshot), data[run].unc + off, PAGE_SIZE);
				if (!(nr_pages % m))
					pr_info("PM: Image loading progress: %3d%%\n", nr_pages / m * 10);
				nr_pages++;
				ret = snapshot_write_next(snapshot);
				if (ret <= 0) {
					/* The image is complete (or failed): fold what came so far. */
					crc->run_threads = run + 1;
					atomic_set(&crc->ready, 1);
					wake_up(&crc->go);
					wait_event(crc->done, atomic_read(&crc->stop));
					atomic_set(&crc->stop, 0);
					goto out_finish;
				}
			}
		}
		if (thr) {
			// Folding starts when all lengths of the pass are known and is waited for before the
			// next pass overwrites the unc buffers.
			crc->run_threads = thr;
			atomic_set(&crc->ready, 1);
			wake_up(&crc->go);
			wait_event(crc->done, atomic_read(&crc->stop));
			atomic_set(&crc->stop, 0);
		}
	}

out_finish:
	hib_wait_io(&hb);
	stop = ktime_get();
	if (!ret) {
		pr_info("PM: Image loading done.\n");
		snapshot_write_finalize(snapshot);
		// The header buffer still holds the flags and checksum that swsusp_check() read. They are
		// compared only when the writer recorded a checksum.
		if (!snapshot_image_loaded(snapshot)) {
			ret = -ENODATA;
		} else if ((swsusp_header->flags & SF_CRC32_MODE) && handle->crc32 != swsusp_header->crc32) {
			pr_err("PM: Invalid image CRC32!\n");
			ret = -ENODATA;
		}
	}
	swsusp_show_speed(start, stop, nr_to_read, "Read");
out_clean:
	if (page) {
		// ring_size counts the pages really obtained, so a ring that was cut short is freed
		// correctly.
		for (unsigned int i = 0; i < ring_size; i++)
			free_page((unsigned long)page[i]);
		vfree(page);
	}
	if (crc) {
		if (crc->thr)
			kthread_stop(crc->thr);
		kfree(crc);
	}
	if (data) {
		stop_threads(&data[0].thr, sizeof(*data), nr_threads);
		vfree(data);
	}
	return ret;
}

} // namespace

int swsusp_read(unsigned int *flags_p)
{
	struct swap_map_handle handle = {};
	struct snapshot_handle snapshot = {};
	struct swsusp_info *header;
	// The first call provides the page that receives the image information, before the size of the
	// image is known.
	int error = snapshot_write_next(&snapshot);

	if (error < (int)PAGE_SIZE)
		return error < 0 ? error : -EFAULT;
	header = (struct swsusp_info *)data_of(snapshot);
	error = get_swap_reader(&handle, flags_p);
	if (error)
		goto end;
	error = swap_read_page(&handle, header, nullptr);
	if (!error) {
		error = (*flags_p & SF_NOCOMPRESS_MODE) ? load_image(&handle, &snapshot, (unsigned int)header->pages - 1)
							: load_image_lzo(&handle, &snapshot, (unsigned int)header->pages - 1);
	}
	release_swap_reader(&handle);
end:
	if (!error)
		pr_debug("PM: Image successfully loaded\n");
	else
		pr_debug("PM: Error %d resuming\n", error);
	return error;
}

// On success the device stays open and swsusp_header holds the header, both for swsusp_read(). On
// failure the device pointer is null again.
int swsusp_check(void)
{
	int error;

	hib_resume_bdev = blkdev_get_by_dev(swsusp_resume_device, FMODE_READ, nullptr);
	if (!IS_ERR(hib_resume_bdev)) {
		set_blocksize(hib_resume_bdev, PAGE_SIZE);
		memset(swsusp_header, 0, PAGE_SIZE);
		error = hib_submit_io(REQ_OP_READ, 0, swsusp_resume_block, swsusp_header, nullptr);
		if (error)
			goto put;
		if (!memcmp(HIBERNATE_SIG, swsusp_header->sig, 10)) {
			memcpy(swsusp_header->sig, swsusp_header->orig_sig, 10);
			/* Consumed at once: the same image is never tried twice. */
			error = hib_submit_io(REQ_OP_WRITE, REQ_SYNC, swsusp_resume_block, swsusp_header, nullptr);
		} else {
			error = -EINVAL;
		}
put:
		if (error)
			blkdev_put(hib_resume_bdev, FMODE_READ);
		else
			pr_debug("PM: Image signature found, resuming\n");
	} else {
		error = (int)PTR_ERR(hib_resume_bdev);
	}
	if (error) {
		hib_resume_bdev = nullptr;
		pr_debug("PM: Image not found (code %d)\n", error);
	}
	return error;
}

// Without an open device this only logs. The pointer is cleared, so a second call does nothing
// more.
void swsusp_close(fmode_t mode)
{
	if (IS_ERR_OR_NULL(hib_resume_bdev)) {
		pr_debug("PM: Image device not initialised\n");
		return;
	}
	blkdev_put(hib_resume_bdev, mode);
	hib_resume_bdev = nullptr;
}

// Puts the swap signature back so that the next boot does not resume from this image, and gives up
// its swap pages even when the header could not be restored. The device is closed only if this
// call opened it.
int swsusp_unmark(void)
{
	/* The writer released the device: on the wake-up from the "suspend" mode it is opened again. */
	const bool opened = !hib_resume_bdev;
	if (opened) {
		hib_resume_bdev = blkdev_get_by_dev(swsusp_resume_device, FMODE_WRITE, nullptr);
		if (IS_ERR(hib_resume_bdev)) {
			const int error = (int)PTR_ERR(hib_resume_bdev);

			hib_resume_bdev = nullptr;
			free_all_swap_pages((int)root_swap);
			return error;
		}
	}
	/* Unread, the buffer is not the header on the device: nothing is written back. */
	int error = hib_submit_io(REQ_OP_READ, 0, swsusp_resume_block, swsusp_header, nullptr);

	if (!error) {
		if (!memcmp(HIBERNATE_SIG, swsusp_header->sig, 10)) {
			memcpy(swsusp_header->sig, swsusp_header->orig_sig, 10);
			error = hib_submit_io(REQ_OP_WRITE, REQ_SYNC, swsusp_resume_block, swsusp_header, nullptr);
		} else {
			pr_err("PM: Cannot find swsusp signature!\n");
			error = -ENODEV;
		}
	}
	free_all_swap_pages((int)root_swap);
	if (opened)
		swsusp_close(FMODE_WRITE);
	return error;
}

namespace {

int __init swsusp_header_init(void)
{
	// Allocated once at boot. The code that uses the buffer does not test it for null, so a
	// failure here stops the system.
	swsusp_header = (struct swsusp_header *)__get_free_page(GFP_KERNEL);
	if (!swsusp_header)
		panic("Could not allocate memory for swsusp_header\n");
	return 0;
}
core_initcall(swsusp_header_init);

} // namespace
