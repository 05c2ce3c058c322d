#include "ha/local.h"
