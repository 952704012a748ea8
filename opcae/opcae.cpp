// The declarations are checked by compiling them once here.
#include "opcae/opcae.h"
