// The JSON records of the service's API: a record per request and answer body and the records
// nested in them, the wire form of an addon record, and their exact JSON encoding and streaming
// decoding (codec.h).
#pragma once

#include "internal/protocol/api.h"
#include "internal/protocol/catchup.h"
#include "internal/protocol/codec.h"
#include "internal/protocol/record.h"
