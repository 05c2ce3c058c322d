#include "ha/json.h"
