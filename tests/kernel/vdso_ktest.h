/*
 * The vDSO image in kernel reach for the suites: its vvar pages and text
 * mapped together in the vmalloc area (vvar pages first, as in a process),
 * its exports found through its own dynamic symbol table, and its fallback
 * system calls caught by a SYSCALL entry of the suite's own while a call
 * runs.
 */
#pragma once
#include <varno/types.h>
#include <asm/vdso.h>
#include <asm/vgtod.h>

struct page;

namespace ktest_vdso {

struct vdso_timespec {
	s64 tv_sec;
	s64 tv_nsec;
};

struct vdso_timeval {
	s64 tv_sec;
	s64 tv_usec;
};

struct vdso_timezone {
	int tz_minuteswest;
	int tz_dsttime;
};

using clock_gettime_fn = int (*)(int, struct vdso_timespec *);
using gettimeofday_fn = int (*)(struct vdso_timeval *, struct vdso_timezone *);
using time_fn = s64 (*)(s64 *);
using getcpu_fn = int (*)(unsigned *, unsigned *, void *);

/* A symbol of an image's dynamic table. */
struct image_sym {
	bool found;
	unsigned long value;
	unsigned char type; /* STT_* */
	unsigned char bind; /* STB_* */
	const char *version; /* the version node's name, or null */
};

/* Looks name up in the image's .dynsym (ELF64 or ELF32 alike). */
struct image_sym find_sym(const struct vdso_image *image, const char *name);
/* The DT_SONAME string, or null. */
const char *soname(const struct vdso_image *image);
/* The descriptor of the image's note named owner with type, or null. */
const void *find_note(const struct vdso_image *image, const char *owner, u32 type, u32 *size);

/*
 * The 64-bit image mapped with vvar pages of the caller's choice: the
 * kernel's own, or pages the suite fills itself.
 */
class Mapping {
public:
	/* vvar: the clock page, or null for a fresh zeroed one; pvclock likewise. */
	Mapping(struct page *vvar, struct page *pvclock);
	~Mapping();
	Mapping(const Mapping &) = delete;
	Mapping &operator=(const Mapping &) = delete;

	bool ok() const { return base_ != nullptr; }
	u8 *text() const { return base_ + 2 * 4096; }
	struct vsyscall_gtod_data *gtod() const;
	void *pvclock() const;
	template <typename F> F fn(const char *name) const
	{
		struct image_sym s = find_sym(&vdso_image_64, name);
		return s.found ? reinterpret_cast<F>(text() + s.value) : nullptr;
	}

private:
	u8 *base_ = nullptr;
	struct page *owned_[2] = {};
	struct page *vvar_ = nullptr;
	struct page *pvclock_ = nullptr;
};

/* What the caught system call saw, and what it answers. */
struct syscall_record {
	int calls;
	long nr;
	long args[3];
	long result; /* returned to the vDSO */
};

/*
 * Runs fn with SYSCALL on this CPU entering the suite's catcher, which
 * records into *rec and returns rec->result. Preemption stays off meanwhile.
 */
void catcher_begin(struct syscall_record *rec);
void catcher_end(void);
template <typename Fn> void with_syscall_catcher(struct syscall_record *rec, Fn fn)
{
	catcher_begin(rec);
	fn();
	catcher_end();
}

} // namespace ktest_vdso
