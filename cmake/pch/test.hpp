// The test programs' common headers: the project's own, then GoogleTest's.
#pragma once

#include "common.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
