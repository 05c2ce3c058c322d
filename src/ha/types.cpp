#include "ha/types.h"
