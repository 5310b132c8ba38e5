/*
 * The console control request: its argument begins with a subcommand byte
 * selecting a selection operation, a blanking or scroll-back control, the
 * kernel-message target or a query.
 */
#include <varno/selection.h>
#include <varno/console.h>
#include <varno/console_struct.h>
#include <varno/vt_kern.h>
#include <varno/kbd_kern.h>
#include <varno/capability.h>
#include <varno/errno.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/tty.h>
#include <varno/uaccess.h>
#include <uapi/varno/tiocl.h>

#include "vt_internal.h"

namespace {

// The mode is the byte after the subcommand. A value outside 0 to 3 is not refused: 4 or -1 is
// stored as 0 and the call still returns 0. Only a failed user read gives an error.
int set_vesa_blanking(char __user *p)
{
	signed char mode;

	if (get_user(mode, p + 1))
		return -EFAULT;
	vesa_blank_mode = (mode >= 0 && mode <= 3) ? mode : 0;
	return 0;
}

} // namespace

extern "C" int tiocvarno(struct tty_struct *tty, unsigned long arg)
{
	char __user *p = reinterpret_cast<char __user *>(arg);
	char type;
	signed char data;
	int lines;
	int ret = 0;

	// A process may act on its own controlling terminal; any other tty needs CAP_SYS_ADMIN.
	if (current->signal->tty != tty && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (get_user(type, p))
		return -EFAULT;

	switch (type) {
	case TIOCL_SETSEL:
		console_lock();
		ret = set_selection(reinterpret_cast<const struct tiocl_selection __user *>(p + 1), tty);
		console_unlock();
		break;
	case TIOCL_PASTESEL:
		ret = paste_selection(tty);
		break;
	case TIOCL_UNBLANKSCREEN:
		console_lock();
		unblank_screen();
		console_unlock();
		break;
	case TIOCL_SELLOADLUT:
		console_lock();
		ret = sel_loadlut(p);
		console_unlock();
		break;
	case TIOCL_GETSHIFTSTATE:
		data = static_cast<signed char>(vt_get_shift_state());
		// The answer overwrites the subcommand byte at p, so a caller must set it again before
		// reusing the buffer.
		ret = put_user(data, p);
		break;
	case TIOCL_GETMOUSEREPORTING:
		console_lock();
		data = static_cast<signed char>(mouse_reporting());
		console_unlock();
		ret = put_user(data, p);
		break;
	case TIOCL_SETVESABLANK:
		ret = set_vesa_blanking(p);
		break;
	case TIOCL_GETKMSGREDIRECT:
		data = static_cast<signed char>(vt_kmsg_redirect(-1));
		ret = put_user(data, p);
		break;
	case TIOCL_SETKMSGREDIRECT:
		// Checked again because the test at the top lets the terminal's own processes through
		// without the capability.
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		if (get_user(data, p + 1))
			return -EFAULT;
		vt_kmsg_redirect(data);
		break;
	case TIOCL_GETFGCONSOLE:
		// Handed back as the return value; nothing is written to p.
		ret = fg_console;
		break;
	case TIOCL_SCROLLCONSOLE:
		// The line count is an int at offset 4, so bytes 1 to 3 are skipped. Reading it before
		// taking the lock lets the error return leave nothing to release.
		if (get_user(lines, reinterpret_cast<int __user *>(p + 4)))
			return -EFAULT;
		console_lock();
		scrollfront(vc_cons[fg_console].d, lines);
		console_unlock();
		break;
	case TIOCL_BLANKSCREEN:
		console_lock();
		ignore_poke = 1;
		do_blank_screen(0);
		console_unlock();
		break;
	case TIOCL_BLANKEDSCREEN:
		ret = console_blanked;
		break;
	default:
		ret = -EINVAL;
		break;
	}
	return ret;
}
