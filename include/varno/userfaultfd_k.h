/*
 * User-fault descriptors as the memory manager sees them: a missing-page
 * fault in an area registered with a context is handed to the monitoring
 * thread through the context's file, and the faulting thread sleeps until
 * the page is filled.
 */
#pragma once
#include <varno/types.h>
#include <varno/fs.h>
#include <varno/mm_space.h>

/* Creation flags: the open flags of the same values. */
#define UFFD_CLOEXEC  O_CLOEXEC
#define UFFD_NONBLOCK O_NONBLOCK
#define UFFD_SHARED_FCNTL_FLAGS (O_CLOEXEC | O_NONBLOCK)
#define UFFD_FLAGS_SET (UFFD_SHARED_FCNTL_FLAGS)

/* The API version a handshake must ask for, and the features offered (none). */
#define UFFD_API ((u64)0xAA)
#define UFFD_API_FEATURES ((u64)0)

/* Command numbers; the ioctl masks report them as bit positions. */
#define _UFFDIO_REGISTER   0x00
#define _UFFDIO_UNREGISTER 0x01
#define _UFFDIO_WAKE       0x02
#define _UFFDIO_COPY       0x03
#define _UFFDIO_ZEROPAGE   0x04
#define _UFFDIO_API        0x3F

#define UFFD_API_IOCTLS ((1ULL << _UFFDIO_REGISTER) | (1ULL << _UFFDIO_UNREGISTER) | (1ULL << _UFFDIO_API))
#define UFFD_API_RANGE_IOCTLS ((1ULL << _UFFDIO_WAKE) | (1ULL << _UFFDIO_COPY) | (1ULL << _UFFDIO_ZEROPAGE))

#define UFFDIO_API        0xc018aa3fu
#define UFFDIO_REGISTER   0xc020aa00u
#define UFFDIO_UNREGISTER 0x8010aa01u
#define UFFDIO_WAKE       0x8010aa02u
#define UFFDIO_COPY       0xc028aa03u
#define UFFDIO_ZEROPAGE   0xc020aa04u

/* The message a read returns. */
#define UFFD_EVENT_PAGEFAULT 0x12
#define UFFD_PAGEFAULT_FLAG_WRITE (1ULL << 0)
#define UFFD_PAGEFAULT_FLAG_WP    (1ULL << 1)

struct uffd_msg {
	u8 event;
	u8 reserved1;
	u16 reserved2;
	u32 reserved3;
	union {
		struct {
			u64 flags;
			u64 address;
		} pagefault;
		struct {
			u64 reserved1;
			u64 reserved2;
			u64 reserved3;
		} reserved;
	} arg;
} __attribute__((packed));
static_assert(sizeof(struct uffd_msg) == 32);

struct uffdio_api {
	u64 api;
	u64 features;
	u64 ioctls;
};

struct uffdio_range {
	u64 start;
	u64 len;
};

#define UFFDIO_REGISTER_MODE_MISSING ((u64)1 << 0)
#define UFFDIO_REGISTER_MODE_WP      ((u64)1 << 1)
struct uffdio_register {
	struct uffdio_range range;
	u64 mode;
	u64 ioctls;
};

#define UFFDIO_COPY_MODE_DONTWAKE ((u64)1 << 0)
struct uffdio_copy {
	u64 dst;
	u64 src;
	u64 len;
	u64 mode;
	s64 copy;
};

#define UFFDIO_ZEROPAGE_MODE_DONTWAKE ((u64)1 << 0)
struct uffdio_zeropage {
	struct uffdio_range range;
	u64 mode;
	s64 zeropage;
};

#ifdef __cplusplus
extern "C" {
#endif
/*
 * A missing-page fault in an area with a context; called with the map lock
 * held for reading. reason is the area flag that brought it here
 * (VM_UFFD_MISSING). Returns fault-result bits: VM_FAULT_SIGBUS,
 * VM_FAULT_RETRY (the map lock was dropped; | VM_FAULT_MAJOR when it slept)
 * or VM_FAULT_NOPAGE (back to user space for a signal, the lock held again).
 */
int handle_userfault(struct fault_env *fe, unsigned long reason);

long sys_userfaultfd(int flags);
#ifdef __cplusplus
}
#endif

static inline bool userfaultfd_missing(struct vm_area_struct *vma)
{
	return vma->vm_flags & VM_UFFD_MISSING;
}

/* Whether two areas may merge as far as their contexts go. */
static inline bool is_mergeable_vm_userfaultfd_ctx(struct vm_area_struct *vma, struct vm_userfaultfd_ctx ctx)
{
	return vma->vm_userfaultfd_ctx.ctx == ctx.ctx;
}
