/*
 * Files for descriptor-table cases: anonymous-inode files that count their
 * release, so a case can tell which of them the table closed.
 */
#pragma once
#include <varno/anon_inodes.h>
#include <varno/atomic.h>
#include <varno/err.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/ktest.h>

namespace ktest_fd {

class Files {
public:
	explicit Files(struct ktest *t) : t_(t) {}
	~Files()
	{
		if (released() != made())
			ktest_fail(t_, __FILE__, __LINE__, "%d of %d files never released", made() - released(),
				   made());
	}
	Files(const Files &) = delete;
	Files &operator=(const Files &) = delete;

	/* A file with one reference; extra mode bits (FM_PATH) added to its own. */
	struct file *make(fmode_t extra = 0)
	{
		struct file *f = anon_inode_getfile("fd_test", &fops_, this, O_RDWR);
		if (IS_ERR(f))
			return nullptr;
		f->f_mode |= extra;
		atomic_inc(&made_);
		return f;
	}
	/* Gives back a file never installed. */
	void drop(struct file *f) { fput(f); }

	int made() const { return atomic_read(&made_); }
	/* Files whose last reference is gone; a kernel thread's last fput is deferred, so settle those first. */
	int released() const
	{
		flush_delayed_fput();
		return atomic_read(&released_);
	}

private:
	static int release(struct inode *, struct file *f)
	{
		auto *owner = static_cast<Files *>(f->private_data);
		atomic_inc(&owner->released_);
		return 0;
	}
	static inline const struct file_operations fops_ = { .release = release };

	struct ktest *t_;
	atomic_t made_ = ATOMIC_INIT(0);
	mutable atomic_t released_ = ATOMIC_INIT(0);
};

} // namespace ktest_fd
