/*
 * Files for descriptor-table cases: each counts its release, so a case can
 * tell which of them the table closed.
 */
#pragma once
#include <varno/fs.h>
#include <varno/atomic.h>
#include <varno/ktest.h>
#include <varno/slab.h>
#include <varno/mm_file_standin.h>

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

	/* A file with one reference, mode bits mode. */
	struct file *make(fmode_t mode = FM_READ)
	{
		auto *tf = static_cast<TestFileBox *>(kzalloc(sizeof(TestFileBox), GFP_KERNEL));
		if (!tf)
			return nullptr;
		tf->owner = this;
		tf->file.f_op = &fops_;
		tf->file.f_mode = mode;
		atomic_long_set(&tf->file.f_count, 1);
		mutex_init(&tf->file.f_pos_lock);
		atomic_inc(&made_);
		return &tf->file;
	}
	/* Gives back a file never installed. */
	void drop(struct file *f) { fput(f); }

	int made() const { return atomic_read(&made_); }
	int released() const { return atomic_read(&released_); }

private:
	struct TestFileBox {
		struct file file;
		Files *owner;
	};
	static int release(struct inode *, struct file *f)
	{
		auto *tf = container_of(f, TestFileBox, file);
		atomic_inc(&tf->owner->released_);
		kfree(tf);
		return 0;
	}
	static inline const struct file_operations fops_ = { .release = release };

	struct ktest *t_;
	atomic_t made_ = ATOMIC_INIT(0);
	atomic_t released_ = ATOMIC_INIT(0);
};

} // namespace ktest_fd
