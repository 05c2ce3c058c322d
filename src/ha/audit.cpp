#include "ha/audit.h"
