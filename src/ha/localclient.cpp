#include "ha/localclient.h"
