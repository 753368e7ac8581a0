// Precompiled header of the test programs.
#pragma once
#include "ov_pch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
