/*
 * Checks that the epoch file is read as a 64-bit counter: one decimal number, with at most one
 * leading plus and with white space around it, is accepted. Any other content, including overflow,
 * reads as 0, and a missing file does too.
 */
#include "store/epoch.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

TEST(Epoch, FileTable) {
    const testing::TempDir tmp("kiv-epoch");
    const fs::path dir = tmp.path();
    struct Case {
        std::string content;
        std::uint64_t value;
    };
    // One past UINT64_MAX, a minus sign, hex, inner space, a doubled plus and invalid bytes all
    // fall back to 0 rather than failing.
    const Case cases[] = {
        {"42\n", 42},
        {"+42", 42},
        {" \xc2\xa0\t7\r\n\xe3\x80\x80", 7},  // Unicode white space around it
        {"0", 0},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", 0},
        {"-1", 0},
        {"", 0},
        {"+", 0},
        {"++1", 0},
        {"4 2", 0},
        {"0x10", 0},
        {"\xff" "1", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        const fs::path p = dir / "epoch";
        std::ofstream(p, std::ios::binary) << c.content;
        const EpochCounter counter = load_epoch_from(p);
        EXPECT_EQ(epoch_value(counter), c.value);
        // The counter keeps the path it was loaded from, even when the content was rejected.
        EXPECT_EQ(counter.path, p);
    }
    EXPECT_EQ(epoch_value(load_epoch_from(dir / "missing")), 0u);

    ::setenv("KIV_HOME", dir.c_str(), 1);
    fs::create_directory(dir / "identity");
    std::ofstream(dir / "identity" / "epoch") << "9\n";
    // load_epoch reads KIV_HOME/identity/epoch.
    EXPECT_EQ(epoch_value(load_epoch()), 9u);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace kiv
