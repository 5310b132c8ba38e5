/*
 * The kexec_load system call: a privileged program hands in the segments of
 * a new kernel from its own memory; they are checked, copied into pages of a
 * new image, and the image replaces the one for a kexec reboot or a crash.
 */
#include <varno/syscalls.h>
#include <varno/security.h>
#include <varno/kexec.h>
#include <varno/capability.h>
#include <varno/compat.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/uaccess.h>
#include <varno/user_namespace.h>

#undef pr_fmt
#define pr_fmt(fmt) "kexec: " fmt

namespace {

int kimage_alloc_init(struct kimage **rimage, unsigned long entry, unsigned long nr_segments,
		      struct kexec_segment __user *segments, unsigned long flags)
{
	bool kexec_on_panic = flags & KEXEC_ON_CRASH;

	if (kexec_on_panic) {
		/* The entry point must lie in the reserved region. */
		if (entry < crashk_res.start || entry > crashk_res.end)
			return -EADDRNOTAVAIL;
	}

	struct kimage *image = do_kimage_alloc_init();
	if (!image)
		return -ENOMEM;
	image->start = entry;
	image->nr_segments = nr_segments;
	static_assert(sizeof(struct kexec_segment) == sizeof(struct kexec_segment_k));
	if (copy_from_user(image->segment, segments, nr_segments * sizeof(struct kexec_segment))) {
		kfree(image);
		return -EFAULT;
	}

	if (kexec_on_panic) {
		image->control_page = crashk_res.start;
		image->type = KEXEC_TYPE_CRASH;
	}

	int ret = sanity_check_segment_list(image);
	if (ret)
		goto out_free_image;

	ret = -ENOMEM;
	image->control_code_page = kimage_alloc_control_pages(image, 1);
	if (!image->control_code_page) {
		pr_err("Could not allocate control_code_buffer\n");
		goto out_free_image;
	}
	if (!kexec_on_panic) {
		image->swap_page = kimage_alloc_control_pages(image, 0);
		if (!image->swap_page) {
			pr_err("Could not allocate swap buffer\n");
			goto out_free_image;
		}
	}
	*rimage = image;
	return 0;

out_free_image:
	/* Nothing but control pages is held yet: the general free releases them. */
	kimage_free(image);
	return ret;
}

int do_kexec_load(unsigned long entry, unsigned long nr_segments, struct kexec_segment __user *segments,
		  unsigned long flags)
{
	struct kimage **dest_image;
	struct kimage *image = nullptr;
	int ret;

	if (flags & KEXEC_ON_CRASH) {
		dest_image = &kexec_crash_image;
		if (kexec_crash_image)
			arch_kexec_unprotect_crashkres();
	} else {
		dest_image = &kexec_image;
	}

	if (nr_segments == 0) {
		/* Unload. */
		kexec_install_image(dest_image, nullptr);
		return 0;
	}
	if (flags & KEXEC_ON_CRASH) {
		/* The new crash image is written over the old one's memory. */
		kexec_install_image(&kexec_crash_image, nullptr);
	}

	ret = kimage_alloc_init(&image, entry, nr_segments, segments, flags);
	if (ret)
		return ret;

	ret = machine_kexec_prepare(image);
	if (ret)
		goto out;

	for (unsigned long i = 0; i < nr_segments; i++) {
		ret = kimage_load_segment(image, &image->segment[i]);
		if (ret)
			goto out;
	}
	kimage_terminate(image);
	image = __atomic_exchange_n(dest_image, image, __ATOMIC_SEQ_CST);
out:
	if ((flags & KEXEC_ON_CRASH) && kexec_crash_image)
		arch_kexec_protect_crashkres();
	kimage_free(image);
	return ret;
}

int kexec_load_check(unsigned long nr_segments, unsigned long flags)
{
	if (!ns_capable(&init_user_ns, CAP_SYS_BOOT) || kexec_load_disabled || get_securelevel() > 0)
		return -EPERM;
	/* Only the crash bit of the flag bits; the preserve-context request is refused. */
	if ((flags & 0xffff) & ~KEXEC_ON_CRASH)
		return -EINVAL;
	unsigned long arch = flags & KEXEC_ARCH_MASK;
	if (arch != KEXEC_ARCH_X86_64 && arch != KEXEC_ARCH_DEFAULT)
		return -EINVAL;
	if (nr_segments > KEXEC_SEGMENT_MAX)
		return -EINVAL;
	return 0;
}

} // namespace

SYSCALL_DEFINE4(kexec_load, unsigned long, entry, unsigned long, nr_segments, struct kexec_segment __user *, segments,
		unsigned long, flags)
{
	int result = kexec_load_check(nr_segments, flags);
	if (result)
		return result;

	/* A crash must be able to take the lock by trying once: loaders never wait either. */
	if (!kexec_trylock())
		return -EBUSY;
	result = do_kexec_load(entry, nr_segments, segments, flags);
	kexec_unlock();
	return result;
}

extern "C" long compat_sys_kexec_load(u32 entry, u32 nr_segments, struct compat_kexec_segment __user *segments,
				      u32 flags)
{
	/* 32-bit callers must name the architecture. */
	if ((flags & KEXEC_ARCH_MASK) == KEXEC_ARCH_DEFAULT)
		return -EINVAL;
	if (nr_segments > KEXEC_SEGMENT_MAX)
		return -EINVAL;

	struct kexec_segment __user *ksegments =
		(struct kexec_segment __user *)compat_alloc_user_space(nr_segments * sizeof(struct kexec_segment));
	if (nr_segments && !ksegments)
		return -EFAULT;
	for (u32 i = 0; i < nr_segments; i++) {
		struct compat_kexec_segment in;
		if (copy_from_user(&in, &segments[i], sizeof(in)))
			return -EFAULT;
		struct kexec_segment out = {
			.buf = (const void *)(unsigned long)in.buf,
			.bufsz = in.bufsz,
			.mem = (const void *)(unsigned long)in.mem,
			.memsz = in.memsz,
		};
		if (copy_to_user(&ksegments[i], &out, sizeof(out)))
			return -EFAULT;
	}
	return sys_kexec_load(entry, nr_segments, ksegments, flags);
}
