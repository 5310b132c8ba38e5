/*
 * The ELF program loader, written once and built twice: fs/binfmt_elf.cpp
 * instantiates it for 64-bit x86-64 programs, fs/compat_binfmt_elf.cpp for
 * 32-bit i386 and x32 programs. A build is a class C giving the record
 * types, the word of the auxiliary vector and initial stack, and the few
 * places where the two differ (machines accepted, personality, ET_DYN base,
 * stack randomisation, vDSO, register set-up).
 *
 * A load maps each PT_LOAD segment of the file (at a bias for ET_DYN
 * programs), the break after the last one, the interpreter (dynamic loader)
 * named by PT_INTERP when there is one, and builds the initial stack:
 * argc, argv, envp and the auxiliary vector below the strings exec copied.
 */
#pragma once
#include <varno/binfmts.h>
#include <varno/elf.h>
#include <varno/cred.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/mm_fault.h>
#include <varno/mman.h>
#include <varno/personality.h>
#include <varno/random.h>
#include <varno/sched.h>
#include <varno/security.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/uidgid.h>
#include <asm/exec.h>
#include <asm/processor.h>
#include <asm/thread_info.h>
#include <uapi/varno/mman.h>

namespace elf_loader {

constexpr unsigned long ELF_MIN_ALIGN = 4096;
constexpr unsigned long ELF_PAGESTART(unsigned long v) { return v & ~(ELF_MIN_ALIGN - 1); }
constexpr unsigned long ELF_PAGEOFFSET(unsigned long v) { return v & (ELF_MIN_ALIGN - 1); }
constexpr unsigned long ELF_PAGEALIGN(unsigned long v) { return (v + ELF_MIN_ALIGN - 1) & ~(ELF_MIN_ALIGN - 1); }

/* Longest interpreter path, its zero included. */
constexpr unsigned long ELF_INTERP_MAX = 4096;
/* Largest program-header table read. */
constexpr unsigned long ELF_PHDR_TABLE_MAX = 65536 > 4096 ? 4096 : 65536;
/* Range of brk randomisation. */
constexpr unsigned long BRK_RND_RANGE = 0x2000000;
/* interp_flags bit: AT_EXECFD carries interp_data (no format of this system sets it). */
constexpr unsigned BINPRM_FLAGS_EXECFD = 1U << 1;

inline unsigned long task_size(void) { return current_task_size(); }
inline bool bad_addr(unsigned long x) { return x >= task_size(); }

inline unsigned long prot_of(u32 p_flags)
{
	return ((p_flags & PF_R) ? PROT_READ : 0) | ((p_flags & PF_W) ? PROT_WRITE : 0) |
	       ((p_flags & PF_X) ? PROT_EXEC : 0);
}

inline bool file_mappable(struct file *file) { return file->f_op && file->f_op->mmap; }

/*
 * The registers a new program starts with: all general registers but the
 * result cleared, no FS or GS base or selector, DS and ES as given.
 */
inline void elf_plat_init(struct pt_regs *regs, unsigned short ds)
{
	struct thread_struct *t = &current->thread;
	regs->r8 = regs->r9 = regs->r10 = regs->r11 = 0;
	regs->r12 = regs->r13 = regs->r14 = regs->r15 = 0;
	regs->bx = regs->cx = regs->dx = regs->si = regs->di = regs->bp = 0;
	t->fsbase = t->gsbase = 0;
	t->fsindex = t->gsindex = 0;
	t->ds = t->es = ds;
}

/* Zero from address to the end of its page: 0, or -EFAULT. */
inline int padzero(unsigned long address)
{
	unsigned long nbyte = ELF_PAGEOFFSET(address);
	if (nbyte) {
		nbyte = ELF_MIN_ALIGN - nbyte;
		if (clear_user((void __user *)address, nbyte))
			return -EFAULT;
	}
	return 0;
}

/* Anonymous memory over the page-rounded [start, end); the break moves to end. */
inline int set_brk(unsigned long start, unsigned long end)
{
	start = ELF_PAGEALIGN(start);
	end = ELF_PAGEALIGN(end);
	if (end > start) {
		int error = vm_brk(start, end - start);
		if (error)
			return error;
	}
	current->mm->start_brk = current->mm->brk = end;
	return 0;
}

template <class C> struct Loader {
	using Ehdr = typename C::Ehdr;
	using Phdr = typename C::Phdr;
	using addr_t = typename C::addr_t;

	/* The program's and the interpreter's headers: one allocation. */
	struct Headers {
		Ehdr elf_ex;
		Ehdr interp_elf_ex;
	};

	static bool check_arch(const Ehdr *ex) { return C::machine_ok(ex->e_machine); }

	static bool has_magic(const Ehdr *ex) { return memcmp(ex->e_ident, ELFMAG, SELFMAG) == 0; }

	/* The program-header table of ex read from file, or NULL. */
	static Phdr *load_elf_phdrs(const Ehdr *ex, struct file *file)
	{
		if (ex->e_phentsize != sizeof(Phdr))
			return nullptr;
		const unsigned long size = sizeof(Phdr) * (unsigned long)ex->e_phnum;
		if (ex->e_phnum < 1 || ex->e_phnum > 65536U / sizeof(Phdr) || size > ELF_PHDR_TABLE_MAX)
			return nullptr;
		auto *phdata = static_cast<Phdr *>(kmalloc(size, GFP_KERNEL));
		if (!phdata)
			return nullptr;
		int got = kernel_read(file, (loff_t)ex->e_phoff, reinterpret_cast<char *>(phdata), size);
		if (got != (int)size) {
			kfree(phdata);
			return nullptr;
		}
		return phdata;
	}

	/* From the first PT_LOAD's page start to the end of the last one's memory; 0 without any. */
	static unsigned long total_mapping_size(const Phdr *cmds, int nr)
	{
		int first = -1, last = -1;
		for (int i = 0; i < nr; i++) {
			if (cmds[i].p_type == PT_LOAD) {
				last = i;
				if (first == -1)
					first = i;
			}
		}
		if (first == -1)
			return 0;
		return (unsigned long)cmds[last].p_vaddr + cmds[last].p_memsz - ELF_PAGESTART(cmds[first].p_vaddr);
	}

	/*
	 * Maps one segment's file pages at the page start of addr. With a total
	 * size the whole image's range is reserved at once and all beyond this
	 * segment is given back, so the later segments land inside it.
	 */
	static unsigned long elf_map(struct file *filep, unsigned long addr, const Phdr *eppnt, unsigned long prot,
				     unsigned long type, unsigned long total_size)
	{
		unsigned long size = eppnt->p_filesz + ELF_PAGEOFFSET(eppnt->p_vaddr);
		const unsigned long off = eppnt->p_offset - ELF_PAGEOFFSET(eppnt->p_vaddr);
		addr = ELF_PAGESTART(addr);
		size = ELF_PAGEALIGN(size);
		if (!size)
			return addr;
		unsigned long map;
		if (total_size) {
			total_size = ELF_PAGEALIGN(total_size);
			map = vm_mmap(filep, addr, total_size, prot, type, off);
			if (!bad_addr(map) && total_size > size)
				vm_munmap(map + size, total_size - size);
		} else {
			map = vm_mmap(filep, addr, size, prot, type, off);
		}
		return map;
	}

	/* A mapping result that is an error or lies outside the task: its error, else -EINVAL. */
	static int map_error(unsigned long map)
	{
		return IS_ERR_VALUE(map) ? (int)(long)map : -EINVAL;
	}

	/* Segment bounds: the address and sizes fit the task. */
	static bool segment_fits(unsigned long k, const Phdr *p)
	{
		return !bad_addr(k) && p->p_filesz <= p->p_memsz && p->p_memsz <= task_size() &&
		       task_size() - p->p_memsz >= k;
	}

	/*
	 * Maps the interpreter; its load address, or an error value (anything at
	 * or above the task size).
	 */
	static unsigned long load_elf_interp(const Ehdr *interp_ex, struct file *interpreter, unsigned long no_base,
					     const Phdr *phdata)
	{
		unsigned long load_addr = 0, elf_bss = 0, last_bss = 0;
		bool load_addr_set = false;

		if (interp_ex->e_type != ET_EXEC && interp_ex->e_type != ET_DYN)
			return (unsigned long)-ENOEXEC;
		if (!check_arch(interp_ex) || !file_mappable(interpreter))
			return (unsigned long)-ENOEXEC;
		unsigned long total_size = total_mapping_size(phdata, interp_ex->e_phnum);
		if (!total_size)
			return (unsigned long)-EINVAL;

		for (int i = 0; i < interp_ex->e_phnum; i++) {
			const Phdr *eppnt = &phdata[i];
			if (eppnt->p_type != PT_LOAD)
				continue;
			unsigned long elf_type = MAP_PRIVATE | MAP_DENYWRITE;
			const unsigned long vaddr = eppnt->p_vaddr;
			if (interp_ex->e_type == ET_EXEC || load_addr_set)
				elf_type |= MAP_FIXED;
			else if (no_base && interp_ex->e_type == ET_DYN)
				load_addr = -vaddr;

			unsigned long map_addr = elf_map(interpreter, load_addr + vaddr, eppnt, prot_of(eppnt->p_flags),
							 elf_type, total_size);
			total_size = 0;
			if (bad_addr(map_addr))
				return map_addr;
			if (!load_addr_set && interp_ex->e_type == ET_DYN) {
				load_addr = map_addr - ELF_PAGESTART(vaddr);
				load_addr_set = true;
			}
			if (!segment_fits(load_addr + vaddr, eppnt))
				return (unsigned long)-ENOMEM;
			elf_bss = max(elf_bss, load_addr + vaddr + (unsigned long)eppnt->p_filesz);
			last_bss = max(last_bss, load_addr + vaddr + (unsigned long)eppnt->p_memsz);
		}
		if (padzero(elf_bss))
			return (unsigned long)-EFAULT;
		elf_bss = ELF_PAGEALIGN(elf_bss);
		last_bss = ELF_PAGEALIGN(last_bss);
		if (last_bss > elf_bss) {
			int error = vm_brk(elf_bss, last_bss - elf_bss);
			if (error)
				return (unsigned long)(long)error;
		}
		return load_addr;
	}

	/* The initial stack below bprm->p: argc, argv, envp, the auxiliary vector; 0 or an error. */
	static int create_elf_tables(struct varno_binprm *bprm, const Ehdr *exec, unsigned long load_addr,
				     unsigned long interp_load_addr)
	{
		struct mm_struct *mm = current->mm;
		unsigned long p = arch_align_stack(bprm->p);
		const int argc = bprm->argc, envc = bprm->envc;

		/* The platform string, then the random bytes, below the strings. */
		const size_t plen = strlen(C::platform) + 1;
		p -= plen;
		const unsigned long u_platform = p;
		if (copy_to_user((void __user *)u_platform, C::platform, plen))
			return -EFAULT;
		u8 k_rand_bytes[16];
		get_random_bytes(k_rand_bytes, sizeof(k_rand_bytes));
		p -= sizeof(k_rand_bytes);
		const unsigned long u_rand_bytes = p;
		if (copy_to_user((void __user *)u_rand_bytes, k_rand_bytes, sizeof(k_rand_bytes)))
			return -EFAULT;

		/* The vector, kept in the map for /proc/<pid>/auxv. */
		addr_t *elf_info = reinterpret_cast<addr_t *>(mm->saved_auxv);
		constexpr size_t auxv_bytes = sizeof(mm->saved_auxv);
		constexpr size_t slots = auxv_bytes / sizeof(addr_t);
		size_t ei = 0;
		auto aux = [&](unsigned long id, unsigned long val) {
			if (ei + 2 <= slots - 2) {
				elf_info[ei++] = (addr_t)id;
				elf_info[ei++] = (addr_t)val;
			}
		};
		C::arch_dlinfo(aux);
		const struct cred *cred = current_cred();
		aux(AT_HWCAP, boot_cpu_data.x86_capability[0]);
		aux(AT_PAGESZ, ELF_MIN_ALIGN);
		aux(AT_CLKTCK, 100);
		aux(AT_PHDR, load_addr + exec->e_phoff);
		aux(AT_PHENT, sizeof(Phdr));
		aux(AT_PHNUM, exec->e_phnum);
		aux(AT_BASE, interp_load_addr);
		aux(AT_FLAGS, 0);
		aux(AT_ENTRY, exec->e_entry);
		aux(AT_UID, from_kuid_munged(cred->user_ns, cred->uid));
		aux(AT_EUID, from_kuid_munged(cred->user_ns, cred->euid));
		aux(AT_GID, from_kgid_munged(cred->user_ns, cred->gid));
		aux(AT_EGID, from_kgid_munged(cred->user_ns, cred->egid));
		aux(AT_SECURE, (unsigned long)security_bprm_secureexec(bprm));
		aux(AT_RANDOM, u_rand_bytes);
		aux(AT_EXECFN, bprm->exec);
		aux(AT_PLATFORM, u_platform);
		if (bprm->interp_flags & BINPRM_FLAGS_EXECFD)
			aux(AT_EXECFD, bprm->interp_data);
		memset(&elf_info[ei], 0, sizeof(mm->saved_auxv) - ei * sizeof(addr_t));
		ei += 2; /* the AT_NULL pair */

		/* argc, the two pointer arrays with their zeroes, the vector: 16-byte aligned. */
		const unsigned long items = (unsigned long)(argc + 1) + (unsigned long)(envc + 1) + 1;
		unsigned long sp = (p - ei * sizeof(addr_t) - items * sizeof(addr_t)) & ~15UL;
		bprm->p = sp;
		if (!find_extend_vma(mm, sp))
			return -EFAULT;

		auto put = [&](unsigned long val) {
			addr_t w = (addr_t)val;
			bool bad = copy_to_user((void __user *)sp, &w, sizeof(w)) != 0;
			sp += sizeof(w);
			return bad;
		};
		if (put((unsigned long)argc))
			return -EFAULT;
		/* The pointers follow the strings exec copied, argv first. */
		unsigned long s = mm->arg_start;
		mm->arg_end = s;
		for (int i = 0; i < argc + envc; i++) {
			if (i == argc) {
				if (put(0))
					return -EFAULT;
				mm->arg_end = mm->env_start = s;
			}
			if (put(s))
				return -EFAULT;
			long len = strnlen_user((const char __user *)s, MAX_ARG_STRLEN);
			if (!len || len > (long)MAX_ARG_STRLEN)
				return -EINVAL;
			s += (unsigned long)len;
		}
		if (!envc) {
			if (put(0))
				return -EFAULT;
			mm->arg_end = mm->env_start = s;
		}
		if (put(0))
			return -EFAULT;
		mm->env_end = s;
		if (copy_to_user((void __user *)sp, elf_info, ei * sizeof(addr_t)))
			return -EFAULT;
		return 0;
	}

	/* Releases an interpreter file opened by open_exec. */
	static void put_interp(struct file *interpreter)
	{
		if (interpreter) {
			allow_write_access(interpreter);
			fput(interpreter);
		}
	}

	static int load_elf_binary(struct varno_binprm *bprm)
	{
		struct file *interpreter = nullptr;
		char *elf_interpreter = nullptr;
		Phdr *elf_phdata = nullptr, *interp_elf_phdata = nullptr;
		unsigned long load_addr = 0, load_bias = 0;
		bool load_addr_set = false;
		unsigned long elf_bss = 0, elf_brk = 0;
		unsigned long start_code = ~0UL, end_code = 0, start_data = 0, end_data = 0;
		unsigned long elf_entry, interp_load_addr = 0;
		int executable_stack = EXSTACK_DEFAULT;
		bool uses_interp = false;
		int retval;

		auto *loc = static_cast<Headers *>(kmalloc(sizeof(Headers), GFP_KERNEL));
		if (!loc)
			return -ENOMEM;
		memcpy(&loc->elf_ex, bprm->buf, sizeof(Ehdr));
		Ehdr *const ex = &loc->elf_ex;

		retval = -ENOEXEC;
		if (!has_magic(ex) || (ex->e_type != ET_EXEC && ex->e_type != ET_DYN) || !check_arch(ex) ||
		    !file_mappable(bprm->file))
			goto out;
		elf_phdata = load_elf_phdrs(ex, bprm->file);
		if (!elf_phdata)
			goto out;

		/* The first PT_INTERP names the interpreter. */
		for (int i = 0; i < ex->e_phnum; i++) {
			const Phdr *ph = &elf_phdata[i];
			if (ph->p_type != PT_INTERP)
				continue;
			retval = -ENOEXEC;
			if (ph->p_filesz > ELF_INTERP_MAX || ph->p_filesz < 2)
				goto out_free_ph;
			retval = -ENOMEM;
			elf_interpreter = static_cast<char *>(kmalloc(ph->p_filesz, GFP_KERNEL));
			if (!elf_interpreter)
				goto out_free_ph;
			retval = kernel_read(bprm->file, (loff_t)ph->p_offset, elf_interpreter, ph->p_filesz);
			if (retval != (int)ph->p_filesz) {
				if (retval >= 0)
					retval = -EIO;
				goto out_free_interp;
			}
			retval = -ENOEXEC;
			if (elf_interpreter[ph->p_filesz - 1] != '\0')
				goto out_free_interp;
			interpreter = open_exec(elf_interpreter);
			if (IS_ERR(interpreter)) {
				retval = (int)PTR_ERR(interpreter);
				interpreter = nullptr;
				goto out_free_interp;
			}
			/* A program the caller may not read cannot be dumped through its interpreter either. */
			would_dump(bprm, interpreter);
			retval = kernel_read(interpreter, 0, reinterpret_cast<char *>(&loc->interp_elf_ex), sizeof(Ehdr));
			if (retval != (int)sizeof(Ehdr)) {
				if (retval >= 0)
					retval = -EIO;
				goto out_free_dentry;
			}
			break;
		}

		for (int i = 0; i < ex->e_phnum; i++) {
			if (elf_phdata[i].p_type == PT_GNU_STACK)
				executable_stack = (elf_phdata[i].p_flags & PF_X) ? EXSTACK_ENABLE_X : EXSTACK_DISABLE_X;
		}

		if (elf_interpreter) {
			retval = -ELIBBAD;
			if (!has_magic(&loc->interp_elf_ex) || !check_arch(&loc->interp_elf_ex))
				goto out_free_dentry;
			interp_elf_phdata = load_elf_phdrs(&loc->interp_elf_ex, interpreter);
			if (!interp_elf_phdata)
				goto out_free_dentry;
		}

		retval = flush_old_exec(bprm);
		if (retval)
			goto out_free_dentry;

		/* The old program is gone: every failure from here on ends the process. */
		C::set_personality(ex);
		if (executable_stack != EXSTACK_DISABLE_X)
			current->personality |= READ_IMPLIES_EXEC;
		if (!(current->personality & ADDR_NO_RANDOMIZE) && randomize_va_space)
			current->flags |= PF_RANDOMIZE;
		setup_new_exec(bprm);
		install_exec_creds(bprm);

		retval = setup_arg_pages(bprm, randomize_stack_top(task_size()), executable_stack);
		if (retval < 0)
			goto out_free_dentry;
		current->mm->start_stack = bprm->p;

		for (int i = 0; i < ex->e_phnum; i++) {
			const Phdr *ph = &elf_phdata[i];
			if (ph->p_type != PT_LOAD)
				continue;

			if (elf_brk > elf_bss) {
				/* The previous segment's bss: mapped and zeroed before this one lands. */
				retval = set_brk(elf_bss + load_bias, elf_brk + load_bias);
				if (retval)
					goto out_free_dentry;
				unsigned long nbyte = ELF_PAGEOFFSET(elf_bss);
				if (nbyte) {
					nbyte = min(ELF_MIN_ALIGN - nbyte, elf_brk - elf_bss);
					/* A read-only bss page keeps its file bytes; nothing to do about it. */
					(void)clear_user((void __user *)(elf_bss + load_bias), nbyte);
				}
			}

			const unsigned long elf_prot = prot_of(ph->p_flags);
			unsigned long elf_flags = MAP_PRIVATE | MAP_DENYWRITE | MAP_EXECUTABLE;
			const unsigned long vaddr = ph->p_vaddr;
			unsigned long total_size = 0;
			if (ex->e_type == ET_EXEC || load_addr_set) {
				elf_flags |= MAP_FIXED;
			} else {
				if (elf_interpreter) {
					load_bias = C::et_dyn_base();
					if (current->flags & PF_RANDOMIZE)
						load_bias += arch_mmap_rnd();
					elf_flags |= MAP_FIXED;
				} else {
					load_bias = 0;
				}
				load_bias = ELF_PAGESTART(load_bias - vaddr);
				total_size = total_mapping_size(elf_phdata, ex->e_phnum);
				if (!total_size) {
					retval = -EINVAL;
					goto out_free_dentry;
				}
			}

			unsigned long error = elf_map(bprm->file, load_bias + vaddr, ph, elf_prot, elf_flags, total_size);
			if (bad_addr(error)) {
				retval = map_error(error);
				goto out_free_dentry;
			}
			if (!load_addr_set) {
				load_addr_set = true;
				load_addr = vaddr - ph->p_offset;
				if (ex->e_type == ET_DYN) {
					load_bias += error - ELF_PAGESTART(load_bias + vaddr);
					load_addr += load_bias;
				}
			}
			if (!segment_fits(vaddr, ph)) {
				retval = -EINVAL;
				goto out_free_dentry;
			}
			start_code = min(start_code, vaddr);
			start_data = max(start_data, vaddr);
			unsigned long k = vaddr + ph->p_filesz;
			elf_bss = max(elf_bss, k);
			if (ph->p_flags & PF_X)
				end_code = max(end_code, k);
			end_data = max(end_data, k);
			elf_brk = max(elf_brk, vaddr + (unsigned long)ph->p_memsz);
		}

		ex->e_entry += load_bias;
		elf_bss += load_bias;
		elf_brk += load_bias;
		start_code += load_bias;
		end_code += load_bias;
		start_data += load_bias;
		end_data += load_bias;

		retval = set_brk(elf_bss, elf_brk);
		if (retval)
			goto out_free_dentry;
		if (elf_bss != elf_brk && padzero(elf_bss)) {
			retval = -EFAULT;
			goto out_free_dentry;
		}

		uses_interp = elf_interpreter != nullptr;
		if (elf_interpreter) {
			elf_entry = load_elf_interp(&loc->interp_elf_ex, interpreter, load_bias, interp_elf_phdata);
			if (!bad_addr(elf_entry)) {
				interp_load_addr = elf_entry;
				elf_entry += loc->interp_elf_ex.e_entry;
			}
			if (bad_addr(elf_entry)) {
				retval = map_error(elf_entry);
				goto out_free_dentry;
			}
			put_interp(interpreter);
			interpreter = nullptr;
			kfree(elf_interpreter);
			elf_interpreter = nullptr;
		} else {
			elf_entry = ex->e_entry;
			if (bad_addr(elf_entry)) {
				retval = -EINVAL;
				goto out_free_dentry;
			}
		}

		kfree(interp_elf_phdata);
		interp_elf_phdata = nullptr;
		kfree(elf_phdata);
		elf_phdata = nullptr;
		set_binfmt(&C::format());

		retval = C::setup_additional_pages(bprm, uses_interp);
		if (retval < 0)
			goto out;
		retval = create_elf_tables(bprm, ex, load_addr, interp_load_addr);
		if (retval < 0)
			goto out;

		{
			struct mm_struct *mm = current->mm;
			mm->end_code = end_code;
			mm->start_code = start_code;
			mm->start_data = start_data;
			mm->end_data = end_data;
			mm->start_stack = bprm->p;
			if ((current->flags & PF_RANDOMIZE) && randomize_va_space > 1)
				mm->brk = mm->start_brk = randomize_page(mm->brk, BRK_RND_RANGE);
		}
		if (current->personality & MMAP_PAGE_ZERO)
			(void)vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_EXEC, MAP_FIXED | MAP_PRIVATE, 0);

		C::start(current_pt_regs(), elf_entry, bprm->p);
		retval = 0;
	out:
		kfree(loc);
		return retval;

	out_free_dentry:
		kfree(interp_elf_phdata);
		put_interp(interpreter);
	out_free_interp:
		kfree(elf_interpreter);
	out_free_ph:
		kfree(elf_phdata);
		goto out;
	}

	/* The stack top lowered by a random number of pages, when the task is randomised. */
	static unsigned long randomize_stack_top(unsigned long stack_top)
	{
		unsigned long random_variable = 0;
		if ((current->flags & PF_RANDOMIZE) && !(current->personality & ADDR_NO_RANDOMIZE)) {
			random_variable = ((unsigned long)get_random_int() << 32) | get_random_int();
			random_variable &= C::stack_rnd_mask();
			random_variable <<= PAGE_SHIFT;
		}
		return PAGE_ALIGN(stack_top) - random_variable;
	}

	/* uselib: a library of one PT_LOAD segment mapped where it says. */
	static int load_elf_library(struct file *file)
	{
		Ehdr elf_ex;
		int retval = -ENOEXEC;
		if (kernel_read(file, 0, reinterpret_cast<char *>(&elf_ex), sizeof(elf_ex)) != (int)sizeof(elf_ex))
			return -ENOEXEC;
		if (!has_magic(&elf_ex) || elf_ex.e_type != ET_EXEC || elf_ex.e_phnum > 2 || !check_arch(&elf_ex) ||
		    !file_mappable(file))
			return -ENOEXEC;
		if (elf_ex.e_phentsize != sizeof(Phdr))
			return -ENOEXEC;
		const unsigned long j = sizeof(Phdr) * elf_ex.e_phnum;
		auto *elf_phdata = static_cast<Phdr *>(kmalloc(j ? j : 1, GFP_KERNEL));
		if (!elf_phdata)
			return -ENOMEM;
		const Phdr *eppnt = nullptr;
		int loads = 0;
		if (kernel_read(file, (loff_t)elf_ex.e_phoff, reinterpret_cast<char *>(elf_phdata), j) != (int)j)
			goto out;
		for (int i = 0; i < elf_ex.e_phnum; i++) {
			if (elf_phdata[i].p_type == PT_LOAD) {
				loads++;
				eppnt = &elf_phdata[i];
			}
		}
		if (loads != 1)
			goto out;
		{
			const unsigned long start = ELF_PAGESTART(eppnt->p_vaddr);
			const unsigned long offset = ELF_PAGEOFFSET(eppnt->p_vaddr);
			unsigned long error = vm_mmap(file, start, eppnt->p_filesz + offset,
						      PROT_READ | PROT_WRITE | PROT_EXEC,
						      MAP_FIXED | MAP_PRIVATE | MAP_DENYWRITE, eppnt->p_offset - offset);
			if (error != start) {
				retval = (int)(long)error;
				goto out;
			}
			unsigned long elf_bss = eppnt->p_vaddr + eppnt->p_filesz;
			if (padzero(elf_bss)) {
				retval = -EFAULT;
				goto out;
			}
			const unsigned long len = ELF_PAGEALIGN(eppnt->p_filesz + eppnt->p_vaddr);
			const unsigned long bss = (unsigned long)eppnt->p_memsz + eppnt->p_vaddr;
			if (bss > len) {
				retval = vm_brk(len, bss - len);
				if (retval)
					goto out;
			}
			retval = 0;
		}
	out:
		kfree(elf_phdata);
		return retval;
	}
};

} // namespace elf_loader
