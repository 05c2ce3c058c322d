#include "ha/nonce.h"
