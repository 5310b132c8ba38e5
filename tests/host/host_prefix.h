/*
 * Forced into every kernel source compiled for a host test: the names the
 * kernel defines itself and the host C library also defines are renamed, so
 * the test binary keeps the host's versions for gtest and the sanitizers.
 * Add a name here when a new kernel source defines one.
 *
 * Test sources include it again, with host_unprefix.h after, around the
 * kernel headers they use (so no include guard here).
 */
#define memcpy   varno_memcpy
#define memmove  varno_memmove
#define memset   varno_memset
#define memcmp   varno_memcmp
#define memchr   varno_memchr
#define memscan  varno_memscan
#define strlen   varno_strlen
#define strnlen  varno_strnlen
#define strcpy   varno_strcpy
#define strncpy  varno_strncpy
#define strlcpy  varno_strlcpy
#define strscpy  varno_strscpy
#define strcat   varno_strcat
#define strncat  varno_strncat
#define strlcat  varno_strlcat
#define strcmp   varno_strcmp
#define strncmp  varno_strncmp
#define strcasecmp  varno_strcasecmp
#define strncasecmp varno_strncasecmp
#define strchr   varno_strchr
#define strrchr  varno_strrchr
#define strnchr  varno_strnchr
#define strchrnul varno_strchrnul
#define strstr   varno_strstr
#define strnstr  varno_strnstr
#define strpbrk  varno_strpbrk
#define strsep   varno_strsep
#define strspn   varno_strspn
#define strcspn  varno_strcspn
#define strdup   varno_strdup
#define strndup  varno_strndup
#define strim    varno_strim
#define strreplace varno_strreplace
#define skip_spaces varno_skip_spaces
#define sprintf  varno_sprintf
#define vsprintf varno_vsprintf
#define snprintf varno_snprintf
#define vsnprintf varno_vsnprintf
#define scnprintf varno_scnprintf
#define vscnprintf varno_vscnprintf
#define sscanf   varno_sscanf
#define vsscanf  varno_vsscanf
#define printk   varno_printk
#define vprintk  varno_vprintk
#define panic    varno_panic
#define _ctype   varno_ctype
#define tolower  varno_tolower
#define toupper  varno_toupper
#define isspace  varno_isspace
#define isdigit  varno_isdigit
#define isxdigit varno_isxdigit
#define isalpha  varno_isalpha
#define isalnum  varno_isalnum
#define isupper  varno_isupper
#define islower  varno_islower
#define isprint  varno_isprint
#define ispunct  varno_ispunct
#define iscntrl  varno_iscntrl
#define isgraph  varno_isgraph
#define simple_strtoul  varno_simple_strtoul
#define simple_strtol   varno_simple_strtol
#define simple_strtoull varno_simple_strtoull
#define simple_strtoll  varno_simple_strtoll
#define bsearch  varno_bsearch
/* Signal types the task record embeds. */
#define sigset_t    varno_sigset_t
#define siginfo_t   varno_siginfo_t
#define dev_t       varno_dev_t
#define siginfo     varno_siginfo
#define sigismember varno_sigismember
#define sigpending  varno_sigpending
