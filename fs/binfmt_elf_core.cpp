/*
 * The ELF core-file writer. A core file is a file header, a PT_NOTE
 * program header, one PT_LOAD header per memory area (and the gate area),
 * the notes (process status, per-thread registers, siginfo, auxiliary
 * vector, mapped files), and then, from a page boundary, the memory the
 * dump filter selects.
 *
 * One template serves both builds: Elf64 (64-bit processes) writes
 * ELFCLASS64 files; Elf32 (i386 and x32 processes) writes ELFCLASS32 files
 * whose status record holds the register bytes of the process's own view.
 */
#include <varno/elf.h>
#include <varno/binfmts.h>
#include <varno/coredump.h>
#include <varno/bug.h>
#include <varno/cred.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/gup.h>
#include <varno/highmem.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/mm_space.h>
#include <varno/mman.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/regset.h>
#include <varno/sched.h>
#include <varno/sched/cputime.h>
#include <varno/sched/policy.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/time.h>
#include <varno/uaccess.h>
#include <varno/uidgid.h>
#include <varno/user_namespace.h>
#include <asm/signal.h>

namespace {

// Builds the core file in two stages: it first gathers the notes and fixes the size of the dump of
// each area, then writes headers, notes and memory front to back. The two entry points at the end
// pick a build type, and core_dump runs the stages. Its note half goes through fill_note_info,
// write_note_info and free_note_info, which share one elf_note_info; its memory half walks the
// areas with first_vma and next_vma and records the result of vma_dump_size in an array. File
// offsets are computed before the bytes they describe are written, so the sizes counted in the
// first stage must equal what the second stage emits.
constexpr unsigned long ELF_CORE_PAGESIZE = 4096;
constexpr u32 NT_VARNO_IOPERM = 0x201;
/* The longest NT_FILE note we build. */
constexpr size_t MAX_FILE_NOTE_SIZE = 4UL * 1024 * 1024;
constexpr unsigned int PSARGS_LEN = 80;

/* Siginfo in the user layout: 128 bytes in both builds. */
constexpr unsigned int SIGINFO_USER_SIZE = 128;

// One note waiting to be written. The struct only points at its name and data, so both must stay
// alive until writenote has run; datasz is the length before padding.
struct memelfnote {
	const char *name;
	int type;
	unsigned int datasz;
	void *data;
};

/* The two builds: word size, record layouts, class and the siginfo converter. */
struct Elf64Build {
	using Word = u64;
	using Ehdr = Elf64_Ehdr;
	using Phdr = Elf64_Phdr;
	using Shdr = Elf64_Shdr;
	static constexpr u8 CLASS = ELFCLASS64;
	/* Bytes of the status record before the registers. */
	static constexpr unsigned int PRSTATUS_HEAD = 112;

	struct prpsinfo {
		char pr_state, pr_sname, pr_zomb, pr_nice;
		u64 pr_flag;
		u32 pr_uid, pr_gid;
		s32 pr_pid, pr_ppid, pr_pgrp, pr_sid;
		char pr_fname[16];
		char pr_psargs[PSARGS_LEN];
	};
	// Four chars, 4 bytes of padding, 8 for the flags, 8 for the two ids, 16 for the four pids, 16
	// and 80 for the strings: 136. The record is written to the file as it lies in memory, so a
	// changed member would change the file format.
	static_assert(sizeof(prpsinfo) == 136);

	static u32 id(uid_t v) { return v; }
	static int siginfo(void *to, const siginfo_t *from)
	{
		return copy_siginfo_to_user((siginfo_t *)to, from);
	}
};

// The 32-bit record layouts. The narrower flag word and the 16-bit ids are what shrink prpsinfo,
// and the smaller word also narrows the signal masks and times in the status record.
struct Elf32Build {
	using Word = u32;
	using Ehdr = Elf32_Ehdr;
	using Phdr = Elf32_Phdr;
	using Shdr = Elf32_Shdr;
	static constexpr u8 CLASS = ELFCLASS32;
	static constexpr unsigned int PRSTATUS_HEAD = 72;

	struct prpsinfo {
		char pr_state, pr_sname, pr_zomb, pr_nice;
		u32 pr_flag;
		u16 pr_uid, pr_gid;
		s32 pr_pid, pr_ppid, pr_pgrp, pr_sid;
		char pr_fname[16];
		char pr_psargs[PSARGS_LEN];
	};
	// Without padding: 4 + 4 + 4 + 16 + 16 + 80 = 124.
	static_assert(sizeof(prpsinfo) == 124);

	/* 16-bit ids: the ones that do not fit show as the overflow id. */
	static u16 id(uid_t v) { return v > 0xFFFF ? (u16)overflowuid : (u16)v; }
	static int siginfo(void *to, const siginfo_t *from)
	{
		/* The x32 layout when the interrupted call was an x32 call. */
		return __copy_siginfo_to_user32(to, from, in_x32_syscall());
	}
};

/*
 * The status record: signal, pending and blocked words, ids and times
 * (the build's word size), then the first register set's bytes and
 * pr_fpvalid, padded to the registers' alignment.
 */
template <class B>
struct StatusLayout {
	using W = typename B::Word;
	static constexpr unsigned int SIGNO = 0, CURSIG = 12, SIGPEND = 16, SIGHOLD = 16 + sizeof(W),
				      PID = 16 + 2 * sizeof(W), TIMES = PID + 16, REGS = B::PRSTATUS_HEAD;
	// Four times of two words each must end exactly where the registers begin. 64-bit: PID is at
	// 32, TIMES at 48, and 48 + 64 = 112. 32-bit: PID is at 24, TIMES at 40, and 40 + 32 = 72.
	static_assert(TIMES + 8 * sizeof(W) == REGS);

	// The 4 added bytes are pr_fpvalid. With 27 registers of 8 bytes aligned to 8, the 64-bit
	// record is 112 + 216 + 4 = 332, rounded up to 336.
	static unsigned int size(const struct user_regset *gen)
	{
		unsigned int end = REGS + gen->n * gen->size + 4;
		const unsigned int align = gen->align > 4 ? gen->align : 4U;
		return ALIGN(end, align);
	}
	static unsigned int fpvalid_at(const struct user_regset *gen) { return REGS + gen->n * gen->size; }
};

// One thread's notes. The array is sized at allocation from thread_notes and starts zeroed, so a
// slot whose data is still null means that no note was produced there. The thread owns prstatus
// and the data of slots 1 and up; slot 0 merely points at prstatus.
struct elf_thread_core_info {
	struct elf_thread_core_info *next;
	struct task_struct *task;
	u8 *prstatus;
	struct memelfnote notes[]; /* one per note-producing register set; 0 is the status */
};

// Everything gathered before writing starts. signote points into csigdata of this same struct, so
// the struct must stay in place until the notes are written. size is the padded total of the notes
// and becomes the PT_NOTE length; thread_notes is the number of slots per thread, an upper limit
// rather than a count of filled ones.
struct elf_note_info {
	struct elf_thread_core_info *thread;
	struct memelfnote psinfo;
	struct memelfnote signote;
	struct memelfnote auxv;
	struct memelfnote files;
	u8 csigdata[SIGINFO_USER_SIZE];
	size_t size;
	int thread_notes;
};

void fill_note(struct memelfnote *note, const char *name, int type, unsigned int sz, void *data)
{
	note->name = name;
	note->type = type;
	note->datasz = sz;
	note->data = data;
}

// Must agree byte for byte with what writenote emits, since file offsets are computed from it. A
// "CORE" note with 336 data bytes takes 12 + 8 + 336 = 356: the name is 5 bytes with its
// terminator, padded to 8.
size_t notesize(const struct memelfnote *en)
{
	size_t name = strlen(en->name) + 1, data = en->datasz;
	return 12 + ALIGN(name, 4) + ALIGN(data, 4);
}

} // namespace

extern "C" int writenote(struct memelfnote *men, struct coredump_params *cprm);

// Returns nonzero on success and stops at the first failed write. The padding follows the file
// position, not the note's own start; it matches notesize because the notes begin at a multiple of
// 4 in both classes, after 64 + 56n or 52 + 32n bytes of headers.
extern "C" int writenote(struct memelfnote *men, struct coredump_params *cprm)
{
	const u32 namesz = (u32)strlen(men->name) + 1;
	const u32 hdr[3] = { namesz, men->datasz, (u32)men->type };

	return dump_emit(cprm, hdr, sizeof(hdr)) && dump_emit(cprm, men->name, (int)namesz) &&
	       dump_align(cprm, 4) && dump_emit(cprm, men->data, (int)men->datasz) && dump_align(cprm, 4);
}

/* Architecture hooks: this system writes no extra headers or data. */
extern "C" int elf_core_extra_phdrs(void)
{
	return 0;
}

// Nonzero means success here; a zero would make core_dump stop. Headers written here must match
// the count from elf_core_extra_phdrs, which is already part of the segment total.
extern "C" int elf_core_write_extra_phdrs(struct coredump_params *cprm, loff_t offset)
{
	return 1;
}

extern "C" int elf_core_write_extra_data(struct coredump_params *cprm)
{
	return 1;
}

// Enters the offset of the section header, so it has to equal what elf_core_write_extra_data
// emits.
extern "C" size_t elf_core_extra_data_size(void)
{
	return 0;
}

namespace {

// Tests one bit of the caller's mm_flags, which the macro takes from the surrounding scope. The
// enumerators below are bit positions counted from MMF_DUMPABLE_BITS, so their order matters:
// DUMP_ELF_HEADERS is 4 and tests bit MMF_DUMPABLE_BITS + 4.
#define FILTER(type) (mm_flags & (1UL << (MMF_DUMPABLE_BITS + (type))))
enum { DUMP_ANON_PRIVATE, DUMP_ANON_SHARED, DUMP_MAPPED_PRIVATE, DUMP_MAPPED_SHARED, DUMP_ELF_HEADERS,
       DUMP_HUGETLB_PRIVATE, DUMP_HUGETLB_SHARED, DUMP_DAX_PRIVATE, DUMP_DAX_SHARED };

/* Whether the area is the vDSO or another area the architecture names. */
bool always_dump_vma(struct vm_area_struct *vma)
{
	if (vma->vm_ops && vma->vm_ops->name && vma->vm_ops->name(vma))
		return true;
	return arch_vma_name(vma) != nullptr;
}

} // namespace

// Returns how many bytes from the start of the area go into the file: all of it, one page, or
// none. The order of the tests is the policy: named areas win even over VM_DONTDUMP, and the
// direct-access and huge-page branches return on their own bits before the general rules are
// reached.
extern "C" unsigned long vma_dump_size(struct vm_area_struct *vma, unsigned long mm_flags)
{
	const unsigned long whole = vma->vm_end - vma->vm_start;

	if (always_dump_vma(vma))
		return whole;
	if (vma->vm_flags & VM_DONTDUMP)
		return 0;
	/* Direct-access memory goes by its own bits only, whatever else would select its file. */
	if (vma->vm_file && (file_inode(vma->vm_file)->i_flags & S_DAX)) {
		if ((vma->vm_flags & VM_SHARED) && FILTER(DUMP_DAX_SHARED))
			return whole;
		if (!(vma->vm_flags & VM_SHARED) && FILTER(DUMP_DAX_PRIVATE))
			return whole;
		return 0;
	}
	if (vma->vm_flags & VM_HUGETLB) {
		if ((vma->vm_flags & VM_SHARED) && FILTER(DUMP_HUGETLB_SHARED))
			return whole;
		if (!(vma->vm_flags & VM_SHARED) && FILTER(DUMP_HUGETLB_PRIVATE))
			return whole;
		return 0;
	}
	if (vma->vm_flags & VM_IO)
		return 0;
	if (vma->vm_flags & VM_SHARED) {
		// A shared file with no links left has no name to be found under again, so it counts as
		// anonymous memory. A shared area without a file falls to the DUMP_MAPPED_SHARED side.
		if (vma->vm_file && file_inode(vma->vm_file)->i_nlink == 0 ? FILTER(DUMP_ANON_SHARED)
									    : FILTER(DUMP_MAPPED_SHARED))
			return whole;
		return 0;
	}
	// A private file mapping that has gained anonymous pages is caught here too and is dumped
	// whole, including the pages that still equal the file.
	if (vma->anon_vma && FILTER(DUMP_ANON_PRIVATE))
		return whole;
	if (!vma->vm_file)
		return 0;
	if (FILTER(DUMP_MAPPED_PRIVATE))
		return whole;

	/* The first page of a mapped ELF file identifies the build that was running. */
	if (FILTER(DUMP_ELF_HEADERS) && vma->vm_pgoff == 0 && (vma->vm_flags & VM_READ)) {
		u32 word;
		// get_user checks the address against the current limit, so the user limit is set for this
		// one read and the caller's limit is put back on both outcomes. An unreadable page just
		// means that no header is dumped.
		mm_segment_t fs = get_fs();
		set_fs(USER_DS);
		bool readable = get_user(word, (u32 __user *)vma->vm_start) == 0;
		set_fs(fs);
		if (readable && memcmp(&word, ELFMAG, SELFMAG) == 0)
			return ELF_CORE_PAGESIZE;
	}
	return 0;
}
#undef FILTER

namespace {

/* The next area of the dump: the address-ordered list, then the gate area. */
struct vm_area_struct *first_vma(struct task_struct *tsk, struct vm_area_struct *gate_vma)
{
	struct vm_area_struct *ret = tsk->mm->mmap;
	return ret ? ret : gate_vma;
}

// The gate area is not on the list, so it is handed out once after the last listed area and ends
// the walk when it comes back as this_vma. With no gate area, gate_vma is null and the walk ends
// with the list.
struct vm_area_struct *next_vma(struct vm_area_struct *this_vma, struct vm_area_struct *gate_vma)
{
	struct vm_area_struct *ret = this_vma->vm_next;
	if (ret)
		return ret;
	if (this_vma == gate_vma)
		return nullptr;
	return gate_vma;
}

template <class B>
void fill_elf_header(typename B::Ehdr *elf, int segs, u16 machine, u32 flags)
{
	memset(elf, 0, sizeof(*elf));
	memcpy(elf->e_ident, ELFMAG, SELFMAG);
	elf->e_ident[EI_CLASS] = B::CLASS;
	elf->e_ident[EI_DATA] = ELFDATA2LSB;
	elf->e_ident[EI_VERSION] = EV_CURRENT;
	elf->e_ident[EI_OSABI] = 0;
	elf->e_type = ET_CORE;
	elf->e_machine = machine;
	elf->e_version = EV_CURRENT;
	elf->e_phoff = sizeof(typename B::Ehdr);
	elf->e_flags = flags;
	elf->e_ehsize = sizeof(typename B::Ehdr);
	elf->e_phentsize = sizeof(typename B::Phdr);
	elf->e_phnum = (u16)segs;
}

template <class B>
void put_timeval(u8 *at, u64 cputime)
{
	using W = typename B::Word;
	struct timeval tv = ns_to_timeval((s64)cputime_to_nsecs(cputime));
	W v[2] = { (W)tv.tv_sec, (W)tv.tv_usec };
	memcpy(at, v, sizeof(v));
}

/* The status record of one thread, up to the registers. */
template <class B>
void fill_prstatus(u8 *rec, struct task_struct *p, long signr)
{
	using L = StatusLayout<B>;
	using W = typename B::Word;

	// The same signal number is stored at two widths: 32 bits in the leading signal information
	// and 16 bits as the current signal. The bytes not set here stay zero from the kzalloc of the
	// record.
	s32 signo = (s32)signr;
	s16 cursig = (s16)signr;
	memcpy(rec + L::SIGNO, &signo, sizeof(signo));
	memcpy(rec + L::CURSIG, &cursig, sizeof(cursig));
	W pend = (W)p->pending.signal.sig[0], hold = (W)p->blocked.sig[0];
	memcpy(rec + L::SIGPEND, &pend, sizeof(W));
	memcpy(rec + L::SIGHOLD, &hold, sizeof(W));

	s32 ids[4];
	ids[0] = task_pid_vnr(p);
	// The parent can change while it is being read; the RCU read section keeps the task it points
	// to from being freed until its id has been taken.
	rcu_read_lock();
	ids[1] = task_tgid_vnr(rcu_dereference(p->real_parent));
	rcu_read_unlock();
	ids[2] = task_pgrp_vnr(p);
	ids[3] = task_session_vnr(p);
	memcpy(rec + L::PID, ids, sizeof(ids));

	u64 utime, stime;
	if (thread_group_leader(p)) {
		/* The leader reports the whole group's time. */
		struct task_cputime cputime;
		thread_group_cputime(p, &cputime);
		utime = cputime.utime;
		stime = cputime.stime;
	} else {
		utime = p->utime;
		stime = p->stime;
	}
	put_timeval<B>(rec + L::TIMES, utime);
	// Each time is a pair of words, so the four start 2 * sizeof(W) apart: user, system, then the
	// same two for waited-for children.
	put_timeval<B>(rec + L::TIMES + 2 * sizeof(W), stime);
	put_timeval<B>(rec + L::TIMES + 4 * sizeof(W), p->signal->cutime);
	put_timeval<B>(rec + L::TIMES + 6 * sizeof(W), p->signal->cstime);
}

template <class B>
int fill_psinfo(typename B::prpsinfo *psinfo, struct task_struct *p, struct mm_struct *mm)
{
	memset(psinfo, 0, sizeof(*psinfo));

	unsigned int len = (unsigned int)(mm->arg_end - mm->arg_start);
	// Leaves room for the terminator: 200 bytes of arguments are cut to 79, and the zero goes to
	// index 79.
	if (len >= PSARGS_LEN)
		len = PSARGS_LEN - 1;
	if (copy_from_user(&psinfo->pr_psargs, (const void __user *)mm->arg_start, len))
		return -EFAULT;
	// The arguments lie in memory as zero-terminated strings one after another; turning the zeros
	// into spaces makes them a single command line.
	for (unsigned int i = 0; i < len; i++)
		if (psinfo->pr_psargs[i] == 0)
			psinfo->pr_psargs[i] = ' ';
	psinfo->pr_psargs[len] = 0;

	rcu_read_lock();
	psinfo->pr_ppid = task_tgid_vnr(rcu_dereference(p->real_parent));
	rcu_read_unlock();
	psinfo->pr_pid = task_tgid_vnr(p);
	psinfo->pr_pgrp = task_pgrp_vnr(p);
	psinfo->pr_sid = task_session_vnr(p);

	const long state = p->state;
	// The number of the lowest set state bit, counted from 1, with 0 for running. A state of 4
	// gives index 3, which is 'T'; an index above 5 lies outside the letter string and shows as
	// '.'.
	const int i = state ? (int)ffz(~(unsigned long)state) + 1 : 0;
	psinfo->pr_state = (char)i;
	psinfo->pr_sname = (i > 5) ? '.' : "RSDTZW"[i];
	psinfo->pr_zomb = psinfo->pr_sname == 'Z';
	psinfo->pr_nice = (char)task_nice(p);
	psinfo->pr_flag = p->flags;

	rcu_read_lock();
	const struct cred *cred = __task_cred(p);
	psinfo->pr_uid = B::id(from_kuid_munged(cred->user_ns, cred->uid));
	psinfo->pr_gid = B::id(from_kgid_munged(cred->user_ns, cred->gid));
	rcu_read_unlock();
	strncpy(psinfo->pr_fname, p->comm, sizeof(psinfo->pr_fname));
	return 0;
}

/* The NT_FILE note: count, page size, (start, end, offset in pages) per file area, then the names. */
template <class B>
int fill_files_note(struct memelfnote *note)
{
	using W = typename B::Word;
	struct vm_area_struct *vma;
	unsigned int count = (unsigned int)current->mm->map_count;

	if (count > UINT_MAX / 64)
		return -EINVAL;
	// A first guess of 64 bytes per area for the entry and its name. From 65536 areas on the guess
	// reaches the 4 MiB limit and no note is built.
	size_t size = (size_t)count * 64;
	// The names start behind room for an entry for every area, since the number of areas with
	// files is not known yet.
	size_t names_ofs = (2 + 3 * (size_t)count) * sizeof(W);
alloc:
	if (size >= MAX_FILE_NOTE_SIZE) /* paranoia check */
		return -EINVAL;
	size = ALIGN(size, PAGE_SIZE);
	W *data = (W *)vmalloc(size);
	if (!data)
		return -ENOMEM;

	W *start_end_ofs = data + 2;
	char *name_base = (char *)data + names_ofs;
	char *name_curpos = name_base;
	size_t remaining = size - names_ofs;
	count = 0;
	for (vma = current->mm->mmap; vma; vma = vma->vm_next) {
		struct file *file = vma->vm_file;
		if (!file)
			continue;
		const char *filename = file_path(file, name_curpos, (int)remaining);
		if (IS_ERR(filename)) {
			// The names did not fit: start over with a larger buffer. 4096 grows to 5120, which is
			// rounded up to 8192 with 4096-byte pages. The size check after the label bounds the
			// number of retries, and the cursors and count are set afresh on each pass.
			if (PTR_ERR(filename) == -ENAMETOOLONG) {
				vfree(data);
				size = size * 5 / 4;
				goto alloc;
			}
			continue; /* a path that cannot be produced is left out */
		}
		/* file_path writes from the end of the space: move the name down. */
		size_t n = strlen(filename) + 1;
		memmove(name_curpos, filename, n);
		name_curpos += n;
		remaining -= n;

		*start_end_ofs++ = (W)vma->vm_start;
		*start_end_ofs++ = (W)vma->vm_end;
		*start_end_ofs++ = (W)vma->vm_pgoff;
		count++;
	}

	data[0] = count;
	data[1] = PAGE_SIZE;
	/* Fewer file areas than areas: the names follow the real entries. */
	unsigned int n = (unsigned int)current->mm->map_count - count;
	if (n != 0) {
		size_t shift_bytes = n * 3 * sizeof(W);
		memmove(name_base - shift_bytes, name_base, (size_t)(name_curpos - name_base));
		name_curpos -= shift_bytes;
	}

	// From here size is the used length, not the allocated one. The buffer now belongs to the note
	// and is released with vfree in free_note_info.
	size = (size_t)(name_curpos - (char *)data);
	fill_note(note, "CORE", NT_FILE, (unsigned int)size, data);
	return 0;
}

// Fills one thread's slots and adds their padded sizes to the total. False means that an
// allocation failed; whatever was stored so far is released by free_note_info.
template <class B>
bool fill_thread_core_info(struct elf_thread_core_info *t, const struct user_regset_view *view, long signr,
			   size_t *total)
{
	const struct user_regset *gen = &view->regsets[0];
	const unsigned int status_size = StatusLayout<B>::size(gen);

	t->prstatus = (u8 *)kzalloc(status_size, GFP_KERNEL);
	if (!t->prstatus)
		return false;
	fill_prstatus<B>(t->prstatus, t->task, signr);
	(void)gen->get(t->task, gen, 0, gen->n * gen->size, t->prstatus + StatusLayout<B>::REGS, nullptr);

	fill_note(&t->notes[0], "CORE", NT_PRSTATUS, status_size, t->prstatus);
	*total += notesize(&t->notes[0]);

	/* The further sets the thread uses, in the view's order. */
	int slot = 1;
	s32 fpvalid = 0;
	for (unsigned int i = 1; i < view->n; ++i) {
		const struct user_regset *regset = &view->regsets[i];
		if (!regset->core_note_type || !regset->get)
			continue;
		// A set that reports no active registers for this thread gets no note, so threads of one
		// process can have different numbers of notes.
		if (regset->active && regset->active(t->task, regset) <= 0)
			continue;
		unsigned int size = regset->n * regset->size;
		if (!size)
			continue;
		void *data = kmalloc(size, GFP_KERNEL);
		if (unlikely(!data))
			return false;
		int ret = regset->get(t->task, regset, 0, size, data, nullptr);
		// A set that cannot be read is dropped without failing the dump. The slot does not
		// advance, so filled slots stay contiguous.
		if (unlikely(ret)) {
			kfree(data);
			continue;
		}
		if (regset->core_note_type != NT_PRFPREG) {
			fill_note(&t->notes[slot], "VARNO", (int)regset->core_note_type, size, data);
		} else {
			fpvalid = 1;
			fill_note(&t->notes[slot], "CORE", NT_PRFPREG, size, data);
		}
		*total += notesize(&t->notes[slot]);
		slot++;
	}
	// Written last because only the loop shows whether a floating-point note exists. Slot 0 points
	// at this buffer, so the late change still reaches the file.
	memcpy(t->prstatus + StatusLayout<B>::fpvalid_at(gen), &fpvalid, sizeof(fpvalid));
	return true;
}

template <class B>
bool fill_note_info(typename B::Ehdr *elf, int phdrs, struct elf_note_info *info, const siginfo_t *siginfo)
{
	struct task_struct *dump_task = current;
	const struct user_regset_view *view = task_user_regset_view(dump_task);

	// Set before the first return, because free_note_info runs after a failure as well and walks
	// the thread list.
	info->size = 0;
	info->thread = nullptr;

	auto *psinfo = (typename B::prpsinfo *)kmalloc(sizeof(typename B::prpsinfo), GFP_KERNEL);
	if (!psinfo) {
		info->psinfo.data = nullptr; /* so that free_note_info works */
		return false;
	}
	fill_note(&info->psinfo, "CORE", NT_PRPSINFO, sizeof(*psinfo), psinfo);

	/* The sets that can produce a note, the status first. */
	info->thread_notes = 0;
	for (unsigned int i = 0; i < view->n; ++i)
		if (view->regsets[i].core_note_type != 0)
			++info->thread_notes;

	// Slot 0 is treated everywhere as the status note, so the view has to list its status set
	// first.
	if (unlikely(info->thread_notes == 0) || unlikely(view->regsets[0].core_note_type != NT_PRSTATUS)) {
		WARN_ON(1);
		return false;
	}

	fill_elf_header<B>(elf, phdrs, view->e_machine, view->e_flags);

	/* The dumping thread first, then the threads that checked in. */
	for (struct core_thread *ct = &dump_task->mm->core_state->dumper; ct; ct = ct->next) {
		auto *t = (struct elf_thread_core_info *)kzalloc(
			offsetof(struct elf_thread_core_info, notes) + info->thread_notes * sizeof(struct memelfnote),
			GFP_KERNEL);
		if (unlikely(!t))
			return false;
		t->task = ct->task;
		// New threads go in right behind the head. If the chain is D, A, B with D dumping, the
		// list becomes D, B, A. Threads are linked before their notes are filled, so a later
		// failure still finds them for freeing.
		if (ct->task == dump_task || !info->thread) {
			t->next = info->thread;
			info->thread = t;
		} else {
			/* Keep the dumping thread at the head. */
			t->next = info->thread->next;
			info->thread->next = t;
		}
	}

	for (struct elf_thread_core_info *t = info->thread; t; t = t->next)
		if (!fill_thread_core_info<B>(t, view, siginfo->si_signo, &info->size))
			return false;

	/* The process-wide notes. */
	fill_psinfo<B>(psinfo, dump_task->group_leader, dump_task->mm);
	info->size += notesize(&info->psinfo);

	{
		// The converters write through user-copy routines, but csigdata is kernel memory, so the
		// address limit is raised around the call and restored after it.
		mm_segment_t fs = get_fs();
		set_fs(KERNEL_DS);
		memset(info->csigdata, 0, sizeof(info->csigdata));
		B::siginfo(info->csigdata, siginfo);
		set_fs(fs);
	}
	fill_note(&info->signote, "CORE", NT_SIGINFO, sizeof(info->csigdata), info->csigdata);
	info->size += notesize(&info->signote);

	/* The saved auxiliary vector, in the build's words, up to its AT_NULL pair. */
	{
		using W = typename B::Word;
		const W *auxv = (const W *)dump_task->mm->saved_auxv;
		const size_t auxv_bytes = sizeof(dump_task->mm->saved_auxv);
		const size_t max_words = auxv_bytes / sizeof(W);
		size_t i = 0;
		// Counts words in pairs and includes the terminating pair: with AT_NULL at word 4, i ends
		// at 6, which is 24 bytes in the 32-bit build. max_words stops the scan when no terminator
		// is found. The note points straight into the mm and owns nothing.
		do
			i += 2;
		while (i < max_words && auxv[i - 2] != AT_NULL);
		fill_note(&info->auxv, "CORE", NT_AUXV, (unsigned int)(i * sizeof(W)), (void *)auxv);
		info->size += notesize(&info->auxv);
	}

	// This note is optional. On failure files.data stays null, its size is not counted, and
	// write_note_info skips it, so the total still matches the file.
	if (fill_files_note<B>(&info->files) == 0)
		info->size += notesize(&info->files);

	return true;
}

size_t get_note_info_size(struct elf_note_info *info)
{
	return info->size;
}

/* Every thread's notes: its status and register sets, the process-wide notes after the dumper's status. */
bool write_note_info(struct elf_note_info *info, struct coredump_params *cprm)
{
	bool first = true;

	for (struct elf_thread_core_info *t = info->thread; t; t = t->next) {
		if (!writenote(&t->notes[0], cprm))
			return false;

		if (first && !writenote(&info->psinfo, cprm))
			return false;
		if (first && !writenote(&info->signote, cprm))
			return false;
		if (first && !writenote(&info->auxv, cprm))
			return false;
		if (first && info->files.data && !writenote(&info->files, cprm))
			return false;

		for (int i = 1; i < info->thread_notes; ++i)
			if (t->notes[i].data && !writenote(&t->notes[i], cprm))
				return false;
		first = false;
	}
	return true;
}

// Also works on a partly filled info, since unset pointers are null. Slot 0 is left out of the
// loop because its data is prstatus, freed once by itself. The siginfo and auxiliary vector notes
// own no memory, and the file note comes from vmalloc, so it needs vfree.
void free_note_info(struct elf_note_info *info)
{
	struct elf_thread_core_info *threads = info->thread;

	while (threads) {
		struct elf_thread_core_info *t = threads;
		threads = t->next;
		WARN_ON(t->notes[0].data && t->notes[0].data != t->prstatus);
		for (int i = 1; i < info->thread_notes; ++i)
			kfree(t->notes[i].data);
		kfree(t->prstatus);
		kfree(t);
	}
	kfree(info->psinfo.data);
	vfree(info->files.data);
}

template <class B>
void fill_elf_note_phdr(typename B::Phdr *phdr, size_t sz, loff_t offset)
{
	memset(phdr, 0, sizeof(*phdr));
	phdr->p_type = PT_NOTE;
	phdr->p_offset = (typename B::Word)offset;
	phdr->p_filesz = (typename B::Word)sz;
}

// Keeps the full segment count in sh_info, where readers look when e_phnum holds PN_XNUM. It
// changes the ELF header, so it has to run before that header is written.
template <class B>
void fill_extnum_info(typename B::Ehdr *elf, typename B::Shdr *shdr4extnum, loff_t e_shoff, int segs)
{
	elf->e_shoff = (typename B::Word)e_shoff;
	elf->e_shentsize = sizeof(*shdr4extnum);
	elf->e_shnum = 1;
	elf->e_shstrndx = 0; /* no section names */

	memset(shdr4extnum, 0, sizeof(*shdr4extnum));
	shdr4extnum->sh_type = SHT_NULL;
	shdr4extnum->sh_size = elf->e_shnum;
	shdr4extnum->sh_link = elf->e_shstrndx;
	shdr4extnum->sh_info = (u32)segs;
}

// Returns 0 if the header or the notes could not be prepared, and 1 after that point, even if a
// later allocation or write ends the dump early.
template <class B>
int core_dump(struct coredump_params *cprm)
{
	using Ehdr = typename B::Ehdr;
	using Phdr = typename B::Phdr;
	using Shdr = typename B::Shdr;

	int has_dumped = 0;
	struct vm_area_struct *vma, *gate_vma;
	Ehdr *elf = nullptr;
	loff_t offset = 0, dataoff;
	struct elf_note_info info = {};
	Phdr *phdr4note = nullptr;
	Shdr *shdr4extnum = nullptr;
	u16 e_phnum;
	size_t e_shoff;
	int segs, i;
	size_t vma_data_size = 0;
	unsigned long *vma_filesz = nullptr;

	elf = (Ehdr *)kmalloc(sizeof(*elf), GFP_KERNEL);
	if (!elf)
		goto out;

	segs = current->mm->map_count;
	segs += elf_core_extra_phdrs();

	gate_vma = get_gate_vma(current->mm);
	if (gate_vma)
		segs++;
	segs++; /* the note header */

	/* More areas than the 16-bit count holds: the real one goes into a section header. */
	e_phnum = segs > PN_XNUM ? PN_XNUM : (u16)segs;

	if (!fill_note_info<B>(elf, e_phnum, &info, cprm->siginfo))
		goto cleanup;

	has_dumped = 1;

	offset += sizeof(*elf);
	// Uses the real segment count, not the capped e_phnum, because that many headers are written.
	// Three areas and the note header give 64 + 4 * 56 = 288 in the 64-bit build, where the notes
	// begin.
	offset += (loff_t)segs * sizeof(Phdr);

	{
		size_t sz = get_note_info_size(&info);
		phdr4note = (Phdr *)kmalloc(sizeof(*phdr4note), GFP_KERNEL);
		if (!phdr4note)
			goto end_coredump;
		fill_elf_note_phdr<B>(phdr4note, sz, offset);
		offset += sz;
	}

	// If the notes end at 2288, the memory starts at 4096. Loadable segments declare page
	// alignment, so their file offsets must be page multiples like their addresses.
	dataoff = offset = (loff_t)ALIGN((u64)offset, (u64)ELF_CORE_PAGESIZE);

	// One entry per segment except the note header. The sizes are decided once and reused by the
	// header and data loops, so all three walks must visit the areas in the same order.
	vma_filesz = (unsigned long *)vmalloc((size_t)(segs - 1) * sizeof(*vma_filesz));
	if (!vma_filesz)
		goto end_coredump;

	for (i = 0, vma = first_vma(current, gate_vma); vma; vma = next_vma(vma, gate_vma)) {
		unsigned long dump_size = vma == gate_vma ? vma->vm_end - vma->vm_start
							  : vma_dump_size(vma, cprm->mm_flags);
		vma_filesz[i++] = dump_size;
		vma_data_size += dump_size;
	}

	offset += (loff_t)vma_data_size;
	offset += (loff_t)elf_core_extra_data_size();
	e_shoff = (size_t)offset;

	// A count of exactly PN_XNUM takes this path as well, since a reader who sees that value
	// expects the real count in the section header.
	if (e_phnum == PN_XNUM) {
		shdr4extnum = (Shdr *)kmalloc(sizeof(*shdr4extnum), GFP_KERNEL);
		if (!shdr4extnum)
			goto end_coredump;
		fill_extnum_info<B>(elf, shdr4extnum, (loff_t)e_shoff, segs);
	}

	// Back to the start of the memory data; the sum above had moved on to the end to find the
	// place of the section header.
	offset = dataoff;

	if (!dump_emit(cprm, elf, sizeof(*elf)))
		goto end_coredump;
	if (!dump_emit(cprm, phdr4note, sizeof(*phdr4note)))
		goto end_coredump;

	/* The program headers of the memory. */
	for (i = 0, vma = first_vma(current, gate_vma); vma; vma = next_vma(vma, gate_vma)) {
		Phdr phdr;

		phdr.p_type = PT_LOAD;
		phdr.p_offset = (typename B::Word)offset;
		phdr.p_vaddr = (typename B::Word)vma->vm_start;
		phdr.p_paddr = 0;
		// Can be smaller than p_memsz: an area left out by the filter still gets a header, with a
		// file size of 0, so the reader sees that it existed.
		phdr.p_filesz = (typename B::Word)vma_filesz[i++];
		phdr.p_memsz = (typename B::Word)(vma->vm_end - vma->vm_start);
		offset += (loff_t)phdr.p_filesz;
		phdr.p_flags = vma->vm_flags & VM_READ ? PF_R : 0;
		if (vma->vm_flags & VM_WRITE)
			phdr.p_flags |= PF_W;
		if (vma->vm_flags & VM_EXEC)
			phdr.p_flags |= PF_X;
		phdr.p_align = ELF_CORE_PAGESIZE;

		if (!dump_emit(cprm, &phdr, sizeof(phdr)))
			goto end_coredump;
	}

	if (!elf_core_write_extra_phdrs(cprm, offset))
		goto end_coredump;

	if (!write_note_info(&info, cprm))
		goto end_coredump;

	// cprm->pos is the end of the notes, so this covers just the gap up to the page boundary that
	// the segment offsets were counted from.
	if (!dump_skip(cprm, (size_t)(dataoff - cprm->pos)))
		goto end_coredump;

	for (i = 0, vma = first_vma(current, gate_vma); vma; vma = next_vma(vma, gate_vma)) {
		unsigned long end = vma->vm_start + vma_filesz[i++];

		for (unsigned long addr = vma->vm_start; addr < end; addr += PAGE_SIZE) {
			struct page *page = get_dump_page(addr);
			int stop;
			if (page) {
				void *kaddr = kmap(page);
				stop = !dump_emit(cprm, kaddr, PAGE_SIZE);
				kunmap(page);
				put_page(page);
			} else {
				// A page with nothing to dump still takes up its full length in the file;
				// otherwise all later segments would lie before their recorded offsets.
				stop = !dump_skip(cprm, PAGE_SIZE);
			}
			if (stop)
				goto end_coredump;
		}
	}
	dump_truncate(cprm);

	if (!elf_core_write_extra_data(cprm))
		goto end_coredump;

	if (e_phnum == PN_XNUM) {
		if (!dump_emit(cprm, shdr4extnum, sizeof(*shdr4extnum)))
			goto end_coredump;
	}

end_coredump:
cleanup:
	// Reached from success and failure alike. The pointers start out null and the free routines
	// accept null, so it does not matter how far the dump got.
	free_note_info(&info);
	kfree(shdr4extnum);
	vfree(vma_filesz);
	kfree(phdr4note);
	kfree(elf);
out:
	return has_dumped;
}

} // namespace

extern "C" int elf_core_dump(struct coredump_params *cprm)
{
	return core_dump<Elf64Build>(cprm);
}

extern "C" int compat_elf_core_dump(struct coredump_params *cprm)
{
	return core_dump<Elf32Build>(cprm);
}
