// The storage root in use, for programs that walk the whole tree (the
// administration tool) after the registry front has found and opened it.
#include "storage_internal.h"

using namespace regst;

extern "C" const char *reg_storage_root(void) { return s_ready ? s_root : ""; }
