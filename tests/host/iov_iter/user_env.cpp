/*
 * Kernel-side environment of the iterator tests: "user memory" is host
 * memory below the user limit, with a range the test marks as faulting;
 * pinning hands out the pages of host addresses, up to a test-set limit.
 * Pipe buffers count their releases; pages come from the host heap.
 */
#include <varno/uaccess.h>
#include <varno/sched.h>
#include <varno/mm.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <varno/pipe_fs_i.h>
#include <varno/printk.h>
#include <varno/sprintf.h>
#include <asm/checksum_64.h>

extern "C" void *aligned_alloc(size_t alignment, size_t size);
extern "C" void free(void *p);

extern "C" {
unsigned long iov_test_fault_start, iov_test_fault_end;
mm_segment_t iov_test_fs = USER_DS;
int iov_test_gup_max = 1 << 30; /* pages pinned at most per call */
int iov_test_gup_error;         /* when set, pinning fails with it */
int iov_test_page_refs;
int iov_test_warnings;
/* Copies made with page faults disabled, and the migration pinning depth. */
int iov_test_copies_faults_off;
int iov_test_migrate_disabled;

static struct task_struct iov_test_task;
DEFINE_PER_CPU(struct task_struct *, current_task) = &iov_test_task;

void migrate_disable(void) { iov_test_migrate_disabled++; }
void migrate_enable(void) { iov_test_migrate_disabled--; }

static bool faults(const void *p)
{
	unsigned long a = (unsigned long)p;
	return a >= iov_test_fault_start && a < iov_test_fault_end;
}

mm_segment_t get_fs(void) { return iov_test_fs; }
void set_fs(mm_segment_t fs) { iov_test_fs = fs; }

unsigned long copy_user_generic_unrolled(void *to, const void *from, unsigned len)
{
	char *t = static_cast<char *>(to);
	const char *f = static_cast<const char *>(from);

	if (pagefault_disabled())
		iov_test_copies_faults_off++;
	for (unsigned i = 0; i < len; i++) {
		if (faults(t + i) || faults(f + i))
			return len - i;
		t[i] = f[i];
	}
	return 0;
}

unsigned long __copy_user_nocache(void *dst, const void *src, unsigned size, int zerorest)
{
	return copy_user_generic_unrolled(dst, src, size);
}

unsigned long __clear_user(void *addr, unsigned long size)
{
	char *p = static_cast<char *>(addr);

	for (unsigned long i = 0; i < size; i++) {
		if (faults(p + i))
			return size - i;
		p[i] = 0;
	}
	return 0;
}

/*
 * The checksumming copies: the copy with the same simulated faults, the sum
 * from the kernel's own csum_partial over the bytes copied.
 */
__wsum csum_partial_copy_nocheck(const void *src, void *dst, int len, __wsum sum)
{
	memcpy(dst, src, len);
	return csum_partial(dst, len, sum);
}

__wsum csum_partial_copy_from_user(const void *src, void *dst, int len, __wsum isum, int *errp)
{
	*errp = 0;
	if (len < 0 || !access_ok(VERIFY_READ, src, (unsigned long)len)) {
		*errp = -EFAULT;
		return isum;
	}
	unsigned long left = copy_user_generic_unrolled(dst, src, len);
	if (left) {
		*errp = -EFAULT;
		memset(static_cast<char *>(dst) + len - left, 0, left);
		return isum;
	}
	return csum_partial(dst, len, isum);
}

__wsum csum_partial_copy_to_user(const void *src, void *dst, int len, __wsum isum, int *errp)
{
	*errp = 0;
	if (len < 0 || !access_ok(VERIFY_WRITE, dst, (unsigned long)len) ||
	    copy_user_generic_unrolled(dst, src, len)) {
		*errp = -EFAULT;
		return isum;
	}
	return csum_partial(src, len, isum);
}

int get_user_pages_fast(unsigned long start, int nr_pages, int write, struct page **pages)
{
	if (iov_test_gup_error)
		return iov_test_gup_error;
	int n = nr_pages < iov_test_gup_max ? nr_pages : iov_test_gup_max;
	for (int k = 0; k < n; k++)
		pages[k] = virt_to_page(start + k * PAGE_SIZE);
	iov_test_page_refs += n;
	return n;
}

int iov_test_pages_live;    /* pages allocated and not freed */
int iov_test_page_alloc_left = 1 << 30;
int iov_test_releases;
char iov_test_log[4096];

struct page *alloc_pages(gfp_t gfp_mask, unsigned int order)
{
	if (iov_test_page_alloc_left-- <= 0)
		return nullptr;
	void *p = aligned_alloc(PAGE_SIZE, PAGE_SIZE << order);
	iov_test_pages_live++;
	return virt_to_page(p);
}

void __free_pages(struct page *page, unsigned int order)
{
	iov_test_pages_live--;
	free(page_address(page));
}

static void anon_release(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	iov_test_releases++;
	__free_page(buf->page);
}
static void page_cache_release(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	iov_test_releases++;
	put_page(buf->page);
}
const struct pipe_buf_operations default_pipe_buf_ops = { .can_merge = 1, .release = anon_release };
const struct pipe_buf_operations page_cache_pipe_buf_ops = { .release = page_cache_release };

int printk(const char *fmt, ...)
{
	size_t used = strlen(iov_test_log);
	va_list args;

	va_start(args, fmt);
	vscnprintf(iov_test_log + used, sizeof(iov_test_log) - used, fmt, args);
	va_end(args);
	return 0;
}

void get_page(struct page *page) { iov_test_page_refs++; }
void put_page(struct page *page) { iov_test_page_refs--; }

void warn_slowpath_fmt(const char *file, const int line, const char *fmt, ...) { iov_test_warnings++; }
void warn_slowpath_null(const char *file, const int line) { iov_test_warnings++; }
}
