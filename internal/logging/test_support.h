#pragma once

// The logging test support moved to internal/logging/testing/ (library logging_testing); this
// header keeps the tests that include it by its old name building until they include the new one.
#include "internal/logging/testing/test_support.h"
