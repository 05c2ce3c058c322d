// The system's JSON dialect: one generic value type, a pull reader for records
// (lenient member matching), and one encoder used for every text the system
// writes. Each part has its header under ha/json/; this one brings them all.
#pragma once

#include "ha/json/canonical.h"
#include "ha/json/decode.h"
#include "ha/json/encode.h"
#include "ha/json/number.h"
#include "ha/json/reader.h"
#include "ha/json/record.h"
#include "ha/json/value.h"
