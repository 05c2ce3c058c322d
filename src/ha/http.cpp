#include "ha/http.h"
