#include "ha/server.h"
