#pragma once
// One runtime per test program, and a blocking run on it that ends the
// program when the task itself fails: a test cannot go on past that.
#include <cstdlib>
#include <memory>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

#include "rt/rt.h"
#include "rt/testing/guarded.h"

namespace kiv::testing {

inline std::shared_ptr<rt::Runtime> runtime() {
    static auto rt = rt::Runtime::start("net-test", 2).value();
    return rt;
}

template <class T>
T run(rt::Task<T> task) {
    auto r = testing::block_on(*runtime(), std::move(task));
    if (!r) {
        ADD_FAILURE() << r.error().fmt();
        std::abort();
    }
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace kiv::testing
