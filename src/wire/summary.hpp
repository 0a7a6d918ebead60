#pragma once

// `Summary`, the resource sample, lives with its parts.
#include "wire/resource_sample.hpp"
