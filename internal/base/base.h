// What every package shares: errors, contexts, clocks, the logger, text helpers, the exact JSON
// writer and the file writer.
#pragma once

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
