#include "ha/cert.h"
