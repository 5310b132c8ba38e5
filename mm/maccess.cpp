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
/* One access of sizeof(T) bytes; false when either side faulted. */
template <typename T> static inline bool copy_chunk_nofault(u8 *dst, const u8 *src)
{
	for (unsigned int i = 0; i < sizeof(T); i++)
		if (!host_copy_byte_nofault(dst + i, src + i))
			return false;
	return true;
}
#else
/* One load and one store of sizeof(T) bytes (SUFFIX and REG name the width); false when either access faulted. */
#define COPY_CHUNK_NOFAULT(T, SUFFIX, REG)                                                     \
	template <> inline bool copy_chunk_nofault<T>(u8 * dst, const u8 *src)                  \
	{                                                                                      \
		int err;                                                                       \
		u64 val;                                                                       \
                                                                                               \
		asm volatile("mov $%c[efault], %[err]\n"                                        \
			     "1: mov" SUFFIX " (%[src]), %" REG "[val]\n"                        \
			     "2: mov" SUFFIX " %" REG "[val], (%[dst])\n"                        \
			     "xor %[err], %[err]\n"                                             \
			     "3:\n" _ASM_EXTABLE(1b, 3b) _ASM_EXTABLE(2b, 3b)                    \
			     : [err] "=&r"(err), [val] "=&q"(val)                                \
			     : [src] "r"(src), [dst] "r"(dst), [efault] "i"(-EFAULT)             \
			     : "memory");                                                        \
		return !err;                                                                   \
	}
template <typename T> static inline bool copy_chunk_nofault(u8 *dst, const u8 *src);
COPY_CHUNK_NOFAULT(u64, "q", "q")
COPY_CHUNK_NOFAULT(u32, "l", "k")
COPY_CHUNK_NOFAULT(u16, "w", "w")
COPY_CHUNK_NOFAULT(u8, "b", "b")
#undef COPY_CHUNK_NOFAULT

static inline bool copy_byte_nofault(u8 *dst, const u8 *src) { return copy_chunk_nofault<u8>(dst, src); }
#endif

namespace {

/*
 * Page faults are not taken while this lives: the task's own disable count
 * keeps the fault handler to the exception table. The task stays
 * preemptible; its address limit goes with it.
 */
class [[nodiscard]] NoFaultScope {
public:
	/*
	 * The limit is the task's own field (what get_fs and set_fs reach
	 * out of line): the fault-tolerant copies run per call site when the
	 * function tracer converts its sites at start-up.
	 */
	NoFaultScope() : old_(current->thread.addr_limit)
	{
		current->thread.addr_limit = KERNEL_DS;
		pagefault_disable();
	}
	~NoFaultScope()
	{
		pagefault_enable();
		current->thread.addr_limit = old_;
	}
	NoFaultScope(const NoFaultScope &) = delete;
	NoFaultScope &operator=(const NoFaultScope &) = delete;

private:
	mm_segment_t old_;
};

/* Inlined: the start-up conversion of the tracer's entry sites makes ~50,000 short copies. */
__always_inline long copy_nofault(void *dst, const void *src, size_t size)
{
	u8 *d = (u8 *)dst;
	const u8 *s = (const u8 *)src;
	size_t i = 0;

	/*
	 * Whole words while they last, then at most one 4-, 2- and 1-byte
	 * access for the rest: a fault anywhere in an access fails the copy as
	 * one in a byte would.
	 */
	for (; i + 8 <= size; i += 8)
		if (!copy_chunk_nofault<u64>(d + i, s + i))
			return -EFAULT;
	if ((size & 4) && !copy_chunk_nofault<u32>(d + i, s + i))
		return -EFAULT;
	i += size & 4;
	if ((size & 2) && !copy_chunk_nofault<u16>(d + i, s + i))
		return -EFAULT;
	i += size & 2;
	if ((size & 1) && !copy_chunk_nofault<u8>(d + i, s + i))
		return -EFAULT;
	return 0;
}

} // namespace

extern "C" {

/* Untraced: the code patcher runs it while breakpoints sit on the traced sites it changes. */
notrace long __probe_kernel_read(void *dst, const void *src, size_t size)
{
	NoFaultScope scope;
	__check_object_size(dst, (u32)size, false);
	return copy_nofault(dst, src, size);
}
long probe_kernel_read(void *dst, const void *src, size_t size)
	__attribute__((weak, alias("__probe_kernel_read")));
EXPORT_SYMBOL(probe_kernel_read);

notrace long __probe_kernel_write(void *dst, const void *src, size_t size)
{
	NoFaultScope scope;
	__check_object_size(src, (u32)size, true);
	return copy_nofault(dst, src, size);
}
long probe_kernel_write(void *dst, const void *src, size_t size)
	__attribute__((weak, alias("__probe_kernel_write")));
EXPORT_SYMBOL(probe_kernel_write);

/*
 * The same fault-tolerant copy without the user-copy check, for code
 * patching: its kernel-side buffer is an instruction's few bytes on the
 * stack or in read-only data, which the check passes by construction, and
 * the function tracer's conversion of its call sites at start-up (and at
 * each module's load) makes two such copies a site, 50,000 for the image.
 */
notrace long probe_kernel_copy(void *dst, const void *src, size_t size)
{
	NoFaultScope scope;
	return copy_nofault(dst, src, size);
}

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
