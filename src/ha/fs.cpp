#include "ha/fs.h"
