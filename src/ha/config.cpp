#include "ha/config.h"
