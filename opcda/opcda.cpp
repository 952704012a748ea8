// The declarations are checked by compiling them once here.
#include "opcda/opcda.h"
