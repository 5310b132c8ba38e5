/*
 * Reading and writing kernel memory that may not be mapped: faults are
 * absorbed through the exception table and reported as -EFAULT, so these
 * may be used on any address, also where sleeping is not allowed.
 */
#include <asm/extable.h>
#include <varno/slab.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/sched.h>
#include <varno/uaccess.h>

#ifdef __VARNO_HOST_TEST
/* Host tests decide which addresses "fault". */
extern "C" bool host_copy_byte_nofault(u8 *dst, const u8 *src);
static inline bool copy_byte_nofault(u8 *dst, const u8 *src) { return host_copy_byte_nofault(dst, src); }
static inline bool copy_word_nofault(u8 *dst, const u8 *src)
{
	for (int i = 0; i < 8; i++)
		if (!host_copy_byte_nofault(dst + i, src + i))
			return false;
	return true;
}
#else
/* One byte; false when either access faulted. */
static inline bool copy_byte_nofault(u8 *dst, const u8 *src)
{
	int err;
	u8 val;

	asm volatile("mov $%c[efault], %[err]\n"
		     "1: movb (%[src]), %[val]\n"
		     "2: movb %[val], (%[dst])\n"
		     "xor %[err], %[err]\n"
		     "3:\n"
		     _ASM_EXTABLE(1b, 3b)
		     _ASM_EXTABLE(2b, 3b)
		     : [err] "=&r"(err), [val] "=&q"(val)
		     : [src] "r"(src), [dst] "r"(dst), [efault] "i"(-EFAULT)
		     : "memory");
	return !err;
}

/* Eight bytes at once; false when either access faulted. */
static inline bool copy_word_nofault(u8 *dst, const u8 *src)
{
	int err;
	u64 val;

	asm volatile("mov $%c[efault], %[err]\n"
		     "1: movq (%[src]), %[val]\n"
		     "2: movq %[val], (%[dst])\n"
		     "xor %[err], %[err]\n"
		     "3:\n"
		     _ASM_EXTABLE(1b, 3b)
		     _ASM_EXTABLE(2b, 3b)
		     : [err] "=&r"(err), [val] "=&r"(val)
		     : [src] "r"(src), [dst] "r"(dst), [efault] "i"(-EFAULT)
		     : "memory");
	return !err;
}
#endif

namespace {

/*
 * Page faults are not taken while this lives: the task's own disable count
 * keeps the fault handler to the exception table. The task stays
 * preemptible; its address limit goes with it.
 */
class [[nodiscard]] NoFaultScope {
public:
	NoFaultScope() : old_(get_fs())
	{
		set_fs(KERNEL_DS);
		pagefault_disable();
	}
	~NoFaultScope()
	{
		pagefault_enable();
		set_fs(old_);
	}
	NoFaultScope(const NoFaultScope &) = delete;
	NoFaultScope &operator=(const NoFaultScope &) = delete;

private:
	mm_segment_t old_;
};

long copy_nofault(void *dst, const void *src, size_t size)
{
	u8 *d = (u8 *)dst;
	const u8 *s = (const u8 *)src;
	size_t i = 0;

	/* Whole words while they last: a fault anywhere in a word fails the copy as one in a byte would. */
	for (; i + 8 <= size; i += 8)
		if (!copy_word_nofault(d + i, s + i))
			return -EFAULT;
	for (; i < size; i++)
		if (!copy_byte_nofault(d + i, s + i))
			return -EFAULT;
	return 0;
}

} // namespace

extern "C" {

long __probe_kernel_read(void *dst, const void *src, size_t size)
{
	NoFaultScope scope;
	__check_object_size(dst, (u32)size, false);
	return copy_nofault(dst, src, size);
}
long probe_kernel_read(void *dst, const void *src, size_t size)
	__attribute__((weak, alias("__probe_kernel_read")));
EXPORT_SYMBOL(probe_kernel_read);

long __probe_kernel_write(void *dst, const void *src, size_t size)
{
	NoFaultScope scope;
	__check_object_size(src, (u32)size, true);
	return copy_nofault(dst, src, size);
}
long probe_kernel_write(void *dst, const void *src, size_t size)
	__attribute__((weak, alias("__probe_kernel_write")));
EXPORT_SYMBOL(probe_kernel_write);

long strncpy_from_unsafe(char *dst, const void *unsafe_addr, long count)
{
	const u8 *src = (const u8 *)unsafe_addr;
	bool fault = false;
	long i = 0;

	if (unlikely(count <= 0))
		return 0;

	NoFaultScope scope;
	for (;;) {
		u8 c;
		if (!copy_byte_nofault(&c, src + i)) {
			fault = true;
			i++;
			break;
		}
		dst[i++] = (char)c;
		if (!c || i >= count)
			break;
	}
	/* Terminated even when cut at count bytes (losing the last character) or by a fault. */
	dst[i - 1] = '\0';
	return fault ? -EFAULT : i;
}

} // extern "C"
