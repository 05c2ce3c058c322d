#include "ha/peer.h"
