// The certificate module's interface in one include: certificate files,
// the node identity and the name-coverage rule (src/ha/cert/).
#pragma once

#include "ha/cert/certificate.h"
#include "ha/cert/coverage.h"
#include "ha/cert/identity.h"
