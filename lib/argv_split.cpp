/* Splitting a command string into an argument vector at white space (no quoting). */
#include <varno/string_helpers.h>
#include <varno/ctype.h>
#include <varno/slab.h>

namespace {

/* The longest command string accepted: one byte short of the largest allocation. */
constexpr size_t ARGV_MAX_STR = (4UL << 20) - 1;

int count_argc(const char *str)
{
	int count = 0;
	bool was_space = true;

	for (; *str; str++) {
		if (isspace(*str)) {
			was_space = true;
		} else if (was_space) {
			was_space = false;
			count++;
		}
	}
	return count;
}

} /* namespace */

extern "C" void argv_free(char **argv)
{
	/* The hidden slot before the vector holds the one copy all words point into. */
	argv--;
	kfree(argv[0]);
	kfree(argv);
}

extern "C" char **argv_split(gfp_t gfp, const char *str, int *argcp)
{
	char *argv_str = kstrndup(str, ARGV_MAX_STR, gfp);
	if (!argv_str)
		return nullptr;

	int argc = count_argc(argv_str);
	char **argv = (char **)kmalloc_array((size_t)argc + 2, sizeof(*argv), gfp);
	if (!argv) {
		kfree(argv_str);
		return nullptr;
	}

	*argv = argv_str;
	char **argv_ret = ++argv;
	bool was_space = true;
	for (char *p = argv_str; *p; p++) {
		if (isspace(*p)) {
			was_space = true;
			*p = '\0';
		} else if (was_space) {
			was_space = false;
			*argv++ = p;
		}
	}
	*argv = nullptr;
	if (argcp)
		*argcp = argc;
	return argv_ret;
}
