/* What the kernel sources under measurement expect around them. */
extern "C" {
int __preempt_count;
void warn_slowpath_fmt(const char *, const int, const char *, ...) {}
void warn_slowpath_null(const char *, const int) {}
}
