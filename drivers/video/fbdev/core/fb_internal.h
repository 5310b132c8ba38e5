/* Shared between the frame-buffer core's files. */
#pragma once
#include <varno/fb.h>
#include <varno/mutex.h>

/* Guards registered_fb, num_registered_fb and the /proc/fb walk. */
extern struct mutex registration_lock;
