/* What the simulated slot I/O service says about itself beyond the three
 * functions of zuksdk_uwp.h. A controller's own service has none of these,
 * so programs look them up by name at run time (dlsym) and take their
 * absence as "usable, nothing damaged". */
#ifndef ZUKSDK_SERVICE_DIAGNOSTICS_H
#define ZUKSDK_SERVICE_DIAGNOSTICS_H

#include <stddef.h>

#include "zuksdk_uwp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* NULL when the backplane can be used; otherwise one line naming what is
 * wrong and, where something does, what makes it usable (valid until the
 * process ends). */
ZUKSDK_API const char *zuksdk_service_problem(void);

/* For a slot whose state in a shared backplane is damaged, writes the line
 * naming it and its remedy (at most size bytes, NUL-terminated) and returns
 * its length; 0 for any other slot. */
ZUKSDK_API size_t zuksdk_slot_damage(int slot, char *text, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* ZUKSDK_SERVICE_DIAGNOSTICS_H */
