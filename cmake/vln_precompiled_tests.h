// The tests' precompiled headers: the libraries' own and the test framework.
#include "vln_precompiled.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
