#include "ha/tls.h"
