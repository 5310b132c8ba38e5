/*
 * Interpreter scripts: a file whose first line is "#!interpreter [arg]" is
 * run by the interpreter, with the script's name among its arguments.
 */
#include <varno/binfmts.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/module.h>
#include <varno/string.h>

namespace {

bool is_blank(char c)
{
	return c == ' ' || c == '\t';
}

int load_script(struct varno_binprm *bprm)
{
	char interp[BINPRM_BUF_SIZE];
	const char *i_arg = nullptr;
	char *cp;

	if (bprm->buf[0] != '#' || bprm->buf[1] != '!')
		return -ENOEXEC;

	/*
	 * The interpreter could not open a script reached through a
	 * close-on-exec descriptor: its /dev/fd name is gone by then.
	 */
	if (bprm->interp_flags & BINPRM_FLAGS_PATH_INACCESSIBLE)
		return -ENOENT;

	/* From here no other format gets this request. */
	allow_write_access(bprm->file);
	fput(bprm->file);
	bprm->file = nullptr;

	/*
	 * The first line, without trailing blanks; cut at the buffer's end. A
	 * file without a newline ends its line where its bytes end (the buffer
	 * is zero past the end of the file), so its trailing blanks go too.
	 */
	bprm->buf[BINPRM_BUF_SIZE - 1] = '\0';
	cp = strchr(bprm->buf, '\n');
	if (!cp)
		cp = bprm->buf + strlen(bprm->buf);
	*cp = '\0';
	while (cp > bprm->buf) {
		cp--;
		if (is_blank(*cp))
			*cp = '\0';
		else
			break;
	}
	for (cp = bprm->buf + 2; is_blank(*cp); cp++)
		;
	if (*cp == '\0')
		return -ENOEXEC; /* no interpreter name */

	/* The name runs to the next blank; the rest of the line, if any, is one argument. */
	const char *i_name = cp;
	for (; *cp && !is_blank(*cp); cp++)
		;
	while (is_blank(*cp))
		*cp++ = '\0';
	if (*cp)
		i_arg = cp;
	strscpy(interp, i_name, sizeof(interp));

	/*
	 * The new vector, pushed last first: interpreter, its argument, the
	 * script's name in place of argv[0], then the caller's argv[1] onward.
	 */
	int retval = remove_arg_zero(bprm);
	if (retval)
		return retval;
	retval = copy_strings_kernel(1, &bprm->interp, bprm);
	if (retval < 0)
		return retval;
	bprm->argc++;
	if (i_arg) {
		retval = copy_strings_kernel(1, &i_arg, bprm);
		if (retval < 0)
			return retval;
		bprm->argc++;
	}
	const char *interp_name = interp;
	retval = copy_strings_kernel(1, &interp_name, bprm);
	if (retval)
		return retval;
	bprm->argc++;
	retval = bprm_change_interp(interp, bprm);
	if (retval < 0)
		return retval;

	/* Now the interpreter, with credentials computed for it. */
	struct file *file = open_exec(interp);
	if (IS_ERR(file))
		return (int)PTR_ERR(file);

	bprm->file = file;
	retval = prepare_binprm(bprm);
	if (retval < 0)
		return retval;
	return search_binary_handler(bprm);
}

struct varno_binfmt script_format = {
	.lh = {},
	.module = THIS_MODULE,
	.load_binary = load_script,
	.load_shlib = nullptr,
	.core_dump = nullptr,
	.min_coredump = 0,
};

int __init init_script_binfmt(void)
{
	register_binfmt(&script_format);
	return 0;
}

} // namespace

core_initcall(init_script_binfmt);
