/*
 * The file references of an area. A stacked file system may set vm_prfile
 * to the file it wants shown for a mapping while vm_file stays the file
 * really mapped: references and time updates go to both, listings show
 * vm_prfile. The caller's function and line only identify the caller.
 */
#include <varno/kernel.h>
#include <varno/bug.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/mm_calls.h>

namespace {

void update_file_times(struct file *file)
{
	if (file)
		file_update_time(file);
}

} // namespace

extern "C" {

void vma_do_get_file(struct vm_area_struct *vma, const char *func, int line)
{
	BUG_ON(!vma->vm_file);
	get_file(vma->vm_file);
	if (vma->vm_prfile)
		get_file(vma->vm_prfile);
}

void vma_do_fput(struct vm_area_struct *vma, const char *func, int line)
{
	struct file *f = vma->vm_file;
	struct file *pr = vma->vm_prfile;

	fput(f);
	if (f && pr)
		fput(pr);
}

void vma_do_file_update_time(struct vm_area_struct *vma, const char *func, int line)
{
	struct file *f = vma->vm_file;
	struct file *pr = vma->vm_prfile;

	update_file_times(f);
	if (f && pr)
		update_file_times(pr);
}

struct file *vma_do_pr_or_file(struct vm_area_struct *vma, const char *func, int line)
{
	struct file *f = vma->vm_file;
	struct file *pr = vma->vm_prfile;

	return (f && pr) ? pr : f;
}

} // extern "C"
